/*
 * schema.cpp - XML Schema types of operations, from their buffer and
 * parameter definitions, and the schema download (cfg_get_schema).
 *
 * The types describe the messages the gateway's data mapping reads and
 * writes, so that a client that follows them is understood:
 *  - document style: the body holds the element <op> (request),
 *    <op>Response (reply) or, in a fault's detail, <op>Fault, all in the
 *    operation's namespace.  With the buffer wrapper the element holds
 *    one element "inbuf" / "outbuf" (qualified, in the same namespace, or
 *    in the buffer definition's own namespace when one is given without a
 *    schema file) that holds the buffer; without it the element holds the
 *    buffer itself.  <op>Fault holds the fault buffer's element; both
 *    live in the definition's typedef namespace, where the gateway writes
 *    a failed service's data into the fault's detail.
 *  - rpc style: the parts "inbuf" and "outbuf" with the buffer's type;
 *    without the wrapper a structured buffer whose top-level parameters
 *    each occur once becomes one part per parameter.
 *  - a buffer by its type: STRING and MBSTRING xsd:string (or the schema
 *    type the definition names) with maxLength from the definition's
 *    maximum length; CARRAY and X_OCTET base64Binary (or hexBinary) in the
 *    form of the mapping policy; XML any one element or text, or a
 *    reference to the element an external schema file declares; the
 *    structured types (QBL, QBL32, the views, RECORD) a sequence of their
 *    parameters; NULL nothing; a custom type open content.
 *  - a parameter: an unqualified element named after it (the mapping
 *    writes parameters without a namespace and takes unqualified ones
 *    into their parent's), with minOccurs and maxOccurs from its
 *    occurrences (0 = unbounded), nillable, its XML Schema type from its
 *    schema type or else its datatype (long fields are 32 bits, so
 *    xsd:int), string length and fraction-digit facets; nested parameters
 *    a nested sequence; members of a choice group an xsd:choice; hidden
 *    parameters nothing (the mapping neither writes nor reads them);
 *    attribute parameters attributes.
 *
 * Declarations are keyed by namespace and name; the same declaration made
 * twice (one operation in two bindings) is kept once, two different ones
 * of one name are an error, since no schema can hold both.  Stateless
 * between calls.
 */
#include "schema.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace tembra {

namespace {

const char *const kXsdNs = "http://www.w3.org/2001/XMLSchema";
const char *const kXmimeNs = "http://www.w3.org/2005/05/xmlmime";

bool is_structured(int code)
{
    return code == 2 || code == 3 || code == 5 || code == 6 || code == 7 || code == 8 || code == 12;
}

bool is_attribute(const cfg_param *p)
{
    return p->xml_kind == 1 && p->xml_name && strstr(p->xml_name, "attribute");
}

bool starts_group(const cfg_param *p)
{
    return (!p->choice || !*p->choice) && p->next && p->next->choice && strcmp(p->next->choice, p->name) == 0;
}

std::string element_name(const cfg_param *p)
{
    if ((p->xml_kind == 1 || p->xml_kind == 2) && p->xml_name && *p->xml_name && !is_attribute(p))
        return p->xml_name;
    return p->name;
}

std::string occurs(const cfg_param *p)
{
    std::string s;
    if (p->min_occurs != 1)
        s += " minOccurs=\"" + std::to_string(p->min_occurs < 0 ? 0 : p->min_occurs) + "\"";
    if (p->max_occurs == 0)
        s += " maxOccurs=\"unbounded\"";
    else if (p->max_occurs != 1)
        s += " maxOccurs=\"" + std::to_string(p->max_occurs) + "\"";
    return s;
}

// The XML Schema type of a scalar parameter: its schema type when it has
// one, else by its datatype (the value kinds of the mapping).
std::string scalar_base(const cfg_param *p)
{
    if (p->schema_type > 0) {
        const char *n = cfg_schema_type_name(p->schema_type);
        if (n)
            return std::string("xsd:") + n;
    }
    switch (p->datatype) {
    case CFG_DT_BYTE: case 17: return "xsd:byte";
    case CFG_DT_SHORT: return "xsd:short";
    case CFG_DT_INT: case CFG_DT_LONG: return "xsd:int";
    case CFG_DT_FLOAT: return "xsd:float";
    case CFG_DT_DOUBLE: case 23: return "xsd:double";
    case CFG_DT_CARRAY: return "xsd:base64Binary";
    case CFG_DT_DECIMAL: return "xsd:decimal";
    case CFG_DT_BOOL: return "xsd:boolean";
    case 16: return "xsd:unsignedByte";
    case 19: case 20: return "xsd:unsignedInt";
    case CFG_DT_LLONG: return "xsd:long";
    case 22: return "xsd:unsignedLong";
    default: return "xsd:string";   // string, multibyte string, char kinds
    }
}

bool takes_length(const std::string &base)
{
    static const char *const k[] = {"xsd:string", "xsd:normalizedString", "xsd:token", "xsd:anyURI",
                                    "xsd:base64Binary", "xsd:hexBinary"};
    for (const char *x : k)
        if (base == x)
            return true;
    return false;
}

std::string facet(const char *name, long value)
{
    return std::string("<xsd:") + name + " value=\"" + std::to_string(value) + "\"/>";
}

std::string join(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += (s.empty() ? "" : "\n") + l;
    return s;
}

std::string base_name(const std::string &path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

} // namespace

std::string xml_escape(const std::string &s)
{
    std::string o;
    for (char ch : s) {
        switch (ch) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&apos;"; break;
        default: o += ch;
        }
    }
    return o;
}

