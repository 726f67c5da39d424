// The platform thread's context tables: saved call contexts (growth,
// limit, reuse, list invariants, the round trip) and the ids of client
// contexts (generations, stale ids), and what platform authentication and
// user rights answer without a platform behind them.
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "ulog_reader.h"
#include "vnxcntxt.h"

namespace {

using vesk::test::UlogCapture;

// Walks both lists: every index on exactly one, the used list as long as
// the in-use count.
void check_lists(const char *what)
{
    // The lists are chained by index and a negative index ends them. A failed insert stops the
    // walk, so a loop in a broken list cannot hang the test.
    const callctx_table *t = callctx_get_table();
    ASSERT_NE(t, nullptr);
    std::set<int> seen;
    int used = 0;
    for (int i = t->used_head; i >= 0; i = t->entries[i].next) {
        ASSERT_TRUE(seen.insert(i).second) << what << ": " << i << " twice";
        used++;
    }
    for (int i = t->free_head; i >= 0; i = t->entries[i].next)
        ASSERT_TRUE(seen.insert(i).second) << what << ": " << i << " on both lists";
    // Used and free entries together must make up the whole capacity, or a slot was lost from both
    // lists.
    EXPECT_EQ((int)seen.size(), t->capacity) << what;
    EXPECT_EQ(used, t->in_use) << what;
}

class CallContexts : public ::testing::Test {
protected:
    UlogCapture log;
    void SetUp() override { ASSERT_EQ(callctx_table_init(nullptr), 0); }
    void TearDown() override { callctx_free_all(nullptr); }
    // The usual pair of calls: the take reserves an entry and the save files it under the request
    // id. Returns the index, or the negative answer of a full table.
    int take_and_save(int id)
    {
        int i = callctx_take_slot(nullptr);
        if (i >= 0) {
            EXPECT_EQ(callctx_save(nullptr, i, id, nullptr), 0);
        }
        return i;
    }
};

TEST_F(CallContexts, GrowInStepsOfFiftyUpToAThousand)
{
    // Slot k gets id 100 + k here, which is why id 600 is looked up below and found at slot 500.
    for (int k = 0; k < 50; k++)
        EXPECT_EQ(take_and_save(100 + k), k);
    EXPECT_EQ(callctx_get_table()->capacity, 50);
    EXPECT_EQ(take_and_save(150), 50) << "the 51st grows the table";
    EXPECT_EQ(callctx_get_table()->capacity, 100);
    EXPECT_EQ(take_and_save(151), 51);
    check_lists("after growth");
    for (int k = 52; k < 1000; k++)
        ASSERT_GE(take_and_save(100 + k), 0) << k;
    EXPECT_EQ(callctx_count(), 1000);
    EXPECT_EQ(callctx_take_slot(nullptr), -1) << "the 1001st is refused";
    EXPECT_EQ(log.count("DROSK_CAT", 301), 0) << "a full table is the caller's to report";
    int prev;
    // The search also gives the predecessor, which the release needs to unlink an entry from a
    // singly linked list.
    int i = callctx_find(nullptr, 600, &prev);
    EXPECT_EQ(i, 500);
    ASSERT_EQ(callctx_release(nullptr, i, prev), 0);
    EXPECT_EQ(take_and_save(2000), 500) << "the last released is reused, without growth";
    EXPECT_EQ(callctx_get_table()->capacity, 1000);
    check_lists("full again");
}

TEST_F(CallContexts, ListsStayConsistentThroughReleases)
{
    int prev;
    EXPECT_EQ(callctx_find(nullptr, 7, &prev), -1);
    EXPECT_EQ(prev, -1);
    EXPECT_EQ(callctx_last(nullptr), -1);
    for (int id = 1; id <= 5; id++)
        take_and_save(id);
    check_lists("five saved");
    struct Step {
        const char *what;
        int id;
    } steps[] = {{"the head (newest)", 5}, {"a middle entry", 3}, {"the tail (oldest)", 1}};
    // New entries go to the head, so the order is 5, 4, 3, 2, 1. Each step looks prev up again,
    // because the release before it may have changed the neighbours; 4 and 2 remain, and 2 is the
    // oldest.
    for (const Step &s : steps) {
        int i = callctx_find(nullptr, s.id, &prev);
        ASSERT_GE(i, 0) << s.what;
        ASSERT_EQ(callctx_release(nullptr, i, prev), 0) << s.what;
        EXPECT_EQ(callctx_find(nullptr, s.id, &prev), -1) << s.what;
        check_lists(s.what);
    }
    EXPECT_EQ(callctx_count(), 2);
    int last = callctx_last(nullptr);
    ASSERT_GE(last, 0);
    EXPECT_EQ(callctx_get_table()->entries[last].request_id, 2);
    EXPECT_EQ(callctx_save(nullptr, -1, 9, nullptr), -1);
    int i = callctx_take_slot(nullptr);
    // An id of -1 is refused, and the slot just taken has to return to the free list, or
    // check_lists() would not find it there.
    EXPECT_EQ(callctx_save(nullptr, i, -1, nullptr), -1) << "a slot saved for nothing goes back";
    check_lists("after a refused save");
}

TEST_F(CallContexts, RestoreGivesBackWhatSaveTookGrownEntriesIncluded)
{
    // Fills the first 50 entries so that the next take has to grow the table and returns slot 50.
    for (int k = 0; k < 50; k++)
        take_and_save(k + 1);
    vnx_callstate *cs = vnx_callstate_get();
    vnx_callstate_reset();
    cs->ci.cd = 4711;
    cs->ci.conngen = 9;
    cs->ci_present = 1;
    cs->cursvc = 33;
    cs->secop[0] = 5;
    cs->secop[1] = 6;
    memset(cs->idpart, 0xAB, sizeof cs->idpart);
    cs->id_present = 1;
    int grown = callctx_take_slot(nullptr); // an entry the growth made
    ASSERT_EQ(grown, 50);
    ASSERT_EQ(callctx_save(nullptr, grown, 99, nullptr), 0);
    // Cleared first, so the values checked can only have come from the saved entry. The pointer cs
    // stays in use across resets, which clear the state in place.
    vnx_callstate_reset();
    ASSERT_EQ(callctx_restore(nullptr, grown), 0);
    EXPECT_EQ(cs->ci.cd, 4711);
    EXPECT_EQ(cs->ci.conngen, 9u);
    EXPECT_EQ(cs->ci_present, 1);
    EXPECT_EQ(cs->cursvc, 33);
    EXPECT_EQ(cs->secop[0], 5);
    EXPECT_EQ(cs->secop[1], 6);
    EXPECT_EQ(cs->idpart[63], 0xAB) << "the identity part is saved with the rest";
    EXPECT_EQ(cs->id_present, 1);
    // A fresh grown entry that was never saved restores zeros, not heap bytes.
    callctx_restore(nullptr, 51);
    EXPECT_EQ(cs->id_present, 0);
    EXPECT_EQ(cs->idpart[0], 0);
    vnx_callstate_reset();
}

TEST(ClientContexts, IdsCarryAGenerationSoStaleOnesAreRefused)
{
    UlogCapture log;
    client_ctx_table_reset();
    ASSERT_EQ(client_ctx_create(nullptr, 0), 0);
    ASSERT_EQ(client_ctx_switch(client_ctx_id(0)), 0);
    EXPECT_EQ(client_ctx_switch(client_ctx_id(0)), 0) << "already current";
    ASSERT_EQ(client_ctx_create(nullptr, 5), 0);
    int32_t first = client_ctx_id(5);
    ASSERT_EQ(client_ctx_create(nullptr, 5), 0);
    int32_t second = client_ctx_id(5);
    EXPECT_NE(first, second);
    // The low 10 bits of an id hold the slot and the generation sits above them, so creating slot
    // 5 again changes the id but not id & 1023.
    EXPECT_EQ(first & 1023, 5);
    EXPECT_EQ(second & 1023, 5);
    EXPECT_EQ(client_ctx_switch(first), -1) << "the older generation is gone";
    EXPECT_EQ(client_ctx_switch(second), 0);
    EXPECT_EQ(client_ctx_current_slot(), 5);
    EXPECT_EQ(*vnx_curclient_addr(), second);
    ASSERT_EQ(client_ctx_switch(client_ctx_id(0)), 0);
    // Each creation advances the generation by one and 128 of them come back to the start, so the
    // id equals second again.
    for (int k = 0; k < 128; k++)
        ASSERT_EQ(client_ctx_create(nullptr, 5), 0);
    EXPECT_EQ(client_ctx_id(5), second) << "128 creations wrap the generation";
    client_ctx_free(nullptr, 5);
    EXPECT_EQ(client_ctx_id(5), -1);
    EXPECT_EQ(client_ctx_switch(second), -1) << "a freed context";
    EXPECT_EQ(client_ctx_switch(12345678), -1);
    // Slots run from 0 to CLIENT_CTX_SLOTS - 1, so this is the first index out of range.
    EXPECT_EQ(client_ctx_create(nullptr, CLIENT_CTX_SLOTS), -1);
    client_ctx_free_all(nullptr);
}

TEST(Security, SystemUsersHaveFixedRights)
{
    // The rights are bit patterns in the top of 32 bits; a null user gives -1, which differs from
    // both where long has 64 bits.
    EXPECT_EQ(user_rights("tpsysadm"), (long)0x80000000UL);
    EXPECT_EQ(user_rights("tpsysop"), (long)0xc0000000UL);
    EXPECT_EQ(user_rights(nullptr), -1);
}

} // namespace
