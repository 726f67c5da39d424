/*
 * REST.cpp - the REST mapping's chart actions: the request (query string
 * or body) into the service's input buffer, the reply buffer (or the
 * error) into the reply body, and their multibyte-text helpers (see
 * REST.h and REST_mapping.h).
 */
#include "REST_mapping.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "datamappinghandler.h"
#include "dmfunc.h"
#include "drosktrace.h"
#include "handler.h"
#include "pipeline.h"
#include "record.h"
#include "reply.h"
#include "restjson.h"
#include "sco.h"
#include "textutil.h"
#include "xmlguard.h"
#include "transport/http.h"
#include "transport/multienc.h"
#include "vnx_rt.h"
#include "vnxbridge.h"

namespace {

/* Fields of the buffer a failed outbound call returns to its client. */
const qbl32_fid FAILED_STATUS = QBL32_MKID(FLD_STRING, 30002323);
const qbl32_fid FAILED_BODY = QBL32_MKID(FLD_STRING, 30002324);

// For an inbound request sco->http_method holds one of these words. On an outbound call the same
// field holds the HTTP status of the answer, which is why Rest2Vnx checks the direction before it
// reads the field either way.
enum { INBOUND_GET = 1, INBOUND_POST = 2, INBOUND_PUT = 3, INBOUND_DELETE = 4 };

/* A catalog message's text, or FALLBACK when the catalog has none. */
const char *catalog_text(int number, const char *fallback)
{
    const char *t = vnx_catalog_text(VNX_SET_DROSK, number);
    return t && *t ? t : fallback;
}

/* The cursor kind of a structured buffer-type code; 0 for the others. */
int kind_of_code(int code)
{
    // The 0 means "not structured" to the callers: map_query, map_body and Vnx2Rest use it to
    // choose between the field-by-field conversions and the raw copies.
    switch (code) {
    case VNX_BT_QBL: return DMC_QBL;
    case VNX_BT_QBL32: return DMC_QBL32;
    case VNX_BT_VIEW: return DMC_VIEW;
    case VNX_BT_VIEW32: return DMC_VIEW32;
    case VNX_BT_X_C_TYPE: return DMC_X_C_TYPE;
    case VNX_BT_X_COMMON: return DMC_X_COMMON;
    case VNX_BT_RECORD: return DMC_RECORD;
    default: return 0;
    }
}

/* The request could not be mapped: HTTP STATUS for the client. */
int http_fail(SCO *sco, int status, const char *message)
{
    // The failure travels in the SCO, not in the return value: 0 is returned here too, and
    // Rest2Vnx recognises the failure by EV_Fail, which it does not overwrite.
    SCO_set_error(sco, HTTPError, status, message, nullptr);
    sco->event = EV_Fail;
    return 0;
}

/* An internal precondition failed: the canned 500, connection closed. */
int canned_500(SCO *sco, int number, const char *a = nullptr, int line = 0)
{
    // The source line is logged only together with a file name; the other messages take the single
    // text argument, such as the name of the module whose property could not be read.
    if (a && line)
        vnx_catlog(VNX_SET_DROSK, number, a, line);
    else
        vnx_catlog(VNX_SET_DROSK, number, a ? a : "");
    if (sco->soap)
        sco->soap->keep_alive = 0;
    SCO_set_error(sco, InnerError, 1000, "The REST mapping is not set up for this request", nullptr);
    sco->event = EV_Fail;
    return 0;
}

/* The mapping context and the encodings of the SCO; false after a canned
 * 500. */
bool prepare(SCO_Holder *holder, SCO *sco, DataMappingContext **out, rest_conv *rc)
{
    // The comma expressions record the canned 500 first and then yield false, so a caller that
    // gets false has nothing left to report and must not use *out or the rest_conv.
    if (!sco->rest)
        return canned_500(sco, 1601, "REST.cpp", __LINE__), false;
    void *v = nullptr;
    if (SCO_get_property(holder, &v, DATA_MAPPING_MODULE) != 0)
        return canned_500(sco, 1600, DATA_MAPPING_MODULE), false;
    auto *dm = static_cast<DataMappingContext *>(v);
    if (!dm)
        return canned_500(sco, 1601, "REST.cpp", __LINE__), false;
    v = nullptr;
    if (SCO_get_property(holder, &v, MULTIENC_MODULE) != 0)
        return canned_500(sco, 1602, MULTIENC_MODULE), false;
    if (!v)
        return canned_500(sco, 1603, "REST.cpp", __LINE__), false;
    dm->message_encoding = static_cast<char *>(v);
    dm->cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    if (!dm->cfg)
        return canned_500(sco, 1573, "REST.cpp", __LINE__), false;
    // The context is fetched from the holder and not made here, so the operation it may still
    // carry is cleared before the REST conversions use it.
    dm->operation = nullptr;
    *out = dm;
    rc->holder = holder;
    rc->sco = sco;
    rc->dm = dm;
    void *m = nullptr;
    // The HTTP property is optional: the return code is ignored and a missing message leaves the
    // charset null, in which case query_raw falls back to the server encoding.
    SCO_get_property(holder, &m, "HTTP");
    rc->http_charset = m ? static_cast<HttpMessage *>(m)->http_charset : nullptr;
    return true;
}

HttpMessage *message_of(SCO_Holder *holder)
{
    void *m = nullptr;
    return SCO_get_property(holder, &m, "HTTP") == 0 ? static_cast<HttpMessage *>(m) : nullptr;
}

/* The body of the input chain (after the header), NUL-terminated, in a
 * base-library block; NULL with *N 0 when there is none. */
char *join_body(SCO *sco, HttpMessage *m, size_t *n)
{
    // The chain still starts with the HTTP header, so its length is skipped; without an HTTP
    // message the join starts at the first byte.
    size_t from = m ? static_cast<size_t>(m->header_length) : 0;
    char *body = multienc_join_input(sco, from, static_cast<size_t>(-1), n);
    // An empty join is freed and reported as null, so that callers need a single test for "no
    // body".
    if (body && *n == 0) {
        WS_free(body);
        return nullptr;
    }
    return body;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* A typed buffer of TYPE holding N bytes of DATA, plus a NUL when ZERO. */
char *typed_copy(const char *type, const char *data, size_t n, bool zero)
{
    // The allocation counts the NUL when one is asked for, but the caller sets the length it
    // reports itself. A null result of tpalloc is passed on, so each caller has to test for it.
    char *b = tpalloc(type, nullptr, static_cast<int64_t>(n + (zero ? 1 : 0)));
    if (b && n)
        memcpy(b, data, n);
    if (b && zero)
        b[n] = '\0';
    return b;
}

/* The failed answer of an outbound call: its status line and body. */
int failed_call(SCO *sco, HttpMessage *m)
{
    // The status line is taken from the first input chunk alone, up to its line feed or, without
    // one, to the end of the chunk. For "HTTP/1.1 404 Not Found" with CR LF the line feed is at
    // index 23, so n is 23, and dropping the CR leaves the 22 characters of the line.
    const InputChunk *head = sco->in_head;
    std::string status;
    if (head && head->length > 0) {
        const char *p = head->data + head->offset;
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(head->length)));
        size_t n = lf ? static_cast<size_t>(lf - p) : static_cast<size_t>(head->length);
        if (n > 0 && p[n - 1] == '\r')
            n--;
        status.assign(p, n);
    }
    size_t blen = 0;
    char *body = join_body(sco, m, &blen);
    int64_t size = DMC_BUFFER_START;
    char *buf = tpalloc("QBL32", nullptr, size);
    // Buffer and size go in by address because the append may replace both; request_buf and
    // request_len are therefore set only after the last append. A failed append is logged and the
    // other field is still tried.
    if (buf && dm_qbl32_append(&buf, &size, FAILED_STATUS, status.c_str(), 0) < 0)
        vnx_catlog(VNX_SET_DROSK, 1718, status.c_str());
    if (buf && dm_qbl32_append(&buf, &size, FAILED_BODY, body ? body : "", 0) < 0)
        vnx_catlog(VNX_SET_DROSK, 1719);
    WS_free(body);
    sco->request_buf = buf;
    sco->request_len = buf ? size : 0;
    // The event is EV_Fail although request_buf is filled: the client gets the failure together
    // with the buffer that describes it.
    SCO_set_error(sco, VarnexError, 1005, nullptr, nullptr);
    sco->event = EV_Fail;
    return 0;
}

