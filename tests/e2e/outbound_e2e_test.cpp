// Outbound calls from outside: platform clients (the stand-in's vnxcall)
// call web services that drosk advertises for an outside SOAP service, a
// small python server started by the test, which counts the connections
// it accepts; over HTTPS with the test certificates, directly and through
// a SOCKS 5 proxy of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app_fixture.h"
#include "demo_gateway.h"
#include "eventually.h"
#include "loopback.h"
#include "soap_client.h"
#include "socks5_server.h"
#include "vnx_appdesc.h"
#include "vnx_bus.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"
#include "vnx_sec.h"
#include "vnx_tran.h"
#include "wsa_config.h"

namespace {

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::count_of;
using vesk::test::DemoConfig;
using vesk::test::drosk_messages;
using vesk::test::file_text;
using vesk::test::replace_all;
using vesk::test::RunResult;
using vesk::test::TempDir;

// The lines of the file PATH (none when it is not there).
std::vector<std::string> file_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(file_text(path));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The outside service: its port and what it has counted.  With CERT (a
// PEM file of key, certificate and chain) it speaks HTTPS.
class Endpoint {
public:
    explicit Endpoint(const std::string &cert = "")
    {
        state_ = dir_.path() + "/state";
        pid_ = fork();
        if (pid_ == 0) {
            if (cert.empty())
                execlp("python3", "python3", OUTBOUND_ENDPOINT, state_.c_str(), (char *)nullptr);
            else
                execlp("python3", "python3", OUTBOUND_ENDPOINT, state_.c_str(), cert.c_str(), (char *)nullptr);
            _exit(127);
        }
        vesk::test::eventually([&] { return counters().port > 0; }, 30);
    }
    ~Endpoint()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    struct Counters {
        int port = 0, accepts = 0, requests = 0, closed = 0;
    };
    Counters counters() const
    {
        Counters c;
        std::istringstream in(file_text(state_));
        std::string w;
        in >> w >> c.port >> w >> c.accepts >> w >> c.requests >> w >> c.closed;
        return c;
    }
    int port() const { return counters().port; }
    // The body of the last request to /keep.
    std::string kept_body() const { return file_text(state_ + ".body"); }
    // The Authorization headers the service got, one a request ("-": none).
    std::vector<std::string> auth_lines() const { return file_lines(state_ + ".auth"); }
    // The ECID-Context headers the service got, the same way.
    std::vector<std::string> ecid_lines() const { return file_lines(state_ + ".ecid"); }
    // The addressing headers of the /async requests (To, MessageID,
    // ReplyTo, Action for each) and what their callbacks got.
    std::vector<std::string> wsa_lines() const { return file_lines(state_ + ".wsa"); }
    std::vector<std::string> callback_lines() const { return file_lines(state_ + ".callbacks"); }

private:
    TempDir dir_;
    std::string state_;
    pid_t pid_ = -1;
};

// An outbound binding of the test configuration: a platform service whose
// endpoint is URL.
struct Remote {
    const char *service;
    std::string url;
    std::string realm;
    const char *soap = "1.1";
    const char *policy = nullptr; // a security policy file of the operation
};

std::string binding_xml(const Remote &r)
{
    std::string realm = r.realm.empty() ? "" : "<Realm>" + r.realm + "</Realm>";
    return std::string("<WSBinding id=\"B") + r.service + "\"><Servicegroup id=\"G" + r.service +
           "\"><Service name=\"UPPER\" varnexRef=\"" + r.service +
           "\">" + (r.policy ? std::string("<Policy location=\"") + r.policy + "\"/>" : std::string()) +
           "</Service></Servicegroup>"
           "<SOAP version=\"" + r.soap + "\" style=\"document\" use=\"literal\"><AccessingPoints><Endpoint address=\"" +
           r.url + "\" id=\"E" + r.service + "\">" + realm + "</Endpoint></AccessingPoints></SOAP></WSBinding>";
}

// The demo with the outbound services REMOTES besides its own RUPPER,
// whose endpoint is the test's service; network time-out TIMEOUT seconds.
std::vector<DemoConfig::Edit> outbound_edits(int port, const std::vector<Remote> &remotes, int timeout)
{
    std::string bindings, uses;
    std::vector<DemoConfig::Edit> edits;
    for (const Remote &r : remotes) {
        std::string mif = replace_all(file_text(DEMO_CONFIG_DIR "/RUPPER.mif"), "RUPPER", r.service);
        edits.push_back({std::string(r.service) + ".mif", "", mif});
        bindings += binding_xml(r);
        uses += std::string("<Binding ref=\"Remote:B") + r.service + "\"><Endpoint use=\"E" + r.service +
                "\"></Endpoint></Binding>";
    }
    std::vector<DemoConfig::Edit> more = {
        {"remote.wsdf", "127.0.0.1:18701", "127.0.0.1:" + std::to_string(port)},
        {"remote.wsdf", "</Definition>", bindings + "</Definition>"},
        {"deployment.xml", "<Outbound>", "<Outbound>" + uses},
        {"deployment.xml", "name=\"timeout\" value=\"60\"", "name=\"timeout\" value=\"" + std::to_string(timeout) + "\""}};
    edits.insert(edits.end(), more.begin(), more.end());
    return edits;
}

// The platform error of vnxcall's status line, or -1.
int tperrno_of(const std::string &out)
{
    std::smatch m;
    return std::regex_search(out, m, std::regex("status: tperrno=(\\d+)")) ? std::stoi(m[1]) : -1;
}

// The gateway's field table, where the error buffers' fields are named,
// and the demo's, whose fields the REST endpoint answers with.
std::vector<std::string> field_tables()
{
    return {"FLDTBLDIR32=" QBL_UDATAOBJ ":" DEMO_SERVER_DIR, "FIELDTBLS32=wssoapflds,demo.flds"};
}

// The application stops, and its gateway's log shows no leak or memory
// error.
void expect_clean_shutdown(AppFixture &app)
{
    std::string out;
    EXPECT_TRUE(app.shutdown(&out)) << out;
#if defined(VESK_SANITIZE_ADDRESS)
    std::string log = file_text(app.dir() + "/drosk.1.2.log");
    for (const char *report : {"LeakSanitizer", "AddressSanitizer", "runtime error"})
        EXPECT_EQ(log.find(report), std::string::npos) << log;
#endif
}

class OutboundTest : public ::testing::Test {
protected:
    static inline Endpoint *endpoint = nullptr;
    static inline DemoConfig *config = nullptr;
    static inline AppFixture *app = nullptr;
    static inline int closed_port = 0;
    static inline int closed_fd = -1; // holds closed_port, refusing, for the whole suite

    static void SetUpTestSuite()
    {
        endpoint = new Endpoint();
        ASSERT_GT(endpoint->port(), 0) << "the outside service did not start";
        closed_fd = vesk::test::loopback_refusing(&closed_port);
        ASSERT_GE(closed_fd, 0);
        std::string base = "http://127.0.0.1:" + std::to_string(endpoint->port());
        std::vector<Remote> remotes = {
            {"RFAULT", base + "/fault", ""},
            {"RSLOW", base + "/slow", ""},
            {"RDOWN", "http://127.0.0.1:" + std::to_string(closed_port) + "/upper", ""},
            {"RDOWN12", "http://127.0.0.1:" + std::to_string(closed_port) + "/upper", "", "1.2"},
            {"RJUNK", base + "/junk", ""},
            {"RCLOSE", base + "/close", ""},
            {"RIDLE", base + "/idle", ""},
            {"RREUSE", base + "/upper", ""},
            {"RMAPPED", base + "/upper", "basicmap"},
            {"RSECURE", base + "/upper", "", "1.1", "username-policy.xml"},
            {"RSTALE", base + "/stale", ""},
            {"RCUT", base + "/cut", ""},
            {"RDROP", base + "/drop", ""},
            {"RSENDCUT", base + "/sendcut", ""},
            {"RSENDDROP", base + "/senddrop", ""},
        };
        config = new DemoConfig("", "", outbound_edits(endpoint->port(), remotes, 10));
        ASSERT_TRUE(config->loaded());
        boot_app();
    }
    // The demo's servers and the gateway on the suite's configuration.
    static void boot_app()
    {
        AppSpec s;
        s.block_time = 120; // a time-out of the client would hide the gateway's
        s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
        s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, field_tables(), 0});
        app = new AppFixture(s);
        std::string out;
        ASSERT_TRUE(app->boot(&out)) << out;
    }
    // The gateway that served the suite's calls stops without a leak or a
    // memory error in its log.
    static void TearDownTestSuite()
    {
        if (app)
            expect_clean_shutdown(*app);
        delete app;
        delete config;
        delete endpoint;
        app = nullptr;
        config = nullptr;
        endpoint = nullptr;
        if (closed_fd >= 0)
            close(closed_fd);
        closed_fd = -1;
    }
    void SetUp() override { ASSERT_NE(app, nullptr); }

