// Structured buffers through a booted gateway, from outside: SOAP requests
// of the demo's STRUCT operation (a QBL32 buffer described field by field,
// with an embedded QBL32 order and an embedded VIEW32 point) checked on
// what the service received (STRUCT answers with a readable dump of its
// input in DUMP) and on the SOAP reply the gateway builds from the buffer
// the service returns.  ACCOUNT does the same with a RECORD buffer: groups
// with occurrences, a group inside a group and two layouts of the same
// bytes; the service writes what it received into the record's dump member.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted_demo.h"
#include "client_runtime.h"
#include "tool_runner.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using vesk::test::BootedDemo;
using vesk::test::DemoOptions;
using vesk::test::HttpAnswer;

// The field tables and views of the demo application, for its server and
// the gateway alike: the servers the boot tool starts inherit them.
void use_demo_tables()
{
    // The last argument 1 replaces a value the test process has inherited, so the tables named
    // here apply whatever the calling shell had set. The path lists two directories separated by a
    // colon, and FIELDTBLS32 below names the tables by file name alone.
    setenv("FLDTBLDIR32", (std::string(DEMO_SERVER_DIR) + ":" + QBL_UDATAOBJ).c_str(), 1);
    setenv("FIELDTBLS32", "demo.flds,wssoapflds", 1);
    setenv("VIEWDIR32", DEMO_SERVER_DIR, 1);
    setenv("VIEWFILES32", "demo.VV", 1);
    setenv("RECORDDIR", DEMO_RECORDS_DIR, 1);
    setenv("RECORDFILES", "account.R", 1);
}

// BODY and HEADER go in as they are, without escaping, so the caller must pass well-formed XML. An
// empty HEADER leaves out the soap:Header element altogether instead of sending an empty one. The
// xsi prefix is declared here for the cases that use xsi:nil in their content.
std::string envelope(const std::string &body, const std::string &header = "")
{
    // The parentheses around the conditional are needed: + binds tighter than ?:, so without them
    // the text before it would become part of the condition.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
           (header.empty() ? std::string() : "<soap:Header>" + header + "</soap:Header>") + "<soap:Body>" + body +
           "</soap:Body></soap:Envelope>";
}

// The document/literal request of OP with CONTENT inside its buffer wrapper.
std::string request(const std::string &content, const std::string &header = "", const std::string &op = "STRUCT")
{
    // Only the operation element and inbuf carry the prefix d. No default namespace is declared,
    // so unprefixed elements in CONTENT are in no namespace.
    return envelope("<d:" + op + " xmlns:d=\"urn:vesk:demo\"><d:inbuf>" + content + "</d:inbuf></d:" + op + ">",
                    header);
}

// One booted demo serves every test of the suite, so the tests must not depend on each other's
// order or leave state behind in it. The fixture boots its own demo because the table variables
// have to be in the environment first.
class Structured : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This must come before the construction: BootedDemo boots the application in its
        // constructor, and processes already started would not see variables set afterwards.
        use_demo_tables();
        demo_ = new BootedDemo();
    }
    // Deleting the object shuts the application down if it came up. The pointer goes back to null
    // so that nothing can reach the deleted demo.
    static void TearDownTestSuite()
    {
        delete demo_;
        demo_ = nullptr;
    }
    // The constructor reports a failed boot but still leaves an object behind, so both the pointer
    // and up() are tested. A fatal failure here keeps the test body from running, which is why the
    // tests use demo_ without checking it.
    void SetUp() override { ASSERT_TRUE(demo_ && demo_->up()); }
    // Static, so that the lambdas given to run_cases can call it without capturing the test
    // object. The default path is the document/literal endpoint; the rpc test passes its own.
    static HttpAnswer post(const std::string &envelope, const std::string &path = "/demo")
    {
        return demo_->post_soap(path, envelope);
    }
    static inline BootedDemo *demo_ = nullptr;
};

// What the service received (the DUMP STRUCT adds) and the rest of the
// reply, apart.
struct Split {
    // When no dump is found, the dump stays empty and the reply is the whole body, so the checks
    // on a fault text also work through this type.
    std::string dump, reply;
};

