/*
 * scostore.cpp - the SCO Holders, the SCO storage operations and the InputQ
 * (see scostore.h for the ownership rules and the lock order).
 *
 * The holders are one static array; an SCO is never allocated on the heap.
 * Free holders are kept as indexes on a LIFO stack, so a released holder is
 * the next one handed out.  A holder goes on the InputQ through the node
 * it carries, which is free whenever the holder is not queued.
 * SCO_storage_init runs at start-up on the platform thread, before any other
 * thread exists; SCO_storage_destroy runs after every worker was joined.
 */
#include "scostore.h"

#include <cstring>
#include <ctime>
#include <new>

#include "FSM.h"

SCOStorage *SCO_storage = nullptr;

namespace {

SCO_Holder holders[SCO_HOLDERS + 1]; // index 0 is never used
bool holders_ready = false;          // holder mutexes exist (start-up thread only)
idstack free_ids;
InputQ *input_q = nullptr;
std::atomic<long> take_wait_ms{3000};
// How long a taker looks for a node before it parks (spin_for_node): the
// look shortens while it keeps finding nothing and lengthens while it
// catches nodes or a node came soon after a look ran out, between these
// bounds (next_spin_us, spin_us_after_park).
constexpr int32_t TAKE_SPIN_MIN_US = 10;
constexpr int32_t TAKE_SPIN_MAX_US = 200;

void holder_setup(int i)
{
    SCO_Holder *h = &holders[i];
    h->sco.store(nullptr);
    memset(static_cast<void *>(&h->area), 0, sizeof h->area);
    vnx_mutex_init(nullptr, &h->mutex);
    h->index = i;
    h->queued = 0;
    h->node = queue_node{nullptr, nullptr, h};
}

void holders_teardown()
{
    if (!holders_ready)
        return;
    for (int i = 1; i <= SCO_HOLDERS; i++)
        vnx_mutex_destroy(&holders[i].mutex);
    holders_ready = false;
}

// Creates the free-index stack and every holder; the indexes go on in
// ascending order, so the first allocation gets the highest.
int holders_setup()
{
    if (idstack_init(&free_ids, SCO_IDSTACK_CAPACITY) != 0)
        return -1;
    for (int i = 1; i <= SCO_HOLDERS; i++) {
        holder_setup(i);
        idstack_push(&free_ids, i);
    }
    holders_ready = true;
    return 0;
}

void unlink_all(InputQ *q)
{
    while (remove_list_head(&q->head, &q->tail)) {
    }
    __atomic_store_n(&q->count, 0, __ATOMIC_RELAXED);
}

// The takers to wake for ADDED new nodes: those that wait and have not
// been woken already, the last to wait first; they leave the idle list.
// Called with the queue mutex held; OUT takes up to 64.
int wakes_for(InputQ *q, int added, queue_waiter **out)
{
    if (added > 0 && q->spinner == QUEUE_SPIN_LOOKING) {
        q->spinner = QUEUE_SPIN_COUNTED; // it takes the first node itself
        added--;
    }
    int n = 0;
    while (n < added && n < 64 && q->idle) {
        queue_waiter *w = q->idle;
        q->idle = w->next;
        w->next = nullptr;
        w->woken = 1;
        out[n++] = w;
    }
    return n;
}

// Wakes the N takers of W, after the queue mutex was let go, so that a
// woken taker does not wake into a held mutex.  A record stays the
// queue's until the queue is freed: one whose taker gave up waiting in the
// meantime may serve another taker now, who then wakes once for nothing
// and takes what is there.
void wake(queue_waiter **w, int n)
{
    for (int i = 0; i < n; i++)
        vnx_cond_signal(&w[i]->cond);
}

// A waiter record for the calling taker, or null.  Queue mutex held.
queue_waiter *waiter_take(InputQ *q)
{
    queue_waiter *w = q->spare;
    if (w) {
        q->spare = w->next;
    } else {
        w = new (std::nothrow) queue_waiter();
        if (w && vnx_cond_init(&w->cond) != 0) {
            delete w;
            w = nullptr;
        }
    }
    if (w) {
        w->next = nullptr;
        w->woken = 0;
    }
    return w;
}

// Takes W off the idle list if it is still there and keeps it for the
// next taker.  Queue mutex held.
void waiter_give_back(InputQ *q, queue_waiter *w)
{
    if (!w->woken) {
        for (queue_waiter **p = &q->idle; *p; p = &(*p)->next) {
            if (*p == w) {
                *p = w->next;
                break;
            }
        }
    }
    w->next = q->spare;
    q->spare = w;
}

void free_waiters(queue_waiter *w)
{
    while (w) {
        queue_waiter *next = w->next;
        vnx_cond_destroy(&w->cond);
        delete w;
        w = next;
    }
}

bool may_queue(SCO_Holder *h)
{
    if (h->queued) {
        // A holder is on the queue at most once: two wake-ups of one SCO must
        // not let two workers run it, nor leave a queued holder locked.
        vnx_catlog(VNX_SET_DROSK, 173, h->index);
        return false;
    }
    return true;
}

int queue_link(InputQ *q, SCO_Holder *h, bool at_head)
{
    if (!q || !h || !may_queue(h))
        return -1;
    queue_node *n = &h->node;
    *n = queue_node{nullptr, nullptr, h};
    vnx_mutex_lock(&q->mutex);
    if (at_head)
        prepend_to_list(&q->head, &q->tail, n);
    else
        append_to_list(&q->head, &q->tail, n);
    __atomic_add_fetch(&q->count, 1, __ATOMIC_RELEASE);
    h->queued = 1;
    holder_unlock(h);
    queue_waiter *woken[1];
    int w = wakes_for(q, 1, woken);
    vnx_mutex_unlock(&q->mutex);
    wake(woken, w);
    return 0;
}

int queue_link_many(InputQ *q, SCO_Holder **hs, int count, SCO_Holder **failed)
{
    int nfailed = 0;
    queue_node *nodes[64];
    for (int done = 0; done < count;) {
        int k = 0;
        for (; done < count && k < 64; done++) {
            SCO_Holder *h = hs[done];
            if (!q || !h || !may_queue(h)) {
                failed[nfailed++] = h;
                continue;
            }
            h->queued = 1; // a second entry of it in the batch is refused
            queue_node *n = &h->node;
            *n = queue_node{nullptr, nullptr, h};
            nodes[k++] = n;
        }
        if (k == 0)
            continue;
        vnx_mutex_lock(&q->mutex);
        for (int i = 0; i < k; i++) {
            append_to_list(&q->head, &q->tail, nodes[i]);
            holder_unlock(nodes[i]->holder);
        }
        __atomic_add_fetch(&q->count, k, __ATOMIC_RELEASE);
        queue_waiter *woken[64];
        int w = wakes_for(q, k, woken);
        vnx_mutex_unlock(&q->mutex);
        wake(woken, w);
    }
    return nfailed;
}

int64_t monotonic_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One taker at a time looks for a node for up to LIMIT_US before it
// parks: a node appended meanwhile (the reply of a platform call, the next
// request of a kept-alive connection) is taken without waking a parked
// thread.  True when a node came.  Queue mutex not held.
bool spin_for_node(InputQ *q, int32_t limit_us)
{
    int64_t t0 = monotonic_us();
    for (int i = 1; __atomic_load_n(&q->count, __ATOMIC_ACQUIRE) == 0; i++) {
        cpu_relax();
        if (i % 64 == 0 && monotonic_us() - t0 >= limit_us)
            return false;
    }
    return true;
}

// The next look's length after a look of LIMIT_US that CAUGHT a node or
// not.  A look that runs out burns all of its time and still parks, so
// the length halves at once; with nodes coming close together (one
// connection's reply and next request) it grows back by an eighth a catch,
// and a busy gateway whose nodes often come later than a wake-up would
// cost keeps its looks short.
int32_t next_spin_us(int32_t limit_us, bool caught)
{
    int32_t next = caught ? limit_us + limit_us / 8 + 1 : limit_us / 2;
    return next < TAKE_SPIN_MIN_US ? TAKE_SPIN_MIN_US : next > TAKE_SPIN_MAX_US ? TAKE_SPIN_MAX_US : next;
}

// The look's length after a taker whose look of LIMIT_US ran out was woken
// for a node PARKED_US after it parked: a look that long would have caught
// it.  Without this, looks that grew too short for nodes coming at an even
// pace (one connection's requests after a quiet spell) would never catch
// one again.
int32_t spin_us_after_park(int32_t limit_us, int64_t parked_us)
{
    if (parked_us >= TAKE_SPIN_MAX_US)
        return limit_us;
    int64_t want = parked_us + parked_us / 4 + 1;
    if (want > TAKE_SPIN_MAX_US)
        want = TAKE_SPIN_MAX_US;
    return want > limit_us ? (int32_t)want : limit_us;
}


SCO_Holder *queue_unlink(InputQ *q, bool from_head, bool wait)
{
    if (!q)
        return nullptr;
    vnx_mutex_lock(&q->mutex);
    bool ran_out = false;
    if (!q->head && wait && q->spinner == QUEUE_SPIN_NONE) {
        q->spinner = QUEUE_SPIN_LOOKING;
        int32_t limit = q->spin_us;
        vnx_mutex_unlock(&q->mutex);
        ran_out = !spin_for_node(q, limit);
        vnx_mutex_lock(&q->mutex);
        q->spinner = QUEUE_SPIN_NONE;
        q->spin_us = next_spin_us(limit, !ran_out);
    }
    if (!q->head) {
        if (!wait) {
            vnx_mutex_unlock(&q->mutex);
            return nullptr;
        }
        // One wait only: an idle worker checks its stop marks between takes.
        queue_waiter *me = waiter_take(q);
        if (!me) {
            vnx_mutex_unlock(&q->mutex);
            vnx_catlog(VNX_SET_DROSK, 121);
            return nullptr;
        }
        me->next = q->idle;
        q->idle = me;
        int64_t parked = ran_out ? monotonic_us() : 0;
        int rc = vnx_cond_timedwait(&me->cond, &q->mutex, take_wait_ms.load());
        // A taker that was woken takes the node it was woken for, even when
        // its wait ran out at the same moment: nobody else was woken for it.
        bool woken = me->woken != 0;
        if (woken && ran_out)
            q->spin_us = spin_us_after_park(q->spin_us, monotonic_us() - parked);
        waiter_give_back(q, me);
        if (rc != 0 && !woken) {
            vnx_mutex_unlock(&q->mutex);
            return nullptr;
        }
    }
    queue_node *n = from_head ? remove_list_head(&q->head, &q->tail)
                              : remove_list_tail(&q->head, &q->tail);
    if (!n) {
        vnx_mutex_unlock(&q->mutex);
        return nullptr;
    }
    __atomic_sub_fetch(&q->count, 1, __ATOMIC_RELAXED);
    vnx_mutex_unlock(&q->mutex);
    // The holder is locked after the queue mutex is let go, so the only lock
    // order anywhere is holder, then queue.  Until its mark is cleared here
    // the holder still counts as queued: nobody else may run or queue it.
    SCO_Holder *h = n->holder;
    holder_lock(h);
    h->queued = 0;
    return h;
}

} // namespace

