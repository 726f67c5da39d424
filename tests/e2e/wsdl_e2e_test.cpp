// The WSDL and schema downloads of a running gateway, from outside with
// curl: every accepted query answers a well-formed WSDL 1.1 whose schemas
// compile with Xerces-C and each option changes what it names; refused
// queries and unknown names get their status; the schema download serves
// the types the WSDL embeds; wsdlwriter writes the document the gateway
// serves; and a payload in an external namespace is checked against its
// schema when the instance turns validation on, and reaches the mapping
// unchecked when it is off, while an operation of the gateway's own
// namespace is never checked.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted_demo.h"
#include "tool_runner.h"
#include "wsdl_check.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using vesk::test::BootedDemo;
using vesk::test::compile_schemas;
using vesk::test::DemoOptions;
using vesk::test::HttpAnswer;
using vesk::test::kSoap11BindingNs;
using vesk::test::kSoap12BindingNs;
using vesk::test::kWsdlNs;
using vesk::test::kXsdNs;
using vesk::test::parse_xml;
using vesk::test::read_file;
using vesk::test::run_tool;
using vesk::test::TempDir;
using vesk::test::ToolResult;
using vesk::test::XDoc;
using vesk::test::XElem;

// The target namespace of orders.xsd. A payload in it is what the Validation suite below sees
// checked, while an operation that stays within urn:vesk:demo is not.
const char *const kOrdersNs = "urn:vesk:demo:orders";
// The namespace in which the fault detail elements, such as FAILFault, are declared. The gateway
// hands out its schema as Demo_2.xsd.
const char *const kTypedefNs = "urn:pack.Demo_typedef.vesk11";

// Gives a marker text instead of failing, so a missing element and a missing attribute look
// different in a failed comparison, and the null that wrapper() may return can be passed straight
// in. NAME is looked up as it is written in the document, prefix included, as in
// "xmime:expectedContentTypes".
std::string attr(const XElem *e, const std::string &name)
{
    if (!e)
        return "(no element)";
    auto it = e->attrs.find(name);
    return it == e->attrs.end() ? "(none)" : it->second;
}

// The wrapper element NAME inside the global element OP.
const XElem *wrapper(const XDoc &d, const std::string &op, const char *name = "inbuf")
{
    const XElem *e = d.global_element(op);
    if (!e)
        return nullptr;
    // The search starts at the operation's own element because many operations have an inbuf. No
    // match gives null, just as a missing operation does, and attr() turns both into "(no
    // element)".
    auto w = d.below(*e, kXsdNs, "element", {{"name", name}});
    return w.empty() ? nullptr : w[0];
}

// The names of the global elements of the schemas of namespace NS.
std::set<std::string> global_elements(const XDoc &d, const std::string &ns)
{
    // A set, so two documents compare equal whatever the order in which they declare their
    // elements. Only the names are compared, not the types behind them.
    std::set<std::string> names;
    for (const XElem *e : d.find(kXsdNs, "element")) {
        const XElem *p = d.parent(*e);
        // Local elements such as inbuf are found as well, but their parent is not the schema
        // element, so they drop out here. The namespace test is needed because one WSDL embeds
        // several schemas. A global element must have a name in XSD, which is why at() can be used
        // below.
        if (p && p->ns == kXsdNs && p->name == "schema" && attr(p, "targetNamespace") == ns)
            names.insert(e->attrs.at("name"));
    }
    return names;
}

// A WSDL download: answered 200, well-formed WSDL 1.1, schemas that compile.
XDoc wsdl_document(const HttpAnswer &a)
{
    // The checks in here are EXPECTs because ASSERT needs a function that returns void. A failure
    // therefore does not stop the caller, and callers test the returned error themselves before
    // they use the document.
    EXPECT_EQ(a.status, 200) << a.said;
    XDoc d = parse_xml(a.body);
    EXPECT_EQ(d.error, "") << a.body;
    // Without this return, elems[0] below would be read from an empty list when the body did not
    // parse.
    if (!d.error.empty() || d.elems.empty())
        return d;
    EXPECT_EQ(d.elems[0].ns, kWsdlNs);
    EXPECT_EQ(d.elems[0].name, "definitions");
    // An empty string means that the embedded schemas compiled; anything else is the error text,
    // which the failed comparison then prints.
    EXPECT_EQ(compile_schemas(d.schemas), "");
    return d;
}

class WsdlDownloads : public vesk::test::DemoSuite {};