const char *server_encoding()
{
    return multienc_server_encoding();
}

bool differs(const char *a, const char *b)
{
    // A null or empty first name counts as "no difference", so text of unknown encoding is taken
    // to be in the second one and is not converted. Names are compared without case: "utf-8" and
    // "UTF-8" are equal.
    return a && *a && b && strcasecmp(a, b) != 0;
}

/* TEXT converted from FROM into TO (a base-library block), or NULL. */
char *convert(const char *to, const char *from, const char *text, size_t n, int64_t *out_len)
{
    char *out = nullptr;
    // A result of zero bytes counts as a failure too, so callers that accept empty text must not
    // pass it through here. A block that was returned belongs to the caller, who releases it with
    // WS_free.
    int64_t r = WS_multienc_conv(to, from, text, n, &out);
    if (r <= 0) {
        WS_free(out);
        return nullptr;
    }
    *out_len = r;
    return out;
}

/* A query for a buffer that is not structured: the first decoded key. */
int query_raw(SCO *sco, const RestCallRecord *rec, rest_conv *rc, const char *query)
{
    // Without a "?" in the path there is no buffer at all: request_buf stays null as Rest2Vnx set
    // it, and the call still succeeds.
    if (!query)
        return 0;
    const char *cursor = query;
    std::string area_block(2 * strlen(query) + 2, '\0');
    char *area = area_block.data();
    // Only the text up to the first unescaped "=" or "&" is used. Base64 padding therefore has to
    // arrive as %3D, and a base64 "+" as %2B, since a bare plus is decoded to a blank.
    char *text = rest_query_decode(&cursor, &area);
    size_t t = strlen(text);
    char *buf = nullptr;
    int64_t len = 0;
    switch (rec->input_type) {
    case VNX_BT_CARRAY:
    case VNX_BT_X_OCTET: {
        int32_t n = 0;
        unsigned char *bytes = dm_base64_decode(text, &n, sco);
        if (!bytes)
            return http_fail(sco, 425, "The query is no base64 text");
        buf = typed_copy(rec->input_type == VNX_BT_CARRAY ? "CARRAY" : "X_OCTET", reinterpret_cast<char *>(bytes),
                         static_cast<size_t>(n), false);
        len = n;
        break;
    }
    case VNX_BT_STRING:
    case VNX_BT_XML:
        buf = typed_copy(rec->input_type == VNX_BT_STRING ? "STRING" : "XML", text, t, true);
        len = static_cast<int64_t>(t + 1);
        break;
    case VNX_BT_MBSTRING: {
        // The text is delivered in the charset the HTTP message names, and the buffer is tagged
        // with that same name below, so bytes and tag agree.
        const char *cs = rc->http_charset && *rc->http_charset ? rc->http_charset : server_encoding();
        char *conv = nullptr;
        int64_t clen = static_cast<int64_t>(t + 1);
        if (differs(cs, server_encoding())) {
            conv = convert(cs, server_encoding(), text, t, &clen);
            if (!conv) {
                vnx_catlog(VNX_SET_DROSK, 1497, cs, server_encoding());
                return http_fail(sco, 424, nullptr);
            }
        }
        // Unconverted text is copied with a NUL, which clen already counts as t + 1; converted
        // text is copied with exactly the clen bytes the conversion returned and gets no extra
        // NUL.
        buf = typed_copy("MBSTRING", conv ? conv : text, static_cast<size_t>(conv ? clen : t), !conv);
        WS_free(conv);
        len = clen;
        if (buf && vnx_set_mbenc(buf, cs) != 0) {
            vnx_catlog(VNX_SET_DROSK, 1479, vnx_tperror_text(vnx_tperrno));
            tpfree(buf);
            return http_fail(sco, 424, nullptr);
        }
        break;
    }
    default:
        return 0;
    }
    if (!buf)
        return http_fail(sco, 422, nullptr);
    sco->request_buf = buf;
    sco->request_len = len;
    return 0;
}