    static RunResult call(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"vnxcall"};
        argv.insert(argv.end(), args.begin(), args.end());
        return app->run(argv, field_tables(), 90);
    }
};

TEST_F(OutboundTest, TheBoardListsEveryOutboundServiceOfTheInstance)
{
    std::string status = app->run({"vnxctl", "status"}).out;
    for (const char *s : {"RUPPER", "RFAULT", "RSLOW", "RDOWN", "RDOWN12", "RJUNK", "RCLOSE", "RIDLE", "RREUSE", "RMAPPED",
                          "RSTALE", "RCUT", "RDROP"})
        EXPECT_NE(status.find(s), std::string::npos) << s << "\n" << status;
}

TEST_F(OutboundTest, AClientGetsTheAnswerOfTheOutsideService)
{
    RunResult r = call({"RUPPER", "hello outside <&> world"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("HELLO OUTSIDE <&> WORLD"), std::string::npos) << r.out;
    EXPECT_EQ(tperrno_of(r.out), 0) << r.out;
}

TEST_F(OutboundTest, FailuresReachTheClientAsItsErrorAndErrorBuffer)
{
    struct Case {
        const char *service;
        int error;
        const char *text; // in the error buffer the client prints
    } cases[] = {
        {"RFAULT", 11, "receive the fault message"},
        {"RDOWN", 12, "TA_WS_SOAP11_FAULTSTRING\t0\t\"Fail to establish connection\""},
        {"RDOWN12", 12, "TA_WS_SOAP12_FAULTTEXT\t0\t\"Fail to establish connection\""},
        {"RSLOW", 13, "TA_WS_SOAP11_FAULTSTRING\t0\t\"Time Out: Receive Response\""},
        {"RMAPPED", 8, ""},
    };
    for (const Case &k : cases) {
        RunResult r = call({k.service, "x"});
        EXPECT_EQ(r.status, 1) << k.service << ": answered before the client's own time-out\n" << r.out;
        EXPECT_EQ(tperrno_of(r.out), k.error) << k.service << "\n" << r.out;
        EXPECT_NE(r.out.find(k.text), std::string::npos) << k.service << "\n" << r.out;
    }
    // The tokens an operation's security policy asks for are not put on
    // outbound requests: the call is refused, never sent without them.
    const int before = endpoint->counters().requests;
    RunResult r = call({"RSECURE", "x"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_GT(tperrno_of(r.out), 0) << r.out;
    EXPECT_NE(r.out.find("Cannot sign the outbound message"), std::string::npos) << r.out;
    EXPECT_EQ(endpoint->counters().requests, before) << "a request went out without what its policy asks for";
    std::vector<int> m = drosk_messages(app->dir());
    EXPECT_GE(count_of(m, 1202), 1) << "the refused credential mapping is logged";
}

TEST_F(OutboundTest, CachedConnectionsAreReusedUnlessTheyHoldUnreadBytes)
{
    struct Case {
        const char *service;
        bool reused;
        bool wait_for_close; // until the service has closed the last connection
        const char *what;
    } cases[] = {
        {"RREUSE", true, false, "a kept-alive answer"},
        {"RJUNK", false, false, "an answer followed by stray bytes"},
        {"RCLOSE", false, false, "an answer that closes its connection"},
        {"RIDLE", false, true, "a service that closes idle connections"},
    };
    const int calls = 6;
    // Connections the gateway may still hold in its cache: only those of
    // kept-alive answers.  Every other one must have closed, the earlier
    // cases' included, before a wait for a close has seen its own.
    const auto at_start = endpoint->counters();
    int may_stay_open = at_start.accepts - at_start.closed;
    for (const Case &k : cases) {
        int before = endpoint->counters().accepts;
        for (int i = 0; i < calls; i++) {
            RunResult r = call({k.service, "again"});
            EXPECT_EQ(r.status, 0) << k.what << "\n" << r.out;
            EXPECT_NE(r.out.find("AGAIN"), std::string::npos) << k.what << "\n" << r.out;
            EXPECT_EQ(r.out.find("stray"), std::string::npos) << k.what << "\n" << r.out;
            if (k.wait_for_close) {
                EXPECT_TRUE(vesk::test::eventually(
                    [&] {
                        auto c = endpoint->counters();
                        return c.accepts - c.closed <= may_stay_open;
                    },
                    30))
                    << k.what;
            }
        }
        int accepted = endpoint->counters().accepts - before;
        if (k.reused)
            may_stay_open += accepted;
        // A cached connection lives for the network time-out from its
        // creation, so a slow machine may open a second one: fewer
        // connections than calls shows the reuse.
        if (k.reused)
            EXPECT_LT(accepted, calls) << k.what;
        else
            EXPECT_EQ(accepted, calls) << k.what;
    }
}

TEST_F(OutboundTest, ARequestCrossingTheCloseOfAReusedConnectionGoesOnceMoreOnAFreshOne)
{
    struct Case {
        const char *service;
        bool answered;    // the second call, the first on a reused connection
        int requests;     // the service saw for it
        int accepts;      // new connections it made
        const char *what;
    } cases[] = {
        {"RSTALE", true, 2, 1, "closed unanswered: sent again on a fresh connection"},
        {"RCUT", false, 1, 0, "closed after the first bytes of an answer: never sent again"},
    };
    for (const Case &k : cases) {
        RunResult first = call({k.service, "first"});
        ASSERT_NE(first.out.find("FIRST"), std::string::npos) << k.what << "\n" << first.out;
        const Endpoint::Counters before = endpoint->counters();
        RunResult r = call({k.service, "second"});
        const Endpoint::Counters after = endpoint->counters();
        EXPECT_EQ(r.status, k.answered ? 0 : 1) << k.what << "\n" << r.out;
        EXPECT_EQ(r.out.find("SECOND") != std::string::npos, k.answered) << k.what << "\n" << r.out;
        EXPECT_EQ(after.requests - before.requests, k.requests) << k.what;
        EXPECT_EQ(after.accepts - before.accepts, k.accepts) << k.what;
    }
    // A fresh connection that closes unanswered fails the call as it is.
    const Endpoint::Counters before = endpoint->counters();
    RunResult r = call({"RDROP", "dropped"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Receive Error"), std::string::npos) << r.out;
    EXPECT_EQ(endpoint->counters().requests - before.requests, 1);
}

TEST_F(OutboundTest, ARequestWhoseSendFailsOnAReusedConnectionGoesOnceMoreOnAFreshOne)
{
    // Far more than the socket buffers of both ends hold: the send is
    // still going when the service resets the connection.
    TempDir dir;
    const std::string big = dir.path() + "/big";
    {
        std::ofstream f(big);
        f << std::string(12 << 20, 'b');
    }
    struct Case {
        const char *service;
        bool warm;     // a small call first leaves a cached connection
        bool answered; // the big call
        int requests;  // the service saw for it
        int accepts;   // new connections it made
        const char *what;
    } cases[] = {
        {"RSENDCUT", true, true, 2, 1, "reset while sending on a reused connection: sent again on a fresh one"},
        {"RSENDDROP", false, false, 1, 1, "reset while sending on a fresh connection: the call fails"},
    };
    for (const Case &k : cases) {
        if (k.warm) {
            RunResult first = call({k.service, "first"});
            ASSERT_NE(first.out.find("FIRST"), std::string::npos) << k.what << "\n" << first.out;
        }
        const Endpoint::Counters before = endpoint->counters();
        RunResult r = call({"-f", big, k.service});
        const Endpoint::Counters after = endpoint->counters();
        EXPECT_EQ(r.status, k.answered ? 0 : 1) << k.what << "\n" << r.out.substr(0, 512);
        EXPECT_EQ(r.out.find("BBBBBBBB") != std::string::npos, k.answered) << k.what;
        EXPECT_EQ(after.requests - before.requests, k.requests) << k.what;
        EXPECT_EQ(after.accepts - before.accepts, k.accepts) << k.what;
    }
}

// One call of SERVICE made by this process whose call information names
// ENDPOINT (none when empty) and carries the execution context ECID (none
// when empty); the reply's text (or "error N") is returned.
std::string call_naming(const char *service, const std::string &endpoint, const std::string &ecid = "")
{
    char *info = tpalloc("QBL32", nullptr, 4096);
    char *req = tpalloc("STRING", nullptr, 16);
    if (!info || !req)
        return "no buffer";
    strcpy(req, "named");
    if (!endpoint.empty())
        qbl32_add(info, 197774325, endpoint.c_str(), 0);
    std::string out;
    char context[512];
    if (!ecid.empty() && (qbl32_init(context, sizeof context) != 0 ||
                          qbl32_add(context, QBL32_MKID(FLD_STRING, VNX_ECID_FIELD), ecid.c_str(), 0) != 0 ||
                          vnx_msg_ctxbuf_set(vnx_buf_msg(req), context) != 0)) {
        out = "no execution context";
    } else if (vnx_set_call_info(req, info) != 0) {
        out = "no call information";
    } else {
        long len = 0;
        if (tpcall(service, req, 0, &req, &len, 0) == 0)
            out = req;
        else
            out = "error " + std::to_string(vnx_tperrno);
    }
    tpfree(req);
    tpfree(info);
    return out;
}

TEST_F(OutboundTest, AnEndpointTheCallNamesGetsItWithCredentialsOnlyOnTheConfiguredHost)
{
    std::string port = std::to_string(endpoint->port());
    struct Case {
        const char *service;
        std::string endpoint;
        const char *answer;
        const char *what;
    } cases[] = {
        {"RDOWN", "http://127.0.0.1:" + port + "/upper", "NAMED", "the named endpoint, not the configured one"},
        // RMAPPED is configured at 127.0.0.1 with a credential mapping;
        // the mapping itself is refused in this build (error 8).
        {"RMAPPED", "http://127.0.0.1:" + port + "/upper/other", "error 8", "the configured host gets credentials"},
        {"RMAPPED", "http://localhost:" + port + "/upper", "NAMED", "another host gets none"},
    };
    ASSERT_EQ(vnx_join(VNX_JOIN_OTHER, 0, nullptr), 0);
    for (const Case &k : cases) {
        size_t before = endpoint->auth_lines().size();
        EXPECT_EQ(call_naming(k.service, k.endpoint), k.answer) << k.what;
        std::vector<std::string> auth = endpoint->auth_lines();
        if (std::string(k.answer) == "NAMED") {
            ASSERT_EQ(auth.size(), before + 1) << k.what;
            EXPECT_EQ(auth.back(), "-") << k.what << ": no credentials";
        } else {
            EXPECT_EQ(auth.size(), before) << k.what << ": nothing went out";
        }
    }
    vnx_client_leave();
}

// A credential mapping configured as a plug-in (the header tests' fixture
// library) gives a platform client's outbound call its HTTP Basic
// credentials: the service behind the endpoint gets exactly those, and the
// mapping learns the endpoint, its realm and the caller.  A user name the
// header cannot carry (one with a ':') sends nothing.
TEST(MappedCredentials, AConfiguredMappingPutsItsBasicCredentialsOnTheOutboundRequest)
{
    Endpoint endpoint;
    ASSERT_GT(endpoint.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/upper";
    DemoConfig config("", "",
                      "<Plugin><Interface library=\"" PI_FIXTURE_DIR "/libpi_fixture_basic.so\" params=\"\"/></Plugin>",
                      {}, outbound_edits(endpoint.port(), {{"RMAPPED", url, "basicmap"}}, 10));
    ASSERT_TRUE(config.loaded());
    struct Case {
        const char *user;
        int status;
        const char *auth; // what the endpoint got; "" when nothing went out
    } cases[] = {
        {"mapped", 0, "Basic bWFwcGVkOnBhIHNzOndvcmQ="},
        {"bad:user", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        TempDir dir;
        const std::string calls = dir.path() + "/calls";
        std::vector<std::string> env = field_tables();
        env.push_back("VESK_PI_FIXTURE_LOG=" + calls);
        env.push_back(std::string("VESK_PI_FIXTURE_USER=") + c.user);
        AppSpec s;
        s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
        s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, env, 0});
        AppFixture app(s);
        std::string out;
        ASSERT_TRUE(app.boot(&out)) << out;
        const size_t before = endpoint.auth_lines().size();
        RunResult r = app.run({"vnxcall", "RMAPPED", "x"}, field_tables(), 90);
        EXPECT_EQ(r.status, c.status) << r.out;
        std::vector<std::string> auth = endpoint.auth_lines();
        if (*c.auth) {
            EXPECT_NE(r.out.find("X"), std::string::npos) << r.out;
            ASSERT_EQ(auth.size(), before + 1);
            EXPECT_EQ(auth.back(), c.auth);
        } else {
            EXPECT_EQ(tperrno_of(r.out), 8) << r.out;
            EXPECT_EQ(auth.size(), before) << "nothing went out";
        }
        const std::string noted = file_text(calls);
        EXPECT_NE(noted.find("map_http_basic " + url), std::string::npos) << noted;
        EXPECT_NE(noted.find("realm basicmap"), std::string::npos) << noted;
        EXPECT_TRUE(app.shutdown(&out)) << out;
    }
}

TEST_F(OutboundTest, TheCallersExecutionContextGoesWithItsOutboundRequest)
{
    ASSERT_EQ(vnx_join(VNX_JOIN_OTHER, 0, nullptr), 0);
    struct Case {
        const char *service;
        const char *ecid;
    } cases[] = {{"RREUSE", "ecid-7f3a:1"}, {"RREUSE", ""}};
    for (const Case &k : cases) {
        size_t before = endpoint->ecid_lines().size();
        EXPECT_EQ(call_naming(k.service, "", k.ecid), "NAMED") << k.ecid;
        std::vector<std::string> seen = endpoint->ecid_lines();
        ASSERT_EQ(seen.size(), before + 1) << k.ecid;
        EXPECT_EQ(seen.back(), *k.ecid ? k.ecid : "-");
    }
    vnx_client_leave();
}

// The transaction vnxcall printed: its identifier, how it ended, its
// groups ("GROUP:STATE ...").
struct PrintedTransaction {
    std::string xid, end, groups;
};
PrintedTransaction transaction_of(const std::string &out)
{
    PrintedTransaction t;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("transaction: ([0-9a-f]+) ([a-z ]+)\ngroups:([^\n]*)"))) {
        t.xid = m[1];
        t.end = m[2];
        t.groups = m[3];
    }
    return t;
}

// The text of a management request of CLS and OPERATION for the demo
// gateway (fields by number: the tables do not name all of them).
std::string management_text(const char *cls, const char *operation)
{
    auto line = [](int number, const char *value) {
        return "@" + std::to_string(qbl32_make_id(FLD_STRING, (uint32_t)number)) + "\t0\t\"" + value + "\"\n";
    };
    return line(6002, cls) + line(6012, operation) + line(30002101, "demo");
}

TEST_F(OutboundTest, TheGatewaysGroupJoinsTheTransactionOfAClientsCallAndLearnsItsEnd)
{
    const std::string sequences = management_text("T_WS_SEQUENCE", "GET");
    const std::string unknown = management_text("T_NO_SUCH_CLASS", "GET");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int call_err;       // the call's platform error
        const char *ended;
        const char *group_state;
        int end_err;        // the error of the transaction's end
    } cases[] = {
        // Without the coordination context on the request the outbound call
        // must not go out: the caller's work would leave its transaction.
        {"a refused outbound call, then commit", {"-x", "commit", "RREUSE", "inside"}, 14, "rolled back", ":ROLLEDBACK",
         VNX_TPEABORT},
        {"a refused outbound call, then abort", {"-x", "abort", "RREUSE", "inside"}, 14, "rolled back", ":ROLLEDBACK", 0},
        {"an answered management call, then commit", {"-x", "commit", "-t", "QBL32", ".wmdemo", sequences}, 0, "committed",
         ":DONE", 0},
        {"an answered management call, then abort", {"-x", "abort", "-t", "QBL32", ".wmdemo", sequences}, 0, "rolled back",
         ":ROLLEDBACK", 0},
        {"a refused management call, then commit", {"-x", "commit", "-t", "QBL32", ".wmdemo", unknown}, 6, "rolled back",
         ":ROLLEDBACK", VNX_TPEABORT},
    };
    for (const Case &k : cases) {
        const int before = endpoint->counters().requests;
        RunResult r = call(k.args);
        EXPECT_EQ(tperrno_of(r.out), k.call_err) << k.what << "\n" << r.out;
        if (k.call_err == 14) {
            EXPECT_NE(r.out.find("Cannot add the WS-AtomicTransaction coordination context"), std::string::npos)
                << r.out;
        }
        EXPECT_EQ(endpoint->counters().requests, before) << k.what;
        PrintedTransaction t = transaction_of(r.out);
        EXPECT_EQ(t.end, k.ended) << k.what << "\n" << r.out;
        // The gateway's group is the only one: the demo's own server does
        // not take part in transactions.
        EXPECT_EQ(std::count(t.groups.begin(), t.groups.end(), ':'), 1) << k.what << "\n" << r.out;
        EXPECT_NE(t.groups.find(k.group_state), std::string::npos) << k.what << "\n" << r.out;
        const std::string end_line = "end: tperrno=" + std::to_string(k.end_err) + " ";
        EXPECT_EQ(r.out.find(end_line) != std::string::npos, k.end_err != 0) << k.what << "\n" << r.out;
        EXPECT_EQ(r.status, k.call_err || k.end_err ? 1 : 0) << k.what << "\n" << r.out;
    }
}

// One call of a transaction's client: a management request the gateway
// answers, or an outbound call it refuses; made here or by vnxcall in a
// process of its own that resumes the transaction.
enum class Step { Answered, Refused, RefusedElsewhere };

TEST_F(OutboundTest, AFailedCallOfAJoinedGroupMakesTheCommitRollTheTransactionBack)
{
    struct Case {
        const char *what;
        std::vector<Step> steps;
        int commit_rc, commit_err;
        int ended; // 1 committed, 2 rolled back
    } cases[] = {
        {"answered calls only", {Step::Answered, Step::Answered}, 0, 0, 1},
        {"an answered call, then a refused one", {Step::Answered, Step::Refused}, -1, VNX_TPEABORT, 2},
        {"a call refused in another process", {Step::Answered, Step::RefusedElsewhere}, -1, VNX_TPEABORT, 2},
    };
    ASSERT_EQ(vnx_join(VNX_JOIN_OTHER, 0, nullptr), 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(vnx_tran_begin(0, 0), 0);
        unsigned char xid[VNX_XID_SIZE];
        memcpy(xid, vnx_tranctx_get()->xid, sizeof xid);
        char text[2 * VNX_XID_SIZE + 1];
        ASSERT_EQ(vnx_xid_to_text(xid, text, sizeof text), 0);
        for (Step step : k.steps) {
            if (step == Step::RefusedElsewhere) {
                RunResult r = call({"-r", text, "RREUSE", "elsewhere"});
                EXPECT_EQ(tperrno_of(r.out), 14) << r.out;
                continue;
            }
            char *buf = tpalloc(step == Step::Answered ? "QBL32" : "STRING", nullptr, 4096);
            ASSERT_NE(buf, nullptr);
            if (step == Step::Answered) {
                qbl32_add(buf, qbl32_make_id(FLD_STRING, 6002), "T_WS_SEQUENCE", 0);
                qbl32_add(buf, qbl32_make_id(FLD_STRING, 6012), "GET", 0);
                qbl32_add(buf, qbl32_make_id(FLD_STRING, 30002101), "demo", 0);
            } else {
                strcpy(buf, "here");
            }
            long len = 0;
            const int rc = tpcall(step == Step::Answered ? ".wmdemo" : "RREUSE", buf, 0, &buf, &len, 0);
            EXPECT_EQ(rc == 0 ? 0 : vnx_tperrno, step == Step::Answered ? 0 : 14);
            tpfree(buf);
        }
        vnx_tperrno = 0;
        EXPECT_EQ(vnx_tran_commit(0), k.commit_rc);
        EXPECT_EQ(vnx_tperrno, k.commit_err);
        vnx_tran_entry e;
        ASSERT_EQ(vnx_tran_lookup(xid, &e), 0);
        EXPECT_EQ(e.ended, k.ended);
    }
    vnx_client_leave();
}

TEST_F(OutboundTest, ARequestOfATransactionThatCannotBeJoinedFailsAndNeverReachesTheService)
{
    struct Case {
        const char *first; // the service called before the transaction was rolled back
        const char *what;
    } cases[] = {{"RUPPER", "the gateway's group joined and was rolled back"},
                 {"TOUPPER", "the transaction was rolled back before the gateway's group joined"}};
    for (const Case &k : cases) {
        RunResult first = call({"-x", "abort", k.first, "early"});
        PrintedTransaction t = transaction_of(first.out);
        ASSERT_EQ(t.end, "rolled back") << k.what << "\n" << first.out;
        const int before = endpoint->counters().requests;
        RunResult late = call({"-r", t.xid, "RREUSE", "late"});
        EXPECT_EQ(late.status, 1) << k.what << "\n" << late.out;
        EXPECT_EQ(tperrno_of(late.out), 14) << k.what << "\n" << late.out;
        // Refused at the join: no outbound call was made for it.
        EXPECT_EQ(late.out.find("FAULTSTRING"), std::string::npos) << k.what << "\n" << late.out;
        EXPECT_EQ(endpoint->counters().requests, before) << k.what;
        EXPECT_EQ(transaction_of(late.out).end, "rolled back") << late.out;
    }
    // Outside any transaction the same service answers.
    RunResult r = call({"RREUSE", "plain"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("PLAIN"), std::string::npos) << r.out;
}

TEST_F(OutboundTest, AThousandOutstandingCallsOfManyClientsEachGetTheirOwnAnswer)
{
    const int clients = 32, total = 1000;
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    TempDir dir;
    for (int c = 0; c < clients; c++) {
        int n = total / clients + (c < total % clients ? 1 : 0);
        std::string out = dir.path() + "/out" + std::to_string(c);
        outs.push_back(out);
        pid_t pid = fork();
        if (pid == 0) {
            RunResult r = app->run({"vnxcall", "-a", "-n", std::to_string(n), "RUPPER", "client" + std::to_string(c)},
                                   {}, 120);
            std::ofstream(out) << r.out;
            _exit(r.status == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t p : pids)
        waitpid(p, nullptr, 0);
    int answered = 0;
    for (int c = 0; c < clients; c++) {
        std::string out = file_text(outs[(size_t)c]);
        std::istringstream in(out);
        std::set<std::string> seen;
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (!std::regex_match(l, m, std::regex("reply (\\d+): (.*)")))
                continue;
            EXPECT_EQ(m[2].str(), "CLIENT" + std::to_string(c) + " " + m[1].str()) << "client " << c;
            seen.insert(m[1]);
        }
        answered += (int)seen.size();
        EXPECT_EQ(tperrno_of(out), 0) << "client " << c << "\n" << out.substr(0, 2000);
    }
    EXPECT_EQ(answered, total);
}

TEST_F(OutboundTest, BeyondAThousandOutstandingCallsTheNextAreRefusedAndTheGatewayServesOn)
{
    // The service holds every call past the gateway's time-out, so the
    // first thousand stay outstanding until each times out.
    const int clients = 2, per_client = 501;
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    TempDir dir;
    for (int c = 0; c < clients; c++) {
        std::string out = dir.path() + "/out" + std::to_string(c);
        outs.push_back(out);
        pid_t pid = fork();
        if (pid == 0) {
            RunResult r = app->run({"vnxcall", "-a", "-n", std::to_string(per_client), "RSLOW", "held"},
                                   field_tables(), 120);
            std::ofstream(out) << r.out;
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t p : pids)
        waitpid(p, nullptr, 0);
    std::map<std::string, int> outcomes;
    for (const std::string &o : outs) {
        std::istringstream in(file_text(o));
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_search(l, m, std::regex("^reply \\d+: failed tperrno=(\\d+)")))
                outcomes[m[1]]++;
        }
    }
    EXPECT_EQ(outcomes["13"] + outcomes["5"], clients * per_client);
    EXPECT_GE(outcomes["5"], clients * per_client - 1000) << "refused: no room for their call contexts";
    EXPECT_GE(count_of(drosk_messages(app->dir()), 428), clients * per_client - 1000);
    // The refused and the timed-out calls gave back their call contexts
    // and holders: a new call is served as before.
    RunResult r = call({"RUPPER", "still here"});
    EXPECT_NE(r.out.find("STILL HERE"), std::string::npos) << r.out;
}

} // namespace

namespace {

TEST(OutboundShortcut, TheCallerGetsItsOwnBufferBackAndNothingIsSent)
{
    Endpoint service;
    ASSERT_GT(service.port(), 0);
    DemoConfig cfg("", "", outbound_edits(service.port(), {}, 10));
    ASSERT_TRUE(cfg.loaded());
    AppSpec s;
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    std::vector<std::string> env = field_tables();
    env.push_back("DROSK_OUT_SHORTCUT=yes");
    s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, env, 0});
    AppFixture app(s);
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;
    RunResult r = app.run({"vnxcall", "RUPPER", "comes back as it went"}, field_tables(), 90);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("comes back as it went\n"), std::string::npos) << r.out;
    Endpoint::Counters c = service.counters();
    EXPECT_EQ(c.accepts, 0);
    EXPECT_EQ(c.requests, 0);
    EXPECT_TRUE(app.shutdown(&out)) << out;
}

} // namespace

