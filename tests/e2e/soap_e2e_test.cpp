// Inbound SOAP through a running application (the demo server and drosk
// on the demo configuration), from outside over raw sockets: SOAP 1.1 and
// 1.2 requests for every inline buffer type and their replies, the
// rpc/encoded endpoint, header blocks the gateway need not understand, the
// faults of a failed service, of a time-out and of requests the gateway
// cannot take with their HTTP status, and HTTP Basic authentication at
// security levels 0 and 1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soap_client.h"

namespace {

using vesk::test::base64_decode;
using vesk::test::base64_encode;
using vesk::test::demo_body;
using vesk::test::HttpReply;
using vesk::test::soap_envelope;
using vesk::test::soap_post;
using vesk::test::SoapApp;
using vesk::test::SoapAppOptions;
using vesk::test::SoapConnection;
using vesk::test::xml_attr;
using vesk::test::xml_text;

// The two endpoints have their own sets of operations: ECHO_STRING is served under DOC, while the
// fault table expects the same request under RPC to be refused as not configured.
const char DOC[] = "/demo";
const char RPC[] = "/demo-rpc";

// One request on a connection of its own (asking to keep it when KEEP).
HttpReply call(int port, const std::string &path, int version, const std::string &envelope,
               const std::string &extra = "", bool keep = false)
{
    // A failed connect is recorded with EXPECT_TRUE because the ASSERT macros return without a
    // value and so cannot be used in a function that returns a reply. The exchange is still tried,
    // and callers look at the status or the complete flag of what comes back.
    SoapConnection c(port);
    EXPECT_TRUE(c.ok()) << "cannot connect";
    // soap_post takes the keep flag before the extra header lines, the reverse of this function's
    // own parameter order.
    return c.exchange(soap_post(path, version, envelope, keep, extra));
}

// Replies are searched for this namespace to show that they answer in the SOAP version of the
// request. Any version other than 2 counts as SOAP 1.1.
std::string envelope_ns(int version)
{
    return version == 2 ? vesk::test::SOAP12_ENV : vesk::test::SOAP11_ENV;
}

// Where the parts of a fault are, by SOAP version.
struct FaultParts {
    // The detail is the errbuf text of a FAILFault element. It stays empty for faults raised
    // without one, and the fault table relies on that to check that no such detail was sent.
    std::string code, text, detail;
};

// SOAP 1.2 nests the code in Code/Value and the reason in Reason/Text, where SOAP 1.1 has the flat
// faultcode and faultstring. The version must be that of the request, since the paths of one
// version find nothing in a fault of the other. The paths are written without namespace prefixes.
FaultParts fault_of(const HttpReply &r, int version)
{
    const std::string f = "Envelope/Body/Fault/";
    if (version == 2)
        return {xml_text(r.body, f + "Code/Value"), xml_text(r.body, f + "Reason/Text"),
                xml_text(r.body, f + "Detail/FAILFault/errbuf")};
    return {xml_text(r.body, f + "faultcode"), xml_text(r.body, f + "faultstring"),
            xml_text(r.body, f + "detail/FAILFault/errbuf")};
}

// Gives the 256 byte values in ascending order. The first one is NUL, so the result has to travel
// as a std::string with its length; as a C string it would look empty.
std::string all_bytes()
{
    std::string b;
    // The counter is an int because an unsigned char could never reach 256, and the loop would not
    // end.
    for (int i = 0; i < 256; i++)
        b += (char)i;
    return b;
}

// googletest calls SetUpTestSuite once before the first test of the suite, so these tests share
// one running application and each must leave it fit to serve the next. Tests that need other
// options build a SoapApp of their own.
class Soap : public vesk::test::SoapSuite {
protected:
    static void SetUpTestSuite() { start(); }
};

/* ---------------------------------------------------------------------
 * Replies
 * ------------------------------------------------------------------- */

enum ValueKind { TEXT, BINARY, XML_DOC };

// One request and the reply it should bring. The operation name also gives the name of the
// response element, so a row needs no path of its own.
struct RoundTrip {
    const char *what;
    const char *op;
    // The content goes into the envelope as XML source, so a row must escape markup itself or
    // encode binary data in base64 first.
    std::string content;   // the content of the request's inbuf
    // Selects how outbuf is compared: as text, as bytes after decoding base64, or through the
    // child elements of a document.
    ValueKind kind;
    std::string expected;  // TEXT: outbuf's text; BINARY: its decoded bytes; XML_DOC: outbuf/doc/b
};

// Each row is sent under both SOAP versions, so contents and expected values must not depend on
// the version.
std::vector<RoundTrip> round_trips()
{
    // The text mixes UTF-8 sequences of one, two, three and four bytes: ASCII, ü, 日 and 😀. TOUPPER
    // must change the ASCII letters alone, so ü and ß stay lower case in its expected result.
    const std::string intl = "grüße, ἀρχή, 日本語, 😀 and ascii";
    // The length 4 is needed because the literal starts with NUL, and without it nothing would be
    // appended. The total is 260 bytes, two more than a multiple of three, so the base64 form also
    // ends in padding.
    const std::string binary = all_bytes() + std::string("\0\0\xff\xfe", 4);
    // Requests hold escaped text and expectations hold plain text: a&lt;b&amp;c&gt;d must reach
    // TOUPPER as a<b&c>d and return as A<B&C>D. The references &#x3b1; and &#946; are α and β, one
    // in hexadecimal and one in decimal, and the c after them shows that the service did run.
    return {
        {"TOUPPER upper-cases ASCII", "TOUPPER", "hello, world", TEXT, "HELLO, WORLD"},
        {"TOUPPER leaves the other characters as they are", "TOUPPER", intl, TEXT,
         "GRüßE, ἀρχή, 日本語, 😀 AND ASCII"},
        {"TOUPPER gets markup characters as text", "TOUPPER", "a&lt;b&amp;c&gt;d", TEXT, "A<B&C>D"},
        {"a character reference arrives as its character", "TOUPPER", "&#x3b1;&#946;c", TEXT, "αβC"},
        {"an empty STRING comes back empty", "ECHO_STRING", "", TEXT, ""},
        {"STRING with text outside ASCII", "ECHO_STRING", intl, TEXT, intl},
        {"MBSTRING with text outside ASCII", "ECHO_MBSTRING", intl, TEXT, intl},
        {"CARRAY carries every byte value in base64", "ECHO_CARRAY", base64_encode(binary), BINARY, binary},
        {"X_OCTET carries every byte value in base64", "ECHO_X_OCTET", base64_encode(binary), BINARY, binary},
        {"X_OCTET of one byte", "ECHO_X_OCTET", base64_encode("\x01"), BINARY, "\x01"},
        {"XML carries a document with its own namespace", "ECHO_XML",
         "<d:doc xmlns:d=\"urn:d\"><d:a>1</d:a><d:b>é &amp; ü</d:b></d:doc>", XML_DOC, "é & ü"},
        {"SLOW answers after a while", "SLOW", "20", TEXT, "20"},
    };
}

TEST_F(Soap, EveryInlineBufferTypeComesBackUnderBothSoapVersions)
{
    // Twelve rows under two versions make 24 requests, each on a new connection. The trace names
    // the row and version, as a failed ASSERT ends the whole test and not just the row.
    for (int version : {1, 2}) {
        for (const RoundTrip &c : round_trips()) {
            SCOPED_TRACE(std::string(c.what) + (version == 2 ? " (SOAP 1.2)" : " (SOAP 1.1)"));
            HttpReply r = call(port(), DOC, version, soap_envelope(version, demo_body(c.op, c.content)));
            ASSERT_EQ(r.status, 200) << r.head << r.body;
            EXPECT_NE(r.body.find(envelope_ns(version)), std::string::npos) << "the reply is of the request's version";
            // SOAP 1.1 replies are text/xml and SOAP 1.2 replies application/soap+xml. A substring
            // search leaves room for parameters such as a charset.
            EXPECT_NE(r.header("Content-Type").find(version == 2 ? "application/soap+xml" : "text/xml"),
                      std::string::npos)
                << r.head;
            // For ECHO_STRING this gives Envelope/Body/ECHO_STRINGResponse/outbuf.
            const std::string out = std::string("Envelope/Body/") + c.op + "Response/outbuf";
            // The flag tells an empty outbuf from a missing one. Without it, the row with the
            // empty STRING would also pass on a reply that has no outbuf at all.
            bool found = false;
            std::string text = xml_text(r.body, out, &found);
            ASSERT_TRUE(found) << r.body;
            if (c.kind == TEXT) {
                EXPECT_EQ(text, c.expected);
            } else if (c.kind == BINARY) {
                std::string bytes;
                // The decoded bytes are compared, not the base64 text, and the length counts too
                // since the data contains NUL bytes.
                ASSERT_TRUE(base64_decode(text, &bytes)) << text;
                EXPECT_EQ(bytes, c.expected);
            } else {
                // Both children are checked, so a reply that kept just one element of the document
                // would fail. The request wrote them with the prefix d, which the path leaves out.
                EXPECT_EQ(xml_text(r.body, out + "/doc/b"), c.expected) << r.body;
                EXPECT_EQ(xml_text(r.body, out + "/doc/a"), "1");
            }
        }
    }
}

TEST_F(Soap, TheRpcEncodedEndpointAnswersInItsOwnStyle)
{
    // These attributes are handed to soap_envelope for the envelope, hence the leading space. They
    // use the SOAP-ENV prefix, and the rows use xsi and xsd, without declaring them, so the
    // envelope has to bind those prefixes.
    const std::string enc = std::string(" xmlns:SOAP-ENC=\"") + vesk::test::SOAP11_ENC +
                            "\" SOAP-ENV:encodingStyle=\"" + vesk::test::SOAP11_ENC + "\"";
    struct Row {
        const char *what;
        std::string part;      // the request's parameter
        // The empty string stands for a reply part that carries no xsi:type.
        const char *xsi_type;  // expected on the reply's part
    } rows[] = {
        {"a typed part gets a typed reply", "<inbuf xsi:type=\"xsd:string\">rpc text</inbuf>", "xsd:string"},
        {"an untyped part gets an untyped reply", "<inbuf>rpc text</inbuf>", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string body = "<r:TOUPPER xmlns:r=\"urn:vesk:demo:rpc\">" + row.part + "</r:TOUPPER>";
        HttpReply r = call(port(), RPC, 1, soap_envelope(1, body, "", enc));
        ASSERT_EQ(r.status, 200) << r.head << r.body;
        EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "RPC TEXT") << r.body;
        EXPECT_EQ(xml_attr(r.body, "outbuf", "xsi:type"), row.xsi_type) << r.body;
        EXPECT_NE(r.body.find("urn:vesk:demo:rpc"), std::string::npos) << "the reply is in the rpc namespace";
    }
}

// In rpc/encoded messages a parameter may be an href to a multiRef element that stands beside the
// call in the body. The first two rows send the same value in both forms and must get the same
// answer; the last two use references that cannot be resolved into a finite or reasonably sized
// value.
TEST_F(Soap, RpcEncodedMultiReferenceValuesMapLikeTheirInlinedForm)
{
    const std::string enc = std::string(" xmlns:SOAP-ENC=\"") + vesk::test::SOAP11_ENC +
                            "\" SOAP-ENV:encodingStyle=\"" + vesk::test::SOAP11_ENC + "\"";
    // Just the opening tag: each row closes it itself, because the multiRef elements have to
    // follow the call as its siblings and not sit inside it.
    const std::string op = "<r:TOUPPER xmlns:r=\"urn:vesk:demo:rpc\">";
    struct Row {
        const char *what;
        std::string body;
        int status;
        const char *expected; // the reply's outbuf, or a part of the fault string
    } rows[] = {
        {"a value sent once and referred to", op + "<inbuf href=\"#id1\"/></r:TOUPPER>"
                                                   "<multiRef id=\"id1\" xsi:type=\"xsd:string\">rpc text</multiRef>",
         200, "RPC TEXT"},
        {"the same value inlined", op + "<inbuf xsi:type=\"xsd:string\">rpc text</inbuf></r:TOUPPER>", 200,
         "RPC TEXT"},
        {"a value that refers to itself",
         op + "<inbuf href=\"#a\"/></r:TOUPPER><multiRef id=\"a\"><x href=\"#a\"/></multiRef>", 500,
         "refer to themselves"},
        {"values that would expand without end", "", 500, "expand beyond"},
    };
    // Builds levels l0 to l11 of ten references each, every one pointing to the next level, and a
    // last level l12 with the text ha. Fully expanded, that is 10 to the power of 12 copies from a
    // request of a few kilobytes. No value refers to itself, so a check for cycles would not stop
    // it; the gateway must limit the expansion.
    std::string bomb = op + "<inbuf href=\"#l0\"/></r:TOUPPER>";
    for (int i = 0; i < 12; i++) {
        bomb += "<multiRef id=\"l" + std::to_string(i) + "\">";
        for (int k = 0; k < 10; k++)
            bomb += "<v href=\"#l" + std::to_string(i + 1) + "\"/>";
        bomb += "</multiRef>";
    }
    // The index is tied to the order of the table: the row with the empty body must remain the
    // fourth.
    rows[3].body = bomb + "<multiRef id=\"l12\">ha</multiRef>";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HttpReply r = call(port(), RPC, 1, soap_envelope(1, row.body, "", enc));
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, row.status) << r.head << r.body;
        if (row.status == 200) {
            EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), row.expected) << r.body;
        } else {
            // Both refusals blame the message and not the service, so the code is Client.
            EXPECT_EQ(fault_of(r, 1).code, "SOAP-ENV:Client") << r.body;
            EXPECT_NE(fault_of(r, 1).text.find(row.expected), std::string::npos) << r.body;
        }
    }
}

