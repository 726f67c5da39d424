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
int _gwoffer_service(vnx_ctx *ctx, const char *name, const char *funcname, vnx_service_fn routine);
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
/* The reply of an outbound SCO to its platform client (ring slot SLOT). */
int _drosk_snd_rply(vnx_ctx *ctx, pcall_slot *slot);

/* ---------------------------------------------------------------------
 * Message decoration and monitoring points
 * ------------------------------------------------------------------- */

int copy_ecid_to_message(SCO *sco, vnx_msg *msg);
int copy_http_headers_to_message(SCO *sco, vnx_msg *msg);
int copy_request_line_to_message(SCO *sco, vnx_msg *msg);
/* Reports a request that could not be sent to the platform's monitor. */
void monitor_request_in(int error, SCO_Holder *holder, SCO *sco);

#endif /* DROSK_VNXBRIDGE_H */
