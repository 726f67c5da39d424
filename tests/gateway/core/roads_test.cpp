// The roads of the Main State Chart as workers drive them: recording
// handlers on every state play the pipeline's actions, a test thread plays
// the platform thread, and each recorded sequence is compared with the road
// written out by hand.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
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
using Road = std::vector<std::string>;

// What the actions of one request do: for each state the events its action
// sets on successive visits (the last repeats), and the states that park
// the SCO for the platform thread on entry.
struct Request {
    std::map<int, std::vector<int>> script;
    std::set<int> parks;
    std::map<int, int> visits;
    Road states;
    std::atomic<bool> done{false};
};

// The platform thread's side: parked SCOs whose call is "done" go back to
// the InputQ, as the main loop appends them after a platform call.
class PlatformThread {
public:
    PlatformThread() : thread_([this] { loop(); }) {}
    ~PlatformThread()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void park(SCO_Holder *h)
    {
        std::lock_guard<std::mutex> g(m_);
        parked_.push_back(h);
        cv_.notify_all();
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [this] { return stop_ || !parked_.empty(); });
            if (parked_.empty())
                return;
            SCO_Holder *h = parked_.front();
            parked_.pop_front();
            lk.unlock();
            holder_lock(h); // waits until the worker has parked it
            SCO_storage->append_2(h);
            lk.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<SCO_Holder *> parked_;
    bool stop_ = false;
    std::thread thread_;
};

PlatformThread *g_platform = nullptr;

int play(SCO_Holder *h)
{
    SCO *sco = holder_get_sco(h);
    Request *run = static_cast<Request *>(sco->token);
    const int state = sco->state;
    // A worker starts every SCO it takes with WAKEUP: the first state of a
    // request is entered that way, later WAKEUPs are re-entries.
    const bool reentry = sco->event == EV_WAKEUP;
    if (!reentry || run->states.empty())
        run->states.push_back(fsm_state_name(state));
    if (!reentry && run->parks.count(state)) {
        sco->event = EV_HIBERNATE;
        g_platform->park(h);
        return 0;
    }
    auto it = run->script.find(state);
    if (it != run->script.end() && !it->second.empty()) {
        int i = run->visits[state]++;
        const std::vector<int> &evs = it->second;
        sco->event = evs[std::min<size_t>((size_t)i, evs.size() - 1)];
    } else if (reentry) {
        sco->event = EV_Default;
    }
    if (state == ST_Delete && sco->event != EV_Reload)
        run->done = true;
    return 0;
}

class Roads : public ::testing::Test {
protected:
    UlogCapture log;
    CoreEngine engine{2};
    PlatformThread platform;

    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        ASSERT_EQ(worker_pool_init(), 0);
        g_platform = &platform;
    }
    void TearDown() override { g_platform = nullptr; }

    void play_all_states()
    {
        for (int s = 0; s < FSM_STATES; s++)
            ASSERT_EQ(handler_register("road", play, handler_key{s, HANDLER_DO, 0}), 0);
    }

    // Creates the SCO as a creator does and hands it to a worker or queues it.
    Road drive(Request &run, int direction)
    {
        SCO_Holder *h = new_sco(direction);
        EXPECT_NE(h, nullptr);
        if (!h)
            return {};
        holder_get_sco(h)->token = &run;
        if (worker_spawn(h) != 0) {
            holder_lock(h);
            EXPECT_EQ(SCO_storage->append_1(h), 0);
        }
        EXPECT_TRUE(eventually([&] { return run.done.load(); })) << "the road never reached its end";
        EXPECT_TRUE(eventually([] { return storage_in_use() == 1; })) << "the holder was not released";
        return run.states;
    }
};

TEST_F(Roads, InboundSOAPWithAKeptAliveConnection)
{
    play_all_states();
    Request run;
    run.script = {{ST_Created, {EV_Inbound}}, {ST_Receive, {EV_Found}}, {ST_ParseHTTP, {EV_OK}},
                  {ST_HTTPDispatch, {EV_Post}}, {ST_ParseSOAPHeader, {EV_OK}}, {ST_ParseSOAPBody, {EV_OK}},
                  {ST_XML2Vnx, {EV_OK}}, {ST_CallVnxService, {EV_Rtrn}}, {ST_Vnx2XML, {EV_OK}},
                  {ST_PackSOAPBody, {EV_OK}}, {ST_PackSOAPHeader, {EV_OK}}, {ST_PackHTTP, {EV_OK}},
                  {ST_Send, {EV_OK}}, {ST_Delete, {EV_Reload, EV_OK}}};
    run.parks = {ST_CallVnxService};
    const Road one = {"Created", "Receive", "ParseHTTP", "HTTPDispatch", "ParseSOAPHeader",
                      "ParseSOAPBody", "XML2Vnx", "CallVnxService", "Vnx2XML", "PackSOAPBody",
                      "PackSOAPHeader", "PackHTTP", "Send", "Delete"};
    Road expected = one;
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(drive(run, SCO_DIR_INBOUND), expected);
}