/* key=value pairs into a structured buffer. */
int query_structured(SCO *sco, const RestCallRecord *rec, rest_conv *rc, int kind, const char *query)
{
    // A structured buffer is refused with 423 when the service has no content type, even though
    // the query itself is decoded the same way for JSON and XML.
    if (rec->content_type == REST_CT_NONE)
        return http_fail(sco, 423, catalog_text(1498, "The request has no content type"));
    dm_buffer out = {0, nullptr};
    if (int status = convertQuery2Vnx(rc, kind, rec->subtype, query, &out))
        return http_fail(sco, status, nullptr);
    sco->request_buf = out.buffer;
    sco->request_len = out.length;
    return 0;
}

} // namespace

// Decodes one key or value and leaves the cursor on the character that ended it, so that the
// caller can tell "=" from "&" or the end. The result lies in the caller's area, NUL-terminated,
// and the area pointer moves past it for the next call. From "a%20b+c=1" it returns "a b c" with
// the cursor on "=".
char *rest_query_decode(const char **cursor, char **area)
{
    const char *s = *cursor;
    while (is_blank(*s) || *s == '=')
        s++;
    char *out = *area;
    char *w = out;
    if (*s == '"') {
        // Between quotes nothing is decoded: "%", "+", "&" and "=" are copied as they stand. A
        // missing closing quote lets the text run to the end of the query.
        for (s++; *s && *s != '"'; s++)
            *w++ = *s;
        if (*s)
            s++;
    } else {
        while (*s && *s != '&' && *s != '=') {
            int hi, lo;
            // The second digit is looked at only after the first has proved to be one, so a "%" at
            // the end of the text does not lead past it. A "%" without two hex digits falls
            // through and is copied, so "100%" stays "100%".
            if (*s == '%' && (hi = text_hex_digit(s[1])) >= 0 && (lo = text_hex_digit(s[2])) >= 0) {
                *w++ = static_cast<char>(hi * 16 + lo);
                s += 3;
            } else if (*s == '+') {
                *w++ = ' ';
                s++;
            } else if (is_blank(*s)) {
                // A literal blank is dropped, not kept; a blank in the data has to come as "+" or
                // %20.
                s++;
            } else {
                *w++ = *s++;
            }
        }
    }
    *w++ = '\0';
    *area = w;
    *cursor = s;
    return out;
}

namespace {

} // namespace

// Maps each key=value pair to the field named by the key. Returns 0, 418 when the target buffer
// cannot be opened, or 425 when a key or value does not fit it; OUT is written only on success. A
// null query is allowed and gives a buffer to which no field was added.
int convertQuery2Vnx(rest_conv *rc, int kind, const char *subtype, const char *query, dm_buffer *out)
{
    dmContext c;
    dmContextInit(&c, kind, kind >= DMC_X_C_TYPE ? subtype : nullptr, nullptr, 0);
    if (const char *err = dmContextOpen(&c, rc->dm)) {
        vnx_userlog("%s", err);
        return 418;
    }
    const char *cursor = query;
    // A decode writes no more characters than it reads, plus one NUL, and for each NUL at least
    // one character of the query is consumed, so twice the length is enough. "a=1&b=2" has 7
    // characters and needs 8 bytes of the 16.
    std::string area_block(query ? 2 * strlen(query) + 2 : 0, '\0');
    char *area = area_block.data();
    int status = 0;
    // At least two characters must remain, so a lone last one is ignored: in "a=1&b" only a is
    // mapped. "a=1&b=" still passes and gives b an empty text.
    while (!status && cursor && cursor[0] && cursor[1]) {
        char *key = rest_query_decode(&cursor, &area);
        // A key without "=" has no value to map and is skipped with its delimiter: "flag&a=1" maps
        // only a.
        if (*cursor != '=') {
            if (*cursor)
                cursor++;
            continue;
        }
        cursor++;
        char *text = rest_query_decode(&cursor, &area);
        if (*cursor)
            cursor++;
        int type = -1;
        const char *err = nullptr;
        // A record needs the member to be found by its key before the type is asked for; an error
        // here skips the type lookup and ends the loop with 425.
        if (kind == DMC_RECORD)
            err = recordContextFindMember(&c, key, rc->dm);
        if (!err)
            err = dmContextGetType(&c, key, &type, rc->dm);
        if (err) {
            vnx_catlog(VNX_SET_DROSK, 1575, key, std::string(err).c_str());
            status = 425;
        } else if (rest_add_text(rc, &c, key, type, text, 0)) {
            status = 425;
        }
    }
    // The context is closed only when each pair went in; a failed close is treated like a bad
    // pair, and both end in the release below.
    if (!status && dmContextClose(&c, rc->dm))
        status = 425;
    if (status) {
        dmContextFree(&c, rc->dm);
        return status;
    }
    // On success the context is not freed, because its buffer now belongs to the caller through
    // OUT.
    out->buffer = c.buffer;
    out->length = static_cast<int32_t>(c.size);
    return 0;
}

