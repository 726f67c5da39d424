// What arrives as XML, through a running application (the demo server and
// drosk on the demo configuration) from outside over raw sockets: string
// values reach the service and come back byte for byte, white space
// included; the character set of a request is checked and the reply's
// label names the encoding its body is in; hostile XML gets a sender's
// fault, is logged, and does not keep other clients waiting.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "soap_client.h"
#include "xml_bulk.h"

namespace {

using vesk::test::count_of;
using vesk::test::demo_body;
using vesk::test::drosk_messages;
using vesk::test::HttpReply;
using vesk::test::numbered;
using vesk::test::repeat;
using vesk::test::soap_envelope;
using vesk::test::soap_post;
using vesk::test::SoapApp;
using vesk::test::SoapConnection;
using vesk::test::xml_text;

// The path that the soap_post() calls use. raw_post() below spells out the same path in its
// request line, so the two have to change together.
const char DOC[] = "/demo";

// How long a reply may keep the client waiting in silence: every row here
// must be answered, never left hanging.
const int REPLY_BOUND_MS = 5000;

// One application serves the whole suite, and its log keeps growing from test to test. A test that
// looks at the log therefore takes a count before its requests and compares the difference.
class XmlInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { app_ = new SoapApp(); }
    static void TearDownTestSuite()
    {
        delete app_;
        app_ = nullptr;
    }
    // Covers both an application that was never created and one that did not start; either way
    // each test fails here before it calls port().
    void SetUp() override { ASSERT_TRUE(app_ && app_->up()); }
    static int port() { return app_->port(); }
    // Reads the log afresh on each call and gives its message numbers, which the tests pass to
    // count_of() to count a single one.
    static std::vector<int> messages() { return drosk_messages(app_->app().dir()); }

    // One request on a connection of its own.
    static HttpReply call(const std::string &request, int bound_ms = 60000)
    {
        // A fresh connection per request, so that whatever the server does with the connection
        // after a refusal cannot affect the next row. The bound limits how long the client waits;
        // the hostile rows pass a much shorter one than the default.
        SoapConnection c(port(), bound_ms);
        EXPECT_TRUE(c.ok()) << "cannot connect";
        return c.exchange(request);
    }

private:
    static inline SoapApp *app_ = nullptr;
};

// SOAP 1.2 nests the code as Code/Value, while SOAP 1.1 has a plain faultcode. Only version 2
// selects the 1.2 form; any other number is read as 1.1.
std::string fault_code(const HttpReply &r, int version)
{
    return xml_text(r.body, version == 2 ? "Envelope/Body/Fault/Code/Value" : "Envelope/Body/Fault/faultcode");
}

std::string fault_text(const HttpReply &r, int version)
{
    return xml_text(r.body, version == 2 ? "Envelope/Body/Fault/Reason/Text" : "Envelope/Body/Fault/faultstring");
}

// The sender's fault of each SOAP version, and its HTTP status.
const char *sender_code(int version)
{
    return version == 2 ? "SOAP-ENV:Sender" : "SOAP-ENV:Client";
}

// The HTTP binding of SOAP 1.1 uses 500 for every fault, even one that is the sender's, while SOAP
// 1.2 answers a Sender fault with 400.
int sender_status(int version)
{
    return version == 2 ? 400 : 500;
}

/* ---------------------------------------------------------------------
 * Strings
 * ------------------------------------------------------------------- */

