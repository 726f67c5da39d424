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
#include <memory>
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

class WsSecurity : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char hash[256];
        ASSERT_EQ(vnx_password_hash("s3cret", -1, 1000, hash, sizeof hash), 0);
        vesk::test::DemoUsers users;
        users.security = 2;
        users.users = std::string("alice hash=") + hash + " appkey=4711\n";
        demo_ = new BootedDemo({}, {}, users);
    }
    static void TearDownTestSuite()
    {
        delete demo_;
        demo_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(demo_ && demo_->up()); }
    static inline BootedDemo *demo_ = nullptr;

    // zeep's answer to SECURE_TOUPPER("hello") signed in by MODE.
    std::string zeep(const std::vector<std::string> &mode)
    {
        std::string python = vesk::test::python_with("zeep");
        EXPECT_NE(python, "") << "no python3 imports zeep: scripts/install-deps.sh installs python3-zeep";
        std::vector<std::string> args{std::string(CLIENTS_DIR) + "/zeep_wss_client.py", demo_->url("/wsdl"),
                                      "SECURE_TOUPPER", "hello"};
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
    // The platform keeps password hashes, so no digest can be checked.
    EXPECT_THAT(zeep({"digest", "alice", "s3cret"}), HasSubstr("fault: "));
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
        {"an assertion no signature covers",
         security(username_token("alice", "s3cret") +
                  "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"a1\">"
                  "<saml2:Subject><saml2:NameID>tpsysadm</saml2:NameID></saml2:Subject></saml2:Assertion>"),
         {}, 401, "Authentication failed"},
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
    static std::unique_ptr<BootedDemo> boot(const std::string &max_age)
    {
        vesk::test::DemoOptions o;
        o.drosk_env = {"DROSK_APPKEY_COOKIE=yes"};
        if (!max_age.empty())
            o.drosk_env.push_back("DROSK_TOK_MAX_AGE=" + max_age);
        return std::make_unique<BootedDemo>(o, vesk::test::DemoFiles{}, vesk::test::DemoUsers{2, users()});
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

// zeep's X.509 signature over the Body: a certificate issued by a trusted
// authority gets the signed message through; a Body changed or swapped
// for another after signing, or a certificate nobody trusts, is refused.
class SignedMessages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new vesk::test::TempDir();
        const std::string d = dir_->path();
        std::string openssl = vesk::test::find_program("openssl");
        ASSERT_NE(openssl, "");
        mkdir((d + "/trusted").c_str(), 0700);
        const std::vector<std::vector<std::string>> steps = {
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
             d + "/trusted/ca.pem", "-subj", "/CN=demo-ca", "-days", "2"},
            {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/leaf.key", "-out", d + "/leaf.csr", "-subj",
             "/CN=alice"},
            {"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/trusted/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/leaf.pem", "-days", "2"},
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/rogue.key", "-out", d + "/rogue.pem",
             "-subj", "/CN=alice", "-days", "2"},
        };
        for (const auto &args : steps) {
            ToolResult r = run_tool(openssl, args, {}, d);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        char hash[256];
        ASSERT_EQ(vnx_password_hash("s3cret", -1, 1000, hash, sizeof hash), 0);
        vesk::test::DemoOptions o;
        o.drosk_env = {"VESK_CERTPATH=" + d + "/trusted"};
        demo_ = new BootedDemo(o, vesk::test::DemoFiles{}, vesk::test::DemoUsers{2, std::string("alice hash=") + hash + " appkey=4711\n"});
    }
    static void TearDownTestSuite()
    {
        delete demo_;
        demo_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(demo_ && demo_->up()); }
    std::string zeep(const std::string &mode, const std::string &who)
    {
        std::string python = vesk::test::python_with("xmlsec");
        EXPECT_NE(python, "") << "no python3 imports xmlsec: scripts/install-deps.sh installs python3-xmlsec";
        const std::string d = dir_->path();
        ToolResult r = run_tool(python,
                                {std::string(CLIENTS_DIR) + "/zeep_wss_client.py", demo_->url("/wsdl"),
                                 "SECURE_TOUPPER", "hello", mode, "alice", "s3cret", d + "/" + who + ".key",
                                 d + "/" + who + ".pem"},
                                {}, "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
    static inline BootedDemo *demo_ = nullptr;
    static inline vesk::test::TempDir *dir_ = nullptr;
};

TEST_F(SignedMessages, OnlyAnUntouchedBodySignedByATrustedCertificateGetsThrough)
{
    EXPECT_EQ(zeep("signed", "leaf"), "=> HELLO\n");
    EXPECT_THAT(zeep("signed-body-changed", "leaf"), HasSubstr("fault: Authentication failed"));
    EXPECT_THAT(zeep("signed-body-moved", "leaf"), HasSubstr("fault: The credentials cannot be mapped"));
    EXPECT_THAT(zeep("signed", "rogue"), HasSubstr("fault: Authentication failed"));
}

} // namespace
