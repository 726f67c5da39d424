// SCO Holders, the storage operations and the InputQ, seen by their callers.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "ulog_reader.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::UlogCapture;

class Storage : public ::testing::Test {
protected:
    UlogCapture log;
    CoreEngine engine;
    void SetUp() override { ASSERT_TRUE(engine.ok()); }
};

TEST_F(Storage, AllocationIsLastInFirstOutFromTheTop)
{
    EXPECT_EQ(SCO_storage->in_use(), 1) << "holders in use plus one";
    SCO_Holder *h = SCO_storage->holder_alloc();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(holder_index(h), 4095) << "the first allocation";
    EXPECT_EQ(holder_in_use(h), 1);
    EXPECT_EQ(SCO_storage->in_use(), 2);
    SCO_Holder *h2 = SCO_storage->holder_alloc();
    EXPECT_EQ(holder_index(h2), 4094);
    EXPECT_EQ(SCO_storage->holder_release(h), 0);
    EXPECT_EQ(holder_in_use(h), 0);
    EXPECT_EQ(holder_get_sco(h), nullptr);
    EXPECT_EQ(holder_index(SCO_storage->holder_alloc()), 4095) << "a released holder comes back first";
}

TEST_F(Storage, ExhaustionReturnsNullAndReadsFullCount)
{
    std::vector<SCO_Holder *> all;
    for (int i = 0; i < SCO_HOLDERS; i++) {
        SCO_Holder *h = SCO_holder_alloc();
        ASSERT_NE(h, nullptr) << i;
        all.push_back(h);
    }
    EXPECT_EQ(log.count("DROSK_CAT", 111), 0);
    EXPECT_EQ(SCO_holder_alloc(), nullptr);
    EXPECT_EQ(log.count("DROSK_CAT", 111), 1);
    EXPECT_EQ(storage_in_use(), 4096);
    for (SCO_Holder *h : all)
        ASSERT_EQ(SCO_holder_release(h), 0);
    EXPECT_EQ(storage_in_use(), 1);
}

TEST_F(Storage, ReleaseRefusesWhatIsNotAHolderInUse)
{
    SCO_Holder *h = SCO_holder_alloc();
    ASSERT_NE(h, nullptr);
    SCO_Holder outside{};
    struct Case {
        const char *what;
        SCO_Holder *ptr;
    } cases[] = {
        {"null", nullptr},
        {"a holder outside the array", &outside},
        {"a pointer inside a holder", reinterpret_cast<SCO_Holder *>(reinterpret_cast<char *>(h) + 8)},
        {"index 0, never used", storage_holder_at(1) - 1},
    };
    int before = storage_in_use();
    for (const Case &c : cases) {
        EXPECT_EQ(SCO_holder_release(c.ptr), -1) << c.what;
        EXPECT_EQ(storage_in_use(), before) << c.what;
    }
    EXPECT_EQ(log.count("DROSK_CAT", 112), 4);
    ASSERT_EQ(SCO_holder_release(h), 0);
    EXPECT_EQ(SCO_holder_release(h), -1) << "a second release would hand the holder out twice";
    EXPECT_EQ(log.count("DROSK_CAT", 112), 5);
    SCO_Holder *a = SCO_holder_alloc();
    SCO_Holder *b = SCO_holder_alloc();
    EXPECT_NE(a, b);
}

TEST_F(Storage, HolderLookupAndValidation)
{
    struct Case {
        int index;
        bool found;
    } cases[] = {{0, false}, {1, true}, {4095, true}, {4096, false}, {-1, false}};
    for (const Case &c : cases) {
        SCO_Holder *h = SCO_storage->holder_at(c.index);
        EXPECT_EQ(h != nullptr, c.found) << c.index;
        if (h) {
            EXPECT_EQ(holder_index(h), c.index);
            EXPECT_EQ(SCO_storage->validate_holder(h), 0);
        }
    }
    int x;
    EXPECT_EQ(storage_validate_holder(&x), -1);
    EXPECT_EQ(storage_validate_holder(nullptr), -1);
}

TEST_F(Storage, HolderOwnsOnlyItsOwnSCOWhileInUse)
{
    SCO_Holder *h = SCO_holder_alloc();
    SCO *s = holder_get_sco(h);
    EXPECT_EQ(holder_owns(h, s), 0);
    EXPECT_EQ(holder_owns(storage_holder_at(1), s), -1);
    SCO_holder_release(h);
    EXPECT_EQ(holder_owns(h, s), -1);
}

class Queue : public Storage {
protected:
    SCO_Holder *queued(SCO_Holder *h, bool head = false)
    {
        holder_lock(h);
        EXPECT_EQ(head ? SCO_storage->push_head_2(h) : SCO_storage->append_1(h), 0);
        return h;
    }
    // True when another thread can not take the holder's lock.
    static bool locked_elsewhere(SCO_Holder *h)
    {
        bool busy = false;
        std::thread([&] {
            busy = vnx_mutex_trylock(&h->mutex) == VNX_EBUSY;
            if (!busy)
                vnx_mutex_unlock(&h->mutex);
        }).join();
        return busy;
    }
};

