// The state-machine engine: one step's rules, handler chains and their
// precedence, sub-charts and wake-ups.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "ulog_reader.h"

namespace {

using vesk::test::new_sco;
using vesk::test::UlogCapture;

// Handlers are plain function pointers and carry no state of their own, so they report through
// this list. Entries are in call order, in the form "do:Receive", and tests compare the whole list
// to prove both what ran and what did not.
std::vector<std::string> g_calls;
// Entries stay in force across all the steps of one test, so a test that repeats steps must
// overwrite an entry to change what a state's handler leaves behind.
std::map<int, int> g_set_event; // state -> event the recording handlers set (none: leave it)

// Looks the state up at the moment the handler runs, which is the state being entered, not the one
// being left. Without an entry the event stays as the engine set it, so a test can observe the
// engine's own reset. The return value is 0 in both cases; the outcome travels in sco->event.
int event_for(SCO_Holder *h)
{
    SCO *s = holder_get_sco(h);
    auto it = g_set_event.find(s->state);
    if (it != g_set_event.end())
        s->event = it->second;
    return 0;
}

int rec_entry(SCO_Holder *h) { g_calls.push_back("entry:" + std::string(fsm_state_name(holder_get_sco(h)->state))); return 0; }
int rec_entry2(SCO_Holder *h) { g_calls.push_back("entry2:" + std::string(fsm_state_name(holder_get_sco(h)->state))); return 0; }
// Signals failure through the event alone and still returns 0, so a test using it shows that the
// engine looks at the event after an entry handler.
int rec_entry_fail(SCO_Holder *h) { g_calls.push_back("entry-fail"); holder_get_sco(h)->event = EV_Fail; return 0; }
int rec_do(SCO_Holder *h) { g_calls.push_back("do:" + std::string(fsm_state_name(holder_get_sco(h)->state))); return event_for(h); }
int rec_do2(SCO_Holder *h) { g_calls.push_back("do2:" + std::string(fsm_state_name(holder_get_sco(h)->state))); return event_for(h); }
// Records the event instead of the state, because what matters for an exit handler is which event
// the do action handed on.
int rec_exit(SCO_Holder *h)
{
    g_calls.push_back("exit:" + std::string(fsm_event_name(holder_get_sco(h)->event)));
    return 0;
}

// Fixture for tests that drive the engine by hand: set state and event on sco, call FSM(h), then
// read back sco and g_calls. The two globals outlive a test, so SetUp empties them before the base
// fixture is set up; otherwise calls and events of an earlier test would leak into the next.
class Engine : public vesk::test::OneSCO {
protected:
    void SetUp() override
    {
        g_calls.clear();
        g_set_event.clear();
        OneSCO::SetUp();
    }
    // Returns the result of handler_register: 0 when accepted, -1 when refused. A filter of 0
    // means the handler applies to any event, and the default name "test" is the one to pass to
    // handler_unregister later.
    static int reg(int state, int kind, fsm_action fn, int filter = 0, const char *name = "test")
    {
        return handler_register(name, fn, handler_key{state, kind, filter});
    }
};

// One step from a given state and event, with recording handlers on the
// state the step enters.
TEST_F(Engine, OneStepPicksTheNextStateByTheRules)
{
    // state and event describe the step's start. explicit_next matters only in the row with state
    // -1, where there is no current state whose transitions could be looked up; the other rows
    // leave it 0.
    struct Case {
        const char *what;
        int state, event, explicit_next;
        int expected_result, expected_state;
    } cases[] = {
        {"an event with a transition", ST_Created, EV_Inbound, 0, FSM_STEP, ST_Receive},
        {"an event without transition takes the default", ST_Created, EV_Get, 0, FSM_STEP, ST_Error},
        {"Default takes the default", ST_ParseHTTP, EV_Default, 0, FSM_STEP, ST_HTTPDispatch},
        {"target 0 means the default", ST_Receive, EV_OK, 0, FSM_STEP, ST_ParseHTTP},
        {"WAKEUP runs the current state again", ST_CallVnxService, EV_WAKEUP, 0, FSM_STEP, ST_CallVnxService},
        {"state -1 takes the explicit next state", -1, EV_OK, ST_SendInput, FSM_STEP, ST_SendInput},
        {"Auth lists OK twice: the first wins, both end", ST_Auth, EV_OK, 0, FSM_ENDED, FSM_END},
        {"end of the chart", ST_Delete, EV_OK, 0, FSM_ENDED, FSM_END},
        {"kept-alive connection back to Created", ST_Delete, EV_Reload, 0, FSM_STEP, ST_Created},
        {"the first matching transition of HTTPDispatch", ST_HTTPDispatch, EV_WSAResp, 0, FSM_STEP, ST_WSACopy},
    };
    // With a recording do handler on each state, the chart's own actions do not run, so the event
    // found after a step is the engine's doing and not that of a real action.
    for (int s = 0; s < FSM_STATES; s++)
        ASSERT_EQ(reg(s, HANDLER_DO, rec_do), 0);
    for (const Case &c : cases) {
        sco->state = c.state;
        sco->event = c.event;
        sco->explicit_next = c.explicit_next;
        g_calls.clear();
        EXPECT_EQ(FSM(h), c.expected_result) << c.what;
        EXPECT_EQ(sco->state, c.expected_state) << c.what;
        if (c.expected_result == FSM_STEP) {
            // Exactly one call, made in the new state: for Created with Inbound the list is just
            // "do:Receive".
            EXPECT_EQ(g_calls, std::vector<std::string>{"do:" + std::string(fsm_state_name(c.expected_state))}) << c.what;
            // The event that chose the transition is used up: the engine puts Default in its place
            // before the do handler runs, and rec_do leaves it because g_set_event is empty here.
            // WAKEUP is the exception and stays visible to the action that runs again.
            EXPECT_EQ(sco->event, c.event == EV_WAKEUP ? EV_WAKEUP : EV_Default) << c.what << ": event reset";
        } else {
            EXPECT_TRUE(g_calls.empty()) << c.what << ": nothing runs at the end";
        }
    }
}

// The event left by the do handler decides what FSM returns. SLEEP and HIBERNATE come back as
// results of their own, while OK and even WAKEUP count as an ordinary step.
TEST_F(Engine, ControlEventsAreTheStepResult)
{
    struct Case {
        int event;
        int result;
    } cases[] = {{EV_SLEEP, FSM_SLEEP}, {EV_HIBERNATE, FSM_HIBERNATE}, {EV_OK, FSM_STEP}, {EV_WAKEUP, FSM_STEP}};
    reg(ST_Receive, HANDLER_DO, rec_do);
    for (const Case &c : cases) {
        g_set_event[ST_Receive] = c.event;
        // The previous row left the SCO in Receive with the handler's event, so both fields are
        // put back to make each row the same step from Created to Receive.
        sco->state = ST_Created;
        sco->event = EV_Inbound;
        EXPECT_EQ(FSM(h), c.result) << fsm_event_name(c.event);
    }
}

// All three kinds of handler are registered on Receive, so a list holding only "entry-fail" shows
// that the failure cut the step short. The step still returns FSM_STEP; the failure is left in the
// event for the next step to act on.
TEST_F(Engine, AFailingEntryHandlerSkipsDoAndExit)
{
    struct Case {
        const char *what;
        int direction;
        int expected_event;
    } cases[] = {{"inbound keeps Fail", SCO_DIR_INBOUND, EV_Fail},
                 {"outbound turns Fail into OBFail", SCO_DIR_OUTBOUND, EV_OBFail}};
    reg(ST_Receive, HANDLER_ENTRY, rec_entry_fail);
    reg(ST_Receive, HANDLER_DO, rec_do);
    reg(ST_Receive, HANDLER_EXIT, rec_exit);
    for (const Case &c : cases) {
        g_calls.clear();
        sco->direction = c.direction;
        // State -1 with an explicit next state enters Receive directly, so both directions take
        // the same way in and differ only in how Fail is rewritten.
        sco->state = -1;
        sco->explicit_next = ST_Receive;
        sco->event = EV_Default;
        EXPECT_EQ(FSM(h), FSM_STEP);
        EXPECT_EQ(g_calls, std::vector<std::string>{"entry-fail"}) << c.what;
        EXPECT_EQ(sco->event, c.expected_event) << c.what;
    }
}

// Two steps: the first enters DeVarnexQ, where the handler sets Fail and the engine turns it into
// OBFail because the SCO is outbound. The second step takes that rewritten event as its input,
// which shows that the rewrite steers the chart and is not just a label.
TEST_F(Engine, ADoHandlerFailingOutboundBecomesOBFail)
{
    reg(ST_DeVarnexQ, HANDLER_DO, rec_do);
    g_set_event[ST_DeVarnexQ] = EV_Fail;
    sco->direction = SCO_DIR_OUTBOUND;
    sco->event = EV_Outbound;
    EXPECT_EQ(FSM(h), FSM_STEP);
    EXPECT_EQ(sco->event, EV_OBFail);
    EXPECT_EQ(FSM(h), FSM_STEP);
    EXPECT_EQ(sco->state, ST_Error) << "DeVarnexQ: OBFail -> Error";
}

// Do runs before exit, and exit sees Found, the do handler's event, not the Inbound that started
// the step.
TEST_F(Engine, ExitHandlersSeeTheEventTheDoActionLeft)
{
    reg(ST_Receive, HANDLER_DO, rec_do);
    reg(ST_Receive, HANDLER_EXIT, rec_exit);
    g_set_event[ST_Receive] = EV_Found;
    sco->event = EV_Inbound;
    FSM(h);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"do:Receive", "exit:Found"}));
}

