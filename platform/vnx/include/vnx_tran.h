/*
 * vnx_tran.h - global transactions of the platform stand-in: the
 * transaction table that every process of an application shares (it lives
 * in the bulletin board), a client's begin, commit and abort, and what a
 * server needs to join its group to the transaction of a request.
 *
 * A client begins a transaction; every call it makes with tpcall or
 * vnx_acall until it commits or aborts carries the transaction part (the
 * 32-byte identifier and the time-out) unless the call says VNX_TPNOTRAN.
 * A server that receives such a request joins its group to the entry
 * (vnx_tran_attach, vnx_tran_entry_new, vnx_tran_group_add under
 * vnx_table_lock).  Commit and abort close the registration and leave the
 * decision in the entry for every joined group (group state 10 done, or 4
 * rolled back), which is how the groups' managers learn it here.  A call
 * of the transaction whose reply reports a failure (any platform error)
 * from a server whose group takes part in it, or that times out, makes it
 * abort-only: its commit rolls it back.  Ended
 * entries stay in the table until a begin needs their slot (oldest first),
 * so that a late request of an ended transaction is refused instead of
 * starting it afresh.
 *
 * Identifier words (32-bit): 0 the originator's identity word, 1 its
 * process id, 2 a sequence number of the board, 3 the coordinating group in
 * its low 16 bits (30000 for a client), 4 0, 5 the begin time (ms, low
 * word); the first three words tell transactions apart.
 *
 * Entries are read and changed only under vnx_table_lock.  The calling
 * thread's transaction state (vnx_tranctx) is the thread's own.
 */
#ifndef VNX_TRAN_H
#define VNX_TRAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VNX_XID_SIZE = 32, VNX_TRANPART_SIZE = 40, VNX_TRAN_MAXGROUPS = 16, VNX_TRAN_NOGROUP = 30000 };

/* Entry states. */
enum {
    VNX_TS_ACTIVE = 1,
    VNX_TS_ABORTONLY = 2,
    VNX_TS_PREPARING = 3,
    VNX_TS_ROLLEDBACK = 4,
    VNX_TS_READONLY = 5,
    VNX_TS_PREPARED = 6,
    VNX_TS_COMMITTING = 9
};
/* Group states (the low four bits of a group's state byte). */
enum { VNX_GS_ACTIVE = 1, VNX_GS_ROLLEDBACK = 4, VNX_GS_READONLY = 5, VNX_GS_PREPARED = 6, VNX_GS_DONE = 10 };
/* Transaction flags of a message and of the thread. */
enum { VNX_TF_JOIN = 0x10, VNX_TF_WORKING = 0x8, VNX_TF_LATER_PHASE = 0x1f8000 };

typedef struct vnx_tran_group {
    int16_t grpid;
    uint8_t active;                /* non-zero: registered, takes part actively */
    uint8_t state;                 /* low four bits: VNX_GS_... */
    uint8_t newmark;               /* joined by the current request */
    uint8_t reserved;
    uint16_t counter;
} vnx_tran_group;

typedef struct vnx_tran_entry {
    uint32_t in_use;
    int32_t index;                 /* slot in the table */
    unsigned char xid[VNX_XID_SIZE];
    int32_t state;                 /* VNX_TS_... */
    uint32_t flags;
    int32_t heuristic;
    int32_t timer[2];
    int32_t route[4];
    int16_t origin_grp;
    uint16_t ngroups;
    vnx_tran_group groups[VNX_TRAN_MAXGROUPS];
    uint8_t reg[2];                /* registration bytes: 0 and 1 while groups may join */
    int32_t ended;                 /* 1 committed, 2 rolled back */
    int32_t owner_pid;
    uint64_t owner_start;
    int64_t deadline_ms;           /* 0: none */
    int64_t ended_ms;
} vnx_tran_entry;

/* The calling thread's transaction state. */
typedef struct vnx_tranctx {
    int32_t mode;                  /* 1: the process may join transactions (a server) */
    uint32_t flags;
    unsigned char xid[VNX_XID_SIZE];
    int32_t joined;
    int32_t client;                /* 1: the thread's calls carry xid (begun or resumed here) */
    int32_t timeout;
    vnx_tran_entry *entry;         /* the current entry, or NULL */
} vnx_tranctx;

vnx_tranctx *vnx_tranctx_get(void);

/* The shared-table lock (the board lock).  0 or -1 (VNX_TPESYSTEM). */
int vnx_table_lock(void);
void vnx_table_unlock(void);

/* Client side.  Begin: a new transaction current in the calling thread
 * (TIMEOUT seconds, 0 none): 0, or -1 with VNX_TPEPROTO (one is current
 * already, or not joined), VNX_TPELIMIT (the table is full).  Commit: 0, or
 * -1 with VNX_TPEABORT (it was rolled back instead: abort-only, its time-out
 * passed, or a group failed), VNX_TPEPROTO (none current).  Abort: 0 or -1.
 * Either way the thread has no current transaction afterwards.  Resume
 * makes an existing transaction (its text form) current for the thread's
 * calls without beginning it; suspend forgets it again. */
int vnx_tran_begin(long timeout, long flags);
int vnx_tran_commit(long flags);
int vnx_tran_abort(long flags);
int vnx_tran_resume(const char *text);
void vnx_tran_suspend(void);
/* The text form of an identifier (64 hex digits) into OUT (65 bytes), and
 * back.  0 or -1. */
int vnx_xid_to_text(const unsigned char *xid, char *out, long size);
int vnx_xid_from_text(const char *text, unsigned char *xid);

/* Server side, under vnx_table_lock.  Attach: makes the entry of the
 * thread's identifier (vnx_tranctx xid) current, the entry or NULL.  New:
 * creates the entry of the thread's identifier (state, flags, origin
 * group), current, or NULL (table full).  Group add: registers group GRPID
 * of the current entry with its transaction: 0, or -1 when the transaction
 * no longer takes groups (not active, time-out passed: it becomes
 * abort-only).  Free: forgets the current entry. */
vnx_tran_entry *vnx_tran_attach(void);
vnx_tran_entry *vnx_tran_entry_new(int state, uint32_t flags, int origin_grp);
int vnx_tran_group_add(int grpid);
void vnx_tran_entry_free(void);
/* The name of an entry state or a group state ("ACTIVE", ...). */
const char *vnx_tran_state_name(int state);
const char *vnx_tran_group_state_name(int state);
/* A copy of the entry of XID (0), or -1 when the table has none. */
int vnx_tran_lookup(const unsigned char *xid, vnx_tran_entry *out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_TRAN_H */
