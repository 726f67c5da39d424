// The answers of the mapping when something fails: the fault of a mapping
// error under SOAP 1.1 and 1.2, the fault of a failed service with its
// error buffer in the detail, the faults of failures without data and of
// other errors, the missing reply definition, and the fault text being
// the fault's own copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

#include "FSM.h"
#include "faultmessage.h"
#include "mapping_fixture.h"
#include "sco.h"
#include "vnx_rt.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using vesk::test::envelope;
using vesk::test::error_text;
using vesk::test::MappedSco;
using vesk::test::Xml;

// The namespaces of the SOAP 1.1 and SOAP 1.2 envelopes. Both versions are written with the prefix
// SOAP-ENV, so the prefix can't tell them apart and the tests compare the resolved namespace
// instead.
const char *const ENV11 = "http://schemas.xmlsoap.org/soap/envelope/";
const char *const ENV12 = "http://www.w3.org/2003/05/soap-envelope";

// Leaves inbuf without a prefix and declares no default namespace, so inbuf is in no namespace.
// M_STRING in literal use refuses that with DROSK_CAT:1069, which gives the tests a mapping error
// without a platform call.
std::string unqualified_request(const char *op)
{
    return std::string("<m:") + op + " xmlns:m=\"urn:vesk:map\"><inbuf>x</inbuf></m:" + op + ">";
}

// Compares the local name, so "lang" finds xml:lang. A null element gives null, which lets a
// caller pass on a path lookup that found nothing.
const struct soap_dom_attribute *attribute(const struct soap_dom_element *e, const char *local)
{
    for (const struct soap_dom_attribute *a = e ? e->atts : nullptr; a; a = a->next)
        if (a->name && strcmp(gdom_local(a->name), local) == 0)
            return a;
    return nullptr;
}

TEST(MappingFault, Soap11HasCodeAndStringWithoutNamespace)
{
    MappedSco m("/doc11", "M_STRING");
    ASSERT_TRUE(m.receive(envelope(unqualified_request("M_STRING"))));
    // A refused request still gives 0 here, because the mapping has answered it by putting a fault
    // in the body.
    ASSERT_EQ(m.to_buffer(), 0);
    Xml f(m.body_xml());
    ASSERT_TRUE(f.ok()) << m.body_xml();
    EXPECT_STREQ(gdom_local(f.at("")->name), "Fault");
    EXPECT_EQ(f.ns(""), ENV11);
    // Just faultcode and faultstring: this fault has no detail.
    EXPECT_EQ(f.children(""), 2);
    EXPECT_EQ(f.text("faultcode"), "SOAP-ENV:Client");
    // SOAP 1.1 leaves the children of Fault unqualified although Fault itself is in the envelope
    // namespace. The prefix in the text of faultcode is part of a QName value and says nothing
    // about the element.
    EXPECT_EQ(f.ns("faultcode"), "");
    EXPECT_EQ(f.ns("faultstring"), "");
    EXPECT_THAT(f.text("faultstring"), StartsWith("DROSK_CAT:1069:"));
}

TEST(MappingFault, Soap12HasSenderCodeAndEnglishReason)
{
    MappedSco m("/doc12", "M_STRING");
    ASSERT_TRUE(m.receive(envelope(unqualified_request("M_STRING"), 2)));
    ASSERT_EQ(m.to_buffer(), 0);
    Xml f(m.body_xml());
    ASSERT_TRUE(f.ok()) << m.body_xml();
    EXPECT_EQ(f.ns(""), ENV12);
    // SOAP 1.2 calls the Client code Sender, and nests it in Code/Value where SOAP 1.1 has a flat
    // faultcode.
    EXPECT_EQ(f.text("Code/Value"), "SOAP-ENV:Sender");
    EXPECT_EQ(f.ns("Code/Value"), ENV12);
    EXPECT_THAT(f.text("Reason/Text"), StartsWith("DROSK_CAT:1069:"));
    for (const char *path : {"Reason", "Reason/Text"}) {
        SCOPED_TRACE(path);
        const struct soap_dom_attribute *lang = attribute(f.at(path), "lang");
        ASSERT_NE(lang, nullptr) << m.body_xml();
        // The full name is checked as well, since attribute() ignores the prefix.
        EXPECT_STREQ(lang->text, "en");
        EXPECT_STREQ(lang->name, "xml:lang");
    }
}

