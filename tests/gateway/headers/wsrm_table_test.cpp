// The reliable-messaging sequence table: acknowledgement ranges, the time
// arithmetic, look-ups by identifier and by creating message, the refusals
// of the table, and the carrier slots that count an SCO's references.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headers/wsrm_send.h"
#include "headers/wsrm_table.h"
#include "scostore.h"
#include "vnxserver.h"

namespace {

// No flag or limit is set. At namespace scope it outlives the sequences that point at it.
wsrm_policy plain_policy{};

class WsrmTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the table is initialised, as in the test of the maximum. The value 0 does not
        // mean room for none: the other tests add sequences under it.
        wsrm_table.max_sequences = 0;
        ASSERT_EQ(_wsrm_table_init(), 0);
        wsrm_table.enabled = 1;
    }
    void TearDown() override { _wsrm_destroyallseq(); }

    // Gives null when the table refuses the sequence, after freeing it, so the tests can read null
    // as the refusal.
    static wsrm_sequence *add(const std::string &id, const std::string &csid = "")
    {
        wsrm_sequence *s = _wsrm_newseq();
        if (!s)
            return nullptr;
        _wsrm_copy_id(s->id, id.c_str());
        _wsrm_copy_id(s->csid, csid.c_str());
        s->state.store(WSRM_ACTIVE);
        s->policy = &plain_policy;
        if (_wsrm_insseq(s) != 0) {
            _wsrm_destroyseq(s);
            free(s);
            return nullptr;
        }
        return s;
    }
    // Each message passes to the sequence once it is inserted. A failed ASSERT leaves this helper
    // but not the calling test.
    static void store(wsrm_sequence *s, const std::vector<uint64_t> &numbers)
    {
        for (uint64_t n : numbers)
            ASSERT_EQ(_wsrm_insmsg2(_wsrm_newmsg(n), s), 0);
    }
    // Writes the ranges as text, such as [1,3][5,5]. A null result reads "none", so it cannot be
    // confused with an acknowledgement that has no ranges, which reads as an empty string. The
    // range object is the caller's to free.
    static std::string ranges(wsrm_sequence *s)
    {
        wsrm_ackrange *r = _wsrm_getackrange(s);
        if (!r)
            return "none";
        std::string out;
        for (int i = 0; i < r->count; i++)
            out += "[" + std::to_string(r->lower[i]) + "," + std::to_string(r->upper[i]) + "]";
        _wsrm_freeackrange(r);
        return out;
    }
};

TEST_F(WsrmTable, AcknowledgementRangesJoinConsecutiveNumbersInAscendingOrder)
{
    struct Case {
        const char *what;
        std::vector<uint64_t> stored;
        const char *expected;
    };
    // Messages stored as 1, 3, 2, 7, 6 are read as 1, 2, 3, 6, 7, which breaks once, between 3 and
    // 6. The last case ends at the top of the 32-bit range, where a narrower successor test would
    // wrap to 0.
    const Case cases[] = {
        {"a gap splits the run", {1, 2, 3, 5}, "[1,3][5,5]"},
        {"arrival order does not split a run", {2, 1, 3}, "[1,3]"},
        {"out of order with a gap", {1, 3, 2, 7, 6}, "[1,3][6,7]"},
        {"no messages", {}, ""},
        {"the largest numbers", {4294967294u, 4294967295u}, "[4294967294,4294967295]"},
    };
    int k = 0;
    for (const Case &c : cases) {
        // A fresh sequence for each case, so no number stored earlier can join a run.
        wsrm_sequence *s = add("urn:ranges:" + std::to_string(k++));
        ASSERT_NE(s, nullptr);
        store(s, c.stored);
        EXPECT_EQ(ranges(s), c.expected) << c.what;
    }
}