// The text of an XML element's content.
std::string unescape(std::string t)
{
    // The ampersand has to come last. The escaped text "&amp;lt;" stands for "&lt;"; with the
    // ampersand replaced first it would turn into "&lt;" and then wrongly into "<". Only the first
    // pair names its type, from which the type of the whole list is deduced.
    for (const auto &[entity, c] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"},
                                    {"&quot;", "\""}, {"&amp;", "&"}})
        t = vesk::test::replace_all(t, entity, c);
    return t;
}

// Cuts the first TAG element out of BODY: "<r><DUMP>a&lt;b</DUMP><N/></r>" gives the dump "a<b"
// and the reply "<r><N/></r>". The tag is matched literally, so its case counts and an opening tag
// with attributes is not found.
Split split(const std::string &body, const std::string &tag = "DUMP")
{
    Split s{"", body};
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t a = body.find(open), b = body.find(close);
    // The two tags are searched independently of each other. Without the order check, a closing
    // tag ahead of the opening one would make the unsigned length wrap around.
    if (a != std::string::npos && b != std::string::npos && b > a) {
        s.dump = unescape(body.substr(a + open.size(), b - a - open.size()));
        // The reply is joined from what surrounds the dump, so that a name or value the service
        // merely wrote into its dump can neither satisfy nor spoil a check on the reply.
        s.reply = body.substr(0, a) + body.substr(b + close.size());
    }
    return s;
}

// One request and what must come of it. Each string in the three lists is looked for on its own as
// a substring, so the lists say nothing about order between their entries, and an empty list
// checks nothing.
struct Case {
    const char *what;
    std::string content;                // inside the buffer wrapper
    int status;
    std::vector<std::string> received;  // lines of what the service received
    // For a fault this is usually the start of the message. An entry with the full code, such as
    // "DROSK_CAT:1055:", ends in a colon to pin that code; the shorter "DROSK_CAT:10" accepts any
    // code that begins with 10.
    std::vector<std::string> replied;   // in the reply (or the fault)
    std::vector<std::string> not_replied;
};

// One field line of the service's dump: name, occurrence, value.
std::string field(const std::string &name, int occ, const std::string &value)
{
    // VALUE is written as given, so the caller adds the quotes of a text: NAME, 0 and "\"Ann\""
    // make NAME, tab, 0, tab, "Ann" in quotes, line end. The line end matters, because without it
    // the value 3 would also match 30. As a substring the line also matches inside an embedded
    // buffer, where a tab precedes it.
    return name + "\t" + std::to_string(occ) + "\t" + value + "\n";
}

// The required NAME, which has to come first in the content. Sent twice it goes beyond its
// maximum, as one of the cases checks.
const std::string kAnn = "<NAME>Ann</NAME>";

// Each case as a request of OP, checked on what the service wrote into its
// element DUMP and on the rest of the reply.
void run_cases(const std::vector<Case> &cases, const std::string &op, const std::string &dump,
               const std::function<HttpAnswer(const std::string &)> &post)
{
    // A wrong status ends the whole function, so the cases after it do not run. Wrong content is
    // only recorded and the loop goes on.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = post(request(c.content, "", op));
        ASSERT_EQ(a.status, c.status) << a.body << a.said;
        // A fault without a dump element leaves s.dump empty, so a case that expects such a fault
        // must keep its list of received lines empty too.
        Split s = split(a.body, dump);
        for (const std::string &r : c.received)
            EXPECT_THAT(s.dump, HasSubstr(r));
        for (const std::string &r : c.replied)
            EXPECT_THAT(s.reply, HasSubstr(r));
        for (const std::string &r : c.not_replied)
            EXPECT_THAT(s.reply, Not(HasSubstr(r)));
    }
}