TEST(MappingFault, FaultStringIsACopyOfTheErrorText)
{
    MappedSco m("/doc11", "M_STRING");
    ASSERT_TRUE(m.receive(envelope(unqualified_request("M_STRING"))));
    ASSERT_EQ(m.to_buffer(), 0);
    std::string before = m.body_xml();
    // Overwrites the buffer the fault text came from. A fault that kept a pointer into error_text
    // would now serialize as "a later error".
    snprintf(m.context()->error_text, sizeof m.context()->error_text, "%s", "a later error");
    EXPECT_EQ(m.body_xml(), before);
}

/* ---------------------------------------------------------------------
 * Failed platform calls
 * ------------------------------------------------------------------- */

/* A request of OP mapped, then the platform call failed with ERROR (and
 * DATA as the failed-reply buffer, when given). */
void fail_call(MappedSco &m, const char *op, int version, int error, const char *data)
{
    // Here inbuf is qualified, so the mapping succeeds and the later failure comes from the call
    // alone.
    ASSERT_TRUE(m.receive(envelope(std::string("<m:") + op + " xmlns:m=\"urn:vesk:map\"><m:inbuf>x</m:inbuf></m:" +
                                   op + ">",
                                   version)));
    ASSERT_EQ(m.to_buffer(), 0);
    ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
    // Freed and cleared together, so that nothing reaches the released buffer through the sco.
    tpfree(m.sco()->request_buf);
    m.sco()->request_buf = nullptr;
    SCO_set_error(m.sco(), VarnexError, error, "the service says no", nullptr);
    if (data) {
        m.sco()->failed_reply_data = vesk::test::make_buffer("STRING", data);
        // A STRING length counts the terminator: "out of stock" gives 12 + 1 = 13.
        m.sco()->failed_reply_len = (int64_t)strlen(data) + 1;
    }
}

