// The worker pool: start on demand, retirement when idle, shut-down.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "ulog_reader.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::eventually;
using vesk::test::new_sco;
using vesk::test::UlogCapture;

// The first refusal happens with an instance record that allows no worker, the second with no
// record at all; both give the same code. The log is counted between the two, so the single
// message 166 belongs to the first alone.
TEST(WorkerPoolInit, ZeroWorkersIsRefused)
{
    UlogCapture log;
    CoreEngine engine(0);
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ(worker_pool_init(), WORKER_POOL_NO_WORKERS);
    EXPECT_EQ(log.count("DROSK_CAT", 166), 1);
    EXPECT_EQ(worker_spawn(nullptr), -1);
    srv_instance = nullptr;
    EXPECT_EQ(worker_pool_init(), WORKER_POOL_NO_WORKERS) << "no instance record";
}

class Pool : public ::testing::Test {
protected:
    // Members are built in the order they stand, so the capture exists before the engine starts
    // and outlives it.
    UlogCapture log;
    CoreEngine engine{5};
    std::vector<SCO_Holder *> held;
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        storage_set_take_wait_ms(5);
        ASSERT_EQ(worker_pool_init(), 0);
    }
    // Storage slot 10 reads holders in use plus one.
    void set_slot10(int value)
    {
        // With nothing held the count stands at 1, so 1 is the lowest value a test may ask for:
        // below it the second loop would pop an empty vector.
        while (storage_in_use() < value)
            held.push_back(SCO_holder_alloc());
        while (storage_in_use() > value) {
            SCO_holder_release(held.back());
            held.pop_back();
        }
    }
};

// A worker starts when none runs or when the slot 10 reading exceeds the running workers divided
// by two in integers: with 3 running, 2 > 1 starts one; with 4, 2 > 2 does not. Each row builds on
// the workers the rows before it left, so their order matters.
TEST_F(Pool, WorkersStartOnlyWhileTheSCOsInUseOutnumberHalfOfThem)
{
    struct Step {
        const char *what;
        int slot10;
        int expected;
        int running_after;
    } steps[] = {
        {"no worker runs: always start", 1, 0, 1},
        {"1 running, slot 10 reads 1 > 0", 1, 0, 2},
        {"2 running, slot 10 reads 1, not above 1", 1, -1, 2},
        {"2 running, slot 10 reads 2", 2, 0, 3},
        {"3 running, slot 10 reads 2 > 1", 2, 0, 4},
        {"4 running, slot 10 reads 2: queue instead", 2, -1, 4},
        {"4 running, slot 10 reads 3: start", 3, 0, 5},
        {"the pool is exhausted", 100, -1, 5},
    };
    for (const Step &s : steps) {
        set_slot10(s.slot10);
        // The last row is the one where the two calls disagree: 100 > 2 allows a start, but the 5
        // slots the engine was given are taken, so the spawn itself fails.
        EXPECT_EQ(worker_spawn_allowed(), s.expected == 0 || s.slot10 == 100 ? 1 : 0) << s.what;
        EXPECT_EQ(worker_spawn(nullptr), s.expected) << s.what;
        EXPECT_EQ(worker_count(), s.running_after) << s.what;
    }
    set_slot10(1);
    EXPECT_EQ(worker_pool_stop(), 0);
    EXPECT_EQ(worker_count(), 0);
}

TEST_F(Pool, IdleExtraWorkersRetireAndSlotZeroStays)
{
    worker_pool_set_retire_after(3);
    // A reading of 3 lets four spawns pass (3 > 0, 0, 1, 1) and keeps 4 workers below the limit of
    // 2 x 3. A reading of 1 would refuse the third spawn.
    set_slot10(3);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(worker_spawn(nullptr), 0);
    ASSERT_EQ(worker_count(), 4);
    worker_pool_tick();
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(worker_count(), 4) << "not too many while 2 SCOs are in use";
    }
    // One tick sets the too-many mark (4 > 2 x 1); without another tick it
    // stays set, so every idle worker that may retire does.
    set_slot10(1);
    worker_pool_tick();
    EXPECT_TRUE(eventually([] {
        return !worker_slot_running(1) && !worker_slot_running(2) && !worker_slot_running(3);
    })) << "the extra workers retire";
    EXPECT_TRUE(worker_slot_running(0)) << "slot 0 never retires";
    EXPECT_EQ(worker_count(), 4) << "retired workers count until the tick joins them";
    worker_pool_tick();
    EXPECT_EQ(worker_count(), 1);
    EXPECT_TRUE(worker_slot_running(0));
    worker_pool_tick(); // the mark was computed before the joins: now 1 worker, not too many
    EXPECT_EQ(worker_spawn(nullptr), 0) << "retired slots are free again";
    EXPECT_EQ(worker_count(), 2);
    // Two workers for one SCO in use are not too many: nobody retires.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    worker_pool_tick();
    EXPECT_EQ(worker_count(), 2);
    EXPECT_EQ(worker_pool_stop(), 0);
}

