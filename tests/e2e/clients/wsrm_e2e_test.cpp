// WS-ReliableMessaging from outside: a client of our own, written from the
// 2005/02 standard's messages (wsrm_client.py), against the demo
// application with reliable messaging on.  The document endpoint's policy
// asks for in-order delivery and sends a reply again at most five times;
// the rpc endpoint's ages a sequence out after one second without traffic.
// The client's own listener takes what the gateway sends to a ReplyTo or
// AcksTo: its address is a configured outbound endpoint, one the
// configuration allows messages to.
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted_demo.h"
#include "client_runtime.h"
#include "loopback.h"
#include "tool_runner.h"
#include "vnx_bus.h"
#include "vnx_qbl.h"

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

// An outbound binding whose endpoint is the listener's address.
std::string listener_wsdf(int port)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Definition xmlns="http://www.vesk.example/Varnex/WSDF/2007" name="Peer" wsdlNamespace="urn:vesk:peer">
	<WSBinding id="PeerSoap">
		<Servicegroup id="PeerGroup"><Service name="PEER"></Service></Servicegroup>
		<SOAP version="1.1" style="document" use="literal">
			<AccessingPoints><Endpoint address="http://127.0.0.1:)" +
           std::to_string(port) + R"(/replies" id="PeerEp"></Endpoint></AccessingPoints>
		</SOAP>
	</WSBinding>
</Definition>
)";
}

DemoFiles reliable_files(int listener_port)
{
    DemoFiles o;
    o.files = {{"rm-doc.xml", policy("<wsrm:BaseRetransmissionInterval Milliseconds=\"500\"/>",
                                     "<vp:InOrderDelivery/><vp:MaxRetransmissions Count=\"5\"/>")},
               {"rm-rpc.xml", policy("<wsrm:InactivityTimeout Milliseconds=\"1000\"/>", "")},
               {"peer.wsdf", listener_wsdf(listener_port)},
               {"PEER.mif", "service=PEER\nvnxservice=PEER\nexport=y\nservicetype=service\nservicemode=webservice\n"
                            "inbuf=STRING\noutbuf=STRING\n"}};
    o.edits = {{"demo.wsdf", "<Servicegroup id=\"DemoServices\">",
                "<Servicegroup id=\"DemoServices\"><Policy location=\"rm-doc.xml\"/>"},
               {"demo.wsdf", "<Servicegroup id=\"DemoRpc\">", "<Servicegroup id=\"DemoRpc\"><Policy location=\"rm-rpc.xml\"/>"},
               {"deployment.xml", "<WSDF>", "<WSDF><Import location=\"peer.wsdf\"></Import>"},
               {"deployment.xml", "<Properties>",
                "<Outbound><Binding ref=\"Peer:PeerSoap\"><Endpoint use=\"PeerEp\"></Endpoint></Binding></Outbound>"
                "<Properties>"}};
    return o;
}

class ReliableMessaging : public ::testing::Test {
protected:
    static BootedDemo *demo;
    // The client's listener: bound here for the whole suite, so that no
    // other program takes its port; the client inherits it.
    static int listener_fd;
    static int listener_port;
    static void SetUpTestSuite()
    {
        listener_fd = vesk::test::loopback_listen(&listener_port, 64);
        demo = boot({});
    }
    static void TearDownTestSuite()
    {
        delete demo;
        demo = nullptr;
        if (listener_fd >= 0)
            close(listener_fd);
        listener_fd = -1;
    }
    void SetUp() override { ASSERT_TRUE(demo && demo->up()); }

