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
/* The customised status of DROSK_HTTP_RESP_FIELD read from the QBL32
 * error buffer BUF into the engine's error word (the field is deleted
 * unless the setting keeps it): 1 when applied, else 0. */
int reply_custom_status(SCO *sco, char *buf);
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

/* The outbound call's connection from the cache of its service, when one
 * there is still usable: it gives the SCO its destination too. */
void outbound_take_cached(SCO *sco);
/* The endpoint and REST record of the outbound HTTP service the SCO's
 * service names in the configuration H: event OK, or InnerError 1000 and
 * Fail ("No web service found", a buffer type without its subtype). */
void outbound_rest_service(SCO *sco, struct cfg_handle *h);

/* The HTTP Basic credentials mapped from an outbound call's caller. */
typedef struct outbound_credentials {
    char user[129];
    char password[129];
} outbound_credentials;
/* The credential mapping of outbound calls: the endpoint's address and
 * realm, the caller's user and group id as text; 0 with OUT filled, or
 * -1.  Installed by the module that maps credentials; while it
 * is NULL an endpoint that asks for mapped credentials fails its calls
 * (InnerError 1004), it never goes out without them. */
typedef int (*outbound_credmap_fn)(const char *endpoint, const char *realm, const char *uid, const char *gid,
                                   outbound_credentials *out);
extern outbound_credmap_fn drosk_outbound_credmap;

#endif /* DROSK_REPLY_H */
