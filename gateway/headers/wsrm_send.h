/*
 * wsrm_send.h - WS-ReliableMessaging's source side: the reply of a
 * reliable request as the next message of the sequence its client
 * offered, the acknowledgements the gateway sends, and the steps around a
 * send (after a successful send, after a failed one, when a request ends).
 *
 * Callers: the WSRMHandle states of the chart and the Delete state, on the
 * worker that holds the SCO (each sets the SCO's event); the WS-Addressing
 * sender of replies (WSRM_keepreply); the clean-up round, which sends
 * copies of replies again and ends sequences (under the table lock it only
 * composes: what it composed is sent once the lock is released).
 */
#ifndef DROSK_WSRM_SEND_H
#define DROSK_WSRM_SEND_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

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
 * of every message received): event InfraMsg; for a sequence whose AcksTo
 * is a real address the acknowledgement goes there and the request gets
 * 202 (event Sink).  0, or -1 (catalog 69) when the acknowledgement cannot
 * be made. */
int _wsrm_compose_inframsg(struct SCO_Holder *holder, struct wsrm_sequence *seq, uint64_t n);
/* The reply of the request carries an acknowledgement of N of SEQ (0:
 * every message received); for a real AcksTo the acknowledgement is sent
 * there at once. */
void _wsrm_ack_on_reply(struct SCO_Holder *holder, struct wsrm_sequence *seq, uint64_t n);
/* Tells the client that the offered sequence O has ended: 0, or -1
 * (catalog 69) when there is no way to reach it. */
int _wsrm_sendtermseq(struct wsrm_sequence *o);

/* A message the gateway sends on its own, as a request to TO. */
typedef struct wsrm_outgoing {
    std::string to;
    std::string text;
    int soap12;
    std::string action; /* the SOAP 1.1 action */
} wsrm_outgoing;
/* A SequenceAcknowledgement of N of S (0: every message received) to S's
 * AcksTo: 0, or -1 (catalog 69) when it cannot be made. */
int _wsrm_compose_appack(struct wsrm_sequence *s, uint64_t n, wsrm_outgoing *out);
/* The TerminateSequence of the offered sequence O to the ReplyTo of its
 * client's CreateSequence: 0, or -1 when that named no real address. */
int _wsrm_compose_termseq(struct wsrm_sequence *o, wsrm_outgoing *out);
/* Sends M: 0, or -1 when its peer did not take it (logged). */
int _wsrm_post(const wsrm_outgoing *m);

/* While HOLDER's reply goes to TO: keeps a copy of it when it is an
 * unacknowledged reply of a sequence, to be sent again until it is
 * acknowledged.  1 when it is kept, else 0. */
int WSRM_keepreply(struct SCO_Holder *holder, const char *to);
/* Whether the outbound sequence O has replies that are still sent again
 * until acknowledged. */
bool _wsrm_pending_replies(struct wsrm_sequence *o);
/* How often a reply of S is sent again at most; -1: until S expires. */
int32_t _wsrm_max_retries(const struct wsrm_sequence *s);
/* Under the table lock: copies of the replies of the outbound sequence O
 * that are due again go into OUT, their retry counts and times moved on.
 * 1 when O is to end: a reply has been sent again as often as allowed, or
 * the client's sequence has ended and no reply waits for an
 * acknowledgement any more; else 0. */
int _wsrm_due_replies(struct wsrm_sequence *o, std::vector<wsrm_outgoing> *out);

/* The wait before retransmission N + 1 with exponential back-off: BASE,
 * or BASE times a random remainder modulo 2^N - 1 (32-bit arithmetic). */
int32_t _wsrm_backoff(int32_t base, int32_t n);
/* Seeds the calling thread's generator of the back-off. */
void _wsrm_seed(unsigned seed);
/* Moves M's retransmission time on by its sequence's interval. */
void _wsrm_computeretran_time(struct wsrm_message *m);

#endif /* DROSK_WSRM_SEND_H */
