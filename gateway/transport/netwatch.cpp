/*
 * netwatch.cpp - the network thread's watch over sockets (see webserver.h).
 *
 * One epoll set holds the listeners (level-triggered) and the sockets of
 * parked SCOs (edge-triggered), plain or TLS: a TLS session reads only the
 * record it is on, so once it holds no decrypted bytes its socket tells
 * the truth.  An SCO is parked when its connection has
 * nothing to read or cannot take more of its reply: its holder is
 * unlocked and on no queue, so it holds no worker while it waits.  The
 * network thread hands it to a worker again when the socket is ready or
 * the wait's deadline has passed; the step that parked it then simply
 * tries again, so a wake-up that finds nothing to do costs one more park.
 *
 * A socket is put in the set at its first wait and stays there, under the
 * index of its holder and for the way it waits (reading or writing), until
 * it is closed; only a change of holder or of way costs another epoll_ctl,
 * so a kept-alive connection waits for each of its requests without one.
 * An edge that comes while no SCO is parked under the index is kept as
 * READY, and the next park under it does not wait but has its step try
 * again.  Nor does a read wait trust the set without a new epoll_ctl
 * (which reports a socket that is ready already) when the last receive
 * may have left bytes in the socket.
 *
 * Ownership: state[i] is PARKED while holder i waits here.  Whoever clears
 * it (the network thread on an event or a deadline) owns the SCO from then
 * on.  The parker unlocks the holder after it has set the mark; the
 * network thread takes the holder's lock (or gives it to a new worker,
 * which takes it) before it queues the SCO, so the two never step it at
 * once.  An edge meant for another connection (one that has changed hands
 * since it was put in the set under the index) costs at most one wake-up
 * that finds nothing.  The epoll descriptor is made before the network
 * thread runs and closed after it has stopped the workers; each new one
 * has a new generation, so that no socket counts as in it from before.
 */
#include "webserver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

#include "sco.h"
#include "scostore.h"
#include "workers.h"

namespace {

// A listener's event carries its index with this bit; an SCO's, its
// holder index alone.
constexpr uint64_t LISTENER_TAG = 1ull << 32;
// Overdue waits are looked for this often; a deadline is the network
// time-out of a request, so a tenth of a second more is nothing.
constexpr int64_t SWEEP_EVERY_MS = 50;
constexpr int EVENTS_PER_WAIT = 512;
// A holder's state in the watch.
constexpr int32_t PARKED = 1;
constexpr int32_t READY = 2;
// How often the heap is offered back to the system after a burst.
constexpr int64_t TRIM_EVERY_MS = 250;

struct NetWatch {
    std::atomic<int> epfd{-1};
    std::atomic<uint32_t> generation{0};
    std::atomic<int32_t> state[SCO_HOLDERS + 1];
    std::atomic<int64_t> deadline[SCO_HOLDERS + 1];
    int64_t next_sweep = 0; // the network thread's alone, as next_trim
    int64_t next_trim = 0;
};

NetWatch watch;

// The SCOs one wait of the network thread hands on: they go on the InputQ
// together, under one lock of the queue, each locked for it; so a
// batch stays small (a wait seldom wakes more).
constexpr int HAND_ON_BATCH = 16;

struct HandOn {
    SCO_Holder *holders[HAND_ON_BATCH];
    int n = 0;

    void flush()
    {
        // Locked in the order of their indices, the same in every batch,
        // so that no two batches take two holders the other way round.
        std::sort(holders, holders + n, [](const SCO_Holder *a, const SCO_Holder *b) { return a->index < b->index; });
        for (int i = 0; i < n; i++)
            holder_lock(holders[i]);
        SCO_Holder *failed[HAND_ON_BATCH];
        int k = n > 0 ? storage_append_many(holders, n, failed) : 0;
        n = 0;
        for (int i = 0; i < k; i++) {
            SCO *sco = holder_get_sco(failed[i]);
            if (sco)
                conn_close_delete(&sco->conn);
            SCO_fail_and_release(failed[i]);
        }
    }
    // A woken SCO goes to a new worker while the pool may grow, else it
    // waits for the flush, which locks it.
    void add(int index)
    {
        SCO_Holder *h = storage_holder_at(index);
        if (!h || worker_spawn(h) == 0)
            return;
        holders[n++] = h;
        if (n == HAND_ON_BATCH)
            flush();
    }
};

// An edge of a socket under INDEX: a parked SCO is handed on, else it is
// kept for the next park.
void on_event(int index, HandOn &out)
{
    if (index < 1 || index > SCO_HOLDERS)
        return;
    std::atomic<int32_t> &s = watch.state[index];
    int32_t v = s.load();
    for (;;) {
        if (v & PARKED) {
            if (s.compare_exchange_weak(v, 0)) {
                out.add(index);
                return;
            }
        } else if (v & READY) {
            return;
        } else if (s.compare_exchange_weak(v, READY)) {
            return;
        }
    }
}

// The deadline of a parked SCO has passed.
void expire(int index, HandOn &out)
{
    int32_t v = PARKED;
    if (watch.state[index].compare_exchange_strong(v, 0))
        out.add(index);
}

// What the set holds for a socket: its generation, way and holder.
uint64_t watch_key(int index, int mode)
{
    return (uint64_t)watch.generation.load() << 32 | (uint64_t)(mode & POLL_WRITE ? 2 : 1) << 16 | (uint32_t)index;
}

// Puts CONN's socket in the set as KEY says (a change of holder or way
// since its last wait, or a read wait that cannot trust the set): 0 or -1.
int watch_socket(int ep, Connection *conn, uint64_t key, int mode)
{
    const bool same = conn->watch_key == key;
    if (same && ((mode & POLL_WRITE) || conn->read_all))
        return 0;
    epoll_event ev{};
    ev.events = ((mode & POLL_WRITE) ? EPOLLOUT : EPOLLIN) | EPOLLET;
    ev.data.u64 = key & 0xFFFF;
    // A socket in the set from this generation is changed, any other one
    // added; both report a socket that is ready already.
    const bool in_set = conn->watch_key >> 32 == key >> 32;
    const int fd = conn->socket;
    // What was kept for the holder is told afresh by the call (and may
    // have come from the socket it had before).
    watch.state[key & 0xFFFF].store(0);
    int rc = epoll_ctl(ep, in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == (in_set ? ENOENT : EEXIST))
        rc = epoll_ctl(ep, in_set ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0) {
        conn->watch_key = 0;
        return -1;
    }
    conn->watch_key = key;
    return 0;
}

void sweep(int64_t now, HandOn &out)
{
    if (now < watch.next_sweep)
        return;
    watch.next_sweep = now + SWEEP_EVERY_MS;
    if (now >= watch.next_trim) {
        watch.next_trim = now + TRIM_EVERY_MS;
        SCO_engine_pool_trim();
    }
    for (int i = 1; i <= SCO_HOLDERS; i++)
        if ((watch.state[i].load(std::memory_order_relaxed) & PARKED) && watch.deadline[i].load() <= now)
            expire(i, out);
}

} // namespace