TEST_F(WsdlDownloads, EveryPathAndQueryGetsItsStatus)
{
    // One GET per row. The refusals fall into three groups: 400 for a query or path that is
    // malformed or not accepted, 404 for a schema name that matches nothing, and 500 for a
    // definition that cannot be described. For example "/xsd/Demo%2Exsd" decodes to Demo.xsd and
    // is served, while "/xsd/Demo%2" lacks its second hex digit and gets 400 instead of 404.
    const struct {
        const char *what, *path;
        int status;
    } cases[] = {
        {"the WSDL with the default options", "/wsdl", 200},
        {"an empty query", "/wsdl?", 200},
        {"every option given", "/wsdl?SOAPversion=1.2&encstyle=rpc&mappolicy=mtom&toolkit=axis&id=Demo", 200},
        {"an empty id is the default definition", "/wsdl?toolkit=axis&id=", 200},
        {"a path that only begins with /wsdl, with a query", "/wsdlx?SOAPversion=1.1", 200},
        {"an unknown definition cannot be described", "/wsdl?id=Nosuch", 500},
        {"a SOAP version that is not 1.1 or 1.2", "/wsdl?SOAPversion=2.0", 400},
        {"a style word that is not doc or rpc", "/wsdl?encstyle=document", 400},
        {"a mapping policy that is not pack, raw or mtom", "/wsdl?mappolicy=zip", 400},
        {"wsdlwriter's toolkit names are not the gateway's", "/wsdl?toolkit=telm", 400},
        {"values are compared exactly", "/wsdl?encstyle=RPC", 400},
        {"an unknown key", "/wsdl?color=red", 400},
        {"a key without a value", "/wsdl?SOAPversion", 400},
        {"a good pair then a refused one", "/wsdl?SOAPversion=1.2&mappolicy=zip", 400},
        {"a path that is neither /wsdl nor /xsd/", "/wsdlx", 400},
        {"the console path on a gateway that is no console", "/admin/index.html", 400},
        {"the schema of the definition", "/xsd/Demo.xsd", 200},
        {"the schema of its fault details", "/xsd/Demo_2.xsd", 200},
        {"the external schema a buffer definition names", "/xsd/orders.xsd", 200},
        {"a percent-encoded schema name", "/xsd/Demo%2Exsd", 200},
        {"no schema name", "/xsd/", 404},
        {"an unknown schema", "/xsd/nosuch.xsd", 404},
        {"a name that climbs out is no schema", "/xsd/..%2Forders.xsd", 404},
        {"an encoded NUL does not cut the name to a schema's", "/xsd/Demo.xsd%00.txt", 404},
        {"a broken percent sequence", "/xsd/Demo%2", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = demo_->get(c.path);
        EXPECT_EQ(a.status, c.status) << c.path << " " << a.said;
        // The status alone would not notice a truncated document, so every 200 is also parsed;
        // WSDL and schema answers are treated alike here.
        if (c.status == 200) {
            EXPECT_EQ(parse_xml(a.body).error, "");
        } else {
            EXPECT_EQ(a.body, "") << "a refusal is the canned reply alone";
        }
    }
}

// One row of the option test. The query is appended to "/wsdl", and check gets the parsed answer
// with the gateway's base URL, which it needs to work out the expected endpoint locations.
struct OptionCase {
    const char *what;
    const char *query;
    std::function<void(const XDoc &, const std::string &url)> check;
};

TEST_F(WsdlDownloads, EachOptionHasItsVisibleEffect)
{
    // The exact bytes of the default answer, against which the rows below are compared. The next
    // line fetches the same path again and stops the test if that document does not parse, since
    // the comparisons would then mean nothing.
    const std::string base = demo_->get("/wsdl").body;
    ASSERT_EQ(wsdl_document(demo_->get("/wsdl")).error, "");
    const OptionCase cases[] = {
        {"the default: SOAP 1.1, the document/literal binding, its endpoint", "",
         [](const XDoc &d, const std::string &url) {
             EXPECT_EQ(d.find(kSoap11BindingNs, "binding", {{"style", "document"}}).size(), 1u);
             EXPECT_TRUE(d.find(kSoap12BindingNs, "binding").empty());
             EXPECT_TRUE(d.find(kSoap11BindingNs, "body", {{"use", "encoded"}}).empty());
             auto ports = d.find(kWsdlNs, "port");
             // Guards ports[0] below. A failed ASSERT leaves only this lambda, so the loop still
             // goes on to the next row.
             ASSERT_EQ(ports.size(), 1u);
             EXPECT_EQ(attr(ports[0], "name"), "DocEndpoint");
             EXPECT_EQ(attr(d.below(*ports[0], kSoap11BindingNs, "address").at(0), "location"), url + "/demo");
             // Under the default policy a string buffer is xsd:string and binary data is embedded
             // as base64. The raw and mtom rows below show what the other policies make of binary
             // buffers.
             EXPECT_EQ(attr(wrapper(d, "TOUPPER"), "type"), "xsd:string");
             EXPECT_EQ(attr(wrapper(d, "ECHO_CARRAY"), "type"), "xsd:base64Binary");
         }},
        {"SOAPversion=1.2: the document binding in SOAP 1.2", "?SOAPversion=1.2",
         [](const XDoc &d, const std::string &url) {
             EXPECT_TRUE(d.find(kSoap11BindingNs, "binding").empty());
             EXPECT_EQ(d.find(kSoap12BindingNs, "binding", {{"style", "document"}}).size(), 1u);
             auto addresses = d.find(kSoap12BindingNs, "address");
             ASSERT_EQ(addresses.size(), 1u);
             // The SOAP version changes the binding but not the address: the document style stays
             // at /demo, as in the default row, and the rpc style is at /demo-rpc in both
             // versions.
             EXPECT_EQ(attr(addresses[0], "location"), url + "/demo");
         }},
        {"SOAPversion=1.2 with encstyle=rpc: the rpc binding in SOAP 1.2, still rpc/encoded",
         "?SOAPversion=1.2&encstyle=rpc",
         [](const XDoc &d, const std::string &url) {
             EXPECT_EQ(d.find(kSoap12BindingNs, "binding", {{"style", "rpc"}}).size(), 1u);
             // The encodingStyle has to be the SOAP 1.2 encoding namespace. The count of four
             // matches the one in the SOAP 1.1 rpc row below, so both versions must describe the
             // same number of message bodies.
             EXPECT_EQ(d.find(kSoap12BindingNs, "body",
                              {{"use", "encoded"}, {"encodingStyle", "http://www.w3.org/2003/05/soap-encoding"}})
                           .size(),
                       4u);
             auto addresses = d.find(kSoap12BindingNs, "address");
             ASSERT_EQ(addresses.size(), 1u);
             EXPECT_EQ(attr(addresses[0], "location"), url + "/demo-rpc");
         }},
        {"encstyle=rpc: the rpc/encoded binding at its own endpoint", "?encstyle=rpc",
         [](const XDoc &d, const std::string &url) {
             EXPECT_EQ(d.find(kSoap11BindingNs, "binding", {{"style", "rpc"}}).size(), 1u);
             EXPECT_EQ(d.find(kSoap11BindingNs, "body", {{"use", "encoded"}, {"namespace", "urn:vesk:demo:rpc"}})
                           .size(),
                       4u);
             auto ports = d.find(kWsdlNs, "port");
             ASSERT_EQ(ports.size(), 1u);
             EXPECT_EQ(attr(d.below(*ports[0], kSoap11BindingNs, "address").at(0), "location"), url + "/demo-rpc");
         }},
        {"mappolicy=raw: binary data as text or a reference to an attachment", "?mappolicy=raw",
         [](const XDoc &d, const std::string &) {
             const XElem *in = wrapper(d, "ECHO_CARRAY");
             // below() takes the element by reference, so a missing wrapper must stop the lambda
             // here; attr() is the helper that accepts null.
             ASSERT_NE(in, nullptr);
             EXPECT_EQ(d.below(*in, kXsdNs, "attribute", {{"name", "href"}}).size(), 1u);
         }},
        {"mappolicy=mtom: binary data marked for optimisation", "?mappolicy=mtom",
         [](const XDoc &d, const std::string &) {
             EXPECT_EQ(attr(wrapper(d, "ECHO_X_OCTET"), "xmime:expectedContentTypes"), "application/octet-stream");
             // The counter-check: TOUPPER takes a string, and the policy must leave its wrapper
             // without the attribute.
             EXPECT_EQ(attr(wrapper(d, "TOUPPER"), "xmime:expectedContentTypes"), "(none)");
         }},
        {"toolkit=axis: named types", "?toolkit=axis",
         [](const XDoc &d, const std::string &) {
             // The element only refers to its type by name, so the next line makes sure that the
             // schema really defines that type, and only once.
             EXPECT_EQ(attr(d.global_element("TOUPPER"), "type"), "tns:TOUPPERType");
             EXPECT_EQ(d.find(kXsdNs, "complexType", {{"name", "TOUPPERType"}}).size(), 1u);
         }},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = demo_->get(std::string("/wsdl") + c.query);
        XDoc d = wsdl_document(a);
        ASSERT_EQ(d.error, "");
        // url("") is the base address without a path; the checks append "/demo" or "/demo-rpc" to
        // it.
        c.check(d, demo_->url(""));
        // The first row has an empty query, so its answer is the base document itself and must not
        // be expected to differ from it.
        if (*c.query) {
            EXPECT_NE(a.body, base) << "the option changes the document";
        }
    }
    // Options that name the defaults change nothing.
    for (const char *q : {"?SOAPversion=1.1&encstyle=doc&mappolicy=pack&toolkit=rir", "?id=Demo", "?id="}) {
        SCOPED_TRACE(q);
        // Compared byte for byte, so not even a comment or a changed order may betray that the
        // defaults were spelled out.
        EXPECT_EQ(demo_->get(std::string("/wsdl") + q).body, base);
    }
}

TEST_F(WsdlDownloads, TheSchemaDownloadServesTheTypesTheWsdlEmbeds)
{
    XDoc w = wsdl_document(demo_->get("/wsdl"));
    ASSERT_EQ(w.error, "");
    HttpAnswer demo = demo_->get("/xsd/Demo.xsd");
    HttpAnswer orders = demo_->get("/xsd/orders.xsd");
    ASSERT_EQ(demo.status, 200);
    ASSERT_EQ(orders.status, 200);
    XDoc s = parse_xml(demo.body);
    ASSERT_EQ(s.error, "") << demo.body;
    EXPECT_EQ(attr(&s.elems[0], "targetNamespace"), "urn:vesk:demo");
    // The download and the embedded schema are matched by the names of their global elements,
    // since the two documents need not be the same text.
    EXPECT_EQ(global_elements(s, "urn:vesk:demo"), global_elements(w, "urn:vesk:demo"));
    HttpAnswer faults = demo_->get("/xsd/Demo_2.xsd");
    ASSERT_EQ(faults.status, 200);
    EXPECT_EQ(global_elements(parse_xml(faults.body), kTypedefNs), global_elements(w, kTypedefNs));
    // Spelled out because the comparison above would also hold for two empty sets. A new fault
    // detail in the demo configuration has to be added here.
    EXPECT_EQ(global_elements(w, kTypedefNs),
              (std::set<std::string>{"FAILFault", "STRUCTFault", "STRUCT_CONFIGFault", "STRUCT_RAWFault"}));
    EXPECT_EQ(global_elements(parse_xml(orders.body), kOrdersNs), global_elements(w, kOrdersNs));
    // The external schema is passed on unchanged, byte for byte as it lies in the configuration
    // directory.
    EXPECT_EQ(orders.body, read_file(std::string(DEMO_CONFIG_DIR) + "/orders.xsd"));
    EXPECT_EQ(demo_->get("/xsd/Demo%2Exsd").body, demo.body);

    // The downloaded schema imports the other download by its name: a
    // client that fetches both can compile them.
    auto imports = s.find(kXsdNs, "import", {{"namespace", kOrdersNs}});
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(attr(imports[0], "schemaLocation"), "orders.xsd");
    TempDir fetched;
    // The second argument gives the file that stands for the schemaLocation "orders.xsd". It is
    // the downloaded copy, not the one in the configuration directory, so the two downloads are
    // shown to be enough by themselves.
    EXPECT_EQ(compile_schemas({{"urn:vesk:demo", demo.body}}, {{"orders.xsd", fetched.write("orders.xsd", orders.body)}}),
              "");
}

// wsdlwriter run in the demo's application on its configuration.
ToolResult wsdlwriter(const BootedDemo &demo, const std::string &dir, const std::vector<std::string> &args)
{
    // The tool gets the same two configurations as the running gateway, as their outputs are
    // compared byte for byte. The kUnset entries keep settings of the tester's own environment
    // from changing the output. The tool runs in dir, so a relative name after -o ends up there.
    return run_tool(WSDLWRITER_PATH, args,
                    {{"VNXCONFIG", demo.app().config()},
                     {"VESKCONFIG", demo.config().config()},
                     {"VESKMETADIR", vesk::test::kUnset},
                     {"DROSK_WSDL_NO_BUF_WRAPPER", vesk::test::kUnset}},
                    dir);
}

TEST_F(WsdlDownloads, WsdlwriterWritesTheDocumentTheGatewayServes)
{
    TempDir dir;
    // Each row pairs the tool's options with the gateway query that must give the same document,
    // for example "-s rpc" with "?encstyle=rpc".
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *query;
    } cases[] = {
        {"the defaults", {}, ""},
        {"rpc", {"-s", "rpc"}, "?encstyle=rpc"},
        {"SOAP 1.2", {"-v", "1.2"}, "?SOAPversion=1.2"},
        {"SOAP 1.2 rpc", {"-v", "1.2", "-s", "rpc"}, "?SOAPversion=1.2&encstyle=rpc"},
        {"mtom", {"-m", "mtom"}, "?mappolicy=mtom"},
        {"raw", {"-m", "raw"}, "?mappolicy=raw"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every row writes the same out.wsdl, so -y is needed from the second row on; without it
        // the tool keeps an existing file, as the end of this test shows.
        std::vector<std::string> args{"-c", "Demo", "-y", "-o", "out.wsdl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult r = wsdlwriter(*demo_, dir.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole text is compared, endpoint addresses included, so the tool has to arrive at
        // the same location as the running gateway.
        EXPECT_EQ(read_file(dir.path() + "/out.wsdl"), demo_->get(std::string("/wsdl") + c.query).body);
    }
    // wsdlwriter's own toolkit names: "telm" is the gateway's "rir", "orin"
    // documents each operation.
    ASSERT_EQ(wsdlwriter(*demo_, dir.path(), {"-c", "Demo", "-y", "-t", "orin", "-o", "orin.wsdl"}).status, 0);
    XDoc orin = parse_xml(read_file(dir.path() + "/orin.wsdl"));
    ASSERT_EQ(orin.error, "");
    // This count goes with the operations in the demo configuration and has to follow when one is
    // added or removed there.
    EXPECT_EQ(orin.find(kWsdlNs, "documentation").size(), 16u);

    // The errors: an unknown definition, an existing file kept without -y.
    ToolResult r = wsdlwriter(*demo_, dir.path(), {"-c", "Nosuch", "-y", "-o", "none.wsdl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("VESKTOOL_CAT:33:"));
    // A failed run must not leave an empty or half-written file behind.
    EXPECT_FALSE(vesk::test::file_exists(dir.path() + "/none.wsdl"));
    dir.write("kept.wsdl", "old");
    r = wsdlwriter(*demo_, dir.path(), {"-c", "Demo", "-o", "kept.wsdl"});
    EXPECT_EQ(r.status, 1) << "no answer is no yes";
    EXPECT_THAT(r.err, HasSubstr("VESKTOOL_CAT:7:"));
    // The old content shows that the file was not even truncated before the tool gave up.
    EXPECT_EQ(read_file(dir.path() + "/kept.wsdl"), "old");
}

// The gateway's DROSK_WSDL_NO_BUF_WRAPPER: the operation element holds the
// buffer itself, in the WSDL and in the schema download, as wsdlwriter -n
// writes it.
TEST(WsdlNoWrapper, TheSwitchTakesTheWrapperOutOfEveryDocument)
{
    // This test boots a gateway of its own because the switch alters every document it serves,
    // which would upset the tests that share one. The switch goes into the second list of
    // DemoOptions; the Validation suite uses the first for an instance option.
    BootedDemo demo(DemoOptions{{}, {"DROSK_WSDL_NO_BUF_WRAPPER=yes"}});
    ASSERT_TRUE(demo.up());
    HttpAnswer a = demo.get("/wsdl");
    XDoc d = wsdl_document(a);
    ASSERT_EQ(d.error, "");
    // With the wrapper in place this type would sit on the inbuf element inside TOUPPER; here the
    // operation element carries it directly, for the request and the reply alike.
    EXPECT_EQ(attr(d.global_element("TOUPPER"), "type"), "xsd:string");
    EXPECT_EQ(attr(d.global_element("TOUPPERResponse"), "type"), "xsd:string");
    EXPECT_TRUE(d.find(kXsdNs, "element", {{"name", "inbuf"}}).empty());
    XDoc s = parse_xml(demo.get("/xsd/Demo.xsd").body);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(attr(s.global_element("TOUPPER"), "type"), "xsd:string");

    TempDir dir;
    // wsdlwriter() above unsets the environment switch for the tool, so it is -n alone that
    // removes the wrapper from this output.
    ToolResult r = wsdlwriter(demo, dir.path(), {"-c", "Demo", "-n", "-y", "-o", "bare.wsdl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path() + "/bare.wsdl"), a.body);
}

// ---------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------

std::string envelope(const std::string &body)
{
    // BODY goes in as it stands, with no escaping, and has to declare the prefixes it uses.
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" + body +
           "</soap:Body></soap:Envelope>";
}

// An ECHO_ORDER request whose wrapper is in the gateway's namespace and whose order is in the
// external one. SKU and QUANTITY are inserted unescaped. The default quantity of 2 is valid, so a
// row that passes only a sku tests the sku alone.
std::string order_request(const std::string &sku, const std::string &quantity = "2")
{
    return envelope("<d:ECHO_ORDER xmlns:d=\"urn:vesk:demo\"><d:inbuf><o:order xmlns:o=\"urn:vesk:demo:orders\" "
                    "id=\"A1\"><o:customer>Ann</o:customer><o:item><o:sku>" +
                    sku + "</o:sku><o:quantity>" + quantity + "</o:quantity></o:item></o:order></d:inbuf>"
                    "</d:ECHO_ORDER>");
}

// Two gateways, started once for the suite, that differ only in enableSOAPValidation. Comparing
// their answers to the same request shows what the option does.
class Validation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        on_ = new BootedDemo(DemoOptions{{"enableSOAPValidation=true"}, {}});
        off_ = new BootedDemo();
    }
    static void TearDownTestSuite()
    {
        delete on_;
        delete off_;
        on_ = off_ = nullptr;
    }
    void SetUp() override
    {
        // Checked before each test, because the suite's set-up only creates the gateways and does
        // not look at whether they came up.
        ASSERT_TRUE(on_->up());
        ASSERT_TRUE(off_->up());
    }
    static BootedDemo *on_, *off_;
};
BootedDemo *Validation::on_;
BootedDemo *Validation::off_;

TEST_F(Validation, APayloadOfAnExternalNamespaceIsCheckedOnlyWhenTheInstanceSaysSo)
{
    // The flag validating picks the gateway, and every text in has must occur in the answer.
    // order_request("abc") appears twice: the validating gateway refuses it with 500, the other
    // one echoes it with 200, so the refusal can only come from the validation.
    const struct {
        const char *what;
        bool validating;
        std::string request;
        int status;
        std::vector<std::string> has;
    } cases[] = {
        {"a valid order passes and is echoed", true, order_request("ABC-1234"), 200, {"ABC-1234", "ECHO_ORDERResponse"}},
        {"a sku against the schema's pattern is refused", true, order_request("abc"), 500,
         {"Fault", "does not match"}},
        {"a quantity of zero is refused", true, order_request("ABC-1234", "0"), 500, {"Fault", "minInclusive"}},
        {"an empty wrapper has no payload to check", true,
         envelope("<d:ECHO_ORDER xmlns:d=\"urn:vesk:demo\"><d:inbuf/></d:ECHO_ORDER>"), 500,
         {"SOAP Validation: Payload is empty"}},
        {"with validation off the same order reaches the mapping and the service", false, order_request("abc"), 200,
         {"<o:sku>abc</o:sku>", "ECHO_ORDERResponse"}},
        // The schema of the gateway's own namespace allows no attribute on
        // inbuf; the mapping does not care, and nothing checks it.
        {"an operation of the gateway's own namespace is not checked", true,
         envelope("<d:TOUPPER xmlns:d=\"urn:vesk:demo\"><d:inbuf extra=\"1\">abc</d:inbuf></d:TOUPPER>"), 200,
         {"ABC"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = (c.validating ? on_ : off_)->post_soap("/demo", c.request);
        EXPECT_EQ(a.status, c.status) << a.body << a.said;
        for (const std::string &h : c.has)
            EXPECT_THAT(a.body, HasSubstr(h));
        // A fault that came back under status 200 would otherwise pass if it happened to quote the
        // expected texts.
        if (c.status == 200) {
            EXPECT_THAT(a.body, Not(HasSubstr("Fault")));
        }
    }
}

} // namespace