/* ---------------------------------------------------------------------
 * Faults
 * ------------------------------------------------------------------- */

struct FaultCase {
    // One request that must end in a fault. The whole envelope is stored, unlike in RoundTrip, so
    // that a row can break the envelope, the header or the body itself.
    const char *what;
    const char *path;
    int version;
    std::string envelope;
    int status;
    const char *code;      // the fault code, nullptr: not checked
    const char *text;      // a part of the fault string
    const char *detail;    // the FAILFault detail's text, nullptr: none expected
};

// Under SOAP 1.1 every row expects status 500, whoever is at fault. Under SOAP 1.2 a Sender fault
// expects 400, while Receiver and MustUnderstand faults expect 500; that is why some mistakes
// appear once for each version.
std::vector<FaultCase> fault_cases()
{
    const std::string wsa = "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\"";
    // The block declares its own prefix, so it can be repeated as it stands. The row for the
    // second wsa:To sends it twice.
    const std::string to = "<wsa:To " + wsa + ">http://127.0.0.1:1/elsewhere</wsa:To>";
    // Most rows spoil one thing in a request that would otherwise be served. The text @@@@ has a
    // length that base64 allows, so its characters alone make it invalid. The mandatory header has
    // no actor or role, which addresses it to the gateway; the header test sends the same block
    // addressed elsewhere and expects it to pass.
    return {
        {"a failed service, SOAP 1.1", DOC, 1, soap_envelope(1, demo_body("FAIL", "x")), 500, "SOAP-ENV:Server",
         "The service failed", "FAIL failed as asked"},
        {"a failed service, SOAP 1.2", DOC, 2, soap_envelope(2, demo_body("FAIL", "x")), 500, "SOAP-ENV:Receiver",
         "The service failed", "FAIL failed as asked"},
        {"an unknown operation", DOC, 1, soap_envelope(1, demo_body("NOSUCH", "x")), 500, "SOAP-ENV:Server",
         "Operation NOSUCH is not configured", nullptr},
        {"an unknown operation, SOAP 1.2", DOC, 2, soap_envelope(2, demo_body("NOSUCH", "x")), 500,
         "SOAP-ENV:Receiver", "Operation NOSUCH is not configured", nullptr},
        {"an operation of the other binding", RPC, 1, soap_envelope(1, demo_body("ECHO_STRING", "x")), 500, nullptr,
         "Operation ECHO_STRING is not configured", nullptr},
        {"a document that is no envelope", DOC, 1, "<?xml version=\"1.0\"?><m:TOUPPER xmlns:m=\"urn:vesk:demo\"/>",
         500, "SOAP-ENV:Client", "The SOAP envelope is not valid", nullptr},
        {"a body that is not well-formed", DOC, 1,
         soap_envelope(1, "<m:TOUPPER xmlns:m=\"urn:vesk:demo\"><m:inbuf>x</m:TOUPPER>"), 500, "SOAP-ENV:Client",
         "The SOAP body is not valid", nullptr},
        {"a body that is not well-formed, SOAP 1.2: a sender fault is a bad request", DOC, 2,
         soap_envelope(2, "<m:TOUPPER xmlns:m=\"urn:vesk:demo\"><m:inbuf>x</m:TOUPPER>"), 400, "SOAP-ENV:Sender",
         "The SOAP body is not valid", nullptr},
        {"a header block that is not well-formed", DOC, 1,
         soap_envelope(1, demo_body("TOUPPER", "x"), "<h:a xmlns:h=\"urn:h\"><b></h:a>"), 500, "SOAP-ENV:Client",
         "The SOAP header is not valid", nullptr},
        {"an empty body names no service", DOC, 1, soap_envelope(1, ""), 500, "SOAP-ENV:Server",
         "The request names no service", nullptr},
        {"a mandatory header that is not understood", DOC, 1,
         soap_envelope(1, demo_body("TOUPPER", "x"),
                       "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\">v</x:Thing>"),
         500, "SOAP-ENV:MustUnderstand", "Mandatory header x:Thing is not understood", nullptr},
        {"a mandatory header that is not understood, SOAP 1.2", DOC, 2,
         soap_envelope(2, demo_body("TOUPPER", "x"),
                       "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"true\">v</x:Thing>"),
         500, "SOAP-ENV:MustUnderstand", "Mandatory header x:Thing is not understood", nullptr},
        {"a second wsa:To", DOC, 1, soap_envelope(1, demo_body("TOUPPER", "x"), to + to), 500, "SOAP-ENV:Client",
         "duplicate wsa:To", nullptr},
        {"CARRAY text that is not base64", DOC, 1, soap_envelope(1, demo_body("ECHO_CARRAY", "@@@@")), 500,
         "SOAP-ENV:Client", "does not hold valid binary data", nullptr},
        {"CARRAY text that is not base64, SOAP 1.2", DOC, 2, soap_envelope(2, demo_body("ECHO_CARRAY", "@@@@")), 400,
         "SOAP-ENV:Sender", "does not hold valid binary data", nullptr},
        {"CARRAY referring to a part of a message without parts", DOC, 1,
         soap_envelope(1, "<m:ECHO_CARRAY xmlns:m=\"urn:vesk:demo\"><m:inbuf href=\"cid:x@y\"/></m:ECHO_CARRAY>"),
         500, "SOAP-ENV:Client", "A CARRAY buffer cannot be sent as the attachment cid:x@y for element inbuf", nullptr},
        {"an element after the buffer wrapper", DOC, 1,
         soap_envelope(1, "<m:TOUPPER xmlns:m=\"urn:vesk:demo\"><m:inbuf>a</m:inbuf><m:more/></m:TOUPPER>"), 500,
         "SOAP-ENV:Client", "there is the redundant element", nullptr},
        {"a parameter without namespace", DOC, 1,
         soap_envelope(1, "<m:TOUPPER xmlns:m=\"urn:vesk:demo\"><inbuf>a</inbuf></m:TOUPPER>"), 500,
         "SOAP-ENV:Client", "Element inbuf has no namespace", nullptr},
    };
}