namespace {

const char kX509Policy[] =
    "<wsp:Policy xmlns:wsp=\"http://schemas.xmlsoap.org/ws/2004/09/policy\" "
    "xmlns:sp=\"http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200702\"><sp:SignedSupportingTokens><wsp:Policy>"
    "<sp:X509Token sp:IncludeToken=\"http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200702/IncludeToken/"
    "AlwaysToRecipient\"/></wsp:Policy></sp:SignedSupportingTokens><sp:SignedParts><sp:Body/></sp:SignedParts>"
    "</wsp:Policy>";

int shell(const std::string &command)
{
    int r = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// xmlsec1's verdict on the envelope TEXT with the certificate CERT.
bool xmlsec_verifies(const TempDir &dir, const std::string &text, const std::string &cert)
{
    const std::string file = dir.write("captured.xml", text);
    return shell("xmlsec1 --verify --pubkey-cert-pem " + cert +
                 " --id-attr:Id http://schemas.xmlsoap.org/soap/envelope/:Body"
                 " --id-attr:Id http://docs.oasis-open.org/wss/2004/01/"
                 "oasis-200401-wss-wssecurity-utility-1.0.xsd:Timestamp"
                 " --id-attr:Id http://docs.oasis-open.org/wss/2004/01/"
                 "oasis-200401-wss-wssecurity-secext-1.0.xsd:BinarySecurityToken " +
                 file) == 0;
}

// An outbound service whose policy asks for an X.509 signature of the
// Body: the instance's default signing key (signer.pem under
// VESK_CERTPATH) signs it, and the service keeps what it got.
TEST(OutboundSigning, ASignedRequestVerifiesWithTheSigningCertificateAndATamperedOneDoesNot)
{
    TempDir keys;
    const std::string base = keys.path() + "/signer";
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=signer -keyout " + base +
                    ".key -out " + base + ".crt"),
              0);
    const std::string pem = file_text(base + ".key") + file_text(base + ".crt");
    const std::string locked = keys.path() + "/locked";
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -passout 'pass:open sesame' -days 1 -subj /CN=locked -keyout " +
                    locked + ".key -out " + locked + ".crt"),
              0);
    // The key passwords, readable by their owner only.
    TempDir secrets;
    const std::string passwords = secrets.write("keypass", "signer:open sesame\n");
    ASSERT_EQ(chmod(passwords.c_str(), 0600), 0);
    Endpoint service;
    ASSERT_GT(service.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port());
    std::vector<DemoConfig::Edit> edits = outbound_edits(
        service.port(),
        {{"RSIGNED", url + "/keep", "", "1.1", "x509-policy.xml"},
         {"RUSERTOKEN", url + "/keep", "", "1.1", "username-policy.xml"}},
        10);
    edits.push_back({"x509-policy.xml", "", kX509Policy});
    edits.push_back({"deployment.xml", "<Property name=\"timeout\"",
                     "<Property name=\"defaultSignName\" value=\"signer\"/><Property name=\"timeout\""});
    DemoConfig cfg("", "", edits);
    ASSERT_TRUE(cfg.loaded());
    AppSpec s;
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    std::vector<std::string> env = field_tables();
    env.push_back("VESK_CERTPATH=" + keys.path());
    env.push_back("VESK_KEYPASS_FILE=" + passwords);
    s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, env, 0});
    AppFixture app(s);
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;

    // Without its key file, and with a policy that asks for a username
    // token, the call is refused and nothing goes out.
    struct Refusal {
        const char *service;
        int catalog;
    } refusals[] = {{"RSIGNED", 1653}, {"RUSERTOKEN", 1646}};
    for (const Refusal &k : refusals) {
        SCOPED_TRACE(k.service);
        RunResult r = app.run({"vnxcall", k.service, "x"}, field_tables(), 90);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Cannot sign the outbound message"), std::string::npos) << r.out;
        EXPECT_GE(count_of(drosk_messages(app.dir()), k.catalog), 1);
    }
    EXPECT_EQ(service.counters().requests, 0) << "a request went out unsigned";

    keys.write("signer.pem", pem);
    RunResult r = app.run({"vnxcall", "RSIGNED", "signed <&> text"}, field_tables(), 90);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("SIGNED <&> TEXT"), std::string::npos) << r.out;
    const std::string sent = service.kept_body();
    ASSERT_NE(sent.find("<wsse:Security"), std::string::npos) << sent;
    EXPECT_TRUE(xmlsec_verifies(keys, sent, base + ".crt")) << sent;
    std::string tampered = sent;
    size_t at = tampered.find("signed &lt;&amp;&gt; text");
    ASSERT_NE(at, std::string::npos) << sent;
    tampered.replace(at, 6, "sealed");
    EXPECT_FALSE(xmlsec_verifies(keys, tampered, base + ".crt")) << tampered;

    // A key under a password signs with the configured one; with a wrong
    // one the call is refused and nothing goes out.
    keys.write("signer.pem", file_text(locked + ".key") + file_text(locked + ".crt"));
    r = app.run({"vnxcall", "RSIGNED", "locked"}, field_tables(), 90);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(xmlsec_verifies(keys, service.kept_body(), locked + ".crt")) << service.kept_body();
    secrets.write("keypass", "signer:open sesame!\n");
    const int sent_before = service.counters().requests;
    r = app.run({"vnxcall", "RSIGNED", "x"}, field_tables(), 90);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_GE(count_of(drosk_messages(app.dir()), 1640), 1);
    EXPECT_EQ(service.counters().requests, sent_before);
    EXPECT_TRUE(app.shutdown(&out)) << out;
