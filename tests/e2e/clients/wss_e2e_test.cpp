// Who gets in, from outside.  WS-Security: the demo's SECURE_TOUPPER
// operation has a policy that demands a username token.  zeep signs in with one (its password as
// text, and as a digest), and hand-made envelopes bring what a client
// should never get through with: no token, a wrong password, an expired
// timestamp, a replayed token, an assertion no signature covers.  Each
// refusal is an HTTP 401 with the gateway's security fault.  Session
// cookies: the first authenticated request gets one, and it lets the next
// request in without credentials until it is forged, outlived or issued
// by another gateway process.
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted_demo.h"
#include "client_runtime.h"
#include "soap_client.h"
#include "tool_runner.h"
#include "ulog_reader.h"
#include "vnx_appdesc.h"
#include "vnx_board.h"

namespace {

using testing::HasSubstr;
using vesk::test::BootedDemo;
using vesk::test::HttpAnswer;
using vesk::test::run_tool;
using vesk::test::ToolResult;

const char kWsse[] = "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
                     "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"";

std::string at(long offset)
{
    time_t t = time(nullptr) + offset;
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    return text;
}

std::string security(const std::string &content)
{
    return std::string("<wsse:Security ") + kWsse + ">" + content + "</wsse:Security>";
}

std::string username_token(const std::string &user, const std::string &password, const std::string &extra = "")
{
    return "<wsse:UsernameToken><wsse:Username>" + user + "</wsse:Username><wsse:Password>" + password +
           "</wsse:Password>" + extra + "</wsse:UsernameToken>";
}

std::string timestamp(long created, long expires)
{
    return "<wsu:Timestamp><wsu:Created>" + at(created) + "</wsu:Created><wsu:Expires>" + at(expires) +
           "</wsu:Expires></wsu:Timestamp>";
}

std::string secure_request(const std::string &header)
{
    return vesk::test::soap_envelope(1, vesk::test::demo_body("SECURE_TOUPPER", "hello"), header);
}

// Runs openssl with each of STEPS in DIR; false (with the failure added)
// when one fails.
bool openssl_steps(const std::string &dir, const std::vector<std::vector<std::string>> &steps)
{
    std::string openssl = vesk::test::find_program("openssl");
    if (openssl.empty()) {
        ADD_FAILURE() << "openssl is not installed";
        return false;
    }
    for (const auto &args : steps) {
        ToolResult r = run_tool(openssl, args, {}, dir);
        if (r.status != 0) {
            ADD_FAILURE() << r.err;
            return false;
        }
    }
    return true;
}

// Makes in DIR an authority trusted through DIR/trusted and a leaf it
// issued for alice (leaf.key, leaf.pem), then runs the openssl steps MORE.
bool make_authority_and_leaf(const std::string &d, const std::vector<std::vector<std::string>> &more = {})
{
    mkdir((d + "/trusted").c_str(), 0700);
    std::vector<std::vector<std::string>> steps = {{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/trusted/ca.pem",
             "-subj", "/CN=demo-ca", "-days", "2"},
            {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/leaf.key", "-out", d + "/leaf.csr", "-subj",
             "/CN=alice"},
            {"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/trusted/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/leaf.pem", "-days", "2"}};
    steps.insert(steps.end(), more.begin(), more.end());
    return openssl_steps(d, steps);
}

// The demo's files with a REST service "who" (WHOAMI) on PORT and the
// identity providers' certificates of IDP_PEM (when given) trusted.
vesk::test::DemoFiles who_service(int port, const std::string &idp_pem = "")
{
    vesk::test::DemoFiles files;
    files.edits = {
        {"deployment.xml", "</Inbound>",
         "<HTTP><Network http=\"127.0.0.1:" + std::to_string(port) +
             "\"/><Service name=\"who\"><Method name=\"POST\" service=\"WHOAMI\" inputbuffer=\"STRING\"/>"
             "</Service></HTTP></Inbound>"},
    };
    if (!idp_pem.empty())
        files.edits.push_back({"deployment.xml", "<System>",
                               "<System><Certificate><TrustedIdpCert>" + idp_pem + "</TrustedIdpCert></Certificate>"});
    return files;
}

// curl's POST to the "who" service on PORT with MORE arguments.
HttpAnswer post_who(int port, const std::vector<std::string> &more)
{
    std::string curl = vesk::test::find_program("curl");
    std::vector<std::string> args{"-s", "-S", "--max-time", "60", "-w", "\n%{http_code}", "--data-binary", "x"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port) + "/who");
    ToolResult r = run_tool(curl, args, {}, "");
    HttpAnswer a;
    size_t nl = r.out.rfind('\n');
    if (nl != std::string::npos) {
        a.status = std::atoi(r.out.c_str() + nl + 1);
        a.body = r.out.substr(0, nl);
    }
    a.said = r.err;
    return a;
}

