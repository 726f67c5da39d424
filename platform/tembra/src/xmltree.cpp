/*
 * xmltree.cpp - reads an XML file into an XmlNode tree with Xerces-C's
 * SAX2 reader.  Xerces is initialised once per process and never
 * terminated (other modules of the process may use it too).
 */
#include "xmltree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

using namespace xercesc;

namespace tembra {

// Turns an XML file into a tree of elements and answers attribute lookups on its nodes. The parse
// function checks that the file opens, makes sure the library is initialised, then runs a SAX2
// reader whose callbacks go to one builder on the stack. The builder hangs each new element under
// the innermost open one and records the first problem met. A tree is handed out only if no
// problem was recorded, so a caller gets either a full tree or an error text with a line.
const std::string &XmlNode::attr(const char *key) const
{
    static const std::string empty;
    for (const auto &a : attrs)
        if (a.first == key)
            return a.second;
    return empty;
}

// Tells an attribute written as x="" from one that is absent, which attr() cannot, since it gives
// an empty string for both.
bool XmlNode::has_attr(const char *key) const
{
    for (const auto &a : attrs)
        if (a.first == key)
            return true;
    return false;
}

namespace {

std::string utf8(const XMLCh *s)
{
    if (!s)
        return std::string();
    try {
        // The encoding is named explicitly so the result does not depend on the process locale.
        TranscodeToStr t(s, "UTF-8");
        return std::string(reinterpret_cast<const char *>(t.str()), t.length());
    } catch (...) {
        return std::string();
    }
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    // Text of white space only has no first character to keep and becomes empty.
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    // Both ends are inclusive, hence the + 1: for " a b " b is 1 and e is 3, giving the three
    // characters "a b".
    return s.substr(b, e - b + 1);
}

} // namespace

bool init_xerces()
{
    static std::once_flag once;
    static bool ok = false;
    // The lambda catches everything, so a failed attempt also counts as the one call. Later
    // callers then get false without a retry.
    std::call_once(once, [] {
        try {
            XMLPlatformUtils::Initialize();
            ok = true;
        } catch (...) {
            ok = false;
        }
    });
    return ok;
}

namespace {

class TreeBuilder : public DefaultHandler {
public:
    std::unique_ptr<XmlNode> root;
    std::string problem;
    int problem_line = 0;

    void setDocumentLocator(const Locator *const loc) override { locator_ = loc; }

    void startElement(const XMLCh *const uri, const XMLCh *const localname, const XMLCh *const,
                      const Attributes &attrs) override
    {
        auto node = std::make_unique<XmlNode>();
        node->name = utf8(localname);
        node->ns = utf8(uri);
        node->line = locator_ ? static_cast<int>(locator_->getLineNumber()) : 0;
        for (XMLSize_t i = 0; i < attrs.getLength(); i++) {
            std::string qname = utf8(attrs.getQName(i));
            // Namespace declarations are not attributes of the format.
            if (qname == "xmlns" || qname.rfind("xmlns:", 0) == 0)
                continue;
            node->attrs.emplace_back(utf8(attrs.getLocalName(i)), utf8(attrs.getValue(i)));
        }
        // The raw pointer stays valid after the move: ownership passes to root or to the parent's
        // kids, and growth of that vector moves the owning pointers, not the nodes.
        XmlNode *raw = node.get();
        if (stack_.empty())
            root = std::move(node);
        else
            stack_.back()->kids.push_back(std::move(node));
        stack_.push_back(raw);
        // text_ runs parallel to stack_, one entry per open element, so the two must be pushed and
        // popped together.
        text_.push_back(std::string());
    }

    void endElement(const XMLCh *const, const XMLCh *const, const XMLCh *const) override
    {
        if (stack_.empty())
            return;
        // Trimming waits until the end tag because the parser may deliver one run of text in
        // several pieces. Text around a child is joined: in <a>x<b>y</b>z</a>, a gets "xz" and b
        // gets "y".
        stack_.back()->text = trim(text_.back());
        stack_.pop_back();
        text_.pop_back();
    }

    void characters(const XMLCh *const chars, const XMLSize_t length) override
    {
        if (text_.empty() || length == 0)
            return;
        try {
            TranscodeToStr t(chars, length, "UTF-8");
            text_.back().append(reinterpret_cast<const char *>(t.str()), t.length());
        } catch (...) {
            note(locator_ ? static_cast<int>(locator_->getLineNumber()) : 0, "text that is not valid Unicode");
        }
    }

    void startDTD(const XMLCh *const, const XMLCh *const, const XMLCh *const) override
    {
        // This only records the refusal. Parsing goes on, and the recorded problem makes
        // parse_xml_file drop the tree.
        note(locator_ ? static_cast<int>(locator_->getLineNumber()) : 0,
             "a document type declaration is not allowed");
    }

    void error(const SAXParseException &e) override { note(e); }
    void fatalError(const SAXParseException &e) override
    {
        note(e);
        // Throwing ends the parse at once, whereas error() lets it continue.
        throw e;
    }
    void warning(const SAXParseException &) override {}

private:
    const Locator *locator_ = nullptr;
    std::vector<XmlNode *> stack_;
    std::vector<std::string> text_;

    void note(int line, const std::string &what)
    {
        // The first problem wins, as later ones are often its consequences.
        if (!problem.empty())
            return;
        problem = what;
        problem_line = line;
    }
    void note(const SAXParseException &e)
    {
        note(static_cast<int>(e.getLineNumber()), "not well-formed XML: " + utf8(e.getMessage()));
    }
};

} // namespace

std::unique_ptr<XmlNode> parse_xml_file(const std::string &path, std::string *error, int *line)
{
    *line = 0;
    // Opened only to get the system's reason in errno; the parser opens the file again itself.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = std::string("cannot be read: ") + strerror(errno);
        return nullptr;
    }
    fclose(f);
    if (!init_xerces()) {
        *error = "the XML parser cannot be initialised";
        return nullptr;
    }
    TreeBuilder b;
    try {
        std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
        reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
        reader->setFeature(XMLUni::fgSAX2CoreValidation, false);
        // These settings matter even though a document type is refused, because the parser keeps
        // reading after startDTD().
        reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
        reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
        SecurityManager security;
        security.setEntityExpansionLimit(100);
        reader->setProperty(XMLUni::fgXercesSecurityManager, &security);
        reader->setContentHandler(&b);
        reader->setErrorHandler(&b);
        // startDTD() is a lexical callback, so without this registration a document type would go
        // unnoticed.
        reader->setLexicalHandler(&b);
        XMLCh *xpath = XMLString::transcode(path.c_str());
        LocalFileInputSource source(xpath);
        XMLString::release(&xpath);
        reader->parse(source);
    } catch (const SAXParseException &) {
        // noted by the handler
    } catch (const XMLException &e) {
        if (b.problem.empty())
            b.problem = "cannot be parsed: " + utf8(e.getMessage());
    } catch (...) {
        if (b.problem.empty())
            b.problem = "cannot be parsed";
    }
    // A problem outweighs a root that was already built, so a partial tree is never returned.
    if (!b.problem.empty() || !b.root) {
        *error = b.problem.empty() ? std::string("holds no element") : b.problem;
        *line = b.problem_line;
        return nullptr;
    }
    return std::move(b.root);
}

} // namespace tembra
