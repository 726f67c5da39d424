// Threads, mutexes, conditions and per-thread contexts with slots.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ulog_reader.h"
#include "vnx_ordal.h"

namespace {

// Records what the slot constructors and destructors did, in order.
struct SlotLog {
    // Slot constructors and destructors run on the threads that own the contexts, while the test
    // body reads the log from its own thread, so every access to the events goes through this
    // mutex.
    std::mutex m;
    std::vector<std::string> events;
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }
    // Copies and clears under one lock, so no event can slip in between and be lost. Tests call it
    // first to drop what an earlier test left behind, then again to compare what their own threads
    // did.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(m);
        auto v = events;
        events.clear();
        return v;
    }
};
// Global because the slot callbacks are plain functions: they get only the owner or the record,
// and have no other way to reach a log.
SlotLog g_log;

struct Rec {
    int slot;
};

// The constructor is told the owning context but not the slot number, so the number is built into
// each instantiation. Nothing ties N to the slot asked for; the caller has to pass matching values
// for the log to make sense.
template <int N>
void *make_rec(void *owner)
{
    EXPECT_EQ(owner, vnx_thread_ctx());
    g_log.add("new" + std::to_string(N));
    return new Rec{N};
}

void del_rec(void *r)
{
    Rec *rec = static_cast<Rec *>(r);
    g_log.add("del" + std::to_string(rec->slot));
    delete rec;
}

// Returning null is how a constructor reports failure. The logged event proves that it was really
// called.
void *fail_ctor(void *)
{
    g_log.add("fail");
    return nullptr;
}

// ARG points at the caller's std::function and is not owned here, so the caller has to keep it
// alive until the thread has ended. on_platform_thread does so by joining before it returns.
void *run_and_return(void *arg)
{
    auto *fn = static_cast<std::function<void()> *>(arg);
    (*fn)();
    return nullptr;
}

// Runs FN on a thread made with vnx_thread_create and waits for its end.
void on_platform_thread(std::function<void()> fn)
{
    vnx_thread_t t;
    // A failed ASSERT leaves only this helper, not the test that called it. If the creation fails,
    // the join is skipped, as there is no thread to wait for.
    ASSERT_EQ(vnx_thread_create(&t, run_and_return, &fn), 0);
    ASSERT_EQ(vnx_thread_join(t, nullptr), 0);
}

TEST(ContextSlots, ConstructorOncePerThreadDestructorsInReverseAtThreadEnd)
{
    g_log.take();
    on_platform_thread([] {
        vnx_ctx *ctx = vnx_thread_ctx();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(vnx_thread_ctx(), ctx);
        void *a = vnx_ctx_slot(ctx, 20, make_rec<20>, del_rec);
        void *b = vnx_ctx_slot(ctx, 44, make_rec<44>, del_rec);
        void *c = vnx_ctx_slot(ctx, 5, make_rec<5>, del_rec);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(vnx_ctx_slot(ctx, 20, make_rec<20>, del_rec), a);
        EXPECT_EQ(vnx_ctx_slot(nullptr, 44, make_rec<44>, del_rec), b); // NULL means the caller's own
        EXPECT_EQ(vnx_ctx_slot_peek(ctx, 5), c);
    });
    // The slots are built in the order 20, 44, 5 but destroyed as 44, 20, 5. The teardown goes by
    // falling slot number, not by reverse order of creation, which would have given 5, 44, 20.
    std::vector<std::string> expect = {"new20", "new44", "new5", "del44", "del20", "del5"};
    EXPECT_EQ(g_log.take(), expect);
}

TEST(ContextSlots, EachThreadHasItsOwnRecords)
{
    g_log.take();
    std::atomic<void *> first{nullptr}, second{nullptr};
    std::thread t1([&] { first = vnx_ctx_slot(vnx_thread_ctx(), 30, make_rec<30>, del_rec); });
    t1.join();
    std::thread t2([&] { second = vnx_ctx_slot(vnx_thread_ctx(), 30, make_rec<30>, del_rec); });
    t2.join();
    // The two pointers are not compared with each other: the first record is freed before the
    // second thread starts, so the same address may come back. The log with two full new/del pairs
    // is what shows separate records.
    EXPECT_NE(first.load(), nullptr);
    EXPECT_NE(second.load(), nullptr);
    std::vector<std::string> expect = {"new30", "del30", "new30", "del30"};
    EXPECT_EQ(g_log.take(), expect);
}