class WsSecurity : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char hash[256];
        ASSERT_EQ(vnx_password_hash("s3cret", -1, 1000, hash, sizeof hash), 0);
        vesk::test::DemoUsers users;
        users.security = 2;
        // alice keeps her password for digests too ("s3cret" in Base64).
        users.users = std::string("alice hash=") + hash + " appkey=4711 digest=czNjcmV0\n";
        demo_ = new BootedDemo({}, {}, users);
    }
    static void TearDownTestSuite()
    {
        delete demo_;
        demo_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(demo_ && demo_->up()); }
    static inline BootedDemo *demo_ = nullptr;

    // zeep's answer to OPERATION("hello") signed in by MODE.
    std::string zeep(const std::vector<std::string> &mode, const char *operation = "SECURE_TOUPPER")
    {
        std::string python = vesk::test::python_with("zeep");
        EXPECT_NE(python, "") << "no python3 imports zeep: scripts/install-deps.sh installs python3-zeep";
        std::vector<std::string> args{std::string(CLIENTS_DIR) + "/zeep_wss_client.py", demo_->url("/wsdl"),
                                      operation, "hello"};
        args.insert(args.end(), mode.begin(), mode.end());
        ToolResult r = run_tool(python, args, {}, "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
};

TEST_F(WsSecurity, ZeepWithAUsernameTokenCallsTheProtectedOperation)
{
    EXPECT_EQ(zeep({"text", "alice", "s3cret"}), "=> HELLO\n");
    // The same service without the policy takes HTTP Basic alone; here the
    // token is demanded, and a wrong password is no login.
    EXPECT_THAT(zeep({"none"}), HasSubstr("The security policy requires a password text"));
    EXPECT_THAT(zeep({"text", "alice", "wrong"}), HasSubstr("Authentication failed"));
    EXPECT_THAT(zeep({"text", "mallory", "s3cret"}), HasSubstr("Authentication failed"));
    // The operation's policy asks for the password as text.
    EXPECT_THAT(zeep({"digest", "alice", "s3cret"}), HasSubstr("The security policy requires a password text"));
}

TEST_F(WsSecurity, ZeepWithAPasswordDigestIsCalledAsItsUser)
{
    EXPECT_EQ(zeep({"digest", "alice", "s3cret"}, "WHOAMI"), "=> alice\n");
    EXPECT_THAT(zeep({"digest", "alice", "s3cre"}, "WHOAMI"), HasSubstr("Authentication failed"));
    EXPECT_THAT(zeep({"digest", "mallory", "s3cret"}, "WHOAMI"), HasSubstr("Authentication failed"));
    // Passwords others can read are not used for digests.
    const std::string users = demo_->app().dir() + "/tpusr";
    ASSERT_EQ(chmod(users.c_str(), 0644), 0);
    EXPECT_THAT(zeep({"digest", "alice", "s3cret"}, "WHOAMI"), HasSubstr("Authentication failed"));
    ASSERT_EQ(chmod(users.c_str(), 0600), 0);
    EXPECT_EQ(zeep({"digest", "alice", "s3cret"}, "WHOAMI"), "=> alice\n");
}

TEST_F(WsSecurity, WhatMustNotGetThroughIsRefusedAsUnauthorised)
{
    const std::string nonce = "<wsse:Nonce>cmVwbGF5LW5vbmNl</wsse:Nonce><wsu:Created>" + at(-5) + "</wsu:Created>";
    struct Case {
        const char *what;
        std::string header;
        std::vector<std::string> curl;
        int status;
        const char *says;
    } cases[] = {
        {"a good token", security(username_token("alice", "s3cret")), {}, 200, "HELLO"},
        {"no token, only HTTP Basic", "", {"-u", "alice:s3cret"}, 401, "requires a password text"},
        {"a wrong password", security(username_token("alice", "s3cret!")), {}, 401, "Authentication failed"},
        {"a token that contradicts HTTP Basic", security(username_token("alice", "s3cret")), {"-u", "bob:s3cret"},
         401, "found no platform user"},
        {"an expired timestamp", security(timestamp(-1200, -900) + username_token("alice", "s3cret")), {}, 401,
         "cannot be mapped"},
        {"a token with a nonce, the first time", security(username_token("alice", "s3cret", nonce)), {}, 200,
         "HELLO"},
        {"the same token replayed", security(username_token("alice", "s3cret", nonce)), {}, 401, "cannot be mapped"},
        {"an assertion nobody confirms",
         security(username_token("alice", "s3cret") +
                  "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"a1\">"
                  "<saml2:Subject><saml2:NameID>tpsysadm</saml2:NameID></saml2:Subject></saml2:Assertion>"),
         {}, 401, "cannot be mapped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = demo_->post_soap("/demo", secure_request(c.header), c.curl);
        EXPECT_EQ(a.status, c.status) << a.body << a.said;
        EXPECT_THAT(a.body, HasSubstr(c.says));
    }
}

// The value of the session cookie an answer sets ("" when none).
std::string set_cookie(const std::string &head)
{
    const std::string mark = "Set-Cookie: VNXAPPKEY=";
    size_t b = head.find(mark);
    if (b == std::string::npos)
        return "";
    b += mark.size();
    return head.substr(b, head.find(';', b) - b);
}

class SessionCookies : public ::testing::Test {
protected:
    static std::string users()
    {
        char hash[256];
        EXPECT_EQ(vnx_password_hash("s3cret", -1, 1000, hash, sizeof hash), 0);
        return std::string("alice hash=") + hash + " appkey=4711\n";
    }
    static std::unique_ptr<BootedDemo> boot(const std::string &max_age, unsigned app_options = 0)
    {
        vesk::test::DemoOptions o;
        o.drosk_env = {"DROSK_APPKEY_COOKIE=yes"};
        if (!max_age.empty())
            o.drosk_env.push_back("DROSK_TOK_MAX_AGE=" + max_age);
        vesk::test::DemoUsers u{2, users()};
        u.app_options = app_options;
        return std::make_unique<BootedDemo>(o, vesk::test::DemoFiles{}, u);
    }
    // TOUPPER("hello") with curl ARGS; the answer with its header.
    static HttpAnswer upper(const BootedDemo &demo, const std::vector<std::string> &args)
    {
        std::vector<std::string> more{"-i"};
        more.insert(more.end(), args.begin(), args.end());
        return demo.post_soap("/demo", vesk::test::soap_envelope(1, vesk::test::demo_body("TOUPPER", "hello")), more);
    }
};

TEST_F(SessionCookies, TheCookieOfALoginLetsTheNextRequestInWithoutCredentials)
{
    std::unique_ptr<BootedDemo> demo = boot("");
    ASSERT_TRUE(demo->up());
    HttpAnswer first = upper(*demo, {"-u", "alice:s3cret"});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string cookie = set_cookie(first.body);
    ASSERT_EQ(cookie.size(), 48u) << first.body;
    EXPECT_THAT(first.body, HasSubstr("; HttpOnly")) << "no Max-Age: the session lasts the browser's";
    EXPECT_THAT(first.body, testing::Not(HasSubstr("Max-Age")));

    HttpAnswer second = upper(*demo, {"-H", "Cookie: theme=dark; VNXAPPKEY=" + cookie});
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_THAT(second.body, HasSubstr("HELLO"));
    EXPECT_EQ(set_cookie(second.body), "") << "the session goes on with its cookie";

    struct Case {
        const char *what;
        std::string cookie;
    } refused[] = {
        {"one character changed", cookie.substr(0, 10) + (cookie[10] == 'A' ? 'B' : 'A') + cookie.substr(11)},
        {"cut short", cookie.substr(0, 40)},
        {"not base64", std::string(46, '*') + "=="},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = upper(*demo, {"-H", "Cookie: VNXAPPKEY=" + c.cookie});
        EXPECT_EQ(a.status, 401) << a.body;
    }
    // Another gateway process issued it: its seal does not hold here.
    demo.reset();
    demo = boot("");
    ASSERT_TRUE(demo->up());
    HttpAnswer after = upper(*demo, {"-H", "Cookie: VNXAPPKEY=" + cookie});
    EXPECT_EQ(after.status, 401) << after.body;
}

TEST_F(SessionCookies, ASessionEndsWithItsMaximumAge)
{
    std::unique_ptr<BootedDemo> demo = boot("1");
    ASSERT_TRUE(demo->up());
    HttpAnswer first = upper(*demo, {"-u", "alice:s3cret"});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_THAT(first.body, HasSubstr("; Max-Age=1"));
    const std::string cookie = set_cookie(first.body);
    ASSERT_EQ(cookie.size(), 48u);
    // Polled: the session ends within a few seconds of its age.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; i++) {
        ended = upper(*demo, {"-H", "Cookie: VNXAPPKEY=" + cookie}).status == 401;
        if (!ended)
            usleep(100 * 1000);
    }
    EXPECT_TRUE(ended);
}

// Access-manager sessions: bob's logon gives the access manager's session
// token, the gateway's cookie carries it and the store knows its session,
// whether the application settings ask for such sessions or the first
// token logon switches application-key cookies over to them.  A token the
// store never saw, or one of the access manager's own cookies nobody here
// vouches for, lets nobody in; a session ends with its maximum age.
class AccessManagerSessions : public ::testing::Test {
protected:
    static std::unique_ptr<BootedDemo> boot(bool by_settings, const std::string &max_age)
    {
        char hash[256];
        EXPECT_EQ(vnx_password_hash("pw2", -1, 1000, hash, sizeof hash), 0);
        vesk::test::DemoOptions o;
        if (!by_settings)
            o.drosk_env.push_back("DROSK_APPKEY_COOKIE=yes");
        if (!max_age.empty())
            o.drosk_env.push_back("DROSK_TOK_MAX_AGE=" + max_age);
        vesk::test::DemoUsers users{2, std::string("bob hash=") + hash + " appkey=1002 token=" + kTokenRecord + "\n"};
        users.app_security_options = by_settings ? 1 : 0;
        return std::make_unique<BootedDemo>(o, vesk::test::DemoFiles{}, users);
    }
    // WHOAMI with curl ARGS; the answer with its header.
    static HttpAnswer whoami(const BootedDemo &demo, const std::vector<std::string> &args)
    {
        std::vector<std::string> more{"-i"};
        more.insert(more.end(), args.begin(), args.end());
        return demo.post_soap("/demo", vesk::test::soap_envelope(1, vesk::test::demo_body("WHOAMI", "who")), more);
    }
    // The logon's identity record: a header of 34 bytes, the session
    // token, and a last byte that is not part of it.
    static constexpr const char *kTokenRecord = "@abcdefghijklmnopqrstuvwxyz0123456SESSION-OF-BOB.";
};

TEST_F(AccessManagerSessions, TheCookieOfALogonLetsTheNextRequestInAsItsUser)
{
    for (bool by_settings : {true, false}) {
        SCOPED_TRACE(by_settings ? "asked for by the application settings" : "switched to by the first token");
        std::unique_ptr<BootedDemo> demo = boot(by_settings, "");
        ASSERT_TRUE(demo->up());
        HttpAnswer first = whoami(*demo, {"-u", "bob:pw2"});
        ASSERT_EQ(first.status, 200) << first.body;
        EXPECT_THAT(first.body, HasSubstr(">bob<"));
        // Switched over, sessions keep the age application keys had.
        EXPECT_THAT(first.body, HasSubstr(by_settings ? "Set-Cookie: VNXSESSION=SESSION-OF-BOB; Path=/; Max-Age=600; HttpOnly"
                                                      : "Set-Cookie: VNXSESSION=SESSION-OF-BOB; Path=/; HttpOnly"));

        HttpAnswer second = whoami(*demo, {"-H", "Cookie: theme=dark; VNXSESSION=SESSION-OF-BOB"});
        EXPECT_EQ(second.status, 200) << second.body;
        EXPECT_THAT(second.body, HasSubstr(">bob<"));
        EXPECT_THAT(second.body, testing::Not(HasSubstr("Set-Cookie"))) << "the session goes on with its cookie";

        for (const char *cookie : {"VNXSESSION=SESSION-OF-EVE", "VNXAMSSO=SESSION-OF-BOB", "VNXAPPKEY=SESSION-OF-BOB"}) {
            SCOPED_TRACE(cookie);
            HttpAnswer a = whoami(*demo, {"-H", std::string("Cookie: ") + cookie});
            EXPECT_EQ(a.status, 401) << a.body;
        }
        EXPECT_EQ(whoami(*demo, {"-u", "bob:wrong"}).status, 401);
    }
}

TEST_F(AccessManagerSessions, ASessionEndsWithItsMaximumAge)
{
    std::unique_ptr<BootedDemo> demo = boot(true, "1");
    ASSERT_TRUE(demo->up());
    HttpAnswer first = whoami(*demo, {"-u", "bob:pw2"});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_THAT(first.body, HasSubstr("Set-Cookie: VNXSESSION=SESSION-OF-BOB; Path=/; Max-Age=1"));
    // Polled: the session ends within a few seconds of its age.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; i++) {
        ended = whoami(*demo, {"-H", "Cookie: VNXSESSION=SESSION-OF-BOB"}).status == 401;
        if (!ended)
            usleep(100 * 1000);
    }
    EXPECT_TRUE(ended);
}

