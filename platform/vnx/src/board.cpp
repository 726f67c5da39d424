/*
 * board.cpp - the bulletin board (vnx_board.h, board.h): a file in the run
 * directory mapped shared by every process of the application.
 *
 * Locks: the board lock (a robust, process-shared mutex in the header)
 * guards every entry and counter except each server's `queued` word, which
 * senders and the server change with atomic operations.  Creating and
 * removing the file is serialised by flock() on the file itself, which the
 * kernel drops when a process dies.  Process-local state (the mapping, this
 * process's server slot) is written once at attach time and guarded by
 * g_attach_mu.
 */
#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "callstate.h"
#include "tperr.h"
#include "vnx_appdesc.h"
#include "vnx_ordal.h"
#include "vnx_rt.h"

namespace vnxbb {
namespace {

// Upper limit on the wait in vnx_bb_lock: a thread that cannot get the board lock within ten
// seconds gets an error instead of hanging.
constexpr int LOCK_TIMEOUT_S = 10;
// Least time between the sweeps that vnx_bb_lock starts by itself, so ordinary lock traffic finds
// dead processes without reading /proc at every call.
constexpr int64_t SWEEP_INTERVAL_MS = 500;

// server_register and vnx_reg_take take this mutex while they hold the board lock. Code that holds
// it must therefore not ask for the board lock, or two threads could wait for each other.
std::mutex g_attach_mu;
// Null until map_board has published a mapping. Read it through header(), whose acquire load pairs
// with the release store there.
Header *g_hdr;
size_t g_map_size;
char g_path[VNX_PATH_MAX];
// Slot of the server this process registered, or -1 when it has none.
int g_own_server = -1;
// Nesting depth of this thread's hold. The mutex is taken on the step from 0 to 1 and released on
// the step back to 0, so a function that locks may call another that locks.
thread_local int t_depth;
thread_local bool t_dirty;  // this thread's hold of the lock may have changed entries

// Rounds up to a multiple of 64: 64 stays 64, and 65 becomes 128.
uint64_t align64(uint64_t n) { return (n + 63) & ~(uint64_t)63; }

// These three take the header as an argument because format_board and any_alive work on mappings
// that are not published in g_hdr. The index is not checked; callers keep it in range.
vnx_srv_entry *srv_of(Header *h, int i)
{
    return reinterpret_cast<vnx_srv_entry *>(reinterpret_cast<char *>(h) + h->off_servers) + i;
}
vnx_svc_entry *svc_of(Header *h, int i)
{
    return reinterpret_cast<vnx_svc_entry *>(reinterpret_cast<char *>(h) + h->off_services) + i;
}
vnx_reg_entry *reg_of(Header *h, int i)
{
    return reinterpret_cast<vnx_reg_entry *>(reinterpret_cast<char *>(h) + h->off_registry) + i;
}

// The spare entries follow the ordinary ones, so indexes from max_clients upward are spares.
int reg_total(const Header *h) { return h->max_clients + VNX_REG_SPARE; }

// Lays out header, servers, services, registry and transactions in that order and returns the
// whole size. end_reg is the exact end of the last registry entry, not rounded, because
// reg_index_of and vnx_bb_registry_end use it as a limit. The transaction table starts at the next
// multiple of 64: a registry ending at byte 1000 puts it at 1024.
uint64_t board_size(int servers, int services, int clients, uint64_t *off_srv, uint64_t *off_svc,
                    uint64_t *off_reg, uint64_t *end_reg)
{
    uint64_t o = align64(sizeof(Header));
    *off_srv = o;
    o = align64(o + (uint64_t)servers * sizeof(vnx_srv_entry));
    *off_svc = o;
    o = align64(o + (uint64_t)services * sizeof(vnx_svc_entry));
    *off_reg = o;
    o += (uint64_t)(clients + VNX_REG_SPARE) * sizeof(vnx_reg_entry);
    *end_reg = o;
    return align64(align64(o) + (uint64_t)MAX_TRANS * sizeof(vnx_tran_entry));
}

// Has to give the same start that board_size reckoned with, or the last transaction entries would
// lie beyond the end of the file.
uint64_t trans_offset(const Header *h) { return align64(h->end_registry); }

// The mutex lies in the shared file, so it must be process-shared. Being robust, it reports
// EOWNERDEAD to the next locker when its holder dies, which is what lets vnx_bb_lock repair the
// board instead of timing out.
int init_mutex(pthread_mutex_t *m)
{
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0)
        return -1;
    int rc = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0 ? 0 : -1;
}

// Writes a fresh board of the description's geometry into the open file FD.
int format_board(int fd, const vnx_appdesc *d)
{
    uint64_t os, ov, orr, er;
    uint64_t size = board_size(d->params.max_servers, d->params.max_services, d->params.max_clients, &os, &ov, &orr, &er);
    // Cutting the file to nothing first discards the old contents; the part added by the second
    // call reads as zeros. All entries thus start with in_use at 0 without being written.
    if (ftruncate(fd, 0) < 0 || ftruncate(fd, (off_t)size) < 0)
        return -1;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return -1;
    Header *h = static_cast<Header *>(p);
    memset(h, 0, sizeof *h);
    h->version = BOARD_VERSION;
    h->size = size;
    // without security the platform's own request check stands in for the hooks
    h->flags = d->params.board_flags | (d->params.security_level == 0 ? VNX_BB_SECURITY_OFF : 0);
    h->max_servers = d->params.max_servers;
    h->max_services = d->params.max_services;
    h->max_clients = d->params.max_clients;
    // Ids start at 1 because vnx_bb_svc_insert returns 0 for failure.
    h->next_entry_id = 1;
    h->next_logon_seq = 1;
    h->off_servers = os;
    h->off_services = ov;
    h->off_registry = orr;
    h->end_registry = er;
    h->off_trans = trans_offset(h);
    h->next_tran_seq = 1;
    int rc = init_mutex(&h->lock);
    for (int i = 0; rc == 0 && i < reg_total(h); i++) {
        // An entry's index is set only here. Code that clears an entry later has to save the index
        // and put it back.
        reg_of(h, i)->index = (uint16_t)i;
    }
    // The magic goes in last: a reader that sees it sees a whole board.
    __atomic_store_n(&h->magic, BOARD_MAGIC, __ATOMIC_RELEASE);
    munmap(p, size);
    return rc;
}

// Compares the three limits that fix the layout. A difference in flags or security level does not
// count, so an existing board keeps the flags it was made with.
bool geometry_matches(const Header *h, const vnx_appdesc *d)
{
    return h->max_servers == d->params.max_servers && h->max_services == d->params.max_services &&
           h->max_clients == d->params.max_clients;
}

bool any_alive(Header *h);

// Maps the board file; with CREATE makes it first.  Called with
// g_attach_mu held.
int map_board(bool create)
{
    const vnx_appdesc *d = vnx_appdesc_get();
    if (!d) {
        vnx_userlog("The application description cannot be read: %s", vnx_appdesc_error());
        return vnx_fail(VNX_TPEPROTO);
    }
    if (create && mkdir(d->rundir, 0700) < 0 && errno != EEXIST) {
        vnx_userlog("Cannot create the run directory %s: %s", d->rundir, strerror(errno));
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    }
    if (vnx_path_join(g_path, sizeof g_path, d->rundir, "board") < 0)
        return vnx_fail(VNX_TPEOS);
    // Only a creating caller may bring the file into being. For the others a missing file is
    // reported as VNX_TPEPROTO, apart from other failures of open.
    int fd = open(g_path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0)
        return vnx_fail(errno == ENOENT ? VNX_TPEPROTO : VNX_TPEOS, VNX_TPED_OS);
    // Held until the board is mapped, so a process that arrives while another formats the file
    // waits here and does not judge a half-written header.
    if (flock(fd, LOCK_EX) < 0) {
        close(fd);
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    }
    struct stat st;
    int rc = fstat(fd, &st);
    Header probe{};
    // A usable board has a complete header, the right magic and version, and a recorded size equal
    // to the file's length. A file that was cut short fails the last test, which keeps later
    // accesses within the file.
    bool valid = rc == 0 && st.st_size >= (off_t)sizeof(Header) && pread(fd, &probe, sizeof probe, 0) == (ssize_t)sizeof probe &&
                 probe.magic == BOARD_MAGIC && probe.version == BOARD_VERSION && probe.size == (uint64_t)st.st_size;
    // Only a creator insists on its own limits. Other processes take the geometry from the header
    // they find.
    if (valid && create && !geometry_matches(&probe, d)) {
        // A board of another geometry is replaced only when nobody uses it.
        void *p = mmap(nullptr, probe.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // g_hdr is not set yet, so any_alive gets this temporary mapping. If the mapping fails
        // nobody can tell who uses the board, and it counts as busy.
        bool busy = p == MAP_FAILED || any_alive(static_cast<Header *>(p));
        if (p != MAP_FAILED)
            munmap(p, probe.size);
        if (busy) {
            vnx_userlog("The board %s is in use with other limits; shut the application down first", g_path);
            close(fd);
            return vnx_fail(VNX_TPESYSTEM);
        }
        valid = false;
    }
    if (!valid) {
        if (!create || format_board(fd, d) < 0) {
            close(fd);
            return vnx_fail(create ? VNX_TPEOS : VNX_TPEPROTO, VNX_TPED_OS);
        }
        // format_board wrote a new header, so probe is read again: its size field gives the length
        // of the mapping below.
        if (fstat(fd, &st) < 0 || pread(fd, &probe, sizeof probe, 0) != (ssize_t)sizeof probe) {
            close(fd);
            return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
        }
    }
    void *p = mmap(nullptr, probe.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so both the file lock and the descriptor can go now.
    flock(fd, LOCK_UN);
    close(fd);
    if (p == MAP_FAILED)
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    g_map_size = probe.size;
    // Published last, with release order, so a thread that sees the pointer through header() also
    // sees what was written before it.
    __atomic_store_n(&g_hdr, static_cast<Header *>(p), __ATOMIC_RELEASE);
    return 0;
}

// Checks a pointer that came from a caller before anything is read through it. It must lie inside
// the registry and exactly on an entry boundary: the second entry gives 1, an address in the
// middle of an entry gives -1.
int reg_index_of(const Header *h, const vnx_reg_entry *e)
{
    const char *base = reinterpret_cast<const char *>(h) + h->off_registry;
    const char *p = reinterpret_cast<const char *>(e);
    if (p < base || p >= reinterpret_cast<const char *>(h) + h->end_registry)
        return -1;
    if ((size_t)(p - base) % sizeof(vnx_reg_entry) != 0)
        return -1;
    return (int)((size_t)(p - base) / sizeof(vnx_reg_entry));
}

// Needs the board lock. It lowers svc_count but leaves svc_hw as it is, which is still correct as
// an upper bound; recount brings it down.
void drop_services_of(Header *h, int server)
{
    for (int i = 0; i < h->svc_hw; i++) {
        vnx_svc_entry *s = service_at(i);
        if (s->in_use && s->server_index == server) {
            s->in_use = 0;
            h->svc_count--;
        }
    }
}

// Rebuilds svc_count and svc_hw from the entries themselves. It reads all max_services slots and
// not just those below svc_hw, since after a holder's death the two numbers may be stale. With
// entries in slots 0 and 4 the count is 2 and svc_hw is 5.
void recount(Header *h)
{
    int n = 0, hw = 0;
    for (int i = 0; i < h->max_services; i++) {
        vnx_svc_entry *s = service_at(i);
        if (!s->in_use)
            continue;
        // Frees entries that lost their server or were left half written: lookup uses server_index
        // without a range check, and other code treats the name as a terminated string.
        if (s->server_index < 0 || s->server_index >= h->max_servers || !server_at(s->server_index)->in_use ||
            memchr(s->name, 0, sizeof s->name) == nullptr) {
            s->in_use = 0;
            continue;
        }
        n++;
        hw = i + 1;
    }
    h->svc_count = n;
    h->svc_hw = hw;
}

// Clears a registry entry and takes it out of the client counters if its low three flag bits equal
// 1. cur_clients2 covers ordinary entries only, so a spare leaves it alone. Neither counter goes
// below zero. Needs the board lock.
void free_reg(Header *h, vnx_reg_entry *e)
{
    if ((e->flags & 7u) == 1) {
        if (h->counters.cur_clients > 0)
            h->counters.cur_clients--;
        if (e->index < h->max_clients && h->counters.cur_clients2 > 0)
            h->counters.cur_clients2--;
    }
    uint16_t idx = e->index;
    memset(e, 0, sizeof *e);
    e->index = idx;
}

// Dead-marks the server in INDEX: called with the lock held.
void mark_dead(Header *h, int index)
{
    // Set here and not left to the caller, because check_dead releases with unlock_unchanged.
    // Without it, threads would go on choosing this server from their cached lookups.
    t_dirty = true;
    vnx_srv_entry *s = server_at(index);
    drop_services_of(h, index);
    // The entry stays in use, so server_register can find it by group and server id and take the
    // slot over.
    s->state = VNX_SRV_DEAD;
    // Atomic although the lock is held, since senders change this word without the lock.
    __atomic_store_n(&s->queued, 0, __ATOMIC_RELAXED);
    if (s->queue[0])
        unlink(s->queue);
    vnx_userlog("Server %d of group %d (process %d) is gone; it is marked dead", s->srvid, s->grpid, s->pid);
}

// Marks servers dead and frees registry entries whose process is gone, then rebuilds the service
// counts. The result is the number of servers and registry entries together. Needs the board lock.
// t_dirty is set even if nothing died, so each sweep makes the threads' cached lookups stale.
int sweep_locked(Header *h)
{
    t_dirty = true;
    int dead = 0;
    for (int i = 0; i < h->max_servers; i++) {
        vnx_srv_entry *s = server_at(i);
        // Servers already marked are passed over, or each sweep would count and log them again.
        if (!s->in_use || s->state == VNX_SRV_DEAD || s->state == VNX_SRV_FAILED)
            continue;
        if (!process_alive(s->pid, s->starttime)) {
            mark_dead(h, i);
            dead++;
        }
    }
    // Remembers the answer for each pid during this sweep, so a process that holds many registry
    // entries costs one look into /proc.
    std::unordered_map<int32_t, bool> alive;
    for (int i = 0; i < reg_total(h); i++) {
        vnx_reg_entry *e = reg_at(i);
        if (!e->in_use)
            continue;
        auto it = alive.find(e->pid);
        bool ok = it != alive.end() ? it->second : (alive[e->pid] = process_alive(e->pid, e->starttime));
        if (!ok) {
            free_reg(h, e);
            dead++;
        }
    }
    recount(h);
    h->last_sweep_ms = vnx_monotonic_ms();
    return dead;
}

// Tells whether a process other than the caller still uses board H, as a server or through a
// registry entry. The caller is left out so that it can replace or remove a board on which only
// its own entries remain. Everything goes through H, because the board need not be the attached
// one.
bool any_alive(Header *h)
{
    for (int i = 0; i < h->max_servers; i++) {
        vnx_srv_entry *s = srv_of(h, i);
        if (s->in_use && s->pid != vnxcs::own_pid() && s->state != VNX_SRV_DEAD && s->state != VNX_SRV_FAILED &&
            process_alive(s->pid, s->starttime))
            return true;
    }
    for (int i = 0; i < reg_total(h); i++) {
        vnx_reg_entry *e = reg_of(h, i);
        if (e->in_use && e->pid != vnxcs::own_pid() && process_alive(e->pid, e->starttime))
            return true;
    }
    return false;
}

// Gets state and start time from /proc/PID/stat. Returns false when the file cannot be read or
// ends before field 22; in the second case the outputs are set, but must not be used.
bool read_stat(int32_t pid, char *state, uint64_t *start)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The command name in field 2 may itself contain blanks and parentheses, so counting starts
    // after the last closing one.
    const char *p = strrchr(buf, ')');
    if (!p)
        return false;
    // after ")": state is field 3, starttime field 22
    p++;
    // The closing parenthesis ends field 2. In "12 (a b) S 1" the first token after it is S, which
    // is counted as field 3.
    int field = 2;
    const char *tok = p;
    unsigned long long st = 0;
    char stc = '?';
    while (*tok) {
        while (*tok == ' ')
            tok++;
        if (!*tok)
            break;
        field++;
        if (field == 3)
            stc = *tok;
        if (field == 22) {
            st = strtoull(tok, nullptr, 10);
            break;
        }
        while (*tok && *tok != ' ')
            tok++;
    }
    *state = stc;
    *start = st;
    return field == 22;
}


// A callable entry of a service name (see vnx_board.h; its server's state
// is checked by the caller that needs it ready).
struct Candidate {
    int32_t svcindex, entry_id, server_index, pid, queue_max, srv_state;
    int16_t grpid, srvid;
    uint64_t starttime;
    char queue[108];
};

// The callable entries of one name as of the board's change GEN: a call
// and a received request find their entry without the board lock while
// the board stays unchanged.
struct NameLookup {
    uint64_t gen = 0;
    bool valid = false;
    char name[VNX_SVCNAME_MAX + 1] = {};
    std::vector<Candidate> cands;
};

// Each thread keeps four names. A hit needs only the atomic read of gen; otherwise the entries are
// collected again under the lock. The result belongs to the thread and holds until its next
// lookup, which may overwrite the slot. Null means the lock could not be taken.
NameLookup *lookup(Header *h, const char *name)
{
    constexpr unsigned SLOTS = 4;
    static thread_local NameLookup t_lookups[SLOTS];
    static thread_local unsigned t_next;
    uint64_t g = __atomic_load_n(&h->gen, __ATOMIC_ACQUIRE);
    NameLookup *same = nullptr;
    for (NameLookup &l : t_lookups)
        if (l.valid && strncmp(l.name, name, VNX_SVCNAME_MAX) == 0) {
            if (l.gen == g)
                return &l;
            // An outdated slot of the same name is filled again, so a name never takes two slots
            // and pushes no other name out.
            same = &l;
        }
    if (vnx_bb_lock() < 0)
        return nullptr;
    NameLookup &l = same ? *same : t_lookups[t_next++ % SLOTS];
    // Read again under the lock, as gen may have moved since the first look. If taking the lock
    // ran a sweep, the release below raises gen once more, so this result serves the present call
    // and the next lookup reads afresh.
    l.gen = __atomic_load_n(&h->gen, __ATOMIC_RELAXED);
    snprintf(l.name, sizeof l.name, "%s", name);
    l.cands.clear();
    for (int i = 0; i < h->svc_hw; i++) {
        vnx_svc_entry *e = service_at(i);
        // Suspended and stopped services are left out here. Their flags change under the lock with
        // a rise of gen, so a cached list does not outlive such a change.
        if (!e->in_use || (e->flags & VNX_SVC_SUSPENDED) || !(e->status & VNX_SVC_STARTED) ||
            strncmp(e->name, name, VNX_SVCNAME_MAX) != 0)
            continue;
        vnx_srv_entry *s = server_at(e->server_index);
        if (!s->in_use)
            continue;
        Candidate c{};
        c.svcindex = i;
        c.entry_id = e->entry_id;
        c.server_index = e->server_index;
        c.pid = s->pid;
        c.queue_max = s->queue_max;
        c.srv_state = s->state;
        c.grpid = s->grpid;
        c.srvid = s->srvid;
        c.starttime = s->starttime;
        memcpy(c.queue, s->queue, sizeof c.queue);
        l.cands.push_back(c);
    }
    l.valid = true;
    unlock_unchanged();
    return &l;
}
} // namespace

Header *header() { return __atomic_load_n(&g_hdr, __ATOMIC_ACQUIRE); }

vnx_srv_entry *server_at(int index) { return srv_of(header(), index); }
vnx_svc_entry *service_at(int index) { return svc_of(header(), index); }
vnx_reg_entry *reg_at(int index) { return reg_of(header(), index); }
vnx_tran_entry *tran_at(int index)
{
    Header *h = header();
    return reinterpret_cast<vnx_tran_entry *>(reinterpret_cast<char *>(h) + h->off_trans) + index;
}

// Gives 0 when the start time cannot be read. process_alive takes a recorded 0 as unknown and then
// accepts any process with that pid.
uint64_t process_starttime(int32_t pid)
{
    char st;
    uint64_t start;
    return read_stat(pid, &st, &start) ? start : 0;
}

// Reads /proc once per process. A forked child inherits the parent's values, and the pid
// comparison makes it read its own.
uint64_t own_starttime()
{
    static uint64_t mine = process_starttime(vnxcs::own_pid());
    static int32_t for_pid = vnxcs::own_pid();
    if (for_pid != vnxcs::own_pid()) {  // after fork()
        for_pid = vnxcs::own_pid();
        mine = process_starttime(for_pid);
    }
    return mine;
}

// Pid and start time together identify a process, because the system reuses pids. With a recorded
// start of 5000, a process of the same pid that started at 9000 counts as gone.
bool process_alive(int32_t pid, uint64_t starttime)
{
    if (pid <= 0)
        return false;
    if (kill(pid, 0) < 0 && errno == ESRCH)
        return false;
    char state;
    uint64_t start;
    // Without a readable stat file the signal test decides. EPERM means that the process exists
    // but belongs to someone else.
    if (!read_stat(pid, &state, &start))
        return kill(pid, 0) == 0 || errno == EPERM;
    // A zombie still answers kill(pid, 0), yet it can serve nothing any more, so it counts as
    // dead.
    if (state == 'Z' || state == 'X')
        return false;
    return starttime == 0 || start == starttime;
}

// Claims a slot for this process and returns its index. An entry with the same group and server id
// is taken over if its process is dead or is this one; a live other process makes the call fail
// with VNX_TPEMATCH. Otherwise the first free slot is used, and a full table gives VNX_TPELIMIT.
int server_register(int grpid, int srvid, const char *program, const char *queue, int queue_max, int control)
{
    Header *h = header();
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    if (vnx_bb_lock() < 0)
        return -1;
    int slot = -1, free_slot = -1;
    for (int i = 0; i < h->max_servers; i++) {
        vnx_srv_entry *s = server_at(i);
        if (!s->in_use) {
            if (free_slot < 0)
                free_slot = i;
            continue;
        }
        if (s->grpid != grpid || s->srvid != srvid)
            continue;
        bool live = s->state != VNX_SRV_DEAD && s->state != VNX_SRV_FAILED && process_alive(s->pid, s->starttime);
        if (live && s->pid != vnxcs::own_pid()) {
            vnx_bb_unlock();
            vnx_userlog("Server %d of group %d is already running as process %d", srvid, grpid, s->pid);
            return vnx_fail(VNX_TPEMATCH);
        }
        // The former holder's services must go, or they would appear to belong to the new server
        // in the same slot.
        drop_services_of(h, i);
        slot = i;
    }
    if (slot < 0)
        slot = free_slot;
    if (slot < 0) {
        vnx_bb_unlock();
        return vnx_fail(VNX_TPELIMIT);
    }
    vnx_srv_entry *s = server_at(slot);
    memset(s, 0, sizeof *s);
    s->grpid = (int16_t)grpid;
    s->srvid = (int16_t)srvid;
    s->pid = vnxcs::own_pid();
    s->starttime = own_starttime();
    snprintf(s->program, sizeof s->program, "%s", program ? program : "");
    snprintf(s->queue, sizeof s->queue, "%s", queue ? queue : "");
    s->queue_max = queue_max;
    s->control = control;
    s->server_index = slot;
    // select passes over a server in this state; calls reach it only after set_state has made it
    // VNX_SRV_READY.
    s->state = VNX_SRV_BOOTING;
    s->in_use = 1;
    {
        std::lock_guard<std::mutex> g(g_attach_mu);
        g_own_server = slot;
    }
    vnx_bb_unlock();
    return slot;
}

int own_server_index()
{
    std::lock_guard<std::mutex> g(g_attach_mu);
    return g_own_server;
}

// The pid test keeps a process from changing a slot that another has taken over since. In that
// case, or when the lock fails, nothing happens and the caller is not told.
void set_state(int index, int state)
{
    if (!header() || index < 0 || vnx_bb_lock() < 0)
        return;
    vnx_srv_entry *s = server_at(index);
    if (s->in_use && s->pid == vnxcs::own_pid())
        s->state = state;
    vnx_bb_unlock();
}

// Withdraws this process's server and its services. VNX_SRV_FREE empties the slot for reuse; any
// other state stays visible on the entry, which remains in use. The process-local slot number is
// reset after the board lock is released.
void server_retire(int index, int final_state)
{
    Header *h = header();
    if (!h || index < 0 || vnx_bb_lock() < 0)
        return;
    vnx_srv_entry *s = server_at(index);
    if (s->in_use && s->pid == vnxcs::own_pid()) {
        drop_services_of(h, index);
        recount(h);
        if (final_state == VNX_SRV_FREE)
            memset(s, 0, sizeof *s);
        else
            s->state = final_state;
    }
    vnx_bb_unlock();
    std::lock_guard<std::mutex> g(g_attach_mu);
    if (g_own_server == index)
        g_own_server = -1;
}

// Tells whether the server in INDEX is gone, and marks it dead if this call is the one to find
// out. A slot that is no longer in use also counts as gone. For a server that stays alive, 40
// tries with 5 ms between them take about 200 ms before the answer is false.
bool check_dead(int index)
{
    Header *h = header();
    if (!h || index < 0 || index >= h->max_servers)
        return false;
    // A killed process closes its sockets before it is gone from the process
    // table: a caller that saw its connection drop waits a little for that.
    for (int tries = 0; tries < 40; tries++) {
        if (vnx_bb_lock() < 0)
            return false;
        vnx_srv_entry *s = server_at(index);
        bool dead = !s->in_use || s->state == VNX_SRV_DEAD || s->state == VNX_SRV_FAILED;
        if (!dead && !process_alive(s->pid, s->starttime)) {
            mark_dead(h, index);
            recount(h);
            dead = true;
        }
        // Looking at a living server must not invalidate cached lookups. If mark_dead ran, it has
        // set t_dirty itself, and gen rises all the same.
        unlock_unchanged();
        if (dead)
            return true;
        // The lock is free during the sleep, so other processes can go on working.
        vnx_sleep_ms(5);
    }
    return false;
}

// Picks a ready server for a service: first one in the preferred group, then the one with the
// shortest queue, then by turns. prefer_grp 0 means no preference, and the server with index
// exclude is skipped. With a valid cached lookup no lock is needed.
int select(const char *name, int prefer_grp, int exclude, Target *out)
{
    Header *h = header();
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    if (!name || !*name)
        return vnx_fail(VNX_TPEINVAL);
    const NameLookup *l = lookup(h, name);
    if (!l)
        return -1;
    static thread_local unsigned rr = (unsigned)vnxcs::own_pid();  // processes start their turns apart
    const Candidate *best = nullptr;
    int32_t best_q = 0;
    bool best_pref = false;
    int ties = 0;
    for (const Candidate &c : l->cands) {
        if (c.srv_state != VNX_SRV_READY || c.server_index == exclude)
            continue;
        // Queue lengths change without a rise of gen, so they are read from the board each time
        // and not from the cached candidate.
        int32_t q = __atomic_load_n(&server_at(c.server_index)->queued, __ATOMIC_RELAXED);
        bool pref = prefer_grp != 0 && c.grpid == prefer_grp;
        // The group outranks the queue: a preferred server with 9 waiting requests beats another
        // with none, and a later one outside the group cannot displace it.
        bool better = !best || (pref && !best_pref) || (pref == best_pref && q < best_q);
        if (!better && pref == best_pref && q == best_q) {
            // equal candidates take turns
            ties++;
            // With two equal candidates, ties is 1 at the second: rr = 4 gives 5 % 2 = 1 and the
            // first stays, rr = 5 gives 6 % 2 = 0 and the second wins. rr grows with each
            // successful call, so the two alternate.
            better = (rr + (unsigned)ties) % (unsigned)(ties + 1) == 0;
        }
        if (better) {
            best = &c;
            best_q = q;
            best_pref = pref;
        }
    }
    if (!best)
        return vnx_fail(VNX_TPENOENT);
    rr++;
    out->server_index = best->server_index;
    out->entry_id = best->entry_id;
    out->svcindex = best->svcindex;
    out->pid = best->pid;
    out->starttime = best->starttime;
    out->queue_max = best->queue_max;
    out->grpid = best->grpid;
    out->srvid = best->srvid;
    memcpy(out->queue, best->queue, sizeof out->queue);
    return 0;
}

// Checks that server INDEX still offers NAME and hands back the entry id. The entry at svcindex is
// preferred; if it is not among the candidates, another entry of that name on the same server will
// do. The server's state is not looked at.
bool callable_here(int index, int32_t svcindex, const char *name, int32_t *entry_id)
{
    Header *h = header();
    if (!h || !name)
        return false;
    const NameLookup *l = lookup(h, name);
    if (!l)
        return false;
    const Candidate *found = nullptr;
    for (const Candidate &c : l->cands)
        if (c.server_index == index && (!found || c.svcindex == svcindex))
            found = &c;
    if (found && entry_id)
        *entry_id = found->entry_id;
    return found != nullptr;
}

// Gives up one level of the lock. The name speaks for the caller only: if a sweep or a nested
// vnx_bb_unlock set t_dirty during the hold, the outermost release still raises gen. That happens
// before the mutex is released, so the next holder finds the new value.
void unlock_unchanged()
{
    Header *h = header();
    if (!h || t_depth <= 0)
        return;
    if (--t_depth > 0)
        return;
    if (t_dirty) {
        __atomic_fetch_add(&h->gen, 1, __ATOMIC_RELEASE);
        t_dirty = false;
    }
    pthread_mutex_unlock(&h->lock);
}

// Copies the entry with this id, from one of four copies per thread while gen stands still,
// otherwise from the board under the lock. An id that is not found is not remembered, so each such
// call takes the lock.
int service_copy(int32_t entry_id, vnx_svc_entry *out)
{
    Header *h = header();
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    struct Copy {
        uint64_t gen;
        bool valid;
        vnx_svc_entry entry;
    };
    static thread_local Copy t_copies[4];
    static thread_local unsigned t_next;
    uint64_t g = __atomic_load_n(&h->gen, __ATOMIC_ACQUIRE);
    Copy *c = nullptr;
    for (Copy &k : t_copies)
        if (k.valid && k.gen == g && k.entry.entry_id == entry_id)
            c = &k;
    if (!c) {
        if (vnx_bb_lock() < 0)
            return -1;
        vnx_svc_entry *e = nullptr;
        for (int i = 0; !e && i < h->svc_hw; i++)
            if (service_at(i)->in_use && service_at(i)->entry_id == entry_id)
                e = service_at(i);
        if (e) {
            c = &t_copies[t_next++ % 4];
            c->gen = __atomic_load_n(&h->gen, __ATOMIC_RELAXED);
            c->entry = *e;
            c->valid = true;
        }
        unlock_unchanged();
        if (!c)
            return vnx_fail(VNX_TPENOENT);
    }
    *out = c->entry;
    // The request counter moves without a rise of gen, so the cached value would lag; it is read
    // from the board.
    out->requests = __atomic_load_n(&service_at(c->entry.svcindex)->requests, __ATOMIC_RELAXED);
    return 0;
}

// The pointer leads straight into the shared board and is used without the lock, so the word
// behind it may be changed only with atomic operations.
int32_t *queued_word(int index)
{
    Header *h = header();
    if (!h || index < 0 || index >= h->max_servers)
        return nullptr;
    return &server_at(index)->queued;
}

// Going through free_reg keeps the client counters in step with the entries that are freed.
void reg_release_own()
{
    Header *h = header();
    if (!h || vnx_bb_lock() < 0)
        return;
    for (int i = 0; i < reg_total(h); i++) {
        vnx_reg_entry *e = reg_at(i);
        if (e->in_use && e->pid == vnxcs::own_pid())
            free_reg(h, e);
    }
    vnx_bb_unlock();
}

} // namespace vnxbb

