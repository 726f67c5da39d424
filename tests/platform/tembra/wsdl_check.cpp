/*
 * Parses XML text into a flat list of elements linked by index, and compiles the schemas found in
 * it with Xerces-C. parse_xml builds a DOM, flattens it in document order, then turns the schema
 * elements into texts of their own; compile_schemas feeds such texts to one SAX2 reader with a
 * shared grammar pool. Flattening has to come first, because making a schema standalone adds
 * attributes to the DOM. Parse and load failures come back as text, the first one winning, so
 * callers test for an empty string before they use the rest.
 */
#include "wsdl_check.h"

#include <memory>
#include <mutex>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLGrammarPoolImpl.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

using namespace xercesc;

namespace vesk::test {

const char *const kWsdlNs = "http://schemas.xmlsoap.org/wsdl/";
const char *const kXsdNs = "http://www.w3.org/2001/XMLSchema";
const char *const kSoap11BindingNs = "http://schemas.xmlsoap.org/wsdl/soap/";
const char *const kSoap12BindingNs = "http://schemas.xmlsoap.org/wsdl/soap12/";

namespace {

void init()
{
    // Xerces needs its platform set up before other objects of the library are made, so both entry
    // points call this first; the flag keeps it to one run, also across threads.
    static std::once_flag once;
    std::call_once(once, [] { XMLPlatformUtils::Initialize(); });
}

std::string utf8(const XMLCh *s)
{
    // The DOM gives null for the namespace of an element that has none; as "" it can be compared
    // like other namespaces.
    if (!s)
        return std::string();
    TranscodeToStr t(s, "UTF-8");
    return std::string(reinterpret_cast<const char *>(t.str()), t.length());
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Collects instead of throwing: HandlerBase throws on a fatal error, this override only notes it,
// so a parse can return normally after a failure and the caller must look at first. Later errors
// are dropped, as they often follow from the first.
class Errors : public HandlerBase {
public:
    std::string first;
    void error(const SAXParseException &e) override { note(e); }
    void fatalError(const SAXParseException &e) override { note(e); }
    void note(const SAXParseException &e)
    {
        if (first.empty())
            first = "line " + std::to_string(e.getLineNumber()) + ": " + utf8(e.getMessage());
    }
};

void flatten(const DOMElement *e, int parent, XDoc *doc)
{
    // The index is taken before the element is added and before its children are visited, which
    // gives document order with the root at 0 and parents ahead of their children.
    int me = static_cast<int>(doc->elems.size());
    doc->elems.emplace_back();
    {
        // The reference lives in this block only: the recursion below grows elems and may move its
        // storage, so later accesses go through the index me.
        XElem &x = doc->elems.back();
        x.ns = utf8(e->getNamespaceURI());
        x.name = utf8(e->getLocalName());
        x.parent = parent;
        const DOMNamedNodeMap *attrs = e->getAttributes();
        for (XMLSize_t i = 0; i < attrs->getLength(); i++) {
            const DOMNode *a = attrs->item(i);
            x.attrs[utf8(a->getNodeName())] = utf8(a->getNodeValue());
        }
    }
    if (parent >= 0)
        doc->elems[parent].kids.push_back(me);
    // Only direct text nodes are joined, so <a>x<b>y</b>z</a> gives "xz" for a and "y" for b.
    std::string text;
    for (const DOMNode *n = e->getFirstChild(); n; n = n->getNextSibling()) {
        if (n->getNodeType() == DOMNode::TEXT_NODE)
            text += utf8(n->getNodeValue());
        else if (n->getNodeType() == DOMNode::ELEMENT_NODE)
            flatten(static_cast<const DOMElement *>(n), me, doc);
    }
    doc->elems[me].text = trim(text);
}

// The schema element as a document of its own: the namespace
// declarations of its ancestors are copied onto it first.
std::string standalone(DOMElement *schema)
{
    static const XMLCh xmlns_uri[] = u"http://www.w3.org/2000/xmlns/";
    // Goes from the nearest ancestor outwards and skips names already present, so an inner
    // declaration wins over an outer one of the same prefix. The copy is needed for prefixes
    // inside values such as type="tns:X", which the serializer does not see as names.
    for (DOMNode *a = schema->getParentNode(); a && a->getNodeType() == DOMNode::ELEMENT_NODE; a = a->getParentNode()) {
        DOMNamedNodeMap *attrs = a->getAttributes();
        for (XMLSize_t i = 0; i < attrs->getLength(); i++) {
            DOMNode *at = attrs->item(i);
            std::string name = utf8(at->getNodeName());
            if (name.rfind("xmlns", 0) != 0 || schema->hasAttribute(at->getNodeName()))
                continue;
            schema->setAttributeNS(xmlns_uri, at->getNodeName(), at->getNodeValue());
        }
    }
    DOMImplementation *impl = DOMImplementationRegistry::getDOMImplementation(u"LS");
    DOMLSSerializer *ser = static_cast<DOMImplementationLS *>(impl)->createLSSerializer();
    XMLCh *s = ser->writeToString(schema);
    std::string text = utf8(s);
    XMLString::release(&s);
    ser->release();
    return text;
}

class Resolver : public XMLEntityResolver {
public:
    // Both pointers are borrowed and must be set before the reader loads anything.
    const std::vector<std::pair<std::string, std::string>> *schemas = nullptr;
    const std::map<std::string, std::string> *files = nullptr;
    InputSource *resolveEntity(XMLResourceIdentifier *ri) override
    {
        std::string ns = utf8(ri->getNameSpace());
        // The first schema of the namespace wins. Its source refers to the string's bytes without
        // copying them, so the list must outlive the load. Other kinds of reference, and imports
        // without a match, go on to the file name.
        if (ri->getResourceIdentifierType() == XMLResourceIdentifier::SchemaImport)
            for (const auto &s : *schemas)
                if (s.first == ns)
                    return new MemBufInputSource(reinterpret_cast<const XMLByte *>(s.second.data()), s.second.size(),
                                                 "schema", false);
        std::string loc = utf8(ri->getSystemId());
        size_t slash = loc.rfind('/');
        std::string base = slash == std::string::npos ? loc : loc.substr(slash + 1);
        auto f = files->find(base);
        if (f != files->end()) {
            XMLCh *p = XMLString::transcode(f->second.c_str());
            InputSource *src = new LocalFileInputSource(p);
            XMLString::release(&p);
            return src;
        }
        // Null hands the reference back to Xerces, which then tries the location itself.
        return nullptr;
    }
};

} // namespace

std::vector<const XElem *> XDoc::find(const std::string &ns, const std::string &name, const Attrs &with) const
{
    // The results point into elems, so they hold only while this XDoc lives and its list is not
    // changed.
    std::vector<const XElem *> out;
    for (const XElem &e : elems) {
        if (e.ns != ns || e.name != name)
            continue;
        bool ok = true;
        for (const auto &a : with) {
            auto it = e.attrs.find(a.first);
            ok = ok && it != e.attrs.end() && it->second == a.second;
        }
        if (ok)
            out.push_back(&e);
    }
    return out;
}

std::vector<const XElem *> XDoc::below(const XElem &top, const std::string &ns, const std::string &name,
                                       const Attrs &with) const
{
    // Climbs from each match to the root and compares addresses, so top must be an element of this
    // same document; top itself is not a result.
    std::vector<const XElem *> out;
    for (const XElem *e : find(ns, name, with))
        for (const XElem *p = parent(*e); p; p = parent(*p))
            if (p == &top) {
                out.push_back(e);
                break;
            }
    return out;
}

const XElem *XDoc::global_element(const std::string &name) const
{
    for (const XElem *e : find(kXsdNs, "element", {{"name", name}})) {
        const XElem *p = parent(*e);
        if (p && p->ns == kXsdNs && p->name == "schema")
            return e;
    }
    return nullptr;
}

XDoc parse_xml(const std::string &text)
{
    init();
    XDoc doc;
    XercesDOMParser parser;
    parser.setDoNamespaces(true);
    parser.setValidationScheme(XercesDOMParser::Val_Never);
    parser.setLoadExternalDTD(false);
    Errors errors;
    parser.setErrorHandler(&errors);
    MemBufInputSource src(reinterpret_cast<const XMLByte *>(text.data()), text.size(), "document", false);
    try {
        parser.parse(src);
    } catch (...) {
        if (errors.first.empty())
            errors.first = "cannot be parsed";
    }
    DOMDocument *d = parser.getDocument();
    // After an error elems and schemas stay empty, so a caller has to check error before it takes
    // elems[0].
    if (!errors.first.empty() || !d || !d->getDocumentElement()) {
        doc.error = errors.first.empty() ? "no document element" : errors.first;
        return doc;
    }
    flatten(d->getDocumentElement(), -1, &doc);
    XMLCh *xsd = XMLString::transcode(kXsdNs);
    DOMNodeList *list = d->getElementsByTagNameNS(xsd, u"schema");
    XMLString::release(&xsd);
    for (XMLSize_t i = 0; i < list->getLength(); i++) {
        DOMElement *s = static_cast<DOMElement *>(list->item(i));
        doc.schemas.emplace_back(utf8(s->getAttribute(u"targetNamespace")), standalone(s));
    }
    return doc;
}

std::string compile_schemas(const std::vector<std::pair<std::string, std::string>> &schemas,
                            const std::map<std::string, std::string> &files)
{
    init();
    // Declared outside the block so that it outlives the reader that uses it.
    std::unique_ptr<XMLGrammarPool> pool(new XMLGrammarPoolImpl(XMLPlatformUtils::fgMemoryManager));
    std::string problem;
    {
        SAX2XMLReaderImpl reader(XMLPlatformUtils::fgMemoryManager, pool.get());
        reader.setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
        reader.setFeature(XMLUni::fgXercesSchema, true);
        reader.setFeature(XMLUni::fgXercesSchemaFullChecking, true);
        reader.setFeature(XMLUni::fgXercesHandleMultipleImports, true);
        Errors errors;
        reader.setErrorHandler(&errors);
        Resolver resolver;
        resolver.schemas = &schemas;
        resolver.files = &files;
        reader.setXMLEntityResolver(&resolver);
        for (const auto &s : schemas) {
            MemBufInputSource src(reinterpret_cast<const XMLByte *>(s.second.data()), s.second.size(), "schema", false);
            try {
                // A null grammar without a reported error still counts as a failure.
                if (!reader.loadGrammar(src, Grammar::SchemaGrammarType, true) && errors.first.empty())
                    errors.first = "no grammar for " + s.first;
            } catch (...) {
                if (errors.first.empty())
                    errors.first = "schema " + s.first + " cannot be loaded";
            }
            if (!errors.first.empty())
                break;
        }
        problem = errors.first;
    }
    return problem;
}

} // namespace vesk::test
