/*
 * vnxserver.h - the server frame of drosk: the entry point and the records
 * handed to the platform, start-up and shut-down, the start-up settings,
 * the instance record and the run-flag word, the platform main loop with
 * the pending platform-call ring, the platform lock and the cached clock.
 *
 * drosk owns no process loop: main hands the platform's server start the
 * server-arguments record, and the platform calls server_init, server_run
 * (the main loop, then the teardown) and server_done on its main thread,
 * the only thread that talks to the platform.  Workers that need a platform
 * call put the SCO (or a logon job) into the ring and wait; the main loop
 * makes the call, records the outcome on the SCO and puts it back on the
 * InputQ.
 *
 * Locks: the start-up settings are written by server_init before any other
 * thread exists and only read afterwards (the run flags and
 * srv_shutting_down are atomics).  The ring has a producer lock and a table
 * lock; producers take producer lock then table lock, the main loop only
 * the table lock.  The platform lock (recursive) gives its holder the
 * platform to itself; threads other than the platform thread take it with
 * platform_lock (platform lock, then table lock).  Order everywhere:
 * platform lock, producer lock, table lock, then a holder's lock.
 */
#ifndef DROSK_VNXSERVER_H
#define DROSK_VNXSERVER_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "scostore.h"
#include "tembra.h"
#include "vnx_bus.h"
#include "vnxmisc.h"

/* ---------------------------------------------------------------------
 * The instance record and the run-flag word
 * ------------------------------------------------------------------- */

/* The gateway instance record: the configuration library's record for the
 * instance id, fetched at start-up and kept for the life of the process
 * (NULL before start-up).  Its fields are read-only for the gateway. */
typedef cfg_instance instance_config;

/* Bits of server_run_flags. */
enum {
    RUN_STOP = 1,        /* the network thread stops; the main loop does no more work */
    RUN_NET_ENDED = 2,   /* the network thread's last act */
    RUN_STARTED = 4,     /* set by server_init once the request queue is attached */
    RUN_NET_UP = 8,      /* set by the network thread on every pass */
    RUN_PAUSE = 16,      /* a reload asks the network thread to pause */
    RUN_PAUSED = 32      /* the network thread has paused and ended */
};
/* The run-flag word: changed only by atomic bit operations, so that a bit
 * set by one thread is never lost by another writing an older copy. */
extern std::atomic<uint32_t> server_run_flags;
uint32_t run_flags_get(void);
void run_flags_set(uint32_t bits);
void run_flags_clear(uint32_t bits);
/* A reload's clearing of the word: every bit except RUN_STOP goes, so that
 * a stop asked for meanwhile is kept.  The word as it was. */
uint32_t run_flags_reset_for_reload(void);

/* ---------------------------------------------------------------------
 * Start-up settings (process-wide; written once by server_init)
 * ------------------------------------------------------------------- */

extern const instance_config *srv_instance;
extern char srv_instance_id[16];      /* at most 12 characters; "SYSTEM" in console mode */
extern int32_t srv_admin_mode;        /* console mode (program name ZEVOZIZU) */
extern int32_t srv_use_ipv6;          /* TMUSEIPV6 */
extern int32_t srv_access_log;        /* TMENABLEALOG */
extern int32_t srv_ssl_err_redirect;  /* TM_DROSK_SSL_ERR_REDIRECT is set */
extern char *srv_admin_url;           /* the console's listen URL (513 bytes), or NULL */
extern char *srv_console_secobj;      /* option -C, or NULL */
extern cfg_handle *srv_cfg_handle;    /* held during start-up only */
extern uint32_t srv_instance_flags;
extern int32_t srv_proxy_configured;
extern unsigned char srv_url_safe_chars[256];
/* The value bound to the URL paths that belong to no configured web
 * service (a zeroed endpoint record). */
extern cfg_endpoint *srv_placeholder_service;
/* Set by server_done: ring producers refuse from then on. */
extern std::atomic<int16_t> srv_shutting_down;
extern int srv_timing_report;         /* bit 0 of the run routine's flags */
/* The domain's security level (0, 1, 2) and security word, read at start-up. */
extern int32_t srv_security_level;
extern uint32_t srv_security_word;

/* ---------------------------------------------------------------------
 * Entry, start-up and shut-down
 * ------------------------------------------------------------------- */

/* The service dispatch table and the server-arguments record. */
extern vnx_service_row drosk_dispatch_table[];
extern vnx_server_args drosk_server_args;

/* One module of the request pipeline as start-up and teardown see it. */
typedef struct drosk_module {
    const char *name;
    int (*init)(void);        /* 0, or -1: start-up fails */
    void (*cleanup)(void);    /* null: nothing to undo */
} drosk_module;

/* The program's module table (drosk_modules.h), handed over by main before
 * drosk_main: start-up runs the inits in table order, teardown the
 * cleanups in reverse. */