// The access manager's own cookie: where the domain asks the platform
// who a token belongs to, a token the platform's logon gave calls the
// service as the user of its session; one it never gave, or whose session
// has ended, is refused as unauthorised, never called as anybody.
class AccessManagerTokens : public ::testing::Test {
protected:
    static std::unique_ptr<BootedDemo> boot(const std::string &session_age = "")
    {
        std::string users;
        int appkey = 1001;
        for (const char *u : {"bob", "alice"}) {
            char hash[256];
            EXPECT_EQ(vnx_password_hash((std::string("pw-") + u).c_str(), -1, 1000, hash, sizeof hash), 0);
            std::string name = u;
            for (char &c : name)
                c = (char)toupper((unsigned char)c);
            users += std::string(u) + " hash=" + hash + " appkey=" + std::to_string(appkey++) + " token=" + kHeader + "SESSION-OF-" + name + ".\n";
        }
        vesk::test::DemoUsers du{2, users};
        du.security_word = 0x4;
        du.board_flags = VNX_BB_TOKENCHECK;
        du.app_security_options = 1;
        if (!session_age.empty())
            du.logon_env = {"VNXSYS_SESSION_AGE=" + session_age};
        rest_port_ = vesk::test::loopback_free_port();
        return std::make_unique<BootedDemo>(vesk::test::DemoOptions{}, who_service(rest_port_), du);
    }
    static inline int rest_port_ = 0;
    static HttpAnswer whoami(const BootedDemo &demo, const std::vector<std::string> &args)
    {
        std::vector<std::string> more{"-i"};
        more.insert(more.end(), args.begin(), args.end());
        return demo.post_soap("/demo", vesk::test::soap_envelope(1, vesk::test::demo_body("WHOAMI", "who")), more);
    }
    static HttpAnswer with_token(const BootedDemo &demo, const std::string &token)
    {
        return whoami(demo, {"-H", "Cookie: VNXAMSSO=" + token});
    }
    // An identity record's 34-byte header.
    static constexpr const char *kHeader = "@abcdefghijklmnopqrstuvwxyz0123456";
};

