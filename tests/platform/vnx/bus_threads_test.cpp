// Several threads of one client calling at once: each gets its own replies
// (one thread reads the connections for all, the others wait for theirs),
// and synchronous and asynchronous calls do not take each other's replies.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "vnx_bus.h"

using vesk::test::AppFixture;
using vesk::test::AppSpec;

namespace {

// One join on the main thread serves all 8 threads, which together make 8 times 150, or 1200,
// calls through the same client.
TEST(BusThreads, ConcurrentCallersEachGetTheirOwnReplies)
{
    AppSpec s;
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    s.servers.push_back({"APP", 2, "vnxdemo", {}, {}, 0});
    AppFixture app(s);
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;
    ASSERT_EQ(vnx_join(VNX_JOIN_OTHER, 0, nullptr), 0);

    constexpr int kThreads = 8, kCalls = 150;
    std::atomic<int> bad{0}, good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kCalls; i++) {
                // Thread and call number make each text unique, such as "t3-17", so a reply that
                // went to the wrong thread cannot match.
                std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Adding the thread number shifts the pattern, so both kinds of call overlap: at i
                // = 0 threads 0, 3 and 6 call asynchronously while the others wait in tpcall.
                bool async = (i + t) % 3 == 0;
                char *buf = tpalloc("STRING", nullptr, (long)text.size() + 1);
                strcpy(buf, text.c_str());
                long len = 0;
                char *rep = nullptr;
                int rc;
                if (async) {
                    int cd = vnx_acall(i % 2 ? "TOUPPER" : "ECHO", buf, 0, 0);
                    // A call that could not be sent has no descriptor to wait for and counts as
                    // bad.
                    rc = cd > 0 ? vnx_getrply(&cd, &rep, &len, 0) : -1;
                } else {
                    rc = tpcall(i % 2 ? "TOUPPER" : "ECHO", buf, 0, &rep, &len, 0);
                }
                std::string want = text;
                if (i % 2)
                    for (char &c : want)
                        c = (char)toupper((unsigned char)c);
                // Threads only count their results; the checks follow once all have been joined.
                if (rc == 0 && rep && want == rep)
                    good++;
                else
                    bad++;
                tpfree(rep);
                tpfree(buf);
            }
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), kThreads * kCalls);
    vnx_client_leave();
    ASSERT_TRUE(app.shutdown(&out)) << out;
}

} // namespace