namespace vnxbb {
// Runs FN on this server's entry with ID under the lock.  0 or -1.
template <class Fn>
int own_entry_do(int32_t entry_id, Fn fn)
{
    Header *h = header();
    int own = own_server_index();
    if (!h || own < 0)
        return vnx_fail(VNX_TPEPROTO);
    if (vnx_bb_lock() < 0)
        return -1;
    for (int i = 0; i < h->svc_hw; i++) {
        vnx_svc_entry *e = service_at(i);
        // A process may change only its own server's services. The id of another server's entry is
        // treated like an unknown one.
        if (e->in_use && e->entry_id == entry_id && e->server_index == own) {
            fn(h, e);
            // FN may have cleared in_use, as vnx_bb_svc_remove does, so the counts are rebuilt
            // after it.
            recount(h);
            vnx_bb_unlock();
            return 0;
        }
    }
    vnx_bb_unlock();
    return vnx_fail(VNX_TPENOENT);
}
} // namespace vnxbb

using namespace vnxbb;

extern "C" {

// A second call succeeds at once, whatever create says. The mutex keeps two threads from mapping
// the board twice.
int vnx_bb_attach(int create)
{
    std::lock_guard<std::mutex> g(g_attach_mu);
    if (g_hdr)
        return 0;
    return map_board(create != 0);
}

int vnx_bb_attached(void) { return header() != nullptr; }

int vnx_process_alive(int32_t pid, uint64_t starttime) { return process_alive(pid, starttime) ? 1 : 0; }

// Every pointer into the board that was handed out before is invalid after this. The process's
// server and registry entries are not given back here; server_retire and reg_release_own do that
// and have to run first, while the board is still mapped.
void vnx_bb_detach(void)
{
    std::lock_guard<std::mutex> g(g_attach_mu);
    if (!g_hdr)
        return;
    munmap(g_hdr, g_map_size);
    g_hdr = nullptr;
    g_own_server = -1;
}

// Returns 1 when the board is unused and gets removed, and 0 when another live process uses it or
// it cannot be mapped. A file without the board's magic counts as unused.
int vnx_bb_remove_if_unused(void)
{
    const vnx_appdesc *d = vnx_appdesc_get();
    if (!d)
        return vnx_fail(VNX_TPEPROTO);
    char path[VNX_PATH_MAX];
    if (vnx_path_join(path, sizeof path, d->rundir, "board") < 0)
        return -1;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        rmdir(d->rundir);
        return errno == ENOENT ? 1 : -1;
    }
    if (flock(fd, LOCK_EX) < 0) {
        close(fd);
        return -1;
    }
    Header probe{};
    int result = 0;
    if (pread(fd, &probe, sizeof probe, 0) == (ssize_t)sizeof probe && probe.magic == BOARD_MAGIC) {
        void *p = mmap(nullptr, probe.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            Header *h = static_cast<Header *>(p);
            if (!any_alive(h)) {
                // the queues of servers that died are removed with the board
                for (int i = 0; i < h->max_servers; i++)
                    if (srv_of(h, i)->in_use && srv_of(h, i)->queue[0])
                        unlink(srv_of(h, i)->queue);
                result = 1;
            }
            munmap(p, probe.size);
        }
    } else {
        result = 1;
    }
    if (result == 1) {
        // Both go while the file lock is still held, so a process waiting for that lock does not
        // proceed halfway through the removal. rmdir takes only an empty directory, and its
        // failure is ignored.
        unlink(path);
        rmdir(d->rundir);
    }
    flock(fd, LOCK_UN);
    close(fd);
    return result;
}