// Refused as unauthorised: the challenge and the gateway's fault, and no
// call as anybody.
void expect_refused(const HttpAnswer &a)
{
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_THAT(a.body, HasSubstr("WWW-Authenticate: Basic realm=\"Varnex Web Service\""));
    EXPECT_THAT(a.body, HasSubstr("<faultstring>Authentication failed</faultstring>"));
    EXPECT_THAT(a.body, testing::Not(HasSubstr("<outbuf>")));
}

TEST_F(AccessManagerTokens, ATokenOfALogonCallsAsItsUserAndAnyOtherIsRefused)
{
    std::unique_ptr<BootedDemo> demo = boot();
    ASSERT_TRUE(demo->up());
    {
        SCOPED_TRACE("before any logon");
        expect_refused(with_token(*demo, "SESSION-OF-BOB"));
    }
    for (const char *logon : {"bob:pw-bob", "alice:pw-alice"}) {
        HttpAnswer a = whoami(*demo, {"-u", logon});
        ASSERT_EQ(a.status, 200) << a.body;
    }
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *user; // nullptr: refused
    } cases[] = {
        {"bob's token", {"-H", "Cookie: VNXAMSSO=SESSION-OF-BOB"}, "bob"},
        {"alice's token", {"-H", "Cookie: theme=dark; VNXAMSSO=SESSION-OF-ALICE"}, "alice"},
        {"bob's token beside alice's password", {"-u", "alice:pw-alice", "-H", "Cookie: VNXAMSSO=SESSION-OF-BOB"}, "bob"},
        {"one character changed", {"-H", "Cookie: VNXAMSSO=SESSION-OF-B0B"}, nullptr},
        {"cut short", {"-H", "Cookie: VNXAMSSO=SESSION-OF-BO"}, nullptr},
        {"longer", {"-H", "Cookie: VNXAMSSO=SESSION-OF-BOBBY"}, nullptr},
        {"the whole identity record", {"-H", std::string("Cookie: VNXAMSSO=") + kHeader + "SESSION-OF-BOB."}, nullptr},
        {"a user's name", {"-H", "Cookie: VNXAMSSO=bob"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = whoami(*demo, c.args);
        if (!c.user) {
            expect_refused(a);
            continue;
        }
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_THAT(a.body, HasSubstr(std::string("<outbuf>") + c.user + "</outbuf>"));
    }
    // The same over REST.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("REST: ") + c.what);
        HttpAnswer a = post_who(rest_port_, c.args);
        EXPECT_EQ(a.status, c.user ? 200 : 401) << a.body;
        EXPECT_EQ(a.body.find("DROSK"), std::string::npos) << a.body;
        if (c.user) {
            EXPECT_THAT(a.body, HasSubstr(c.user));
        }
    }
}