/* ---------------------------------------------------------------------
 * Holder operations
 * ------------------------------------------------------------------- */

SCO *holder_get_sco(SCO_Holder *h)
{
    return h ? h->sco.load() : nullptr;
}

int holder_owns(SCO_Holder *h, const void *p)
{
    if (!h || !p)
        return -1;
    SCO *s = h->sco.load();
    return (s && s == &h->area && p == s) ? 0 : -1;
}

int holder_index(const SCO_Holder *h)
{
    return h ? h->index : -1;
}

int holder_lock(SCO_Holder *h)
{
    return h ? vnx_mutex_lock(&h->mutex) : -1;
}

int holder_unlock(SCO_Holder *h)
{
    return h ? vnx_mutex_unlock(&h->mutex) : -1;
}

SCO *holder_set_in_use(SCO_Holder *h, int flag)
{
    if (!h)
        return nullptr;
    SCO *s = flag ? &h->area : nullptr;
    h->sco.store(s);
    return s;
}

int holder_in_use(SCO_Holder *h)
{
    return (h && h->sco.load() == &h->area) ? 1 : 0;
}

/* ---------------------------------------------------------------------
 * Queue
 * ------------------------------------------------------------------- */

int queue_init(InputQ *q)
{
    if (!q) {
        vnx_catlog(VNX_SET_DROSK, 113);
        return -1;
    }
    memset(static_cast<void *>(q), 0, sizeof *q);
    q->spin_us = TAKE_SPIN_MAX_US;
    if (vnx_mutex_init(nullptr, &q->mutex) != 0)
        return -1;
    return 0;
}