std::string indent_lines(const std::string &fragment, int levels)
{
    std::string pad(static_cast<size_t>(levels) * 2, ' ');
    std::string o;
    size_t b = 0;
    while (b <= fragment.size()) {
        size_t e = fragment.find('\n', b);
        if (e == std::string::npos)
            e = fragment.size();
        if (b)
            o += '\n';
        if (e > b)
            o += pad + fragment.substr(b, e - b);
        b = e + 1;
    }
    return o;
}

bool is_null_buffer(const cfg_buffer_def *b)
{
    return b && b->code == 0 && !b->custom_type;
}

std::string op_namespace(const cfg_operation *op)
{
    if (!op->ns || strcmp(op->ns, "null") == 0)
        return std::string();
    return op->ns;
}

std::string typedef_namespace(const cfg_operation *op)
{
    // The gateway's scheme switch, read where the document is made: the
    // gateway's own process, or the operator's for wsdlwriter.
    const char *scheme = vnx_getenv("TM_URN_NAMESPACE");
    const char *definition = op->definition && *op->definition ? op->definition : op->name;
    return std::string(scheme && *scheme ? scheme : "urn") + ":pack." + definition + "_typedef.vesk11";
}

// ---------------------------------------------------------------------
// TypeSet
// ---------------------------------------------------------------------

struct TypeSet::Type {
    std::string ref;        // QName of a named type
    std::string kind;       // anonymous: "complexType" or "simpleType"
    std::string attrs;      // attributes of the anonymous type element
    std::string body;       // its content
    std::string extra;      // attributes for the element declaration that uses it
};

struct TypeSet::Ctx {
    std::string ns;         // where declarations of this context go
    const GenOptions *opt;
};

TypeSet::TypeSet(const std::string &main_ns) : main_ns_(main_ns)
{
    prefixes_.emplace_back("tns", main_ns);
}

std::string TypeSet::prefix(const std::string &ns)
{
    if (ns == kXsdNs)
        return "xsd";
    if (ns.empty())
        return std::string();
    for (const auto &p : prefixes_)
        if (p.second == ns)
            return p.first;
    std::string p = "ns" + std::to_string(next_prefix_++);
    prefixes_.emplace_back(p, ns);
    return p;
}

std::string TypeSet::qname(const std::string &ns, const std::string &local)
{
    std::string p = prefix(ns);
    return p.empty() ? local : p + ":" + local;
}

