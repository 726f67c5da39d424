/*
 * vnx_bus.h - the service bus of the platform stand-in's run time: platform
 * messages, the server frame (server start, the request queue, replies),
 * service calls (synchronous, asynchronous and the non-blocking message
 * calls of a server's own loop), client contexts and joining the
 * application.  Typed buffers and the error word are in vnx_rt.h, the
 * bulletin board in vnx_board.h, security and monitoring in vnx_sec.h.
 *
 * How it works (nothing here needs a broker process):
 *   - Every server owns a request queue: a Unix-domain stream socket in the
 *     application's run directory, private to the application's user.  A
 *     caller connects once per server and sends length-prefixed frames; the
 *     server answers each request on the connection it came from, so the
 *     reply address of a call is (connection, call descriptor) and a reply
 *     never needs a socket of the caller's own.
 *   - A server that dies closes its connections: every call waiting on it
 *     fails with VNX_TPESYSTEM (12) at once, and the board marks it dead.
 *     A call that gets no reply within the block time (scan unit x block
 *     time) fails with VNX_TPETIME (13); a later reply is dropped.
 *   - A server's queue holds at most its queue capacity of requests that it
 *     has not taken yet; a non-blocking send beyond it answers VNX_TPEBLOCK.
 *
 * Threads: every call is safe from any thread; the state of the process's
 * calls is guarded inside, and the state of a call being served, the
 * current client context and the security data belong to the calling
 * thread.  A gateway that keeps many calls in flight talks to the platform
 * from one thread at a time (under its own lock): nothing here assumes that
 * this is the main thread.
 */
#ifndef VNX_BUS_H
#define VNX_BUS_H

#include <stdint.h>

#include "vnx_board.h"
#include "vnx_ordal.h"
#include "vnx_rt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Identities, call information and messages
 * ------------------------------------------------------------------- */

/* The identity words of a client: registry index, process id, logon
 * sequence, origin (group << 16 | server id; 30000 << 16 for a client). */
typedef struct vnx_clientid {
    int32_t w[4];
} vnx_clientid;
enum { VNX_CLIENT_ORIGIN = 30000 };

/* The call information of a request: the route of its reply.  Opaque to
 * callers, who copy it as a whole (from a request into the thread's call
 * state, from there into the reply). */
typedef struct vnx_callinfo {
    int32_t conn;          /* server-side connection slot */
    uint32_t conngen;      /* the connection's generation */
    int32_t cd;            /* the caller's call descriptor */
    int32_t ctxid;         /* the caller's client-context id */
    int32_t flags;
    int32_t reserved;
    int64_t sent_ms;
} vnx_callinfo;

/* Header flags. */
enum {
    VNX_MSG_CONV = 0x400,              /* conversational */
    VNX_MSG_SYSTEM = 0x8000000,        /* flags at or above: a system message */
    VNX_MSG_ADVCLASS = 0x40000000,     /* top five bits: the advertise class */
    VNX_MSG_CLASS_MASK = 0xF8000000
};
/* Message types. */
enum { VNX_MT_ADMIN = 0x10000000, VNX_MT_REPLYBASE = 0x40000000 };
/* Stamps written into every received request and every reply made. */
enum { VNX_STAMP_REQUEST = 0x52515354, VNX_STAMP_REPLY = 0x52504c59 };
/* Administrative operations (the token word of an administrative message). */
enum { VNX_ADMIN_SHUTDOWN = 1, VNX_ADMIN_PING = 2 };

typedef struct vnx_msghdr {
    uint32_t stamp;
    uint32_t flags;
    int32_t msgtype;               /* VNX_MT_ADMIN, reply types, ... */
    char svcname[128];
    int32_t svcindex;              /* board slot of the service entry */
    vnx_callinfo ci;
    vnx_clientid cltid;            /* the caller */
    int16_t origin_grp;            /* sender group and server; 30000, 0 = a client */
    int16_t origin_srv;
    int32_t identity;              /* the sender's identity word */
    int64_t tstamp[2];             /* the sender's time stamps (ms) */
    int32_t reply_expected;
    int32_t urcode;                /* user return code */
    int32_t error;                 /* platform error of a reply */
    int32_t token;
    int32_t waittime;              /* receive: ms to wait; -1 = the block time */
    int32_t appkey;
    char usrname[32];
    char cltname[32];
    uint32_t tranflags;
} vnx_msghdr;