queue_node *queue_node_new(void)
{
    auto *n = static_cast<queue_node *>(WS_malloc(WS_CLASS_QNODE));
    if (!n) {
        vnx_catlog(VNX_SET_DROSK, 114);
        return nullptr;
    }
    n->prev = n->next = nullptr;
    n->holder = nullptr;
    return n;
}

InputQ *queue_new(void)
{
    auto *q = static_cast<InputQ *>(WS_malloc_any(sizeof(InputQ)));
    if (!q || queue_init(q) != 0) {
        WS_free(q);
        vnx_catlog(VNX_SET_DROSK, 115);
        return nullptr;
    }
    return q;
}

void queue_free(InputQ **qp)
{
    if (!qp || !*qp) {
        vnx_catlog(VNX_SET_DROSK, 116);
        return;
    }
    InputQ *q = *qp;
    if (q->head || q->tail || q->count != 0)
        vnx_catlog(VNX_SET_DROSK, 117);
    unlink_all(q);
    free_waiters(q->idle);
    free_waiters(q->spare);
    vnx_mutex_destroy(&q->mutex);
    WS_free(q);
    *qp = nullptr;
}

int queue_append(InputQ *q, SCO_Holder *h)
{
    return queue_link(q, h, false);
}

int queue_push_head(InputQ *q, SCO_Holder *h)
{
    return queue_link(q, h, true);
}

