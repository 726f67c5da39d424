// Payload validation: the schema check of a payload in an external
// namespace, switched by the instance and skipped where the rules say;
// and the sequence check of a body's children against parameters with
// occurrence limits and a choice group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

#include "FSM.h"
#include "mapping_fixture.h"
#include "validation.h"

namespace {

using testing::HasSubstr;
using vesk::test::envelope;
using vesk::test::error_text;
using vesk::test::InstanceOverride;
using vesk::test::MappedSco;
using vesk::test::Xml;

// Checks validation at two depths. The schema cases run a whole request through receive and
// to_buffer and look at the event, the buffer and the fault, or call the validator directly on the
// payload element. The sequence cases call the walk directly on the body's operation element,
// after selecting the request parameters that the walk compares against. Both validators return
// null for a valid or skipped payload and a text otherwise.
std::string order_request(const std::string &order)
{
    return "<m:M_ORDER xmlns:m=\"urn:vesk:map\"><m:inbuf>" + order + "</m:inbuf></m:M_ORDER>";
}

const std::string VALID = "<o:order xmlns:o=\"urn:vesk:map:orders\"><o:item>pen</o:item><o:quantity>2</o:quantity></o:order>";
// Differs from the valid order just in the missing quantity, so a refusal can be put down to that
// element.
const std::string INVALID = "<o:order xmlns:o=\"urn:vesk:map:orders\"><o:item>pen</o:item></o:order>";

// The switch, operation and body go in; message is null and not read when the body is accepted.
struct SchemaCase {
    const char *what;
    bool on;
    const char *op;
    std::string body;
    bool accepted;
    const char *message;   // in the fault when refused
};

TEST(SchemaValidation, RunsOnlyWhenSwitchedOnForExternalPayloads)
{
    const SchemaCase cases[] = {
        {"on: a valid order", true, "M_ORDER", order_request(VALID), true, nullptr},
        {"on: an order without its quantity", true, "M_ORDER", order_request(INVALID), false, "quantity"},
        {"on: no payload element", true, "M_ORDER", order_request("text"), false, "SOAP Validation: Payload is empty"},
        {"off: the invalid order passes", false, "M_ORDER", order_request(INVALID), true, nullptr},
        {"on: a payload of the service's own namespace is not checked", true, "M_XML",
         "<m:M_XML xmlns:m=\"urn:vesk:map\"><m:inbuf><anything/></m:inbuf></m:M_XML>", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Set up before the mapped SCO and kept alive until the end of the pass, so the whole
        // request runs under this row's switch.
        InstanceOverride instance(c.on ? CFG_IF_SOAP_VALIDATION : 0, "");
        MappedSco m("/doc11", c.op);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.receive(envelope(c.body)));
        // Zero is expected for a refused payload too. The refusal shows in the event, the absent
        // request buffer and the client fault in the body.
        ASSERT_EQ(m.to_buffer(), 0);
        if (c.accepted) {
            EXPECT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
            EXPECT_NE(m.sco()->request_buf, nullptr);
            continue;
        }
        EXPECT_EQ(m.sco()->event, EV_Fail);
        EXPECT_EQ(m.sco()->request_buf, nullptr);
        Xml fault(m.body_xml());
        EXPECT_EQ(fault.text("faultcode"), "SOAP-ENV:Client");
        EXPECT_THAT(fault.text("faultstring"), HasSubstr(c.message));
    }
}

TEST(SchemaValidation, EncodedUseAndExternalMappingAreNotChecked)
{
    InstanceOverride instance(CFG_IF_SOAP_VALIDATION, "");
    MappedSco m("/doc11", "M_ORDER");
    ASSERT_TRUE(m.receive(envelope(order_request(INVALID))));
    const cfg_buffer_def *def = cfg_get_buffer(m.cfg(), CFG_BUF_REQUEST);
    ASSERT_NE(def, nullptr);
    gdom_element *inbuf = gdom_first(gdom_first(m.sco()->body_doc));
    ASSERT_NE(inbuf, nullptr);
    // Shows first that this payload does fail, since otherwise the null results below would prove
    // nothing about the skipping.
    EXPECT_NE(runSOAPValidation(inbuf, def, m.sco(), 0), nullptr);
    m.sco()->encoded_flag = 1;
    EXPECT_EQ(runSOAPValidation(inbuf, def, m.sco(), 0), nullptr);
    // Reset so that the mapping is the one thing that differs in the last check.
    m.sco()->encoded_flag = 0;
    // Works on a copy, which leaves the loaded configuration as it was.
    cfg_buffer_def external = *def;
    external.mapping = CFG_MAP_EXTERNAL;
    EXPECT_EQ(runSOAPValidation(inbuf, &external, m.sco(), 0), nullptr);
}

/* ---------------------------------------------------------------------
 * The sequence walk, against A (1..2), a choice of B or C, optional D
 * ------------------------------------------------------------------- */

struct SequenceCase {
    const char *what;
    std::string children;
    const char *result;   // NULL: valid; else the catalog number in the text
};

TEST(SequenceValidation, OrderChoiceAndOccurrences)
{
    // The number depends on where the walk stands. After one A, the end of the body gives 1039 for
    // the missing choice, but a D gives 1080. A leading B gives 1037 whether or not an A follows,
    // and an empty body has its own number, 1030.
    const SequenceCase cases[] = {
        {"A, B, D", "<A/><B/><D/>", nullptr},
        {"A twice, C", "<A/><A/><C/>", nullptr},
        {"the optional trailing D missing", "<A/><B/>", nullptr},
        {"A three times", "<A/><A/><A/><B/>", "DROSK_CAT:1055:"},
        {"B and C both", "<A/><B/><C/>", "DROSK_CAT:1079:"},
        {"the group's member missing at the end", "<A/>", "DROSK_CAT:1039:"},
        {"the group's member missing before D", "<A/><D/>", "DROSK_CAT:1080:"},
        {"A missing", "<B/>", "DROSK_CAT:1037:"},
        {"the order swapped", "<B/><A/>", "DROSK_CAT:1037:"},
        {"no child at all", "", "DROSK_CAT:1030:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", "M_SEQ");
        ASSERT_TRUE(m.ok());
        // The default namespace covers the children too, so they are qualified like the operation
        // element without a prefix.
        ASSERT_TRUE(m.receive(envelope("<M_SEQ xmlns=\"urn:vesk:map\">" + c.children + "</M_SEQ>")));
        DataMappingContext *ctx = m.context();
        // The walk is called without to_buffer, so the test itself supplies the configuration and
        // selects the request parameters beforehand.
        ctx->cfg = m.cfg();
        ASSERT_EQ(cfg_select_params(m.cfg(), CFG_BUF_REQUEST), 0);
        gdom_element *body = gdom_first(m.sco()->body_doc);
        const char *r = runSeqValidation(body, ctx, m.sco(), 1, "ECHO", "ECHO", "inbound", 0);
        if (!c.result)
            EXPECT_EQ(r, nullptr) << r;
        else
            EXPECT_THAT(r ? r : "(valid)", HasSubstr(c.result));
    }
}

} // namespace