int net_watch_init(void)
{
    if (watch.epfd.load() >= 0)
        return 0;
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return -1;
    int none = -1;
    if (!watch.epfd.compare_exchange_strong(none, fd))
        ::close(fd); // made by another caller meanwhile
    else
        watch.generation.fetch_add(1);
    return 0;
}

void net_watch_destroy(void)
{
    int fd = watch.epfd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    for (int i = 1; i <= SCO_HOLDERS; i++)
        watch.state[i].store(0);
}

int net_watch_usable(const Connection *conn)
{
    if (watch.epfd.load() < 0 || !conn || conn->socket < 0)
        return 0;
    return conn->kind == CONN_KIND_PLAIN || (conn->kind == CONN_KIND_TLS && conn->tls_session) ? 1 : 0;
}

int net_watch_park(SCO_Holder *h, int mode, int64_t deadline_ms)
{
    SCO *sco = h ? holder_get_sco(h) : nullptr;
    int ep = watch.epfd.load();
    if (!sco || ep < 0 || !net_watch_usable(sco->conn))
        return -1;
    // A TLS session may hold decrypted bytes that its socket no longer
    // shows: they are read at once.
    if ((mode & POLL_READ) && tls_holds_bytes(sco->conn))
        return 1;
    const int index = h->index;
    if (watch_socket(ep, sco->conn, watch_key(index, mode), mode) != 0)
        return -1;
    watch.deadline[index].store(deadline_ms);
    std::atomic<int32_t> &s = watch.state[index];
    int32_t v = s.load();
    for (;;) {
        if (v & READY) {
            if (s.compare_exchange_weak(v, 0))
                return 1; // an edge came meanwhile: the step tries again
        } else if (s.compare_exchange_weak(v, PARKED)) {
            break;
        }
    }
    holder_unlock(h);
    return 0;
}

void net_watch_expire_all(void)
{
    for (int i = 1; i <= SCO_HOLDERS; i++)
        watch.deadline[i].store(0);
    watch.next_sweep = 0;
}

int net_watch_parked(void)
{
    int n = 0;
    for (int i = 1; i <= SCO_HOLDERS; i++)
        n += (watch.state[i].load() & PARKED) ? 1 : 0;
    return n;
}

int net_watch_add_listener(int fd, int index)
{
    int ep = watch.epfd.load();
    if (ep < 0 || fd < 0)
        return -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = LISTENER_TAG | (uint32_t)index;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0)
        return 0;
    return errno == EEXIST && epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -1;
}

void net_watch_remove(int fd)
{
    int ep = watch.epfd.load();
    if (ep >= 0 && fd >= 0)
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
}

int net_watch_wait(int64_t timeout_ms, int *listeners, int max)
{
    int ep = watch.epfd.load();
    if (ep < 0)
        return -1;
    epoll_event ev[EVENTS_PER_WAIT];
    int n = epoll_wait(ep, ev, EVENTS_PER_WAIT, timeout_ms < 0 ? -1 : (int)timeout_ms);
    if (n < 0 && errno != EINTR)
        return -1;
    int ready = 0;
    HandOn out;
    for (int i = 0; i < n; i++) {
        uint64_t d = ev[i].data.u64;
        if (d & LISTENER_TAG) {
            if (ready < max)
                listeners[ready++] = (int)(uint32_t)d;
        } else {
            on_event((int)d, out);
        }
    }
    sweep(vnx_monotonic_ms(), out);
    out.flush();
    return ready;
}