SCO_Holder *queue_take_head(InputQ *q)
{
    return queue_unlink(q, true, true);
}

SCO_Holder *queue_take_tail(InputQ *q)
{
    return queue_unlink(q, false, false);
}

/* ---------------------------------------------------------------------
 * Storage operations
 * ------------------------------------------------------------------- */

int storage_append_1(SCO_Holder *h) { return queue_append(input_q, h); }
int storage_push_head_1(SCO_Holder *h) { return queue_push_head(input_q, h); }
int storage_append_2(SCO_Holder *h) { return queue_append(input_q, h); }
int storage_push_head_2(SCO_Holder *h) { return queue_push_head(input_q, h); }
int storage_append_many(SCO_Holder **hs, int n, SCO_Holder **failed)
{
    return queue_link_many(input_q, hs, n, failed);
}
SCO_Holder *storage_take_head_1(void) { return queue_take_head(input_q); }
SCO_Holder *storage_take_tail_1(void) { return queue_take_tail(input_q); }
SCO_Holder *storage_take_head_2(void) { return queue_take_head(input_q); }
SCO_Holder *storage_take_tail_2(void) { return queue_take_tail(input_q); }

int storage_queue_length(void)
{
    if (!input_q)
        return 0;
    vnx_mutex_lock(&input_q->mutex);
    int n = __atomic_load_n(&input_q->count, __ATOMIC_RELAXED);
    vnx_mutex_unlock(&input_q->mutex);
    return n;
}

int storage_in_use(void)
{
    return SCO_IDSTACK_CAPACITY - idstack_count(&free_ids);
}

