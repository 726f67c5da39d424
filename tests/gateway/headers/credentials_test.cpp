// The credentials of a request: the HTTP Basic credential, what the
// WS-Security header offers, the security policy, the dispatch of each
// credential kind to the authentication plug-in with the identity an
// accepted password leaves on the request, and the identity token's body.
// The platform is not involved: the cases are those decided before any
// platform call (security level 0, refusals, kinds without a plug-in).
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "droskH.h"

#include "core_fixture.h"
#include "drosk_modules.h"
#include "headers/credentials.h"
#include "headers/wspi.h"
#include "soapheader.h"
#include "tembra.h"
#include "transport/http.h"
#include "ulog_reader.h"
#include "vnxcntxt.h"
#include "vnxserver.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::new_sco;
using vesk::test::UlogCapture;

class Credentials : public ::testing::Test {
protected:
    UlogCapture log;
    CoreEngine engine;
    SCO_Holder *holder = nullptr;
    SCO *sco = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        server_use_modules(drosk_modules, drosk_module_count);
        ASSERT_EQ(server_modules_start(), 0);
        holder = new_sco();
        ASSERT_NE(holder, nullptr);
        sco = holder_get_sco(holder);
        sco->direction = SCO_DIR_INBOUND;
        ASSERT_EQ(FSM_SCO_setup(holder), 0);
    }
    void TearDown() override
    {
        // Tests raise this global level, so it goes back to 0 here. This also runs when SetUp
        // stopped at an ASSERT, hence the null checks; the SCO is cleaned before its holder is
        // released, and the modules stop last, in reverse of the start.
        srv_security_level = 0;
        if (sco)
            SCO_cleanup(sco);
        if (holder)
            SCO_holder_release(holder);
        server_modules_stop();
    }
    // What the HTTP module leaves of an Authorization header: the user and
    // password in the engine, the password's length in the HTTP message.
    void basic(const char *user, const std::string &password)
    {
        // Both strings live in the memory of the SCO's soap context, so the tests never free them.
        // The password is copied by length because soap_strdup would stop at the first NUL, and an
        // empty one is stored as no password.
        sco->soap->userid = user ? soap_strdup(sco->soap, user) : nullptr;
        auto *p = static_cast<char *>(soap_malloc(sco->soap, password.size() + 1));
        memcpy(p, password.c_str(), password.size() + 1);
        sco->soap->passwd = password.empty() ? nullptr : p;
        // The length travels apart from the bytes: for the password with a NUL it is 7, while
        // strlen would give 2.
        http_message_of(holder)->password_length = (int32_t)password.size();
    }
    // The credential borrows its strings instead of copying them, so it must not be passed to
    // drosk_free_credentials, which releases what a credential holds. Fields not set here are
    // zero.
    drosk_credential password_credential(const char *user, const char *password)
    {
        drosk_credential c{};
        c.kind = CRED_PASSWORD_TEXT;
        c.user = const_cast<char *>(user);
        c.password = const_cast<char *>(password);
        c.password_length = password ? strlen(password) : 0;
        return c;
    }
    _wsse__Security *security_block()
    {
        SOAP_ENV__Header *h = drosk_soap_header(sco->soap);
        _wsse__Security *b = soap_new__wsse__Security(sco->soap);
        drosk_wsse_append_security(h, b);
        return b;
    }
};