TEST_F(AccessManagerTokens, ATokenWhoseSessionEndedIsRefusedUntilTheNextLogon)
{
    std::unique_ptr<BootedDemo> demo = boot("1");
    ASSERT_TRUE(demo->up());
    ASSERT_EQ(whoami(*demo, {"-u", "bob:pw-bob"}).status, 200);
    // Polled: the session ends within a few seconds of its age; until
    // then the token calls as bob, and never as anybody else.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; i++) {
        HttpAnswer a = with_token(*demo, "SESSION-OF-BOB");
        ended = a.status == 401;
        if (ended) {
            expect_refused(a);
        } else {
            ASSERT_EQ(a.status, 200) << a.body;
            ASSERT_THAT(a.body, HasSubstr("<outbuf>bob</outbuf>"));
            usleep(100 * 1000);
        }
    }
    EXPECT_TRUE(ended);
    ASSERT_EQ(whoami(*demo, {"-u", "bob:pw-bob"}).status, 200);
    HttpAnswer again = with_token(*demo, "SESSION-OF-BOB");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_THAT(again.body, HasSubstr("<outbuf>bob</outbuf>"));
}

TEST_F(SessionCookies, TheApplicationSettingsCanKeepThemOff)
{
    std::unique_ptr<BootedDemo> off = boot("", 0x80);
    ASSERT_TRUE(off->up());
    HttpAnswer first = upper(*off, {"-u", "alice:s3cret"});
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_THAT(first.body, testing::Not(HasSubstr("Set-Cookie")));
}

// zeep's X.509 signature over the Body: a certificate issued by a trusted
// authority gets the signed message through; a Body changed or swapped
// for another after signing, or a certificate nobody trusts, is refused.
// A suite whose demo trusts certificates made in its own directory.
template <class Suite> class CertificateDemo : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        delete demo_;
        demo_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(demo_ && demo_->up()); }
    static inline BootedDemo *demo_ = nullptr;
    static inline vesk::test::TempDir *dir_ = nullptr;
};

