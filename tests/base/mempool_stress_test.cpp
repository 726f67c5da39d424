// Pools and sessions used from many threads at once: no block is handed to
// two owners, blocks freed on another thread go back to their class, and
// the in-use counts balance at the end.  Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kestin.h"
#include "mempool.h"

namespace {

// Eight threads allocate, fill, check and free pool blocks at once, and now and then run a whole
// session in between. Each worker keeps up to sixteen blocks, and a block leaves its slot either
// by being freed there or by going into the shared Exchange, where whichever thread drains the
// list next checks and frees it. Workers record trouble in atomic counters. The test judges those
// after the join and compares the in-use counts of the classes with the ones taken before the
// start.
constexpr int kThreads = 8;
constexpr int kIterations = 100000;
constexpr int kHeld = 16;
// Code below picks an entry with % 8, so the list has to keep exactly eight classes or that
// divisor must change with it.
const int kClasses[] = {1, 2, 4, 5, 42, 44, 49, 63};

// A plain record that is copied freely. Ownership goes with the copy, so the slot it came from has
// to be cleared at once or the block would be freed twice.
struct Held {
    unsigned char *block = nullptr;
    int cls = 0;
    unsigned char tag = 0;
};

// Blocks passed between threads, so that frees also happen on a thread
// other than the one that allocated.
struct Exchange {
    std::mutex lock;
    std::vector<Held> blocks;
};

void fill(const Held &h)
{
    // The whole element is written, so two owners that overlap anywhere in it disturb each other's
    // bytes.
    std::memset(h.block, h.tag, WS_pool_element_size(h.cls));
}

// The block still holds what its owner wrote: nobody else was given it.
bool intact(const Held &h)
{
    size_t n = WS_pool_element_size(h.cls);
    for (size_t i = 0; i < n; i++)
        if (h.block[i] != h.tag)
            return false;
    return true;
}

void session_round(uint32_t seed, std::atomic<int> &failures)
{
    ws_msession *s = WS_MSessionBegin();
    if (!s) {
        failures++;
        return;
    }
    for (int i = 0; i < 120; i++) {
        // Lengths run from 0 to 399, on both sides of the 256-byte limit above which a session
        // request gets its own heap block.
        size_t len = (seed + i * 37) % 400;
        auto *p = static_cast<unsigned char *>(WS_MSessionAllocAny(s, len));
        void *q = WS_MSessionAlloc(s, kClasses[i % 8]);
        if (!p || !q) {
            failures++;
            // Leaving the loop instead of returning still reaches WS_MSessionEnd, so the session
            // is released after a failure too.
            break;
        }
        std::memset(p, 0x77, len);
    }
    if (!WS_MSessionStrDup(s, "session text"))
        failures++;
    WS_MSessionEnd(s);
}

void worker(int id, Exchange &ex, std::atomic<int> &corrupt, std::atomic<int> &failures)
{
    Held held[kHeld];
    // Unsigned arithmetic wraps by definition. Each thread starts from a different value and so
    // walks through its own sequence, the same one in each run.
    uint32_t seed = 2654435761u * uint32_t(id + 1);
    for (int i = 0; i < kIterations; i++) {
        seed = seed * 1664525u + 1013904223u;
        Held &slot = held[seed % kHeld];
        if (slot.block) {
            if (!intact(slot))
                corrupt++;
            if (seed & 0x100) {
                // The lock covers just the list. The block needs none, since it has one owner at
                // any moment.
                std::lock_guard<std::mutex> g(ex.lock);
                ex.blocks.push_back(slot);
            } else {
                WS_free(slot.block);
            }
            slot.block = nullptr;
        }
        // Roughly one round in 64 empties the list, which is how blocks come to be freed on a
        // thread that did not allocate them.
        if ((seed >> 12) % 64 == 0) {
            std::lock_guard<std::mutex> g(ex.lock);
            for (Held &h : ex.blocks) {
                if (!intact(h))
                    corrupt++;
                WS_free(h.block);
            }
            ex.blocks.clear();
        }
        int cls = kClasses[(seed >> 8) % 8];
        slot.block = static_cast<unsigned char *>(WS_malloc(cls));
        if (!slot.block) {
            failures++;
            continue;
        }
        slot.cls = cls;
        // The upper half names the thread and the lower half the round: thread 3 in round 18
        // writes 3 * 16 + 2 = 50. With eight threads the largest tag is 127, so it fits a byte and
        // no two threads share one.
        slot.tag = static_cast<unsigned char>(id * 16 + (i & 15));
        fill(slot);
        if (i % 2000 == 0)
            session_round(seed, failures);
    }
    for (Held &h : held)
        if (h.block) {
            if (!intact(h))
                corrupt++;
            WS_free(h.block);
        }
}

TEST(PoolStress, ManyThreadsBalanceTheirClasses)
{
    std::vector<int> before;
    // Blocks may already be in use in this process, so the end is compared with these counts and
    // not with zero.
    for (int cls : kClasses) {
        ws_pool_stats s{};
        ws_pool_get_stats(cls, &s);
        before.push_back(s.in_use);
    }
    ws_pool_stats session_before{};
    ws_pool_get_stats(WS_CLASS_SESSION, &session_before);

    Exchange ex;
    std::atomic<int> corrupt{0}, failures{0};
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so std::ref is needed for the workers to share one
    // exchange and one pair of counters.
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t, std::ref(ex), std::ref(corrupt), std::ref(failures));
    for (auto &t : threads)
        t.join();
    // All threads have ended, so the leftovers can be read without the lock. They must be freed
    // before the counts are compared.
    for (Held &h : ex.blocks)
        WS_free(h.block);

    EXPECT_EQ(corrupt.load(), 0) << "a block was handed to two owners";
    EXPECT_EQ(failures.load(), 0);
    for (size_t i = 0; i < std::size(kClasses); i++) {
        ws_pool_stats s{};
        ws_pool_get_stats(kClasses[i], &s);
        EXPECT_EQ(s.in_use, before[i]) << "class " << kClasses[i];
        EXPECT_GE(s.total, s.in_use);
    }
    ws_pool_stats session_after{};
    ws_pool_get_stats(WS_CLASS_SESSION, &session_after);
    EXPECT_EQ(session_after.in_use, session_before.in_use);
}

} // namespace
