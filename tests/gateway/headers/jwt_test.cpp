// JWT bearer tokens: the built-in check against the trusted identity
// providers' keys, and the mapping of a token to its platform user.  The
// keys and certificates are made by the openssl program, the tokens by
// PyJWT, so that neither side of a check is this project's own code.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_runtime.h"
#include "headers/credentials.h"
#include "headers/credmap.h"
#include "headers/native_atn.h"
#include "tool_runner.h"
#include "ulog_reader.h"
#include "vnxserver.h"

namespace {

using vesk::test::run_tool;
using vesk::test::TempDir;
using vesk::test::ToolResult;
using vesk::test::UlogCapture;

// The directory, the programs and the key pairs are made once for the suite, because generating
// keys is slow; the security level, the trusted keys and the log belong to each test.
class Jwt : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory and the openssl path must be there before make_idp, which uses both.
        dir_ = new TempDir();
        openssl_ = vesk::test::find_program("openssl");
        python_ = vesk::test::python_with("jwt");
        // An RSA and an EC identity provider, and an RSA key nobody trusts.
        make_idp("rsa", {"-newkey", "rsa:2048"});
        make_idp("ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
        make_idp("other", {"-newkey", "rsa:2048"});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        // Checked here and not in the suite's set-up, so that each test fails with the reason and
        // its body is not run.
        ASSERT_NE(openssl_, "") << "the openssl program is not installed";
        ASSERT_NE(python_, "") << "no python3 imports jwt: install the Debian package python3-jwt";
        // At level 0 the check accepts tokens unseen, so the tests need it raised.
        srv_security_level = 2;
    }
    void TearDown() override
    {
        srv_security_level = 0;
        // The loaded keys outlive the fixture. Loading a file that does not exist is meant to
        // leave none behind, and the test without keys counts on starting that way.
        auth_native_load_idp_certs(nullptr, (dir_->path() + "/none.pem").c_str());
    }