TypeSet::Schema &TypeSet::schema(const std::string &ns)
{
    for (Schema &s : schemas_)
        if (s.ns == ns)
            return s;
    schemas_.emplace_back();
    schemas_.back().ns = ns;
    prefix(ns);
    return schemas_.back();
}

void TypeSet::need_import(const std::string &from, const std::string &ns)
{
    if (from != ns && ns != kXsdNs)
        schema(from).imports.insert(ns);
}

bool TypeSet::declare(const std::string &ns, const std::string &key, const std::string &text)
{
    Schema &s = schema(ns);
    auto it = s.decls.find(key);
    if (it == s.decls.end()) {
        s.decls.emplace(key, text);
        s.order.push_back(key);
        return true;
    }
    if (it->second == text)
        return true;
    if (error_.empty()) {
        size_t colon = key.find(':');
        error_ = "the " + key.substr(0, colon) + " {" + ns + "}" + key.substr(colon + 1) +
                 " is needed twice with different content (" + what_ + ")";
    }
    return false;
}

std::string TypeSet::unique_type(const std::string &ns, const std::string &base, const std::string &kind,
                                 const std::string &attrs, const std::string &body)
{
    Schema &s = schema(ns);
    for (int i = 1;; i++) {
        std::string name = i == 1 ? base : base + "_" + std::to_string(i);
        std::string open = "<xsd:" + kind + " name=\"" + xml_escape(name) + "\"" + attrs;
        std::string text = body.empty() ? open + "/>"
                                        : open + ">\n" + indent_lines(body, 1) + "\n</xsd:" + kind + ">";
        auto it = s.decls.find("type:" + name);
        if (it == s.decls.end()) {
            declare(ns, "type:" + name, text);
            return name;
        }
        if (it->second == text)
            return name;
    }
}

TypeSet::Type TypeSet::named(Type t, const std::string &ns, const std::string &hint)
{
    if (!t.ref.empty())
        return t;
    Type n;
    n.ref = qname(ns, unique_type(ns, hint, t.kind, t.attrs, t.body));
    n.extra = t.extra;
    return n;
}

TypeSet::Type TypeSet::finish(Type t, const Ctx &c, const std::string &hint)
{
    return c.opt->flavour == Flavour::Named ? named(t, c.ns, hint) : t;
}

TypeSet::Type TypeSet::simple(const std::string &base, const std::string &facets)
{
    Type t;
    if (facets.empty()) {
        t.ref = base;
        return t;
    }
    t.kind = "simpleType";
    t.body = "<xsd:restriction base=\"" + base + "\">\n" + indent_lines(facets, 1) + "\n</xsd:restriction>";
    return t;
}

TypeSet::Type TypeSet::binary(int schema_type, int max_length, const Ctx &c)
{
    std::string base = schema_type == cfg_schema_type_code("hexBinary") ? "xsd:hexBinary" : "xsd:base64Binary";
    std::string facets = max_length > 0 ? facet("maxLength", max_length) : std::string();
    if (c.opt->binary == Binary::Raw) {
        Type t;
        t.kind = "complexType";
        t.body = "<xsd:simpleContent>\n  <xsd:extension base=\"" + base +
                 "\">\n    <xsd:attribute name=\"href\" type=\"xsd:anyURI\"/>\n"
                 "    <xsd:attribute name=\"ref\" type=\"xsd:anyURI\"/>\n  </xsd:extension>\n</xsd:simpleContent>";
        return t;
    }
    Type t = simple(base, facets);
    if (c.opt->binary == Binary::Mtom && base == "xsd:base64Binary") {
        t.extra = " xmime:expectedContentTypes=\"application/octet-stream\"";
        xmime_ = true;
    }
    return t;
}

TypeSet::Type TypeSet::open_content(bool many)
{
    Type t;
    t.kind = "complexType";
    t.attrs = " mixed=\"true\"";
    t.body = std::string("<xsd:sequence>\n  <xsd:any processContents=\"skip\" minOccurs=\"0\"") +
             (many ? " maxOccurs=\"unbounded\"" : "") + "/>\n</xsd:sequence>" +
             (many ? "\n<xsd:anyAttribute processContents=\"skip\"/>" : "");
    return t;
}