class SignedMessages : public CertificateDemo<SignedMessages> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new vesk::test::TempDir();
        const std::string d = dir_->path();
        ASSERT_TRUE(make_authority_and_leaf(d, {{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                 d + "/rogue.key", "-out", d + "/rogue.pem", "-subj", "/CN=alice",
                                                 "-days", "2"}}));
        // Leaves of the trusted authority for a user the platform does not
        // know and for a name longer than a platform user's.
        for (const std::string &who : {std::string("carol"), std::string(40, 'a')}) {
            const std::string name = who == "carol" ? "carol" : "long";
            ASSERT_TRUE(openssl_steps(
                d, {{"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + name + ".key", "-out",
                     d + "/" + name + ".csr", "-subj", "/CN=" + who},
                    {"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/trusted/ca.pem", "-CAkey",
                     d + "/ca.key", "-CAcreateserial", "-out", d + "/" + name + ".pem", "-days", "2"}}));
        }
        char hash[256];
        ASSERT_EQ(vnx_password_hash("s3cret", -1, 1000, hash, sizeof hash), 0);
        vesk::test::DemoOptions o;
        o.drosk_env = {"VESK_CERTPATH=" + d + "/trusted"};
        // User-level security: a certificate's user is called with the
        // rights the platform gives that name, here alice's key.
        demo_ = new BootedDemo(o, vesk::test::DemoFiles{},
                               vesk::test::DemoUsers{2, std::string("alice hash=") + hash + " appkey=4711 rights=4711\n", 2});
    }
    std::string zeep(const std::string &mode, const std::string &who, const char *operation = "SECURE_TOUPPER")
    {
        std::string python = vesk::test::python_with("xmlsec");
        EXPECT_NE(python, "") << "no python3 imports xmlsec: scripts/install-deps.sh installs python3-xmlsec";
        const std::string d = dir_->path();
        ToolResult r = run_tool(python,
                                {std::string(CLIENTS_DIR) + "/zeep_wss_client.py", demo_->url("/wsdl"),
                                 operation, "hello", mode, "alice", "s3cret", d + "/" + who + ".key",
                                 d + "/" + who + ".pem"},
                                {}, "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
};

TEST_F(SignedMessages, OnlyAnUntouchedBodySignedByATrustedCertificateGetsThrough)
{
    EXPECT_EQ(zeep("signed", "leaf"), "=> HELLO\n");
    EXPECT_THAT(zeep("signed-body-changed", "leaf"), HasSubstr("fault: Authentication failed"));
    EXPECT_THAT(zeep("signed-body-moved", "leaf"), HasSubstr("fault: The credentials cannot be mapped"));
    EXPECT_THAT(zeep("signed", "rogue"), HasSubstr("fault: Authentication failed"));
}

TEST_F(SignedMessages, ASignatureAloneCallsAsTheUserItsCertificateNames)
{
    EXPECT_EQ(zeep("signed-only", "leaf", "WHOAMI"), "=> alice\n");
    EXPECT_THAT(zeep("signed-only", "rogue", "WHOAMI"), HasSubstr("fault: Authentication failed"));
    EXPECT_THAT(zeep("signed-only", "carol", "WHOAMI"), HasSubstr("fault: Cannot look up the rights of user"));
    // Never cut to a platform user's length: the first 30 could be another's.
    EXPECT_THAT(zeep("signed-only", "long", "WHOAMI"),
                HasSubstr("fault: Cannot map the X.509 certificate to a platform user"));
}

// A signature that covers its certificate token through the KeyInfo's
// token reference, built by hand: the gateway verifies it as any other,
// and one whose token digest does not match is refused.
TEST_F(SignedMessages, ASignatureOverItsTokenReferenceCallsAsTheCertificatesUser)
{
    const std::string d = dir_->path();
    ToolResult r = run_tool(vesk::test::python_with("cryptography"),
                            {MAKE_STR_SIGNED, d + "/leaf.key", d + "/leaf.pem", vesk::test::demo_body("WHOAMI", "who")},
                            {}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    HttpAnswer a = demo_->post_soap("/demo", r.out);
    EXPECT_EQ(a.status, 200) << a.body << a.said;
    EXPECT_THAT(a.body, HasSubstr(">alice<"));

    const std::string mark = "#STR-Transform";
    const size_t at = r.out.find("<ds:DigestValue>", r.out.find(mark)) + 16;
    std::string changed = r.out;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    HttpAnswer refused = demo_->post_soap("/demo", changed);
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("Authentication failed"));
}

// JWT bearer tokens of REST calls, made by PyJWT: a token signed (RS256
// or ES256) by a trusted identity provider for this gateway's audience
// reaches the service as its "sub"; a token of another key, an expired
// one, one for another audience or for nobody the platform knows gets 401.
class BearerTokens : public CertificateDemo<BearerTokens> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new vesk::test::TempDir();
        const std::string d = dir_->path();
        const std::vector<std::vector<std::string>> steps = {
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/rsa.key", "-out", d + "/rsa.pem",
             "-subj", "/CN=idp-rsa", "-days", "2"},
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "/ec.key", "-out", d + "/ec.pem", "-subj", "/CN=idp-ec", "-days", "2"},
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/rogue.key", "-out",
             d + "/rogue.pem", "-subj", "/CN=idp-rsa", "-days", "2"},
        };
        ASSERT_TRUE(openssl_steps(d, steps));
        // The EC key first: an RS256 token must still find the RSA key.
        std::ofstream(d + "/idp.pem") << vesk::test::file_text(d + "/ec.pem") << vesk::test::file_text(d + "/rsa.pem");
        port_ = vesk::test::loopback_free_port();
        const vesk::test::DemoFiles files = who_service(port_, d + "/idp.pem");
        char hash[256];
        ASSERT_EQ(vnx_password_hash("s3cret", -1, 1000, hash, sizeof hash), 0);
        vesk::test::DemoOptions o;
        o.drosk_env = {"DROSK_JWT_AUDIENCE=vesk-demo"};
        // User-level security: a token's user is called with the rights
        // the platform gives that name, here alice's application key.
        demo_ = new BootedDemo(
            o, files, vesk::test::DemoUsers{2, std::string("alice hash=") + hash + " appkey=4711 rights=4711\n", 2});
    }

    // A token of ALG signed with KEY (a file of the suite's directory).
    static std::string token(const std::string &alg, const std::string &key, const std::string &claims)
    {
        std::string python = vesk::test::python_with("jwt");
        EXPECT_NE(python, "") << "no python3 imports jwt: scripts/install-deps.sh installs python3-jwt";
        ToolResult r = run_tool(python, {MAKE_JWT, alg, dir_->path() + "/" + key, claims}, {}, "");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    static std::string claims(const std::string &sub, const std::string &aud, long exp)
    {
        return "{\"sub\": \"" + sub + "\", \"aud\": \"" + aud + "\", \"exp\": " +
               std::to_string((long)time(nullptr) + exp) + "}";
    }
    static HttpAnswer who(const std::vector<std::string> &more) { return post_who(port_, more); }
    static inline int port_ = 0;
};

TEST_F(BearerTokens, OnlyATokenOfATrustedProviderForThisGatewayNamesTheCaller)
{
    struct Case {
        const char *what;
        std::string alg, key, claims;
        int status;
        const char *says;
    } cases[] = {
        {"RS256 of the trusted provider", "RS256", "rsa.key", claims("alice", "vesk-demo", 300), 200, "alice"},
        {"ES256 of the trusted provider", "ES256", "ec.key", claims("alice", "vesk-demo", 300), 200, "alice"},
        {"signed by another key", "RS256", "rogue.key", claims("alice", "vesk-demo", 300), 401, ""},
        {"expired", "RS256", "rsa.key", claims("alice", "vesk-demo", -60), 401, ""},
        {"for another audience", "RS256", "rsa.key", claims("alice", "elsewhere", 300), 401, ""},
        {"for a user the platform does not know", "RS256", "rsa.key", claims("mallory", "vesk-demo", 300), 401, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = who({"-H", "Authorization: Bearer " + token(c.alg, c.key, c.claims)});
        EXPECT_EQ(a.status, c.status) << a.body << a.said;
        EXPECT_THAT(a.body, HasSubstr(c.says));
    }
    EXPECT_EQ(who({"-H", "Authorization: Bearer not.a.token"}).status, 401);
    EXPECT_EQ(who({"-u", "alice:s3cret"}).status, 200) << "HTTP Basic still works";
}

// A domain whose security word maps no token to a user, while the platform
// authenticates every user: a caller whom only a signature or a bearer
// token names is refused as unauthorised (it is nobody the platform can
// call as), and a password still gets through.
class UnmappedTokens : public CertificateDemo<UnmappedTokens> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new vesk::test::TempDir();
        const std::string d = dir_->path();
        ASSERT_TRUE(make_authority_and_leaf(d));
        port_ = vesk::test::loopback_free_port();
        // The leaf's key signs the bearer tokens too.
        const vesk::test::DemoFiles files = who_service(port_, d + "/leaf.pem");
        char hash[256];
        ASSERT_EQ(vnx_password_hash("s3cret", -1, 1000, hash, sizeof hash), 0);
        vesk::test::DemoOptions o;
        o.drosk_env = {"VESK_CERTPATH=" + d + "/trusted"};
        demo_ = new BootedDemo(
            o, files, vesk::test::DemoUsers{2, std::string("alice hash=") + hash + " appkey=4711 rights=4711\n", 0});
    }
    static inline int port_ = 0;
};

