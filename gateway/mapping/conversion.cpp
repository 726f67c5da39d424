/*
 * conversion.cpp - the conversion driver (see conversion.h).
 *
 * Encodings: the engine's text is in the instance encoding; when the
 * message encoding differs, a STRING, MBSTRING or XML value is converted
 * between the two on its way into or out of the buffer (the platform
 * service sees the client's encoding).  Converted texts come from the base
 * library's heap and are released here; what ends in the reply lives in
 * engine memory.
 */
#include "conversion.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "attachment.h"
#include "datamappinghandler.h"
#include "dmfunc.h"
#include "drosktrace.h"
#include "kestin.h"
#include "nestbuftype.h"
#include "scostore.h"
#include "validation.h"
#include "vnx_rt.h"

namespace {

// binary_in compares the namespace bound to an MTOM child with this string exactly, so the prefix
// the sender chose does not matter.
const char *const XOP_NS = "http://www.w3.org/2004/08/xop/include";

/* A heap text of the base library, released at the end of its scope. */
struct HeapText {
    // Stays null until convert or gdom_to_bytes fills it. Code that points a local text variable
    // at p must finish with it before the HeapText leaves scope, and p must never be stored in the
    // reply tree.
    char *p = nullptr;
    ~HeapText() { WS_free(p); }
};

const char *direction_name(const SCO *sco)
{
    return sco->direction == SCO_DIR_OUTBOUND ? "outbound" : "inbound";
}

const char *service(const SCO *sco)
{
    return sco->service_name ? sco->service_name : "";
}

// The direction here comes from the configured operation, whereas direction_name reads the SCO.
// With no operation the answer is false, so the length checks of the output converters then take
// their non-inbound branch.
bool inbound_operation(const DataMappingContext *ctx)
{
    return ctx->operation && ctx->operation->direction == 1;
}

/* Converts LEN bytes of TEXT from FROM to TO.  The converted length, or -1
 * with catalog 190 (arguments A, B) as the error text (and in the user log
 * when LOG). */
int64_t convert(DataMappingContext *ctx, const char *to, const char *from, const char *text, size_t len,
                HeapText *out, const char *a, const char *b, bool log)
{
    // A null text is passed as an empty string. Only a positive count is success: a result of zero
    // is treated as a failure just like a negative one, so callers can rely on at least one
    // converted byte in out->p.
    int64_t n = WS_multienc_conv(to, from, text ? text : "", len, &out->p);
    if (n > 0)
        return n;
    // The message is left in the context, which is why callers that see -1 return ctx->error_text
    // rather than a text of their own.
    dm_error(ctx, 190, a, b);
    if (log)
        vnx_catlog(VNX_SET_DROSK, 190, a, b);
    return -1;
}

// Writes the error only on failure, so the caller starts with a null error and tests the returned
// pointer. The caller owns the buffer and must tpfree it on each later error path until it is
// handed over through out->buffer.
char *new_buffer(DataMappingContext *ctx, const char *type, int64_t size, const char **error)
{
    char *buf = tpalloc(type, nullptr, size);
    if (!buf)
        *error = dm_memory_error(ctx, "conversion.cpp", __LINE__);
    return buf;
}

// A limit of zero or less means no limit, and a value exactly at the limit passes: with max_length
// 10, a measure of 10 is accepted and 11 is refused. The unit is the caller's choice, bytes or
// characters, and so is the catalog number, 1029 towards the buffer and 1035 towards SOAP.
const char *too_long(DataMappingContext *ctx, int number, const cfg_buffer_def *def, int64_t measure)
{
    if (def->max_length > 0 && measure > def->max_length)
        return dm_error(ctx, number, def->element ? def->element : "", def->max_length);
    return nullptr;
}

void trace_value(const char *fn, SCO *sco, int request, int is_response, const cfg_buffer_def *def,
                 const char *value)
{
    // The precision in the format caps the traced value at 200 bytes, which keeps large payloads
    // from flooding the trace.
    drosk_trace(200, "<%s> <%d>:<%d>:<%s>:<%s>:<%s>:<%s>:type<%s>:name<%s>:value<%.200s>", fn, 200, request,
                service(sco), service(sco), direction_name(sco), is_response ? "response" : "request",
                def->type ? def->type : "", def->element ? def->element : "", value ? value : "");
}

void trace_binary(const char *fn, SCO *sco, int request, int is_response, const cfg_buffer_def *def,
                  const void *bytes)
{
    // Traces the address instead of the content, because binary data has no terminator that a
    // string format could stop at.
    drosk_trace(200, "<%s> <%d>:<%d>:<%s>:<%s>:<%s>:<%s>:type<%s>:name<%s>:value<0x%lX>", fn, 200, request,
                service(sco), service(sco), direction_name(sco), is_response ? "response" : "request",
                def->type ? def->type : "", def->element ? def->element : "", (unsigned long)(uintptr_t)bytes);
}

/* ---------------------------------------------------------------------
 * SOAP to buffer
 * ------------------------------------------------------------------- */

// A text parameter holds character data only: the engine's DOM keeps the
// text of an element with children elsewhere, and the value would be lost.
const char *markup_in_text(gdom_element *e, DataMappingContext *ctx, const cfg_buffer_def *def)
{
    if (!gdom_first(e))
        return nullptr;
    return dm_error(ctx, 1141, def->element ? def->element : "");
}

// A value that refers to a MIME part the message's form does not let it
// read (a text, or any value of a message without MIME parts): the empty
// element would otherwise be mapped as an empty value, or refused as empty.
const char *unreadable_attachment(const gdom_element *e, DataMappingContext *ctx, const cfg_buffer_def *def,
                                const char *type)
{
    // An element with its own text is read as an inline value, even if it also has a reference
    // attribute.
    if (e->text && *e->text)
        return nullptr;
    struct soap_dom_attribute *a = gdom_attr(e, "href");
    if (!a)
        a = gdom_attr(e, "ref");
    // A reference that starts with '#' points at another element of the same SOAP document, not at
    // a MIME part, so it is not reported here.
    if (!a || !a->text || a->text[0] == '#')
        return nullptr;
    std::string what = std::string("the attachment ") + a->text;
    return dm_error(ctx, 1052, type, what.c_str(), def->element ? def->element : "");
}

// Checks, converts and measures before allocating, so no error path after the allocation has a
// buffer to free. An empty element is accepted when the encodings agree and gives a one-byte
// buffer holding just the terminator.
const char *string_in(gdom_element *e, dm_buffer *out, DataMappingContext *ctx, const cfg_buffer_def *def)
{
    if (const char *err = markup_in_text(e, ctx, def))
        return err;
    if (const char *err = unreadable_attachment(e, ctx, def, "STRING"))
        return err;
    const char *text = gdom_text(e);
    size_t len = strlen(text);
    HeapText conv;
    if (dm_encoding_differs(ctx)) {
        int64_t n = convert(ctx, dm_message_encoding(ctx), dm_instance_encoding(ctx), text, len, &conv,
                            dm_message_encoding(ctx), dm_instance_encoding(ctx), false);
        if (n < 0)
            return ctx->error_text;
        text = conv.p;
        len = (size_t)n;
    }
    // Measured after the conversion, so the limit applies to the text as it will stand in the
    // buffer.
    if (const char *err = too_long(ctx, 1029, def, utf8_char_count(ctx->operation, text, (int64_t)len)))
        return err;
    const char *err = nullptr;
    char *buf = new_buffer(ctx, "STRING", (int64_t)len + 1, &err);
    if (!buf)
        return err;
    memcpy(buf, text, len);
    buf[len] = '\0';
    out->buffer = buf;
    // The length counts the terminator: "abc" has len 3, takes a 4-byte buffer and is reported as
    // 4. string_out finds the end again with strnlen, so the extra byte does not reach the reply.
    out->length = (int32_t)len + 1;
    return nullptr;
}

// Differs from string_in in three ways: an empty element is refused, the buffer carries no
// terminator, and the buffer is tagged with its encoding. Tagging needs an allocated buffer, so
// the later error paths must free it.
const char *mbstring_in(gdom_element *e, dm_buffer *out, DataMappingContext *ctx, const cfg_buffer_def *def)
{
    if (const char *err = markup_in_text(e, ctx, def))
        return err;
    if (const char *err = unreadable_attachment(e, ctx, def, "MBSTRING"))
        return err;
    if (!e->text)
        return dm_error(ctx, 1064, "the element is empty.");
    const char *text = e->text;
    size_t len = strlen(text);
    if (len == 0)
        return dm_error(ctx, 1030, def->element ? def->element : "");
    HeapText conv;
    if (dm_encoding_differs(ctx)) {
        int64_t n = convert(ctx, dm_message_encoding(ctx), dm_instance_encoding(ctx), text, len, &conv,
                            dm_instance_encoding(ctx), dm_message_encoding(ctx), true);
        if (n < 0)
            return ctx->error_text;
        text = conv.p;
        len = (size_t)n;
    }
    const char *err = nullptr;
    char *buf = new_buffer(ctx, "MBSTRING", (int64_t)len, &err);
    if (!buf)
        return err;
    memcpy(buf, text, len);
    // When the message has no encoding of its own the text was not converted from anything else,
    // so the instance encoding describes it. The tag must match the bytes just copied, since
    // mbstring_out later picks its conversion from the tag alone.
    const char *tag = *dm_message_encoding(ctx) ? dm_message_encoding(ctx) : dm_instance_encoding(ctx);
    if (vnx_set_mbenc(buf, tag) != 0) {
        err = dm_error(ctx, 302, vnx_tperror_text(vnx_tperrno));
        tpfree(buf);
        return err;
    }
    if ((err = too_long(ctx, 1029, def, utf8_char_count(ctx->operation, text, (int64_t)len)))) {
        tpfree(buf);
        return err;
    }
    out->buffer = buf;
    out->length = (int32_t)len;
    return nullptr;
}

/* The attachment reference of E: "ref" before "href". */
const char *reference_of(const gdom_element *e)
{
    struct soap_dom_attribute *a = gdom_attr(e, "ref");
    if (!a)
        a = gdom_attr(e, "href");
    return a ? a->text : nullptr;
}

// Schema type 3 is decoded as hex and 2 as base64; any other value leaves bytes null and ends in
// error 1049, the same as undecodable text. bin->bytes is assigned only on success, so the
// caller's null stays in place after an error.
const char *decode(const char *text, dm_binary *bin, DataMappingContext *ctx, const cfg_buffer_def *def,
                   SCO *sco)
{
    unsigned char *bytes = nullptr;
    if (def->schema_type == 3)
        bytes = dm_hex_decode(text, &bin->length, sco);
    else if (def->schema_type == 2)
        bytes = dm_base64_decode(text, &bin->length, sco);
    if (!bytes)
        return dm_error(ctx, 1049, def->element ? def->element : "");
    bin->bytes = bytes;
    return nullptr;
}

// The attachment mode decides where the bytes come from: a referenced part, an Include child, or
// the element's own text. All routes meet in bin, so the length limit, the empty check and the
// copy into the typed buffer are done once for all of them.
const char *binary_in(gdom_element *e, dm_buffer *out, DataMappingContext *ctx, const cfg_buffer_def *def,
                      SCO *sco)
{
    dm_binary bin = {0, nullptr};
    const char *ename = def->element ? def->element : "";
    const char *err = nullptr;
    if (ctx->attachment_mode == DM_ATT_SWA || ctx->attachment_mode == DM_ATT_DIME) {
        // In these two modes the reference is optional. An element without one is decoded as
        // inline text by the schema type, so a message can mix attached and inline values.
        if (const char *ref = reference_of(e)) {
            if ((err = attachment_read_carray(ref, &bin, ctx, sco)))
                return err;
            if (!bin.bytes)
                return dm_error(ctx, 1049, ename);
        } else {
            if (!e->text)
                return dm_error(ctx, 1064, "the element is empty");
            if ((err = decode(e->text, &bin, ctx, def, sco)))
                return err;
        }
    } else if (ctx->attachment_mode == DM_ATT_MTOM) {
        gdom_element *inc = gdom_first(e);
        // The name test is a substring match so that "xop:Include" passes with any prefix; the
        // namespace comparison then settles that it is the XOP element. In MTOM mode inline text
        // is not accepted, unlike in the two modes above.
        if (!inc || !strstr(inc->name, "Include") || !inc->nstr || strcmp(inc->nstr, XOP_NS) != 0)
            return dm_error(ctx, 1052, "CARRAY", "MTOM", ename);
        const char *ref = reference_of(inc);
        if (!ref)
            return dm_error(ctx, 1049, ename);
        if ((err = attachment_read_carray(ref, &bin, ctx, sco)))
            return err;
        if (!bin.bytes)
            return dm_error(ctx, 1049, ename);
    } else {
        // Must come before the empty check: an element that only holds a reference has no text,
        // and would otherwise be reported as an empty value instead of an attachment this mode
        // cannot read.
        if ((err = unreadable_attachment(e, ctx, def, def->code == VNX_BT_X_OCTET ? "X_OCTET" : "CARRAY")))
            return err;
        if (!*gdom_text(e))
            return dm_error(ctx, 1030, ename);
        if ((err = decode(e->text, &bin, ctx, def, sco)))
            return err;
    }
    if ((err = too_long(ctx, 1029, def, bin.length)))
        return err;
    // Applies to attachments as well as inline text, so an empty MIME part is refused with the
    // same error as an empty element.
    if (bin.length < 1)
        return dm_error(ctx, 1030, ename);
    char *buf = new_buffer(ctx, def->code == VNX_BT_X_OCTET ? "X_OCTET" : "CARRAY", bin.length, &err);
    if (!buf)
        return err;
    memcpy(buf, bin.bytes, (size_t)bin.length);
    out->buffer = buf;
    out->length = bin.length;
    return nullptr;
}

// The value is either one child element, serialised again, or the element's character data taken
// as XML text. The buffer differs by branch: a converted text gets a new declaration and a
// terminator, an unconverted one is copied exactly as it is.
const char *xml_in(gdom_element *e, dm_buffer *out, DataMappingContext *ctx, const cfg_buffer_def *def, SCO *sco)
{
    const char *ename = def->element ? def->element : "";
    // Declared at function level because text points into it for the rest of the function,
    // including the copy into the buffer further down.
    HeapText serialised;
    const char *text;
    size_t len;
    if (gdom_element *child = gdom_first(e)) {
        // An XML document has a single root, so a second child element is an error rather than
        // being dropped.
        if (gdom_next(child))
            return dm_error(ctx, 1068, ename);
        // Changes the request's own tree in place, and must happen before the serialisation for
        // the shorter names to appear in the buffer.
        if (sco->service_def && sco->service_def->xml_qualified)
            strip_ns_prefix_dup(child);
        if (gdom_to_bytes(child, &serialised.p, &len) != 0)
            return dm_error(ctx, 1062, ename);
        text = serialised.p;
    } else {
        text = gdom_text(e);
        len = strlen(text);
        if (len == 0)
            return dm_error(ctx, 1030, ename);
    }
    const char *err = nullptr;
    char *buf;
    int64_t size;
    int64_t measure;
    if (dm_encoding_differs(ctx)) {
        size_t rest = 0;
        // An existing declaration names the encoding before conversion and would contradict the
        // converted bytes, so it is cut off here and a fresh one naming the message encoding is
        // put in front below.
        const char *body = skip_xml_decl(text, len, &rest);
        if (rest > 0 && body[rest - 1] == '\0')
            rest--;
        HeapText conv;
        int64_t n = convert(ctx, dm_message_encoding(ctx), dm_instance_encoding(ctx), body, rest, &conv,
                            dm_instance_encoding(ctx), dm_message_encoding(ctx), true);
        if (n < 0)
            return ctx->error_text;
        std::string decl = std::string("<?xml version=\"1.0\" encoding=\"") + dm_message_encoding(ctx) + "\"?>";
        // The extra byte is the terminator. A 38-byte declaration, as for UTF-8, with 100
        // converted bytes gives a size of 139, and the zero goes to index 138.
        size = (int64_t)decl.size() + n + 1;
        if (!(buf = new_buffer(ctx, "XML", size, &err)))
            return err;
        memcpy(buf, decl.data(), decl.size());
        memcpy(buf + decl.size(), conv.p, (size_t)n);
        buf[size - 1] = '\0';
        // Counts the body before conversion and without the declaration, so the text added here
        // does not use up the configured limit.
        measure = utf8_char_count(ctx->operation, body, (int64_t)rest);
    } else {
        size = (int64_t)len;
        if (!(buf = new_buffer(ctx, "XML", size, &err)))
            return err;
        memcpy(buf, text, len);
        measure = utf8_char_count(ctx->operation, text, (int64_t)len);
    }
    if ((err = too_long(ctx, 1029, def, measure))) {
        tpfree(buf);
        return err;
    }
    out->buffer = buf;
    out->length = (int32_t)size;
    return nullptr;
}

/* For QBL32 with External mapping: each child's xsi:type must name its
 * parameter's schema type. */
const char *check_xsi_types(gdom_element *e, DataMappingContext *ctx)
{
    gdom_element *c = gdom_first(e);
    // Children and parameters are walked side by side, so the check relies on the children coming
    // in the configured order. A child without an xsi:type, or with an empty one, passes but still
    // uses up its parameter. Only local names are compared: "xsd:string" against "string" is a
    // match.
    const cfg_param *p = cfg_current_param(ctx->cfg, CFG_CURSOR_BODY);
    while (c && p) {
        if (p->datatype == CFG_DT_XML) {
            c = gdom_next(c); // not checked; the parameter stays for the next child
            continue;
        }
        struct soap_dom_attribute *a = gdom_attr(c, "xsi:type");
        if (a && a->text && *a->text) {
            const char *got = gdom_local(a->text);
            const char *want = p->schema_type_name ? p->schema_type_name : "";
            if (strcmp(got, want) != 0)
                return dm_error(ctx, 1006, got, want);
        }
        c = gdom_next(c);
        if (cfg_next_param(ctx->cfg, CFG_CURSOR_BODY) != 0)
            break;
        p = cfg_current_param(ctx->cfg, CFG_CURSOR_BODY);
    }
    // The walk has moved the body cursor forward. Selecting the parameters again puts it back to
    // the start, where nestSoap2Buf needs it; without this the mapping would begin in the middle
    // of the list.
    if (cfg_select_params(ctx->cfg, ctx->buffer_kind) != 0)
        return dm_error(ctx, 1034, e->name ? e->name : "");
    return nullptr;
}

const char *structured_in(gdom_element *e, dm_buffer *out, DataMappingContext *ctx, const cfg_buffer_def *def,
                          SCO *sco, int request, int is_response)
{
    // An element without children has nothing to map and gets the same error as a failed
    // selection. The selection must precede both the type check and nestSoap2Buf, as both work
    // from the cursor it sets.
    if (!gdom_first(e) || cfg_select_params(ctx->cfg, ctx->buffer_kind) != 0)
        return dm_error(ctx, 1034, e->name ? e->name : "");
    drosk_trace(200, "<%s> <%d>:<%d>:<%s>:<%s>:<%s>:<%s>:Converting SOAP body to Varnex buffer",
                "runSoap2BufConversion", 200, request, service(sco), service(sco), direction_name(sco),
                is_response ? "response" : "request");
    // The check runs only for plain messages: with an attachment mode set, or while a fault is
    // being mapped, the children go to nestSoap2Buf unchecked.
    const bool check = def->code == VNX_BT_QBL32 && def->mapping == CFG_MAP_EXTERNAL && ctx->operation &&
                       ctx->operation->binding && ctx->operation->binding->xsi_type_check == 1 &&
                       ctx->attachment_mode == DM_ATT_NONE && !ctx->fault_flag;
    if (check)
        if (const char *err = check_xsi_types(e, ctx))
            return err;
    return nestSoap2Buf(e, out, dm_cursor_kind(def->code), ctx, sco, request, is_response, DM_CURSOR_BODY);
}

/* ---------------------------------------------------------------------
 * Buffer to SOAP
 * ------------------------------------------------------------------- */

/* Whether the buffer's actual type and subtype are the definition's. */
bool type_matches(const cfg_buffer_def *def, const char *type, const char *subtype)
{
    // The base type name must match in full. Subtypes then count only for the types listed below:
    // the view kinds compare exactly, while a RECORD compares its first 16 characters without
    // regard to case.
    const char *want = cfg_buffer_type_name(def->code);
    if (!want || strcmp(type, want) != 0)
        return false;
    switch (def->code) {
    case VNX_BT_VIEW:
    case VNX_BT_VIEW32:
    case VNX_BT_X_C_TYPE:
    case VNX_BT_X_COMMON:
        return strcmp(subtype, def->subtype ? def->subtype : "") == 0;
    case VNX_BT_RECORD:
        return strncasecmp(subtype, def->subtype ? def->subtype : "", 16) == 0;
    default:
        return true;
    }
}

const char *text_out(gdom_element *e, DataMappingContext *ctx, const char *text, size_t len)
{
    if (gdom_set_text_n(e, text, len) != 0)
        return dm_memory_error(ctx, "conversion.cpp", __LINE__);
    return nullptr;
}

const char *string_out(const dm_buffer *in, gdom_element *e, DataMappingContext *ctx, const cfg_buffer_def *def)
{
    size_t len = strnlen(in->buffer, in->length > 0 ? (size_t)in->length : 0);
    const bool inbound = inbound_operation(ctx);
    // Adding one to both sides cancels out, so this is len > max_length in 64-bit arithmetic.
    // Inbound, the limit is in bytes of the buffer before conversion; the other direction is
    // measured further down, after conversion, by utf8_char_count.
    if (inbound && def->max_length > 0 && (int64_t)len + 1 > (int64_t)def->max_length + 1)
        return dm_error(ctx, 1035, def->element ? def->element : "", def->max_length);
    const char *text = in->buffer;
    HeapText conv;
    if (dm_encoding_differs(ctx)) {
        int64_t n = convert(ctx, dm_instance_encoding(ctx), dm_message_encoding(ctx), text, len, &conv,
                            dm_message_encoding(ctx), dm_instance_encoding(ctx), false);
        if (n < 0)
            return ctx->error_text;
        text = conv.p;
        len = (size_t)n;
    } else if (!*dm_message_encoding(ctx)) {
        // Without a known message encoding the text counts as being in the instance encoding
        // already, and this is recorded in the context for the code that runs later.
        dm_set_message_encoding(ctx, dm_instance_encoding(ctx));
    }
    if (!inbound)
        if (const char *err = too_long(ctx, 1035, def, utf8_char_count(ctx->operation, text, (int64_t)len)))
            return err;
    return text_out(e, ctx, text, len);
}

const char *mbstring_out(const dm_buffer *in, gdom_element *e, DataMappingContext *ctx, const cfg_buffer_def *def)
{
    // Multibyte encodings (UTF-16 among them) hold zero bytes: the length
    // is the buffer's, not the first zero's.
    size_t len = in->length > 0 ? (size_t)in->length : 0;
    const bool inbound = inbound_operation(ctx);
    // Inbound, the limit is checked on the raw buffer length before its encoding is even read.
    // Otherwise it waits until the text is in the instance encoding, because a count of UTF-8
    // characters means nothing on UTF-16 bytes, for example.
    if (inbound)
        if (const char *err = too_long(ctx, 1035, def, (int64_t)len))
            return err;
    char enc[VNX_MBENC_MAX + 1] = "";
    if (vnx_get_mbenc(in->buffer, enc) != 0)
        return dm_error(ctx, 303, vnx_tperror_text(vnx_tperrno));
    // The buffer's own tag replaces whatever message encoding the context held, so the comparison
    // below uses enc directly.
    dm_set_message_encoding(ctx, enc);
    const char *text = in->buffer;
    HeapText conv;
    if (strcasecmp(enc, dm_instance_encoding(ctx)) != 0) {
        int64_t n = convert(ctx, dm_instance_encoding(ctx), enc, text, len, &conv, enc, dm_instance_encoding(ctx),
                            true);
        if (n < 0)
            return ctx->error_text;
        text = conv.p;
        len = (size_t)n;
    }
    if (!inbound)
        if (const char *err = too_long(ctx, 1035, def, utf8_char_count(ctx->operation, text, (int64_t)len)))
            return err;
    return text_out(e, ctx, text, len);
}

const char *binary_out(const dm_buffer *in, gdom_element *e, DataMappingContext *ctx, const cfg_buffer_def *def,
                       SCO *sco, bool *attached)
{
    if (const char *err = too_long(ctx, 1035, def, in->length))
        return err;
    dm_set_message_encoding(ctx, dm_instance_encoding(ctx));
    if (ctx->attachment_mode == DM_ATT_SWA || ctx->attachment_mode == DM_ATT_MTOM ||
        ctx->attachment_mode == DM_ATT_DIME) {
        // The copy gives the bytes engine memory, which outlives the typed buffer until the reply
        // is sent. The additional byte keeps the request above zero for an empty value.
        auto *bytes = static_cast<unsigned char *>(soap_malloc(sco->soap, (size_t)in->length + 1));
        if (!bytes)
            return dm_memory_error(ctx, "conversion.cpp", __LINE__);
        memcpy(bytes, in->buffer, (size_t)in->length);
        dm_binary bin = {in->length, bytes};
        *attached = true;
        return attachment_write_carray(e, &bin, ctx, sco);
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(in->buffer);
    char *text = nullptr;
    if (def->schema_type == 3)
        text = soap_s2hex(sco->soap, bytes, nullptr, in->length);
    else if (def->schema_type == 2)
        text = soap_s2base64(sco->soap, bytes, nullptr, in->length);
    if (!text)
        return dm_error(ctx, 1049, def->element ? def->element : "");
    // The encoded text is already in engine memory, so it is linked into the tree without another
    // copy.
    e->text = text;
    return nullptr;
}

// Parses the buffer into a tree of its own before hanging it under e, so text that is not well
// formed is refused with e untouched. The length limit is tested last, after attaching, and the
// caller then gets the error although e already has the new child.
const char *xml_out(const dm_buffer *in, gdom_element *e, DataMappingContext *ctx, const cfg_buffer_def *def,
                    SCO *sco)
{
    const char *ename = def->element ? def->element : "";
    // An XML buffer's text ends at its first zero byte.
    size_t len = strnlen(in->buffer, in->length > 0 ? (size_t)in->length : 0);
    char enc[DM_MULTIENC_TEXT_SIZE];
    detect_encoding(in->buffer, len, enc, sizeof enc);
    dm_set_message_encoding(ctx, enc);
    gdom_element *root = gdom_new_root(sco->soap);
    if (!root || dm_keep_dom_node(ctx, root) != 0)
        return dm_memory_error(ctx, "conversion.cpp", __LINE__);
    const char *text = in->buffer;
    HeapText conv;
    if (strcasecmp(enc, dm_instance_encoding(ctx)) != 0) {
        size_t rest = 0;
        // The byte order mark goes first because the declaration can only be recognised at the
        // very start of the text. Both describe the old encoding and must not reach the parser
        // along with converted bytes.
        const char *p = skip_bom(text, len, &rest);
        p = skip_xml_decl(p, rest, &rest);
        int64_t n = convert(ctx, dm_instance_encoding(ctx), enc, p, rest, &conv, dm_instance_encoding(ctx), enc,
                            true);
        if (n < 0)
            return ctx->error_text;
        text = conv.p;
        len = (size_t)n;
    } else if (len < 1) {
        return dm_error(ctx, 1030, ename);
    }
    if (gdom_from_bytes(root, text, len) != 0)
        return dm_error(ctx, 1034, ename);
    int64_t measure = utf8_char_count(ctx->operation, text, (int64_t)len);
    // Has to follow the parse, as it renames tree nodes, and the measure is taken from the text
    // beforehand, so added prefixes do not count against the limit.
    if (sco->service_def && sco->service_def->xml_qualified && def->element_schema.ns)
        qualify_element_names(sco, def, root);
    gdom_attach(e, root, 0);
    return too_long(ctx, 1035, def, measure);
}

/* A RECORD of an outside schema: its outermost group parameter is an
 * element of its own that the record's members go into. */
const char *external_record_out(const dm_buffer *in, gdom_element *e, DataMappingContext *ctx, SCO *sco,
                                int request, int is_response)
{
    const cfg_param *p = cfg_current_param(ctx->cfg, CFG_CURSOR_BODY);
    if (!p)
        return dm_error(ctx, 1074);
    // Without an outer group the members go straight into e, as for any other structured type.
    if (p->datatype != CFG_DT_GROUP)
        return nestBuf2Soap(in, e, dm_cursor_kind(VNX_BT_RECORD), ctx, sco, request, is_response, DM_CURSOR_BODY);
    const char *name = (p->xml_name && *p->xml_name) ? p->xml_name : (p->name ? p->name : "");
    const char *ns = (p->xmlns && *p->xmlns) ? p->xmlns : nullptr;
    gdom_element *group = gdom_add_child(e, ns, name);
    if (!group)
        return dm_memory_error(ctx, "conversion.cpp", __LINE__);
    vnx_userlog("cfgParam->schema.xsd.element.xmlns: %p", static_cast<const void *>(p->xmlns));
    vnx_userlog("cfgParam->schema.xsd.element.xmlns_type: %d / XMLNS_EXT: %d", p->xmlns_type, CFG_XMLNS_EXT);
    vnx_userlog("namespace set: %s", ns ? ns : "");
    // Moves the cursor down into the group so that nestBuf2Soap sees the members as its
    // parameters. Each successful enter needs the matching leave below.
    if (cfg_enter_param(ctx->cfg, CFG_CURSOR_BODY) != 0)
        return dm_error(ctx, 1075);
    const char *err =
        nestBuf2Soap(in, group, dm_cursor_kind(VNX_BT_RECORD), ctx, sco, request, is_response, DM_CURSOR_BODY);
    // The cursor is moved back even when the mapping failed, so it is not left inside the group. A
    // failure to leave is reported only if there is no earlier error, which would be the more
    // useful one.
    if (cfg_leave_param(ctx->cfg, CFG_CURSOR_BODY) != 0 && !err)
        err = dm_error(ctx, 1076);
    return err;
}

void qualify(gdom_element *e, const char *ns, const char *prefix, bool deep)
{
    // gdom_local drops any prefix already present, so "a:item" with prefix "ns" becomes "ns:item"
    // and not "ns:a:item".
    std::string name = std::string(prefix) + ":" + gdom_local(e->name);
    char *n = soap_strdup(e->soap, name.c_str());
    char *u = soap_strdup(e->soap, ns);
    // Name and namespace change together or not at all; a prefix without its namespace would make
    // the element ambiguous. Both strings are engine copies, so the tree does not depend on the
    // configuration's memory.
    if (n && u) {
        e->name = n;
        e->nstr = u;
    }
    if (deep)
        for (gdom_element *c = gdom_first(e); c; c = gdom_next(c))
            qualify(c, ns, prefix, true);
}

} // namespace

int dm_is_inline(int code)
{
    // The range test comes first because shifting a 32-bit value by a negative count or by 32 or
    // more is undefined. Codes outside 1 to 31 therefore belong to no group.
    return code > 0 && code < 32 && ((DM_INLINE_MASK >> code) & 1);
}

int dm_is_structured(int code)
{
    return code > 0 && code < 32 && ((DM_STRUCTURED_MASK >> code) & 1);
}

// Translates a buffer type code into the kind number that nestSoap2Buf and nestBuf2Soap take.
// Every type that is not structured gives 0.
int dm_cursor_kind(int code)
{
    switch (code) {
    case VNX_BT_QBL:
        return 1;
    case VNX_BT_QBL32:
        return 2;
    case VNX_BT_X_C_TYPE:
        return 3;
    case VNX_BT_X_COMMON:
        return 4;
    case VNX_BT_VIEW:
        return 5;
    case VNX_BT_VIEW32:
        return 6;
    case VNX_BT_RECORD:
        return 7;
    default:
        return 0;
    }
}

int conversion_init(void)
{
    return 0;
}

int64_t utf8_char_count_n(const char *text, int64_t length)
{
    int64_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, one per
    // character. The three bytes 61 C3 A9 ("aé") give 2, as A9 masked with C0 is 80. A null text
    // gives 0, and a zero byte ends the count early.
    for (int64_t i = 0; text && i < length && text[i]; i++)
        if (((unsigned char)text[i] & 0xC0) != 0x80)
            n++;
    return n;
}

int64_t utf8_char_count(const cfg_operation *op, const char *text, int64_t length)
{
    // For inbound operations the limits are in bytes, so the length is returned as it is and the
    // text is not looked at.
    if (op && op->direction == 1)
        return length;
    return utf8_char_count_n(text, length);
}

// Removes both the prefix and the namespace from the whole subtree. The name pointer just moves
// past the colon within the same string, so nothing is allocated; a name that ends in its colon is
// kept, as it would become empty.
void strip_ns_prefix(gdom_element *e)
{
    if (!e)
        return;
    e->nstr = nullptr;
    const char *c = e->name ? strchr(e->name, ':') : nullptr;
    if (c && c[1])
        e->name = c + 1;
    for (gdom_element *k = gdom_first(e); k; k = gdom_next(k))
        strip_ns_prefix(k);
}

// Unlike strip_ns_prefix, this keeps nstr and shortens only names that have a namespace bound. The
// namespace stays on the node while its name loses the prefix.
void strip_ns_prefix_dup(gdom_element *e)
{
    if (!e)
        return;
    const char *c = e->name ? strchr(e->name, ':') : nullptr;
    if (e->nstr && c && c[1])
        e->name = c + 1;
    for (gdom_element *k = gdom_first(e); k; k = gdom_next(k))
        strip_ns_prefix_dup(k);
}

void qualify_element_names(SCO *, const cfg_buffer_def *def, gdom_element *e)
{
    const cfg_schema_info &s = def->element_schema;
    // Both the namespace and the prefix are required, because qualify writes them as a pair; if
    // either is missing or empty, the names stay as they are.
    if (!e || !s.ns || !*s.ns || !s.prefix || !*s.prefix)
        return;
    // The root is qualified in either case, its descendants only when the schema form says so.
    // "unqualified" does not match, as the comparison starts at the first letter.
    const bool deep = s.form && strncasecmp(s.form, "qualified", 9) == 0;
    qualify(e, s.ns, s.prefix, false);
    if (deep)
        for (gdom_element *c = gdom_first(e); c; c = gdom_next(c))
            qualify(c, s.ns, s.prefix, true);
}

const char *find_param_choice_group(cfg_handle *h, const char *name)
{
    // Searches from the cursor's current parameter onwards, so earlier siblings are not found. The
    // first parameter of that name decides: the result is its choice group, or null when it has
    // none.
    for (const cfg_param *p = cfg_current_param(h, CFG_CURSOR_BODY); p && name; p = p->next)
        if (p->name && strcmp(p->name, name) == 0)
            return (p->choice && *p->choice) ? p->choice : nullptr;
    return nullptr;
}

// Returns 0 as soon as a parameter from the cursor onwards neither has this name nor belongs to
// the choice group of this name, and -1 when there is none. Callers must not read the result as a
// plain boolean, since -1 is true in C.
int has_other_param(cfg_handle *h, const char *name)
{
    for (const cfg_param *p = cfg_current_param(h, CFG_CURSOR_BODY); p && name; p = p->next) {
        const bool same_name = p->name && strcmp(p->name, name) == 0;
        const bool same_group = p->choice && strcmp(p->choice, name) == 0;
        if (!same_name && !same_group)
            return 0;
    }
    return -1;
}

const char *runSoap2BufConversion(gdom_element *e, dm_buffer *out, DataMappingContext *ctx, SCO *sco, int request,
                                  int is_response)
{
    DroskFnTrace fn("runSoap2BufConversion");
    // Cleared before anything can fail, so a caller sees an empty result after an early error.
    out->buffer = nullptr;
    out->length = 0;
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, ctx->buffer_kind);
    if (!def)
        return dm_error(ctx, 1034, e && e->name ? e->name : "");
    // A configured custom type takes precedence over the built-in conversions, whatever the buffer
    // code is. Codes that fit none of the groups below end at the same converter.
    if (def->custom_type && *def->custom_type)
        return custom_type_soap2buf(e, out, def, ctx, sco);
    const cfg_operation *op = ctx->operation;
    drosk_trace_catalog(200, 1623, request, service(sco), op && op->name ? op->name : "",
                        def->element ? def->element : "", op && op->pattern == 2 ? "oneway" : "request-response",
                        sco->encoded_flag ? "ENCODED" : "LITERAL", sco->rpc_flag ? "RPC" : "DOC");
    const char *err = nullptr;
    if (dm_is_inline(def->code)) {
        // An inline definition without a schema type carries no value: this succeeds and leaves
        // out->buffer null, so callers must expect a null buffer without an error.
        if (def->schema_type == 0)
            return nullptr;
        if (def->code == VNX_BT_STRING)
            err = string_in(e, out, ctx, def);
        else if (def->code == VNX_BT_MBSTRING)
            err = mbstring_in(e, out, ctx, def);
        else
            err = binary_in(e, out, ctx, def, sco);
        if (!err && (def->code == VNX_BT_STRING || def->code == VNX_BT_MBSTRING))
            trace_value("runSoap2BufConversion", sco, request, is_response, def, gdom_text(e));
        else if (!err)
            trace_binary("runSoap2BufConversion", sco, request, is_response, def, out->buffer);
        return err;
    }
    if (dm_is_structured(def->code))
        return structured_in(e, out, ctx, def, sco, request, is_response);
    if (def->code == VNX_BT_XML) {
        if (!(err = xml_in(e, out, ctx, def, sco)))
            trace_value("runSoap2BufConversion", sco, request, is_response, def, out->buffer);
        return err;
    }
    return custom_type_soap2buf(e, out, def, ctx, sco);
}

