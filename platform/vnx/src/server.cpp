/*
 * server.cpp - the serving side of the service bus: the server's request
 * queue (a listening Unix-domain socket and the connections of its
 * callers), receiving requests, sending replies, administrative messages,
 * advertising, and the platform's own request check.
 *
 * srv.mu guards the queue state (connections, frames ready, the shutdown
 * marks).  A receive holds it except while it runs the done callback; it
 * polls in slices of at most 50 ms so that a reply sent from another thread
 * never waits long.  The shutdown signal only sets an atomic flag.
 *
 * The frame's own loop serves every whole request one read brought before
 * it polls again; the replies of such a batch are held in their
 * connections' output and leave together with the last one, or earlier
 * when the loop is about to wait for anything (a poll, a call, a sleep).
 */
#include "server.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "callstate.h"
#include "msgint.h"
#include "tpbuf.h"
#include "tperr.h"
#include "vnx_sec.h"
#include "wire.h"

namespace vnxs {
namespace {

constexpr size_t REPLY_BACKLOG_MAX = 8u << 20;  // bytes queued to one caller before 0x400003 answers "would block"
// Payload copies kept for the next requests: how many, and the largest kept.
constexpr size_t SPARE_PAYLOADS = 64;
constexpr size_t SPARE_PAYLOAD_MAX = 16u << 10;

// A slot for one caller. Slots are reused, so an index alone does not identify a caller; gen does,
// and 0 marks a closed slot.
struct InConn {
    vnxw::Conn conn;
    uint32_t gen = 0;
    bool out_watched = false;  // in the epoll set for output as well
    bool held = false;         // in Server::held
};

// One whole frame waiting to be served. It notes the slot and its gen at arrival, so a reply can
// be matched with the caller that sent it, and owns its payload.
struct Ready {
    int conn;
    uint32_t gen;
    uint32_t kind;
    uint32_t flags;
    std::string payload;
};

// conns only grows, so indexes kept in ready, held and who stay valid, and the unique_ptr keeps
// each InConn at its address when the vector grows.
struct Server {
    std::mutex mu;
    int listen_fd = -1;
    std::string path;
    int index = -1;
    std::vector<std::unique_ptr<InConn>> conns;
    std::deque<Ready> ready;
    uint32_t next_gen = 1;
    size_t rr = 0;
    bool shutdown_pending = false;
    bool done_called = false;
    int (*done)(void) = nullptr;
    int epfd = -1;  // vnx_rq_fd, made on first use
    std::vector<pollfd> fds;  // reused by every poll
    std::vector<int> who;
    std::vector<int> held;  // connections whose output holds replies not yet written
    std::vector<std::string> spare;  // emptied payloads whose room the next frames reuse
};

// Allocated once and not deleted, so the queue state outlives static destruction at exit.
Server &srv()
{
    static Server *s = new Server;
    return *s;
}

std::atomic<bool> g_signalled{false};
thread_local bool t_may_hold = false;  // the thread runs the frame's own loop
thread_local bool t_holding = false;   // it holds replies back

void epoll_set(Server &s, int op, int fd, bool out)
{
    // Does nothing until vnx_rq_fd has made the epoll set, so the other functions can call it at
    // any time.
    if (s.epfd < 0 || fd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    epoll_ctl(s.epfd, op, fd, &ev);
}

// Keeps C's entry in the epoll set in step with its output.
void watch_output(Server &s, InConn &c)
{
    bool want = c.conn.want_write();
    // The epoll entry is changed only when the wish for output has changed, which saves a system
    // call in the common case.
    if (s.epfd < 0 || c.conn.fd < 0 || want == c.out_watched)
        return;
    epoll_set(s, EPOLL_CTL_MOD, c.conn.fd, want);
    c.out_watched = want;
}

// Empties the slot for its next caller. Both buffers must go, or the next caller would get the
// rest of the former one's data; gen 0 makes send_on drop replies still meant for the former one.
// Closing the descriptor also takes it out of the epoll set.
void close_conn(InConn &c)
{
    c.conn.close_fd();
    c.conn.in.clear();
    c.conn.in_off = 0;
    c.conn.out.clear();
    c.conn.out_off = 0;
    c.gen = 0;
}

void accept_new(Server &s)
{
    for (;;) {
        // Several callers may be waiting behind one readiness report, so this accepts until
        // accept4 gives an error.
        int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (!vnxw::peer_is_same_user(fd)) {
            vnx_userlog("A process of another user tried to reach the request queue %s; refused", s.path.c_str());
            ::close(fd);
            continue;
        }
        InConn *slot = nullptr;
        // The first closed slot is used again before the vector grows.
        for (auto &c : s.conns)
            if (c->conn.fd < 0) {
                slot = c.get();
                break;
            }
        if (!slot) {
            s.conns.push_back(std::make_unique<InConn>());
            slot = s.conns.back().get();
        }
        slot->conn.fd = fd;
        // Must agree with the entry added next, which watches for input only; watch_output
        // compares against it.
        slot->out_watched = false;
        epoll_set(s, EPOLL_CTL_ADD, fd, false);
        // A fresh number for each caller tells this one from earlier users of the slot. On
        // wrapping round, 0 is skipped because it marks a closed slot.
        slot->gen = s.next_gen++;
        if (s.next_gen == 0)
            s.next_gen = 1;
    }
}

// Writes the replies held back.  Called with srv.mu held.
void flush_held_locked(Server &s)
{
    for (int i : s.held) {
        InConn &c = *s.conns[(size_t)i];
        c.held = false;
        // The caller may have gone since the reply was held; there is nothing left to write then.
        if (c.conn.fd < 0 || !c.conn.want_write())
            continue;
        if (c.conn.flush() < 0)
            close_conn(c);
        else
            watch_output(s, c);
    }
    s.held.clear();
    t_holding = false;
}

// Moves the whole frames of connection I into the ready queue.
void collect(Server &s, size_t i)
{
    InConn &c = *s.conns[i];
    vnxw::FrameHead fh;
    const char *payload;
    int r;
    while ((r = c.conn.next_frame(fh, payload)) == 1) {
        std::string copy;
        // Takes the storage of a served request if there is one, so that assign usually needs no
        // new allocation.
        if (!s.spare.empty()) {
            copy = std::move(s.spare.back());
            s.spare.pop_back();
        }
        copy.assign(payload, fh.len);
        // Frames ahead of a malformed one stay in the ready queue and are still served; the
        // replies to them are dropped, because closing the connection resets its gen.
        s.ready.push_back(Ready{(int)i, c.gen, fh.kind, fh.flags, std::move(copy)});
    }
    if (r < 0) {
        vnx_userlog("A malformed frame arrived on the request queue; the connection is closed");
        close_conn(c);
    }
}

// One poll of the queue for up to TIMEOUT ms.  Called with srv.mu held.
void poll_once(Server &s, int timeout)
{
    std::vector<pollfd> &fds = s.fds;
    std::vector<int> &who = s.who;
    fds.clear();
    who.clear();
    if (s.listen_fd >= 0) {
        fds.push_back(pollfd{s.listen_fd, POLLIN, 0});
        // who runs parallel to fds: -1 stands for the listening socket, other values are indexes
        // into conns.
        who.push_back(-1);
    }
    for (size_t i = 0; i < s.conns.size(); i++) {
        vnxw::Conn &c = s.conns[i]->conn;
        if (c.fd < 0)
            continue;
        // Output is polled only while there is some to write; an idle socket is nearly always
        // writable and would end each poll at once.
        fds.push_back(pollfd{c.fd, (short)(POLLIN | (c.want_write() ? POLLOUT : 0)), 0});
        who.push_back((int)i);
    }
    // With nothing to poll the time is slept away, so that a waiting caller does not spin.
    if (fds.empty()) {
        if (timeout > 0)
            vnx_sleep_ms((unsigned)timeout);
        return;
    }
    int n = poll(fds.data(), fds.size(), timeout);
    for (size_t k = 0; n > 0 && k < fds.size(); k++) {
        if (!fds[k].revents)
            continue;
        if (who[k] < 0) {
            // This may add to conns; the new callers have no entry in fds and are read by the next
            // poll.
            accept_new(s);
            continue;
        }
        InConn &c = *s.conns[(size_t)who[k]];
        if ((fds[k].revents & POLLOUT) && c.conn.flush() < 0) {
            close_conn(c);
            continue;
        }
        watch_output(s, c);
        // A hang-up is read as well, since the caller may have sent requests before it closed.
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
            int rr = c.conn.read_some();
            // Collects before closing, because close_conn throws away the input and with it whole
            // frames that arrived just before the end.
            collect(s, (size_t)who[k]);
            if (rr < 0)
                close_conn(c);
        }
    }
}

// Copies what a received request tells into the thread's call state.
void load_call_state(vnx_msg *m)
{
    vnx_callstate &cs = *vnx_callstate_get();
    cs.reqmsg = m;
    cs.ci = m->hdr.ci;
    cs.ci_present = 1;
    cs.id_present = m->has_idpart;
    // Without an id part the old bytes are wiped, so that the id of an earlier request does not
    // linger in the thread's state.
    if (m->has_idpart)
        memcpy(cs.idpart, m->idpart, sizeof cs.idpart);
    else
        memset(cs.idpart, 0, sizeof cs.idpart);
    cs.cltid = m->hdr.cltid;
    cs.appkey = m->hdr.appkey;
    cs.reply_expected = m->hdr.reply_expected;
    cs.tstamp[0] = m->hdr.tstamp[0];
    cs.tstamp[1] = m->hdr.tstamp[1];
    vnxcs::copy_name(cs.usrname, sizeof cs.usrname, m->hdr.usrname);
    // A conversation message leaves msgtype as it was.
    if (!(m->hdr.flags & VNX_MSG_CONV))
        cs.msgtype = m->hdr.msgtype;
}

// Turns the ready frame R into *MSG.  The vnx_rq_recv results.
int take(Server &s, Ready &r, vnx_msg *m)
{
    // A counted frame leaves the board's queue count here, before decoding, so a frame that turns
    // out bad is counted down too. The subtraction is atomic because the word is on the shared
    // board; relaxed order is enough for a plain count.
    if ((r.flags & vnxw::F_COUNTED) && s.index >= 0)
        if (int32_t *q = vnxbb::queued_word(s.index))
            __atomic_fetch_sub(q, 1, __ATOMIC_RELAXED);
    int rc = vnxw::decode(r.payload.data(), r.payload.size(), m, VNX_TPEITYPE);
    if (rc == -1) {
        vnx_userlog("A request message without a sound header arrived; it is dropped");
        return vnx_fail(VNX_TPEINVAL);
    }
    // The route for the reply is the connection the frame came in on, whatever the message itself
    // said; send_on relies on these two fields.
    m->hdr.ci.conn = r.conn;
    m->hdr.ci.conngen = r.gen;
    m->hdr.stamp = VNX_STAMP_REQUEST;
    if (r.kind == vnxw::K_ADMIN)
        m->hdr.msgtype = VNX_MT_ADMIN;
    load_call_state(m);
    // Returned only after the call state is loaded, so that reply_failure has the route and knows
    // whether an answer is expected.
    if (rc == -3)
        return -3;
    // Only this process writes its entry's call info, which only the tools
    // show: it is written without the board lock.
    vnx_srv_entry *own = vnx_bb_own_server();
    if (own && r.kind == vnxw::K_REQUEST) {
        own->callinfo.tstamp[0] = m->hdr.tstamp[0];
        own->callinfo.tstamp[1] = m->hdr.tstamp[1];
        memcpy(own->callinfo.cltid, m->hdr.cltid.w, sizeof own->callinfo.cltid);
        own->callinfo.flags = m->hdr.flags;
        vnxcs::copy_name(own->callinfo.svcname, sizeof own->callinfo.svcname, m->hdr.svcname);
    }
    return 0;
}

// Queues M for the caller named by CI and writes what the socket takes. A caller that is absent or
// has gone counts as success, as there is no one left to tell. Called with srv.mu held.
int send_on(Server &s, const vnx_callinfo &ci, vnx_msg *m, long flags)
{
    if (ci.conn < 0 || (size_t)ci.conn >= s.conns.size())
        return 0;  // no route: nothing to send
    InConn &c = *s.conns[(size_t)ci.conn];
    if (c.conn.fd < 0 || c.gen != ci.conngen)
        return 0;  // the caller is gone; its reply is dropped
    // Counts the bytes not yet written. With other flags a reply is queued however long the
    // backlog is.
    if (flags == 0x400003 && c.conn.out.size() - c.conn.out_off > REPLY_BACKLOG_MAX)
        return vnx_fail(VNX_TPEBLOCK);
    if (c.conn.queue_message(vnxw::K_REPLY, 0, m, false) < 0)
        return -1;
    if (t_may_hold && !s.ready.empty()) {
        // the loop serves the next request of its batch straight away
        if (!c.held) {
            c.held = true;
            s.held.push_back(ci.conn);
        }
        t_holding = true;
        return 0;
    }
    // A flush may write only part; watch_output then asks for the rest to go out when the socket
    // has room.
    if (c.conn.flush() < 0)
        close_conn(c);
    else
        watch_output(s, c);
    return 0;
}

} // namespace

int queue_open(const char *path, int index)
{
    Server &s = srv();
    std::lock_guard<std::mutex> g(s.mu);
    int fd = vnxw::unix_listen(path);
    // On failure the server state is still untouched.
    if (fd < 0) {
        vnx_userlog("Cannot open the request queue %s: %s", path, strerror(errno));
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    }
    s.listen_fd = fd;
    epoll_set(s, EPOLL_CTL_ADD, fd, false);
    s.path = path;
    s.index = index;
    vnx_server_ctx *sc = vnx_server_context();
    // One more than the index, because 0 stands for "no queue", as queue_close sets it; the server
    // with index 0 gets 1.
    sc->rqid = index + 1;
    sc->detached_qid = 0;
    return 0;
}

void queue_close()
{
    Server &s = srv();
    std::lock_guard<std::mutex> g(s.mu);
    // The listening socket and its path go first, so that no new caller arrives while the last
    // replies are written.
    if (s.listen_fd >= 0) {
        ::close(s.listen_fd);
        s.listen_fd = -1;
        unlink(s.path.c_str());
    }
    // Replies get up to one second to leave, tried again every 5 ms. A caller that does not read
    // in that time loses the rest, but cannot hold up the shutdown any longer.
    int64_t until = vnx_monotonic_ms() + 1000;
    for (;;) {
        bool pending = false;
        for (auto &c : s.conns)
            if (c->conn.fd >= 0 && c->conn.want_write()) {
                if (c->conn.flush() < 0)
                    close_conn(*c);
                pending = pending || c->conn.want_write();
            }
        if (!pending || vnx_monotonic_ms() >= until)
            break;
        vnx_sleep_ms(5);
    }
    for (auto &c : s.conns)
        close_conn(*c);
    // Requests collected but not yet served are discarded.
    s.ready.clear();
    vnx_server_context()->rqid = 0;
    vnx_server_context()->detached_qid = 0;
}

void request_shutdown()
{
    g_signalled.store(true);
}

bool shutdown_requested() { return g_signalled.load() || srv().shutdown_pending; }

void set_done_callback(int (*done)(void)) { srv().done = done; }

void hold_replies(bool on)
{
    // Held replies leave before the hook is removed; afterwards no wait would push them out.
    if (!on)
        flush_held();
    t_may_hold = on;
    // With the hook set, a wait elsewhere in the run time sends the held replies first, so a
    // caller is not kept waiting while this thread sleeps or calls.
    vnx_wait_hook_set(on ? flush_held : nullptr);
}

void flush_held()
{
    // t_holding belongs to the thread, so this test needs no lock and makes the hook cheap when
    // nothing is held. Code that already holds srv.mu must use flush_held_locked, since the mutex
    // is not recursive.
    if (!t_holding)
        return;
    Server &s = srv();
    std::lock_guard<std::mutex> g(s.mu);
    flush_held_locked(s);
}

// Answers the current request with an error and no data. Nothing is sent, and 0 returned, when no
// request is loaded, no reply is expected or the request is part of a conversation. REQ may be
// NULL; the route comes from the call state.
int reply_failure(vnx_msg *req, int err)
{
    vnx_callstate &cs = *vnx_callstate_get();
    if (!cs.ci_present || !cs.reply_expected || (req && (req->hdr.flags & VNX_MSG_CONV)))
        return 0;
    vnx_msg *r = vnx_msg_new();
    if (!r)
        return -1;
    if (req)
        r->hdr = req->hdr;
    r->hdr.ci = cs.ci;
    // An err of 0 becomes VNX_TPESVCERR, since a failure reply without an error would pass for a
    // success.
    r->hdr.error = err ? err : VNX_TPESVCERR;
    r->hdr.urcode = req ? req->hdr.urcode : 0;
    r->hdr.stamp = VNX_STAMP_REPLY;
    r->nodata = 1;
    int rc = vnx_msg_send_reply(nullptr, r, 0x400002);
    vnx_msg_free(r);
    return rc;
}

const vnx_service_row *row_by_index(int funcindex)
{
    const vnx_service_row *t = vnx_server_context()->dispatch;
    // The table ends at a row with neither a name nor a function; a row with just one of them is
    // an ordinary entry. A missing table gives NULL.
    for (int i = 0; t && (t[i].funcname || t[i].func); i++)
        if (t[i].index == funcindex)
            return &t[i];
    return nullptr;
}

const vnx_service_row *row_by_name(const char *funcname)
{
    const vnx_service_row *t = vnx_server_context()->dispatch;
    // Rows without a name are passed over; they can still be found by index or by function.
    for (int i = 0; t && funcname && (t[i].funcname || t[i].func); i++)
        if (t[i].funcname && strcmp(t[i].funcname, funcname) == 0)
            return &t[i];
    return nullptr;
}

const vnx_service_row *row_by_func(vnx_service_fn fn)
{
    const vnx_service_row *t = vnx_server_context()->dispatch;
    for (int i = 0; t && fn && (t[i].funcname || t[i].func); i++)
        if (t[i].func == fn)
            return &t[i];
    return nullptr;
}

} // namespace vnxs

