// The demo over HTTPS from outside: its RPC endpoint on a TLS listener
// with the throw-away certificates of a test CA, called with curl and
// openssl s_client (the versions the configuration allows, a client
// certificate required with verify-client, a bad one refused), with
// handshake threads under load (idle clients holding every handshake slot
// while plain HTTP goes on, 200 clients at once), and with user-level
// security (HTTP Basic over TLS and plain HTTP: each user reaches the
// service as that user, a wrong password is refused, no password is in
// any log); kept-alive HTTPS connections that idle, send two requests in
// one write, or read a large reply slowly.
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "app_fixture.h"
#include "client_runtime.h"
#include "demo_gateway.h"
#include "eventually.h"
#include "soap_client.h"
#include "vnx_appdesc.h"

namespace {

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::eventually;
using vesk::test::file_text;
using vesk::test::loopback_free_port;
using vesk::test::replace_all;
using vesk::test::TempDir;

struct TlsOptions {
    std::string key = "server.pem"; // of the test certificates
    bool trusted_setting = true;    // the test CA as TrustedCert
    std::string certs_from;         // the certificates (and wallet) of an earlier run, not new ones
    int boots = 1;                  // 0: start-up is to fail, -1: either
    bool domain_key = true;
    bool verify_client = false;
    std::vector<std::string> env;   // drosk's further environment
    int security = 0;
    std::string users;
    bool doc_over_tls = false;      // the document binding also at url("/demo-tls")
    int workers = 0;                // the most workers, when set
};

// The demo with its RPC endpoint moved to HTTPS on a port of its own
// (and, when asked, a second endpoint of the document binding there).
class TlsDemo {
public:
    explicit TlsDemo(const TlsOptions &o = {})
    {
        namespace fs = std::filesystem;
        certs_ = dir_.path() + "/certs";
        if (!o.certs_from.empty()) {
            fs::copy(o.certs_from, certs_, fs::copy_options::recursive);
        } else if (std::system((std::string(MAKE_TEST_CERTS) + " " + certs_).c_str()) != 0) {
            ADD_FAILURE() << "cannot make the test certificates";
            return;
        }
        port_ = loopback_free_port();
        tls_port_ = loopback_free_port();
        std::string cert = "<Certificate><PrivateKey>" + certs_ + "/" + o.key + "</PrivateKey>" +
                           (o.trusted_setting ? "<TrustedCert>" + file_text(certs_ + "/ca.pem") + "</TrustedCert>"
                                              : std::string()) +
                           (o.verify_client ? "<VerifyClient>true</VerifyClient>" : "") + "</Certificate>";
        for (const auto &e : fs::directory_iterator(DEMO_CONFIG_DIR)) {
            std::string text = file_text(e.path().string());
            if (o.workers > 0)
                text = replace_all(text, "name=\"thread_pool_size\" value=\"8\"",
                                   "name=\"thread_pool_size\" value=\"" + std::to_string(o.workers) + "\"");
            if (o.doc_over_tls) {
                text = replace_all(text, "id=\"DocEndpoint\"></Endpoint>",
                                   "id=\"DocEndpoint\"></Endpoint><Endpoint address=\"https://127.0.0.1:" +
                                       std::to_string(tls_port_) + "/demo-tls\" id=\"DocTlsEndpoint\"></Endpoint>");
                text = replace_all(text, "<Endpoint use=\"DocEndpoint\"></Endpoint>",
                                   "<Endpoint use=\"DocEndpoint\"></Endpoint>"
                                   "<Endpoint use=\"DocTlsEndpoint\"></Endpoint>");
            }
            text = replace_all(text, "http://127.0.0.1:18700/demo-rpc",
                               "https://127.0.0.1:" + std::to_string(tls_port_) + "/demo-rpc");
            text = replace_all(text, "127.0.0.1:18700", "127.0.0.1:" + std::to_string(port_));
            if (e.path().filename() == "deployment.xml")
                text = replace_all(text, "<System>", "<System>" + cert);
            dir_.write("config/" + e.path().filename().string(), text);
        }
        setenv("VESKCONFIG", (dir_.path() + "/config/config.dev").c_str(), 1);
        if (!load())
            return;
        AppSpec spec;
        spec.security = o.security;
        spec.users = o.users;
        spec.extra = {"KEYSTRENGTH 2", "MAXCLIENTS 2000"};
        if (o.domain_key)
            spec.extra.push_back("DOMAINKEY salt=c2FsdHNhbHQ= iter=100 "
                                 "part=MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OQ==");
        if (o.security == 2)
            spec.servers.push_back({"APP", 7, "vnxsys", {}, {}, 0});
        spec.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
        std::vector<std::string> env = {std::string("VNXDIR=") + VESK_VNXDIR};
        env.insert(env.end(), o.env.begin(), o.env.end());
        spec.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, env, 0});
        app_ = std::make_unique<AppFixture>(spec);
        std::string out;
        up_ = app_->boot(&out);
        if (o.boots >= 0 && up_ != (o.boots == 1))
            ADD_FAILURE() << (up_ ? "booted" : "did not boot") << "\n" << out << "\n" << logs();
    }
    ~TlsDemo()
    {
        if (!app_ || !up_)
            return;
        app_->shutdown();
        std::string log = file_text(app_->dir() + "/drosk.1.2.log");
        for (const char *mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"})
            if (log.find(mark) != std::string::npos) {
                ADD_FAILURE() << "drosk reported a fault:\n" << log;
                break;
            }
    }
    bool up() const { return up_; }
    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    const std::string &certs() const { return certs_; }
    const AppFixture &app() const { return *app_; }
    std::string url(const char *path = "/demo-rpc") const
    {
        return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
    }
    std::string plain_url(const char *path = "/demo") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Every line of the application's logs.
    std::string logs() const
    {
        std::string all;
        if (!app_)
            return all;
        for (const std::string &l : vesk::test::app_log_lines(app_->dir()))
            all += l + "\n";
        return all;
    }
    // Every log line and every file of the application directory.
    std::string everything_written() const
    {
        std::string all = logs();
        for (const auto &e : std::filesystem::directory_iterator(app_->dir()))
            if (e.is_regular_file())
                all += file_text(e.path().string());
        return all;
    }
    // An RPC TOUPPER of TEXT as a SOAP envelope.
    static std::string toupper_request(const std::string &text)
    {
        const std::string enc = std::string(" xmlns:SOAP-ENC=\"") + vesk::test::SOAP11_ENC +
                                "\" SOAP-ENV:encodingStyle=\"" + vesk::test::SOAP11_ENC + "\"";
        std::string body = "<r:TOUPPER xmlns:r=\"urn:vesk:demo:rpc\"><inbuf>" + text + "</inbuf></r:TOUPPER>";
        return vesk::test::soap_envelope(1, body, "", enc);
    }
    // curl's output (the HTTP status code last) for a TOUPPER call.
    vesk::test::RunResult curl(const std::vector<std::string> &extra) const
    {
        return post(url(), toupper_request("hello"), extra);
    }
    // ENVELOPE as a file for curl's --data-binary.
    std::string request_path(const std::string &envelope) const { return dir_.write("request.xml", envelope); }
    // curl's output (the HTTP status code last) for ENVELOPE posted to TO.
    vesk::test::RunResult post(const std::string &to, const std::string &envelope, const std::vector<std::string> &extra,
                               const std::string &type = "text/xml; charset=utf-8") const
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", certs_ + "/ca.pem",
                                         "-H", "Content-Type: " + type, "-H", "SOAPAction: \"\"",
                                         "--data-binary", "@" + request_path(envelope), "-w", "\n%{http_code}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(to);
        return app_->run(argv, {}, 90);
    }
    vesk::test::RunResult s_client(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-brief", "-verify_return_error", "-CAfile",
                                         certs_ + "/ca.pem", "-connect", "127.0.0.1:" + std::to_string(tls_port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return app_->run(argv, {}, 90);
    }

private:
    TempDir dir_;
    std::string certs_;
    int port_ = 0, tls_port_ = 0;
    bool up_ = false;
    std::unique_ptr<AppFixture> app_;

    bool load()
    {
        if (vesk::test::run_loader(dir_.path() + "/config/deployment.xml", dir_.path()) == 0)
            return true;
        ADD_FAILURE() << "the configuration did not load";
        return false;
    }
};