TEST_F(Structured, RequestsReachTheServiceAndRepliesComeBackByTheParameters)
{
    // The reply must hold exactly one member of the choice group: none gives 1083 and two give
    // 1082. That is why the cases expecting 200 send one CHOICE element even when they test
    // something else. Decimals show where the adjustment happens: the service receives 12.34567
    // unchanged, and the reply carries 12.345, cut and not rounded to 12.346. An empty NOTE
    // reaches the service as an empty text but comes back as nil, just like an absent one. Two
    // INNER groups pass and a third gives 1055.
    const std::vector<Case> cases = {
        {"one member of the reply's choice group", kAnn + "<CHOICE_B>b</CHOICE_B>", 200,
         {field("NAME", 0, "\"Ann\""), field("CHOICE_B", 0, "\"b\"")},
         {"<NAME>Ann</NAME>", "<CHOICE_B>b</CHOICE_B>"},
         {"<CHOICE_A", "<CHOICE_C"}},
        {"no member of the reply's choice group", kAnn, 500, {}, {"DROSK_CAT:1083:"}, {}},
        {"two members of the reply's choice group", kAnn + "<CHOICE_A>a</CHOICE_A><CHOICE_C>c</CHOICE_C>", 500,
         {}, {"DROSK_CAT:1082:"}, {}},
        {"an absent optional value: nil when nillable, else nothing", kAnn + "<CHOICE_A>a</CHOICE_A>", 200, {},
         {"<NOTE xsi:nil=\"true\"/>"}, {"<COUNT"}},
        {"an empty text on a nillable parameter", kAnn + "<NOTE></NOTE><CHOICE_A>a</CHOICE_A>", 200,
         {field("NOTE", 0, "\"\"")}, {"<NOTE xsi:nil=\"true\""}, {}},
        {"xsi:nil true leaves the field out", kAnn + "<NOTE xsi:nil=\"true\"/><CHOICE_A>a</CHOICE_A>", 200, {},
         {"<NOTE xsi:nil=\"true\"/>"}, {}},
        {"xsi:nil false keeps the value", kAnn + "<NOTE xsi:nil=\"false\">n</NOTE><CHOICE_A>a</CHOICE_A>", 200,
         {field("NOTE", 0, "\"n\"")}, {"<NOTE>n</NOTE>"}, {}},
        {"a decimal is filled to its fraction digits", kAnn + "<AMOUNT>12.5</AMOUNT><CHOICE_A>a</CHOICE_A>", 200,
         {field("AMOUNT", 0, "\"12.5\"")}, {"<AMOUNT>12.500</AMOUNT>"}, {}},
        {"a decimal is cut to its fraction digits", kAnn + "<AMOUNT>12.34567</AMOUNT><CHOICE_A>a</CHOICE_A>", 200,
         {field("AMOUNT", 0, "\"12.34567\"")}, {"<AMOUNT>12.345</AMOUNT>"}, {}},
        {"a decimal without a point gets one", kAnn + "<AMOUNT>12</AMOUNT><CHOICE_A>a</CHOICE_A>", 200, {},
         {"<AMOUNT>12.000</AMOUNT>"}, {}},
        {"scalars are parsed and printed", kAnn + "<COUNT>-42</COUNT><CHOICE_A>a</CHOICE_A>", 200,
         {field("COUNT", 0, "-42")}, {"<COUNT>-42</COUNT>"}, {}},
        {"embedded QBL32 buffers and a VIEW32 structure",
         kAnn + "<CHOICE_A>a</CHOICE_A><INNER><ITEM>pear</ITEM><QTY>3</QTY></INNER><INNER><ITEM>fig</ITEM></INNER>"
                "<POINT><X>1</X><Y>-2</Y><LABEL>top</LABEL></POINT>",
         200,
         {"INNER\t0\t{\n", "\tITEM\t0\t\"pear\"\n", "\tQTY\t0\t3\n", "INNER\t1\t{\n\tITEM\t0\t\"fig\"\n}\n",
          "POINT\t0\tpoint {\n\tX\t0\t1\n\tY\t0\t-2\n\tLABEL\t0\t\"top\"\n}\n"},
         {"<INNER><ITEM>pear</ITEM><QTY>3</QTY></INNER><INNER><ITEM>fig</ITEM></INNER>",
          "<POINT><X>1</X><Y>-2</Y><LABEL>top</LABEL></POINT>"},
         {}},
        {"text reaches the service byte for byte", "<NAME> A &amp; B </NAME><CHOICE_A>a</CHOICE_A>", 200,
         {field("NAME", 0, "\" A & B \"")}, {"<NAME> A &amp; B </NAME>"}, {}},
        {"a multibyte text", kAnn + "<CHOICE_A>a</CHOICE_A><TEXT>gr\xC3\xBC\xC3\x9F</TEXT>", 200, {"TEXT\t0\t"},
         {"<TEXT>gr\xC3\xBC\xC3\x9F</TEXT>"}, {}},
        {"an XML document", kAnn + "<CHOICE_A>a</CHOICE_A><DOC><o:order xmlns:o=\"urn:o\"><o:n>1</o:n></o:order></DOC>",
         200, {"DOC\t0\t", "urn:o"}, {"<DOC><o:order xmlns:o=\"urn:o\"><o:n>1</o:n></o:order></DOC>"}, {}},
        {"bytes in base64", kAnn + "<CHOICE_A>a</CHOICE_A><BLOB>AAEC/w==</BLOB>", 200, {"BLOB\t0\t"},
         {"<BLOB>AAEC/w==</BLOB>"}, {}},
        {"bytes that are no base64", kAnn + "<CHOICE_A>a</CHOICE_A><BLOB>A@</BLOB>", 500, {}, {"DROSK_CAT:1049:"}, {}},
        {"an element no parameter describes", kAnn + "<BOGUS>x</BOGUS>", 500, {}, {"DROSK_CAT:1037:"}, {}},
        {"an element repeated beyond its maximum", kAnn + kAnn, 500, {}, {"DROSK_CAT:1055:"}, {}},
        {"a group repeated beyond its maximum",
         kAnn + "<INNER><ITEM>a</ITEM></INNER><INNER><ITEM>b</ITEM></INNER><INNER><ITEM>c</ITEM></INNER>", 500, {},
         {"DROSK_CAT:1055:"}, {}},
        {"elements in another order than the parameters", "<COUNT>3</COUNT>" + kAnn, 500, {}, {"DROSK_CAT:10"},
         {}},
        {"a required element missing", "<COUNT>3</COUNT>", 500, {}, {"DROSK_CAT:10"}, {}},
        {"a required element of an embedded buffer missing", kAnn + "<INNER><QTY>3</QTY></INNER>", 500, {},
         {"DROSK_CAT:10"}, {}},
        {"a text longer than its maximum", "<NAME>" + std::string(21, 'n') + "</NAME>", 500, {},
         {"DROSK_CAT:1029:"}, {}},
        {"a number that does not parse", kAnn + "<COUNT>three</COUNT>", 500, {}, {"DROSK_CAT:1034:"}, {}},
    };
    run_cases(cases, "STRUCT", "DUMP", [](const std::string &e) { return post(e); });
}

