// The pending platform-call ring on its own (no platform): capacity and
// the waiting producer, refusal after shut-down began, the visit order,
// the queued-not-sent count through deferral, and how a failed call is
// recorded on its SCO.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "ulog_reader.h"
#include "vnxserver.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::eventually;
using vesk::test::new_sco;
using vesk::test::UlogCapture;

// Each test gets a running engine and a fresh ring. Members are built in order of declaration and
// destroyed in reverse, so the log capture is set up before the engine starts and is still there
// while the engine is taken down.
class Ring : public ::testing::Test {
protected:
    UlogCapture log;
    CoreEngine engine;
    std::vector<SCO_Holder *> holders;
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        ASSERT_EQ(pcall_ring_init(), 0);
    }
    void TearDown() override
    {
        // The flag is global and outlives the test that set it. Left at 1, it would make the
        // submissions of the next test fail.
        srv_shutting_down.store(0);
        // The ring goes first, while the SCOs its slots and waiting calls may still point to
        // exist; the holders are ended after it.
        pcall_ring_destroy();
        for (SCO_Holder *h : holders)
            vesk::test::end_sco(h);
    }
    // Holders made here are ended by TearDown, so a test must not end one itself.
    SCO_Holder *sco()
    {
        SCO_Holder *h = new_sco();
        holders.push_back(h);
        return h;
    }
};

TEST_F(Ring, A1024thCallWaitsParkedAndTakesTheNextFreedSlot)
{
    // Slot 0 is never handed out, so PCALL_SLOTS - 1 = 1023 submissions fill the ring.
    for (int i = 0; i < PCALL_SLOTS - 1; i++)
        ASSERT_EQ(pcall_submit(sco()), 0) << i;
    EXPECT_EQ(pcall_occupied(), 1023);
    SCO_Holder *extra = sco(), *later = sco();
    // The producer (a worker) is not held: the calls wait without a slot.
    ASSERT_EQ(pcall_submit(extra), 0);
    ASSERT_EQ(pcall_submit(later), 0);
    EXPECT_EQ(pcall_waiting(), 2);
    EXPECT_EQ(pcall_occupied(), 1023);
    std::vector<int> fresh(PCALL_SLOTS);
    // Taking the new calls also uses them up. Without this first take, the one after the release
    // would report the old 1023 as well and not just the refilled slot.
    EXPECT_EQ(pcall_take_fresh(fresh.data(), PCALL_SLOTS), 1023) << "only calls with a slot are new";
    pcall_slot *s = pcall_next();
    ASSERT_NE(s, nullptr);
    // The index is copied before the release because pcall_release refills the slot on the spot:
    // afterwards s points to the same slot but describes another call.
    int freed = s->index;
    pcall_release(freed);
    EXPECT_EQ(s->object, extra) << "the first waiting call took the freed slot";
    EXPECT_EQ(s->state, PCALL_QUEUED);
    EXPECT_EQ(pcall_waiting(), 1);
    EXPECT_EQ(pcall_occupied(), 1023);
    ASSERT_EQ(pcall_take_fresh(fresh.data(), PCALL_SLOTS), 1);
    EXPECT_EQ(fresh[0], freed) << "and the loop sees it as a new call";
}