using namespace vnxs;

extern "C" {

int vnx_rq_attach(void)
{
    return srv().listen_fd >= 0 ? 0 : vnx_fail(VNX_TPEPROTO);
}

// Gives a descriptor for use in a caller's own poll, made on the first call and returned again
// later. It reports the sockets only: frames already moved to the ready queue do not make it
// readable, so a caller should receive until VNX_TPEBLOCK before it waits.
int vnx_rq_fd(void)
{
    Server &s = srv();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.epfd >= 0)
        return s.epfd;
    if (s.listen_fd < 0)
        return vnx_fail(VNX_TPEPROTO);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    s.epfd = ep;
    epoll_set(s, EPOLL_CTL_ADD, s.listen_fd, false);
    // Connections accepted before the set existed are entered now; accept_new adds the later ones.
    for (auto &c : s.conns)
        if (c->conn.fd >= 0) {
            c->out_watched = c->conn.want_write();
            epoll_set(s, EPOLL_CTL_ADD, c->conn.fd, c->out_watched);
        }
    return ep;
}

int vnx_rq_recv(vnx_ctx *, vnx_msg **mp, long flags)
{
    if (!mp)
        return vnx_fail(VNX_TPEINVAL);
    Server &s = srv();
    vnx_server_ctx *sc = vnx_server_context();
    std::unique_lock<std::mutex> lk(s.mu);
    // Set once the shutdown has been carried out; from then on each receive is refused.
    if (sc->end_mark)
        return vnx_fail(VNX_TPEPROTO);
    if (s.listen_fd < 0 && s.ready.empty())
        return vnx_fail(VNX_TPEPROTO);
    // A message made here stays in *mp when the receive fails, and the caller has to free it.
    if (!*mp && !(*mp = vnx_msg_new()))
        return -1;
    vnx_msg *m = *mp;
    // Milliseconds: 0 when the flag is set, else the message's own wait time, else the domain's
    // blocking time, so 60 seconds become 60000. The message is read before take overwrites it.
    int wait = (flags & 0x80) ? 0 : m->hdr.waittime >= 0 ? m->hdr.waittime : vnx_blocktime_seconds() * 1000;
    if (sc->rq_waittime == 0)
        wait = 0;
    int64_t until = vnx_monotonic_ms() + wait;
    for (;;) {
        // The batch is finished and a poll comes next; without this its callers would wait for
        // their replies until the poll ended.
        if (t_holding && s.ready.empty())
            flush_held_locked(s);
        // A shutdown goes ahead of requests that are still ready.
        if (shutdown_requested() && !s.done_called) {
            if (t_holding)
                flush_held_locked(s);
            // Marked before the lock is released, so the callback runs once even if it receives
            // again itself. Such a nested receive can still take ready requests, since end_mark is
            // set only after the callback returns.
            s.done_called = true;
            int (*done)(void) = s.done;
            // The callback may send replies, which takes the same mutex.
            lk.unlock();
            if (done)
                done();
            lk.lock();
            sc->end_mark = 1;
            return vnx_fail(VNX_TPEPROTO);
        }
        if (!s.ready.empty()) {
            // take from the connections in turn so that no caller starves
            size_t pick = 0;
            // Picks the oldest frame from a connection at or after rr, else the oldest of all.
            // With rr 2 and frames from 0, 1 and 3, connection 3 is served and rr becomes 4, or 0
            // if there are just four slots.
            for (size_t k = 0; k < s.ready.size(); k++)
                if ((size_t)s.ready[k].conn >= s.rr) {
                    pick = k;
                    break;
                }
            Ready r = std::move(s.ready[pick]);
            s.ready.erase(s.ready.begin() + (long)pick);
            s.rr = (size_t)r.conn + 1;
            if (s.rr >= s.conns.size())
                s.rr = 0;
            int rc = take(s, r, m);
            // The payload has been decoded, so its storage can serve a later frame. The two limits
            // keep the store small: at most 64 strings, none above 16 KiB.
            if (s.spare.size() < SPARE_PAYLOADS && r.payload.capacity() <= SPARE_PAYLOAD_MAX)
                s.spare.push_back(std::move(r.payload));
            return rc;
        }
        int64_t left = until - vnx_monotonic_ms();
        // At least one poll is made even with no time to wait, so requests already in the sockets
        // are found. The 50 ms slices also bound how long a shutdown mark goes unnoticed.
        poll_once(s, (int)std::max<int64_t>(0, std::min<int64_t>(left, 50)));
        if (s.ready.empty() && vnx_monotonic_ms() >= until && !shutdown_requested())
            return vnx_fail(VNX_TPEBLOCK);
    }
}