#if defined(VESK_SANITIZE_ADDRESS)
    std::string log = file_text(app.dir() + "/drosk.1.2.log");
    for (const char *report : {"LeakSanitizer", "AddressSanitizer", "runtime error"})
        EXPECT_EQ(log.find(report), std::string::npos) << log;
#endif
}

} // namespace

namespace {

using vesk::test::Socks5Server;

// The demo calling HTTPS services of its own certificates (a test CA the
// gateway trusts, demo/make_test_certs.sh): one service for each server
// certificate NAMES lists, and the outbound services REMOTES whose URLs
// may name "{NAME}" for that service's port.  With PROXY_PORT above 0
// the instance makes every outbound connection through the SOCKS 5 proxy
// listening there; ENV is drosk's further environment; INSTANCE_XML and
// FILES go into the configuration as DemoConfig takes them (FILES may
// name "{NAME}" too).
class TlsOutbound {
public:
    TlsOutbound(const std::vector<std::string> &names, std::vector<Remote> remotes, int proxy_port,
                const std::vector<std::string> &env = {}, const std::string &instance_xml = "",
                std::vector<std::pair<std::string, std::string>> files = {})
    {
        certs_ = dir_.path() + "/certs";
        if (std::system((std::string(MAKE_TEST_CERTS) + " " + certs_).c_str()) != 0) {
            ADD_FAILURE() << "cannot make the test certificates";
            return;
        }
        for (const std::string &n : names) {
            services_[n] = std::make_unique<Endpoint>(certs_ + "/" + n + ".pem");
            if (services_[n]->port() <= 0) {
                ADD_FAILURE() << "the service of " << n << " did not start";
                return;
            }
        }
        for (const auto &[n, e] : services_) {
            for (Remote &r : remotes)
                r.url = replace_all(r.url, "{" + n + "}", std::to_string(e->port()));
            for (auto &f : files)
                f.second = replace_all(f.second, "{" + n + "}", std::to_string(e->port()));
        }
        std::vector<DemoConfig::Edit> edits = outbound_edits(vesk::test::loopback_free_port(), remotes, 10);
        if (proxy_port > 0)
            edits.push_back({"deployment.xml", "<Property name=\"timeout\"",
                             "<Property name=\"socksAddrList\" value=\"127.0.0.1:" + std::to_string(proxy_port) +
                                 "\"/><Property name=\"timeout\""});
        const std::string credentials = "<Certificate><PrivateKey>" + certs_ + "/server.pem</PrivateKey><TrustedCert>" +
                                        file_text(certs_ + "/ca.pem") + "</TrustedCert></Certificate>";
        config_ = std::make_unique<DemoConfig>("", instance_xml, credentials, files, edits);
        if (!config_->loaded()) {
            ADD_FAILURE() << "the configuration did not load";
            return;
        }
        AppSpec s;
        s.block_time = 120;
        s.extra = {"KEYSTRENGTH 2", "DOMAINKEY salt=c2FsdHNhbHQ= iter=100 "
                                    "part=MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OQ=="};
        s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
        std::vector<std::string> drosk_env = field_tables();
        drosk_env.push_back(std::string("VNXDIR=") + VESK_VNXDIR);
        drosk_env.insert(drosk_env.end(), env.begin(), env.end());
        s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, drosk_env, 0});
        app_ = std::make_unique<AppFixture>(s);
        std::string out;
        up_ = app_->boot(&out);
        if (!up_)
            ADD_FAILURE() << out;
    }
    // The gateway stops without a leak or a memory error in its log.
    ~TlsOutbound()
    {
        if (!up_)
            return;
        std::string out;
        EXPECT_TRUE(app_->shutdown(&out)) << out;
#if defined(VESK_SANITIZE_ADDRESS)
        std::string log = file_text(app_->dir() + "/drosk.1.2.log");
        for (const char *report : {"LeakSanitizer", "AddressSanitizer", "runtime error"})
            EXPECT_EQ(log.find(report), std::string::npos) << log;
#endif
    }
    bool up() const { return up_; }
    int port() const { return config_->port(); }
    const Endpoint &service(const std::string &name) const { return *services_.at(name); }
    // Every line of the application's logs.
    std::string logs() const
    {
        std::string all;
        for (const std::string &l : vesk::test::app_log_lines(app_->dir()))
            all += l + "\n";
        return all;
    }
    RunResult call(const char *service, const std::string &text) const
    {
        return app_->run({"vnxcall", service, text}, field_tables(), 90);
    }

