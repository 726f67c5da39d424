/*
 * g2x_dom_conv.cpp - libpellor (see g2x_dom_conv.h).
 *
 * Parsed documents never load external DTDs or entities: the text comes
 * from messages and plug-ins, and a document has no business reaching
 * out.
 */
#include "g2x_dom_conv.h"

#include <atomic>
#include <cstring>
#include <memory>

#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/Wrapper4InputSource.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include "kestin.h"
#include "vnx_ordal.h"

using namespace xercesc;

namespace {

// Doubles as the initialised flag: it stays null until g2x_initialize succeeds, and the three
// conversions answer -2 while it is null.
std::atomic<DOMImplementationLS *> ls_impl{nullptr};
// The conversions call through this table with no null check; they rely on g2x_initialize having
// refused to set ls_impl without one.
std::atomic<const g2x_engine *> engine{nullptr};

// A parser text as UTF-8 for the log.
std::string utf8(const XMLCh *text)
{
    if (!text)
        return "";
    // The transcoder owns the converted bytes and frees them on return, so the text must be copied
    // into the returned string.
    TranscodeToStr t(text, "UTF-8");
    return reinterpret_cast<const char *>(t.str());
}

// One per parse or write: it logs the first error, stops the work there and
// remembers it, since a stopped parse may still hand back part of a
// document and a stopped write part of a text.
class UErrorHandler : public DOMErrorHandler {
public:
    bool handleError(const DOMError &e) override
    {
        vnx_logf("Xerces Error: %s", utf8(e.getMessage()).c_str());
        failed = true;
        return false;
    }
    bool failed = false;
};

// Xerces DOM objects are given back with release(), not delete, hence a deleter of our own.
template <class T> struct Releaser {
    void operator()(T *p) const
    {
        if (p)
            p->release();
    }
};
template <class T> using Owned = std::unique_ptr<T, Releaser<T>>;

Owned<DOMLSParser> new_parser(DOMImplementationLS *impl, UErrorHandler *errors)
{
    Owned<DOMLSParser> p(impl->createLSParser(DOMImplementationLS::MODE_SYNCHRONOUS, nullptr));
    DOMConfiguration *c = p->getDomConfig();
    // The parser keeps only this pointer, so the handler must outlive it; both callers declare the
    // handler before the parser.
    c->setParameter(XMLUni::fgDOMErrorHandler, static_cast<DOMErrorHandler *>(errors));
    c->setParameter(XMLUni::fgDOMNamespaces, true);
    // Without this the document would belong to the parser and die with it, while both callers use
    // the document after the parser is gone.
    c->setParameter(XMLUni::fgXercesUserAdoptsDOMDocument, true);
    c->setParameter(XMLUni::fgXercesLoadExternalDTD, false);
    // A DOCTYPE is reported as an error, which sets the handler's flag and fails the conversion,
    // so a document cannot declare entities internally either.
    c->setParameter(XMLUni::fgDOMDisallowDoctype, true);
    return p;
}

// DOC as UTF-8 text into OUT: 0, or -1 when the write failed.
int serialise(DOMImplementationLS *impl, const DOMNode *doc, MemBufFormatTarget *out)
{
    Owned<DOMLSSerializer> w(impl->createLSSerializer());
    Owned<DOMLSOutput> o(impl->createLSOutput());
    if (!w || !o)
        return -1;
    UErrorHandler errors;
    DOMConfiguration *c = w->getDomConfig();
    c->setParameter(XMLUni::fgDOMErrorHandler, static_cast<DOMErrorHandler *>(&errors));
    // Added indentation would come back as extra whitespace text when the engine parses the
    // result.
    c->setParameter(XMLUni::fgDOMWRTFormatPrettyPrint, false);
    // The output is UTF-8 whatever encoding the document declares; to_tree reports the declared
    // name separately.
    o->setEncoding(u"UTF-8");
    o->setByteStream(out);
    try {
        return w->write(doc, o.get()) && !errors.failed ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

const XMLCh *declared_encoding(const DOMNode *node)
{
    // getOwnerDocument() is null for a document node, so a document has to stand for itself.
    const DOMDocument *d = node->getNodeType() == DOMNode::DOCUMENT_NODE ? static_cast<const DOMDocument *>(node)
                                                                          : node->getOwnerDocument();
    const XMLCh *e = d ? d->getXmlEncoding() : nullptr;
    return e && *e ? e : nullptr;
}

// Shared by both conversions to an engine tree: -3 means serialising failed, -6 that the engine
// gave no root or refused the text. *TREE changes only on success in mode 10.
int to_tree(DOMImplementationLS *impl, const DOMNode *doc, gdom_element **tree, int mode, char *encoding,
            size_t length)
{
    MemBufFormatTarget text(1023);
    if (serialise(impl, doc, &text) != 0)
        return -3;
    if (encoding && length > 0) {
        const XMLCh *e = declared_encoding(doc);
        std::string name = e ? utf8(e) : "UTF-8";
        // Filled before the engine parses, so a caller that gets -6 still finds the name here.
        snprintf(encoding, length, "%s", name.c_str());
    }
    const g2x_engine *e = engine.load();
    // *TREE is read in every mode, so the caller must set it to null or to a live tree beforehand.
    gdom_element *root = e->new_root(*tree ? (*tree)->soap : nullptr);
    if (!root)
        return -6;
    if (e->from_bytes(root, reinterpret_cast<const char *>(text.getRawBuffer()), text.getLen()) != 0) {
        e->release(root);
        return -6;
    }
    if (mode == G2X_MODE_REPLACE)
        *tree = root;
    else
        e->release(root); // converted, attached nowhere
    return 0;
}

} // namespace

extern "C" {

void g2x_set_engine(const g2x_engine *e)
{
    engine.store(e);
}

int g2x_initialize(void)
{
    if (ls_impl.load())
        return 0;
    if (!engine.load())
        return -1;
    try {
        XMLPlatformUtils::Initialize();
    } catch (const XMLException &e) {
        vnx_logf("Xerces Error: Fail to initializeation! %s", utf8(e.getMessage()).c_str());
        return 1;
    }
    DOMImplementation *impl = DOMImplementationRegistry::getDOMImplementation(u"LS");
    if (!impl)
        return -1;
    ls_impl.store(static_cast<DOMImplementationLS *>(impl));
    return 0;
}

int g2x_mgdt_to_xdt(const gdom_element *tree, DOMDocument **out, const char *, const char *)
{
    if (!tree || !out)
        return -1;
    *out = nullptr;
    DOMImplementationLS *impl = ls_impl.load();
    if (!impl)
        return -2;
    char *text = nullptr;
    size_t n = 0;
    if (engine.load()->to_bytes(tree, &text, &n) != 0)
        return -3;
    // Stays -6 unless a complete document is handed over, so a null result, a logged error and an
    // exception all end alike.
    int rc = -6;
    try {
        UErrorHandler errors;
        Owned<DOMLSParser> parser = new_parser(impl, &errors);
        // The last argument leaves the buffer ours: the source only reads TEXT, which must stay
        // allocated until the parse is over.
        MemBufInputSource src(reinterpret_cast<const XMLByte *>(text), n, "g2x", false);
        // Set explicitly, this takes precedence over an encoding named in the text's own XML
        // declaration.
        src.setEncoding(u"UTF-8");
        Wrapper4InputSource in(&src, false);
        DOMDocument *doc = parser->parse(&in);
        if (doc && doc->getDocumentElement() && !errors.failed) {
            *out = doc;
            rc = 0;
        } else if (doc) {
            // A stopped parse can return a partial document; the parser no longer owns it, so it
            // would leak if not released here.
            doc->release();
        }
    } catch (...) {
        rc = -6;
    }
    // Reached on success and after an exception alike, once the parser and the source reading the
    // buffer are gone.
    WS_free(text);
    return rc;
}

int g2x_mxdt_to_gdt(const DOMNode *doc, gdom_element **tree, int mode, char *encoding, size_t length, const char *)
{
    if (!doc || !tree || (mode >= 0 && mode <= 2))
        return -1;
    DOMImplementationLS *impl = ls_impl.load();
    if (!impl)
        return -2;
    return to_tree(impl, doc, tree, mode, encoding, length);
}

int g2x_fxdt_to_gdt(const char *path, gdom_element **tree, int mode)
{
    if (!path || !*path || !tree || (mode >= 0 && mode <= 2))
        return -1;
    DOMImplementationLS *impl = ls_impl.load();
    if (!impl)
        return -2;
    // Declared outside the try block so that the document outlives its parser and is released on
    // every return.
    Owned<DOMDocument> doc;
    UErrorHandler errors;
    try {
        Owned<DOMLSParser> parser = new_parser(impl, &errors);
        doc.reset(parser->parseURI(path));
    } catch (...) {
        return -3;
    }
    if (!doc || !doc->getDocumentElement() || errors.failed)
        return -3;
    int rc = to_tree(impl, doc.get(), tree, mode, nullptr, 0);
    // Here -3 already means an unreadable file, so to_tree's codes are shifted: its -3
    // (serialising) becomes -4, and its -6 (engine) becomes -3.
    return rc == -3 ? -4 : (rc == -6 ? -3 : rc);
}

void g2x_clean(void) {}

void g2x_release_xdoc(DOMDocument *doc)
{
    if (doc)
        doc->release();
}
}
