/*
 * workers.cpp - the worker pool (see workers.h).
 *
 * The pool state lives in one struct owned by this module.  Slots are
 * allocated once; a slot is free (its index on the free-slot stack) or
 * started.  A started slot's thread is joined by the network thread: by the
 * tick once the worker retired (its stop mark), by worker_pool_stop for
 * every started slot.  Each worker sets `ended` as its last act, which lets
 * the stop bound its wait without giving up on the join: teardown frees the
 * InputQ and the pools only after every worker is joined.
 */
#include "workers.h"

#include <atomic>
#include <cstring>
#include <new>

#include "FSM.h"
#include "sco.h"
#include "transport_ops.h"
#include "vnxserver.h"

namespace {

struct worker_slot {
    vnx_thread_t thread;
    int32_t index;
    std::atomic<int32_t> stop{0};   // set by the worker itself when it retires
    SCO_Holder *first = nullptr;    // the holder the worker starts with
    int32_t empty_takes = 0;
    std::atomic<int32_t> ended{0};  // the thread has left its routine
    std::atomic<bool> started{false}; // written by the spawning and joining threads
};

struct WorkerPool {
    int size = 0;
    worker_slot *slots = nullptr;
    idstack free_slots{};
    std::atomic<int> running{0};
    std::atomic<int> stop{0};
    std::atomic<int> too_many{0};
    bool clock_started = false;
    ws_time last_line{};
    std::atomic<int> retire_after{2000};
};

WorkerPool pool;

// What the worker does with its holder after the steps: release it, queue
// it again, or only unlock it (it waits for the platform or a wake-up).
void after_steps(SCO_Holder *holder, SCO *sco, int r)
{
    switch (r) {
    case FSM_ENDED:
        SCO_cleanup(sco); // nothing of the request outlives it, whatever state ended it
        SCO_storage->holder_release(holder);
        holder_unlock(holder);
        return;
    case FSM_SLEEP: {
        // A step that waits for its connection: the SCO waits in the
        // network thread's watch, not on the InputQ and not in a worker.
        const int wait = sco->net_wait;
        sco->net_wait = 0;
        if (wait && transport_ops.net_watch_park(holder, wait, sco->net_deadline_ms) == 0)
            return;
        const int phase = FSM_state_phase(sco->state);
        if (phase == FSM_PHASE_PLATFORM) {
            holder_unlock(holder); // in the pending platform-call ring
            return;
        }
        int rc = phase == FSM_PHASE_INPUT ? SCO_storage->append_1(holder)
                                          : SCO_storage->append_2(holder);
        if (rc != 0)
            SCO_fail_and_release(holder);
        return;
    }
    case FSM_HIBERNATE:
        holder_unlock(holder);
        return;
    default:
        holder_unlock(holder);
        vnx_catlog(VNX_SET_DROSK, 167, "Main State Chart");
        return;
    }
}

void run_holder(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    sco->event = EV_WAKEUP;
    int r;
    while ((r = FSM(holder)) == FSM_STEP) {
    }
    after_steps(holder, sco, r);
}

void *worker_thread(void *arg)
{
    auto *slot = static_cast<worker_slot *>(arg);
    SCO_Holder *holder = slot->first;
    slot->first = nullptr;
    slot->empty_takes = 0;
    if (holder)
        holder_lock(holder);
    // The worker alternates between the storage's two take-from-head
    // operations (both take the InputQ's head).
    bool take_first_op = true;
    while (!pool.stop.load()) {
        if (slot->stop.load())
            break;
        if (holder && holder_get_sco(holder)) {
            slot->empty_takes = 0;
            run_holder(holder);
        } else if (holder) {
            holder_unlock(holder); // a holder without SCO: nothing to run
        } else if (slot->index != 0) {
            int before = slot->empty_takes++;
            if (before > pool.retire_after.load() && pool.too_many.load()) {
                slot->stop.store(1);
                break;
            }
        }
        holder = take_first_op ? SCO_storage->take_head_1() : SCO_storage->take_head_2();
        take_first_op = !take_first_op;
    }
    // A holder taken just before the stop mark goes back to the queue, so it
    // is neither lost nor left locked.
    if (holder && holder_get_sco(holder)) {
        if (SCO_storage->push_head_1(holder) != 0)
            SCO_fail_and_release(holder);
    } else if (holder) {
        holder_unlock(holder);
    }
    slot->ended.store(1);
    return nullptr;
}

void join_slot(worker_slot *s)
{
    vnx_thread_join(s->thread, nullptr);
    s->started = false;
    s->stop.store(0);
    s->ended.store(0);
    pool.running.fetch_sub(1);
    idstack_push(&pool.free_slots, s->index);
}

void join_retired()
{
    for (int i = 0; i < pool.size; i++) {
        worker_slot *s = &pool.slots[i];
        if (s->started && s->stop.load())
            join_slot(s);
    }
}

} // namespace

