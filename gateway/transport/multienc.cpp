/*
 * multienc.cpp - the character-set handler (see multienc.h).
 *
 * A request whose text cannot be turned into the server encoding (its
 * byte-order mark and declaration disagree, or the conversion fails) is
 * refused rather than handed to the SOAP engine as it stands: parsed as
 * the server encoding it would put corrupted values into platform buffers.
 * Names taken from a request (declaration, HTTP charset) are used only
 * when they look like encoding names, because they reappear in the reply's
 * XML declaration and Content-Type.
 *
 * The handlers run on the worker that holds the SCO; the mode is read once
 * by multienc_init on the platform thread before any worker runs.
 */
#include "multienc.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "stdsoap2.h"

#include "FSM.h"
#include "handler.h"
#include "http.h"
#include "kestin.h"
#include "sco.h"
#include "statistic.h"
#include "tembra.h"
#include "vnxserver.h"

namespace {

// The one key for everything this module keeps: the per-SCO record is stored and looked up under
// it, and start-up and clean-up register and unregister the module by it.
const char MODULE[] = "MultiEnc";

// Set once by multienc_init.
int registered_mode = -1; // -1 none, 0 UTF-8 check, 1 multi-encoding

// One byte order of UTF-16 or UTF-32. A name found in members is the specific one; compatible
// lists what may stand beside it, which adds the names that leave the byte order open.
struct Family {
    const char *members[3];
    const char *compatible[5];
};

const Family FAMILIES[] = {
    {{"UTF-16LE", "UTF16LE", "UTF16-LE"}, {"UTF-16LE", "UTF16LE", "UTF16-LE", "UTF16", "UTF-16"}},
    {{"UTF-16BE", "UTF16BE", "UTF16-BE"}, {"UTF-16BE", "UTF16BE", "UTF16-BE", "UTF16", "UTF-16"}},
    {{"UTF-32LE", "UTF32LE", "UTF32-LE"}, {"UTF-32LE", "UTF32LE", "UTF32-LE", "UTF32", "UTF-32"}},
    {{"UTF-32BE", "UTF32BE", "UTF32-BE"}, {"UTF-32BE", "UTF32BE", "UTF32-BE", "UTF32", "UTF-32"}},
};

bool is_utf8_name(const char *n)
{
    return n && (strcasecmp(n, "UTF-8") == 0 || strcasecmp(n, "UTF8") == 0);
}

// An encoding name as a client may give one: letters, digits and
// . _ : ( ) + -, at most MULTIENC_NAME_MAX characters.
bool plausible_name(const char *n)
{
    // The length limit and the character set below keep out quotes, blanks and line breaks, so an
    // accepted name can be printed between the quotes of an XML declaration. A null or empty name
    // is refused.
    if (!n || !*n || strlen(n) > MULTIENC_NAME_MAX)
        return false;
    for (const char *p = n; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // strchr would also find the terminating NUL of its list, but the loop condition ends
        // before c can be 0.
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr("._:()+-", c)))
            return false;
    }
    return true;
}

// Longer names than the record holds are cut (no character set has one).
void record(multienc_ctx *ctx, const char *name)
{
    // One byte stays reserved for the terminator. A null or empty name leaves an empty record,
    // which the reply handlers read as "nothing recorded yet".
    const size_t n = name ? strnlen(name, sizeof ctx->encoding - 1) : 0;
    if (n)
        memcpy(ctx->encoding, name, n);
    ctx->encoding[n] = '\0';
}

// Returns the SCO's record and creates it on first use, so the handlers can run without a set-up
// step. A null result means a failure that has already been logged.
multienc_ctx *module_data(SCO_Holder *holder)
{
    void *v = nullptr;
    // A nonzero result is a failed lookup; a successful one that leaves v null only means that no
    // record has been stored yet.
    if (SCO_get_property(holder, &v, MODULE) != 0) {
        vnx_catlog(VNX_SET_DROSK, 188, MODULE);
        return nullptr;
    }
    if (v)
        return static_cast<multienc_ctx *>(v);
    auto *ctx = static_cast<multienc_ctx *>(multienc_ctx_new());
    // Until the property is set the record belongs to this function, so a failed store has to free
    // it here.
    if (!ctx || SCO_set_property(holder, ctx, MODULE) != 0) {
        multienc_ctx_free(ctx);
        vnx_catlog(VNX_SET_DROSK, 300, "multienc", __LINE__);
        return nullptr;
    }
    return ctx;
}

