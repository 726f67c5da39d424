// Joining under security levels 1 (application password) and 2 (users
// checked by the logon server): good logons call, refused ones get the
// platform's permission error and never a default identity.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "vnx_app.h"
#include "vnx_appdesc.h"
#include "vnx_bus.h"
#include "vnx_qbl.h"

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::RunResult;

namespace {

// Hashing at run time keeps the plain password and its stored form together in the test. The check
// is an EXPECT because gtest's fatal assertions work only in functions that return void.
std::string hash_of(const char *pw)
{
    char h[256];
    EXPECT_EQ(vnx_password_hash(pw, -1, 1000, h, sizeof h), 0);
    return h;
}

// One logon through the client tool. A null password and an empty one have the same effect:
// VNX_PASSWORD is set to the empty text.
struct LogonCase {
    const char *what;
    std::vector<std::string> args;   // vnxcall options before the service
    const char *password;            // VNX_PASSWORD, or nullptr for none
    int status;
    const char *expect;
};

void run_cases(AppFixture &app, const std::vector<LogonCase> &cases)
{
    for (const LogonCase &c : cases) {
        std::vector<std::string> argv{"vnxcall"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("TOUPPER");
        argv.push_back("secret stuff");
        std::vector<std::string> env;
        env.push_back(std::string("VNX_PASSWORD=") + (c.password ? c.password : ""));
        RunResult r = app.run(argv, env);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.what << ": no \"" << c.expect << "\" in\n" << r.out;
        // A refused logon must not have reached the service either: the upper-cased text in the
        // output would prove that TOUPPER ran in spite of the error.
        if (c.status != 0) {
            EXPECT_EQ(r.out.find("SECRET STUFF"), std::string::npos) << c.what;
        }
    }
}

TEST(SecurityLevels, ApplicationPasswordDecidesTheLogon)
{
    AppSpec s;
    s.security = 1;
    s.extra.push_back("APPPW " + hash_of("sesame"));
    s.extra.push_back("SECTEST sectest");
    s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
    AppFixture app(s);
    // The rules are written after the fixture exists, since its directory is needed, and before
    // the boot, so that they are in place when the server starts. The temporary stream closes the
    // file at the end of the statement.
    std::ofstream(app.dir() + "/sectest") << "authz FAIL * -3017\nauthz ECHO * -3018\n";
    std::string out;
    ASSERT_TRUE(app.boot(&out)) << out;
    run_cases(app, {
                       {"the right password", {}, "sesame", 0, "SECRET STUFF"},
                       {"a wrong password", {}, "sesam", 1, "tperrno=8"},
                       {"no password", {}, "", 1, "tperrno=8"},
                   });
    // the server's authorization hook refuses what the test rules deny
    struct {
        const char *svc;
        // The two rules show up as different errors: -3017 for FAIL becomes 8 and -3018 for ECHO
        // becomes 12. Had FAIL really run, its own failure would have given 11 instead.
        const char *expect;
    } denied[] = {{"FAIL", "tperrno=8"}, {"ECHO", "tperrno=12"}};
    for (auto &d : denied) {
        // The password is the right one, so the refusal comes from the rule for the service and
        // not from the logon.
        RunResult r = app.run({"vnxcall", d.svc, "x"}, {"VNX_PASSWORD=sesame"});
        EXPECT_EQ(r.status, 1) << d.svc << "\n" << r.out;
        EXPECT_NE(r.out.find(d.expect), std::string::npos) << d.svc << "\n" << r.out;
    }
    // a program that calls without joining is refused as well
    RunResult r = app.run({"vnx_echo_client", "1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("fail join 8"), std::string::npos) << r.out;
}

// The application with the logon server is booted once for all tests here. The set-up does not
// join: a test that makes calls from this process joins by itself, so it also works when run
// alone, and the tear-down leaves on behalf of them all.
class UserAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        AppSpec s;
        s.security = 2;
        s.groups.push_back({"SYS", 30001});
        // The keys 1001 and 1002 and bob's token are what the logon test expects back. Alice has
        // no token on purpose, to cover a successful logon without a reply buffer.
        s.users = "# users of the test\n"
                  "alice hash=" + hash_of("wonderland") + " appkey=1001 rights=0x5 uid=501 gid=20\n"
                  "bob hash=" + hash_of("builder") + " appkey=1002 token=tok-bob\n";
        s.servers.push_back({"SYS", 30001, "vnxsys", {}, {}, 0});
        s.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
        app = new AppFixture(s);
        booted = app->boot(&boot_out);
    }
    static void TearDownTestSuite()
    {
        vnx_client_leave();
        delete app;
    }
    void SetUp() override { ASSERT_TRUE(booted) << boot_out; }
    static AppFixture *app;
    static bool booted;
    static std::string boot_out;
};
AppFixture *UserAuth::app;
bool UserAuth::booted;
std::string UserAuth::boot_out;

TEST_F(UserAuth, TheLogonServerChecksEachUser)
{
    run_cases(*app, {
                        {"alice with her password", {"-u", "alice"}, "wonderland", 0, "SECRET STUFF"},
                        {"bob with his password", {"-u", "bob"}, "builder", 0, "SECRET STUFF"},
                        {"alice with bob's password", {"-u", "alice"}, "builder", 1, "tperrno=8"},
                        {"an unknown user", {"-u", "mallory"}, "wonderland", 1, "tperrno=8"},
                        {"no user", {}, "wonderland", 1, "tperrno=8"},
                        {"no password", {"-u", "alice"}, "", 1, "tperrno=8"},
                    });
}

TEST_F(UserAuth, LogonServiceAnswersWithTheKeyOrTheToken)
{
    // The process itself joins as alice; the records sent below name the user to be checked, who
    // may be someone else.
    ASSERT_EQ(vnx_app_join("alice", "tester", "wonderland"), 0) << vnx_tperrno;
    struct Case {
        const char *user, *password;
        int rc;
        long key;
        const char *token;  // nullptr: no reply buffer
    } cases[] = {
        {"alice", "wonderland", 0, 1001, nullptr},
        {"bob", "builder", 0, 1002, "tok-bob"},
        {"bob", "wrong", -1, 0, nullptr},
    };
    for (const Case &c : cases) {
        size_t n = strlen(c.password);
        // The record is a fixed part followed directly by the password, without a terminating
        // zero. Its length is carried in datalen, so "builder" takes the fixed size plus 7 bytes.
        char *rec = tpalloc("TPINIT", nullptr, (long)(VNX_TPINIT_FIXED + n));
        vnx_tpinit *t = reinterpret_cast<vnx_tpinit *>(rec);
        strcpy(t->usrname, c.user);
        strcpy(t->cltname, "DROSKCLIENT");
        t->datalen = (int32_t)n;
        memcpy(rec + VNX_TPINIT_FIXED, c.password, n);
        char *rep = nullptr;
        long len = 0;
        int rc = tpcall("..LOGON", rec, 0, &rep, &len, 0);
        EXPECT_EQ(rc, c.rc) << c.user;
        if (rc == 0) {
            // The application key travels as the service's return code, not in the reply buffer,
            // and is checked only after a successful call.
            EXPECT_EQ(*vnx_tpurcode_addr(), c.key) << c.user;
        }
        if (c.token) {
            ASSERT_NE(rep, nullptr) << c.user;
            // The length goes in as the room in tok and comes back as the size of the value. A
            // FLD_CARRAY field has no terminating zero, so the string is built from that length, 7
            // for "tok-bob".
            uint32_t tl = 64;
            char tok[64] = {0};
            ASSERT_EQ(qbl32_get(rep, QBL32_MKID(FLD_CARRAY, 104), 0, tok, &tl), 0);
            EXPECT_EQ(std::string(tok, tl), c.token);
        } else {
            EXPECT_EQ(rep, nullptr) << c.user;
        }
        tpfree(rep);
        tpfree(rec);
    }
}

} // namespace

namespace {

TEST_F(UserAuth, TheSystemServerOffersTheServiceControlDirectory)
{
    ASSERT_EQ(vnx_app_join("alice", "tester", "wonderland"), 0) << vnx_tperrno;
    vnx_svc_entry e[2];
    // The array could hold two entries, so the count of 1 proves that a single server offers the
    // service.
    ASSERT_EQ(vnx_bb_services(".SCD", e, 2), 1);
    EXPECT_GT(e[0].grpid, 30000) << "a system server's group";
    char *rep = nullptr;
    long len = 0;
    // The service takes no input, so the request is a null pointer.
    ASSERT_EQ(tpcall(".SCD", nullptr, 0, &rep, &len, 0), 0) << vnx_tperrno;
    EXPECT_NE(std::string(rep).find("service entries"), std::string::npos) << rep;
    tpfree(rep);
}

} // namespace