typedef struct vnx_msg_priv vnx_msg_priv;

/* A platform message.  The typed buffer and the message are one unit:
 * tpfree of the buffer frees the message, vnx_msg_free frees both. */
typedef struct vnx_msg {
    vnx_msghdr hdr;
    char type[16];                 /* message type name ("rpcrqst", "TPINIT") */
    char *buf;                     /* the typed buffer (data area), or NULL */
    long datalen;                  /* bytes of data to send */
    long capacity;                 /* the data-size word */
    int32_t nodata;                /* "no data" mark */
    int32_t len_from_buf;          /* take the length from the typed buffer */
    int32_t has_idpart;
    unsigned char idpart[64];      /* client identity part: two 32-byte halves */
    int32_t has_tran;
    unsigned char tranpart[40];
    uint32_t tran_flags;
    char *secbuf;                  /* QBL32 security buffer (malloc), or NULL */
    char *ctxbuf;                  /* QBL32 context buffer (malloc), or NULL */
    void *pkcs7;                   /* message-protection envelope, or NULL */
    int32_t internal;              /* internal mark */
    void *pending;                 /* pending handle of an internal request */
    vnx_msg_priv *priv;
} vnx_msg;

/* A new message.  TYPE names a typed-buffer type ("TPINIT", "STRING", ...):
 * the data area is a new buffer of that type and SIZE; any other name (or
 * NULL) gives a message without buffer whose data-size word is SIZE (the
 * receive calls give it the buffer that arrives).  NULL with the error word
 * (VNX_TPEOS, VNX_TPEINVAL). */
vnx_msg *vnx_msg_alloc(vnx_ctx *ctx, const char *type, long size);
/* A new message with neither buffer nor size. */
vnx_msg *vnx_msg_new(void);
/* Frees a message and its typed buffer; NULL is ignored. */
void vnx_msg_free(vnx_msg *msg);
/* The message that carries a typed buffer (a buffer made by tpalloc gets
 * one on first use), or NULL (VNX_TPEINVAL) for anything else. */
vnx_msg *vnx_buf_msg(char *buf);
/* Puts the typed buffer BUF into MSG, which owns it from now on (the
 * buffer's earlier message, if any, gives it up).  0 or -1. */
int vnx_msg_take_buffer(vnx_msg *msg, char *buf);
/* Removes any transaction part from MSG.  0. */
int vnx_msg_clear_tran(vnx_msg *msg);
/* Copies the typed buffer of SRC into a new buffer in DEST.  0 or -1. */
int vnx_msg_buffer_copy(vnx_msg *dest, const vnx_msg *src);
/* Writes the per-reply stamp. */
void vnx_msg_stamp(vnx_msg *msg);
/* Completes a received request message before it is reused as the reply:
 * its header becomes a reply header (flags without the system bits, error
 * 0, user return code 0, this process as sender).  0 or -1. */
int vnx_msg_finish(vnx_msg *msg);
/* The bytes a send of MSG would carry (from the data length or the typed
 * buffer), or -1. */
long vnx_msg_data_length(const vnx_msg *msg);

/* The context buffer of a message: get (NULL when none), install a copy of
 * QBL32 (NULL removes it), resize to SIZE bytes.  0 or -1. */
char *vnx_msg_ctxbuf(vnx_msg *msg);
int vnx_msg_ctxbuf_set(vnx_msg *msg, const char *qbl32);
int vnx_msg_ctxbuf_resize(vnx_msg *msg, long size);
/* The security buffer of a message: get and install a copy. */
char *vnx_msg_secbuf(vnx_msg *msg);
int vnx_msg_secbuf_set(vnx_msg *msg, const char *qbl32);

/* The origin of a message. */
typedef struct vnx_msg_origin {
    int32_t grp;
    int32_t srv;
} vnx_msg_origin;
vnx_msg_origin vnx_msg_origin_get(const vnx_msg *msg);

/* The text form of a client id (FLAGS 0x40000001: the form the management
 * base keeps in field 6211).  0 or -1; OUT takes at least 64 bytes. */
