/*
 * board.h - the run time's own view of the bulletin board (vnx_board.h):
 * the mapped layout, server registration and the selection of a server for
 * a call.  Used by the service bus (client.cpp, server.cpp), the server
 * frame and the tools.  Everything here takes the board lock itself unless
 * it says that the caller holds it.
 */
#ifndef VNX_BOARD_INT_H
#define VNX_BOARD_INT_H

#include <cstdint>
#include <pthread.h>

#include "vnx_board.h"
#include "vnx_tran.h"

namespace vnxbb {

constexpr uint32_t BOARD_MAGIC = 0x42424e56u;  // "VNBB"
constexpr uint32_t BOARD_VERSION = 5;
constexpr int MAX_TRANS = 128;

struct Header {
    uint32_t magic;
    uint32_t version;
    uint64_t size;
    pthread_mutex_t lock;
    uint32_t flags;
    int32_t max_servers;
    int32_t max_services;
    int32_t max_clients;
    int32_t svc_count;
    int32_t svc_hw;             // slots below this may be in use
    int32_t next_entry_id;
    uint32_t next_logon_seq;
    vnx_bb_counters counters;
    uint64_t total_load;
    int64_t last_sweep_ms;
    uint64_t off_servers;
    uint64_t off_services;
    uint64_t off_registry;
    uint64_t end_registry;
    uint64_t off_trans;         // MAX_TRANS transaction entries (vnx_tran.h)
    uint32_t next_tran_seq;
    // Bumped when a holder of the lock may have changed a service or server
    // entry: a process's copies of look-ups stay good while it is unchanged.
    uint64_t gen;
    int32_t reg_next;           // where the search for a free client entry starts
};

Header *header();
vnx_srv_entry *server_at(int index);
vnx_svc_entry *service_at(int index);
vnx_reg_entry *reg_at(int index);  // 0 .. max_clients + VNX_REG_SPARE - 1
vnx_tran_entry *tran_at(int index);  // 0 .. MAX_TRANS - 1

// Liveness of a process: alive and with the recorded start time (0 means
// "any").  A zombie counts as dead.
bool process_alive(int32_t pid, uint64_t starttime);
uint64_t process_starttime(int32_t pid);
uint64_t own_starttime();

// Registers this process as server (GRPID, SRVID): reuses a free slot or
// the one of an earlier instance that is no longer alive.  The slot index,
// or -1 with the error word set (VNX_TPELIMIT, VNX_TPEMATCH when a live
// process already is that server).
int server_register(int grpid, int srvid, const char *program, const char *queue, int queue_max,
                    int control);
// This process's server slot, or -1.
int own_server_index();
void set_state(int index, int state);
// Removes the services of the server in INDEX and frees or marks the slot
// (VNX_SRV_FREE frees it).  Holds the lock itself.
void server_retire(int index, int final_state);
// A caller found the server in INDEX unreachable: when its process is gone
// it is marked dead and its entries dropped.  True when it is dead.
bool check_dead(int index);

// Where a call of NAME goes.
struct Target {
    int server_index;
    int32_t entry_id;
    int32_t svcindex;
    int32_t pid;
    uint64_t starttime;
    int32_t queue_max;
    char queue[108];
    int16_t grpid, srvid;
};
// Picks a callable entry of NAME (see vnx_board.h), preferring group
// PREFER_GRP (0: any) and avoiding server EXCLUDE (-1: none).  0, or -1 with
// VNX_TPENOENT.
int select(const char *name, int prefer_grp, int exclude, Target *out);
// True when the entry in SVCINDEX is callable and belongs to server INDEX
// with this NAME.
bool callable_here(int index, int32_t svcindex, const char *name, int32_t *entry_id);

// Releases the lock of vnx_bb_lock for a holder that only read the board or
// changed what no copied look-up holds (counters, call info, the registry).
// vnx_bb_unlock itself counts as a change of the service and server entries.
void unlock_unchanged();

// A copy of the service entry with ENTRY_ID as of the board's last change,
// with its current request count.  0, or -1 with VNX_TPENOENT.
int service_copy(int32_t entry_id, vnx_svc_entry *out);

// The requests waiting in the queue of server INDEX (atomic, no lock).
int32_t *queued_word(int index);

// Removes the registry entries of this process (on leave and exit).
void reg_release_own();

} // namespace vnxbb

#endif
