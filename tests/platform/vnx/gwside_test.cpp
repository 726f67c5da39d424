// The gateway-side calls, used by a server the way the gateway uses them
// (gwsim_server.cpp): 1023 calls in flight from as many client contexts,
// sends that answer "would block" when the server's queue is full, replies
// routed through the context-switch hook, a service request received
// without waiting and answered later, a stale context refused, and the
// replies of requests that reach a server together.
#include <cstring>
#include <poll.h>
#include <set>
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

bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// A reply of vnx_msg_send_request, taken with vnx_msg_recv_reply: "" when
// none was there.
std::string take_reply()
{
    vnx_msg *m = vnx_msg_new();
    std::string text;
    if (vnx_msg_recv_reply(nullptr, m, 0x80) == 0 && !m->nodata && m->buf)
        text = m->buf;
    vnx_msg_free(m);
    return text;
}

int send_text(const char *svc, const char *text)
{
    char *buf = tpalloc("STRING", nullptr, 64);
    strcpy(buf, text);
    vnx_msg *m = vnx_buf_msg(buf);
    m->datalen = 0;
    m->len_from_buf = 1;
    int rc = vnx_msg_send_request(nullptr, svc, m, 3);
    tpfree(buf);
    return rc;
}

TEST_F(GatewaySide, TheBusDescriptorSaysWhenRepliesAreReadyAndOnlyThen)
{
    int fd = vnx_bus_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vnx_bus_fd(), fd) << "one descriptor for the process";
    EXPECT_FALSE(readable(fd, 0)) << "nothing in flight";
    ASSERT_EQ(send_text("B_ECHO", "first"), 0);
    ASSERT_EQ(send_text("B_ECHO", "second"), 0);
    ASSERT_TRUE(readable(fd, 60000)) << "a reply came";
    std::string a = take_reply();
    if (a.empty()) { // the first wake-up may come before the whole frame
        ASSERT_TRUE(readable(fd, 60000));
        a = take_reply();
    }
    EXPECT_EQ(a, "first");
    std::string b = take_reply();
    for (int i = 0; b.empty() && i < 100 && readable(fd, 60000); i++)
        b = take_reply();
    EXPECT_EQ(b, "second");
    EXPECT_EQ(take_reply(), "");
    EXPECT_FALSE(readable(fd, 0)) << "quiet once every reply was taken";

    // A reply that another call of the process read off the connection
    // still raises the descriptor.
    ASSERT_EQ(send_text("B_ECHO", "third"), 0);
    int err;
    EXPECT_EQ(call("B_ECHO", "sync", &err), "sync");
    EXPECT_TRUE(readable(fd, 0)) << "the third reply waits in the queue";
    EXPECT_EQ(take_reply(), "third");
    EXPECT_FALSE(readable(fd, 0));
}

// The replies of N calls in flight, in any order.
std::multiset<std::string> take_replies(int fd, size_t n)
{
    std::multiset<std::string> got;
    while (got.size() < n && readable(fd, 60000))
        for (std::string r = take_reply(); !r.empty(); r = take_reply())
            got.insert(r);
    return got;
}

TEST_F(GatewaySide, HeldSendsLeaveTogetherAtTheFlushAndOtherCallsAreNotHeld)
{
    int fd = vnx_bus_fd();
    ASSERT_GE(fd, 0);
    vnx_bus_send_hold(1);
    ASSERT_EQ(send_text("B_ECHO", "one"), 0);
    ASSERT_EQ(send_text("B_ECHO", "two"), 0);
    EXPECT_FALSE(readable(fd, 100)) << "nothing left while the sends are held";
    EXPECT_EQ(vnx_bus_send_flush(), 0);
    EXPECT_EQ(take_replies(fd, 2), (std::multiset<std::string>{"one", "two"}));

    // A call that waits for its reply is never held, and what is held on
    // its connection goes with it.
    vnx_bus_send_hold(1);
    ASSERT_EQ(send_text("B_ECHO", "three"), 0);
    int err;
    EXPECT_EQ(call("B_ECHO", "sync", &err), "sync");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vnx_bus_send_flush(), 0);
    EXPECT_EQ(take_replies(fd, 1), (std::multiset<std::string>{"three"}));
    EXPECT_EQ(take_reply(), "");
}

TEST_F(GatewaySide, RepliesOfOneReadAllComeAndNoneWaitsForALaterSlowRequest)
{
    int fd = vnx_bus_fd();
    ASSERT_GE(fd, 0);
    // Sent in one write, the requests reach the server in one read.
    vnx_bus_send_hold(1);
    std::multiset<std::string> quick;
    for (int i = 0; i < 8; i++) {
        std::string text = "quick " + std::to_string(i);
        ASSERT_EQ(send_text("A_ECHO", text.c_str()), 0);
        quick.insert(text);
    }
    EXPECT_EQ(vnx_bus_send_flush(), 0);
    EXPECT_EQ(take_replies(fd, quick.size()), quick);

    // The reply served before a slow one leaves before the server sleeps.
    vnx_bus_send_hold(1);
    ASSERT_EQ(send_text("A_ECHO", "before"), 0);
    ASSERT_EQ(send_text("A_SLOW", "3000"), 0);
    EXPECT_EQ(vnx_bus_send_flush(), 0);
    EXPECT_EQ(take_replies(fd, 1), (std::multiset<std::string>{"before"}));
    EXPECT_EQ(take_reply(), "") << "the slow request's reply cannot be there yet";
    EXPECT_EQ(take_replies(fd, 1), (std::multiset<std::string>{"3000"}));
}

} // namespace
