/*
 * http.cpp - the HTTP module's start-up, message records, reception
 * (Receive) and parsing (ParseHTTP) (see http.h).
 *
 * The parser works on the message alone (http_parse_step), so that tests
 * and the fuzz target drive exactly what the do handlers drive.  Bytes are
 * never copied once received: pieces point into the receive buffers.  A
 * buffer that pieces point into is never grown again (growing may move
 * it); when more must be read after such a buffer, its unparsed tail moves
 * into a fresh one and the old block goes to a zero-length owning piece.
 *
 * Framing is strict where a lenient reading would let a front proxy and
 * this gateway see different message boundaries: conflicting or invalid
 * lengths, a length beside a transfer coding, a coding other than chunked,
 * header names that are not tokens, and a chunk's data not followed by
 * CR LF are all refused.  Every size is bounded before anything is
 * allocated for it.  Bytes after a complete message (a pipelined request)
 * are kept for the connection's next message.
 *
 * Everything here runs on the worker that holds the SCO; the start-up on
 * the platform thread before any worker runs.
 */
#include "http.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "stdsoap2.h"

#include "FSM.h"
#include "drosktrace.h"
#include "handler.h"
#include "kestin.h"
#include "sco.h"
#include "tembra.h"
#include "textutil.h"
#include "vnxmisc.h"
#include "vnxserver.h"
#include "webserver.h"