// Takes the board lock, or one more level of it if this thread has it already. Every successful
// call needs one vnx_bb_unlock or vnx_bb_unlock_unchanged.
int vnx_bb_lock(void)
{
    Header *h = header();
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    if (t_depth > 0) {
        t_depth++;
        return 0;
    }
    struct timespec ts;
    // pthread_mutex_timedlock expects a point in time on the realtime clock, not a duration.
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += LOCK_TIMEOUT_S;
    int rc = pthread_mutex_timedlock(&h->lock, &ts);
    if (rc == EOWNERDEAD) {
        // The holder died in the middle of a change: repair before use.
        vnx_userlog("A process died holding the board lock; the board is repaired");
        // With EOWNERDEAD this thread already owns the mutex, so the sweep can run directly.
        // pthread_mutex_consistent has to follow before the release; otherwise the mutex becomes
        // unusable for every process.
        sweep_locked(h);
        pthread_mutex_consistent(&h->lock);
        rc = 0;
    }
    if (rc != 0) {
        vnx_userlog("Cannot take the board lock: %s", strerror(rc));
        return vnx_fail(VNX_TPESYSTEM);
    }
    t_depth = 1;
    // Runs only on the outermost lock, so a sweep does not change entries in the middle of a
    // nested caller's work.
    if (vnx_monotonic_ms() - h->last_sweep_ms > SWEEP_INTERVAL_MS)
        sweep_locked(h);
    return 0;
}

