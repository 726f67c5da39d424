// The application description: what a good one gives, which faults each
// bad line reports, password hashes, the user file and the queue-path limit.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ulog_reader.h"
#include "vnx_appdesc.h"
#include "vnx_ordal.h"

namespace {

// Two tests read this text, one through the full parser and one through the engine's header
// reader, so a change to MASTER or ADMIN_UID must be followed in both.
const char kGood[] = R"(# a demo application
APPDIR /tmp/app
MASTER SITE1
ADMIN_UID 1000
MACHINE * 10
MACHINE SITE1 5
SCANUNIT 2
BLOCKTIME 15
SECURITY USER_AUTH
SECURITY_WORD 0x6
KEYSTRENGTH 2
MAXCLIENTS 50
QUEUE 64
USERS tpusr
LOGONSVC ..AUTH
DOMAINKEY salt=c2FsdHNhbHQ= iter=100 part=MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OQ==
GROUP APP 1
GROUP SYS 30001
SERVER APP 1 /bin/demo args="-n A" arg="two words" env=FOO=bar queue=8 control=N wait=5
SERVER 30001 30001 vnxlogon
SERVICE TOUPPER sign=Y load=7
)";

TEST(AppDesc, GoodDescriptionGivesEveryPart)
{
    char err[256] = "";
    vnx_appdesc *d = vnx_appdesc_parse(kGood, "good.cfg", err, sizeof err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_STREQ(d->appdir, "/tmp/app");
    // The text has no RUNDIR line, so this is the default: "run" under APPDIR. The relative USERS
    // name is placed under APPDIR in the same way.
    EXPECT_STREQ(d->rundir, "/tmp/app/run");
    EXPECT_EQ(d->admin_uid, 1000);
    // Only the product is compared: SCANUNIT 2 times BLOCKTIME 15 gives 30. The minimal
    // description must reach the same 30 from its defaults, however they are split.
    EXPECT_EQ(d->params.scan_unit * d->params.block_time, 30);
    EXPECT_EQ(d->params.security_level, VNX_SECURITY_USER_AUTH);
    EXPECT_EQ(d->params.security_word, 6u);
    EXPECT_EQ(d->params.key_strength, 2);
    EXPECT_EQ(d->params.max_clients, 50);
    EXPECT_EQ(d->params.queue_max, 64);
    EXPECT_STREQ(d->users, "/tmp/app/tpusr");
    EXPECT_STREQ(d->logonsvc, "..AUTH");
    EXPECT_EQ(d->key.iterations, 100);
    EXPECT_EQ(memcmp(d->key.part, "0123456789012345678901234567890123456789", 40), 0);
    ASSERT_EQ(d->nservers, 2);
    const vnx_server_desc *s = vnx_appdesc_server(d, 1, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->program, "/bin/demo");
    // The value of args= is split at blanks and gives "-n" and "A", while arg= adds its quoted
    // value whole, which makes three arguments in the order written.
    ASSERT_EQ(s->argc, 3);
    EXPECT_STREQ(s->argv[0], "-n");
    EXPECT_STREQ(s->argv[1], "A");
    EXPECT_STREQ(s->argv[2], "two words");
    ASSERT_EQ(s->envc, 1);
    EXPECT_STREQ(s->envv[0], "FOO=bar");
    EXPECT_EQ(s->queue_max, 8);
    EXPECT_EQ(s->control, 0);
    EXPECT_EQ(s->init_wait, 5);
    EXPECT_EQ(vnx_appdesc_server(d, 30001, 30001)->grpid, 30001) << "a group named by its number";
    EXPECT_STREQ(vnx_appdesc_group(d, 30001)->name, "SYS");
    EXPECT_EQ(vnx_appdesc_service(d, "TOUPPER")->sign, 1);
    EXPECT_EQ(vnx_appdesc_service(d, "TOUPPER")->load, 7);
    // The "*" line with 10 stands first in the text, yet SITE1 gets its own 5: an entry for the
    // name wins over the wildcard whatever their order.
    EXPECT_EQ(vnx_appdesc_machine(d, "site1")->count, 5) << "machine names ignore case";
    EXPECT_EQ(vnx_appdesc_machine(d, "other")->count, 10) << "\"*\" stands for any machine";
    vnx_appdesc_free(d);
}

TEST(AppDesc, DefaultsOfAMinimalDescription)
{
    char err[256];
    vnx_appdesc *d = vnx_appdesc_parse("APPDIR /a\nRUNDIR r\n", nullptr, err, sizeof err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_STREQ(d->rundir, "/a/r") << "a relative RUNDIR lies under APPDIR";
    EXPECT_EQ(d->params.scan_unit * d->params.block_time, 30);
    EXPECT_EQ(d->params.security_level, 0);
    EXPECT_EQ(d->params.key_strength, -1);
    EXPECT_EQ(d->params.max_clients, 1000);
    EXPECT_STREQ(d->logonsvc, "..LOGON");
    // Without a "*" line an unlisted machine has no entry at all, so callers have to expect null
    // here.
    EXPECT_EQ(vnx_appdesc_machine(d, "x"), nullptr);
    vnx_appdesc_free(d);
}

struct BadCase {
    const char *what;
    const char *text;
    const char *expect;  // in the message
};

TEST(AppDesc, EachFaultIsReportedWithItsLine)
{
    // In "server twice" the lines "SERVER G 1" and "SERVER 1 1" mean the same server, because G is
    // group 1: duplicates are found by number, not by spelling.
    const BadCase cases[] = {
        {"no APPDIR", "SCANUNIT 1\n", "APPDIR is missing"},
        {"unknown directive", "APPDIR /a\nFROB 1\n", "line 2: unknown directive FROB"},
        {"scan unit out of range", "APPDIR /a\nSCANUNIT 40000\n", "line 2: SCANUNIT"},
        {"block time not a number", "APPDIR /a\nBLOCKTIME 3x\n", "BLOCKTIME"},
        {"unknown security level", "APPDIR /a\nSECURITY 3\n", "SECURITY must be"},
        {"level 1 without password", "APPDIR /a\nSECURITY 1\n", "SECURITY 1 needs APPPW"},
        {"level 2 without users", "APPDIR /a\nSECURITY 2\n", "SECURITY 2 needs USERS"},
        {"a clear password is no hash", "APPDIR /a\nAPPPW sesame\n", "APPPW is no password hash"},
        {"open quote", "APPDIR /a\nSERVER APP 1 \"prog\n", "line 2: a quote is not closed"},
        {"server of an unknown group", "APPDIR /a\nSERVER NOPE 1 prog\n", "unknown group NOPE"},
        {"server twice", "APPDIR /a\nGROUP G 1\nSERVER G 1 p\nSERVER 1 1 q\n", "described twice"},
        {"server option without value", "APPDIR /a\nGROUP G 1\nSERVER G 1 p queue\n", "no key=value"},
        {"unknown server option", "APPDIR /a\nGROUP G 1\nSERVER G 1 p color=red\n", "unknown server option color"},
        {"env without name", "APPDIR /a\nGROUP G 1\nSERVER G 1 p env==x\n", "env wants NAME=VALUE"},
        {"group twice", "APPDIR /a\nGROUP G 1\nGROUP H 1\n", "described twice"},
        {"group name too long", "APPDIR /a\nGROUP GGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGG 1\n", "GROUP takes"},
        {"domain key part of another size", "APPDIR /a\nDOMAINKEY salt=YQ== iter=1 part=YWJj\n", "40 bytes"},
        {"service name too long", "APPDIR /a\nSERVICE NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\n",
         "1 to 127"},
        {"machine without count", "APPDIR /a\nMACHINE x\n", "MACHINE takes"},
    };
    for (const BadCase &c : cases) {
        // Emptied for each case, so that a parse that fails without a message cannot pass on the
        // text left by the case before.
        char err[512] = "";
        vnx_appdesc *d = vnx_appdesc_parse(c.text, "x.cfg", err, sizeof err);
        EXPECT_EQ(d, nullptr) << c.what;
        EXPECT_NE(strstr(err, c.expect), nullptr) << c.what << ": " << err;
        // Null in the expected case; there is a description to free only when a faulty text was
        // accepted, and the loop then still goes on to the other cases.
        vnx_appdesc_free(d);
    }
}

TEST(AppDesc, QueuePathsBeyondTheSocketLimitAreRefusedClearly)
{
    char err[512];
    // The run directory is 91 characters long. "/q.1.1" makes 97, or 98 bytes with the terminator,
    // while "/q.12345.12345.xxx" makes 109 and passes the limit of 107. The parser accepts the
    // long directory; the refusal comes only when a path is built.
    std::string text = "APPDIR /a\nRUNDIR /" + std::string(90, 'r') + "\n";
    vnx_appdesc *d = vnx_appdesc_parse(text.c_str(), nullptr, err, sizeof err);
    ASSERT_NE(d, nullptr);
    // Larger than either path, so the refusal below is due to the socket limit and not to lack of
    // room.
    char path[256];
    EXPECT_EQ(vnx_rundir_path(d, "q.1.1", path, sizeof path, err, sizeof err), 0) << "98 bytes fit";
    EXPECT_EQ(vnx_rundir_path(d, "q.12345.12345.xxx", path, sizeof path, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "at most 107"), nullptr) << err;
    vnx_appdesc_free(d);
}

TEST(Passwords, HashesCheckOnlyTheirOwnPassword)
{
    char h1[256], h2[256];
    ASSERT_EQ(vnx_password_hash("sesame", -1, 1000, h1, sizeof h1), 0);
    ASSERT_EQ(vnx_password_hash("sesame", -1, 1000, h2, sizeof h2), 0);
    EXPECT_STRNE(h1, h2) << "every hash has its own salt";
    EXPECT_EQ(strstr(h1, "sesame"), nullptr);
    // A length of -1 takes the password up to its terminator; any other length counts bytes. So
    // "sesame!" with length 6 is checked as "sesame" and matches, but with -1 it does not.
    struct {
        const char *pw;
        long len;
        int want;
    } cases[] = {{"sesame", -1, 1}, {"sesam", -1, 0}, {"sesame!", -1, 0}, {"", -1, 0}, {"sesame!", 6, 1}};
    for (auto &c : cases) {
        EXPECT_EQ(vnx_password_check(h1, c.pw, c.len), c.want) << c.pw;
        EXPECT_EQ(vnx_password_check(h2, c.pw, c.len), c.want) << c.pw;
    }
    // A malformed hash has to give -1, apart from the 0 of a wrong password, so that a damaged
    // entry can be told from a failed logon.
    for (const char *bad : {"", "sesame", "pbkdf2-sha256$x$abc$def", "pbkdf2-sha256$10$$", "md5$1$a$b"})
        EXPECT_EQ(vnx_password_check(bad, "sesame", -1), -1) << bad;
}

TEST(AppDesc, TheEngineReadsTheSameFileForItsHeader)
{
    // the engine's administrator check reads ADMIN_UID and MASTER from it
    vesk::test::TempDir dir;
    std::string path = dir.write("app.cfg", kGood);
    // The value is copied because setenv may replace the storage that getenv points into.
    // Afterwards the old pointer serves only to tell whether the variable was set, since an unset
    // variable must be removed again and not left empty.
    const char *old = getenv("VNXCONFIG");
    std::string saved = old ? old : "";
    setenv("VNXCONFIG", path.c_str(), 1);
    vnx_config_header h;
    ASSERT_EQ(vnx_config_read_header(&h), 0);
    EXPECT_EQ(h.admin_uid, 1000);
    EXPECT_STREQ(h.master, "SITE1");
    if (old)
        setenv("VNXCONFIG", saved.c_str(), 1);
    else
        unsetenv("VNXCONFIG");
}

TEST(Users, LookupByNameAndKey)
{
    vesk::test::TempDir dir;
    char h[256];
    ASSERT_EQ(vnx_password_hash("pw", -1, 1000, h, sizeof h), 0);
    // The file mixes a comment, an empty line, two valid users with different optional fields, and
    // a line without a hash.
    std::string path = dir.write("tpusr", std::string("# users\n\nalice hash=") + h +
                                              " appkey=1001 rights=0x5 uid=501 gid=20\n"
                                              "bob hash=" + h + " appkey=1002 token=tok\n"
                                              "broken appkey=7\n");
    vnx_user u;
    ASSERT_EQ(vnx_user_lookup(path.c_str(), "alice", &u), 1);
    EXPECT_EQ(u.appkey, 1001);
    EXPECT_EQ(u.rights, 5u);
    EXPECT_EQ(u.uid, 501);
    ASSERT_EQ(vnx_user_lookup_key(path.c_str(), 1002, &u), 1);
    EXPECT_STREQ(u.name, "bob");
    EXPECT_STREQ(u.token, "tok");
    // The lookup gives 1 for a user found, 0 for none and -1 for an error. The faulty last line
    // does not spoil the search for carol; it counts as an error only when its own name is asked
    // for.
    EXPECT_EQ(vnx_user_lookup(path.c_str(), "carol", &u), 0);
    EXPECT_EQ(vnx_user_lookup(path.c_str(), "broken", &u), -1) << "a user line without hash is no user";
    EXPECT_EQ(vnx_user_lookup("/nonexistent/tpusr", "alice", &u), -1);
}

} // namespace