TypeSet::Type TypeSet::scalar(const cfg_param *p, const Ctx &c, const std::string &hint)
{
    std::string base = scalar_base(p);
    std::string facets;
    if (p->max_length > 0 && takes_length(base))
        facets = facet("maxLength", p->max_length);
    else if (p->datatype == CFG_DT_CHAR && base == "xsd:string")
        facets = facet("maxLength", 1);
    else if (p->datatype == CFG_DT_DECIMAL && p->fraction_digits > 0 && base == "xsd:decimal")
        facets = facet("fractionDigits", p->fraction_digits);
    return finish(simple(base, facets), c, hint);
}

TypeSet::Type TypeSet::param_type(const cfg_param *p, const Ctx &c, const std::string &hint)
{
    if (p->children || p->nested || p->datatype == CFG_DT_QBL32 || p->datatype == CFG_DT_VIEW32 ||
        p->datatype == CFG_DT_GROUP)
        return level_type(p->children, c, hint);
    if (p->datatype == CFG_DT_XML)
        return finish(open_content(false), c, hint);
    if (p->datatype == CFG_DT_CARRAY)
        return finish(binary(p->schema_type, p->max_length, c), c, hint);
    return scalar(p, c, hint);
}

std::string TypeSet::element_decl(const std::string &name, const Type &t, const std::string &attrs) const
{
    std::string head = "<xsd:element name=\"" + xml_escape(name) + "\"";
    if (!t.ref.empty())
        return head + " type=\"" + t.ref + "\"" + attrs + t.extra + "/>";
    std::string inner = t.body.empty()
                            ? "<xsd:" + t.kind + t.attrs + "/>"
                            : "<xsd:" + t.kind + t.attrs + ">\n" + indent_lines(t.body, 1) + "\n</xsd:" + t.kind + ">";
    return head + attrs + t.extra + ">\n" + indent_lines(inner, 1) + "\n</xsd:element>";
}

std::string TypeSet::level_items(const cfg_param *first, const Ctx &c, const std::string &hint,
                                 std::string *attrs)
{
    std::vector<std::string> lines;
    auto item = [&](const cfg_param *p) {
        std::string a = occurs(p);
        if (p->flags & CFG_PF_NILLABLE)
            a += " nillable=\"true\"";
        a += " form=\"unqualified\"";
        return element_decl(element_name(p), param_type(p, c, hint + "_" + p->name), a);
    };
    for (const cfg_param *p = first; p;) {
        if (p->flags & CFG_PF_HIDDEN) {
            p = p->next;
            continue;
        }
        if (is_attribute(p)) {
            Type t = scalar(p, c, hint + "_" + p->name);
            std::string use = p->min_occurs > 0 ? " use=\"required\"" : "";
            std::string head = "<xsd:attribute name=\"" + xml_escape(p->name) + "\"";
            std::string decl = !t.ref.empty() ? head + " type=\"" + t.ref + "\"" + use + "/>"
                                              : head + use + ">\n" + indent_lines("<xsd:simpleType>\n" +
                                                    indent_lines(t.body, 1) + "\n</xsd:simpleType>", 1) +
                                                    "\n</xsd:attribute>";
            *attrs += (attrs->empty() ? "" : "\n") + decl;
            p = p->next;
            continue;
        }
        if (starts_group(p)) {
            std::vector<std::string> members{item(p)};
            const cfg_param *q = p->next;
            for (; q && q->choice && strcmp(q->choice, p->name) == 0; q = q->next)
                if (!(q->flags & CFG_PF_HIDDEN))
                    members.push_back(item(q));
            lines.push_back("<xsd:choice>\n" + indent_lines(join(members), 1) + "\n</xsd:choice>");
            p = q;
            continue;
        }
        lines.push_back(item(p));
        p = p->next;
    }
    return join(lines);
}