// Sends one administrative message over a connection of its own. A result of 0 means the bytes
// were handed to the socket, not that the server has acted on them.
int vnx_admin_send(int index, int op)
{
    vnx_srv_entry e;
    if (vnx_bb_server(index, &e) < 0)
        return -1;
    int fd = -1;
    // A result of -2 is tried again, 1000 times with 5 ms between, so for about 5 seconds; other
    // failures end the loop at once.
    for (int tries = 0; tries < 1000 && (fd = vnxw::unix_connect(e.queue)) == -2; tries++)
        vnx_sleep_ms(5);
    if (fd < 0)
        return vnx_fail(VNX_TPESYSTEM);
    vnx_msg *m = vnx_msg_new();
    if (!m) {
        ::close(fd);
        return -1;
    }
    m->hdr.msgtype = VNX_MT_ADMIN;
    m->hdr.token = op;
    m->hdr.flags = VNX_MSG_SYSTEM;
    vnxcs::fill_identity(&m->hdr);
    std::string frame;
    int rc = vnxw::encode(vnxw::K_ADMIN, 0, m, frame);
    // The encoded frame stands on its own, so the message can go before the sending starts.
    vnx_msg_free(m);
    size_t off = 0;
    int64_t until = vnx_monotonic_ms() + 5000;
    while (rc == 0 && off < frame.size()) {
        // With MSG_NOSIGNAL a server that closes meanwhile gives an error here instead of a
        // SIGPIPE that would end the process.
        ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        // A full socket or an interrupted call is tried again every millisecond until 5 seconds
        // have passed; other errors end the sending.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            rc = vnx_fail(VNX_TPESYSTEM);
        else if (vnx_monotonic_ms() > until)
            rc = vnx_fail(VNX_TPETIME);
        else
            vnx_sleep_ms(1);
    }
    ::close(fd);
    return rc;
}

