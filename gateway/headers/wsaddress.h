/*
 * wsaddress.h - WS-Addressing (2004/08): the message information headers
 * of requests and replies, and asynchronous answers to outbound calls.
 *
 * Inbound: a request that carries wsa:To and wsa:Action has its ReplyTo
 * and FaultTo checked when it is parsed, and its reply gets wsa:To, a
 * wsa:Action, a new wsa:MessageID and a wsa:RelatesTo naming the request.
 * A reply goes to a ReplyTo or FaultTo address only when the configuration
 * allows that address (one of the gateway's WS-Addressing callback
 * endpoints); any other address is refused with wsa:DestinationUnreachable
 * before the request is served, so that a client cannot make the gateway
 * connect where it likes.
 *
 * Asynchronous answers: an outbound request that got 202 without a body
 * waits (hibernating) under its message identifier; the answer arrives as
 * a request to the callback address ".../wsa_Msg_ID=<id>" and is taken
 * only when its wsa:RelatesTo names that identifier.  Whoever removes a
 * waiter from the table (the callback or the watchdog, at the network
 * time-out) is the only one that wakes it.
 *
 * Callers: the module table (wsa_init, wsa_cleanup), the reliable-messaging
 * steps of the pipeline (the checks, the reply headers, the faults), the
 * chart (the handlers wsa_init attaches), any worker.
 * Locks: the three tables each have their own lock; a waiting request's
 * holder lock is taken only by the thread that removed it from the table.
 */
#ifndef DROSK_WSADDRESS_H
#define DROSK_WSADDRESS_H

#include <stddef.h>

struct SCO_Holder;

/* Results of the checks and codes of wsa_set_fault. */
enum {
    WSA_OK = 0,
    WSA_INVALID_HEADER = -1,
    WSA_HEADER_REQUIRED = -2,
    WSA_DESTINATION_UNREACHABLE = -3,
    WSA_ACTION_NOT_SUPPORTED = -4,
    WSA_ENDPOINT_UNAVAILABLE = -5,
    WSA_NONE = -6 /* the message has no WS-Addressing headers */
};

/* Module start-up: inactive (0) unless the instance has a WS-Addressing
 * endpoint; otherwise makes the tables, registers the per-request property
 * and the chart handlers and starts the watchdog.  0 or -1. */
int wsa_init(void);
/* Stops the watchdog and frees the tables (shut-down). */
void wsa_cleanup(void);

/* An outbound request's headers: To, MessageID, ReplyTo (the callback
 * address carrying the identifier) and Action.  0 or -1. */
int wsa_add_request_headers(struct SCO_Holder *holder);
/* An inbound request's ReplyTo and FaultTo: WSA_OK, WSA_NONE (To or Action
 * missing: the reply gets no addressing), WSA_HEADER_REQUIRED (a
 * non-anonymous address without MessageID) or WSA_DESTINATION_UNREACHABLE
 * (an address the configuration does not allow). */
int wsa_check_replyto(struct SCO_Holder *holder);
/* Turns the request's header record, in place, into the reply's
 * addressing (by the SCO's reliable-messaging kind): WSA_OK, WSA_NONE (no
 * headers to write) or -1 (no memory, no identifier).  Its other blocks
 * stay for the caller to drop or keep. */
int wsa_add_reply_headers(struct SCO_Holder *holder);
/* Raises the SOAP fault of CODE on the request's engine context. */
void wsa_set_fault(struct SCO_Holder *holder, int code);
/* Whether a reply may be sent to ADDRESS: anonymous and none, or an
 * address under one of the configured callback endpoints.  1 or 0. */
int wsa_reply_address_allowed(const char *address);

/* Sends the packed reply (its SOAP text) as a request to the reply's
 * wsa:To, an address wsa_reply_address_allowed accepts: 0 when the peer
 * took it (a 2xx answer), -1 otherwise (logged). */
int wsa_send_reply(struct SCO_Holder *holder);
/* EXTERNALWSATO: the operator's address for replies to a ReplyTo (and
 * for the gateway's own TerminateSequence), or none. */
const char *wsa_external_reply_to(void);
/* Sends the SOAP message TEXT of LEN bytes as a request to TO, an address
 * the configuration allows (as wsa_send_reply does): 0 when the peer took
 * it (a 2xx answer), -1 otherwise (logged).  SOAP_ACTION: the SOAP 1.1
 * action, or none for "". */
int wsa_post_message(const char *to, const char *text, size_t len, int soap12, const char *soap_action);

/* Chart handlers (attached by wsa_init; each sets the SCO's event). */
int wsa_after_send(struct SCO_Holder *holder);
int wsa_receive_reply(struct SCO_Holder *holder);
int wsa_check_callback(struct SCO_Holder *holder);

/* The per-request property "WS-Addressing": the identifier the request
 * waits under or answers (128 characters and a terminator). */
void *wsa_property_create(void);
void wsa_property_destroy(void *buffer);

#endif /* DROSK_WSADDRESS_H */
