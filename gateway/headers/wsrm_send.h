/*
 * wsrm_send.h - WS-ReliableMessaging's source side: the reply of a
 * reliable request as the next message of the sequence its client
 * offered, the acknowledgements the gateway sends, and the steps around a
 * send (after a successful send, after a failed one, when a request ends).
 *
 * Callers: the WSRMHandle states of the chart and the Delete state, on the
 * worker that holds the SCO; each sets the SCO's event.
 */
#ifndef DROSK_WSRM_SEND_H
#define DROSK_WSRM_SEND_H

#include <stdint.h>

struct SCO_Holder;
struct wsrm_sequence;
struct wsrm_message;

/* Ends the SCO of a sent reliable reply: event OK, or Fail (InnerError
 * 1010) when its sequence has ended. */
void WSRM_sendok(struct SCO_Holder *holder);
/* Event NoRetry, or Fail when the sequence has ended. */
void WSRM_sendfail(struct SCO_Holder *holder);
/* Detaches an ending request from the message it carries (its sequence's
 * reference count drops once). */
void WSRM_releaseconn(struct SCO_Holder *holder);

/* The request is answered by an acknowledgement of message N of SEQ (0:
 * of every message received): event InfraMsg.  0, or -1 (catalog 69) when
 * the acknowledgement cannot travel back on the request's connection. */
int _wsrm_compose_inframsg(struct SCO_Holder *holder, struct wsrm_sequence *seq, uint64_t n);
/* The reply of the request carries an acknowledgement of N of SEQ (0:
 * every message received). */
void _wsrm_ack_on_reply(struct SCO_Holder *holder, struct wsrm_sequence *seq, uint64_t n);
/* Tells the client that the offered sequence O has ended: 0, or -1
 * (catalog 69) when there is no way to reach it. */
int _wsrm_sendtermseq(struct wsrm_sequence *o);

/* The wait before retransmission N + 1 with exponential back-off: BASE,
 * or BASE times a random remainder modulo 2^N - 1 (32-bit arithmetic). */
int32_t _wsrm_backoff(int32_t base, int32_t n);
/* Seeds the calling thread's generator of the back-off. */
void _wsrm_seed(unsigned seed);
/* Moves M's retransmission time on by its sequence's interval. */
void _wsrm_computeretran_time(struct wsrm_message *m);

#endif /* DROSK_WSRM_SEND_H */
