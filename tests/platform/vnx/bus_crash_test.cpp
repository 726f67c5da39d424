// A server killed with SIGKILL while calls to it are in flight: its callers
// get an error (not the time-out), the board marks it dead, the other
// server goes on serving, and the shut-down still cleans up.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "vnx_board.h"
#include "vnx_bus.h"

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::RunResult;

namespace {

int acall_text(const char *svc, const char *text)
{
    char *buf = tpalloc("STRING", nullptr, (long)strlen(text) + 1);
    strcpy(buf, text);
    int cd = vnx_acall(svc, buf, 0, 0);
    tpfree(buf);
    return cd;
}

bool find_server(int srvid, vnx_srv_entry *out)
{
    for (int i = 0; i < vnx_bb_server_max(); i++)
        if (vnx_bb_server(i, out) == 0 && out->srvid == srvid)
            return true;
    return false;
}

TEST(ServerCrash, CallersGetAnErrorAndTheOtherServerGoesOn)
{
    AppSpec s;
    s.block_time = 60;  // far beyond the test: an error must come from the crash
    s.servers.push_back({"APP", 1, "vnxdemo", {"-n", "A"}, {}, 0});
    s.servers.push_back({"APP", 2, "vnxdemo", {"-n", "B"}, {}, 0});
    AppFixture app(s);
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;
    ASSERT_EQ(vnx_join(VNX_JOIN_OTHER, 0, nullptr), 0);

    vnx_srv_entry a;
    ASSERT_TRUE(find_server(1, &a));
    // one call keeps server A busy, the others wait in its queue
    std::vector<int> cds;
    for (int i = 0; i < 5; i++) {
        int cd = acall_text("A_SLOW", "20000");
        ASSERT_GT(cd, 0) << vnx_tperrno;
        cds.push_back(cd);
    }
    int cd_b = acall_text("B_SLOW", "100");
    ASSERT_GT(cd_b, 0);
    // wait until A has taken the first call (it is busy in it)
    for (int i = 0; i < 2000; i++) {
        vnx_srv_entry now;
        if (find_server(1, &now) && now.busy)
            break;
        vnx_sleep_ms(5);
    }
    ASSERT_EQ(kill(a.pid, SIGKILL), 0);

    for (int cd : cds) {
        char *rep = nullptr;
        long len = 0;
        EXPECT_EQ(vnx_getrply(&cd, &rep, &len, 0), -1);
        EXPECT_EQ(vnx_tperrno, VNX_TPESYSTEM) << "a call in flight to a dead server fails at once";
        tpfree(rep);
    }
    char *rep = nullptr;
    long len = 0;
    EXPECT_EQ(vnx_getrply(&cd_b, &rep, &len, 0), 0) << vnx_tperrno;
    tpfree(rep);

    vnx_srv_entry dead;
    ASSERT_TRUE(find_server(1, &dead));
    EXPECT_EQ(dead.state, VNX_SRV_DEAD);
    EXPECT_EQ(vnx_bb_services("A_ECHO", nullptr, 0), 0) << "the dead server's services are gone";
    RunResult st = app.run({"vnxctl", "status"});
    EXPECT_NE(st.out.find("DEAD"), std::string::npos) << st.out;

    // the name both offered now goes to the survivor; its own names work
    for (const char *svc : {"ECHO", "B_ECHO", "ECHO"}) {
        char *buf = tpalloc("STRING", nullptr, 8);
        strcpy(buf, "alive");
        ASSERT_EQ(tpcall(svc, buf, 0, &buf, &len, 0), 0) << svc << " " << vnx_tperrno;
        EXPECT_STREQ(buf, "alive");
        tpfree(buf);
    }
    int cd = acall_text("A_ECHO", "x");
    EXPECT_EQ(cd, -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPENOENT);

    vnx_client_leave();
    ASSERT_TRUE(app.shutdown(&out)) << out;
    EXPECT_NE(access((app.dir() + "/run").c_str(), F_OK), 0) << "queues of the dead server are removed too";
}

} // namespace
