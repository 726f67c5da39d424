/*
 * wsaddress.h - WS-Addressing 2004/08 for inbound requests: the check of
 * wsa:ReplyTo and wsa:FaultTo when a request is read, the reply's headers
 * when it is packed, and the faults of its error codes.
 *
 * Callers: the reliable-messaging steps of the request pipeline, on the
 * worker that holds the SCO.  Everything lives in the SCO's engine context.
 */
#ifndef DROSK_WSADDRESS_H
#define DROSK_WSADDRESS_H

struct SCO_Holder;

/* Error codes: 0 success, -1 invalid header, -2 required header missing,
 * -3 destination unreachable, -4 action not supported, -5 endpoint
 * unavailable, -6 no WS-Addressing headers (not an error). */
enum { WSA_OK = 0, WSA_HEADER_REQUIRED = -2, WSA_ENDPOINT_UNAVAILABLE = -5, WSA_NONE = -6 };

int wsa_check_replyto(struct SCO_Holder *holder);
int wsa_add_reply_headers(struct SCO_Holder *holder);
void wsa_set_fault(struct SCO_Holder *holder, int code);

#endif /* DROSK_WSADDRESS_H */
