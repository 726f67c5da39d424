/*
 * client.cpp - the calling side of the service bus: tpcall, vnx_acall and
 * vnx_getrply, the gateway's vnx_msg_send_request and vnx_msg_recv_reply,
 * the context-switch hook.
 *
 * One connection per server the process talks to; requests carry a call
 * descriptor and replies come back on the same connection.  Replies are
 * read by whichever thread needs one: it becomes the reader (bus.reading),
 * polls every connection without holding bus.mu, and hands each reply to
 * its pending call (a thread waiting in tpcall is woken through its
 * condition; an asynchronous reply waits in a queue for vnx_getrply or
 * vnx_msg_recv_reply).  bus.mu guards the connection table, the pending
 * calls and the queues; a connection is closed only while nobody polls it.
 * A call that may wait first writes the replies that the thread's server
 * loop holds back (server.h).
 *
 * vnx_bus_fd gives a caller that serves many calls from one thread (the
 * gateway's platform thread) one descriptor to wait on: an epoll set over
 * every connection (input; output while some waits to be written) and an
 * eventfd that is raised when a reply for vnx_msg_recv_reply was read by
 * another thread, so that it is never left waiting in the queue unseen.
 */
#include "client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "callstate.h"
#include "msgint.h"
#include "server.h"
#include "tpbuf.h"
#include "tperr.h"
#include "tranint.h"
#include "vnx_sec.h"
#include "vnx_tran.h"
#include "wire.h"