int worker_pool_init(void)
{
    int size = srv_instance ? srv_instance->workers : 0;
    if (size < 1) {
        // A pool without workers would accept every request and answer none.
        vnx_catlog(VNX_SET_DROSK, 166, size);
        return WORKER_POOL_NO_WORKERS;
    }
    if (pool.slots)
        return 0;
    pool.slots = new (std::nothrow) worker_slot[size];
    if (!pool.slots) {
        vnx_catlog(VNX_SET_DROSK, 165);
        return WORKER_POOL_NO_SLOTS;
    }
    if (idstack_init(&pool.free_slots, size) != 0) {
        delete[] pool.slots;
        pool.slots = nullptr;
        return WORKER_POOL_NO_STACK;
    }
    pool.size = size;
    pool.stop.store(0);
    pool.too_many.store(0);
    pool.running.store(0);
    pool.clock_started = false;
    for (int i = size - 1; i >= 0; i--) {
        pool.slots[i].index = i;
        idstack_push(&pool.free_slots, i);
    }
    return 0;
}

int worker_spawn_allowed(void)
{
    int running = pool.running.load();
    return (running == 0 || storage_in_use() > running / 2) ? 1 : 0;
}

int worker_spawn(SCO_Holder *holder)
{
    // A full pool (the busy gateway's case) is told without a lock.
    if (!pool.slots || pool.stop.load() || pool.running.load() >= pool.size || !worker_spawn_allowed())
        return -1;
    int i = idstack_pop(&pool.free_slots);
    if (i < 0)
        return -1;
    if (i >= pool.size) {
        idstack_push(&pool.free_slots, i);
        return -1;
    }
    worker_slot *s = &pool.slots[i];
    s->first = holder;
    s->stop.store(0);
    s->ended.store(0);
    pool.running.fetch_add(1);
    if (vnx_thread_create(&s->thread, worker_thread, s) != 0) {
        // The caller keeps the holder and queues it; the slot is free again.
        s->first = nullptr;
        pool.running.fetch_sub(1);
        idstack_push(&pool.free_slots, i);
        vnx_catlog(VNX_SET_DROSK, 168);
        return -1;
    }
    s->started = true;
    return 0;
}

void worker_stat_line(void)
{
    ws_time now;
    cached_clock(&now);
    if (!pool.clock_started) {
        pool.last_line = now;
        pool.clock_started = true;
    }
    if (fsm_stat_interval_ms > 0 && time_diff_ms(&now, &pool.last_line) > fsm_stat_interval_ms) {
        pool.last_line = now;
        vnx_userlog("Processing Thread Number is %d, FSM Queue has %d item", pool.running.load(),
                    storage_in_use());
    }
}

int worker_pool_tick(void)
{
    if (!pool.slots)
        return 0;
    worker_stat_line();
    pool.too_many.store(pool.running.load() > 2 * storage_in_use() ? 1 : 0);
    join_retired();
    return 0;
}

int worker_pool_stop(void)
{
    if (!pool.slots)
        return 0;
    pool.stop.store(1);
    storage_wake_takers();
    // A worker leaves within one take (at most 3 s) unless a step holds it.
    int busy = 0;
    for (int round = 0; round < 50; round++) {
        busy = 0;
        for (int i = 0; i < pool.size; i++)
            if (pool.slots[i].started && !pool.slots[i].ended.load())
                busy++;
        if (busy == 0)
            break;
        storage_wake_takers();
        vnx_sleep_ms(100);
    }
    if (busy > 0)
        vnx_catlog(VNX_SET_DROSK, 169, busy);
    for (int i = 0; i < pool.size; i++)
        if (pool.slots[i].started)
            join_slot(&pool.slots[i]);
    return busy > 0 ? -1 : 0;
}

void worker_pool_destroy(void)
{
    if (!pool.slots)
        return;
    worker_pool_stop();
    idstack_destroy(&pool.free_slots);
    delete[] pool.slots;
    pool.slots = nullptr;
    pool.size = 0;
    pool.stop.store(0);
}

int worker_count(void)
{
    return pool.running.load();
}

int worker_slot_running(int index)
{
    if (!pool.slots || index < 0 || index >= pool.size)
        return 0;
    const worker_slot &s = pool.slots[index];
    return s.started && !s.ended.load() ? 1 : 0;
}

void worker_pool_set_retire_after(int empty_takes)
{
    pool.retire_after.store(empty_takes);
}
