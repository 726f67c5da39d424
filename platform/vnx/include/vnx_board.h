/*
 * vnx_board.h - the bulletin board of the platform stand-in: the table that
 * all processes of one application share, holding the server entries, the
 * service entries and the client registry.
 *
 * The board is a file in the application's run directory (RUNDIR/board),
 * mapped shared by every process that attaches.  One process-shared robust
 * mutex is the board lock: when a process dies holding it, the next locker
 * repairs the board (drops the entries of dead processes, recounts) before
 * it goes on, so a crash never leaves the board locked.  Entries of dead
 * processes are also swept when the lock is taken and half a second has
 * passed since the last sweep, and whenever a caller finds a server gone.
 * Pointers into the board stay valid while the process stays attached; read
 * or change an entry only while holding the lock (vnx_bb_lock is recursive
 * per thread).
 *
 * What the bits mean for a caller:
 *   - A service entry is callable when its server is ready and alive, its
 *     flag VNX_SVC_SUSPENDED is clear and its status bit VNX_SVC_STARTED is
 *     set.  A call picks, among the callable entries of the name, the one
 *     whose server has the fewest requests waiting.  A name without any
 *     callable entry is refused with VNX_TPENOENT (6), both when the call is
 *     made and when a request already queued reaches the server.
 *   - The server itself suspends and resumes its entries (advertising a
 *     suspended name again resumes it); the service-control tool starts and
 *     stops them through the started bit (vnx_bb_svc_update).  A new entry
 *     is started and not suspended.
 *   - Board flag VNX_BB_NEWCLIENTS_OFF refuses new registry entries
 *     (VNX_TPESYSTEM); VNX_BB_SECURITY_OFF (set on a board of security
 *     level 0) says that the platform's own request check replaces the
 *     security hooks; VNX_BB_NOTRANJOIN forbids
 *     joining request transactions; VNX_BB_TOKENCHECK enables the
 *     access-manager token check.
 */
#ifndef VNX_BOARD_H
#define VNX_BOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VNX_SVCNAME_MAX = 127 };

/* Board flags. */
enum {
    VNX_BB_TOKENCHECK = 0x1,
    VNX_BB_SECURITY_OFF = 0x2,
    VNX_BB_NOTRANJOIN = 0x40,
    VNX_BB_NEWCLIENTS_OFF = 0x1000
};

/* Service entry flags, status bits and the kind of gateway entries. */
enum { VNX_SVC_SUSPENDED = 0x8, VNX_SVC_TLOG = 0x10 };
enum { VNX_SVC_STARTED = 0x2 };
enum { VNX_SVC_KIND_GATEWAY = 75 };

typedef struct vnx_svc_entry {
    int32_t entry_id;              /* non-zero; word 0 */
    char name[VNX_SVCNAME_MAX + 1];
    char funcname[VNX_SVCNAME_MAX + 1];
    int32_t funcindex;             /* row of the routine in its server's dispatch table */
    int32_t server_index;          /* slot of the offering server entry */
    int16_t grpid;
    int16_t srvid;
    uint32_t status;               /* VNX_SVC_STARTED */
    uint16_t flags;                /* VNX_SVC_SUSPENDED, VNX_SVC_TLOG */
    int16_t reserved;
    int32_t kind;
    int32_t load;                  /* load of one call */
    uint32_t requests;             /* calls served */
    int32_t svcindex;              /* the entry's slot in the board */
    uint32_t in_use;
} vnx_svc_entry;

/* Server entry states. */
enum {
    VNX_SRV_FREE = 0,
    VNX_SRV_BOOTING = 1,   /* started, init not finished */
    VNX_SRV_READY = 2,     /* init done; takes requests */
    VNX_SRV_STOPPING = 3,  /* shutting down */
    VNX_SRV_DEAD = 4,      /* the process is gone without shutting down */
    VNX_SRV_FAILED = 5     /* init failed */
};

typedef struct vnx_srv_callinfo {
    int64_t tstamp[2];
    int32_t cltid[4];
    uint32_t flags;
    char svcname[VNX_SVCNAME_MAX + 1];
} vnx_srv_callinfo;

