// The reliable-messaging module's own rules: the ageing of sequences by the
// clean-up round, the back-off of retransmissions, the WSRMDBG switch and
// its trace lines, the hooks' quota values, the EXTERNALPORT rewrite of an
// advertised address and the escaping of identifiers in fault details.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "headers/wsrm.h"
#include "headers/wsrm_clean.h"
#include "headers/wsrm_send.h"
#include "headers/wsrm_table.h"
#include "vnxserver.h"

namespace {

// Ages sequences without waiting: add() sets the last activity back in time, and each test calls
// the clean-up round itself, with no clean-up thread running beside it.
class WsrmAgeing : public ::testing::Test {
protected:
    wsrm_policy idle_1s{};
    // An inactivity time-out of 0 means none, so under this policy a sequence can idle for any
    // length of time.
    wsrm_policy forever{};
    int64_t now = 0;
    int64_t bt = 0;

    void SetUp() override
    {
        ASSERT_EQ(_wsrm_table_init(), 0);
        wsrm_table.enabled = 1;
        idle_1s.inactivity_ms = 1000;
        ws_time t;
        ws_time_now(&t);
        // Whole seconds, the unit of the expiry and deletion times that the tests derive from it.
        now = t.sec;
        bt = blocktime_seconds();
    }
    void TearDown() override { _wsrm_destroyallseq(); }