TEST_F(Engine, RegistrationPrecedence)
{
    // Two do handlers: the later one is called, the earlier and the static
    // one are not.
    reg(ST_Receive, HANDLER_DO, rec_do, 0, "first");
    reg(ST_Receive, HANDLER_DO, rec_do2, 0, "second");
    // Two entry handlers for any event: only the last registered runs.
    reg(ST_Receive, HANDLER_ENTRY, rec_entry, 0, "e1");
    reg(ST_Receive, HANDLER_ENTRY, rec_entry2, 0, "e2");
    sco->event = EV_Inbound;
    FSM(h);
    // The list also fixes the order of the kinds: entry runs before do.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"entry2:Receive", "do2:Receive"}));

    // An entry handler filtered on OK runs only when the step's event is OK.
    reg(ST_ParseHTTP, HANDLER_ENTRY, rec_entry, EV_OK, "on-ok");
    struct Case {
        int event;
        bool runs;
    } cases[] = {{EV_OK, true}, {EV_Default, false}, {EV_Found, false}};
    // From Receive, all three events lead to ParseHTTP, so only the filter can make a difference.
    // It is compared with the event that caused the step: the OK row matches although the event is
    // reset to Default for the do action.
    for (const Case &c : cases) {
        g_calls.clear();
        sco->state = ST_Receive;
        sco->event = c.event;
        FSM(h);
        EXPECT_EQ(sco->state, ST_ParseHTTP);
        EXPECT_EQ(!g_calls.empty() && g_calls[0] == "entry:ParseHTTP", c.runs) << fsm_event_name(c.event);
    }
}

