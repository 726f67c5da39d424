/*
 * vnxserver_loop.cpp - the pending platform-call ring, the platform main
 * loop, the drain at shut-down, the platform lock and the cached clock
 * (part of vnxserver, see vnxserver.h).
 *
 * The ring: 1024 slots, slot 0 reserved; a producer takes the producer
 * lock then the table lock; the loop takes only the table lock.  Slot
 * states change only under the table lock (pcall_* below).  "Queued, not
 * sent" counts the slots in state 2 and 4, so a deferred slot that fails or
 * times out leaves the count right.  A producer never waits: while the
 * 1023 usable slots are occupied its call waits, parked, for a slot that
 * is released.  The waiting calls queue by service and the released slots
 * go to the services in turn, each service's calls in the order of
 * submission: a burst of calls to one slow service holds the ring's slots,
 * but never puts a call to another service behind all of its waiting
 * calls.  New slots are listed in submission order, so that a pass takes
 * up every new call without visiting the whole ring.
 *
 * The loop waits on everything it serves at once: an eventfd that a
 * submission raises while the loop is parked, the bus's reply descriptor
 * and the request queue's descriptor.  A pass sends every new call, takes
 * every reply that is ready and hands the SCOs of the pass back to the
 * workers in one append.
 *
 * The loop runs on the platform thread.  It locks an SCO's holder when it
 * takes up the SCO's new slot and keeps it locked until the SCO is back on
 * the InputQ (which unlocks it), so a parked SCO is touched by no other
 * thread.  The loop's sends and receives are made under the platform lock
 * (recursive: the platform may call server_done from inside a receive, and
 * the drain makes calls of its own); a received service request is
 * dispatched after the lock is released.  Before a slot is released for any
 * reason its owner is finished: the SCO goes back to the InputQ with its
 * outcome, or the job gets its status; nothing stays parked.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "stdsoap2.h"

#include "FSM.h"
#include "admin_ops.h"
#include "drosktrace.h"
#include "handler.h"
#include "pipeline.h"
#include "sco.h"
#include "statistic.h"
#include "transactions_ops.h"
#include "vnx_sec.h"
#include "vnxbridge.h"
#include "vnxcntxt.h"
#include "vnxserver.h"

/* ---------------------------------------------------------------------
 * Cached clock
 * ------------------------------------------------------------------- */

namespace {
std::atomic<int64_t> clock_ms{0};

int64_t now_ms()
{
    ws_time t;
    ws_time_now(&t);
    return t.sec * 1000 + t.ms;
}

int64_t cached_seconds()
{
    ws_time t;
    cached_clock(&t);
    return t.sec;
}
} // namespace

void cached_clock_refresh(void)
{
    clock_ms.store(now_ms(), std::memory_order_relaxed);
}

void cached_clock(ws_time *out)
{
    int64_t ms = clock_ms.load(std::memory_order_relaxed);
    if (ms == 0)
        ms = now_ms(); // before the main loop runs
    out->sec = ms / 1000;
    out->ms = (uint16_t)(ms % 1000);
}

int blocktime_seconds(void)
{
    return vnx_blocktime_seconds();
}

/* ---------------------------------------------------------------------
 * The ring
 * ------------------------------------------------------------------- */