namespace {

const char MODULE[] = "HTTP";

// How long the whole header of a message may take to arrive, counted from
// its first byte: a client that trickles header bytes cannot keep a
// connection (and its SCO) for ever by renewing the receive time stamp.
int64_t header_deadline_ms()
{
    return (int64_t)net_timeout_seconds * 1000;
}

int64_t clock_ms()
{
    ws_time t;
    cached_clock(&t);
    return t.sec * 1000 + t.ms;
}

void stamp(SCO *sco)
{
    ws_time t;
    cached_clock(&t);
    sco->created_sec = t.sec;
    sco->created_ms = t.ms;
}

// Finds CR LF in BUF[from, end): its index, or -1.
int32_t find_crlf(const char *buf, int32_t from, int32_t end)
{
    const char *p = buf + from;
    const char *last = buf + end - 1; // a CR here has no byte after it
    while (p < last) {
        p = static_cast<const char *>(memchr(p, '\r', (size_t)(last - p)));
        if (!p)
            return -1;
        if (p[1] == '\n')
            return (int32_t)(p - buf);
        p++;
    }
    return -1;
}

// A line feed without its carriage return in what is held and not parsed:
// the line it ends can never be read as a line of the header or of a trailer.
bool bare_line_feed(const HttpMessage *m)
{
    return m->recv_buf && m->parse_offset < m->received &&
           memchr(m->recv_buf + m->parse_offset, '\n', (size_t)(m->received - m->parse_offset));
}

bool all_digits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

char *heap_copy(const char *s, size_t n)
{
    auto *p = static_cast<char *>(WS_malloc_any(n + 1));
    if (!p)
        return nullptr;
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

void log_invalid(const char *format, const char *text, size_t n)
{
    char shown[256];
    size_t k = n < sizeof shown - 1 ? n : sizeof shown - 1;
    memcpy(shown, text, k);
    shown[k] = '\0';
    for (size_t i = 0; i < k; i++)
        if ((unsigned char)shown[i] < 32)
            shown[i] = '?'; // a log line stays one line
    char line[256];
    if (snprintf(line, sizeof line, format, shown) < 0) // a long text is cut
        return;
    vnx_catlog(VNX_SET_DROSK, 100, line);
}

InputChunk *new_piece(char *data, int32_t offset, int32_t length, int owns)
{
    auto *c = static_cast<InputChunk *>(WS_malloc_any(sizeof(InputChunk)));
    if (!c)
        return nullptr;
    c->prev = c->next = nullptr;
    c->data = data;
    c->offset = offset;
    c->length = length;
    c->owns = owns;
    return c;
}

bool retire_shared_buffer(HttpMessage *m);

// The receive buffer's ownership went to a piece (or it was freed).
void reset_buffer(HttpMessage *m)
{
    m->recv_buf = nullptr;
    m->received = 0;
    m->parse_offset = 0;
    m->recv_cap = 0;
}

// A count-mode buffer starts this small and doubles as bytes arrive, up to
// the count: a declared length is a promise, not memory to hand out
// before the bytes are there.
const int32_t COUNT_FIRST = 16384;

int32_t count_capacity(int64_t need, int32_t wanted)
{
    int64_t cap = COUNT_FIRST;
    while (cap < need)
        cap *= 2;
    return (int32_t)(cap < (int64_t)wanted + 1 ? cap : (int64_t)wanted + 1);
}

// A receive buffer for a count of SIZE bytes, with room for HAVE of them
// now (count mode), or false.
bool new_count_buffer(HttpMessage *m, int32_t size, int32_t have = 0)
{
    int32_t cap = count_capacity((int64_t)have + 1, size);
    auto *b = static_cast<char *>(WS_malloc_any((size_t)cap));
    if (!b)
        return false;
    m->recv_buf = b;
    m->recv_cap = cap;
    m->received = 0;
    m->parse_offset = 0;
    return true;
}

// Room in the count-mode buffer for N more bytes (never past the count).
bool count_room(HttpMessage *m, int32_t n)
{
    if (!m->recv_buf)
        return new_count_buffer(m, m->wanted, n);
    int64_t need = (int64_t)m->received + n + 1;
    if (need <= m->recv_cap)
        return true;
    int32_t cap = count_capacity(need, m->wanted);
    void *p = WS_realloc_any(m->recv_buf, (size_t)cap);
    if (!p)
        return false;
    m->recv_buf = static_cast<char *>(p);
    m->recv_cap = cap;
    return true;
}

} // namespace

const char HTTP_CORS_REPLY[] = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Headers: Content-type, Content-Type\r\n"
                               "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n"
                               "<html><Body><B>Test</B></Body></html>";

/* ---------------------------------------------------------------------
 * Message records
 * ------------------------------------------------------------------- */

namespace {

// What a message holds for one request only.
void msg_release(HttpMessage *m)
{
    WS_free(m->recv_buf);
    WS_free(m->request_line);
    WS_free(m->surplus);
    WS_free(m->http_charset);
    WS_free(m->reply_headers);
    input_chunks_free(m->head_first);
    input_chunks_free(m->body_first);
}

// A fresh message, keeping M's header table and the blocks a next message
// fills again.
void msg_clear(HttpMessage *m)
{
    hash_table *headers = m->headers;
    char *path_block = m->path_block;
    int32_t path_cap = m->path_cap;
    char *endpoint_block = m->endpoint_block;
    int32_t endpoint_cap = m->endpoint_cap;
    memset(static_cast<void *>(m), 0, sizeof *m);
    m->headers = headers;
    m->path_block = path_block;
    m->path_cap = path_cap;
    m->endpoint_block = endpoint_block;
    m->endpoint_cap = endpoint_cap;
    m->content_length = -1;
    m->wanted = -1;
}

void msg_destroy(HttpMessage *m)
{
    msg_release(m);
    WS_free(m->path_block);
    WS_free(m->endpoint_block);
    char *fields = m->headers->block;
    hash_destroy(m->headers, nullptr); // the values live in their entries
    WS_free(fields);
    WS_free(m);
}

// The block a message's header fields are stored in: room for the fields
// of nearly every request; those of a larger header are allocated one by
// one beyond it.
const size_t FIELD_BLOCK = 512;

// A worker frees a request's message and makes the next request's at once
// (the property table is renewed in place): each thread keeps the last
// message it freed, header table emptied, for the next one it makes.
struct SpareMessage {
    HttpMessage *m = nullptr;
    ~SpareMessage()
    {
        if (m)
            msg_destroy(m);
    }
};
thread_local SpareMessage spare;

// The header table of M stores its fields in a block of its own, made with
// the first fields it takes (without memory, each field is allocated
// alone).
void fields_block(HttpMessage *m)
{
    if (m->headers->block || m->headers->count != 0)
        return;
    auto *b = static_cast<char *>(WS_malloc_any(FIELD_BLOCK));
    if (b && hash_use_block(m->headers, b, FIELD_BLOCK) != 0)
        WS_free(b);
}

// Room for a path of N bytes and its NUL in the message's path block.
bool path_room(HttpMessage *m, size_t n)
{
    if ((size_t)m->path_cap > n)
        return true;
    // Room for the usual targets at once, so that later requests fit.
    size_t cap = n + 1 > 64 ? n + 1 : 64;
    auto *b = static_cast<char *>(WS_malloc_any(cap));
    if (!b)
        return false;
    WS_free(m->path_block);
    m->path_block = b;
    m->path_cap = (int32_t)cap;
    return true;
}

} // namespace

void *http_msg_new(void)
{
    if (HttpMessage *m = spare.m) {
        spare.m = nullptr;
        return m;
    }
    auto *m = static_cast<HttpMessage *>(WS_malloc_any(sizeof(HttpMessage)));
    if (!m)
        return nullptr;
    memset(static_cast<void *>(m), 0, sizeof *m);
    // A request carries a handful of fields, and the table is emptied
    // for every request: few buckets to clear.
    m->headers = hash_create(16, 0);
    if (!m->headers) {
        WS_free(m);
        return nullptr;
    }
    msg_clear(m);
    return m;
}

void http_msg_free(void *p)
{
    auto *m = static_cast<HttpMessage *>(p);
    if (!m)
        return;
    if (spare.m) {
        msg_destroy(m);
        return;
    }
    msg_release(m);
    hash_clear(m->headers, nullptr);
    msg_clear(m);
    spare.m = m;
}

char *http_msg_endpoint_block(HttpMessage *m, size_t n)
{
    if (n > HTTP_MAX_ENDPOINT)
        return nullptr;
    if ((size_t)m->endpoint_cap > n)
        return m->endpoint_block;
    size_t cap = n + 1 > 128 ? n + 1 : 128;
    void *b = WS_realloc_any(m->endpoint_block, cap); // the text so far stays
    if (!b)
        return nullptr;
    m->endpoint_block = static_cast<char *>(b);
    m->endpoint_cap = (int32_t)cap;
    if (m->endpoint)
        m->endpoint = m->endpoint_block;
    return m->endpoint_block;
}

namespace {

// Whether the N bytes at S are LOWER (lower-case) in any case.
bool same_name(const char *s, const char *lower, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// Which of the fields the gateway reads itself NAME (N bytes, any case)
// is: HTTP_H_*, or -1.
int known_header(const char *name, size_t n)
{
    static const struct {
        const char *name;
        size_t n;
        int id;
    } fields[] = {
        {"host", 4, HTTP_H_HOST},
        {"cookie", 6, HTTP_H_COOKIE},
        {"expect", 6, HTTP_H_EXPECT},
        {"location", 8, HTTP_H_LOCATION},
        {"soapaction", 10, HTTP_H_SOAPACTION},
        {"connection", 10, HTTP_H_CONNECTION},
        {"content-type", 12, HTTP_H_CONTENT_TYPE},
        {"authorization", 13, HTTP_H_AUTHORIZATION},
        {"vnx-csrf-token", 14, HTTP_H_CSRF_TOKEN},
        {"content-length", 14, HTTP_H_CONTENT_LENGTH},
        {"transfer-encoding", 17, HTTP_H_TRANSFER_ENCODING},
    };
    for (const auto &f : fields)
        if (f.n == n && same_name(name, f.name, n))
            return f.id;
    return -1;
}

} // namespace

const char *http_header(const HttpMessage *msg, const char *name)
{
    if (!msg || !msg->headers || !name)
        return nullptr;
    int k = known_header(name, strlen(name));
    if (k >= 0)
        return msg->known[k];
    return static_cast<const char *>(hash_find_nocase(msg->headers, name));
}

int add_body_string(HttpMessage *m, char *data, int32_t offset, int32_t length, int owns)
{
    if (!m || !data || offset < 0 || length < 0)
        return -1;
    InputChunk *c = new_piece(data, offset, length, owns);
    if (!c)
        return -1;
    append_to_list(&m->body_first, &m->body_last, c);
    m->total_length += length;
    m->body_length += length;
    drosk_trace(200, "add_body_string %d", length);
    return 0;
}

int add_header_string(HttpMessage *m, char *data, int32_t offset, int32_t length, int owns)
{
    if (!m || !data || offset < 0 || length < 0)
        return -1;
    InputChunk *c = new_piece(data, offset, length, owns);
    if (!c)
        return -1;
    append_to_list(&m->head_first, &m->head_last, c);
    m->total_length += length;
    m->header_length += length;
    return 0;
}

/* ---------------------------------------------------------------------
 * Taking bytes in (the receive step's side of the buffer)
 * ------------------------------------------------------------------- */

long http_msg_take_bytes(HttpMessage *m, const char *bytes, long n)
{
    if (!m || !bytes || n < 0)
        return -1;
    if (n == 0)
        return 0;
    if (m->wanted >= 0) {
        long room = (long)m->wanted - m->received;
        if (room <= 0)
            return 0;
        long k = n < room ? n : room;
        if (!count_room(m, (int32_t)k))
            return -1;
        memcpy(m->recv_buf + m->received, bytes, (size_t)k);
        m->received += (int32_t)k;
        m->recv_buf[m->received] = '\0';
        return k;
    }
    if (m->buf_shared && !retire_shared_buffer(m))
        return -1;
    long taken = n;
    // Line mode: a fresh message drops the empty lines a client may send
    // between requests.
    const bool fresh = m->kind == HTTP_KIND_NONE && !m->head_first && !m->header_complete;
    if (fresh && m->received == 1 && m->recv_buf[0] == '\r' && bytes[0] == '\n') {
        m->received = 0;
        bytes++;
        n--;
    }
    if (fresh && m->received == 0) {
        while (n >= 2 && bytes[0] == '\r' && bytes[1] == '\n') {
            bytes += 2;
            n -= 2;
        }
        if (n == 0)
            return taken;
    }
    if ((int64_t)m->received + n + 1 > 0x7FFFFFFF)
        return -1;
    int32_t need = m->received + (int32_t)n + 1;
    if (need > m->recv_cap) {
        int32_t cap = m->recv_cap > 0 ? m->recv_cap : HTTP_RECV_CHUNK + 1;
        while (cap < need)
            cap = cap > 0x3FFFFFFF ? need : cap * 2;
        void *p = m->recv_buf ? WS_realloc_any(m->recv_buf, (size_t)cap) : WS_malloc_any((size_t)cap);
        if (!p)
            return -1;
        m->recv_buf = static_cast<char *>(p);
        m->recv_cap = cap;
    }
    memcpy(m->recv_buf + m->received, bytes, (size_t)n);
    m->received += (int32_t)n;
    m->recv_buf[m->received] = '\0';
    return taken;
}

int http_msg_sniff(const HttpMessage *m)
{
    if (!m || !m->recv_buf || m->received == 0)
        return 0;
    // A lone CR may begin the empty line a client sends between requests.
    if (m->received == 1 && m->recv_buf[0] == '\r' && m->kind == HTTP_KIND_NONE && !m->head_first)
        return 0;
    return http_method_code(m->recv_buf, m->received);
}

int http_msg_ready(HttpMessage *m)
{
    if (!m || !m->recv_buf)
        return 0;
    if (m->wanted >= 0)
        return m->received >= m->wanted ? 1 : 0;
    if (m->header_complete)
        return 1;
    // Each byte is searched once: a line arriving in tiny pieces must not
    // cost a scan of everything held per piece.  Any line feed will do: a
    // bare one is the parser's to refuse, at once rather than at the
    // time-out.
    int32_t from = m->scanned > m->parse_offset ? m->scanned : m->parse_offset;
    if (from < m->received && memchr(m->recv_buf + from, '\n', (size_t)(m->received - from)))
        return 1;
    m->scanned = m->received;
    return 0;
}

/* ---------------------------------------------------------------------
 * Start line and header fields
 * ------------------------------------------------------------------- */

int parse_start_line(HttpMessage *m)
{
    if (!m || !m->recv_buf)
        return -1;
    int32_t end = find_crlf(m->recv_buf, m->parse_offset, m->received);
    if (end < 0)
        return 1;
    const char *line = m->recv_buf + m->parse_offset;
    size_t len = (size_t)(end - m->parse_offset);
    m->parse_offset = end + 2;
    m->header_bytes += (int32_t)len + 2;
    if (memchr(line, '\0', len) || memchr(line, '\n', len)) {
        log_invalid("Invalid HTTP start line %s", line, strnlen(line, len));
        return 3;
    }
    // Three tokens at the first two blanks; a missing blank leaves the
    // later tokens empty.
    const char *b1 = static_cast<const char *>(memchr(line, ' ', len));
    const char *t1 = line;
    size_t n1 = b1 ? (size_t)(b1 - line) : len;
    const char *t2 = b1 ? b1 + 1 : line + len;
    size_t rest = (size_t)(line + len - t2);
    const char *b2 = static_cast<const char *>(memchr(t2, ' ', rest));
    size_t n2 = b2 ? (size_t)(b2 - t2) : rest;
    const char *t3 = b2 ? b2 + 1 : line + len;
    size_t n3 = (size_t)(line + len - t3);

    if (n1 == 8 && memcmp(t1, "HTTP/1.", 7) == 0) {
        m->kind = HTTP_KIND_RESPONSE;
        if (t1[7] == '0') {
            m->version = HTTP_V_10;
            m->keep_alive = 0;
        } else if (t1[7] == '1') {
            m->version = HTTP_V_11;
            m->keep_alive = 1;
        } else {
            log_invalid("Invalid HTTP Version %s", t1, n1);
            return 3;
        }
        if (n2 != 3 || !all_digits(t2, 3)) {
            m->status = 0;
            for (size_t i = 0; i < n2 && i < 3 && t2[i] >= '0' && t2[i] <= '9'; i++)
                m->status = m->status * 10 + (t2[i] - '0');
            log_invalid("Invalid HTTP Status Code %s", t2, n2);
            return 3;
        }
        m->status = (t2[0] - '0') * 100 + (t2[1] - '0') * 10 + (t2[2] - '0');
        return 0;
    }
    m->kind = HTTP_KIND_REQUEST;
    static const struct {
        const char *word;
        int code;
    } methods[] = {{"POST", HTTP_M_POST}, {"GET", HTTP_M_GET}, {"DELETE", HTTP_M_DELETE},
                   {"PUT", HTTP_M_PUT}, {"OPTIONS", HTTP_M_OPTIONS}};
    m->method = 0;
    for (const auto &e : methods)
        if (strlen(e.word) == n1 && memcmp(t1, e.word, n1) == 0)
            m->method = e.code;
    if (!m->method) {
        log_invalid("Unsupport HTTP Method %s", t1, n1);
        return 3;
    }
    if (!path_room(m, n2))
        return -1;
    memcpy(m->path_block, t2, n2);
    m->path_block[n2] = '\0';
    m->path = m->path_block;
    if (n3 == 8 && memcmp(t3, "HTTP/1.", 7) == 0) {
        if (t3[7] == '0') {
            m->version = HTTP_V_10;
        } else if (t3[7] == '1') {
            m->version = HTTP_V_11;
        } else {
            log_invalid("Invalid HTTP Version %s", t3, n3);
            return 3;
        }
    }
    return 0;
}

namespace {

// Records the framing fields as each line is read, so that a repeated
// Content-Length or Transfer-Encoding is seen even though the header table
// keeps only the first value.
void note_framing_field(HttpMessage *m, int field, const char *value, size_t vlen)
{
    if (field == HTTP_H_CONTENT_LENGTH) {
        int64_t v;
        if (vlen == 0) {
            v = 0;
        } else if (!all_digits(value, vlen)) {
            log_invalid("Invalid Content-Length %s", value, vlen);
            v = -2;
        } else {
            v = 0;
            for (size_t i = 0; i < vlen && v <= INT64_MAX / 100; i++)
                v = v * 10 + (value[i] - '0');
            if (vlen > 18)
                v = INT64_MAX; // beyond any limit; the exact value does not matter
        }
        if (m->content_length_lines++ == 0)
            m->declared_length = v;
        else if (m->declared_length != v)
            m->framing_conflict = 1;
        return;
    }
    if (field == HTTP_H_TRANSFER_ENCODING) {
        bool chunked = vlen == 7 && memcmp(value, "chunked", 7) == 0;
        if (m->transfer_encoding_lines++ == 0)
            m->chunked = chunked ? 1 : 0;
        else if ((m->chunked != 0) != chunked)
            m->framing_conflict = 1;
        if (!chunked)
            m->unknown_coding = 1;
    }
}

// The charset of a Content-Type VALUE in the form nearly every client
// sends: a media type alone, or with one "charset=" parameter of a bare
// token.  True with the charset (*N bytes, 0 for none) in *CS; false for
// any other form, which the engine's own parameter reading takes.
bool plain_charset(const char *value, const char **cs, size_t *n)
{
    *cs = nullptr;
    *n = 0;
    const char *semi = value;
    while (*semi && *semi != ';' && *semi != '=' && *semi != '"')
        semi++;
    if (!*semi)
        return true;
    if (*semi != ';')
        return false;
    const char *p = semi + 1;
    while (*p == ' ' || *p == '\t')
        p++;
    if (strncmp(p, "charset=", 8) != 0)
        return false;
    p += 8;
    size_t k = 0;
    while (p[k] && text_is_token_char((unsigned char)p[k]))
        k++;
    if (k == 0 || p[k] != '\0')
        return false;
    *cs = p;
    *n = k;
    return true;
}

} // namespace

int parse_header_field(SCO_Holder *holder, HttpMessage *m)
{
    if (!m || !m->recv_buf)
        return -1;
    fields_block(m);
    int lines = 0;
    for (;;) {
        int32_t end = find_crlf(m->recv_buf, m->parse_offset, m->received);
        if (end < 0)
            break;
        const char *line = m->recv_buf + m->parse_offset;
        size_t len = (size_t)(end - m->parse_offset);
        m->parse_offset = end + 2;
        m->header_bytes += (int32_t)len + 2;
        if (len == 0) {
            m->header_complete = 1;
            break;
        }
        lines++;
        // A name with blanks or controls (an obsolete folded line, "Name :")
        // is read differently by different peers: refused.  A token holds
        // no NUL, line feed or colon.
        size_t nlen = 0;
        while (nlen < len && text_is_token_char((unsigned char)line[nlen]))
            nlen++;
        const char *rest = line + nlen;
        const size_t rest_len = len - nlen;
        const bool bad_bytes = memchr(rest, '\0', rest_len) || memchr(rest, '\n', rest_len);
        if (nlen == 0 || nlen == len || line[nlen] != ':' || bad_bytes) {
            const bool colon = memchr(line, ':', len) != nullptr;
            log_invalid("Invalid Header line %s", line, !colon || bad_bytes ? strnlen(line, len) : len);
            return -1;
        }
        const char *v = line + nlen + 1;
        const char *vend = line + len;
        while (v < vend && (*v == ' ' || *v == '\t'))
            v++;
        const int field = known_header(line, nlen);
        note_framing_field(m, field, v, (size_t)(vend - v));
        const char *stored = nullptr;
        int rc = hash_insert_nocase_text_first(m->headers, line, nlen, v, (size_t)(vend - v), &stored);
        if (rc < 0)
            return -1;
        if (rc == 0 && field >= 0)
            m->known[field] = stored;
    }
    if (m->header_complete) {
        const char *ctype = m->known[HTTP_H_CONTENT_TYPE];
        SCO *sco = holder ? holder_get_sco(holder) : nullptr;
        if (ctype && sco && sco->soap) {
            const char *cs;
            size_t k;
            if (!plain_charset(ctype, &cs, &k)) {
                cs = soap_http_header_attribute(sco->soap, ctype, "charset");
                k = cs ? strlen(cs) : 0;
            }
            if (k > 0) {
                WS_free(m->http_charset);
                m->http_charset = heap_copy(cs, k);
            }
            m->charset_read = 1;
        } else if (ctype && !sco) {
            // Without an engine (tests): the parameter as it stands.
            const char *p = strstr(ctype, "charset=");
            if (p) {
                p += 8;
                size_t k = strcspn(p, "; \t");
                WS_free(m->http_charset);
                m->http_charset = heap_copy(p, k);
            }
        }
        const char *expect = m->known[HTTP_H_EXPECT];
        if (expect && strcmp(expect, "100-continue") == 0)
            m->expect_continue = 1;
    }
    return lines;
}

/* ---------------------------------------------------------------------
 * The parse step
 * ------------------------------------------------------------------- */

namespace {

// The parts of a step return 0 to go on, or STOP when the step's result
// is in OUT.
const int STOP = 2;

int step_fail(http_parse_result *out, int code, const char *text)
{
    out->outcome = HTTP_PARSE_FAIL;
    out->code = code;
    out->text = text;
    return STOP;
}

int step_more(HttpMessage *m, http_parse_result *out, bool line_mode)
{
    if (line_mode)
        m->wanted = -1;
    out->outcome = HTTP_PARSE_MORE;
    return STOP;
}

// Before more is read in line mode into a buffer that pieces point into:
// the unparsed tail moves to a fresh buffer and a zero-length piece keeps
// the old block alive.
bool retire_shared_buffer(HttpMessage *m)
{
    if (!m->buf_shared || !m->recv_buf)
        return true;
    int32_t held = m->received - m->parse_offset;
    char *fresh = heap_copy(m->recv_buf + m->parse_offset, (size_t)held);
    if (!fresh)
        return false;
    if (add_body_string(m, m->recv_buf, 0, 0, 1) != 0) {
        WS_free(fresh);
        return false;
    }
    m->recv_buf = fresh;
    m->received = held;
    m->parse_offset = 0;
    m->recv_cap = held + 1;
    m->buf_shared = 0;
    return true;
}

// Keeps the bytes after the message for the connection's next one.
bool keep_surplus(HttpMessage *m, int32_t from)
{
    int32_t n = m->received - from;
    if (n <= 0)
        return true;
    char *s = heap_copy(m->recv_buf + from, (size_t)n);
    if (!s)
        return false;
    WS_free(m->surplus);
    m->surplus = s;
    m->surplus_length = n;
    return true;
}

// Moves the parsed header text out of the receive buffer.  What is left is
// the partial line still being received (moved to the front, so that the
// line limit of the receive step counts that line alone), or the body that
// follows a complete header (the parse offset marks its start): the header
// piece then points into the buffer, which the body's pieces take over.
bool move_header_text(HttpMessage *m)
{
    if (m->parse_offset == 0)
        return true;
    if (m->parse_offset == m->received) {
        if (add_header_string(m, m->recv_buf, 0, m->parse_offset, 1) != 0)
            return false;
        reset_buffer(m);
        m->buf_shared = 0;
        return true;
    }
    if (m->header_complete) {
        if (add_header_string(m, m->recv_buf, 0, m->parse_offset, 0) != 0)
            return false;
        m->buf_shared = 1;
        return true;
    }
    char *copy = heap_copy(m->recv_buf, (size_t)m->parse_offset);
    if (!copy || add_header_string(m, copy, 0, m->parse_offset, 1) != 0) {
        WS_free(copy);
        return false;
    }
    int32_t rest = m->received - m->parse_offset;
    memmove(m->recv_buf, m->recv_buf + m->parse_offset, (size_t)rest);
    m->received = rest;
    m->parse_offset = 0;
    m->recv_buf[rest] = '\0';
    return true;
}

bool path_is_callback(const HttpMessage *m)
{
    return m->path && strstr(m->path, "vesk-marvo-callback");
}

// Decides how the body is framed, once the header is complete.
int frame_body(HttpMessage *m, const http_parse_limits *lim, http_parse_result *out)
{
    if (m->framing_conflict)
        return step_fail(out, 400, "Conflicting message framing");
    if (m->transfer_encoding_lines && m->content_length_lines)
        return step_fail(out, 400, "Content-Length with Transfer-Encoding");
    if (m->unknown_coding)
        return step_fail(out, 400, "Unsupported Transfer-Encoding");
    if (m->content_length_lines && m->declared_length < 0)
        return step_fail(out, 400, "Invalid Content-Length");
    const bool request = m->kind == HTTP_KIND_REQUEST;
    if (m->chunked) {
        m->content_length = -1;
        return 0;
    }
    if (m->content_length_lines) {
        int64_t v = m->declared_length;
        if (v > lim->max_content_length || v + m->parse_offset > 0x7FFFFFFF - 2)
            return step_fail(out, 413, "Content-Length too large");
        m->content_length = (int32_t)v;
        if (v > 0) {
            m->wanted = (int32_t)v + m->parse_offset;
            return 0;
        }
        if (request && (m->method == HTTP_M_POST || m->method == HTTP_M_PUT) && !path_is_callback(m))
            return step_fail(out, 400, "Content-Length cannot be zero for POST and PUT");
        m->body_complete = 1;
        return 0;
    }
    m->content_length = -1;
    if (request) {
        if (m->method == HTTP_M_OPTIONS || m->method == HTTP_M_GET || m->method == HTTP_M_DELETE) {
            m->body_complete = 1;
            return 0;
        }
        // A request body without a length would be read until the client
        // closes, which it never does while it waits for the reply.
        return step_fail(out, 411, "Content-Length required");
    }
    if ((m->status >= 100 && m->status <= 199) || m->status == 204 || m->status == 304)
        m->body_complete = 1;
    return 0;
}

int length_body(HttpMessage *m, http_parse_result *out)
{
    if (m->recv_buf && m->received >= m->wanted) {
        if (add_body_string(m, m->recv_buf, m->parse_offset, m->wanted - m->parse_offset, 1) != 0)
            return step_fail(out, 500, "Memory allocation failed");
        bool kept = keep_surplus(m, m->wanted);
        reset_buffer(m);
        m->buf_shared = 0;
        m->wanted = -1;
        if (!kept)
            return step_fail(out, 500, "Memory allocation failed");
        m->body_complete = 1;
        return 0;
    }
    int32_t missing = m->wanted;
    if (m->recv_buf) {
        missing = m->wanted - m->received;
        if (add_body_string(m, m->recv_buf, m->parse_offset, m->received - m->parse_offset, 1) != 0)
            return step_fail(out, 500, "Memory allocation failed");
        reset_buffer(m);
        m->buf_shared = 0;
    }
    m->wanted = missing;
    if (!new_count_buffer(m, missing))
        return step_fail(out, 500, "Memory allocation failed");
    return step_more(m, out, false);
}

// The trailer after the last chunk: field lines up to the empty line.
int chunk_trailer(HttpMessage *m, http_parse_result *out)
{
    for (;;) {
        if (!m->recv_buf)
            return step_more(m, out, true);
        int32_t end = find_crlf(m->recv_buf, m->parse_offset, m->received);
        if (end < 0) {
            if (bare_line_feed(m))
                return step_fail(out, 400, "Invalid chunk trailer");
            if (m->header_bytes + (m->received - m->parse_offset) > HTTP_MAX_HEADER)
                return step_fail(out, 413, "HTTP header too large");
            if (!retire_shared_buffer(m))
                return step_fail(out, 500, "Fail to allocate memory for new HTTP chunk");
            return step_more(m, out, true);
        }
        int32_t len = end - m->parse_offset;
        m->parse_offset = end + 2;
        m->header_bytes += len + 2;
        if (m->header_bytes > HTTP_MAX_HEADER)
            return step_fail(out, 413, "HTTP header too large");
        if (len > 0)
            continue; // a trailer field: read past, not used
        bool kept = keep_surplus(m, m->parse_offset);
        if (m->buf_shared) {
            if (add_body_string(m, m->recv_buf, 0, 0, 1) != 0)
                return step_fail(out, 500, "Fail to allocate memory for new HTTP chunk");
        } else {
            WS_free(m->recv_buf);
        }
        reset_buffer(m);
        m->buf_shared = 0;
        m->in_trailer = 0;
        m->wanted = -1;
        if (!kept)
            return step_fail(out, 500, "Memory allocation failed");
        m->body_complete = 1;
        return 0;
    }
}

const char BAD_CHUNK[] = "Invalid character in chunk size";

// A chunk-size line (without its CR LF): hexadecimal digits, then
// optionally extensions after a ";", which are read past (no extension is
// understood here).  1 with *SIZE, or -1 when LINE is not one; with SIZE
// null, LINE is the start of a line still arriving, and -1 says that it
// cannot become one.  An empty line is a size of 0.
int chunk_size_line(const char *line, int32_t len, int64_t *size)
{
    int64_t v = 0;
    int32_t i = 0;
    for (int d; i < len && (d = text_hex_digit(line[i])) >= 0; i++) {
        v = v * 16 + d;
        if (v > 0x7FFFFFFF)
            return -1;
    }
    int32_t digits = i;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i < len) {
        if (line[i] != ';' || digits == 0)
            return -1;
        for (; i < len; i++) {
            unsigned char c = (unsigned char)line[i];
            if ((c < 32 && c != '\t') || c == 127)
                return -1;
        }
    } else if (i > digits && (digits == 0 || size)) {
        return -1; // blanks belong before an extension only
    }
    if (size)
        *size = v;
    return 1;
}

int chunk_loop(HttpMessage *m, const http_parse_limits *lim, http_parse_result *out)
{
    for (;;) {
        if (m->in_trailer)
            return chunk_trailer(m, out);
        int64_t size;
        if (m->pending_chunk > 0) {
            size = m->pending_chunk;
            m->pending_chunk = 0;
            m->wanted = m->parse_offset + 2 + (int32_t)size;
        } else {
            if (!m->recv_buf)
                return step_more(m, out, true);
            int32_t end = find_crlf(m->recv_buf, m->parse_offset, m->received);
            if (end < 0) {
                int32_t held = m->received - m->parse_offset;
                const char *part = m->recv_buf + m->parse_offset;
                bool cr_last = held > 0 && part[held - 1] == '\r';
                if (chunk_size_line(part, cr_last ? held - 1 : held, nullptr) < 0)
                    return step_fail(out, 400, BAD_CHUNK);
                if (held > HTTP_MAX_LINE)
                    return step_fail(out, 413, "Chunk size line too long");
                if (!retire_shared_buffer(m))
                    return step_fail(out, 500, "Fail to allocate memory for new HTTP chunk");
                return step_more(m, out, true);
            }
            const char *line = m->recv_buf + m->parse_offset;
            int32_t len = end - m->parse_offset;
            m->parse_offset = end + 2;
            if (chunk_size_line(line, len, &size) != 1)
                return step_fail(out, 400, BAD_CHUNK);
            if (size == 0) {
                m->in_trailer = 1;
                continue;
            }
            if ((int64_t)m->parse_offset + size + 2 > 0x7FFFFFFF)
                return step_fail(out, 400, BAD_CHUNK);
            if ((int64_t)m->body_length + size > lim->max_content_length)
                return step_fail(out, 413, "Chunked body too large");
            m->wanted = m->parse_offset + (int32_t)size + 2;
        }
        if (m->received < m->wanted) {
            // The chunk is still arriving: its held part goes to a buffer of
            // the chunk's size, which the receive step fills in count mode.
            int32_t held = m->received - m->parse_offset;
            char *old = m->recv_buf;
            int32_t old_offset = m->parse_offset;
            m->recv_buf = nullptr;
            if (!new_count_buffer(m, (int32_t)size + 2, held)) {
                m->recv_buf = old;
                return step_fail(out, 500, "Fail to allocate memory for new HTTP chunk");
            }
            if (held > 0)
                memcpy(m->recv_buf, old + old_offset, (size_t)held);
            m->received = held;
            if (m->buf_shared) {
                if (add_body_string(m, old, 0, 0, 1) != 0) {
                    WS_free(old);
                    return step_fail(out, 500, "Fail to allocate memory for new HTTP chunk");
                }
            } else {
                WS_free(old);
            }
            m->buf_shared = 0;
            m->wanted = (int32_t)size + 2;
            m->pending_chunk = (int32_t)size;
            return step_more(m, out, false);
        }
        const char *tail = m->recv_buf + m->parse_offset + size;
        if (tail[0] != '\r' || tail[1] != '\n')
            return step_fail(out, 400, "Invalid chunk data");
        if (m->received > m->wanted) {
            if (add_body_string(m, m->recv_buf, m->parse_offset, (int32_t)size, 0) != 0)
                return step_fail(out, 500, "Fail to allocate memory for new HTTP chunk");
            m->buf_shared = 1;
            m->parse_offset = m->wanted;
            m->wanted = 0;
            continue;
        }
        if (add_body_string(m, m->recv_buf, m->parse_offset, (int32_t)size, 1) != 0)
            return step_fail(out, 500, "Fail to allocate memory for new HTTP chunk");
        reset_buffer(m);
        m->buf_shared = 0;
        return step_more(m, out, true);
    }
}

int until_close(HttpMessage *m, const http_parse_limits *lim, http_parse_result *out)
{
    if (!m->closed) {
        if (m->recv_buf && m->received - m->parse_offset > lim->max_content_length)
            return step_fail(out, 413, "Response body too large");
        return step_more(m, out, true);
    }
    if (m->recv_buf) {
        if (add_body_string(m, m->recv_buf, m->parse_offset, m->received - m->parse_offset, 1) != 0)
            return step_fail(out, 500, "Memory allocation failed");
        reset_buffer(m);
        m->buf_shared = 0;
    }
    m->body_complete = 1;
    return 0;
}

// The SCO's method word from the parsed start line: the request's method
// in its own numbering, or the status of a response (also the final one
// after an interim response).
void set_method_word(SCO_Holder *holder, const HttpMessage *m)
{
    SCO *sco = holder ? holder_get_sco(holder) : nullptr;
    if (!sco)
        return;
    if (m->kind == HTTP_KIND_RESPONSE) {
        sco->http_method = m->status;
        return;
    }
    switch (m->method) {
    case HTTP_M_GET: sco->http_method = 1; break;
    case HTTP_M_POST: sco->http_method = 2; break;
    case HTTP_M_PUT: sco->http_method = 3; break;
    case HTTP_M_DELETE: sco->http_method = 4; break;
    case HTTP_M_OPTIONS: sco->http_method = 5; break;
    default: break;
    }
}

// The header side of a step: start line, fields, the move of the parsed
// text.  0 to go on with the body, or the step's result.
int header_step(SCO_Holder *holder, HttpMessage *m, const http_parse_limits *lim, http_parse_result *out,
                bool *header_done_now)
{
    *header_done_now = false;
    if (m->closed)
        return step_fail(out, 400, "Receive Error");
    if (m->kind == HTTP_KIND_NONE) {
        int32_t line_start = m->parse_offset;
        int r = parse_start_line(m);
        if (r == -1)
            return step_fail(out, 500, "Internal Error");
        if (r == 1 && bare_line_feed(m))
            return step_fail(out, 400, "Input is not valid HTTP packet");
        if (r == 1)
            return step_more(m, out, true); // the line is still arriving
        if (r != 0)
            return step_fail(out, 400, "Input is not valid HTTP packet");
        if (m->kind == HTTP_KIND_REQUEST && lim->keep_request_line) {
            WS_free(m->request_line);
            m->request_line = heap_copy(m->recv_buf + line_start, (size_t)(m->parse_offset - 2 - line_start));
            if (!m->request_line)
                return step_fail(out, 500, "Memory allocation failed");
        }
        set_method_word(holder, m);
    }
    int n = parse_header_field(holder, m);
    if (holder)
        TRACE_FSM(holder, 100, 64, "parse_header_field() return %d", n);
    if (n < 0 || (!m->header_complete && bare_line_feed(m)))
        return step_fail(out, 400, "Invalid Header Field");
    if (m->header_bytes > HTTP_MAX_HEADER)
        return step_fail(out, 413, "HTTP header too large");
    if (!move_header_text(m))
        return step_fail(out, 500, "Memory allocation failed");
    if (!m->header_complete)
        return step_more(m, out, true);
    *header_done_now = true;
    return 0;
}

} // namespace

int http_parse_step(SCO_Holder *holder, HttpMessage *m, const http_parse_limits *lim, http_parse_result *out)
{
    http_parse_result scratch;
    if (!out)
        out = &scratch;
    memset(out, 0, sizeof *out);
    if (m)
        m->scanned = 0; // the step moves and compacts what is held
    if (!m || !lim) {
        step_fail(out, 500, "Internal Error");
        return out->outcome;
    }
    if (!m->recv_buf && !m->header_complete) {
        if (m->closed && m->kind == HTTP_KIND_RESPONSE) {
            out->outcome = HTTP_PARSE_DONE;
            out->no_data = 1;
            return HTTP_PARSE_DONE;
        }
        // Closed before the header was complete, or nothing to parse.
        step_fail(out, m->closed ? 400 : 500, "Receive Error");
        return out->outcome;
    }
    for (;;) {
        if (!m->header_complete) {
            bool done_now;
            if (header_step(holder, m, lim, out, &done_now) != 0)
                return out->outcome;
            if (frame_body(m, lim, out) != 0)
                return out->outcome;
            if (m->expect_continue && !m->continue_sent && m->kind == HTTP_KIND_REQUEST && !m->body_complete &&
                !(m->recv_buf && m->wanted >= 0 && m->received >= m->wanted)) {
                m->continue_sent = 1;
                out->send_continue = 1;
            }
        }
        if (m->kind == HTTP_KIND_REQUEST && m->closed) {
            step_fail(out, 400, "Receive Error");
            return out->outcome;
        }
        if (!m->body_complete) {
            int r;
            if (m->chunked)
                r = chunk_loop(m, lim, out);
            else if (m->content_length > 0)
                r = length_body(m, out);
            else
                r = until_close(m, lim, out);
            if (r != 0)
                return out->outcome;
        }
        if (m->kind == HTTP_KIND_RESPONSE && m->status == 100) {
            // An interim response: the final one follows on the same
            // connection; its header pieces and fields stay.
            m->body_complete = 0;
            m->header_complete = 0;
            m->status = 0;
            m->kind = HTTP_KIND_NONE;
            m->content_length = -1;
            m->chunked = 0;
            m->content_length_lines = 0;
            m->transfer_encoding_lines = 0;
            m->declared_length = 0;
            m->framing_conflict = 0;
            m->unknown_coding = 0;
            if (m->recv_buf && m->parse_offset < m->received) {
                // The final response starts the buffer; what came before
                // is in the header pieces already (pointing into the
                // buffer, which then goes to a piece of its own).
                if (!retire_shared_buffer(m)) {
                    step_fail(out, 500, "Memory allocation failed");
                    return out->outcome;
                }
                int32_t rest = m->received - m->parse_offset;
                memmove(m->recv_buf, m->recv_buf + m->parse_offset, (size_t)rest);
                m->received = rest;
                m->parse_offset = 0;
                m->recv_buf[rest] = '\0';
                continue;
            }
            if (m->recv_buf) {
                WS_free(m->recv_buf);
                reset_buffer(m);
            }
            step_more(m, out, true);
            return out->outcome;
        }
        if (m->recv_buf) {
            // A message without a body: what follows its header is the
            // next message.
            if (!keep_surplus(m, m->parse_offset) ||
                (m->buf_shared && add_body_string(m, m->recv_buf, 0, 0, 1) != 0)) {
                step_fail(out, 500, "Memory allocation failed");
                return out->outcome;
            }
            if (!m->buf_shared) {
                WS_free(m->recv_buf);
            }
            reset_buffer(m);
            m->buf_shared = 0;
        }
        out->outcome = HTTP_PARSE_DONE;
        return HTTP_PARSE_DONE;
    }
}

/* ---------------------------------------------------------------------
 * Hand-over to the SCO
 * ------------------------------------------------------------------- */

void http_body_to_soap(SCO_Holder *holder, HttpMessage *m)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !m || (!m->head_first && !m->body_first))
        return;
    SCO_free_input_chain(sco);
    InputChunk *first_body = m->body_first;
    InputChunk *first_head = m->head_first;
    if (m->head_last && m->body_first) {
        m->head_last->next = m->body_first;
        m->body_first->prev = m->head_last;
    }
    sco->in_head = m->head_first ? m->head_first : m->body_first;
    sco->in_tail = m->body_last ? m->body_last : m->head_last;
    sco->in_total = (size_t)m->total_length;
    sco->in_cursor = nullptr;
    sco->in_cursor_off = 0;
    sco->in_pos = 0;
    bool admin = m->path && strncmp(m->path, "/admin/", 7) == 0;
    if (admin) {
        // The console reads its request itself; the engine gets nothing.
        sco->in_cursor = sco->in_tail;
        sco->in_cursor_off = sco->in_tail ? sco->in_tail->length : 0;
        sco->in_pos = sco->in_total;
    } else if (first_body && m->body_length > 0) {
        sco->in_cursor = first_body;
        sco->in_pos = (size_t)m->header_length;
    } else if (first_head && (m->method == HTTP_M_GET || m->method == HTTP_M_DELETE)) {
        // The engine sees the request line and fields and marks the SCO.
        sco->in_cursor = first_head;
    } else {
        sco->in_cursor = sco->in_tail;
        sco->in_cursor_off = sco->in_tail ? sco->in_tail->length : 0;
        sco->in_pos = sco->in_total;
    }
    m->head_first = m->head_last = m->body_first = m->body_last = nullptr;
    m->total_length = 0;
}