TEST_F(Roads, RestRequest)
{
    play_all_states();
    Request run;
    run.script = {{ST_Created, {EV_Inbound}}, {ST_Receive, {EV_Found}}, {ST_ParseHTTP, {EV_OK}},
                  {ST_HTTPDispatch, {EV_Rest}}, {ST_ParseRest, {EV_OK}}, {ST_Rest2Vnx, {EV_OK}},
                  {ST_CallVnxService, {EV_RestRtrn}}, {ST_Vnx2Rest, {EV_OK}}, {ST_PackHTTP, {EV_OK}},
                  {ST_Send, {EV_OK}}, {ST_Delete, {EV_OK}}};
    run.parks = {ST_CallVnxService};
    EXPECT_EQ(drive(run, SCO_DIR_INBOUND),
              (Road{"Created", "Receive", "ParseHTTP", "HTTPDispatch", "ParseRest", "Rest2Vnx",
                    "CallVnxService", "Vnx2Rest", "PackHTTP", "Send", "Delete"}));
}

TEST_F(Roads, GetRequestThatWaitsForMoreData)
{
    play_all_states();
    Request run;
    // Receive sleeps once (back to the tail of the InputQ) before the data is in.
    run.script = {{ST_Created, {EV_Inbound}}, {ST_Receive, {EV_SLEEP, EV_Found}}, {ST_ParseHTTP, {EV_OK}},
                  {ST_HTTPDispatch, {EV_Get}}, {ST_doGet, {EV_OK}}, {ST_PackHTTP, {EV_OK}},
                  {ST_Send, {EV_OK}}, {ST_Delete, {EV_OK}}};
    EXPECT_EQ(drive(run, SCO_DIR_INBOUND),
              (Road{"Created", "Receive", "ParseHTTP", "HTTPDispatch", "doGet", "PackHTTP", "Send", "Delete"}));
}

TEST_F(Roads, OutboundCall)
{
    play_all_states();
    Request run;
    // XML2Vnx's static exit action turns OK into Outbound for an outbound SCO.
    run.script = {{ST_Created, {EV_Outbound}}, {ST_DeVarnexQ, {EV_OK}}, {ST_Vnx2XML, {EV_OK}},
                  {ST_PackSOAPBody, {EV_OK}}, {ST_PackSOAPHeader, {EV_OK}}, {ST_PackHTTP, {EV_OK}},
                  {ST_Send, {EV_Outbound}}, {ST_Receive, {EV_Found}}, {ST_ParseHTTP, {EV_OK}},
                  {ST_HTTPDispatch, {EV_HTTPOK}}, {ST_ParseSOAPHeader, {EV_OK}}, {ST_ParseSOAPBody, {EV_OK}},
                  {ST_XML2Vnx, {EV_OK}}, {ST_EnVarnexQ, {EV_OK}}, {ST_Delete, {EV_OK}}};
    run.parks = {ST_EnVarnexQ};
    EXPECT_EQ(drive(run, SCO_DIR_OUTBOUND),
              (Road{"Created", "DeVarnexQ", "Vnx2XML", "PackSOAPBody", "PackSOAPHeader", "PackHTTP", "Send",
                    "Receive", "ParseHTTP", "HTTPDispatch", "ParseSOAPHeader", "ParseSOAPBody", "XML2Vnx",
                    "EnVarnexQ", "Delete"}));
}

