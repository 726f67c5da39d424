// drosk's HTTP side from outside, on the demo configuration: curl and raw
// sockets against a booted gateway.  The canned replies and their status
// codes, which replies close the connection (and that nothing else does),
// a table of hand-written raw requests after each of which the gateway
// still serves the next client, and a thousand kept-alive connections at
// once.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "demo_gateway.h"

namespace {

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::loopback_free_port;
using vesk::test::replace_all;
using vesk::test::TempDir;

// Boots a gateway for a whole test suite and talks to it as ordinary and as misbehaving clients.
// Gateway prepares the configuration, loads it and boots the server; the Http fixture shares that
// one instance among its tests through a static pointer. Tests send bytes with send_all, then use
// read_until_close where the server is expected to hang up and read_response where the connection
// goes on. The canned replies are complete, so raw answers are compared with them byte for byte,
// and a changed header order or an extra field fails the tests. Since the gateway is shared, a
// test must leave it able to serve the next.
const char CANNED_400[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char CANNED_404[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char CANNED_408[] = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char CANNED_411[] = "HTTP/1.1 411 Length Required\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char CANNED_413[] = "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// In seconds. The Http suite's gateway runs with this value, so the request with an unfinished
// header gets its 408 after about three seconds instead of the 60 in the demo configuration.
const int NET_TIMEOUT = 3;

// The demo configuration on a free port with the network time-out TIMEOUT
// (short where a silent client is to be given up within the test's
// patience), and drosk booted on it.
class Gateway {
public:
    // The steps depend on each other: the port goes into the copied files, the files are loaded,
    // and then the gateway boots on them. A failure on the way leaves booted_ false, and SetUp in
    // the fixture then fails each test before its body runs.
    explicit Gateway(int timeout)
    {
        namespace fs = std::filesystem;
        port_ = loopback_free_port();
        for (const auto &e : fs::directory_iterator(DEMO_CONFIG_DIR)) {
            std::string text = vesk::test::file_text(e.path().string());
            text = replace_all(text, "127.0.0.1:18700", "127.0.0.1:" + std::to_string(port_));
            if (e.path().filename() == "deployment.xml")
                text = replace_all(text, "name=\"timeout\" value=\"60\"",
                                   "name=\"timeout\" value=\"" + std::to_string(timeout) + "\"");
            dir_.write(e.path().filename().string(), text);
        }
        // Set in the test process itself and before load(), whose child inherits it. A value from
        // the caller's environment is overwritten.
        setenv("VESKCONFIG", (dir_.path() + "/config.dev").c_str(), 1);
        if (load() != 0)
            return;
        AppSpec spec;
        spec.servers.push_back({"APP", 1, "drosk", {"-i", "demo"}, {}, 0});
        app_ = std::make_unique<AppFixture>(spec);
        std::string out;
        booted_ = app_->boot(&out);
        if (!booted_)
            ADD_FAILURE() << out;
    }
    ~Gateway()
    {
        // app_ is empty when loading failed, and an application that never came up is not shut
        // down.
        if (app_ && booted_)
            app_->shutdown();
    }
    bool up() const { return booted_; }
    int port() const { return port_; }
    const AppFixture &app() const { return *app_; }

private:
    // Declared before app_ and therefore destroyed after it, so the configuration directory
    // outlasts the application using it.
    TempDir dir_;
    int port_ = 0;
    bool booted_ = false;
    std::unique_ptr<AppFixture> app_;

    // Runs the loader as a separate process and waits for it, so the configuration is in place
    // before the boot. Anything but a normal exit with status 0 counts as a failure.
    int load()
    {
        pid_t pid = fork();
        if (pid == 0) {
            // Happens after the fork, so the variable changes for the loader alone and not for the
            // test process.
            setenv("VNX_ULOG_DIR", dir_.path().c_str(), 1);
            std::string prog = AppFixture::program("gorsen");
            execl(prog.c_str(), prog.c_str(), "-y", (dir_.path() + "/deployment.xml").c_str(), (char *)nullptr);
            // Reached when the program could not be executed. _exit ends the child without running
            // the test program's exit handlers or flushing its copied output buffers, and 127
            // makes the parent see a failure.
            _exit(127);
        }
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            ADD_FAILURE() << "the demo configuration did not load";
            return -1;
        }
        return 0;
    }
};

int connect_to(int port)
{
    return vesk::test::loopback_connect(port);
}

void send_all(int s, const std::string &bytes)
{
    vesk::test::send_all_bytes(s, bytes);
}

// What arrives until the peer closes; *CLOSED says whether it did within
// the bound (a generous guard against a hang, not a measure of speed).
std::string read_until_close(int s, bool *closed, int bound_ms = 30000)
{
    std::string out;
    char buf[8192];
    *closed = false;
    for (;;) {
        // The bound applies to each wait and not to the whole answer, so a peer that keeps sending
        // starts it anew with every piece. When it runs out, the bytes so far are returned and
        // *closed stays false.
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, bound_ms) <= 0)
            return out;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        // A close with the client's bytes still unread arrives as a reset.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            *closed = true;
            return out;
        }
        if (n < 0)
            return out;
        out.append(buf, (size_t)n);
    }
}