int vnx_clientid_to_text(const vnx_clientid *id, long flags, char *out);
/* This process's reply type (its pid + VNX_MT_REPLYBASE). */
int32_t vnx_reply_type(void);

/* ---------------------------------------------------------------------
 * The thread's call state (the request being served)
 * ------------------------------------------------------------------- */

typedef struct vnx_callstate {
    vnx_callinfo ci;               /* call information of the request */
    int32_t ci_present;
    unsigned char idpart[64];      /* client identity part */
    int32_t id_present;
    int32_t cursvc;                /* current service: board entry id */
    char postop_svc[128];          /* pending security post-operation */
    int32_t postop_pending;
    intptr_t secop[2];             /* the two security-operation slots */
    int32_t appkey;
    int32_t msgtype;               /* of a non-conversational request */
    vnx_clientid cltid;            /* the caller */
    int32_t reply_expected;
    int64_t tstamp[2];
    char usrname[32];
    int32_t rt_words[2];           /* two run-time words kept for callers */
    vnx_msg *reqmsg;               /* the message the request arrived in */
} vnx_callstate;

/* The calling thread's call state (never NULL). */
vnx_callstate *vnx_callstate_get(void);
/* Clears the call state after a failure. */
void vnx_callstate_reset(void);
/* The calling thread's user return code of the last reply. */
long *vnx_tpurcode_addr(void);

/* ---------------------------------------------------------------------
 * Server frame
 * ------------------------------------------------------------------- */

/* The service-call record a service routine gets. */
typedef struct vnx_svcinfo {
    char name[128];
    long flags;
    char *data;
    long len;
    int cd;
    long appkey;
    vnx_clientid cltid;
} vnx_svcinfo;

typedef void (*vnx_service_fn)(vnx_svcinfo *info);

/* A row of a server's service dispatch table; the table ends with a row
 * whose routine name and routine are NULL.  Rows with a service name are
 * advertised when the server starts. */
typedef struct vnx_service_row {
    const char *svcname;
    const char *funcname;
    vnx_service_fn func;
    int index;
    long flags;
} vnx_service_row;

/* The transaction switch the frame hands to servers. */
typedef struct vnx_xa_switch_t {
    char name[32];
    long flags;
    long version;
} vnx_xa_switch_t;
extern vnx_xa_switch_t vnx_xa_switch;
/* Set to 1 by a server's main before the server start. */
extern char vnx_server_start_flag;

/* The server-arguments record (field order fixed). */
typedef struct vnx_server_args {
    vnx_xa_switch_t *xa_switch;
    vnx_service_row *dispatch;
    long flags;
    int (*init)(int argc, char **argv);
    int (*done)(void);
    int (*run)(long flags);
    void *reserved[2];
} vnx_server_args;

/* The server start.  ARGV holds the platform's options, "--", then the
 * server's own: -g GROUP -s SERVERID (required), -r (timing report, bit 0 of
 * the run routine's flags).  The frame attaches to the application, creates
 * the request queue and the server entry, advertises the rows with a
 * service name, and calls init(argc, argv) with argv[0] the upper-cased base
 * name of the program ("drosk" runs as "DROSK").  init returning -1 ends the
 * process (exit status 1).  Then it calls the run routine when the record
 * gives one, else runs its own loop (receive, dispatch, reply).  When a
 * shutdown is asked for (SIGTERM, SIGINT or the administrative message of
 * the boot tool) the next receive calls done once and then fails with the
 * end mark; the own loop then ends, so done always runs before the run
 * routine returns.  Finally the frame removes the entries and the queue.
 * Returns the exit status (0 after a clean shutdown). */
int vnx_server_start(int argc, char **argv, vnx_server_args *args);

/* What the frame knows about the server process (read-only for callers
 * except where a field says so). */