TEST_F(Credentials, TheHttpBasicCredentialIsTheRequestsUserAndPassword)
{
    drosk_credential *list = nullptr;
    const std::string with_nul("se\0cret", 7);
    basic("alice", with_nul);
    ASSERT_EQ(drosk_get_http_credentials(holder, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->kind, CRED_PASSWORD_TEXT);
    EXPECT_STREQ(list->user, "alice");
    EXPECT_EQ(std::string(list->password, list->password_length), with_nul) << "the whole password, by its length";
    EXPECT_EQ(list->password[list->password_length], '\0');
    drosk_free_credentials(list, 1);

    // Without a user: nothing to present where the platform checks
    // passwords, the anonymous caller where it checks nothing.
    basic(nullptr, "");
    srv_security_level = 1;
    EXPECT_EQ(drosk_get_http_credentials(holder, &list), -1);
    // The variable still held the freed credential before this call, so null here shows that a
    // refusal clears the output.
    EXPECT_EQ(list, nullptr);
    srv_security_level = 0;
    ASSERT_EQ(drosk_get_http_credentials(holder, &list), 0);
    EXPECT_STREQ(list->user, "");
    EXPECT_EQ(list->password_length, 0u);
    drosk_free_credentials(list, 1);
    EXPECT_EQ(drosk_get_http_credentials(holder, nullptr), -1);
}

// A credential kept in shared storage would hand one caller's identity to the next. The test
// dirties one credential, takes a second while the first is still out, frees both and then looks
// at a third.
TEST_F(Credentials, EveryRequestWithoutAUserGetsAFreshEmptyCredential)
{
    basic(nullptr, "");
    srv_security_level = 0;
    drosk_credential *first = nullptr, *second = nullptr;
    ASSERT_EQ(drosk_get_http_credentials(holder, &first), 0);
    // What a password check leaves in it: an identity, a user of its own.
    first->identity_kind = 2;
    first->appkey = 7;
    first->identity = malloc(16);
    first->identity_length = 16;
    first->user = WS_strdup("mapped");
    ASSERT_EQ(drosk_get_http_credentials(holder, &second), 0) << "a second one while the first is out";
    ASSERT_NE(second, first);
    EXPECT_STREQ(second->user, "");
    drosk_free_credentials(second, 1);
    drosk_free_credentials(first, 1);

    ASSERT_EQ(drosk_get_http_credentials(holder, &first), 0);
    EXPECT_EQ(first->kind, CRED_PASSWORD_TEXT);
    EXPECT_STREQ(first->user, "");
    EXPECT_STREQ(first->password, "");
    EXPECT_EQ(first->password_length, 0u);
    EXPECT_EQ(first->identity, nullptr) << "nothing of the last request's check";
    EXPECT_EQ(first->identity_kind, 0);
    EXPECT_EQ(first->appkey, 0);
    drosk_free_credentials(first, 1);
}

// Each refused row fails for a reason found without the platform: a missing user, a missing
// password or an unknown level. On success the name is kept with the request; on refusal it must
// stay empty, so that nobody appears as a user who was not accepted.
TEST_F(Credentials, APasswordIsCheckedByTheSecurityLevelAndItsUserKept)
{
    struct Case {
        const char *what;
        int level;
        const char *user;
        const char *password;
        int accepted;
    } cases[] = {
        {"level 0 checks nothing", 0, "alice", "anything", 1},
        {"level 0 takes the anonymous caller", 0, "", "", 1},
        {"level 1 needs a password", 1, "alice", "", 0},
        {"level 2 needs a user", 2, "", "secret", 0},
        {"level 2 needs a password", 2, "alice", "", 0},
        {"an unknown level checks nothing and lets nothing in", 7, "alice", "secret", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One SCO serves each row, so a name left by the row before has to go first.
        sco->user_name[0] = '\0';
        srv_security_level = c.level;
        drosk_credential cred = password_credential(c.user, c.password);
        EXPECT_EQ(drosk_authenticate(holder, &cred, 1) == 0, c.accepted == 1);
        EXPECT_EQ(std::string(sco->user_name), c.accepted && *c.user ? c.user : "");
        EXPECT_EQ(sco->user_identified, 0) << "no platform identity came back";
    }
}

// A plug-in bound before the built-in that answers with an identity.
int g_identity_kind = 0;
// Takes the place of the password check and accepts whoever asks. The test chooses through
// g_identity_kind whether the answer carries an appkey or a token, which drosk_authenticate stores
// in different fields of the SCO.
int identity_plugin(const char *, drosk_credential *c)
{
    c->identity_kind = g_identity_kind;
    if (g_identity_kind == CRED_IDENTITY_APPKEY) {
        c->appkey = 77;
    } else {
        // A first byte of 0 means a header of two bytes, so the body is TOK and its final NUL.
        static const char token[] = {0, 6, 'T', 'O', 'K', '\0'};
        // drosk_authenticate gives the identity back after use, so each call hands out a heap
        // copy, not the static array.
        c->identity = malloc(sizeof token);
        memcpy(c->identity, token, sizeof token);
        c->identity_length = sizeof token;
    }
    return 0;
}

TEST_F(Credentials, TheIdentityAnAcceptedPasswordGivesIsTheRequests)
{
    ws_pi_impl *impl = ws_pi_find_implementation(ws_pi_find_interface(P_AUTHEN), nullptr);
    ASSERT_NE(impl, nullptr);
    impl->ops[0] = reinterpret_cast<void *>(&identity_plugin);

    g_identity_kind = CRED_IDENTITY_APPKEY;
    // A name the request cannot hold whole is refused: its first 30
    // characters could name another user.
    drosk_credential cred = password_credential("a-rather-long-user-name-of-40-characters", "pw");
    EXPECT_EQ(drosk_authenticate(holder, &cred, 1), -1);
    EXPECT_EQ(std::string(sco->user_name), "");
    cred = password_credential("a-user-name-of-30-characters!!", "pw");
    ASSERT_EQ(drosk_authenticate(holder, &cred, 1), 0);
    EXPECT_EQ(std::string(sco->user_name), "a-user-name-of-30-characters!!") << "30 characters fit";
    EXPECT_EQ(sco->rights, 77);
    EXPECT_EQ(sco->user_identified, 1);

    g_identity_kind = CRED_IDENTITY_TOKEN;
    cred = password_credential("bob", "pw");
    ASSERT_EQ(drosk_authenticate(holder, &cred, 1), 0);
    EXPECT_EQ(sco->token_kind, CRED_IDENTITY_TOKEN);
    auto *token = static_cast<const sco_token *>(sco->token);
    ASSERT_NE(token, nullptr);
    // The 6-byte token loses its 2-byte header and its last byte, which leaves 3.
    EXPECT_EQ(std::string(token->data, (size_t)token->length), "TOK") << "the body without its last byte";
    // The credential is a local the test never frees, so a token left in it would leak.
    EXPECT_EQ(cred.identity, nullptr) << "the plug-in's token is given back";
}

// A SAML credential without a signature stops the request, while an unknown kind is only logged
// and skipped. The later sections go further: an empty operation table, a list with a refused
// entry, and no plug-in interface at all.
TEST_F(Credentials, KindsWithoutAnImplementationAreRefused)
{
    struct Case {
        const char *what;
        int kind;
        int result_ok;
        const char *logged;
    } cases[] = {
        {"a SAML assertion no signature covers", CRED_SAML, 0, "DROSK_CAT:1225"},
        {"a kind nobody authenticates is passed over", 9, 1, "DROSK_CAT:1225"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        drosk_credential cred{};
        cred.kind = c.kind;
        EXPECT_EQ(drosk_authenticate(holder, &cred, 1) == 0, c.result_ok == 1);
        EXPECT_FALSE(log.containing(c.logged).empty());
    }
    // The built-in checks digests; implementations that all leave them out
    // refuse them.
    ws_pi_impl *impl = ws_pi_find_implementation(ws_pi_find_interface(P_AUTHEN), nullptr);
    ASSERT_NE(impl, nullptr);
    char *name = impl->name;
    impl->name = const_cast<char *>("OTHER");
    // The empty table is local to the test, so nothing between the swap and the restoring may
    // return early; with an ASSERT there, the implementation could be left with a pointer into a
    // dead stack frame.
    void *ops[4] = {};
    void **own = impl->ops;
    impl->ops = ops;
    drosk_credential digest{};
    digest.kind = CRED_PASSWORD_DIGEST;
    EXPECT_EQ(drosk_authenticate(holder, &digest, 1), -1);
    EXPECT_EQ(log.count("DROSK_CAT", 1223), 1);
    impl->name = name;
    impl->ops = own;
    // The first refusal ends the list.
    drosk_credential list[2] = {password_credential("alice", "x"), {}};
    list[1].kind = CRED_X509;
    EXPECT_NE(drosk_authenticate(holder, list, 2), 0);
    // A count without a list is an error; a list with a count of 0 has nothing to refuse and
    // succeeds.
    EXPECT_EQ(drosk_authenticate(holder, nullptr, 1), -1);
    EXPECT_EQ(drosk_authenticate(holder, list, 0), 0);
    // This takes the plug-in interface away, so it comes last: impl and its fields must not be
    // used after it.
    ws_pi_cleanup();
    EXPECT_EQ(drosk_authenticate(holder, list, 1), -1) << "no plug-in interface, no authentication";
    EXPECT_EQ(log.count("DROSK_CAT", 1220), 1);
}

// An xsd:dateTime OFFSET seconds from now.
std::string at(long offset)
{
    // gmtime matches the Z in the format; local time would shift the stamp by the zone's offset.
    // The text needs 20 characters and its NUL.
    time_t t = time(nullptr) + offset;
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    return text;
}

const char kDigest[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";

// What the first Security block offers, as credentials in their order and
// found-flags, or the refusal and where it was made (catalog 1203).
TEST_F(Credentials, TheSecurityHeaderGivesItsTokensOrTheReasonItCannotBeUsed)
{
    // The helpers capture this variable by reference, so it may be null here: the loop sets it
    // before any of them runs.
    struct soap *soap = nullptr;
    // The copy is needed because the string at() returns is gone at the end of the statement.
    auto text = [&](const char *t) { return soap_strdup(soap, t); };
    auto timestamp = [&](_wsse__Security *b, long created, long expires) {
        b->wsu__Timestamp = soap_new__wsu__Timestamp(soap);
        b->wsu__Timestamp->Created = text(at(created).c_str());
        b->wsu__Timestamp->Expires = text(at(expires).c_str());
    };
    auto token = [&](_wsse__Security *b, const char *user, const char *password, const char *type) {
        b->UsernameToken = soap_new__wsse__UsernameToken(soap);
        b->UsernameToken->Username = text(user);
        if (password) {
            b->UsernameToken->Password = soap_new__wsse__Password(soap);
            b->UsernameToken->Password->__item = text(password);
            b->UsernameToken->Password->Type = type ? text(type) : nullptr;
        }
    };
    // Needs a token made first, since it writes into the block's UsernameToken. LONG_MIN leaves
    // the creation time out; 0 could not serve, being a valid offset that means now.
    auto nonce = [&](_wsse__Security *b, const char *value, long created) {
        b->UsernameToken->Nonce = soap_new_wsse__EncodedString(soap);
        b->UsernameToken->Nonce->__item = text(value);
        if (created != LONG_MIN)
            b->UsernameToken->wsu__Created = text(at(created).c_str());
    };
    // A result of 0 may come with no credentials at all; -2 rejects the header itself and -3 a
    // contradiction with HTTP Basic. The timestamp rows bracket the clock skew: 60 seconds past
    // expiry passes, 600 does not.
    struct Case {
        const char *what;
        std::function<void(_wsse__Security *)> make;
        const char *basic_user;         // HTTP Basic alongside, or NULL
        int result;
        std::vector<int> kinds;
        int found;
        int at;                         // catalog 1203 location, 0: none logged
    } cases[] = {
        {"a fresh timestamp is no credential", [&](_wsse__Security *b) { timestamp(b, -10, 290); }, nullptr, 0, {}, 0, 0},
        {"an expired timestamp", [&](_wsse__Security *b) { timestamp(b, -900, -600); }, nullptr, -2, {}, 0, 62},
        {"a timestamp just past its expiry is within the clock skew",
         [&](_wsse__Security *b) { timestamp(b, -400, -60); }, nullptr, 0, {}, 0, 0},
        {"a timestamp created in the future", [&](_wsse__Security *b) { timestamp(b, 900, 1200); }, nullptr, -2, {},
         0, 64},
        {"a timestamp that is no time",
         [&](_wsse__Security *b) {
             timestamp(b, 0, 60);
             b->wsu__Timestamp->Expires = text("soon");
         },
         nullptr, -2, {}, 0, 60},
        {"a username token without a password", [&](_wsse__Security *b) { token(b, "alice", nullptr, nullptr); },
         nullptr, 0, {}, 0, 0},
        {"a text password", [&](_wsse__Security *b) { token(b, "alice", "secret", nullptr); }, nullptr, 0,
         {CRED_PASSWORD_TEXT}, CRED_FOUND_TEXT, 0},
        {"a text password that is the HTTP Basic one",
         [&](_wsse__Security *b) { token(b, "alice", "secret", nullptr); }, "alice", 0, {CRED_PASSWORD_TEXT},
         CRED_FOUND_TEXT, 0},
        {"a user other than the HTTP Basic one", [&](_wsse__Security *b) { token(b, "bob", "secret", nullptr); },
         "alice", -3, {}, 0, 120},
        {"a password other than the HTTP Basic one",
         [&](_wsse__Security *b) { token(b, "alice", "secreT", nullptr); }, "alice", -3, {}, 0, 125},
        {"a digest without its creation time is no credential",
         [&](_wsse__Security *b) {
             token(b, "alice", "ZGlnZXN0", kDigest);
             nonce(b, "bm9uY2Ux", LONG_MIN);
         },
         nullptr, 0, {}, 0, 0},
        {"a digest with nonce and creation time",
         [&](_wsse__Security *b) {
             token(b, "alice", "ZGlnZXN0", kDigest);
             // This nonce is remembered for alice, and the next two rows depend on it, so the
             // three must stay in this order. Changing the creation time by a second does not make
             // a nonce new, but another user does.
             nonce(b, "bm9uY2Uy", -5);
         },
         nullptr, 0, {CRED_PASSWORD_DIGEST}, CRED_FOUND_DIGEST, 0},
        {"the same nonce again is a replay",
         [&](_wsse__Security *b) {
             token(b, "alice", "ZGlnZXN0", kDigest);
             nonce(b, "bm9uY2Uy", -4);
         },
         nullptr, -2, {}, 0, 130},
        {"the same nonce of another user is not",
         [&](_wsse__Security *b) {
             token(b, "bob", "ZGlnZXN0", kDigest);
             nonce(b, "bm9uY2Uy", -4);
         },
         nullptr, 0, {CRED_PASSWORD_DIGEST}, CRED_FOUND_DIGEST, 0},
        {"a token created long ago",
         [&](_wsse__Security *b) {
             token(b, "alice", "ZGlnZXN0", kDigest);
             nonce(b, "bm9uY2Uz", -3600);
         },
         nullptr, -2, {}, 0, 135},
        {"a text password with a nonce but no creation time cannot age out",
         [&](_wsse__Security *b) {
             // Compare the digest row without a creation time: there the token is passed over,
             // here the whole header is refused. A nonce has to be remembered until its token is
             // too old, and without a creation time that moment never comes.
             token(b, "alice", "secret", nullptr);
             nonce(b, "bm9uY2U0", LONG_MIN);
         },
         nullptr, -2, {}, 0, 135},
        {"an assertion no signature covers",
         [&](_wsse__Security *b) {
             token(b, "alice", "secret", nullptr);
             b->saml2__Assertion = soap_new_xsd__anyType(soap);
         },
         nullptr, 0, {CRED_PASSWORD_TEXT, CRED_SAML}, CRED_FOUND_TEXT | CRED_FOUND_SAML, 0},
        {"an X.509 token of a message not kept as it arrived",
         [&](_wsse__Security *b) {
             token(b, "alice", "secret", nullptr);
             b->BinarySecurityToken = soap_new__wsse__BinarySecurityToken(soap);
         },
         nullptr, -2, {}, 0, 201},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        soap = sco->soap;
        // The first Security block is the one read, so a leftover from the previous row would hide
        // the new one.
        wsse_delete_security(soap);
        basic(c.basic_user, c.basic_user ? "secret" : "");
        c.make(security_block());
        // The log is not emptied between rows, so each row compares with the count it started from
        // and looks at the newest message.
        const int logged = log.count("DROSK_CAT", 1203);
        drosk_credential *list = nullptr;
        int count = -1, found = -1;
        EXPECT_EQ(drosk_get_wss_credentials(holder, &list, &count, &found), c.result);
        std::vector<int> kinds;
        for (int i = 0; list && i < count; i++)
            kinds.push_back(list[i].kind);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(log.count("DROSK_CAT", 1203), logged + (c.at ? 1 : 0));
        if (c.at) {
            std::vector<std::string> m = log.messages("DROSK_CAT", 1203);
            ASSERT_FALSE(m.empty());
            EXPECT_NE(m.back().find("(code " + std::to_string(c.at) + ")"), std::string::npos) << m.back();
        }
        if (!kinds.empty() && kinds[0] == CRED_PASSWORD_TEXT) {
            EXPECT_STREQ(list[0].user, "alice");
            EXPECT_EQ(std::string(list[0].password, list[0].password_length), "secret");
        }
        if (!kinds.empty() && kinds[0] == CRED_PASSWORD_DIGEST) {
            auto *d = static_cast<const drosk_digest_credential *>(list[0].data);
            EXPECT_STREQ(d->digest, "ZGlnZXN0");
            // The length is that of the base64 text: its 8 characters stand for only 6 bytes.
            EXPECT_EQ(d->nonce_length, 8);
        }
        drosk_free_credentials(list, count);
    }
    wsse_delete_security(sco->soap);
    drosk_credential *list = nullptr;
    int count = -1, found = -1;
    EXPECT_EQ(drosk_get_wss_credentials(holder, &list, &count, &found), 0) << "no header";
    EXPECT_EQ(count, 0);
}

TEST_F(Credentials, ThePolicyOfAnOperationWithoutAssertionsNeedsNothing)
{
    EXPECT_EQ(drosk_check_security_policy(holder, 0), 0) << "no operation, no policy";
    cfg_operation op{};
    op.name = "OP";
    sco->service_def = &op;
    // Without a configuration the policy cannot be looked at: not met.
    EXPECT_EQ(drosk_check_security_policy(holder, 0), -1);
    // The operation is local to the test and the SCO lives until TearDown, so the pointer must not
    // stay behind.
    sco->service_def = nullptr;
}

// The header length depends on bits of the first byte. In the second row 2 + 3 = 5. Forty bytes of
// 5 have bits 0 and 2 set and a second byte of 5, so 2 + 32 + 5 = 39 and one byte of body remains.
// 0xF0 read as a signed char is -16, and 2 - 16 = -14 would point before the token.
TEST(IdentityToken, TheBodyFollowsAHeaderTheFirstByteDescribes)
{
    struct Case {
        const char *what;
        std::vector<unsigned char> token;
        long header; // -1: no body
    } cases[] = {
        {"first byte 0: two bytes", {0, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 2},
        {"bit 0: two and the second byte", {1, 3, 'x', 'x', 'x', 'b', 'o', 'd', 'y'}, 5},
        {"bits 0 and 2: two, 32 and the second byte", std::vector<unsigned char>(40, 5), 39},
        {"other first bytes: 34", std::vector<unsigned char>(40, 8), 34},
        {"a header longer than the token", {1, 100, 'a'}, -1},
        {"a negative length that would point before the token", {1, 0xF0, 'a', 'b'}, -1},
        {"too short for any header", {0}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long n = -1;
        const char *data = reinterpret_cast<const char *>(c.token.data());
        const char *body = identity_token_body(data, (long)c.token.size(), &n);
        if (c.header < 0) {
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(n, 0);
            continue;
        }
        // The body is a pointer into the token, not a copy, so it lasts only as long as the token
        // does.
        EXPECT_EQ(body, data + c.header);
        EXPECT_EQ(n, (long)c.token.size() - c.header);
    }
    EXPECT_EQ(identity_token_body(nullptr, 10, nullptr), nullptr);
}

TEST(CredentialList, FreeingTakesNullAndWipesWhatItHolds)
{
    drosk_free_credentials(nullptr, 3);
    auto *list = static_cast<drosk_credential *>(WS_malloc_any(sizeof(drosk_credential)));
    // The memory is not taken as zeroed, and freeing follows the pointers in it, so those not
    // filled below must be null.
    memset(static_cast<void *>(list), 0, sizeof *list);
    list->user = WS_strdup("u");
    list->password = WS_strdup("p");
    list->password_length = 1;
    // The identity is allocated with malloc, as the plug-in above does, while the user and
    // password come from WS_strdup. Keep that pairing: another allocator may not match how the
    // list is freed.
    list->identity = malloc(8);
    list->identity_length = 8;
    drosk_free_credentials(list, 1); // under the sanitizers: nothing leaks
}

} // namespace