namespace vnxc {
namespace {

enum Kind { SYNC, ASYNC, MSG };

// The transaction a request carried and the called server's group.
struct CallTran {
    bool in_tran = false;
    int16_t grpid = 0;
    unsigned char xid[VNX_XID_SIZE];
};

struct Pending {
    int cd = 0;
    Kind kind = SYNC;
    int server = -1;
    int32_t ctxid = -1;
    int64_t deadline_ms = 0;
    bool done = false;
    vnx_msg *reply = nullptr;
    std::condition_variable cv;
    CallTran tran;
};

struct ServerConn {
    vnxw::Conn conn;
    int server = -1;
    int32_t pid = 0;
    uint64_t starttime = 0;
    bool dead = false;
    bool out_watched = false;  // in the epoll set for output as well
};

using PendingTable = std::map<int, std::unique_ptr<Pending>>;
// Entries of finished calls (table node and record) kept for the next calls.
constexpr size_t SPARE_PENDING = 256;

struct Bus {
    std::mutex mu;
    std::condition_variable reader_cv;
    std::map<int, std::unique_ptr<ServerConn>> conns;  // by server slot
    PendingTable pend;                                  // by call descriptor
    std::vector<PendingTable::node_type> spare_pend;
    std::deque<int> done_async, done_msg;
    int next_cd = 1;
    // No call without a waiting thread falls due before this: the calls are
    // walked for their time-outs only then.
    int64_t next_expiry = INT64_MAX;
    bool reading = false;
    // The readiness descriptor (vnx_bus_fd), made on first use.
    int epfd = -1;
    int wake_fd = -1;
    bool wake_raised = false;
    bool msg_receiving = false;  // vnx_msg_recv_reply takes what it reads
    // A look of vnx_msg_recv_reply without waiting brought replies that are
    // not all taken yet.
    bool msg_looked = false;
    std::vector<pollfd> fds;     // reused by every pump
    std::vector<ServerConn *> owners;
    // The messages of replies vnx_msg_recv_reply took, emptied: the next
    // replies read arrive in them (replies are read in bursts).
    std::vector<vnx_msg *> spare_replies;
};

constexpr size_t SPARE_REPLIES = 64;

Bus &bus()
{
    static Bus *b = new Bus;  // never destroyed: calls may run during exit
    return *b;
}

// The table entry of a new call CD, made of a spare one where there is.
// Called with bus.mu held.
Pending &add_pending(Bus &b, int cd)
{
    if (b.spare_pend.empty()) {
        Pending &p = *b.pend.emplace(cd, std::make_unique<Pending>()).first->second;
        p.cd = cd;
        return p;
    }
    PendingTable::node_type nh = std::move(b.spare_pend.back());
    b.spare_pend.pop_back();
    nh.key() = cd;
    Pending &p = *nh.mapped();
    p.cd = cd;
    p.kind = SYNC;
    p.server = -1;
    p.ctxid = -1;
    p.deadline_ms = 0;
    p.done = false;
    p.reply = nullptr;
    p.tran = CallTran{};
    b.pend.insert(std::move(nh));
    return p;
}

// Ends the entry IT of a call nobody waits for any more.  Called with
// bus.mu held.
void drop_pending(Bus &b, PendingTable::iterator it)
{
    if (b.spare_pend.size() < SPARE_PENDING)
        b.spare_pend.push_back(b.pend.extract(it));
    else
        b.pend.erase(it);
}

std::atomic<vnx_ctxswitch_fn> g_hook{nullptr};
thread_local bool t_send_held = false;  // vnx_bus_send_hold

// Keeps SC's entry in the epoll set in step with its output.  Called with
// bus.mu held.
void watch_output(Bus &b, ServerConn &sc)
{
    bool want = sc.conn.want_write();
    if (b.epfd < 0 || sc.conn.fd < 0 || want == sc.out_watched)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.fd = sc.conn.fd;
    if (epoll_ctl(b.epfd, EPOLL_CTL_MOD, sc.conn.fd, &ev) == 0)
        sc.out_watched = want;
}

void watch(Bus &b, ServerConn &sc)
{
    if (b.epfd < 0 || sc.conn.fd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = sc.conn.fd;
    epoll_ctl(b.epfd, EPOLL_CTL_ADD, sc.conn.fd, &ev);
    sc.out_watched = false;
    watch_output(b, sc);
}

void raise_wake(Bus &b)
{
    if (b.wake_fd < 0 || b.wake_raised)
        return;
    uint64_t one = 1;
    if (write(b.wake_fd, &one, sizeof one) == (ssize_t)sizeof one)
        b.wake_raised = true;
}

void lower_wake(Bus &b)
{
    if (!b.wake_raised)
        return;
    uint64_t n;
    if (read(b.wake_fd, &n, sizeof n) == (ssize_t)sizeof n || errno == EAGAIN)
        b.wake_raised = false;
}

int64_t now_ms() { return vnx_monotonic_ms(); }

// A reply made here for a call that failed without one.
vnx_msg *synthetic_reply(int cd, int err)
{
    vnx_msg *m = vnx_msg_new();
    if (m) {
        m->hdr.ci.cd = cd;
        m->hdr.error = err;
        m->nodata = 1;
    }
    return m;
}

void complete(Bus &b, Pending &p, vnx_msg *reply)
{
    if (p.done) {
        vnx_msg_free(reply);
        return;
    }
    p.done = true;
    p.reply = reply;
    if (p.kind == SYNC) {
        p.cv.notify_all();
    } else {
        (p.kind == ASYNC ? b.done_async : b.done_msg).push_back(p.cd);
        if (p.kind == MSG && !b.msg_receiving)
            raise_wake(b);
    }
}

// Fails every call waiting on server slot S.  Called with bus.mu held.
void fail_calls_of(Bus &b, int s, int err)
{
    for (auto &kv : b.pend)
        if (kv.second->server == s && !kv.second->done)
            complete(b, *kv.second, synthetic_reply(kv.first, err));
}

// The connection to server S went away.  Called with bus.mu held.
void conn_lost(Bus &b, ServerConn &sc)
{
    sc.dead = true;
    sc.conn.close_fd();
    fail_calls_of(b, sc.server, VNX_TPESYSTEM);
    vnxbb::check_dead(sc.server);
}

void erase_dead_conns(Bus &b)
{
    for (auto it = b.conns.begin(); it != b.conns.end();)
        if (it->second->dead)
            it = b.conns.erase(it);
        else
            ++it;
}

void expire(Bus &b)
{
    int64_t now = now_ms();
    if (now < b.next_expiry)
        return;
    int64_t next = INT64_MAX;
    for (auto &kv : b.pend) {
        Pending &p = *kv.second;
        if (p.done || p.kind == SYNC)
            continue;
        if (now >= p.deadline_ms)
            complete(b, p, synthetic_reply(p.cd, VNX_TPETIME));
        else
            next = std::min(next, p.deadline_ms);
    }
    b.next_expiry = next;
}

void handle_frames(Bus &b, ServerConn &sc)
{
    vnxw::FrameHead fh;
    const char *payload;
    int r;
    while ((r = sc.conn.next_frame(fh, payload)) == 1) {
        if (fh.kind != vnxw::K_REPLY)
            continue;
        vnx_msg *m;
        if (b.spare_replies.empty()) {
            m = vnx_msg_new();
        } else {
            m = b.spare_replies.back();
            b.spare_replies.pop_back();
        }
        if (!m)
            continue;
        int rc = vnxw::decode(payload, fh.len, m, VNX_TPEOTYPE);
        int cd = m->hdr.ci.cd;
        auto it = b.pend.find(cd);
        if (it == b.pend.end() || it->second->server != sc.server) {
            vnx_msg_free(m);  // the call was given up: its reply is dropped
            continue;
        }
        if (rc == -1) {
            vnx_msg_free(m);
            m = synthetic_reply(cd, VNX_TPESYSTEM);
        } else if (rc == -3) {
            int e = vnx_tperrno;
            vnx_msg_free(m);
            m = synthetic_reply(cd, e);
        }
        complete(b, *it->second, m);
    }
    if (r < 0)
        conn_lost(b, sc);
}

// Polls the connections for up to TIMEOUT ms and delivers what came.
// Called with LK held (on bus.mu); releases it while polling.
void pump(Bus &b, std::unique_lock<std::mutex> &lk, int timeout)
{
    erase_dead_conns(b);
    std::vector<pollfd> &fds = b.fds;
    std::vector<ServerConn *> &owners = b.owners;
    fds.clear();
    owners.clear();
    for (auto &kv : b.conns) {
        ServerConn &sc = *kv.second;
        if (sc.conn.fd < 0)
            continue;
        short ev = POLLIN;
        if (sc.conn.want_write())
            ev |= POLLOUT;
        fds.push_back(pollfd{sc.conn.fd, ev, 0});
        owners.push_back(&sc);
    }
    if (fds.empty()) {
        // nothing to read from: only time can complete a call
        if (timeout > 0) {
            lk.unlock();
            vnx_sleep_ms((unsigned)std::min(timeout, 5));
            lk.lock();
        }
        expire(b);
        return;
    }
    b.reading = true;
    lk.unlock();
    int n = poll(fds.data(), fds.size(), timeout);
    lk.lock();
    b.reading = false;
    for (size_t i = 0; n > 0 && i < fds.size(); i++) {
        ServerConn &sc = *owners[i];
        if (!fds[i].revents || sc.dead)
            continue;
        if ((fds[i].revents & POLLOUT) && sc.conn.flush() < 0) {
            conn_lost(b, sc);
            continue;
        }
        watch_output(b, sc);
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            int rr = sc.conn.read_some();
            handle_frames(b, sc);
            if (rr < 0 && !sc.dead)
                conn_lost(b, sc);
        }
    }
    expire(b);
    // hand the reading over: to a thread waiting for a reply still to come
    for (auto &kv : b.pend)
        if (kv.second->kind == SYNC && !kv.second->done) {
            kv.second->cv.notify_one();
            break;
        }
    b.reader_cv.notify_one();
}

// Waits until P is done or DEADLINE passes.  Called with LK held.
bool wait_for(Bus &b, std::unique_lock<std::mutex> &lk, Pending &p, int64_t deadline)
{
    while (!p.done) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        if (!b.reading)
            pump(b, lk, (int)std::min<int64_t>(left, 50));
        else
            p.cv.wait_for(lk, std::chrono::milliseconds(std::min<int64_t>(left, 20)));
    }
    return true;
}

// Waits until the queue Q has an entry or DEADLINE passes.
bool wait_queue(Bus &b, std::unique_lock<std::mutex> &lk, std::deque<int> &q, Kind kind, int64_t deadline)
{
    for (;;) {
        expire(b);
        if (!q.empty())
            return true;
        bool any = false;
        for (auto &kv : b.pend)
            any = any || (kv.second->kind == kind && !kv.second->done);
        if (!any)
            return false;
        int64_t left = deadline - now_ms();
        if (!b.reading)
            pump(b, lk, (int)std::clamp<int64_t>(left, 0, 50));
        else
            b.reader_cv.wait_for(lk, std::chrono::milliseconds(std::clamp<int64_t>(left, 1, 5)));
        if (left <= 0) {
            expire(b);
            return !q.empty();
        }
    }
}

// The connection to the server of T, opened when needed.  NULL with the
// error word when it cannot be reached.
ServerConn *conn_for(Bus &b, const vnxbb::Target &t)
{
    auto it = b.conns.find(t.server_index);
    if (it != b.conns.end()) {
        ServerConn &sc = *it->second;
        if (!sc.dead && sc.pid == t.pid && sc.starttime == t.starttime)
            return &sc;
        if (!sc.dead)
            conn_lost(b, sc);  // an earlier instance of that server
        if (!b.reading)
            b.conns.erase(it);
        else
            return nullptr;
    }
    int fd = vnxw::unix_connect(t.queue);
    if (fd < 0) {
        vnx_fail(fd == -2 ? VNX_TPEBLOCK : VNX_TPESYSTEM);
        return nullptr;
    }
    auto sc = std::make_unique<ServerConn>();
    sc->conn.fd = fd;
    sc->conn.queued = vnxbb::queued_word(t.server_index);
    sc->server = t.server_index;
    sc->pid = t.pid;
    sc->starttime = t.starttime;
    ServerConn *p = sc.get();
    b.conns[t.server_index] = std::move(sc);
    watch(b, *p);
    return p;
}

bool may_call(bool internal)
{
    if (internal)
        return true;
    if (vnx_server_context()->grpid > 0)
        return true;  // servers call in their own name
    if (vnx_joined())
        return true;
    int level = vnx_security_level();
    if (level == 0)
        return vnx_join(0, 0, nullptr) == 0;  // level 0: an implicit anonymous client
    vnx_fail(level < 0 ? VNX_TPEPROTO : VNX_TPEPERM);
    return false;
}

int new_cd(Bus &b)
{
    for (;;) {
        int cd = b.next_cd++;
        if (b.next_cd <= 0 || b.next_cd > 0x3FFFFFFF)
            b.next_cd = 1;
        if (!b.pend.count(cd))
            return cd;
    }
}

// Sends MSG to SVC.  Called with LK held; the call descriptor (0 for no
// reply) or -1 with the error word.  A full queue answers VNX_TPEBLOCK when
// NOWAIT, else waits for room until DEADLINE.
int send_request(Bus &b, std::unique_lock<std::mutex> &lk, const char *svc, vnx_msg *msg, long flags, Kind kind,
                 bool noreply, bool nowait, int64_t deadline)
{
    if (!svc || !*svc || strlen(svc) > VNX_SVCNAME_MAX)
        return vnx_fail(VNX_TPEINVAL);
    if (vnx_bb_attach(0) < 0)
        return vnx_fail(VNX_TPEPROTO);
    int prefer = (flags == 14 || flags == 15) ? vnxcs::ts().out_group : 0;
    int exclude = -1;
    for (int attempt = 0;; attempt++) {
        vnxbb::Target t;
        if (vnxbb::select(svc, prefer, exclude, &t) < 0)
            return attempt > 0 ? vnx_fail(VNX_TPESYSTEM) : -1;
        ServerConn *sc = conn_for(b, t);
        if (!sc && vnx_tperrno == VNX_TPEBLOCK) {
            // the server has not accepted its earlier callers yet
            if (nowait)
                return -1;
            if (now_ms() >= deadline)
                return vnx_fail(VNX_TPETIME);
            lk.unlock();
            vnx_sleep_ms(1);
            lk.lock();
            attempt--;
            continue;
        }
        if (!sc) {
            if (attempt < 3 && vnxbb::check_dead(t.server_index)) {
                exclude = t.server_index;
                continue;  // that server is gone: another may offer the name
            }
            return vnx_fail(VNX_TPESYSTEM);
        }
        // room in the server's queue
        for (;;) {
            int32_t q = __atomic_load_n(sc->conn.queued, __ATOMIC_RELAXED) + sc->conn.unflushed_counted();
            if (t.queue_max <= 0 || q < t.queue_max)
                break;
            if (nowait)
                return vnx_fail(VNX_TPEBLOCK);
            if (now_ms() >= deadline)
                return vnx_fail(VNX_TPETIME);
            if (!b.reading)
                pump(b, lk, 1);
            else
                b.reader_cv.wait_for(lk, std::chrono::milliseconds(1));
            if (sc->dead)
                return vnx_fail(VNX_TPESYSTEM);
        }
        int cd = noreply ? 0 : new_cd(b);
        vnx_msghdr saved = msg->hdr;
        vnx_msghdr &h = msg->hdr;
        vnxcs::copy_name(h.svcname, sizeof h.svcname, svc);
        h.svcindex = t.svcindex;
        h.flags &= ~(uint32_t)VNX_MSG_CLASS_MASK;
        h.msgtype = 1;
        memset(&h.ci, 0, sizeof h.ci);
        h.ci.cd = cd;
        h.ci.ctxid = *vnx_curclient_addr();
        h.ci.sent_ms = now_ms();
        h.reply_expected = noreply ? 0 : 1;
        h.error = 0;
        h.urcode = 0;
        h.stamp = VNX_STAMP_REQUEST;
        long now_s, now_us;
        vnx_gettimeofday(&now_s, &now_us);
        h.tstamp[0] = (int64_t)now_s * 1000 + now_us / 1000;
        h.tstamp[1] = h.ci.sent_ms;
        vnxcs::fill_identity(&h);
        // the thread's security data goes with the request unless the
        // message has its own
        vnx_secstate &sec = vnxcs::ts().sec;
        bool lend_sec = !msg->secbuf && sec.qbl32 && sec.qbl32_used > 0;
        if (lend_sec)
            msg->secbuf = sec.qbl32;
        int rc = sc->conn.queue_message(vnxw::K_REQUEST, vnxw::F_COUNTED, msg, true);
        if (lend_sec)
            msg->secbuf = nullptr;
        int32_t sent_cd = h.ci.cd;
        msg->hdr = saved;
        msg->hdr.ci.cd = sent_cd;
        if (rc < 0)
            return -1;
        if (kind == MSG && t_send_held) {
            // written by vnx_bus_send_flush
        } else if (sc->conn.flush() < 0) {
            conn_lost(b, *sc);
            return vnx_fail(VNX_TPESYSTEM);
        } else {
            watch_output(b, *sc);
        }
        if (!noreply) {
            Pending &p = add_pending(b, cd);
            p.kind = kind;
            p.server = t.server_index;
            p.ctxid = *vnx_curclient_addr();
            p.deadline_ms = now_ms() + (int64_t)vnx_blocktime_seconds() * 1000;
            if (msg->has_tran) {
                p.tran.in_tran = true;
                p.tran.grpid = t.grpid;
                memcpy(p.tran.xid, msg->tranpart, sizeof p.tran.xid);
            }
            if (kind != SYNC)
                b.next_expiry = std::min(b.next_expiry, p.deadline_ms);
        }
        vnxcs::ts().call_timeout = 0;
        return cd;
    }
}

// A failed call of a transaction makes it abort-only (see vnx_tran.h).
// Called without bus.mu: the table lock may be held by the caller, and is
// taken here.
void note_outcome(const CallTran &t, int err)
{
    if (t.in_tran && err)
        vnxtr::call_failed(t.xid, t.grpid, err == VNX_TPETIME);
}

// Delivers REPLY as tpcall does: the buffer into *ODATA, the user return
// code, the error word.  REPLY is consumed.
int deliver(vnx_msg *reply, char **odata, long *olen)
{
    long &urcode = vnxcs::ts().urcode;
    urcode = reply->hdr.urcode;
    int err = reply->hdr.error;
    if (reply->buf && !reply->nodata) {
        char *b = reply->buf;
        long n = reply->datalen;
        if (odata) {
            if (*odata && *odata != b && vnx_buf_header(*odata))
                tpfree(*odata);
            *odata = b;  // the buffer keeps its message; tpfree frees both
            if (olen)
                *olen = n;
        } else {
            vnx_msg_free(reply);
        }
    } else {
        if (olen)
            *olen = 0;
        vnx_msg_free(reply);
    }
    if (err)
        return vnx_fail(err);
    return 0;
}

} // namespace