bool answered(const vesk::test::RunResult &r)
{
    return r.status == 0 && r.out.find("HELLO") != std::string::npos && r.out.size() >= 3 &&
           r.out.compare(r.out.size() - 3, 3, "200") == 0;
}

TEST(TlsDemo, CurlAndSClientGetTheVersionsTheConfigurationAllows)
{
    struct Case {
        const char *what;
        std::vector<std::string> env;
        bool tls12, tls13;
    } cases[] = {
        {"TLS 1.2 only by default", {}, true, false},
        {"TLS 1.3 and 1.2 when the configuration says so", {"TM_TLS_FORCE_VER=TLSv1.3_1.2"}, true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TlsOptions o;
        o.env = k.env;
        TlsDemo demo(o);
        ASSERT_TRUE(demo.up());
        vesk::test::RunResult r = demo.curl({});
        EXPECT_TRUE(answered(r)) << r.out;
        r = demo.s_client({"-tls1_2"});
        EXPECT_EQ(r.status == 0, k.tls12) << r.out;
        if (k.tls12) {
            EXPECT_NE(r.out.find("Protocol version: TLSv1.2"), std::string::npos) << r.out;
            // One of the default suites, by its OpenSSL name.
            bool default_suite = false;
            for (const char *s : {"AES256-SHA256", "AES256-GCM-SHA384", "AES128-SHA256", "AES128-GCM-SHA256"})
                default_suite = default_suite || r.out.find(std::string("Ciphersuite: ") + s + "\n") != std::string::npos;
            EXPECT_TRUE(default_suite) << r.out;
        }
        r = demo.s_client({"-tls1_3"});
        EXPECT_EQ(r.status == 0, k.tls13) << r.out;
        r = demo.s_client({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
        EXPECT_NE(r.status, 0) << "TLS 1.1 is never served: " << r.out;
        r = demo.s_client({"-tls1_2", "-cipher", "AES128-SHA"});
        EXPECT_NE(r.status, 0) << "a suite outside the list: " << r.out;
    }
}

TEST(TlsDemo, TheGatewaysOwnCertificateMustBeValidWithAKeyLongEnough)
{
    struct Case {
        const char *what;
        const char *key;
        std::vector<std::string> env;
        std::string logged;
    } cases[] = {
        {"a 1024-bit key", "short.pem", {}, "A certificate key of 1024 bits is shorter than the required 2048"},
        {"an expired certificate", "expired.pem", {}, "Certificate /CN=expired is no longer valid"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TlsOptions o;
        o.key = k.key;
        o.env = k.env;
        o.boots = false;
        TlsDemo demo(o);
        EXPECT_NE(demo.logs().find(k.logged), std::string::npos) << demo.logs();
    }
    // Allowed by the setting, the short key passes the gateway's own check
    // (whether the TLS library's security level then takes it is the
    // system's choice).
    TlsOptions o;
    o.key = "short.pem";
    o.env = {"TM_MIN_PUB_KEY_LENGTH=1024"};
    o.boots = -1;
    TlsDemo demo(o);
    EXPECT_EQ(demo.logs().find("A certificate key of"), std::string::npos) << demo.logs();
}

TEST(TlsDemo, WithoutADomainKeyNoHttpsListenerIsMade)
{
    TlsOptions o;
    o.domain_key = false;
    o.boots = 0;
    TlsDemo demo(o);
    const std::string logs = demo.logs();
    EXPECT_NE(logs.find("WARN: HTTPS protocol will not be supported because SEC_PRINCIPAL_PASSWORD is not set"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("HTTPS error: SSL Context not ok"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Created the HTTP listener for https://"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Cannot create the listener for https://"), std::string::npos) << logs;
}

TEST(TlsDemo, TheWalletIsMadeKeptOrThrownAwayAsVnxCreateWalletSays)
{
    struct Case {
        const char *what;
        const char *setting;  // NULL: unset
        bool boots;
        bool kept;
    } cases[] = {
        {"made and kept by default", nullptr, true, true},
        {"made for the start only", "TEMP", true, false},
        {"never made", "no", false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TlsOptions o;
        if (k.setting)
            o.env = {std::string("VNXCREATEWALLET=") + k.setting};
        o.boots = k.boots ? 1 : 0;
        TlsDemo demo(o);
        struct stat sb;
        bool kept = stat((demo.certs() + "/ewallet.p12").c_str(), &sb) == 0;
        EXPECT_EQ(kept, k.kept);
        if (kept) {
            EXPECT_EQ(sb.st_mode & 07777, 0600u);
        }
        if (k.boots) {
            EXPECT_TRUE(answered(demo.curl({})));
        } else {
            EXPECT_NE(demo.logs().find("Vantrel Wallet open failed with error 28759 for wallet location file:" +
                                       demo.certs()),
                      std::string::npos)
                << demo.logs();
        }
    }
}

// Whether the openssl program opens the PKCS#12 file WALLET with PHRASE.
bool wallet_opens(const TlsDemo &demo, const std::string &wallet, const std::string &phrase)
{
    return demo.app().run({"/usr/bin/openssl", "pkcs12", "-noout", "-in", wallet, "-passin", "pass:" + phrase}).status ==
           0;
}

TEST(TlsDemo, TheWalletPassPhraseIsASettingAndWalletsOfTheDomainKeyStillOpen)
{
    TempDir keep;
    const std::string phrase = "Wallet-Phrase-of-the-Operator";
    const std::string passfile = keep.write("keypass", "other.pem:x\newallet.p12:" + phrase + "\n");
    ASSERT_EQ(chmod(passfile.c_str(), 0600), 0);
    const std::string setting = "VESK_KEYPASS_FILE=" + passfile;
    // Made here under the configured pass phrase, and under the domain key
    // without one; each kept for the next runs.
    struct Made {
        const char *what;
        std::vector<std::string> env;
        bool under_phrase;
        std::string kept;
    } made[] = {
        {"the configured pass phrase", {setting}, true, keep.path() + "/phrase"},
        {"no pass phrase configured", {}, false, keep.path() + "/domainkey"},
    };
    for (const Made &m : made) {
        SCOPED_TRACE(m.what);
        TlsOptions o;
        o.env = m.env;
        TlsDemo demo(o);
        ASSERT_TRUE(demo.up());
        EXPECT_TRUE(answered(demo.curl({})));
        EXPECT_EQ(wallet_opens(demo, demo.certs() + "/ewallet.p12", phrase), m.under_phrase);
        std::filesystem::copy(demo.certs(), m.kept, std::filesystem::copy_options::recursive);
    }
    // Those wallets opened by later runs.
    struct Reopen {
        const char *what;
        std::string certs;
        std::vector<std::string> env;
        bool opens;
    } reopen[] = {
        {"under the phrase, with the setting", keep.path() + "/phrase", {setting}, true},
        {"under the domain key, once the setting is given", keep.path() + "/domainkey", {setting}, true},
        {"under the phrase, the setting taken away", keep.path() + "/phrase", {}, false},
    };
    for (const Reopen &k : reopen) {
        SCOPED_TRACE(k.what);
        TlsOptions o;
        o.certs_from = k.certs;
        o.env = k.env;
        o.env.push_back("VNXCREATEWALLET=no"); // the wallet that is there or none
        o.boots = k.opens ? 1 : 0;
        TlsDemo demo(o);
        if (k.opens) {
            EXPECT_TRUE(answered(demo.curl({})));
        } else {
            EXPECT_NE(demo.logs().find("Vantrel Wallet open failed with error"), std::string::npos) << demo.logs();
        }
    }
}

TEST(TlsDemo, VerifyClientWantsACertificateOfTheTrustedCa)
{
    TlsOptions o;
    o.verify_client = true;
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    const std::string c = demo.certs();
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        bool served;
    } cases[] = {
        {"no client certificate", {}, false},
        {"a certificate of the trusted CA", {"--cert", c + "/client.crt", "--key", c + "/client.key"}, true},
        {"a certificate of another CA", {"--cert", c + "/roguec.crt", "--key", c + "/roguec.key"}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        vesk::test::RunResult r = demo.curl(k.extra);
        EXPECT_EQ(answered(r), k.served) << r.out;
    }
    vesk::test::RunResult r = demo.s_client({"-cert", c + "/client.crt", "-key", c + "/client.key"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// A plain HTTP exchange with the demo's document endpoint: its status.
int plain_wsdl_status(int port)
{
    int s = vesk::test::loopback_connect(port);
    if (s < 0)
        return -1;
    vesk::test::send_all_bytes(s, "GET /wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    close(s);
    return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : -1;
}

TEST(TlsDemo, IdleHandshakesHoldEveryThreadSlotButNoListener)
{
    TlsOptions o;
    o.env = {"DROSK_SSL_HANDSHAKE_MULTITHREADING=yes", "DROSK_HTTPS_HANDSHAKE_TIMEO=3"};
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    auto count = [&](const char *line) {
        std::string all = demo.logs();
        int n = 0;
        for (size_t p = all.find(line); p != std::string::npos; p = all.find(line, p + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("DROSK SSL handshake multithreading enabled."), 1);
    std::vector<int> idle;
    for (int i = 0; i < 100; i++)
        idle.push_back(vesk::test::loopback_connect(demo.tls_port()));
    // The 101st waits for no slot: it is closed at once.
    int extra = -1;
    ASSERT_TRUE(eventually(
        [&] {
            if (extra >= 0)
                close(extra);
            extra = vesk::test::loopback_connect(demo.tls_port());
            pollfd p{extra, POLLIN, 0};
            char b;
            return poll(&p, 1, 200) > 0 && recv(extra, &b, 1, 0) == 0;
        },
        60));
    close(extra);
    EXPECT_GE(count("DROSK SSL too many handshakes."), 1);
    EXPECT_EQ(plain_wsdl_status(demo.port()), 200) << "plain HTTP is served meanwhile";
    // The idle ones time out, and TLS is served again.
    EXPECT_TRUE(eventually([&] { return count("SSL Handshaking timeout.") >= 100; }, 60)) << demo.logs();
    for (int s : idle)
        close(s);
    vesk::test::RunResult r = demo.curl({});
    EXPECT_TRUE(answered(r)) << r.out;
}

// One TLS client: connect, handshake, one TOUPPER call, its reply.  A
// connection the gateway closes during the handshake (every slot taken)
// is tried again.
bool tls_call(SSL_CTX *ctx, int port, const std::string &request)
{
    for (int attempt = 0; attempt < 200; attempt++) {
        int s = vesk::test::loopback_connect(port);
        if (s < 0)
            continue;
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        bool ok = false, retry = false;
        if (SSL_connect(ssl) == 1) {
            ok = SSL_write(ssl, request.data(), (int)request.size()) == (int)request.size();
            std::string got;
            char buf[4096];
            int n;
            while (ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
                got.append(buf, (size_t)n);
            ok = ok && got.rfind("HTTP/1.1 200", 0) == 0 && got.find("HELLO") != std::string::npos;
        } else {
            retry = SSL_get_verify_result(ssl) == X509_V_OK;
        }
        SSL_free(ssl);
        close(s);
        if (ok || !retry)
            return ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(TlsDemo, TwoHundredClientsAtOnceAllGetThroughWhilePlainHttpGoesOn)
{
    const int CLIENTS = 200;
    // A client the gateway turns away may meet the close in a write.
    signal(SIGPIPE, SIG_IGN);
    TlsOptions o;
    o.env = {"DROSK_SSL_HANDSHAKE_MULTITHREADING=yes"};
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (demo.certs() + "/ca.pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    std::string body = TlsDemo::toupper_request("hello");
    std::string request = "POST /demo-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
                          "SOAPAction: \"\"\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<int> done{0}, plain_ok{0}, plain_failed{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; i++)
        clients.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            if (tls_call(ctx, demo.tls_port(), request))
                done++;
        });
    std::thread plain([&] {
        while (!stop)
            (plain_wsdl_status(demo.port()) == 200 ? plain_ok : plain_failed)++;
    });
    go = true;
    for (auto &t : clients)
        t.join();
    stop = true;
    plain.join();
    SSL_CTX_free(ctx);
    EXPECT_EQ(done.load(), CLIENTS);
    EXPECT_GE(plain_ok.load(), 1);
    EXPECT_EQ(plain_failed.load(), 0);
}

// Inside the demo's network time-out (60 s), at which a connection that
// waits in vain is looked at again anyway: a reply that comes only then
// came from a wait that should not have been.
const int BEFORE_THE_TIME_OUT_MS = 45000;

// A kept-alive HTTPS client of the gateway: requests written as given,
// replies read one at a time by their length.
class TlsClient {
public:
    TlsClient(SSL_CTX *ctx, int port, int receive_buffer = 0)
    {
        fd_ = vesk::test::loopback_connect(port, receive_buffer);
        ssl_ = fd_ >= 0 ? SSL_new(ctx) : nullptr;
        if (ssl_) {
            SSL_set_fd(ssl_, fd_);
            ok_ = SSL_connect(ssl_) == 1;
        }
    }
    ~TlsClient()
    {
        SSL_free(ssl_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    bool write(const std::string &bytes)
    {
        return ok_ && SSL_write(ssl_, bytes.data(), (int)bytes.size()) == (int)bytes.size();
    }
    // True when nothing arrives for MS milliseconds (nor has arrived).
    bool quiet_for(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        return SSL_pending(ssl_) == 0 && in_.empty() && poll(&p, 1, ms) == 0;
    }
    // The next reply; what came after it is kept for the one after.
    vesk::test::HttpReply read_reply(int wait_ms = BEFORE_THE_TIME_OUT_MS)
    {
        vesk::test::HttpReply r;
        for (;;) {
            size_t end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                r.head = in_.substr(0, end + 2);
                size_t length = std::stoul("0" + r.header("Content-Length"));
                if (in_.size() >= end + 4 + length) {
                    r.status = std::atoi(r.head.c_str() + 9);
                    r.body = in_.substr(end + 4, length);
                    in_.erase(0, end + 4 + length);
                    r.complete = true;
                    return r;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (SSL_pending(ssl_) == 0 && poll(&p, 1, wait_ms) != 1)
                return r;
            char buf[65536];
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) {
                r.closed = true;
                return r;
            }
            in_.append(buf, (size_t)n);
        }
    }

private:
    int fd_ = -1;
    SSL *ssl_ = nullptr;
    bool ok_ = false;
    std::string in_;
};

// A client context that trusts the test CA of DEMO.
SSL_CTX *client_context(const TlsDemo &demo)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, (demo.certs() + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// A kept-alive TOUPPER over HTTPS.
std::string toupper_post(const std::string &text)
{
    return vesk::test::soap_post("/demo-rpc", 1, TlsDemo::toupper_request(text), true);
}

bool upper_answer(const vesk::test::HttpReply &r, const std::string &text)
{
    return r.complete && r.status == 200 && r.body.find(">" + text + "<") != std::string::npos;
}

TEST(TlsDemo, AKeptAliveConnectionIsAnsweredAfterIdlingAndForEachRequestOfOneWrite)
{
    TlsDemo demo;
    ASSERT_TRUE(demo.up());
    SSL_CTX *ctx = client_context(demo);
    {
        TlsClient c(ctx, demo.tls_port());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.write(toupper_post("first")));
        vesk::test::HttpReply r = c.read_reply();
        EXPECT_TRUE(upper_answer(r, "FIRST")) << r.head << r.body;
        ASSERT_TRUE(r.keeps_alive()) << r.head;
        // Idle for many poll intervals of the gateway, which sends nothing.
        EXPECT_TRUE(c.quiet_for(300));
        ASSERT_TRUE(c.write(toupper_post("after a while")));
        r = c.read_reply();
        EXPECT_TRUE(upper_answer(r, "AFTER A WHILE")) << r.head << r.body;
        // Two requests in one write, the first longer than a TLS record:
        // the second begins in the record that ends the first, so it is in
        // the session, not on the socket, once the first is read.
        const std::string one_text(40000, 'o');
        ASSERT_TRUE(c.write(toupper_post(one_text) + toupper_post("two")));
        vesk::test::HttpReply one = c.read_reply(), two = c.read_reply();
        EXPECT_TRUE(upper_answer(one, std::string(one_text.size(), 'O'))) << one.head;
        EXPECT_TRUE(upper_answer(two, "TWO")) << two.head << two.body;
        // And three small ones after an idle spell, the last one closing.
        EXPECT_TRUE(c.quiet_for(100));
        ASSERT_TRUE(c.write(toupper_post("a") + toupper_post("b") +
                            vesk::test::soap_post("/demo-rpc", 1, TlsDemo::toupper_request("c"), false)));
        for (const char *text : {"A", "B", "C"}) {
            r = c.read_reply();
            EXPECT_TRUE(upper_answer(r, text)) << text << "\n" << r.head << r.body;
        }
    }
    SSL_CTX_free(ctx);
}

TEST(TlsDemo, ClientsThatReadLargeRepliesSlowlyHoldNoWorker)
{
    // Fewer workers than slow readers: a reader that held its worker while
    // its reply waited for room would leave none for anybody else until
    // the network time-out.
    const int READERS = 4;
    const size_t BYTES = 6u << 20;
    TlsOptions o;
    o.workers = 2;
    o.doc_over_tls = true;
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    SSL_CTX *ctx = client_context(demo);
    const std::string content(BYTES, 'q');
    const std::string request =
        vesk::test::soap_post("/demo-tls", 1, vesk::test::soap_envelope(1, vesk::test::demo_body("ECHO_STRING", content)),
                              true);
    std::vector<std::unique_ptr<TlsClient>> readers;
    for (int i = 0; i < READERS; i++) {
        readers.push_back(std::make_unique<TlsClient>(ctx, demo.tls_port(), 4096));
        ASSERT_TRUE(readers.back()->ok()) << i;
        ASSERT_TRUE(readers.back()->write(request)) << i;
    }
    for (int i = 0; i < READERS; i++) {
        pollfd p{readers[(size_t)i]->fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, BEFORE_THE_TIME_OUT_MS), 1) << "reply " << i << " waited for a worker that a slow reader held";
    }
    TlsClient probe(ctx, demo.tls_port());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.write(toupper_post("meanwhile")));
    vesk::test::HttpReply r = probe.read_reply();
    EXPECT_TRUE(upper_answer(r, "MEANWHILE")) << r.head << r.body;
    // Each slow reader gets the whole of its reply.
    for (int i = 0; i < READERS; i++) {
        vesk::test::HttpReply big = readers[(size_t)i]->read_reply(60000);
        EXPECT_TRUE(big.complete && big.status == 200) << i << " " << big.head;
        EXPECT_NE(big.body.find(">" + content + "<"), std::string::npos) << "reply " << i << " is whole";
    }
    readers.clear();
    SSL_CTX_free(ctx);
}

TEST(TlsDemo, BasicCredentialsOverTlsAreCheckedAndNoPasswordIsLogged)
{
    char alice[256];
    ASSERT_EQ(vnx_password_hash("s3cret-Pw", -1, 1000, alice, sizeof alice), 0);
    TlsOptions o;
    o.security = 2;
    o.users = std::string("alice hash=") + alice + " appkey=4711\n";
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    struct Case {
        const char *what;
        const char *credentials;
        const char *status;
    } cases[] = {
        {"the user's password", "alice:s3cret-Pw", "200"},
        {"a wrong password", "alice:wrong-Pw", "401"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        vesk::test::RunResult r = demo.curl({"-u", k.credentials});
        EXPECT_EQ(r.out.substr(r.out.size() >= 3 ? r.out.size() - 3 : 0), k.status) << r.out;
    }
    for (const char *password : {"s3cret-Pw", "wrong-Pw"})
        EXPECT_EQ(demo.everything_written().find(password), std::string::npos) << password;
}

// "status user" of each WHOAMI call (one line each) that one curl run
// makes to TO with the further arguments EXTRA, where "--next" starts a
// further call on the same kept-alive connection.
std::string whoami(const TlsDemo &demo, const std::string &to, std::vector<std::string> extra)
{
    using namespace vesk::test;
    const std::string envelope = soap_envelope(1, demo_body("WHOAMI", "who"));
    const std::string mark = "\n@status@";
    const std::vector<std::string> request = {"-sS", "--cacert", demo.certs() + "/ca.pem", "-H",
                                              "Content-Type: text/xml; charset=utf-8", "-H", "SOAPAction: \"\"",
                                              "--data-binary", "@" + demo.request_path(envelope), "-w",
                                              mark + "%{http_code}\n"};
    for (size_t i = 0; i < extra.size(); i++)
        if (extra[i] == "--next") {
            extra.insert(extra.begin() + (long)i + 1, request.begin(), request.end());
            i += request.size();
        }
    extra.insert(extra.begin(), request.end() - 2, request.end());
    RunResult r = demo.post(to, envelope, extra);
    if (r.status != 0)
        return "curl failed: " + r.out;
    std::string out;
    size_t from = 0;
    for (size_t at = r.out.find(mark); at != std::string::npos; at = r.out.find(mark, from)) {
        size_t eol = r.out.find('\n', at + mark.size());
        std::string status = r.out.substr(at + mark.size(), eol - at - mark.size());
        out += (out.empty() ? "" : "\n") + status + " " +
               xml_text(r.out.substr(from, at - from), "Envelope/Body/WHOAMIResponse/outbuf");
        from = eol == std::string::npos ? r.out.size() : eol + 1;
    }
    return out;
}

TEST(TlsDemo, AtUserLevelSecurityEachUserReachesTheServiceAsThemselves)
{
    char alice[256], bob[256];
    ASSERT_EQ(vnx_password_hash("s3cret-Pw", -1, 1000, alice, sizeof alice), 0);
    ASSERT_EQ(vnx_password_hash("b0b-Pw", -1, 1000, bob, sizeof bob), 0);
    TlsOptions o;
    o.security = 2;
    o.doc_over_tls = true;
    o.users = std::string("alice hash=") + alice + " appkey=4711\nbob hash=" + bob + " appkey=4712\n";
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    struct Case {
        const char *what;
        const char *credentials; // curl -u, or nullptr for none
        const char *expect;      // "status user"
    } cases[] = {
        {"alice with her password", "alice:s3cret-Pw", "200 alice"},
        {"bob with his password", "bob:b0b-Pw", "200 bob"},
        {"alice again after bob", "alice:s3cret-Pw", "200 alice"},
        {"alice with bob's password", "alice:b0b-Pw", "401 "},
        {"a user the application does not know", "carol:s3cret-Pw", "401 "},
        {"no credentials", nullptr, "401 "},
    };
    for (const std::string &to : {demo.plain_url(), demo.url("/demo-tls")})
        for (const Case &k : cases) {
            SCOPED_TRACE(to + ": " + k.what);
            std::vector<std::string> extra;
            if (k.credentials)
                extra = {"-u", k.credentials};
            EXPECT_EQ(whoami(demo, to, extra), k.expect);
        }
    // One kept-alive connection carrying alice's call and then bob's: the
    // second call must not run in the first one's platform context.
    for (const std::string &to : {demo.plain_url(), demo.url("/demo-tls")}) {
        SCOPED_TRACE(to + ": alice then bob on one connection");
        EXPECT_EQ(whoami(demo, to, {"-u", "alice:s3cret-Pw", to, "--next", "-u", "bob:b0b-Pw"}),
                  "200 alice\n200 bob");
    }
    for (const char *password : {"s3cret-Pw", "b0b-Pw"})
        EXPECT_EQ(demo.everything_written().find(password), std::string::npos) << password;
}

TEST(TlsDemo, SignedMessagesAreCheckedAgainstTheCertificatesOfTheWallet)
{
    // No trusted certificate is configured: the test CA is known only as
    // the chain in the gateway's own key file, which goes into its wallet.
    char alice[256];
    ASSERT_EQ(vnx_password_hash("s3cret", -1, 1000, alice, sizeof alice), 0);
    TlsOptions o;
    o.trusted_setting = false;
    o.security = 2;
    o.users = std::string("alice hash=") + alice + " appkey=4711\n";
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    const std::string python = vesk::test::python_with("xmlsec");
    ASSERT_NE(python, "") << "no python3 imports xmlsec: scripts/install-deps.sh installs python3-xmlsec";
    struct Case {
        const char *signer;
        const char *answer;
    } cases[] = {
        {"client", "=> HELLO\n"},
        {"expired", "fault: Authentication failed"},
        {"roguec", "fault: Authentication failed"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.signer);
        const std::string c = demo.certs() + "/" + k.signer;
        vesk::test::RunResult r =
            demo.app().run({python, std::string(CLIENTS_DIR) + "/zeep_wss_client.py", demo.plain_url("/wsdl"),
                            "SECURE_TOUPPER", "hello", "signed", "alice", "s3cret", c + ".key", c + ".crt"});
        EXPECT_EQ(r.out.rfind(k.answer, 0), 0u) << r.out;
    }
}

TEST(TlsDemo, Soap12RequestsOverTlsGetSoap12Answers)
{
    TlsOptions o;
    o.doc_over_tls = true;
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    struct Case {
        const char *what;
        std::string body;
        const char *status;
        const char *element; // of the answer's Body
        const char *text;
    } cases[] = {
        {"an answer", vesk::test::demo_body("TOUPPER", "hello over tls"), "200", "Envelope/Body/TOUPPERResponse/outbuf",
         "HELLO OVER TLS"},
        {"a failed service", vesk::test::demo_body("FAIL", "x"), "500", "Envelope/Body/Fault/Code/Value",
         "SOAP-ENV:Receiver"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        vesk::test::RunResult r = demo.post(demo.url("/demo-tls"), vesk::test::soap_envelope(2, k.body), {"-i"},
                                            "application/soap+xml; charset=utf-8");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 3), k.status) << r.out;
        const size_t body = r.out.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << r.out;
        std::string head = r.out.substr(0, body);
        for (char &c : head)
            c = (char)tolower((unsigned char)c);
        EXPECT_NE(head.find("content-type: application/soap+xml"), std::string::npos) << r.out;
        const std::string envelope = r.out.substr(body + 4, r.out.rfind('\n') - body - 4);
        EXPECT_NE(envelope.find(vesk::test::SOAP12_ENV), std::string::npos) << envelope;
        EXPECT_EQ(vesk::test::xml_text(envelope, k.element), k.text) << envelope;
    }
}

TEST(TlsDemo, WithoutSecurityTheServiceSeesTheGatewayOrTheNameTheCallerGave)
{
    TlsOptions o;
    o.doc_over_tls = true;
    TlsDemo demo(o);
    ASSERT_TRUE(demo.up());
    // At this level a platform client names itself, unchecked; the gateway
    // does the same with an HTTP Basic user, and calls as itself without one.
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        const char *expect;
    } cases[] = {
        {"no credentials: the gateway itself", {}, "200 DROSK"},
        {"a Basic user nobody checks", {"-u", "alice:whatever"}, "200 alice"},
    };
    for (const std::string &to : {demo.plain_url(), demo.url("/demo-tls")})
        for (const Case &k : cases) {
            SCOPED_TRACE(to + ": " + k.what);
            EXPECT_EQ(whoami(demo, to, k.extra), k.expect);
        }
}

} // namespace