namespace {

// The query is what follows the first "?" of the path. Without one, a structured type still gets a
// buffer with no fields added, while the other types get no buffer.
int map_query(SCO *sco, HttpMessage *m, const RestCallRecord *rec, rest_conv *rc)
{
    const char *path = m && m->path ? m->path : "";
    const char *q = strchr(path, '?');
    const char *query = q ? q + 1 : nullptr;
    const int kind = kind_of_code(rec->input_type);
    return kind ? query_structured(sco, rec, rc, kind, query) : query_raw(sco, rec, rc, query);
}

int map_structured_body(SCO *sco, const RestCallRecord *rec, rest_conv *rc, int kind, char *body, size_t n)
{
    dm_buffer out = {0, nullptr};
    if (rec->content_type == REST_CT_JSON) {
        char why[128];
        cJSON *tree = rest_json_parse(body, n, why, sizeof why);
        if (!tree) {
            vnx_userlog("The JSON body cannot be read: %s", why);
            return http_fail(sco, 420, catalog_text(1720, "The JSON body cannot be mapped"));
        }
        // The tree can be deleted before the result is checked, since err is only tested for null
        // and its text is not read afterwards.
        const char *err = convertJSON2Vnx(rc, kind, rec->subtype, tree, &out);
        cJSON_Delete(tree);
        if (err)
            return http_fail(sco, 420, catalog_text(1720, "The JSON body cannot be mapped"));
    } else if (rec->content_type == REST_CT_XML) {
        // The bounds the SOAP road keeps (no DOCTYPE, no unknown entity,
        // bounded nesting) hold for REST bodies too.
        char why[160];
        if (xml_guard_check(body, n, multienc_input_is_utf8(rc->holder), why, sizeof why) != 0) {
            vnx_userlog("The XML body is refused: %s", why);
            return http_fail(sco, 421, catalog_text(1574, "The XML body is not well-formed"));
        }
        gdom_element *root = gdom_new_root(sco->soap);
        if (!root)
            return http_fail(sco, 421, "");
        // 421 stands for a body that could not be read as XML, 422 further down for well-formed
        // XML that does not fit the service's buffer; JSON uses 420 for both cases. The root has
        // to be released on each of these paths.
        if (gdom_from_bytes(root, body, n) != 0) {
            gdom_release(root);
            vnx_catlog(VNX_SET_DROSK, 1574, static_cast<int>(n));
            return http_fail(sco, 421, catalog_text(1574, "The XML body is not well-formed"));
        }
        const char *err = convertXML2Vnx(rc, kind, rec->subtype, root, &out);
        gdom_release(root);
        if (err)
            return http_fail(sco, 422, "");
    } else {
        return http_fail(sco, 423, catalog_text(1499, "The request has no content type"));
    }
    sco->request_buf = out.buffer;
    sco->request_len = out.length;
    return 0;
}

/* An XML body for an XML service: kept as it came, re-declared in the
 * client encoding when that is not the server's. */
int map_xml_body(SCO *sco, DataMappingContext *dm, const char *body, size_t t)
{
    // The client encoding is the message's own or, when it names none, the instance default that
    // Rest2Vnx filled in before the mapping.
    const char *client = dm_message_encoding(dm);
    if (!differs(client, server_encoding())) {
        char *buf = typed_copy("XML", body, t, false);
        if (!buf)
            return vnx_catlog(VNX_SET_DROSK, 1463), http_fail(sco, 422, nullptr);
        sco->request_buf = buf;
        sco->request_len = static_cast<int64_t>(t);
        return 0;
    }
    char decl[600];
    // The encoding name is cut at 512 characters so that the declaration fits: 33 fixed characters
    // plus 512 and the NUL make 546 of the 600 bytes. The return value dn is therefore the number
    // of bytes really written.
    int dn = snprintf(decl, sizeof decl, "<?xml version=\"1.0\" encoding=\"%.512s\"?>", client);
    const char *rest = body;
    // The declaration that came with the body is dropped, because the new one names the encoding
    // after conversion and a document may have only one. If its "?>" is missing the body is kept
    // whole.
    if (strncmp(rest, "<?xml", 5) == 0) {
        const char *end = strstr(rest, "?>");
        rest = end ? end + 2 : rest;
    }
    int64_t clen = 0;
    char *conv = convert(client, server_encoding(), rest, t - static_cast<size_t>(rest - body), &clen);
    if (!conv)
        return vnx_catlog(VNX_SET_DROSK, 1461, server_encoding(), client), http_fail(sco, 422, nullptr);
    // Here request_len includes the final NUL, unlike the unconverted copy above. With client
    // encoding ISO-8859-1 the declaration has 33 + 10 = 43 bytes, so 100 converted bytes give a
    // total of 144.
    size_t total = static_cast<size_t>(dn) + static_cast<size_t>(clen) + 1;
    char *buf = tpalloc("XML", nullptr, static_cast<int64_t>(total));
    if (!buf) {
        WS_free(conv);
        return vnx_catlog(VNX_SET_DROSK, 1462), http_fail(sco, 422, nullptr);
    }
    memcpy(buf, decl, static_cast<size_t>(dn));
    memcpy(buf + dn, conv, static_cast<size_t>(clen));
    buf[total - 1] = '\0';
    WS_free(conv);
    sco->request_buf = buf;
    sco->request_len = static_cast<int64_t>(total);
    return 0;
}

int map_mbstring_body(SCO *sco, DataMappingContext *dm, const char *body, size_t t)
{
    // A body that is empty, or starts with a NUL, is refused before the conversion, which could
    // not tell an empty result from a failure.
    if (t == 0)
        return vnx_catlog(VNX_SET_DROSK, 1474), http_fail(sco, 424, nullptr);
    const char *client = dm_message_encoding(dm);
    char *conv = nullptr;
    int64_t n = static_cast<int64_t>(t);
    if (differs(client, server_encoding())) {
        conv = convert(client, server_encoding(), body, t, &n);
        if (!conv)
            return vnx_catlog(VNX_SET_DROSK, 1475, server_encoding(), client), http_fail(sco, 424, nullptr);
    }
    char *buf = typed_copy("MBSTRING", conv ? conv : body, static_cast<size_t>(n), false);
    WS_free(conv);
    if (!buf)
        return vnx_catlog(VNX_SET_DROSK, conv ? 1476 : 1477), http_fail(sco, 424, nullptr);
    // The tag is set only when an encoding is known. On failure the buffer is freed before the SCO
    // has seen it, so request_buf does not point to freed memory.
    if (*client && vnx_set_mbenc(buf, client) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1478, vnx_tperror_text(vnx_tperrno));
        tpfree(buf);
        return http_fail(sco, 424, nullptr);
    }
    sco->request_buf = buf;
    sco->request_len = n;
    return 0;
}