TEST_F(WsrmTable, AMessageWhoseDeliveryFailedIsNotAcknowledged)
{
    wsrm_sequence *s = add("urn:failed");
    ASSERT_NE(s, nullptr);
    store(s, {1, 2, 3});
    _wsrm_findmsg(s, 2)->state.store(WSRM_MSG_DELIVERY_FAILED);
    EXPECT_EQ(ranges(s), "[1,1][3,3]");
    // The ranges are worked out from the message states at each call, so the gap closes as soon as
    // message 2 no longer counts as failed.
    _wsrm_findmsg(s, 2)->state.store(WSRM_MSG_HANDED);
    EXPECT_EQ(ranges(s), "[1,3]");
}

TEST_F(WsrmTable, OneRangeHoldsOnlyItsNumber)
{
    // Needs no sequence, but is released like the ranges taken from one.
    wsrm_ackrange *r = _wsrm_oneackrange(42);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 1);
    EXPECT_EQ(r->lower[0], 42u);
    EXPECT_EQ(r->upper[0], 42u);
    _wsrm_freeackrange(r);
}

TEST(WsrmTime, AdditionCarriesWholeSecondsAndElapsedTimeIsNeverNegative)
{
    struct Add {
        ws_time from;
        int64_t ms;
        ws_time expected;
    };
    // The milliseconds stay below 1000: for 10.500 s plus 1501 ms they add up to 2001, which
    // carries 2 s and leaves 1 ms, giving 12.001 s.
    const Add adds[] = {
        {{5, 900}, 70000, {75, 900}},
        {{5, 900}, 100, {6, 0}},
        {{5, 999}, 1, {6, 0}},
        {{0, 0}, 0, {0, 0}},
        {{10, 500}, 1501, {12, 1}},
    };
    for (const Add &a : adds) {
        // A copy, because the addition changes its argument and the messages below still print the
        // starting time.
        ws_time t = a.from;
        _wsrm_add_ms(&t, a.ms);
        EXPECT_EQ(t.sec, a.expected.sec) << a.from.sec << "." << a.from.ms << " + " << a.ms;
        EXPECT_EQ(t.ms, a.expected.ms) << a.from.sec << "." << a.from.ms << " + " << a.ms;
    }
    struct Elapsed {
        ws_time a, b;
        int64_t ms;
        int later;
    };
    // The first time less the second, with a borrow across the second: 11.000 less 10.999 is 1 ms.
    // An earlier first time gives 0, not a negative number, and equal times do not count as later.
    const Elapsed elapsed[] = {
        {{10, 500}, {10, 100}, 400, 1},
        {{10, 100}, {10, 500}, 0, 0},
        {{10, 100}, {10, 100}, 0, 0},
        {{11, 0}, {10, 999}, 1, 1},
        {{9, 999}, {10, 0}, 0, 0},
    };
    for (const Elapsed &e : elapsed) {
        EXPECT_EQ(_wsrm_elapsed_ms(&e.a, &e.b), e.ms) << e.a.sec << "." << e.a.ms;
        EXPECT_EQ(_wsrm_time_later(&e.a, &e.b), e.later) << e.a.sec << "." << e.a.ms;
    }
}

TEST(WsrmTime, ARetransmissionIsDueOnceItsTimeHasPassed)
{
    ws_time now;
    ws_time_now(&now);
    ws_time past = now;
    // A negative amount moves the time back. The minute ahead, set below, leaves room for a slow
    // run of the test.
    _wsrm_add_ms(&past, -2000);
    ws_time future = now;
    _wsrm_add_ms(&future, 60000);
    EXPECT_EQ(_wsrm_retran_due(&past), 1);
    EXPECT_EQ(_wsrm_retran_due(&future), 0);
}