int vnx_admin_msg_handle(vnx_msg *msg)
{
    if (!msg || msg->hdr.msgtype != VNX_MT_ADMIN)
        return vnx_fail(VNX_TPEINVAL);
    switch (msg->hdr.token) {
    case VNX_ADMIN_SHUTDOWN: {
        Server &s = srv();
        std::lock_guard<std::mutex> g(s.mu);
        // Only leaves a mark; the next vnx_rq_recv carries out the shutdown.
        s.shutdown_pending = true;
        return 0;
    }
    case VNX_ADMIN_PING: {
        vnx_msg *r = vnx_msg_new();
        if (!r)
            return -1;
        // The copied header brings the route along, so the empty answer goes back on the
        // connection of the ping.
        r->hdr = msg->hdr;
        r->nodata = 1;
        int rc = vnx_msg_send_reply(nullptr, r, 0x400002);
        vnx_msg_free(r);
        return rc;
    }
    default:
        return vnx_fail(VNX_TPEINVAL);
    }
}

int vnx_sysmsg_handle(vnx_msg *msg) { return msg ? 4 : vnx_fail(VNX_TPEINVAL); }
int vnx_sysmsg_complete(vnx_msg *msg) { return msg ? 0 : vnx_fail(VNX_TPEINVAL); }