TEST_F(XmlInput, StringsReachTheServiceAndComeBackByteForByte)
{
    // The two strings differ where XML itself changes the text. A literal CR LF is read as one
    // line feed, so "\r\n y" arrives as "\n y", but a CR written as &#13; is kept. In the CDATA
    // row the blank before the section joins the one at its start, which gives two blanks before
    // <x>.
    struct Row {
        const char *what;
        std::string sent;      // the inbuf's content as written in the request
        std::string value;     // the string it stands for
    } rows[] = {
        {"leading blanks", "  two leading", "  two leading"},
        {"trailing blanks", "two trailing  ", "two trailing  "},
        {"blanks on both sides and inside", "  a  b  ", "  a  b  "},
        {"only blanks", "   ", "   "},
        {"a tab and a line feed before the text", "\n\tx", "\n\tx"},
        {"only tabs and line feeds", "\t\n\t", "\t\n\t"},
        {"blanks given as character references", "&#32;&#9;y&#10;", " \ty\n"},
        {"a CR LF line end is read as one line feed", "\r\n y", "\n y"},
        {"a carriage return given as a reference stays one", "&#13;\nz", "\r\nz"},
        {"blanks before a CDATA section and at its start", " <![CDATA[ <x> ]]>", "  <x> "},
        {"blanks around a comment", " <!-- note --> w", "  w"},
        {"an empty value", "", ""},
    };
    // Each of the twelve rows goes through both SOAP versions and both operations, 48 requests in
    // all.
    for (int version : {1, 2}) {
        for (const char *op : {"ECHO_STRING", "ECHO_MBSTRING"}) {
            for (const Row &row : rows) {
                SCOPED_TRACE(std::string(op) + ", " + row.what + (version == 2 ? " (SOAP 1.2)" : " (SOAP 1.1)"));
                HttpReply r = call(soap_post(DOC, version, soap_envelope(version, demo_body(op, row.sent)), false));
                // Applies to the last row only. The same empty value sent to ECHO_STRING goes on
                // to the checks below and must come back as an empty outbuf.
                if (row.value.empty() && std::string(op) == "ECHO_MBSTRING") {
                    // An MBSTRING buffer cannot be empty: the mapping refuses it.
                    EXPECT_EQ(r.status, sender_status(version)) << r.head << r.body;
                    EXPECT_NE(fault_text(r, version).find("is empty"), std::string::npos) << r.body;
                    continue;
                }
                ASSERT_EQ(r.status, 200) << r.head << r.body;
                // An empty text could also mean that there is no outbuf at all; the flag tells the
                // two apart, which matters for the empty row.
                bool found = false;
                std::string back = xml_text(r.body, std::string("Envelope/Body/") + op + "Response/outbuf", &found);
                ASSERT_TRUE(found) << r.body;
                EXPECT_EQ(back, row.value) << r.body;
            }
        }
    }
}

TEST_F(XmlInput, AnXmlDocumentKeepsTheBlanksThatOpenItsTextsBothWays)
{
    // Element a opens with blanks, b holds nothing but white space, and c has one blank outside
    // and one inside its CDATA section, so its text has to come back as "  x".
    const std::string doc = "<d:doc xmlns:d=\"urn:d\"><d:a>  1</d:a><d:b>\n\t</d:b><d:c> <![CDATA[ x]]></d:c></d:doc>";
    for (int version : {1, 2}) {
        SCOPED_TRACE(version == 2 ? "SOAP 1.2" : "SOAP 1.1");
        HttpReply r = call(soap_post(DOC, version, soap_envelope(version, demo_body("ECHO_XML", doc)), false));
        ASSERT_EQ(r.status, 200) << r.head << r.body;
        // The path uses local names, so it still matches if the reply picks other prefixes than
        // the request did.
        const std::string out = "Envelope/Body/ECHO_XMLResponse/outbuf/doc/";
        EXPECT_EQ(xml_text(r.body, out + "a"), "  1") << r.body;
        EXPECT_EQ(xml_text(r.body, out + "b"), "\n\t") << r.body;
        EXPECT_EQ(xml_text(r.body, out + "c"), "  x") << r.body;
    }
}

/* ---------------------------------------------------------------------
 * Character sets
 * ------------------------------------------------------------------- */

