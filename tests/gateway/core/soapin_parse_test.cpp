// The SOAP parsing road of an arriving request, in this process on the
// demo configuration (soapin_probe.h): the envelope and header blocks of
// both SOAP versions, the body, the operation look-up, the encoding style
// and the protocol messages the gateway refuses, each seen on the SCO at
// the platform call or in the first error of the request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soapin_probe.h"

namespace {

using vesk::test::demo_body;
using vesk::test::soap_envelope;
using vesk::test::replace_all;
using vesk::test::SoapinProbe;
using vesk::test::SoapinSeen;

// Option bits for SoapinProbe::post, which hands them unchanged to soap_feed_post, so they must
// keep the meaning that function gives them. They say how the request is posted and do not alter
// the envelope: a case with soap_envelope(2, ...) has to pass SOAP12 as well, or the two would
// disagree.
const unsigned RPC = 1, SOAP12 = 2, BASIC = 4;

// Namespace declarations to splice into a start tag. These four have no leading space, so the
// caller writes one after the element name. The blocks built below declare their prefix on
// themselves and do not count on the envelope for it.
const std::string WSA = "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\"";
const std::string RM = "xmlns:wsrm=\"http://schemas.xmlsoap.org/ws/2005/02/rm\"";
const std::string WSSE =
    "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\"";
const std::string WSU =
    "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"";
const std::string ENC11 = " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";

// The plain body for cases whose point lies elsewhere, in the header, the version or the
// credentials. The operation is a configured one, so a refusal of such a request comes from what
// the case adds.
std::string upper(const std::string &text = "abc")
{
    return demo_body("TOUPPER", text);
}

// The rpc form of the same operation. The attributes land directly behind the namespace
// declaration, so they must begin with a space, as ENC11 does. The xsi and xsd prefixes are not
// declared here and have to come from the envelope.
std::string rpc_upper(const std::string &attributes = "")
{
    return "<r:TOUPPER xmlns:r=\"urn:vesk:demo:rpc\"" + attributes +
           "><inbuf xsi:type=\"xsd:string\">abc</inbuf></r:TOUPPER>";
}

// One probe serves the whole suite, because its constructor sets up the feeder and registers four
// handlers under fixed names. Tests share it one after another; nothing carries over between
// requests in the probe's record, since post() clears that before it feeds the next one.
class SoapParsing : public ::testing::Test {
protected:
    static SoapinProbe *probe;
    static void SetUpTestSuite() { probe = new SoapinProbe(); }
    static void TearDownTestSuite()
    {
        delete probe;
        probe = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests may use the probe
    // pointer without checking it again.
    void SetUp() override { ASSERT_TRUE(probe && probe->ok()); }
};
SoapinProbe *SoapParsing::probe = nullptr;

// Requests that reach the platform call, and what the parsing left.
TEST_F(SoapParsing, WellFormedRequestsReachTheCallWithWhatTheyCarry)
{
    struct Case {
        const char *what;
        std::string envelope;
        unsigned options;
        // A plain function pointer, so the lambdas in the table cannot capture anything; each
        // judges only the record it is given.
        void (*check)(const SoapinSeen &s);
    } cases[] = {
        {"SOAP 1.1 without a header", soap_envelope(1, upper()), 0,
         [](const SoapinSeen &s) {
             EXPECT_EQ(s.service, "TOUPPER");
             EXPECT_EQ(s.version, 1);
             EXPECT_FALSE(s.header);
             // Names are compared with their prefix, as the engine's DOM holds them, so this
             // depends on the prefixes soap_envelope and demo_body write.
             EXPECT_EQ(s.body_name, "SOAP-ENV:Body") << "the body document is the Body element";
             EXPECT_EQ(s.first_element, "m:TOUPPER");
             // Both flags start at -1 in SoapinSeen and are filled in only on entry to ST_XML2Vnx.
             // A 0 therefore also shows that the mapping state was entered, which a default of 0
             // could not.
             EXPECT_EQ(s.encoded, 0);
             EXPECT_EQ(s.rpc, 0);
         }},
        {"SOAP 1.2 without a header", soap_envelope(2, upper()), SOAP12,
         [](const SoapinSeen &s) {
             EXPECT_EQ(s.service, "TOUPPER");
             EXPECT_EQ(s.version, 2);
         }},
        {"the platform service of an operation that names another",
         soap_envelope(1, demo_body("ECHO_STRING", "x")), 0,
         [](const SoapinSeen &s) { EXPECT_EQ(s.service, "ECHO"); }},
        {"an empty Header element", replace_all(soap_envelope(1, upper()), "<SOAP-ENV:Body>",
                                            "<SOAP-ENV:Header/><SOAP-ENV:Body>"),
         0, [](const SoapinSeen &s) { EXPECT_FALSE(s.header) << "no header record for an empty element"; }},
        {"a Header without blocks", replace_all(soap_envelope(1, upper()), "<SOAP-ENV:Body>",
                                            "<SOAP-ENV:Header> </SOAP-ENV:Header><SOAP-ENV:Body>"),
         0,
         [](const SoapinSeen &s) {
             // The counterpart of the case before: a single space between the tags is enough for a
             // header record to exist, though it lists no blocks, while the self-closed element
             // leaves none.
             EXPECT_TRUE(s.header);
             EXPECT_EQ(s.unknown_blocks, 0);
         }},
        {"WS-Addressing blocks, two RelatesTo",
         soap_envelope(1, upper(),
                         "<wsa:To " + WSA + ">urn:to</wsa:To><wsa:RelatesTo " + WSA +
                             ">uuid:1</wsa:RelatesTo><wsa:RelatesTo " + WSA + ">uuid:2</wsa:RelatesTo>"),
         0,
         [](const SoapinSeen &s) {
             EXPECT_EQ(s.to, "urn:to");
             // The record has room for one RelatesTo, so of uuid:1 and uuid:2 the second is what
             // remains. To and MessageID behave differently: a repeat of either is refused, as the
             // table of failures shows.
             EXPECT_EQ(s.relates_to, "uuid:2") << "the later RelatesTo replaces the earlier";
         }},
        {"an unqualified To block is taken as wsa:To",
         soap_envelope(1, upper(), "<To>urn:elsewhere</To>"), 0,
         [](const SoapinSeen &s) { EXPECT_EQ(s.to, "urn:elsewhere"); }},
        {"a To block of another namespace is no wsa:To",
         soap_envelope(1, upper(), "<o:To xmlns:o=\"urn:other\">urn:elsewhere</o:To>"), 0,
         [](const SoapinSeen &s) {
             // An empty string is also what the record holds when nothing was seen, so the count
             // on the next line is what proves the block was read and put among the unknown ones.
             EXPECT_EQ(s.to, "");
             EXPECT_EQ(s.unknown_blocks, 1);
         }},
        {"a mandatory block for another actor is kept as DOM",
         soap_envelope(1, upper(),
                         "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\" "
                         "SOAP-ENV:actor=\"urn:someone-else\">v</x:Thing><y:Other xmlns:y=\"urn:y\">w</y:Other>"),
         0,
         [](const SoapinSeen &s) {
             // Mandatory or not, both blocks end up on the unknown list. The probe walks it from
             // its head and keeps the first name it finds, so x:Thing also shows that the list
             // follows document order.
             EXPECT_EQ(s.unknown_blocks, 2);
             EXPECT_EQ(s.first_unknown, "x:Thing");
         }},
        {"a mandatory block for another role, SOAP 1.2",
         soap_envelope(2, upper(),
                         "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"true\" "
                         "SOAP-ENV:role=\"urn:someone-else\">v</x:Thing>"),
         SOAP12, [](const SoapinSeen &s) { EXPECT_EQ(s.unknown_blocks, 1); }},
        {"a Security block with only a timestamp offers no credential and is dropped",
         soap_envelope(1, upper(),
                         "<wsse:Security " + WSSE + " " + WSU +
                             "><wsu:Timestamp><wsu:Created>2024-01-01T00:00:00Z</wsu:Created>"
                             "</wsu:Timestamp></wsse:Security>"),
         0,
         [](const SoapinSeen &s) {
             // Checked first because the probe counts Security blocks only when there is a header
             // record; without one the 0 below would prove nothing.
             EXPECT_TRUE(s.header);
             EXPECT_EQ(s.security_blocks, 0) << "the request's Security blocks never reach the reply";
         }},
        {"rpc/encoded: encodingStyle on the envelope", soap_envelope(1, rpc_upper(), "", ENC11), RPC,
         [](const SoapinSeen &s) {
             // The operation element carries no encodingStyle of its own here, so the value has to
             // be inherited from the envelope. The next case sets it on the operation element and
             // expects the same flags.
             EXPECT_EQ(s.encoded, 1);
             EXPECT_EQ(s.rpc, 1);
             EXPECT_EQ(s.first_element, "r:TOUPPER");
         }},
        {"rpc/encoded: encodingStyle on the operation element", soap_envelope(1, rpc_upper(ENC11)), RPC,
         [](const SoapinSeen &s) {
             EXPECT_EQ(s.encoded, 1);
             EXPECT_EQ(s.rpc, 1);
         }},
        {"the SOAP 1.1 encoding under SOAP 1.2 is not SOAP-encoded", soap_envelope(2, upper(), "", ENC11),
         SOAP12,
         [](const SoapinSeen &s) {
             // The same attribute value gives 1 in the two SOAP 1.1 cases above; here the
             // envelope's version makes the difference visible. As the flags start at -1, 0 is a
             // value the parsing left.
             EXPECT_EQ(s.encoded, 0);
             EXPECT_EQ(s.rpc, 0);
         }},
        {"HTTP Basic credentials on a platform without security", soap_envelope(1, upper()), BASIC,
         [](const SoapinSeen &s) { EXPECT_EQ(s.user, "user"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The result is a copy of the probe's static record, so it stays valid when the next case
        // clears that record.
        SoapinSeen s = probe->post(c.envelope, c.options);
        // Fatal, because the checks read fields that are filled in only on the way to the call. It
        // ends the whole test, so later cases do not run; the kind, code and message printed are
        // those of the request's first error.
        ASSERT_TRUE(s.called) << s.kind << " " << s.code << " " << s.message << "\n" << s.run.reply;
        EXPECT_TRUE(s.run.ended);
        c.check(s);
    }
}

// Requests that are refused, with the first error each records.
TEST_F(SoapParsing, RequestsThatCannotBeParsedFailWithTheirOwnError)
{
    struct Case {
        const char *what;
        std::string envelope;
        unsigned options;
        const char *kind;
        int code;
        const char *message;
        // It shows that the state ran, not that the error arose there. A wsrm:Sequence block, for
        // example, must get past the header state as far as ST_ParseSOAPBody, while for a
        // coordination context only ST_ParseSOAPHeader is asked for.
        int state_reached; // the super state the request must have got to
    } cases[] = {
        {"a document that is no envelope", "<?xml version=\"1.0\"?>" + upper(), 0, "SOAPError", 110,
         "The SOAP envelope is not valid", ST_ParseSOAPHeader},
        {"a Header element that cannot be opened",
         replace_all(soap_envelope(1, upper()), "<SOAP-ENV:Body>", "<SOAP-ENV:Header a=\"1\" a=\"2\"><SOAP-ENV:Body>"),
         0, "SOAPError", 110, "The SOAP header is not valid", ST_ParseSOAPHeader},
        {"a header that is not well-formed", soap_envelope(1, upper(), "<h:a xmlns:h=\"urn:h\"><b></h:a>"), 0,
         "SOAPError", 110, "The SOAP header is not valid: the namespace used is invalid", ST_ParseSOAPHeader},
        {"a second wsa:To",
         soap_envelope(1, upper(), "<wsa:To " + WSA + ">a</wsa:To><wsa:To " + WSA + ">b</wsa:To>"), 0,
         "SOAPError", 110, "The SOAP header is not valid: duplicate wsa:To", ST_ParseSOAPHeader},
        {"a second wsa:MessageID",
         soap_envelope(1, upper(),
                         "<wsa:MessageID " + WSA + ">a</wsa:MessageID><wsa:MessageID " + WSA + ">b</wsa:MessageID>"),
         0, "SOAPError", 110, "The SOAP header is not valid: duplicate wsa:MessageID", ST_ParseSOAPHeader},
        {"a known block that cannot be read",
         soap_envelope(1, upper(),
                         "<wsrm:Sequence " + RM + "><wsrm:MessageNumber>many</wsrm:MessageNumber></wsrm:Sequence>"),
         0, "SOAPError", 110, "The SOAP header is not valid: not welformed", ST_ParseSOAPHeader},
        {"a mandatory block addressed to this node",
         soap_envelope(1, upper(), "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\">v</x:Thing>"), 0,
         "SOAPError", 140, "Mandatory header x:Thing is not understood", ST_ParseSOAPHeader},
        {"a mandatory block for the next node, SOAP 1.2",
         soap_envelope(2, upper(),
                         "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"true\" "
                         "SOAP-ENV:role=\"http://www.w3.org/2003/05/soap-envelope/role/next\">v</x:Thing>"),
         SOAP12, "SOAPError", 140, "Mandatory header x:Thing is not understood", ST_ParseSOAPHeader},
        {"an envelope without a body",
         replace_all(soap_envelope(1, ""), "<SOAP-ENV:Body></SOAP-ENV:Body>", "<SOAP-ENV:Other/>"), 0, "SOAPError",
         110, "The SOAP body cannot be read", ST_ParseSOAPBody},
        {"a body that is not well-formed",
         soap_envelope(1, "<m:TOUPPER xmlns:m=\"urn:vesk:demo\"><m:inbuf>x</m:TOUPPER>"), 0, "SOAPError", 110,
         "The SOAP body is not valid", ST_ParseSOAPBody},
        {"an operation that is not configured", soap_envelope(1, demo_body("NOPE", "x")), 0, "InnerError",
         1000, "Operation NOPE is not configured", ST_ParseSOAPBody},
        {"an operation of the other binding", soap_envelope(1, demo_body("ECHO_STRING", "x")), RPC,
         "InnerError", 1000, "Operation ECHO_STRING is not configured", ST_ParseSOAPBody},
        {"an empty body parses and names no service", soap_envelope(1, ""), 0, "InnerError", 1000,
         "The request names no service", ST_ParseSOAPBody},
        {"CreateSequence without such an operation goes on to reliable messaging",
         soap_envelope(1, "<wsrm:CreateSequence " + RM + "/>"), 0, "InnerError", 1000,
         "WS-ReliableMessaging: a message of a sequence needs the WS-Addressing headers wsa:To and wsa:Action",
         ST_ParseSOAPBody},
        {"a message of a sequence",
         soap_envelope(1, upper(),
                         "<wsrm:Sequence " + RM +
                             "><wsrm:Identifier>urn:s</wsrm:Identifier><wsrm:MessageNumber>1</wsrm:MessageNumber>"
                             "</wsrm:Sequence>"),
         0, "InnerError", 1000,
         "WS-ReliableMessaging: a message of a sequence needs the WS-Addressing headers wsa:To and wsa:Action",
         ST_ParseSOAPBody},
        {"a coordination context",
         soap_envelope(1, upper(),
                         "<wscoor:CoordinationContext xmlns:wscoor=\"http://schemas.xmlsoap.org/ws/2004/10/wscoor\">"
                         "<wscoor:Identifier>urn:t</wscoor:Identifier><wscoor:CoordinationType>"
                         "http://docs.oasis-open.org/ws-tx/wsat/2006/06</wscoor:CoordinationType>"
                         "<wscoor:RegistrationService><wsa:Address " +
                             WSA + ">http://127.0.0.1/r</wsa:Address></wscoor:RegistrationService>"
                                   "</wscoor:CoordinationContext>"),
         0, "InnerError", 1000, "WS-AtomicTransaction: not available in this build", ST_ParseSOAPHeader},
        {"multi-reference values that refer to each other",
         soap_envelope(1,
                         "<r:TOUPPER xmlns:r=\"urn:vesk:demo:rpc\"><inbuf href=\"#id1\"/></r:TOUPPER>"
                         "<multiRef id=\"id1\"><a href=\"#id2\"/></multiRef>"
                         "<multiRef id=\"id2\"><b href=\"#id1\"/></multiRef>",
                         "", ENC11),
         RPC, "SOAPError", 110, "The multi-reference values of the message refer to themselves", ST_ParseSOAPBody},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SoapinSeen s = probe->post(c.envelope, c.options);
        EXPECT_FALSE(s.called);
        // Fatal, since kind, code and message keep their defaults unless a fault or error state
        // was entered.
        ASSERT_TRUE(s.failed) << s.run.reply;
        // The probe sits on both ST_SOAPFault and ST_Error and ignores a second visit, so a
        // request that passes through both is judged by the error it had at the first.
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.message, c.message);
        EXPECT_TRUE(s.run.ran(c.state_reached));
        // Read on entry to the first failure state, so the body document must already be gone by
        // then, even for errors raised after the body was parsed.
        EXPECT_FALSE(s.body_doc_kept) << "the request's body is never its fault";
        EXPECT_TRUE(s.run.ended);
        // rfind with position 0 matches only at the start, so this tests the status line. The SOAP
        // 1.2 case in the table expects 500 like the others.
        EXPECT_EQ(s.run.reply.rfind("HTTP/1.1 500 ", 0), 0u) << s.run.reply;
        // Searches the raw reply text. This works because none of the messages holds a character
        // that XML has to escape; a new case with an ampersand or angle bracket in its message
        // could miss here.
        EXPECT_NE(s.run.reply.find(c.message), std::string::npos) << s.run.reply;
    }
}

// Marks of the request's header must not leak into its reply: a kept
// block's mustUnderstand, the request's addressing.
TEST_F(SoapParsing, TheRequestsHeaderStaysOutOfItsFault)
{
    // Both blocks must pass the header state: MessageID occurs once, and the mandatory block names
    // another actor. The request then fails on the unconfigured operation NOPE, at a point where
    // the header has already been read and could be copied into the fault.
    std::string header = "<wsa:MessageID " + WSA + ">uuid:req</wsa:MessageID><x:Thing xmlns:x=\"urn:x\" "
                         "SOAP-ENV:mustUnderstand=\"1\" SOAP-ENV:actor=\"urn:someone-else\">v</x:Thing>";
    SoapinSeen s = probe->post(soap_envelope(1, demo_body("NOPE", "x"), header));
    // The searches below expect to find nothing and would pass on an empty reply as well, so the
    // failure itself is established first.
    ASSERT_TRUE(s.failed);
    EXPECT_EQ(s.run.reply.find("mustUnderstand"), std::string::npos) << s.run.reply;
    EXPECT_EQ(s.run.reply.find("uuid:req"), std::string::npos) << s.run.reply;
    // Looks for the name followed by a namespace declaration, as in the request's element. NOPE
    // alone would not do, because the fault text itself says "Operation NOPE is not configured".
    EXPECT_EQ(s.run.reply.find("NOPE xmlns"), std::string::npos) << "no echo of the request body";
}

// A request whose Security header carries a token the gateway cannot check
// is refused as unauthorised, never let through unchecked.
TEST_F(SoapParsing, ASecurityTokenIsRefusedAsUnauthorised)
{
    // Differs from the Security block in the table of accepted requests by holding a token rather
    // than just a timestamp. That one offers no credential and the request goes on to the call;
    // this one does, and so must be mapped to a user.
    std::string header = "<wsse:Security " + WSSE +
                         "><wsse:BinarySecurityToken ValueType=\"http://docs.oasis-open.org/wss/2004/01/"
                         "oasis-200401-wss-x509-token-profile-1.0#X509v3\">MIIB</wsse:BinarySecurityToken>"
                         "</wsse:Security>";
    SoapinSeen s = probe->post(soap_envelope(1, upper(), header));
    EXPECT_FALSE(s.called);
    ASSERT_TRUE(s.failed);
    EXPECT_EQ(s.kind, "InnerError");
    // The gateway's own error code and the engine's status are separate values: 1004 is recorded
    // on the SCO, while the 401 checked below sits in the engine's error field and matches the
    // HTTP status of the reply.
    EXPECT_EQ(s.code, 1004);
    EXPECT_EQ(s.message, "The credentials cannot be mapped to a platform user");
    EXPECT_EQ(s.engine_error, 401);
    EXPECT_EQ(s.realm, "Varnex Web Service");
    EXPECT_EQ(s.run.reply.rfind("HTTP/1.1 401 ", 0), 0u) << s.run.reply;
    // HTTP requires a 401 to carry a challenge. The realm quoted here is the text the probe found
    // in the engine's authrealm, so both expectations have to change together.
    EXPECT_NE(s.run.reply.find("WWW-Authenticate: Basic realm=\"Varnex Web Service\""), std::string::npos);
}

} // namespace