typedef struct vnx_srv_entry {
    uint32_t in_use;
    int32_t state;                 /* VNX_SRV_... */
    int16_t grpid;
    int16_t srvid;
    int32_t pid;
    uint64_t starttime;            /* the process's start time, against pid reuse */
    char program[64];              /* executable base name */
    char queue[108];               /* request queue (socket path) */
    int32_t queue_max;
    int32_t queued;                /* requests sent and not yet taken */
    uint32_t requests;
    uint32_t load;
    int32_t busy;
    int32_t control;               /* the service-control tool may act */
    int32_t sync_pending;          /* > 0: the server should synchronise */
    int32_t server_index;
    vnx_srv_callinfo callinfo;     /* the request being served */
    char last_service[VNX_SVCNAME_MAX + 1];
} vnx_srv_entry;

/* Client registry entry.  An entry is in use while its process lives;
 * entries of dead processes are returned by the board sweep. */
enum { VNX_REG_TABLE_WORDS = 64, VNX_REG_SPARE = 20, VNX_REG_CHECK = 123 };
enum { VNX_REG_FLAGS_LOGON = 0x401201 };
typedef struct vnx_reg_entry {
    uint32_t flags;                /* low 3 bits 1: a client */
    uint16_t index;
    uint16_t word65535;
    char usrname[32];
    char cltname[32];
    char name3[32];
    int32_t pid;
    char addr[65];                 /* "//host:port" */
    int32_t addrlen;
    uint32_t seq;
    uint32_t seq2;
    int32_t check;
    int32_t pending;
    uint32_t counters[8];
    uint32_t tables[3][VNX_REG_TABLE_WORDS];
    int32_t reply_word;
    int32_t first_table_word;
    /* the platform's own words */
    uint32_t in_use;
    uint32_t logon_seq;            /* changes with every take */
    uint64_t starttime;
    int32_t appkey;
    int16_t grpid;                 /* the owning server, 30000 for a client */
    int16_t srvid;
} vnx_reg_entry;

typedef struct vnx_bb_counters {
    int32_t cur_clients;
    int32_t hw_clients;
    int32_t cur_clients2;
    int32_t hw_clients2;
} vnx_bb_counters;

/* ---------------------------------------------------------------------
 * Attaching and the lock
 * ------------------------------------------------------------------- */

/* Attaches the calling process to its application's board (VNXCONFIG);
 * CREATE makes the board and the run directory when they do not exist.
 * 0, or -1 with the platform error word: VNX_TPEPROTO (no application or no
 * board), VNX_TPEOS (the file cannot be mapped). */
int vnx_bb_attach(int create);
/* 1 when the process is attached. */
int vnx_bb_attached(void);
/* Unmaps the board (the entries of the process stay until it exits). */
void vnx_bb_detach(void);
/* Removes the board file and the run directory when no live process uses
 * them any more.  1 removed, 0 still in use, -1 failure. */
int vnx_bb_remove_if_unused(void);

/* Takes the board lock (recursive per thread).  0, or -1 (VNX_TPESYSTEM). */
int vnx_bb_lock(void);
/* Releases one hold: the holds that remain (0 when released), -1 when the
 * thread held none. */
int vnx_bb_unlock(void);
/* vnx_bb_unlock for a hold that changed no service or server entry but at
 * most counters, the holder's own call information or the client registry:
 * every process may go on using its copies of the board's look-ups. */
int vnx_bb_unlock_unchanged(void);
/* 1: callers must take the lock around board changes (always here). */
int vnx_bb_lock_required(void);

uint32_t vnx_bb_flags(void);
/* Sets the bits of MASK to VALUE's; returns the new flags. */
uint32_t vnx_bb_set_flags(uint32_t mask, uint32_t value);

/* Drops the entries of dead processes now.  The number of processes found
 * dead. */
int vnx_bb_sweep(void);
/* 1 when process PID lives and (STARTTIME not 0) started at STARTTIME, as
 * recorded in its entries; a zombie counts as gone. */
int vnx_process_alive(int32_t pid, uint64_t starttime);

/* ---------------------------------------------------------------------
 * Service entries
 * ------------------------------------------------------------------- */

int vnx_bb_svc_max(void);
int vnx_bb_svc_count(void);
/* Copies up to MAX entries named NAME ("" or NULL: all) into OUT; the number
 * found (which may exceed MAX), -1 when not attached. */