int vnx_rq_check(const char *svcname, const vnx_clientid *cltid)
{
    if (!svcname)
        return vnx_fail(VNX_TPEINVAL);
    int own = vnxbb::own_server_index();
    int32_t entry = 0;
    if (own < 0 || !vnxbb::callable_here(own, -1, svcname, &entry))
        return vnx_fail(VNX_TPENOENT);
    // Noted before the security checks, so it names the requested service even when the caller is
    // then refused.
    vnx_callstate_get()->cursvc = entry;
    // The logon service is exempt because a client has to reach it before it is registered.
    if (vnx_security_level() <= 0 || strcmp(svcname, vnx_logon_service()) == 0)
        return 0;
    // under security the caller must be a live registered client
    if (!cltid || cltid->w[0] < 0)
        return vnx_fail(VNX_TPEPERM);
    vnx_reg_entry *e = vnx_reg_at(cltid->w[0]);
    bool ok = false;
    if (e && vnx_bb_lock() == 0) {
        // A slot in the registry can pass to another client, so the process and the logon number
        // must match as well. For words 3, 1200 and 7, slot 3 must be in use by process 1200 with
        // logon 7. If the board lock is not obtained, the caller is refused.
        ok = e->in_use && e->pid == cltid->w[1] && (int32_t)e->logon_seq == cltid->w[2];
        vnxbb::unlock_unchanged();
    }
    return ok ? 0 : vnx_fail(VNX_TPEPERM);
}

