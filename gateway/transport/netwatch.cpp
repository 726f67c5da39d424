/*
 * netwatch.cpp - the network thread's watch over sockets (see webserver.h).
 *
 * One epoll set holds the listeners (level-triggered) and the sockets of
 * parked SCOs (one-shot).  An SCO is parked when its connection has
 * nothing to read or cannot take more of its reply: its holder is
 * unlocked and on no queue, so it holds no worker while it waits.  The
 * network thread hands it to a worker again when the socket is ready or
 * the wait's deadline has passed; the step that parked it then simply
 * tries again, so a wake-up that finds nothing to do costs one more park.
 *
 * Ownership: parked[i] is 1 while holder i waits here.  Whoever turns it
 * from 1 to 0 (the network thread on an event or a deadline, or the
 * parker when it could not arm the socket) owns the SCO from then on.  The
 * parker sets the mark before it arms the socket and unlocks the holder
 * after; the network thread takes the holder's lock (or gives it to a new
 * worker, which takes it) before it queues the SCO, so the two never step
 * it at once.  An event for a holder that is not parked is stale (its
 * deadline came first, or the connection has changed hands) and is
 * dropped.  The epoll descriptor is made before the network thread runs
 * and closed after it has stopped the workers.
 */
#include "webserver.h"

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
// How often the heap is offered back to the system after a burst.
constexpr int64_t TRIM_EVERY_MS = 250;

struct NetWatch {
    std::atomic<int> epfd{-1};
    std::atomic<int32_t> parked[SCO_HOLDERS + 1];
    std::atomic<int64_t> deadline[SCO_HOLDERS + 1];
    int64_t next_sweep = 0; // the network thread's alone, as next_trim
    int64_t next_trim = 0;
};

NetWatch watch;

// Gives a woken SCO to a worker: a new one when the pool may grow, else
// the InputQ.
void hand_to_worker(SCO_Holder *h)
{
    if (worker_spawn(h) == 0)
        return;
    holder_lock(h);
    if (SCO_storage && SCO_storage->append_1(h) == 0)
        return;
    SCO *sco = holder_get_sco(h);
    if (sco)
        conn_close_delete(&sco->conn);
    SCO_fail_and_release(h);
}

void wake(int index)
{
    if (index < 1 || index > SCO_HOLDERS)
        return;
    if (watch.parked[index].exchange(0) != 1)
        return; // stale
    SCO_Holder *h = storage_holder_at(index);
    if (h)
        hand_to_worker(h);
}

void sweep(int64_t now)
{
    if (now < watch.next_sweep)
        return;
    watch.next_sweep = now + SWEEP_EVERY_MS;
    if (now >= watch.next_trim) {
        watch.next_trim = now + TRIM_EVERY_MS;
        SCO_engine_pool_trim();
    }
    for (int i = 1; i <= SCO_HOLDERS; i++)
        if (watch.parked[i].load(std::memory_order_relaxed) == 1 && watch.deadline[i].load() <= now)
            wake(i);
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
    return 0;
}

void net_watch_destroy(void)
{
    int fd = watch.epfd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    for (int i = 1; i <= SCO_HOLDERS; i++)
        watch.parked[i].store(0);
}

int net_watch_usable(const Connection *conn)
{
    // A TLS session may hold decrypted bytes that its socket no longer
    // shows as readable: only a plain socket tells the whole truth.
    return watch.epfd.load() >= 0 && conn && conn->kind == CONN_KIND_PLAIN && conn->socket >= 0 ? 1 : 0;
}

int net_watch_park(SCO_Holder *h, int mode, int64_t deadline_ms)
{
    SCO *sco = h ? holder_get_sco(h) : nullptr;
    int ep = watch.epfd.load();
    if (!sco || ep < 0 || !net_watch_usable(sco->conn))
        return -1;
    const int index = h->index;
    epoll_event ev{};
    ev.events = ((mode & POLL_WRITE) ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    ev.data.u64 = (uint64_t)index;
    const int fd = sco->conn->socket;
    watch.deadline[index].store(deadline_ms);
    watch.parked[index].store(1);
    // The socket is armed again each time (one-shot): the first wait of a
    // connection adds it, the later ones re-arm it, and a socket that is
    // ready already reports at once.
    if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) != 0 && (errno != ENOENT || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)) {
        if (watch.parked[index].exchange(0) == 1)
            return -1; // still ours: the caller queues it
        // The deadline sweep took it in the meantime: it is on its way.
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
        n += watch.parked[i].load() == 1 ? 1 : 0;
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
    for (int i = 0; i < n; i++) {
        uint64_t d = ev[i].data.u64;
        if (d & LISTENER_TAG) {
            if (ready < max)
                listeners[ready++] = (int)(uint32_t)d;
        } else {
            wake((int)d);
        }
    }
    sweep(vnx_monotonic_ms());
    return ready;
}