TEST_F(WsrmTable, AWaitCleanSequenceIsHiddenFromItsIdentifierButNotFromItsCreatingMessage)
{
    wsrm_sequence *s = add("urn:wait", "uuid:create-1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(_wsrm_findseq("urn:wait"), s);
    s->state.store(WSRM_WAITCLEAN);
    EXPECT_EQ(_wsrm_findseq("urn:wait"), nullptr);
    // A repeated creating message therefore still meets the sequence it made, even after the
    // identifier has stopped working.
    EXPECT_EQ(_wsrm_findseq_bycsid("uuid:create-1"), s);
    EXPECT_EQ(WSRM_delseq("urn:wait"), -1) << "a Wait Clean sequence is the clean-up's to delete";
    EXPECT_EQ(_wsrm_count(), 1);
}

TEST_F(WsrmTable, IdentifiersAreCutTo127CharactersAndNeverStoredTwice)
{
    std::string offered(200, 'x');
    wsrm_sequence *s = add(offered);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strlen(s->id), 127u);
    // The look-up uses the shortened form, under which the sequence is filed. Two identifiers that
    // differ only after character 127 therefore count as the same.
    EXPECT_EQ(_wsrm_findseq(offered.substr(0, 127).c_str()), s);
    EXPECT_EQ(add(offered), nullptr) << "a second sequence under one identifier";
    EXPECT_EQ(add(""), nullptr) << "an empty identifier has no bucket";
    EXPECT_EQ(_wsrm_count(), 1);
}

TEST_F(WsrmTable, TheTableRefusesSequencesBeyondItsMaximum)
{
    // SetUp has already initialised the table without a maximum, so it is emptied and initialised
    // again to bring the new limit in.
    _wsrm_destroyallseq();
    wsrm_table.max_sequences = 3;
    ASSERT_EQ(_wsrm_table_init(), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(add("urn:cap:" + std::to_string(i)), nullptr);
    EXPECT_EQ(add("urn:cap:3"), nullptr);
    // A deletion gives the place back at once, with no clean-up round in between.
    ASSERT_EQ(WSRM_delseq("urn:cap:0"), 0);
    EXPECT_NE(add("urn:cap:3"), nullptr);
    wsrm_table.max_sequences = 0;
}

TEST_F(WsrmTable, OnlyAnActiveSequenceTakesMessages)
{
    for (int state : {WSRM_EXPIRED, WSRM_TIMEOUT, WSRM_TERMINATED, WSRM_WAITCLEAN}) {
        wsrm_sequence *s = add("urn:state:" + std::to_string(state));
        ASSERT_NE(s, nullptr);
        // The last argument is the time of the end in seconds, from which the deletion time
        // checked below is derived.
        ASSERT_EQ(_wsrm_setseqstate(s, state, 1000), 0);
        wsrm_message *m = _wsrm_newmsg(1);
        EXPECT_EQ(_wsrm_insmsg2(m, s), -1) << "state " << state;
        EXPECT_EQ(s->msg_count, 0);
        EXPECT_EQ(m->seq, nullptr);
        // A refused message was not taken over by the sequence, so it is still the test's to free.
        free(m);
        if (state != WSRM_WAITCLEAN) {
            EXPECT_EQ(s->deletion, 1000 + 6 * (int64_t)blocktime_seconds()) << "state " << state;
        }
    }
}

TEST_F(WsrmTable, DeletingRemovesTheSequenceAndItsPartnersLink)
{
    wsrm_sequence *in = add("urn:in");
    wsrm_sequence *out = add("urn:out");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    in->paired = out;
    out->paired = in;
    store(in, {1, 2});
    // Stored messages do not prevent a deletion and go with the sequence; a message that is being
    // carried would.
    EXPECT_EQ(WSRM_delseq("urn:in"), 0);
    EXPECT_EQ(WSRM_delseq("urn:in"), -1);
    EXPECT_EQ(_wsrm_findseq("urn:in"), nullptr);
    // The link has to be cleared, because the surviving partner would otherwise point at freed
    // memory.
    EXPECT_EQ(out->paired, nullptr);
    EXPECT_EQ(_wsrm_count(), 1);
}

TEST_F(WsrmTable, AMessageIsClaimedOnceAndAFailedDeliveryIsClaimedAgain)
{
    wsrm_sequence *s = add("urn:claim");
    ASSERT_NE(s, nullptr);
    // Static, since messages and carrier slots refer to holders by address.
    static SCO_Holder a, b;
    a.index = 20;
    b.index = 21;
    int dup = -1;
    wsrm_message *m = _wsrm_claimmsg(&a, "urn:claim", 7, &dup);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dup, 0);
    // The second claimant gets the same message back but does not become its carrier, so the
    // reference count stays as it was.
    EXPECT_EQ(_wsrm_claimmsg(&b, "urn:claim", 7, &dup), m);
    EXPECT_EQ(dup, 1) << "the second copy is a duplicate";
    EXPECT_EQ(m->carrier.load(), &a);
    EXPECT_EQ(s->msg_count, 1);
    m->state.store(WSRM_MSG_DELIVERY_FAILED);
    // The claim passes from a to b: the reference of a is dropped and one for b is added, which
    // leaves refs at 1.
    EXPECT_EQ(_wsrm_claimmsg(&b, "urn:claim", 7, &dup), m);
    EXPECT_EQ(dup, 0) << "a failed delivery is delivered again";
    EXPECT_EQ(m->carrier.load(), &b);
    EXPECT_EQ(s->refs, 1) << "the failed carrier's reference went with it";
    EXPECT_EQ(s->msg_count, 1);
    EXPECT_EQ(_wsrm_claimmsg(&b, "urn:none", 1, &dup), nullptr);
    ASSERT_EQ(_wsrm_setseqstate(s, WSRM_TERMINATED, 0), 0);
    EXPECT_EQ(_wsrm_claimmsg(&b, "urn:claim", 8, &dup), nullptr) << "an ended sequence takes no message";
    // Holder b still carries the message, so its slot and its reference are cleared by hand before
    // TearDown frees the sequence.
    wsrm_slot_table[21].store(nullptr);
    s->refs = 0;
}