// The two members a valid ACCOUNT request starts with. The kind is not among them; when a request
// leaves it out, the service finds P, which selects the person layout.
const std::string kHolder = "<acct-id>7</acct-id><holder>Ann</holder>";

TEST_F(Structured, RecordBuffersTravelMemberByMemberThroughTheirGroups)
{
    // Two empty phones, because the record has room for two in each address and the reply writes
    // unused occurrences as empty elements instead of leaving them out.
    const std::string empty_phones = "<phones><number></number></phones><phones><number></number></phones>";
    // The kind decides which layout the reply shows: P gives person, C gives company, and X gives
    // neither, with balance following directly after the last address. Amounts come back with two
    // decimals, so -12.5 becomes -12.50. A third phone fails although its group is unbounded,
    // since the record holds only two. An expected line such as "address[1].city=\n" ends in a
    // line end to prove that the member is empty.
    const std::vector<Case> cases = {
        {"members of the record itself", kHolder + "<balance>-12.5</balance>", 200,
         {"acct-id=7\n", "holder=Ann\n", "kind=P\n", "balance=-12.50\n"},
         {"<acct-id>7</acct-id>", "<holder>Ann</holder>", "<kind>P</kind>", "<balance>-12.50</balance>"},
         {}},
        {"group occurrences and a group inside a group",
         kHolder + "<address><street>Main 1</street><city>Bonn</city><phones><number>0228</number></phones>"
                   "<phones><number>0171</number></phones></address><address><street>Side 2</street></address>",
         200,
         {"address[0].street=Main 1\n", "address[0].city=Bonn\n", "address[0].phones[0].number=0228\n",
          "address[0].phones[1].number=0171\n", "address[1].street=Side 2\n", "address[1].city=\n"},
         {"<address><street>Main 1</street><city>Bonn</city><phones><number>0228</number></phones>"
          "<phones><number>0171</number></phones></address><address><street>Side 2</street><city></city>"},
         {}},
        {"every occurrence of the record is answered", kHolder + "<address><street>Main 1</street></address>", 200,
         {},
         {"<address><street>Main 1</street><city></city>" + empty_phones +
          "</address><address><street></street><city></city>" + empty_phones + "</address>"},
         {}},
        {"the layout the kind chooses",
         kHolder + "<person><birth-year>1980</birth-year><income>1234.5</income></person>", 200,
         {"person.birth-year=1980\n", "person.income=1234.50\n"},
         {"<person><birth-year>1980</birth-year><income>1234.50</income></person>"},
         {"<company"}},
        {"the other layout of the same bytes",
         kHolder + "<kind>C</kind><company><vat-no>DE123</vat-no><employees>12</employees></company>", 200,
         {"company.vat-no=DE123\n", "company.employees=12\n"},
         {"<company><vat-no>DE123</vat-no><employees>12</employees></company>"},
         {"<person", "birth-year"}},
        {"a kind no layout is for", kHolder + "<kind>X</kind><balance>1</balance>", 200, {"kind=X\n"},
         {"<kind>X</kind>", "</address><balance>1.00</balance>"}, {"<person", "<company"}},
        {"more occurrences than the group holds",
         kHolder + "<address><street>a</street></address><address><street>b</street></address>"
                   "<address><street>c</street></address>",
         500, {}, {"DROSK_CAT:1055:"}, {}},
        {"more occurrences than an unbounded group inside a group holds",
         kHolder + "<address><street>a</street><phones><number>1</number></phones><phones><number>2</number>"
                   "</phones><phones><number>3</number></phones></address>",
         500, {}, {"DROSK_CAT:1055:"}, {}},
        {"a text longer than its member",
         kHolder + "<address><street>" + std::string(31, 's') + "</street></address>", 500, {},
         {"DROSK_CAT:1049:"}, {}},
        {"more digits than their member holds", kHolder + "<person><birth-year>19800</birth-year></person>", 500,
         {}, {"DROSK_CAT:1029:"}, {}},
        {"a value that is no number for a decimal member", kHolder + "<person><income>12x</income></person>", 500,
         {}, {"DROSK_CAT:10"}, {}},
        {"a number that does not parse", "<acct-id>seven</acct-id><holder>Ann</holder>", 500, {},
         {"DROSK_CAT:1034:"}, {}},
        {"a required member missing", "<holder>Ann</holder>", 500, {}, {"DROSK_CAT:10"}, {}},
        {"an element no parameter describes", kHolder + "<bogus>x</bogus>", 500, {}, {"DROSK_CAT:10"}, {}},
    };
    // The record's dump member is in lower case, and split tells the case of a tag apart.
    run_cases(cases, "ACCOUNT", "dump", [](const std::string &e) { return post(e); });
}