private:
    TempDir dir_;
    std::string certs_;
    std::map<std::string, std::unique_ptr<Endpoint>> services_;
    std::unique_ptr<DemoConfig> config_;
    std::unique_ptr<AppFixture> app_;
    bool up_ = false;
};

// What one outbound call of the client must come to: the answer, or
// error 12 with the connection failure in its error buffer and no request
// at the service.
void expect_outcome(const TlsOutbound &gw, const char *service, const char *endpoint, bool answered,
                    const char *what)
{
    const int before = gw.service(endpoint).counters().requests;
    RunResult r = gw.call(service, "secret <&> text");
    if (answered) {
        EXPECT_EQ(r.status, 0) << what << "\n" << r.out << gw.logs();
        EXPECT_NE(r.out.find("SECRET <&> TEXT"), std::string::npos) << what << "\n" << r.out;
        EXPECT_EQ(tperrno_of(r.out), 0) << what << "\n" << r.out;
        EXPECT_EQ(gw.service(endpoint).counters().requests, before + 1) << what;
        return;
    }
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
    EXPECT_EQ(tperrno_of(r.out), 12) << what << "\n" << r.out;
    EXPECT_NE(r.out.find("TA_WS_SOAP11_FAULTSTRING\t0\t\"Fail to establish connection\""), std::string::npos)
        << what << "\n" << r.out;
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << what << ": an answer came back\n" << r.out;
    EXPECT_EQ(gw.service(endpoint).counters().requests, before) << what << ": a request went out";
}

