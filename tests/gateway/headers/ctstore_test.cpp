// The session cookie token store: the nibble spread of a token's values,
// the token codec (a token that is changed, cut or of another format is
// refused with its reason), the maximum age read from the environment,
// and the sessions themselves on a clock the test turns.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "headers/ctstore.h"
#include "tembra.h"
#include "ulog_reader.h"

namespace {

using vesk::test::UlogCapture;

// One clock for the whole process that no test sets back, so the tests only move it forward and
// reckon from wherever it stands.
time_t g_now = 1000000;
time_t fake_clock()
{
    return g_now;
}

class Store : public ::testing::Test {
protected:
    UlogCapture log;
    // Brings up an empty store in application key mode, with the maximum age MAX_AGE or, for
    // nullptr, with the variable absent. The environment has to be set before ctStoreInit, which
    // is where the settings take effect. The ASSERTs leave only this function on failure, not the
    // test that called it.
    void start(const char *max_age)
    {
        ctStoreReset();
        setenv("DROSK_APPKEY_COOKIE", "yes", 1);
        if (max_age)
            setenv("DROSK_TOK_MAX_AGE", max_age, 1);
        else
            unsetenv("DROSK_TOK_MAX_AGE");
        ASSERT_EQ(ctStoreInit(nullptr, "gw"), 0);
        ASSERT_EQ(ctGetMode(), CT_MODE_APPKEY);
    }
    void TearDown() override
    {
        // The clock, the sessions and the environment all belong to the process and would
        // otherwise reach into the next test.
        ctStoreSetClock(nullptr);
        ctStoreReset();
        unsetenv("DROSK_APPKEY_COOKIE");
        unsetenv("DROSK_TOK_MAX_AGE");
    }
};

TEST(Spread, ValuesComeBackWhateverTheRandomNibbles)
{
    for (uint32_t v : {0u, 1u, 0x00010008u, 0xFFFFFFFFu, 0x80000000u}) {
        unsigned char a[8], b[8];
        size_t n = 8;
        // One spread is told its buffer size through n and the other gets no size at all; both
        // must give the value back. The two buffers are not compared, since random nibbles could
        // happen to agree.
        ASSERT_EQ(Expansion(v, a, &n), 0);
        EXPECT_EQ(n, 8u);
        ASSERT_EQ(Expansion(v, b, nullptr), 0);
        uint32_t back = 0;
        ASSERT_EQ(Contraction(a, 8, &back), 0);
        EXPECT_EQ(back, v);
        ASSERT_EQ(Contraction(b, 8, &back), 0);
        EXPECT_EQ(back, v);
    }
    unsigned char out[8];
    // A 32-bit value has eight nibbles and each takes a byte of its own, so seven bytes are one
    // too few.
    size_t small = 7;
    EXPECT_EQ(Expansion(1, nullptr, nullptr), -1);
    EXPECT_EQ(Expansion(1, out, &small), -1);
    EXPECT_EQ(Contraction(out, 7, nullptr), -1);
}

TEST_F(Store, ATokenCarriesItsKeyAndAnyChangeIsRefused)
{
    start(nullptr);
    char *token = nullptr;
    ASSERT_EQ(ctCreateAppkey(nullptr, 0x1234, &token), 0);
    ASSERT_NE(token, nullptr);
    // The token is allocated for the caller, who releases it with free; the copy lets the test go
    // on using the text.
    const std::string t = token;
    free(token);
    EXPECT_EQ(t.size(), (size_t)CT_TOKEN_TEXT);
    int32_t key = 0;
    ASSERT_EQ(ctTokenTextToAppkey(t.c_str(), &key), 0);
    EXPECT_EQ(key, 0x1234);
    char *again = nullptr;
    ASSERT_EQ(ctCreateAppkey(nullptr, 0x1234, &again), 0);
    EXPECT_NE(t, again) << "fresh random nibbles each time";
    free(again);

    std::string changed = t;
    // Swapping between A and B changes the character whatever it was and keeps it in the base64
    // alphabet, so the text still decodes and the refusal must come from the token's content.
    changed[5] = changed[5] == 'A' ? 'B' : 'A';
    std::string last = t; // a byte outside the enciphered block
    // Character 44 opens the twelfth group of four, which decodes to the bytes from offset 33 on
    // (44 / 4 * 3).
    last[44] = last[44] == 'A' ? 'B' : 'A';
    // The first case keeps 44 characters, eleven whole groups, so it is still well-formed base64
    // and only its length is wrong.
    struct Case {
        const char *what;
        std::string token;
        int catalog;
    } cases[] = {
        {"cut short", t.substr(0, 44), 1819},
        {"not base64", std::string(46, '#') + "==", 1819},
        {"a character of the enciphered block changed", changed, 1821},
        {"a character of the plain tail changed", last, 1821},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The log runs on through the whole test, so each case is measured by the one line it
        // adds.
        const int before = log.count("DROSK_CAT", c.catalog);
        EXPECT_EQ(ctTokenTextToAppkey(c.token.c_str(), &key), -1);
        EXPECT_EQ(log.count("DROSK_CAT", c.catalog), before + 1);
    }
    // The same token after the gateway started again: another key.
    start(nullptr);
    EXPECT_EQ(ctTokenTextToAppkey(t.c_str(), &key), -1);
    // Two of the three come from the changed tokens in the table, the third from the token of the
    // earlier start.
    EXPECT_GE(log.count("DROSK_CAT", 1821), 3);
}

TEST_F(Store, TheMaximumAgeComesFromTheEnvironment)
{
    // A catalog of 0 means that the log is not looked at. An age of -1 is expected both for
    // negative or unreadable values and for those that have a message of their own.
    struct Case {
        const char *value;
        long age;
        int catalog;
    } cases[] = {
        {nullptr, -1, 1818}, {"0", -1, 1817}, {"", -1, 1817}, {"-", -1, 1817},
        {"30", 30, 0},       {"-1", -1, 0},   {"-30", -1, 0}, {"ten", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Counted before start(), because the message is written while the store initialises.
        const int before = c.catalog ? log.count("DROSK_CAT", c.catalog) : 0;
        start(c.value);
        EXPECT_EQ(ctMaxAge(), c.age);
        if (c.catalog) {
            EXPECT_EQ(log.count("DROSK_CAT", c.catalog), before + 1);
        }
    }
}

TEST_F(Store, ASessionLastsItsAgeAndKnowsOneUser)
{
    start("10");
    // Set before the first session is added, so that its time is taken from the test's clock too.
    ctStoreSetClock(fake_clock);
    char user[31];
    ASSERT_EQ(ctStoreAdd(7, "alice"), 0);
    ASSERT_EQ(ctStoreFind(7, user, sizeof user), 0);
    EXPECT_STREQ(user, "alice");
    EXPECT_EQ(ctStoreFind(8, user, sizeof user), -1);
    EXPECT_EQ(ctStoreAdd(9, ""), -1) << "a session needs a user";

    // With an age of 10, a session added at 1000000 is still found at 1000010 and gone at 1000011.
    g_now += 10;
    EXPECT_EQ(ctStoreFind(7, user, sizeof user), 0) << "valid through its last second";
    g_now += 1;
    EXPECT_EQ(ctStoreFind(7, user, sizeof user), -1);
    EXPECT_EQ(ctStoreSize(), 0u) << "an expired session is dropped when met";

    // Two users with one application key: the key names neither of them.
    ASSERT_EQ(ctStoreAdd(11, "alice"), 0);
    ASSERT_EQ(ctStoreAdd(11, "alice"), 0);
    EXPECT_EQ(ctStoreFind(11, user, sizeof user), 0) << "the same user again adds nothing";
    // The key keeps its single entry but no longer leads to a user; the size of 2 below is this
    // entry and carol's.
    ASSERT_EQ(ctStoreAdd(11, "bob"), 0);
    EXPECT_EQ(ctStoreFind(11, user, sizeof user), -1);

    // Stale sessions go at the next scan, at most once a minute.
    ASSERT_EQ(ctStoreAdd(12, "carol"), 0);
    // This scan starts the minute. 30 seconds later both sessions are past their age of 10 but
    // still counted; at 61 seconds the next scan runs and removes both.
    ctStoreScanStale();
    g_now += 30;
    EXPECT_EQ(ctStoreScanStale(), 0) << "within the minute nothing is scanned";
    EXPECT_EQ(ctStoreSize(), 2u);
    g_now += 31;
    EXPECT_EQ(ctStoreScanStale(), 2);
    EXPECT_EQ(ctStoreSize(), 0u);
}

TEST_F(Store, AnAccessManagerSessionIsFoundByItsWholeTokenOnly)
{
    start("10");
    ctStoreSetClock(fake_clock);
    // Comes after start(), which insists on application key mode.
    ctForcePexMode();
    EXPECT_EQ(ctGetMode(), CT_MODE_PEX);
    EXPECT_STREQ(cfg_cookie_get_name(), cfg_cookie_name_session()) << "the cookie's name follows the mode";
    char user[31];
    ASSERT_EQ(ctStoreAddToken("tok-1", 5, "bob"), 0);
    // The length is passed separately because a token may hold a zero byte.
    ASSERT_EQ(ctStoreAddToken("a\0b", 3, "carol"), 0);
    // The near misses are one character longer, one shorter, different only behind the zero byte,
    // and cut at the zero byte; a comparison as C strings would take the last two for carol's
    // token.
    struct Case {
        const char *token;
        long n;
        const char *user; /* nullptr: not found */
    } cases[] = {
        {"tok-1", 5, "bob"}, {"tok-1x", 6, nullptr}, {"tok-", 4, nullptr}, {"a\0b", 3, "carol"},
        {"a\0c", 3, nullptr}, {"a", 1, nullptr},    {"", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.token, (size_t)c.n));
        EXPECT_EQ(ctStoreFindToken(c.token, c.n, user, sizeof user), c.user ? 0 : -1);
        if (c.user) {
            EXPECT_STREQ(user, c.user);
        }
    }
    EXPECT_EQ(ctStoreAddToken(nullptr, 3, "dave"), -1);
    EXPECT_EQ(ctStoreAddToken("tok-2", 5, ""), -1) << "a session needs a user";
    g_now += 11;
    EXPECT_EQ(ctStoreFindToken("tok-1", 5, user, sizeof user), -1);
}

TEST_F(Store, WithoutTheSwitchTheStoreStaysOff)
{
    // start() is of no use here, as it turns the switch on. Being off is no failure: ctStoreInit
    // still returns 0.
    ctStoreReset();
    unsetenv("DROSK_APPKEY_COOKIE");
    EXPECT_EQ(ctStoreInit(nullptr, "gw"), 0);
    EXPECT_EQ(ctGetMode(), CT_MODE_OFF);
    setenv("DROSK_APPKEY_COOKIE", "no", 1);
    EXPECT_EQ(ctStoreInit(nullptr, "gw"), 0);
    EXPECT_EQ(ctGetMode(), CT_MODE_OFF);
}

} // namespace
