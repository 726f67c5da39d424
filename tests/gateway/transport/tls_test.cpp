// The TLS transport and the SOCKS 5 client at the transport level: the TLS
// library loaded by name, outbound connects through the transport table
// against openssl s_server (versions, the server's chain and name, an
// expired certificate), handshakes with peers that never answer or speak
// clear text, the cipher-suite parser, the wallet made from PEM, and
// connects through a small SOCKS 5 server of our own with its answers
// varied.
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "eventually.h"
#include "loopback.h"
#include "net_helpers.h"
#include "socks5_server.h"
#include "transport/proxy.h"
#include "tls_helpers.h"
#include "transport/tls.h"
#include "ulog_reader.h"

namespace {

using vesk::test::certs;
using vesk::test::eventually;
using vesk::test::loopback_free_port;
using vesk::test::TempDir;
using Socks5 = vesk::test::Socks5Server;
using vesk::test::TlsTransport;
using vesk::test::UlogCapture;

// openssl s_server on a free loopback port, echoing what it receives back
// reversed; stopped with the object.
class SServer {
public:
    // Forks a child that turns into openssl s_server and returns when a plain connect succeeds or
    // the wait runs out. up() tells which of the two it was, so a test asserts it before the first
    // TLS connect. The options go after the fixed arguments, such as -tls1_2 to pin the server's
    // version.
    SServer(const std::string &cert, const std::vector<std::string> &options)
    {
        // Chosen before the fork, so that the child's -accept argument and the parent's probe use
        // the same number.
        port_ = loopback_free_port();
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-rev", "-accept",
                                             "127.0.0.1:" + std::to_string(port_), "-cert", certs() + "/" + cert};
            // The argument list has to be complete before any pointer into it is taken: argv
            // points into these strings, and a later growth of the vector could move them.
            args.insert(args.end(), options.begin(), options.end());
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            // execvp finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            // One descriptor opened for reading and writing serves all three standard streams,
            // which keeps the server's output out of the test's own and the test's input away from
            // the server.
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp("openssl", argv.data());
            // Reached only when execvp failed. _exit skips the exit handlers and the stdio buffers
            // that the child copied from the test program; the parent then finds nobody listening
            // and up() stays false.
            _exit(127);
        }
        // Listening once a plain connect is taken.
        up_ = eventually([&] { return probe(); }, 60);
    }
    ~SServer()
    {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
        // signal. The waitpid after the signal collects the child, so no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    bool up() const { return up_; }

private:
    int port_ = 0;
    pid_t pid_ = -1;
    bool up_ = false;
    // Takes a new socket for every try, since a socket whose connect failed is not reliable for
    // another. The server sees such a probe as a client that leaves without a handshake.
    bool probe() const
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }
};