TEST(OutboundTls, OnlyAServerWhoseChainAndHostNameCheckOutGetsTheCall)
{
    TlsOutbound gw({"server", "expired", "otherhost", "rogueserver"},
                   {{"RTLS", "https://127.0.0.1:{server}/upper", ""},
                    {"RTLSNAME", "https://localhost:{server}/upper", ""},
                    {"RTLSEXP", "https://127.0.0.1:{expired}/upper", ""},
                    {"RTLSHOST", "https://127.0.0.1:{otherhost}/upper", ""},
                    {"RTLSCA", "https://127.0.0.1:{rogueserver}/upper", ""}},
                   0);
    ASSERT_TRUE(gw.up());
    struct Case {
        const char *service, *endpoint;
        bool answered;
        const char *what;
    } cases[] = {
        {"RTLS", "server", true, "a certificate of the address"},
        {"RTLSNAME", "server", true, "a certificate of the host name"},
        {"RTLSEXP", "expired", false, "an expired certificate"},
        {"RTLSHOST", "otherhost", false, "a certificate of another host name"},
        {"RTLSCA", "rogueserver", false, "a certificate of a CA the gateway does not trust"},
    };
    for (const Case &k : cases) {
        const int accepts = gw.service(k.endpoint).counters().accepts;
        expect_outcome(gw, k.service, k.endpoint, k.answered, k.what);
        EXPECT_GT(gw.service(k.endpoint).counters().accepts, accepts) << k.what << ": the call never reached the service";
    }
    // A refused server is tried afresh by the next call, never answered
    // from a connection kept from the first.
    expect_outcome(gw, "RTLSHOST", "otherhost", false, "the same server again");
}

// A reply address that is a configured HTTPS outbound endpoint gets the
// reply over TLS, from a server whose certificate checks out; one whose
// certificate does not is never given it.
TEST(OutboundTls, ARequestsReplyGoesToAConfiguredHttpsEndpointOverTls)
{
    std::vector<std::pair<std::string, std::string>> files = vesk::test::wsa_config_files();
    for (auto &f : files)
        f.second = replace_all(f.second, "http://127.0.0.1:9/quote", "https://127.0.0.1:{server}/upper");
    TlsOutbound gw({"server", "otherhost"}, {{"RTLSHOST", "https://127.0.0.1:{otherhost}/upper", ""}}, 0, {},
                   vesk::test::WSA_OUTBOUND_XML, files);
    ASSERT_TRUE(gw.up());
    struct Case {
        const char *endpoint;
        int status; // the requester is told
        const char *what;
    } cases[] = {
        {"server", 202, "a server whose certificate checks out takes the reply"},
        {"otherhost", 500, "a server with another host's certificate is not given it"},
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(gw.port());
    const std::string wsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
    for (const Case &k : cases) {
        const std::string reply_to = "https://127.0.0.1:" + std::to_string(gw.service(k.endpoint).port()) + "/upper";
        const std::string header = "<wsa:To xmlns:wsa=\"" + wsa + "\">" + base + "/demo</wsa:To>"
                                   "<wsa:Action xmlns:wsa=\"" + wsa + "\">urn:a</wsa:Action>"
                                   "<wsa:MessageID xmlns:wsa=\"" + wsa + "\">uuid:t1</wsa:MessageID>"
                                   "<wsa:ReplyTo xmlns:wsa=\"" + wsa + "\"><wsa:Address>" + reply_to +
                                   "</wsa:Address></wsa:ReplyTo>";
        const int before = gw.service(k.endpoint).counters().requests;
        vesk::test::SoapConnection c(gw.port());
        vesk::test::HttpReply r = c.exchange(vesk::test::soap_post(
            "/demo", 1, vesk::test::soap_envelope(1, vesk::test::demo_body("TOUPPER", "abc"), header), false));
        EXPECT_EQ(r.status, k.status) << k.what << "\n" << r.body << gw.logs();
        EXPECT_EQ(gw.service(k.endpoint).counters().requests, before + (k.status == 202 ? 1 : 0)) << k.what;
    }
}

TEST(OutboundTls, WithThePeerCheckSwitchedOffTheServerCertificateIsNotChecked)
{
    TlsOutbound gw({"expired", "otherhost"},
                   {{"RTLSEXP", "https://127.0.0.1:{expired}/upper", ""},
                    {"RTLSHOST", "https://127.0.0.1:{otherhost}/upper", ""}},
                   0, {"TM_TLS_NO_PEER_CHECK=yes"});
    ASSERT_TRUE(gw.up());
    expect_outcome(gw, "RTLSEXP", "expired", true, "an expired certificate");
    expect_outcome(gw, "RTLSHOST", "otherhost", true, "a certificate of another host name");
}

TEST(OutboundTls, CallsGoThroughTheConfiguredProxyAndARefusingProxyFailsThem)
{
    Socks5Server proxy(Socks5Server::REFUSE);
    TlsOutbound gw({"server"},
                   {{"RVIATLS", "https://127.0.0.1:{server}/upper", ""}},
                   proxy.port());
    ASSERT_TRUE(gw.up());
    // Refused first: a granted call would leave a cached connection that
    // the next call takes without asking the proxy.
    struct Refusal {
        Socks5Server::Behaviour behaviour;
        const char *what;
    } refusals[] = {
        {Socks5Server::REFUSE, "a proxy that refuses the connect"},
        {Socks5Server::NO_METHOD, "a proxy that takes no method offered"},
        {Socks5Server::CLOSE_AFTER_REQUEST, "a proxy that closes without a reply"},
    };
    for (const Refusal &k : refusals) {
        proxy.behave(k.behaviour);
        const int asked = proxy.accepted();
        expect_outcome(gw, "RVIATLS", "server", false, k.what);
        EXPECT_GT(proxy.accepted(), asked) << k.what << ": the proxy was not asked";
    }
    EXPECT_EQ(proxy.granted(), 0);
    EXPECT_EQ(gw.service("server").counters().accepts, 0) << "the service was reached around the proxy";

    proxy.behave(Socks5Server::GRANT);
    expect_outcome(gw, "RVIATLS", "server", true, "a proxy that grants the connect");
    EXPECT_EQ(proxy.granted(), 1);
    std::string request = proxy.request();
    ASSERT_EQ(request.size(), 10u);
    const int port = gw.service("server").port();
    EXPECT_EQ(request.substr(0, 8), std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8)) << "a connect to 127.0.0.1";
    EXPECT_EQ(((unsigned char)request[8] << 8) | (unsigned char)request[9], port) << "to the service's port";
}

} // namespace