    // Puts an active sequence into the table, which TearDown empties. The identifier is set before
    // the insertion because the table files the sequence under it. The policy is kept as a
    // pointer, so it must outlive the sequence; the fixture's own members do.
    wsrm_sequence *add(const char *id, const wsrm_policy *p, int64_t idle_for_s)
    {
        wsrm_sequence *s = _wsrm_newseq();
        _wsrm_copy_id(s->id, id);
        s->policy = p;
        s->state.store(WSRM_ACTIVE);
        ws_time_now(&s->last_activity);
        // An idle time of 5 s is 5000 ms, past the 1000 ms of idle_1s.
        s->last_activity.sec -= idle_for_s;
        // An EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(_wsrm_insseq(s), 0);
        return s;
    }
};

TEST_F(WsrmAgeing, ActiveSequencesTimeOutOrExpireByTheirPolicy)
{
    struct Case {
        const char *what;
        const wsrm_policy *policy;
        int64_t idle_s;
        int64_t expiry_from_now; // 0: none
        int expected;
    };
    const Case cases[] = {
        {"idle longer than its time-out", &idle_1s, 5, 0, WSRM_TIMEOUT},
        {"idle shorter than its time-out", &idle_1s, 0, 0, WSRM_ACTIVE},
        {"no time-out, idle for an hour", &forever, 3600, 0, WSRM_ACTIVE},
        {"past its expiry", &forever, 0, -10, WSRM_EXPIRED},
        {"before its expiry", &forever, 0, 600, WSRM_ACTIVE},
        {"both: the time-out is tested first", &idle_1s, 5, -10, WSRM_TIMEOUT},
    };
    int k = 0;
    // The sequences of earlier cases stay in the table while later rounds run, so each case needs
    // an identifier of its own and checks its state straight after its own round.
    for (const Case &c : cases) {
        std::string id = "urn:age:" + std::to_string(k++);
        wsrm_sequence *s = add(id.c_str(), c.policy, c.idle_s);
        // The expiry is an absolute time: 600 becomes now + 600, and 0 must stay 0 to mean that
        // there is none.
        s->expiry = c.expiry_from_now ? now + c.expiry_from_now : 0;
        ASSERT_EQ(_wsrm_cleanup_round(), 0);
        EXPECT_EQ(s->state.load(), c.expected) << c.what;
        if (c.expected != WSRM_ACTIVE) {
            // At least, not exactly: the round reads the clock itself, which may have moved on
            // since SetUp took now.
            EXPECT_GE(s->deletion, now + 6 * bt) << c.what;
        }
    }
}

TEST_F(WsrmAgeing, AnEndedSequenceGoesOnlyOnceNoSCOCarriesItAndItsPartnerIsWaitCleanToo)
{
    wsrm_sequence *in = add("urn:in", &forever, 0);
    wsrm_sequence *out = add("urn:out", &forever, 0);
    in->paired = out;
    out->paired = in;
    // Ended 10 block times ago, so its deletion time, 6 block times after the end, passed 4 block
    // times ago. The round still moves it one stage on and does not remove it.
    ASSERT_EQ(_wsrm_setseqstate(in, WSRM_TERMINATED, now - 10 * bt), 0);
    ASSERT_EQ(_wsrm_cleanup_round(), 0);
    EXPECT_EQ(in->state.load(), WSRM_WAITCLEAN) << "past its deletion time";
    EXPECT_EQ(_wsrm_findseq("urn:in"), nullptr);
    EXPECT_EQ(_wsrm_count(), 2) << "its partner is still Active";

    ASSERT_EQ(_wsrm_setseqstate(out, WSRM_TERMINATED, now - 10 * bt), 0);
    // Set by hand in place of a real carrier; it holds back the removal of the outbound sequence
    // but not its change to Wait Clean.
    out->refs = 1; // a reply's SCO still carries one of its messages
    ASSERT_EQ(_wsrm_cleanup_round(), 0);
    // One round may visit the inbound sequence before its partner has changed state. The second
    // makes the result independent of the order of the visits.
    ASSERT_EQ(_wsrm_cleanup_round(), 0);
    EXPECT_EQ(_wsrm_count(), 1) << "the inbound one goes once its partner is Wait Clean";
    // Removing a sequence clears its partner's link, which would otherwise point at freed memory.
    EXPECT_EQ(out->paired, nullptr);
    out->refs = 0;
    ASSERT_EQ(_wsrm_cleanup_round(), 0);
    EXPECT_EQ(_wsrm_count(), 0);
}

TEST_F(WsrmAgeing, AnEndedSequenceBecomesWaitCleanThreeBlockTimesBeforeItsDeletion)
{
    wsrm_sequence *s = add("urn:soon", &forever, 0);
    // Ended just now: deletion in 6 block times, Wait Clean from 3.
    ASSERT_EQ(_wsrm_setseqstate(s, WSRM_TERMINATED, now), 0);
    ASSERT_EQ(_wsrm_cleanup_round(), 0);
    EXPECT_EQ(s->state.load(), WSRM_TERMINATED);
    EXPECT_EQ(_wsrm_findseq("urn:soon"), s) << "still found, to answer SequenceTerminated";
    // Setting the state again moves the end back: deletion is now 2 block times ahead, and Wait
    // Clean was due 1 block time ago.
    ASSERT_EQ(_wsrm_setseqstate(s, WSRM_TERMINATED, now - 4 * bt), 0);
    ASSERT_EQ(_wsrm_cleanup_round(), 0);
    EXPECT_EQ(s->state.load(), WSRM_WAITCLEAN);
    EXPECT_EQ(_wsrm_count(), 1) << "not before its deletion time";
}

TEST(WsrmBackoff, WaitsStayWithinTheirBoundsAndTheShiftWrapsAt32)
{
    // A fixed seed makes the random waits the same on each run.
    _wsrm_seed(12345);
    EXPECT_EQ(_wsrm_backoff(3000, 0), 3000) << "the first transmission waits the base interval";
    EXPECT_EQ(_wsrm_backoff(3000, 1), 0) << "modulo 1: the first retransmission is due at once";
    EXPECT_EQ(_wsrm_backoff(3000, 32), 0) << "2 shifted by 31 is 0 in 32 bits: the modulus is all ones";
    EXPECT_EQ(_wsrm_backoff(3000, 33), 0) << "from 33 on the values of 1, 2, ... come round again";
    for (int n = 2; n <= 5; n++) {
        // The modulus for n is 2 to the power n, less 1, and the largest remainder is one less
        // again. For n = 2 the factors are 0 to 2 and the longest wait is 6000 ms; for n = 5 it is
        // 90000 ms.
        const int32_t top = 3000 * ((1 << n) - 2);
        for (int i = 0; i < 200; i++) {
            int32_t w = _wsrm_backoff(3000, n);
            ASSERT_GE(w, 0) << "n " << n;
            ASSERT_LE(w, top) << "n " << n;
            ASSERT_EQ(w % 3000, 0) << "n " << n;
        }
    }
}

TEST(WsrmTrace, TheLevelIsReadFromDigitsOnly)
{
    struct Case {
        const char *value; // nullptr: unset
        int level;
    };
    const Case cases[] = {{"15", 15}, {"15x", 0}, {"-1", 0}, {"", 0}, {nullptr, 0}, {"0", 0}};
    // A value with anything but digits counts as 0 as a whole: "15x" does not give 15, as atoi
    // would.
    for (const Case &c : cases) {
        if (c.value)
            setenv("WSRMDBG", c.value, 1);
        else
            unsetenv("WSRMDBG");
        wsrm_debug_init();
        EXPECT_EQ(wsrm_debug_level(), c.level) << (c.value ? c.value : "unset");
    }
    // Reads the variable once more after clearing it, so that later tests run at level 0.
    unsetenv("WSRMDBG");
    wsrm_debug_init();
}

TEST(WsrmTrace, LinesAreIndentedByTheDepthThatEntryAndExitLinesChange)
{
    // The depth is kept between calls, so lines composed earlier would shift the expected indents.
    wsrm_debug_reset();
    struct Step {
        const char *line;
        const char *composed;
    };
    // The steps build on each other. An entry line is written at the old depth and then deepens
    // it; an exit line lowers the depth first, so that its brace stands under the matching one.
    // The depth stops at 0: "<too far" changes nothing, and "after" is indented like "plain". A
    // final newline is dropped.
    const Step steps[] = {
        {"plain\n", "WSRMDBG:  plain"},
        {">enter", "WSRMDBG:{enter"},
        {"inside", "WSRMDBG:    inside"},
        {">deeper", "WSRMDBG:  {deeper"},
        {"<leave", "WSRMDBG:  }leave"},
        {"<leave", "WSRMDBG:}leave"},
        {"<too far", "WSRMDBG:}too far"},
        {"after", "WSRMDBG:  after"},
    };
    char out[600];
    for (const Step &s : steps) {
        wsrm_debug_compose(out, sizeof out, s.line);
        EXPECT_STREQ(out, s.composed) << s.line;
    }
}

TEST(WsrmHooks, QuotaValuesAreAQuotaAColonAndNumbers)
{
    struct Case {
        const char *value;
        int count;
        int64_t quota;
        int64_t first;
    };
    // The result is the number of entries after the colon: "2:1,3" gives 2 and "5:" gives 0. A
    // missing colon or anything that is not a number gives -1.
    const Case cases[] = {
        {"2:1,3", 2, 2, 1}, {"5:", 0, 5, 0}, {"1:7", 1, 1, 7}, {"2", -1, 0, 0}, {"x:1", -1, 0, 0}, {"2:1,y", -1, 0, 0},
    };
    for (const Case &c : cases) {
        // Zeroed, so that "5:", which stores no entry, can be compared with a first entry of 0.
        int64_t quota = 0, entries[8] = {0};
        EXPECT_EQ(_wsrm_parse_quota(c.value, &quota, entries, 8), c.count) << c.value;
        // After a refusal the two outputs are not compared, so callers should not rely on them.
        if (c.count >= 0) {
            EXPECT_EQ(quota, c.quota) << c.value;
            EXPECT_EQ(entries[0], c.first) << c.value;
        }
    }
    EXPECT_NE(strstr(wsrm_lost_address, ".invalid:8888/wrong"), nullptr) << "a host that can never resolve";
}

TEST(WsrmAddress, ExternalPortReplacesOnlyAnExplicitPort)
{
    struct Case {
        const char *port;
        const char *address;
        const char *expected; // "": unchanged
    };
    // An empty result tells the caller to keep the address. That is the outcome when the address
    // names no port, and when the variable is 0, 65535 or not a plain number. The scheme, host and
    // path stay as they are.
    const Case cases[] = {
        {"8443", "http://h:8080/p", "http://h:8443/p"},
        {"8443", "http://other:9/x/y", "http://other:8443/x/y"},
        {"8443", "http://h/p", ""},
        {"0", "http://h:8080/p", ""},
        {"65535", "http://h:8080/p", ""},
        {"84a3", "http://h:8080/p", ""},
        {"1", "https://h:8080/", "https://h:1/"},
    };
    for (const Case &c : cases) {
        setenv("EXTERNALPORT", c.port, 1);
        EXPECT_EQ(_wsrm_external_address(c.address), c.expected) << c.port << " " << c.address;
    }
    unsetenv("EXTERNALPORT");
    EXPECT_EQ(_wsrm_external_address("http://h:8080/p"), "");
}

TEST(WsrmFaults, IdentifiersAreEscapedAndCutBeforeTheyEnterXml)
{
    char out[1024];
    _wsrm_escape(out, sizeof out, "a<b>&\"c'");
    EXPECT_STREQ(out, "a&lt;b&gt;&amp;&quot;c&apos;");
    // An identifier that holds a closing tag stays text and cannot end the element it is written
    // into.
    _wsrm_escape(out, sizeof out, "</wsrm:Identifier><x>");
    EXPECT_STREQ(out, "&lt;/wsrm:Identifier&gt;&lt;x&gt;");
    _wsrm_escape(out, sizeof out, std::string(300, '&').c_str());
    // Each & becomes 5 characters, so the result is 635 long and fits the buffer: the identifier's
    // own limit makes the cut, not the size of out.
    EXPECT_EQ(strlen(out), 127 * 5) << "127 characters, each escaped";
    _wsrm_escape(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "");
}

} // namespace