    // Makes NAME.key and a self-signed NAME.pem in the suite's directory; KEY holds the openssl
    // options that choose the key type. The private key is written without a passphrase so that
    // the token tool can read it unattended.
    static void make_idp(const std::string &name, std::vector<std::string> key)
    {
        std::vector<std::string> args{"req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=" + name};
        args.insert(args.end(), key.begin(), key.end());
        args.insert(args.end(), {"-keyout", dir_->path() + "/" + name + ".key", "-out",
                                 dir_->path() + "/" + name + ".pem"});
        ToolResult r = run_tool(openssl_, args, {}, dir_->path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static std::string pem(const std::string &name) { return vesk::test::read_file(dir_->path() + "/" + name + ".pem"); }
    // Trusts the certificates of NAMES, in this order: the number loaded.
    int trust(const std::vector<std::string> &names, const std::string &extra = "")
    {
        // All certificates go into one PEM file, and loading it replaces the keys trusted before.
        // EXTRA is appended as it stands, which lets a test add a damaged block.
        std::string text;
        for (const std::string &n : names)
            text += pem(n);
        return auth_native_load_idp_certs(nullptr, dir_->write("idp.pem", text + extra).c_str());
    }
    // Signs CLAIMS, a JSON text, with the private key of the identity provider KEY; "secret"
    // stands for a shared secret written to a file instead.
    std::string token(const std::string &alg, const std::string &key, const std::string &claims)
    {
        std::string keyfile = key == "secret" ? dir_->write("secret.txt", "a shared secret")
                                              : dir_->path() + "/" + key + ".key";
        ToolResult r = run_tool(python_, {MAKE_JWT, alg, keyfile, claims}, {}, "");
        // An ASSERT is not possible in a function that returns a value, so a failed run is
        // reported and the test goes on with whatever was printed.
        EXPECT_EQ(r.status, 0) << r.err;
        // The line end printed after the token would otherwise count as part of its signature.
        while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
            r.out.pop_back();
        return r.out;
    }
    int check(const std::string &t)
    {
        // The credential takes a writable pointer, so it gets a copy that lives until the check
        // returns.
        std::string copy = t;
        drosk_jwt_credential jwt{copy.data()};
        drosk_credential c{};
        c.kind = CRED_JWT;
        c.data = &jwt;
        return drosk_pi_auth_jwt("SVC", &c);
    }

    UlogCapture log;
    static inline TempDir *dir_ = nullptr;
    static inline std::string openssl_, python_;
};

// A point in time S seconds from now as decimal digits, ready to be put into the claims as a JSON
// number.
std::string now_plus(long s)
{
    return std::to_string((long long)time(nullptr) + s);
}

TEST_F(Jwt, ATokenIsAcceptedOnlyWhenATrustedKeyVerifiesItAndItsTimesHold)
{
    // The EC key comes first on purpose: an RSA token then has to get past a key of the wrong type
    // before it meets its own.
    ASSERT_EQ(trust({"ec", "rsa"}), 2);
    const std::string sub = "{\"sub\":\"alice\",\"exp\":" + now_plus(300) + "}";
    // The tokens are all made while the table is built, before the first check. The 300 seconds of
    // sub leave time for that, and the token that starts in 60 seconds must be checked before they
    // have passed.
    struct Case {
        const char *what;
        std::string token;
        int result;
    } cases[] = {
        {"RS256", token("RS256", "rsa", sub), JWT_OK},
        {"RS512", token("RS512", "rsa", sub), JWT_OK},
        {"ES256", token("ES256", "ec", sub), JWT_OK},
        {"an RSA token after an EC key: the next key is tried", token("RS256", "rsa", sub), JWT_OK},
        {"signed by a key nobody trusts", token("RS256", "other", sub), JWT_NOT_VERIFIED},
        {"HS256, a shared secret", token("HS256", "secret", sub), JWT_UNSUPPORTED},
        {"no algorithm", token("none", "", sub), JWT_UNSUPPORTED},
        {"expired a second ago", token("RS256", "rsa", "{\"exp\":" + now_plus(-1) + "}"), JWT_TIME},
        {"not valid for another minute", token("ES256", "ec", "{\"nbf\":" + now_plus(60) + "}"), JWT_TIME},
        {"neither exp nor nbf", token("RS256", "rsa", "{\"sub\":\"alice\"}"), JWT_OK},
        {"expiring in the year 2100", token("RS256", "rsa", "{\"exp\":4102444800}"), JWT_OK},
        {"exp as a string", token("RS256", "rsa", "{\"exp\":\"4102444800\"}"), JWT_MALFORMED},
        {"one part only", "eyJhbGciOiJSUzI1NiJ9", JWT_MALFORMED},
        {"four parts", token("RS256", "rsa", sub) + ".x", JWT_MALFORMED},
        {"a header that is no JSON", "bm90IGpzb24.e30.c2ln", JWT_MALFORMED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(c.token), c.result) << c.token;
    }
    // A changed payload no longer verifies.
    std::string t = token("RS256", "rsa", sub);
    size_t d1 = t.find('.'), d2 = t.rfind('.');
    // Takes the first token's header and the other token's payload and signature. The offset d1
    // fits both tokens because their RS256 headers are equally long.
    std::string forged = t.substr(0, d1 + 1) + token("RS256", "other", "{\"sub\":\"tpsysadm\"}").substr(d1 + 1);
    // The other signature is cut off and the first token's put in its place, dot included, so a
    // genuine signature now stands under a foreign payload.
    forged = forged.substr(0, forged.rfind('.')) + t.substr(d2);
    EXPECT_EQ(check(forged), JWT_NOT_VERIFIED);
}

TEST_F(Jwt, TheAudienceIsCheckedWhenTheGatewayHasOne)
{
    ASSERT_EQ(trust({"rsa"}), 1);
    // The variable is read at each check and not when keys are loaded: setting and removing it
    // changes the result without another trust().
    setenv("DROSK_JWT_AUDIENCE", "urn:vesk:gateway", 1);
    EXPECT_EQ(check(token("RS256", "rsa", "{\"aud\":\"urn:vesk:gateway\"}")), JWT_OK);
    // In a list of audiences one match is enough.
    EXPECT_EQ(check(token("RS256", "rsa", "{\"aud\":[\"urn:a\",\"urn:vesk:gateway\"]}")), JWT_OK);
    EXPECT_EQ(check(token("RS256", "rsa", "{\"aud\":\"urn:someone-else\"}")), JWT_BAD);
    EXPECT_EQ(check(token("RS256", "rsa", "{\"sub\":\"alice\"}")), JWT_BAD) << "no audience at all";
    // The checks above are EXPECTs, so this line is reached even when one fails and the audience
    // does not leak into other tests.
    unsetenv("DROSK_JWT_AUDIENCE");
    EXPECT_EQ(check(token("RS256", "rsa", "{\"aud\":\"urn:someone-else\"}")), JWT_OK);
}

TEST_F(Jwt, WithoutKeysNothingIsVerifiedAndAtLevelZeroNothingIsChecked)
{
    const std::string t = token("RS256", "rsa", "{\"sub\":\"alice\"}");
    EXPECT_EQ(check(t), JWT_NOT_VERIFIED) << "no key loaded";
    EXPECT_EQ(auth_native_load_idp_certs(nullptr, (dir_->path() + "/missing.pem").c_str()), -1);
    EXPECT_EQ(log.containing("Can not open trusted IDP cert file").size(), 1u);
    // The very token refused above is now accepted, although there is still no key.
    srv_security_level = 0;
    EXPECT_EQ(check(t), JWT_OK);
    // The data pointer is null. The level is still 0 here, so a missing token is refused even
    // where a present one would not be looked at.
    drosk_credential none{};
    none.kind = CRED_JWT;
    EXPECT_EQ(drosk_pi_auth_jwt("SVC", &none), JWT_BAD) << "a credential without a token";
}

TEST_F(Jwt, ACorruptCertificateBlockIsLoggedAndPassedOver)
{
    // The block has proper BEGIN and END lines, so it is found as a certificate and fails only
    // when its content is read.
    const std::string corrupt = "-----BEGIN CERTIFICATE-----\nMIIBnotacertificate\n-----END CERTIFICATE-----\n";
    // The result counts the loaded certificates only: three good ones, and the damaged one is left
    // out.
    EXPECT_EQ(trust({"rsa", "ec", "other"}, corrupt), 3);
    EXPECT_EQ(log.containing("load trusted IDP cert failed").size(), 1u);
    // The first two keys cannot verify this token, so the search has to go on to the last.
    EXPECT_EQ(check(token("RS256", "other", "{}")), JWT_OK) << "the third key is in use";
    // An empty file is a successful load of nothing, unlike a missing one, which gives -1; it also
    // drops the three keys from before, as the next check shows.
    EXPECT_EQ(trust({}), 0) << "a file without certificates trusts nobody";
    EXPECT_EQ(check(token("RS256", "other", "{}")), JWT_NOT_VERIFIED);
}

// base64url of TEXT, as a token part.
std::string part(const std::string &text)
{
    // The last two characters are those of the URL alphabet, in place of plus and slash.
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Whole groups of three bytes become four characters. Writing i + 2 on the left avoids size()
    // - 2, which would wrap around for texts shorter than two bytes.
    for (; i + 2 < text.size(); i += 3) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    // One byte left over gives two characters and two give three, without padding. For "{}" the
    // value is 0x7B7D00, whose six-bit pieces 30, 55 and 52 give "e30".
    if (text.size() - i == 1) {
        unsigned v = (unsigned char)text[i] << 16;
        out += {k[v >> 18], k[(v >> 12) & 63]};
    } else if (text.size() - i == 2) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63]};
    }
    return out;
}