TEST_F(WsrmTable, ReleasingAHolderDropsItsReferenceExactlyOnce)
{
    wsrm_sequence *s = add("urn:slots");
    ASSERT_NE(s, nullptr);
    store(s, {1, 2});
    static SCO_Holder holders[2];
    for (int i = 0; i < 2; i++) {
        holders[i].index = 10 + i;
        holders[i].area.rm_policy = &plain_policy;
        holders[i].sco.store(&holders[i].area);
        // Attaching fills the holder's slot and adds one reference to the sequence, so the two
        // holders bring refs to 2.
        _wsrm_attachmsg(&holders[i], _wsrm_findmsg(s, i + 1));
        EXPECT_EQ(_wsrm_carriedmsg(&holders[i]), _wsrm_findmsg(s, i + 1));
    }
    EXPECT_EQ(s->refs, 2);
    // Marks message 2 as delivered before its release, while message 1 stays as it was, so the two
    // releases can be told apart by the state they leave.
    _wsrm_findmsg(s, 2)->state.store(WSRM_MSG_HANDED);
    WSRM_releaseconn(&holders[0]);
    // The first release empties the slot, so the second finds no message and must not take away
    // the reference that belongs to the other holder.
    WSRM_releaseconn(&holders[0]);
    EXPECT_EQ(s->refs, 1);
    EXPECT_EQ(_wsrm_carriedmsg(&holders[0]), nullptr);
    EXPECT_EQ(_wsrm_findmsg(s, 1)->carrier.load(), nullptr);
    EXPECT_EQ(_wsrm_findmsg(s, 2)->carrier.load(), &holders[1]);
    // A sequence stays while an SCO carries one of its messages.
    EXPECT_EQ(WSRM_delseq("urn:slots"), -1);
    EXPECT_EQ(_wsrm_findseq("urn:slots"), s);
    EXPECT_EQ(_wsrm_findmsg(s, 1)->state.load(), WSRM_MSG_DELIVERY_FAILED)
        << "released before it reached the platform: delivered again when it comes again";
    // With the last reference gone, the deletion that was refused above succeeds.
    WSRM_releaseconn(&holders[1]);
    EXPECT_EQ(s->refs, 0);
    EXPECT_EQ(_wsrm_findmsg(s, 2)->state.load(), WSRM_MSG_HANDED) << "a message the platform had stays";
    EXPECT_EQ(WSRM_delseq("urn:slots"), 0);
    for (SCO_Holder &h : holders)
        h.sco.store(nullptr);
}

} // namespace