SCO_Holder *storage_holder_at(int index)
{
    if (index < 1 || index > SCO_HOLDERS)
        return nullptr;
    return &holders[index];
}

int storage_validate_holder(const void *p)
{
    auto *first = reinterpret_cast<const char *>(&holders[1]);
    auto *last = reinterpret_cast<const char *>(&holders[SCO_HOLDERS]);
    auto *c = static_cast<const char *>(p);
    if (!p || c < first || c > last)
        return -1;
    return ((size_t)(c - first) % sizeof(SCO_Holder)) == 0 ? 0 : -1;
}

SCO_Holder *SCO_holder_alloc(void)
{
    int i = idstack_pop(&free_ids);
    if (i < 1 || i > SCO_HOLDERS) {
        vnx_catlog(VNX_SET_DROSK, 111);
        return nullptr;
    }
    SCO_Holder *h = &holders[i];
    holder_set_in_use(h, 1);
    return h;
}

int SCO_holder_release(SCO_Holder *h)
{
    // A holder that is already free would go on the free stack twice and be
    // handed to two creators.
    if (storage_validate_holder(h) != 0 || !holder_in_use(h)) {
        vnx_catlog(VNX_SET_DROSK, 112);
        return -1;
    }
    holder_set_in_use(h, 0);
    return idstack_push(&free_ids, h->index);
}

int holder_reinit(int index)
{
    if (index < 1 || index > SCO_HOLDERS)
        return -1;
    if (holders_ready)
        vnx_mutex_destroy(&holders[index].mutex);
    holder_setup(index);
    return 0;
}

int holders_reinit_all(void)
{
    holders_teardown();
    idstack_destroy(&free_ids);
    return holders_setup();
}

void storage_wake_takers(void)
{
    if (!input_q)
        return;
    vnx_mutex_lock(&input_q->mutex);
    while (input_q->idle) {
        queue_waiter *w = input_q->idle;
        input_q->idle = w->next;
        w->next = nullptr;
        w->woken = 1;
        vnx_cond_signal(&w->cond);
    }
    vnx_mutex_unlock(&input_q->mutex);
}

void storage_set_take_wait_ms(long ms)
{
    take_wait_ms.store(ms < 0 ? 0 : ms);
}

/* ---------------------------------------------------------------------
 * Start-up and teardown
 * ------------------------------------------------------------------- */

int SCO_storage_init(void)
{
    if (SCO_storage)
        return -1;
    if (WS_pool_element_size(WS_CLASS_QNODE) < sizeof(queue_node)) {
        vnx_catlog(VNX_SET_DROSK, 114);
        return -1;
    }
    auto *ops = static_cast<SCOStorage *>(WS_malloc_any(sizeof(SCOStorage)));
    if (!ops) {
        vnx_catlog(VNX_SET_DROSK, 118);
        return -1;
    }
    input_q = queue_new();
    if (!input_q) {
        vnx_catlog(VNX_SET_DROSK, 119);
        WS_free(ops);
        return -1;
    }
    *ops = SCOStorage{
        storage_append_1,     storage_push_head_1,  storage_append_2,   storage_push_head_2,
        storage_take_head_1,  storage_take_tail_1,  storage_take_head_2, storage_take_tail_2,
        storage_queue_length, storage_queue_length, storage_in_use,     storage_holder_at,
        nullptr,              nullptr,              nullptr};
    // Without the stack no holder is set up and every allocation fails.
    if (holders_setup() == 0) {
        ops->holder_alloc = SCO_holder_alloc;
        ops->holder_release = SCO_holder_release;
        ops->validate_holder = storage_validate_holder;
    }
    SCO_storage = ops;
    return FSM_init() == 0 ? 0 : -1;
}

void SCO_storage_destroy(void)
{
    if (!SCO_storage)
        return;
    WS_free(SCO_storage);
    SCO_storage = nullptr;
    queue_free(&input_q);
    holders_teardown();
    idstack_destroy(&free_ids);
    FSM_cleanup();
}