namespace {

// A call that found every slot occupied.
struct Waiting {
    SCO_Holder *holder;
    pcall_job *job;
};

// The calls waiting for a slot, one queue per service; pop() serves the
// services in turn.  Touched only under the table lock.
class SlotWaiters {
public:
    void push(const char *service, const Waiting &w)
    {
        const char *key = service ? service : "";
        auto lane = std::find_if(lanes_.begin(), lanes_.end(), [key](const Lane &l) { return l.service == key; });
        if (lane == lanes_.end())
            lane = lanes_.insert(lanes_.end(), Lane{key, {}});
        lane->calls.push_back(w);
        count_++;
    }
    // The next call to take a released slot, or false when none waits.
    bool pop(Waiting *out)
    {
        if (lanes_.empty())
            return false;
        if (turn_ >= lanes_.size())
            turn_ = 0;
        Lane &lane = lanes_[turn_];
        *out = lane.calls.front();
        lane.calls.pop_front();
        count_--;
        if (lane.calls.empty())
            lanes_.erase(lanes_.begin() + (std::ptrdiff_t)turn_); // the next lane moves into this turn
        else
            turn_++;
        return true;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear()
    {
        lanes_.clear();
        turn_ = count_ = 0;
    }
    // Every waiting call, and none waits any more.
    std::vector<Waiting> take_all()
    {
        std::vector<Waiting> all;
        all.reserve(count_);
        for (const Lane &lane : lanes_)
            all.insert(all.end(), lane.calls.begin(), lane.calls.end());
        clear();
        return all;
    }

private:
    struct Lane {
        std::string service;
        std::deque<Waiting> calls;
    };
    std::vector<Lane> lanes_;
    size_t turn_ = 0;
    size_t count_ = 0;
};

struct Ring {
    pcall_slot *slots = nullptr;
    int head = 0;
    int last = 0;
    int occupied = 0;
    int queued_new = 0;       // state 2
    int queued_deferred = 0;  // state 4
    uint64_t released = 0;
    vnx_mutex_t producer;
    vnx_mutex_t table;
    vnx_cond_t cond;
    vnx_cond_t cond2;         // created with the ring; nothing waits on it
    bool ready = false;
    // Slots in state 2 not yet taken up by the loop, in submission order.
    std::vector<int> fresh;
    std::atomic<int> fresh_count{0};
    SlotWaiters overflow;
    // The loop's wake-up: raised by a submission while the loop is parked.
    int wake_fd = -1;
    std::atomic<bool> loop_parked{false};
};
Ring ring;

vnx_mutex_t platform_mutex;
bool platform_mutex_ready = false;

enum { USABLE = PCALL_SLOTS - 1 };

// Leaves state OLD: the counts that described it go down.
void leave_state(int old)
{
    if (old == PCALL_QUEUED)
        ring.queued_new--;
    else if (old == PCALL_DEFERRED)
        ring.queued_deferred--;
}

// Fills the free slot I with a call.  Called with the table lock held.
void fill_slot(int i, SCO_Holder *holder, pcall_job *job)
{
    pcall_slot &s = ring.slots[i];
    s.object = holder;
    s.job = job;
    s.state = PCALL_QUEUED;
    s.kind = holder ? PCALL_SCO : PCALL_JOB;
    s.deadline = cached_seconds() + blocktime_seconds();
    s.retry = 0;
    s.index = i;
    ring.occupied++;
    ring.queued_new++;
    if (ring.occupied == 1)
        ring.head = i;
    ring.fresh.push_back(i);
    ring.fresh_count.store((int)ring.fresh.size());
}

void wake_loop()
{
    if (ring.loop_parked.exchange(false) && ring.wake_fd >= 0) {
        uint64_t one = 1;
        (void)!write(ring.wake_fd, &one, sizeof one);
    }
}

int submit(SCO_Holder *holder, pcall_job *job)
{
    if (srv_shutting_down.load() || !ring.ready)
        return -1;
    if (vnx_mutex_lock(&ring.producer) != 0) {
        vnx_catlog(VNX_SET_DROSK, 6);
        return -1;
    }
    if (vnx_mutex_lock(&ring.table) != 0) {
        vnx_mutex_unlock(&ring.producer);
        vnx_catlog(VNX_SET_DROSK, 6);
        return -1;
    }
    if (srv_shutting_down.load()) {
        vnx_mutex_unlock(&ring.table);
        vnx_mutex_unlock(&ring.producer);
        return -1;
    }
    if (ring.occupied >= USABLE) {
        // Parked until a slot is released (pcall_release gives it the slot).
        SCO *sco = holder ? holder_get_sco(holder) : nullptr;
        ring.overflow.push(holder ? (sco ? sco->service_name : nullptr) : job->service, {holder, job});
        vnx_mutex_unlock(&ring.table);
        vnx_mutex_unlock(&ring.producer);
        return 0;
    }
    int i = ring.last;
    do {
        i = (i + 1) % PCALL_SLOTS;
    } while (ring.slots[i].state != PCALL_FREE);
    ring.last = i;
    fill_slot(i, holder, job);
    vnx_cond_broadcast(&ring.cond);
    vnx_mutex_unlock(&ring.table);
    vnx_mutex_unlock(&ring.producer);
    wake_loop();
    return 0;
}

} // namespace

int pcall_ring_init(void)
{
    if (ring.ready)
        return 0;
    ring.slots = static_cast<pcall_slot *>(calloc(PCALL_SLOTS, sizeof(pcall_slot)));
    if (!ring.slots) {
        vnx_catlog(VNX_SET_DROSK, 1);
        return -1;
    }
    for (int i = 0; i < PCALL_SLOTS; i++) {
        ring.slots[i].state = PCALL_FREE;
        ring.slots[i].index = i;
    }
    ring.slots[0].state = PCALL_RESERVED;
    if (vnx_mutex_init_ex(nullptr, &platform_mutex, VNX_MUTEX_RECURSIVE) != 0) {
        vnx_catlog(VNX_SET_DROSK, 25);
        return -1;
    }
    platform_mutex_ready = true;
    if (vnx_mutex_init(nullptr, &ring.table) != 0 || vnx_mutex_init(nullptr, &ring.producer) != 0) {
        vnx_catlog(VNX_SET_DROSK, 2);
        return -1;
    }
    if (vnx_cond_init(&ring.cond) != 0 || vnx_cond_init(&ring.cond2) != 0) {
        vnx_catlog(VNX_SET_DROSK, 3);
        return -1;
    }
    ring.head = ring.last = ring.occupied = ring.queued_new = ring.queued_deferred = 0;
    ring.released = 0;
    ring.fresh.clear();
    ring.fresh.reserve(PCALL_SLOTS);
    ring.fresh_count.store(0);
    ring.overflow.clear();
    ring.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ring.wake_fd < 0) {
        vnx_catlog(VNX_SET_DROSK, 3);
        return -1;
    }
    ring.loop_parked.store(false);
    ring.ready = true;
    srv_shutting_down.store(0);
    return 0;
}

void pcall_ring_destroy(void)
{
    if (!ring.ready)
        return;
    ring.ready = false;
    free(ring.slots);
    ring.slots = nullptr;
    ring.fresh.clear();
    ring.fresh_count.store(0);
    ring.overflow.clear();
    if (ring.wake_fd >= 0)
        close(ring.wake_fd);
    ring.wake_fd = -1;
    if (platform_mutex_ready && vnx_mutex_destroy(&platform_mutex) != 0)
        vnx_catlog(VNX_SET_DROSK, 26);
    platform_mutex_ready = false;
    if (vnx_mutex_destroy(&ring.table) != 0)
        vnx_catlog(VNX_SET_DROSK, 4);
    if (vnx_mutex_destroy(&ring.producer) != 0)
        vnx_catlog(VNX_SET_DROSK, 4);
    if (vnx_cond_destroy(&ring.cond) != 0)
        vnx_catlog(VNX_SET_DROSK, 5);
    if (vnx_cond_destroy(&ring.cond2) != 0)
        vnx_catlog(VNX_SET_DROSK, 5);
}