TypeSet::Type TypeSet::level_type(const cfg_param *first, const Ctx &c, const std::string &hint)
{
    std::string attrs;
    std::string items = level_items(first, c, hint, &attrs);
    Type t;
    t.kind = "complexType";
    if (!items.empty())
        t.body = "<xsd:sequence>\n" + indent_lines(items, 1) + "\n</xsd:sequence>";
    if (!attrs.empty())
        t.body += (t.body.empty() ? "" : "\n") + attrs;
    return finish(t, c, hint);
}

bool TypeSet::external(const cfg_schema_info &info)
{
    if (info.xmlns_type != CFG_XMLNS_EXT || !info.ns || !*info.ns || !info.location || !*info.location)
        return false;
    for (const auto &e : externals_) {
        if (e.first != info.ns)
            continue;
        if (e.second != info.location && error_.empty())
            error_ = "namespace " + std::string(info.ns) + " is given by two schema files, " + e.second + " and " +
                     info.location;
        return true;
    }
    externals_.emplace_back(info.ns, info.location);
    return true;
}

TypeSet::Type TypeSet::buffer_type(const cfg_buffer_def *b, const Ctx &c, const std::string &hint)
{
    if (b->custom_type)
        return finish(open_content(true), c, hint);
    if (b->code == 4 || b->code == 11) {
        const char *n = b->schema_type > 0 ? cfg_schema_type_name(b->schema_type) : nullptr;
        std::string base = n ? std::string("xsd:") + n : "xsd:string";
        std::string facets = b->max_length > 0 && takes_length(base) ? facet("maxLength", b->max_length) : "";
        return finish(simple(base, facets), c, hint);
    }
    if (b->code == 1 || b->code == 10)
        return finish(binary(b->schema_type, b->max_length, c), c, hint);
    if (b->code == 9) {
        if (!external(b->element_schema))
            return finish(open_content(false), c, hint);
        need_import(c.ns, b->element_schema.ns);
        Type t;
        t.kind = "complexType";
        t.body = "<xsd:sequence>\n  <xsd:element ref=\"" + qname(b->element_schema.ns, b->element) +
                 "\"/>\n</xsd:sequence>";
        return finish(t, c, hint);
    }
    if (is_structured(b->code))
        return level_type(b->params, c, hint);
    if (is_null_buffer(b)) {
        Type t;
        t.kind = "complexType";
        return finish(t, c, hint);
    }
    return finish(open_content(true), c, hint);
}

// The content of a document-style operation element: the wrapper element
// holding the buffer, or the buffer itself.
TypeSet::Type TypeSet::wrapped(const cfg_buffer_def *b, const char *wrapper, const Ctx &c, const std::string &hint)
{
    Type t;
    t.kind = "complexType";
    if (is_null_buffer(b))
        return finish(t, c, hint + "Type");
    std::string wns = c.ns;
    const cfg_schema_info &es = b->element_schema;
    if (es.ns && *es.ns && !(es.location && *es.location))
        wns = es.ns;
    Ctx cw{wns, c.opt};
    Type bt = buffer_type(b, cw, hint + "_" + wrapper);
    if (!c.opt->wrapper)
        return bt;
    std::string item;
    if (wns == c.ns) {
        item = element_decl(wrapper, bt, "");
    } else {
        declare(wns, std::string("element:") + wrapper, element_decl(wrapper, bt, ""));
        need_import(c.ns, wns);
        item = "<xsd:element ref=\"" + qname(wns, wrapper) + "\"/>";
    }
    t.body = "<xsd:sequence>\n" + indent_lines(item, 1) + "\n</xsd:sequence>";
    return finish(t, c, hint + "Type");
}