TEST_F(Structured, AViewBufferTravelsMemberByMember)
{
    // ECHO_POINT is checked on its reply alone, so one string per case is enough: the echoed
    // members for 200, the start of the error code for 500. A LABEL left out still comes back as
    // an empty element.
    const struct {
        const char *what;
        std::string content;
        int status;
        std::string replied;
    } cases[] = {
        {"every member", "<X>1</X><Y>-2</Y><LABEL>top</LABEL>", 200, "<X>1</X><Y>-2</Y><LABEL>top</LABEL>"},
        {"an optional member left out keeps its default", "<X>1</X><Y>2</Y>", 200, "<X>1</X><Y>2</Y><LABEL></LABEL>"},
        {"a text longer than the member", "<X>1</X><Y>2</Y><LABEL>" + std::string(16, 'l') + "</LABEL>", 500,
         "DROSK_CAT:1029:"},
        {"a required member missing", "<Y>2</Y>", 500, "DROSK_CAT:10"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = post(request(c.content, "", "ECHO_POINT"));
        ASSERT_EQ(a.status, c.status) << a.body << a.said;
        EXPECT_THAT(a.body, HasSubstr(c.replied));
    }
}

TEST_F(Structured, AnAttributeOfAReceivedRequestNeverReachesTheBuffer)
{
    // Built with envelope directly because request offers no way to put an attribute on inbuf. The
    // request is expected to succeed: the attribute is dropped, not refused.
    HttpAnswer a = post(envelope("<d:STRUCT xmlns:d=\"urn:vesk:demo\"><d:inbuf LANG=\"de\">" + kAnn +
                                 "<CHOICE_A>a</CHOICE_A></d:inbuf></d:STRUCT>"));
    ASSERT_EQ(a.status, 200) << a.body << a.said;
    Split s = split(a.body);
    // This also proves that a dump was found. With an empty dump the check for the missing LANG
    // would pass without showing anything.
    EXPECT_THAT(s.dump, HasSubstr(field("NAME", 0, "\"Ann\"")));
    EXPECT_THAT(s.dump, Not(HasSubstr("LANG")));
}

TEST_F(Structured, AFailedServiceSendsItsBufferAsTheFaultDetail)
{
    // The name "fail" makes the service fail. The request has no CHOICE element, which in a
    // successful reply would give error 1083, yet here the answer is the service's own fault with
    // its buffer.
    HttpAnswer a = post(request("<NAME>fail</NAME><COUNT>3</COUNT>"));
    ASSERT_EQ(a.status, 500) << a.body << a.said;
    EXPECT_THAT(a.body, HasSubstr("<faultcode>SOAP-ENV:Server</faultcode>"));
    Split s = split(a.body);
    EXPECT_THAT(s.reply, HasSubstr("<NAME>fail</NAME>"));
    // COUNT did reach the service, so its absence from the fault detail below comes from the
    // description of the fault buffer and not from a lost value.
    EXPECT_THAT(s.dump, HasSubstr(field("COUNT", 0, "3")));
    EXPECT_THAT(s.reply, Not(HasSubstr("<COUNT>"))) << "the fault buffer has no COUNT parameter";
}

TEST_F(Structured, RpcRepliesCarryTheSchemaTypeOfEveryValue)
{
    // The rpc request has a namespace of its own and an inbuf without a prefix, neither of which
    // request can write.
    HttpAnswer a = post(envelope("<r:STRUCT xmlns:r=\"urn:vesk:demo:rpc\"><inbuf><NAME>Ann</NAME><COUNT>3</COUNT>"
                                 "<CHOICE_A>a</CHOICE_A></inbuf></r:STRUCT>"),
                        "/demo-rpc");
    ASSERT_EQ(a.status, 200) << a.body << a.said;
    // Checked on the whole body: with types on the elements, split would not recognise an opening
    // DUMP tag that carries one.
    EXPECT_THAT(a.body, HasSubstr("<COUNT xsi:type=\"xsd:int\">3</COUNT>"));
    EXPECT_THAT(a.body, HasSubstr("<NAME xsi:type=\"xsd:string\">Ann</NAME>"));
}

TEST_F(Structured, HeaderEntriesTravelInTheCallInformationBothWays)
{
    // The token is sent as abc and expected back as ABC. The change of case shows that the reply
    // header was made from what the service returned, not copied from the request.
    HttpAnswer a = post(request(kAnn + "<CHOICE_A>a</CHOICE_A>", "<h:Tok xmlns:h=\"urn:h\">abc</h:Tok>"));
    ASSERT_EQ(a.status, 200) << a.body << a.said;
    Split s = split(a.body);
    // The entry appears as a field inside an embedded TA_SOAP_HEADER buffer, hence the braces and
    // the leading tab, and it stands under the heading for call information instead of among the
    // fields of the body.
    EXPECT_THAT(s.dump, HasSubstr("call information:\nTA_SOAP_HEADER\t0\t{\n\tTok\t0\t\"abc\"\n}\n"));
    EXPECT_THAT(s.reply, HasSubstr("<SOAP-ENV:Header><Tok>ABC</Tok></SOAP-ENV:Header>"));

    // Call information beyond the mapping's first buffers grows them.
    const std::string big(6000, 'q');
    a = post(request(kAnn + "<CHOICE_A>a</CHOICE_A>", "<h:Tok xmlns:h=\"urn:h\">" + big + "</h:Tok>"));
    // The failure message shows only the first 2000 characters, since the body holds the long
    // token.
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 2000) << a.said;
    s = split(a.body);
    // The closing quote right after the 6000 characters proves that the value was neither cut nor
    // extended.
    EXPECT_THAT(s.dump, HasSubstr("\tTok\t0\t\"" + big + "\"\n"));
    EXPECT_THAT(s.reply, HasSubstr("<SOAP-ENV:Header><Tok>" + std::string(6000, 'Q') + "</Tok></SOAP-ENV:Header>"));

    // A reply without call information has no header.
    a = post(request(kAnn + "<CHOICE_A>a</CHOICE_A>"));
    ASSERT_EQ(a.status, 200) << a.body << a.said;
    s = split(a.body);
    EXPECT_THAT(s.dump, Not(HasSubstr("call information")));
    EXPECT_THAT(s.reply, Not(HasSubstr("Header")));
}

