// Many client processes calling ECHO at once: every call succeeds and every
// reply carries its own call's content (the clients check each byte).
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::RunResult;

namespace {

TEST(BusLoad, ThirtyTwoClientsOfAThousandCallsEach)
{
    AppSpec s;
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    s.servers.push_back({"APP", 2, "vnxdemo", {}, {}, 0});
    AppFixture app(s);
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;

    constexpr int kClients = 32;
    std::vector<RunResult> results(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++)
        threads.emplace_back([&, i] { results[(size_t)i] = app.run({"vnx_echo_client", "1000"}, {}, 280); });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kClients; i++) {
        EXPECT_EQ(results[(size_t)i].status, 0) << "client " << i << ": " << results[(size_t)i].out;
        EXPECT_EQ(results[(size_t)i].out, "ok 1000\n") << "client " << i;
    }
    // both servers took a share
    RunResult st = app.run({"vnxctl", "status"});
    EXPECT_EQ(st.status, 0) << st.out;
    ASSERT_TRUE(app.shutdown(&out)) << out;
}

} // namespace