int vnx_bb_services(const char *name, vnx_svc_entry *out, int max);
/* The entry with this id, copied; 0 or -1 (VNX_TPENOENT). */
int vnx_bb_service_by_id(int32_t entry_id, vnx_svc_entry *out);
/* This server's entry NAME (the first 127 characters compared), the entry
 * in slot SVCINDEX when it belongs to this server, the next of this server's
 * entries after PREV (NULL: the first).  Pointers into the board. */
vnx_svc_entry *vnx_bb_own_service(const char *name);
vnx_svc_entry *vnx_bb_own_service_at(int32_t svcindex);
vnx_svc_entry *vnx_bb_own_next(const vnx_svc_entry *prev);
/* Fills a new entry's remaining fields with the defaults (status started,
 * load of the description's SERVICE line or 50, kind 0); the second call
 * checks the entry and names this server as its owner.  0 or -1 (VNX_TPEINVAL,
 * VNX_TPEPROTO when the process is no server). */
int vnx_svc_entry_defaults(vnx_svc_entry *e);
int vnx_svc_entry_complete(vnx_svc_entry *e);
/* Inserts a completed entry of this server: its entry id, or 0 with the
 * error word: VNX_TPEINVAL, VNX_TPELIMIT (board full), VNX_TPEPROTO (not
 * attached), VNX_TPEMATCH (this server has the name with another routine),
 * VNX_TPEADVERTISED (already there and active), VNX_TPESYSTEM. */
int32_t vnx_bb_svc_insert(const vnx_svc_entry *e);
/* Clears the suspended bit of one of this server's entries.  0 or -1. */
int vnx_bb_svc_resume(int32_t entry_id);
/* Sets the suspended bit (the server stops taking the name).  0 or -1. */
int vnx_bb_svc_suspend(int32_t entry_id);
/* Removes one of this server's entries.  0 or -1. */
int vnx_bb_svc_remove(int32_t entry_id);
/* Writes back the service-control tool's changes: for each of the COUNT
 * entries, the entry with the same id gets its VNX_SVC_STARTED bit (MODE
 * 2).  The number of entries updated, -1 on failure. */
int vnx_bb_svc_update(const vnx_svc_entry *entries, int count, int mode);
/* Service accounting of one served (MARK 0) or failed (MARK 1) call of the
 * entry.  0 or -1. */
int vnx_svc_account(int32_t entry_id, int mark);

/* ---------------------------------------------------------------------
 * Server entries
 * ------------------------------------------------------------------- */

int vnx_bb_server_max(void);
/* A copy of the entry in slot INDEX; 0 or -1 (VNX_TPENOENT for a free slot). */
int vnx_bb_server(int index, vnx_srv_entry *out);
/* Copies the used server entries (the number found). */
int vnx_bb_servers(vnx_srv_entry *out, int max);
/* The calling server's own entry, or NULL for a process that is no server. */
vnx_srv_entry *vnx_bb_own_server(void);
/* Adds N to the board's total load. */
void vnx_bb_add_load(uint32_t n);
uint64_t vnx_bb_total_load(void);
/* Board synchronisation of this server: whether it is asked for (the
 * pending counter), and the two steps that satisfy the request.  0 or -1. */
int vnx_bb_sync_pending(void);
int vnx_bb_sync(void);
int vnx_bb_sync_complete(void);
/* The name of a server group ("" for an unknown group). */
const char *vnx_group_name(int grpid);

/* ---------------------------------------------------------------------
 * Client registry
 * ------------------------------------------------------------------- */

/* Takes a free registry entry for the calling thread's current client
 * context (MODE 0 with FLAGS 1: any entry below the maximum; MODE 10: the
 * spare entries may be used too), marks it in use by this process and
 * binds it to the context.  NULL with VNX_TPENOENT when none is free,
 * VNX_TPESYSTEM when new clients are refused. */
vnx_reg_entry *vnx_reg_take(int mode, int flags);
/* Returns an entry taken by this process.  0 or -1. */
int vnx_reg_return(vnx_reg_entry *e);
/* Completes the logon bookkeeping of an entry (stamps its sequence).  0. */
int vnx_reg_logon_complete(vnx_reg_entry *e);
char *vnx_bb_registry_base(void);
char *vnx_bb_registry_end(void);
int vnx_bb_max_clients(void);
vnx_bb_counters *vnx_bb_counters_get(void);
/* The registry entry with INDEX, or NULL. */
vnx_reg_entry *vnx_reg_at(int index);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_BOARD_H */