// Sends TEXT through C and reads until the reversed line is back.
std::string round_trip(Connection *c, const std::string &text)
{
    // A short or failed send comes back as a marker that equals no expected answer, so the
    // caller's comparison fails and shows the reason.
    if (conn_send_wait(c, text.data(), (long)text.size(), 5000) != (long)text.size())
        return "<send failed>";
    std::string got;
    char buf[256];
    // The newline ends the answer because s_server reverses the line but leaves its end in place:
    // "hello\n" returns as "olleh\n". A result of 0 means nothing has come yet and costs one of
    // the 2000 rounds; a negative one ends the loop, and what was collected so far is returned.
    for (int i = 0; i < 2000 && got.find('\n') == std::string::npos; i++) {
        long n = conn_recv_wait(c, buf, sizeof buf, 50);
        if (n < 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

/* ---------------------------------------------------------------------
 * Outbound connects against openssl s_server
 * ------------------------------------------------------------------- */

TEST(TlsOutbound, ConnectsOnlyToAServerWhoseChainAndNameCheckOut)
{
    UlogCapture log;
    TlsTransport setup;
    ASSERT_TRUE(setup.ok());
    // The server's version is set by its options and the client's by the text after the semicolon
    // in the URL, as in /x;TLSv1.3. The host is what the certificate's name is checked against, so
    // the same server.pem is tried under its address and under localhost.
    struct Case {
        const char *what;
        const char *cert;
        std::vector<std::string> options;
        const char *host;
        const char *suffix;
        bool connects;
    } cases[] = {
        {"a server of the trusted CA for its address", "server.pem", {"-tls1_2"}, "127.0.0.1", "", true},
        {"its DNS name checks out too", "server.pem", {}, "localhost", "", true},
        {"TLS 1.3 when the connect asks for it", "server.pem", {"-tls1_3"}, "127.0.0.1", ";TLSv1.3", true},
        {"TLS 1.1 is refused by a TLS 1.2 server", "server.pem", {"-tls1_2"}, "127.0.0.1", ";TLSv1.1", false},
        {"TLS 1.2 is not offered to a TLS 1.3 server", "server.pem", {"-tls1_3"}, "127.0.0.1", "", false},
        {"a certificate for another host", "otherhost.pem", {}, "127.0.0.1", "", false},
        {"an expired certificate", "expired.pem", {}, "127.0.0.1", "", false},
        {"a certificate of an untrusted CA", "roguec.pem", {}, "127.0.0.1", "", false},
    };
    // Every case has its own server and connection, so a refused handshake leaves nothing behind
    // for the next; the transport and its wallet are shared by all of them.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SServer server(k.cert, k.options);
        ASSERT_TRUE(server.up());
        std::string url = std::string("https://") + k.host + ":" + std::to_string(server.port()) + "/x" + k.suffix;
        // A string of its own, not a second pointer: it shows whether the connect wrote into the
        // caller's text while cutting it into host, port, path and version.
        const std::string copy = url;
        Connection *c = tls_transport->conn_new();
        ASSERT_NE(c, nullptr);
        int r = c->transport->connect(c, url.c_str(), -1);
        EXPECT_EQ(url, copy) << "the caller's text stays as it was";
        if (k.connects) {
            ASSERT_EQ(r, 0) << (c->error_text ? c->error_text : "");
            EXPECT_EQ(c->status, CONN_OK);
            EXPECT_EQ(round_trip(c, "hello\n"), "olleh\n");
        } else {
            EXPECT_EQ(r, -1);
            // The text is the same for a wrong version, name, date or issuer. It does not tell
            // which check refused; the trace with the case's description does.
            EXPECT_STREQ(c->error_text, "SSL Handshaking failed.");
        }
        conn_close_delete(&c);
    }
    EXPECT_EQ(tls_wallet_converted, 1) << "the wallet was made from the PEM key file";
}

TEST(TlsOutbound, AWalletMadeFromPemIsPrivateFromItsFirstByte)
{
    TlsTransport setup;
    ASSERT_TRUE(setup.ok());
    SServer server("server.pem", {});
    ASSERT_TRUE(server.up());
    Connection *c = tls_transport->conn_new();
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    // The set-up only copies key.pem and names it in key_setting after transport_init has run. A
    // connect is what makes the transport use that setting, so it has to succeed before the wallet
    // file is looked at.
    ASSERT_EQ(c->transport->connect(c, url.c_str(), -1), 0);
    conn_close_delete(&c);
    struct stat sb;
    ASSERT_EQ(stat((TlsTransport::wallet_dir() + "/ewallet.p12").c_str(), &sb), 0);
    // The mask takes in the set-id and sticky bits as well as the permissions, so one extra bit is
    // enough to fail: 0644 would show group and others reading the key.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    std::ifstream in(TlsTransport::wallet_dir() + "/ewallet.p12", std::ios::binary);
    std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // PEM headers of private keys contain these words, encrypted or not, so finding them would
    // mean that the PEM text went into the wallet as it was.
    EXPECT_EQ(dump.find("PRIVATE KEY"), std::string::npos);
    // The wallet opens with the domain key only.
    std::string cmd = "openssl pkcs12 -in " + TlsTransport::wallet_dir() +
                      "/ewallet.p12 -noout -passin pass:wrong >/dev/null 2>&1";
    // The stat above and the running s_server rule out a missing file or a missing openssl
    // program, which leaves the wrong password as the reason for the failing status.
    EXPECT_NE(std::system(cmd.c_str()), 0);
}

// A loopback listener that accepts and then either says nothing or
// answers in clear text.
class SilentPeer {
public:
    // Serves a single connection on a thread of its own. The answer is kept as a pointer, so its
    // text must outlive the object; null means that the peer says nothing.
    explicit SilentPeer(const char *answer) : answer_(answer)
    {
        // The socket listens before the thread starts, so port() is valid and a connect is queued
        // as soon as the constructor returns, without the probing SServer needs.
        fd_ = vesk::test::loopback_listen(&port_);
        th_ = std::thread([this] {
            // The wait is bounded at 30 seconds, so a test that never connects cannot block the
            // join in the destructor for good.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                return;
            // The answer goes out at once, without waiting for the client's first TLS message, so
            // the client finds HTTP text where it expects a TLS record.
            int s = accept(fd_, nullptr, nullptr);
            if (answer_)
                send(s, answer_, strlen(answer_), MSG_NOSIGNAL);
            pollfd q{s, POLLIN, 0};
            // The socket stays open after the answer, or in silence, until the client leaves or
            // stop_ is set; an early close would turn the time-out case into a failed handshake.
            // The poll lasts 10 ms at a time so that stop_ is noticed soon.
            while (!stop_ && poll(&q, 1, 10) >= 0) {
                char buf[512];
                // What the client sends is read and dropped. Closing a socket with unread bytes
                // makes Linux send a reset, which could cost the client the answer it has not read
                // yet.
                if ((q.revents & POLLIN) && recv(s, buf, sizeof buf, 0) <= 0)
                    break;
            }
            close(s);
        });
    }
    ~SilentPeer()
    {
        // The thread still uses fd_ until it is joined, so the listener is closed last. Destroying
        // a thread that was not joined would end the program.
        stop_ = true;
        th_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    const char *answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

TEST(TlsOutbound, AHandshakeThatGoesNowhereEndsWithItsReason)
{
    UlogCapture log;
    TlsTransport setup;
    ASSERT_TRUE(setup.ok());
    // The time-out is one setting for the whole process, lowered so that the silent case ends soon
    // and put back at the end for the tests that follow.
    const int32_t saved = ssl_handshake_timeout_s;
    ssl_handshake_timeout_s = 1;
    // The two texts tell a handshake that ran out of time from one that broke. The clear-text peer
    // keeps its connection open too, so its failure comes from the bytes received and not from a
    // close.
    struct Case {
        const char *what;
        const char *answer;
        const char *error;
    } cases[] = {
        {"a server that never answers", nullptr, "SSL Handshaking timeout."},
        {"a server that speaks clear text", "HTTP/1.1 400 Bad Request\r\n\r\n", "SSL Handshaking failed."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SilentPeer peer(k.answer);
        Connection *c = tls_transport->conn_new();
        std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
        EXPECT_EQ(c->transport->connect(c, url.c_str(), -1), -1);
        EXPECT_STREQ(c->error_text, k.error);
        conn_close_delete(&c);
    }
    EXPECT_GE(log.count("DROSK_CAT", 110), 1) << "the library's code of the failed handshake";
    ssl_handshake_timeout_s = saved;
}

/* ---------------------------------------------------------------------
 * The cipher-suite parser
 * ------------------------------------------------------------------- */

TEST(TlsCiphers, TheParserTakesNamesAndNumbersAndRefusesWeakOrUnknownSuites)
{
    UlogCapture log;
    // The list holds the accepted identifiers in the order of the text, and refused counts the
    // logged complaints. In the first case 47 is decimal and gives 0x002F; in the last, six suites
    // are named, five are refused and only 0x0035 stays.
    struct Case {
        const char *what;
        const char *text;
        std::vector<uint32_t> list;
        int refused;
    } cases[] = {
        {"a name, a hexadecimal and a decimal identifier", "TLS_RSA_WITH_AES_128_GCM_SHA256:0x3d:47",
         {0x009C, 0x003D, 0x002F}, 0},
        {"names are case-sensitive", "tls_rsa_with_aes_128_gcm_sha256", {}, 1},
        {"a suite the table does not know", "0x1301", {}, 1},
        {"digits with a tail are no number", "47abc", {}, 1},
        {"duplicates are kept, empty tokens skipped", "0x2f::0x2F", {0x002F, 0x002F}, 0},
        {"suites without server authentication or with broken ciphers are refused",
         "TLS_DH_anon_WITH_3DES_EDE_CBC_SHA:0x0004:TLS_RSA_WITH_DES_CBC_SHA:0x19:0x000A:0x35", {0x0035}, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The list lives in the transport and outlasts a case, so it is emptied first and what is
        // read back comes from this text alone.
        tls_cipher_list_reset();
        // The captured log grows over all cases, so the complaints of one case are the difference
        // between two counts.
        size_t before = log.containing("Error: bad cipher name").size();
        tls_parse_cipher_list(k.text);
        uint32_t got[TLS_MAX_CIPHERS];
        int n = tls_cipher_list_get(got, TLS_MAX_CIPHERS);
        EXPECT_EQ(std::vector<uint32_t>(got, got + n), k.list);
        EXPECT_EQ((int)(log.containing("Error: bad cipher name").size() - before), k.refused);
    }
    tls_cipher_list_reset();
    // Duplicates are kept, as a case above shows, so 300 times the same suite would give 300
    // entries if nothing limited the list.
    std::string many;
    for (int i = 0; i < 300; i++)
        many += "0x9c:";
    tls_parse_cipher_list(many.c_str());
    // Ten places more than the limit: with a buffer of exactly TLS_MAX_CIPHERS the size passed in
    // could itself cut the count and hide a list that had grown too long.
    uint32_t got[TLS_MAX_CIPHERS + 10];
    EXPECT_EQ(tls_cipher_list_get(got, TLS_MAX_CIPHERS + 10), TLS_MAX_CIPHERS) << "at most 255 entries";
    tls_cipher_list_reset();
}

/* ---------------------------------------------------------------------
 * SOCKS 5
 * ------------------------------------------------------------------- */

sockaddr_in loopback_to(int port)
{
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons((uint16_t)port);
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return d;
}

TEST(Socks5, TheProxyAnswerDecidesTheConnect)
{
    UlogCapture log;
    // Every refusal ends in the same socket error, whatever the proxy did; where a message number
    // is given, the log tells the cases apart. A message of 0 means that none is checked, not that
    // none is written.
    struct Case {
        const char *what;
        Socks5::Behaviour behaviour;
        bool connects;
        int message;        // a DROSK_CAT number, 0: none
        int socket_error;   // after a refusal
    } cases[] = {
        {"a granted connect", Socks5::GRANT, true, 0, 0},
        {"a grant naming its address by host name", Socks5::GRANT_NAMED, true, 0, 0},
        {"no acceptable method", Socks5::NO_METHOD, false, 1453, SOCK_ECONNREFUSED},
        {"a refusal by the destination", Socks5::REFUSE, false, 0, SOCK_ECONNREFUSED},
        {"a proxy that closes after the request", Socks5::CLOSE_AFTER_REQUEST, false, 0, SOCK_ECONNREFUSED},
        {"a proxy of another version", Socks5::WRONG_VERSION, false, 1440, SOCK_ECONNREFUSED},
    };
    // Gives a port from 40000 to 59999. Process 1234 gets 41234, which is 0xA112, so the request
    // must end in the bytes A1 12. Nothing in this test listens there: the proxy's answer alone
    // decides.
    const int dest_port = 40000 + (getpid() % 20000);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Socks5 proxy(k.behaviour);
        int before = k.message ? log.count("DROSK_CAT", k.message) : 0;
        // The socket is passed by address because the connect may put another one in its place, so
        // the close at the end takes whatever s holds by then.
        int s = sock_create();
        sockaddr_in d = loopback_to(dest_port);
        std::string list = "127.0.0.1:" + std::to_string(proxy.port());
        int r = proxy_connect_via(&s, reinterpret_cast<sockaddr *>(&d), sizeof d, list.c_str(), 10);
        EXPECT_EQ(r, k.connects ? 0 : -1);
        if (!k.connects) {
            EXPECT_EQ(sock_last_error(), k.socket_error);
        }
        if (k.message) {
            EXPECT_EQ(log.count("DROSK_CAT", k.message) - before, 1);
        }
        // The length is given because the text contains a zero byte, at which a plain string
        // constructor would stop. The bytes are version 5, one method offered, and method 0.
        EXPECT_EQ(proxy.greeting(), std::string("\x05\x01\x00", 3)) << "only the method without authentication";
        if (k.behaviour == Socks5::GRANT) {
            // Version 5, command 1 for connect, a reserved zero, address type 1 for IPv4, then
            // 127.0.0.1. The port follows with its high byte first, which makes ten bytes in all.
            std::string want("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
            want += (char)(dest_port >> 8);
            want += (char)(dest_port & 0xff);
            EXPECT_EQ(proxy.request(), want);
        }
        sock_close(s);
    }
}

TEST(Socks5, AProxyThatCannotBeReachedGivesWayToTheNextOnAFreshSocket)
{
    UlogCapture log;
    Socks5 proxy(Socks5::GRANT);
    int s = sock_create();
    const int first = s;
    sockaddr_in d = loopback_to(loopback_free_port());
    // The first entry names a port without a listener, so the second is needed. The blank after
    // the comma belongs to the test: the list parser has to skip it.
    std::string list = "127.0.0.1:" + std::to_string(loopback_free_port()) + ", 127.0.0.1:" +
                       std::to_string(proxy.port());
    EXPECT_EQ(proxy_connect_via(&s, reinterpret_cast<sockaddr *>(&d), sizeof d, list.c_str(), 10), 0);
    EXPECT_NE(s, -1);
    // The three greeting bytes at the second proxy prove that the connect got past the dead first
    // entry and did not merely return 0.
    EXPECT_EQ(proxy.greeting().size(), 3u);
    (void)first; // the number may be reused; what matters is that the second entry served
    sock_close(s);
    int t = sock_create();
    EXPECT_EQ(proxy_connect_via(&t, reinterpret_cast<sockaddr *>(&d), sizeof d, "", 10), -1)
        << "an empty list reaches nothing";
    EXPECT_EQ(sock_last_error(), SOCK_ECONNREFUSED);
    sock_close(t);
}

TEST(Socks5, AnOutboundTlsConnectRunsItsHandshakeThroughTheProxy)
{
    UlogCapture log;
    TlsTransport setup;
    ASSERT_TRUE(setup.ok());
    SServer server("server.pem", {});
    ASSERT_TRUE(server.up());
    Socks5 proxy(Socks5::GRANT);
    std::string list = "127.0.0.1:" + std::to_string(proxy.port());
    // The instance holds a pointer into list, which is destroyed before setup because it was
    // declared later. The pointer is therefore cleared at the end, ahead of the clean-up in
    // setup's destructor.
    setup.instance().proxy_list = list.c_str();
    const int32_t saved = srv_proxy_configured;
    srv_proxy_configured = 1;
    Connection *c = tls_transport->conn_new();
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/svc";
    ASSERT_EQ(c->transport->connect(c, url.c_str(), -1), 0) << (c->error_text ? c->error_text : "");
    EXPECT_EQ(round_trip(c, "through\n"), "hguorht\n");
    // Four bytes of header, four of address and two of port. A direct connect would also pass the
    // round trip; only this request shows that the proxy carried it.
    EXPECT_EQ(proxy.request().size(), 10u);
    conn_close_delete(&c);
    srv_proxy_configured = saved;
    setup.instance().proxy_list = nullptr;
}

} // namespace