TEST(ContextSlots, RefusedSlots)
{
    g_log.take();
    on_platform_thread([] {
        vnx_ctx *ctx = vnx_thread_ctx();
        // The accepted numbers end at VNX_SLOT_MAX - 1. Had either refused call run its
        // constructor, a "new1" would turn up in the expected list below.
        EXPECT_EQ(vnx_ctx_slot(ctx, -1, make_rec<1>, del_rec), nullptr);
        EXPECT_EQ(vnx_ctx_slot(ctx, VNX_SLOT_MAX, make_rec<1>, del_rec), nullptr);
        EXPECT_EQ(vnx_ctx_slot_peek(ctx, VNX_SLOT_MAX), nullptr);
        EXPECT_EQ(vnx_ctx_slot_peek(ctx, 12), nullptr); // peeking creates nothing
        EXPECT_EQ(vnx_ctx_slot(ctx, 12, nullptr, del_rec), nullptr);
        // A failed constructor is tried again by the next call.
        EXPECT_EQ(vnx_ctx_slot(ctx, 12, fail_ctor, del_rec), nullptr);
        EXPECT_NE(vnx_ctx_slot(ctx, 12, make_rec<12>, del_rec), nullptr);
    });
    // The failed construction leaves a "fail" and no matching "del": a destructor runs only for a
    // record that was made.
    std::vector<std::string> expect = {"fail", "new12", "del12"};
    EXPECT_EQ(g_log.take(), expect);
}

// Slot 14 is in range and the constructor is good, so the only ground for refusal is that the
// context belongs to the main thread. That context stays alive throughout, as the main thread
// waits in join.
TEST(ContextSlots, AnotherThreadsContextIsRefused)
{
    vnx_ctx *mine = vnx_thread_ctx();
    std::atomic<bool> refused{false};
    std::thread t([&] { refused = vnx_ctx_slot(mine, 14, make_rec<14>, del_rec) == nullptr; });
    t.join();
    EXPECT_TRUE(refused.load());
}

// Passes itself as the constructor, so if the inner call were not refused the recursion would have
// no end. The refusal does not spoil the outer call, which still gets its record.
void *recursive_ctor(void *owner)
{
    // The slot being built cannot be asked for again from its constructor.
    EXPECT_EQ(vnx_ctx_slot(static_cast<vnx_ctx *>(owner), 16, recursive_ctor, del_rec), nullptr);
    g_log.add("new16");
    return new Rec{16};
}

void *late_ctor(void *)
{
    g_log.add("late");
    return new Rec{50};
}

// Slot 50 was not filled before, so a request that was granted here would run late_ctor and add
// "late" to the log. The expected list has no such entry.
void del_and_ask(void *r)
{
    // A destructor that asks for a slot during the teardown gets nothing new.
    EXPECT_EQ(vnx_ctx_slot(vnx_thread_ctx(), 50, late_ctor, del_rec), nullptr);
    del_rec(r);
}

TEST(ContextSlots, ReentryDuringConstructionAndTeardown)
{
    g_log.take();
    on_platform_thread([] {
        EXPECT_NE(vnx_ctx_slot(vnx_thread_ctx(), 16, recursive_ctor, del_and_ask), nullptr);
    });
    std::vector<std::string> expect = {"new16", "del16"};
    EXPECT_EQ(g_log.take(), expect);
}