// While one service's calls hold every slot and more of them wait, a call
// to another service takes one of the next slots released, not the slot
// after all of theirs; each service's calls keep their order.
TEST_F(Ring, ACallWaitingForASlotIsNotPutBehindTheWaitingCallsOfAnotherService)
{
    char slow[] = "SLOW", fast[] = "TOUPPER", logon[] = "..LOGON";
    // The service name must be set before the submit, as it decides in which service's turn a
    // waiting call is placed.
    auto call_to = [this](char *service) {
        SCO_Holder *h = sco();
        holder_get_sco(h)->service_name = service;
        return h;
    };
    for (int i = 0; i < PCALL_SLOTS - 1; i++)
        ASSERT_EQ(pcall_submit(call_to(slow)), 0) << i;
    std::vector<SCO_Holder *> slow_waiting;
    for (int i = 0; i < 4; i++) {
        slow_waiting.push_back(call_to(slow));
        ASSERT_EQ(pcall_submit(slow_waiting.back()), 0);
    }
    SCO_Holder *other = call_to(fast), *another = call_to(fast);
    ASSERT_EQ(pcall_submit(other), 0);
    pcall_job job{};
    job.service = logon;
    job.status.store(0);
    ASSERT_EQ(pcall_submit_job(&job), 0);
    SCO_Holder *late_slow = call_to(slow);
    ASSERT_EQ(pcall_submit(late_slow), 0);
    ASSERT_EQ(pcall_submit(another), 0);
    // Four slow calls, other, the job, late_slow and another make 8. None has a slot, since the
    // 1023 calls submitted first still hold them all.
    ASSERT_EQ(pcall_waiting(), 8);

    // Each service in turn, in the order it first waited.
    struct Turn {
        SCO_Holder *holder;
        pcall_job *job;
    };
    // Waiting are SLOW with five calls, TOUPPER with two and ..LOGON with one. The first round
    // takes one of each, the second one SLOW and one TOUPPER, and the last three releases go to
    // SLOW. So late_slow comes last although it was submitted before another.
    const Turn expected[] = {{slow_waiting[0], nullptr}, {other, nullptr},          {nullptr, &job},
                             {slow_waiting[1], nullptr}, {another, nullptr},        {slow_waiting[2], nullptr},
                             {slow_waiting[3], nullptr}, {late_slow, nullptr}};
    std::vector<int> fresh(PCALL_SLOTS);
    pcall_take_fresh(fresh.data(), PCALL_SLOTS);
    for (size_t k = 0; k < sizeof expected / sizeof expected[0]; k++) {
        // pcall_next moves on with every visit, so the eight rounds release eight different slots
        // of the first 1023 calls and not one that was just refilled.
        pcall_slot *s = pcall_next();
        ASSERT_NE(s, nullptr);
        pcall_release(s->index);
        // A slot carries either an SCO or a job. Comparing both fields also shows that the pointer
        // of the previous occupant was cleared when the other kind moved in.
        EXPECT_EQ(s->object, expected[k].holder) << "release " << k;
        EXPECT_EQ(s->job, expected[k].job) << "release " << k;
        // With 8 entries, 7 calls still wait after release 0 and none after release 7.
        EXPECT_EQ(pcall_waiting(), (int)(sizeof expected / sizeof expected[0] - k - 1));
    }
    EXPECT_EQ(pcall_occupied(), PCALL_SLOTS - 1);
}

TEST_F(Ring, CallsWaitingForASlotFailWithSystemErrorAtShutDown)
{
    for (int i = 0; i < PCALL_SLOTS - 1; i++)
        ASSERT_EQ(pcall_submit(sco()), 0);
    SCO_Holder *extra = sco();
    pcall_job job{};
    // The status starts at 0, so the -1 found later can come only from the refusal.
    job.status.store(0);
    ASSERT_EQ(pcall_submit(extra), 0);
    ASSERT_EQ(pcall_submit_job(&job), 0);
    // This fails the waiting calls and leaves those with a slot alone. A job gets its result in
    // its own fields, while an SCO goes back to the InputQ for a worker to resume.
    pcall_refuse_new();
    EXPECT_EQ(pcall_waiting(), 0);
    EXPECT_EQ(pcall_occupied(), PCALL_SLOTS - 1) << "calls with a slot are the drain's";
    EXPECT_EQ(job.status.load(), -1);
    EXPECT_EQ(job.error, VNX_TPESYSTEM);
    // The SCO is back on the InputQ with the failure recorded.
    SCO_Holder *back = storage_take_tail_1();
    ASSERT_EQ(back, extra);
    SCO *s = holder_get_sco(extra);
    ASSERT_NE(s->error, nullptr);
    EXPECT_EQ(s->error->code, VNX_TPESYSTEM);
    EXPECT_EQ(s->resume, ST_VnxFailure);
    // Taking the holder from the queue left it locked for this thread; it is unlocked again before
    // TearDown ends it.
    holder_unlock(back);
}

TEST_F(Ring, SubmissionsAreRefusedAtOnceAfterShutDownBegan)
{
    ASSERT_EQ(pcall_submit(sco()), 0);
    // The flag alone is enough for a refusal, even with nearly the whole ring free. The call
    // submitted before it keeps its slot.
    srv_shutting_down.store(1);
    EXPECT_EQ(pcall_submit(sco()), -1);
    pcall_job job{};
    EXPECT_EQ(pcall_submit_job(&job), -1);
    EXPECT_EQ(pcall_occupied(), 1);
}

