// A booted application of two demo servers, driven from outside with the
// client tool and from inside with the run time's calls.
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "vnx_board.h"
#include "vnx_bus.h"
#include "vnx_qbl.h"

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::RunResult;

namespace {

// The demo servers and the client tool all get these two variables: the tool has to turn names
// such as ITEM and QTY in a text file into fields, and the ORDER service has to find the same
// fields in the request.
const std::string kFldEnv1 = std::string("FLDTBLDIR32=") + VNX_DEMO_FLDTBL_DIR;
const std::string kFldEnv2 = "FIELDTBLS32=demo.flds";

AppSpec demo_spec()
{
    AppSpec s;
    // The time-out cases of the tool test depend on this value: SLOW with 4000 or 2500
    // milliseconds outlasts a block time of 2 seconds, the shorter one by only half a second.
    // Raising it to 3 would let the 2500 calls succeed and break their rows.
    s.block_time = 2;
    s.servers.push_back({"APP", 1, "vnxdemo", {"-n", "A"}, {kFldEnv1, kFldEnv2}, 0});
    s.servers.push_back({"APP", 2, "vnxdemo", {"-n", "B"}, {kFldEnv1, kFldEnv2}, 0});
    // A server that offers a subset of the demo's services.
    s.servers.push_back({"APP", 3, "vnxdemo", {"-n", "C", "-o", "TOUPPER,ECHO"}, {kFldEnv1, kFldEnv2}, 0});
    return s;
}

// One application is booted for the whole suite and shared by its tests, so a test that changes
// the board must put it back. The static set-up only records how the boot and the join went; SetUp
// then turns a failure of either into a failure of each test, with the boot's output as the
// message.
class DemoApp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        app = new AppFixture(demo_spec());
        std::string out;
        booted = app->boot(&out);
        boot_out = out;
        // A join is tried only after a good boot; otherwise the flag keeps its initial false.
        if (booted)
            joined = vnx_join(VNX_JOIN_OTHER, 0, nullptr) == 0;
    }
    static void TearDownTestSuite()
    {
        // The reverse of the set-up: the client leaves while the application still exists, and
        // only then does the fixture go.
        vnx_client_leave();
        delete app;
        app = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(booted) << boot_out;
        ASSERT_TRUE(joined);
    }
    static AppFixture *app;
    static bool booted, joined;
    static std::string boot_out;
};
AppFixture *DemoApp::app;
bool DemoApp::booted, DemoApp::joined;
std::string DemoApp::boot_out;

// One run of the client tool. The arguments follow the program name, and every expected text must
// occur somewhere in the output, in no particular order.
struct ToolCase {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> expect;  // texts the output must hold
};

