// Many threads on the engine at once: workers running SCOs that are parked
// and woken from other threads, producers and consumers on the InputQ, and
// a locked hash table.  Run under ThreadSanitizer as well as the leak checker.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "ulog_reader.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::eventually;
using vesk::test::new_sco;
using vesk::test::UlogCapture;

// One request's record: how often each step ran, and whether two threads
// were ever inside its steps at once.
struct Req {
    std::atomic<int> created{0}, received{0}, deleted{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};

// Scope guard around one step. fetch_add returns the count before the addition, so a thread that
// enters while another is still inside gets 1 instead of 0 and raises overlaps; the destructor
// takes the count back on every return path.
class Inside {
public:
    explicit Inside(Req *r) : r_(r)
    {
        if (r_->inside.fetch_add(1) != 0)
            r_->overlaps++;
    }
    ~Inside() { r_->inside.fetch_sub(1); }

private:
    Req *r_;
};

// Parked SCOs waiting for a wake-up from another thread.
struct Parked {
    std::mutex m;
    std::condition_variable cv;
    std::deque<SCO_Holder *> q;
    bool stop = false;
} g_parked;

std::atomic<int> g_finished{0};

Req *req_of(SCO_Holder *h) { return static_cast<Req *>(holder_get_sco(h)->token); }

int on_created(SCO_Holder *h)
{
    Req *r = req_of(h);
    Inside in(r);
    r->created++;
    holder_get_sco(h)->event = EV_Inbound;
    return 0;
}

// First visit: wait for more data (back to the tail); second visit: park
// for an outside event (a wake-up will send it to Delete).
int on_receive(SCO_Holder *h)
{
    Req *r = req_of(h);
    Inside in(r);
    SCO *sco = holder_get_sco(h);
    // The old value picks the branch: 0 on the first visit, 1 on the second, so received ends at
    // 2.
    if (r->received++ == 0) {
        sco->event = EV_SLEEP;
        return 0;
    }
    // The event is set before the push, because a waker can pick h up as soon as the mutex is
    // free. That happens before the Inside guard is destroyed, so overlaps stays 0 only if the
    // wake-up cannot start the Delete step until this one has returned.
    sco->event = EV_HIBERNATE;
    std::lock_guard<std::mutex> g(g_parked.m);
    g_parked.q.push_back(h);
    g_parked.cv.notify_one();
    return 0;
}

int on_delete(SCO_Holder *h)
{
    Req *r = req_of(h);
    Inside in(r);
    r->deleted++;
    holder_get_sco(h)->event = EV_OK;
    g_finished++;
    return 0;
}

// Takes parked holders in order of arrival and sends each to Delete. After stop is set it first
// empties the queue, and returns only when nothing is left.
void waker()
{
    std::unique_lock<std::mutex> lk(g_parked.m);
    for (;;) {
        g_parked.cv.wait(lk, [] { return g_parked.stop || !g_parked.q.empty(); });
        if (g_parked.q.empty())
            return;
        SCO_Holder *h = g_parked.q.front();
        g_parked.q.pop_front();
        // The mutex is dropped around the engine call so that workers in on_receive can go on
        // parking; wait() and the queue tests need it held again afterwards.
        lk.unlock();
        FSM_SCO_wakeup(h, ST_Delete, -1);
        lk.lock();
    }
}

TEST(Stress, EightWorkersAndAHundredThousandSCOs)
{
    const int kSCOs = 100000;
    UlogCapture log;
    CoreEngine engine(8);
    ASSERT_TRUE(engine.ok());
    ASSERT_EQ(worker_pool_init(), 0);
    handler_register("stress", on_created, handler_key{ST_Created, HANDLER_DO, 0});
    handler_register("stress", on_receive, handler_key{ST_Receive, HANDLER_DO, 0});
    handler_register("stress", on_delete, handler_key{ST_Delete, HANDLER_DO, 0});
    g_parked.stop = false;
    std::vector<std::thread> wakers;
    for (int i = 0; i < 2; i++)
        wakers.emplace_back(waker);

    std::vector<std::unique_ptr<Req>> reqs(kSCOs);
    // This thread plays the network thread: it creates SCOs, hands each to a
    // new worker or queues it, and ticks the pool.
    for (int i = 0; i < kSCOs; i++) {
        reqs[i] = std::make_unique<Req>();
        // Only this thread allocates, so room seen here stays room.
        while (storage_in_use() > 2000) {
            // The pool is ticked by this thread, so it has to go on ticking while it waits for
            // holders to come free.
            worker_pool_tick();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        SCO_Holder *h = new_sco();
        ASSERT_NE(h, nullptr);
        holder_get_sco(h)->token = reqs[i].get();
        // Nonzero means no new worker took the holder. It then goes to the InputQ, locked first,
        // since append_1 is called with the lock held and after a success the caller does not
        // unlock.
        if (worker_spawn(h) != 0) {
            holder_lock(h);
            ASSERT_EQ(SCO_storage->append_1(h), 0);
        }
        if (i % 1000 == 0)
            worker_pool_tick();
    }
    EXPECT_TRUE(eventually([&] { return g_finished.load() == kSCOs; }, 280)) << g_finished.load();
    // Waited for apart from g_finished, which rises inside the Delete step, before the holder is
    // released; the idle engine is expected to show 1 in use, not 0.
    EXPECT_TRUE(eventually([] { return storage_in_use() == 1; })) << "every holder released";
    EXPECT_LE(worker_count(), 8);
    // The pool stops before the wakers, so that no worker still parks an SCO once the wakers have
    // gone.
    EXPECT_EQ(worker_pool_stop(), 0);
    {
        std::lock_guard<std::mutex> g(g_parked.m);
        g_parked.stop = true;
    }
    g_parked.cv.notify_all();
    for (std::thread &t : wakers)
        t.join();

    int bad = 0;
    for (int i = 0; i < kSCOs; i++) {
        const Req &r = *reqs[i];
        if (r.created != 1 || r.received != 2 || r.deleted != 1 || r.overlaps != 0)
            bad++;
    }
    EXPECT_EQ(bad, 0) << "SCOs lost, run twice or run by two workers at once";
    EXPECT_EQ(SCO_storage->queue_length_1(), 0);
    EXPECT_EQ(log.count("DROSK_CAT", 111), 0);
    EXPECT_EQ(log.count("DROSK_CAT", 173), 0);
    EXPECT_EQ(log.count("DROSK_CAT", 167), 0);
    EXPECT_EQ(log.count("DROSK_CAT", 112), 0);
}

// Each of the 4 producers appends its own 1000 holders once in each of 25 rounds, while 4
// consumers take from both ends. The per-holder counts then show a lost or doubled entry that
// equal totals could hide.
TEST(Stress, InputQProducersAndConsumers)
{
    const int kHolders = 4000, kProducers = 4, kConsumers = 4, kRounds = 25;
    const int kTotal = kHolders * kRounds; // 100,000 appends
    UlogCapture log;
    CoreEngine engine;
    ASSERT_TRUE(engine.ok());
    storage_set_take_wait_ms(20);
    std::vector<SCO_Holder *> hs;
    for (int i = 0; i < kHolders; i++)
        hs.push_back(SCO_holder_alloc());
    std::vector<std::atomic<int>> appended(SCO_HOLDERS + 1), taken(SCO_HOLDERS + 1);
    std::atomic<int> total_taken{0}, not_locked{0}, still_marked{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            const int per = kHolders / kProducers;
            for (int round = 0; round < kRounds; round++) {
                for (int k = 0; k < per; k++) {
                    SCO_Holder *h = hs[p * per + k];
                    // Leaves the loop with the holder locked and not queued. The lock has to be
                    // given up before the retry, or no consumer could take the holder and clear
                    // queued.
                    for (;;) {
                        holder_lock(h);
                        if (!h->queued)
                            break;
                        holder_unlock(h); // still queued from the last round
                        std::this_thread::yield();
                    }
                    appended[holder_index(h)]++;
                    if (SCO_storage->append_1(h) != 0)
                        holder_unlock(h);
                }
            }
        });
    }
    for (int c = 0; c < kConsumers; c++) {
        threads.emplace_back([&, c] {
            // Even consumers begin at the head and odd ones at the tail, then each alternates, so
            // both ends are worked at the same time.
            bool from_head = c % 2 == 0;
            while (total_taken.load() < kTotal) {
                SCO_Holder *h = from_head ? SCO_storage->take_head_1() : SCO_storage->take_tail_2();
                from_head = !from_head;
                if (!h) {
                    std::this_thread::yield();
                    continue;
                }
                // This thread should already own the mutex through the take, and a further trylock
                // then gives VNX_EBUSY; any other answer shows the holder came back unlocked.
                if (vnx_mutex_trylock(&h->mutex) != VNX_EBUSY)
                    not_locked++;
                if (h->queued)
                    still_marked++;
                taken[holder_index(h)]++;
                total_taken++;
                holder_unlock(h);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(total_taken.load(), kTotal);
    int mismatched = 0;
    for (SCO_Holder *h : hs)
        if (appended[holder_index(h)] != kRounds || taken[holder_index(h)] != kRounds)
            mismatched++;
    EXPECT_EQ(mismatched, 0) << "each append taken exactly once";
    EXPECT_EQ(not_locked.load(), 0) << "a take returns the holder locked";
    EXPECT_EQ(still_marked.load(), 0);
    EXPECT_EQ(SCO_storage->queue_length_1(), 0);
    EXPECT_EQ(log.count("DROSK_CAT", 173), 0);
}

TEST(Stress, LockedHashTableUnderConcurrentUse)
{
    hash_table *t = hash_create(64, 1);
    ASSERT_NE(t, nullptr);
    static int shared_value = 1;
    const int kThreads = 8, kKeys = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int n = 0; n < kThreads; n++) {
        threads.emplace_back([&, n] {
            // The values stored are addresses in this vector, so a lookup that returned another
            // thread's entry would not match. They die with the lambda, which is why each key is
            // removed before it ends.
            std::vector<int> mine(kKeys);
            for (int i = 0; i < kKeys; i++) {
                std::string key = "t" + std::to_string(n) + "-" + std::to_string(i);
                if (hash_insert(t, key.c_str(), &mine[i]) != 0)
                    wrong++;
                if (hash_find(t, key.c_str()) != &mine[i])
                    wrong++;
                hash_insert(t, "shared", &shared_value); // all but one refused
                hash_find_nocase(t, "SHARED");
                // Even keys go while other threads are still inserting, odd ones in the second
                // loop: 1000 and 1000 per thread, which leaves shared as the one entry.
                if (i % 2 == 0 && hash_remove(t, key.c_str()) != &mine[i])
                    wrong++;
            }
            for (int i = 1; i < kKeys; i += 2) {
                std::string key = "t" + std::to_string(n) + "-" + std::to_string(i);
                if (hash_remove(t, key.c_str()) != &mine[i])
                    wrong++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(t->count, 1) << "only the shared key is left";
    EXPECT_EQ(hash_find(t, "shared"), &shared_value);
    hash_destroy(t, nullptr);
}

} // namespace