int map_body(SCO *sco, HttpMessage *m, const RestCallRecord *rec, rest_conv *rc)
{
    size_t n = 0;
    char *body = join_body(sco, m, &n);
    // A request without a body is no error: the service is called with a null buffer of length 0.
    if (!body)
        return 0;
    // n is the full length and t the length up to the first NUL. The binary types and the
    // structured conversions use n, as their data may go on after a NUL; STRING, XML and MBSTRING
    // use t.
    size_t t = strnlen(body, n);
    int r = 0;
    int kind = kind_of_code(rec->input_type);
    switch (rec->input_type) {
    case VNX_BT_CARRAY:
    case VNX_BT_X_OCTET: {
        char *buf = typed_copy(rec->input_type == VNX_BT_CARRAY ? "CARRAY" : "X_OCTET", body, n, false);
        if (!buf)
            r = http_fail(sco, 422, nullptr);
        sco->request_buf = buf;
        sco->request_len = static_cast<int64_t>(n);
        break;
    }
    case VNX_BT_STRING: {
        char *buf = typed_copy("STRING", body, t, true);
        if (!buf)
            r = http_fail(sco, 422, nullptr);
        sco->request_buf = buf;
        sco->request_len = static_cast<int64_t>(t);
        break;
    }
    case VNX_BT_XML: r = map_xml_body(sco, rc->dm, body, t); break;
    case VNX_BT_MBSTRING: r = map_mbstring_body(sco, rc->dm, body, t); break;
    default:
        // A type that is neither listed above nor structured leaves the request without a buffer
        // and without an error.
        if (kind)
            r = map_structured_body(sco, rec, rc, kind, body, n);
        break;
    }
    // The body can go in each case, because the branches copy or convert what they need into a
    // typed buffer of its own.
    WS_free(body);
    return r;
}

const char *type_name(int code)
{
    // The position in the table is the buffer-type code, so a new code needs its name at the
    // matching place and a larger bound below. The names serve the trace only.
    static const char *const names[] = {"",         "CARRAY", "QBL",   "QBL32",   "STRING", "VIEW",   "VIEW32",
                                        "X_C_TYPE", "X_COMMON", "XML", "X_OCTET", "MBSTRING", "RECORD", "NULL"};
    return code >= 0 && code <= 13 ? names[code] : "";
}

const char *method_name(int word)
{
    static const char *const names[] = {"", "GET", "POST", "PUT", "DELETE"};
    // Outbound calls pass an HTTP status such as 200 here; it lies outside the table and is traced
    // as an empty name.
    return word >= 0 && word <= 4 ? names[word] : "";
}

const char *mapping_name(int content_type)
{
    return content_type == REST_CT_JSON ? "JSON" : content_type == REST_CT_XML ? "XML" : "N/A";
}

bool failed_status(int status)
{
    // Accepted are 200 to 202 and 204 to 206. The rest, redirects such as 302 and also 203, makes
    // an outbound call fail.
    return status == 203 || status < 200 || status >= 207;
}

} // namespace

// Chart action that fills request_buf and request_len from the message. It returns -1 only when
// the holder has no SCO; other failures return 0 and are told by EV_Fail and the error in the SCO.
int Rest2Vnx(SCO_Holder *holder)
{
    DroskFnTrace fn("Rest2Vnx");
    SCO *sco = holder_get_sco(holder);
    DataMappingContext *dm = nullptr;
    rest_conv rc{};
    if (!sco || !prepare(holder, sco, &dm, &rc))
        return sco ? 0 : -1;
    RestCallRecord *rec = sco->rest;
    if (!*dm_message_encoding(dm))
        dm_set_message_encoding(dm, dm_instance_encoding(dm));
    drosk_trace(100, "REST service %s invocation - Buffer type: %s/%s - Method: %s - Mapping: %s", rec->resource,
                type_name(rec->input_type), *rec->subtype ? rec->subtype : "(null)", method_name(sco->http_method),
                mapping_name(rec->content_type));
    HttpMessage *m = message_of(holder);
    // A failed outbound answer is not mapped, since its body need not have the service's format;
    // status line and body are handed over as text instead.
    if (sco->direction == SCO_DIR_OUTBOUND && failed_status(sco->http_method))
        return failed_call(sco, m);
    sco->request_buf = nullptr;
    sco->request_len = 0;
    int r = 0;
    // Inbound GET and DELETE carry their input in the URL. POST, PUT and the answers to outbound
    // calls have it in the body.
    if (sco->direction != SCO_DIR_OUTBOUND && sco->http_method != INBOUND_POST && sco->http_method != INBOUND_PUT)
        r = map_query(sco, m, rec, &rc);
    else
        r = map_body(sco, m, rec, &rc);
    if (sco->event != EV_Fail)
        sco->event = EV_OK;
    return r;
}

