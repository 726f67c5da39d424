/*
 * nestbuftype.cpp - nested mappings and custom buffer types (see
 * nestbuftype.h).
 *
 * Both directions walk the configured parameters of one level in their
 * order; the configuration's parameter cursor of the selector moves with
 * the walk and is entered and left around each nested level.  Values pass
 * through the typed-buffer cursor only: no byte of a buffer is read or
 * written here directly, so a damaged buffer is refused by the cursor and
 * the libraries below it.
 */
#include "nestbuftype.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "attachment.h"
#include "datamappinghandler.h"
#include "dmcontext.h"
#include "dmfunc.h"
#include "drosktrace.h"
#include "headers_ops.h"
#include "kestin.h"
#include "record.h"
#include "scostore.h"
#include "validation.h"
#include "vnx_ordal.h"

#include "g2x_dom_conv.h"
#include "kestin.h"
#include "scostore.h"

namespace {

const char *const XSI_NS = "http://www.w3.org/2001/XMLSchema-instance";
const char *const XSD_NS = "http://www.w3.org/2001/XMLSchema";
const char *const XOP_NS = "http://www.w3.org/2004/08/xop/include";
// A parameter with this xml_name accepts whatever element comes next (see matches) and is exempt
// from the check for required attributes.
const char *const FAULT_CONTENT = "TA_WS_SOAP_FAULTCONTENT";

// The cut of the xsi:type prefix and of the texts built from it.
enum { XSI_TEXT_MAX = 319 };

// Serves only the catalog 1090 text of the two entry points. The table is indexed by cursor kind,
// so its order has to follow the DMC_ numbers; a kind outside 1 to 7 is called "structured".
const char *cursor_type_name(int kind)
{
    static const char *const names[] = {"", "QBL", "QBL32", "X_C_TYPE", "X_COMMON", "VIEW", "VIEW32", "RECORD"};
    return (kind >= 1 && kind <= 7) ? names[kind] : "structured";
}

/* The custom-type implementation of DEF with operation SLOT, or the
 * catalog-1061 text. */
const char *find_custom(const cfg_buffer_def *def, DataMappingContext *ctx, int slot, ws_pi_impl **out)
{
    // SLOT 0 is the operation from XML to buffer and SLOT 1 the one from buffer to XML, as the two
    // custom_type_ functions use them. OUT is written on success alone.
    const char *name = def ? def->custom_type : nullptr;
    if (!name || !*name)
        return dm_error(ctx, 1061, def && def->type ? def->type : "");
    ws_pi_impl *impl = headers_ops.ws_pi_find_implementation(ctx->custom_type, name);
    if (!impl || !impl->ops || !impl->ops[slot])
        return dm_error(ctx, 1061, name);
    *out = impl;
    return nullptr;
}

bool has(const char *s)
{
    return s && *s;
}

const char *text_or(const char *s, const char *dflt = "")
{
    return s ? s : dflt;
}

// The configured XML name wins over the field name, and the result is never NULL, so callers can
// compare or print it directly.
const char *element_name(const cfg_param *p)
{
    return has(p->xml_name) ? p->xml_name : text_or(p->name);
}

// The word is looked for anywhere in xml_name, which then acts as a marker and not as the name:
// the attribute itself is called by p->name, on the way out in make_target and on the way in in
// processSoap2BufAttr.
bool is_attribute(const cfg_param *p)
{
    return p->xml_kind == 1 && p->xml_name && strstr(p->xml_name, "attribute");
}

// The second look-up goes by the literal prefixed name, for an attribute that the namespace
// look-up does not find. Only the exact text "true" counts as nil.
bool xsi_nil(const gdom_element *e)
{
    const soap_dom_attribute *a = gdom_attr_ns(e, XSI_NS, "nil");
    if (!a)
        a = gdom_attr(e, "xsi:nil");
    return a && a->text && strcmp(a->text, "true") == 0;
}

// Decides which side of an encoding conversion a length limit applies to: for an inbound operation
// the stored bytes are measured before it, otherwise the characters after it. A context without an
// operation counts as not inbound.
bool inbound_operation(const DataMappingContext *ctx)
{
    return ctx->operation && ctx->operation->direction == 1;
}

bool switch_yes(const char *name)
{
    const char *v = vnx_getenv(name);
    return v && vnx_yes_no(v) == 1;
}

bool log_detail()
{
    // The environment is read once per process, at the first call, and a later change has no
    // effect. The initialisation of a local static is thread-safe, so workers may race to it.
    static const bool on = switch_yes("TM_LOG_TPEOTYPE_DETAIL");
    return on;
}

bool default_ns_switch()
{
    static const bool on = switch_yes("OUTBUF_DEFAULT_NS");
    return on;
}

/* The error text, also in the user log when the detail switch is on. */
const char *detail_logged(const char *err)
{
    // NULL, meaning no error, passes through untouched, so a call can wrap any result text.
    if (err && log_detail())
        vnx_userlog_text(err);
    return err;
}

/* A heap text of the base library, released at the end of its scope. */
struct HeapText {
    // Kept apart from Owned because the two blocks come from different allocators: converter
    // output goes back through WS_free, cursor values and packed multibyte values through free.
    char *p = nullptr;
    ~HeapText() { WS_free(p); }
};

/* A malloc block released at the end of its scope. */
struct Owned {
    char *p = nullptr;
    ~Owned() { free(p); }
};

/* Value widths of the scalar kinds. */
int32_t scalar_width(int kind)
{
    // value_in hands the parameter's datatype to this function, so the CFG_DT_ and DM_KIND_
    // numbers have to agree. A long takes 4 bytes here whatever the platform's own long is. No
    // width exceeds 8, which fits the 16-byte scratch value in value_in.
    switch (kind) {
    case DM_KIND_SHORT:
    case DM_KIND_WCHAR:
        return 2;
    case DM_KIND_INT:
    case DM_KIND_LONG:
    case DM_KIND_FLOAT:
    case DM_KIND_UINT:
    case DM_KIND_ULONG:
        return 4;
    case DM_KIND_DOUBLE:
    case DM_KIND_LLONG:
    case DM_KIND_ULLONG:
    case DM_KIND_DOUBLE2:
        return 8;
    default:
        return 1;
    }
}

/* Tab, line feed, carriage return and space collapse to single spaces,
 * none at either end. */
void collapse_whitespace(char *s)
{
    if (!s)
        return;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    char *w = s;
    bool gap = false;
    for (const char *r = s; *r; r++) {
        if (blank(*r)) {
            // A blank is only remembered, and written once another character follows. Blanks at
            // the start leave gap false because nothing has been written yet, and a gap at the end
            // is never written. So "  a \t b " becomes "a b". The write position never passes the
            // read position, which makes working in place possible.
            gap = w != s;
            continue;
        }
        if (gap)
            *w++ = ' ';
        gap = false;
        *w++ = *r;
    }
    *w = '\0';
}

/* Everything one level's walk needs besides the parameter. */
struct Level {
    // One Level is built per entry-point call and handed unchanged through the whole recursion.
    // The depth is therefore not held here but in the configuration's parameter cursor, which
    // SELECTOR picks.
    DataMappingContext *ctx;
    SCO *sco;
    int request;
    int is_response;
    int selector;
    const char *what() const { return is_response ? "response" : "request"; }
    const char *dir() const { return sco->direction == SCO_DIR_OUTBOUND ? "outbound" : "inbound"; }
    const char *svc() const { return text_or(sco->service_name); }
    const char *op() const
    {
        return ctx->operation && has(ctx->operation->name) ? ctx->operation->name : "unknown";
    }
    bool rpc() const { return sco->rpc_flag != 0; }
};

/* A cursor that is freed (with the buffer it owns) unless released. */
struct Cursor {
    // Neither this member nor the context pointer has a default, and the destructor reads both
    // while armed. A Cursor must therefore go through open_cursor straight after its declaration,
    // before any return.
    dmContext c;
    DataMappingContext *ctx;
    bool armed = true;
    ~Cursor()
    {
        if (armed)
            dmContextFree(&c, ctx);
    }
};

/* Opens CUR: over OUTER's RECORD buffer at the group occurrence OUTER
 * stands on, else over BUFFER (NULL: a new one). */
const char *open_cursor(Cursor &cur, int kind, const char *subtype, char *buffer, int64_t size,
                        const dmContext *outer, DataMappingContext *ctx)
{
    // With OUTER given, the kind still comes from the caller, but SUBTYPE, BUFFER and SIZE are
    // ignored in favour of OUTER's. The new cursor then shares OUTER's memory, and the record base
    // and group copied below make its field names resolve inside the group occurrence.
    cur.ctx = ctx;
    if (outer)
        dmContextInit(&cur.c, kind, outer->subtype, outer->buffer, outer->size);
    else
        dmContextInit(&cur.c, kind, subtype, buffer, size);
    if (const char *err = dmContextOpen(&cur.c, ctx))
        return err;
    if (outer) {
        cur.c.rec_base = outer->rec_base;
        cur.c.rec_group = outer->rec_group;
    }
    return nullptr;
}

/* ---------------------------------------------------------------------
 * Buffer to XML
 * ------------------------------------------------------------------- */

const char *buf2soap_level(const dm_buffer *in, gdom_element *parent, int kind, const char *subtype,
                           const Level &lv, const dmContext *outer = nullptr);

/* The namespace of a parameter's element. */
const char *param_ns(const cfg_param *p, const DataMappingContext *ctx)
{
    // An explicit namespace type decides first, then the parameter's own namespace, then that of
    // the type definition.
    if (p->xmlns_type == CFG_XMLNS_TYPEDEF)
        return ctx->typedef_ns;
    if (p->xmlns_type == CFG_XMLNS_XSD)
        return XSD_NS;
    return has(p->xmlns) ? p->xmlns : ctx->typedef_ns;
}

/* The xsi:type prefix of a parameter. */
std::string type_prefix(const cfg_param *p)
{
    // A namespace kind of 2 or 1 fixes the prefix even when the parameter has a namespace of its
    // own. Otherwise that namespace's prefix is used, or "ns" when it has none. Every other
    // parameter falls back to "varnex".
    std::string prefix;
    if (p->type_ns_kind == 2)
        prefix = "varnex";
    else if (p->type_ns_kind == 1)
        prefix = "xsd";
    else if (has(p->type_ns.ns))
        prefix = has(p->type_ns.prefix) ? p->type_ns.prefix : "ns";
    else
        prefix = "varnex";
    return prefix.substr(0, XSI_TEXT_MAX);
}

/* The schema type name written in xsi:type: the configured one, else the
 * name of the parameter's schema type, else that of its value kind. */
const char *xsi_type_name(const cfg_param *p)
{
    if (has(p->schema_type_name))
        return p->schema_type_name;
    if (p->schema_type > 0)
        if (const char *n = cfg_schema_type_name(p->schema_type))
            return n;
    switch (p->datatype) {
    case CFG_DT_BYTE:
        return "byte";
    case CFG_DT_SHORT:
        return "short";
    case CFG_DT_INT:
    // A buffer long is a 32-bit value, which XML Schema calls int; the schema's long has 64 bits
    // and is what CFG_DT_LLONG gets further down.
    case CFG_DT_LONG:
        return "int";
    case CFG_DT_FLOAT:
        return "float";
    case CFG_DT_DOUBLE:
        return "double";
    case CFG_DT_DECIMAL:
        return "decimal";
    case CFG_DT_BOOL:
        return "boolean";
    case CFG_DT_LLONG:
        return "long";
    case CFG_DT_CARRAY:
        return "base64Binary";
    default:
        return "string";
    }
}

/* Where one occurrence goes: an element, or an attribute of the parent. */
struct Target {
    // For an attribute, attr_name is set and element stays NULL, and set then writes on the
    // parent. Code that needs a real element, such as attachments, xsi:nil or a parsed XML tree,
    // has to test element first.
    gdom_element *parent;
    gdom_element *element = nullptr;
    const char *attr_name = nullptr;