int call(const char *svc, char *idata, long ilen, char **odata, long *olen, long flags, bool internal)
{
    vnxs::flush_held();
    if (!may_call(internal))
        return -1;
    vnx_msg *msg = nullptr;
    vnx_msg scratch{};
    vnx_msg_priv scratch_priv;
    if (idata) {
        msg = vnx_buf_msg(idata);
        if (!msg)
            return vnx_fail(VNX_TPEINVAL);
        msg->datalen = ilen;
        msg->len_from_buf = ilen <= 0;
        msg->nodata = 0;
    } else {
        scratch.priv = &scratch_priv;
        scratch.nodata = 1;
        msg = &scratch;
    }
    vnxtr::stamp_call(msg, flags);
    Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    int64_t deadline = now_ms() + (int64_t)vnx_blocktime_seconds() * 1000;
    int cd = send_request(b, lk, svc, msg, flags, SYNC, false, (flags & VNX_TPNOBLOCK) != 0, deadline);
    if (cd < 0)
        return -1;
    Pending &p = *b.pend[cd];
    bool got = wait_for(b, lk, p, p.deadline_ms);
    vnx_msg *reply = p.reply;
    CallTran tran = p.tran;
    drop_pending(b, b.pend.find(cd));
    lk.unlock();
    note_outcome(tran, !got ? VNX_TPETIME : reply ? reply->hdr.error : VNX_TPESYSTEM);
    if (!got)
        return vnx_fail(VNX_TPETIME);
    return deliver(reply, odata, olen);
}

