// The security hooks (allow and record by default, refuse by rule), the
// impersonation's sizing path, the domain security record and key, users'
// rights and numbers, and execution contexts.
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ulog_reader.h"
#include "vnx_sec.h"

namespace {

// All tests share one configuration, written once into a temporary directory and found through
// VNXCONFIG. The hooks keep their records for the whole process, so these are cleared before each
// test; the tests that count records rely on starting from none.
class Security : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new vesk::test::TempDir;
        char pw[256], alice[256];
        // The hashes are made at run time and written into the files below, so that the password
        // checks have something real to match. The length -1 stands for text that ends at its NUL.
        vnx_password_hash("sesame", -1, 1000, pw, sizeof pw);
        vnx_password_hash("wonderland", -1, 1000, alice, sizeof alice);
        dir->write("tpusr", std::string("alice hash=") + alice + " appkey=1001 rights=0x5 uid=501 gid=20\n");
        // Bob is refused SECRET, everybody is refused OTHER, and both audit hooks fail for
        // NOAUDIT. The comment line and the last line, which is no rule, must not keep the others
        // from being loaded.
        dir->write("sectest", "# denials\nauthz SECRET bob -3017\nauthz OTHER * -3018\nauditpre NOAUDIT\n"
                              "auditpost NOAUDIT\nnot a rule\n");
        // The user and rule files are named without a path and lie in the directory given as
        // APPDIR.
        cfg = dir->write("app.cfg", "APPDIR " + dir->path() + "\nSECURITY 2\nSECURITY_WORD 0x4\nUSERS tpusr\n"
                                    "SECTEST sectest\nAPPPW " + pw + "\nSECFLAGS 1\n"
                                    "DOMAINKEY salt=c2FsdHNhbHQ= iter=100 "
                                    "part=MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OQ==\n"
                                    "SERVICE SIGNED sign=Y encrypt=N\n");
        setenv("VNXCONFIG", cfg.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("VNXCONFIG");
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { vnx_sec_records_clear(); }
    static vesk::test::TempDir *dir;
    static std::string cfg;
};
vesk::test::TempDir *Security::dir;
std::string Security::cfg;

// The security block of USER as impersonation makes it.
std::string block_of(const char *user)
{
    char b1[256], b2[256];
    // Both lengths work in two directions: the room on the way in, the size used on the way out.
    // The block is returned by that size and not as a C string, since it may hold zero bytes.
    long l1 = sizeof b1, l2 = sizeof b2;
    EXPECT_EQ(_e_sec_impersonate_user(nullptr, user, nullptr, 0, nullptr, 0, b1, &l1, b2, &l2, 0), 0) << user;
    return std::string(b1, (size_t)l1);
}

TEST_F(Security, AuthorizationAllowsUnlessARuleRefuses)
{
    // only known users can be impersonated under user-level security
    std::string alice = block_of("alice");
    struct Case {
        const char *what;
        const char *service;
        std::string block;
        int want;
    } cases[] = {
        {"any service for alice", "TOUPPER", alice, 0},
        {"a service denied to bob is allowed to alice", "SECRET", alice, 0},
        {"a service refused to everyone", "OTHER", alice, VNX_SEC_REFUSED},
        {"no block: the thread's caller, who is nobody here", "TOUPPER", "", 0},
    };
    for (const Case &c : cases) {
        char *data = nullptr;
        long len = 0;
        EXPECT_EQ(_e_sec_authorize_preop(nullptr, c.block.data(), (long)c.block.size(), c.service, &data, &len, 0),
                  c.want)
            << c.what;
    }
    vnx_sec_record r[8];
    // Record 0 comes from block_of, and the four checks follow in table order. Index 1 is
    // therefore alice's first check and index 3 the refusal of OTHER; another case or another
    // impersonation shifts these numbers.
    ASSERT_EQ(vnx_sec_records_get(r, 8), 5) << "one impersonation and four checks recorded";
    EXPECT_EQ(r[1].kind, VNX_SECREC_AUTHZ_PRE);
    EXPECT_STREQ(r[1].user, "alice");
    EXPECT_STREQ(r[3].object, "OTHER");
    EXPECT_EQ(r[3].result, VNX_SEC_REFUSED);
}

TEST_F(Security, RulesAddedByATestRefuseByUserToo)
{
    ASSERT_EQ(vnx_sec_test_rule("authz PAY alice -3017"), 0);
    // An incomplete rule is reported to the caller here, while the same kind of line in the rule
    // file is passed over.
    EXPECT_EQ(vnx_sec_test_rule("authz PAY"), -1) << "a rule without user and code";
    std::string alice = block_of("alice");
    char *data = nullptr;
    long len = 0;
    EXPECT_EQ(_e_sec_authorize_preop(nullptr, alice.data(), (long)alice.size(), "PAY", &data, &len, 0), VNX_SEC_PERM);
    ASSERT_EQ(vnx_sec_test_rule("authzpost PAY * -3018"), 0);
    // The length starts above zero so that the check below proves the hook has reset it. The rule
    // for the step after the service is separate from the one before it, and its * matches alice
    // without naming her.
    len = 10;
    EXPECT_EQ(_e_sec_authorize_postop(nullptr, alice.data(), (long)alice.size(), "PAY", &data, &len, VNX_OUTCOME_OK),
              VNX_SEC_REFUSED);
    EXPECT_EQ(len, 0) << "a refused reply loses its data";
}

TEST_F(Security, AuditFailsOnlyWhereARuleSaysSo)
{
    EXPECT_EQ(_e_sec_audit_preop(nullptr, nullptr, 0, "TOUPPER", nullptr, 0, 0), 0);
    EXPECT_EQ(_e_sec_audit_preop(nullptr, nullptr, 0, "NOAUDIT", nullptr, 0, 0), -1);
    EXPECT_EQ(_e_sec_audit_postop(nullptr, 0, 22, "NOAUDIT", nullptr, 0, 3), -1);
    vnx_sec_record r[4];
    // Failed audits are recorded too, so all three calls count. The 22 handed to the last one has
    // to come back as the outcome of record 2.
    ASSERT_EQ(vnx_sec_records_get(r, 4), 3);
    EXPECT_EQ(r[2].kind, VNX_SECREC_AUDIT_POST);
    EXPECT_EQ(r[2].outcome, 22);
}

TEST_F(Security, ImpersonationReportsTheSizesItNeeds)
{
    char small1[8], small2[8];
    // A caller can ask for the sizes by trying: buffers that are too small give VNX_SEC_TOOSMALL
    // and both lengths are overwritten with what is needed. The lengths must be set again before
    // each new try, as they no longer tell the room of the old buffers.
    long l1 = sizeof small1, l2 = sizeof small2;
    EXPECT_EQ(_e_sec_impersonate_user(nullptr, "alice", nullptr, 0, nullptr, 0, small1, &l1, small2, &l2, 0),
              VNX_SEC_TOOSMALL);
    EXPECT_GT(l1, 8);
    EXPECT_GT(l2, 8);
    // With this rule the needed size is 5000, so even 4096 bytes fall short. The next buffers are
    // sized from the reported lengths, and the call then succeeds.
    ASSERT_EQ(vnx_sec_test_rule("impsize 5000"), 0);
    std::string big1(4096, '\0'), big2(4096, '\0');
    l1 = l2 = 4096;
    EXPECT_EQ(_e_sec_impersonate_user(nullptr, "alice", nullptr, 0, nullptr, 0, big1.data(), &l1, big2.data(), &l2, 0),
              VNX_SEC_TOOSMALL);
    EXPECT_EQ(l1, 5000);
    std::string ok1((size_t)l1, '\0'), ok2((size_t)l2, '\0');
    EXPECT_EQ(_e_sec_impersonate_user(nullptr, "alice", nullptr, 0, nullptr, 0, ok1.data(), &l1, ok2.data(), &l2, 0), 0);
    EXPECT_EQ(_e_sec_impersonate_user(nullptr, "mallory", nullptr, 0, nullptr, 0, ok1.data(), &l1, ok2.data(), &l2, 0),
              VNX_SEC_PERM)
        << "an unknown user under user-level security";
    // Left in place, the size rule would make block_of fail in any test that runs later, because
    // its buffers have 256 bytes.
    vnx_sec_test_clear();
}

TEST_F(Security, DomainRecordPasswordAndKey)
{
    EXPECT_EQ(vnx_security_level(), 2);
    EXPECT_EQ(vnx_domain_params_get()->security_word, 4u);
    vnx_secrec_handle *h;
    ASSERT_EQ(vnx_secrec_open(&h), 0);
    vnx_domain_secrec rec;
    // The record is read into the caller's own struct, which stays in use after the handle is
    // closed.
    ASSERT_EQ(vnx_secrec_read(h, &rec), 0);
    ASSERT_EQ(vnx_secrec_close(h), 0);
    EXPECT_EQ(rec.flags, 1u);
    EXPECT_EQ(vnx_apppw_check(rec.identity, "sesame", 6), 0);
    EXPECT_EQ(vnx_apppw_check(rec.identity, "sesam", 5), -1);
    uint8_t k1[40], k2[40];
    ASSERT_EQ(vnx_key_prepare(), 0);
    ASSERT_EQ(vnx_key_derive(&rec, k1), 0);
    ASSERT_EQ(vnx_key_derive(&rec, k2), 0);
    EXPECT_EQ(memcmp(k1, k2, 40), 0) << "the same record gives the same key";
    EXPECT_NE(memcmp(k1, rec.key_part, 40), 0) << "the key is derived, not the stored part";
    vnx_domain_secrec nokey = rec;
    // A copy is changed, so rec itself stays whole. Without a salt the derivation must fail rather
    // than produce a key from the stored part alone.
    nokey.key_salt[0] = '\0';
    EXPECT_EQ(vnx_key_derive(&nokey, k2), -1);
    // Both start at -1, a value that is neither yes nor no, so the 1 and the 0 below prove that
    // the call wrote them.
    int sign = -1, enc = -1;
    vnx_svc_security("SIGNED", &sign, &enc);
    EXPECT_EQ(sign, 1);
    EXPECT_EQ(enc, 0);
}

TEST_F(Security, UsersRightsAndNumbers)
{
    EXPECT_EQ(vnx_authz_lookup("alice"), 5);
    EXPECT_EQ(vnx_authz_lookup("nobody"), -1);
    long uid = 0, gid = 0;
    // The lookup goes by the application key from alice's line, 1001, and not by her name; a key
    // that no user has gives -1.
    ASSERT_EQ(vnx_client_ids(1001, &uid, &gid), 0);
    EXPECT_EQ(uid, 501);
    EXPECT_EQ(gid, 20);
    EXPECT_EQ(vnx_client_ids(999, &uid, &gid), -1);
    uint8_t area[VNX_SECTOKEN_MAX];
    long len = 0;
    ASSERT_EQ(vnx_authz_data_build("alice", nullptr, 1001, area, &len), 0);
    EXPECT_LE(len, (long)VNX_SECTOKEN_MAX);
}

TEST(ExecutionContext, OnlyPrintableTextOfBoundedLength)
{
    vnx_ecid e;
    // The limits are tested on both sides: 255 characters pass and 256 do not. Empty text and
    // control characters such as a newline or a tab are refused as well.
    struct Case {
        std::string text;
        int want;
    } cases[] = {{"1.2.3;kXjE", 0}, {"", -1}, {std::string(255, 'a'), 0}, {std::string(256, 'a'), -1},
                 {"line\nbreak", -1}, {"tab\there", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(vnx_ecid_from_text(c.text.c_str(), &e), c.want) << c.text.size();
    ASSERT_EQ(vnx_ecid_from_text("abc", &e), 0);
    // Three characters and the NUL fill these 4 bytes exactly. With a size of 3 the call must fail
    // instead of handing back shortened text.
    char out[4];
    EXPECT_EQ(vnx_ecid_to_text(&e, out, sizeof out), 0);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(vnx_ecid_to_text(&e, out, 3), -1);
}

} // namespace