void pcall_refuse_new(void)
{
    srv_shutting_down.store(1);
    if (!ring.ready || vnx_mutex_lock(&ring.table) != 0)
        return;
    std::vector<Waiting> refused = ring.overflow.take_all();
    vnx_cond_broadcast(&ring.cond);
    vnx_mutex_unlock(&ring.table);
    // Calls that never got a slot are never made: each owner learns so.
    for (const Waiting &w : refused) {
        if (w.holder) {
            holder_lock(w.holder);
            if (SCO *sco = holder_get_sco(w.holder))
                SCO_set_platform_error(VNX_TPESYSTEM, sco, nullptr);
            if (SCO_storage->append_2(w.holder) != 0)
                SCO_fail_and_release(w.holder);
        } else if (w.job) {
            w.job->error = VNX_TPESYSTEM;
            w.job->status.store(-1);
        }
    }
}

int pcall_submit(SCO_Holder *holder)
{
    return holder ? submit(holder, nullptr) : -1;
}

int pcall_submit_job(pcall_job *job)
{
    return job ? submit(nullptr, job) : -1;
}

pcall_slot *pcall_next(void)
{
    if (!ring.ready)
        return nullptr;
    if (vnx_mutex_lock(&ring.table) != 0) {
        vnx_catlog(VNX_SET_DROSK, 6);
        return nullptr;
    }
    if (ring.occupied == 0)
        vnx_cond_timedwait(&ring.cond, &ring.table, 20);
    pcall_slot *found = nullptr;
    if (ring.occupied > 0) {
        int i = ring.head;
        for (int n = 0; n < PCALL_SLOTS; n++, i = (i + 1) % PCALL_SLOTS) {
            int st = ring.slots[i].state;
            if (st != PCALL_FREE && st != PCALL_RESERVED) {
                found = &ring.slots[i];
                break;
            }
        }
        if (found)
            ring.head = (found->index + 1) % PCALL_SLOTS;
    }
    vnx_mutex_unlock(&ring.table);
    return found;
}

void pcall_release(int index)
{
    if (!ring.ready || index < 1 || index >= PCALL_SLOTS)
        return;
    if (vnx_mutex_lock(&ring.table) != 0) {
        vnx_catlog(VNX_SET_DROSK, 6);
        return;
    }
    pcall_slot &s = ring.slots[index];
    if (ring.occupied > 0 && s.state != PCALL_FREE) {
        leave_state(s.state);
        s.state = PCALL_FREE;
        s.object = nullptr;
        s.deadline = s.retry = 0;
        s.kind = 0;
        s.job = nullptr;
        ring.occupied--;
        ring.released++;
        Waiting w;
        if (ring.overflow.pop(&w))
            fill_slot(index, w.holder, w.job);
        vnx_cond_signal(&ring.cond);
    }
    vnx_mutex_unlock(&ring.table);
}

int pcall_take_fresh(int *out, int max)
{
    if (!ring.ready || ring.fresh_count.load() == 0 || vnx_mutex_lock(&ring.table) != 0)
        return 0;
    int n = (int)ring.fresh.size() < max ? (int)ring.fresh.size() : max;
    std::copy(ring.fresh.begin(), ring.fresh.begin() + n, out);
    ring.fresh.erase(ring.fresh.begin(), ring.fresh.begin() + n);
    ring.fresh_count.store((int)ring.fresh.size());
    vnx_mutex_unlock(&ring.table);
    return n;
}

int pcall_collect(int *out, int with_sent)
{
    if (!ring.ready || vnx_mutex_lock(&ring.table) != 0)
        return 0;
    int n = 0;
    if (ring.queued_deferred > 0 || with_sent)
        for (int i = 1; i < PCALL_SLOTS; i++) {
            int st = ring.slots[i].state;
            if (st == PCALL_DEFERRED || (with_sent && st == PCALL_SENT))
                out[n++] = i;
        }
    vnx_mutex_unlock(&ring.table);
    return n;
}

int pcall_waiting(void)
{
    if (!ring.ready || vnx_mutex_lock(&ring.table) != 0)
        return 0;
    int n = (int)ring.overflow.size();
    vnx_mutex_unlock(&ring.table);
    return n;
}

void pcall_mark_sent(pcall_slot *s)
{
    if (!s || vnx_mutex_lock(&ring.table) != 0)
        return;
    if (s->state == PCALL_QUEUED || s->state == PCALL_DEFERRED) {
        leave_state(s->state);
        s->state = PCALL_SENT;
    }
    vnx_mutex_unlock(&ring.table);
}

void pcall_mark_deferred(pcall_slot *s, int64_t retry)
{
    if (!s || vnx_mutex_lock(&ring.table) != 0)
        return;
    if (s->state == PCALL_QUEUED) {
        ring.queued_new--;
        ring.queued_deferred++;
        s->state = PCALL_DEFERRED;
    }
    s->retry = retry;
    vnx_mutex_unlock(&ring.table);
}

int pcall_occupied(void)
{
    if (!ring.ready || vnx_mutex_lock(&ring.table) != 0)
        return 0;
    int n = ring.occupied;
    vnx_mutex_unlock(&ring.table);
    return n;
}

int pcall_queued(void)
{
    if (!ring.ready || vnx_mutex_lock(&ring.table) != 0)
        return 0;
    int n = ring.queued_new + ring.queued_deferred;
    vnx_mutex_unlock(&ring.table);
    return n;
}

