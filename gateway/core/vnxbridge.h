/*
 * vnxbridge.h - the platform bridge: the gateway's service entries on the
 * bulletin board (advertising), receiving the requests that platform
 * clients send to the gateway, failure replies, replies to platform
 * clients, and the decoration of platform messages with request data and
 * monitoring points.
 *
 * Callers: start-up (advertise_services), the platform main loop (receive,
 * dispatch, replies, decoration), an administrator's advertise request
 * (through the receive path).  Everything here runs on the platform main
 * thread; the bulletin-board lock is held only around board look-ups and
 * changes, never across a call into the configuration library.
 */
#ifndef DROSK_VNXBRIDGE_H
#define DROSK_VNXBRIDGE_H

#include "scostore.h"
#include "vnx_board.h"
#include "vnx_bus.h"
#include "vnxserver.h"

/* ---------------------------------------------------------------------
 * Service advertising
 * ------------------------------------------------------------------- */

/* The routine every advertised web service is bound to; never called (the
 * main loop receives those requests itself). */
void DROSK(vnx_svcinfo *info);
/* Mode 1: the transaction-manager services; mode 0: the management service,
 * the outbound web services and the REST services.  0 or -1. */
int advertise_services(int mode);
/* The entry id (non-zero), or 0 with the platform error word set. */
int drosk_advertise(vnx_ctx *ctx, const char *name, vnx_service_fn routine);
int gwoffer_service(vnx_ctx *ctx, const char *name, const char *funcname, vnx_service_fn routine);
/* Answers an administrator's advertise request itself.  Always 0. */
int advertise_on_request(vnx_ctx *ctx, vnx_msg *msg);
/* The management service name of the instance (".wm" + id). */
void mib_service_name(char *out, size_t size);

/* ---------------------------------------------------------------------
 * Platform requests
 * ------------------------------------------------------------------- */

/* 0: a checked service request is in *MSG; -1: nothing usable this time;
 * -2: fatal (the caller stops the server). */
int receive_platform_request(vnx_ctx *ctx, vnx_msg **msg, long flags, long rflags);
int is_mib_service(const char *name);
/* Hands a request for an outbound web service to the workers.  0 or -1. */
int dispatch_outbound_request(vnx_ctx *ctx, vnx_msg *msg);
/* Answers the request's client with the thread's platform error. */
int send_failure_reply(vnx_ctx *ctx, vnx_msg *msg);
void account_failed_request(const char *name);
/* The gateway's checks of a request under the board's security: the
 * service is served here, the message is protected as the service asks,
 * the authorization and audit pre-operations allow it.  A refusal answers
 * the client.  0, -1, or -2 when the thread's security could not be
 * restored. */
int _drosk_tmrcvrq(vnx_ctx *ctx, vnx_msg **msg, vnx_msghdr *hdr);
/* Joins this server's group to the transaction of the request (its
 * 40-byte transaction part TRAN).  0, or -1 with the client answered. */
int _tmgadd(vnx_ctx *ctx, vnx_msg **msg, vnx_msghdr *hdr, const unsigned char *tran);
/* The request's security data (the two security blocks, the token and the
 * whole security buffer) into the thread's security state.  0 or -1. */
int get_security_tokens(vnx_ctx *ctx, const char *caller, vnx_msg *msg);
/* The reply of an outbound SCO to its platform client (ring slot SLOT,
 * its holder locked by the caller; the holder goes back to the InputQ to
 * resume in ReadyDeletion).  0, or -1 when the call had no saved context
 * (nothing is sent). */
int drosk_snd_rply(vnx_ctx *ctx, pcall_slot *slot);
/* Where the caller's token lies in the thread's token block TOKEN of LEN
 * bytes: two header bytes, then a prefix whose length the header gives,
 * then the token.  1 with *OFFSET and *LENGTH set, or 0 when the block
 * holds no token (empty, marked as none, or shorter than its header and
 * prefix say). */
int caller_token_span(const unsigned char *token, long len, long *offset, long *length);
/* The platform error a client of an outbound call gets for the SCO's
 * first error record E; CURRENT when there is none. */
int outbound_reply_error(const SCO_error *e, int current);
/* The board's bookkeeping of a served call: counters, load, the last
 * service; the busy mark goes once no outbound call is outstanding.  1,
 * or -1 when the board could not be synchronised, locked or accounted. */
int update_service_counters(vnx_ctx *ctx);

/* ---------------------------------------------------------------------
 * Message decoration and monitoring points
 *
 * Before the main loop sends the platform call of an inbound request, the
 * request's HTTP data travels to the service in the message's context
 * buffer (a QBL32 buffer): the execution-context id, the HTTP headers
 * (instance flag 8) and the request line with the URL protocol (flag 16).
 * Names and values that would not survive as HTTP header text (CR, LF,
 * NUL, a name that is not a token) are refused, and the caller's
 * credentials (Authorization, Proxy-Authorization, Cookie) never travel.
 * All return 0, or -1 after logging (the call goes out without them).
 * ------------------------------------------------------------------- */

/* Context-buffer fields: the execution-context id (occurrence 0), and the
 * names and values of HTTP headers (the same occurrence pairs them). */
enum {
    CTX_FIELD_ECID = 197775061,
    CTX_FIELD_HEADER_NAME = 197774313,
    CTX_FIELD_HEADER_VALUE = 197774314
};

int copy_ecid_to_message(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg);
int copy_http_headers_to_message(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg);
int copy_request_line_to_message(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg);
/* Sets occurrence OCC of string field FIELD of the QBL32 buffer *BUF (a
 * malloc block) to VALUE, growing *BUF by 10 fields and 256 bytes while it
 * has no room.  0 or -1 (*BUF stays valid either way). */
int http_fields_add(char **buf, int32_t field, int occ, const char *value);
/* Appends the fields of BUF to the message's context buffer, which is
 * grown (or made) as needed.  0 or -1. */
int merge_context_fields(vnx_ctx *ctx, vnx_msg *msg, const char *buf);
/* 1 when NAME and VALUE may travel as an HTTP header: a token name and a
 * value without CR, LF or NUL (LENGTH bytes, the terminator excluded, or
 * -1 for the text's own length). */
int http_field_is_safe(const char *name, const char *value, long length);
/* 1 for the headers that carry the caller's credentials. */
int http_field_is_credential(const char *name);

/* The record the platform's service-start hook receives. */
typedef struct monitor_start_record {
    char service[VNX_SVCNAME_MAX + 1];
    int32_t token;
    const char *data;
    long length;
    int32_t zero;
    int32_t client;
} monitor_start_record;

/* Reports to the platform's monitoring hooks, when it has them; nothing
 * and 0 under DROSK_MAX_PERFORMANCE; -1 for a missing holder, message, SCO
 * or statistics record of the SCO. */
int monitor_request_point(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg);
int monitor_request_in(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg);
int monitor_request_reply(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg);
int monitor_outbound_start(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg);
int monitor_outbound_reply(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg);
/* The reply data of an inbound request, once its body is built. */
void monitor_reply_buffer(SCO_Holder *holder, const char *data, long length);

#endif /* DROSK_VNXBRIDGE_H */