// For callers that may have changed something: it makes gen rise when the outermost level is
// released. Returns the levels still held, or -1 if this thread does not hold the lock.
int vnx_bb_unlock(void)
{
    if (!header() || t_depth <= 0)
        return -1;
    t_dirty = true;
    unlock_unchanged();
    return t_depth;
}

// For readers. Cached lookups stay valid in all processes unless something else during the hold
// set t_dirty.
int vnx_bb_unlock_unchanged(void)
{
    if (!header() || t_depth <= 0)
        return -1;
    unlock_unchanged();
    return t_depth;
}

int vnx_bb_lock_required(void) { return 1; }

uint32_t vnx_bb_flags(void)
{
    Header *h = header();
    return h ? __atomic_load_n(&h->flags, __ATOMIC_RELAXED) : 0;
}

// Replaces only the bits in mask. With flags 0110, mask 0011 and value 0001 the result is 0101.
// Returns the new word; 0 can also mean that the lock was not taken.
uint32_t vnx_bb_set_flags(uint32_t mask, uint32_t value)
{
    Header *h = header();
    if (!h || vnx_bb_lock() < 0)
        return 0;
    uint32_t f = (h->flags & ~mask) | (value & mask);
    __atomic_store_n(&h->flags, f, __ATOMIC_RELAXED);
    vnx_bb_unlock();
    return f;
}