std::vector<Part> TypeSet::rpc_parts(const cfg_buffer_def *b, const char *wrapper, const Ctx &c,
                                     const std::string &hint)
{
    std::vector<Part> parts;
    if (!b || is_null_buffer(b))
        return parts;
    // Without the wrapper the parameters become the parts, where each is
    // one element; anything else keeps the wrapper part.
    bool flat = !c.opt->wrapper && is_structured(b->code) && !b->custom_type && b->params;
    for (const cfg_param *p = b->params; flat && p; p = p->next)
        flat = !(p->flags & CFG_PF_HIDDEN) && !is_attribute(p) && p->min_occurs == 1 && p->max_occurs == 1 &&
               !starts_group(p) && !(p->choice && *p->choice);
    if (flat) {
        for (const cfg_param *p = b->params; p; p = p->next)
            parts.push_back(Part{element_name(p), false, named(param_type(p, c, hint + "_" + p->name), c.ns,
                                                               hint + "_" + p->name).ref});
        return parts;
    }
    Type t = named(buffer_type(b, c, hint), c.ns, hint);
    parts.push_back(Part{wrapper, false, t.ref});
    return parts;
}

OpMessages TypeSet::describe(const Described &d, const GenOp &o, const GenOptions &opt)
{
    OpMessages m;
    const cfg_operation *op = o.op;
    what_ = "operation " + std::string(op->name) + " of binding " + d.gb->binding->id;
    const cfg_buffer_def *req = o.buf[0], *rep = o.buf[1], *flt = o.buf[2];
    if (!req) {
        m.why = "it has no buffer definitions (no service metadata)";
        return m;
    }
    m.described = true;
    m.one_way = op->pattern == 2;
    Ctx c{op_namespace(op), &opt};
    std::string name = op->name;
    if (d.style == 1) {
        m.in = rpc_parts(req, "inbuf", c, name + "_inbuf");
        if (!m.one_way)
            m.out = rpc_parts(rep, "outbuf", c, name + "_outbuf");
    } else {
        declare(c.ns, "element:" + name, element_decl(name, wrapped(req, "inbuf", c, name), ""));
        m.in.push_back(Part{"parameters", true, qname(c.ns, name)});
        if (!m.one_way && rep) {
            std::string rn = name + "Response";
            declare(c.ns, "element:" + rn, element_decl(rn, wrapped(rep, "outbuf", c, rn), ""));
            m.out.push_back(Part{"parameters", true, qname(c.ns, rn)});
        }
    }
    if (flt && !is_null_buffer(flt)) {
        // The fault's detail: <op>Fault holding the fault buffer's element.
        std::string fn = name + "Fault";
        Ctx cf{typedef_namespace(op), &opt};
        Type bt = buffer_type(flt, cf, name + "_" + flt->element);
        Type ft;
        ft.kind = "complexType";
        ft.body = "<xsd:sequence>\n" + indent_lines(element_decl(flt->element, bt, ""), 1) + "\n</xsd:sequence>";
        declare(cf.ns, "element:" + fn, element_decl(fn, finish(ft, cf, fn + "Type"), ""));
        m.fault.push_back(Part{"fault", true, qname(cf.ns, fn)});
        m.has_fault = true;
    }
    return m;
}

std::vector<std::string> TypeSet::namespaces() const
{
    std::vector<std::string> out;
    for (const Schema &s : schemas_)
        if (s.ns == main_ns_)
            out.push_back(s.ns);
    for (const Schema &s : schemas_)
        if (s.ns != main_ns_)
            out.push_back(s.ns);
    return out;
}

std::vector<std::string> TypeSet::schema_elements(int indent, const std::map<std::string, std::string> *locations) const
{
    std::vector<std::string> out;
    for (const std::string &ns : namespaces()) {
        const Schema *s = nullptr;
        for (const Schema &x : schemas_)
            if (x.ns == ns)
                s = &x;
        std::string head = "<xsd:schema";
        if (!ns.empty())
            head += " targetNamespace=\"" + xml_escape(ns) + "\"";
        head += " elementFormDefault=\"qualified\" xmlns:xsd=\"" + std::string(kXsdNs) + "\"";
        if (xmime_)
            head += " xmlns:xmime=\"" + std::string(kXmimeNs) + "\"";
        for (const auto &p : prefixes_)
            if (!p.second.empty())
                head += " xmlns:" + p.first + "=\"" + xml_escape(p.second) + "\"";
        head += ">";
        std::vector<std::string> lines{head};
        for (const std::string &imp : s->imports) {
            std::string l = "  <xsd:import";
            if (!imp.empty())
                l += " namespace=\"" + xml_escape(imp) + "\"";
            if (locations) {
                auto it = locations->find(imp);
                if (it != locations->end())
                    l += " schemaLocation=\"" + xml_escape(it->second) + "\"";
            }
            lines.push_back(l + "/>");
        }
        for (const std::string &k : s->order)
            lines.push_back(indent_lines(s->decls.at(k), 1));
        lines.push_back("</xsd:schema>");
        out.push_back(indent_lines(join(lines), indent));
    }
    return out;
}

