/*
 * scostore.h - the SCO (the context of one request), the 4095 SCO Holders
 * that every SCO lives in, the SCO storage operations and the InputQ, the
 * single work queue through which SCOs pass between the network thread, the
 * platform thread and the workers.
 *
 * Callers: every creator of SCOs (network thread, outbound dispatch,
 * reliable messaging, transactions), the workers, the platform thread and
 * the wake-ups of WS-Addressing and WS-AtomicTransaction.
 *
 * Locks and ownership: a thread that works on an SCO holds its holder's
 * lock.  Appending a holder to the InputQ releases that lock (while the
 * queue mutex is held); taking it locks it again, after the queue mutex is
 * released.  So there is one lock order: a holder's lock, then the InputQ
 * mutex.  A holder's `queued` mark (guarded by its lock) is set from the
 * append until the taker has locked it: meanwhile nobody else may queue or
 * run it, and a second queueing (two wake-ups of one SCO) is refused.  The
 * free-index stack has its own lock.
 */
#ifndef DROSK_SCOSTORE_H
#define DROSK_SCOSTORE_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "kestin.h"
#include "vnx_ordal.h"
#include "vnxmisc.h"

struct soap;
struct soap_dom_element;
struct InputChunk;
struct Connection;
struct RestCallRecord;
struct SCO_error;
struct cfg_operation;

enum { SCO_HOLDERS = 4095, SCO_IDSTACK_CAPACITY = 4096 };

/* Direction of an SCO. */
enum { SCO_DIR_UNKNOWN = 0, SCO_DIR_INBOUND = 1, SCO_DIR_OUTBOUND = 2 };

/* One trace line kept on an SCO (allocated from its session). */
typedef struct fsm_trace_line {
    struct fsm_trace_line *prev;
    struct fsm_trace_line *next;
    char text[1];
} fsm_trace_line;

/* The context of one request: inbound, one HTTP connection (reused for
 * kept-alive requests); outbound, one call of an outbound web service.
 * Zeroed and set up by SCO_init; every piece of memory of the request lives
 * in its allocation session. */
typedef struct SCO {
    int32_t state;            /* 0..72, or -1: take explicit_next */
    int32_t event;
    int32_t explicit_next;    /* the next state when state is -1 */
    int32_t fault_status;     /* HTTP status a fault action asks for, 0: none */
    struct soap *soap;        /* engine context, from the session */
    const struct cfg_operation *service_def; /* the configured operation of the request */
    struct RestCallRecord *rest;
    char *service_name;
    char *request_buf;
    int64_t request_len;
    char *reply_data;
    int64_t reply_len;
    char *failed_reply_data;
    int64_t failed_reply_len;
    struct Connection *conn;
    void *cfg_handle;
    struct SCO_error *error;  /* the first error; null while none */
    ws_msession *session;
    void *tx_context;
    /* Flat network buffers (base-library heap).  The counters are size_t so
     * that a large reply can never wrap them; the output is capped. */
    char *http_in;
    char *http_out;
    size_t in_len;
    size_t out_cap;
    size_t in_pos;            /* read position in the input chain */
    size_t in_len_copy;
    size_t out_len;
    char *soap_text;
    size_t soap_text_cap;
    size_t soap_text_len;
    int32_t parse_mark;       /* engine parse mark: no SOAP reply is built */
    int32_t http_method;
    int32_t parse_word;
    int32_t resume;           /* sub-state where a sub-chart stopped; -1 none */
    int32_t encoded_flag;     /* SOAP-encoded use */
    int32_t rpc_flag;         /* RPC style */
    int32_t rm_word;          /* reliable-messaging mark */
    const void *rm_policy;    /* the endpoint's reliable-messaging policy, null: none */
    int32_t proto_word;       /* cleared by each SOAP context set-up */
    int64_t created_sec;
    uint16_t created_ms;
    int32_t requests_served;
    int32_t direction;
    hash_table *props;        /* per-module data, 100 buckets, unlocked */
    struct soap_dom_element *body_doc;
    void *endpoint;
    void *listener;
    unsigned char xid[2][16];
    fsm_trace_line *trace_head;
    fsm_trace_line *trace_tail;
    struct InputChunk *in_head;
    struct InputChunk *in_tail;
    size_t in_total;
    struct InputChunk *in_cursor;
    int32_t in_cursor_off;
    char *dest_url;
    int32_t rights;
    int32_t user_identified;
    char user_name[32];
    int32_t created_mark;
    int64_t user_rc;
    char *ecid;
    int32_t token_kind;
    void *token;
    void *cookie;
    /* The envelope as received, kept (session memory) when it may carry
     * an XML signature, for the security step; NULL otherwise. */
    const char *signed_input;
    size_t signed_input_length;
    void *soap_user;          /* the modules' user pointer (SCO_get/set_soap_user) */
    /* The wait a step asks for when it returns SLEEP because of the
     * connection: POLL_READ or POLL_WRITE (0: none), until the monotonic
     * clock reaches the deadline.  The worker parks the SCO in the
     * network thread's watch instead of queueing it. */
    int32_t net_wait;
    int64_t net_deadline_ms;
    /* Bytes of the reply already sent, and the monotonic time by which
     * all of it must have gone (0 while no send is under way). */
    size_t sent;
    int64_t send_deadline_ms;
    /* An outbound call's caller: its application key (its user and group
     * ids are looked up only where credentials are mapped). */
    int32_t caller_appkey;
    char *out_url;            /* the endpoint URL of an outbound call (session) */
} SCO;

