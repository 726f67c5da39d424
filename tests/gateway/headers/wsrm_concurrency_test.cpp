// The sequence table under concurrent use: workers create, find, attach,
// release and delete sequences while the clean-up thread ages the table;
// nothing is freed twice or lost, and the count is what was left.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headers/wsrm_clean.h"
#include "headers/wsrm_send.h"
#include "headers/wsrm_table.h"
#include "scostore.h"

namespace {

TEST(WsrmConcurrency, CreatorsFindersAndDeletersLeaveTheCountTheyMade)
{
    ASSERT_EQ(_wsrm_table_init(), 0);
    wsrm_table.enabled = 1;
    ASSERT_EQ(_wsrm_cleanup_start(), 0);
    static wsrm_policy policy{};
    enum { THREADS = 4, ROUNDS = 1500 };
    static SCO_Holder holders[THREADS];
    std::atomic<int> created{0}, deleted{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        workers.emplace_back([&, t] {
            SCO_Holder &h = holders[t];
            h.index = 100 + t;
            h.area.rm_policy = &policy;
            h.sco.store(&h.area);
            for (int i = 0; i < ROUNDS; i++) {
                // Every worker also deletes the others' sequences, so two
                // deleters meet on one identifier.
                std::string mine = "urn:c:" + std::to_string(t) + ":" + std::to_string(i);
                std::string theirs = "urn:c:" + std::to_string((t + 1) % THREADS) + ":" + std::to_string(i);
                wsrm_sequence *s = _wsrm_newseq();
                _wsrm_copy_id(s->id, mine.c_str());
                s->policy = &policy;
                s->state.store(WSRM_ACTIVE);
                if (_wsrm_insseq(s) != 0) {
                    _wsrm_destroyseq(s);
                    free(s);
                    continue;
                }
                created++;
                wsrm_message *m = _wsrm_newmsg(1);
                if (_wsrm_insattach(&h, m, mine.c_str()) == 0)
                    WSRM_releaseconn(&h);
                else
                    free(m);
                if (i % 3 == 0 && WSRM_delseq(mine.c_str()) == 0)
                    deleted++;
                if (WSRM_delseq(theirs.c_str()) == 0)
                    deleted++;
                if (_wsrm_findseq(theirs.c_str()) == nullptr && WSRM_delseq(theirs.c_str()) == 0)
                    deleted++;
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    _wsrm_cleanup_stop();
    EXPECT_EQ(_wsrm_count(), created.load() - deleted.load());
    for (SCO_Holder &h : holders)
        h.sco.store(nullptr);
    _wsrm_destroyallseq();
}

} // namespace