TEST_F(Engine, TheStaticDoActionIsNotCalledOnceReplaced)
{
    // Error_do would set OK (-> Delete); the handler leaves Default, whose
    // default next state is Delete too, so look at the event itself.
    reg(ST_Error, HANDLER_DO, rec_do);
    sco->state = ST_Created;
    sco->event = EV_Fail;
    FSM(h);
    EXPECT_EQ(sco->state, ST_Error);
    EXPECT_EQ(sco->event, EV_Default) << "Error_do did not run";
    // Unregistering returns the function that was removed, found by name, state and kind. With no
    // registered do handler left, the state falls back to its static action, which the repeated
    // step below makes visible through OK.
    EXPECT_EQ(handler_unregister("test", handler_key{ST_Error, HANDLER_DO, 0}), &rec_do);
    sco->state = ST_Created;
    sco->event = EV_Fail;
    FSM(h);
    EXPECT_EQ(sco->event, EV_OK) << "the static action is back";
    // A second removal finds nothing and returns null, which also shows that the static action
    // cannot be taken out under this name.
    EXPECT_EQ(handler_unregister("test", handler_key{ST_Error, HANDLER_DO, 0}), nullptr);
}

TEST_F(Engine, UnregisterTakesANamedHandlerOutOfTheMiddle)
{
    reg(ST_Receive, HANDLER_ENTRY, rec_entry, EV_OK, "a");
    reg(ST_Receive, HANDLER_ENTRY, rec_entry2, EV_Found, "b");
    // The key's filter is 0 although "a" was registered for OK: the name, state and kind pick the
    // handler, and the filter does not have to match. An unknown name such as "zz" returns null.
    EXPECT_EQ(handler_unregister("a", handler_key{ST_Receive, HANDLER_ENTRY, 0}), &rec_entry);
    EXPECT_EQ(handler_unregister("zz", handler_key{ST_Receive, HANDLER_ENTRY, 0}), nullptr);
    sco->state = ST_Created;
    sco->event = EV_Inbound;
    FSM(h);
    EXPECT_TRUE(g_calls.empty()) << "b is filtered on Found, a is gone";
}