// One complete response (status line, header and a Content-Length body),
// or what arrived before the peer closed or the bound passed.
std::string read_response(int s, std::string *pending)
{
    // Bytes read beyond one response stay in the caller's string for the next call. A caller
    // therefore needs one such string per connection and must pass the same one each time.
    std::string &in = *pending;
    char buf[8192];
    for (;;) {
        // Looks at the kept bytes before waiting, so a reply that already arrived with the
        // previous one is returned without another read.
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t cl = in.find("Content-Length: ");
            // A match beyond the end of the header belongs to the body and is ignored. The name
            // with its colon and blank is 16 characters, and the conversion stops at the carriage
            // return. Without the field the body counts as empty.
            size_t length = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
            if (in.size() >= end + 4 + length) {
                std::string r = in.substr(0, end + 4 + length);
                in.erase(0, end + 4 + length);
                return r;
            }
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, (size_t)n);
    }
    std::string r = in;
    // On a close, an error or a time-out the partial text is handed over and the rest emptied, so
    // it cannot be mistaken for the start of a later reply.
    in.clear();
    return r;
}

struct Curl {
    int status = -1;
    std::string out;
};

Curl curl(const std::vector<std::string> &args)
{
    // The -v option prints the received header lines with "< " in front, on standard error. That
    // is why the tests search for "< HTTP/1.1" and why standard error is merged into the output
    // below.
    std::string cmd = "curl -s -S -v --max-time 60";
    // Single quotes keep the shell away from blanks, angle brackets and question marks; an
    // argument must not contain a single quote itself.
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    cmd += " 2>&1";
    Curl r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose, so curl cannot block on a full pipe while the
    // test waits for it to finish.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// To keep the connection it is enough to leave the field out, since HTTP/1.1 connections persist
// by default.
std::string wsdl_get(bool keep)
{
    return std::string("GET /wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\n") + (keep ? "" : "Connection: close\r\n") + "\r\n";
}

// Opens a fresh connection and asks for a close, so the answer is known to be complete when the
// peer hangs up. Both the 200 at the very start and the close are required.
bool serves_the_next_client(int port)
{
    int s = connect_to(port);
    if (s < 0)
        return false;
    send_all(s, wsdl_get(false));
    bool closed;
    std::string r = read_until_close(s, &closed);
    close(s);
    return r.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && closed;
}

class Http : public ::testing::Test {
protected:
    static Gateway *gw;
    // Booting once per suite saves a load and a boot for every test. The pointer is cleared
    // afterwards so that the next suite starts without a gateway.
    static void SetUpTestSuite() { gw = new Gateway(NET_TIMEOUT); }
    static void TearDownTestSuite()
    {
        delete gw;
        gw = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(gw && gw->up()); }
    std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(gw->port()) + path; }
};
Gateway *Http::gw = nullptr;

TEST_F(Http, CurlGetsTheCannedRepliesAndTheirStatus)
{
    struct Row {
        const char *what;
        std::vector<std::string> args;
        // Compared as part of curl's output, without the line end. The row with the too large body
        // claims 999999999 bytes but sends a single one, so the 413 has to come from the header
        // and not from counting the body.
        const char *status_line;
    } rows[] = {
        {"an unknown path", {"-X", "POST", "--data-binary", "<a/>", "-H", "Content-Type: text/xml", url("/zzz")},
         "HTTP/1.1 404 Not Found"},
        {"a wrong method", {"-X", "PUT", "--data-binary", "<a/>", url("/demo")}, "HTTP/1.1 400 Bad Request"},
        {"a method the gateway does not know", {"-X", "PATCH", url("/demo")}, "HTTP/1.1 400 Bad Request"},
        {"a too large body", {"-X", "POST", "-H", "Content-Length: 999999999", "--data-binary", "x", url("/demo")},
         "HTTP/1.1 413 Request Entity Too Large"},
        {"an unknown schema", {url("/xsd/nosuch.xsd")}, "HTTP/1.1 404 Not Found"},
        {"no schema name", {url("/xsd/")}, "HTTP/1.1 404 Not Found"},
        {"a path that is no download", {url("/wsdlx")}, "HTTP/1.1 400 Bad Request"},
        {"an option value not accepted", {url("/wsdl?SOAPversion=2.0")}, "HTTP/1.1 400 Bad Request"},
    };
    for (const Row &r : rows) {
        Curl c = curl(r.args);
        EXPECT_NE(c.out.find(std::string("< ") + r.status_line), std::string::npos) << r.what << "\n" << c.out;
        EXPECT_NE(c.out.find("< Connection: close"), std::string::npos) << r.what;
    }
}

