/*
 * wsrm.h - WS-ReliableMessaging: start-up and shut-down of the module (its
 * sequence table and clean-up thread), and its steps in the request
 * pipeline: after the body of a request is read, after its platform call
 * answered or failed, and while the reply header is packed.
 *
 * Callers: server start-up (WSRM_init) and teardown (WSRM_cleanup), on the
 * platform thread; the WSRMHandle states of the chart (the steps), on the
 * worker that holds the SCO.  Each step sets the SCO's event.
 */
#ifndef DROSK_WSRM_H
#define DROSK_WSRM_H

struct SCO_Holder;

/* 0, or < 0 on failure (start-up then ends with catalog 39). */
int WSRM_init(void);
void WSRM_cleanup(void);

/* After the body of an inbound request: event OK (on to the service
 * look-up), Sink (nothing to call or answer), InfraMsg (a protocol
 * message answered by the SCO's body document) or Fail. */
void WSRM_afterparsebody(struct SCO_Holder *holder);
/* After the platform reply: keeps the OneWay or ReqRep its caller set, or
 * sets Fail. */
void WSRM_replygot(struct SCO_Holder *holder);
/* After a failed platform call: the message's delivery failed. */
void WSRM_vnxfailure(struct SCO_Holder *holder);
/* While the reply header is packed: the reply's WS-Addressing and
 * wsrm:Sequence headers (an error recorded when they cannot be). */
void WSRM_packheader(struct SCO_Holder *holder);

#endif /* DROSK_WSRM_H */