TEST_F(Engine, RegistrationRefusesBadKeys)
{
    // Each row breaks one thing only: a state one past the last, a negative state, an unknown
    // kind, a null function, a null name. State -1 is refused here although FSM accepts it as a
    // starting point, because no handler can belong to it.
    struct Case {
        handler_key key;
        fsm_action fn;
        const char *name;
    } cases[] = {{{FSM_STATES, HANDLER_DO, 0}, rec_do, "x"},
                 {{-1, HANDLER_DO, 0}, rec_do, "x"},
                 {{ST_Receive, 3, 0}, rec_do, "x"},
                 {{ST_Receive, HANDLER_DO, 0}, nullptr, "x"},
                 {{ST_Receive, HANDLER_DO, 0}, rec_do, nullptr}};
    for (const Case &c : cases)
        EXPECT_EQ(handler_register(c.name, c.fn, c.key), -1);
}

TEST_F(Engine, BrokenStatesEndTheRequestInsteadOfReadingPastTheChart)
{
    // The first two rows have a current state outside the chart. The last two have the valid
    // marker -1 but an explicit next state that is itself out of range, so both fields need a
    // bounds check before either is used as an index.
    struct Case {
        int state, explicit_next;
    } cases[] = {{FSM_STATES, 0}, {-7, 0}, {-1, 500}, {-1, -1}};
    for (const Case &c : cases) {
        sco->state = c.state;
        sco->explicit_next = c.explicit_next;
        sco->event = EV_OK;
        EXPECT_EQ(FSM(h), FSM_ENDED);
    }
    // One message for each of the four rows. The SCO also carries an InnerError afterwards, so the
    // broken state is recorded on the request as well as in the log.
    EXPECT_EQ(log.count("DROSK_CAT", 180), 4);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->kind, InnerError);
}

// A holder with no SCO attached gets a result code of its own and one log message, since there is
// no SCO on which an error could be stored.
TEST_F(Engine, AHolderWithoutSCO)
{
    SCO_Holder *free_one = storage_holder_at(1);
    EXPECT_EQ(FSM(free_one), FSM_NO_SCO);
    EXPECT_EQ(log.count("DROSK_CAT", 172), 1);
}

// Adds nothing to Engine; the separate name gives the sub-chart tests a suite of their own in
// gtest.
class SubChart : public Engine {};

TEST_F(SubChart, RunsFromTheFirstSubStateToTheEnd)
{
    // Relies on the ids of the sub-states being consecutive, from the first to the last of the
    // range.
    for (int s = ST_ParseHeaderRoot; s <= ST_Auth; s++)
        reg(s, HANDLER_DO, rec_do);
    g_set_event[ST_ParseHeaderRoot] = EV_OK;
    g_set_event[ST_ParseHeaderElement] = EV_OK;
    g_set_event[ST_WSCOORCheck] = EV_OK;
    // in_SubDiagram is called with the SCO standing in the super-state, as it would be from that
    // state's action. It moves sco->state through the sub-states and puts the super-state back
    // before returning, and a resume of -1 says nothing is left to continue.
    sco->state = ST_ParseSOAPHeader;
    EXPECT_EQ(in_SubDiagram(h, ST_ParseHeaderRoot, ST_ParseSOAPHeader), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"do:ParseHeaderRoot", "do:ParseHeaderElement", "do:WSCOORCheck"}));
    EXPECT_EQ(sco->state, ST_ParseSOAPHeader);
    EXPECT_EQ(sco->resume, -1);
    EXPECT_EQ(sco->event, EV_OK) << "the last sub-state's event is left for the super-state";
}