void close_all()
{
    Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    for (auto &kv : b.conns)
        if (!kv.second->dead) {
            kv.second->conn.flush();
            kv.second->dead = true;
            kv.second->conn.close_fd();
            fail_calls_of(b, kv.first, VNX_TPESYSTEM);
        }
    if (!b.reading)
        erase_dead_conns(b);
}

} // namespace vnxc

using namespace vnxc;

extern "C" {

int tpcall(const char *svc, char *idata, long ilen, char **odata, long *olen, long flags)
{
    return vnxc::call(svc, idata, ilen, odata, olen, flags, false);
}

int vnx_acall(const char *svc, char *data, long len, long flags)
{
    vnxs::flush_held();
    if (!may_call(false))
        return -1;
    vnx_msg *msg = nullptr;
    vnx_msg scratch{};
    vnx_msg_priv scratch_priv;
    if (data) {
        msg = vnx_buf_msg(data);
        if (!msg)
            return vnx_fail(VNX_TPEINVAL);
        msg->datalen = len;
        msg->len_from_buf = len <= 0;
        msg->nodata = 0;
    } else {
        scratch.priv = &scratch_priv;
        scratch.nodata = 1;
        msg = &scratch;
    }
    vnxtr::stamp_call(msg, flags);
    Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    int64_t deadline = now_ms() + (int64_t)vnx_blocktime_seconds() * 1000;
    return send_request(b, lk, svc, msg, flags, ASYNC, (flags & VNX_TPNOREPLY) != 0, (flags & VNX_TPNOBLOCK) != 0,
                        deadline);
}

int vnx_getrply(int *cd, char **data, long *len, long flags)
{
    vnxs::flush_held();
    if (!cd)
        return vnx_fail(VNX_TPEINVAL);
    Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    int64_t deadline = (flags & VNX_TPNOBLOCK) ? now_ms() : now_ms() + (int64_t)vnx_blocktime_seconds() * 1000;
    Pending *p = nullptr;
    if (flags & VNX_TPGETANY) {
        if (!wait_queue(b, lk, b.done_async, ASYNC, deadline))
            return vnx_fail(b.done_async.empty() && (flags & VNX_TPNOBLOCK) ? VNX_TPEBLOCK : VNX_TPETIME);
        *cd = b.done_async.front();
        p = b.pend[*cd].get();
    } else {
        auto it = b.pend.find(*cd);
        if (it == b.pend.end() || it->second->kind != ASYNC)
            return vnx_fail(VNX_TPEINVAL);
        p = it->second.get();
        if (!p->done && (flags & VNX_TPNOBLOCK) && !b.reading)
            pump(b, lk, 0);
        if (!p->done && (flags & VNX_TPNOBLOCK))
            return vnx_fail(VNX_TPEBLOCK);
        while (!p->done && now_ms() < p->deadline_ms) {
            if (!b.reading)
                pump(b, lk, 50);
            else
                b.reader_cv.wait_for(lk, std::chrono::milliseconds(5));
        }
        if (!p->done)
            complete(b, *p, synthetic_reply(p->cd, VNX_TPETIME));
    }
    vnx_msg *reply = p->reply;
    int the_cd = p->cd;
    CallTran tran = p->tran;
    b.done_async.erase(std::remove(b.done_async.begin(), b.done_async.end(), the_cd), b.done_async.end());
    drop_pending(b, b.pend.find(the_cd));
    lk.unlock();
    note_outcome(tran, reply ? reply->hdr.error : VNX_TPESYSTEM);
    return deliver(reply, data, len);
}

int vnx_cancel(int cd)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> g(b.mu);
    auto it = b.pend.find(cd);
    if (it == b.pend.end() || it->second->kind == SYNC)
        return vnx_fail(VNX_TPEINVAL);
    vnx_msg_free(it->second->reply);
    b.done_async.erase(std::remove(b.done_async.begin(), b.done_async.end(), cd), b.done_async.end());
    b.done_msg.erase(std::remove(b.done_msg.begin(), b.done_msg.end(), cd), b.done_msg.end());
    drop_pending(b, it);
    return 0;
}