struct SCO_Holder;

/* A place on the InputQ. */
typedef struct queue_node {
    struct queue_node *prev;
    struct queue_node *next;
    struct SCO_Holder *holder;
} queue_node;

/* One of the 4095 fixed places of an SCO. */
typedef struct SCO_Holder {
    std::atomic<SCO *> sco;   /* &area while in use, null while free */
    SCO area;
    vnx_mutex_t mutex;
    int32_t index;            /* 1..4095 */
    int32_t queued;           /* on the InputQ; guarded by mutex */
    queue_node node;          /* its place there while queued */
} SCO_Holder;

/* Holder operations. */
SCO *holder_get_sco(SCO_Holder *holder);
int holder_owns(SCO_Holder *holder, const void *pointer);
int holder_index(const SCO_Holder *holder);
int holder_lock(SCO_Holder *holder);
int holder_unlock(SCO_Holder *holder);
SCO *holder_set_in_use(SCO_Holder *holder, int flag);
int holder_in_use(SCO_Holder *holder);

/* The InputQ.  A holder is on it at most once, through the node it
 * carries; queue_node_new gives a node of the base library's pool class 2
 * to whoever keeps a list of its own. */

/* A taker waiting on the InputQ: its own condition, so that the queue
 * wakes the taker that began to wait last (its cache is the warmest) and
 * never one that was woken already.  Owned by the queue, reused. */
typedef struct queue_waiter {
    struct queue_waiter *next;
    vnx_cond_t cond;
    int32_t woken;
} queue_waiter;

typedef struct InputQ {
    queue_node *head;
    queue_node *tail;
    int32_t count;
    vnx_mutex_t mutex;
    queue_waiter *idle;   /* waiting takers not woken yet, the last to wait first */
    queue_waiter *spare;  /* records of no waiter, for the next */
    int32_t spinner;      /* the taker that looks for a node before it waits: QUEUE_SPIN_* */
    int32_t spin_us;      /* how long its next look lasts */
} InputQ;

/* The spinning taker: none, looking, or counted on for an appended node. */
enum { QUEUE_SPIN_NONE = 0, QUEUE_SPIN_LOOKING = 1, QUEUE_SPIN_COUNTED = 2 };

int queue_init(InputQ *queue);
queue_node *queue_node_new(void);
InputQ *queue_new(void);
void queue_free(InputQ **queue);
int queue_append(InputQ *queue, SCO_Holder *holder);
int queue_push_head(InputQ *queue, SCO_Holder *holder);
SCO_Holder *queue_take_head(InputQ *queue);
SCO_Holder *queue_take_tail(InputQ *queue);

/* The storage operations, in slot order; reached through SCO_storage. */
typedef struct SCOStorage {
    int (*append_1)(SCO_Holder *holder);
    int (*push_head_1)(SCO_Holder *holder);
    int (*append_2)(SCO_Holder *holder);
    int (*push_head_2)(SCO_Holder *holder);
    SCO_Holder *(*take_head_1)(void);
    SCO_Holder *(*take_tail_1)(void);
    SCO_Holder *(*take_head_2)(void);
    SCO_Holder *(*take_tail_2)(void);
    int (*queue_length_1)(void);
    int (*queue_length_2)(void);
    int (*in_use)(void);
    SCO_Holder *(*holder_at)(int index);
    SCO_Holder *(*holder_alloc)(void);
    int (*holder_release)(SCO_Holder *holder);
    int (*validate_holder)(const void *pointer);
} SCOStorage;

/* Created by SCO_storage_init, destroyed by SCO_storage_destroy; NULL
 * otherwise. */
extern SCOStorage *SCO_storage;

int SCO_storage_init(void);
void SCO_storage_destroy(void);

int storage_append_1(SCO_Holder *holder);
int storage_push_head_1(SCO_Holder *holder);
int storage_append_2(SCO_Holder *holder);
int storage_push_head_2(SCO_Holder *holder);
SCO_Holder *storage_take_head_1(void);
SCO_Holder *storage_take_tail_1(void);
SCO_Holder *storage_take_head_2(void);
SCO_Holder *storage_take_tail_2(void);
int storage_queue_length(void);
int storage_in_use(void);
SCO_Holder *storage_holder_at(int index);
SCO_Holder *SCO_holder_alloc(void);
int SCO_holder_release(SCO_Holder *holder);
int storage_validate_holder(const void *pointer);

/* Re-create one holder, or the free-index stack and all holders. */
int holder_reinit(int index);
int holders_reinit_all(void);

/* Appends the N locked HOLDERS to the InputQ's tail in one step (one
 * lock of the queue, as many wake-ups as there are takers waiting, at most
 * one per holder), unlocking each.  A holder that cannot go on the queue
 * stays locked and is put into FAILED (room for N); the number of those. */
int storage_append_many(SCO_Holder **holders, int n, SCO_Holder **failed);
/* Wakes every thread waiting in a take (they return null at once when the
 * queue is empty); used at shut-down. */
void storage_wake_takers(void);
/* How long a take waits on an empty InputQ, in milliseconds (3000). */
void storage_set_take_wait_ms(long ms);

#endif /* DROSK_SCOSTORE_H */
