// The inline and XML buffer types through the data-mapping handler: a
// received SOAP body becomes the operation's typed buffer, the platform's
// echo of it becomes the reply body again; message encodings, size limits,
// the reply type check, the body shapes that are refused and the buffer
// types that are not mapped yet.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

#include "FSM.h"
#include "conversion.h"
#include "mapping_fixture.h"
#include "sco.h"
#include "transport/http.h"
#include "ulog_reader.h"
#include "vnx_qbl.h"
#include "vnx_record.h"
#include "vnx_rt.h"

namespace {

using testing::HasSubstr;
using vesk::test::envelope;
using vesk::test::error_text;
using vesk::test::MappedSco;
using vesk::test::Xml;

// The namespace of the operations under /doc11 and /doc12. The rpc service has its own,
// urn:vesk:map:rpc, which its requests spell out.
const std::string NS = "urn:vesk:map";

/* <m:OP xmlns:m="urn:vesk:map"><m:inbuf>VALUE</m:inbuf></m:OP> */
std::string wrapped(const std::string &op, const std::string &value)
{
    // VALUE goes in as markup and is not escaped. Callers can therefore pass child elements, but
    // must write text such as "a<b" as "a&lt;b".
    return "<m:" + op + " xmlns:m=\"" + NS + "\"><m:inbuf>" + value + "</m:inbuf></m:" + op + ">";
}

std::string hex(const std::string &bytes)
{
    // Buffers are compared as hex so that zero bytes and non-text bytes show up in a failure
    // message.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xff in a signed char would be negative and index
    // outside digits. As unsigned it gives "ff".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string buffer_type(const char *buf)
{
    char type[VNX_TYPE_MAX + 1] = "";
    // A failed tptypes gives an empty string, which matches none of the expected type names.
    return tptypes(buf, type, nullptr) < 0 ? "" : type;
}

/* ---------------------------------------------------------------------
 * Round trips
 * ------------------------------------------------------------------- */

struct RoundTrip {
    const char *what;
    const char *path;
    const char *op;
    std::string body;          // content of the Body
    std::string type;          // the buffer the service sees
    std::string bytes;         // its bytes (STRING with its terminator)
    // An empty path means the reply's outermost element itself, as in the case without a wrapper,
    // where the text stands directly in the Response element.
    std::string reply_path;    // element of the reply that holds the value
    std::string reply_text;
};

std::vector<RoundTrip> round_trips()
{
    std::string all_bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int i = 0; i < 256; i++)
        all_bytes += (char)i;
    // The explicit lengths carry meaning. For STRING they take in the terminator: "hello" is 5 + 1
    // = 6, and "a&lt;b&amp;c&gt;" decodes to 6 characters plus the zero, 7. For CARRAY they keep
    // zero bytes that a plain literal would end at, and no terminator is counted. The reply need
    // not repeat the request's spelling: line breaks in base64 are dropped, and hexadecimal 00FF10
    // comes back as 00ff10.
    return {
        {"STRING, ASCII", "/doc11", "M_STRING", wrapped("M_STRING", "hello"), "STRING", std::string("hello", 6),
         "outbuf", "hello"},
        {"STRING, non-ASCII text stays UTF-8", "/doc11", "M_STRING", wrapped("M_STRING", "Grüße, ἀρχή 😀"),
         "STRING", std::string("Grüße, ἀρχή 😀") + '\0', "outbuf", "Grüße, ἀρχή 😀"},
        {"STRING, markup characters", "/doc11", "M_STRING", wrapped("M_STRING", "a&lt;b&amp;c&gt;"), "STRING",
         std::string("a<b&c>", 7), "outbuf", "a<b&c>"},
        {"STRING, an empty element is the terminator alone", "/doc11", "M_STRING", wrapped("M_STRING", ""), "STRING",
         std::string(1, '\0'), "outbuf", ""},
        {"STRING without the wrapper: the operation element's text, no wrapper in the reply", "/doc11", "M_STRING",
         "<m:M_STRING xmlns:m=\"urn:vesk:map\">bare</m:M_STRING>", "STRING", std::string("bare", 5), "", "bare"},
        {"STRING over SOAP 1.2", "/doc12", "M_STRING", wrapped("M_STRING", "twelve"), "STRING",
         std::string("twelve", 7), "outbuf", "twelve"},
        {"STRING, rpc/encoded with xsi:type", "/rpc11", "M_STRING",
         "<r:M_STRING xmlns:r=\"urn:vesk:map:rpc\"><inbuf xsi:type=\"xsd:string\">enc</inbuf></r:M_STRING>", "STRING",
         std::string("enc", 4), "outbuf", "enc"},
        {"CARRAY in base64", "/doc11", "M_CARRAY", wrapped("M_CARRAY", "AAEC/w=="), "CARRAY",
         std::string("\x00\x01\x02\xff", 4), "outbuf", "AAEC/w=="},
        {"CARRAY in base64 with line breaks", "/doc11", "M_CARRAY", wrapped("M_CARRAY", "QUJD\nREVG\r\n"), "CARRAY",
         "ABCDEF", "outbuf", "QUJDREVG"},
        {"CARRAY in hexadecimal", "/doc11", "M_HEX", wrapped("M_HEX", "00FF10"), "CARRAY",
         std::string("\x00\xff\x10", 3), "outbuf", "00ff10"},
        {"X_OCTET with every byte value", "/doc11", "M_OCTET",
         wrapped("M_OCTET",
                 "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
                 "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
                 "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
                 "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="),
         "X_OCTET", all_bytes, "outbuf",
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
         "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
         "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
         "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="},
        {"MBSTRING in the instance encoding", "/doc11", "M_MBSTRING", wrapped("M_MBSTRING", "Grüße"), "MBSTRING",
         "Grüße", "outbuf", "Grüße"},
        {"XML: the child document, its namespaces declared in it", "/doc11", "M_XML",
         wrapped("M_XML", "<d:doc xmlns:d=\"urn:d\"><d:a>1</d:a><d:b>é</d:b></d:doc>"), "XML",
         "<d:doc xmlns:d=\"urn:d\"><d:a>1</d:a><d:b>é</d:b></d:doc>", "outbuf/doc/b", "é"},
        {"XML: an inherited default namespace is declared in the payload", "/doc11", "M_XML",
         "<M_XML xmlns=\"urn:vesk:map\"><inbuf><doc><a>1</a></doc></inbuf></M_XML>", "XML",
         "<doc xmlns=\"urn:vesk:map\"><a>1</a></doc>", "outbuf/doc/a", "1"},
        {"XML given as text", "/doc11", "M_XML", wrapped("M_XML", "&lt;t&gt;x&lt;/t&gt;"), "XML", "<t>x</t>",
         "outbuf/t", "x"},
    };
}

TEST(InlineRoundTrip, BodyBecomesTheBufferAndTheEchoBecomesTheReply)
{
    for (const auto &c : round_trips()) {
        SCOPED_TRACE(c.what);
        MappedSco m(c.path, c.op);
        ASSERT_TRUE(m.ok());
        // The envelope version has to fit the service: 2 for /doc12 and 1 for the other paths.
        ASSERT_TRUE(m.receive(envelope(c.body, std::string(c.path) == "/doc12" ? 2 : 1)));
        ASSERT_EQ(m.to_buffer(), 0);
        // The return value alone doesn't prove success, because a refused body also gives 0 with
        // its fault in place. The event tells the two apart.
        ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
        EXPECT_EQ(buffer_type(m.sco()->request_buf), c.type);
        EXPECT_EQ(hex(vesk::test::buffer_bytes(m.sco()->request_buf, m.sco()->request_len)), hex(c.bytes));
        // The echo stands in for the service: the request buffer comes back as the reply, so
        // to_soap must turn the same bytes into the expected text.
        m.echo();
        ASSERT_EQ(m.to_soap(), 0);
        ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
        Xml reply(m.body_xml());
        ASSERT_TRUE(reply.ok()) << m.body_xml();
        // The reply element is named after the operation with "Response" added, so M_STRING gives
        // M_STRINGResponse. This holds for the bare case too, where only the inner outbuf is left
        // out.
        EXPECT_EQ(std::string(gdom_local(reply.at("")->name)), std::string(c.op) + "Response");
        EXPECT_EQ(reply.text(c.reply_path), c.reply_text) << m.body_xml();
    }
}

// Call information that travels with the reply buffer but holds no SOAP
// header fields gives no header entries and no complaint: the reply stands.
TEST(InlineRoundTrip, CallInformationWithoutHeaderFieldsLeavesTheReplyAlone)
{
    struct {
        const char *what;
        bool call_info;
    } const cases[] = {
        {"a reply without call information", false},
        {"a reply with call information", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", "M_STRING");
        ASSERT_TRUE(m.receive(envelope(wrapped("M_STRING", "x"))));
        ASSERT_EQ(m.to_buffer(), 0);
        m.echo();
        if (c.call_info) {
            alignas(8) char info[256];
            // Builds a small fielded buffer with one string field that has nothing to do with SOAP
            // headers. The size given to qbl32_add, 5, includes the zero that ends "meta".
            ASSERT_EQ(qbl32_init(info, sizeof info), 0);
            const char text[] = "meta";
            ASSERT_EQ(qbl32_add(info, QBL32_MKID(FLD_STRING, 100), text, sizeof text), 0);
            // The call information is attached to the reply buffer, so this has to come after
            // echo() has provided one.
            ASSERT_EQ(vnx_set_call_info(m.sco()->reply_data, info), 0);
        }
        vesk::test::UlogCapture ulog;
        ASSERT_EQ(m.to_soap(), 0);
        EXPECT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
        EXPECT_EQ(Xml(m.body_xml()).text("outbuf"), "x") << m.body_xml();
        // Message 1804 is the complaint that must not appear. The capture is created right before
        // to_soap, the step under test.
        EXPECT_EQ(ulog.count("DROSK_CAT", 1804), 0);
    }
}

// In literal use both the wrapper and the part are qualified. The encoded reply in the next test
// qualifies the wrapper alone.
TEST(InlineRoundTrip, ReplyElementsAreInTheOperationNamespace)
{
    MappedSco m("/doc11", "M_STRING");
    ASSERT_TRUE(m.receive(envelope(wrapped("M_STRING", "x"))));
    ASSERT_EQ(m.to_buffer(), 0);
    m.echo();
    ASSERT_EQ(m.to_soap(), 0);
    Xml reply(m.body_xml());
    EXPECT_EQ(reply.ns(""), NS);
    EXPECT_EQ(reply.ns("outbuf"), NS);
}

// In rpc/encoded use the part stays in no namespace and carries an xsi:type. The type is there
// because the request had one: EncodedRequestWithoutXsiTypeGetsNoneBack sends the same request
// without it and gets none in the reply.
TEST(InlineRoundTrip, EncodedReplyKeepsItsPartUnqualifiedAndTyped)
{
    MappedSco m("/rpc11", "M_STRING");
    ASSERT_TRUE(m.receive(envelope(
        "<r:M_STRING xmlns:r=\"urn:vesk:map:rpc\"><inbuf xsi:type=\"xsd:string\">enc</inbuf></r:M_STRING>")));
    ASSERT_EQ(m.to_buffer(), 0);
    m.echo();
    ASSERT_EQ(m.to_soap(), 0);
    Xml reply(m.body_xml());
    EXPECT_EQ(reply.ns(""), "urn:vesk:map:rpc");
    EXPECT_EQ(reply.ns("outbuf"), "") << m.body_xml();
    EXPECT_EQ(reply.attr("outbuf", "xsi:type"), "xsd:string");
}

/* The namespace a QName text of E means: its prefix's declaration on E or
 * an ancestor, the default namespace in scope for no prefix. */
std::string qname_ns(const struct soap_dom_element *e, const std::string &qname)
{
    size_t colon = qname.find(':');
    // Builds the attribute name to look for: "r:outbuf" gives "xmlns:r", and "outbuf" gives
    // "xmlns".
    std::string decl = colon == std::string::npos ? "xmlns" : "xmlns:" + qname.substr(0, colon);
    // Walks outwards from the element, so the nearest declaration wins over one further out, as
    // XML namespaces require. A declaration without text means no namespace.
    for (; e; e = e->prnt)
        for (const struct soap_dom_attribute *a = e->atts; a; a = a->next)
            if (a->name && decl == a->name)
                return a->text ? a->text : "";
    // Without a declaration the result is the same empty string that ns() gives for an unqualified
    // element, so the two can be compared directly.
    return "";
}

// A SOAP 1.2 rpc reply names its accessor in the RPC result member: the
// QName must mean outbuf as the reply writes it, qualified or not.
TEST(InlineRoundTrip, SoapTwelveRpcResultNamesTheOutbufOfTheReply)
{
    // The two ways of writing inbuf may lead to differently qualified reply parts. The test
    // doesn't fix which one results, only that the QName and the part agree.
    const struct {
        const char *what;
        std::string inbuf;
    } cases[] = {
        {"an unqualified part", "<inbuf>enc</inbuf>"},
        {"a qualified part", "<r:inbuf>enc</r:inbuf>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/rpc11", "M_STRING");
        ASSERT_TRUE(m.receive(envelope("<r:M_STRING xmlns:r=\"urn:vesk:map:rpc\">" + c.inbuf + "</r:M_STRING>", 2)));
        m.sco()->soap->version = 2;     // the engine answers in the request's version
        ASSERT_EQ(m.to_buffer(), 0);
        m.echo();
        ASSERT_EQ(m.to_soap(), 0);
        Xml reply(m.body_xml());
        ASSERT_TRUE(reply.ok()) << m.body_xml();
        // The result member has to be the first child of the reply element, before outbuf.
        const struct soap_dom_element *result = gdom_first(reply.at(""));
        ASSERT_NE(result, nullptr) << m.body_xml();
        EXPECT_STREQ(gdom_local(result->name), "result");
        EXPECT_STREQ(result->nstr, "http://www.w3.org/2003/05/soap-rpc");
        std::string qname = result->text ? result->text : "";
        EXPECT_EQ(std::string(gdom_local(qname.c_str())), "outbuf") << m.body_xml();
        // Resolved from the result element and not from outbuf, since a prefix in a QName text
        // must be in scope where that text stands.
        EXPECT_EQ(qname_ns(result, qname), reply.ns("outbuf")) << m.body_xml();
        EXPECT_EQ(reply.text("outbuf"), "enc");
    }
}

TEST(InlineRoundTrip, EncodedRequestWithoutXsiTypeGetsNoneBack)
{
    MappedSco m("/rpc11", "M_STRING");
    ASSERT_TRUE(m.receive(envelope("<r:M_STRING xmlns:r=\"urn:vesk:map:rpc\"><inbuf>enc</inbuf></r:M_STRING>")));
    ASSERT_EQ(m.to_buffer(), 0);
    m.echo();
    ASSERT_EQ(m.to_soap(), 0);
    // attr() gives an empty string when the attribute is missing.
    EXPECT_EQ(Xml(m.body_xml()).attr("outbuf", "xsi:type"), "");
}

/* ---------------------------------------------------------------------
 * Message encodings
 * ------------------------------------------------------------------- */

struct EncodingCase {
    const char *what;
    const char *op;
    const char *encoding;   // the message encoding the character-set handler recorded
    std::string text;       // the SOAP text (UTF-8)
    std::string bytes;      // what the service sees
};

TEST(MessageEncoding, TextIsConvertedForTheServiceAndBack)
{
    // The literal is split as "\xdf" "e" because a hex escape takes in every hex digit that
    // follows, and "\xdfe" would be read as one oversized character. STRING cases end with a zero,
    // MBSTRING cases do not. The UTF-16LE case needs its length of 4 because each of its two
    // characters has a zero as its high byte.
    const EncodingCase cases[] = {
        {"STRING in ISO-8859-1", "M_STRING", "ISO-8859-1", "Grüße", std::string("Gr\xfc\xdf" "e") + '\0'},
        {"STRING in windows-1252", "M_STRING", "CP1252", "5 €", std::string("5 \x80") + '\0'},
        {"MBSTRING in ISO-8859-1", "M_MBSTRING", "ISO-8859-1", "Grüße", "Gr\xfc\xdf" "e"},
        {"MBSTRING in UTF-16LE", "M_MBSTRING", "UTF-16LE", "aé", std::string("a\0\xe9\0", 4)},
        {"MBSTRING in Shift_JIS", "M_MBSTRING", "SHIFT_JIS", "日本", "\x93\xfa\x96\x7b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", c.op);
        ASSERT_TRUE(m.ok());
        // Written by hand in place of the character-set handler, and before to_buffer, which
        // converts the UTF-8 text of the body to this encoding.
        snprintf(m.message_encoding(), DM_MULTIENC_TEXT_SIZE, "%s", c.encoding);
        ASSERT_TRUE(m.receive(envelope(wrapped(c.op, c.text))));
        ASSERT_EQ(m.to_buffer(), 0);
        ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
        EXPECT_EQ(hex(vesk::test::buffer_bytes(m.sco()->request_buf, m.sco()->request_len)), hex(c.bytes));
        // An MBSTRING buffer carries the name of its encoding with it, so the tag must match the
        // bytes. The STRING cases are checked by their bytes alone.
        if (std::string(c.op) == "M_MBSTRING") {
            char tag[VNX_MBENC_MAX + 1] = "";
            ASSERT_EQ(vnx_get_mbenc(m.sco()->request_buf, tag), 0);
            EXPECT_STREQ(tag, c.encoding);
        }
        m.echo();
        ASSERT_EQ(m.to_soap(), 0);
        ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
        // The reply is back in UTF-8 inside the DOM, while the recorded message encoding still
        // names the encoding of the request.
        EXPECT_EQ(Xml(m.body_xml()).text("outbuf"), c.text);
        EXPECT_STREQ(m.message_encoding(), c.encoding);
    }
}

TEST(MessageEncoding, MbstringReplyInTheInstanceEncodingIsCopiedAndSetsTheMessageEncoding)
{
    MappedSco m("/doc11", "M_MBSTRING");
    ASSERT_TRUE(m.receive(envelope(wrapped("M_MBSTRING", "x"))));
    ASSERT_EQ(m.to_buffer(), 0);
    // The length is in bytes and leaves out a terminator: "Grüße" has 5 characters but 7 bytes in
    // UTF-8.
    m.reply_with(vesk::test::make_buffer("MBSTRING", "Grüße", "utf-8"), (int64_t)strlen("Grüße"));
    ASSERT_EQ(m.to_soap(), 0);
    EXPECT_EQ(Xml(m.body_xml()).text("outbuf"), "Grüße");
    // The tag is taken over as the reply buffer spells it, here in lower case.
    EXPECT_STREQ(m.message_encoding(), "utf-8");
}

TEST(MessageEncoding, MbstringReplyInAnotherEncodingIsConvertedToTheInstanceEncoding)
{
    MappedSco m("/doc11", "M_MBSTRING");
    ASSERT_TRUE(m.receive(envelope(wrapped("M_MBSTRING", "x"))));
    ASSERT_EQ(m.to_buffer(), 0);
    // In ISO-8859-1 each character of "Grüße" is one byte, so the length is 5.
    m.reply_with(vesk::test::make_buffer("MBSTRING", "Gr\xfc\xdf" "e", "ISO-8859-1"), 5);
    ASSERT_EQ(m.to_soap(), 0);
    EXPECT_EQ(Xml(m.body_xml()).text("outbuf"), "Grüße");
    // Two results differ on purpose: the text in the DOM is converted to UTF-8, but the message
    // encoding becomes that of the reply buffer.
    EXPECT_STREQ(m.message_encoding(), "ISO-8859-1");
}

TEST(MessageEncoding, XmlReplyInItsDeclaredEncodingIsParsedAsTheDocument)
{
    MappedSco m("/doc11", "M_XML");
    ASSERT_TRUE(m.receive(envelope(wrapped("M_XML", "<a/>"))));
    ASSERT_EQ(m.to_buffer(), 0);
    // The XML buffer has no encoding tag here, so the declaration is what tells how to read the
    // bytes \xfc and \xdf. It also sets the message encoding, and it must not end up as text in
    // outbuf.
    std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<t>Gr\xfc\xdf" "e</t>";
    m.reply_with(vesk::test::make_buffer("XML", latin), (int64_t)latin.size());
    ASSERT_EQ(m.to_soap(), 0);
    ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
    EXPECT_EQ(Xml(m.body_xml()).text("outbuf/t"), "Grüße");
    EXPECT_STREQ(m.message_encoding(), "ISO-8859-1");
}

TEST(MessageEncoding, XmlRequestForAnotherEncodingCarriesItsDeclaration)
{
    MappedSco m("/doc11", "M_XML");
    snprintf(m.message_encoding(), DM_MULTIENC_TEXT_SIZE, "%s", "ISO-8859-1");
    ASSERT_TRUE(m.receive(envelope(wrapped("M_XML", "<t>ü</t>"))));
    ASSERT_EQ(m.to_buffer(), 0);
    ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
    // The ü becomes the single byte \xfc, which would be malformed without the declaration in
    // front. The expected bytes end with a zero, which the unconverted XML cases of round_trips()
    // do not have.
    EXPECT_EQ(vesk::test::buffer_bytes(m.sco()->request_buf, m.sco()->request_len),
              std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>\xfc</t>") + '\0');
}

TEST(MessageEncoding, TextThatCannotBeConvertedIsRefused)
{
    MappedSco m("/doc11", "M_STRING");
    snprintf(m.message_encoding(), DM_MULTIENC_TEXT_SIZE, "%s", "ISO-8859-1");
    // ISO-8859-1 has no form for these characters. The request is refused as a whole: no
    // substitute characters and no partly filled buffer reach the service.
    ASSERT_TRUE(m.receive(envelope(wrapped("M_STRING", "日本"))));
    ASSERT_EQ(m.to_buffer(), 0);
    EXPECT_EQ(m.sco()->event, EV_Fail);
    EXPECT_THAT(error_text(m.sco()), HasSubstr("DROSK_CAT:190:"));
    EXPECT_EQ(m.sco()->request_buf, nullptr);
}

/* ---------------------------------------------------------------------
 * Size limits and the reply type check
 * ------------------------------------------------------------------- */

TEST(SizeLimit, InboundOperationsCountBytes)
{
    // The M_LIMIT boundary is 10 bytes of UTF-8, without the terminator: "ééééé" is 5 * 2 = 10 and
    // passes, "éééééé" is 6 * 2 = 12 and is refused although it has only 6 characters.
    struct {
        const char *what;
        std::string value;
        bool accepted;
    } const cases[] = {
        {"10 bytes", "0123456789", true},
        {"11 bytes", "0123456789A", false},
        {"5 two-byte characters (10 bytes)", "ééééé", true},
        {"6 two-byte characters (12 bytes)", "éééééé", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", "M_LIMIT");
        ASSERT_TRUE(m.receive(envelope(wrapped("M_LIMIT", c.value))));
        ASSERT_EQ(m.to_buffer(), 0);
        if (c.accepted) {
            EXPECT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
            continue;
        }
        EXPECT_EQ(m.sco()->event, EV_Fail);
        EXPECT_THAT(error_text(m.sco()), HasSubstr("DROSK_CAT:1029:"));
        EXPECT_EQ(m.sco()->request_buf, nullptr);
        // The caller sent too much, so the fault blames the client. An oversized reply in the next
        // test is a Server fault with a message of its own, 1035 instead of 1029.
        EXPECT_THAT(m.body_xml(), HasSubstr("SOAP-ENV:Client"));
    }
}

TEST(SizeLimit, ReplyOverTheLimitBecomesAFault)
{
    MappedSco m("/doc11", "M_LIMIT");
    ASSERT_TRUE(m.receive(envelope(wrapped("M_LIMIT", "ok"))));
    ASSERT_EQ(m.to_buffer(), 0);
    // The 12 is 11 characters plus the terminator, one character over the limit of 10.
    m.reply_with(vesk::test::make_buffer("STRING", "0123456789A"), 12);
    ASSERT_EQ(m.to_soap(), 0);
    EXPECT_EQ(m.sco()->event, EV_Fail);
    EXPECT_THAT(error_text(m.sco()), HasSubstr("DROSK_CAT:1035:"));
    EXPECT_THAT(m.body_xml(), HasSubstr("SOAP-ENV:Server"));
}

TEST(SizeLimit, OtherOperationsCountCharacters)
{
    // Both operations are zeroed and differ only in direction, which decides the unit: 1 counts
    // bytes and 2 counts characters. The same five é therefore count as 10 and as 5.
    cfg_operation inbound{}, outbound{};
    inbound.direction = 1;
    outbound.direction = 2;
    const std::string text = "ééééé";
    EXPECT_EQ(utf8_char_count(&inbound, text.c_str(), (int64_t)text.size()), 10);
    EXPECT_EQ(utf8_char_count(&outbound, text.c_str(), (int64_t)text.size()), 5);
    // The count stops at the first zero byte and at the given length.
    EXPECT_EQ(utf8_char_count(&outbound, "ab\0cd", 5), 2);
    // Each of these characters takes 3 bytes, so a length of 6 covers the first two and the third
    // is not counted.
    EXPECT_EQ(utf8_char_count(&outbound, "日本語", 6), 2);
}

TEST(ReplyType, TheWholeTypeNameMustBeTheDefinitions)
{
    struct {
        const char *what;
        const char *op;
        const char *type;
        std::string bytes;
    } const cases[] = {
        {"CARRAY for a STRING definition", "M_STRING", "CARRAY", "abc"},
        {"MBSTRING for a STRING definition", "M_STRING", "MBSTRING", "abc"},
        {"X_OCTET for a CARRAY definition", "M_CARRAY", "X_OCTET", "abc"},
        {"STRING for an XML definition", "M_XML", "STRING", "<a/>"},
        {"QBL32 for a QBL definition", "M_QBL", "QBL32", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", c.op);
        ASSERT_TRUE(m.ok());
        // A QBL32 reply has to be a properly allocated fielded buffer, so it comes from tpalloc
        // and not from raw bytes.
        char *buf = std::string(c.type) == "QBL32" ? tpalloc("QBL32", nullptr, 0)
                                                   : vesk::test::make_buffer(c.type, c.bytes);
        m.reply_with(buf, (int64_t)c.bytes.size() + 1);
        // No request is received first; the reply alone is enough to reach the type check.
        ASSERT_EQ(m.to_soap(), 0);
        EXPECT_EQ(m.sco()->event, EV_Fail);
        EXPECT_THAT(error_text(m.sco()), HasSubstr("DROSK_CAT:1006:"));
        // The message names the type that was found, so the cause can be seen from the fault.
        EXPECT_THAT(error_text(m.sco()), HasSubstr(c.type));
    }
}

/* ---------------------------------------------------------------------
 * Refused bodies
 * ------------------------------------------------------------------- */

struct Refusal {
    const char *what;
    const char *path;
    const char *op;
    std::string body;
    const char *catalog;      // in the fault string and the error record
};

TEST(RefusedBody, EachIsAnsweredWithTheMappingsFault)
{
    // The rows separate causes that look alike. A CARRAY with no text and one whose base64 decodes
    // to nothing both give 1030, while a character outside the alphabet gives 1049. The MBSTRING
    // row gives only the start of a number, so a catalog message whose number begins with 10
    // satisfies it.
    const Refusal cases[] = {
        {"the wrapper followed by a sibling", "/doc11", "M_STRING",
         "<m:M_STRING xmlns:m=\"urn:vesk:map\"><m:inbuf>a</m:inbuf><m:more/></m:M_STRING>", "DROSK_CAT:1065:"},
        {"an unqualified element in literal use", "/doc11", "M_STRING",
         "<m:M_STRING xmlns:m=\"urn:vesk:map\"><inbuf>a</inbuf></m:M_STRING>", "DROSK_CAT:1069:"},
        {"an xsi:type other than the definition's", "/rpc11", "M_STRING",
         "<r:M_STRING xmlns:r=\"urn:vesk:map:rpc\"><inbuf xsi:type=\"xsd:int\">1</inbuf></r:M_STRING>",
         "DROSK_CAT:1006:"},
        {"CARRAY without text", "/doc11", "M_CARRAY", wrapped("M_CARRAY", ""), "DROSK_CAT:1030:"},
        {"CARRAY whose base64 decodes to nothing", "/doc11", "M_CARRAY", wrapped("M_CARRAY", "=="),
         "DROSK_CAT:1030:"},
        {"CARRAY with a character outside base64", "/doc11", "M_CARRAY", wrapped("M_CARRAY", "QU@J"),
         "DROSK_CAT:1049:"},
        {"CARRAY with a character outside hexadecimal", "/doc11", "M_HEX", wrapped("M_HEX", "0g"), "DROSK_CAT:1049:"},
        {"MBSTRING with an empty text", "/doc11", "M_MBSTRING", wrapped("M_MBSTRING", ""), "DROSK_CAT:10"},
        {"XML with two documents", "/doc11", "M_XML", wrapped("M_XML", "<a/><b/>"), "DROSK_CAT:1068:"},
        {"XML with neither a document nor text", "/doc11", "M_XML", wrapped("M_XML", ""), "DROSK_CAT:1030:"},
        {"a structured buffer field no field table knows", "/doc11", "M_QBL32",
         wrapped("M_QBL32", "<m:NAME>x</m:NAME>"), "DROSK_CAT:1041:"},
        {"a custom type without its plug-in", "/doc11", "M_CUSTOM", wrapped("M_CUSTOM", "x"), "DROSK_CAT:1061:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m(c.path, c.op);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.receive(envelope(c.body)));
        ASSERT_EQ(m.to_buffer(), 0);
        EXPECT_EQ(m.sco()->event, EV_Fail);
        ASSERT_NE(m.sco()->error, nullptr);
        // The record's code is 1006 for each refusal; the specific cause is in the catalog number
        // of the text.
        EXPECT_EQ(m.sco()->error->code, 1006);
        EXPECT_THAT(error_text(m.sco()), HasSubstr(c.catalog));
        // A refused body must leave no buffer behind, or the service could be called with
        // half-mapped data.
        EXPECT_EQ(m.sco()->request_buf, nullptr);
        Xml fault(m.body_xml());
        EXPECT_EQ(fault.text("faultcode"), "SOAP-ENV:Client") << m.body_xml();
        EXPECT_THAT(fault.text("faultstring"), HasSubstr(c.catalog));
    }
}

// A RECORD reply of an outside schema goes into the element of its
// outermost group parameter, and its members are mapped there by their
// parameters; without parameters, or with a group that has no members, the
// reply is refused.
TEST(RecordReply, AnExternalRecordGoesIntoTheElementOfItsGroup)
{
    // Must be set before the record is used: qbl32_rec_size and tpalloc need the description of
    // "customer" from this directory and file.
    setenv("RECORDDIR", DEMO_RECORDS_DIR, 1);
    setenv("RECORDFILES", "customer.R", 1);
    const struct {
        const char *what, *op, *catalog;
        // Whether the mapping gets as far as the element of the group. The group without members
        // does, and is refused after that.
        bool wrapped;
    } cases[] = {
        {"no parameter", "M_REC_NONE", "DROSK_CAT:1074:", false},
        {"a group without members", "M_REC_EMPTY", "DROSK_CAT:1075:", true},
        {"a group with members", "M_REC_GROUP", nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", c.op);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.receive(envelope(wrapped(c.op, "x"))));
        ASSERT_EQ(m.to_buffer(), 0);
        // The size comes from the record description and is used both to allocate the record and
        // as the length of the reply.
        int32_t size = qbl32_rec_size("customer");
        ASSERT_GT(size, 0);
        char *record = tpalloc("RECORD", "customer", size);
        ASSERT_NE(record, nullptr);
        m.reply_with(record, size);
        vesk::test::UlogCapture ulog;
        m.to_soap();
        if (c.catalog)
            EXPECT_THAT(error_text(m.sco()), HasSubstr(c.catalog));
        else
            EXPECT_THAT(m.body_xml(), HasSubstr("<cust-id>0</cust-id></customer>")) << error_text(m.sco());
        // The log line about the namespace set shows that the group's element was reached. It is
        // expected once for both cases with a group, the refused one included, and not at all
        // without a parameter.
        EXPECT_EQ(ulog.containing("namespace set: urn:vesk:rec").size(), c.wrapped ? 1u : 0u);
    }
}

// Under External mapping a fielded reply holds the configured fields and
// no others; USE_UD32 tolerates one more occurrence.
TEST(StructuredReply, FieldsNoParameterMapsRefuseAnExternalReply)
{
    // Field 101 is the one the configuration maps to NAME. Field 102 has no parameter and serves
    // as the surplus.
    const qbl32_fid name = QBL32_MKID(FLD_STRING, 101), other = QBL32_MKID(FLD_STRING, 102);
    const struct {
        const char *what;
        int extra;
        bool ud32;
        bool refused;
    } cases[] = {
        {"only the configured field", 0, false, false},
        {"one more field", 1, false, true},
        {"one more field with USE_UD32", 1, true, false},
        {"two more with USE_UD32", 2, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The environment belongs to the whole process, so each case sets or clears the variable
        // itself. Otherwise a case would inherit the setting of the one before it.
        if (c.ud32)
            setenv("USE_UD32", "Y", 1);
        else
            unsetenv("USE_UD32");
        MappedSco m("/doc11", "M_QBL32_EXT");
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.receive(envelope(wrapped("M_QBL32_EXT", "x"))));
        ASSERT_EQ(m.to_buffer(), 0);
        char *reply = tpalloc("QBL32", nullptr, 1024);
        ASSERT_EQ(qbl32_add(reply, name, "Ann", 0), 0);
        // Adds the surplus field as further occurrences of one field. With USE_UD32 a surplus of 1
        // passes and 2 is refused; without it 1 is already too many.
        for (int i = 0; i < c.extra; i++)
            ASSERT_EQ(qbl32_add(reply, other, "more", 0), 0);
        m.reply_with(reply, 1024);
        m.to_soap();
        if (c.refused) {
            EXPECT_THAT(error_text(m.sco()), HasSubstr("DROSK_CAT:1068:"));
        } else {
            EXPECT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
            EXPECT_THAT(m.body_xml(), HasSubstr("<NAME>Ann</NAME>"));
        }
    }
    // Cleared again so that later tests in this process don't run with the tolerance.
    unsetenv("USE_UD32");
}

TEST(RefusedBody, AnEmptyBodyForABufferIsNoBodyAtAll)
{
    // White space alone counts as an empty body.
    for (const char *body : {"", "   "}) {
        MappedSco m("/doc11", "M_STRING");
        ASSERT_TRUE(m.receive(envelope(body)));
        // The result is -1 here, unlike the refusals above that give 0, and the error text is a
        // fixed one without a catalog number.
        EXPECT_EQ(m.to_buffer(), -1);
        EXPECT_EQ(m.sco()->event, EV_Fail);
        ASSERT_NE(m.sco()->error, nullptr);
        EXPECT_EQ(m.sco()->error->code, 1006);
        EXPECT_EQ(error_text(m.sco()), "Fail to parse SOAP:Body");
    }
}

TEST(NullBuffer, AnRpcRequestWithoutContentCallsTheServiceWithoutABuffer)
{
    // Both forms count as no content: the operation element without children, and a body without
    // any element.
    const char *bodies[] = {"<r:M_NULL xmlns:r=\"urn:vesk:map:rpc\"/>", ""};
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        MappedSco m("/rpc11", "M_NULL");
        ASSERT_TRUE(m.receive(envelope(body)));
        ASSERT_EQ(m.to_buffer(), 0);
        EXPECT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
        // A null request buffer together with EV_OK is the success case here, whereas in the
        // refusal tests a null buffer comes with EV_Fail.
        EXPECT_EQ(m.sco()->request_buf, nullptr);
    }
    MappedSco m("/rpc11", "M_NULL");
    // The opposite case: an operation that takes no buffer must not be sent a part.
    ASSERT_TRUE(m.receive(envelope("<r:M_NULL xmlns:r=\"urn:vesk:map:rpc\"><inbuf>x</inbuf></r:M_NULL>")));
    EXPECT_EQ(m.to_buffer(), -1);
    EXPECT_EQ(m.sco()->event, EV_Fail);
}

TEST(NullNamespace, TheReplyOfANullNamespaceOperationIsUnqualified)
{
    MappedSco m("/doc11", "M_NULLNS");
    ASSERT_TRUE(m.ok());
    // Neither element has a namespace, which M_STRING would refuse in literal use. It is accepted
    // here because the operation itself has none.
    ASSERT_TRUE(m.receive(envelope("<M_NULLNS><inbuf>x</inbuf></M_NULLNS>")));
    ASSERT_EQ(m.to_buffer(), 0);
    ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
    m.echo();
    ASSERT_EQ(m.to_soap(), 0);
    Xml reply(m.body_xml());
    EXPECT_EQ(reply.ns(""), "") << m.body_xml();
    EXPECT_EQ(reply.ns("outbuf"), "");
    EXPECT_EQ(reply.text("outbuf"), "x");
}

TEST(Attachments, ReferencesThatNameNoPartAreRefused)
{
    const char *xop = "http://www.w3.org/2004/08/xop/include";
    struct {
        const char *what;
        soap_mode mode;
        std::string value;
        const char *catalog;
    } const cases[] = {
        {"SOAP with attachments: a reference to a part the message does not have", SOAP_ENC_MIME,
         "<m:inbuf href=\"cid:part1\"/>", "DROSK_CAT:1026:"},
        {"SOAP with attachments: text is still decoded", SOAP_ENC_MIME, "<m:inbuf>QUI=</m:inbuf>", nullptr},
        {"MTOM: an include of a part the message does not have", SOAP_ENC_MIME | SOAP_ENC_MTOM,
         std::string("<m:inbuf><x:Include xmlns:x=\"") + xop + "\" href=\"cid:part1\"/></m:inbuf>", "DROSK_CAT:1026:"},
        {"MTOM: no include", SOAP_ENC_MIME | SOAP_ENC_MTOM, "<m:inbuf>QUI=</m:inbuf>", "DROSK_CAT:1052:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", "M_CARRAY");
        ASSERT_TRUE(m.receive(envelope("<m:M_CARRAY xmlns:m=\"urn:vesk:map\">" + c.value + "</m:M_CARRAY>")));
        // Set by hand after receive(), since the test message is plain XML and would not turn on
        // the attachment modes itself.
        m.sco()->soap->mode |= c.mode;
        ASSERT_EQ(m.to_buffer(), 0);
        if (!c.catalog) {
            EXPECT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
            EXPECT_EQ(vesk::test::buffer_bytes(m.sco()->request_buf, m.sco()->request_len), "AB");
            continue;
        }
        EXPECT_EQ(m.sco()->event, EV_Fail);
        EXPECT_THAT(error_text(m.sco()), HasSubstr(c.catalog));
    }
}

/* ---------------------------------------------------------------------
 * DIME records
 * ------------------------------------------------------------------- */

// The records of a DIME message as the engine lists them after reading
// it: a value refers to a record by its id as it stands; the reply's
// binary values become records that their href names.
TEST(DimeRecords, AValueTakesTheBytesOfTheRecordItsIdNames)
{
    // Holds a zero, a byte that is not valid UTF-8, a line break and two dashes, values that
    // careless text or boundary handling would damage. The length of 7 is given because the first
    // byte is already a zero.
    const std::string bytes("\0\x01\xff\r\n--", 7);
    struct Case {
        const char *what;
        const char *reference;
        const char *error; // empty: mapped
    } cases[] = {
        {"the second record", "uuid:rec-2", ""},
        {"a record that is not there", "uuid:none", "Attachment uuid:none is not in the message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", "M_CARRAY");
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.receive(envelope("<m:M_CARRAY xmlns:m=\"" + NS + "\"><m:inbuf href=\"" + c.reference +
                                       "\"/></m:M_CARRAY>")));
        struct soap *soap = m.sco()->soap;
        soap->imode |= SOAP_ENC_DIME;
        // soap_malloc ties the nodes to the soap context, which releases them, so the test must
        // not free them. The memory is not cleared, hence the memset calls that follow.
        auto *first = static_cast<soap_multipart *>(soap_malloc(soap, sizeof(soap_multipart)));
        auto *second = static_cast<soap_multipart *>(soap_malloc(soap, sizeof(soap_multipart)));
        ASSERT_TRUE(first && second);
        memset(first, 0, sizeof *first);
        memset(second, 0, sizeof *second);
        // The record that is not referred to comes first, so a lookup that simply took the head of
        // the list would return the wrong bytes.
        first->id = "uuid:rec-1";
        first->ptr = "another record";
        first->size = 14;
        first->next = second;
        second->id = "uuid:rec-2";
        // Points into the test's own string without a copy. That string is declared outside the
        // loop and outlives the context.
        second->ptr = bytes.data();
        second->size = bytes.size();
        soap->dime.list = first;
        m.to_buffer();
        if (*c.error) {
            EXPECT_THAT(error_text(m.sco()), HasSubstr(c.error));
            continue;
        }
        ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
        EXPECT_EQ(hex(vesk::test::buffer_bytes(m.sco()->request_buf, m.sco()->request_len)), hex(bytes));
        m.echo();
        ASSERT_EQ(m.to_soap(), 0);
        ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
        Xml reply(m.body_xml());
        ASSERT_TRUE(reply.ok()) << m.body_xml();
        const HttpMessage *http = http_message_of_sco(m.sco());
        // On the way back the value leaves the XML: it becomes a record of the HTTP message, and
        // outbuf holds only an href.
        ASSERT_TRUE(http && http->dime_first) << "the reply's value is a record of its own: " << m.body_xml();
        EXPECT_EQ(http->dime_first->next, nullptr);
        // The href must be exactly the id of that record, or the receiver could not find the
        // bytes.
        EXPECT_EQ(reply.attr("outbuf", "href"), http->dime_first->id) << m.body_xml();
        EXPECT_EQ(hex(std::string(http->dime_first->ptr, http->dime_first->size)), hex(bytes));
        soap->dime.list = nullptr;
    }
}

} // namespace