TEST_F(UnmappedTokens, ACallerOnlyATokenNamesIsRefusedAsUnauthorised)
{
    const std::string d = dir_->path();
    std::string python = vesk::test::python_with("xmlsec");
    ASSERT_NE(python, "") << "no python3 imports xmlsec: scripts/install-deps.sh installs python3-xmlsec";
    ToolResult signed_only = run_tool(python,
                                      {std::string(CLIENTS_DIR) + "/zeep_wss_client.py", demo_->url("/wsdl"),
                                       "WHOAMI", "hello", "signed-only", "alice", "s3cret", d + "/leaf.key",
                                       d + "/leaf.pem"},
                                      {}, "");
    EXPECT_THAT(signed_only.out, HasSubstr("fault: Cannot map the X.509 certificate to a platform user"))
        << signed_only.err;

    const std::string python_jwt = vesk::test::python_with("jwt");
    ASSERT_NE(python_jwt, "") << "no python3 imports jwt: scripts/install-deps.sh installs python3-jwt";
    ToolResult jwt = run_tool(python_jwt,
                              {MAKE_JWT, "RS256", d + "/leaf.key",
                               "{\"sub\": \"alice\", \"exp\": " + std::to_string((long)time(nullptr) + 300) + "}"},
                              {}, "");
    ASSERT_EQ(jwt.status, 0) << jwt.err;
    const std::string token = jwt.out.substr(0, jwt.out.find('\n'));
    EXPECT_EQ(post_who(port_, {"-H", "Authorization: Bearer " + token}).status, 401);
    HttpAnswer basic = post_who(port_, {"-u", "alice:s3cret"});
    EXPECT_EQ(basic.status, 200) << basic.body << basic.said;
    EXPECT_THAT(basic.body, HasSubstr("alice"));
    ToolResult text = run_tool(python,
                               {std::string(CLIENTS_DIR) + "/zeep_wss_client.py", demo_->url("/wsdl"), "WHOAMI",
                                "hello", "text", "alice", "s3cret"},
                               {}, "");
    EXPECT_EQ(text.out, "=> alice\n") << text.err;
}