// Sweeps at once, without regard to the interval. The count is that of this sweep alone; if
// vnx_bb_lock has just run one, its finds are not included.
int vnx_bb_sweep(void)
{
    Header *h = header();
    if (!h || vnx_bb_lock() < 0)
        return -1;
    int n = sweep_locked(h);
    vnx_bb_unlock();
    return n;
}

int vnx_bb_svc_max(void)
{
    Header *h = header();
    return h ? h->max_services : 0;
}

int vnx_bb_svc_count(void)
{
    Header *h = header();
    if (!h || vnx_bb_lock() < 0)
        return 0;
    int n = h->svc_count;
    unlock_unchanged();
    return n;
}

// Returns the number of matches, which may be larger than max: with five matches and room for
// three, three are copied and 5 is returned. A null or empty name matches every service, and a
// null out only counts.
int vnx_bb_services(const char *name, vnx_svc_entry *out, int max)
{
    Header *h = header();
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    if (vnx_bb_lock() < 0)
        return -1;
    int n = 0;
    for (int i = 0; i < h->svc_hw; i++) {
        vnx_svc_entry *e = service_at(i);
        if (!e->in_use || (name && *name && strncmp(e->name, name, VNX_SVCNAME_MAX) != 0))
            continue;
        if (out && n < max)
            out[n] = *e;
        n++;
    }
    unlock_unchanged();
    return n;
}