    int set(const char *text) const
    {
        if (attr_name)
            return gdom_set_attr(parent, nullptr, attr_name, text);
        return gdom_set_text(element, text);
    }
    const char *name() const { return attr_name ? attr_name : (element ? element->name : ""); }
};

// Creates the element for one occurrence, or just notes the name for an attribute. The xml_kind
// decides the name and namespace: kind 1 uses the parameter's namespace outside RPC, kinds 0 and 2
// add the child without one, and any other kind takes the type definition's or the reply's
// namespace.
const char *make_target(const cfg_param *p, gdom_element *parent, const Level &lv, Target *t)
{
    DataMappingContext *ctx = lv.ctx;
    t->parent = parent;
    if (p->xml_kind == 1 && is_attribute(p)) {
        t->attr_name = text_or(p->name);
        return nullptr;
    }
    gdom_element *e = nullptr;
    if (p->xml_kind == 1) {
        e = gdom_add_child(parent, lv.rpc() ? nullptr : param_ns(p, ctx), element_name(p));
    } else if (p->xml_kind == 0) {
        e = gdom_add_child(parent, nullptr, text_or(p->name));
        if (e && lv.rpc()) {
            std::string prefix = type_prefix(p);
            // For RPC the type travels with the value: a CFG_DT_LONG parameter with prefix "xsd"
            // and no schema type configured is sent with xsi:type="xsd:int". The prefix is
            // declared on the element itself when the parameter brings its own namespace.
            std::string type = (prefix + ":" + xsi_type_name(p)).substr(0, XSI_TEXT_MAX);
            int rc = gdom_set_attr(e, XSI_NS, "xsi:type", type.c_str());
            if (rc == 0 && has(p->type_ns.ns)) {
                std::string decl = ("xmlns:" + prefix).substr(0, XSI_TEXT_MAX);
                std::string uri = std::string(p->type_ns.ns).substr(0, XSI_TEXT_MAX);
                rc = gdom_set_attr(e, nullptr, decl.c_str(), uri.c_str());
            }
            // Clearing the pointer sends a failed attribute to the same memory error as a failed
            // element.
            if (rc != 0)
                e = nullptr;
        }
    } else if (p->xml_kind == 2) {
        e = gdom_add_child(parent, nullptr, element_name(p));
    } else {
        const char *ns = ctx->typedef_ns;
        // Replies to inbound operations outside RPC prefer the namespace of the reply's element
        // schema, then that of the operation. Setting OUTBUF_DEFAULT_NS keeps the type
        // definition's namespace instead.
        if (!default_ns_switch() && inbound_operation(ctx) && !lv.rpc()) {
            const cfg_buffer_def *reply = cfg_get_buffer(ctx->cfg, CFG_BUF_REPLY);
            if (reply && has(reply->element_schema.ns))
                ns = reply->element_schema.ns;
            else if (ctx->operation && has(ctx->operation->ns))
                ns = ctx->operation->ns;
        }
        e = gdom_add_child(parent, ns, text_or(p->name));
    }
    if (!e)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    t->element = e;
    return nullptr;
}

/* A text copy in engine memory, or NULL. */
char *engine_copy(SCO *sco, const char *text, size_t len)
{
    // The source need not be terminated; the extra byte holds the null added below. The copy
    // belongs to the engine and must not be freed by the caller.
    auto *p = static_cast<char *>(soap_malloc(sco->soap, len + 1));
    if (p) {
        memcpy(p, text, len);
        p[len] = '\0';
    }
    return p;
}

/* The text of a multibyte value in the instance encoding, in engine
 * memory; the reply encoding follows the value's as the rules say. */
const char *mbs_text(const cfg_param *p, const char *value, int32_t len, const Level &lv, bool xml, char **text,
                     size_t *text_len)
{
    // Splits the packed value into encoding name and bytes, applies the limits, settles the reply
    // encoding, converts to the instance encoding and copies the result into engine memory. The
    // copy is needed because both the split bytes and the conversion are released on return.
    DataMappingContext *ctx = lv.ctx;
    char enc[QBL_MBENC_MAX + 1] = "";
    Owned bytes;
    uint32_t room = 0;
    const int32_t split = dm_qbl32_mbs_split(value, (uint32_t)(len > 0 ? len : 0), enc, &bytes.p, &room, 0);
    if (split < 0)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    const uint32_t nbytes = (uint32_t)split;
    const bool inbound = inbound_operation(ctx);
    // Inbound, the limit is compared with the stored bytes before conversion. Otherwise it is
    // compared near the end with the number of characters in the converted text, so a value with
    // multibyte characters may use more bytes than max_length.
    if (inbound && p->max_length > 0 && (int64_t)nbytes > p->max_length)
        return dm_error(ctx, 1029, element_name(p), p->max_length);
    if (xml && nbytes == 0)
        return dm_error(ctx, 1030, element_name(p));
    const char *inst = dm_instance_encoding(ctx);
    const int keep = (int)sizeof ctx->reply_encoding - 1;
    // The first value's encoding becomes the reply's; a later value in another encoding switches
    // the reply to the instance encoding. With an instance encoding of UTF-8, a field in
    // ISO-8859-1 followed by one in EUC-JP ends at UTF-8, and a further ISO-8859-1 field leaves it
    // there. Names are compared without regard to case.
    if (!*ctx->reply_encoding)
        snprintf(ctx->reply_encoding, sizeof ctx->reply_encoding, "%.*s", keep, enc);
    else if (strcasecmp(ctx->reply_encoding, enc) != 0)
        snprintf(ctx->reply_encoding, sizeof ctx->reply_encoding, "%.*s", keep, inst);
    const char *src = bytes.p ? bytes.p : "";
    size_t n = nbytes;
    HeapText conv;
    // A value without an encoding name is taken to be in the instance encoding already.
    if (*enc && strcasecmp(enc, inst) != 0) {
        if (xml) {
            // A declaration would go on naming the old encoding after the conversion, so it is
            // dropped together with the byte order mark.
            src = skip_bom(src, n, &n);
            src = skip_xml_decl(src, n, &n);
        }
        int64_t m = WS_multienc_conv(inst, enc, src, n, &conv.p);
        // XML stored with its terminating null may be refused by the converter because of that
        // byte, so a second try leaves it out.
        if (m <= 0 && xml && n > 0 && src[n - 1] == '\0')
            m = WS_multienc_conv(inst, enc, src, n - 1, &conv.p);
        if (m <= 0)
            return dm_error(ctx, 190, enc, inst);
        src = conv.p;
        n = (size_t)m;
    }
    // The text ends at the first null byte, so a stored terminator counts neither towards the
    // limit nor towards the length returned.
    n = strnlen(src, n);
    if (!inbound && p->max_length > 0 && utf8_char_count_n(src, (int64_t)n) > p->max_length)
        return dm_error(ctx, 1029, element_name(p), p->max_length);
    char *copy = engine_copy(lv.sco, src, n);
    if (!copy)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    *text = copy;
    *text_len = n;
    return nullptr;
}

/* An XML-valued field parsed below the element. */
const char *xml_value(const cfg_param *p, const char *value, int32_t len, const Target &t, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    char *text = nullptr;
    size_t n = 0;
    if (const char *err = mbs_text(p, value, len, lv, true, &text, &n))
        return err;
    // An attribute cannot hold a tree, so its XML is written as plain text and is not parsed.
    if (!t.element)
        return t.set(text) == 0 ? nullptr : dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    gdom_element *root = gdom_new_root(lv.sco->soap);
    if (!root || dm_keep_dom_node(ctx, root) != 0)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    if (gdom_from_bytes(root, text, n) != 0)
        return dm_error(ctx, 1034, element_name(p));
    // The parsed document goes below the element.
    gdom_attach(t.element, root, 0);
    return nullptr;
}

const char *carray_value(const cfg_param *p, const char *value, int32_t len, const Target &t, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    if (p->max_length > 0 && len > p->max_length)
        return dm_error(ctx, 1035, text_or(p->name), p->max_length);
    // In an attachment mode the bytes leave the message body, but only for an element; an
    // attribute is written as text below whatever the mode is.
    if ((ctx->attachment_mode == DM_ATT_SWA || ctx->attachment_mode == DM_ATT_MTOM ||
         ctx->attachment_mode == DM_ATT_DIME) &&
        t.element) {
        // The cursor's value may be freed as soon as emit returns, so the attachment gets a copy
        // in engine memory. The extra byte keeps the request above zero for an empty value.
        auto *bytes = static_cast<unsigned char *>(soap_malloc(lv.sco->soap, (size_t)len + 1));
        if (!bytes)
            return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
        memcpy(bytes, value, (size_t)len);
        dm_binary bin = {len, bytes};
        return attachment_write_carray(t.element, &bin, ctx, lv.sco);
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(value);
    char *text = nullptr;
    // Schema type 3 is written as hexadecimal and 2 as base64. Any other schema type leaves the
    // text NULL and ends in catalog 1049.
    if (p->schema_type == 3)
        text = soap_s2hex(lv.sco->soap, bytes, nullptr, len);
    else if (p->schema_type == 2)
        text = soap_s2base64(lv.sco->soap, bytes, nullptr, len);
    if (!text || t.set(text) != 0)
        return dm_error(ctx, 1049, t.parent && t.parent->name ? t.parent->name : "");
    return nullptr;
}

/* A decimal text with exactly DIGITS digits after the point. */
std::string fixed_fraction(const char *text, int digits)
{
    // Surplus digits are cut, not rounded. "12.3456" with 2 digits has the point at 2 and 4 digits
    // after it, so it is resized to 5 characters, "12.34". "12.5" with 3 digits becomes "12.500",
    // and "7" with 2 digits first gains its point and then becomes "7.00".
    std::string s = text;
    size_t dot = s.find('.');
    if (dot == std::string::npos) {
        s += '.';
        dot = s.size() - 1;
    }
    size_t have = s.size() - dot - 1;
    if (have > (size_t)digits)
        s.resize(dot + 1 + (size_t)digits);
    else
        s.append((size_t)digits - have, '0');
    return s;
}

/* The converter's text of a scalar, string or decimal value. */
const char *print_value(const cfg_param *p, const void *value, const Target &t, const Level &lv, char **shown)
{
    // VALUE points at the value itself, which for strings and decimals is a char pointer, hence
    // the extra level of indirection in string_value and decimal_value. A nonzero result of the
    // converter means failure. SHOWN is set only once the text is in the tree, and emit uses it
    // for the trace.
    DataMappingContext *ctx = lv.ctx;
    const ConverterPair *cp = dm_converter(p->schema_type, p->datatype);
    if (!cp || !cp->print)
        return dm_error(ctx, 1061, text_or(p->name));
    char *text = nullptr;
    if (cp->print(value, &text, lv.sco) || !text)
        return dm_error(ctx, 1034, text_or(p->name));
    if (p->datatype == CFG_DT_STRING && (p->flags & CFG_PF_COLLAPSE))
        collapse_whitespace(text);
    if (t.set(text) != 0)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    *shown = text;
    return nullptr;
}

const char *string_value(const cfg_param *p, const char *value, int32_t len, const Target &t, const Level &lv,
                         char **shown)
{
    DataMappingContext *ctx = lv.ctx;
    // The scan is bounded by the cursor's length, so a value without a terminator is not read past
    // its end; a NULL value counts as empty.
    size_t n = value ? strnlen(value, len > 0 ? (size_t)len : 0) : 0;
    const bool inbound = inbound_operation(ctx);
    if (inbound && p->max_length > 0 && (int64_t)n + 1 > (int64_t)p->max_length + 1)
        return dm_error(ctx, 1035, text_or(p->name), p->max_length);
    std::string text(value ? value : "", n);
    if (dm_encoding_differs(ctx)) {
        HeapText conv;
        int64_t m = WS_multienc_conv(dm_instance_encoding(ctx), dm_message_encoding(ctx), text.data(), n, &conv.p);
        // No output is a failure only when there was input, so an empty string passes in any
        // encoding.
        if (m < 0 || (m == 0 && n > 0))
            return dm_error(ctx, 190, dm_message_encoding(ctx), dm_instance_encoding(ctx));
        text.assign(conv.p ? conv.p : "", (size_t)m);
    }
    // Outside inbound operations the limit counts characters of the converted text, not bytes.
    if (!inbound && p->max_length > 0 &&
        utf8_char_count_n(text.c_str(), (int64_t)text.size()) > p->max_length)
        return dm_error(ctx, 1035, text_or(p->name), p->max_length);
    const char *s = text.c_str();
    return print_value(p, &s, t, lv, shown);
}

const char *decimal_value(const cfg_param *p, const char *value, int32_t len, const Target &t, const Level &lv,
                          char **shown)
{
    size_t n = value ? strnlen(value, len > 0 ? (size_t)len : 0) : 0;
    // The limit is applied to the stored text, before the fraction is padded: "12.5" passes a
    // limit of 4 and still goes out as "12.500" when 3 fraction digits are configured.
    if (p->max_length > 0 && (int64_t)n + 1 > (int64_t)p->max_length + 1)
        return dm_error(lv.ctx, 1035, text_or(p->name), p->max_length);
    std::string text(value ? value : "", n);
    if (p->fraction_digits > 0)
        text = fixed_fraction(text.c_str(), p->fraction_digits);
    const char *s = text.c_str();
    return print_value(p, &s, t, lv, shown);
}

/* Descends into the nested parameters of P: 0, CFG_NO_PARAM, or -1 with
 * catalog 1004 as the error text. */
int enter_level(const cfg_param *p, const Level &lv)
{
    // CFG_NO_PARAM leaves no error text behind, because an embedded QBL32 may legally have no
    // nested parameters. Callers that do need them treat every nonzero result as an error and
    // supply catalog 1004 themselves when the text is empty.
    int st = cfg_enter_param(lv.ctx->cfg, lv.selector);
    if (st != 0 && st != CFG_NO_PARAM) {
        dm_error(lv.ctx, 1004, text_or(p->name));
        return -1;
    }
    return st;
}

const char *leave_level(const cfg_param *p, const Level &lv)
{
    // Pairs with a successful enter_level. Without it the walk would go on to the next parameter
    // inside the nested level instead of beside P.
    if (cfg_leave_param(lv.ctx->cfg, lv.selector) != 0)
        return dm_error(lv.ctx, 1004, text_or(p->name));
    return nullptr;
}

/* Occurrence I of a RECORD group P: its members, by the nested parameters,
 * below the group's element.  The walk stays on the buffer of CUR. */
const char *group_out(const cfg_param *p, Cursor &cur, int32_t i, gdom_element *parent, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    if (recordContextDescend(&cur.c, ctx, i) != 0)
        return ctx->error_text;
    if (enter_level(p, lv) != 0)
        return ctx->error_text[0] ? ctx->error_text : dm_error(ctx, 1004, text_or(p->name));
    // The length of 0 does not matter: with CUR passed as the outer cursor, open_cursor takes
    // buffer and size from there.
    dm_buffer sub = {0, cur.c.buffer};
    if (const char *err = buf2soap_level(&sub, parent, DMC_RECORD, cur.c.subtype, lv, &cur.c))
        return err;
    if (const char *err = leave_level(p, lv))
        return err;
    if (recordContextAscend(&cur.c, ctx, i) != 0)
        return ctx->error_text;
    return nullptr;
}

/* The nested buffer of an embedded field or a RECORD group. */
const char *nested_out(const cfg_param *p, Cursor &cur, int32_t i, const char *value, int32_t len,
                       const Target &t, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    // A nested buffer configured as an attribute has no element of its own, so its members go
    // directly below the parent.
    gdom_element *parent = t.element ? t.element : t.parent;
    if (p->datatype == CFG_DT_QBL32) {
        int st = enter_level(p, lv);
        if (st < 0)
            return ctx->error_text;
        // With no nested parameters only an empty buffer is accepted; otherwise its fields would
        // vanish from the message without notice.
        if (st == CFG_NO_PARAM)
            return qbl32_num(value) == 0 ? nullptr : dm_error(ctx, 1049, text_or(p->name));
        dm_buffer sub = {len, const_cast<char *>(value)};
        if (const char *err = buf2soap_level(&sub, parent, DMC_QBL32, nullptr, lv))
            return err;
        return leave_level(p, lv);
    }
    if (p->datatype == CFG_DT_VIEW32) {
        if (enter_level(p, lv) != 0)
            return ctx->error_text[0] ? ctx->error_text : dm_error(ctx, 1004, text_or(p->name));
        const char *view = has(p->subtype) ? p->subtype : "";
        // On a fielded cursor the value is the embedded-view record: the
        // view's name and where its structure (LEN bytes) lies.
        char *data = const_cast<char *>(value);
        // Inside a VIEW32 the value is the nested structure itself. Elsewhere the pointer is
        // fetched from the record with memcpy, which needs no alignment, and a view name in the
        // record wins over the configured subtype.
        if (cur.c.kind != DMC_VIEW32) {
            memcpy(&data, value + QBL_VIEWREC_DATA, sizeof data);
            if (value[QBL_VIEWREC_NAME])
                view = value + QBL_VIEWREC_NAME;
        }
        dm_buffer sub = {len, data};
        if (const char *err = buf2soap_level(&sub, parent, DMC_VIEW32, view, lv))
            return err;
        return leave_level(p, lv);
    }
    if (cur.c.kind != DMC_RECORD)
        return dm_error(ctx, 1061, text_or(p->name));
    return group_out(p, cur, i, parent, lv);
}

void trace_emitted(const cfg_param *p, const Level &lv, const char *shown)
{
    // The value is cut to 200 characters, so long fields do not flood the trace.
    drosk_trace(200,
                "<%s> <%d>:<%d>:<%s>:<%s>:<%s>:<%s>:type<%s>:schema-type<%s>:minOccur<%d>:maxOccur<%d>:name<%s>:"
                "value<%.200s>",
                "nestBuf2Soap", 200, lv.request, lv.op(), lv.svc(), lv.dir(), lv.what(), text_or(p->type),
                text_or(cfg_schema_type_name(p->schema_type)), p->min_occurs, p->max_occurs, text_or(p->name),
                text_or(shown));
}

/* One occurrence of P, read from the cursor, as an element or attribute. */
const char *emit(const cfg_param *p, Cursor &cur, int32_t i, gdom_element *parent, const Level &lv)
{
    // Reads the occurrence, makes its target and hands both to the function for the datatype,
    // which converts and writes the value. The parameter's type decides the conversion; the
    // cursor's kind matters just for RECORD nil marks and nested levels.
    DataMappingContext *ctx = lv.ctx;
    Owned owned;
    char *value = nullptr;
    int32_t len = 0;
    // The nil mark is tested after the read, so one left by the previous value has to be cleared
    // first.
    cur.c.nil = 0;
    dmContextSetFieldId(&cur.c, (uint32_t)p->field_id);
    if (const char *err = dmContextGet(&cur.c, text_or(p->name), i, &value, &len, ctx))
        return err;
    // Some values are heap copies that belong to this call and others point into the buffer. The
    // owned ones are freed on return, so nothing placed in the tree may point at them.
    if (dmContextValueOwned(&cur.c))
        owned.p = value;
    const bool nillable = (p->flags & CFG_PF_NILLABLE) != 0;
    // A record value marked nil becomes an element with xsi:nil and no content. This comes before
    // make_target, which would add a second element for the same occurrence.
    if (cur.c.kind == DMC_RECORD && (cur.c.nil & 1) && nillable) {
        gdom_element *e = gdom_add_child(parent, lv.rpc() ? nullptr : param_ns(p, ctx), element_name(p));
        if (!e || gdom_set_attr(e, XSI_NS, "xsi:nil", "true") != 0)
            return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
        return nullptr;
    }
    Target t;
    if (const char *err = make_target(p, parent, lv, &t))
        return err;
    char *shown = nullptr;
    const char *err = nullptr;
    switch (p->datatype) {
    case CFG_DT_QBL32:
    case CFG_DT_VIEW32:
    case CFG_DT_GROUP:
        // Traced before the descent, so the parent's line comes ahead of its members'.
        trace_emitted(p, lv, "");
        return nested_out(p, cur, i, value, len, t, lv);
    case CFG_DT_MBSTRING: {
        size_t n = 0;
        if (!(err = mbs_text(p, value, len, lv, false, &shown, &n))) {
            if (p->flags & CFG_PF_COLLAPSE)
                collapse_whitespace(shown);
            if (t.set(shown) != 0)
                err = dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
        }
        break;
    }
    case CFG_DT_XML:
        err = xml_value(p, value, len, t, lv);
        break;
    case CFG_DT_CARRAY:
        err = carray_value(p, value, len, t, lv);
        break;
    case CFG_DT_STRING:
        err = string_value(p, value, len, t, lv, &shown);
        break;
    case CFG_DT_DECIMAL:
        err = decimal_value(p, value, len, t, lv, &shown);
        break;
    default: {
        // A value of the wrong width is never read past its end.
        alignas(8) unsigned char scalar[16] = {0};
        // Shorter values are padded with zero bytes and longer ones cut at 16, so the converter
        // has a full, aligned scalar to read.
        if (value && len > 0)
            memcpy(scalar, value, (size_t)(len < (int32_t)sizeof scalar ? len : (int32_t)sizeof scalar));
        err = print_value(p, scalar, t, lv, &shown);
        break;
    }
    }
    if (err)
        return err;
    trace_emitted(p, lv, shown);
    // Here xsi:nil is added to an element that has already been written with its empty text. A
    // zero character counts as empty in the same way; a zero number does not.
    const bool empty_text = p->datatype == CFG_DT_STRING && (!value || len <= 0 || !*value);
    const bool zero_char = p->datatype == CFG_DT_CHAR && (!value || len <= 0 || *value == 0);
    if (nillable && t.element && (empty_text || zero_char)) {
        drosk_trace(200, "%s(%d) add xsi:nil attribute, name=%s", "nestbuftype.cpp", __LINE__, text_or(p->name));
        if (gdom_set_attr(t.element, XSI_NS, "xsi:nil", "true") != 0)
            return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    }
    return nullptr;
}

/* Choice-group state of one level. */
struct Choice {
    // Counts the members of the current choice group that have occurrences; a member with three
    // occurrences adds one. Exactly one has to be present by the end of the group.
    int present = 0;

    /* Fails with 1082 or 1083, or says whether P (COUNT occurrences) is
     * skipped as an absent member of its group. */
    const char *check(const cfg_param *p, int32_t count, DataMappingContext *ctx, bool *skip)
    {
        *skip = false;
        // The first member carries no choice name itself and is recognised because the next
        // parameter names it. With a, b and c, where b and c have the choice "a", the group opens
        // at a and closes at c.
        const bool first = !has(p->choice) && p->next && p->next->choice && p->name &&
                           strcmp(p->next->choice, p->name) == 0;
        if (first)
            present = 0;
        if (!first && !has(p->choice)) {
            present = 0;
            return nullptr;
        }
        const char *group = first ? p->name : p->choice;
        if (count > 0)
            present++;
        const bool last = !p->next || !p->next->choice || strcmp(p->next->choice, group) != 0;
        // For members a, b and c, the counts 0, 1, 0 pass, with a and c skipped; 1, 1 fails with
        // 1082 at b; three zeros fail with 1083 at c, since only the last member can tell that
        // none came.
        if (present >= 2)
            return detail_logged(dm_error(ctx, 1082));
        if (last && present == 0)
            return detail_logged(dm_error(ctx, 1083));
        *skip = count == 0;
        return nullptr;
    }
};

/* Fields beyond the mapped ones refuse an External reply. */
const char *check_extra(Cursor &cur, int emitted, const gdom_element *parent, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    // Header fields share a config-mode buffer with the body's: only the
    // body's walk knows every field the buffer should hold.
    if (ctx->mapping_kind != CFG_MAP_EXTERNAL || lv.selector != DM_CURSOR_BODY)
        return nullptr;
    int count = dmContextCount(&cur.c);
    // EMITTED counts occurrences, not parameters, to match the cursor's total. USE_UD32 allows one
    // field more and is read afresh on each call.
    const int allowed = emitted + (switch_yes("USE_UD32") ? 1 : 0);
    const cfg_operation *sd = lv.sco->service_def;
    // Services that keep header data in the body buffer are exempt, because those fields would
    // look like surplus ones.
    if (count <= allowed || (sd && (sd->header_mode || sd->raw_header)))
        return nullptr;
    if (log_detail() && cur.c.kind == DMC_QBL32) {
        qbl32_fid id = 0;
        int32_t occ = 0;
        while (qbl32_next(cur.c.buffer, &id, &occ, nullptr, nullptr) == 1) {
            const char *name = text_or(qbl32_field_name(id));
            bool mapped = false;
            for (const cfg_param *p = cfg_current_param(ctx->cfg, lv.selector); p && !mapped; p = p->next)
                mapped = p->name && strcmp(p->name, name) == 0;
            // Testing for occurrence 0 logs a repeated field once.
            if (!mapped && occ == 0)
                vnx_userlog("Redundant data: Field ID(%ld), Field Name(%s)", (long)id, name);
        }
    }
    const char *err = dm_error(ctx, 1068, text_or(parent->name));
    vnx_userlog_text(err);
    return err;
}

// Takes the parameters of one level in order. Each is counted in the buffer, tested against its
// choice group, the hidden flag and the occurrence limits, and then written once per occurrence by
// emit, which comes back here for nested levels. The parameter cursor has to stand on the level's
// first parameter at entry.
const char *buf2soap_level(const dm_buffer *in, gdom_element *parent, int kind, const char *subtype,
                           const Level &lv, const dmContext *outer)
{
    DataMappingContext *ctx = lv.ctx;
    Cursor cur;
    if (const char *err = open_cursor(cur, kind, subtype, in->buffer, in->length, outer, ctx))
        return err;
    const cfg_param *first = cfg_current_param(ctx->cfg, lv.selector);
    Choice choice;
    int emitted = 0;
    for (const cfg_param *p = first; p; p = cfg_current_param(ctx->cfg, lv.selector)) {
        // Of a REDEFINES set only the layout the buffer holds is mapped.
        if (kind == DMC_RECORD && recordContextResolveParam(&cur.c, ctx, lv.selector) < 1) {
            if (cfg_current_param(ctx->cfg, lv.selector) && cfg_next_param(ctx->cfg, lv.selector) == 0)
                continue;
            break;
        }
        // Resolving may have moved the configuration's cursor to another parameter of the set, so
        // P is read again.
        p = cfg_current_param(ctx->cfg, lv.selector);
        bool skip = false;
        int32_t count = 0;
        if (!skip) {
            dmContextSetFieldId(&cur.c, (uint32_t)p->field_id);
            if (const char *err = dmContextOccur(&cur.c, text_or(p->name), &count, ctx)) {
                // A field that cannot be counted is fatal only when it is required; an optional
                // one is treated as absent.
                if (p->min_occurs > 0)
                    return err;
                skip = true;
            }
        }
        if (!skip) {
            // Runs before the occurrence limits, so an absent member of a choice is skipped even
            // if its own min_occurs is above 0.
            if (const char *err = choice.check(p, count, ctx, &skip))
                return err;
        }
        if (!skip && (p->flags & CFG_PF_HIDDEN)) {
            drosk_trace(200, "<%s> <%d>: skip field %s which is set to hidden", "nestBuf2Soap", 200,
                        text_or(p->name));
            skip = true;
        }
        // An absent optional field leaves no trace in the XML unless it is nillable, when an empty
        // element with xsi:nil stands for it. An attribute has no place for that mark and is left
        // out.
        if (!skip && count == 0 && p->min_occurs == 0) {
            if ((p->flags & CFG_PF_NILLABLE) && !is_attribute(p)) {
                drosk_trace(200, "%s(%d) add xsi:nil attribute, name=%s", "nestbuftype.cpp", __LINE__,
                            text_or(p->name));
                gdom_element *e = gdom_add_child(parent, nullptr, text_or(p->name));
                if (!e || gdom_set_attr(e, XSI_NS, "xsi:nil", "true") != 0)
                    return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
            }
            skip = true;
        }
        if (!skip) {
            // With limits 1 and 3, a count of 0 fails with 1036 and a count of 4 with 1055. A
            // max_occurs of 0 or less means no upper limit.
            if (p->min_occurs > 0 && count < p->min_occurs)
                return detail_logged(dm_error(ctx, 1036, text_or(p->name), p->min_occurs));
            if (p->max_occurs > 0 && count > p->max_occurs)
                return detail_logged(dm_error(ctx, 1055, text_or(p->name), p->max_occurs));
            for (int32_t i = 0; i < count; i++) {
                emitted++;
                if (const char *err = emit(p, cur, i, parent, lv))
                    return err;
            }
        }
        if (cfg_next_param(ctx->cfg, lv.selector) != 0)
            break;
    }
    if (const char *err = check_extra(cur, emitted, parent, lv))
        return err;
    const char *err = dmContextClose(&cur.c, ctx);
    cur.armed = false;
    return err;
}

/* ---------------------------------------------------------------------
 * XML to buffer
 * ------------------------------------------------------------------- */

const char *soap2buf_level(gdom_element *e, dm_buffer *out, int kind, const char *subtype, const Level &lv,
                           const dmContext *outer = nullptr);

bool matches(const gdom_element *e, const cfg_param *p)
{
    // Attributes are handled by processSoap2BufAttr and must not use up an element here.
    if (is_attribute(p))
        return false;
    if (p->xml_name && strcmp(p->xml_name, FAULT_CONTENT) == 0)
        return true;
    if (strcmp(gdom_local(e->name), gdom_local(element_name(p))) != 0)
        return false;
    // Prefixes were ignored in the name comparison. The namespaces are compared when both sides
    // have one, so an element that came without a namespace still matches by its local name.
    return !has(p->xmlns) || !has(e->nstr) || strcmp(e->nstr, p->xmlns) == 0;
}

/* Converts TEXT from the instance encoding into the message encoding when
 * they differ.  0, or -1 with catalog 190. */
int to_message_encoding(DataMappingContext *ctx, std::string *text)
{
    if (!dm_encoding_differs(ctx))
        return 0;
    HeapText conv;
    int64_t n = WS_multienc_conv(dm_message_encoding(ctx), dm_instance_encoding(ctx), text->data(), text->size(),
                                 &conv.p);
    // An empty result counts as a failure, which is why value_in lets a failure pass when its
    // string is empty. TEXT is unchanged on failure.
    if (n <= 0) {
        dm_error(ctx, 190, dm_message_encoding(ctx), dm_instance_encoding(ctx));
        return -1;
    }
    text->assign(conv.p, (size_t)n);
    return 0;
}

/* A multibyte value built from TEXT in the message encoding and added. */
const char *add_mbs(Cursor &cur, const cfg_param *p, int32_t o, const std::string &text, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    // The packed value carries the name of its encoding; the instance encoding is named when the
    // message has none, so the reader can tell how to decode the bytes.
    const char *enc = *dm_message_encoding(ctx) ? dm_message_encoding(ctx) : dm_instance_encoding(ctx);
    Owned packed;
    uint32_t size = 0;
    int32_t n = dm_qbl32_mbs_build(enc, text.data(), (uint32_t)text.size(), &packed.p, &size, 0);
    if (n < 0)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    return dmContextAdd(&cur.c, text_or(p->name), o, packed.p, n, ctx);
}

const char *mbstring_in(Cursor &cur, const cfg_param *p, int32_t o, const gdom_element *e, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    if (xsi_nil(e))
        return nullptr;
    if (!e->text)
        return dm_error(ctx, 1064, "the element is empty.");
    std::string text = e->text;
    if (to_message_encoding(ctx, &text) != 0)
        return ctx->error_text;
    if (text.empty())
        return dm_error(ctx, 1030, text_or(e->name));
    // The limit counts characters of the text as received, not of the converted text, whose bytes
    // may be in another encoding.
    if (p->max_length > 0 && utf8_char_count_n(e->text, (int64_t)strlen(e->text)) > p->max_length)
        return dm_error(ctx, 1029, text_or(e->name), p->max_length);
    return add_mbs(cur, p, o, text, lv);
}

const char *xml_in(Cursor &cur, const cfg_param *p, int32_t o, const gdom_element *e, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    std::string data;
    // Child content is stored by serialising the first child element. Without a child, an External
    // mapping stores the element itself, and the other mappings store its text with a terminating
    // null.
    if (gdom_first(e) || ctx->mapping_kind == CFG_MAP_EXTERNAL) {
        HeapText text;
        size_t n = 0;
        gdom_element *c = gdom_first(e);
        if (gdom_to_bytes(c ? c : e, &text.p, &n) != 0)
            return dm_error(ctx, 1062);
        data.assign(text.p, n);
    } else {
        if (!*gdom_text(e))
            return dm_error(ctx, 1030, text_or(e->name));
        data = gdom_text(e);
        data.push_back('\0');
    }
    // Counted before the conversion and the new declaration below can change the length.
    const int64_t chars = utf8_char_count_n(data.c_str(), (int64_t)data.size());
    if (dm_encoding_differs(ctx)) {
        size_t rest = 0;
        const char *body = skip_xml_decl(data.data(), data.size(), &rest);
        std::string conv(body, rest);
        if (to_message_encoding(ctx, &conv) != 0)
            return ctx->error_text;
        // The old declaration was skipped before the conversion because it named the previous
        // encoding. The new one names the encoding the bytes now have.
        data = std::string("<?xml version=\"1.0\" encoding=\"") + dm_message_encoding(ctx) + "\"?>" + conv;
    }
    if (p->max_length > 0 && chars > p->max_length)
        return dm_error(ctx, 1029, text_or(e->name), p->max_length);
    return add_mbs(cur, p, o, data, lv);
}

const char *carray_in(Cursor &cur, const cfg_param *p, int32_t o, const gdom_element *e, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    const char *ename = text_or(e->name);
    dm_binary bin = {0, nullptr};
    // An href is preferred; ref is read only when there is no href.
    auto reference = [](const gdom_element *x) -> const char * {
        const soap_dom_attribute *a = gdom_attr(x, "href");
        if (!a)
            a = gdom_attr(x, "ref");
        return a ? a->text : nullptr;
    };
    // Mirrors carray_value: schema type 3 is hexadecimal, 2 is base64, and any other leaves no
    // bytes and fails with 1049.
    auto decode = [&](const char *text) -> const char * {
        unsigned char *bytes = nullptr;
        if (p->schema_type == 3)
            bytes = dm_hex_decode(text, &bin.length, lv.sco);
        else if (p->schema_type == 2)
            bytes = dm_base64_decode(text, &bin.length, lv.sco);
        if (!bytes)
            return dm_error(ctx, 1049, ename);
        bin.bytes = bytes;
        return nullptr;
    };
    const char *err = nullptr;
    // With SWA or DIME a reference leads to the attachment, and without one the content is decoded
    // in place further down. MTOM has no such fallback: the first child has to be an Include in
    // the XOP namespace with a reference, or the value is refused with 1052.
    if ((ctx->attachment_mode == DM_ATT_SWA || ctx->attachment_mode == DM_ATT_DIME) && reference(e)) {
        err = attachment_read_carray(reference(e), &bin, ctx, lv.sco);
    } else if (ctx->attachment_mode == DM_ATT_MTOM) {
        gdom_element *inc = gdom_first(e);
        if (!inc || !strstr(text_or(inc->name), "Include") || !inc->nstr || strcmp(inc->nstr, XOP_NS) != 0)
            return dm_error(ctx, 1052, "CARRAY", "MTOM", ename);
        if (!reference(inc))
            return dm_error(ctx, 1052, "CARRAY", "MTOM", ename);
        err = attachment_read_carray(reference(inc), &bin, ctx, lv.sco);
    } else if (ctx->attachment_mode == DM_ATT_SWA || ctx->attachment_mode == DM_ATT_DIME) {
        if (!e->text)
            return dm_error(ctx, 1064, "the element is empty");
        err = decode(e->text);
    } else {
        if (!*gdom_text(e))
            return dm_error(ctx, 1030, ename);
        err = decode(e->text);
    }
    if (err)
        return err;
    if (xsi_nil(e))
        return nullptr;
    if (!bin.bytes || bin.length <= 0)
        return dm_error(ctx, 1049, ename);
    // The limit applies to the decoded bytes: base64 text of 4 characters without padding gives 3
    // bytes and passes a limit of 3.
    if (p->max_length > 0 && bin.length > p->max_length)
        return dm_error(ctx, 1029, text_or(p->name), p->max_length);
    return dmContextAdd(&cur.c, text_or(p->name), o, bin.bytes, bin.length, ctx);
}

/* Whether a received fault's value keeps the part up to its first ':'. */
bool strip_fault_prefix(const char *ename, const char *text)
{
    // These are looked for anywhere in the element name, so a prefixed name matches too. In such
    // an element "SOAP-ENV:Server" is stored as "Server". Fault texts that contain DROSK_CAT keep
    // their colons.
    for (const char *w : {"Value", "Node", "Role", "faultcode", "faultactor"})
        if (strstr(ename, w))
            return true;
    return (strstr(ename, "Text") || strstr(ename, "faultstring")) && !strstr(text, "DROSK_CAT");
}

/* A scalar, string or decimal value from TEXT (an element's or an
 * attribute's), named NAME in errors. */
const char *value_in(Cursor &cur, const cfg_param *p, int32_t o, const char *text, const char *name,
                     const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    // A string element without text is stored as an empty string; the other types have no empty
    // form and are refused.
    if (!text && p->datatype != CFG_DT_STRING)
        return dm_error(ctx, 1064, "the element is empty.");
    const ConverterPair *cp = dm_converter(p->schema_type, p->datatype);
    if (!cp || !cp->parse)
        return dm_error(ctx, 1061, text_or(p->name));
    if (p->datatype == CFG_DT_STRING || p->datatype == CFG_DT_DECIMAL) {
        const char *parsed = nullptr;
        if (cp->parse(text_or(text), &parsed, lv.sco))
            return dm_error(ctx, 1034, text_or(p->name));
        std::string s = text_or(parsed);
        if (p->datatype == CFG_DT_STRING) {
            // Fault values are stored without encoding conversion or length check. Only the part
            // up to the first colon is cut, so "a:b:c" would leave "b:c".
            if (ctx->fault_flag) {
                size_t colon = s.find(':');
                if (colon != std::string::npos && strip_fault_prefix(name, s.c_str()))
                    s.erase(0, colon + 1);
            } else {
                if (to_message_encoding(ctx, &s) != 0 && !s.empty())
                    return ctx->error_text;
                if (p->max_length > 0 && utf8_char_count_n(text_or(text), (int64_t)strlen(text_or(text))) >
                                             p->max_length)
                    return dm_error(ctx, 1029, text_or(p->name), p->max_length);
            }
        }
        // The length includes the terminating null, so the empty string is added with length 1.
        return dmContextAdd(&cur.c, text_or(p->name), o, s.c_str(), (int32_t)s.size() + 1, ctx);
    }
    alignas(8) unsigned char value[16] = {0};
    if (cp->parse(text, value, lv.sco))
        return dm_error(ctx, 1034, text_or(p->name));
    return dmContextAdd(&cur.c, text_or(p->name), o, value, scalar_width(p->datatype), ctx);
}

const char *nested_in(Cursor &cur, const cfg_param *p, int32_t o, gdom_element *e, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    if (p->datatype == CFG_DT_QBL32) {
        int st = enter_level(p, lv);
        if (st < 0)
            return ctx->error_text;
        // Without nested parameters there is nothing to map the children to, so the field is left
        // out. There is no leave_level here because no level was entered.
        if (st == CFG_NO_PARAM)
            return nullptr;
        // An element with neither children nor attributes adds no occurrence at all. In a fault
        // the same holds for a detail element without children, even if it has attributes.
        const bool bare = !gdom_first(e) && !e->atts;
        if (bare || (ctx->fault_flag && p->xml_name && strcmp(p->xml_name, "detail") == 0 && !gdom_first(e)))
            return leave_level(p, lv);
        dm_buffer sub = {0, nullptr};
        if (const char *err = soap2buf_level(e, &sub, DMC_QBL32, nullptr, lv))
            return err;
        const char *err = nullptr;
        // A nil element is still converted, so errors in its content are reported, but its buffer
        // is not added to the outer one.
        if (xsi_nil(e))
            drosk_trace(200, "<%s> <%d>: %s attribute xsi:nil is true", "processSoap2BufElem", 200,
                        text_or(e->name));
        else
            err = dmContextAdd(&cur.c, text_or(p->name), o, sub.buffer, sub.length, ctx);
        // The nested buffer belongs to this function and is freed whether or not the add
        // succeeded, which is why the error is returned only afterwards.
        tpfree(sub.buffer);
        return err ? err : leave_level(p, lv);
    }
    if (p->datatype == CFG_DT_VIEW32) {
        if (enter_level(p, lv) != 0)
            return ctx->error_text[0] ? ctx->error_text : dm_error(ctx, 1004, text_or(p->name));
        dm_buffer sub = {0, nullptr};
        if (const char *err = soap2buf_level(e, &sub, DMC_VIEW32, text_or(p->subtype), lv))
            return err;
        const char *err = nullptr;
        // The way back of nested_out: a VIEW32 takes the structure itself, while a fielded buffer
        // takes a record holding the view's name and a pointer to the structure. The name is cut
        // to its room in the record and stays terminated.
        if (cur.c.kind == DMC_VIEW32) {
            err = dmContextAdd(&cur.c, text_or(p->name), o, sub.buffer, sub.length, ctx);
        } else if (!xsi_nil(e)) {
            alignas(8) char rec[QBL_VIEWREC_SIZE] = {0};
            snprintf(rec + QBL_VIEWREC_NAME, QBL_VIEWREC_DATA - QBL_VIEWREC_NAME, "%s", text_or(p->subtype));
            memcpy(rec + QBL_VIEWREC_DATA, &sub.buffer, sizeof sub.buffer);
            err = dmContextAdd(&cur.c, text_or(p->name), o, rec, QBL_VIEWREC_SIZE, ctx);
        }
        tpfree(sub.buffer);
        return err ? err : leave_level(p, lv);
    }
    if (cur.c.kind != DMC_RECORD)
        return dm_error(ctx, 1061, text_or(p->name));
    // The group's members are written in place, in occurrence O; an
    // outside schema's layout counts the occurrence and marks the layout.
    if (recordOutboundLayout(ctx))
        if (const char *err = dmContextAdd(&cur.c, text_or(p->name), o, nullptr, 0, ctx))
            return err;
    // The record cursor descends before the parameter cursor, and both are undone in reverse
    // below. The level between them writes through CUR into the same record, so SUB stays empty
    // and there is nothing to free.
    if (recordContextDescend(&cur.c, ctx, o) != 0)
        return ctx->error_text;
    if (enter_level(p, lv) != 0)
        return ctx->error_text[0] ? ctx->error_text : dm_error(ctx, 1004, text_or(p->name));
    dm_buffer sub = {0, nullptr};
    if (const char *err = soap2buf_level(e, &sub, DMC_RECORD, cur.c.subtype, lv, &cur.c))
        return err;
    if (const char *err = leave_level(p, lv))
        return err;
    if (recordContextAscend(&cur.c, ctx, o) != 0)
        return ctx->error_text;
    return nullptr;
}

const char *processSoap2BufElem(Cursor &cur, gdom_element *first, gdom_element *parent, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    const cfg_param *p = cfg_current_param(ctx->cfg, lv.selector);
    int32_t o = -1;
    for (gdom_element *e = first; e; e = gdom_next(e)) {
        // Parameters are passed in one direction only, so elements have to come in the configured
        // order. For parameters a and b, the elements a, a, b give occurrences 0 and 1 of a and
        // then 0 of b, while b followed by a fails with 1068 because no parameter is left for a.
        // In a fault an unknown element ends the walk without error.
        while (!p || !matches(e, p)) {
            if (cfg_next_param(ctx->cfg, lv.selector) != 0 || !(p = cfg_current_param(ctx->cfg, lv.selector))) {
                if (ctx->fault_flag)
                    return nullptr;
                return dm_error(ctx, 1068, text_or(e->name));
            }
            o = -1;
        }
        o++;
        // Outside encoded messages and faults every element needs a namespace. One without takes
        // over its parent's, and the value is written into the tree so that its own children can
        // inherit it in turn.
        if (!lv.sco->encoded_flag && !ctx->fault_flag && !has(e->nstr)) {
            if (has(parent->nstr))
                e->nstr = parent->nstr;
            else if (!dm_is_null_def(ctx->operation))
                return dm_error(ctx, 1069, text_or(e->name));
        }
        dmContextSetFieldId(&cur.c, (uint32_t)p->field_id);
        // Set for each element, because the cursor would otherwise carry the nil mark of the
        // previous value into the next add.
        cur.c.nil = 0;
        if ((p->flags & CFG_PF_NILLABLE) && xsi_nil(e))
            cur.c.nil |= 1;
        const char *err = nullptr;
        switch (p->datatype) {
        case CFG_DT_QBL32:
        case CFG_DT_VIEW32:
        case CFG_DT_GROUP:
            err = nested_in(cur, p, o, e, lv);
            break;
        case CFG_DT_MBSTRING:
            err = mbstring_in(cur, p, o, e, lv);
            break;
        case CFG_DT_XML:
            err = xml_in(cur, p, o, e, lv);
            break;
        case CFG_DT_CARRAY:
            err = carray_in(cur, p, o, e, lv);
            break;
        default:
            if ((p->flags & CFG_PF_NILLABLE) && xsi_nil(e)) {
                // a nil value is left out, or marked in an outside schema's record
                if (cur.c.kind == DMC_RECORD && recordOutboundLayout(ctx))
                    err = dmContextAdd(&cur.c, text_or(p->name), o, "", 0, ctx);
                break;
            }
            err = value_in(cur, p, o, e->text, text_or(e->name), lv);
            break;
        }
        if (err)
            return err;
    }
    return nullptr;
}

// Expects the parameter cursor on the level's first parameter, and therefore runs after the caller
// has rewound it. A first pass makes sure the required attributes are there; the second stores
// those received. It follows the next pointers and leaves the cursor where it was.
const char *processSoap2BufAttr(Cursor &cur, gdom_element *e, const Level &lv)
{
    DataMappingContext *ctx = lv.ctx;
    const cfg_param *first = cfg_current_param(ctx->cfg, lv.selector);
    for (const cfg_param *p = first; p; p = p->next) {
        if (!is_attribute(p) || p->min_occurs <= 0 || strcmp(p->xml_name, FAULT_CONTENT) == 0)
            continue;
        if (!gdom_attr(e, text_or(p->name))) {
            const char *err = dm_error(ctx, 1697, text_or(p->name));
            vnx_userlog_text(err);
            return err;
        }
    }
    for (const soap_dom_attribute *a = e->atts; a; a = a->next) {
        // A declaration is recognised by its value being the element's own namespace; without this
        // test it could be taken for data.
        if (!a->name || (a->text && e->nstr && strcasecmp(a->text, e->nstr) == 0))
            continue; // a namespace declaration
        const cfg_param *p = first;
        // Attributes are matched by local name against p->name, in any order. One that no
        // parameter describes is ignored, unlike an unknown element.
        while (p && !(is_attribute(p) && strcmp(gdom_local(a->name), text_or(p->name)) == 0))
            p = p->next;
        if (!p)
            continue;
        dmContextSetFieldId(&cur.c, (uint32_t)p->field_id);
        // Types that cannot be held in an attribute on this path. Such an attribute is logged
        // under its own catalog number and passed over, and the remaining ones are still stored.
        static const struct {
            int datatype, catalog;
        } refused[] = {{CFG_DT_QBL32, 1693}, {CFG_DT_VIEW32, 1694}, {CFG_DT_XML, 1695}, {CFG_DT_CARRAY, 1696},
                       {CFG_DT_GROUP, 1828}};
        bool skip = false;
        for (const auto &r : refused)
            if (p->datatype == r.datatype) {
                vnx_catlog(VNX_SET_DROSK, r.catalog, text_or(p->name));
                skip = true;
            }
        if (skip)
            continue;
        const char *err = nullptr;
        if (p->datatype == CFG_DT_MBSTRING) {
            if (!a->text)
                return dm_error(ctx, 1064, "the element is empty.");
            std::string text = a->text;
            if (to_message_encoding(ctx, &text) != 0)
                return ctx->error_text;
            if (text.empty())
                return dm_error(ctx, 1030, a->name);
            if (p->max_length > 0 && utf8_char_count_n(a->text, (int64_t)strlen(a->text)) > p->max_length)
                return dm_error(ctx, 1029, a->name, p->max_length);
            err = add_mbs(cur, p, 0, text, lv);
        } else {
            // An element has an attribute once at most, so the occurrence is always 0.
            err = value_in(cur, p, 0, a->text, a->name, lv);
        }
        if (err) {
            vnx_userlog("dmContextAdd error:<%s>", err);
            return err;
        }
    }
    return nullptr;
}

const char *soap2buf_level(gdom_element *e, dm_buffer *out, int kind, const char *subtype, const Level &lv,
                           const dmContext *outer)
{
    DataMappingContext *ctx = lv.ctx;
    gdom_element *first = gdom_first(e);
    // Nested levels keep the selector, so each body level with child elements is checked in its
    // turn before its content is converted.
    if (lv.selector == DM_CURSOR_BODY && first) {
        if (const char *err = runSeqValidation(e, ctx, lv.sco, lv.request, lv.op(), lv.svc(), lv.dir(),
                                               lv.is_response)) {
            vnx_userlog("runSeqValidation returns error:<%s>", err);
            return err;
        }
    }
    drosk_trace_catalog(200, 1625, "nestSoap2Buf", 200, lv.request, lv.op(), lv.svc(), lv.dir(), lv.what());
    // Leaving and entering again puts the cursor back on the level's first parameter without
    // changing the depth.
    if (cfg_leave_param(ctx->cfg, lv.selector) != 0 || cfg_enter_param(ctx->cfg, lv.selector) != 0)
        return dm_error(ctx, 1053);
    if (!first && !e->atts) {
        const cfg_param *p = cfg_current_param(ctx->cfg, lv.selector);
        // For an empty element the first parameter alone decides: if it is optional, the call
        // succeeds with no buffer made. Callers therefore have to expect a NULL buffer together
        // with a NULL error.
        if (p && p->min_occurs == 0)
            return nullptr;
        if (lv.selector == DM_CURSOR_BODY)
            vnx_userlog("Element has NULL value:<%s>", text_or(e->name));
        return dm_error(ctx, 1030, lv.selector == DM_CURSOR_BODY ? "buffer" : "header");
    }
    Cursor cur;
    if (const char *err = open_cursor(cur, kind, subtype, nullptr, 0, outer, ctx))
        return err;
    if (first) {
        if (const char *err = processSoap2BufElem(cur, first, e, lv)) {
            vnx_userlog("processSoap2BufElem return error:<%s>", err);
            return err;
        }
    }
    if (lv.sco->direction == SCO_DIR_OUTBOUND && e->atts) {
        // The walk over the elements has moved the parameter cursor forward, so it is rewound
        // before the attributes are matched from the first parameter on.
        if (cfg_leave_param(ctx->cfg, lv.selector) != 0 || cfg_enter_param(ctx->cfg, lv.selector) != 0)
            return dm_error(ctx, 1053);
        if (const char *err = processSoap2BufAttr(cur, e, lv)) {
            vnx_userlog("processSoap2BufAttr returns Error");
            return err;
        }
    }
    if (const char *err = dmContextClose(&cur.c, ctx)) {
        vnx_userlog("Error:dmContextClose return error str:<%s>", err);
        return err;
    }
    // From here the buffer belongs to the caller through OUT, and the destructor must not free it.
    cur.armed = false;
    if (outer)
        return nullptr; // the group was filled in place
    out->buffer = cur.c.buffer;
    out->length = (int32_t)cur.c.size;
    return nullptr;
}

/* The view or record a top-level cursor of KIND works on. */
const char *level_subtype(DataMappingContext *ctx, int selector, int kind)
{
    // QBL and QBL32, the kinds below this one, describe themselves and need no view or record
    // name. For the others the current parameter's definition wins over the buffer's own.
    if (kind < DMC_X_C_TYPE)
        return nullptr;
    const cfg_param *p = cfg_current_param(ctx->cfg, selector);
    const cfg_buffer_def *def = p && p->definition ? p->definition : cfg_get_buffer(ctx->cfg, ctx->buffer_kind);
    return def ? def->subtype : nullptr;
}

} // namespace

const char *nestSoap2Buf(gdom_element *element, dm_buffer *out, int cursor_kind, DataMappingContext *ctx, SCO *sco,
                         int request, int is_response, int selector)
{
    DroskFnTrace fn("nestSoap2Buf");
    if (cursor_kind < DMC_QBL || cursor_kind > DMC_RECORD) {
        std::string what = std::string("Mapping XML to ") + cursor_type_name(cursor_kind) + " buffers";
        return dm_error(ctx, 1090, what.c_str());
    }
    Level lv{ctx, sco, request, is_response, selector};
    // Emptied first, so a caller that frees out->buffer after a conversion error finds NULL. On
    // success the caller owns the buffer and releases it with tpfree.
    out->buffer = nullptr;
    out->length = 0;
    return soap2buf_level(element, out, cursor_kind, level_subtype(ctx, selector, cursor_kind), lv);
}

const char *nestBuf2Soap(const dm_buffer *in, gdom_element *parent, int cursor_kind, DataMappingContext *ctx,
                         SCO *sco, int request, int is_response, int selector)
{
    DroskFnTrace fn("nestBuf2Soap");
    if (cursor_kind < DMC_QBL || cursor_kind > DMC_RECORD) {
        std::string what = std::string("Mapping ") + cursor_type_name(cursor_kind) + " buffers to XML";
        return dm_error(ctx, 1090, what.c_str());
    }
    // IN stays the caller's. Elements written before an error remain below PARENT, so a caller
    // that gets an error text has to discard that tree.
    Level lv{ctx, sco, request, is_response, selector};
    return buf2soap_level(in, parent, cursor_kind, level_subtype(ctx, selector, cursor_kind), lv);
}

namespace {

// Set by the start-up (dm_dom_conversion_init), before the workers run.
std::atomic<int> g_conversion_rc{-1};

int conversion_ready()
{
    // Stays -1 until the start-up has stored its result, so a custom type used earlier is refused
    // instead of reaching an uninitialised library. The acquire pairs with the release in
    // dm_dom_conversion_init.
    return g_conversion_rc.load(std::memory_order_acquire);
}

void fill_info(custom_type_info *info, const cfg_buffer_def *def, DataMappingContext *ctx, SCO *sco)
{
    // Clears the fields that are not assigned below, so a plug-in does not read stack leftovers.
    memset(info, 0, sizeof *info);
    snprintf(info->type_name, sizeof info->type_name, "%s", def->type ? def->type : "");
    info->style = (ctx->fault_flag || !sco->encoded_flag) ? 1 : 0;
    // Borrowed from the definition, not copied, so the info must not outlive it.
    info->schema = &def->element_schema;
    info->encoding = WS_MSessionStrDup(sco->session, dm_message_encoding(ctx));
    info->soap = sco->soap;
}

const soap_mode ATTACHMENT_MODES = SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_MTOM;

void set_attachment_modes(struct soap *soap, bool on)
{
    // The engine keeps separate words for the current, input and output mode; all three are
    // changed together so that they agree.
    for (soap_mode *m : {&soap->mode, &soap->imode, &soap->omode})
        *m = on ? (*m | ATTACHMENT_MODES) : (*m & ~ATTACHMENT_MODES);
}

} // namespace

const char *custom_type_soap2buf(gdom_element *element, dm_buffer *out, const cfg_buffer_def *def,
                                 DataMappingContext *ctx, SCO *sco)
{
    ws_pi_impl *impl = nullptr;
    if (const char *e = find_custom(def, ctx, 0, &impl))
        return e;
    const char *ename = def->element ? def->element : "";
    XERCES_CPP_NAMESPACE::DOMDocument *doc = nullptr;
    // The readiness test comes first, so the converter is not entered before it has been set up.
    if (conversion_ready() != 0 ||
        g2x_mgdt_to_xdt(element, &doc, dm_instance_encoding(ctx), dm_message_encoding(ctx)) != 0 || !doc)
        return dm_error(ctx, 1062, ename);
    custom_type_info info;
    fill_info(&info, def, ctx, sco);
    custom_type_buffer buf = {nullptr, 0};
    // This operation reports success with a nonzero result, whereas the one from buffer to XML
    // reports it with 0. The document is released before the result is tested, so both outcomes
    // free it.
    int ok = reinterpret_cast<custom_type_to_buffer>(impl->ops[0])(doc, &buf, &info);
    g2x_release_xdoc(doc);
    if (!ok)
        return dm_error(ctx, 1063, def->custom_type);
    out->buffer = buf.buffer;
    out->length = (int32_t)buf.length;
    return nullptr;
}

const char *custom_type_buf2soap(const dm_buffer *in, gdom_element *body, const cfg_buffer_def *def,
                                 DataMappingContext *ctx, SCO *sco)
{
    ws_pi_impl *impl = nullptr;
    if (const char *e = find_custom(def, ctx, 1, &impl))
        return e;
    struct soap *soap = sco->soap;
    custom_type_info info;
    fill_info(&info, def, ctx, sco);
    const custom_type_buffer buf = {in->buffer, in->length};
    // The plug-in may add attachments; without any the reply stays plain.
    const struct soap_multipart *before = soap->mime.first;
    // Switches MIME on for the duration of the plug-in call, so that it can add attachments. The
    // modes are set again below according to what it really added.
    soap_set_mime(soap, nullptr, nullptr);
    XERCES_CPP_NAMESPACE::DOMDocument *doc = nullptr;
    int rc = reinterpret_cast<custom_type_to_xml>(impl->ops[1])(&doc, &buf, &info);
    const bool attached = soap->mime.first && soap->mime.first != before;
    // Done before the plug-in's result is examined, so that a failure does not leave MIME switched
    // on for a plain reply. Attachments that were there before keep the modes on.
    set_attachment_modes(soap, attached || before);
    if (rc != 0 || !doc) {
        g2x_release_xdoc(doc);
        return dm_error(ctx, 1063, def->custom_type);
    }
    char encoding[33] = "";
    gdom_element *tree = nullptr;
    // The -2 just marks a library that is not ready; any nonzero result leads to catalog 1062.
    rc = conversion_ready() == 0 ? g2x_mxdt_to_gdt(doc, &tree, G2X_MODE_REPLACE, encoding, sizeof encoding,
                                                   dm_instance_encoding(ctx))
                                 : -2;
    g2x_release_xdoc(doc);
    if (rc != 0 || !tree)
        return dm_error(ctx, 1062, def->element ? def->element : "");
    // The context takes charge of the tree before it is linked below the body.
    if (dm_keep_dom_node(ctx, tree) != 0)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    if (*encoding)
        dm_set_message_encoding(ctx, encoding);
    // A tree with a named root goes in whole. A root without a name only carries text, which
    // becomes the body's own.
    if (tree->name && *tree->name)
        gdom_attach(body, tree, 0);
    else if (gdom_set_text(body, gdom_text(tree)) != 0)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    return nullptr;
}

int dm_dom_conversion_init(void)
{
    static const g2x_engine engine = {gdom_new_root, gdom_from_bytes, gdom_to_bytes, gdom_release};
    // The engine's functions have to be in place before the library initialises. The result is
    // stored last, so a worker that reads 0 also sees a finished set-up.
    g2x_set_engine(&engine);
    const int rc = g2x_initialize();
    g_conversion_rc.store(rc, std::memory_order_release);
    return rc;
}
