/*
 * canned_reply.cpp - the canned status replies and request sniffing (see
 * canned_reply.h).
 *
 * Every wait here is bounded: a send that would block is retried until the
 * network time-out for the whole text has passed, and the drain before a refusal
 * waits only a moment for a silent client, because the network thread uses
 * both and serves every listener.
 */
#include "canned_reply.h"

#include <cstdio>
#include <cstring>

#include "admin_ops.h"
#include "textutil.h"
#include "webserver.h"

#define CLOSE0 "Connection: close\r\nContent-Length: 0\r\n\r\n"
#define STATUS(code, reason) "HTTP/1.1 " #code " " reason "\r\n"
#define PLAIN(code, reason) {code, reason, STATUS(code, reason) CLOSE0}
#define HTML_BODY "<html><Body><B>Test</B></Body></html>"
// The moved replies point at the server's own root: a constant that never
// sends a client to an outside site.
#define MOVED(code, reason) {code, reason, STATUS(code, reason) "Connection: close\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"}

const http_canned_reply_row http_canned_replies[] = {
    {100, "Continue", STATUS(100, "Continue") "\r\n"},
    {101, "Switching Protocols", STATUS(101, "Switching Protocols") "\r\n"},
    {200, "OK", STATUS(200, "OK") "Connection: close\r\n\r\n" HTML_BODY},
    {201, "Created", STATUS(201, "Created") "Connection: close\r\n\r\n" HTML_BODY},
    PLAIN(202, "Accepted"),
    PLAIN(203, "Non-Authoritative Information"),
    PLAIN(204, "No Content"),
    PLAIN(205, "Reset Content"),
    PLAIN(206, "Partial Content"),
    MOVED(300, "Multiple Choices"),
    MOVED(301, "Moved Permanently"),
    {302, "Found", STATUS(302, "Found") "Connection: close\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"},
    MOVED(303, "See Other"),
    MOVED(304, "Not Modified"),
    MOVED(305, "Use Proxy"),
    MOVED(306, "Unused"),
    MOVED(307, "Temporary Redirect"),
    PLAIN(400, "Bad Request"),
    PLAIN(401, "Unauthorized"),
    PLAIN(402, "Payment Required"),
    PLAIN(403, "Forbidden"),
    PLAIN(404, "Not Found"),
    PLAIN(405, "Method Not Allowed"),
    PLAIN(406, "Not Acceptable"),
    PLAIN(407, "Proxy Authentication Required"),
    PLAIN(408, "Request Timeout"),
    PLAIN(409, "Conflict"),
    PLAIN(410, "Gone"),
    PLAIN(411, "Length Required"),
    PLAIN(412, "Precondition Failed"),
    PLAIN(413, "Request Entity Too Large"),
    PLAIN(414, "Request-URI Too Long"),
    PLAIN(415, "Unsupported Media Type"),
    PLAIN(416, "Requested Range Not Satisfiable"),
    PLAIN(417, "Expectation Failed"),
    PLAIN(500, "Internal Server Error"),
    PLAIN(501, "Not Implemented"),
    PLAIN(502, "Bad Gateway"),
    PLAIN(503, "Service Unavailable"),
    PLAIN(504, "Gateway Timeout"),
    PLAIN(505, "HTTP Version Not Supported"),
};

const int http_canned_reply_count = (int)(sizeof http_canned_replies / sizeof http_canned_replies[0]);

#undef CLOSE0
#undef STATUS
#undef PLAIN
#undef HTML_BODY
#undef MOVED

const char HTTP_401_TEMPLATE[] = "HTTP/1.1 401 Authorization Required\r\nWWW-Authenticate: Basic realm=\"%s\"\r\n"
                                 "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n";