// With a null out this only tests whether the id exists.
int vnx_bb_service_by_id(int32_t entry_id, vnx_svc_entry *out)
{
    vnx_svc_entry copy;
    if (service_copy(entry_id, &copy) < 0)
        return -1;
    if (out)
        *out = copy;
    return 0;
}

// The result points into the board and the lock is released before the return. It is good only as
// long as the service is not removed, since the slot may then be filled again.
vnx_svc_entry *vnx_bb_own_service(const char *name)
{
    Header *h = header();
    int own = own_server_index();
    if (!h || own < 0 || !name)
        return nullptr;
    vnx_svc_entry *found = nullptr;
    if (vnx_bb_lock() < 0)
        return nullptr;
    for (int i = 0; i < h->svc_hw && !found; i++) {
        vnx_svc_entry *e = service_at(i);
        if (e->in_use && e->server_index == own && strncmp(e->name, name, VNX_SVCNAME_MAX) == 0)
            found = e;
    }
    unlock_unchanged();
    return found;
}

vnx_svc_entry *vnx_bb_own_service_at(int32_t svcindex)
{
    Header *h = header();
    int own = own_server_index();
    if (!h || own < 0 || svcindex < 0 || svcindex >= h->max_services)
        return nullptr;
    vnx_svc_entry *e = service_at(svcindex);
    return e->in_use && e->server_index == own ? e : nullptr;
}

// Steps through this server's services without the lock; a null prev starts from the beginning.
// vnx_bb_svc_remove leaves svcindex in the slot, so a walk can continue from an entry that was
// just removed.
vnx_svc_entry *vnx_bb_own_next(const vnx_svc_entry *prev)
{
    Header *h = header();
    int own = own_server_index();
    if (!h || own < 0)
        return nullptr;
    int start = prev ? prev->svcindex + 1 : 0;
    for (int i = start; i < h->svc_hw; i++) {
        vnx_svc_entry *e = service_at(i);
        if (e->in_use && e->server_index == own)
            return e;
    }
    return nullptr;
}

