/*
 * wsrm_table.h - WS-ReliableMessaging records: sequences, their messages,
 * the table that finds a sequence by identifier and the slot table that
 * tells which message an SCO carries; the small time arithmetic of the
 * module.  In memory only: nothing survives the process.
 *
 * Locks: the table lock guards the chains, the links and the count; a
 * sequence's lock guards its state, message list, counters, reference
 * count, deletion time and the slot entries of its messages.  The table
 * lock is always taken before a sequence lock, never the reverse; both are
 * recursive, because the clean-up round deletes while it holds the table
 * lock and the reply step appends while it holds a sequence lock.
 */
#ifndef DROSK_WSRM_TABLE_H
#define DROSK_WSRM_TABLE_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "tembra.h"
#include "vnx_ordal.h"
#include "vnxmisc.h"

struct SCO_Holder;

enum {
    WSRM_ID_LEN = 128,          /* identifier texts, terminator included */
    WSRM_CHAINS = 1024,
    WSRM_SLOTS = 4096,          /* indexed by SCO holder index */
    WSRM_DEFAULT_MAX_SEQUENCES = 10000,
    /* retransmissions of a reply when its sequence neither expires nor
     * sets a maximum of its own */
    WSRM_DEFAULT_MAX_RETRIES = 8
};

/* Sequence states. */
enum { WSRM_ACTIVE = 1, WSRM_EXPIRED = 2, WSRM_TIMEOUT = 3, WSRM_TERMINATED = 4, WSRM_WAITCLEAN = 5 };
/* Sequence directions. */
enum { WSRM_INBOUND = 0, WSRM_OUTBOUND = 1 };
/* Message states: inbound 0..6, outbound (replies) 11 and 13. */
enum {
    WSRM_MSG_RECEIVED = 0,
    WSRM_MSG_ACKED_ON_RECEIPT = 2,
    WSRM_MSG_HANDED = 3,
    WSRM_MSG_ANSWERED = 4,
    WSRM_MSG_SERVICE_FAILED = 5,
    WSRM_MSG_DELIVERY_FAILED = 6,
    WSRM_MSG_SENT = 11,
    WSRM_MSG_ACKED = 13
};
/* Message kinds of an SCO (SCO rm_word). */
enum {
    WSRM_KIND_ORDINARY = 0,
    WSRM_KIND_CSR = 2,
    WSRM_KIND_ACK = 3,
    WSRM_KIND_TERMSEQ = 5,
    WSRM_KIND_WAITING = 9,
    WSRM_KIND_HANDED = 10,
    WSRM_KIND_FAULT_TO_ACKSTO = 11
};

/* The reliable-messaging policy assertion of an endpoint. */
typedef cfg_rm_policy wsrm_policy;
enum { WSRM_POL_IN_ORDER = CFG_RM_IN_ORDER };

struct wsrm_sequence;

typedef struct wsrm_message {
    std::atomic<struct SCO_Holder *> carrier;
    std::atomic<int32_t> state;
    uint64_t number;
    ws_time retran;             /* outbound: when it is due again */
    int32_t retries;
    /* outbound: the reply as it went to DEST, sent again from the copy
     * until acknowledged (none while nothing was sent to a real address) */
    char *copy;
    size_t copy_len;
    int32_t copy_soap12;
    char *dest;
    struct wsrm_message *next;
    struct wsrm_sequence *seq;
} wsrm_message;

typedef struct wsrm_sequence {
    char id[WSRM_ID_LEN];
    char csid[WSRM_ID_LEN];     /* wsa:MessageID of the CreateSequence */
    struct wsrm_sequence *paired;
    char *acks_to;
    char *reply_to;
    int32_t anonymous;          /* AcksTo is the anonymous address */
    int32_t soap12;             /* the messages of the gateway's own are SOAP 1.2 */
    std::atomic<int32_t> state;
    int32_t direction;
    wsrm_message *head;
    wsrm_message *tail;
    uint64_t next_number;
    uint64_t last_number;
    ws_time created;
    ws_time last_activity;
    int64_t expiry;             /* epoch seconds, 0: never */
    int64_t deletion;           /* epoch seconds */
    int32_t msg_count;
    int32_t refs;
    struct wsrm_sequence *prev;
    struct wsrm_sequence *next;
    vnx_mutex_t lock;
    const wsrm_policy *policy;
} wsrm_sequence;

typedef struct wsrm_ackrange {
    int32_t count;
    uint64_t *lower;
    uint64_t *upper;
} wsrm_ackrange;