namespace {

// Outbound HTTP services: a platform client's buffer goes to the outside
// endpoint as a query string or a body, the answer comes back as its reply.
class OutboundRestTest : public OutboundTest {
protected:
    static std::string service_xml(const char *name, const char *method, const std::string &address,
                                   const char *content = "JSON", const char *output = "STRING")
    {
        return std::string("<Service name=\"") + name + "\" method=\"" + method + "\" content-type=\"" + content +
               "\" outputbuffer=\"" + output + "\" address=\"" + address + "\"/>";
    }

    static void SetUpTestSuite()
    {
        endpoint = new Endpoint();
        ASSERT_GT(endpoint->port(), 0) << "the outside service did not start";
        std::string base = "http://127.0.0.1:" + std::to_string(endpoint->port());
        closed_fd = vesk::test::loopback_refusing(&closed_port);
        ASSERT_GE(closed_fd, 0);
        std::string down = "http://127.0.0.1:" + std::to_string(closed_port) + "/json";
        std::string http = service_xml("RGET", "GET", base + "/json") + service_xml("RPOST", "POST", base + "/json") +
                           service_xml("RGET500", "GET", base + "/json500") +
                           service_xml("RPOST500", "POST", base + "/json500") + service_xml("RGETDOWN", "GET", down) +
                           service_xml("RPUT", "PUT", base + "/json") + service_xml("RDELETE", "DELETE", base + "/json") +
                           service_xml("RXML", "GET", base + "/xml", "XML") +
                           service_xml("RFIELDS", "GET", base + "/fields", "JSON", "QBL32") +
                           service_xml("RPUTFIELDS", "PUT", base + "/fields", "JSON", "QBL32") +
                           service_xml("RXMLFIELDS", "POST", base + "/fieldsxml", "XML", "QBL32") +
                           service_xml("RGET404", "GET", base + "/json404") +
                           service_xml("RGET203", "GET", base + "/json203") +
                           service_xml("RGET206", "GET", base + "/json206");
        config = new DemoConfig("", "<Outbound><HTTP>" + http + "</HTTP></Outbound>",
                                outbound_edits(endpoint->port(), {}, 10));
        ASSERT_TRUE(config->loaded());
        boot_app();
    }
};

TEST_F(OutboundRestTest, AClientsBufferReachesTheEndpointAndItsJsonAnswerComesBack)
{
    struct Case {
        const char *service;
        const char *type;
        std::string data;
        const char *expected; // in the reply the client prints
    } cases[] = {
        // The query string is the text percent-encoded: the endpoint
        // decodes exactly what the client sent.
        {"RGET", "STRING", "a b&c=d?e/f%g+h", "\"query\": \"A B&C=D?E/F%G+H\""},
        {"RGET", "STRING", "", "\"method\": \"GET\""},
        {"RGET", "QBL32", "TA_HTTP_BODY\t0\t\"x y\"\n", "\"query\": \"TA_HTTP_BODY=X Y\""},
        {"RPOST", "STRING", "{\"city\": \"Oslo\"}", "\"body\": \"{\\\"city\\\": \\\"Oslo\\\"}\""},
        {"RPOST", "STRING", "{}", "\"method\": \"POST\""},
        {"RPUT", "STRING", "{\"n\": 1}", "\"method\": \"PUT\", \"query\": \"\", \"raw\": \"\", \"body\": \"{\\\"n\\\": 1}\""},
        {"RDELETE", "STRING", "id 7", "\"method\": \"DELETE\", \"query\": \"ID 7\", \"raw\": \"id%207\""},
        // An XML answer reaches a STRING client as the document.
        {"RXML", "STRING", "x", "<answer><method>GET</method><query>X</query>"},
        // Fielded answers: a JSON object or an XML document into QBL32.
        // The query string percent-encodes what would change its meaning;
        // the fields come in the buffer's order.
        {"RFIELDS", "QBL32", "NAME\t0\t\"a&b c=d\"\nCOUNT\t0\t5\n",
         "NOTE\t0\t\"COUNT=5&NAME=a%26b%20c%3Dd\"\n"},
        {"RFIELDS", "QBL32", "NAME\t0\t\"x\"\n", "COUNT\t0\t3\nNAME\t0\t\"GET\"\n"},
        {"RPUTFIELDS", "QBL32", "NAME\t0\t\"x\"\nCOUNT\t0\t5\n", "\\\"COUNT\\\":\\t5,\\n\\t\\\"NAME\\\":\\t\\\"x\\\""},
        {"RXMLFIELDS", "QBL32", "NAME\t0\t\"x\"\n", "COUNT\t0\t3\nNAME\t0\t\"POST\"\n"},
        {"RXMLFIELDS", "QBL32", "NAME\t0\t\"x\"\n", "<NAME>x</NAME>"},
        // A 206 answer is an answer like any other.
        {"RGET206", "STRING", "x", "\"method\": \"GET\""},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = {"-t", k.type, k.service};
        if (!k.data.empty())
            args.push_back(k.data);
        RunResult r = call(args);
        EXPECT_EQ(r.status, 0) << k.service << " " << k.data << "\n" << r.out;
        EXPECT_EQ(tperrno_of(r.out), 0) << r.out;
        EXPECT_NE(r.out.find(k.expected), std::string::npos) << k.service << " " << k.data << "\n" << r.out;
    }
}

TEST_F(OutboundRestTest, AFailingOrUnreachableEndpointGivesTheClientAnError)
{
    struct Case {
        const char *service;
        int error;
        const char *text; // in the error buffer the client prints
    } cases[] = {
        {"RGET500", VNX_TPESVCFAIL, "TA_HTTP_STATUSLINE\t0\t\"HTTP/1.1 500 Internal Server Error\""},
        {"RPOST500", VNX_TPESVCFAIL, "TA_HTTP_BODY\t0\t\"{\\\"method\\\": \\\"POST\\\""},
        {"RGETDOWN", VNX_TPESYSTEM, "Fail to establish connection"},
        {"RGET404", VNX_TPESVCFAIL, "TA_HTTP_STATUSLINE\t0\t\"HTTP/1.1 404 Not Found\""},
        {"RGET404", VNX_TPESVCFAIL, "TA_HTTP_BODY\t0\t\"{\\\"method\\\": \\\"GET\\\""},
        {"RGET203", VNX_TPESVCFAIL, "TA_HTTP_STATUSLINE\t0\t\"HTTP/1.1 203 Non-Authoritative Information\""},
    };
    for (const Case &k : cases) {
        RunResult r = call({k.service, "x"});
        EXPECT_EQ(r.status, 1) << k.service << ": answered before the client's own time-out\n" << r.out;
        EXPECT_EQ(tperrno_of(r.out), k.error) << k.service << "\n" << r.out;
        EXPECT_NE(r.out.find(k.text), std::string::npos) << k.service << "\n" << r.out;
    }
}

} // namespace