// The name has to be filled in before, as the load is looked up by it. A service that the
// description does not list gets a load of 50.
int vnx_svc_entry_defaults(vnx_svc_entry *e)
{
    if (!e)
        return vnx_fail(VNX_TPEINVAL);
    e->status = VNX_SVC_STARTED;
    const vnx_service_desc *sd = vnx_appdesc_service(vnx_appdesc_get(), e->name);
    e->load = sd ? sd->load : 50;
    e->requests = 0;
    return 0;
}

// Fills in the server's identity. It belongs before vnx_bb_svc_insert, which refuses an entry
// whose server_index is not this process's slot.
int vnx_svc_entry_complete(vnx_svc_entry *e)
{
    if (!e || !e->name[0] || !memchr(e->name, 0, sizeof e->name) || !memchr(e->funcname, 0, sizeof e->funcname))
        return vnx_fail(VNX_TPEINVAL);
    int own = own_server_index();
    if (own < 0)
        return vnx_fail(VNX_TPEPROTO);
    vnx_srv_entry *s = server_at(own);
    e->server_index = own;
    e->grpid = s->grpid;
    e->srvid = s->srvid;
    return 0;
}

// Adds a service of this server and returns its id, or 0 on failure, unlike the neighbouring
// functions that return -1. If the server already has the name, no second entry is made.
int32_t vnx_bb_svc_insert(const vnx_svc_entry *in)
{
    Header *h = header();
    int own = own_server_index();
    if (!h || own < 0) {
        vnx_fail(VNX_TPEPROTO);
        return 0;
    }
    if (!in || !in->name[0] || !memchr(in->name, 0, sizeof in->name) || in->server_index != own) {
        vnx_fail(VNX_TPEINVAL);
        return 0;
    }
    if (vnx_bb_lock() < 0)
        return 0;
    int free_slot = -1;
    for (int i = 0; i < h->max_services; i++) {
        vnx_svc_entry *e = service_at(i);
        if (!e->in_use) {
            if (free_slot < 0)
                free_slot = i;
            // All slots from svc_hw upward are free, so no duplicate can follow and the free slot
            // is already known.
            if (i >= h->svc_hw)
                break;
            continue;
        }
        if (e->server_index != own || strncmp(e->name, in->name, VNX_SVCNAME_MAX) != 0)
            continue;
        // The same name with another funcindex is a conflict. With the same funcindex a suspended
        // entry is resumed and keeps its id, while an active one gives VNX_TPEADVERTISED.
        int err = e->funcindex != in->funcindex ? VNX_TPEMATCH : (e->flags & VNX_SVC_SUSPENDED) ? 0 : VNX_TPEADVERTISED;
        int32_t id = e->entry_id;
        if (err == 0)
            e->flags &= (uint16_t)~VNX_SVC_SUSPENDED;
        vnx_bb_unlock();
        if (err) {
            vnx_fail(err);
            return 0;
        }
        return id;
    }
    if (free_slot < 0 || h->svc_count >= h->max_services) {
        vnx_bb_unlock();
        vnx_fail(VNX_TPELIMIT);
        return 0;
    }
    vnx_svc_entry *e = service_at(free_slot);
    *e = *in;
    e->in_use = 0;
    e->svcindex = free_slot;
    e->entry_id = h->next_entry_id;
    // After 0x7FFFFFFF comes 1, so an id is never 0 or negative.
    h->next_entry_id = h->next_entry_id >= 0x7FFFFFFF ? 1 : h->next_entry_id + 1;
    // This store follows the index and the id because vnx_bb_own_service_at and vnx_bb_own_next
    // read entries without the lock.
    __atomic_store_n(&e->in_use, 1u, __ATOMIC_RELEASE);
    h->svc_count++;
    // svc_hw is one more than the highest used slot: filling slot 7 makes it at least 8. Scans
    // stop there and would miss the entry otherwise.
    if (free_slot >= h->svc_hw)
        h->svc_hw = free_slot + 1;
    int32_t id = e->entry_id;
    vnx_bb_unlock();
    return id;
}


int vnx_bb_svc_resume(int32_t entry_id)
{
    return own_entry_do(entry_id, [](Header *, vnx_svc_entry *e) { e->flags &= (uint16_t)~VNX_SVC_SUSPENDED; });
}

// The entry keeps its slot and id, so vnx_bb_svc_resume can bring it back; meanwhile lookup does
// not offer it.
int vnx_bb_svc_suspend(int32_t entry_id)
{
    return own_entry_do(entry_id, [](Header *, vnx_svc_entry *e) { e->flags |= VNX_SVC_SUSPENDED; });
}

int vnx_bb_svc_remove(int32_t entry_id)
{
    return own_entry_do(entry_id, [](Header *, vnx_svc_entry *e) { e->in_use = 0; });
}

// Carries over only the VNX_SVC_STARTED bit and keeps the other status bits. Entries are matched
// by id, on any server. Unknown ids are skipped, so the result can be smaller than count. Modes
// other than 2 are refused.
int vnx_bb_svc_update(const vnx_svc_entry *entries, int count, int mode)
{
    Header *h = header();
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    if (!entries || count < 0 || mode != 2)
        return vnx_fail(VNX_TPEINVAL);
    if (vnx_bb_lock() < 0)
        return -1;
    int n = 0;
    for (int k = 0; k < count; k++)
        for (int i = 0; i < h->svc_hw; i++) {
            vnx_svc_entry *e = service_at(i);
            if (e->in_use && e->entry_id == entries[k].entry_id) {
                e->status = (e->status & ~(uint32_t)VNX_SVC_STARTED) | (entries[k].status & VNX_SVC_STARTED);
                n++;
                break;
            }
        }
    vnx_bb_unlock();
    return n;
}

// Counts one request. With mark 0 the request and the service's load also go to the server, and
// the load to the board's total; any other mark touches only the service's counter. The additions
// are atomic, so they need no lock and leave gen alone.
int vnx_svc_account(int32_t entry_id, int mark)
{
    Header *h = header();
    vnx_svc_entry e;
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    if (service_copy(entry_id, &e) < 0)
        return -1;
    __atomic_fetch_add(&service_at(e.svcindex)->requests, 1u, __ATOMIC_RELAXED);
    if (mark == 0) {
        vnx_srv_entry *s = server_at(e.server_index);
        __atomic_fetch_add(&s->requests, 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&s->load, (uint32_t)e.load, __ATOMIC_RELAXED);
        __atomic_fetch_add(&h->total_load, (uint64_t)e.load, __ATOMIC_RELAXED);
    }
    return 0;
}

int vnx_bb_server_max(void)
{
    Header *h = header();
    return h ? h->max_servers : 0;
}

int vnx_bb_server(int index, vnx_srv_entry *out)
{
    Header *h = header();
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    if (index < 0 || index >= h->max_servers || !out)
        return vnx_fail(VNX_TPEINVAL);
    if (vnx_bb_lock() < 0)
        return -1;
    vnx_srv_entry *s = server_at(index);
    int rc = s->in_use ? 0 : vnx_fail(VNX_TPENOENT);
    if (rc == 0)
        *out = *s;
    unlock_unchanged();
    return rc;
}