TEST(ContextSlots, ThreadExitRunsDestructors)
{
    g_log.take();
    vnx_thread_t t;
    ASSERT_EQ(vnx_thread_create(
                  &t,
                  [](void *) -> void * {
                      // The thread ends through vnx_thread_exit and not by returning, which must
                      // run the destructors all the same and hand the value 7 to the joiner.
                      vnx_ctx_slot(vnx_thread_ctx(), 8, make_rec<8>, del_rec);
                      vnx_thread_exit(reinterpret_cast<void *>(7));
                  },
                  nullptr),
              0);
    void *result = nullptr;
    ASSERT_EQ(vnx_thread_join(t, &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void *>(7));
    std::vector<std::string> expect = {"new8", "del8"};
    EXPECT_EQ(g_log.take(), expect);
}

// Writes to stderr and not to g_log, because it runs in the death test's child process: the parent
// can match the child's stderr but cannot see its memory.
void print_at_exit(void *r)
{
    fprintf(stderr, "main slot destroyed\n");
    delete static_cast<Rec *>(r);
}

TEST(ContextSlotsDeathTest, MainThreadContextDestroyedAtExit)
{
    vesk::test::UlogCapture cap; // the child logs into the capture's directory
    EXPECT_EXIT(
        {
            vnx_ctx_slot(vnx_thread_ctx(), 3, make_rec<3>, print_at_exit);
            vnx_userlog_text("still fine");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "main slot destroyed");
}

TEST(EngineState, PerThreadSlot39)
{
    vnx_engine_state *mine = vnx_engine_state_get();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(vnx_ctx_slot_peek(vnx_thread_ctx(), VNX_SLOT_ENGINE), mine);
    // A value other than 0 here makes the check below meaningful: the other thread reading 0 shows
    // both that its state is its own and that it starts out cleared.
    mine->last_error = 5;
    std::atomic<int> other{-1};
    std::thread t([&] { other = vnx_engine_state_get()->last_error; });
    t.join();
    EXPECT_EQ(other.load(), 0);
    // The main thread's state outlives this test, so the error is put back to 0 for the tests that
    // follow.
    mine->last_error = 0;
}

TEST(ProcessContext, NamesAndPid)
{
    setenv("VNX_MACHINE", "node7", 1);
    vnx_program_name("DROSK");
    const vnx_proc_ctx *pc = vnx_process_ctx();
    EXPECT_STREQ(pc->machine, "node7");
    EXPECT_STREQ(pc->program, "DROSK");
    EXPECT_EQ(pc->pid, static_cast<long>(getpid()));
    unsetenv("VNX_MACHINE");
}

TEST(Threads, IdsDifferAcrossThreads)
{
    long mine = vnx_thread_id();
    EXPECT_EQ(vnx_thread_id(), mine);
    std::atomic<long> other{0};
    std::thread t([&] { other = vnx_thread_id(); });
    t.join();
    EXPECT_NE(other.load(), mine);
    EXPECT_GT(other.load(), 0);
}

TEST(Threads, DetachAndBadArguments)
{
    vnx_thread_t t;
    EXPECT_EQ(vnx_thread_create(nullptr, run_and_return, nullptr), -1);
    EXPECT_EQ(vnx_thread_create(&t, nullptr, nullptr), -1);
    // Static because the thread is detached and may still run after the test has returned. It also
    // lets the lambda do without a capture, which it needs to convert to a plain function pointer.
    static std::atomic<bool> ran{false};
    ASSERT_EQ(vnx_thread_create(
                  &t, [](void *) -> void * { ran = true; return nullptr; }, nullptr),
              0);
    EXPECT_EQ(vnx_thread_detach(t), 0);
    // Nothing can be joined after the detach, so the test polls, for at most 10000 waits of 1 ms,
    // and stops as soon as the flag is set.
    for (int i = 0; i < 10000 && !ran; i++)
        vnx_sleep_ms(1);
    EXPECT_TRUE(ran.load());
}

// Holds a mutex on another thread until told to let go.
class Holder {
public:
    // Returns only once the other thread holds M, so a test can rely on the mutex being taken from
    // the next line on. The private mutex and condition are set up before the thread starts,
    // because it uses them at once.
    explicit Holder(vnx_mutex_t *m) : m_(m)
    {
        vnx_mutex_init(nullptr, &sync_);
        vnx_cond_init(&cond_);
        t_ = std::thread([this] {
            vnx_mutex_lock(m_);
            vnx_mutex_lock(&sync_);
            held_ = true;
            vnx_cond_broadcast(&cond_);
            // Waiting gives up sync_ only; m_ stays locked the whole time, which is the point of
            // the class.
            while (!release_)
                vnx_cond_wait(&cond_, &sync_);
            vnx_mutex_unlock(&sync_);
            vnx_mutex_unlock(m_);
        });
        vnx_mutex_lock(&sync_);
        while (!held_)
            vnx_cond_wait(&cond_, &sync_);
        vnx_mutex_unlock(&sync_);
    }
    // The flag is set under sync_, so the wake-up cannot fall between the thread's check and its
    // wait. The join has to come before the destroy calls, as the thread still unlocks sync_ and
    // m_ on its way out.
    ~Holder()
    {
        vnx_mutex_lock(&sync_);
        release_ = true;
        vnx_cond_broadcast(&cond_);
        vnx_mutex_unlock(&sync_);
        t_.join();
        vnx_cond_destroy(&cond_);
        vnx_mutex_destroy(&sync_);
    }

private:
    vnx_mutex_t *m_;
    vnx_mutex_t sync_;
    vnx_cond_t cond_;
    // Both flags are read and written only with sync_ held.
    bool held_ = false, release_ = false;
    std::thread t_;
};

TEST(Mutex, TrylockBusyWhenAnotherThreadHoldsIt)
{
    // A recursive mutex lets only its owner in again, so another thread must find it as busy as a
    // plain one.
    for (int flags : {0, static_cast<int>(VNX_MUTEX_RECURSIVE)}) {
        vnx_mutex_t m;
        ASSERT_EQ(vnx_mutex_init_ex(nullptr, &m, flags), 0);
        {
            // The block ends the Holder before the next trylock. Its destructor joins the thread,
            // so by then the mutex is certainly free.
            Holder h(&m);
            EXPECT_EQ(vnx_mutex_trylock(&m), VNX_EBUSY) << "flags " << flags;
        }
        ASSERT_EQ(vnx_mutex_trylock(&m), 0);
        EXPECT_EQ(vnx_mutex_unlock(&m), 0);
        EXPECT_EQ(vnx_mutex_destroy(&m), 0);
    }
}

TEST(Mutex, RecursiveOwnerTakesItAgain)
{
    vnx_mutex_t m;
    ASSERT_EQ(vnx_mutex_init_ex(nullptr, &m, VNX_MUTEX_RECURSIVE), 0);
    ASSERT_EQ(vnx_mutex_lock(&m), 0);
    EXPECT_EQ(vnx_mutex_trylock(&m), 0);
    EXPECT_EQ(vnx_mutex_lock(&m), 0);
    // Taken three times, by lock, trylock and lock, so it needs three unlocks before it may be
    // destroyed.
    EXPECT_EQ(vnx_mutex_unlock(&m), 0);
    EXPECT_EQ(vnx_mutex_unlock(&m), 0);
    EXPECT_EQ(vnx_mutex_unlock(&m), 0);
    EXPECT_EQ(vnx_mutex_destroy(&m), 0);
}

TEST(Mutex, PlainOwnerIsBusy)
{
    vnx_mutex_t m;
    ASSERT_EQ(vnx_mutex_init(nullptr, &m), 0);
    ASSERT_EQ(vnx_mutex_lock(&m), 0);
    // Uses trylock because a second blocking lock by the owner of a plain mutex could wait for
    // ever.
    EXPECT_EQ(vnx_mutex_trylock(&m), VNX_EBUSY);
    EXPECT_EQ(vnx_mutex_unlock(&m), 0);
    EXPECT_EQ(vnx_mutex_destroy(&m), 0);
    EXPECT_EQ(vnx_mutex_init(nullptr, nullptr), -1);
    EXPECT_EQ(vnx_mutex_lock(nullptr), -1);
    EXPECT_EQ(vnx_mutex_trylock(nullptr), -1);
}

TEST(Mutex, GuardsACounter)
{
    vnx_mutex_t m;
    ASSERT_EQ(vnx_mutex_init(nullptr, &m), 0);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 10000; k++) {
                vnx_mutex_lock(&m);
                // A plain long, so the increment is a separate read and write. Without mutual
                // exclusion updates could be lost and the sum would fall short of 8 * 10000.
                counter++;
                vnx_mutex_unlock(&m);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
    vnx_mutex_destroy(&m);
}

TEST(Condition, TimedWaitRunsOut)
{
    vnx_mutex_t m;
    vnx_cond_t c;
    ASSERT_EQ(vnx_mutex_init(nullptr, &m), 0);
    ASSERT_EQ(vnx_cond_init(&c), 0);
    vnx_mutex_lock(&m);
    EXPECT_EQ(vnx_cond_timedwait(&c, &m, 0), VNX_ETIMEDOUT);
    // Taken once before the loop. Each retry starts a fresh 20 ms wait, so the total is at least
    // 20 ms however many spurious wake-ups come first.
    int64_t before = vnx_monotonic_ms();
    int rc;
    do // a spurious wake-up may come first
        rc = vnx_cond_timedwait(&c, &m, 20);
    while (rc == 0);
    EXPECT_EQ(rc, VNX_ETIMEDOUT);
    EXPECT_GE(vnx_monotonic_ms() - before, 20);
    vnx_mutex_unlock(&m);
    EXPECT_EQ(vnx_cond_destroy(&c), 0);
    EXPECT_EQ(vnx_mutex_destroy(&m), 0);
    EXPECT_EQ(vnx_cond_timedwait(nullptr, &m, 1), -1);
}

TEST(Condition, SignalWakesTheWaiter)
{
    vnx_mutex_t m;
    vnx_cond_t c;
    ASSERT_EQ(vnx_mutex_init(nullptr, &m), 0);
    ASSERT_EQ(vnx_cond_init(&c), 0);
    bool ready = false;
    std::thread t([&] {
        vnx_mutex_lock(&m);
        ready = true;
        vnx_cond_signal(&c);
        vnx_mutex_unlock(&m);
    });
    vnx_mutex_lock(&m);
    int rc = 0;
    // The thread may signal before this one gets to wait, so the flag is checked first and rc then
    // stays 0. The minute's limit turns a lost signal into a failure instead of a hang.
    while (!ready && rc == 0)
        rc = vnx_cond_timedwait(&c, &m, 60000);
    vnx_mutex_unlock(&m);
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ready);

    // Negative: no limit.
    ready = false;
    std::thread t2([&] {
        vnx_mutex_lock(&m);
        ready = true;
        vnx_cond_broadcast(&c);
        vnx_mutex_unlock(&m);
    });
    vnx_mutex_lock(&m);
    while (!ready)
        ASSERT_EQ(vnx_cond_timedwait(&c, &m, -1), 0);
    vnx_mutex_unlock(&m);
    t2.join();
    vnx_cond_destroy(&c);
    vnx_mutex_destroy(&m);
}

TEST(Clock, WallAndMonotonic)
{
    // Both start outside the ranges checked below, so a call that returned 0 without filling them
    // in would be noticed.
    long s = 0, us = -1;
    EXPECT_EQ(vnx_gettimeofday(&s, &us), 0);
    EXPECT_GT(s, 1600000000L);
    EXPECT_GE(us, 0);
    EXPECT_LT(us, 1000000);
    int64_t a = vnx_monotonic_ms();
    vnx_ctx_yield();
    EXPECT_GE(vnx_monotonic_ms(), a);
}

TEST(Environment, ConcurrentPutAndGet)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([i] {
            for (int k = 0; k < 500; k++) {
                // Each thread has a variable of its own, so the values do not compete; what the
                // threads share is the environment itself. The last round writes 499, which is
                // what must remain.
                std::string a = "VNX_CONC_" + std::to_string(i) + "=" + std::to_string(k);
                vnx_putenv(a.c_str());
                const char *v = vnx_getenv(("VNX_CONC_" + std::to_string(i)).c_str());
                EXPECT_NE(v, nullptr);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_STREQ(vnx_getenv("VNX_CONC_0"), "499");
}

} // namespace