bool TypeSet::files(const std::string &definition, std::vector<SchemaFile> *out)
{
    out->clear();
    std::string stem = definition;
    for (char &ch : stem)
        if (ch == '/' || ch == '\\')
            ch = '_';
    std::map<std::string, std::string> locations;
    std::vector<std::string> nss = namespaces();
    for (size_t i = 0; i < nss.size(); i++) {
        SchemaFile f;
        f.ns = nss[i];
        f.name = i == 0 ? stem + ".xsd" : stem + "_" + std::to_string(i + 1) + ".xsd";
        locations[f.ns] = f.name;
        out->push_back(f);
    }
    for (const auto &e : externals_) {
        SchemaFile f;
        f.ns = e.first;
        f.path = e.second;
        f.name = base_name(e.second);
        for (const SchemaFile &x : *out)
            if (x.name == f.name) {
                error_ = "two schemas would have the file name " + f.name + " (" + x.ns + " and " + f.ns + ")";
                return false;
            }
        std::ifstream in(e.second, std::ios::binary);
        if (!in) {
            error_ = "the schema file " + e.second + " cannot be read";
            return false;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        f.text = ss.str();
        locations[f.ns] = f.name;
        out->push_back(f);
    }
    std::vector<std::string> texts = schema_elements(0, &locations);
    for (size_t i = 0; i < texts.size(); i++)
        (*out)[i].text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + texts[i] + "\n";
    return true;
}

bool definition_schemas(cfg_handle *h, const std::string &definition, bool wrapper, std::vector<SchemaFile> *out,
                        std::string *error)
{
    GenDefinition def;
    if (!definition_view(h, definition.c_str(), &def)) {
        *error = "there is no web-service definition " + definition;
        return false;
    }
    GenOptions opt;
    opt.wrapper = wrapper;
    TypeSet ts(def.ns);
    for (const GenBinding &gb : def.bindings) {
        Described d{&gb, gb.binding->soap_version, gb.binding->style, gb.binding->use};
        opt.version = d.version;
        opt.style = d.style;
        for (const GenOp &o : gb.ops)
            ts.describe(d, o, opt);
    }
    if (!ts.error().empty() || !ts.files(def.name, out)) {
        *error = ts.error();
        return false;
    }
    return true;
}

} // namespace tembra

extern "C" {

int cfg_get_schema(cfg_handle *h, char **text, const char *name)
{
    if (text)
        *text = nullptr;
    if (!h || !text || !name)
        return -1;
    bool wrapper = !tembra::generator_no_wrapper() && !vnx_is_yes(vnx_getenv("DROSK_WSDL_NO_BUF_WRAPPER"));
    // A definition that cannot be described may be the one that has NAME.
    bool failed = false;
    for (const std::string &def : tembra::definition_names(h)) {
        std::vector<tembra::SchemaFile> files;
        std::string error;
        if (!tembra::definition_schemas(h, def, wrapper, &files, &error)) {
            vnx_catlog(VNX_SET_TOOLS, tembra::MSG_WSDL, def, error);
            failed = true;
            continue;
        }
        for (const tembra::SchemaFile &f : files) {
            if (f.name != name)
                continue;
            *text = static_cast<char *>(malloc(f.text.size() + 1));
            if (!*text)
                return -1;
            memcpy(*text, f.text.c_str(), f.text.size() + 1);
            return 0;
        }
    }
    return failed ? -1 : CFG_SCHEMA_UNKNOWN;
}

} // extern "C"
