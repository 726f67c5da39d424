// WS-ReliableMessaging from outside: a client of our own, written from the
// 2005/02 standard's messages (wsrm_client.py), against the demo
// application with reliable messaging on.  The document endpoint's policy
// asks for in-order delivery; the rpc endpoint's ages a sequence out after
// one second without traffic.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted_demo.h"
#include "client_runtime.h"
#include "tool_runner.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using vesk::test::BootedDemo;
using vesk::test::DemoFiles;
using vesk::test::DemoOptions;

std::string policy(const std::string &assertions, const std::string &own)
{
    return "<wsp:Policy xmlns:wsp=\"http://schemas.xmlsoap.org/ws/2004/09/policy\" "
           "xmlns:wsrm=\"http://schemas.xmlsoap.org/ws/2005/02/rm/policy\" "
           "xmlns:vp=\"http://www.vesk.varnex.example/wsrm/policy\"><wsrm:RMAssertion>" +
           assertions + "</wsrm:RMAssertion>" + own + "</wsp:Policy>";
}

DemoFiles reliable_files()
{
    DemoFiles o;
    o.files = {{"rm-doc.xml", policy("<wsrm:BaseRetransmissionInterval Milliseconds=\"500\"/>", "<vp:InOrderDelivery/>")},
               {"rm-rpc.xml", policy("<wsrm:InactivityTimeout Milliseconds=\"1000\"/>", "")}};
    o.edits = {{"demo.wsdf", "<Servicegroup id=\"DemoServices\">",
                "<Servicegroup id=\"DemoServices\"><Policy location=\"rm-doc.xml\"/>"},
               {"demo.wsdf", "<Servicegroup id=\"DemoRpc\">", "<Servicegroup id=\"DemoRpc\"><Policy location=\"rm-rpc.xml\"/>"}};
    return o;
}

class ReliableMessaging : public ::testing::Test {
protected:
    static BootedDemo *demo;
    static void SetUpTestSuite() { demo = boot({}); }
    static void TearDownTestSuite()
    {
        delete demo;
        demo = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(demo && demo->up()); }

    static BootedDemo *boot(const std::vector<std::string> &env, bool enabled = true)
    {
        DemoOptions options;
        if (enabled)
            options.properties = {"enableWSRM=true"};
        options.drosk_env = env;
        return new BootedDemo(options, reliable_files());
    }
    // Runs the client's SCENARIO against ON (the suite's gateway when
    // none); its output.
    static std::string run(const std::string &scenario, BootedDemo *on = nullptr)
    {
        if (!on)
            on = demo;
        std::string python = vesk::test::find_program("python3");
        EXPECT_FALSE(python.empty()) << "python3 is not installed";
        vesk::test::ToolResult r = vesk::test::run_tool(
            python, {std::string(CLIENTS_DIR) + "/wsrm_client.py", on->url(""), scenario}, {}, "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
};
BootedDemo *ReliableMessaging::demo = nullptr;

TEST_F(ReliableMessaging, MessagesSentOutOfOrderReachTheServiceOnceEachInOrder)
{
    std::string out = run("order");
    EXPECT_THAT(out, HasSubstr("ok: the reply of message 3 is number 3 of the offered sequence"));
    EXPECT_THAT(out, HasSubstr("ok: the duplicate is not delivered again"));
    EXPECT_THAT(out, HasSubstr("ok: AckRequested is answered with the range 1 to 3"));
    EXPECT_THAT(out, Not(HasSubstr("FAILED")));
}

TEST_F(ReliableMessaging, FaultsNameTheirSequenceAndRefusalsLeaveNothingBehind)
{
    std::string out = run("faults");
    EXPECT_THAT(out, HasSubstr("ok: the unknown identifier comes back in the fault's detail as it was sent"));
    EXPECT_THAT(out, HasSubstr("ok: an identifier already offered cannot be offered again"));
    EXPECT_THAT(out, Not(HasSubstr("FAILED")));
}

TEST_F(ReliableMessaging, ASequenceLeftIdleAgesOut)
{
    EXPECT_THAT(run("idle"), HasSubstr("ok: a sequence left idle ages out"));
}

TEST_F(ReliableMessaging, HundredSequencesOfHundredMessagesDeliverEveryMessageOnceInOrder)
{
    EXPECT_THAT(run("load"), HasSubstr("ok: 100 sequences of 100 messages deliver every message once, in order"));
}

// The fault-injection hooks, on a gateway of their own (they act on every
// sequence of it).
TEST_F(ReliableMessaging, TheTestHooksDropTheMessagesTheirQuotaNames)
{
    std::unique_ptr<BootedDemo> hooked(boot({"WSRMTEST=1", "DROPCSMSG=2", "DROPREQUESTMSG=2:1,3"}));
    ASSERT_TRUE(hooked->up());
    std::string out = run("hooks", hooked.get());
    EXPECT_THAT(out, HasSubstr("ok: nothing is dropped once the quota is used"));
}

// Off, the module would never age what it made: it makes nothing.
TEST_F(ReliableMessaging, AGatewayWithReliableMessagingOffRefusesEverySequence)
{
    std::unique_ptr<BootedDemo> off(boot({}, false));
    ASSERT_TRUE(off->up());
    EXPECT_THAT(run("off", off.get()), HasSubstr("ok: 1000 CreateSequence requests are all refused"));
}

} // namespace