// When a sub-state sleeps, its id goes into sco->resume and the state returns to the super-state.
// Here SendInput gives OK, WaitReply gives SLEEP, so resume is WaitReply and FSM_SLEEP is passed
// up to the caller.
TEST_F(SubChart, ASleepResumesWhereItStopped)
{
    for (int s = ST_SendInput; s <= ST_VnxFailure; s++)
        reg(s, HANDLER_DO, rec_do);
    g_set_event[ST_SendInput] = EV_OK;
    g_set_event[ST_WaitReply] = EV_SLEEP;
    sco->state = ST_CallVnxService;
    EXPECT_EQ(in_SubDiagram(h, ST_SendInput, ST_CallVnxService), FSM_SLEEP);
    EXPECT_EQ(sco->resume, ST_WaitReply);
    EXPECT_EQ(sco->state, ST_CallVnxService);

    // The worker takes it again with WAKEUP: the super-state runs again and
    // the sub-chart continues in WaitReply.
    g_calls.clear();
    g_set_event[ST_WaitReply] = EV_OK;
    g_set_event[ST_GotReply] = EV_OK;
    g_set_event[ST_WSRMHdl2] = EV_ReqRep;
    sco->event = EV_WAKEUP;
    // The arguments are the same as in the first call, yet SendInput does not run again: a stored
    // resume point takes precedence over the first sub-state. Once the sub-chart ends, resume must
    // be back at -1, or a later entry would start in the middle.
    EXPECT_EQ(in_SubDiagram(h, ST_SendInput, ST_CallVnxService), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"do:WaitReply", "do:GotReply", "do:WSRMHdl2"}));
    EXPECT_EQ(sco->resume, -1);
    EXPECT_EQ(sco->event, EV_ReqRep);
}

TEST_F(SubChart, PackSOAPHeaderStartsAtItsSecondSubState)
{
    for (int s = ST_BuildHeaderRoot; s <= ST_EncryptHeader; s++)
        reg(s, HANDLER_DO, rec_do);
    sco->state = ST_PackSOAPHeader;
    // The first sub-state is the caller's choice and need not be the start of the range, which
    // begins at BuildHeaderRoot. The handler leaves Default, and the default next state of
    // WSRMHandle3 ends the sub-chart, so a single call is recorded.
    EXPECT_EQ(in_SubDiagram(h, ST_WSRMHandle3, ST_PackSOAPHeader), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"do:WSRMHandle3"});
}

TEST_F(SubChart, BadArgumentsChangeNothing)
{
    // Message 176 covers arguments that do not fit the super-state's range, including a resume
    // point such as Auth that belongs to the SOAP header's sub-chart. Message 177 is for an SCO
    // whose state already equals its resume point.
    struct Case {
        const char *what;
        int first, super, resume;
        int catalog;
    } cases[] = {
        {"not a super-state", ST_SendInput, ST_Receive, -1, 176},
        {"first sub-state outside the range", ST_Receive, ST_CallVnxService, -1, 176},
        {"no first sub-state and nothing to resume", -1, ST_CallVnxService, -1, 176},
        {"a resume point of another sub-chart", ST_SendInput, ST_CallVnxService, ST_Auth, 176},
        {"already in its resume sub-state", ST_SendInput, ST_CallVnxService, ST_WaitReply, 177},
    };
    for (const Case &c : cases) {
        // A capture per row, so the count of 1 below belongs to this row alone.
        UlogCapture local;
        // The 177 row needs the state to equal the resume point; the others start in the
        // super-state that a normal call would find.
        sco->state = c.catalog == 177 ? ST_WaitReply : ST_CallVnxService;
        sco->resume = c.resume;
        int state = sco->state;
        EXPECT_EQ(in_SubDiagram(h, c.first, c.super), -1) << c.what;
        EXPECT_EQ(sco->state, state) << c.what;
        EXPECT_EQ(sco->resume, c.resume) << c.what;
        EXPECT_EQ(local.count("DROSK_CAT", c.catalog), 1) << c.what;
    }
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Engine, WakeUpSetsTheStateAndQueuesAtTheHead)
{
    // A second queued SCO makes the position visible: with only one in the queue, head and tail
    // would be the same holder. Taking the tail must yield the older one, which places the woken
    // SCO at the head.
    SCO_Holder *other = new_sco();
    holder_lock(other);
    ASSERT_EQ(SCO_storage->append_1(other), 0);
    FSM_SCO_wakeup(h, ST_Delete, -1);
    EXPECT_EQ(sco->state, ST_Delete);
    EXPECT_EQ(sco->event, EV_WAKEUP);
    EXPECT_EQ(sco->resume, -1);
    SCO_Holder *t = SCO_storage->take_tail_1();
    EXPECT_EQ(t, other);
    holder_unlock(t);

    // A second wake-up while the first is still queued is refused: it would
    // let two workers run the SCO.
    FSM_SCO_wakeup(h, ST_ParseSOAPHeader, -1);
    // The refused wake-up leaves the state untouched, so the queued SCO still continues in Delete.
    // The empty queue after one more take shows it was not queued twice.
    EXPECT_EQ(sco->state, ST_Delete);
    EXPECT_EQ(log.count("DROSK_CAT", 173), 1);
    t = SCO_storage->take_head_1();
    EXPECT_EQ(t, h);
    EXPECT_EQ(SCO_storage->take_tail_1(), nullptr);
    holder_unlock(t);
    vesk::test::end_sco(other);
}

