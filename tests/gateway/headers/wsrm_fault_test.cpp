// The reliable-messaging faults as the engine will write them: the
// subcode or the SequenceFault header of each SOAP version, and the detail
// of each fault with the client's identifier escaped and the bounds of an
// acknowledgement printed as the unsigned numbers they are; and the end of
// a message that waits for its turn longer than the network time-out.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "droskH.h"

#include "headers/wsrm.h"
#include "headers/wsrm_table.h"
#include "FSM.h"
#include "headers/wsrm_send.h"
#include "kestin.h"
#include "sco.h"
#include "scostore.h"
#include "transport/webserver.h"
#include "vnxmisc.h"
#include "vnxserver.h"

namespace {

// Builds by hand what a parsed request would leave: a soap context whose header carries a sequence
// and an acknowledgement, reached through the SCO that the holder publishes. The fault code writes
// its result back into the same context and header, where the tests read it.
class WsrmFault : public ::testing::Test {
protected:
    struct soap *soap = nullptr;
    SCO_Holder holder;
    SOAP_ENV__Header header;
    wsrm__SequenceType sequence;
    _wsrm__SequenceAcknowledgement ack;
    wsrm__AcknowledgementRangeType range;

    void SetUp() override
    {
        ASSERT_EQ(_wsrm_table_init(), 0);
        soap = soap_new();
        ASSERT_NE(soap, nullptr);
        // Clears the members the test does not set, so that no stray pointer is taken for a header
        // that was received.
        memset(static_cast<void *>(&header), 0, sizeof header);
        memset(static_cast<void *>(&sequence), 0, sizeof sequence);
        memset(static_cast<void *>(&ack), 0, sizeof ack);
        // Holds markup characters, so the expected details show whether it was escaped. It is a
        // literal behind a const_cast, so nothing may write to it or free it.
        sequence.Identifier.__item = const_cast<char *>("urn:s<1>");
        // Both bounds lie above the largest signed 64-bit number. Printed as signed, the upper one
        // would come out as -1 and the lower one with a minus sign.
        range.Upper = 18446744073709551615ull;
        range.Lower = 9223372036854775808ull;
        ack.Identifier.__item = const_cast<char *>("urn:a&b");
        ack.__sizeAcknowledgementRange = 1;
        ack.AcknowledgementRange = &range;
        header.wsrm__Sequence = &sequence;
        header.wsrm__SequenceAcknowledgement = &ack;
        soap->header = &header;
        memset(static_cast<void *>(&holder.area), 0, sizeof holder.area);
        holder.index = 7;
        holder.area.soap = soap;
        holder.sco.store(&holder.area);
    }
    void TearDown() override
    {
        // The SCO is withdrawn from the holder before its soap context goes. The context is then
        // released in the order gSOAP requires: class instances, other allocated data, and the
        // context itself.
        holder.sco.store(nullptr);
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
        _wsrm_destroyallseq();
    }
    // Turns a missing detail into an empty string, so a case can write "" for no detail and the
    // comparison is by content.
    std::string detail() const
    {
        const char *d = soap_fault_detail(soap);
        return d ? d : "";
    }
};

TEST_F(WsrmFault, EachFaultCarriesItsSubcodeAndItsDetail)
{
    // With an id, the detail names that identifier. Without one, it takes the identifier of the
    // message's own Sequence header, so the rollover case shows urn:s<1> in escaped form.
    struct Case {
        int version;
        int code;
        const char *id;
        const char *subcode;
        const char *detail;
        bool sequence_fault_header;
    };
    const Case cases[] = {
        {2, WSRM_UNKNOWN_SEQUENCE, "a<b>&\"c", "wsrm:UnknownSequence",
         "<wsrm:Identifier xmlns:wsrm=\"http://schemas.xmlsoap.org/ws/2005/02/rm\">a&lt;b&gt;&amp;&quot;c"
         "</wsrm:Identifier>",
         false},
        {1, WSRM_UNKNOWN_SEQUENCE, "a<b>&\"c", "wsrm:UnknownSequence",
         "<wsrm:Identifier>a&lt;b&gt;&amp;&quot;c</wsrm:Identifier>", true},
        {1, WSRM_ROLLOVER, nullptr, "wsrm:MessageNumberRollover", "<wsrm:Identifier>urn:s&lt;1&gt;</wsrm:Identifier>",
         true},
        {1, WSRM_CS_REFUSED, nullptr, "wsrm:CreateSequenceRefused", "", false},
        {2, WSRM_INVALID_ACK, "urn:a&b", "wsrm:InvalidAcknowledgement",
         "<wsrm:SequenceAcknowledgement xmlns:wsrm=\"http://schemas.xmlsoap.org/ws/2005/02/rm\"><wsrm:Identifier>"
         "urn:a&amp;b</wsrm:Identifier\t><wsrm:AcknowledgementRange Upper=\"18446744073709551615\"  "
         "Lower=\"9223372036854775808\" /></wsrm:SequenceAcknowledgement>",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subcode);
        soap->version = c.version;
        // Each case starts from the same header, because a SequenceFault left by the case before
        // would pass for the result of this one.
        header.wsrm__SequenceFault = nullptr;
        header.wsrm__Sequence = &sequence;
        header.wsrm__SequenceAcknowledgement = &ack;
        ASSERT_EQ(_wsrm_setfault(&holder, c.code, c.id), 0);
        EXPECT_EQ(detail(), c.detail);
        // SOAP 1.2 has a place for the subcode in the fault itself. SOAP 1.1 has none, so the code
        // goes into the SequenceFault header, except for a refused CreateSequence, where it
        // becomes the fault code and no header is written.
        if (c.version == 2) {
            EXPECT_STREQ(soap_fault_subcode(soap), c.subcode);
        } else if (c.sequence_fault_header) {
            ASSERT_NE(header.wsrm__SequenceFault, nullptr);
            EXPECT_STREQ(header.wsrm__SequenceFault->FaultCode, c.subcode);
        } else {
            EXPECT_EQ(header.wsrm__SequenceFault, nullptr);
            EXPECT_STREQ(*soap_faultcode(soap), c.subcode);
        }
    }
}

TEST_F(WsrmFault, AMessageWaitingForItsTurnGivesUpAfterTheNetworkTimeOut)
{
    // Static, because the sequence still points at it when TearDown destroys the table, after the
    // locals of this test are gone.
    static wsrm_policy in_order{};
    in_order.flags = WSRM_POL_IN_ORDER;
    wsrm_table.enabled = 1;
    wsrm_sequence *s = _wsrm_newseq();
    _wsrm_copy_id(s->id, "urn:wait");
    s->policy = &in_order;
    s->state.store(WSRM_ACTIVE);
    ASSERT_EQ(_wsrm_insseq(s), 0);
    SCO *sco = &holder.area;
    sco->rm_policy = &in_order;
    sco->session = WS_MSessionBegin();
    ASSERT_NE(sco->session, nullptr);
    int dup = 0;
    // Claims number 2 while number 1 has not been stored, so under the in-order policy it is not
    // yet this message's turn.
    wsrm_message *m = _wsrm_claimmsg(&holder, "urn:wait", 2, &dup);
    ASSERT_NE(m, nullptr);
    // The cached clock is brought up to date first, so that a stale value cannot distort the
    // waiting times below.
    cached_clock_refresh();
    ws_time now;
    ws_time_now(&now);

    // Created just now, so the time waited is about 0 and the message goes to sleep.
    sco->created_sec = now.sec;
    WSRM_afterparsebody(&holder);
    EXPECT_EQ(sco->event, EV_SLEEP) << "message 1 has not come: message 2 waits";
    EXPECT_EQ(sco->rm_word, WSRM_KIND_WAITING);

    // Backdated to twice the time-out and 10 s more: a time-out of 30 s would give 70 s. The cast
    // makes the product 64 bits wide before it is subtracted.
    sco->created_sec = now.sec - 2 * (int64_t)net_timeout_seconds - 10;
    WSRM_afterparsebody(&holder);
    EXPECT_EQ(sco->event, EV_Fail);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_NE(std::string(sco->error->message).find("waited too long"), std::string::npos) << sco->error->message;
    // The release ends the carrying and leaves the message with its sequence, so m can still be
    // read afterwards.
    WSRM_releaseconn(&holder);
    EXPECT_EQ(m->state.load(), WSRM_MSG_DELIVERY_FAILED) << "its retransmission is delivered, not taken for a duplicate";
    EXPECT_EQ(s->refs, 0);
    sco->error = nullptr;
    // Begun by this test and not known to TearDown, so it is ended here.
    WS_MSessionEnd(sco->session);
    sco->session = nullptr;
}

} // namespace
