// The sequence table under concurrent use: workers create, find, attach,
// release and delete sequences while the clean-up thread ages the table;
// nothing is freed twice or lost, and the count is what was left.  Workers
// also keep copies of replies while the clean-up round sends them again and
// ends the sequences whose replies went out as often as allowed.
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

// Each worker makes a sequence, carries a message on it, releases it and then deletes its own and
// its neighbour's. Every successful deletion is counted, so the final count shows a sequence that
// was lost or removed twice.
TEST(WsrmConcurrency, CreatorsFindersAndDeletersLeaveTheCountTheyMade)
{
    ASSERT_EQ(_wsrm_table_init(), 0);
    wsrm_table.enabled = 1;
    ASSERT_EQ(_wsrm_cleanup_start(), 0);
    // Static, because sequences refer to it from several threads. It sets no time-out, so idle
    // sequences do not age out during the run.
    static wsrm_policy policy{};
    enum { THREADS = 4, ROUNDS = 1500 };
    static SCO_Holder holders[THREADS];
    std::atomic<int> created{0}, deleted{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        workers.emplace_back([&, t] {
            SCO_Holder &h = holders[t];
            // Each worker needs a slot of its own in the carrier table, which is addressed by this
            // index.
            h.index = 100 + t;
            h.area.rm_policy = &policy;
            h.sco.store(&h.area);
            for (int i = 0; i < ROUNDS; i++) {
                // Every worker also deletes the others' sequences, so two
                // deleters meet on one identifier.
                std::string mine = "urn:c:" + std::to_string(t) + ":" + std::to_string(i);
                // The neighbour's identifier of the same round; worker 3 wraps round to worker 0.
                std::string theirs = "urn:c:" + std::to_string((t + 1) % THREADS) + ":" + std::to_string(i);
                wsrm_sequence *s = _wsrm_newseq();
                _wsrm_copy_id(s->id, mine.c_str());
                s->policy = &policy;
                s->state.store(WSRM_ACTIVE);
                // A refused sequence still belongs to this worker, who destroys and frees it. An
                // inserted one belongs to the table, and s is not touched after that, because
                // another worker may delete it at once.
                if (_wsrm_insseq(s) != 0) {
                    _wsrm_destroyseq(s);
                    free(s);
                    continue;
                }
                // May run after a neighbour has already deleted the sequence. That does no harm,
                // since the totals are compared when all workers have finished.
                created++;
                wsrm_message *m = _wsrm_newmsg(1);
                // Fails when the neighbour has deleted the sequence in the meantime; the message
                // was then not taken over and is freed here.
                if (_wsrm_insattach(&h, m, mine.c_str()) == 0)
                    WSRM_releaseconn(&h);
                else
                    free(m);
                // Follows the release, since a sequence whose message is still carried refuses
                // deletion.
                if (i % 3 == 0 && WSRM_delseq(mine.c_str()) == 0)
                    deleted++;
                if (WSRM_delseq(theirs.c_str()) == 0)
                    deleted++;
                // Look-up and deletion are two separate steps, so the neighbour may create the
                // sequence between them. The deletion then succeeds and has to be counted too.
                if (_wsrm_findseq(theirs.c_str()) == nullptr && WSRM_delseq(theirs.c_str()) == 0)
                    deleted++;
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    // The clean-up thread stops before the count is taken, so the table is at rest.
    _wsrm_cleanup_stop();
    EXPECT_EQ(_wsrm_count(), created.load() - deleted.load());
    for (SCO_Holder &h : holders)
        h.sco.store(nullptr);
    _wsrm_destroyallseq();
}

TEST(WsrmConcurrency, RepliesKeptWhileTheCleanUpSendsThemAgainAreNeitherLostNorFreedTwice)
{
    ASSERT_EQ(_wsrm_table_init(), 0);
    wsrm_table.enabled = 1;
    ASSERT_EQ(_wsrm_cleanup_start(), 0);
    static wsrm_policy policy{};
    // A wait of 1 ms makes kept replies due almost at once, and two retries soon end their
    // sequences, so sending, ending and deleting overlap with the workers. Both values are set
    // before any sequence refers to the policy.
    policy.retran_ms = 1;
    policy.max_retries = 2;
    enum { THREADS = 4, ROUNDS = 400 };
    static SCO_Holder holders[THREADS];
    // One static text serves all workers; its length is given without the terminating zero.
    static char reply[] = "<reply/>";
    std::atomic<int> created{0}, deleted{0}, kept{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        workers.emplace_back([&, t] {
            SCO_Holder &h = holders[t];
            h.index = 200 + t;
            h.area.rm_policy = &policy;
            h.area.soap_text = reply;
            h.area.soap_text_len = sizeof reply - 1;
            h.sco.store(&h.area);
            for (int i = 0; i < ROUNDS; i++) {
                std::string id = "urn:r:" + std::to_string(t) + ":" + std::to_string(i);
                wsrm_sequence *s = _wsrm_newseq();
                _wsrm_copy_id(s->id, id.c_str());
                s->policy = &policy;
                s->direction = WSRM_OUTBOUND;
                s->state.store(WSRM_ACTIVE);
                if (_wsrm_insseq(s) != 0) {
                    _wsrm_destroyseq(s);
                    free(s);
                    continue;
                }
                created++;
                wsrm_message *m = _wsrm_newmsg(1);
                m->state.store(WSRM_MSG_SENT);
                if (_wsrm_insattach(&h, m, id.c_str()) == 0) {
                    // Adds up the results to show at the end that replies were kept at all;
                    // without that the test could pass with nothing to send again.
                    kept += WSRM_keepreply(&h, "http://127.0.0.1:9/replies");
                    WSRM_releaseconn(&h);
                } else {
                    _wsrm_freemsg(m);
                }
                // Tried on even rounds. A refusal, for instance because the sequence is already
                // gone, is not counted.
                if (i % 2 == 0 && WSRM_delseq(id.c_str()) == 0)
                    deleted++;
            }
            h.area.soap_text = nullptr;
        });
    }
    // More rounds than the thread's own, in between the workers' steps.
    std::atomic<bool> done{false};
    // A second caller of the round beside the clean-up thread, so two rounds can also meet each
    // other.
    std::thread rounds([&] {
        while (!done.load())
            _wsrm_cleanup_round();
    });
    for (std::thread &w : workers)
        w.join();
    // Set after the workers have finished, so the extra rounds run beside them to the end.
    done.store(true);
    rounds.join();
    _wsrm_cleanup_stop();
    EXPECT_GT(kept.load(), 0);
    // A sequence ended by its retries stays in the table until its deletion time, so it still
    // counts as present.
    EXPECT_EQ(_wsrm_count(), created.load() - deleted.load());
    for (SCO_Holder &h : holders)
        h.sco.store(nullptr);
    _wsrm_destroyallseq();
}

} // namespace
