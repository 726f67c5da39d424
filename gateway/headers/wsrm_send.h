/*
 * wsrm_send.h - WS-ReliableMessaging's steps around a send: after a
 * successful send, after a failed one, and when a connection closes.
 *
 * Callers: the Send sub-chart of the request pipeline (WSRMHandle4,
 * WSRMHandle5) and the Delete state, on the worker that holds the SCO;
 * each sets the SCO's event.
 */
#ifndef DROSK_WSRM_SEND_H
#define DROSK_WSRM_SEND_H

struct SCO_Holder;

/* Keeps or ends the connection's unacknowledged message: event OK, or
 * Retry to send again. */
void WSRM_sendok(struct SCO_Holder *holder);
/* Event Retry (send again), NoRetry, OK or Fail. */
void WSRM_sendfail(struct SCO_Holder *holder);
/* Detaches a closing connection from its in-flight reliable message. */
void WSRM_releaseconn(struct SCO_Holder *holder);

#endif /* DROSK_WSRM_SEND_H */