    static BootedDemo *boot(const std::vector<std::string> &env, bool enabled = true,
                            const std::vector<std::string> &properties = {})
    {
        DemoOptions options;
        if (enabled)
            options.properties = {"enableWSRM=true"};
        options.properties.insert(options.properties.end(), properties.begin(), properties.end());
        options.drosk_env = env;
        return new BootedDemo(options, reliable_files(listener_port));
    }
    // Runs the client's SCENARIO against ON (the suite's gateway when
    // none); its output.
    static std::string run(const std::string &scenario, BootedDemo *on = nullptr)
    {
        if (!on)
            on = demo;
        std::string python = vesk::test::find_program("python3");
        EXPECT_FALSE(python.empty()) << "python3 is not installed";
        fcntl(listener_fd, F_SETFD, 0);
        vesk::test::ToolResult r = vesk::test::run_tool(python,
                                                        {std::string(CLIENTS_DIR) + "/wsrm_client.py", on->url(""),
                                                         scenario, std::to_string(listener_fd)},
                                                        {}, "");
        fcntl(listener_fd, F_SETFD, FD_CLOEXEC);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
};
BootedDemo *ReliableMessaging::demo = nullptr;
int ReliableMessaging::listener_fd = -1;
int ReliableMessaging::listener_port = 0;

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

TEST_F(ReliableMessaging, ARepliesCopyIsSentAgainUntilItIsAcknowledged)
{
    std::string out = run("resend");
    EXPECT_THAT(out, HasSubstr("ok: the reply is sent again as it first went out"));
    EXPECT_THAT(out, HasSubstr("ok: a reply acknowledged is not sent again"));
    EXPECT_THAT(out, HasSubstr("ok: once its replies are acknowledged the offered sequence ends with a TerminateSequence"));
}

TEST_F(ReliableMessaging, AReplyNeverAcknowledgedIsSentAgainOnlySoOftenAndItsSequenceEnds)
{
    std::string out = run("bound");
    EXPECT_THAT(out, HasSubstr("ok: the reply went out once and was sent again five times"));
    EXPECT_THAT(out, HasSubstr("ok: nothing is sent again once the sequence ended"));
}

TEST_F(ReliableMessaging, TheClientsTerminateSequenceEndsTheOfferedSequenceAtTheReplyTo)
{
    EXPECT_THAT(run("ended"), HasSubstr("ok: the TerminateSequence is addressed to the ReplyTo"));
}

TEST_F(ReliableMessaging, AnOfferedSequenceLeftIdleEndsAtTheReplyTo)
{
    EXPECT_THAT(run("aged"), HasSubstr("ok: an offered sequence left idle ends with a TerminateSequence to the ReplyTo"));
}

// The operator's reply address stands for the client's ReplyTo.
TEST_F(ReliableMessaging, TheGatewaysTerminateSequenceGoesToTheOperatorsAddress)
{
    std::unique_ptr<BootedDemo> g(
        boot({"EXTERNALWSATO=http://127.0.0.1:" + std::to_string(listener_port) + "/operator"}));
    ASSERT_TRUE(g->up());
    EXPECT_THAT(run("operator", g.get()), HasSubstr("ok: the gateway's TerminateSequence goes to the operator's address"));
}

TEST_F(ReliableMessaging, AcknowledgementsGoToAnAllowedAcksTo)
{
    std::string out = run("acksto");
    EXPECT_THAT(out, HasSubstr("ok: the acknowledgement names message 1 and is addressed to the AcksTo"));
    EXPECT_THAT(out, HasSubstr("ok: the duplicate's acknowledgement goes to the AcksTo"));
}

// Each acknowledgement mode on a gateway of its own: 1 acknowledges a
// message as soon as it is stored, 2 once its reply has come.
TEST_F(ReliableMessaging, EachAcknowledgementModeAcknowledgesEveryMessageOnceAtItsMoment)
{
    for (const std::string mode : {"1", "2"}) {
        std::unique_ptr<BootedDemo> g(boot({}, true, {"wsrmAckMode=" + mode}));
        ASSERT_TRUE(g->up());
        std::string out = run("mode" + mode, g.get());
        EXPECT_THAT(out, HasSubstr("ok: each message is acknowledged once")) << "mode " << mode;
        EXPECT_THAT(out, HasSubstr("ok: for an anonymous AcksTo the acknowledgement comes with the reply"))
            << "mode " << mode;
    }
}

// The management service's answer to a request of CLASS and OPERATION:
// the call's error (0 on success) and the reply's rows, each row its
// fields by number.
struct Management {
    int error = -1;
    int32_t occurs = -1; // the count the reply gives
    std::vector<std::map<uint32_t, std::string>> rows;
};

Management ask_management(const std::string &cls, const std::string &operation)
{
    Management m;
    if (vnx_join(VNX_JOIN_OTHER, 0, nullptr) != 0) {
        ADD_FAILURE() << "cannot join the application";
        return m;
    }
    char *buf = tpalloc("QBL32", nullptr, 4096);
    qbl32_add(buf, qbl32_make_id(FLD_STRING, 6002), cls.c_str(), 0);
    qbl32_add(buf, qbl32_make_id(FLD_STRING, 6012), operation.c_str(), 0);
    qbl32_add(buf, qbl32_make_id(FLD_STRING, 30002101), "demo", 0);
    long len = 0;
    m.error = tpcall(".wmdemo", buf, 0, &buf, &len, 0) == 0 ? 0 : vnx_tperrno;
    const uint32_t strings[] = {30002116, 30002117, 30002118, 30002119, 30002120, 30002126};
    const int rows = m.error == 0 ? qbl32_occur(buf, qbl32_make_id(FLD_STRING, 30002116)) : 0;
    uint32_t occurs_len = sizeof m.occurs;
    if (m.error == 0)
        qbl32_get(buf, qbl32_make_id(FLD_LONG, 6011), 0, &m.occurs, &occurs_len);
    for (int k = 0; k < rows; k++) {
        std::map<uint32_t, std::string> row;
        for (uint32_t f : strings) {
            char text[256] = "";
            uint32_t n = sizeof text;
            qbl32_get(buf, qbl32_make_id(FLD_STRING, f), k, text, &n);
            row[f] = text;
        }
        for (uint32_t f : {30002121u, 30002122u}) {
            int32_t v = -1;
            uint32_t n = sizeof v;
            qbl32_get(buf, qbl32_make_id(FLD_LONG, f), k, &v, &n);
            row[f] = std::to_string(v);
        }
        m.rows.push_back(row);
    }
    tpfree(buf);
    vnx_client_leave();
    return m;
}

// The line of OUT that starts with WORD and a blank, without them.
std::string word_of(const std::string &out, const std::string &word)
{
    size_t at = out.find("\n" + word + " ");
    if (at == std::string::npos)
        return "";
    at += word.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
}

// The management service lists the sequences: a sequence and the one its
// client offered, each naming the other.
TEST_F(ReliableMessaging, TheManagementServiceListsTheSequencesAndTheirPairs)
{
    const std::string out = "\n" + run("pair");
    const std::string seq = word_of(out, "sequence"), offer = word_of(out, "offer");
    ASSERT_FALSE(seq.empty()) << out;
    Management m = ask_management("T_WS_SEQUENCE", "GET");
    ASSERT_EQ(m.error, 0);
    ASSERT_EQ(m.rows.size(), 2u);
    std::map<std::string, std::map<uint32_t, std::string>> by_id;
    for (const auto &row : m.rows)
        by_id[row.at(30002116)] = row;
    ASSERT_EQ(by_id.count(seq), 1u);
    ASSERT_EQ(by_id.count(offer), 1u);
    const std::map<uint32_t, std::string> in = {
        {30002116, seq},   {30002117, "Active"},
        {30002118, "INBOUD"},
        {30002119, "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"},
        {30002120, by_id[seq][30002120]}, {30002126, offer}, {30002121, "1"}, {30002122, "0"}};
    EXPECT_EQ(by_id[seq], in);
    EXPECT_EQ(by_id[seq][30002120].rfind("uuid:", 0), 0u) << "the CreateSequence's MessageID";
    const std::map<uint32_t, std::string> out_row = {{30002116, offer}, {30002117, "Active"}, {30002118, "OUTBOUND"},
                                                     {30002119, "NULL"}, {30002120, ""},        {30002126, seq},
                                                     {30002121, "1"},    {30002122, "0"}};
    EXPECT_EQ(by_id[offer], out_row);
}

TEST_F(ReliableMessaging, TheManagementServiceListsTheFirstSixtyFourSequences)
{
    run("many");
    Management m = ask_management("T_WS_SEQUENCE", "GET");
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(m.rows.size(), 64u);
    EXPECT_EQ(m.occurs, 64);
}

// Every other management request is still refused at once.
TEST_F(ReliableMessaging, OtherManagementRequestsAreRefusedAtOnce)
{
    const struct {
        const char *cls, *operation;
    } cases[] = {{"T_WS_SEQUENCE", "SET"}, {"T_WSGW", "GET"}, {"", "GET"}};
    for (const auto &k : cases)
        EXPECT_EQ(ask_management(k.cls, k.operation).error, VNX_TPENOENT) << k.cls << " " << k.operation;
}

} // namespace