TEST_F(Soap, RequestsThatCannotBeServedGetTheirFaultAndStatus)
{
    for (const FaultCase &c : fault_cases()) {
        SCOPED_TRACE(c.what);
        // The request asks to keep the connection, so that a closed connection afterwards is the
        // gateway's decision and not the client's wish.
        HttpReply r = call(port(), c.path, c.version, c.envelope, "", true);
        // An incomplete reply is noted and skipped, so the remaining rows still run; an ASSERT
        // here would end the test at the first one.
        if (!r.complete) {
            ADD_FAILURE() << "no whole reply: " << r.head;
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        EXPECT_NE(r.body.find(envelope_ns(c.version)), std::string::npos) << r.body;
        FaultParts f = fault_of(r, c.version);
        if (c.code) {
            EXPECT_EQ(f.code, c.code) << r.body;
        }
        EXPECT_NE(f.text.find(c.text), std::string::npos) << r.body;
        // A row without a detail compares with the empty string, so an unexpected FAILFault text
        // fails as well.
        EXPECT_EQ(f.detail, c.detail ? c.detail : "") << r.body;
        EXPECT_TRUE(r.closed) << "a fault reply closes even a kept-alive connection";
    }
    // None of them harmed the gateway.
    HttpReply r = call(port(), DOC, 1, soap_envelope(1, demo_body("TOUPPER", "still here")));
    // This request goes to the same application that has just refused the whole table, and its
    // text differs from that of the rows.
    EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "STILL HERE") << r.head << r.body;
}