// A request without a body whose header pieces the engine reads: it
// carries no payload to convert.
bool no_payload(SCO *sco, const HttpMessage *m)
{
    if (sco->parse_mark)
        return true;
    // All conditions must hold: a GET or DELETE that does carry a body is converted or checked
    // like any other request.
    return m && m->kind == HTTP_KIND_REQUEST && (m->method == HTTP_M_GET || m->method == HTTP_M_DELETE) &&
           m->body_length == 0;
}

} // namespace

/* What the SCO has handed to the engine less what the engine holds
 * buffered and unread. */
size_t multienc_engine_position(const SCO *sco)
{
    // For example, with in_pos 4096, buflen 4096 and bufidx 100, 3996 bytes are unread and the
    // engine stands at offset 100.
    size_t pos = sco->in_pos;
    if (sco->soap && sco->soap->buflen > sco->soap->bufidx) {
        size_t unread = sco->soap->buflen - sco->soap->bufidx;
        // Stops at 0, because the unsigned subtraction would otherwise wrap to a huge offset.
        pos = unread < pos ? pos - unread : 0;
    }
    return pos;
}

namespace {

// Moves the SCO's read position to offset POS of its chain; the engine's
// buffered input is dropped (it is read again from there).
void set_read_position(SCO *sco, size_t pos)
{
    // The walk never leaves the last chunk, so an offset past the end is cut to the end of the
    // chain. With chunks of 10 and 20 bytes, offset 12 gives the second chunk at 2, offset 10
    // gives its start, and offset 40 ends at 30.
    size_t cum = 0;
    InputChunk *c = sco->in_head;
    while (c && c->next && cum + (size_t)c->length <= pos) {
        cum += (size_t)c->length;
        c = c->next;
    }
    size_t off = pos - cum;
    if (c && off > (size_t)c->length)
        off = (size_t)c->length;
    sco->in_cursor = c;
    sco->in_cursor_off = (int32_t)off;
    sco->in_pos = cum + off;
    // Emptying the buffer keeps multienc_engine_position in step: with nothing unread it returns
    // in_pos itself. A caller that moves relative to the engine's position must therefore work
    // that position out before this call.
    if (sco->soap)
        sco->soap->bufidx = sco->soap->buflen = 0;
}

// Copies at most SIZE bytes of the input from offset FROM into OUT;
// returns how many it copied.
size_t copy_input(const SCO *sco, size_t from, char *out, size_t size)
{
    size_t o = 0, cum = 0;
    for (const InputChunk *c = sco->in_head; c && o < size; c = c->next) {
        // A chunk with a zero or negative length counts as empty, so it neither copies nor moves
        // the offset.
        size_t len = c->length > 0 ? (size_t)c->length : 0;
        if (cum + len > from) {
            // Only the chunk that contains FROM is entered part-way. With chunks of 10 and 20
            // bytes and FROM 12, the first is passed over and the second gives 18 bytes after a
            // skip of 2.
            size_t skip = cum >= from ? 0 : from - cum;
            size_t k = len - skip;
            if (k > size - o)
                k = size - o;
            // The chunk's text begins at data + offset, and length counts from there, so the
            // offset is added to the address but not taken off the length.
            memcpy(out + o, c->data + (c->offset > 0 ? c->offset : 0) + skip, k);
            o += k;
        }
        cum += len;
    }
    return o;
}

} // namespace

// Joins the input from offset FROM, at most LIMIT bytes, into a new NUL-terminated buffer that the
// caller releases with WS_free. N excludes the terminator. Null means that the allocation failed;
// input without any bytes left gives an empty string and N 0.
char *multienc_join_input(const SCO *sco, size_t from, size_t limit, size_t *n)
{
    *n = 0;
    // A first pass adds up the bytes after FROM, so that one allocation of the right size is
    // enough for the copy.
    size_t total = 0, cum = 0;
    for (InputChunk *c = sco->in_head; c; c = c->next) {
        size_t len = (size_t)c->length;
        if (cum + len > from)
            total += cum >= from ? len : cum + len - from;
        cum += len;
    }
    if (total > limit)
        total = limit;
    auto *out = static_cast<char *>(WS_malloc_any(total + 1));
    if (!out)
        return nullptr;
    size_t o = copy_input(sco, from, out, total);
    out[o] = '\0';
    *n = o;
    return out;
}

