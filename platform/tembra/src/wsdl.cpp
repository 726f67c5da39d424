/*
 * wsdl.cpp - the WSDL document of a web-service definition: the gateway's
 * download (cfg_generate_wsdl, on worker threads) and the WSDL generator
 * front end wsdlwriter (cfg_find_wsdf ... cfg_write_wsdl, single-threaded).
 *
 * The document is WSDL 1.1:
 *  - wsdl:types: the XML Schema types of the operations (schema.cpp), one
 *    xsd:schema per namespace, and the external schema files that buffer
 *    definitions name, embedded (CFG_WSDL_INLINE) or imported from files
 *    written beside the WSDL (wsdlwriter -r);
 *  - per operation the messages <op>Request, <op>Response and <op>Fault
 *    (prefixed with the binding id where two described bindings share an
 *    operation name); document style has one part "parameters" naming the
 *    operation's element (the wrapped form clients unwrap into arguments),
 *    rpc style one part per buffer; faults carry the <op>Fault element the
 *    gateway puts into the fault's detail (in the definition's typedef
 *    namespace, schema.cpp); one-way operations no output;
 *  - per described binding a portType "<binding>PortType" and a SOAP 1.1
 *    or SOAP 1.2 binding named after it, in its style and use, with each
 *    operation's configured SOAP action;
 *  - one wsdl:service (the definition's wsname, else "<definition>Service")
 *    with one port per endpoint of each described binding, at the
 *    endpoint's address; operations without service metadata are left out
 *    with a comment that says so.
 *
 * Which bindings, in which SOAP version: the options name the view the
 * client asks for.  The bindings configured with that version and style
 * are described as they are configured; when none is, the bindings of
 * that style are described in the asked version, and when no binding has
 * the style, all of them are.  A binding keeps its own style and use in
 * every view, because that is how the gateway answers it (the reply's
 * form follows the operation's style and the buffer's use, not the
 * request); only the envelope version follows the request.  So the
 * default view (SOAP 1.1, document) of a definition with a
 * document/literal and an rpc/encoded binding describes the first, "rpc"
 * the second; SOAP 1.2 describes the first as SOAP 1.2 document/literal,
 * and SOAP 1.2 with "rpc" the second as SOAP 1.2 rpc/encoded.
 *
 * Options and what each changes (the mapping of the option texts onto the
 * generator's options is the tables below):
 *  - version "1.1" / "1.2", style "doc" / "rpc": the view, above;
 *  - binary data ("pack", "raw", "mtom"): the form of CARRAY and X_OCTET
 *    buffers and binary fields (schema.h, Binary);
 *  - toolkit: the gateway's "rir" and wsdlwriter's "telm" (the defaults)
 *    give anonymous types, so that both write the same document; "axis"
 *    named types (toolkits that generate one class per type name them
 *    well); "orin" anonymous types with a wsdl:documentation per
 *    operation naming its platform service and buffer types;
 *  - the buffer wrapper: on unless the gateway's no-wrapper flag
 *    (DROSK_WSDL_NO_BUF_WRAPPER) or the generator switch (wsdlwriter -n)
 *    turns it off (schema.cpp says what changes);
 *  - the front end's debug level (wsdlwriter -D): from 3 on, a line on
 *    standard error per described binding and per operation left out.
 * docs/wsdl.md describes all of this for the operator.
 *
 * State: the generator switch (set once by a tool before generating) and
 * the front end's loaded configuration (wsdlwriter's, one thread).  The
 * download builds everything per call from the handle's immutable root.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "schema.h"
#include "tembra.h"
#include "tembra_internal.h"

namespace tembra {
namespace {

const char *const kWsdlNs = "http://schemas.xmlsoap.org/wsdl/";
const char *const kSoap11Ns = "http://schemas.xmlsoap.org/wsdl/soap/";
const char *const kSoap12Ns = "http://schemas.xmlsoap.org/wsdl/soap12/";
const char *const kXsdNs = "http://www.w3.org/2001/XMLSchema";
const char *const kHttpTransport = "http://schemas.xmlsoap.org/soap/http";
const char *const kSoapEnc11 = "http://schemas.xmlsoap.org/soap/encoding/";
const char *const kSoapEnc12 = "http://www.w3.org/2003/05/soap-encoding";

// Set once by a tool before it generates (cfg_set_generator_switch).
bool g_no_wrapper = false;

// wsdlwriter's configuration: the stored sections and the definition it
// found.  The front end is single-threaded.
struct FrontEnd {
    Snapshot snap;
    bool loaded = false;
    int definition = -1;
    std::string name;
    int debug = 2;          // the caller's level; 3 and more: say what is described
};
FrontEnd &front()
{
    static FrontEnd f;
    return f;
}

const struct {
    const char *name;
    Binary binary;
} k_binary[] = {
    {"pack", Binary::Pack},
    {"raw", Binary::Raw},
    {"mtom", Binary::Mtom},
};

// The gateway's flavour names and wsdlwriter's, each one generator option.
const struct {
    const char *name;
    Flavour flavour;
} k_toolkits[] = {
    {"rir", Flavour::Anonymous},
    {"telm", Flavour::Anonymous},
    {"axis", Flavour::Named},
    {"orin", Flavour::Documented},
};

// An option text of the 6-byte fields; one that fills the field is too
// long for any value and is shown with "..." (never read past the field).
std::string text6(const char *t)
{
    if (!t)
        return std::string();
    size_t n = strnlen(t, 6);
    return n < 6 ? std::string(t, n) : std::string(t, 6) + "...";
}

// The options as texts; "" (or NULL) takes the default.
bool parse_options(const std::string &version, const std::string &style, const std::string &binary,
                   const std::string &toolkit, GenOptions *out, std::string *why)
{
    *out = GenOptions();
    if (version == "1.2")
        out->version = 2;
    else if (!version.empty() && version != "1.1")
        return *why = "the SOAP version '" + version + "' is not 1.1 or 1.2", false;
    if (style == "rpc")
        out->style = 1;
    else if (!style.empty() && style != "doc")
        return *why = "the style '" + style + "' is not doc or rpc", false;
    bool found = binary.empty();
    for (const auto &b : k_binary)
        if (binary == b.name) {
            out->binary = b.binary;
            found = true;
        }
    if (!found)
        return *why = "the mapping policy '" + binary + "' is not pack, raw or mtom", false;
    found = toolkit.empty();
    for (const auto &t : k_toolkits)
        if (toolkit == t.name) {
            out->flavour = t.flavour;
            found = true;
        }
    if (!found)
        return *why = "the toolkit '" + toolkit + "' is not one of rir, axis, telm and orin", false;
    return true;
}

// The gateway answers a binding's operations in the binding's own style
// and use, whatever form the request had; only the envelope follows the
// request's SOAP version.  So a view may describe a binding in another SOAP
// version, never in another style or use.
std::vector<Described> choose(const GenDefinition &def, const GenOptions &opt)
{
    std::vector<Described> all, styled, exact;
    for (const GenBinding &gb : def.bindings) {
        const cfg_binding *b = gb.binding;
        Described d{&gb, b->soap_version, b->style, b->use};
        all.push_back(d);
        if (d.style != opt.style)
            continue;
        styled.push_back(d);
        if (d.version == opt.version)
            exact.push_back(d);
    }
    if (!exact.empty())
        return exact;
    std::vector<Described> &chosen = styled.empty() ? all : styled;
    for (Described &d : chosen)
        d.version = opt.version;
    return chosen;
}

// An external schema file as an element inside wsdl:types: without its
// XML declaration.
bool embeddable(const std::string &path, std::string *text, std::string *why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return *why = "the schema file " + path + " cannot be read", false;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (s.compare(0, 3, "\xEF\xBB\xBF") == 0)
        s.erase(0, 3);
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b != std::string::npos && s.compare(b, 5, "<?xml") == 0) {
        size_t e = s.find("?>", b);
        if (e == std::string::npos)
            return *why = "the schema file " + path + " has an unfinished XML declaration", false;
        s.erase(0, e + 2);
    }
    if (s.find("<!DOCTYPE") != std::string::npos)
        return *why = "the schema file " + path + " has a document type declaration", false;
    b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    *text = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    return true;
}

struct OpOut {
    const GenOp *op;
    OpMessages m;
    std::string base;       // message name stem
};

struct BindOut {
    Described d;
    std::vector<OpOut> ops;
};

std::string attr(const char *name, const std::string &value)
{
    return std::string(" ") + name + "=\"" + xml_escape(value) + "\"";
}

std::string buffer_word(const cfg_buffer_def *b)
{
    if (!b)
        return "none";
    std::string t = b->type;
    if (b->subtype && *b->subtype)
        t += "/" + std::string(b->subtype);
    return t;
}

class Writer {
public:
    Writer(const GenDefinition &def, const GenOptions &opt) : def_(def), opt_(opt), types_(def.ns) {}

    bool build(bool inline_types, std::string *text, std::vector<SchemaFile> *files, std::string *why);
    // What the document describes: a line per binding and per operation
    // left out.
    std::vector<std::string> notes() const;

private:
    const GenDefinition &def_;
    const GenOptions &opt_;
    TypeSet types_;
    std::vector<BindOut> binds_;
    std::vector<std::string> left_out_;
    std::string out_;

    std::string wq(const std::string &name) const { return def_.ns.empty() ? name : "tns:" + name; }
    void line(int depth, const std::string &s) { out_ += std::string(static_cast<size_t>(depth) * 2, ' ') + s + "\n"; }
    void messages();
    void port_types();
    void bindings();
    void service();
    void body(int depth, const char *tag, const BindOut &b, const OpOut &o);
};

void Writer::messages()
{
    auto message = [&](const std::string &name, const std::vector<Part> &parts) {
        if (parts.empty()) {
            line(1, "<wsdl:message" + attr("name", name) + "/>");
            return;
        }
        line(1, "<wsdl:message" + attr("name", name) + ">");
        for (const Part &p : parts)
            line(2, "<wsdl:part" + attr("name", p.name) + (p.element ? " element=\"" : " type=\"") + p.qname + "\"/>");
        line(1, "</wsdl:message>");
    };
    for (const BindOut &b : binds_)
        for (const OpOut &o : b.ops) {
            message(o.base + "Request", o.m.in);
            if (!o.m.one_way)
                message(o.base + "Response", o.m.out);
            if (o.m.has_fault)
                message(o.base + "Fault", o.m.fault);
        }
}

void Writer::port_types()
{
    for (const BindOut &b : binds_) {
        line(1, "<wsdl:portType" + attr("name", b.d.gb->binding->port_type) + ">");
        for (const OpOut &o : b.ops) {
            const cfg_operation *op = o.op->op;
            line(2, "<wsdl:operation" + attr("name", op->name) + ">");
            if (opt_.flavour == Flavour::Documented)
                line(3, "<wsdl:documentation>" +
                            xml_escape("Calls the platform service " + std::string(op->service) + "; request " +
                                       buffer_word(o.op->buf[0]) + ", reply " +
                                       (o.m.one_way ? std::string("none (one-way)") : buffer_word(o.op->buf[1])) +
                                       ", fault " + buffer_word(o.op->buf[2]) + ".") +
                            "</wsdl:documentation>");
            line(3, "<wsdl:input" + attr("message", wq(o.base + "Request")) + "/>");
            if (!o.m.one_way)
                line(3, "<wsdl:output" + attr("message", wq(o.base + "Response")) + "/>");
            if (o.m.has_fault)
                line(3, "<wsdl:fault" + attr("name", std::string(op->name) + "Fault") +
                            attr("message", wq(o.base + "Fault")) + "/>");
            line(2, "</wsdl:operation>");
        }
        line(1, "</wsdl:portType>");
    }
}

void Writer::body(int depth, const char *tag, const BindOut &b, const OpOut &o)
{
    const char *soap = b.d.version == 2 ? "soap12" : "soap";
    std::string a = b.d.use == 1 ? " use=\"encoded\"" : " use=\"literal\"";
    if (b.d.use == 1)
        a += attr("encodingStyle", b.d.version == 2 ? kSoapEnc12 : kSoapEnc11);
    std::string ns = op_namespace(o.op->op);
    if (b.d.style == 1 && !ns.empty())
        a += attr("namespace", ns);
    line(depth, std::string("<wsdl:") + tag + ">");
    line(depth + 1, std::string("<") + soap + ":body" + a + "/>");
    line(depth, std::string("</wsdl:") + tag + ">");
}

void Writer::bindings()
{
    for (const BindOut &b : binds_) {
        const char *soap = b.d.version == 2 ? "soap12" : "soap";
        line(1, "<wsdl:binding" + attr("name", b.d.gb->binding->id) + attr("type", wq(b.d.gb->binding->port_type)) + ">");
        line(2, std::string("<") + soap + ":binding" + attr("style", b.d.style == 1 ? "rpc" : "document") +
                    attr("transport", kHttpTransport) + "/>");
        for (const OpOut &o : b.ops) {
            const cfg_operation *op = o.op->op;
            line(2, "<wsdl:operation" + attr("name", op->name) + ">");
            line(3, std::string("<") + soap + ":operation" + attr("soapAction", op->soap_action ? op->soap_action : "") +
                        "/>");
            body(3, "input", b, o);
            if (!o.m.one_way)
                body(3, "output", b, o);
            if (o.m.has_fault) {
                std::string fn = std::string(op->name) + "Fault";
                line(3, "<wsdl:fault" + attr("name", fn) + ">");
                line(4, std::string("<") + soap + ":fault" + attr("name", fn) + " use=\"literal\"/>");
                line(3, "</wsdl:fault>");
            }
            line(2, "</wsdl:operation>");
        }
        line(1, "</wsdl:binding>");
    }
}

void Writer::service()
{
    std::string name = def_.wsname.empty() ? def_.name + "Service" : def_.wsname;
    line(1, "<wsdl:service" + attr("name", name) + ">");
    std::map<std::string, int> seen;
    for (const BindOut &b : binds_) {
        const char *soap = b.d.version == 2 ? "soap12" : "soap";
        for (const cfg_endpoint *e : b.d.gb->endpoints) {
            std::string port = e->id && *e->id ? e->id : std::string(b.d.gb->binding->id) + "Port";
            int n = ++seen[port];
            if (n > 1)
                port += "_" + std::to_string(n);
            line(2, "<wsdl:port" + attr("name", port) + attr("binding", wq(b.d.gb->binding->id)) + ">");
            line(3, std::string("<") + soap + ":address" + attr("location", e->endpoint) + "/>");
            line(2, "</wsdl:port>");
        }
    }
    line(1, "</wsdl:service>");
}

std::vector<std::string> Writer::notes() const
{
    std::vector<std::string> out;
    for (const BindOut &b : binds_)
        out.push_back("it describes binding " + std::string(b.d.gb->binding->id) + " as SOAP " +
                      (b.d.version == 2 ? "1.2 " : "1.1 ") + (b.d.style == 1 ? "rpc/" : "document/") +
                      (b.d.use == 1 ? "encoded: " : "literal: ") + std::to_string(b.ops.size()) + " operation(s), " +
                      std::to_string(b.d.gb->endpoints.size()) + " port(s)");
    out.insert(out.end(), left_out_.begin(), left_out_.end());
    return out;
}

bool Writer::build(bool inline_types, std::string *text, std::vector<SchemaFile> *files, std::string *why)
{
    std::map<std::string, int> names;
    for (const Described &d : choose(def_, opt_)) {
        BindOut b{d, {}};
        for (const GenOp &o : d.gb->ops) {
            OpMessages m = types_.describe(d, o, opt_);
            if (!m.described) {
                left_out_.push_back("operation " + std::string(o.op->name) + " of binding " + d.gb->binding->id +
                                    " is left out: " + m.why);
                continue;
            }
            names[o.op->name]++;
            b.ops.push_back(OpOut{&o, m, o.op->name});
        }
        binds_.push_back(std::move(b));
    }
    if (!types_.error().empty())
        return *why = types_.error(), false;
    for (BindOut &b : binds_)
        for (OpOut &o : b.ops)
            if (names[o.base] > 1)
                o.base = std::string(b.d.gb->binding->id) + "_" + o.base;

    std::vector<std::string> schemas;
    std::vector<SchemaFile> sf;
    if (inline_types) {
        for (const auto &e : types_.externals()) {
            std::string t;
            if (!embeddable(e.second, &t, why))
                return false;
            schemas.push_back(indent_lines(t, 2));
        }
        for (const std::string &s : types_.schema_elements(2, nullptr))
            schemas.push_back(s);
    } else {
        if (!types_.files(def_.name, &sf))
            return *why = types_.error(), false;
        std::string s = "    <xsd:schema xmlns:xsd=\"" + std::string(kXsdNs) + "\">\n";
        for (const SchemaFile &f : sf)
            s += "      <xsd:import" + attr("namespace", f.ns) + attr("schemaLocation", f.name) + "/>\n";
        schemas.push_back(s + "    </xsd:schema>");
    }

    bool v11 = false, v12 = false;
    for (const BindOut &b : binds_)
        (b.d.version == 2 ? v12 : v11) = true;
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    for (const std::string &l : left_out_)
        out_ += "<!-- " + l + " -->\n";
    std::string head = "<wsdl:definitions" + attr("name", def_.wsname.empty() ? def_.name : def_.wsname);
    if (!def_.ns.empty())
        head += attr("targetNamespace", def_.ns);
    head += attr("xmlns:wsdl", kWsdlNs) + attr("xmlns:xsd", kXsdNs);
    if (v11)
        head += attr("xmlns:soap", kSoap11Ns);
    if (v12)
        head += attr("xmlns:soap12", kSoap12Ns);
    if (types_.uses_xmime())
        head += attr("xmlns:xmime", "http://www.w3.org/2005/05/xmlmime");
    for (const auto &p : types_.prefixes())
        if (!p.second.empty())
            head += attr(("xmlns:" + p.first).c_str(), p.second);
    out_ += head + ">\n";
    if (schemas.empty()) {
        line(1, "<wsdl:types/>");
    } else {
        line(1, "<wsdl:types>");
        for (const std::string &s : schemas)
            out_ += s + "\n";
        line(1, "</wsdl:types>");
    }
    messages();
    port_types();
    bindings();
    service();
    out_ += "</wsdl:definitions>\n";
    *text = out_;
    if (files)
        *files = sf;
    return true;
}

void report(int mode, const std::string &definition, const std::string &why)
{
    if (mode & CFG_WSDL_ULOG)
        vnx_catlog(VNX_SET_TOOLS, MSG_WSDL, definition, why);
    else
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_WSDL, definition, why);
}

// The document (and, not inline, its schema files) for the options.
bool generate(cfg_handle *h, const std::string &definition, const GenOptions &opt, bool inline_types,
              std::string *text, std::vector<SchemaFile> *files, std::string *why,
              std::vector<std::string> *notes = nullptr)
{
    GenDefinition def;
    if (!definition_view(h, definition.c_str(), &def))
        return *why = "there is no such web-service definition to describe", false;
    Writer w(def, opt);
    if (!w.build(inline_types, text, files, why))
        return false;
    if (notes)
        *notes = w.notes();
    return true;
}

// Writes TEXT to PATH through a copy beside it, so that a failed write
// leaves an earlier file as it was.
bool write_file(const std::string &path, const std::string &text, std::string *why)
{
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return *why = "cannot create " + tmp + ": " + strerror(errno), false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    int e = errno;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        unlink(tmp.c_str());
        return *why = "cannot write " + path + ": " + strerror(e ? e : EIO), false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        unlink(tmp.c_str());
        return *why = "cannot put " + path + " in place: " + strerror(e), false;
    }
    return true;
}

std::string dir_of(const std::string &path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? std::string(".") : (s == 0 ? "/" : path.substr(0, s));
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

bool generator_no_wrapper()
{
    return g_no_wrapper;
}

} // namespace tembra

extern "C" {

int cfg_generate_wsdl(char **text, int *word, cfg_handle *h, const char *version, const char *style,
                      const char *mappolicy, const char *toolkit, const char *definition, int mode,
                      int no_wrapper)
{
    using namespace tembra;
    if (text)
        *text = nullptr;
    if (word)
        *word = 0;
    std::string def = definition ? definition : "";
    std::string shown = def.empty() ? "(the first inbound one)" : def;
    if (!text || !h) {
        report(mode, shown, "no handle or no place for the text");
        return -1;
    }
    GenOptions opt;
    std::string why, doc;
    if (!parse_options(text6(version), text6(style), text6(mappolicy), text6(toolkit), &opt, &why)) {
        report(mode, shown, why);
        return -1;
    }
    opt.wrapper = !no_wrapper && !g_no_wrapper;
    if (!generate(h, def, opt, true, &doc, nullptr, &why)) {
        report(mode, shown, why);
        return -1;
    }
    *text = static_cast<char *>(malloc(doc.size() + 1));
    if (!*text) {
        report(mode, shown, "out of memory");
        return -1;
    }
    memcpy(*text, doc.c_str(), doc.size() + 1);
    if (word)
        *word = static_cast<int>(doc.size());
    return 0;
}

void cfg_set_generator_switch(int on)
{
    tembra::g_no_wrapper = on != 0;
}

int cfg_find_wsdf(cfg_request *req, const char *name, cfg_wsdl_options *options, cfg_definition_record *def)
{
    using namespace tembra;
    if (!req || !name || !options || !def)
        return -1;
    FrontEnd &fe = front();
    fe = FrontEnd();
    fe.debug = req->debug;
    std::string path, error;
    long offset = 0;
    if (!config_location(&path, &offset, &error)) {
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_CONFIG, "", error);
        return -1;
    }
    if (load_snapshot(path, offset, &fe.snap, &error) != 0) {
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_CONFIG, path, error);
        return -1;
    }
    fe.loaded = true;
    const cfg_definition_record *found = nullptr;
    for (const auto &raw : fe.snap.records[CFG_SEC_DEFINITION]) {
        const cfg_definition_record *d = reinterpret_cast<const cfg_definition_record *>(raw.data());
        if (strcmp(d->name, name) == 0)
            found = d;
    }
    if (!found)
        return -1;
    memcpy(def, found, sizeof *def);
    fe.definition = found->head.index;
    fe.name = found->name;
    std::vector<const cfg_binding_record *> binds;
    for (const auto &raw : fe.snap.records[CFG_SEC_BINDING]) {
        const cfg_binding_record *b = reinterpret_cast<const cfg_binding_record *>(raw.data());
        if (b->definition == fe.definition)
            binds.push_back(b);
    }
    std::string v = text6(options->version), s = text6(options->style);
    int want_v = v == "1.2" ? 2 : v == "1.1" ? 1 : 0, want_s = s == "rpc" ? 1 : s == "doc" ? 2 : 0;
    bool match = binds.empty();
    for (const cfg_binding_record *b : binds)
        match = match || ((v.empty() || b->soap_version == want_v) && (s.empty() || b->style == want_s));
    if (!binds.empty()) {
        if (v.empty())
            snprintf(options->version, sizeof options->version, "%s", binds[0]->soap_version == 2 ? "1.2" : "1.1");
        if (s.empty())
            snprintf(options->style, sizeof options->style, "%s", binds[0]->style == 1 ? "rpc" : "doc");
    }
    return match ? 1 : 0;
}

int cfg_prepare_wsdf(cfg_request *req)
{
    using namespace tembra;
    FrontEnd &fe = front();
    if (!req || !fe.loaded || fe.definition < 0)
        return -1;
    const cfg_deploy_record *d = static_cast<const cfg_deploy_record *>(fe.snap.record(CFG_SEC_DEPLOY, 0));
    std::vector<std::string> dirs = metadata_dirs(d ? d->file : "");
    bool ok = true, any = false;
    std::vector<std::string> done;
    for (const auto &rb : fe.snap.records[CFG_SEC_BINDING]) {
        const cfg_binding_record *b = reinterpret_cast<const cfg_binding_record *>(rb.data());
        if (b->definition != fe.definition)
            continue;
        any = true;
        for (const auto &ro : fe.snap.records[CFG_SEC_OPERATION]) {
            const cfg_operation_record *o = reinterpret_cast<const cfg_operation_record *>(ro.data());
            if (o->binding != b->head.index)
                continue;
            std::string repos = o->vnx_service;
            for (const cfg_property &p : o->props)
                if (strcmp(p.name, "reposservice") == 0 && p.value[0])
                    repos = p.value;
            std::string file = find_metadata(dirs, repos);
            if (file.empty()) {
                vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_METADATA, o->service, repos);
                continue;
            }
            bool seen = false;
            for (const std::string &x : done)
                seen = seen || x == file;
            if (seen)
                continue;
            done.push_back(file);
            MetaService svc;
            std::vector<std::pair<int, std::string>> errors;
            if (!parse_metadata(file, &svc, &errors)) {
                for (const auto &e : errors)
                    vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_PROBLEM, file, e.first, e.second);
                ok = false;
                continue;
            }
            for (const MetaBuffer &mb : svc.buffers) {
                if (mb.schema.empty())
                    continue;
                std::string why = check_external_schema(schema_path(file, mb.schema), mb.ns, mb.element);
                if (!why.empty()) {
                    vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_PROBLEM, file, mb.schema_line, why);
                    ok = false;
                }
            }
        }
    }
    if (!any) {
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_WSDL, fe.name, "it has no binding");
        return -1;
    }
    return ok ? 0 : -1;
}

int cfg_prepare_generation(void)
{
    using namespace tembra;
    FrontEnd &fe = front();
    if (!fe.loaded || fe.definition < 0)
        return -1;
    return install_generation_root(fe.snap, fe.definition);
}

int cfg_write_wsdl(const char *path, cfg_handle *h, const cfg_wsdl_options *options, const cfg_definition_record *def,
                   int mode, int refer)
{
    using namespace tembra;
    std::string name = def ? def->name : "";
    if (!path || !*path || !h || !options || !def) {
        report(mode, name, "no output file, handle, options or definition");
        return -1;
    }
    GenOptions opt;
    std::string why, doc;
    if (!parse_options(text6(options->version), text6(options->style), text6(options->mtom),
                       text6(options->toolkit), &opt, &why)) {
        report(mode, name, why);
        return -1;
    }
    opt.wrapper = !g_no_wrapper;
    std::vector<SchemaFile> files;
    std::vector<std::string> notes;
    bool inline_types = refer == 0 && (mode & CFG_WSDL_INLINE);
    if (!generate(h, name, opt, inline_types, &doc, &files, &why, &notes)) {
        report(mode, name, why);
        return -1;
    }
    if (front().debug >= 3)
        for (const std::string &n : notes)
            vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_DESCRIBES, name, n);
    std::string dir = dir_of(path);
    for (const SchemaFile &f : files) {
        std::string target = dir + "/" + f.name;
        // An external schema file that already is where it would be copied.
        if (!f.path.empty() && same_file(f.path, target))
            continue;
        if (!write_file(target, f.text, &why)) {
            report(mode, name, why);
            return -1;
        }
    }
    if (!write_file(path, doc, &why)) {
        report(mode, name, why);
        return -1;
    }
    return 0;
}

} // extern "C"