/* The WS-Addressing anonymous addresses: 2004/08, and W3C 2005/08. */
extern const char wsrm_anonymous_2004[];
extern const char wsrm_anonymous_2005[];
/* Whether ADDRESS is one of them. */
bool _wsrm_anonymous(const char *address);

/* The process-wide state; cleared by WSRM_init. */
typedef struct wsrm_sequence_table {
    int32_t count;
    int32_t max_sequences;
    vnx_mutex_t lock;
    int32_t lock_made;
    wsrm_sequence *chains[WSRM_CHAINS];
    int32_t ack_mode;           /* 1 on receipt, 2 with the reply, else on request */
    std::atomic<int64_t> clock_ms; /* refreshed by the clean-up round; 0: never */
    int32_t enabled;
    int32_t test_hooks;
} wsrm_sequence_table;

extern wsrm_sequence_table wsrm_table;
extern std::atomic<wsrm_message *> wsrm_slot_table[WSRM_SLOTS];

/* Sets up an empty table with its lock: 0, or -1 (catalog 61). */
int _wsrm_table_init(void);
/* The WS-RM clock, as last refreshed, or now when it never was. */
void _wsrm_clock(ws_time *out);
void _wsrm_clock_refresh(void);

/* A new zeroed sequence with its lock (none on failure, logged). */
wsrm_sequence *_wsrm_newseq(void);
/* 0, or -1: no bucket, the table is full, or an identifier already there. */
int _wsrm_insseq(wsrm_sequence *seq);
wsrm_sequence *_wsrm_findseq(const char *id);
wsrm_sequence *_wsrm_findseq_bycsid(const char *message_id);
/* Finds and removes in one critical section, so that two deleters never
 * free one record twice; -1 also while an SCO carries one of its
 * messages. */
int WSRM_delseq(const char *id);
/* Unlinks and destroys SEQ (the table lock is taken); the caller frees it.
 * -1 while an SCO carries one of its messages. */
int _wsrm_delseq2(wsrm_sequence *seq);
void _wsrm_destroyseq(wsrm_sequence *seq);
void _wsrm_destroyallseq(void);
/* States 2, 3 and 4 also set the deletion time (TIME, or the clock when 0)
 * plus 6 block times. */
int _wsrm_setseqstate(wsrm_sequence *seq, int state, int64_t time);
/* Sequences in the table (tests, the management snapshot). */
int _wsrm_count(void);

wsrm_message *_wsrm_newmsg(uint64_t number);
/* Frees M with the copy it keeps (M is in no sequence). */
void _wsrm_freemsg(wsrm_message *m);
int _wsrm_insmsg2(wsrm_message *msg, wsrm_sequence *seq);
wsrm_message *_wsrm_findmsg(wsrm_sequence *seq, uint64_t number);
void _wsrm_attachmsg(struct SCO_Holder *holder, wsrm_message *msg);
/* Message N of sequence ID for HOLDER, in one section of the table lock:
 * a duplicate (*DUPLICATE set, nothing attached), a message whose
 * delivery failed (attached again), or a new one (appended and
 * attached).  None when the sequence is gone, not Active, or memory runs
 * out. */
wsrm_message *_wsrm_claimmsg(struct SCO_Holder *holder, const char *id, uint64_t n, int *duplicate);
/* Finds sequence ID, appends MSG to it and attaches MSG to HOLDER in one
 * section of the table lock, so that no deleter frees the sequence in
 * between: 0, or -1 when there is no such sequence or it takes no
 * message. */
int _wsrm_insattach(struct SCO_Holder *holder, wsrm_message *msg, const char *id);
wsrm_message *_wsrm_carriedmsg(struct SCO_Holder *holder);

/* Ranges of the messages received and not lost: numbers in ascending
 * order, messages whose delivery failed left out so that their sender
 * sends them again. */
wsrm_ackrange *_wsrm_getackrange(wsrm_sequence *seq);
wsrm_ackrange *_wsrm_oneackrange(uint64_t n);
void _wsrm_freeackrange(wsrm_ackrange *ranges);

void _wsrm_add_ms(ws_time *t, int64_t ms);
int64_t _wsrm_elapsed_ms(const ws_time *a, const ws_time *b);
int _wsrm_retran_due(const ws_time *t);
int _wsrm_time_later(const ws_time *a, const ws_time *b);

/* Copies SRC into DST of WSRM_ID_LEN bytes, cut to 127 characters. */
void _wsrm_copy_id(char *dst, const char *src);

#endif /* DROSK_WSRM_TABLE_H */