TEST_F(DemoApp, ClientToolReportsReplyAndErrorOfEachOutcome)
{
    std::string order = app->dir() + "/order.txt";
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the tool reads it. With 3 pieces at 1.5 each the ORDER row expects a TOTAL of 4.5;
    // the partial file has neither quantity nor price and leads to the incomplete order.
    std::ofstream(order) << "ITEM\tpear\nQTY\t3\nPRICE\t1.5\n";
    std::string partial = app->dir() + "/partial.txt";
    std::ofstream(partial) << "ITEM\tpear\n";
    // Exit status 0 means the calls and the requested end of the transaction went through, 1 that
    // a call failed, 2 that the input was refused before any call. An abort the client asked for
    // therefore ends with 0, while a commit that turns into a roll-back ends with 1. The order of
    // the rows matters, because a timed-out SLOW call still occupies its server.
    const ToolCase cases[] = {
        {"upper-cases the text", {"TOUPPER", "hello world"}, 0, {"HELLO WORLD\n", "tperrno=0"}},
        {"a failed service brings its message and return code", {"FAIL", "7"}, 1,
         {"FAIL failed as asked", "tperrno=11", "urcode=7"}},
        {"a service past the block time times out", {"SLOW", "4000"}, 1, {"tperrno=13"}},
        {"an unknown service is refused", {"NO_SUCH_SERVICE", "x"}, 1, {"tperrno=6"}},
        {"a name only the second server offers", {"B_TOUPPER", "xyz"}, 0, {"XYZ\n"}},
        {"a server offering a subset serves what it offers", {"C_TOUPPER", "xyz"}, 0, {"XYZ\n"}},
        {"and each name of its list", {"C_ECHO", "xyz"}, 0, {"xyz\n"}},
        {"but none of the services it leaves out", {"C_SLOW", "1"}, 1, {"tperrno=6"}},
        {"a fielded request gets its fields back with the new ones",
         {"-t", "QBL32", "-f", order, "ORDER"},
         0,
         {"ITEM\t0\t\"pear\"", "TOTAL\t0\t4.5", "STATUS\t0\t\"ordered 3 x pear\""}},
        {"a failing fielded service still returns its buffer", {"-t", "QBL32", "-f", partial, "ORDER"}, 1,
         {"STATUS\t0\t\"incomplete order\"", "tperrno=11", "urcode=3"}},
        {"a call without data", {"ECHO"}, 0, {"tperrno=0"}},
        {"a fielded text that does not read is refused before the call", {"-t", "QBL32", "ORDER", "NOFIELD\tx"}, 2,
         {"does not read"}},
        {"a transaction whose calls succeeded commits", {"-x", "commit", "TOUPPER", "inside"}, 0,
         {"INSIDE\n", " committed\n", "tperrno=0"}},
        {"a transaction is rolled back when its client aborts it", {"-x", "abort", "TOUPPER", "inside"}, 0,
         {"INSIDE\n", " rolled back\n"}},
        // Last: the server stays busy a little longer than its caller waits.
        {"a call that times out inside a transaction makes its commit roll it back", {"-x", "commit", "SLOW", "2500"}, 1,
         {"tperrno=13", " rolled back\n", "end: tperrno=1 "}},
        {"an outstanding call that times out inside a transaction does the same", {"-a", "-x", "commit", "SLOW", "2500"},
         1, {"reply 1: failed tperrno=13", " rolled back\n", "end: tperrno=1 "}},
    };
    for (const ToolCase &c : cases) {
        std::vector<std::string> argv{"vnxcall"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = app->run(argv, {kFldEnv1, kFldEnv2});
        // Checks that do not stop the test let the remaining rows run after one fails, and the
        // row's description tells which it was.
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        for (const std::string &e : c.expect)
            EXPECT_NE(r.out.find(e), std::string::npos) << c.what << ": no \"" << e << "\" in\n" << r.out;
    }
}

TEST_F(DemoApp, StatusListsEveryServerAndService)
{
    RunResult r = app->run({"vnxctl", "status"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The output is only searched for each text, so the layout of the listing can change without
    // breaking this test.
    for (const char *t : {"VNXDEMO", "READY", "A_ECHO", "B_ECHO", "TOUPPER", "ORDER"})
        EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
}

// Sends TEXT to SVC and returns the reply text ("" with the error in ERR).
std::string call_text(const char *svc, const std::string &text, int *err, long *urcode = nullptr)
{
    // The size counts the terminating zero, which is copied along with the text.
    char *buf = tpalloc("STRING", nullptr, (long)text.size() + 1);
    memcpy(buf, text.c_str(), text.size() + 1);
    long len = 0;
    // The call gets the address of buf for its reply and may put another buffer there. The old
    // address is kept to tell, after a failed call, whether a reply took the request's place;
    // without it the request text would be returned as if the service had sent it.
    char *sent = buf;
    int rc = tpcall(svc, buf, 0, &buf, &len, 0);
    *err = rc < 0 ? vnx_tperrno : 0;
    if (urcode)
        *urcode = *vnx_tpurcode_addr();
    // a failed call leaves the request buffer in place unless a reply came
    bool replied = rc == 0 || buf != sent;
    // A reply of another buffer type also gives the empty text, since its bytes cannot be read as
    // a string.
    std::string out = replied && vnx_buf_type(buf) == VNX_BT_STRING ? buf : "";
    tpfree(buf);
    return out;
}

TEST_F(DemoApp, StoppedServiceRefusesCallsUntilStartedAgain)
{
    // There is room for four entries although one is expected, so a second server offering the
    // name would show up as a wrong count.
    std::vector<vnx_svc_entry> e(4);
    int n = vnx_bb_services("A_TOUPPER", e.data(), (int)e.size());
    ASSERT_EQ(n, 1);
    int err;
    ASSERT_EQ(call_text("A_TOUPPER", "abc", &err), "ABC");

    // Only the started bit is cleared; the other status bits go back to the board as they were
    // read.
    e[0].status &= ~(uint32_t)VNX_SVC_STARTED;
    ASSERT_EQ(vnx_bb_svc_update(e.data(), 1, 2), 1);
    // These two checks do not end the test when they fail, so the service is still started again
    // below for the other tests of the suite.
    EXPECT_EQ(call_text("A_TOUPPER", "abc", &err), "");
    EXPECT_EQ(err, VNX_TPENOENT);

    e[0].status |= VNX_SVC_STARTED;
    ASSERT_EQ(vnx_bb_svc_update(e.data(), 1, 2), 1);
    EXPECT_EQ(call_text("A_TOUPPER", "abc", &err), "ABC");
    EXPECT_EQ(err, 0);
}

TEST_F(DemoApp, FailedCallStillDeliversTheReplyBufferAndReturnCode)
{
    int err;
    long urcode = 0;
    // FAIL returns the number in its request as the return code, so "12" comes back as 12. The
    // text arrives although tpcall fails, because the reply replaces the request buffer and
    // call_text notices the changed address.
    EXPECT_EQ(call_text("FAIL", "12", &err, &urcode), "FAIL failed as asked");
    EXPECT_EQ(err, VNX_TPESVCFAIL);
    EXPECT_EQ(urcode, 12);
}

TEST_F(DemoApp, AsynchronousCallsAreMatchedToTheirReplies)
{
    std::vector<int> cds;
    std::vector<std::string> sent;
    for (int i = 0; i < 50; i++) {
        // Each text is unique and has its own length, for example "async-3qqq" for i = 3, so a
        // swapped or cut reply cannot pass as the right one.
        std::string t = "async-" + std::to_string(i) + std::string((size_t)i, 'q');
        char *buf = tpalloc("STRING", nullptr, (long)t.size() + 1);
        strcpy(buf, t.c_str());
        int cd = vnx_acall(i % 2 ? "A_ECHO" : "B_ECHO", buf, 0, 0);
        // The request buffer is released as soon as the call is sent, while the reply is still
        // outstanding; the caller need not keep it.
        tpfree(buf);
        ASSERT_GT(cd, 0) << vnx_tperrno;
        cds.push_back(cd);
        sent.push_back(t);
    }
    // fetch in reverse order by descriptor: each reply belongs to its call
    for (int i = 49; i >= 25; i--) {
        int cd = cds[(size_t)i];
        char *rep = nullptr;
        long len = 0;
        ASSERT_EQ(vnx_getrply(&cd, &rep, &len, 0), 0) << vnx_tperrno;
        EXPECT_EQ(std::string(rep), sent[(size_t)i]);
        tpfree(rep);
    }
    // and the rest in any order
    for (int k = 0; k < 25; k++) {
        // With VNX_TPGETANY the descriptor is an output: it tells which call the reply belongs to.
        int cd = 0;
        char *rep = nullptr;
        long len = 0;
        ASSERT_EQ(vnx_getrply(&cd, &rep, &len, VNX_TPGETANY), 0) << vnx_tperrno;
        size_t i = 0;
        while (i < 25 && cds[i] != cd)
            i++;
        // The search ends at 25 if the descriptor is unknown. Fetched entries are overwritten with
        // -1, so a reply delivered twice fails here as well.
        ASSERT_LT(i, 25u);
        EXPECT_EQ(std::string(rep), sent[i]);
        cds[i] = -1;
        tpfree(rep);
    }
    int cd = 0;
    // All 50 replies have been fetched, so nothing is left to wait for and the call has to fail.
    EXPECT_EQ(vnx_getrply(&cd, nullptr, nullptr, VNX_TPGETANY | VNX_TPNOBLOCK), -1);
}

TEST_F(DemoApp, FieldedReplyKeepsItsCallInformation)
{
    qbl32_fid fid = QBL32_MKID(FLD_STRING, 77);
    char *buf = tpalloc("QBL32", nullptr, 512);
    ASSERT_EQ(qbl32_add(buf, fid, "payload", 0), 0);
    char ci[256];
    // These field buffers are plain arrays on the stack and not from tpalloc, so they must be
    // initialized before fields can be added or copied in.
    qbl32_init(ci, sizeof ci);
    qbl32_add(ci, QBL32_MKID(FLD_STRING, 30002153), "X-Trace", 0);
    ASSERT_EQ(vnx_set_call_info(buf, ci), 0);
    long len = 0;
    ASSERT_EQ(tpcall("ECHO", buf, 0, &buf, &len, 0), 0) << vnx_tperrno;
    EXPECT_STREQ(qbl32_value_string(buf, fid, 0), "payload");
    // The information is read into a fresh buffer, so what is found there can only have come from
    // the message that ECHO returned, not from ci.
    char back[256];
    qbl32_init(back, sizeof back);
    ASSERT_EQ(vnx_get_call_info(buf, back), 0);
    EXPECT_STREQ(qbl32_value_string(back, QBL32_MKID(FLD_STRING, 30002153), 0), "X-Trace");
    tpfree(buf);
}

TEST_F(DemoApp, InvalidCallArgumentsAreRefused)
{
    char *buf = tpalloc("STRING", nullptr, 8);
    char notabuffer[16] = "abc";
    char *out = nullptr;
    long len;
    struct Case {
        const char *what;
        const char *svc;
        char *data;
        int err;
    } cases[] = {
        {"no service name", "", buf, VNX_TPEINVAL},
        {"a name of 128 characters", nullptr, buf, VNX_TPEINVAL},
        {"data that is no typed buffer", "ECHO", notabuffer, VNX_TPEINVAL},
    };
    std::string longname(128, 'S');
    // The second row gets its name here, so this index must follow the row if the table is
    // reordered; longname has to outlive the loop.
    cases[1].svc = longname.c_str();
    for (const Case &c : cases) {
        EXPECT_EQ(tpcall(c.svc, c.data, 0, &out, &len, 0), -1) << c.what;
        EXPECT_EQ(vnx_tperrno, c.err) << c.what;
    }
    tpfree(buf);
}

// A boot, a shut-down that leaves nothing behind, and a second boot.
TEST(AppLifecycle, ShutdownLeavesNothingAndASecondBootWorks)
{
    AppSpec s;
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    s.servers.push_back({"APP", 2, "vnxdemo", {"-n", "B"}, {}, 0});
    AppFixture app(s);
    for (int round = 0; round < 2; round++) {
        std::string out;
        ASSERT_TRUE(app.boot(&out)) << out;
        // The process numbers are collected while the servers run, because they are needed after
        // the shut-down to check that the processes ended.
        std::vector<int> pids = app.server_pids();
        ASSERT_EQ(pids.size(), 2u);
        RunResult r = app.run({"vnxcall", "TOUPPER", "round" + std::to_string(round)});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("ROUND" + std::to_string(round)), std::string::npos) << r.out;
        ASSERT_TRUE(app.shutdown(&out)) << out;
        for (int pid : pids) {
            // a stopped server's process is gone (or a zombie waiting for its parent)
            EXPECT_EQ(vnx_process_alive(pid, 0), 0) << pid;
        }
        EXPECT_NE(access((app.dir() + "/run").c_str(), F_OK), 0) << "the run directory with board and queues is gone";
        r = app.run({"vnxcall", "TOUPPER", "x"});
        EXPECT_NE(r.status, 0) << "no server answers after the shut-down";
    }
}

TEST(AppLifecycle, ServerWhoseInitFailsIsReportedWithItsLog)
{
    // The name of 127 characters is itself within bounds, but with a suffix such as "_ECHO" it
    // grows to 132, and a name of 128 is already refused.
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        // the demo's init advertises NAME_... for -n; a name of 127
        // characters cannot take the suffix
        {"a name too long for its suffix", {"-n", std::string(127, 'N')}},
        // a server that would offer nothing
        {"a subset naming none of its services", {"-o", "NO_SUCH_SERVICE"}},
    };
    for (const auto &c : cases) {
        AppSpec s;
        // The first server starts properly, so the failed boot can leave one running, and the
        // shut-down at the end must succeed in that half-started state too.
        s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
        s.servers.push_back({"APP", 2, "vnxdemo", c.args, {}, 0});
        AppFixture app(s);
        std::string out;
        EXPECT_FALSE(app.boot(&out)) << c.what;
        EXPECT_NE(out.find("failed to start"), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find("its log"), std::string::npos) << c.what << "\n" << out;
        EXPECT_TRUE(app.shutdown(&out)) << c.what << "\n" << out;
    }
}

TEST(AppLifecycle, TooLongRunDirectoryFailsWithAClearMessage)
{
    AppSpec s;
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    s.extra.push_back("RUNDIR " + std::string(100, 'd'));
    AppFixture app(s);
    std::string out;
    EXPECT_FALSE(app.boot(&out));
    EXPECT_NE(out.find("at most 107"), std::string::npos) << out;
    // The result is not checked here, as the boot was refused and only the message matters.
    app.shutdown();
}

} // namespace