typedef struct vnx_server_ctx {
    int32_t grpid;
    int32_t srvid;
    int32_t identity;              /* identity word: grpid << 16 | srvid */
    int32_t attached;              /* attached to the board */
    int32_t cannot_change;         /* the server may not change its services */
    int32_t remote_update;         /* inserts go through the remote-update path */
    int32_t rqid;                  /* request queue; equal to detached_qid once detached */
    int32_t detached_qid;
    uint32_t flags;                /* bit 2: runs without the board lock (never set here) */
    int32_t own_loop;              /* set by a server that runs its own loop */
    int32_t end_mark;              /* set when receiving has ended */
    int32_t periodic_poll;         /* every tenth receive does not wait */
    int32_t special_mode;          /* 4: no administrative handling */
    int32_t conv_mode;             /* 0 both, 1 conversational only, 2 non-conversational only */
    int32_t may_receive;           /* the platform lets the server receive now */
    int32_t rq_waittime;           /* 0: receives do not wait */
    int32_t word_after_loop;       /* cleared by the run routine after its loop */
    int32_t rt_word;               /* per-thread run-time word; kept 0 */
    const vnx_service_row *dispatch;
} vnx_server_ctx;
/* The process's server context (never NULL; zero fields in a client). */
vnx_server_ctx *vnx_server_context(void);

/* Attaches the server's request queue (the frame already did: 0 again). */
int vnx_rq_attach(void);
/* Receives one message from the server's queue into *MSG (a message of
 * vnx_msg_alloc; NULL makes one).  FLAGS 0x80: no wait; otherwise the
 * header's wait time (ms, -1 = the block time).  The header and the
 * message's parts are the sender's; the typed buffer is a new one (the
 * previous buffer of the message is freed unless a reply made from it keeps
 * it).  The call information and the identity part are copied into the
 * thread's call state.
 * Results: 0 a message; -1 nothing usable (VNX_TPEBLOCK nothing came,
 * VNX_TPEPROTO with the end mark set when receiving has ended, VNX_TPEOS
 * with sub-code VNX_TPED_OS); -3 a request whose buffer could not be taken
 * (unknown type, no memory): the header is there so that the caller can
 * answer the client. */
int vnx_rq_recv(vnx_ctx *ctx, vnx_msg **msg, long flags);
/* A descriptor that polls readable (POLLIN) while the server's queue may
 * hold something for vnx_rq_recv: a caller connecting, a message arriving,
 * room for a reply that waits to be written.  For a thread that waits on
 * the queue together with other descriptors; the receive itself is still
 * made with vnx_rq_recv (0x80), which says VNX_TPEBLOCK when nothing was
 * there after all.  Messages already read are not signalled: a caller
 * waits on it only after a receive answered VNX_TPEBLOCK.  The descriptor
 * is the run time's (never closed by the caller); -1 with the error word
 * when there is no queue or it cannot be made. */
int vnx_rq_fd(void);
/* Sends the administrative message OP (VNX_ADMIN_...) to the server in
 * board slot INDEX (the boot tool's shutdown).  0 or -1. */
int vnx_admin_send(int index, int op);
/* Handles an administrative message (class VNX_MT_ADMIN).  0 or -1. */
int vnx_admin_msg_handle(vnx_msg *msg);
/* Handles and completes a system message.  0, -1 or 4 (nothing to do). */
int vnx_sysmsg_handle(vnx_msg *msg);
int vnx_sysmsg_complete(vnx_msg *msg);
/* The platform's own request check: the service is callable on this
 * server and the caller is a live registered client.  0, or -1 with
 * VNX_TPENOENT or VNX_TPEPERM. */
int vnx_rq_check(const char *svcname, const vnx_clientid *cltid);
/* Calls the dispatch-table routine bound to the request's service (the
 * management service of a gateway).  0, or -1 (VNX_TPENOENT). */
int vnx_service_dispatch(vnx_ctx *ctx, vnx_msg *msg);
/* Ends a service routine's turn: the dispatcher sends no reply of its own
 * after the routine returns.  Here a flag; the routine returns normally. */
void vnx_service_jump(void);

/* A reply message for REQ: it takes over REQ's typed buffer (REQ still
 * points at it; the next receive into REQ leaves it to the reply) and its
 * route.  NULL with VNX_TPEOS or VNX_TPESYSTEM. */
vnx_msg *vnx_reply_make(vnx_ctx *ctx, vnx_msg *req);
/* Resets the reply fields of MSG: no envelope, the reply stamp, error and
 * user return code 0. */
void vnx_reply_reset(vnx_msg *msg);
/* A reply message whose typed-buffer area can hold REQ's buffer, marked as
 * a shortcut reply (the caller gets its own request back). */