// The message stays the caller's to free. It may be called from any thread, since the lock covers
// the connection's output.
int vnx_msg_send_reply(vnx_ctx *, vnx_msg *msg, long flags)
{
    if (!msg)
        return vnx_fail(VNX_TPEINVAL);
    Server &s = srv();
    std::lock_guard<std::mutex> g(s.mu);
    msg->hdr.stamp = VNX_STAMP_REPLY;
    return send_on(s, msg->hdr.ci, msg, flags);
}

// Makes a reply that takes over the request's buffer without copying. Afterwards the reply owns it
// and the request merely points at it, so the request must not use the data once the reply is
// freed.
vnx_msg *vnx_reply_make(vnx_ctx *, vnx_msg *req)
{
    if (!req) {
        vnx_fail(VNX_TPESYSTEM);
        return nullptr;
    }
    vnx_msg *r = vnx_msg_new();
    if (!r)
        return nullptr;
    r->hdr = req->hdr;
    if (vnxm::lend(req, r) < 0) {
        vnx_msg_free(r);
        vnx_fail(VNX_TPESYSTEM);
        return nullptr;
    }
    vnx_reply_reset(r);
    return r;
}

// Takes the request's leavings out of a copied header: its signature part, error and user code.
// The data and the route are kept.
void vnx_reply_reset(vnx_msg *msg)
{
    if (!msg)
        return;
    if (msg->pkcs7)
        _e_sec_pkcs7_close(msg->pkcs7);
    msg->pkcs7 = nullptr;
    msg->hdr.stamp = VNX_STAMP_REPLY;
    msg->hdr.error = 0;
    msg->hdr.urcode = 0;
}