namespace {

// The first (at most) SIZE bytes of the input from offset FROM: in place
// when one chunk holds them all, else gathered into BUF.
const char *input_window(const SCO *sco, size_t from, char *buf, size_t size, size_t *n)
{
    *n = 0;
    size_t cum = 0;
    const InputChunk *c = sco->in_head;
    // Passes over the chunks that end at or before FROM; one that ends exactly there has nothing
    // to give.
    while (c && cum + (size_t)c->length <= from) {
        cum += (size_t)c->length;
        c = c->next;
    }
    // Past the end the caller still gets a valid pointer, with N left at 0.
    if (!c)
        return buf;
    size_t skip = from - cum;
    const char *first = c->data + (c->offset > 0 ? c->offset : 0) + skip;
    size_t k = (size_t)c->length - skip;
    // Empty successors are passed over, so a chunk followed only by empty ones still counts as the
    // last and needs no copying.
    const InputChunk *next = c->next;
    while (next && next->length <= 0)
        next = next->next;
    // The result points into the chain here. It is not NUL-terminated, may be read only up to N,
    // and lasts only as long as the chunk does.
    if (k >= size || !next) {
        *n = k < size ? k : size;
        return first;
    }
    *n = copy_input(sco, from, buf, size);
    return buf;
}

// Rejects the message: the catalogue text goes to the log and into the SCO's error, and the event
// is set to match the direction. It does not end the handler, so callers return a negative value
// themselves. B may be null for messages with one argument.
void refuse(SCO *sco, int catalog, const char *a, const char *b)
{
    char text[256];
    if (b)
        vnx_cattext(text, sizeof text, VNX_SET_DROSK, catalog, a, b);
    else
        vnx_cattext(text, sizeof text, VNX_SET_DROSK, catalog, a);
    vnx_catlog(VNX_SET_DROSK, catalog, a, b ? b : "");
    SCO_set_error(sco, SOAPError, 140, text, nullptr);
    sco->event = sco->direction == SCO_DIR_OUTBOUND ? EV_Fail : EV_SOAPErr;
}

// Notes an HTTP charset that disagrees with the text. This is only logged: the mark or declaration
// inside the text takes precedence and the request goes on.
void log_194(const char *charset, const char *name)
{
    vnx_catlog(VNX_SET_DROSK, 194, charset, name);
}

} // namespace

// Never returns null: an absent or empty setting means UTF-8. The result may also be the word
// "keepSame", which is no encoding, so the converting handlers test for it before they convert.
const char *multienc_server_encoding(void)
{
    if (srv_instance && srv_instance->encoding && *srv_instance->encoding)
        return srv_instance->encoding;
    return "UTF-8";
}

// The zero fill matters: an empty encoding string is how the handlers tell that nothing has been
// recorded.
void *multienc_ctx_new(void)
{
    auto *ctx = static_cast<multienc_ctx *>(WS_malloc_any(sizeof(multienc_ctx)));
    if (ctx)
        memset(ctx, 0, sizeof *ctx);
    return ctx;
}

void multienc_ctx_free(void *ctx)
{
    WS_free(ctx);
}

// Returns 0 when B may label text known to be A, else -2, also for a null argument. The order of
// the arguments counts: A "UTF-16LE" with B "UTF-16" gives 0, but the reverse gives -2, since
// "UTF-16" is not a member of any family. Names outside the UTF group agree only when equal,
// ignoring case.
int encoding_compatible(const char *a, const char *b)
{
    if (!a || !b)
        return -2;
    if (strcasecmp(a, b) == 0)
        return 0;
    if (strncasecmp(a, "UTF", 3) != 0 || strncasecmp(b, "UTF", 3) != 0)
        return -2;
    for (const Family &f : FAMILIES) {
        bool member = false;
        for (const char *m : f.members)
            member = member || strcasecmp(a, m) == 0;
        if (!member)
            continue;
        for (const char *c : f.compatible)
            if (strcasecmp(b, c) == 0)
                return 0;
        return -2;
    }
    return -2;
}