// SAML 1.1 and 2.0 assertions, signed by python3-xmlsec: one of an issuer
// of the SAML key store, signed by the trusted identity provider, valid
// now and confirmed by its sender calls the service as its subject; one
// unsigned, changed after signing, signed by another key, of another
// issuer, expired or confirmed by its bearer is refused.
class SamlAssertions : public CertificateDemo<SamlAssertions> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new vesk::test::TempDir();
        const std::string d = dir_->path();
        ASSERT_TRUE(openssl_steps(d, {{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/idp.key",
                                       "-out", d + "/idp.pem", "-subj", "/CN=idp", "-days", "2"},
                                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       d + "/rogue.key", "-out", d + "/rogue.pem", "-subj", "/CN=idp", "-days",
                                       "2"}}));
        // Beside the issuer, the store holds secrets; only its owner may
        // read it.
        std::ofstream(d + "/saml_key.meta") << "# issuers whose assertions are taken\nglobal secret=Z2xvYmFsLXNlY3JldA==\n"
                                               "issuer urn:vesk:idp local=idp-1 secret=aXNzdWVyLXNlY3JldA== c\n"
                                               "user alice secret=YWxpY2Utc2VjcmV0\n";
        ASSERT_EQ(chmod((d + "/saml_key.meta").c_str(), 0600), 0);
        demo_ = boot(d + "/saml_key.meta").release();
    }
    // The demo with the key store STORE, trusting the suite's identity
    // provider, alice a user.
    static std::unique_ptr<BootedDemo> boot(const std::string &store)
    {
        vesk::test::DemoFiles files;
        files.edits = {{"deployment.xml", "<System>",
                        "<System><Certificate><TrustedIdpCert>" + dir_->path() +
                            "/idp.pem</TrustedIdpCert></Certificate>"}};
        char hash[256];
        EXPECT_EQ(vnx_password_hash("s3cret", -1, 1000, hash, sizeof hash), 0);
        vesk::test::DemoOptions o;
        o.drosk_env = {"DROSK_SAML_FILENAME=" + store};
        return std::make_unique<BootedDemo>(
            o, files, vesk::test::DemoUsers{2, std::string("alice hash=") + hash + " appkey=4711 rights=4711\n", 2});
    }
    static std::string assertion(const char *version, const char *key, const char *issuer, const char *how)
    {
        std::string python = vesk::test::python_with("xmlsec");
        EXPECT_NE(python, "") << "no python3 imports xmlsec: scripts/install-deps.sh installs python3-xmlsec";
        const std::string d = dir_->path();
        ToolResult r = run_tool(python,
                                {std::string(CLIENTS_DIR) + "/make_saml.py", version, d + "/" + key + ".key",
                                 d + "/" + key + ".pem", "alice", issuer, how},
                                {}, "");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(SamlAssertions, OnlyAVerifiedAssertionOfATrustedIssuerNamesTheCaller)
{
    struct Case {
        const char *what, *version, *key, *issuer, *how;
        int status;
        const char *says;
    } cases[] = {
        {"SAML 2.0", "2", "idp", "urn:vesk:idp", "good", 200, ">alice<"},
        {"SAML 1.1", "1", "idp", "urn:vesk:idp", "good", 200, ">alice<"},
        {"unsigned", "2", "idp", "urn:vesk:idp", "unsigned", 401, "Authentication failed"},
        {"changed after signing", "2", "idp", "urn:vesk:idp", "tampered", 401, "Authentication failed"},
        {"SAML 1.1 changed after signing", "1", "idp", "urn:vesk:idp", "tampered", 401, "Authentication failed"},
        {"signed by another key", "2", "rogue", "urn:vesk:idp", "good", 401, "Authentication failed"},
        {"of an issuer not in the key store", "2", "idp", "urn:vesk:other", "good", 401, "cannot be mapped"},
        {"expired", "2", "idp", "urn:vesk:idp", "expired", 401, "cannot be mapped"},
        {"confirmed by its bearer", "2", "idp", "urn:vesk:idp", "bearer", 401, "cannot be mapped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string header = security(assertion(c.version, c.key, c.issuer, c.how));
        HttpAnswer a = demo_->post_soap(
            "/demo", vesk::test::soap_envelope(1, vesk::test::demo_body("WHOAMI", "who"), header));
        EXPECT_EQ(a.status, c.status) << a.body << a.said;
        EXPECT_THAT(a.body, HasSubstr(c.says));
    }
}

// Everything DEMO's application wrote to its user log.
std::string log_text(const BootedDemo &demo)
{
    std::string text;
    for (const std::string &l : vesk::test::app_log_lines(demo.app().dir()))
        text += l + "\n";
    return text;
}

// A SAML key store that others may read holds no secrets any more: it is
// not used, and no assertion names anybody; no secret of it is logged.
TEST_F(SamlAssertions, AKeyStoreOthersMayReadIsNotUsed)
{
    const std::string d = dir_->path();
    vesk::test::TempDir other;
    const std::string store = other.path() + "/saml_key.meta";
    std::ofstream(store) << vesk::test::file_text(d + "/saml_key.meta") << "user bob secret=!!not-base64!!\n";
    ASSERT_EQ(chmod(store.c_str(), 0644), 0);
    const std::string request = vesk::test::soap_envelope(
        1, vesk::test::demo_body("WHOAMI", "who"), security(assertion("2", "idp", "urn:vesk:idp", "good")));
    std::unique_ptr<BootedDemo> demo = boot(store);
    ASSERT_TRUE(demo->up());
    HttpAnswer a = demo->post_soap("/demo", request);
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_THAT(a.body, HasSubstr("cannot be mapped"));
    EXPECT_THAT(log_text(*demo), HasSubstr("may be read by others than its owner (mode 0644)"));

    // Made private, it is read, and its lines that are no entries are
    // passed over without showing what they hold.
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
    demo = boot(store);
    ASSERT_TRUE(demo->up());
    a = demo->post_soap("/demo", request);
    EXPECT_EQ(a.status, 200) << a.body;
    const std::string later = log_text(*demo);
    EXPECT_THAT(later, HasSubstr("line 5 of the SAML key file"));
    for (const char *secret : {"not-base64", "Z2xvYmFsLXNlY3JldA", "global-secret", "issuer-secret"})
        EXPECT_EQ(later.find(secret), std::string::npos) << secret;
}

// A binding of the operation's policy that asks for timestamps: the reply
// carries a wsu:Timestamp of 60 seconds in its Security header.
TEST(ReplyTimestamps, AnOperationWhosePolicyAsksForThemAnswersWithOne)
{
    vesk::test::DemoFiles files;
    files.files = {{"timestamp-policy.xml",
                    "<wsp:Policy xmlns:wsp=\"http://schemas.xmlsoap.org/ws/2004/09/policy\" "
                    "xmlns:sp=\"http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200702\"><sp:TransportBinding>"
                    "<wsp:Policy><sp:IncludeTimestamp/><sp:Layout><wsp:Policy><sp:Lax/></wsp:Policy></sp:Layout>"
                    "</wsp:Policy></sp:TransportBinding></wsp:Policy>"}};
    files.edits = {{"demo.wsdf", "<Service name=\"WHOAMI\">",
                    "<Service name=\"WHOAMI\"><Policy location=\"timestamp-policy.xml\"/>"}};
    BootedDemo demo({}, files);
    ASSERT_TRUE(demo.up());
    HttpAnswer a = demo.post_soap("/demo", vesk::test::soap_envelope(1, vesk::test::demo_body("WHOAMI", "who")));
    ASSERT_EQ(a.status, 200) << a.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(a.body, m,
                                  std::regex("<wsse:Security[^>]*>\\s*<wsu:Timestamp[^>]*>\\s*<wsu:Created>([^<]+)"
                                             "</wsu:Created>\\s*<wsu:Expires>([^<]+)</wsu:Expires>")))
        << a.body;
    struct tm created{}, expires{};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &created), nullptr) << m[1];
    ASSERT_NE(strptime(m[2].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &expires), nullptr) << m[2];
    EXPECT_EQ(timegm(&expires) - timegm(&created), 60);
    // Without such a policy, no timestamp.
    HttpAnswer plain = demo.post_soap("/demo", vesk::test::soap_envelope(1, vesk::test::demo_body("TOUPPER", "x")));
    EXPECT_EQ(plain.body.find("Timestamp"), std::string::npos) << plain.body;
}

} // namespace
