// The gateway-side calls, used by a server the way the gateway uses them
// (gwsim_server.cpp): 1023 calls in flight from as many client contexts,
// sends that answer "would block" when the server's queue is full, replies
// routed through the context-switch hook, a service request received
// without waiting and answered later, and a stale context refused.
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "vnx_bus.h"

using vesk::test::AppFixture;
using vesk::test::AppSpec;

namespace {

class GatewaySide : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        AppSpec s;
        s.block_time = 120;
        // every call in flight holds a registry entry of its own
        s.extra.push_back("MAXCLIENTS 2000");
        // A_ECHO has a small queue that a burst of sends fills; B_ECHO's
        // queue holds more than the 1023 calls a burst keeps in flight
        s.servers.push_back({"APP", 1, "vnxdemo", {"-n", "A"}, {}, 32});
        s.servers.push_back({"APP", 2, "vnxdemo", {"-n", "B"}, {}, 2048});
        s.servers.push_back({"APP", 3, "vnx_gwsim_server", {}, {}, 0});
        app = new AppFixture(s);
        booted = app->boot(&boot_out) && vnx_join(VNX_JOIN_OTHER, 0, nullptr) == 0;
    }
    static void TearDownTestSuite()
    {
        vnx_client_leave();
        delete app;
    }
    void SetUp() override { ASSERT_TRUE(booted) << boot_out; }

    static std::string call(const char *svc, const std::string &text, int *err)
    {
        char *buf = tpalloc("STRING", nullptr, (long)text.size() + 1);
        strcpy(buf, text.c_str());
        long len;
        *err = tpcall(svc, buf, 0, &buf, &len, 0) < 0 ? vnx_tperrno : 0;
        std::string out = buf;
        tpfree(buf);
        return out;
    }
    static long field(const std::string &text, const std::string &key)
    {
        size_t p = text.find(key + "=");
        return p == std::string::npos ? -1 : std::stol(text.substr(p + key.size() + 1));
    }

    static AppFixture *app;
    static bool booted;
    static std::string boot_out;
};
AppFixture *GatewaySide::app;
bool GatewaySide::booted;
std::string GatewaySide::boot_out;

TEST_F(GatewaySide, ThousandCallsInFlightEachReplyReachesItsContext)
{
    int err;
    std::string r = call("GWSIM", "20000 B_ECHO", &err);
    ASSERT_EQ(err, 0) << r;
    EXPECT_EQ(r.rfind("ok", 0), 0u) << r;
    EXPECT_EQ(field(r, "done"), 20000) << r;
    EXPECT_EQ(field(r, "mismatch"), 0) << r;
    EXPECT_EQ(field(r, "maxinflight"), 1023) << r;
}

TEST_F(GatewaySide, FullQueueAnswersWouldBlockAndTheCallsGoOutLater)
{
    int err;
    // each call keeps the server a millisecond: the sends outrun it
    std::string r = call("GWSIM", "600 A_SLOW 1", &err);
    ASSERT_EQ(err, 0) << r;
    EXPECT_EQ(field(r, "done"), 600) << r;
    EXPECT_EQ(field(r, "mismatch"), 0) << r;
    EXPECT_GT(field(r, "wouldblock"), 0) << "the full queue must answer would-block: " << r;
}

TEST_F(GatewaySide, ReplyForARecreatedContextIsRefusedByTheHook)
{
    int err;
    std::string r = call("GWSTALE", "", &err);
    EXPECT_EQ(err, 0) << r;
    EXPECT_EQ(r, "ok stale refused");
}

TEST_F(GatewaySide, ServiceRequestsAreTakenWhileCallsAreInFlight)
{
    // two bursts asked for at once: the second request is received without
    // waiting while the first burst runs and is refused as busy
    char *a = tpalloc("STRING", nullptr, 16), *b = tpalloc("STRING", nullptr, 16);
    strcpy(a, "5000");
    strcpy(b, "10");
    int cda = vnx_acall("GWSIM", a, 0, 0);
    int cdb = vnx_acall("GWSIM", b, 0, 0);
    ASSERT_GT(cda, 0);
    ASSERT_GT(cdb, 0);
    char *ra = nullptr, *rb = nullptr;
    long len;
    int rca = vnx_getrply(&cda, &ra, &len, 0);
    int rcb = vnx_getrply(&cdb, &rb, &len, 0);
    EXPECT_EQ(rca, 0) << (ra ? ra : "");
    EXPECT_EQ(std::string(ra).rfind("ok", 0), 0u) << ra;
    EXPECT_EQ(rcb, -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPESVCFAIL);
    EXPECT_STREQ(rb, "fail busy");
    tpfree(a);
    tpfree(b);
    tpfree(ra);
    tpfree(rb);
}

} // namespace