int vnx_msg_send_request(vnx_ctx *, const char *svc, vnx_msg *msg, long flags)
{
    if (!msg)
        return vnx_fail(VNX_TPEINVAL);
    if (!may_call(false))
        return -1;
    Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    int cd = send_request(b, lk, svc, msg, flags, MSG, false, true, now_ms());
    return cd < 0 ? -1 : 0;
}

int vnx_msg_recv_reply(vnx_ctx *, vnx_msg *msg, long flags)
{
    if (!msg)
        return vnx_fail(VNX_TPEINVAL);
    if (!(flags & 0x80))
        vnxs::flush_held();
    Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    expire(b);
    if (b.done_msg.empty()) {
        b.msg_receiving = true;
        if (flags & 0x80) {
            // Once the replies of one look are all taken, another look at
            // once seldom finds more: the caller is told there is none and
            // waits on the bus descriptor, which says when there is.
            if (b.msg_looked)
                b.msg_looked = false;
            else if (!b.reading)
                pump(b, lk, 0);
            b.msg_looked = !b.done_msg.empty();
        } else {
            wait_queue(b, lk, b.done_msg, MSG, now_ms() + (int64_t)vnx_blocktime_seconds() * 1000);
        }
        b.msg_receiving = false;
    }
    if (b.done_msg.empty()) {
        lower_wake(b);
        return vnx_fail(VNX_TPEBLOCK);
    }
    int cd = b.done_msg.front();
    b.done_msg.pop_front();
    if (b.done_msg.empty())
        lower_wake(b);
    auto it = b.pend.find(cd);
    vnx_msg *reply = it->second->reply;
    int32_t ctxid = it->second->ctxid;
    CallTran tran = it->second->tran;
    drop_pending(b, it);
    lk.unlock();
    note_outcome(tran, reply ? reply->hdr.error : VNX_TPESYSTEM);

    vnx_ctxswitch_fn hook = g_hook.load();
    if (hook && hook(ctxid) != 0) {
        vnx_msg_free(reply);
        return vnx_fail(VNX_TPESYSTEM);
    }
    msg->hdr = reply->hdr;
    msg->hdr.ci.ctxid = ctxid;
    std::swap(msg->secbuf, reply->secbuf);
    std::swap(msg->ctxbuf, reply->ctxbuf);
    std::swap(msg->pkcs7, reply->pkcs7);
    msg->has_idpart = reply->has_idpart;
    memcpy(msg->idpart, reply->idpart, sizeof msg->idpart);
    if (reply->buf && !reply->nodata) {
        vnxm::lend(reply, msg);
        reply->buf = nullptr;
        msg->nodata = 0;
        msg->datalen = reply->datalen;
    } else {
        vnxm::drop_buffer(msg);
        msg->nodata = 1;
        msg->datalen = 0;
    }
    vnxm::clear(reply);
    lk.lock();
    if (b.spare_replies.size() < SPARE_REPLIES) {
        b.spare_replies.push_back(reply);
        reply = nullptr;
    }
    lk.unlock();
    vnx_msg_free(reply);
    vnxcs::ts().urcode = msg->hdr.urcode;
    return 0;
}