TEST_F(Queue, AppendsGoToTheTailAndWakeUpsToTheHead)
{
    SCO_Holder *a = SCO_holder_alloc(), *b = SCO_holder_alloc(), *c = SCO_holder_alloc();
    queued(a);
    queued(b);
    queued(c, true);
    EXPECT_EQ(SCO_storage->queue_length_1(), 3);
    EXPECT_EQ(SCO_storage->queue_length_2(), 3);
    EXPECT_FALSE(locked_elsewhere(a)) << "appending released the holder";
    SCO_Holder *t = SCO_storage->take_head_1();
    EXPECT_EQ(t, c) << "a wake-up is served first";
    EXPECT_TRUE(locked_elsewhere(t)) << "a take returns the holder locked";
    holder_unlock(t);
    t = SCO_storage->take_tail_2();
    EXPECT_EQ(t, b);
    holder_unlock(t);
    t = SCO_storage->take_head_2();
    EXPECT_EQ(t, a);
    holder_unlock(t);
    EXPECT_EQ(SCO_storage->queue_length_1(), 0);
}

TEST_F(Queue, TakeTailOnAnEmptyQueueDoesNotWait)
{
    storage_set_take_wait_ms(600000); // a wait would hang the test
    EXPECT_EQ(SCO_storage->take_tail_1(), nullptr);
    EXPECT_EQ(SCO_storage->take_tail_2(), nullptr);
}

TEST_F(Queue, TakeHeadOnAnEmptyQueueGivesUpAfterItsWait)
{
    storage_set_take_wait_ms(20);
    EXPECT_EQ(SCO_storage->take_head_1(), nullptr);
    EXPECT_EQ(SCO_storage->take_head_2(), nullptr);
}

TEST_F(Queue, AnAppendWakesAWaitingTaker)
{
    storage_set_take_wait_ms(600000);
    SCO_Holder *h = SCO_holder_alloc();
    std::atomic<SCO_Holder *> got{nullptr};
    std::atomic<bool> held{false};
    std::thread taker([&] {
        SCO_Holder *t = SCO_storage->take_head_1();
        held = t && vnx_mutex_trylock(&t->mutex) == VNX_EBUSY;
        got = t;
        if (t)
            holder_unlock(t);
    });
    // Appending before or after the taker waits gives the same outcome.
    queued(h);
    taker.join();
    EXPECT_EQ(got.load(), h);
    EXPECT_TRUE(held.load());
}

TEST_F(Queue, AsManyTakersAsAppendsEachGetOneWhetherTheyLookOrWait)
{
    // One taker looks for a node before it waits and the others wait at
    // once; an append counted for the looking one must not leave a waiting
    // one without its wake-up (a lost wake-up hangs a taker).
    storage_set_take_wait_ms(600000);
    struct Case {
        int takers;
        bool one_batch;
    } cases[] = {{1, false}, {2, false}, {3, true}, {5, false}, {5, true}};
    for (const Case &c : cases) {
        std::vector<SCO_Holder *> put;
        for (int i = 0; i < c.takers; i++)
            put.push_back(SCO_holder_alloc());
        std::vector<std::atomic<SCO_Holder *>> got(c.takers);
        std::vector<std::thread> takers;
        for (int i = 0; i < c.takers; i++)
            takers.emplace_back([&, i] {
                // A woken taker may find its node taken by one that came
                // later and returns empty-handed, as a worker then takes again.
                SCO_Holder *t;
                while (!(t = SCO_storage->take_head_1())) {
                }
                got[i] = t;
                if (t)
                    holder_unlock(t);
            });
        if (c.one_batch) {
            for (SCO_Holder *h : put)
                holder_lock(h);
            std::vector<SCO_Holder *> failed(put.size());
            EXPECT_EQ(storage_append_many(put.data(), (int)put.size(), failed.data()), 0);
        } else {
            for (SCO_Holder *h : put)
                queued(h);
        }
        for (std::thread &t : takers)
            t.join();
        std::set<SCO_Holder *> taken;
        for (auto &g : got)
            taken.insert(g.load());
        EXPECT_EQ(taken, std::set<SCO_Holder *>(put.begin(), put.end())) << c.takers << " takers";
        EXPECT_EQ(SCO_storage->queue_length_1(), 0);
        for (SCO_Holder *h : put)
            SCO_holder_release(h);
    }
}

TEST_F(Queue, AQueuedHolderIsNeverQueuedTwice)
{
    SCO_Holder *h = SCO_holder_alloc();
    queued(h);
    holder_lock(h); // a second party holds it while it is queued
    EXPECT_EQ(SCO_storage->append_2(h), -1);
    EXPECT_EQ(SCO_storage->push_head_1(h), -1);
    holder_unlock(h);
    EXPECT_EQ(log.count("DROSK_CAT", 173), 2);
    EXPECT_EQ(SCO_storage->queue_length_1(), 1);
    SCO_Holder *t = SCO_storage->take_head_1();
    EXPECT_EQ(t, h);
    EXPECT_EQ(SCO_storage->take_tail_1(), nullptr) << "only one node was linked";
    EXPECT_EQ(SCO_storage->append_1(t), 0) << "once taken it may be queued again";
}