// Returns the length of the byte-order mark (0, 2, 3 or 4) and writes the encoding it stands for
// and the declared one into MARK and DECLARED, each SIZE bytes long. What is not found is left as
// an empty string. TEXT need not be NUL-terminated.
int multienc_detect(const char *text, size_t length, char *mark, char *declared, size_t size)
{
    if (mark && size)
        mark[0] = '\0';
    if (declared && size)
        declared[0] = '\0';
    if (!text)
        return 0;
    const auto *u = reinterpret_cast<const unsigned char *>(text);
    const char *name = nullptr;
    int mark_len = 0;
    // The four-byte little-endian mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so it has
    // to be tested before it; otherwise UTF-32LE text would be taken for UTF-16LE.
    if (length >= 4 && u[0] == 0 && u[1] == 0 && u[2] == 0xFE && u[3] == 0xFF)
        name = "UTF-32BE", mark_len = 4;
    else if (length >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        name = "UTF-8", mark_len = 3;
    else if (length >= 2 && u[0] == 0xFE && u[1] == 0xFF)
        name = "UTF-16BE", mark_len = 2;
    else if (length >= 4 && u[0] == 0xFF && u[1] == 0xFE && u[2] == 0 && u[3] == 0)
        name = "UTF-32LE", mark_len = 4;
    else if (length >= 2 && u[0] == 0xFF && u[1] == 0xFE)
        name = "UTF-16LE", mark_len = 2;
    if (name && mark && size)
        snprintf(mark, size, "%s", name);
    const char *t = text + mark_len;
    size_t n = length - (size_t)mark_len;
    // The declaration is compared as single bytes, so UTF-16 or UTF-32 text does not match here
    // and yields only its mark.
    if (n < 5 || memcmp(t, "<?xml", 5) != 0 || !declared || !size)
        return mark_len;
    // Only inside the declaration: "<?xml" ... "?>".
    size_t end = 5;
    while (end + 1 < n && !(t[end] == '?' && t[end + 1] == '>'))
        end++;
    // A declaration that does not end within the given bytes counts as absent.
    if (end + 1 >= n)
        return mark_len;
    // The bound keeps the eight-byte compare inside the declaration, and the blank required in
    // front stops a match in the middle of a longer word. In <?xml version="1.0"
    // encoding="UTF-8"?> the match is at 20, the opening quote at 29, the closing one at 35, and
    // five bytes are copied.
    for (size_t i = 5; i + 8 <= end; i++) {
        if (memcmp(t + i, "encoding", 8) != 0 || !(t[i - 1] == ' ' || t[i - 1] == '\t' || t[i - 1] == '\r' ||
                                                   t[i - 1] == '\n'))
            continue;
        size_t j = i + 8;
        while (j < end && (t[j] == ' ' || t[j] == '\t'))
            j++;
        if (j >= end || t[j] != '=')
            continue;
        j++;
        while (j < end && (t[j] == ' ' || t[j] == '\t'))
            j++;
        if (j >= end || (t[j] != '"' && t[j] != '\''))
            return mark_len;
        char q = t[j];
        const char *v = t + j + 1;
        // The value must close with the same kind of quote that opened it.
        const char *close = static_cast<const char *>(memchr(v, q, (size_t)(t + end - v)));
        if (!close)
            return mark_len; // no matching quote inside the declaration
        size_t vn = (size_t)(close - v);
        // A long value is cut to fit. The callers' buffers are larger than MULTIENC_NAME_MAX, so a
        // cut name is still too long for plausible_name and cannot pass as a shorter one.
        if (vn >= size)
            vn = size - 1;
        memcpy(declared, v, vn);
        declared[vn] = '\0';
        return mark_len;
    }
    return mark_len;
}

// Hands out the mark and declared names as strings allocated from the session, or null where there
// is none. TEXT must be the input at the engine's current position, because a UTF-8 mark is
// stepped over relative to that position.
void detect_payload_encoding(SCO *sco, const char *text, size_t length, char **mark, char **declared)
{
    if (mark)
        *mark = nullptr;
    if (declared)
        *declared = nullptr;
    if (!sco || !sco->session)
        return;
    char m[MULTIENC_NAME_MAX + 32], d[MULTIENC_NAME_MAX + 32];
    int mark_len = multienc_detect(text, length, m, d, sizeof m);
    if (mark && m[0])
        *mark = WS_MSessionStrDup(sco->session, m);
    if (declared && d[0])
        *declared = WS_MSessionStrDup(sco->session, d);
    if (mark_len == 3 && strcmp(m, "UTF-8") == 0)
        set_read_position(sco, multienc_engine_position(sco) + 3);
}

/* ---------------------------------------------------------------------
 * The entry handlers
 * ------------------------------------------------------------------- */

int multienc_recv_convert(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    multienc_ctx *ctx = module_data(holder);
    if (!ctx)
        return -1;
    HttpMessage *msg = http_message_of(holder);
    if (no_payload(sco, msg))
        return 0;
    size_t n = 0;
    size_t from = multienc_engine_position(sco);
    // The largest size_t means no limit: conversion needs the whole remaining text in one piece.
    char *text = multienc_join_input(sco, from, (size_t)-1, &n);
    if (!text) {
        vnx_catlog(VNX_SET_DROSK, 300, "multienc", __LINE__);
        return -1;
    }
    if (n == 0) {
        WS_free(text);
        return -1;
    }
    char mark[MULTIENC_NAME_MAX + 32], declared[MULTIENC_NAME_MAX + 32];
    int mark_len = multienc_detect(text, n, mark, declared, sizeof mark);
    // A charset that does not look like an encoding name is treated as if the client had sent
    // none.
    const char *charset = msg && plausible_name(msg->http_charset) ? msg->http_charset : nullptr;
    const char *decl = plausible_name(declared) ? declared : nullptr;
    const char *server = multienc_server_encoding();
    // The order of trust is mark, declaration, HTTP charset, server encoding. Only a mark and a
    // declaration that contradict each other refuse the request.
    if (mark[0] && decl) {
        if (encoding_compatible(mark, decl) != 0) {
            WS_free(text);
            refuse(sco, 190, decl, server);
            return -1;
        }
        record(ctx, mark);
        if (charset && strcasecmp(charset, mark) != 0)
            log_194(charset, decl);
    } else if (mark[0]) {
        record(ctx, mark);
        if (charset && encoding_compatible(mark, charset) != 0)
            log_194(charset, mark);
    } else if (decl) {
        record(ctx, decl);
        if (charset && encoding_compatible(decl, charset) != 0)
            log_194(charset, decl);
    } else {
        record(ctx, charset ? charset : server);
    }
    // Needed for the path without conversion, where the engine reads the original chain and should
    // start after the mark. If the text is converted, the chain and the position are replaced
    // below.
    if (mark_len == 3 && strcmp(mark, "UTF-8") == 0)
        set_read_position(sco, from + 3);
    if (strcasecmp(server, "keepSame") == 0 || strcasecmp(server, ctx->encoding) == 0) {
        WS_free(text);
        return 0;
    }
    char *out = nullptr;
    // The target encoding comes first, then the source; multienc_send_convert passes the two the
    // other way round.
    int64_t m = WS_multienc_conv(server, ctx->encoding, text, n, &out);
    WS_free(text);
    InputChunk *piece = m > 0 ? static_cast<InputChunk *>(WS_malloc_any(sizeof(InputChunk))) : nullptr;
    // An empty or failed conversion leaves piece null, and a result above 0x7FFFFFFF would not fit
    // the chunk's 32-bit length. Both refuse the request while the original input chain is still
    // in place.
    if (!piece || m > 0x7FFFFFFF) {
        WS_free(out);
        WS_free(piece);
        refuse(sco, 190, ctx->encoding, server);
        return -2;
    }
    const auto *u = reinterpret_cast<const unsigned char *>(out);
    piece->prev = piece->next = nullptr;
    piece->data = out;
    // A UTF-8 mark in the converted text is hidden through the offset: 103 bytes that begin with
    // one become offset 3 and length 100. The test for more than 3 bytes keeps the chunk from
    // becoming empty.
    piece->offset = (m > 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) ? 3 : 0;
    piece->length = (int32_t)m - piece->offset;
    piece->owns = 1;
    // The old chain can go now, since the conversion worked on a joined copy. The new chunk starts
    // at the former engine position, so all read positions restart at 0 and the engine's buffer is
    // emptied with them.
    SCO_free_input_chain(sco);
    sco->in_head = sco->in_tail = piece;
    sco->in_total = (size_t)piece->length;
    sco->in_cursor = piece;
    sco->in_cursor_off = 0;
    sco->in_pos = 0;
    if (sco->soap)
        sco->soap->bufidx = sco->soap->buflen = 0;
    // The chain now holds text in the server encoding, and multienc_input_is_utf8 and the reply
    // handlers go by this record.
    record(ctx, server);
    return 0;
}

// Chooses the reply's encoding and gives the engine a matching XML declaration. It must run before
// multienc_send_convert, which converts the body to the encoding recorded here.
int multienc_reply_decl(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || sco->parse_mark)
        return sco ? 0 : -1;
    multienc_ctx *ctx = module_data(holder);
    if (!ctx)
        return -1;
    if (!ctx->encoding[0])
        record(ctx, multienc_server_encoding());
    HttpMessage *msg = http_message_of(holder);
    if (srv_instance && (srv_instance->flags & CFG_IF_SERVICE_ENCODING)) {
        // With service encodings switched on, the request's charset replaces the record first, and
        // an encoding configured for the reply buffer then overrides it.
        if (msg && plausible_name(msg->http_charset))
            record(ctx, msg->http_charset);
        auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
        const cfg_buffer_def *def = cfg ? cfg_get_buffer(cfg, CFG_BUF_REPLY) : nullptr;
        if (!def) {
            vnx_catlog(VNX_SET_DROSK, 1054);
            return -1;
        }
        if (def->encoding && *def->encoding) {
            record(ctx, def->encoding);
            if (msg) {
                // The message holds its own copy of the charset, so the old string is released
                // before the new one is stored.
                WS_free(msg->http_charset);
                msg->http_charset = WS_strdup(def->encoding);
            }
        }
    }
    if (!sco->soap)
        return -1;
    // The fixed text takes 34 characters and the terminator one, so 45 leaves ten bytes to spare.
    // For "UTF-8" the size is 50 and 40 are used.
    size_t size = strlen(ctx->encoding) + 45;
    auto *decl = static_cast<char *>(WS_MSessionAllocAny(sco->session, size));
    if (!decl) {
        vnx_catlog(VNX_SET_DROSK, 300, "multienc", __LINE__);
        return -1;
    }
    snprintf(decl, size, "<?xml version=\"1.0\" encoding=\"%s\"?>\n", ctx->encoding);
    // The engine keeps only the pointer, so the text comes from the session's memory and is not
    // released here.
    sco->soap->prolog = decl;
    return 0;
}