vnx_msg *vnx_reply_msg_new(vnx_ctx *ctx, vnx_msg *req);
enum { VNX_MSG_SHORTCUT = 0x20000000 };
/* Sends MSG as the reply along its call information (MSG->hdr.ci): error
 * MSG->hdr.error, user return code MSG->hdr.urcode, the typed buffer or none
 * (nodata).  FLAGS 0x400002, 0x40002a and 0x400003 are accepted; with
 * 0x400003 a reply that cannot go out now answers VNX_TPEBLOCK.  A reply to
 * a caller that is gone is dropped (0).  0 or -1. */
int vnx_msg_send_reply(vnx_ctx *ctx, vnx_msg *msg, long flags);

/* Advertises NAME bound to the dispatch-table routine FUNCNAME of this
 * server.  0, or -1 with VNX_TPEADVERTISED (already advertised with it),
 * VNX_TPEMATCH (bound to another routine), VNX_TPENOENT (no such routine),
 * VNX_TPELIMIT, VNX_TPEPROTO, VNX_TPEINVAL. */
int tpadvertise(const char *name, vnx_service_fn func);
int vnx_advertise(const char *name, const char *funcname);
int tpunadvertise(const char *name);

/* ---------------------------------------------------------------------
 * Calls
 * ------------------------------------------------------------------- */

/* Call flags. */
enum { VNX_TPNOBLOCK = 1, VNX_TPSIGRSTRT = 2, VNX_TPNOTRAN = 8, VNX_TPNOREPLY = 0x20, VNX_TPGETANY = 0x80 };

/* Calls SVC with IDATA (a typed buffer; ILEN for types without their own
 * length) and waits for the reply, at most the block time.  *ODATA (a typed
 * buffer, or NULL) is replaced by the reply's buffer when the reply carries
 * one, and *OLEN set; on VNX_TPESVCFAIL (11) the reply's buffer and the user
 * return code are still delivered.  0 or -1 with the error word. */
int tpcall(const char *svc, char *idata, long ilen, char **odata, long *olen, long flags);
/* Sends a request and returns its call descriptor (> 0), or -1.  With
 * VNX_TPNOREPLY no reply is awaited (0). */
int vnx_acall(const char *svc, char *data, long len, long flags);
/* Waits for the reply of *CD (with VNX_TPGETANY: of any call, *CD set) and
 * delivers it as tpcall does.  VNX_TPNOBLOCK: VNX_TPEBLOCK when none is
 * there yet. */
int vnx_getrply(int *cd, char **data, long *len, long flags);
/* Forgets the call CD; its reply is dropped.  0 or -1. */
int vnx_cancel(int cd);

/* Sends MSG as a request for SVC (the message's typed buffer and data
 * length) and records the calling thread's current client-context id for
 * the reply.  FLAGS 3: the usual send; 14 and 15 route to the thread's
 * outgoing group first (vnx_set_out_group); other bits are ignored.  The
 * message stays the caller's.  0 (the descriptor in MSG->hdr.ci.cd), or -1:
 * VNX_TPEBLOCK (the server's queue is full: try again later), VNX_TPENOENT,
 * VNX_TPEPERM, VNX_TPEOS, VNX_TPESYSTEM. */
int vnx_msg_send_request(vnx_ctx *ctx, const char *svc, vnx_msg *msg, long flags);
/* Receives one reply into MSG (header, error, user return code and a new
 * typed buffer, or none with MSG->nodata set).  FLAGS with 0x80: no wait;
 * otherwise up to the block time.  Before it returns it calls the installed
 * context-switch hook with the client-context id recorded at the send, so
 * that the caller's current context is the one that made the call.  0 (the
 * reply's platform error, 0 or not, is in MSG->hdr.error), or -1:
 * VNX_TPEBLOCK (no reply yet), VNX_TPESYSTEM (the hook refused the
 * context), VNX_TPEOS. */
int vnx_msg_recv_reply(vnx_ctx *ctx, vnx_msg *msg, long flags);
/* A descriptor that polls readable (POLLIN) while a reply of
 * vnx_msg_send_request may be ready for vnx_msg_recv_reply, or output to a
 * server waits for room: a thread that serves many calls waits on it
 * together with its other descriptors instead of polling the receive.
 * After a wake-up the caller receives (0x80) until VNX_TPEBLOCK; replies
 * that another thread of the process read off the connections are
 * signalled too.  The descriptor is the run time's (never closed by the
 * caller); -1 with the error word when it cannot be made. */