uint64_t pcall_released(void)
{
    if (!ring.ready || vnx_mutex_lock(&ring.table) != 0)
        return 0;
    uint64_t n = ring.released;
    vnx_mutex_unlock(&ring.table);
    return n;
}

int pcall_queued_new(void)
{
    if (!ring.ready || vnx_mutex_lock(&ring.table) != 0)
        return 0;
    int n = ring.queued_new;
    vnx_mutex_unlock(&ring.table);
    return n;
}

void platform_lock(vnx_ctx *)
{
    vnx_mutex_lock(&platform_mutex);
    vnx_mutex_lock(&ring.table);
}

void platform_unlock(vnx_ctx *)
{
    vnx_mutex_unlock(&ring.table);
    vnx_mutex_unlock(&platform_mutex);
}

/* ---------------------------------------------------------------------
 * Recording outcomes on SCOs
 * ------------------------------------------------------------------- */

namespace {

// The main loop's reply receive: the reply of any call (VNX_TPGETANY)
// without waiting (VNX_TPNOBLOCK), restarted after a signal
// (VNX_TPSIGRSTRT), with the server bit 0x400000 the platform expects.
enum : long { REPLY_RECV_FLAGS = VNX_TPGETANY | VNX_TPNOBLOCK | VNX_TPSIGRSTRT | 0x400000 };
static_assert(REPLY_RECV_FLAGS == 0x400083, "the flags the platform's reply receive is given");

// The request buffer goes once: after a send it is freed and forgotten, so
// a later failure (a time-out after the send) cannot free it again.
void free_request_buffer(SCO *sco)
{
    if (sco && sco->request_buf) {
        tpfree(sco->request_buf);
        sco->request_buf = nullptr;
    }
}

// SCO goes on to the failure of its call, which it has recorded.
void resume_failed(SCO *sco)
{
    sco->state = ST_CallVnxService;
    sco->resume = ST_VnxFailure;
    free_request_buffer(sco);
    sco->event = EV_WAKEUP;
}

void record_failure(SCO *sco, int e, const char *detail, const char *ending)
{
    char message[513];
    snprintf(message, sizeof message, "Varnex error:%s%s", vnx_tperror_text(e), ending);
    char combined[513];
    const char *d = nullptr;
    if (detail && *detail) {
        // An initialised engine context shows the detail with the message;
        // otherwise it is a detail of its own.
        if (sco->soap && sco->soap->state == 1) {
            snprintf(combined, sizeof combined, "%s%s", message, detail);
            snprintf(message, sizeof message, "%.512s", combined);
        } else {
            snprintf(combined, sizeof combined, "%.512s", detail);
            d = combined;
        }
    }
    SCO_set_error(sco, VarnexError, e, message, d);
    resume_failed(sco);
}

} // namespace

void SCO_set_platform_error(int e, SCO *sco, const char *detail)
{
    if (sco)
        record_failure(sco, e, detail, ", ");
}