void server_use_modules(const drosk_module *table, int count);
/* 0, or -1 after logging which module failed (the started ones are
 * cleaned up again). */
int server_modules_start(void);
void server_modules_stop(void);

/* The whole of main: what the drosk program runs (tests run it on a thread
 * of their own). */
int drosk_main(int argc, char **argv);
int server_init(int argc, char **argv);
int server_run(long flags);
int server_done(void);
/* 1 when URL is accepted (it may be rewritten in place), 0 when not. */
int normalize_listen_url(char *url, size_t size);
int attach_request_queue(vnx_ctx *ctx);

/* ---------------------------------------------------------------------
 * The pending platform-call ring
 * ------------------------------------------------------------------- */

enum { PCALL_SLOTS = 1024 };
/* Slot states. */
enum { PCALL_FREE = 1, PCALL_QUEUED = 2, PCALL_SENT = 3, PCALL_DEFERRED = 4, PCALL_RESERVED = 6 };
/* Slot kinds. */
enum { PCALL_SCO = 1, PCALL_JOB = 2 };

/* A logon job (kind 2), owned by its submitter, which polls the status. */
typedef struct pcall_job {
    const char *service;
    char *request;              /* typed buffer */
    int32_t request_len;
    char *reply;                /* the reply's typed buffer (the submitter's then), or NULL */
    int32_t reply_len;          /* data length, or the user return code without data */
    std::atomic<int32_t> status; /* 0 pending, 1 done, -1 failed: written last */
    int32_t error;
} pcall_job;

typedef struct pcall_slot {
    SCO_Holder *object;         /* kind 1 */
    int32_t state;
    int32_t kind;
    int64_t deadline;           /* seconds */
    int64_t retry;              /* seconds */
    pcall_job *job;             /* kind 2 */
    int32_t index;              /* 1..1023; also the client-context slot */
} pcall_slot;

/* From now on every submission is refused, and the calls still waiting
 * for a slot are never made: each SCO goes back to the InputQ failed with
 * platform error 12, each job fails with 12 (shut-down, or a gateway that
 * stops). */
void pcall_refuse_new(void);
/* Creates the ring: catalog 1, 25, 2 or 3 on failure. */
int pcall_ring_init(void);
void pcall_ring_destroy(void);
/* 0 or -1 (refused: shutting down, or a lock failure).  Never waits: while
 * all 1023 usable slots are occupied the call waits, parked, for a slot
 * that is released: the services with waiting calls take the released
 * slots in turn, each service's calls in the order of submission. */
int pcall_submit(SCO_Holder *holder);
int pcall_submit_job(pcall_job *job);
/* The next occupied slot, visited cyclically, or NULL (waits up to 20 ms
 * when the ring is empty). */
pcall_slot *pcall_next(void);
void pcall_release(int index);
/* Takes up to MAX indexes of new slots (state 2) in submission order into
 * OUT, for the loop; the number taken. */
int pcall_take_fresh(int *out, int max);
/* The indexes of the deferred slots (state 4), and with WITH_SENT of the
 * sent ones (state 3) too, into OUT (room for PCALL_SLOTS); their number. */
int pcall_collect(int *out, int with_sent);
/* Calls waiting for a slot. */
int pcall_waiting(void);
/* Slot transitions of the main loop (under the table lock): sent,
 * deferred (the platform refused for now) with its retry time. */
void pcall_mark_sent(pcall_slot *slot);
void pcall_mark_deferred(pcall_slot *slot, int64_t retry);
/* Counts: occupied slots (states 2, 3, 4), queued-not-sent (states 2 and
 * 4), new ones (state 2). */
int pcall_occupied(void);
int pcall_queued(void);
int pcall_queued_new(void);
/* Calls finished since the ring was made (slots released). */
uint64_t pcall_released(void);

/* The platform main loop and the drain at shut-down. */
void server_main_loop(vnx_ctx *ctx, long flags);
void server_drain(vnx_ctx *ctx);
/* For threads other than the platform thread. */
void platform_lock(vnx_ctx *ctx);
void platform_unlock(vnx_ctx *ctx);
/* The platform call time-out: scan unit x block-time count, in seconds. */
int blocktime_seconds(void);

/* The cached clock: refreshed by the platform thread, read by all. */
void cached_clock(ws_time *out);
void cached_clock_refresh(void);

/* The two ways the loop records a failed call on an SCO: a VarnexError
 * with the platform's text for E (and DETAIL when given); with the reply
 * data kept as the failed-reply data (1 when kept, else 0). */
void SCO_set_platform_error(int e, SCO *sco, const char *detail);
int SCO_set_platform_reply(int e, SCO *sco, char *data, long length);

#endif /* DROSK_VNXSERVER_H */