// The header and signature are just "h" and "s": the mapping reads the payload alone and verifies
// nothing, which is left to the check tested above.
TEST(JwtMapping, TheLastSubClaimIsTheUserWhenItFits)
{
    UlogCapture log;
    // A null line means that the log is not checked. The two length cases set the limit from both
    // sides: 30 characters fit and 31 are refused, not shortened.
    struct Case {
        const char *what;
        std::string token;
        int result;
        const char *user;
        const char *line;
    } cases[] = {
        {"a user", "h." + part("{\"sub\":\"alice\"}") + ".s", 0, "alice", nullptr},
        {"an empty sub", "h." + part("{\"sub\":\"\"}") + ".s", -1, "", "no 'sub' Claim"},
        {"no sub", "h." + part("{\"iss\":\"idp\"}") + ".s", -1, "", "no 'sub' Claim"},
        {"a number", "h." + part("{\"sub\":42}") + ".s", -1, "", "no 'sub' Claim"},
        {"31 characters", "h." + part("{\"sub\":\"" + std::string(31, 'u') + "\"}") + ".s", -1, "",
         "'sub' is too long"},
        {"30 characters", "h." + part("{\"sub\":\"" + std::string(30, 'u') + "\"}") + ".s", 0,
         "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", nullptr},
        {"two subs, the last counts", "h." + part("{\"sub\":\"a\",\"sub\":\"b\"}") + ".s", 0, "b", nullptr},
        {"another case is another claim", "h." + part("{\"SUB\":\"root\"}") + ".s", -1, "", "no 'sub' Claim"},
        {"no second dot", "h." + part("{\"sub\":\"alice\"}"), -1, "", "JWT format is invalid"},
        {"a payload that is no JSON", "h." + part("alice") + ".s", -1, "", "JWT format is invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string t = c.token;
        drosk_jwt_credential jwt{t.data()};
        // Empty at the start of each round, so the comparison below also shows that a refused
        // token leaves no user name behind.
        char user[CREDMAP_USER_MAX + 1] = "";
        const size_t before = log.containing("Couldn't map JWT to Varnex user").size();
        EXPECT_EQ(native_credmap_jwt("SVC", &jwt, user), c.result);
        EXPECT_STREQ(user, c.user);
        if (c.line) {
            std::vector<std::string> lines = log.containing("Couldn't map JWT to Varnex user");
            // Exactly one new line is expected; the ASSERT also keeps lines.back() from being
            // called on an empty vector.
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_THAT(lines.back(), testing::HasSubstr(c.line));
        }
    }
}

} // namespace