TEST_F(Structured, HeaderEntriesTravelInTheBodyBufferInConfigMode)
{
    HttpAnswer a = post(request(kAnn + "<CHOICE_A>a</CHOICE_A>", "<h:Tok xmlns:h=\"urn:h\">abc</h:Tok>",
                                "STRUCT_CONFIG"));
    ASSERT_EQ(a.status, 200) << a.body << a.said;
    Split s = split(a.body);
    // This line alone would also match a Tok nested in the call information; together with the
    // next check it shows that the field is in the body buffer itself.
    EXPECT_THAT(s.dump, HasSubstr(field("Tok", 0, "\"abc\"")));
    EXPECT_THAT(s.dump, Not(HasSubstr("call information")));
    // The service sends the field back in the body buffer.
    EXPECT_THAT(s.reply, HasSubstr("<SOAP-ENV:Header><Tok>abc</Tok></SOAP-ENV:Header>"));
}

TEST_F(Structured, ARawHeaderTravelsWholeInItsField)
{
    // 102400 characters, well beyond the 6000 of the call information test.
    const std::string big(100 * 1024, 'x');
    const struct {
        const char *what;
        std::string header;
        std::string text;   // what the service finds in TA_WS_SOAP_HEADER
    } cases[] = {
        {"two entries, one after the other", "<a:x xmlns:a=\"urn:a\">1</a:x><b>2</b>",
         "<a:x xmlns:a=\"urn:a\">1</a:x><b>2</b>"},
        {"an entry of 100 KB", "<big>" + big + "</big>", "<big>" + big + "</big>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = post(request(kAnn + "<CHOICE_A>a</CHOICE_A>", c.header, "STRUCT_RAW"));
        ASSERT_EQ(a.status, 200) << a.body.substr(0, 2000) << a.said;
        Split s = split(a.body);
        // The dump writes a text's quotes as \".
        const std::string dumped = vesk::test::replace_all(c.text, "\"", "\\\"");
        // The field helper adds nothing around the value, so the outer quotes of the dumped text
        // are given here, after the inner ones were escaped.
        EXPECT_THAT(s.dump, HasSubstr(field("TA_WS_SOAP_HEADER", 0, "\"" + dumped + "\"")));
        // The service sends the field back: the reply's header is the text.
        EXPECT_THAT(s.reply, HasSubstr("<SOAP-ENV:Header>" + c.text + "</SOAP-ENV:Header>"));
    }

    // A header field also goes into the call information, which comes back
    // upper-cased; the raw text replaces the header made from it.
    const std::string tok = "<h:Tok xmlns:h=\"urn:h\">abc</h:Tok>";
    // Here the same entry arrives in two ways, as raw text and as the Tok field. The reply must
    // contain the raw abc with its prefix and namespace, and no trace of the ABC that the call
    // information would have produced.
    HttpAnswer a = post(request(kAnn + "<CHOICE_A>a</CHOICE_A>", tok, "STRUCT_RAW"));
    ASSERT_EQ(a.status, 200) << a.body << a.said;
    Split s = split(a.body);
    EXPECT_THAT(s.dump, HasSubstr("\tTok\t0\t\"abc\"\n"));
    EXPECT_THAT(s.reply, HasSubstr("<SOAP-ENV:Header>" + tok + "</SOAP-ENV:Header>"));
    EXPECT_THAT(s.reply, Not(HasSubstr("ABC")));
}

// Clients the project did not write build the structured request from the
// WSDL the gateway serves and read the structured reply with it.
TEST_F(Structured, ZeepAndNodeSoapCallAStructuredOperationFromTheServedWsdl)
{
    // The value is a JSON object whose names are those of the parameters. AMOUNT is given as a
    // text, and one CHOICE member is included because the reply needs exactly one.
    const std::string call = "STRUCT:fields:{\"NAME\": \"Ann\", \"COUNT\": 3, \"AMOUNT\": \"1.5\", "
                             "\"CHOICE_B\": \"b\", \"INNER\": [{\"ITEM\": \"pear\", \"QTY\": 2}], "
                             "\"POINT\": {\"X\": 1, \"Y\": 2, \"LABEL\": \"top\"}}";
    // One client and how to start it. A text in missing says why it cannot run and makes the test
    // fail.
    struct Runner {
        const char *what;
        std::string interpreter, script, missing;
        vesk::test::EnvChanges env;
        // One client prints the decimal as a quoted text with its trailing zeros, the other as a
        // plain number, so the expected text includes the quotes where there are any.
        const char *amount;     // how the client reads the xsd:decimal 1.500
    };
    std::vector<Runner> runners;
    const std::string zeep = vesk::test::python_with("zeep");
    runners.push_back({"zeep", zeep, std::string(CLIENTS_DIR) + "/zeep_client.py",
                       zeep.empty() ? "python3-zeep is not installed (scripts/install-deps.sh)" : "", {},
                       "\"1.500\""});
    vesk::test::NodeRuntime rt = vesk::test::node_with_soap();
    runners.push_back({"node-soap", rt.node, std::string(CLIENTS_DIR) + "/soap_client.js",
                       rt.node.empty() ? "node cannot load the npm package soap (scripts/install-deps.sh)" : "",
                       {{"NODE_PATH", rt.node_path}}, "1.5"});
    for (const Runner &r : runners) {
        SCOPED_TRACE(r.what);
        // Fatal, so a client that is missing also keeps the ones after it from running.
        ASSERT_EQ(r.missing, "");
        vesk::test::ToolResult t =
            vesk::test::run_tool(r.interpreter, {r.script, demo_->url("/wsdl"), call}, r.env, "");
        ASSERT_EQ(t.status, 0) << t.out << t.err;
        // The clients' JSON apart from its spacing.
        const std::string out = vesk::test::replace_all(vesk::test::replace_all(t.out, "\": ", "\":"), ", \"", ",\"");
        // The names inside an object are expected in alphabetical order, LABEL before X and Y,
        // although the call sends them as X, Y, LABEL. Separate parts are matched independently of
        // each other.
        for (const std::string &part : {std::string("\"NAME\":\"Ann\""), std::string("\"COUNT\":3"),
                                        "\"AMOUNT\":" + std::string(r.amount), std::string("\"CHOICE_B\":\"b\""),
                                        std::string("\"INNER\":[{\"ITEM\":\"pear\",\"QTY\":2}]"),
                                        std::string("\"POINT\":{\"LABEL\":\"top\",\"X\":1,\"Y\":2}")})
            EXPECT_THAT(out, HasSubstr(part)) << t.err;
        EXPECT_THAT(out, Not(HasSubstr("CHOICE_A")));
        // Looks in the client's untouched output. The dump is a string within the JSON there, so
        // its tabs and quotes appear as backslash sequences, and the C++ literal has to double
        // those backslashes.
        EXPECT_THAT(t.out, HasSubstr("ITEM\\t0\\t\\\"pear\\\"")) << "what the service received";
    }
}

TEST_F(Structured, ZeepCallsARecordOperationFromTheServedWsdl)
{
    const std::string zeep = vesk::test::python_with("zeep");
    ASSERT_NE(zeep, "") << "python3-zeep is not installed (scripts/install-deps.sh)";
    // Kind C goes with the company layout. Only one address with one phone is sent, and the
    // record's remaining occurrences stay empty.
    const std::string call = "ACCOUNT:fields:{\"acct-id\": 7, \"holder\": \"Ann\", \"kind\": \"C\", "
                             "\"address\": [{\"street\": \"Main 1\", \"phones\": [{\"number\": \"0228\"}]}], "
                             "\"company\": {\"vat-no\": \"DE123\", \"employees\": 12}, \"balance\": \"3.5\"}";
    vesk::test::ToolResult t = vesk::test::run_tool(
        zeep, {std::string(CLIENTS_DIR) + "/zeep_client.py", demo_->url("/wsdl"), call}, {}, "");
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    const std::string out = vesk::test::replace_all(vesk::test::replace_all(t.out, "\": ", "\":"), ", \"", ",\"");
    // The address text stops after the first phone without closing the list, because the reply
    // also carries the empty second phone. The balance sent as 3.5 comes back as 3.50.
    for (const char *part :
         {"\"acct-id\":7", "\"holder\":\"Ann\"", "\"balance\":\"3.50\"",
          "\"company\":{\"employees\":12,\"vat-no\":\"DE123\"}",
          "\"address\":[{\"phones\":[{\"number\":\"0228\"}"})
        EXPECT_THAT(out, HasSubstr(part)) << t.err;
    // Covers the whole output, the service's dump included, so the unused layout must show up in
    // neither.
    EXPECT_THAT(out, Not(HasSubstr("person")));
    EXPECT_THAT(out, HasSubstr("address[0].phones[0].number=0228")) << "what the service received";
}

} // namespace