int multienc_send_convert(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    // A reply made outside the SOAP road (a download, a canned answer) is
    // complete as it stands.
    if (!sco->http_out || sco->out_len == 0 || sco->parse_mark)
        return 0;
    void *v = nullptr;
    // Reads the record directly instead of through module_data: an empty one created at this point
    // could not say which encoding the declaration promised.
    auto *ctx = SCO_get_property(holder, &v, MODULE) == 0 ? static_cast<multienc_ctx *>(v) : nullptr;
    if (!ctx || !ctx->encoding[0]) {
        vnx_catlog(VNX_SET_DROSK, 188, MODULE);
        return -1;
    }
    const char *server = multienc_server_encoding();
    int rc = 0;
    if (strcasecmp(server, "keepSame") != 0 && strcasecmp(server, ctx->encoding) != 0) {
        char *out = nullptr;
        int64_t n = WS_multienc_conv(ctx->encoding, server, sco->http_out, sco->out_len, &out);
        if (n > 0) {
            SCO_set_net_buffer(holder, out, (size_t)n);
        } else {
            WS_free(out);
            vnx_catlog(VNX_SET_DROSK, 190, server, ctx->encoding);
            if (sco->soap)
                sco->soap->prolog = nullptr;
            record(ctx, server); // the body stays in it, and the label says so
            rc = -1;
        }
    }
    // http_response_header takes the Content-Type charset from this field, so it must be updated
    // before the header is built. After a failed conversion it names the server encoding.
    if (HttpMessage *msg = http_message_of(holder)) {
        WS_free(msg->http_charset);
        msg->http_charset = WS_strdup(ctx->encoding);
    }
    return rc;
}