const char *runBuf2SoapConversion(const dm_buffer *in, gdom_element *e, DataMappingContext *ctx, SCO *sco,
                                  int request, int is_response)
{
    DroskFnTrace fn("runBuf2SoapConversion");
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, ctx->buffer_kind);
    char type[VNX_TYPE_MAX + 1] = "";
    char subtype[VNX_SUBTYPE_MAX + 1] = "";
    // tptypes supplies the real size and type of the buffer. A missing definition, argument or
    // buffer is folded into -1, so all of these share error 1054 and the code below can use def
    // and in freely.
    int64_t size = (def && in && in->buffer) ? tptypes(in->buffer, type, subtype) : -1;
    if (size < 0)
        return dm_error(ctx, 1054);
    // A length beyond the buffer's own size is never read.
    dm_buffer bounded = *in;
    // For a 4096-byte buffer, a length of -1 or 9000 becomes 4096, while 100 is kept. Since the
    // length is 32 bits wide, larger buffers are capped at INT32_MAX. The caller's dm_buffer is
    // not changed, only this copy.
    if (bounded.length < 0 || bounded.length > size)
        bounded.length = (int32_t)(size > INT32_MAX ? INT32_MAX : size);
    in = &bounded;
    if (def->custom_type && *def->custom_type)
        return custom_type_buf2soap(in, e, def, ctx, sco);
    const cfg_operation *op = ctx->operation;
    drosk_trace_catalog(200, 1624, request, service(sco), op && op->name ? op->name : "",
                        def->element ? def->element : "", op && op->pattern == 2 ? "oneway" : "request-response",
                        sco->encoded_flag ? "ENCODED" : "LITERAL", sco->rpc_flag ? "RPC" : "DOC");
    // Must stand before the type comparison: these codes are left to the custom converter and are
    // not held to the built-in type names.
    if (!dm_is_inline(def->code) && !dm_is_structured(def->code) && def->code != VNX_BT_XML)
        return custom_type_buf2soap(in, e, def, ctx, sco);
    // The whole type name decides: a 32-bit buffer read as a 16-bit one
    // (or one view as another) would be garbage.
    if (!type_matches(def, type, subtype))
        return dm_error(ctx, 1006, type, def->type ? def->type : "");
    const char *err = nullptr;
    bool attached = false;
    switch (def->code) {
    case VNX_BT_STRING:
        err = string_out(in, e, ctx, def);
        break;
    case VNX_BT_MBSTRING:
        err = mbstring_out(in, e, ctx, def);
        break;
    case VNX_BT_CARRAY:
    case VNX_BT_X_OCTET:
        err = binary_out(in, e, ctx, def, sco, &attached);
        break;
    case VNX_BT_XML:
        err = xml_out(in, e, ctx, def, sco);
        break;
    default:
        // Emptied first so that a value found after the mapping can only come from this conversion
        // and not from an earlier one on the same context.
        ctx->reply_encoding[0] = '\0';
        if (cfg_select_params(ctx->cfg, ctx->buffer_kind) != 0)
            return dm_error(ctx, 1053);
        if (def->code == VNX_BT_RECORD && def->mapping == CFG_MAP_EXTERNAL)
            err = external_record_out(in, e, ctx, sco, request, is_response);
        else
            err = nestBuf2Soap(in, e, dm_cursor_kind(def->code), ctx, sco, request, is_response, DM_CURSOR_BODY);
        if (!err) {
            // Order of preference for the message encoding: the one set during the mapping, then
            // the one configured for the buffer, then the instance's. It is set only on success.
            const char *enc = *ctx->reply_encoding ? ctx->reply_encoding : def->encoding;
            dm_set_message_encoding(ctx, (enc && *enc) ? enc : dm_instance_encoding(ctx));
        }
        break;
    }
    if (err)
        return err;
    if (def->code == VNX_BT_CARRAY || def->code == VNX_BT_X_OCTET)
        trace_binary("runBuf2SoapConversion", sco, request, is_response, def, in->buffer);
    else
        trace_value("runBuf2SoapConversion", sco, request, is_response, def, gdom_text(e));
    // Stripping clears the namespace of every node below e. With an attached value that would
    // include an xop:Include child, which a receiver recognises by its namespace, so attached
    // values are left alone.
    if (!attached && dm_is_null_def(op))
        strip_ns_prefix(e);
    return nullptr;
}