int vnx_bus_fd(void)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> g(b.mu);
    if (b.epfd >= 0)
        return b.epfd;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (wake < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        if (wake >= 0)
            ::close(wake);
        ::close(ep);
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    }
    b.epfd = ep;
    b.wake_fd = wake;
    for (auto &kv : b.conns)
        if (!kv.second->dead)
            watch(b, *kv.second);
    if (!b.done_msg.empty())
        raise_wake(b);
    return ep;
}

void vnx_bus_send_hold(int on) { t_send_held = on != 0; }

int vnx_bus_send_flush(void)
{
    t_send_held = false;
    Bus &b = bus();
    std::lock_guard<std::mutex> g(b.mu);
    int rc = 0;
    for (auto &kv : b.conns) {
        ServerConn &sc = *kv.second;
        if (sc.dead || !sc.conn.want_write())
            continue;
        if (sc.conn.flush() < 0) {
            conn_lost(b, sc);
            rc = -1;
        } else {
            watch_output(b, sc);
        }
    }
    if (!b.done_msg.empty())
        raise_wake(b);
    return rc;
}

vnx_ctxswitch_fn vnx_ctxswitch_hook_set(vnx_ctxswitch_fn fn) { return g_hook.exchange(fn); }
vnx_ctxswitch_fn vnx_ctxswitch_hook_get(void) { return g_hook.load(); }

void vnx_yield(void) { sched_yield(); }
void vnx_xid_save(void *) {}
void vnx_xid_restore(const void *) {}
int vnx_tm_sync(void) { return 0; }

} // extern "C"