TEST_F(Soap, HeaderBlocksThatNeedNoUnderstandingAreLetThrough)
{
    // The blocks are unknown to the gateway in every row. They pass because they are not
    // mandatory, or because their actor (SOAP 1.1) or role (SOAP 1.2) addresses another node.
    struct Row {
        const char *what;
        int version;
        std::string header;
    } rows[] = {
        {"no mustUnderstand", 1, "<x:Thing xmlns:x=\"urn:x\">v</x:Thing>"},
        {"mustUnderstand 0", 1, "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"0\">v</x:Thing>"},
        {"mustUnderstand for another actor", 1,
         "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\" SOAP-ENV:actor=\"urn:someone-else\">v</x:Thing>"},
        {"mustUnderstand for another role", 2,
         "<x:Thing xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"true\" SOAP-ENV:role=\"urn:someone-else\">v</x:Thing>"},
        {"an empty header", 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string env = soap_envelope(row.version, demo_body("TOUPPER", "abc"), row.header);
        // The row means a Header element that is present but empty, so one is put in before the
        // body. This depends on soap_envelope writing the body tag exactly as <SOAP-ENV:Body>,
        // without attributes.
        if (row.header.empty())
            env = vesk::test::replace_all(env, "<SOAP-ENV:Body>", "<SOAP-ENV:Header/><SOAP-ENV:Body>");
        HttpReply r = call(port(), DOC, row.version, env);
        EXPECT_EQ(r.status, 200) << r.head << r.body;
        EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "ABC") << r.body;
    }
}