namespace {

// How long a refusal waits for a silent client's first bytes.
const int DRAIN_WAIT_MS = 20;
const int SEND_RETRY_MS = 3;

const http_canned_reply_row *find_row(int code)
{
    for (int i = 0; i < http_canned_reply_count; i++)
        if (http_canned_replies[i].code == code)
            return &http_canned_replies[i];
    return nullptr;
}

// 1 when the COUNT bytes are WORD's first COUNT characters (COUNT below
// its length): more bytes are needed to tell.
bool proper_prefix(const char *bytes, long count, const char *word)
{
    long n = (long)strlen(word);
    return count < n && memcmp(bytes, word, (size_t)count) == 0;
}

const char *const KNOWN_WORDS[] = {"HTTP", "GET", "POST", "PUT", "DELETE", "OPTIONS"};

// The status number after the first blank of a status line, 0 while none.
int status_number(const char *bytes, long count)
{
    const char *blank = static_cast<const char *>(memchr(bytes, ' ', (size_t)count));
    if (!blank)
        return 0;
    long i = blank - bytes + 1;
    int value = 0;
    // A status has three digits; more cannot be one, and the bound keeps
    // a long digit run from overflowing.
    for (int digits = 0; i < count && bytes[i] >= '0' && bytes[i] <= '9' && digits < 9; i++, digits++)
        value = value * 10 + (bytes[i] - '0');
    return value;
}

} // namespace

const char *http_canned_reply(int code)
{
    const http_canned_reply_row *r = find_row(code);
    return r ? r->text : nullptr;
}

const char *http_reason_phrase(int code)
{
    const http_canned_reply_row *r = find_row(code);
    return r ? r->reason : "Unknown";
}

int http_send_text(Connection *conn, const char *text, size_t length)
{
    if (!conn || !conn->transport || (!text && length > 0))
        return -1;
    // The whole text within the network time-out, not each stall: a peer
    // that reads a byte now and then must not hold the caller for ever.
    const int64_t deadline = vnx_monotonic_ms() + (int64_t)net_timeout_seconds * 1000;
    while (length > 0) {
        long ask = length > (size_t)NET_IO_CHUNK ? NET_IO_CHUNK : (long)length;
        long n = conn->transport->send(conn, text, ask);
        if (n < 0)
            return -1;
        if (n == 0) {
            if (vnx_monotonic_ms() >= deadline)
                return -1;
            conn->transport->poll(conn, POLL_WRITE, SEND_RETRY_MS);
            continue;
        }
        text += n;
        length -= (size_t)n;
    }
    return 0;
}

int send_http_status(Connection *conn, int code)
{
    if (code == 302)
        return -1; // a template: its callers format it themselves
    const char *text = http_canned_reply(code);
    if (!text || !conn)
        return -1;
    return http_send_text(conn, text, strlen(text));
}

int send_http_401(Connection *conn)
{
    if (!conn)
        return -1;
    const char *realm = admin_ops.adm_config_attach();
    char text[2048];
    int n = snprintf(text, sizeof text, HTTP_401_TEMPLATE, realm ? realm : "");
    if (n < 0)
        return -1;
    // A realm long enough to cut the text would cut its header block too:
    // such a challenge is not sent at all.
    if ((size_t)n >= sizeof text)
        return -1;
    return http_send_text(conn, text, (size_t)n);
}

int drain_request(Connection *conn)
{
    if (!conn || !conn->transport)
        return 0;
    char buf[1024];
    long n = conn->transport->recv(conn, buf, sizeof buf);
    if (n == 0) {
        conn->transport->poll(conn, POLL_READ, DRAIN_WAIT_MS);
        n = conn->transport->recv(conn, buf, sizeof buf);
    }
    return n > 0 ? (int)n : 0;
}

int http_method_code(const char *bytes, long count)
{
    if (!bytes || count <= 0)
        return -1;
    if (text_starts_with_n(bytes, count, "HTTP"))
        return status_number(bytes, count);
    if (text_starts_with_n(bytes, count, "DELETE"))
        return 4;
    if (text_starts_with_n(bytes, count, "POST"))
        return 2;
    if (text_starts_with_n(bytes, count, "GET"))
        return 1;
    if (text_starts_with_n(bytes, count, "PUT"))
        return 3;
    if (text_starts_with_n(bytes, count, "OPTIONS"))
        return 5;
    // A message cut short inside its first word ("DELE", "OPTIO") is told
    // only once more of it has arrived.
    for (const char *w : KNOWN_WORDS)
        if (proper_prefix(bytes, count, w))
            return 0;
    if (count <= 3)
        return -1 - (int)count;
    return -6;
}
