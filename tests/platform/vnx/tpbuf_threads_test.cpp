// Typed buffers and the error word under threads: each thread's error word
// is its own, and many threads allocating, growing and releasing buffers at
// once keep the registry consistent (also run under ThreadSanitizer).
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ulog_reader.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"

namespace {

TEST(ErrorWord, EachThreadHasItsOwn)
{
    vesk::test::UlogCapture ulog;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // The -1 would expose a thread that never stored its result.
    std::vector<int> seen(8, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            vnx_tperrno = 100 + t;
            ready++;
            while (!go)
                std::this_thread::yield();
            // another thread's failure does not show here
            tpfree(reinterpret_cast<char *>(&seen));
            // The refused tpfree has just changed this thread's word, so the number is written
            // again. The yields then give the other threads time to write theirs before it is read
            // back.
            vnx_tperrno = 100 + t;
            for (int k = 0; k < 1000; k++)
                std::this_thread::yield();
            seen[t] = vnx_tperrno;
        });
    }
    while (ready < 8)
        std::this_thread::yield();
    // The threads wait until all eight are ready, so that their refused frees overlap.
    go = true;
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(seen[t], 100 + t);
    EXPECT_EQ(ulog.containing("no live typed buffer").size(), 8u);
}

TEST(Registry, ConcurrentBuffersStaySeparate)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            std::vector<char *> mine;
            for (int k = 0; k < 500; k++) {
                char *b = tpalloc("QBL32", nullptr, 64);
                // k stays below 500, so v / 1000 gives back the thread: 3499 belongs to thread 3.
                int32_t v = t * 1000 + k;
                // The buffer doubles until the field fits. A null from tpalloc or tprealloc ends
                // the loop and is counted below.
                while (b && qbl32_add(b, QBL32_MKID(FLD_LONG, 1), &v, 4) < 0)
                    b = tprealloc(b, tptypes(b, nullptr, nullptr) * 2);
                if (!b) {
                    failures++;
                    continue;
                }
                mine.push_back(b);
                // Frees are mixed with the allocations: 167 of the 500 buffers go here, the oldest
                // first, and 333 are left for the check after the loop.
                if (k % 3 == 0) {
                    tpfree(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (char *b : mine) {
                int32_t v = -1;
                if (qbl32_get(b, QBL32_MKID(FLD_LONG, 1), 0, &v, nullptr) < 0 || v / 1000 != t)
                    failures++;
                tpfree(b);
                if (tptypes(b, nullptr, nullptr) != -1)
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