int SCO_set_platform_reply(int e, SCO *sco, char *data, long length)
{
    if (!sco)
        return 0;
    record_failure(sco, e, nullptr, ". ");
    if (data && length > 0) {
        sco->failed_reply_data = data;
        sco->failed_reply_len = length;
        return 1;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * The main loop
 * ------------------------------------------------------------------- */

namespace {

// Holds the platform lock for the scope (recursive: the drain may run
// inside the loop's receive).
class PlatformLock {
public:
    PlatformLock() { vnx_mutex_lock(&platform_mutex); }
    ~PlatformLock() { vnx_mutex_unlock(&platform_mutex); }
    PlatformLock(const PlatformLock &) = delete;
    PlatformLock &operator=(const PlatformLock &) = delete;
};

SCO *slot_sco(const pcall_slot *s)
{
    return s->kind == PCALL_SCO && s->object ? holder_get_sco(s->object) : nullptr;
}

// The SCOs whose calls ended in this pass, still locked by the loop; they
// go back to the InputQ together (requeue_flush).
std::vector<SCO_Holder *> ended_batch;   // platform thread only
std::vector<SCO_Holder *> ended_failed;

void requeue(SCO_Holder *h)
{
    ended_batch.push_back(h);
}

// The append unlocks each holder the loop held since it took the call.
void requeue_flush()
{
    if (ended_batch.empty())
        return;
    ended_failed.resize(ended_batch.size());
    int failed = storage_append_many(ended_batch.data(), (int)ended_batch.size(), ended_failed.data());
    for (int i = 0; i < failed; i++)
        SCO_fail_and_release(ended_failed[i]);
    ended_batch.clear();
}

// Ends slot S with platform error E: the client context goes first (it
// may read the SCO), then the owner learns the outcome, then the slot is
// free.
void end_failed(vnx_ctx *ctx, pcall_slot *s, int e, const char *detail, bool release_context)
{
    int index = s->index;
    if (release_context)
        client_ctx_release(ctx, index, s->object);
    if (s->kind == PCALL_SCO && s->object) {
        if (SCO *sco = slot_sco(s))
            SCO_set_platform_error(e, sco, detail);
        requeue(s->object);
    } else if (s->job) {
        s->job->error = e;
        s->job->status.store(-1);
    }
    pcall_release(index);
}

// Builds the platform message of slot S and sends it.  DRAIN: the drain's
// send (no monitoring, impersonation, REST, transaction or header work).
void send_call(vnx_ctx *ctx, pcall_slot *s, bool drain)
{
    bool of_sco = s->kind == PCALL_SCO;
    SCO *sco = slot_sco(s);
    if (of_sco && !sco) {
        pcall_release(s->index);
        return;
    }
    char *buf = of_sco ? sco->request_buf : s->job->request;
    const char *svc = of_sco ? sco->service_name : s->job->service;
    vnx_msg *msg = buf ? vnx_buf_msg(buf) : nullptr;
    vnx_msg *made = nullptr;
    if (!msg && !drain && of_sco && sco->rest) {
        made = vnx_msg_new();
        if (!made) {
            vnx_catlog(VNX_SET_DROSK, 77);
            end_failed(ctx, s, VNX_TPESYSTEM, nullptr, true);
            return;
        }
        made->nodata = 1;
        msg = made;
    }
    if (!msg) {
        vnx_catlog(VNX_SET_DROSK, 11);
        end_failed(ctx, s, VNX_TPESYSTEM, "Invalid Varnex typed buffer", true);
        client_ctx_free_buffers(ctx);
        return;
    }
    if (!drain && of_sco && sco->direction == SCO_DIR_INBOUND)
        monitor_request_point(ctx, s->object, msg);
    // The call ends as a system error (VNX_TPESYSTEM).
    auto fail_call = [&](const char *detail) {
        end_failed(ctx, s, VNX_TPESYSTEM, detail, true);
        vnx_msg_free(made);
    };
    if (!drain && of_sco && srv_security_level == 2 && impersonate_http_user(ctx, sco) != 0) {
        vnx_catlog(VNX_SET_DROSK, 53, sco->user_name);
        fail_call(nullptr);
        return;
    }
    if (!made) {
        msg->datalen = of_sco ? (long)sco->request_len : s->job->request_len;
        msg->len_from_buf = msg->datalen <= 0;
        msg->nodata = 0;
    }
    if (!drain && of_sco) {
        if (sco->rest && transactions_ops.wstx_rest_enlist(s->object) != 0) {
            vnx_userlog("ERROR: Marvo transaction error");
            fail_call(nullptr);
            return;
        }
        if (!sco->tx_context) {
            vnx_msg_clear_tran(msg);
            transactions_ops.wstx_platform_sync(ctx);
        } else {
            memcpy(msg->tranpart, sco->xid, sizeof sco->xid);
            msg->has_tran = 1;
        }
        copy_ecid_to_message(ctx, s->object, msg);
        copy_http_headers_to_message(ctx, s->object, msg);
        copy_request_line_to_message(ctx, s->object, msg);
        if (drosk_trace_level_raw() >= 100)
            drosk_trace_catalog(100, 1626, svc ? svc : "", holder_index(s->object));
    }
    int rc, err;
    long per_call_timeout;
    bool lost_identity = false;
    {
        PlatformLock lock;
        rc = vnx_msg_send_request(ctx, svc ? svc : "", msg, 3);
        err = vnx_tperrno;
        per_call_timeout = vnx_call_timeout();
        // The thread must not keep the web user's identity for its next
        // calls; a send that went out is settled by its reply, whatever
        // happens to the identity here.
        if (!drain && of_sco && srv_security_level == 2 && apply_server_security(ctx) != 0)
            lost_identity = true;
    }
    if (lost_identity) {
        vnx_catlog(VNX_SET_DROSK, 1902);
        run_flags_set(RUN_STOP);
    }
    int64_t now = cached_seconds();
    if (rc == 0) {
        if (per_call_timeout > 0)
            s->deadline = now + per_call_timeout;
        if (of_sco) {
            sco->state = ST_CallVnxService;
            sco->resume = ST_WaitReply;
            free_request_buffer(sco);
        }
        pcall_mark_sent(s);
    } else if (err == VNX_TPEBLOCK) {
        const vnx_domain_params *dp = vnx_domain_params_get();
        pcall_mark_deferred(s, now + (dp ? dp->scan_unit : 1));
    } else {
        if (of_sco && sco->direction == SCO_DIR_INBOUND) {
            vnx_tperrno = err;
            monitor_request_in(ctx, s->object, msg);
        }
        vnx_callstate_reset();
        vnx_catlog(VNX_SET_DROSK, 12, svc ? svc : "");
        vnx_catlog(VNX_SET_DROSK, 13, vnx_tperror_text(err));
        end_failed(ctx, s, err, nullptr, true);
    }
    vnx_msg_free(made);
}

// Takes up the new slot S (state 2): the loop now owns its SCO.
void start_call(vnx_ctx *ctx, pcall_slot *s, bool drain)
{
    int index = s->index;
    if (s->kind == PCALL_SCO) {
        holder_lock(s->object);
        SCO *sco = slot_sco(s);
        if (!sco) {
            holder_unlock(s->object);
            pcall_release(index);
            return;
        }
        if (sco->direction == SCO_DIR_OUTBOUND) {
            drosk_snd_rply(ctx, s);
            pcall_release(index);
            return;
        }
    }
    // The user of an access-manager token is asked for before the client
    // context is chosen, so that the call goes out under that user's name;
    // a token nobody holds calls nobody.
    SCO *sco = slot_sco(s);
    if (!drain && sco && srv_security_level == 2 && resolve_token_user(ctx, sco) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1019);
        SCO_set_unauthorized(sco, 1019);
        resume_failed(sco);
        requeue(s->object);
        pcall_release(index);
        return;
    }
    if (client_ctx_prepare(ctx, index, s->object) != 0) {
        end_failed(ctx, s, VNX_TPESYSTEM, nullptr, false);
        return;
    }
    send_call(ctx, s, drain);
}

// A sent or deferred slot: its time-out, or a deferred call offered again.
void revisit(vnx_ctx *ctx, pcall_slot *s, bool drain, int64_t now)
{
    if ((s->state == PCALL_SENT || s->state == PCALL_DEFERRED) && now > s->deadline) {
        end_failed(ctx, s, VNX_TPETIME, nullptr, true);
        return;
    }
    if (s->state != PCALL_DEFERRED)
        return;
    if (client_ctx_switch(client_ctx_id(s->index)) != 0) {
        vnx_catlog(VNX_SET_DROSK, 10);
        end_failed(ctx, s, VNX_TPESYSTEM, nullptr, true);
        return;
    }
    send_call(ctx, s, drain);
}

int64_t last_scan_second = 0; // platform thread only
bool reply_since_offer = false; // platform thread only

// A pass's turn of the ring: every new call is sent; deferred calls are
// offered again, and the deadlines of the calls in flight are checked once
// the cached clock's second has moved on.  True when there was something to do.
bool ring_part(vnx_ctx *ctx, bool drain)
{
    static int taken[PCALL_SLOTS];
    bool busy = false;
    int n;
    while ((n = pcall_take_fresh(taken, PCALL_SLOTS)) > 0) {
        busy = true;
        // The calls of a batch to one server leave in one write.
        vnx_bus_send_hold(1);
        for (int k = 0; k < n; k++) {
            pcall_slot *s = &ring.slots[taken[k]];
            if (s->state == PCALL_QUEUED)
                start_call(ctx, s, drain);
        }
        PlatformLock lock;
        vnx_bus_send_flush();
    }
    // A deferred call is offered again once its server may have room: a
    // reply came since the last offer, or the clock moved on.
    int64_t now = cached_seconds();
    bool scan = now != last_scan_second;
    if (!scan && !reply_since_offer)
        return busy;
    reply_since_offer = false;
    n = pcall_collect(taken, scan);
    if (scan)
        last_scan_second = now;
    for (int k = 0; k < n; k++) {
        pcall_slot *s = &ring.slots[taken[k]];
        revisit(ctx, s, drain, now);
        busy = busy || s->state != PCALL_DEFERRED;
    }
    return busy;
}

// The user-log lines of a failed reply receive, by its platform error.
void log_reply_error(int e, bool has_data)
{
    switch (e) {
    case VNX_TPEBLOCK:  // no reply yet
    case VNX_TPESYSTEM: // the context-switch hook refused the call's context
        return;
    case VNX_TPEOS:
        vnx_catlog(VNX_SET_DROSK, 23);
        return;
    case VNX_TPEPERM:
        vnx_catlog(VNX_SET_DROSK, 54);
        return;
    case VNX_TPESVCERR:
        vnx_catlog(VNX_SET_DROSK, 22);
        return;
    case VNX_TPESVCFAIL:
        if (!has_data)
            vnx_catlog(VNX_SET_DROSK, 24);
        vnx_catlog(VNX_SET_DROSK, 21);
        return;
    default:
        vnx_catlog(VNX_SET_DROSK, 14);
        vnx_catlog(VNX_SET_DROSK, 13, vnx_tperror_text(e));
        return;
    }
}

// The detail the drain gives a failed service's reply.
void drain_detail(const vnx_msg *rm, char *out, size_t size)
{
    int n = snprintf(out, size, "tpurcode = %ld,", (long)rm->hdr.urcode);
    if (n < 0 || (size_t)n >= size)
        return;
    if (rm->buf && !rm->nodata && vnx_buf_type(rm->buf) == VNX_BT_STRING) {
        int64_t cap = tptypes(rm->buf, nullptr, nullptr);
        size_t text = cap > 0 ? strnlen(rm->buf, (size_t)cap) : 0;
        snprintf(out + n, size - (size_t)n, "Application error message: %.*s", (int)text, rm->buf);
    }
}

// A reply arrived for slot S (the slot whose client context the platform
// switched to).  RM is consumed.
void handle_reply(vnx_ctx *ctx, vnx_msg *rm, bool drain)
{
    reply_since_offer = true;
    int index = client_ctx_current_slot();
    pcall_slot *s = index > 0 && ring.slots[index].state != PCALL_FREE ? &ring.slots[index] : nullptr;
    bool of_sco = s && s->kind == PCALL_SCO;
    SCO *sco = of_sco ? slot_sco(s) : nullptr;
    char xids[64];
    if (of_sco)
        vnx_xid_save(xids);
    if (sco)
        sco->user_rc = rm->hdr.urcode;
    int e = rm->hdr.error;
    bool has_data = rm->buf && !rm->nodata;
    if (e != 0) {
        log_reply_error(e, has_data);
        if (!s) {
            vnx_msg_free(rm);
        } else if (!of_sco) {
            client_ctx_release(ctx, index, nullptr);
            s->job->error = e;
            s->job->status.store(-1);
            pcall_release(index);
            vnx_msg_free(rm);
        } else {
            if (e != VNX_TPEBLOCK)
                vnx_callstate_reset();
            bool kept = false;
            if (sco && e != VNX_TPESVCFAIL) {
                SCO_set_platform_error(e, sco, nullptr);
            } else if (sco && drain) {
                char detail[513];
                drain_detail(rm, detail, sizeof detail);
                SCO_set_platform_error(e, sco, detail);
            } else if (sco) {
                if (sco->direction == SCO_DIR_INBOUND)
                    monitor_request_reply(ctx, s->object, rm);
                kept = SCO_set_platform_reply(e, sco, has_data ? rm->buf : nullptr, has_data ? rm->datalen : 0) == 1;
            }
            SCO_Holder *h = s->object;
            client_ctx_release(ctx, index, h);
            requeue(h);
            pcall_release(index);
            if (!kept)
                vnx_msg_free(rm); // else the SCO's failed-reply data keep the message
        }
    } else {
        if (!rm->buf)
            vnx_catlog(VNX_SET_DROSK, 24);
        if (!s) {
            vnx_msg_free(rm);
        } else {
            SCO_Holder *h = s->object;
            client_ctx_release(ctx, index, h);
            if (!of_sco) {
                s->job->reply = has_data ? rm->buf : nullptr;
                s->job->reply_len = has_data ? (int32_t)rm->datalen : rm->hdr.urcode;
                if (!has_data)
                    vnx_msg_free(rm);
                s->job->status.store(1);
                pcall_release(index);
            } else if (!sco) {
                vnx_msg_free(rm);
                pcall_release(index);
            } else {
                if (!drain && sco->direction == SCO_DIR_INBOUND)
                    monitor_request_reply(ctx, h, rm);
                if (has_data) {
                    long len = rm->datalen;
                    if (!drain && vnx_buf_type(rm->buf) == VNX_BT_XML) {
                        // An XML reply ends at its first NUL.
                        long text = (long)strnlen(rm->buf, (size_t)len);
                        if (text < len)
                            len = text + 1;
                    }
                    sco->reply_data = rm->buf;
                    sco->reply_len = len;
                } else {
                    sco->reply_data = nullptr;
                    sco->reply_len = 0;
                    vnx_msg_free(rm);
                }
                free_request_buffer(sco);
                sco->state = ST_CallVnxService;
                sco->resume = ST_GotReply;
                sco->event = EV_WAKEUP;
                if (drosk_trace_level_raw() >= 100)
                    drosk_trace_catalog(100, 1627, holder_index(h));
                requeue(h);
                pcall_release(index);
            }
        }
    }
    if (of_sco)
        vnx_xid_restore(xids);
}

// A failed reply receive that names a slot: its owner is finished before
// the slot goes, so no SCO stays parked and no job waits for ever.
void failed_receive_owner(vnx_ctx *ctx, int err)
{
    int index = client_ctx_current_slot();
    if (index <= 0 || ring.slots[index].state == PCALL_FREE)
        return;
    end_failed(ctx, &ring.slots[index], err ? err : VNX_TPESYSTEM, nullptr, true);
}

// The message of a receive that found no reply, for the next receive:
// the receives of a pass end with one.  Platform thread only.
vnx_msg *spare_reply_msg = nullptr;

void free_spare_reply_msg()
{
    vnx_msg_free(spare_reply_msg);
    spare_reply_msg = nullptr;
}

// One reply receive.  -1 when the loop must end (catalog 1); 1 when a
// reply was handled; 0 when none was there (or the receive failed).
int receive_reply(vnx_ctx *ctx, bool drain)
{
    vnx_msg *rm = spare_reply_msg ? spare_reply_msg : vnx_msg_alloc(ctx, "rpcrqst", 100);
    spare_reply_msg = nullptr;
    if (!rm) {
        vnx_catlog(VNX_SET_DROSK, 1);
        return -1;
    }
    int rc, err;
    {
        PlatformLock lock;
        vnx_ctxswitch_hook_set(client_ctx_switch);
        int tx = transactions_ops.wstx_enabled() ? transactions_ops.wstx_platform_lock(ctx) : 0;
        rc = vnx_msg_recv_reply(ctx, rm, REPLY_RECV_FLAGS);
        err = vnx_tperrno;
        if (tx == 1)
            transactions_ops.wstx_platform_unlock(ctx);
    }
    if (rc == 0) {
        handle_reply(ctx, rm, drain);
        return 1;
    }
    if (err == VNX_TPEOS) {
        vnx_catlog(VNX_SET_DROSK, 14);
        vnx_catlog(VNX_SET_DROSK, 13, vnx_tperror_text(err));
        run_flags_set(RUN_STOP);
    }
    failed_receive_owner(ctx, err);
    if (err == VNX_TPEBLOCK)
        spare_reply_msg = rm; // nothing was received into it
    else
        vnx_msg_free(rm);
    return 0;
}

// Every reply that is ready.  -1 when the loop must end; else whether a
// reply came.
int receive_replies(vnx_ctx *ctx, bool drain)
{
    bool any = false;
    for (;;) {
        int r = receive_reply(ctx, drain);
        if (r < 0)
            return -1;
        if (r == 0)
            return any ? 1 : 0;
        any = true;
        if (client_ctx_switch(client_ctx_id(0)) != 0) {
            run_flags_set(RUN_STOP);
            return 1;
        }
    }
}

// What the descriptors of the platform thread say.
struct Readiness {
    bool requests = true; // the request queue may hold something
    bool replies = true;  // a reply may be ready
    bool waited = false;  // the whole time passed with nothing
};

// Looks at everything the platform thread serves, waiting up to TIMEOUT
// ms (0: not at all) for a submission, a reply or a platform request.
// Before it waits, the SCOs of the pass go back to the workers.
Readiness wait_for_work(int timeout_ms)
{
    Readiness r;
    static int bus_fd = -1, rq_fd = -1;
    if (bus_fd < 0)
        bus_fd = vnx_bus_fd();
    if (rq_fd < 0)
        rq_fd = vnx_rq_fd();
    if (bus_fd < 0 || rq_fd < 0) {
        // Without a descriptor to wait on the receives are tried every pass.
        if (timeout_ms > 0 && ring.fresh_count.load() == 0)
            vnx_sleep_ms(1);
        return r;
    }
    pollfd fds[3] = {{ring.wake_fd, POLLIN, 0}, {bus_fd, POLLIN, 0}, {rq_fd, POLLIN, 0}};
    if (timeout_ms > 0) {
        requeue_flush();
        ring.loop_parked.store(true);
        if (ring.fresh_count.load() > 0)
            timeout_ms = 0;
    }
    int n = poll(fds, 3, timeout_ms);
    if (timeout_ms > 0)
        ring.loop_parked.store(false);
    if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t v;
        (void)!read(ring.wake_fd, &v, sizeof v);
    }
    r.replies = n > 0 && fds[1].revents != 0;
    r.requests = n > 0 && fds[2].revents != 0;
    r.waited = n == 0 && timeout_ms > 0;
    return r;
}

void dispatch_request(vnx_ctx *ctx, vnx_msg *msg)
{
    const char *name = msg->hdr.svcname;
    if (is_mib_service(name)) {
        vnx_service_dispatch(ctx, msg);
    } else if (strcmp(name, "..TMS") == 0 || strcmp(name, "TMS") == 0) {
        if (transactions_ops.wstx_enabled()) {
            vnx_yield();
            transactions_ops.wstx_tms_dispatch(ctx, msg);
        } else {
            vnx_userlog("Error: TMS event received but transaction is not supported, event will be ignored!(%s)",
                        srv_instance_id);
        }
    } else if (dispatch_outbound_request(ctx, msg) == -1) {
        send_failure_reply(ctx, msg);
        account_failed_request(name);
    }
    vnx_callstate_reset();
}

// The clock moves on; client contexts parked too long are logged off.
void refresh_clock(vnx_ctx *ctx)
{
    cached_clock_refresh();
    client_ctx_park_sweep(ctx, cached_seconds());
}

bool more_requests = false; // platform thread only

// A pass's turn of the platform: a platform request and every reply that
// is ready, each looked for when the descriptors (READY) say so.  -1 ends
// the loop; 1 when there was something to do; 2 when another thread has
// the platform.
int platform_part(vnx_ctx *ctx, vnx_msg **request, const Readiness &ready)
{
    if (vnx_mutex_trylock(&platform_mutex) != 0)
        return 2; // another thread has the platform: the pass ends
    vnx_svcctx *svc = vnx_service_ctx();
    if (svc->periodic)
        svc->periodic((long)cached_seconds(), admin_ops.wsmib_stats_delta);
    if (client_ctx_switch(client_ctx_id(0)) != 0) {
        vnx_mutex_unlock(&platform_mutex);
        run_flags_set(RUN_STOP);
        return 0;
    }
    bool busy = false;
    int r = -1;
    if (ready.requests) {
        vnx_ctxswitch_hook_set(nullptr);
        requeue_flush();
        r = receive_platform_request(ctx, request, 3, 0);
    }
    vnx_mutex_unlock(&platform_mutex);
    more_requests = r >= 0;
    if (r >= 0) {
        busy = true;
        dispatch_request(ctx, *request);
    } else if (ready.requests && (r == -2 || vnx_server_context()->end_mark)) {
        run_flags_set(RUN_STOP);
    }
    int got = ready.replies ? receive_replies(ctx, false) : 0;
    if (got < 0)
        return -1;
    return busy || got ? 1 : 0;
}

} // namespace