HttpMessage *http_message_of(SCO_Holder *holder)
{
    void *v = nullptr;
    if (SCO_get_property(holder, &v, MODULE) != 0)
        return nullptr;
    return static_cast<HttpMessage *>(v);
}

/* ---------------------------------------------------------------------
 * The do handlers of Receive and ParseHTTP
 * ------------------------------------------------------------------- */

namespace {

int conn_fd(const SCO *sco)
{
    return sco->conn ? conn_get_fd(sco->conn) : -1;
}

void close_conn(SCO *sco)
{
    conn_close_delete(&sco->conn);
}

// The common failure of Receive: the canned reply to a client, the error
// record, the connection closed.
void recv_fail(SCO *sco, int code, const char *format)
{
    char text[256];
    snprintf(text, sizeof text, format, conn_fd(sco));
    sco->event = EV_Fail;
    bool inbound = sco->direction != SCO_DIR_OUTBOUND;
    if (inbound && sco->conn)
        send_http_status(sco->conn, code);
    if (!inbound && code == 408)
        SCO_set_error(sco, NetError, 2000, "Time Out: Receive Response", nullptr);
    else
        SCO_set_error(sco, HTTPError, code, text, nullptr);
    close_conn(sco);
}

void recv_end(SCO *sco)
{
    if (sco->cfg_handle)
        return;
    sco->cfg_handle = cfg_acquire();
    if (!sco->cfg_handle) {
        sco->event = EV_Fail;
        SCO_set_error(sco, HTTPError, 499, "Cannot attach to configuration", nullptr);
        close_conn(sco);
    }
}

HttpMessage *message_for(SCO_Holder *holder, SCO *sco)
{
    void *v = nullptr;
    if (SCO_get_property(holder, &v, MODULE) != 0) {
        vnx_catlog(VNX_SET_DROSK, 188, MODULE);
        recv_fail(sco, 500, "Internal Error");
        return nullptr;
    }
    if (v)
        return static_cast<HttpMessage *>(v);
    auto *m = static_cast<HttpMessage *>(http_msg_new());
    if (!m || SCO_set_property(holder, m, MODULE) != 0) {
        http_msg_free(m);
        vnx_catlog(VNX_SET_DROSK, 300, "http", __LINE__);
        recv_fail(sco, 500, "Internal Error");
        return nullptr;
    }
    return m;
}

// The bytes a kept-alive connection had already delivered after the last
// message are the start of this one.
bool take_pipelined(SCO *sco, HttpMessage *m)
{
    if (m->data_received || !sco->http_in || sco->in_len == 0)
        return false;
    long n = http_msg_take_bytes(m, sco->http_in, (long)sco->in_len);
    WS_free(sco->http_in);
    sco->http_in = nullptr;
    sco->in_len = sco->in_len_copy = 0;
    return n >= 0;
}

// Reads what has arrived.  A connection the network thread can watch is
// only read (an empty socket parks the SCO there); any other is given the
// poll interval to deliver something.
long recv_some(SCO *sco, char *buf, long n)
{
    if (net_watch_usable(sco->conn))
        return sco->conn->transport->recv(sco->conn, buf, n);
    return conn_recv_wait(sco->conn, buf, n, net_poll_interval_ms);
}

// Nothing to read yet: the SCO sleeps, in the network thread's watch when
// its connection can wait there, until bytes arrive or its time is up.
void recv_sleep(SCO *sco, const HttpMessage *m)
{
    sco->event = EV_SLEEP;
    if (!net_watch_usable(sco->conn))
        return;
    ws_time t;
    cached_clock(&t);
    const int64_t now = t.sec * 1000 + t.ms;
    int64_t left = (sco->created_sec * 1000 + sco->created_ms + (int64_t)net_timeout_seconds * 1000) - now;
    if (m->data_received && !m->header_complete) {
        int64_t header_left = m->header_started_ms + header_deadline_ms() - now;
        left = header_left < left ? header_left : left;
    }
    // Woken a little after the time is up, so that the expiry test, which
    // reads the cached clock, sees it up.
    // A TLS session may have to write before it can read on.
    const Connection *c = sco->conn;
    sco->net_wait = c->kind == CONN_KIND_TLS && c->status == CONN_SEND_WOULDBLOCK ? POLL_WRITE : POLL_READ;
    sco->net_deadline_ms = vnx_monotonic_ms() + (left > 0 ? left : 0) + 20;
}

// The first bytes of a request: its engine context now.
bool engine_for_request(SCO_Holder *holder, SCO *sco)
{
    if (sco->soap || SCO_engine_attach(holder) == 0)
        return true;
    SCO_set_error(sco, InnerError, 1009, "SCO initialization failed.", nullptr);
    recv_fail(sco, 503, "SCO initialization failed.");
    return false;
}

// An outbound answer that ends before its first byte on a connection that
// had carried an earlier request is the peer's idle close crossing this
// one: the request goes again, once, on a fresh connection (which never
// qualifies, so a second failure stands).  True when it does.
bool resend_on_fresh_connection(SCO_Holder *holder, SCO *sco, const HttpMessage *m)
{
    if (sco->direction != SCO_DIR_OUTBOUND || m->data_received || !sco->conn || sco->conn->requests < 2)
        return false;
    drosk_trace(1, "SCO[%d] the reused connection closed before the answer: the request goes again",
                holder_index(holder));
    close_conn(sco);
    SCO_set_property(holder, nullptr, MODULE);
    sco->state = -1;
    sco->explicit_next = ST_Send;
    sco->event = EV_OK;
    return true;
}

// Line mode: 1 to read on, 0 when the handler is done (event set).
int recv_line_pass(SCO_Holder *holder, SCO *sco, HttpMessage *m)
{
    char buf[HTTP_RECV_CHUNK];
    long n;
    bool pipelined = take_pipelined(sco, m);
    if (pipelined) {
        n = m->received;
    } else {
        if (!sco->conn || !sco->conn->transport) {
            m->closed = 1;
            close_conn(sco);
            sco->event = EV_Found;
            return 0;
        }
        // The next request of a kept-alive connection seldom follows its
        // reply at once: its first bytes are waited for in the network
        // thread's watch without a read that would find nothing.
        if (sco->requests_served > 0 && !m->data_received && !m->watched_first && net_watch_usable(sco->conn) &&
            sco->direction == SCO_DIR_INBOUND) {
            m->watched_first = 1;
            recv_sleep(sco, m);
            return 0;
        }
        n = recv_some(sco, buf, sizeof buf);
        if (n < 0 && resend_on_fresh_connection(holder, sco, m))
            return 0;
        if (n < 0) {
            m->closed = 1;
            close_conn(sco);
            sco->event = EV_Found;
            return 0;
        }
        if (n == 0) {
            bool header_late = m->data_received && !m->header_complete &&
                               clock_ms() - m->header_started_ms > header_deadline_ms();
            if (SCO_is_expired(sco) == 0 && !header_late) {
                recv_sleep(sco, m);
                return 0;
            }
            m->closed = 1;
            recv_fail(sco, 408, "Receive time out on fd %d");
            return 0;
        }
    }
    if (!engine_for_request(holder, sco))
        return 0;
    stamp(sco);
    if (!m->data_received)
        m->header_started_ms = clock_ms();
    m->data_received = 1;
    if (!pipelined && http_msg_take_bytes(m, buf, n) < 0) {
        recv_fail(sco, 500, "Memory allocation failed");
        return 0;
    }
    if (!m->recv_buf)
        return 1; // only empty lines between messages
    while (!m->start_classified) {
        int code = http_msg_sniff(m);
        sco->http_method = code;
        if (code < 0) {
            recv_fail(sco, 400, "Input is not supported HTTP packet");
            return 0;
        }
        if (code == 0)
            break; // a word cut short: told once more has arrived
        m->start_classified = 1;
    }
    if (http_msg_ready(m)) {
        sco->event = EV_Found;
        return 0;
    }
    if (m->received > HTTP_MAX_LINE) {
        recv_fail(sco, 413, "No HTTP Header found on fd %d");
        return 0;
    }
    return 1;
}

// Count mode: 1 to read on, 0 when done.
int recv_count_pass(SCO *sco, HttpMessage *m)
{
    if (m->received >= m->wanted) {
        if (!count_room(m, 0)) {
            recv_fail(sco, 500, "Memory allocation failed");
            return 0;
        }
        sco->event = EV_Found;
        return 0;
    }
    if (!sco->conn || !sco->conn->transport) {
        recv_fail(sco, 1, "Receive Error on fd %d");
        return 0;
    }
    // What the buffer can take now, or a step of growth: a large body
    // grows it as it arrives.
    long want = (long)m->wanted - m->received;
    long room = m->recv_buf ? (long)m->recv_cap - 1 - m->received : 0;
    long step = room > NET_IO_CHUNK ? room : NET_IO_CHUNK;
    long ask = want < step ? want : step;
    if (!count_room(m, (int32_t)ask)) {
        recv_fail(sco, 500, "Memory allocation failed");
        return 0;
    }
    long n = recv_some(sco, m->recv_buf + m->received, ask);
    if (n < 0) {
        recv_fail(sco, 1, "Receive Error on fd %d");
        return 0;
    }
    if (n == 0) {
        if (SCO_is_expired(sco) == 0) {
            recv_sleep(sco, m);
            return 0;
        }
        m->closed = 1;
        if (sco->direction != SCO_DIR_OUTBOUND) {
            recv_fail(sco, 408, "Receive time out on fd %d");
            return 0;
        }
        close_conn(sco);
        sco->event = EV_Found; // what has arrived is parsed as it is
        return 0;
    }
    stamp(sco);
    m->received += (int32_t)n;
    m->recv_buf[m->received] = '\0';
    if (m->received < m->wanted)
        return 1;
    sco->event = EV_Found;
    return 0;
}

} // namespace

