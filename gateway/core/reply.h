/*
 * reply.h - the HTTP side of the reply: PackHTTP (framing, keep-alive,
 * custom status and headers), Send with its sub-chart (connect, send, the
 * bookkeeping after it), Delete (release, or reuse of a kept-alive
 * connection for its next request), and the error states Error and
 * HTTPFault.  The actions are declared with the chart's others in
 * pipeline.h; this header adds the helpers other steps share.
 *
 * Everything runs on the worker that holds the SCO.  The custom-status
 * setting (DROSK_HTTP_RESP_FIELD) is read once per process under a
 * once-flag.
 */
#ifndef DROSK_REPLY_H
#define DROSK_REPLY_H

#include "scostore.h"

struct soap;

/* Requests a connection may serve: 256 on a plain one, 65536 on TLS. */
enum { KEEPALIVE_MAX_PLAIN = 256, KEEPALIVE_MAX_TLS = 65536 };

/* 0 when the reply of SCO may keep its connection open by the rules of
 * PackHTTP (no error, not one-way, under the connection's request limit,
 * no addressed reply), -1 when the connection must close after it. */
int reply_keep_alive_allowed(const SCO *sco);

/* Custom status and added headers from the platform reply (instance flag
 * 8 only). */
void apply_custom_http_status(SCO_Holder *holder);
/* Reads DROSK_HTTP_RESP_FIELD again (tests; the gateway reads it once). */
void reply_reload_resp_field(void);

/* -1 when the engine writes a multipart message, else 0. */
int drosk_need_mime(struct soap *soap);
/* Whether a received attachment reference names ATT: 0 when a "cid:"
 * reference names its content id in angle brackets, 1 when it names the
 * bare content id, 2 when another reference equals its location; -1 no
 * match (also for a missing argument or a reference beginning "#"),
 * -100 no memory.  The reference is percent-decoded first. */
struct soap_multipart;
int match_content_ref(const char *reference, const struct soap_multipart *att);

/* Releases the reply data; the failed-reply data too when it is the same
 * buffer.  Both are cleared, so a second call releases nothing. */
void drosk_release_vnx_output(SCO *sco);

#endif /* DROSK_REPLY_H */