// Adds server-encoded text to the buffer as an MBSTRING field: converted to the client encoding,
// packed with the name of that encoding, then added. "number" is both the state and the catalog
// number of the first failure; once it is set the later steps are skipped and the common cleanup
// still runs.
int rest_text_to_mbstring(rest_conv *rc, const char *name, const char *text, int32_t occ, dmContext *c)
{
    const char *client = dm_message_encoding(rc->dm);
    char *conv = nullptr;
    int64_t n = static_cast<int64_t>(strlen(text));
    int number = 0;
    // Empty text is refused here, with a number that tells whether a conversion would have been
    // needed.
    if (n == 0)
        number = differs(client, server_encoding()) ? 1481 : 1483;
    else if (differs(client, server_encoding()) &&
             !(conv = convert(client, server_encoding(), text, static_cast<size_t>(n), &n)))
        number = 1482;
    char *packed = nullptr;
    uint32_t size = 0;
    int32_t len = -1;
    if (!number) {
        len = dm_qbl32_mbs_build(*client ? client : server_encoding(), conv ? conv : text, static_cast<uint32_t>(n),
                                 &packed, &size, 0);
        if (len < 0)
            number = 1484;
    }
    WS_free(conv);
    if (!number && dmContextAdd(c, name, occ, packed, len, rc->dm))
        number = 1485;
    // The packed value is released with free, the converted text with WS_free; the two blocks come
    // from different allocators.
    free(packed);
    if (!number)
        return 0;
    // The reason is copied first because dm_error writes its own message into the same error_text.
    std::string why = rc->dm->error_text;
    dm_error(rc->dm, number, number == 1482 ? client : text, number == 1482 ? server_encoding() : why.c_str());
    vnx_userlog("%s", rc->dm->error_text);
    dmContextFree(c, rc->dm);
    return -1;
}

// The way back: splits a packed value into encoding name and bytes and returns them as text in the
// server encoding. *TEXT is allocated from the soap context, which releases it, so the caller must
// not free it.
int rest_mbstring_to_text(rest_conv *rc, const char *value, int32_t length, char **text, dmContext *c)
{
    struct soap *soap = rc->sco->soap;
    // A single NUL byte stands for an empty value without encoding and would not split, so it is
    // answered directly.
    if (length == 1 && value[0] == '\0') {
        *text = soap_strdup(soap, "");
        return 0;
    }
    char enc[QBL_MBENC_MAX + 1];
    char *bytes = nullptr;
    uint32_t size = 0;
    int32_t n = dm_qbl32_mbs_split(value, static_cast<uint32_t>(length), enc, &bytes, &size, 0);
    int number = n < 0 ? 1486 : 0;
    const char *from = *enc ? enc : server_encoding();
    char *conv = nullptr;
    // The length starts as that of the unconverted bytes and is replaced only by a conversion.
    // Empty text skips the conversion, which would report it as failed.
    int64_t clen = n;
    if (!number && n > 0 && differs(from, server_encoding()) &&
        !(conv = convert(server_encoding(), from, bytes, static_cast<size_t>(n), &clen)))
        number = 1487;
    if (!number) {
        *text = static_cast<char *>(soap_malloc(soap, static_cast<size_t>(clen) + 1));
        if (*text) {
            memcpy(*text, conv ? conv : bytes, static_cast<size_t>(clen));
            (*text)[clen] = '\0';
        } else {
            number = conv ? 1488 : 1489;
        }
    }
    WS_free(conv);
    free(bytes);
    if (!number)
        return 0;
    dm_error(rc->dm, number, server_encoding(), from);
    vnx_userlog("%s", rc->dm->error_text);
    dmContextFree(c, rc->dm);
    return -1;
}