// These flags let the test hold a worker inside slow_step and see how far it got. Nothing sets
// them back to false, so they serve one run of one test.
std::atomic<bool> g_release{false};
std::atomic<bool> g_in_step{false};
std::atomic<bool> g_step_done{false};

int slow_step(SCO_Holder *h)
{
    g_in_step = true;
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    holder_get_sco(h)->event = EV_OK;
    g_step_done = true;
    return 0;
}

int end_step(SCO_Holder *h)
{
    holder_get_sco(h)->event = EV_OK;
    return 0;
}

TEST_F(Pool, StopJoinsEveryWorkerBeforeItReturns)
{
    storage_set_take_wait_ms(3000); // idle workers must be woken, not waited for
    handler_register("slow", slow_step, handler_key{ST_Created, HANDLER_DO, 0});
    handler_register("end", end_step, handler_key{ST_Delete, HANDLER_DO, 0});
    set_slot10(4);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(worker_spawn(nullptr), 0);
    SCO_Holder *h = new_sco();
    holder_lock(h);
    ASSERT_EQ(SCO_storage->append_1(h), 0);
    // Stopping before a worker has taken the SCO would prove nothing, so the test waits until the
    // step has begun.
    ASSERT_TRUE(eventually([] { return g_in_step.load(); }));

    std::atomic<bool> stopped{false};
    std::atomic<bool> step_done_at_return{false};
    // The stop blocks until the busy worker leaves, and that worker waits for g_release, which
    // this thread sets. Called from here directly, it would never return.
    std::thread stopper([&] {
        worker_pool_stop();
        step_done_at_return = g_step_done.load();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This must not be an ASSERT: returning here would leave the worker blocked and destroy a
    // joinable std::thread, which ends the process.
    EXPECT_FALSE(stopped.load()) << "a worker inside a step is still running";
    g_release = true;
    stopper.join();
    EXPECT_TRUE(step_done_at_return.load()) << "stop returned only after the busy worker left";
    EXPECT_EQ(worker_count(), 0);
    // The busy worker finished its SCO (Created -> Error -> Delete) or put it back.
    if (holder_in_use(h)) {
        SCO_Holder *t = SCO_storage->take_tail_1();
        EXPECT_EQ(t, h);
        holder_unlock(t);
        vesk::test::end_sco(h);
    }
    set_slot10(1);
    EXPECT_EQ(storage_in_use(), 1);
}

TEST_F(Pool, StatisticsLineWhenTheIntervalHasPassed)
{
    setenv("DROSK_STAT_INTERVAL", "1", 1);
    FSM_init();
    unsetenv("DROSK_STAT_INTERVAL");
    ASSERT_EQ(worker_spawn(nullptr), 0);
    EXPECT_TRUE(eventually([&] {
        worker_pool_tick();
        return !log.containing("Processing Thread Number is 1, FSM Queue has 1 item").empty();
    }));
    // The interval is a global that outlives the fixture, so it is put back to 0 for the tests
    // that follow.
    fsm_stat_interval_ms = 0;
    worker_pool_stop();
}

TEST_F(Pool, NoStatisticsLineWithoutInterval)
{
    fsm_stat_interval_ms = 0;
    ASSERT_EQ(worker_spawn(nullptr), 0);
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        worker_pool_tick();
    }
    EXPECT_TRUE(log.containing("Processing Thread Number").empty());
    worker_pool_stop();
}

} // namespace