// A holder carries its one place on a queue: naming it again, in the same
// batch or on another queue, must be refused, not link that place twice.
TEST_F(Queue, AHolderIsLinkedOnceWhicheverBatchOrQueueNamesItAgain)
{
    SCO_Holder *a = SCO_holder_alloc(), *b = SCO_holder_alloc();
    holder_lock(a);
    holder_lock(b);
    SCO_Holder *batch[] = {a, b, a};
    SCO_Holder *failed[3] = {};
    EXPECT_EQ(storage_append_many(batch, 3, failed), 1);
    EXPECT_EQ(failed[0], a);
    EXPECT_EQ(SCO_storage->queue_length_1(), 2);

    InputQ *own = queue_new();
    ASSERT_NE(own, nullptr);
    SCO_Holder *c = SCO_holder_alloc();
    holder_lock(c);
    ASSERT_EQ(queue_append(own, c), 0);
    holder_lock(c);
    EXPECT_EQ(SCO_storage->append_1(c), -1) << "queued elsewhere already";
    holder_unlock(c);
    EXPECT_EQ(log.count("DROSK_CAT", 173), 2);

    for (SCO_Holder *want : {a, b}) {
        SCO_Holder *t = SCO_storage->take_head_1();
        EXPECT_EQ(t, want);
        if (t)
            holder_unlock(t);
    }
    EXPECT_EQ(SCO_storage->take_tail_1(), nullptr);
    SCO_Holder *t = queue_take_tail(own);
    ASSERT_EQ(t, c);
    EXPECT_EQ(SCO_storage->append_1(t), 0) << "taken off its queue it may go on another";
    EXPECT_EQ(SCO_storage->take_tail_1(), c);
    holder_unlock(c);
    queue_free(&own);
}

TEST_F(Queue, ABatchAppendServesEveryWaitingTakerAndRefusesAQueuedHolder)
{
    storage_set_take_wait_ms(600000);
    SCO_Holder *first = queued(SCO_holder_alloc());
    std::vector<SCO_Holder *> batch;
    for (int i = 0; i < 5; i++) {
        batch.push_back(SCO_holder_alloc());
        holder_lock(batch.back());
    }
    holder_lock(first); // queued already: the batch must not link it again
    batch.insert(batch.begin() + 2, first);
    std::vector<SCO_Holder *> got(4, nullptr);
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; i++)
        takers.emplace_back([&, i] {
            got[i] = SCO_storage->take_head_1();
            if (got[i])
                holder_unlock(got[i]);
        });
    std::vector<SCO_Holder *> failed(batch.size());
    EXPECT_EQ(storage_append_many(batch.data(), (int)batch.size(), failed.data()), 1);
    EXPECT_EQ(failed[0], first);
    holder_unlock(first);
    for (std::thread &t : takers)
        t.join();
    std::set<SCO_Holder *> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 4u) << "each taker got a holder of its own";
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(SCO_storage->queue_length_1(), 2) << "six linked once each, four taken";
    EXPECT_EQ(log.count("DROSK_CAT", 173), 1);
    // The rest come out in the order of the batch.
    std::vector<SCO_Holder *> rest;
    while (SCO_Holder *t = SCO_storage->take_tail_1()) {
        rest.insert(rest.begin(), t);
        holder_unlock(t);
    }
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0], batch[4]);
    EXPECT_EQ(rest[1], batch[5]);
}

TEST_F(Queue, QueueObjectsCheckTheirArguments)
{
    EXPECT_EQ(queue_init(nullptr), -1);
    EXPECT_EQ(log.count("DROSK_CAT", 113), 1);
    InputQ *q = nullptr;
    queue_free(&q);
    queue_free(nullptr);
    EXPECT_EQ(log.count("DROSK_CAT", 116), 2);
    q = queue_new();
    ASSERT_NE(q, nullptr);
    SCO_Holder *h = SCO_holder_alloc();
    holder_lock(h);
    ASSERT_EQ(queue_append(q, h), 0);
    queue_free(&q); // not empty: says so, and frees it all the same
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(log.count("DROSK_CAT", 117), 1);
    EXPECT_EQ(queue_append(nullptr, h), -1);
}

TEST(StorageLife, InitTwiceIsRefusedAndDestroyIsRepeatable)
{
    UlogCapture log;
    instance_config cfg{};
    srv_instance = &cfg;
    ASSERT_EQ(SCO_storage_init(), 0);
    EXPECT_EQ(SCO_storage_init(), -1);
    SCO_storage_destroy();
    EXPECT_EQ(SCO_storage, nullptr);
    SCO_storage_destroy();
    ASSERT_EQ(SCO_storage_init(), 0);
    EXPECT_EQ(holder_index(SCO_holder_alloc()), 4095) << "re-created from scratch";
    SCO_storage_destroy();
    EXPECT_EQ(SCO_holder_alloc(), nullptr) << "no storage, no holder";
    srv_instance = nullptr;
}

} // namespace