namespace {

/* The reply body: LENGTH bytes of TEXT, copied. */
bool set_body(SCO *sco, const char *text, size_t length)
{
    // The old body is released first, so TEXT must not point into http_out. A null TEXT just
    // clears the body and succeeds; after a failed allocation the body is empty as well.
    WS_free(sco->http_out);
    sco->http_out = nullptr;
    sco->out_len = sco->out_cap = 0;
    if (!text)
        return true;
    auto *p = static_cast<char *>(WS_malloc_any(length + 1));
    if (!p)
        return false;
    memcpy(p, text, length);
    // The NUL is a convenience for readers of the text; out_len does not count it.
    p[length] = '\0';
    sco->http_out = p;
    sco->out_len = sco->out_cap = length;
    return true;
}

/* The failure rule: an inbound reply becomes an error reply, an outbound
 * request fails. */
int reply_fail(SCO *sco, const char *why)
{
    if (sco->direction == SCO_DIR_OUTBOUND) {
        sco->event = EV_Fail;
        return 0;
    }
    SCO_set_error(sco, InnerError, 1000, why, nullptr);
    // The value 1 is the mark that Vnx2Rest looks for: it then returns early and does not reset
    // the error to 0.
    if (sco->soap)
        sco->soap->error = 1;
    return 0;
}

int reply_fail_catalog(SCO *sco, int number, const char *a = "", const char *b = "")
{
    vnx_catlog(VNX_SET_DROSK, number, a, b);
    return reply_fail(sco, catalog_text(number, "The reply cannot be mapped"));
}

const cJSON *reply_template(cfg_handle *cfg, const SCO *sco, const RestCallRecord *rec)
{
    cfg_http_service *def = cfg_find_http_service(cfg_get_http_services(cfg), rec->resource);
    if (!def)
        return nullptr;
    // An outbound request is shaped by the service's input template, an inbound reply by the reply
    // template of the method that was called. Without a matching entry the result is null and the
    // conversion runs without a template.
    if (sco->direction == SCO_DIR_OUTBOUND)
        return static_cast<const cJSON *>(def->input_template);
    static const char *const words[] = {"", "GET", "POST", "PUT", "DELETE"};
    const char *word = sco->http_method >= 1 && sco->http_method <= 4 ? words[sco->http_method] : nullptr;
    for (const cfg_http_method &e : def->methods)
        if (word && e.method && strncmp(e.method, word, strlen(word)) == 0)
            return static_cast<const cJSON *>(e.reply_template);
    return nullptr;
}

bool outbound_query(const SCO *sco, const RestCallRecord *rec)
{
    // The method is read from the call record, because http_method holds a status on outbound
    // calls.
    return sco->direction == SCO_DIR_OUTBOUND &&
           (rec->method_code == CFG_HTTP_GET || rec->method_code == CFG_HTTP_DELETE);
}

int reply_structured(SCO *sco, const RestCallRecord *rec, rest_conv *rc, int kind, const char *subtype)
{
    dm_buffer in = {static_cast<int32_t>(sco->reply_len), sco->reply_data};
    // This comes before the content type is looked at: an outbound GET or DELETE sends its fields
    // in the URL whatever the mapping is. The query string is handed on in http_out, in the place
    // of a body.
    if (outbound_query(sco, rec)) {
        char *q = convertVnx2QueryString(rc, kind, subtype, &in);
        if (!q) {
            SCO_set_error(sco, InnerError, 1003, "Error generating query string", nullptr);
            sco->event = EV_Fail;
            return 0;
        }
        bool ok = set_body(sco, q, strlen(q));
        WS_free(q);
        return ok ? 0 : reply_fail_catalog(sco, 1480);
    }
    if (rec->content_type == REST_CT_XML) {
        // Field buffers take the name from the service's definition; the other kinds pass the
        // subtype found in the reply buffer itself.
        const char *name = (kind == DMC_QBL || kind == DMC_QBL32) ? rec->subtype : subtype;
        gdom_element *root = convertVnx2XML(rc, kind, name, &in);
        if (!root)
            return reply_fail_catalog(sco, 1492);
        char *text = nullptr;
        size_t n = 0;
        int r = gdom_to_bytes(root, &text, &n);
        gdom_release(root);
        if (r != 0)
            return reply_fail_catalog(sco, 1579);
        const char *enc = *rec->encoding ? rec->encoding : "UTF-8";
        std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + enc + "\"?>\n";
        doc.append(text, n);
        WS_free(text);
        return set_body(sco, doc.data(), doc.size()) ? 0 : reply_fail_catalog(sco, 1480);
    }
    if (rec->content_type == REST_CT_JSON) {
        cJSON *tree = convertVnx2JSON(rc, kind, subtype, &in, reply_template(rc->dm->cfg, sco, rec),
                                      rec->jsonTopLevelArray == 1);
        if (!tree)
            return reply_fail(sco, rc->dm->error_text);
        // The printed text is independent of the tree but comes from cJSON's allocator, hence the
        // copy by set_body and the release with cJSON_free.
        char *text = cJSON_Print(tree);
        cJSON_Delete(tree);
        if (!text)
            return reply_fail_catalog(sco, 1480);
        bool ok = set_body(sco, text, strlen(text));
        cJSON_free(text);
        return ok ? 0 : reply_fail_catalog(sco, 1480);
    }
    // Without a content type the reply is sent with an empty body and is not an error.
    return set_body(sco, nullptr, 0) ? 0 : 0;
}

// The XML is parsed only to check that it is well-formed; the tree is thrown away and the body
// sent is the service's own bytes, up to the first NUL.
int reply_xml(SCO *sco, DataMappingContext *dm)
{
    const char *data = sco->reply_data;
    size_t n = static_cast<size_t>(sco->reply_len);
    if (sco->reply_len <= 0)
        return reply_fail_catalog(sco, 1468);
    gdom_element *root = gdom_new_root(sco->soap);
    if (!root)
        return reply_fail_catalog(sco, 1464);
    char mark[40], declared[40];
    multienc_detect(data, n, mark, declared, sizeof declared);
    // The encoding in the XML declaration wins over the one detected from the byte order mark;
    // with neither, the text is taken to be in the server encoding.
    const char *enc = *declared ? declared : *mark ? mark : "";
    int r = -1;
    if (!differs(enc, server_encoding())) {
        r = gdom_from_bytes(root, data, strnlen(data, n));
    } else {
        int64_t clen = 0;
        size_t len = strnlen(data, n);
        char *conv = convert(server_encoding(), enc, data, len, &clen);
        if (!conv) {
            gdom_release(root);
            return reply_fail_catalog(sco, 1465, server_encoding(), enc);
        }
        const char *text = conv;
        // After the conversion the declaration would still name the old encoding, so the parser is
        // given the text behind it.
        if (strncmp(text, "<?xml", 5) == 0 && strstr(text, "?>"))
            text = strstr(text, "?>") + 2;
        r = gdom_from_bytes(root, text, strlen(text));
        WS_free(conv);
        // The body goes out unconverted, so the message takes over the encoding of the reply.
        if (r == 0)
            dm_set_message_encoding(dm, enc);
    }
    gdom_release(root);
    if (r != 0) {
        vnx_catlog(VNX_SET_DROSK, 1469);
        if (sco->soap)
            sco->soap->keep_alive = 0;
        return reply_fail(sco, catalog_text(1469, "The XML reply is not well-formed"));
    }
    return set_body(sco, data, strnlen(data, n)) ? 0 : reply_fail_catalog(sco, 1480);
}

int reply_mbstring(SCO *sco)
{
    char enc[VNX_MBENC_MAX + 1] = "";
    if (vnx_get_mbenc(sco->reply_data, enc) != 0)
        return reply_fail_catalog(sco, 1470, vnx_tperror_text(vnx_tperrno));
    // Text after the first NUL is not sent, so a terminator counted in reply_len does not reach
    // the client.
    size_t n = strnlen(sco->reply_data, static_cast<size_t>(sco->reply_len));
    if (!differs(enc, server_encoding()))
        return set_body(sco, sco->reply_data, n) ? 0 : reply_fail_catalog(sco, 1473);
    int64_t clen = 0;
    char *conv = convert(server_encoding(), enc, sco->reply_data, n, &clen);
    if (!conv)
        return reply_fail_catalog(sco, 1471, enc, server_encoding());
    bool ok = set_body(sco, conv, static_cast<size_t>(clen));
    WS_free(conv);
    return ok ? 0 : reply_fail_catalog(sco, 1472);
}

/* The error reply: the error's message, or with enableRplyBuffer the
 * error buffer mapped as the reply.  true when the body is final. */
bool error_reply(SCO *sco, const RestCallRecord *rec, bool *custom)
{
    const char *msg = sco->error->message ? sco->error->message : "";
    // The message is stored first and is the final body unless enableRplyBuffer is 1. In that case
    // Vnx2Rest replaces it by the mapped error buffer, or by an empty body when there is no buffer
    // at all.
    set_body(sco, msg, strlen(msg));
    if (sco->failed_reply_data && drosk_trace_level() >= 10 && vnx_buf_type(sco->failed_reply_data) == VNX_BT_QBL32) {
        char *text = nullptr;
        size_t size = 0;
        if (FILE *f = open_memstream(&text, &size)) {
            qbl32_fprint(f, sco->failed_reply_data);
            // The stream has to be closed before the text is read, as open_memstream sets pointer
            // and size on flush or close; the text is then released with free.
            fclose(f);
            drosk_trace(10, "Error buffer of the REST service: %s", text ? text : "");
        }
        free(text);
    }
    if (rec->enableRplyBuffer != 1)
        return true;
    if (sco->failed_reply_data) {
        *custom = reply_custom_status(sco, sco->failed_reply_data) == 1;
        // The buffer moves from the failed reply to the reply, so that one pointer owns it. An
        // earlier reply is freed, except when both pointers name the same buffer.
        if (sco->reply_data && sco->reply_data != sco->failed_reply_data)
            tpfree(sco->reply_data);
        sco->reply_data = sco->failed_reply_data;
        sco->reply_len = sco->failed_reply_len;
        sco->failed_reply_data = nullptr;
        sco->failed_reply_len = 0;
    }
    return false;
}

} // namespace