TEST_F(Ring, OccupiedSlotsAreVisitedInTurnAndFreedOnesSkipped)
{
    SCO_Holder *a = sco(), *b = sco(), *c = sco();
    ASSERT_EQ(pcall_submit(a), 0);
    ASSERT_EQ(pcall_submit(b), 0);
    ASSERT_EQ(pcall_submit(c), 0);
    std::vector<SCO_Holder *> seen;
    for (int i = 0; i < 4; i++)
        seen.push_back(pcall_next()->object);
    EXPECT_EQ(seen, (std::vector<SCO_Holder *>{a, b, c, a})) << "cyclic, the state unchanged";
    pcall_slot *sb = pcall_next();
    ASSERT_EQ(sb->object, b);
    pcall_release(sb->index);
    EXPECT_EQ(pcall_next()->object, c);
    EXPECT_EQ(pcall_next()->object, a);
    EXPECT_EQ(pcall_next()->object, c);
    // After b is gone the visits alternate between c and a, so a is due here, still in the slot it
    // was given first.
    EXPECT_EQ(pcall_next()->index, 1) << "slot 0 is reserved; the first call got slot 1";
}

TEST_F(Ring, TheQueuedCountStaysRightThroughDeferralFailureAndSending)
{
    struct Step {
        const char *what;
        int action; // 0 submit, 1 defer, 2 send, 3 release
        // queued counts calls not yet sent, deferred ones included; queued_new leaves out those
        // that were deferred. A deferred call therefore reads 1, 1, 0, and a sent one 1, 0, 0
        // until its release.
        int occupied, queued, queued_new;
    } steps[] = {
        {"submitted", 0, 1, 1, 1},
        {"deferred: still not sent", 1, 1, 1, 0},
        {"deferred again", 1, 1, 1, 0},
        {"a deferred call that fails leaves nothing counted", 3, 0, 0, 0},
        {"submitted", 0, 1, 1, 1},
        {"deferred", 1, 1, 1, 0},
        {"sent at last", 2, 1, 0, 0},
        {"its reply freed it", 3, 0, 0, 0},
        {"submitted", 0, 1, 1, 1},
        {"sent at once", 2, 1, 0, 0},
        {"released", 3, 0, 0, 0},
    };
    // The slot is carried from step to step, so each sequence in the table has to begin with a
    // submit.
    pcall_slot *slot = nullptr;
    for (const Step &s : steps) {
        switch (s.action) {
        case 0:
            ASSERT_EQ(pcall_submit(sco()), 0);
            slot = pcall_next();
            break;
        case 1: pcall_mark_deferred(slot, 5); break;
        case 2: pcall_mark_sent(slot); break;
        case 3: pcall_release(slot->index); break;
        }
        EXPECT_EQ(pcall_occupied(), s.occupied) << s.what;
        EXPECT_EQ(pcall_queued(), s.queued) << s.what;
        EXPECT_EQ(pcall_queued_new(), s.queued_new) << s.what;
    }
    pcall_release(slot->index);
    EXPECT_EQ(pcall_occupied(), 0) << "a second release of a free slot changes nothing";
}

TEST_F(Ring, AnEmptyRingGivesNothingAfterItsShortWait)
{
    EXPECT_EQ(pcall_next(), nullptr);
    // Index 0 is the reserved slot and PCALL_SLOTS is one past the last. Both are ignored, so the
    // occupied count does not go below zero.
    pcall_release(0);
    pcall_release(PCALL_SLOTS);
    EXPECT_EQ(pcall_occupied(), 0);
}

TEST_F(Ring, AFailedCallIsRecordedOnceAndItsBufferFreedOnce)
{
    struct Case {
        const char *what;
        bool reply;        // SCO_set_platform_reply
        const char *detail;
        bool with_data;
        const char *message;
        // A missing detail is kept as an empty string, not as a null pointer.
        const char *kept_detail;
        int result;
    } cases[] = {
        {"an error without detail", false, nullptr, false, "Varnex error:time-out, ", "", 0},
        {"an error with a detail of its own", false, "tpurcode = 5,Application error message: abc", false,
         "Varnex error:service failed, ", "tpurcode = 5,Application error message: abc", 0},
        {"a failed reply with data", true, nullptr, true, "Varnex error:service failed. ", "", 1},
        {"a failed reply without data", true, nullptr, false, "Varnex error:service failed. ", "", 0},
    };
    for (const Case &k : cases) {
        SCO_Holder *h = sco();
        SCO *s = holder_get_sco(h);
        s->request_buf = tpalloc("STRING", nullptr, 8);
        ASSERT_NE(s->request_buf, nullptr);
        char *data = k.with_data ? tpalloc("STRING", nullptr, 4) : nullptr;
        // Code 13 belongs to the row without reply or detail, the time-out; the other three rows
        // use 11, service failed.
        int e = k.reply ? 11 : (k.detail ? 11 : 13);
        // SCO_set_platform_error gives no result, so r stays 0 in its rows. A reply gives 1 when
        // it came with data and 0 when it did not.
        int r = 0;
        if (k.reply)
            r = SCO_set_platform_reply(e, s, data, data ? 4 : 0);
        else
            SCO_set_platform_error(e, s, k.detail);
        EXPECT_EQ(r, k.result) << k.what;
        ASSERT_NE(s->error, nullptr) << k.what;
        EXPECT_EQ(s->error->kind, VarnexError) << k.what;
        EXPECT_EQ(s->error->code, e) << k.what;
        EXPECT_STREQ(s->error->message, k.message) << k.what;
        EXPECT_STREQ(s->error->detail, k.kept_detail) << k.what;
        // The state is left as it was; the failure road is noted in resume, and the WAKEUP event
        // lets a worker pick the SCO up again.
        EXPECT_EQ(s->state, ST_CallVnxService) << k.what;
        EXPECT_EQ(s->resume, ST_VnxFailure) << k.what;
        EXPECT_EQ(s->event, EV_WAKEUP) << k.what;
        EXPECT_EQ(s->request_buf, nullptr) << k.what << ": freed and forgotten";
        // A second record (a time-out after a failed send) frees nothing twice.
        SCO_set_platform_error(13, s, nullptr);
        EXPECT_EQ(s->error->code, e) << k.what << ": the first error wins";
        if (k.with_data) {
            EXPECT_EQ(s->failed_reply_data, data) << k.what;
            tpfree(data);
        }
    }
}