TEST_F(Engine, ChartDataHoldsTogether)
{
    // Names and ids agree, and every transition leads into the chart.
    for (int s = 0; s < FSM_STATES; s++) {
        // sco->state is used as an index into this table, so an id that differs from its position
        // would make names, handlers and transitions disagree.
        EXPECT_EQ(fsm_states[s].id, s);
        for (const FSMTransit &t : fsm_states[s].transit) {
            // EV_INVTRAN closes a state's list of transitions; what follows it in the array is not
            // to be read as a transition.
            if (t.event == EV_INVTRAN)
                break;
            EXPECT_LT(t.event, FSM_EVENTS) << fsm_state_names[s];
            // Target 0 is legal and stands for the state's default next state, so it cannot name a
            // state itself.
            EXPECT_TRUE(t.target == 0 || t.target == FSM_END || (t.target > 0 && t.target < FSM_STATES))
                << fsm_state_names[s];
        }
    }
    EXPECT_STREQ(fsm_state_name(FSM_STATES), "?");
    EXPECT_STREQ(fsm_event_name(ST_Send), "?") << "61 is no event";
    EXPECT_STREQ(fsm_event_name(EV_HIBERNATE), "HIBERNATE");
}

// Every state that no road enters is marked so in the chart, and no marked
// state is entered: the table is the map of what runs.  A road is a
// transition, a default next state, or the sub-state a super-state's
// action starts; requests enter at Created and outbound ones at DeVarnexQ.
TEST(Chart, EveryStateIsOnARoadOrMarkedAsNotEntered)
{
    std::vector<bool> seen(FSM_STATES, false);
    std::vector<int> todo = {ST_Created, ST_DeVarnexQ};
    // Ignores 0, values outside the chart and states already seen. Marking a state before it is
    // queued means it is queued at most once, so the walk ends despite loops such as Delete back
    // to Created on Reload.
    auto visit = [&](int s) {
        if (s > 0 && s < FSM_STATES && !seen[s]) {
            seen[s] = true;
            todo.push_back(s);
        }
    };
    for (int s : todo)
        seen[s] = true;
    while (!todo.empty()) {
        int s = todo.back();
        todo.pop_back();
        const FSMState &st = fsm_states[s];
        // Followed even if no transition has target 0, because an event without a matching
        // transition also leads here.
        visit(st.default_next);
        for (const FSMTransit &t : st.transit) {
            if (t.event == EV_INVTRAN)
                break;
            visit(t.target == 0 ? st.default_next : t.target);
        }
        // A super-state's action enters its sub-chart from code, so the transitions do not show
        // this road; the table of sub-charts supplies it. A start of -1 is dropped by visit.
        for (int i = 0; i < fsm_sub_chart_count; i++)
            if (fsm_sub_charts[i].super == s)
                visit(fsm_sub_charts[i].starts);
    }
    int entered = 0;
    for (int s = 0; s < FSM_STATES; s++) {
        entered += seen[s];
        if (seen[s])
            EXPECT_EQ(fsm_states[s].road, FSM_ROAD) << fsm_state_names[s] << " is entered but marked as not";
        else
            EXPECT_EQ(fsm_states[s].road, FSM_NOROAD) << fsm_state_names[s] << " is entered by nothing";
    }
    // A lower bound, so that a chart with hardly any roads cannot pass merely because its marks
    // agree with them.
    EXPECT_GT(entered, 40);
}