int multienc_input_is_utf8(SCO_Holder *holder)
{
    // The record is consulted only in multi-encoding mode; in the other modes the answer is 1
    // regardless of the SCO.
    if (registered_mode != 1)
        return 1;
    void *v = nullptr;
    auto *ctx = SCO_get_property(holder, &v, MODULE) == 0 ? static_cast<multienc_ctx *>(v) : nullptr;
    const char *recorded = ctx && ctx->encoding[0] ? ctx->encoding : multienc_server_encoding();
    return is_utf8_name(recorded) ? 1 : 0;
}

// Never returns null, so callers can measure the result directly. The request's charset is
// repeated only in multi-encoding mode, and then the result is the caller's own pointer, not a
// copy.
const char *multienc_reply_charset(const char *request_charset)
{
    if (registered_mode == 1 && request_charset && *request_charset)
        return request_charset;
    return "utf-8";
}

// Checks the labels only: mark, declaration and HTTP charset must each name UTF-8 or be absent.
// Nothing is converted, and the input chain stays as it is apart from stepping over a UTF-8 mark.
int multienc_check_utf8(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    HttpMessage *msg = http_message_of(holder);
    if (no_payload(sco, msg) || !sco->in_head)
        return 0;
    size_t n = 0;
    size_t from = multienc_engine_position(sco);
    // The mark and the declaration are at the very start of the text.
    char window[1024];
    const char *text = input_window(sco, from, window, sizeof window, &n);
    char mark[MULTIENC_NAME_MAX + 32], declared[MULTIENC_NAME_MAX + 32];
    int mark_len = multienc_detect(text, n, mark, declared, sizeof mark);
    if (mark_len == 3 && strcmp(mark, "UTF-8") == 0)
        set_read_position(sco, from + 3);
    if (mark[0] && !is_utf8_name(mark)) {
        refuse(sco, 1070, mark, nullptr);
        return -1;
    }
    // The declared name is compared as it stands, without plausible_name, so an odd name is
    // refused too.
    if (declared[0] && !is_utf8_name(declared)) {
        refuse(sco, 1070, declared, nullptr);
        return -1;
    }
    if (msg && msg->http_charset && *msg->http_charset && !is_utf8_name(msg->http_charset)) {
        refuse(sco, 1071, msg->http_charset, nullptr);
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Start-up
 * ------------------------------------------------------------------- */

int multienc_init(void)
{
    if (module_register(MODULE, multienc_ctx_new, multienc_ctx_free) != 0)
        return -1;
    const bool multi = srv_instance && (srv_instance->flags & CFG_IF_MULTI_ENCODING);
    if (multi) {
        // The mode is set before the handlers are registered, because multienc_cleanup decides by
        // it which ones to remove.
        registered_mode = 1;
        // The three run at different states: input is converted on entry to dispatch, the
        // declaration is chosen before the SOAP header is packed, and the finished body is
        // converted on entry to HTTP packing. The first failed registration ends start-up.
        if (handler_register("multienc_recv_convert", multienc_recv_convert, handler_key{ST_HTTPDispatch, HANDLER_ENTRY, 0}) != 0 ||
            handler_register("multienc_reply_decl", multienc_reply_decl, handler_key{ST_PackSOAPHeader, HANDLER_ENTRY, 0}) != 0 ||
            handler_register("multienc_send_convert", multienc_send_convert, handler_key{ST_PackHTTP, HANDLER_ENTRY, 0}) != 0)
            return -1;
    } else if (!ws_monitoring_off()) {
        registered_mode = 0;
        if (handler_register("multienc_check_utf8", multienc_check_utf8, handler_key{ST_HTTPDispatch, HANDLER_ENTRY, 0}) != 0)
            return -1;
    }
    return 0;
}

// Mirrors multienc_init: the keys must be the same as those used there, and the module is
// unregistered after its handlers. With mode -1 there are no handlers to remove.
void multienc_cleanup(void)
{
    if (registered_mode == 1) {
        handler_unregister("multienc_recv_convert", handler_key{ST_HTTPDispatch, HANDLER_ENTRY, 0});
        handler_unregister("multienc_reply_decl", handler_key{ST_PackSOAPHeader, HANDLER_ENTRY, 0});
        handler_unregister("multienc_send_convert", handler_key{ST_PackHTTP, HANDLER_ENTRY, 0});
    } else if (registered_mode == 0) {
        handler_unregister("multienc_check_utf8", handler_key{ST_HTTPDispatch, HANDLER_ENTRY, 0});
    }
    registered_mode = -1;
    module_unregister(MODULE);
}