// Returns the number of servers in use, dead ones included, even if max is smaller; a null out
// only counts.
int vnx_bb_servers(vnx_srv_entry *out, int max)
{
    Header *h = header();
    if (!h)
        return vnx_fail(VNX_TPEPROTO);
    if (vnx_bb_lock() < 0)
        return -1;
    int n = 0;
    for (int i = 0; i < h->max_servers; i++) {
        vnx_srv_entry *s = server_at(i);
        if (!s->in_use)
            continue;
        if (out && n < max)
            out[n] = *s;
        n++;
    }
    unlock_unchanged();
    return n;
}

// Points into the board, so other processes see a change made through it at once.
vnx_srv_entry *vnx_bb_own_server(void)
{
    int own = own_server_index();
    return own >= 0 && header() ? server_at(own) : nullptr;
}

void vnx_bb_add_load(uint32_t n)
{
    Header *h = header();
    if (h)
        __atomic_fetch_add(&h->total_load, (uint64_t)n, __ATOMIC_RELAXED);
}

uint64_t vnx_bb_total_load(void)
{
    Header *h = header();
    return h ? __atomic_load_n(&h->total_load, __ATOMIC_RELAXED) : 0;
}

int vnx_bb_sync_pending(void)
{
    vnx_srv_entry *s = vnx_bb_own_server();
    return s ? __atomic_load_n(&s->sync_pending, __ATOMIC_RELAXED) : 0;
}

int vnx_bb_sync(void)
{
    // The board is one shared mapping: nothing is cached that could lag.
    return vnx_bb_own_server() ? 0 : vnx_fail(VNX_TPEPROTO);
}

int vnx_bb_sync_complete(void)
{
    vnx_srv_entry *s = vnx_bb_own_server();
    if (!s)
        return vnx_fail(VNX_TPEPROTO);
    __atomic_store_n(&s->sync_pending, 0, __ATOMIC_RELAXED);
    return 0;
}

const char *vnx_group_name(int grpid)
{
    const vnx_group_desc *g = vnx_appdesc_group(vnx_appdesc_get(), grpid);
    return g ? g->name : "";
}

// Hands out a registry entry for a logon and binds it with vnx_pctx_bind_reg. Null means that new
// clients are turned off, the lock failed, or no suitable entry is free.
vnx_reg_entry *vnx_reg_take(int mode, int flags)
{
    Header *h = header();
    if (!h) {
        vnx_fail(VNX_TPEPROTO);
        return nullptr;
    }
    if (h->flags & VNX_BB_NEWCLIENTS_OFF) {
        vnx_fail(VNX_TPESYSTEM);
        return nullptr;
    }
    (void)flags;
    if (vnx_bb_lock() < 0)
        return nullptr;
    // The search goes on from the entry after the last one handed out, so
    // that a busy registry is not read from its start for every logon; the
    // spare entries come only after every ordinary one.
    vnx_reg_entry *found = nullptr;
    int ordinary = h->max_clients, start = h->reg_next >= 0 && h->reg_next < ordinary ? h->reg_next : 0;
    for (int k = 0; k < ordinary && !found; k++) {
        // Wraps around at the end: with 4 ordinary entries and start 3 it visits 3, 0, 1 and 2.
        int i = (start + k) % ordinary;
        if (!reg_at(i)->in_use)
            found = reg_at(i);
    }
    // Only mode 10 may use the spare entries, so they remain available to it when clients fill the
    // ordinary ones.
    for (int i = ordinary; mode == 10 && i < reg_total(h) && !found; i++)
        if (!reg_at(i)->in_use)
            found = reg_at(i);
    if (found) {
        vnx_reg_entry *e = found;
        // After the last ordinary entry reg_next equals max_clients, which the range test above
        // turns back into 0. A spare does not move it.
        if (e->index < ordinary)
            h->reg_next = e->index + 1;
        uint16_t idx = e->index;
        memset(e, 0, sizeof *e);
        e->index = idx;
        e->pid = vnxcs::own_pid();
        e->starttime = own_starttime();
        e->logon_seq = h->next_logon_seq++;
        // The sequence skips 0 when it wraps around.
        if (h->next_logon_seq == 0)
            h->next_logon_seq = 1;
        // Stays for a process without a server of its own; a server's entry gets that server's
        // group and id below.
        e->grpid = 30000;
        int own = own_server_index();
        if (own >= 0) {
            e->grpid = server_at(own)->grpid;
            e->srvid = server_at(own)->srvid;
        }
        e->in_use = 1;
    }
    // Lookups cache services only, so a change in the registry need not make them stale.
    unlock_unchanged();
    if (!found) {
        vnx_fail(VNX_TPENOENT);
        return nullptr;
    }
    vnx_pctx_bind_reg(found);
    return found;
}

// Gives an entry back. The pointer is checked first, then under the lock that the entry is in use
// and belongs to this process. The client counters are not changed here, unlike in free_reg. The
// unbinding takes place even if the entry is refused.
int vnx_reg_return(vnx_reg_entry *e)
{
    Header *h = header();
    if (!h || !e || reg_index_of(h, e) < 0)
        return vnx_fail(VNX_TPEINVAL);
    if (vnx_bb_lock() < 0)
        return -1;
    int rc = 0;
    if (!e->in_use || e->pid != vnxcs::own_pid()) {
        rc = vnx_fail(VNX_TPEINVAL);
    } else {
        uint16_t idx = e->index;
        memset(e, 0, sizeof *e);
        e->index = idx;
    }
    unlock_unchanged();
    vnx_pctx_unbind_reg(e);
    return rc;
}

// Brings seq2 level with seq. The pointer must lead to a registry entry of this process's mapping.
int vnx_reg_logon_complete(vnx_reg_entry *e)
{
    Header *h = header();
    if (!h || !e || reg_index_of(h, e) < 0)
        return vnx_fail(VNX_TPEINVAL);
    e->seq2 = e->seq;
    return 0;
}

// An address in this process only: others may have the board mapped elsewhere, so exchange indexes
// and not pointers.
char *vnx_bb_registry_base(void)
{
    Header *h = header();
    return h ? reinterpret_cast<char *>(h) + h->off_registry : nullptr;
}

// One past the last entry, with the spare entries included.
char *vnx_bb_registry_end(void)
{
    Header *h = header();
    return h ? reinterpret_cast<char *>(h) + h->end_registry : nullptr;
}

// Counts the ordinary entries only. A loop over the whole registry has to use vnx_reg_at until it
// returns null, or the base and end addresses.
int vnx_bb_max_clients(void)
{
    Header *h = header();
    return h ? h->max_clients : 0;
}

vnx_bb_counters *vnx_bb_counters_get(void)
{
    Header *h = header();
    return h ? &h->counters : nullptr;
}

// Reaches the spare entries too: with 100 ordinary clients, index 100 is the first spare. The
// entry may be free, so callers check in_use.
vnx_reg_entry *vnx_reg_at(int index)
{
    Header *h = header();
    if (!h || index < 0 || index >= reg_total(h))
        return nullptr;
    return reg_at(index);
}

} // extern "C"