int vnx_bus_fd(void);
/* Holds back the writing of the calling thread's vnx_msg_send_request
 * messages (ON 1) until vnx_bus_send_flush, so that the calls of one pass
 * to one server leave in one write and wake it once.  The hold is the
 * thread's; other threads' sends write at once, and write what is held
 * on their connection with them. */
void vnx_bus_send_hold(int on);
/* Ends the calling thread's hold and writes what any connection holds.
 * 0, or -1 when a connection failed (its calls end with VNX_TPESYSTEM, as
 * vnx_msg_recv_reply shows). */
int vnx_bus_send_flush(void);
/* The per-call time-out the last send reported (seconds; 0: none). */
long vnx_call_timeout(void);
/* The group that flags 14 and 15 route to (0: none). */
void vnx_set_out_group(int grpid);

typedef int (*vnx_ctxswitch_fn)(int32_t ctxid);
/* Installs the context-switch hook (NULL removes it); the previous one. */
vnx_ctxswitch_fn vnx_ctxswitch_hook_set(vnx_ctxswitch_fn fn);
vnx_ctxswitch_fn vnx_ctxswitch_hook_get(void);

/* Lets other work of the platform run (here: yields the thread). */
void vnx_yield(void);
/* Saves and restores the run time's current transaction identifiers
 * (nothing to keep here). */
void vnx_xid_save(void *area);
void vnx_xid_restore(const void *area);
/* The transaction manager's housekeeping (nothing to do here).  0. */
int vnx_tm_sync(void);

/* ---------------------------------------------------------------------
 * Client contexts
 * ------------------------------------------------------------------- */

/* A platform client context: the identity and registry entry that calls
 * made in it carry.  The first four words are zero after allocation. */
typedef struct vnx_pctx {
    uint32_t words[4];
    vnx_reg_entry *reg;
    char usrname[32];
    char cltname[32];
    int32_t appkey;
    int32_t joined;
} vnx_pctx;

/* A new zeroed context, or NULL (VNX_TPEOS). */
vnx_pctx *vnx_pctx_alloc(void);
void vnx_pctx_free(vnx_pctx *p);
/* The calling thread's current context (never NULL). */
vnx_pctx *vnx_pctx_current(void);
/* Copies the thread's current context into P, or P into the thread's
 * current context.  0 or -1. */
int vnx_pctx_save(vnx_pctx *p);
int vnx_pctx_install(const vnx_pctx *p);
/* The calling thread's current-client word: the active client-context id. */
int32_t *vnx_curclient_addr(void);

/* The thread's per-client buffers and its 34-byte scratch buffer, kept
 * for the caller (the platform neither allocates nor frees them). */
typedef struct vnx_client_bufs {
    void *buf1;
    void *buf2;
    void *scratch;
} vnx_client_bufs;
vnx_client_bufs *vnx_client_bufs_get(void);

/* ---------------------------------------------------------------------
 * Joining the application
 * ------------------------------------------------------------------- */

/* Join flags. */
enum { VNX_JOIN_ADMINTOOL = 16, VNX_JOIN_OTHER = 32, VNX_JOIN_ADMIN = 64 };

/* Joins the application as a client.  REC (a "TPINIT" buffer or NULL)
 * gives the user, the client name, the application password (level 1) and
 * the user's password in its data (level 2).  FLAGS VNX_JOIN_ADMINTOOL and
 * VNX_JOIN_ADMIN join without a password when the caller is the
 * application's administrator.  0, or -1: VNX_TPEPERM (refused logon),
 * VNX_TPEPROTO (no application), VNX_TPENOENT (no registry entry),
 * VNX_TPEOS.  Joining twice is harmless. */
int vnx_join(long flags, int mode, const vnx_tpinit *rec);
/* Attaches to the board as an administration tool.  0 or -1. */
int vnx_attach(long flags);
/* Leaves the application; harmless when not joined.  0. */
int vnx_leave(long flags);
int vnx_client_leave(void);
/* 1 when the calling process has joined. */
int vnx_joined(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_BUS_H */