TEST_F(Http, ExpectContinueIsAnsweredBeforeTheBody)
{
    // An XML body, so that the gateway gets as far as the path.
    std::string body = "<a>" + std::string(4000, 'x') + "</a>";
    Curl c = curl({"-X", "POST", "-H", "Expect: 100-continue", "--data-binary", body, url("/zzz")});
    size_t interim = c.out.find("< HTTP/1.1 100 Continue");
    size_t final_reply = c.out.find("< HTTP/1.1 404 Not Found");
    ASSERT_NE(interim, std::string::npos) << c.out;
    ASSERT_NE(final_reply, std::string::npos) << c.out;
    // Both lines are in the same output, so the smaller offset is the one that arrived first.
    EXPECT_LT(interim, final_reply);
}

TEST_F(Http, ConnectionsPersistAsHttpVersionAndConnectionFieldSay)
{
    // Ends before the minor version, which each row adds as its first character: "1\r\n" makes it
    // HTTP/1.1 and "0\r\n" HTTP/1.0.
    const std::string get = "GET /wsdl HTTP/1.";
    struct Row {
        const char *what;
        std::string request;
        bool kept;
    } rows[] = {
        {"HTTP/1.1 without a Connection field", get + "1\r\nHost: h\r\n\r\n", true},
        {"HTTP/1.1 asking to keep it", get + "1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", true},
        {"HTTP/1.1 asking to close", get + "1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.1 with close in a list", get + "1\r\nHost: h\r\nConnection: TE, close\r\n\r\n", false},
        {"HTTP/1.0 without a Connection field", get + "0\r\nHost: h\r\n\r\n", false},
        {"HTTP/1.0 asking to keep it", get + "0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int s = connect_to(gw->port());
        ASSERT_GE(s, 0);
        std::string pending;
        // Three times over one connection when it is kept, to show that it is.
        for (int i = 0; i < (r.kept ? 3 : 1); i++) {
            send_all(s, r.request);
            std::string reply = read_response(s, &pending);
            ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << "\n" << reply.substr(0, 200);
            EXPECT_NE(reply.find("wsdl:definitions"), std::string::npos);
            // The reply must also announce what the gateway does with the connection, even where
            // that is the default for the client's version.
            EXPECT_NE(reply.find(r.kept ? "Connection: keep-alive\r\n" : "Connection: close\r\n"), std::string::npos);
        }
        if (!r.kept) {
            bool closed;
            // Includes bytes read along with the reply, so stray data after the body fails the
            // test whether it came early or late.
            EXPECT_EQ(pending + read_until_close(s, &closed), "");
            EXPECT_TRUE(closed);
        }
        close(s);
    }
}

TEST_F(Http, RawRequestsGetTheirAnswerAndTheGatewayServesTheNextClient)
{
    std::string flood = "GET /wsdl HTTP/1.1\r\n";
    // Makes 30000 fields, 528910 bytes with the request line. The blank line that ends a header is
    // never added, so the 413 has to come while the header is still unfinished.
    for (int i = 0; i < 30000; i++)
        flood += "X-Flood-" + std::to_string(i) + ": v\r\n";
    struct Row {
        const char *what;
        // The garbage row contains zero bytes, so it gives its length of 11 explicitly; built from
        // the literal alone, the string would end before the fourth byte.
        std::string bytes;
        std::string expected; // the whole answer before the close
        bool half_close;      // the client stops sending (but stays)
    } rows[] = {
        {"a chunked body with trailers",
         "POST /zzz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<a/>\r\n0\r\nX-Sum: 4\r\n\r\n", CANNED_404, false},
        {"chunk extensions", "POST /zzz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;n=v\r\n<a/>\r\n0;last\r\n\r\n",
         CANNED_404, false},
        {"bare line feeds, answered at once", "GET /wsdl HTTP/1.1\nHost: x\n\n", CANNED_400, true},
        {"conflicting lengths", "POST /demo HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n<a/>", CANNED_400,
         false},
        {"a length beside chunking",
         "POST /demo HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", CANNED_400, false},
        {"a body without framing", "POST /demo HTTP/1.1\r\nHost: x\r\n\r\n", CANNED_411, false},
        {"a header flood", flood, CANNED_413, false},
        {"a bad request line", "GET /demo HTTP/1.7\r\n\r\n", CANNED_400, false},
        {"binary garbage", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), CANNED_400, false},
        {"a partial header, then silence", "POST /demo HTTP/1.1\r\nHost: x\r\n", CANNED_408, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int s = connect_to(gw->port());
        ASSERT_GE(s, 0);
        send_all(s, r.bytes);
        bool closed;
        // Waits 33 seconds at most at a time, well past the gateway's own 3, so the silent
        // client's 408 can arrive. For the bare line feeds a 400 instead of a 408 shows that the
        // time-out did not decide.
        std::string answer = read_until_close(s, &closed, (NET_TIMEOUT + 30) * 1000);
        EXPECT_EQ(answer, r.expected);
        EXPECT_TRUE(closed) << "the connection is closed after the reply";
        close(s);
        EXPECT_TRUE(serves_the_next_client(gw->port()));
    }
}

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder)
{
    int s = connect_to(gw->port());
    ASSERT_GE(s, 0);
    // Both requests go out in one piece, before any reply is read. The first keeps the connection
    // open and the second draws a canned reply that closes it.
    send_all(s, wsdl_get(true) + "GET /xsd/nosuch.xsd HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string pending;
    std::string first = read_response(s, &pending);
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first.substr(0, 200);
    bool closed;
    // Part of the second reply may have been read together with the first, so what is left in
    // pending goes in front.
    std::string second = pending + read_until_close(s, &closed);
    EXPECT_EQ(second, CANNED_404);
    EXPECT_TRUE(closed);
    close(s);
}

// A time-out long enough that no connection idles out while the others
// are served.
class HttpLoad : public Http {
protected:
    // Hides the base class's function, so this suite boots its own gateway with the longer
    // time-out, while the shut-down and the shared pointer are inherited.
    static void SetUpTestSuite() { gw = new Gateway(120); }
};

TEST_F(HttpLoad, AThousandKeptAliveConnectionsAreServedAtOnce)
{
    const int N = 1000;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Besides the 1000 sockets, 64 descriptors are set aside for whatever else the process has
    // open. The soft limit is raised to 1256, or to the hard limit if that is lower.
    if (rl.rlim_cur < N + 64) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, N + 256);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Read again because setrlimit may have failed or been held down by the hard limit; what
    // counts is the value now in force.
    getrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_GE(rl.rlim_cur, (rlim_t)N + 64) << "the test cannot open enough sockets";
    std::vector<int> socks;
    // Every connection is opened before the first request is sent, so the gateway really holds all
    // of them at once.
    for (int i = 0; i < N; i++) {
        int s = connect_to(gw->port());
        ASSERT_GE(s, 0) << "connection " << i;
        socks.push_back(s);
    }
    for (int s : socks)
        send_all(s, wsdl_get(true));
    int served = 0;
    std::vector<std::string> pending(socks.size());
    // Replies are collected one socket after the other; those not yet read wait in their own
    // connections, and each socket has its own pending string.
    for (size_t i = 0; i < socks.size(); i++) {
        std::string r = read_response(socks[i], &pending[i]);
        if (r.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && r.find("Connection: keep-alive\r\n") != std::string::npos)
            served++;
    }
    EXPECT_EQ(served, N);
    // Every one of them is still open for its next request.
    int again = 0;
    // Takes a sample: sockets 0, 97, 194 and so on up to 970, which is 11 of them. The expected
    // count below rounds up to the same number, 1096 / 97 = 11.
    for (size_t i = 0; i < socks.size(); i += 97) {
        send_all(socks[i], wsdl_get(true));
        if (read_response(socks[i], &pending[i]).rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
            again++;
    }
    EXPECT_EQ(again, (N + 96) / 97);
    for (int s : socks)
        close(s);
    EXPECT_TRUE(serves_the_next_client(gw->port()));
}

} // namespace
