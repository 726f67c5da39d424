/*
 * canned_reply.h - the canned status replies and request sniffing.
 *
 * Many places answer a request with nothing but an HTTP status: the network
 * thread when no SCO Holder is free, the HTTP handler for malformed,
 * oversized, slow or unroutable requests, the "100 Continue" interim reply,
 * the one-way acknowledgements, the console and WSDL paths.  They all send
 * one of the fixed complete texts of http_canned_replies through the
 * connection's transport.  Here too: the 401 challenge of HTTP Basic
 * authentication, the drain before a refusal, and the sniffer that tells
 * from the first bytes of a connection whether it speaks HTTP.
 *
 * Callers: the network thread, the HTTP module, the request pipeline, the
 * header protocols and transactions.  Everything runs on the thread that
 * holds the connection and keeps its buffers on that thread's stack; the
 * table is constant.
 */
#ifndef DROSK_CANNED_REPLY_H
#define DROSK_CANNED_REPLY_H

#include <stddef.h>
#include <stdint.h>

struct Connection;

/* One canned reply: a complete HTTP message (status line, header lines,
 * empty line and, for 200 and 201, a small HTML body). */
typedef struct http_canned_reply_row {
    int32_t code;
    const char *reason;
    const char *text;
} http_canned_reply_row;

/* The codes 100-101, 200-206, 300-307, 400-417 and 500-505, in order. */
extern const http_canned_reply_row http_canned_replies[];
extern const int http_canned_reply_count;

/* The canned text of CODE, or NULL for a code without one.  The 302 text
 * is a template ("Location: %s") that its callers fill themselves. */
const char *http_canned_reply(int code);
/* The reason phrase of CODE ("Unknown" for a code outside the table). */
const char *http_reason_phrase(int code);

/* The 401 challenge; "%s" is the realm. */
extern const char HTTP_401_TEMPLATE[];

/* Sends the canned reply of CODE on CONN: 0 when it went out whole, -1
 * otherwise (no text for the code, no connection, a failed or timed-out
 * send).  The 302 template is never sent this way. */
int send_http_status(struct Connection *conn, int code);
/* Sends the 401 challenge with the gateway's realm: 0 or -1. */
int send_http_401(struct Connection *conn);
/* Reads and drops what a refused client has sent so far (at most 1024
 * bytes), waiting only briefly for its first bytes, so that a silent or
 * flooding client cannot hold the caller.  The bytes read. */
int drain_request(struct Connection *conn);
/* Sends LENGTH bytes of TEXT on CONN, waiting while the socket would
 * block, at most the network time-out without progress: 0 when all went
 * out, -1 otherwise. */
int http_send_text(struct Connection *conn, const char *text, size_t length);

/* What the first COUNT bytes of a message announce: GET 1, POST 2, PUT 3,
 * DELETE 4, OPTIONS 5; for a status line ("HTTP..."), the status number
 * after the first blank (0 while no blank has arrived); 0 while the bytes
 * are a proper prefix of a known word (more are needed); negative when
 * they can begin no known method: -1 for no bytes, -2, -3 or -4 for one,
 * two or three bytes, -6 for four or more. */
int http_method_code(const char *bytes, long count);

#endif /* DROSK_CANNED_REPLY_H */