// A super-state's sub-chart starts inside its range, and the states of a
// phase-bound range agree with the phase the workers and accessors use.
TEST(Chart, SubChartsStartInsideTheirRange)
{
    for (int i = 0; i < fsm_sub_chart_count; i++) {
        const fsm_sub_chart &c = fsm_sub_charts[i];
        EXPECT_LT(c.first, c.last) << fsm_state_name(c.super);
        // A start of -1 means the entry names no sub-state to start in, so there is nothing to
        // validate.
        if (c.starts != -1) {
            EXPECT_EQ(validate_SubState(c.starts, c.super), 0) << fsm_state_name(c.super);
        }
    }
    // FSM_END and -1 are not states of the chart, yet both must give a definite answer, the end
    // phase.
    struct Case {
        int state;
        int phase;
    } cases[] = {{ST_Receive, FSM_PHASE_INPUT},     {ST_ParseRest, FSM_PHASE_INPUT},
                 {ST_CallVnxService, FSM_PHASE_PLATFORM}, {ST_VnxFailure, FSM_PHASE_PLATFORM},
                 {ST_Vnx2XML, FSM_PHASE_OUTPUT},    {ST_Send, FSM_PHASE_OUTPUT},
                 {ST_Delete, FSM_PHASE_END},        {FSM_END, FSM_PHASE_END},
                 {-1, FSM_PHASE_END}};
    for (const Case &c : cases)
        EXPECT_EQ(FSM_state_phase(c.state), c.phase) << fsm_state_name(c.state);
}

// A registration that leaves an earlier registered handler unable to run
// for any event is logged with both names, and the dump shows it; one that
// only narrows it (another event filter) or replaces a static action is not.
TEST_F(Engine, ARegistrationThatSilencesAnotherIsLoggedWithBothNames)
{
    // The newer handler silences the older one when its filter is 0 or equals the older one's. OK
    // followed by 0 silences; 0 followed by OK does not, since the older handler still runs for
    // other events.
    struct Case {
        const char *what;
        int kind;
        int first_filter;
        int second_filter;
        bool silenced;
    } cases[] = {
        {"a second do handler", HANDLER_DO, 0, 0, true},
        {"a second entry handler for any event", HANDLER_ENTRY, 0, 0, true},
        {"an exit handler for any event in front of one for OK", HANDLER_EXIT, EV_OK, 0, true},
        {"a second entry handler for the same event", HANDLER_ENTRY, EV_OK, EV_OK, true},
        {"an entry handler for OK in front of one for any event", HANDLER_ENTRY, 0, EV_OK, false},
        {"entry handlers for two events", HANDLER_ENTRY, EV_Found, EV_OK, false},
    };
    int state = ST_Receive;
    for (const Case &c : cases) {
        // A fresh state for each row keeps the handlers of earlier rows out of the count and out
        // of the dump line.
        state++;
        UlogCapture cap;
        ASSERT_EQ(reg(state, c.kind, rec_entry, c.first_filter, "older"), 0);
        ASSERT_EQ(reg(state, c.kind, rec_entry2, c.second_filter, "newer"), 0);
        std::vector<std::string> m = cap.messages("DROSK_CAT", 183);
        ASSERT_EQ(m.size(), c.silenced ? 1u : 0u) << c.what;
        char *dump = FSM_chart_dump();
        ASSERT_NE(dump, nullptr);
        // The spaces around the name keep it from matching inside a longer state name. If the name
        // is missing, find gives npos and substr throws, so the test fails instead of checking
        // some other line.
        std::string line = std::string(dump).substr(std::string(dump).find(std::string(" ") + fsm_state_name(state) + " "));
        line = line.substr(0, line.find('\n'));
        // The dump belongs to the caller and is released with WS_free; line is a copy and stays
        // valid.
        WS_free(dump);
        EXPECT_EQ(line.find("(cannot run: newer") != std::string::npos, c.silenced) << c.what << ": " << line;
        if (c.silenced) {
            EXPECT_NE(m[0].find("older"), std::string::npos) << m[0];
            EXPECT_NE(m[0].find("newer"), std::string::npos) << m[0];
            EXPECT_NE(m[0].find(fsm_state_name(state)), std::string::npos) << m[0];
        }
    }
    UlogCapture cap;
    ASSERT_EQ(reg(ST_Error, HANDLER_DO, rec_do, 0, "error-do"), 0);
    EXPECT_EQ(cap.count("DROSK_CAT", 183), 0) << "a static action is replaced by design";
    char *dump = FSM_chart_dump();
    // The dump still lists the replaced static action next to the handler that took its place. The
    // text is also used in the failure message, so it is released only afterwards.
    EXPECT_NE(std::string(dump).find("do error-do, Error_do (replaced by error-do)"), std::string::npos) << dump;
    WS_free(dump);
}

} // namespace