int http_recv(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("http_recv");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    HttpMessage *m = message_for(holder, sco);
    if (!m)
        return 0;
    for (;;) {
        int more = m->wanted < 0 ? recv_line_pass(holder, sco, m) : recv_count_pass(sco, m);
        if (!more)
            break;
    }
    if (sco->event == EV_Found)
        recv_end(sco);
    return 0;
}

namespace {

http_parse_limits current_limits()
{
    http_parse_limits lim;
    lim.max_content_length = CFG_DEFAULT_MAX_CONTENT;
    lim.keep_request_line = 0;
    if (srv_instance) {
        if (srv_instance->max_content_length > 0)
            lim.max_content_length = srv_instance->max_content_length;
        lim.keep_request_line = (srv_instance->flags & CFG_IF_REQUEST_LINE) ? 1 : 0;
    }
    return lim;
}

void parse_fail(SCO *sco, HttpMessage *m, int code, const char *text)
{
    sco->event = EV_Fail;
    if (m && m->kind == HTTP_KIND_REQUEST && sco->conn)
        send_http_status(sco->conn, code);
    else if (m && m->kind == HTTP_KIND_NONE && sco->direction != SCO_DIR_OUTBOUND && sco->conn)
        send_http_status(sco->conn, code); // a client whose start line was refused
    close_conn(sco);
    SCO_set_error(sco, HTTPError, code, text, nullptr);
}

} // namespace