void server_main_loop(vnx_ctx *ctx, long)
{
    vnx_server_ctx *sc = vnx_server_context();
    sc->own_loop = 1;
    vnx_tm_sync();
    cached_clock_refresh();
    vnx_msg *request = nullptr;
    for (int pass = 0;; pass = (pass + 1) % 101) {
        if (pass == 100)
            refresh_clock(ctx);
        uint32_t f = run_flags_get();
        if (f & RUN_NET_ENDED)
            break;
        if (f & RUN_STOP) {
            // Nothing more to do but wait for the network thread's end; no
            // worker may wait on the ring meanwhile, or the network thread
            // could never stop the workers.
            requeue_flush();
            pcall_refuse_new();
            vnx_sleep_ms(10);
            continue;
        }
        if (sc->rqid == sc->detached_qid) {
            vnx_catlog(VNX_SET_DROSK, 7);
            break;
        }
        bool busy = ring_part(ctx, false);
        // Parked until a submission, a reply or a platform request wakes the
        // thread; a platform request that came in the last pass may have
        // others behind it that the queue's descriptor does not show (they
        // were read with it), so the thread then looks again at once.
        // Looking again for a while after work instead of parking costs more
        // processor time than the wake-ups it saves.
        int timeout = busy || more_requests ? 0 : 20;
        Readiness ready = wait_for_work(timeout);
        // A receive also notices what no descriptor shows (a signal, the end
        // of the queue, messages read already): it is made after a request
        // came, after a quiet wait and every 101st pass.
        if (pass == 100 || ready.waited || more_requests)
            ready.requests = true;
        int p = platform_part(ctx, &request, ready);
        if (p < 0)
            break;
        requeue_flush();
        if (p == 2)
            vnx_sleep_ms(1); // wait for the other thread to let the platform go
        else if (ready.waited)
            refresh_clock(ctx);
    }
    requeue_flush();
    free_spare_reply_msg();
    vnx_ctxswitch_hook_set(nullptr);
    vnx_msg_free(request);
}

void server_drain(vnx_ctx *ctx)
{
    cached_clock_refresh();
    while (pcall_occupied() != 0) {
        bool busy = ring_part(ctx, true);
        if (client_ctx_switch(client_ctx_id(0)) == 0) {
            int got = receive_replies(ctx, true);
            if (got < 0)
                break;
            busy = busy || got;
        } else {
            run_flags_set(RUN_STOP);
        }
        requeue_flush();
        if (!busy)
            vnx_sleep_ms(5);
        cached_clock_refresh();
    }
    requeue_flush();
    free_spare_reply_msg();
}