TEST(ServiceFailure, ErrorBufferBecomesTheFaultDetail)
{
    struct {
        const char *what;
        const char *path;
        int version;
        const char *code;
        const char *detail;
    } const cases[] = {
        {"SOAP 1.1", "/doc11", 1, "faultcode", "detail/M_FAILFault/errbuf"},
        {"SOAP 1.2", "/doc12", 2, "Code/Value", "Detail/M_FAILFault/errbuf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m(c.path, "M_FAIL");
        ASSERT_TRUE(m.ok());
        fail_call(m, "M_FAIL", c.version, VNX_TPESVCFAIL, "out of stock");
        ASSERT_EQ(m.to_soap(), 0);
        EXPECT_EQ(m.sco()->event, EV_Fail);
        Xml f(m.body_xml());
        ASSERT_TRUE(f.ok()) << m.body_xml();
        // The service failed, not the caller, so the code is Server or Receiver instead of the
        // Client and Sender of the mapping errors.
        EXPECT_THAT(f.text(c.code), HasSubstr(c.version == 2 ? "Receiver" : "Server"));
        EXPECT_EQ(f.text(c.detail), "out of stock") << m.body_xml();
        // Cuts the last step off the path: detail/M_FAILFault/errbuf becomes detail/M_FAILFault,
        // the element whose namespace is checked.
        EXPECT_EQ(f.ns(std::string(c.detail).substr(0, std::string(c.detail).rfind('/'))),
                  m.context()->typedef_ns);
        EXPECT_THAT(m.body_xml(), HasSubstr("DROSK_CAT:1059:"));
    }
}

// The catalog number depends on the kind of failure: 1060 for a service failure without data,
// where the same error with data gives 1059, and 1033 for a time-out.
TEST(ServiceFailure, FailuresWithoutDataOrOfOtherKindsGetTheirOwnText)
{
    struct {
        const char *what;
        int error;
        const char *catalog;
    } const cases[] = {
        {"the service failed without data", VNX_TPESVCFAIL, "DROSK_CAT:1060:"},
        {"a time-out", VNX_TPETIME, "DROSK_CAT:1033:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", "M_FAIL");
        fail_call(m, "M_FAIL", 1, c.error, nullptr);
        ASSERT_EQ(m.to_soap(), 0);
        Xml f(m.body_xml());
        EXPECT_EQ(f.text("faultcode"), "SOAP-ENV:Server");
        EXPECT_THAT(f.text("faultstring"), HasSubstr(c.catalog));
    }
    MappedSco m("/doc11", "M_FAIL");
    fail_call(m, "M_FAIL", 1, VNX_TPETIME, nullptr);
    ASSERT_EQ(m.to_soap(), 0);
    // The text that fail_call put in the error record reaches the client too.
    EXPECT_THAT(Xml(m.body_xml()).text("faultstring"), HasSubstr("the service says no"));
}

TEST(ServiceFailure, WithoutAFaultDefinitionTheChartsOwnReplyFollows)
{
    MappedSco m("/doc11", "M_STRING");
    fail_call(m, "M_STRING", 1, VNX_TPESVCFAIL, "ignored");
    EXPECT_EQ(m.to_soap(), 0);
    EXPECT_EQ(m.sco()->event, EV_Fail);
    // No fault is built even though a failed-reply buffer was set: to_soap gives 0 and the body
    // stays empty.
    EXPECT_EQ(m.sco()->body_doc, nullptr);
}

TEST(ReplyDefinition, MissingIsAServerFault)
{
    MappedSco m("/doc11", "M_NOOUT");
    ASSERT_TRUE(m.receive(envelope("<m:M_NOOUT xmlns:m=\"urn:vesk:map\"><m:inbuf>x</m:inbuf></m:M_NOOUT>")));
    ASSERT_EQ(m.to_buffer(), 0);
    m.echo();
    ASSERT_EQ(m.to_soap(), 0);
    EXPECT_EQ(m.sco()->event, EV_Fail);
    ASSERT_NE(m.sco()->error, nullptr);
    // Two numbers are in play: 1012 is the code of the error record, 1054 the catalog message in
    // the fault text.
    EXPECT_EQ(m.sco()->error->code, 1012);
    Xml f(m.body_xml());
    EXPECT_EQ(f.text("faultcode"), "SOAP-ENV:Server");
    EXPECT_THAT(f.text("faultstring"), HasSubstr("DROSK_CAT:1054:"));
}

TEST(ErrorBuffer, InternalMappingGivesThePlatformClientTheText)
{
    MappedSco m("/doc11", "M_STRING");
    ASSERT_TRUE(m.ok());
    DataMappingContext *ctx = m.context();
    // Set by hand, because the test calls fault_to_error_buffer directly without receiving a
    // request.
    ctx->cfg = m.cfg();
    ctx->mapping_kind = CFG_MAP_INTERNAL;
    snprintf(ctx->error_text, sizeof ctx->error_text, "%s", "DROSK_CAT:1006: ERROR: text for the client");
    char *buf = fault_to_error_buffer(ctx, m.sco());
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(m.sco()->request_buf, buf);
    // The reported length includes the terminating zero.
    EXPECT_EQ(vesk::test::buffer_bytes(buf, m.sco()->request_len),
              std::string("DROSK_CAT:1006: ERROR: text for the client") + '\0');
    char type[VNX_TYPE_MAX + 1];
    tptypes(buf, type, nullptr);
    EXPECT_STREQ(type, "STRING");
}

TEST(ErrorBuffer, SyntheticFaultsCarryTheirFixedCodes)
{
    MappedSco m("/doc11", "M_STRING");
    DataMappingContext *ctx = m.context();
    snprintf(ctx->error_text, sizeof ctx->error_text, "%s", "why");
    gdom_element *f11 = soap11_fault_element(ctx, m.sco());
    gdom_element *f12 = soap12_fault_element(ctx, m.sco());
    ASSERT_TRUE(f11 && f12);
    auto xml = [](gdom_element *e) {
        char *t = nullptr;
        size_t n = 0;
        // EXPECT, because a gtest ASSERT can't stand in a function that returns a value.
        EXPECT_EQ(gdom_to_bytes(e, &t, &n), 0);
        std::string s(t, n);
        WS_free(t);
        return s;
    };
    Xml a(xml(f11)), b(xml(f12));
    EXPECT_EQ(a.ns(""), ENV11);
    // These builders differ from the faults above: faultcode is in the envelope namespace and the
    // codes have no prefix.
    EXPECT_EQ(a.ns("faultcode"), ENV11);
    EXPECT_EQ(a.text("faultcode"), "Client");
    EXPECT_EQ(a.text("faultstring"), "why");
    EXPECT_EQ(b.ns("Code/Subcode/Value"), ENV12);
    EXPECT_EQ(b.text("Code/Value"), "Sender");
    EXPECT_EQ(b.text("Code/Subcode/Value"), "Error Response Message");
    EXPECT_EQ(b.text("Reason/Text"), "why");
}

} // namespace