namespace {

// The SOCKS 5 proxy of socks5_proxy.py: its port, what every connection
// sent it, and how it answers the next one.
class PythonProxy {
public:
    PythonProxy()
    {
        state_ = dir_.path() + "/proxy";
        pid_ = fork();
        if (pid_ == 0) {
            execlp("python3", "python3", SOCKS5_PROXY, state_.c_str(), (char *)nullptr);
            _exit(127);
        }
        vesk::test::eventually([&] { return port() > 0; }, 30);
    }
    ~PythonProxy()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const
    {
        std::istringstream in(file_text(state_));
        std::string w;
        int p = 0;
        in >> w >> p;
        return p;
    }
    void behave(const char *how) const
    {
        dir_.write("proxy.how.tmp", std::string(how) + "\n");
        std::rename((state_ + ".how.tmp").c_str(), (state_ + ".how").c_str());
    }
    // "greeting request" in hexadecimal, one a connection.
    std::vector<std::string> log() const { return file_lines(state_ + ".log"); }

private:
    TempDir dir_;
    std::string state_;
    pid_t pid_ = -1;
};

std::string hex_port(int port)
{
    char text[8];
    snprintf(text, sizeof text, "%04x", port);
    return text;
}

TEST(OutboundProxy, PlainHttpCallsGoThroughTheProxyAsItAnswers)
{
    Endpoint service;
    PythonProxy proxy;
    ASSERT_GT(service.port(), 0);
    ASSERT_GT(proxy.port(), 0);
    // The first proxy of the list is not there: every call moves on to
    // the second.  The service closes each connection after its answer,
    // so that no call is served from a connection an earlier one left.
    const int nobody = vesk::test::loopback_free_port();
    std::vector<DemoConfig::Edit> edits = outbound_edits(
        vesk::test::loopback_free_port(), {{"RPROXIED", "http://127.0.0.1:" + std::to_string(service.port()) + "/close", ""}},
        10);
    edits.push_back({"deployment.xml", "<Property name=\"timeout\"",
                     "<Property name=\"socksAddrList\" value=\"127.0.0.1:" + std::to_string(nobody) + ",127.0.0.1:" +
                         std::to_string(proxy.port()) + "\"/><Property name=\"timeout\""});
    DemoConfig config("", "", edits);
    ASSERT_TRUE(config.loaded());
    AppSpec s;
    s.block_time = 120;
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, field_tables(), 0});
    AppFixture app(s);
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;

    const std::string greeting = "050100";
    const std::string connect = "050100017f000001" + hex_port(service.port());
    struct Case {
        const char *how;
        bool answered;
        std::string logged; // what the proxy received
    } cases[] = {
        {"nomethod", false, greeting + " -"},
        {"refuse", false, greeting + " " + connect},
        {"close", false, greeting + " " + connect},
        {"grant-named", true, greeting + " " + connect},
        {"grant", true, greeting + " " + connect},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.how);
        proxy.behave(k.how);
        const size_t asked = proxy.log().size();
        const int requests = service.counters().requests;
        RunResult r = app.run({"vnxcall", "RPROXIED", "through <the> proxy"}, field_tables(), 90);
        if (k.answered) {
            EXPECT_EQ(tperrno_of(r.out), 0) << r.out;
            EXPECT_NE(r.out.find("THROUGH <THE> PROXY"), std::string::npos) << r.out;
            EXPECT_EQ(service.counters().requests, requests + 1);
        } else {
            EXPECT_EQ(tperrno_of(r.out), 12) << r.out;
            EXPECT_NE(r.out.find("\"Fail to establish connection\""), std::string::npos) << r.out;
            EXPECT_EQ(service.counters().requests, requests) << "a request went out";
        }
        const std::vector<std::string> log = proxy.log();
        ASSERT_EQ(log.size(), asked + 1) << "one connection to the proxy";
        EXPECT_EQ(log.back(), k.logged);
    }
    EXPECT_TRUE(app.shutdown(&out)) << out;
}

} // namespace

namespace {

// Under the board's security the gateway makes the checks the platform
// makes before a service runs: the message protection a service asks for,
// then the authorization and audit hooks (scripted by the stand-in's rule
// file).  A refused request is answered at once and never reaches the
// outside service.
TEST(OutboundSecurity, ARequestThatFailsACheckGetsItsErrorAndNeverReachesTheService)
{
    Endpoint service;
    ASSERT_GT(service.port(), 0);
    std::string base = "http://127.0.0.1:" + std::to_string(service.port()) + "/upper";
    std::vector<Remote> remotes;
    for (const char *name : {"RSIGN", "RENC", "RBOTH", "RDENIED", "RBROKEN", "RNOAUDIT", "RHIDDEN"})
        remotes.push_back({name, base, ""});
    DemoConfig cfg("", "", outbound_edits(service.port(), remotes, 10));
    ASSERT_TRUE(cfg.loaded());
    char hash[256];
    ASSERT_EQ(vnx_password_hash("sesame", -1, 1000, hash, sizeof hash), 0);
    AppSpec s;
    s.security = 1;
    s.block_time = 120;
    s.extra = {std::string("APPPW ") + hash, "SECTEST sectest", "SERVICE RSIGN sign=Y",
               "SERVICE RENC encrypt=Y", "SERVICE RBOTH sign=Y encrypt=Y"};
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, field_tables(), 0});
    AppFixture app(s);
    std::ofstream(app.dir() + "/sectest") << "authz RDENIED * -3017\n"
                                             "authz RBROKEN * -1\n"
                                             "auditpre RNOAUDIT\n"
                                             "authzpost RHIDDEN * -3018\n";
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;
    struct Case {
        const char *service;
        const char *protection; // "" for none
        int error;              // 0: answered
        int catalog;            // logged for the refusal, 0 for none
        const char *what;
    } cases[] = {
        {"RUPPER", "", 0, 0, "a service that asks for nothing"},
        {"RSIGN", "", 12, 411, "a signature asked for, no envelope"},
        {"RSIGN", "signed", 0, 0, "a signature asked for and given"},
        {"RSIGN", "forged", 12, 413, "a signature that does not verify"},
        {"RSIGN", "encrypted", 12, 415, "a signature asked for, only encrypted"},
        {"RENC", "signed", 12, 412, "encryption asked for, only signed"},
        {"RENC", "encrypted", 0, 0, "encryption asked for, encrypted and unsigned"},
        {"RBOTH", "signed", 12, 414, "both asked for, only signed"},
        {"RBOTH", "both", 0, 0, "both asked for and given"},
        {"RDENIED", "", 8, 0, "the authorization refuses"},
        {"RBROKEN", "", 12, 417, "the authorization fails"},
        {"RNOAUDIT", "", 12, 418, "the audit fails"},
    };
    std::vector<std::string> env = field_tables();
    env.push_back("VNX_PASSWORD=sesame");
    for (const Case &k : cases) {
        const int before = service.counters().requests;
        const int logged = k.catalog ? count_of(drosk_messages(app.dir()), k.catalog) : 0;
        std::vector<std::string> argv = {"vnxcall"};
        if (*k.protection)
            argv.insert(argv.end(), {"-p", k.protection});
        argv.insert(argv.end(), {k.service, "checked"});
        RunResult r = app.run(argv, env, 90);
        EXPECT_EQ(tperrno_of(r.out), k.error) << k.what << "\n" << r.out;
        if (k.error == 0) {
            EXPECT_NE(r.out.find("CHECKED"), std::string::npos) << k.what << "\n" << r.out;
            EXPECT_EQ(service.counters().requests, before + 1) << k.what;
            continue;
        }
        EXPECT_EQ(r.out.find("CHECKED"), std::string::npos) << k.what << "\n" << r.out;
        EXPECT_EQ(service.counters().requests, before) << k.what << ": the request went out";
        if (k.catalog) {
            EXPECT_EQ(count_of(drosk_messages(app.dir()), k.catalog), logged + 1) << k.what;
        }
    }
    // A reply the authorization refuses after the call reaches the client
    // as a permission error without the service's data.
    const int before = service.counters().requests;
    RunResult r = app.run({"vnxcall", "RHIDDEN", "secret answer"}, env, 90);
    EXPECT_EQ(tperrno_of(r.out), 8) << r.out;
    EXPECT_EQ(r.out.find("SECRET ANSWER"), std::string::npos) << r.out;
    EXPECT_EQ(service.counters().requests, before + 1);
    expect_clean_shutdown(app);
}

} // namespace

namespace {

// An asynchronous answer: the outbound binding names the gateway's own
// callback endpoint, the service takes the request with 202 and posts its
// answer there later (after a forged one); the platform client that waits
// gets the real answer.
TEST(OutboundAddressing, AnAnswerPostedLaterToTheCallbackEndpointReachesTheWaitingClient)
{
    Endpoint service;
    ASSERT_GT(service.port(), 0);
    const std::string address = "http://127.0.0.1:" + std::to_string(service.port()) + "/async";
    std::vector<std::pair<std::string, std::string>> files = vesk::test::wsa_config_files();
    for (auto &f : files)
        f.second = replace_all(f.second, "http://127.0.0.1:9/quote", address);
    DemoConfig cfg("", vesk::test::WSA_OUTBOUND_XML, "", files);
    ASSERT_TRUE(cfg.loaded());
    AppSpec s;
    s.block_time = 120;
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, field_tables(), 0});
    AppFixture app(s);
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;

    RunResult r = app.run({"vnxcall", "QUOTE", "answered later"}, field_tables(), 90);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ANSWERED LATER"), std::string::npos) << r.out;
    EXPECT_EQ(tperrno_of(r.out), 0) << r.out;

    std::vector<std::string> wsa = service.wsa_lines();
    ASSERT_EQ(wsa.size(), 4u);
    const std::string callback = "http://127.0.0.1:" + std::to_string(cfg.port()) + vesk::test::WSA_CALLBACK_PATH;
    EXPECT_EQ(wsa[0], address) << "To";
    EXPECT_EQ(wsa[1].rfind("uuid:", 0), 0u) << "MessageID " << wsa[1];
    EXPECT_EQ(wsa[2], callback + "/wsa_Msg_ID=" + wsa[1]) << "ReplyTo";
    EXPECT_NE(wsa[3], "-") << "Action";
    EXPECT_TRUE(vesk::test::eventually([&] { return service.callback_lines().size() == 2; }, 30));
    EXPECT_EQ(service.callback_lines(), (std::vector<std::string>{"forged 404", "reply 200"}));
    expect_clean_shutdown(app);
}

} // namespace
