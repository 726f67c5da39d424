/*
 * validate.cpp - schema validation with Xerces-C: payloads against the
 * schema of their buffer definition (cfg_validate_body, called by the
 * gateway's data mapping on worker threads) and the load-time check of an
 * external schema file (the loader, through the parser's checks).
 *
 * A payload comes from the network: it is parsed with document type
 * declarations refused, no external entity or DTD fetched, no schema
 * loaded from what the payload names (xsi:schemaLocation is ignored) and
 * entity expansion limited.  The schemas come from the configuration (the
 * operator's schema files and the generated types) and may include or
 * import each other.
 *
 * Every call builds its own parser and grammar pool, so calls share
 * nothing and need no lock; Xerces is initialised once (xmltree.cpp).
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLGrammarPoolImpl.hpp>
#include <xercesc/framework/psvi/XSElementDeclaration.hpp>
#include <xercesc/framework/psvi/XSModel.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include "schema.h"
#include "tembra.h"
#include "tembra_internal.h"
#include "xmltree.h"

using namespace xercesc;

namespace tembra {
namespace {

std::string utf8(const XMLCh *s)
{
    if (!s)
        return std::string();
    try {
        TranscodeToStr t(s, "UTF-8");
        return std::string(reinterpret_cast<const char *>(t.str()), t.length());
    } catch (...) {
        return std::string();
    }
}

// An XMLCh copy of a UTF-8 text, released with the object.
class XStr {
public:
    explicit XStr(const std::string &s)
    {
        try {
            TranscodeFromStr t(reinterpret_cast<const XMLByte *>(s.c_str()), s.size(), "UTF-8");
            x_ = XMLString::replicate(t.str());
        } catch (...) {
            x_ = XMLString::replicate(u"");
        }
    }
    ~XStr() { XMLString::release(&x_); }
    XStr(const XStr &) = delete;
    XStr &operator=(const XStr &) = delete;
    const XMLCh *get() const { return x_; }

private:
    XMLCh *x_ = nullptr;
};

// The first problem of a parse and the payload's root element.
class Collector : public DefaultHandler {
public:
    std::string problem;
    std::string root_ns, root_name;
    bool have_root = false;

    void startElement(const XMLCh *const uri, const XMLCh *const localname, const XMLCh *const,
                      const Attributes &) override
    {
        if (have_root)
            return;
        have_root = true;
        root_ns = utf8(uri);
        root_name = utf8(localname);
    }
    void startDTD(const XMLCh *const, const XMLCh *const, const XMLCh *const) override
    {
        note("a document type declaration is not allowed");
    }
    void error(const SAXParseException &e) override { note(e); }
    void fatalError(const SAXParseException &e) override
    {
        note(e);
        throw e;
    }
    void warning(const SAXParseException &) override {}

    void note(const std::string &what)
    {
        if (problem.empty())
            problem = what;
    }

private:
    void note(const SAXParseException &e)
    {
        note("line " + std::to_string(e.getLineNumber()) + ", column " + std::to_string(e.getColumnNumber()) +
             ": " + utf8(e.getMessage()));
    }
};

// Finds the schemas of a set by namespace: generated ones by their text,
// external ones by their file.  Closed (for the payload) it finds nothing.
class SchemaResolver : public XMLEntityResolver {
public:
    std::map<std::string, std::string> texts;
    std::map<std::string, std::string> files;
    bool closed = false;

    InputSource *resolveEntity(XMLResourceIdentifier *ri) override
    {
        if (closed || !ri || ri->getResourceIdentifierType() != XMLResourceIdentifier::SchemaImport)
            return nullptr;
        std::string ns = utf8(ri->getNameSpace());
        auto t = texts.find(ns);
        if (t != texts.end())
            return new MemBufInputSource(reinterpret_cast<const XMLByte *>(t->second.data()), t->second.size(),
                                         "generated-schema", false);
        auto f = files.find(ns);
        if (f != files.end()) {
            XStr path(f->second);
            return new LocalFileInputSource(path.get());
        }
        return nullptr;
    }
};

// One parser over its own grammar pool.
class Validator {
public:
    Validator()
        : pool_(new XMLGrammarPoolImpl(XMLPlatformUtils::fgMemoryManager)),
          reader_(new SAX2XMLReaderImpl(XMLPlatformUtils::fgMemoryManager, pool_.get()))
    {
        reader_->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
        reader_->setFeature(XMLUni::fgXercesSchema, true);
        reader_->setFeature(XMLUni::fgXercesHandleMultipleImports, true);
        reader_->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
        security_.setEntityExpansionLimit(100);
        reader_->setProperty(XMLUni::fgXercesSecurityManager, &security_);
        reader_->setContentHandler(&collector);
        reader_->setErrorHandler(&collector);
        reader_->setLexicalHandler(&collector);
        reader_->setXMLEntityResolver(&resolver);
    }
    ~Validator()
    {
        // The reader refers to the pool.
        reader_.reset();
        pool_.reset();
    }

    Collector collector;
    SchemaResolver resolver;

    // Loads a schema from SOURCE into the pool; false with the problem.
    bool load(const InputSource &source)
    {
        try {
            Grammar *g = reader_->loadGrammar(source, Grammar::SchemaGrammarType, true);
            if (!g)
                collector.note("it is no schema");
        } catch (const SAXParseException &) {
            // noted
        } catch (const XMLException &e) {
            collector.note(utf8(e.getMessage()));
        } catch (...) {
            collector.note("it cannot be read");
        }
        return collector.problem.empty();
    }
    bool load_text(const std::string &text)
    {
        MemBufInputSource src(reinterpret_cast<const XMLByte *>(text.data()), text.size(), "schema", false);
        return load(src);
    }
    bool load_file(const std::string &path)
    {
        XStr p(path);
        LocalFileInputSource src(p.get());
        return load(src);
    }

    // Whether the loaded schemas declare the global element {NS}NAME.
    bool declares(const std::string &ns, const std::string &name)
    {
        bool changed = false;
        XSModel *model = pool_->getXSModel(changed);
        if (!model)
            return false;
        XStr n(name), u(ns);
        return model->getElementDeclaration(n.get(), ns.empty() ? nullptr : u.get()) != nullptr;
    }
    // Validates TEXT against the loaded schemas: the payload fetches
    // nothing and must be valid from its root.
    bool validate(const std::string &text)
    {
        resolver.closed = true;
        reader_->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
        reader_->setFeature(XMLUni::fgXercesLoadSchema, false);
        reader_->setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
        reader_->setFeature(XMLUni::fgSAX2CoreValidation, true);
        reader_->setFeature(XMLUni::fgXercesDynamic, false);
        reader_->setFeature(XMLUni::fgXercesValidationErrorAsFatal, false);
        try {
            MemBufInputSource src(reinterpret_cast<const XMLByte *>(text.data()), text.size(), "payload", false);
            reader_->parse(src);
        } catch (const SAXParseException &) {
            // noted
        } catch (const XMLException &e) {
            collector.note(utf8(e.getMessage()));
        } catch (...) {
            collector.note("the payload cannot be parsed");
        }
        return collector.problem.empty();
    }

private:
    std::unique_ptr<XMLGrammarPool> pool_;
    std::unique_ptr<SAX2XMLReaderImpl> reader_;
    SecurityManager security_;
};

// Copies TEXT into MESSAGE (CAP bytes with the terminator), never cutting
// a UTF-8 sequence.
void put_message(char *message, size_t cap, const std::string &text)
{
    if (!message || cap == 0)
        return;
    size_t n = std::min(text.size(), cap - 1);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    memcpy(message, text.data(), n);
    message[n] = '\0';
}

std::string base_name(const std::string &path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

} // namespace

namespace {

std::string check_schema_file(const std::string &path, const std::string &ns, const std::string &element)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "the schema file '" + path + "' cannot be read: " + strerror(errno);
    fclose(f);
    if (!init_xerces())
        return "the XML parser cannot be initialised";
    Validator v;
    if (!v.load_file(path))
        return "the schema file '" + path + "' does not compile: " + v.collector.problem;
    if (!v.declares(ns, element))
        return "the schema file '" + path + "' declares no element '" + element + "' in namespace '" + ns + "'";
    return std::string();
}

} // namespace

std::string check_external_schema(const std::string &path, const std::string &ns, const std::string &element)
{
    try {
        return check_schema_file(path, ns, element);
    } catch (...) {
        return "the schema file '" + path + "' cannot be checked";
    }
}

} // namespace tembra

namespace tembra {
namespace {

int validate_body(cfg_handle *h, const char *body, const void *schema, char *message, size_t size)
{
    const size_t cap = std::min<size_t>(size, 128);
    auto fail = [&](const std::string &why) {
        put_message(message, cap, why);
        return -1;
    };
    const cfg_schema_info *info = static_cast<const cfg_schema_info *>(schema);
    if (!h || !body || !info)
        return fail("nothing to validate");
    if (!init_xerces())
        return fail("the XML parser cannot be initialised");

    // The buffer definition whose element schema this is names the root.
    const cfg_buffer_def *bufs[3];
    const cfg_operation *op = current_buffers(h, bufs);
    std::string expected;
    for (const cfg_buffer_def *b : bufs)
        if (b && &b->element_schema == info && b->element)
            expected = b->element;
    std::string ns = info->ns ? info->ns : "";

    Validator v;
    if (info->location && *info->location) {
        if (!v.load_file(info->location))
            return fail("schema " + base_name(info->location) + ": " + v.collector.problem);
    } else {
        if (!op)
            return fail("no operation is selected");
        std::vector<SchemaFile> files;
        std::string error;
        bool wrapper = !generator_no_wrapper() && !vnx_is_yes(vnx_getenv("DROSK_WSDL_NO_BUF_WRAPPER"));
        if (!definition_schemas(h, op->definition, wrapper, &files, &error))
            return fail(error);
        const SchemaFile *mine = nullptr;
        for (const SchemaFile &f : files) {
            if (f.path.empty())
                v.resolver.texts[f.ns] = f.text;
            else
                v.resolver.files[f.ns] = f.path;
            if (f.ns == ns && f.path.empty())
                mine = &f;
        }
        if (!mine)
            return fail("no schema of namespace " + ns);
        if (!v.load_text(v.resolver.texts[ns]))
            return fail("schema " + mine->name + ": " + v.collector.problem);
    }
    if (!v.validate(body))
        return fail(v.collector.problem);
    if (!expected.empty() && (v.collector.root_name != expected || v.collector.root_ns != ns))
        return fail("the payload is {" + v.collector.root_ns + "}" + v.collector.root_name + ", not {" + ns + "}" +
                    expected);
    return 0;
}

} // namespace
} // namespace tembra

extern "C" {

int cfg_validate_body(cfg_handle *h, const char *body, const void *schema, char *message, size_t size)
{
    try {
        return tembra::validate_body(h, body, schema, message, size);
    } catch (...) {
        tembra::put_message(message, std::min<size_t>(size, 128), "the validation failed internally");
        return -1;
    }
}

} // extern "C"