TEST(RunFlagWord, BitsOfTwoThreadsAreNeverLost)
{
    server_run_flags.store(0);
    auto churn = [](uint32_t bit) {
        // Both threads change the same word, so a plain read, change and write back would sooner
        // or later overwrite the other thread's bit. The many rounds make such a loss likely to
        // show.
        for (int i = 0; i < 1000000; i++) {
            run_flags_set(bit);
            run_flags_clear(bit);
        }
        // Each round ends with the bit cleared; this last set is what makes both bits expected
        // after the joins.
        run_flags_set(bit);
    };
    std::thread a(churn, (uint32_t)RUN_PAUSE), b(churn, (uint32_t)RUN_PAUSED);
    a.join();
    b.join();
    EXPECT_EQ(run_flags_get(), (uint32_t)(RUN_PAUSE | RUN_PAUSED));
    server_run_flags.store(0);
}

TEST(ListenUrl, NormalisedOrRefused)
{
    struct Case {
        const char *in;
        bool ipv6;
        int accepted;
        const char *out;
    } cases[] = {
        {"HTTP://h:80/admin", false, 1, "http://h/admin"},
        {"http://h:80", false, 1, "http://h"},
        {"http://h:8080/x", false, 1, "http://h:8080/x"},
        {"Https://h:443/x", false, 1, "https://h:443/x"},
        {"https://h:80/x", false, 1, "https://h:80/x"},
        {"http://h/x", false, 1, "http://h/x"},
        {"http://h/x:80", false, 1, "http://h/x:80"},
        {"http://h:0/", false, 0, nullptr},
        {"http://h:65536/", false, 0, nullptr},
        {"http://h:8a/", false, 0, nullptr},
        {"http://h:/", false, 0, nullptr},
        {"http://h:999999/", false, 0, nullptr},
        {"http://", false, 0, nullptr},
        {"ftp://h/", false, 0, nullptr},
        {"h:80", false, 0, nullptr},
        {"http://[::1]:8080/x", true, 1, "http://[::1]:8080/x"},
        {"http://[::1]:80/x", true, 1, "http://[::1]/x"},
        {"http://[::1]:99999", true, 0, nullptr},
        {"http://[::1]:8080", true, 1, "http://[::1]:8080"},
        {"http://::1]:8080/x", true, 0, nullptr},
        {"http://[::1]/a]:9", true, 1, "http://[::1]/a]:9"},
    };
    for (const Case &k : cases) {
        if (k.ipv6)
            setenv("TMUSEIPV6", "y", 1);
        else
            unsetenv("TMUSEIPV6");
        char buf[513];
        // The URL is rewritten in place, so it is copied from the literal into a writable buffer.
        snprintf(buf, sizeof buf, "%s", k.in);
        EXPECT_EQ(normalize_listen_url(buf, sizeof buf), k.accepted) << k.in;
        // Refused rows have no expected text, and what the buffer then holds is not checked.
        if (k.out) {
            EXPECT_STREQ(buf, k.out) << k.in;
        }
    }
    unsetenv("TMUSEIPV6");
    // This global is reset along with the environment variable so that the IPv6 rows do not affect
    // later tests in the same process.
    srv_use_ipv6 = 0;
}

} // namespace