int Vnx2Rest(SCO_Holder *holder)
{
    DroskFnTrace fn("Vnx2Rest");
    SCO *sco = holder_get_sco(holder);
    DataMappingContext *dm = nullptr;
    rest_conv rc{};
    if (!sco || !prepare(holder, sco, &dm, &rc))
        return sco ? 0 : -1;
    RestCallRecord *rec = sco->rest;
    bool custom = false;
    // error_reply runs first because it may put the error buffer into reply_data, which the
    // mapping below then treats like any other reply.
    bool done = sco->error && error_reply(sco, rec, &custom);
    if (!done && !sco->reply_data) {
        set_body(sco, nullptr, 0);
    } else if (!done) {
        char type[VNX_TYPE_MAX + 1] = "", subtype[VNX_SUBTYPE_MAX + 1] = "";
        if (tptypes(sco->reply_data, type, subtype) < 0) {
            vnx_catlog(VNX_SET_DROSK, 1578);
            return reply_fail(sco, "The reply is no typed buffer");
        }
        int code = buffer_type_code(type);
        int kind = kind_of_code(code);
        drosk_trace(100, "Vnx2Rest %d:%s:Data mapping Varnex to HTTP:mapping type:%s:buffer type=%s:subtype=%s",
                    holder_index(holder), rec->resource, mapping_name(rec->content_type), type,
                    *subtype ? subtype : "<NULL>");
        int r = 0;
        if (code == VNX_BT_STRING) {
            size_t n = strnlen(sco->reply_data, static_cast<size_t>(sco->reply_len));
            std::string text(sco->reply_data, n);
            // For an outbound GET or DELETE the string becomes part of the URL and is
            // percent-encoded; otherwise it is sent as it is.
            if (outbound_query(sco, rec))
                text = url_percent_encode(text);
            if (!set_body(sco, text.data(), text.size()))
                r = reply_fail_catalog(sco, 1480);
        } else if (code == VNX_BT_CARRAY || code == VNX_BT_X_OCTET) {
            // Binary data is sent in its full length, as it may contain NUL bytes.
            if (!set_body(sco, sco->reply_data, static_cast<size_t>(sco->reply_len)))
                r = reply_fail_catalog(sco, 1480);
        } else if (code == VNX_BT_XML) {
            r = reply_xml(sco, dm);
        } else if (code == VNX_BT_MBSTRING) {
            r = reply_mbstring(sco);
        } else if (kind) {
            r = reply_structured(sco, rec, &rc, kind, subtype);
        } else {
            set_body(sco, nullptr, 0);
        }
        // A failed mapping has to leave here, or the code below would clear soap->error and turn
        // the failure into a normal reply. A custom status set by error_reply is no failure and
        // goes on.
        if (sco->event == EV_Fail || (sco->soap && sco->soap->error == 1 && !custom))
            return r;
    }
    // A caller refused as unauthorised is told so (401, with the challenge).
    if (sco->soap && !custom && sco->soap->error != 401)
        sco->soap->error = 0;
    sco->event = EV_OK;
    return 0;
}

int rest_init(void)
{
    // Ties the two functions to their chart states; if the first registration fails the second is
    // not tried, and -1 tells the caller that the REST mapping is not available.
    if (handler_register("Rest2Vnx", Rest2Vnx, handler_key{ST_Rest2Vnx, HANDLER_DO, 0}) != 0 ||
        handler_register("Vnx2Rest", Vnx2Rest, handler_key{ST_Vnx2Rest, HANDLER_DO, 0}) != 0)
        return -1;
    return 0;
}