std::string utf16le_with_mark(const std::string &ascii)
{
    // FF FE is the little-endian byte order mark. Each character is then followed by a zero high
    // byte, so 'x' becomes 78 00. That holds for ASCII input only; a byte of 0x80 or above would
    // not be converted correctly from UTF-8.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// A POST of BODY (bytes as they stand) with Content-Type TYPE.
std::string raw_post(const std::string &type, const std::string &body)
{
    // The length is the byte count of the string, so bodies with NUL bytes, such as the UTF-16
    // one, are sent whole. TYPE is not checked against BODY, which lets a row claim any charset it
    // likes.
    return "POST /demo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           "\r\nSOAPAction: \"\"\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

TEST_F(XmlInput, ARequestIsReadOnlyInItsOwnEncodingAndTheReplyLabelNamesTheBodysEncoding)
{
    // Byte E9 is a complete letter in Latin-1. In UTF-8 it opens a sequence of three bytes, and
    // the '<' of the closing tag that follows it cannot continue one, so the request is not valid
    // UTF-8.
    const std::string latin1 = demo_body("ECHO_STRING", "caf\xE9");
    // The fault code depends on the reason. An encoding that the server does not take gives a
    // Server fault with status 500, while bytes that break the declared encoding are the sender's
    // fault, with the code and status of the SOAP version used.
    struct Row {
        const char *what;
        int version;
        std::string request;
        int status;
        const char *code;   // the fault code
        const char *text;   // a part of the fault string
    } rows[] = {
        {"a UTF-16 request while only UTF-8 is taken", 1,
         raw_post("text/xml; charset=utf-16", utf16le_with_mark(soap_envelope(1, demo_body("TOUPPER", "x")))), 500,
         "SOAP-ENV:Server", "UTF-16LE is not accepted"},
        {"an ISO-8859-1 charset while only UTF-8 is taken", 1,
         raw_post("text/xml; charset=ISO-8859-1", soap_envelope(1, demo_body("TOUPPER", "x"))), 500,
         "SOAP-ENV:Server", "ISO-8859-1 is not accepted"},
        {"Latin-1 bytes declared as UTF-8", 1, soap_post(DOC, 1, soap_envelope(1, latin1), false), 500,
         "SOAP-ENV:Client", "byte 0xE9"},
        {"Latin-1 bytes declared as UTF-8, SOAP 1.2", 2, soap_post(DOC, 2, soap_envelope(2, latin1), false), 400,
         "SOAP-ENV:Sender", "byte 0xE9"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HttpReply r = call(row.request);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, row.status) << r.head << r.body;
        EXPECT_EQ(fault_code(r, row.version), row.code) << r.body;
        EXPECT_NE(fault_text(r, row.version).find(row.text), std::string::npos) << r.body;
        // The fault is written in UTF-8, and says so.
        EXPECT_NE(r.header("Content-Type").find("charset=utf-8"), std::string::npos) << r.head;
        // ASCII text in UTF-16 has a zero byte in every character, so a single NUL would show that
        // the body does not match its label.
        EXPECT_EQ(r.body.find('\0'), std::string::npos) << "the body is not UTF-16";
        EXPECT_EQ(r.body.find("caf"), std::string::npos) << "the value was never read in another encoding";
    }
}

TEST_F(XmlInput, OnlyTheRootPartOfAMultipartRequestIsReadAsXml)
{
    // Builds a request of two parts in which the start parameter names <root> as the envelope. The
    // attachment goes in byte for byte, with no transfer encoding.
    auto multipart = [](const std::string &value, const std::string &attachment) {
        std::string body = "--BB\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <root>\r\n\r\n" +
                           soap_envelope(1, demo_body("ECHO_STRING", value)) +
                           "\r\n--BB\r\nContent-Type: application/octet-stream\r\nContent-ID: <att>\r\n\r\n" +
                           attachment + "\r\n--BB--\r\n";
        return raw_post("multipart/related; boundary=BB; type=\"text/xml\"; start=\"<root>\"", body);
    };
    // The length is given because the first byte is NUL and would otherwise end the string. The
    // bytes include the overlong form C0 BC and the surrogate ED A0 80, both of which the hostile
    // rows below show refused inside XML; in an attachment they must do no harm.
    const std::string binary("\0\xFF\xC0\xBC\xED\xA0\x80", 7);
    HttpReply r = call(multipart("  kept", binary));
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    // The reply comes in the request's form: its envelope is a root part.
    EXPECT_EQ(r.header("Content-Type").rfind("multipart/related;", 0), 0u) << r.head;
    const std::string end = "</SOAP-ENV:Envelope>";
    // The match starts at the blank line after the part's header, and adding 4 moves on to the
    // '<'. If nothing is found, npos + 4 wraps round to 3, which is why the check below asks for
    // root > 3.
    const size_t root = r.body.find("\r\n\r\n<") + 4; // past the root part's header
    const size_t root_end = r.body.find(end);
    ASSERT_TRUE(root > 3 && root_end != std::string::npos) << r.body;
    // Cuts out the envelope alone, closing tag included, because the whole multipart body with its
    // boundary lines is not XML.
    const std::string envelope = r.body.substr(root, root_end + end.size() - root);
    EXPECT_EQ(xml_text(envelope, "Envelope/Body/ECHO_STRINGResponse/outbuf"), "  kept") << envelope;
    // Refusing XML before it is parsed logs message 1140. The count is taken right before the bad
    // request, so exactly one more shows that this request caused it.
    const int before = count_of(messages(), 1140);
    // Now the bad content is in the root part and the attachment is harmless, the reverse of the
    // first request.
    r = call(multipart("a&#0;b", "text"));
    EXPECT_NE(r.status, 200) << r.head << r.body;
    EXPECT_EQ(count_of(messages(), 1140), before + 1) << "the root part was refused";
}

/* ---------------------------------------------------------------------
 * Hostile XML
 * ------------------------------------------------------------------- */

struct HostileRow {
    const char *what;
    int version;
    std::string envelope;
    const char *text;     // a part of the fault string
    bool logged;          // refused before the engine read it, with a log line
};

std::vector<HostileRow> hostile_rows()
{
    // The start tag is left open on purpose, so that rows can add attributes or namespace
    // declarations before op_rest closes it.
    const std::string op_open = "<m:ECHO_STRING xmlns:m=\"urn:vesk:demo\"";
    const std::string op_rest = "><m:inbuf>x</m:inbuf></m:ECHO_STRING>";
    const std::string plain = soap_envelope(1, demo_body("ECHO_STRING", "x"));
    // Must match the declaration that soap_envelope() writes, character for character. Otherwise
    // replace_all() finds nothing to replace and the DOCTYPE rows would send a harmless request.
    const std::string xml_decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // Some literals need care. In "a\xC0\xBC" "b" the string is split because b is a hex digit and
    // would be taken into the escape. The raw NUL row gives its length of 3, or the string would
    // end after A. The added attributes and prefixes are numbered so that their names differ, and
    // the row tests their quantity instead of a duplicate name.
    return {
        {"a DOCTYPE", 1, vesk::test::replace_all(plain, xml_decl, xml_decl + "<!DOCTYPE e [<!ENTITY e \"boom\">]>"),
         "a DOCTYPE is not allowed", true},
        {"a DOCTYPE, SOAP 1.2", 2,
         vesk::test::replace_all(soap_envelope(2, demo_body("ECHO_STRING", "x")), xml_decl, xml_decl + "<!DOCTYPE e>"),
         "a DOCTYPE is not allowed", true},
        {"an entity nobody declared", 1, soap_envelope(1, demo_body("ECHO_STRING", "a&e;b")), "&e; is not declared",
         true},
        {"an overlong UTF-8 form of '<'", 1, soap_envelope(1, demo_body("ECHO_STRING", "a\xC0\xBC" "b")), "overlong",
         true},
        {"a UTF-8 encoded surrogate", 2, soap_envelope(2, demo_body("ECHO_STRING", "a\xED\xA0\x80" "b")), "surrogate",
         true},
        {"a raw NUL in a text", 1, soap_envelope(1, demo_body("ECHO_STRING", std::string("A\0B", 3))), "U+0000", true},
        {"a reference to NUL", 1, soap_envelope(1, demo_body("ECHO_STRING", "A&#0;B")), "&#0;", true},
        {"nesting 2,000 levels deep", 1,
         soap_envelope(1, demo_body("ECHO_XML", repeat("<a>", 2000) + repeat("</a>", 2000))), "deeper than", true},
        {"100,000 attributes on one element", 1,
         soap_envelope(1, op_open + numbered(" a%d=\"%d\"", 100000) + op_rest), "attributes", true},
        {"100,000 namespace declarations on one element", 2,
         soap_envelope(2, op_open + numbered(" xmlns:p%d=\"urn:%d\"", 100000) + op_rest), "namespace declarations",
         true},
        {"markup inside a STRING parameter", 1, soap_envelope(1, demo_body("ECHO_STRING", "a<b>c</b>d")),
         "holds markup where a text is expected", false},
        {"two operation elements", 1,
         soap_envelope(1, demo_body("ECHO_STRING", "a") + demo_body("TOUPPER", "b")),
         "holds element TOUPPER beside operation ECHO_STRING", false},
        {"10,000 operation elements", 2, soap_envelope(2, repeat(demo_body("TOUPPER", "b"), 10000)),
         "beside operation TOUPPER", false},
    };
}

TEST_F(XmlInput, HostileXmlGetsASendersFaultWhileOtherClientsAreServed)
{
    const std::vector<HostileRow> rows = hostile_rows();
    // Earlier tests of the suite may already have logged this message, so only the increase
    // counts.
    const int logged_before = count_of(messages(), 1140);
    // Atomic because the hostile thread sets it while the probing loop reads it.
    std::atomic<bool> done{false};
    // Given its full size before the thread starts, so the thread only fills existing slots. The
    // replies are read after the join, which makes a lock unnecessary.
    std::vector<HttpReply> replies(rows.size());
    std::thread hostile([&] {
        // The rows go out one after another, each on its own connection. The thread only collects
        // the replies; they are judged later in the main thread.
        for (size_t i = 0; i < rows.size(); i++)
            replies[i] = call(soap_post(DOC, rows[i].version, rows[i].envelope, false), REPLY_BOUND_MS);
        // Set after the last reply, so the probes run for as long as hostile requests are being
        // answered.
        done = true;
    });
    // A client of its own keeps being answered while the rows are refused.
    int probes = 0;
    {
        // This connection stays open for all the probes, which is why they pass true as the last
        // argument of soap_post() where the single requests pass false. A probe that waits longer
        // than the bound does not get its 200.
        SoapConnection probe(port(), REPLY_BOUND_MS);
        ASSERT_TRUE(probe.ok());
        // A do loop, so at least one probe is sent even if the thread is already finished. It ends
        // when the rows are done or after 200 probes, whichever comes first; the join then waits
        // for any rows that are left.
        do {
            HttpReply r =
                probe.exchange(soap_post(DOC, 1, soap_envelope(1, demo_body("TOUPPER", "probe")), true));
            ASSERT_EQ(r.status, 200) << r.head << r.body;
            ASSERT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "PROBE");
            probes++;
        } while (!done && probes < 200);
    }
    hostile.join();
    EXPECT_GT(probes, 0);
    int expect_logged = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        const HostileRow &row = rows[i];
        const HttpReply &r = replies[i];
        SCOPED_TRACE(row.what);
        // Ten of the thirteen rows are refused before parsing and count towards the log. The last
        // three are well-formed XML that is refused later, so they add nothing to the expected
        // number.
        expect_logged += row.logged ? 1 : 0;
        ASSERT_TRUE(r.complete) << "no whole reply: " << r.head;
        // The printed body is cut to 400 characters, so that a long reply does not swamp the test
        // output.
        EXPECT_EQ(r.status, sender_status(row.version)) << r.head << r.body.substr(0, 400);
        EXPECT_EQ(fault_code(r, row.version), sender_code(row.version)) << r.body.substr(0, 400);
        EXPECT_NE(fault_text(r, row.version).find(row.text), std::string::npos) << r.body.substr(0, 400);
    }
    // The refusals before parsing leave a line each in the log, written
    // before their reply.
    EXPECT_GE(count_of(messages(), 1140) - logged_before, expect_logged);
}

} // namespace