TEST_F(Roads, ErrorRoads)
{
    play_all_states();
    const Road head = {"Created", "Receive", "ParseHTTP", "HTTPDispatch"};
    struct Case {
        const char *what;
        int direction;
        std::map<int, std::vector<int>> script;
        std::set<int> parks;
        Road tail;
    } cases[] = {
        {"a SOAP fault reply", SCO_DIR_INBOUND,
         {{ST_HTTPDispatch, {EV_Post}}, {ST_ParseSOAPHeader, {EV_Fail}}, {ST_SOAPFault, {EV_OK}},
          {ST_PackSOAPBody, {EV_OK}}, {ST_PackSOAPHeader, {EV_OK}}, {ST_PackHTTP, {EV_OK}}, {ST_Send, {EV_OK}}},
         {},
         {"ParseSOAPHeader", "SOAPFault", "PackSOAPBody", "PackSOAPHeader", "PackHTTP", "Send", "Delete"}},
        {"an HTTP error reply", SCO_DIR_INBOUND,
         {{ST_HTTPDispatch, {EV_Fail}}, {ST_HTTPFault, {EV_OK}}, {ST_Send, {EV_OK}}},
         {},
         {"HTTPFault", "Send", "Delete"}},
        {"a fatal error gets no reply", SCO_DIR_INBOUND,
         {{ST_HTTPDispatch, {EV_Post}}, {ST_ParseSOAPHeader, {EV_OK}}, {ST_ParseSOAPBody, {EV_Fail}},
          {ST_SOAPFault, {EV_Fail}}, {ST_Error, {EV_OK}}},
         {},
         {"ParseSOAPHeader", "ParseSOAPBody", "SOAPFault", "Error", "Delete"}},
        {"an HTTP-level error", SCO_DIR_INBOUND,
         {{ST_HTTPDispatch, {EV_HTTPErr}}, {ST_Error, {EV_OK}}},
         {},
         {"Error", "Delete"}},
    };
    for (const Case &c : cases) {
        Request run;
        run.script = c.script;
        run.script[ST_Created] = {EV_Inbound};
        run.script[ST_Receive] = {EV_Found};
        run.script[ST_ParseHTTP] = {EV_OK};
        run.script[ST_Delete] = {EV_OK};
        run.parks = c.parks;
        Road expected = head;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(drive(run, c.direction), expected) << c.what;
    }
}

TEST_F(Roads, OutboundFailureStillAnswersThePlatformClient)
{
    play_all_states();
    Request run;
    // The action says Fail; the engine makes it OBFail for an outbound SCO.
    run.script = {{ST_Created, {EV_Outbound}}, {ST_DeVarnexQ, {EV_Fail}}, {ST_Error, {EV_Outbound}},
                  {ST_EnVarnexQ, {EV_OK}}, {ST_Delete, {EV_OK}}};
    run.parks = {ST_EnVarnexQ};
    EXPECT_EQ(drive(run, SCO_DIR_OUTBOUND), (Road{"Created", "DeVarnexQ", "Error", "EnVarnexQ", "Delete"}));
}

// Without any module, the static actions alone: the engine is set up in
// Created and the first step that cannot do its work fails the request,
// which ends through the error road with its first error kept.
Road g_entered;
std::string g_error_at_delete;

int note_entry(SCO_Holder *h)
{
    SCO *sco = holder_get_sco(h);
    if (sco->event == EV_WAKEUP && !g_entered.empty())
        return 0;
    g_entered.push_back(fsm_state_name(sco->state));
    if (sco->state == ST_Receive && !sco->soap)
        g_error_at_delete = "no engine context after Created";
    if (sco->state == ST_Delete && sco->error)
        g_error_at_delete = std::string(SCO_error_kind_name(sco->error->kind)) + " " +
                            std::to_string(sco->error->code) + " " + sco->error->message;
    return 0;
}

TEST_F(Roads, StaticActionsOnlyFailVisiblyAndEndTheRequest)
{
    for (int s = 0; s < FSM_STATES; s++)
        ASSERT_EQ(handler_register("note", note_entry, handler_key{s, HANDLER_ENTRY, 0}), 0);
    g_entered.clear();
    g_error_at_delete.clear();
    SCO_Holder *h = new_sco(SCO_DIR_INBOUND);
    ASSERT_NE(h, nullptr);
    holder_lock(h);
    ASSERT_EQ(SCO_storage->append_1(h), 0);
    ASSERT_EQ(worker_spawn(nullptr), 0);
    ASSERT_TRUE(eventually([] { return storage_in_use() == 1; }));
    // Nothing was received, so the envelope cannot be read: the request
    // takes the fault road, whose send has no connection, and ends.
    const Road head{"Created", "Receive", "ParseHTTP", "HTTPDispatch", "ParseSOAPHeader", "SOAPFault"};
    ASSERT_GE(g_entered.size(), head.size() + 2);
    EXPECT_EQ(Road(g_entered.begin(), g_entered.begin() + (long)head.size()), head);
    EXPECT_EQ(Road(g_entered.end() - 2, g_entered.end()), (Road{"Error", "Delete"}));
    EXPECT_EQ(g_error_at_delete, "SOAPError 110 The SOAP envelope is not valid");
}

} // namespace