int http_parse(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("http_parse");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    HttpMessage *m = http_message_of(holder);
    if (!m) {
        vnx_catlog(VNX_SET_DROSK, 188, MODULE);
        parse_fail(sco, nullptr, 500, "Internal Error");
        return 0;
    }
    if (drosk_trace_level() >= 100) {
        if (m->recv_buf) {
            // The header lines may carry credentials: masked before tracing.
            char *shown = http_mask_secrets(m->recv_buf, strnlen(m->recv_buf, (size_t)m->received));
            TRACE_FSM(holder, 100, m->received + 64, "HTTP Parsing: Buffer length %d -- %s", m->received,
                      shown ? shown : "");
            WS_free(shown);
        } else {
            TRACE_FSM(holder, 100, 64, "HTTP Parsing: Buffer length %d", 0);
        }
    }
    http_parse_limits lim = current_limits();
    http_parse_result res;
    int r = http_parse_step(holder, m, &lim, &res);
    if (res.send_continue && sco->conn) {
        TRACE_FSM(holder, 100, 64, "response 100-continue");
        send_http_status(sco->conn, 100);
    }
    if (r == HTTP_PARSE_MORE) {
        sco->event = EV_NotFound;
        return 0;
    }
    if (r == HTTP_PARSE_FAIL) {
        parse_fail(sco, m, res.code, res.text);
        return 0;
    }
    if (m->surplus) {
        // A pipelined message: it waits on the SCO for the next request of
        // this connection (a response's tail can be no such thing).
        if (m->kind == HTTP_KIND_REQUEST) {
            WS_free(sco->http_in);
            sco->http_in = m->surplus;
            sco->in_len = sco->in_len_copy = (size_t)m->surplus_length;
            m->surplus = nullptr;
        } else {
            m->keep_alive = 0;
        }
    }
    http_body_to_soap(holder, m);
    sco->event = res.no_data ? EV_NoSOAP : EV_OK;
    return 0;
}

/* ---------------------------------------------------------------------
 * Start-up
 * ------------------------------------------------------------------- */

int http_init(void)
{
    if (module_register(MODULE, http_msg_new, http_msg_free) != 0 ||
        handler_register("http_recv", http_recv, handler_key{ST_Receive, HANDLER_DO, 0}) != 0 ||
        handler_register("http_parse", http_parse, handler_key{ST_ParseHTTP, HANDLER_DO, 0}) != 0 ||
        handler_register("http_dispatch", http_dispatch, handler_key{ST_HTTPDispatch, HANDLER_DO, 0}) != 0)
        return -1;
    return http_conn_cache_create();
}

void http_cleanup(void)
{
    http_conn_cache_destroy();
    handler_unregister("http_recv", handler_key{ST_Receive, HANDLER_DO, 0});
    handler_unregister("http_parse", handler_key{ST_ParseHTTP, HANDLER_DO, 0});
    handler_unregister("http_dispatch", handler_key{ST_HTTPDispatch, HANDLER_DO, 0});
    module_unregister(MODULE);
}
