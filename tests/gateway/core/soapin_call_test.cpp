// The platform call of an inbound request (CallVnxService): the SCO is put
// on the pending-call ring and parked; resumed as the platform thread
// resumes it, the outcome becomes the event that picks the reply road.
// The test plays the platform thread: it takes the slot and resumes the
// SCO at GotReply or VnxFailure, as the main loop does.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "droskH.h"

#include "core_fixture.h"
#include "pipeline.h"
#include "tembra.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::new_sco;

class PlatformCall : public ::testing::Test {
protected:
    CoreEngine engine;
    SCO_Holder *holder = nullptr;
    SCO *sco = nullptr;
    cfg_operation op{};

    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        holder = new_sco();
        ASSERT_NE(holder, nullptr);
        sco = holder_get_sco(holder);
        ASSERT_EQ(FSM_SCO_setup(holder), 0);
        op.name = "OP";
        op.pattern = 1;
    }
    void TearDown() override
    {
        pcall_ring_destroy();
        SCO_cleanup(sco);
        SCO_holder_release(holder);
    }

    // Runs CallVnxService as the engine enters it.
    void enter()
    {
        sco->state = ST_CallVnxService;
        sco->event = EV_Default;
        in_CallVnxSvc(holder);
    }
    // The platform thread answers the parked call.
    void resume(int at)
    {
        pcall_slot *s = pcall_next();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->object, holder);
        pcall_release(s->index);
        ASSERT_EQ(sco->state, ST_CallVnxService);
        sco->resume = at;
        sco->event = EV_WAKEUP;
        in_CallVnxSvc(holder);
    }
};

TEST_F(PlatformCall, TheOutcomeOfTheCallPicksTheReplyRoad)
{
    struct Case {
        const char *what;
        int pattern;     // 0: no service definition
        bool rest;
        int resume_at;
        int event;       // the event CallVnxService leaves
    } cases[] = {
        {"a request-response reply", 1, false, ST_GotReply, EV_Rtrn},
        {"a one-way call answers with an empty reply", 2, false, ST_GotReply, EV_NoRtrn},
        {"a REST call", 1, true, ST_GotReply, EV_RestRtrn},
        {"a failed call builds its fault from the mapping", 1, false, ST_VnxFailure, EV_Fail},
        {"a failed REST call", 1, true, ST_VnxFailure, EV_RestRtrn},
        {"a reply without a service definition", 0, false, ST_GotReply, EV_Fail},
    };
    RestCallRecord *some_rest = reinterpret_cast<RestCallRecord *>(&op); // only tested for being set
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(pcall_ring_init(), 0);
        op.pattern = c.pattern;
        sco->service_def = c.pattern ? &op : nullptr;
        sco->rest = c.rest ? some_rest : nullptr;
        sco->soap->mode |= SOAP_XML_DOM;
        sco->soap->omode |= SOAP_XML_DOM;
        sco->soap->dom = static_cast<soap_dom_element *>(soap_malloc(sco->soap, sizeof(soap_dom_element)));
        enter();
        EXPECT_EQ(sco->event, EV_HIBERNATE) << "parked on the ring";
        EXPECT_EQ(sco->resume, ST_SendInput);
        EXPECT_EQ(sco->soap->dom, nullptr) << "nothing of the engine's DOM is kept while parked";
        resume(c.resume_at);
        EXPECT_EQ(sco->event, c.event);
        EXPECT_EQ(sco->resume, -1);
        if (c.event == EV_NoRtrn) {
            EXPECT_EQ(sco->soap->mode & SOAP_XML_DOM, 0);
            EXPECT_EQ(sco->soap->omode & SOAP_XML_DOM, 0);
        }
        if (c.pattern == 0) {
            ASSERT_NE(sco->error, nullptr);
            EXPECT_STREQ(sco->error->message, "Service definition not available");
        }
        sco->error = nullptr;
        sco->rest = nullptr;
        pcall_ring_destroy();
    }
}

TEST_F(PlatformCall, ARingThatRefusesFailsTheRequestWithoutParkingIt)
{
    sco->service_def = &op;
    enter(); // no ring: every submission is refused
    EXPECT_EQ(sco->event, EV_Fail);
    EXPECT_EQ(sco->resume, -1);
    EXPECT_EQ(sco->state, ST_CallVnxService);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->kind, InnerError);
    EXPECT_EQ(sco->error->code, 1013);
    EXPECT_STREQ(sco->error->message, "The platform call cannot be queued");
}

} // namespace