// Unlike vnx_reply_make this copies the buffer, so request and reply each own theirs and can be
// freed in either order.
vnx_msg *vnx_reply_msg_new(vnx_ctx *, vnx_msg *req)
{
    if (!req) {
        vnx_fail(VNX_TPEINVAL);
        return nullptr;
    }
    vnx_msg *r = vnx_msg_new();
    if (!r)
        return nullptr;
    r->hdr = req->hdr;
    if (vnx_msg_buffer_copy(r, req) < 0) {
        vnx_msg_free(r);
        return nullptr;
    }
    vnx_reply_reset(r);
    r->hdr.flags |= VNX_MSG_SHORTCUT;
    return r;
}

int vnx_advertise(const char *name, const char *funcname)
{
    if (!name || !*name || strlen(name) > VNX_SVCNAME_MAX)
        return vnx_fail(VNX_TPEINVAL);
    vnx_server_ctx *sc = vnx_server_context();
    // Services can change only while the server is attached and changes are permitted.
    if (!sc->attached || sc->cannot_change)
        return vnx_fail(VNX_TPEPROTO);
    const vnx_service_row *row = row_by_name(funcname);
    if (!row)
        return vnx_fail(VNX_TPENOENT);
    vnx_svc_entry e{};
    snprintf(e.name, sizeof e.name, "%s", name);
    snprintf(e.funcname, sizeof e.funcname, "%s", row->funcname);
    // The board gets the row's name and index, not its address, which means nothing in another
    // process.
    e.funcindex = row->index;
    if (vnx_svc_entry_defaults(&e) < 0 || vnx_svc_entry_complete(&e) < 0)
        return -1;
    return vnx_bb_svc_insert(&e) ? 0 : -1;
}

int tpadvertise(const char *name, vnx_service_fn func)
{
    const vnx_service_row *row = row_by_func(func);
    // The row needs a name because vnx_advertise looks it up again by that name.
    if (!row || !row->funcname)
        return vnx_fail(VNX_TPENOENT);
    return vnx_advertise(name, row->funcname);
}

int tpunadvertise(const char *name)
{
    // Looks among this server's own entries, so a service offered only by another server gives
    // VNX_TPENOENT.
    vnx_svc_entry *e = name ? vnx_bb_own_service(name) : nullptr;
    if (!e)
        return vnx_fail(VNX_TPENOENT);
    return vnx_bb_svc_remove(e->entry_id);
}

} // extern "C"
