// drosk as a platform server, driven from outside: booted by the
// platform's boot tool beside the demo server, its start-up messages, what
// it advertises, how it answers platform clients, its clean shut-down, and
// the start-ups that must fail.
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "demo_gateway.h"
#include "vnx_bus.h"

namespace {

using vesk::test::AppFixture;
using vesk::test::AppServerSpec;
using vesk::test::AppSpec;
using vesk::test::count_of;
using vesk::test::DemoConfig;
using vesk::test::drosk_messages;
using vesk::test::file_text;

// Runs the gateway inside small booted applications and judges it by its message numbers, the
// status output, the errors its callers get and its logs. gateway_app builds the server list, with
// the demo server as 1 when asked for and the gateway as 2. boot_call_and_stop takes such a list
// through one whole life and fills a RunReport, which the clean-stop and valgrind tests check; the
// other tests drive an AppFixture themselves. Message 19 marks a gateway that started and 20 one
// that shut down. Logs must be read while the fixture still exists, because their directory comes
// from it.
AppSpec gateway_app(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {}, bool with_demo = true)
{
    AppSpec s;
    if (with_demo)
        s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    s.servers.push_back({"APP", 2, program, args, env, 0});
    return s;
}

// The name ends in the server number 2 that gateway_app gives the gateway, so the two have to
// change together.
std::string gateway_log(const AppFixture &app, const std::string &program = "drosk")
{
    return file_text(app.dir() + "/" + program + ".1.2.log");
}

// A process that ended may stay a zombie until its parent (the init of the
// machine, once the boot tool has gone) reaps it: that counts as gone.
bool process_gone(int pid)
{
    // Signal 0 delivers nothing and just asks whether the process can be signalled; a failure is
    // taken as gone.
    if (kill(pid, 0) != 0)
        return true;
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain some. Searching for the last one copes with that: in "12 (a) b) Z 1" it finds the
    // one before " Z", and p + 2 lands on the Z.
    std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

// Decided when the test is compiled, and by the address sanitizer's macro alone; a
// thread-sanitized build answers false here.
bool sanitized_build()
{
#if defined(VESK_SANITIZE_ADDRESS)
    return true;
#else
    return false;
#endif
}

// Runs the gateway to its end and reports what the run left behind that
// it should not have: leak and memory-error reports in its own log.
struct RunReport {
    bool booted = false;
    bool stopped = false;
    std::vector<int> messages;
    std::string status;
    std::string gateway_output;
    // Stays -1 when the test could not join as a client, 0 stands for a call that succeeded, and
    // other values are the error number of the failed call.
    int mib_error = -1;
    bool listening = false;
    bool process_gone = false;
};

RunReport boot_call_and_stop(const std::string &program, const std::string &mib, int port)
{
    RunReport r;
    AppFixture app(gateway_app(program, {"-i", "demo"}));
    std::string out;
    r.booted = app.boot(&out);
    EXPECT_TRUE(r.booted) << out;
    if (!r.booted)
        return r;
    r.status = app.run({"vnxctl", "status"}).out;
    // A platform client's management request is answered at once, and not
    // with a success the management classes could not have given.
    if (vnx_join(VNX_JOIN_OTHER, 0, nullptr) == 0) {
        char *buf = tpalloc("STRING", nullptr, 8);
        long len = 0;
        // The reply may move the buffer, so its address is passed and tpfree gets whatever buf
        // points to afterwards.
        r.mib_error = tpcall(mib.c_str(), buf, 0, &buf, &len, 0) == 0 ? 0 : vnx_tperrno;
        tpfree(buf);
        vnx_client_leave();
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Completing the TCP connection is enough to show that the port is being listened on; no
    // request is sent.
    r.listening = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    // The ids are collected while the servers still run, so that their end can be checked after
    // the shut-down.
    std::vector<int> pids = app.server_pids();
    r.stopped = app.shutdown(&out);
    EXPECT_TRUE(r.stopped) << out;
    // Starts as true and is narrowed by each server, so one survivor makes it false for good. An
    // empty list of ids would leave it true.
    r.process_gone = true;
    for (int pid : pids)
        r.process_gone = r.process_gone && process_gone(pid);
    // Read after the shut-down, otherwise message 20 and the sanitizer's reports at exit would be
    // missing.
    r.messages = drosk_messages(app.dir());
    r.gateway_output = gateway_log(app);
    return r;
}

TEST(DroskServer, StartsAdvertisesAnswersAndStopsCleanly)
{
    DemoConfig cfg;
    ASSERT_TRUE(cfg.loaded());
    RunReport r = boot_call_and_stop("drosk", ".wmdemo", cfg.port());
    ASSERT_TRUE(r.booted);
    // Start-up: the listener of the demo's endpoints, then "started".
    std::vector<int> up(r.messages.begin(), std::find(r.messages.begin(), r.messages.end(), 19));
    EXPECT_EQ(up, (std::vector<int>{1423})) << "the messages before [19]";
    // Must hold before the order is compared below. Without a 19 the search above would run to the
    // end and the list would hold every message.
    ASSERT_EQ(count_of(r.messages, 19), 1);
    EXPECT_NE(r.status.find("DROSK"), std::string::npos) << r.status;
    EXPECT_NE(r.status.find(".wmdemo"), std::string::npos) << r.status;
    EXPECT_TRUE(r.listening);
    // The status output above lists this very service, so the error arrives although the name is
    // advertised. A client that failed to join would show up here as -1.
    EXPECT_EQ(r.mib_error, VNX_TPENOENT);
    EXPECT_EQ(count_of(r.messages, 20), 1) << "shut down";
    // Compares positions in the message list. A missing 20 would be found at the end and so still
    // count as later, which is why the number of 20s is checked as well.
    EXPECT_GT(std::find(r.messages.begin(), r.messages.end(), 20) - r.messages.begin(),
              std::find(r.messages.begin(), r.messages.end(), 19) - r.messages.begin());
    EXPECT_TRUE(r.process_gone);
    if (sanitized_build()) {
        EXPECT_EQ(r.gateway_output.find("LeakSanitizer"), std::string::npos) << r.gateway_output;
        EXPECT_EQ(r.gateway_output.find("AddressSanitizer"), std::string::npos) << r.gateway_output;
        EXPECT_EQ(r.gateway_output.find("runtime error"), std::string::npos) << r.gateway_output;
    }
}

TEST(DroskServer, ShutDownLeaksNothingUnderValgrind)
{
    if (sanitized_build())
        GTEST_SKIP() << "this build checks leaks with the sanitizer (see the test above)";
#if defined(VESK_SANITIZE_THREAD)
    GTEST_SKIP() << "valgrind does not run thread-sanitized programs";
#endif
    // The shell returns a non-zero status when it cannot find the command, so a machine without
    // valgrind skips the test rather than failing it.
    if (system("valgrind --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "valgrind is not installed";
    DemoConfig cfg;
    ASSERT_TRUE(cfg.loaded());
    // The boot tool passes the platform's options first; the wrapper hands
    // them on, and drosk still sees its own name.
    std::string report = cfg.dir() + "/valgrind.log";
    std::string wrapper = cfg.dir() + "/drosk-vg";
    {
        // The inner block closes the stream before the script is run: the text must be flushed,
        // and Linux refuses to execute a file that is still open for writing. In the script, exec
        // keeps the process id the same, and the quoted argument list passes options on unsplit.
        std::ofstream w(wrapper);
        w << "#!/bin/sh\nexec valgrind --quiet --leak-check=full --errors-for-leak-kinds=definite"
          << " --error-exitcode=99 --log-file=" << report << " " << AppFixture::program("drosk") << " \"$@\"\n";
    }
    chmod(wrapper.c_str(), 0755);
    RunReport r = boot_call_and_stop(wrapper, ".wmdemo", cfg.port());
    ASSERT_TRUE(r.booted);
    EXPECT_EQ(count_of(r.messages, 20), 1);
    EXPECT_TRUE(r.process_gone);
    // Complete by now, because valgrind writes its leak report when the program ends and the run
    // above has already waited for the stop.
    std::string vg = file_text(report);
    EXPECT_EQ(vg.find("definitely lost"), std::string::npos) << vg;
    EXPECT_EQ(vg.find("Invalid"), std::string::npos) << vg;
}

TEST(DroskServer, BadStartUpsEndWithTheirMessage)
{
    DemoConfig cfg;
    ASSERT_TRUE(cfg.loaded());
    struct Case {
        const char *what;
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // The message number expected exactly once in the log. The id of 13 characters is one
        // longer than the longest id that another test here starts with.
        int catalog;
    } cases[] = {
        {"no instance id", "drosk", {}, {}, 9},
        {"an id of 13 characters", "drosk", {"-i", "ABCDEFGHIJKLM"}, {}, 34},
        {"an unknown option", "drosk", {"-i", "demo", "-x"}, {}, 17},
        {"the console's option in gateway mode", "drosk", {"-i", "demo", "-a", "http://h/"}, {}, 17},
        {"an instance the configuration does not have", "drosk", {"-i", "nosuch"}, {}, 44},
        {"a console URL of another scheme", "zevozizu", {"-a", "ftp://h/"}, {}, 1514},
        {"a console URL with port 0", "zevozizu", {"-a", "http://127.0.0.1:0/"}, {}, 1514},
        {"the console without APPDIR", "zevozizu", {"-a", "http://127.0.0.1:1/"}, {"APPDIR="}, 1900},
    };
    for (const Case &k : cases) {
        // The demo server is left out, so a failed boot can be put down to the program under test.
        AppFixture app(gateway_app(k.program, k.args, k.env, false));
        std::string out;
        EXPECT_FALSE(app.boot(&out)) << k.what << "\n" << out;
        std::vector<int> m = drosk_messages(app.dir());
        EXPECT_EQ(count_of(m, k.catalog), 1) << k.what;
        EXPECT_EQ(count_of(m, 19), 0) << k.what << ": not started";
        // Messages 9 and 17 are the cases where the options themselves are refused. An id that is
        // too long (34) or a bad URL (1514) also comes from the command line, yet prints no usage.
        bool command_line = k.catalog == 9 || k.catalog == 17;
        EXPECT_EQ(gateway_log(app, k.program).find("Usage: " + k.program + " -g group") != std::string::npos,
                  command_line)
            << k.what << ": the usage is printed for a refused command line only\n"
            << gateway_log(app, k.program);
    }
}

TEST(DroskServer, AnOutboundServiceIsAdvertisedAndItsCallersAreAnsweredAtOnce)
{
    // A client of such a service whose endpoint is down, or of a service
    // nobody advertises, gets a failure reply at once instead of waiting
    // out its block time.
    DemoConfig cfg("", "<Outbound><HTTP><Service name=\"weather\" method=\"GET\" content-type=\"JSON\" "
                       "outputbuffer=\"QBL32\" address=\"http://127.0.0.1:1/api\"/></HTTP></Outbound>");
    ASSERT_TRUE(cfg.loaded());
    AppSpec spec = gateway_app("drosk", {"-i", "demo"});
    // Set high so that a caller left waiting would stand out, both by the delay and by an error
    // other than the ones listed below.
    spec.block_time = 120;
    AppFixture app(spec);
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;
    std::string status = app.run({"vnxctl", "status"}).out;
    EXPECT_NE(status.find("weather"), std::string::npos) << status;
    ASSERT_EQ(vnx_join(VNX_JOIN_OTHER, 0, nullptr), 0);
    struct Case {
        const char *service;
        int error;
    } cases[] = {{"weather", VNX_TPESYSTEM}, {"weather", VNX_TPESYSTEM}, {".wmdemo", VNX_TPENOENT}};
    // The weather service is called twice to show that one failure does not take it away: the
    // second caller gets the same reply.
    for (const Case &k : cases) {
        char *buf = tpalloc("STRING", nullptr, 8);
        long len = 0;
        EXPECT_EQ(tpcall(k.service, buf, 0, &buf, &len, 0), -1) << k.service;
        EXPECT_EQ(vnx_tperrno, k.error) << k.service << ": answered, not timed out";
        tpfree(buf);
    }
    vnx_client_leave();
    EXPECT_TRUE(app.shutdown(&out)) << out;
    std::vector<int> m = drosk_messages(app.dir());
    // Three calls have failed by now, two of them to the weather service, and still the message
    // appears a single time.
    EXPECT_EQ(count_of(m, 1901), 1) << "said once, for management";
}

TEST(DroskServer, AnIdOfExactlyTwelveCharactersStarts)
{
    // The configuration and the -i option have to carry the same id. With the .wm prefix, its 12
    // characters make the 15-character service name looked for below.
    DemoConfig cfg("ABCDEFGHIJKL");
    ASSERT_TRUE(cfg.loaded());
    AppFixture app(gateway_app("drosk", {"-i", "ABCDEFGHIJKL"}));
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;
    EXPECT_EQ(count_of(drosk_messages(app.dir()), 19), 1);
    EXPECT_NE(app.run({"vnxctl", "status"}).out.find(".wmABCDEFGHIJKL"), std::string::npos);
    EXPECT_TRUE(app.shutdown(&out)) << out;
}

TEST(DroskServer, ASecondGatewayWithTheSameIdStopsBeforeAdvertising)
{
    DemoConfig first;
    DemoConfig second; // the same id on another port
    ASSERT_TRUE(first.loaded() && second.loaded());
    AppSpec s;
    // Built by hand instead of with gateway_app, since each gateway needs its own configuration
    // variable. The different ports leave the shared id as the point of conflict.
    s.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, {"VESKCONFIG=" + first.config()}, 0});
    s.servers.push_back({"APP", 3, "drosk", {"-i", "demo"}, {"VESKCONFIG=" + second.config()}, 0});
    AppFixture app(s);
    std::string out;
    // The boot as a whole counts as failed because of the second server, but the first one stays
    // up, so the status can still be asked for.
    EXPECT_FALSE(app.boot(&out)) << out;
    std::vector<int> m = drosk_messages(app.dir());
    EXPECT_EQ(count_of(m, 47), 1);
    EXPECT_EQ(count_of(m, 19), 1) << "the first one runs on";
    std::string status = app.run({"vnxctl", "status"}).out;
    size_t at = status.find(".wmdemo");
    ASSERT_NE(at, std::string::npos) << status;
    // Searching again from one character past the first hit finds a second entry, if there is one.
    EXPECT_EQ(status.find(".wmdemo", at + 1), std::string::npos) << "one entry, the first gateway's";
}

// At trace level 1 start-up writes the chart as it runs: every state once,
// with the handlers the modules registered in place of the static actions.
TEST(DroskServer, AtTraceLevelOneStartUpWritesTheChartWithTheRegisteredHandlers)
{
    DemoConfig cfg;
    ASSERT_TRUE(cfg.loaded());
    AppFixture app(gateway_app("drosk", {"-i", "demo"}, {"DROSK_TRACE_LEVEL=1", "VNX_TRACE_FLAGS=0x1000"}));
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;
    EXPECT_TRUE(app.shutdown(&out)) << out;
    std::map<std::string, std::string> chart; // state -> its dump line
    // Other log lines are mixed in, so those without the marker are passed over.
    for (const std::string &l : vesk::test::app_log_lines(app.dir())) {
        size_t p = l.find("TRACE:chart: ");
        if (p == std::string::npos)
            continue;
        // The marker is 13 characters long with its trailing blank; after it come the state's
        // number and then its name.
        std::istringstream words(l.substr(p + 13));
        int id = -1;
        std::string state;
        words >> id >> state;
        // emplace refuses a key that is already there, which is how a state written twice is
        // noticed.
        EXPECT_TRUE(chart.emplace(state, l.substr(p)).second) << "twice: " << l;
    }
    // Has to come before the lookups below, because indexing the map with an unknown state adds an
    // empty entry and would raise the count.
    EXPECT_EQ(chart.size(), 73u);
    struct Case {
        const char *state;
        const char *shows;
    } cases[] = {
        {"Receive", "do http_recv, Receive_do (replaced by http_recv)"},
        {"ParseHTTP", "do http_parse,"},
        {"HTTPDispatch", "entry multienc_check_utf8; do http_dispatch;"},
        {"XML2Vnx", "do soap2buffer, XML2Vnx_do (replaced by soap2buffer); exit XML2Vnx_exit"},
        {"Vnx2XML", "do buffer2soap,"},
        {"Created", "exit statistic_request_start"},
        {"Delete", "entry statistic_request_end"},
        {"CheckURL", "[input, no road]"},
        {"CallVnxService", "[platform]"},
    };
    // A state missing from the dump gives an empty line here, which contains none of the expected
    // texts and so fails.
    for (const Case &k : cases)
        EXPECT_NE(chart[k.state].find(k.shows), std::string::npos) << k.state << ": " << chart[k.state];
    for (const auto &[state, line] : chart)
        EXPECT_EQ(line.find("cannot run"), std::string::npos) << "no handler is lost: " << line;
}

} // namespace