TEST_F(Soap, WithoutSecurityAnHttpBasicCredentialIsNotChecked)
{
    // The extra text is a complete HTTP header line and must bring its own line end.
    std::string basic = "Authorization: Basic " + base64_encode("someone:whatever") + "\r\n";
    HttpReply r = call(port(), DOC, 1, soap_envelope(1, demo_body("TOUPPER", "free")), basic);
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "FREE") << r.body;
}

/* ---------------------------------------------------------------------
 * A time-out
 * ------------------------------------------------------------------- */

TEST(SoapTimeout, ACallThatOutlivesTheBlockTimeGetsTheTimeOutFault)
{
    // The block time belongs to the whole application, so this test starts one of its own and
    // leaves the shared one of the suite alone.
    SoapAppOptions o;
    o.block_time = 1;
    SoapApp app(o);
    ASSERT_TRUE(app.up());
    // SLOW sleeps well past the platform's patience with the call.
    HttpReply r = call(app.port(), DOC, 1, soap_envelope(1, demo_body("SLOW", "3000")));
    // A time-out must still produce a whole HTTP reply with a fault, not a dropped connection.
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.status, 500) << r.head << r.body;
    FaultParts f = fault_of(r, 1);
    EXPECT_EQ(f.code, "SOAP-ENV:Server") << r.body;
    EXPECT_NE(f.text.find("time-out"), std::string::npos) << r.body;
    // The late reply of the timed-out call is nobody's answer.  The demo
    // server is still sleeping for a while: until it is free, a call may
    // time out as well, but whatever succeeds carries its own text.
    bool served = false;
    // The loop stops at the first success. It needs no pause between tries, since a try that fails
    // has already waited for its own time-out.
    for (int i = 0; i < 60 && !served; i++) {
        SCOPED_TRACE(i);
        // The number makes each answer recognisable: try 2 sends "after 2" and accepts "AFTER 2",
        // so a late reply to SLOW or to an earlier try would show up as a mismatch.
        std::string text = "after " + std::to_string(i);
        r = call(app.port(), DOC, 1, soap_envelope(1, demo_body("TOUPPER", text)));
        if (r.status == 200) {
            EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "AFTER " + std::to_string(i));
            served = true;
        } else {
            // Until the server is free, a time-out is the one failure accepted; any other fault
            // fails the test.
            EXPECT_NE(fault_of(r, 1).text.find("time-out"), std::string::npos) << r.head << r.body;
        }
    }
    // Fails when all 60 tries timed out, which would mean that the application did not recover
    // from the slow call.
    EXPECT_TRUE(served);
}

/* ---------------------------------------------------------------------
 * HTTP Basic authentication at security level 1
 * ------------------------------------------------------------------- */

TEST(SoapSecurity, TheApplicationPasswordInHttpBasicLetsARequestIn)
{
    SoapAppOptions o;
    o.security = 1;
    o.app_password = "open sesame";
    SoapApp app(o);
    ASSERT_TRUE(app.up());
    // Takes user and password joined by a colon, as HTTP Basic encodes them, and returns a whole
    // header line with its line end.
    auto basic = [](const std::string &user_password) {
        return "Authorization: Basic " + base64_encode(user_password) + "\r\n";
    };
    struct Row {
        const char *what;
        std::string extra;
        int status;
        // Null for the accepted row, so it must not reach the search in the fault text; the
        // continue after the success check keeps it away.
        const char *text;  // a part of the fault string of a refusal
    } rows[] = {
        {"the right password", basic("someone:open sesame"), 200, nullptr},
        {"a wrong password", basic("someone:open says me"), 401, "Authentication failed"},
        {"an empty password", basic("someone:"), 401, "Authentication failed"},
        {"no credentials", "", 401, "Cannot get the HTTP credentials"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Keep-alive is requested for the same reason as in the fault table: a refusal has to
        // close the connection although the client asked to keep it.
        HttpReply r = call(app.port(), DOC, 1, soap_envelope(1, demo_body("TOUPPER", "let me in")), row.extra, true);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, row.status) << r.head << r.body;
        if (row.status == 200) {
            EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "LET ME IN") << r.body;
            continue;
        }
        // HTTP requires a 401 reply to name the scheme to authenticate with. The comparison is
        // exact, so a change of the realm text must be made here too.
        EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Varnex Web Service\"") << r.head;
        EXPECT_TRUE(r.closed);
        FaultParts f = fault_of(r, 1);
        EXPECT_NE(f.text.find(row.text), std::string::npos) << r.body;
        EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "") << "nothing of the service";
    }
}

} // namespace
