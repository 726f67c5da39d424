// WSDL and schema generation and schema validation, on configurations the
// real loader wrote: the demo's WSDL is well-formed and its schemas
// compile; each option changes what it says it changes; each buffer type
// and parameter kind gets the schema the data mapping reads and writes;
// the schema download serves the same types; validation accepts what the
// schema describes and refuses the rest with a short message.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "tembra.h"
#include "tool_runner.h"
#include "ulog_reader.h"
#include "wsdl_check.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using vesk::test::compile_schemas;
using vesk::test::kSoap11BindingNs;
using vesk::test::kSoap12BindingNs;
using vesk::test::kWsdlNs;
using vesk::test::kXsdNs;
using vesk::test::parse_xml;
using vesk::test::TempDir;
using vesk::test::UlogCapture;
using vesk::test::XDoc;
using vesk::test::XElem;

// Attributes are stored by qualified name, so a lookup with this text also depends on the document
// using the prefix xmime.
const char *const kXmime = "xmime:expectedContentTypes";

// Runs the loader as a separate process, which writes config.dev into the test's directory, and
// then points this process at the same file for the later cfg_attach. A failed assertion here
// returns from load only, not from the calling test; the test then notices through the result of
// its own attach.
void load(const TempDir &dir, const std::string &deployment)
{
    std::string config = dir.path() + "/config.dev";
    auto r = vesk::test::run_tool(GORSEN_PATH, {"-y", deployment},
                                  {{"VESKCONFIG", config}, {"VESKOFFSET", vesk::test::kUnset}}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    setenv("VESKCONFIG", config.c_str(), 1);
    // The tool was started without this variable as well, so neither side takes an offset from the
    // surrounding environment.
    unsetenv("VESKOFFSET");
}

// Ties attach, acquire, release and detach to a scope. The handle is null when the attach failed,
// so tests assert rc() to be 0 before they use h(). The destructor gives the handle back before it
// detaches, and a test that needs a changed configuration has to end the scope before it loads and
// attaches again.
class Attached {
public:
    explicit Attached(const char *id) : rc_(cfg_attach(id, 3, 16)), h_(rc_ == 0 ? cfg_acquire() : nullptr) {}
    ~Attached()
    {
        cfg_release(h_);
        cfg_detach();
    }
    int rc() const { return rc_; }
    cfg_handle *h() const { return h_; }

private:
    // Must stay declared before h_: members are initialised in the order of declaration, and the
    // initialiser of h_ reads rc_.
    int rc_;
    cfg_handle *h_;
};

// The start values of -1 differ from what the calls are expected to write, so an output that was
// left alone shows up: a refused call is expected to set word to 0.
struct Generated {
    int rc = -1;
    std::string text;
    int word = -1;
};

Generated generate(cfg_handle *h, const char *version, const char *style, const char *policy, const char *toolkit,
                   const char *definition = "", int no_wrapper = 0)
{
    Generated g;
    // A pointer that is neither null nor valid. The call has to overwrite it on failure as well as
    // on success; if it did not, the branch below would read address 1 and the test would crash. A
    // returned text belongs to the caller and is released with free, after it has been copied into
    // g.
    char *text = reinterpret_cast<char *>(1);
    g.rc = cfg_generate_wsdl(&text, &g.word, h, version, style, policy, toolkit, definition, 3, no_wrapper);
    if (text) {
        g.text = text;
        free(text);
    }
    return g;
}

// The wrapper element WRAPPER below the global element OP.
const XElem *wrapper(const XDoc &d, const std::string &op, const char *name = "inbuf")
{
    // Null when either the global element or the wrapper is absent. attr accepts that null, so
    // most checks can pass the result straight on and still fail with a readable value. The name
    // is inbuf for a request, outbuf for a reply and errbuf for a fault, unless the metadata names
    // another.
    const XElem *e = d.global_element(op);
    if (!e)
        return nullptr;
    auto w = d.below(*e, kXsdNs, "element", {{"name", name}});
    return w.empty() ? nullptr : w[0];
}

// Gives a marker text instead of failing: "(no element)" for a null element and "(none)" for an
// absent attribute. The two differ so that a failed comparison tells which one was missing, and
// tests compare with "(none)" to show that an attribute is not there.
std::string attr(const XElem *e, const std::string &name)
{
    if (!e)
        return "(no element)";
    auto it = e->attrs.find(name);
    return it == e->attrs.end() ? "(none)" : it->second;
}

std::vector<std::string> operations(const XDoc &d, const std::string &port_type)
{
    // Names come in document order, which the ElementsAre checks rely on. The search starts at the
    // port type because the binding lists operations of the same names again, and those would
    // double the result.
    std::vector<std::string> names;
    for (const XElem *pt : d.find(kWsdlNs, "portType", {{"name", port_type}}))
        for (const XElem *op : d.below(*pt, kWsdlNs, "operation"))
            names.push_back(op->attrs.at("name"));
    return names;
}

// Gives each test its own directory and a freshly loaded demo configuration. The log capture is a
// member too, so it is in place before the loader runs and covers the whole test.
class DemoWsdlTest : public ::testing::Test {
protected:
    UlogCapture ulog;
    TempDir dir;
    void SetUp() override
    {
        // Other tests here set these variables, and a failed assertion can leave a test before it
        // unsets them. A leftover would change where metadata is looked for or drop the buffer
        // wrapper from the documents, so both are cleared before the load.
        unsetenv("VESKMETADIR");
        unsetenv("DROSK_WSDL_NO_BUF_WRAPPER");
        load(dir, std::string(DEMO_CONFIG_DIR) + "/deployment.xml");
    }
};

TEST_F(DemoWsdlTest, TheDefaultDocumentIsWellFormedAndItsSchemasCompile)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    Generated g = generate(a.h(), "1.1", "doc", "pack", "rir");
    ASSERT_EQ(g.rc, 0);
    // The reported length excludes the terminator. Since g.text was copied up to the first zero
    // byte, the equality also shows that no zero byte lies inside the document.
    EXPECT_EQ(g.word, static_cast<int>(g.text.size()));
    XDoc d = parse_xml(g.text);
    ASSERT_EQ(d.error, "") << g.text;
    ASSERT_FALSE(d.elems.empty());
    EXPECT_EQ(d.elems[0].ns, kWsdlNs);
    EXPECT_EQ(d.elems[0].name, "definitions");
    EXPECT_EQ(attr(&d.elems[0], "targetNamespace"), "urn:vesk:demo");
    // The demo's own namespace, the typedef namespace of its fault details
    // and the orders schema it embeds.
    ASSERT_EQ(d.schemas.size(), 3u);
    // No file map is passed, so an import between the three schemas has to be resolved by
    // namespace among the embedded texts.
    EXPECT_EQ(compile_schemas(d.schemas), "");

    // The 16 names are checked in order; other checks on this configuration build on that number,
    // such as 32 literal bodies for 16 inputs and 16 outputs.
    EXPECT_THAT(operations(d, "DocLiteralPortType"),
                testing::ElementsAre("TOUPPER", "ECHO_STRING", "ECHO_CARRAY", "ECHO_X_OCTET", "ECHO_XML",
                                     "ECHO_MBSTRING", "ECHO_ORDER", "ECHO_POINT", "FAIL", "STRUCT", "STRUCT_CONFIG", "STRUCT_RAW", "SLOW",
                                     "SECURE_TOUPPER", "WHOAMI", "ACCOUNT"));
    auto ports = d.find(kWsdlNs, "port");
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(attr(ports[0], "name"), "DocEndpoint");
    EXPECT_EQ(attr(ports[0], "binding"), "tns:DocLiteral");
    auto addr = d.below(*ports[0], kSoap11BindingNs, "address");
    ASSERT_EQ(addr.size(), 1u);
    EXPECT_EQ(attr(addr[0], "location"), "http://127.0.0.1:18700/demo");
    EXPECT_EQ(d.find(kWsdlNs, "service", {{"name", "DemoService"}}).size(), 1u);

    // Document/literal wrapped: one part naming the operation's element.
    auto parts = d.below(*d.find(kWsdlNs, "message", {{"name", "TOUPPERRequest"}}).at(0), kWsdlNs, "part");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(attr(parts[0], "name"), "parameters");
    EXPECT_EQ(attr(parts[0], "element"), "tns:TOUPPER");
    EXPECT_EQ(attr(wrapper(d, "TOUPPER"), "type"), "xsd:string");
    EXPECT_EQ(attr(wrapper(d, "TOUPPERResponse", "outbuf"), "type"), "xsd:string");
    // FAIL's fault buffer is the detail's FAILFault element, in the typedef
    // namespace the gateway writes it in.
    EXPECT_EQ(attr(wrapper(d, "FAILFault", "errbuf"), "type"), "xsd:string");
    EXPECT_EQ(attr(d.parent(*d.global_element("FAILFault")), "targetNamespace"), "urn:pack.Demo_typedef.vesk11");
    // The prefix is the generator's choice, so it is resolved instead of compared. With a value
    // such as p:FAILFault the colon is at index 1, the root is asked for xmlns:p, and the local
    // name starts at index 2.
    std::string part = attr(d.below(*d.find(kWsdlNs, "message", {{"name", "FAILFault"}}).at(0), kWsdlNs, "part").at(0),
                            "element");
    ASSERT_NE(part.find(':'), std::string::npos);
    EXPECT_EQ(attr(&d.elems[0], "xmlns:" + part.substr(0, part.find(':'))), "urn:pack.Demo_typedef.vesk11");
    EXPECT_EQ(part.substr(part.find(':') + 1), "FAILFault");
    EXPECT_EQ(d.find(kWsdlNs, "fault", {{"name", "FAILFault"}, {"message", "tns:FAILFault"}}).size(), 1u);
    EXPECT_EQ(d.find(kSoap11BindingNs, "fault", {{"name", "FAILFault"}, {"use", "literal"}}).size(), 1u);
    // Four operations with a fault in the port type and the same four in the binding make 8. The
    // SOAP fault elements inside the binding are in another namespace and are not counted.
    EXPECT_EQ(d.find(kWsdlNs, "fault").size(), 8u)
        << "FAIL and the three STRUCT operations have a fault (portType and binding)";
    // ECHO_ORDER's request refers to the order of the external schema.
    const XElem *order_in = wrapper(d, "ECHO_ORDER");
    ASSERT_NE(order_in, nullptr);
    auto refs = d.below(*order_in, kXsdNs, "element");
    // The reference is the only element below the wrapper: it has a ref instead of a name, and the
    // order's own content stays in the external schema.
    ASSERT_EQ(refs.size(), 1u);
    std::string ref = attr(refs[0], "ref");
    ASSERT_NE(ref.find(':'), std::string::npos);
    EXPECT_EQ(attr(&d.elems[0], "xmlns:" + ref.substr(0, ref.find(':'))), "urn:vesk:demo:orders");
    EXPECT_EQ(ref.substr(ref.find(':') + 1), "order");
}

// One row of generator options with the checks for its document. The checks run after the parse
// and the compilation that all rows share. An ASSERT inside a lambda leaves that lambda only, so
// the rows after it still run.
struct OptionCase {
    const char *what;
    const char *version, *style, *policy, *toolkit;
    int no_wrapper;
    std::function<void(const XDoc &)> check;
};

TEST_F(DemoWsdlTest, EachOptionHasItsVisibleEffect)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    // The first row holds the defaults, 1.1, doc, pack, rir and a wrapper. The others change one
    // option from there, except for SOAP 1.2 in rpc style, which changes two.
    const OptionCase cases[] = {
        {"the default view describes the document/literal binding as configured", "1.1", "doc", "pack", "rir", 0,
         [](const XDoc &d) {
             // The style sits on the SOAP binding element and the name on the WSDL binding around
             // it, so the two are looked up in different namespaces.
             EXPECT_EQ(d.find(kSoap11BindingNs, "binding", {{"style", "document"}}).size(), 1u);
             EXPECT_TRUE(d.find(kWsdlNs, "binding", {{"name", "RpcEncoded"}}).empty());
             EXPECT_EQ(d.find(kSoap11BindingNs, "body", {{"use", "literal"}}).size(), 32u) << "16 inputs and outputs";
         }},
        {"rpc describes the rpc/encoded binding as configured, at its own endpoint", "1.1", "rpc", "pack", "rir", 0,
         [](const XDoc &d) {
             EXPECT_EQ(d.find(kSoap11BindingNs, "binding", {{"style", "rpc"}}).size(), 1u);
             EXPECT_TRUE(d.find(kWsdlNs, "binding", {{"name", "DocLiteral"}}).empty());
             // Two operations, TOUPPER and STRUCT, with an input and an output each make the 4
             // encoded bodies.
             EXPECT_EQ(d.find(kSoap11BindingNs, "body",
                              {{"use", "encoded"},
                               {"namespace", "urn:vesk:demo:rpc"},
                               {"encodingStyle", "http://schemas.xmlsoap.org/soap/encoding/"}})
                           .size(),
                       4u);
             EXPECT_THAT(operations(d, "RpcEncodedPortType"), testing::ElementsAre("TOUPPER", "STRUCT"));
             EXPECT_EQ(d.find(kWsdlNs, "part", {{"name", "inbuf"}, {"type", "xsd:string"}}).size(), 1u);
             auto ports = d.find(kWsdlNs, "port", {{"name", "RpcEndpoint"}});
             ASSERT_EQ(ports.size(), 1u);
             EXPECT_EQ(attr(d.below(*ports[0], kSoap11BindingNs, "address").at(0), "location"),
                       "http://127.0.0.1:18700/demo-rpc");
         }},
        {"SOAP 1.2, which no binding has, describes the document binding with it", "1.2", "doc", "pack", "rir", 0,
         [](const XDoc &d) {
             // The version decides the namespace of all SOAP elements in the document, so the 1.1
             // search has to come back empty. No configured binding has version 1.2, and the
             // document binding is described with it at the endpoint it already has.
             EXPECT_EQ(d.find(kSoap12BindingNs, "binding", {{"style", "document"}}).size(), 1u);
             EXPECT_TRUE(d.find(kSoap11BindingNs, "binding").empty());
             auto ports = d.find(kWsdlNs, "port");
             ASSERT_EQ(ports.size(), 1u);
             EXPECT_EQ(attr(ports[0], "name"), "DocEndpoint");
             EXPECT_EQ(d.find(kSoap12BindingNs, "address").size(), 1u);
             EXPECT_TRUE(d.find(kSoap12BindingNs, "body", {{"use", "encoded"}}).empty());
             EXPECT_TRUE(d.find(kWsdlNs, "binding", {{"name", "RpcEncoded"}}).empty())
                 << "the gateway answers the rpc binding in rpc style, which a document view cannot describe";
             EXPECT_EQ(d.find(kWsdlNs, "message", {{"name", "TOUPPERRequest"}}).size(), 1u);
         }},
        {"SOAP 1.2 in rpc style: the rpc binding keeps its style and use", "1.2", "rpc", "pack", "rir", 0,
         [](const XDoc &d) {
             EXPECT_EQ(d.find(kSoap12BindingNs, "binding", {{"style", "rpc"}}).size(), 1u);
             EXPECT_TRUE(d.find(kWsdlNs, "binding", {{"name", "DocLiteral"}}).empty());
             // The encoding style follows the SOAP version: the address here is the one of SOAP
             // 1.2, while the 1.1 row expects another. The operation namespace stays as
             // configured, and the 4 bodies are again two operations with input and output.
             EXPECT_EQ(d.find(kSoap12BindingNs, "body",
                              {{"use", "encoded"}, {"encodingStyle", "http://www.w3.org/2003/05/soap-encoding"},
                               {"namespace", "urn:vesk:demo:rpc"}})
                           .size(),
                       4u);
             auto ports = d.find(kWsdlNs, "port", {{"name", "RpcEndpoint"}});
             ASSERT_EQ(ports.size(), 1u);
             EXPECT_EQ(attr(d.below(*ports[0], kSoap12BindingNs, "address").at(0), "location"),
                       "http://127.0.0.1:18700/demo-rpc");
         }},
        {"raw: binary data as text or a reference to an attachment", "1.1", "doc", "raw", "rir", 0,
         [](const XDoc &d) {
             const XElem *in = wrapper(d, "ECHO_CARRAY");
             ASSERT_NE(in, nullptr);
             // The element may hold base64 text or point to an attachment through href. That takes
             // a complex type with simple content, an extension of base64Binary, which is why the
             // wrapper is not checked for a type attribute as in the other policies.
             EXPECT_EQ(d.below(*in, kXsdNs, "extension", {{"base", "xsd:base64Binary"}}).size(), 1u);
             EXPECT_EQ(d.below(*in, kXsdNs, "attribute", {{"name", "href"}}).size(), 1u);
             EXPECT_EQ(attr(wrapper(d, "TOUPPER"), "type"), "xsd:string") << "text is not binary";
         }},
        {"mtom: binary data marked for optimisation", "1.1", "doc", "mtom", "rir", 0,
         [](const XDoc &d) {
             // MTOM leaves the schema type at base64Binary and adds a content type hint, so both
             // attributes are checked. The string buffer shows that the hint is tied to binary
             // data and not to the policy alone.
             EXPECT_EQ(attr(wrapper(d, "ECHO_X_OCTET"), kXmime), "application/octet-stream");
             EXPECT_EQ(attr(wrapper(d, "ECHO_CARRAY", "inbuf"), "type"), "xsd:base64Binary");
             EXPECT_EQ(attr(wrapper(d, "ECHO_STRING"), kXmime), "(none)");
         }},
        {"pack: binary data as base64 text", "1.1", "doc", "pack", "rir", 0,
         [](const XDoc &d) {
             EXPECT_EQ(attr(wrapper(d, "ECHO_CARRAY"), "type"), "xsd:base64Binary");
             EXPECT_EQ(attr(wrapper(d, "ECHO_CARRAY"), kXmime), "(none)");
         }},
        {"axis: named types", "1.1", "doc", "pack", "axis", 0,
         [](const XDoc &d) {
             // The operation element refers to a named type instead of holding an anonymous one.
             // Type names are made of the operation and a suffix: TOUPPERType for the element's
             // content, ECHO_XML_inbuf for that of a buffer.
             EXPECT_EQ(attr(d.global_element("TOUPPER"), "type"), "tns:TOUPPERType");
             EXPECT_EQ(d.find(kXsdNs, "complexType", {{"name", "TOUPPERType"}}).size(), 1u);
             EXPECT_EQ(d.find(kXsdNs, "complexType", {{"name", "ECHO_XML_inbuf"}}).size(), 1u);
         }},
        {"orin: each operation documents its platform service and buffers", "1.1", "doc", "pack", "orin", 0,
         [](const XDoc &d) {
             auto docs = d.find(kWsdlNs, "documentation");
             // One documentation element per operation, in operation order, so index 0 is TOUPPER
             // and index 1 is ECHO_STRING. The second shows that the platform service, ECHO, can
             // have another name than the operation.
             ASSERT_EQ(docs.size(), 16u);
             EXPECT_THAT(docs[0]->text, HasSubstr("platform service TOUPPER"));
             EXPECT_THAT(docs[1]->text, HasSubstr("platform service ECHO; request STRING, reply STRING"));
             EXPECT_EQ(attr(d.global_element("TOUPPER"), "type"), "(none)") << "types stay anonymous";
         }},
        {"without the buffer wrapper the operation element holds the buffer", "1.1", "doc", "pack", "rir", 1,
         [](const XDoc &d) {
             // The type moves from the wrapper up to the operation element, so neither inbuf nor
             // outbuf may be left anywhere in the document.
             EXPECT_EQ(attr(d.global_element("TOUPPER"), "type"), "xsd:string");
             EXPECT_TRUE(d.find(kXsdNs, "element", {{"name", "inbuf"}}).empty());
             EXPECT_TRUE(d.find(kXsdNs, "element", {{"name", "outbuf"}}).empty());
             const XElem *order = d.global_element("ECHO_ORDER");
             ASSERT_NE(order, nullptr);
             EXPECT_EQ(d.below(*order, kXsdNs, "element").size(), 1u) << "the order reference alone";
         }},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The definition is given by name here; EquivalentOptionsGiveTheSameDocument shows that an
        // empty name gives the same text for the default options.
        Generated g = generate(a.h(), c.version, c.style, c.policy, c.toolkit, "Demo", c.no_wrapper);
        ASSERT_EQ(g.rc, 0);
        XDoc d = parse_xml(g.text);
        ASSERT_EQ(d.error, "") << g.text;
        // Every row must give schemas that compile, before its own checks look at details.
        EXPECT_EQ(compile_schemas(d.schemas), "");
        c.check(d);
    }
}

// A definition whose bindings all have one style: a view of the other
// style describes them in their own, since that is how they are answered.
TEST_F(DemoWsdlTest, AStyleThatNoBindingHasLeavesEachBindingItsOwn)
{
    std::string wsdf = vesk::test::read_file(std::string(DEMO_CONFIG_DIR) + "/demo.wsdf");
    std::string deployment = vesk::test::read_file(std::string(DEMO_CONFIG_DIR) + "/deployment.xml");
    // If the start tag is not found, b is npos and the search for the end tag from there gives
    // npos too, so one assertion covers both. The erased length is e plus the 13 characters of the
    // end tag and its newline, minus b: with b at 100 and e at 400 it is 313.
    size_t b = wsdf.find("\t<WSBinding id=\"RpcEncoded\">"), e = wsdf.find("</WSBinding>", b);
    ASSERT_NE(e, std::string::npos);
    wsdf.erase(b, e + strlen("</WSBinding>\n") - b);
    // The deployment loses its reference as well, since it would otherwise name a binding that the
    // definition no longer has.
    b = deployment.find("\t\t\t\t<Binding ref=\"Demo:RpcEncoded\">");
    e = deployment.find("</Binding>", b);
    ASSERT_NE(e, std::string::npos);
    deployment.erase(b, e + strlen("</Binding>\n") - b);
    dir.write("demo.wsdf", wsdf);
    // The edited definition lives in the temporary directory, so these two files are put next to
    // it. The service metadata is not copied; it is found in the demo directory through
    // VESKMETADIR.
    dir.write("username-policy.xml", vesk::test::read_file(std::string(DEMO_CONFIG_DIR) + "/username-policy.xml"));
    dir.write("remote.wsdf", vesk::test::read_file(std::string(DEMO_CONFIG_DIR) + "/remote.wsdf"));
    setenv("VESKMETADIR", DEMO_CONFIG_DIR, 1);
    // SetUp has already loaded the unchanged demo. This load writes to the same config.dev, so it
    // has to come before the attach below.
    load(dir, dir.write("deployment.xml", deployment));
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    for (const char *version : {"1.1", "1.2"}) {
        SCOPED_TRACE(version);
        Generated g = generate(a.h(), version, "rpc", "pack", "rir");
        ASSERT_EQ(g.rc, 0);
        XDoc d = parse_xml(g.text);
        ASSERT_EQ(d.error, "") << g.text;
        // The SOAP elements are looked for in the namespace of the version asked for. The request
        // says rpc both times, and the document has to show the document style regardless.
        const char *ns = std::string(version) == "1.2" ? kSoap12BindingNs : kSoap11BindingNs;
        EXPECT_EQ(d.find(ns, "binding", {{"style", "document"}}).size(), 1u);
        EXPECT_TRUE(d.find(ns, "binding", {{"style", "rpc"}}).empty());
        EXPECT_TRUE(d.find(ns, "body", {{"use", "encoded"}}).empty());
        EXPECT_EQ(d.find(kWsdlNs, "port", {{"name", "DocEndpoint"}}).size(), 1u);
    }
    // An assertion that ends the test early skips this line; the fixtures clear the variable in
    // SetUp for that reason.
    unsetenv("VESKMETADIR");
}

TEST_F(DemoWsdlTest, EquivalentOptionsGiveTheSameDocument)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    // The comparisons below are on the full text, so even a difference in white space or in the
    // order of declarations would fail them.
    std::string base = generate(a.h(), "1.1", "doc", "pack", "rir").text;
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(generate(a.h(), "", "", "", "").text, base) << "empty texts are the defaults";
    EXPECT_EQ(generate(a.h(), nullptr, nullptr, nullptr, nullptr, nullptr).text, base) << "so is NULL";
    EXPECT_EQ(generate(a.h(), "1.1", "doc", "pack", "telm").text, base) << "wsdlwriter's default toolkit";
    EXPECT_EQ(generate(a.h(), "1.1", "doc", "pack", "rir", "Demo").text, base) << "the first inbound definition";

    // The switch is process-wide state, unlike the no_wrapper argument. It is put back to 0 right
    // after the one call, so that the comparison below tests the argument alone and later tests
    // are not affected.
    cfg_set_generator_switch(1);
    std::string off = generate(a.h(), "1.1", "doc", "pack", "rir").text;
    cfg_set_generator_switch(0);
    EXPECT_EQ(off, generate(a.h(), "1.1", "doc", "pack", "rir", "", 1).text)
        << "the generator switch is the no-wrapper flag";
    // Without this, the equality above would also hold if neither the switch nor the argument had
    // any effect.
    EXPECT_NE(off, base);
}

TEST_F(DemoWsdlTest, RefusedOptionsAndDefinitionsFailClearly)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    // Only the last field is searched for in the log line, to show that the refused value is
    // named. For the style document the log holds the first six characters and three dots, so the
    // row expects 'docume...'. Words are matched exactly: RPC in capitals is refused although rpc
    // is accepted.
    struct {
        const char *what, *version, *style, *policy, *toolkit, *definition, *logged;
    } cases[] = {
        {"SOAP version 1.3", "1.3", "doc", "pack", "rir", "", "1.3"},
        {"style document (the word is doc), cut at its field", "1.1", "document", "pack", "rir", "", "'docume...'"},
        {"style in capitals", "1.1", "RPC", "pack", "rir", "", "RPC"},
        {"mapping policy zip", "1.1", "doc", "zip", "rir", "", "zip"},
        {"toolkit of another name", "1.1", "doc", "pack", "soapui", "", "soapui"},
        {"an unknown definition", "1.1", "doc", "pack", "rir", "Nosuch", "Nosuch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The capture keeps the lines of earlier rows, so the count is taken before the call and
        // has to grow by exactly one.
        int before = ulog.count("VESKTOOL_CAT", 3408);
        Generated g = generate(a.h(), c.version, c.style, c.policy, c.toolkit, c.definition);
        EXPECT_EQ(g.rc, -1);
        // generate starts with a junk pointer and a word of -1, so an empty text and a word of 0
        // show that the failing call wrote both outputs.
        EXPECT_EQ(g.text, "");
        EXPECT_EQ(g.word, 0);
        auto lines = ulog.messages("VESKTOOL_CAT", 3408);
        ASSERT_EQ(static_cast<int>(lines.size()), before + 1);
        EXPECT_THAT(lines.back(), HasSubstr(c.logged));
    }
    char *text = nullptr;
    int word = 0;
    // A missing handle and a missing output pointer are refused with the same -1 as a bad option.
    EXPECT_EQ(cfg_generate_wsdl(&text, &word, nullptr, "1.1", "doc", "pack", "rir", "", 3, 0), -1);
    EXPECT_EQ(cfg_generate_wsdl(nullptr, &word, a.h(), "1.1", "doc", "pack", "rir", "", 3, 0), -1);
}

TEST_F(DemoWsdlTest, OperationsWithoutMetadataAreLeftOutWithAComment)
{
    // The directory does not exist. The variable is set around the attach only, which is enough to
    // change the later generation: metadata is located when the handle's configuration is
    // attached, not when the WSDL is written.
    setenv("VESKMETADIR", (dir.path() + "/nometa").c_str(), 1);
    Attached a("demo");
    unsetenv("VESKMETADIR");
    ASSERT_EQ(a.rc(), 0);
    Generated g = generate(a.h(), "1.1", "doc", "pack", "rir");
    ASSERT_EQ(g.rc, 0);
    XDoc d = parse_xml(g.text);
    ASSERT_EQ(d.error, "");
    EXPECT_TRUE(operations(d, "DocLiteralPortType").empty());
    // Searched for in the raw text, because flatten keeps elements and text and drops XML
    // comments.
    EXPECT_THAT(g.text, HasSubstr("<!-- operation TOUPPER of binding DocLiteral is left out: it has no buffer "
                                  "definitions (no service metadata) -->"));
    EXPECT_EQ(d.find(kWsdlNs, "port").size(), 1u) << "the endpoint is still there";
}

TEST_F(DemoWsdlTest, TheSchemaDownloadServesTheSameTypes)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    XDoc w = parse_xml(generate(a.h(), "1.1", "doc", "pack", "rir").text);
    ASSERT_EQ(w.error, "");

    char *text = nullptr;
    ASSERT_EQ(cfg_get_schema(a.h(), &text, "Demo.xsd"), 0);
    std::string demo = text;
    free(text);
    XDoc s = parse_xml(demo);
    ASSERT_EQ(s.error, "") << demo;
    EXPECT_EQ(attr(&s.elems[0], "targetNamespace"), "urn:vesk:demo");
    // Every element of the WSDL's demo namespace, with the same content.
    for (const XElem *e : w.find(kXsdNs, "element")) {
        // Local elements such as inbuf have another parent than the schema, and the elements of
        // the other two schemas have another target namespace; both are skipped. What remains is
        // global, so it has a name and at("name") finds it.
        const XElem *p = w.parent(*e);
        if (p->name != "schema" || attr(p, "targetNamespace") != "urn:vesk:demo")
            continue;
        SCOPED_TRACE(e->attrs.at("name"));
        EXPECT_NE(s.global_element(e->attrs.at("name")), nullptr);
    }
    // The WSDL embeds the orders schema, while the download refers to it by file name. Compiling
    // the download therefore takes a file map, unlike compiling the schemas of the WSDL.
    EXPECT_EQ(s.find(kXsdNs, "import", {{"namespace", "urn:vesk:demo:orders"}, {"schemaLocation", "orders.xsd"}})
                  .size(),
              1u);
    EXPECT_EQ(compile_schemas({{"urn:vesk:demo", demo}}, {{"orders.xsd", std::string(DEMO_CONFIG_DIR) + "/orders.xsd"}}),
              "");

    ASSERT_EQ(cfg_get_schema(a.h(), &text, "orders.xsd"), 0);
    // An external schema is served byte for byte as it is on disk, not written anew from a parsed
    // form.
    EXPECT_EQ(std::string(text), vesk::test::read_file(std::string(DEMO_CONFIG_DIR) + "/orders.xsd"));
    free(text);

    // The gateway's no-wrapper switch applies to the download too.
    setenv("DROSK_WSDL_NO_BUF_WRAPPER", "yes", 1);
    // The variable is set after the attach and still takes effect, so the library reads it during
    // the call. It is unset before the result is examined.
    ASSERT_EQ(cfg_get_schema(a.h(), &text, "Demo.xsd"), 0);
    unsetenv("DROSK_WSDL_NO_BUF_WRAPPER");
    XDoc bare = parse_xml(text);
    free(text);
    EXPECT_EQ(attr(bare.global_element("TOUPPER"), "type"), "xsd:string");

    // The fault details' typedef namespace.
    ASSERT_EQ(cfg_get_schema(a.h(), &text, "Demo_2.xsd"), 0);
    XDoc typedefs = parse_xml(text);
    free(text);
    ASSERT_EQ(typedefs.error, "");
    // The first namespace of a definition is NAME.xsd and further ones are numbered from 2, so the
    // typedef namespace is Demo_2.xsd here.
    EXPECT_EQ(attr(&typedefs.elems[0], "targetNamespace"), "urn:pack.Demo_typedef.vesk11");
    EXPECT_NE(typedefs.global_element("FAILFault"), nullptr);
    // TM_URN_NAMESPACE changes its scheme, as it does the gateway's.
    setenv("TM_URN_NAMESPACE", "vesk", 1);
    ASSERT_EQ(cfg_get_schema(a.h(), &text, "Demo_2.xsd"), 0);
    unsetenv("TM_URN_NAMESPACE");
    // The part before the first colon is replaced: urn:pack.Demo_typedef.vesk11 becomes
    // vesk:pack.Demo_typedef.vesk11. As with the wrapper switch, the variable is read at the call.
    EXPECT_THAT(text, HasSubstr("targetNamespace=\"vesk:pack.Demo_typedef.vesk11\""));
    free(text);

    for (const char *name : {"nosuch.xsd", "", "Demo_9.xsd", "../orders.xsd", "Demo"}) {
        SCOPED_TRACE(name);
        // Starts as a junk pointer so that the null expected below can only come from the call.
        // The names cover an unused number, a path to a file that exists under its plain name, the
        // empty name and a missing suffix.
        text = reinterpret_cast<char *>(1);
        EXPECT_EQ(cfg_get_schema(a.h(), &text, name), CFG_SCHEMA_UNKNOWN);
        EXPECT_EQ(text, nullptr);
    }
    // Missing arguments give -1, which a caller can tell from CFG_SCHEMA_UNKNOWN for a name that
    // is not served.
    EXPECT_EQ(cfg_get_schema(a.h(), &text, nullptr), -1);
    EXPECT_EQ(cfg_get_schema(nullptr, &text, "Demo.xsd"), -1);
}

struct ValidationCase {
    const char *what;
    const char *body;
    int rc;
    // Looked at only when rc is not 0; rows that pass leave it empty.
    const char *message;    // part of the message
};

// The valid document from which most rows below differ in one point. It also serves as the body
// where the schema or an argument is meant to be the reason for a failure.
const char *const kOrderOk =
    "<o:order xmlns:o=\"urn:vesk:demo:orders\" id=\"A1\"><o:customer>Ann</o:customer>"
    "<o:item><o:sku>ABC-1234</o:sku><o:quantity>2</o:quantity></o:item></o:order>";

TEST_F(DemoWsdlTest, ValidationChecksThePayloadAgainstTheExternalSchema)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    // The selected operation is state of the handle, and cfg_get_buffer answers for that
    // operation. The selection has to come before the buffers are fetched.
    ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "ECHO_ORDER"), 0);
    const cfg_buffer_def *req = cfg_get_buffer(a.h(), CFG_BUF_REQUEST);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->element_schema.xmlns_type, CFG_XMLNS_EXT);
    EXPECT_STREQ(req->element_schema.ns, "urn:vesk:demo:orders");
    // The location is the full path, although the metadata may name the file alone; the request
    // has an external schema and the reply has none.
    EXPECT_EQ(std::string(req->element_schema.location), std::string(DEMO_CONFIG_DIR) + "/orders.xsd");
    EXPECT_EQ(cfg_get_buffer(a.h(), CFG_BUF_REPLY)->element_schema.xmlns_type, CFG_XMLNS_NONE);

    // Each refused row names a fragment that identifies its reason, so a body refused for another
    // reason fails the test. A document type declaration is refused as such, which leaves no
    // entity to resolve. The last row returns 0 although its schemaLocation points elsewhere,
    // since the payload is checked against the configured schema.
    const ValidationCase cases[] = {
        {"a matching order", kOrderOk, 0, ""},
        {"a default namespace instead of a prefix",
         "<order xmlns=\"urn:vesk:demo:orders\" id=\"A1\"><customer>Ann</customer><item><sku>XYZ-0001</sku>"
         "<quantity>1</quantity></item></order>",
         0, ""},
        {"a sku against its pattern",
         "<o:order xmlns:o=\"urn:vesk:demo:orders\" id=\"A1\"><o:customer>Ann</o:customer>"
         "<o:item><o:sku>abc</o:sku><o:quantity>2</o:quantity></o:item></o:order>",
         -1, "does not match"},
        {"a quantity of zero",
         "<o:order xmlns:o=\"urn:vesk:demo:orders\" id=\"A1\"><o:customer>Ann</o:customer>"
         "<o:item><o:sku>ABC-1234</o:sku><o:quantity>0</o:quantity></o:item></o:order>",
         -1, "minInclusive"},
        {"the required attribute missing",
         "<o:order xmlns:o=\"urn:vesk:demo:orders\"><o:customer>Ann</o:customer>"
         "<o:item><o:sku>ABC-1234</o:sku><o:quantity>2</o:quantity></o:item></o:order>",
         -1, "id"},
        {"no item", "<o:order xmlns:o=\"urn:vesk:demo:orders\" id=\"A1\"><o:customer>Ann</o:customer></o:order>", -1,
         "line 1"},
        {"the order without its namespace", "<order id=\"A1\"><customer>Ann</customer></order>", -1,
         "no declaration found for element 'order'"},
        {"another element of the schema's namespace",
         "<o:item xmlns:o=\"urn:vesk:demo:orders\"><o:sku>ABC-1234</o:sku></o:item>", -1, "item"},
        {"not well-formed", "<o:order xmlns:o=\"urn:vesk:demo:orders\" id=\"A1\">", -1, "line 1"},
        {"empty", "", -1, "line 1"},
        {"a document type with an external entity",
         "<!DOCTYPE o [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
         "<o:order xmlns:o=\"urn:vesk:demo:orders\" id=\"&e;\"><o:customer>Ann</o:customer>"
         "<o:item><o:sku>ABC-1234</o:sku><o:quantity>2</o:quantity></o:item></o:order>",
         -1, "document type declaration is not allowed"},
        {"a schema location of its own is not followed",
         "<o:order xmlns:o=\"urn:vesk:demo:orders\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:schemaLocation=\"urn:vesk:demo:orders http://127.0.0.1:1/evil.xsd\" id=\"A1\">"
         "<o:customer>Ann</o:customer><o:item><o:sku>ABC-1234</o:sku><o:quantity>2</o:quantity></o:item></o:order>",
         0, ""},
    };
    for (const ValidationCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than the 128 bytes a message may take and filled with x, so a terminator within
        // the first 128 bytes has to come from the call and shows that the limit holds in a bigger
        // buffer too.
        char msg[200];
        memset(msg, 'x', sizeof msg);
        int rc = cfg_validate_body(a.h(), c.body, &req->element_schema, msg, sizeof msg);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0)
            continue;
        ASSERT_NE(memchr(msg, '\0', 128), nullptr) << "at most 128 bytes with the terminator";
        EXPECT_THAT(msg, HasSubstr(c.message));
    }
}

TEST_F(DemoWsdlTest, TheValidationMessageIsBoundedAndWholeUtf8)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "ECHO_ORDER"), 0);
    const cfg_buffer_def *req = cfg_get_buffer(a.h(), CFG_BUF_REQUEST);
    // A long element name of two-byte characters makes a long message.
    std::string name;
    // 100 characters of two bytes make a name of 200 bytes, more than the limit of 128, so a
    // message quoting it has to be cut. As the characters have two bytes, a cut at an arbitrary
    // byte could split one.
    for (int i = 0; i < 100; i++)
        name += "\xC3\xA9";
    std::string body = "<" + name + "/>";
    // The limit itself, a buffer above it, and small ones down to a single byte, which has room
    // for the terminator only.
    for (size_t size : {size_t(128), size_t(1000), size_t(16), size_t(2), size_t(1)}) {
        SCOPED_TRACE(size);
        // Eight bytes more than the call is told about, all x, so that a write past the stated
        // size is seen.
        std::vector<char> msg(size + 8, 'x');
        ASSERT_EQ(cfg_validate_body(a.h(), body.c_str(), &req->element_schema, msg.data(), size), -1);
        size_t len = strnlen(msg.data(), msg.size());
        EXPECT_LT(len, std::min<size_t>(size, 128));
        // With size 16 this is index 16, the first byte behind the stated buffer. With size 1000
        // it is index 128, still inside the buffer but past the message limit.
        EXPECT_EQ(msg[std::min<size_t>(size, 128)], 'x') << "nothing written past the limit";
        // No cut multi-byte sequence at the end.
        size_t i = 0;
        while (i < len) {
            unsigned char ch = static_cast<unsigned char>(msg[i]);
            // The lead byte gives the length of the sequence: 0xC3 shifted right by 5 is 6, so 2
            // bytes; a lead byte whose upper half is 14 means 3. If a message of 15 bytes ended in
            // a lone 0xC3 at index 14, then 14 + 2 would exceed 15 and the assertion below would
            // fail.
            size_t n = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : 4;
            ASSERT_LE(i + n, len);
            i += n;
        }
    }
    char untouched = 'x';
    // With a size of 0 there is not even room for a terminator: the result is still -1 and the
    // byte stays as it was.
    EXPECT_EQ(cfg_validate_body(a.h(), body.c_str(), &req->element_schema, &untouched, 0), -1);
    EXPECT_EQ(untouched, 'x');
    char msg[128];
    EXPECT_EQ(cfg_validate_body(a.h(), nullptr, &req->element_schema, msg, sizeof msg), -1);
    EXPECT_EQ(cfg_validate_body(a.h(), kOrderOk, nullptr, msg, sizeof msg), -1);
    EXPECT_EQ(cfg_validate_body(nullptr, kOrderOk, &req->element_schema, msg, sizeof msg), -1);
}

TEST_F(DemoWsdlTest, ASchemaFileThatIsGoneAfterTheLoadIsReported)
{
    TempDir meta;
    // The metadata is copied without orders.xsd. SetUp has run the loader on the complete demo
    // directory, so only the attach sees the reduced one.
    for (const char *f : {"ECHO_ORDER.mif", "TOUPPER.mif"})
        meta.write(f, vesk::test::read_file(std::string(DEMO_CONFIG_DIR) + "/" + f));
    setenv("VESKMETADIR", meta.path().c_str(), 1);
    Attached a("demo");
    unsetenv("VESKMETADIR");
    ASSERT_EQ(a.rc(), 0);
    ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "ECHO_ORDER"), 0);
    const cfg_buffer_def *req = cfg_get_buffer(a.h(), CFG_BUF_REQUEST);
    char msg[128] = "";
    // Attach and selection succeed without the file; its absence shows at the first use, in the
    // validation message.
    EXPECT_EQ(cfg_validate_body(a.h(), kOrderOk, &req->element_schema, msg, sizeof msg), -1);
    EXPECT_THAT(msg, HasSubstr("schema orders.xsd"));
    Generated g = generate(a.h(), "1.1", "doc", "pack", "rir");
    // A schema that cannot be read fails the whole document, whereas an operation without metadata
    // is only left out of it.
    EXPECT_EQ(g.rc, -1);
    EXPECT_GE(ulog.containing("orders.xsd cannot be read").size(), 1u);
    char *text = nullptr;
    EXPECT_EQ(cfg_get_schema(a.h(), &text, "orders.xsd"), -1) << "not unknown: it cannot be produced";
    EXPECT_EQ(text, nullptr);
}

// ---------------------------------------------------------------------
// One operation per buffer type and parameter kind
// ---------------------------------------------------------------------

const char *const kTypesWsdf =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Definition xmlns=\"" CFG_WSDF_NS "\" name=\"T\" wsdlNamespace=\"urn:t\">\n"
    "\t<WSBinding id=\"Doc\">\n\t\t<Servicegroup id=\"G\">\n"
    "\t\t\t<Service name=\"S\"></Service>\n"
    "\t\t\t<Service name=\"MB\"></Service>\n"
    "\t\t\t<Service name=\"C\"></Service>\n"
    "\t\t\t<Service name=\"H\"></Service>\n"
    "\t\t\t<Service name=\"XM\"></Service>\n"
    "\t\t\t<Service name=\"Q\"></Service>\n"
    "\t\t\t<Service name=\"V\"></Service>\n"
    "\t\t\t<Service name=\"N\"></Service>\n"
    "\t\t\t<Service name=\"CU\"></Service>\n"
    "\t\t\t<Service name=\"OW\" varnexRef=\"S\">\n"
    "\t\t\t\t<Property name=\"messagePattern\" value=\"oneway\"/>\n"
    "\t\t\t</Service>\n"
    "\t\t\t<Service name=\"NS\" namespace=\"urn:t:other\" varnexRef=\"S\" soapAction=\"urn:t#NS\"></Service>\n"
    "\t\t\t<Service name=\"EX\"></Service>\n"
    "\t\t</Servicegroup>\n"
    "\t\t<SOAP version=\"1.1\" style=\"document\" use=\"literal\">\n\t\t\t<AccessingPoints>\n"
    "\t\t\t\t<Endpoint address=\"http://127.0.0.1:19200/t\" id=\"TEp\"></Endpoint>\n"
    "\t\t\t\t<Endpoint address=\"https://127.0.0.1:19201/t\" id=\"TEpS\"></Endpoint>\n"
    "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n"
    "\t<WSBinding id=\"Rpc\">\n\t\t<Servicegroup id=\"G2\">\n"
    "\t\t\t<Service name=\"Q\"></Service>\n"
    "\t\t\t<Service name=\"S\" varnexRef=\"S\">\n"
    "\t\t\t\t<Property name=\"reposservice\" value=\"S2\"/>\n"
    "\t\t\t</Service>\n"
    "\t\t</Servicegroup>\n"
    "\t\t<SOAP version=\"1.1\" style=\"rpc\" use=\"encoded\">\n\t\t\t<AccessingPoints>\n"
    "\t\t\t\t<Endpoint address=\"http://127.0.0.1:19200/t-rpc\" id=\"TRpc\"></Endpoint>\n"
    "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n"
    "</Definition>\n";

// References are a definition and binding name such as T:Doc, and endpoint ids, so they have to
// match kTypesWsdf. Both endpoints of Doc and the one of Rpc are in use, which gives the document
// view two ports. The text stays the same when a test changes the styles in the definition.
const char *const kTypesDeployment =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Deployment xmlns=\"" CFG_DEPLOY_NS "\">\n"
    "\t<WSDF>\n\t\t<Import location=\"t.wsdf\"></Import>\n\t</WSDF>\n"
    "\t<WSGateway>\n\t\t<GWInstance id=\"gw\">\n\t\t\t<Inbound>\n"
    "\t\t\t\t<Binding ref=\"T:Doc\">\n\t\t\t\t\t<Endpoint use=\"TEp\"></Endpoint>\n"
    "\t\t\t\t\t<Endpoint use=\"TEpS\"></Endpoint>\n\t\t\t\t</Binding>\n"
    "\t\t\t\t<Binding ref=\"T:Rpc\">\n\t\t\t\t\t<Endpoint use=\"TRpc\"></Endpoint>\n\t\t\t\t</Binding>\n"
    "\t\t\t</Inbound>\n\t\t</GWInstance>\n\t</WSGateway>\n</Deployment>\n";

// One parameter for nearly each feature of the data mapping. The parentheses put sku and qty below
// lines; choice=card makes cash an alternative to card; access decides whether a parameter belongs
// to the request, the reply, both or the fault; secret is hidden and must appear nowhere. The
// fault element is called problem instead of errbuf.
const char *const kQMif =
    "service=Q\nvnxservice=Q\ninbuf=QBL32\noutbuf=QBL32\nerrbuf=QBL32\nerrelement=problem\n"
    "param=id\naccess=inout\ntype=long\nrequiredcount=1\n\n"
    "param=lines\naccess=in\ntype=qbl32\nisarray=Y\ncount=10\n(\n"
    "  param=sku\n  type=string\n  size=20\n\n"
    "  param=qty\n  type=int\n)\n\n"
    "param=card\naccess=in\ntype=string\n\n"
    "param=cash\naccess=in\ntype=string\nchoice=card\n\n"
    "param=price\naccess=inout\ntype=decimal\nfractiondigits=2\n\n"
    "param=secret\naccess=in\ntype=string\nhidden=Y\n\n"
    "param=flag\naccess=in\ntype=boolean\nrequiredcount=0\n\n"
    "param=stamp\naccess=in\ntype=string\nschematype=dateTime\nrequiredcount=0\n\n"
    "param=ver\naccess=in\ntype=int\nattribute=Y\nrequiredcount=1\n\n"
    "param=total\naccess=out\ntype=double\nnillable=Y\n\n"
    "param=code\naccess=err\ntype=short\n";

void write_types(const TempDir &dir)
{
    // The services have a metadata file of their own name, except for OW and NS, which refer to S
    // through varnexRef.
    dir.write("t.wsdf", kTypesWsdf);
    dir.write("S.mif", "service=S\nvnxservice=S\ninbuf=STRING\ninmaxlen=10\noutbuf=STRING\n");
    // Describes the same platform service S with a limit of 5 instead of 10. The Rpc binding
    // selects it through its reposservice property, so the limit in a generated schema tells which
    // of the two files was used.
    dir.write("S2.mif", "service=S\nvnxservice=S\ninbuf=STRING\ninmaxlen=5\noutbuf=STRING\n");
    dir.write("MB.mif", "service=MB\nvnxservice=MB\ninbuf=MBSTRING\noutbuf=MBSTRING\n");
    dir.write("C.mif", "service=C\nvnxservice=C\ninbuf=CARRAY\ninmaxlen=64\noutbuf=CARRAY\n");
    dir.write("H.mif", "service=H\nvnxservice=H\ninbuf=X_OCTET\ninschematype=hexBinary\noutbuf=X_OCTET\n");
    dir.write("XM.mif", "service=XM\nvnxservice=XM\ninbuf=XML\noutbuf=XML\n");
    dir.write("Q.mif", kQMif);
    dir.write("V.mif", "service=V\nvnxservice=V\ninbuf=VIEW32\ninview=v1\noutbuf=STRING\n"
                       "param=a\ntype=short\n\nparam=b\ntype=char\n");
    dir.write("N.mif", "service=N\nvnxservice=N\ninbuf=NULL\noutbuf=STRING\n");
    dir.write("CU.mif", "service=CU\nvnxservice=CU\ninbuf=MYTYPE\noutbuf=MYTYPE\n");
    dir.write("EX.mif", "service=EX\nvnxservice=EX\ninbuf=XML\ninelement=e\ninns=urn:e\ninschema=ext.xsd\noutbuf=XML\n");
    // Has two global elements of the same type, so that a payload can be valid by the schema and
    // still be another element than the e that EX.mif names.
    dir.write("ext.xsd", "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:e\">"
                         "<xsd:element name=\"e\" type=\"xsd:int\"/><xsd:element name=\"f\" type=\"xsd:int\"/>"
                         "</xsd:schema>");
}

class TypesWsdlTest : public ::testing::Test {
protected:
    UlogCapture ulog;
    TempDir dir;
    void SetUp() override
    {
        unsetenv("VESKMETADIR");
        // The files have to be in place before the load, since the loader reads the definition and
        // its metadata. The deployment is written as d.xml, which one test loads a second time.
        write_types(dir);
        load(dir, dir.write("d.xml", kTypesDeployment));
    }
};

struct TypeCase {
    const char *what;
    const char *op;
    // Receives the request wrapper of op, already checked not to be null.
    std::function<void(const XDoc &, const XElem &inbuf)> check;
};

TEST_F(TypesWsdlTest, EachBufferTypeGetsTheSchemaOfWhatTheMappingReadsAndWrites)
{
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    Generated g = generate(a.h(), "1.1", "doc", "pack", "rir", "T");
    ASSERT_EQ(g.rc, 0);
    XDoc d = parse_xml(g.text);
    ASSERT_EQ(d.error, "") << g.text;
    ASSERT_EQ(compile_schemas(d.schemas), "") << g.text;

    // The first element of the given name at any depth below top, so sku is found although it lies
    // inside lines. Null if there is none, which attr turns into a text.
    auto one = [&](const XElem &top, const char *name, const vesk::test::Attrs &with = {}) -> const XElem * {
        auto v = d.below(top, kXsdNs, "element", with);
        for (const XElem *e : v)
            if (attr(e, "name") == name)
                return e;
        return nullptr;
    };
    const TypeCase cases[] = {
        {"STRING with its maximum length", "S",
         [&](const XDoc &, const XElem &in) {
             // A limit needs a restriction of the base type, so the element holds an anonymous
             // type instead of a type attribute. The 10 is inmaxlen of S.mif.
             EXPECT_EQ(d.below(in, kXsdNs, "restriction", {{"base", "xsd:string"}}).size(), 1u);
             EXPECT_EQ(d.below(in, kXsdNs, "maxLength", {{"value", "10"}}).size(), 1u);
         }},
        {"MBSTRING as text", "MB", [&](const XDoc &, const XElem &in) { EXPECT_EQ(attr(&in, "type"), "xsd:string"); }},
        {"CARRAY as base64 with its byte limit", "C",
         [&](const XDoc &, const XElem &in) {
             EXPECT_EQ(d.below(in, kXsdNs, "restriction", {{"base", "xsd:base64Binary"}}).size(), 1u);
             // For base64Binary maxLength counts the decoded bytes, so the 64 of inmaxlen is used
             // as it is and not enlarged for the encoding.
             EXPECT_EQ(d.below(in, kXsdNs, "maxLength", {{"value", "64"}}).size(), 1u);
         }},
        {"X_OCTET with the hexBinary schema type", "H",
         [&](const XDoc &, const XElem &in) { EXPECT_EQ(attr(&in, "type"), "xsd:hexBinary"); }},
        {"XML: one element of any kind, or text", "XM",
         [&](const XDoc &, const XElem &in) {
             auto any = d.below(in, kXsdNs, "any", {{"processContents", "skip"}, {"minOccurs", "0"}});
             ASSERT_EQ(any.size(), 1u);
             // Without maxOccurs the default of 1 applies. Together with minOccurs 0 and mixed
             // content this allows a single element or text alone.
             EXPECT_EQ(attr(any[0], "maxOccurs"), "(none)");
             EXPECT_EQ(d.below(in, kXsdNs, "complexType", {{"mixed", "true"}}).size(), 1u);
         }},
        {"QBL32: its request parameters in order, unqualified, with their occurrences", "Q",
         [&](const XDoc &, const XElem &in) {
             std::vector<std::string> names;
             // below returns descendants at every depth in document order, so sku and qty follow
             // lines in the list. ver is not in it because it is an attribute, and secret, total
             // and code are kept out of the request.
             for (const XElem *e : d.below(in, kXsdNs, "element"))
                 names.push_back(attr(e, "name"));
             EXPECT_THAT(names, testing::ElementsAre("id", "lines", "sku", "qty", "card", "cash", "price", "flag",
                                                     "stamp"))
                 << "no hidden, reply-only or fault parameter";
             EXPECT_EQ(attr(one(in, "id"), "type"), "xsd:int") << "a long field is 32 bits";
             EXPECT_EQ(attr(one(in, "id"), "form"), "unqualified");
             // lines has no requiredcount, which makes it optional, and its count of 10 becomes
             // the upper bound.
             EXPECT_EQ(attr(one(in, "lines"), "minOccurs"), "0");
             EXPECT_EQ(attr(one(in, "lines"), "maxOccurs"), "10");
             EXPECT_EQ(d.below(*one(in, "lines"), kXsdNs, "maxLength", {{"value", "20"}}).size(), 1u);
             auto choice = d.below(in, kXsdNs, "choice");
             ASSERT_EQ(choice.size(), 1u);
             EXPECT_EQ(d.below(*choice[0], kXsdNs, "element").size(), 2u) << "card or cash";
             EXPECT_EQ(d.below(*one(in, "price"), kXsdNs, "fractionDigits", {{"value", "2"}}).size(), 1u);
             EXPECT_EQ(attr(one(in, "flag"), "type"), "xsd:boolean");
             // The parameter has the type string and the schema type dateTime; the second one
             // decides.
             EXPECT_EQ(attr(one(in, "stamp"), "type"), "xsd:dateTime") << "the schema type wins";
             // requiredcount=1 on an attribute becomes use="required", where an element would have
             // an occurrence instead.
             EXPECT_EQ(d.below(in, kXsdNs, "attribute", {{"name", "ver"}, {"type", "xsd:int"}, {"use", "required"}})
                           .size(),
                       1u);
         }},
        {"VIEW32: its members", "V",
         [&](const XDoc &, const XElem &in) {
             EXPECT_EQ(attr(one(in, "a"), "type"), "xsd:short");
             // b has the type char without a size, which stands for one character.
             EXPECT_EQ(d.below(*one(in, "b"), kXsdNs, "maxLength", {{"value", "1"}}).size(), 1u) << "one char";
         }},
        {"CU, a custom type: open content", "CU",
         [&](const XDoc &, const XElem &in) {
             EXPECT_EQ(d.below(in, kXsdNs, "any", {{"maxOccurs", "unbounded"}}).size(), 1u);
             EXPECT_EQ(d.below(in, kXsdNs, "anyAttribute").size(), 1u);
         }},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.what);
        const XElem *in = wrapper(d, c.op);
        ASSERT_NE(in, nullptr);
        c.check(d, *in);
    }

    // The reply of Q: its out and inout parameters; the fault: its own.
    const XElem *out = wrapper(d, "QResponse", "outbuf");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> names;
    for (const XElem *e : d.below(*out, kXsdNs, "element"))
        names.push_back(attr(e, "name"));
    // id and price are inout and so appear in the request as well; total is out and appears only
    // here.
    EXPECT_THAT(names, testing::ElementsAre("id", "price", "total"));
    EXPECT_EQ(attr(one(*out, "total"), "nillable"), "true");
    // The name comes from errelement in the metadata. FAIL in the demo shows errbuf as the name of
    // a fault wrapper.
    const XElem *problem = wrapper(d, "QFault", "problem");
    ASSERT_NE(problem, nullptr) << "the fault buffer's element";
    EXPECT_EQ(attr(one(*problem, "code"), "type"), "xsd:short");

    // NULL: an empty operation element.
    const XElem *n = d.global_element("N");
    ASSERT_NE(n, nullptr);
    // The operation element is declared, but a NULL request buffer leaves it without a wrapper.
    EXPECT_TRUE(d.below(*n, kXsdNs, "element").empty());
    // One-way: no output.
    EXPECT_THAT(operations(d, "DocPortType"), testing::Contains("OW"));
    EXPECT_TRUE(d.find(kWsdlNs, "message", {{"name", "OWResponse"}}).empty());
    EXPECT_EQ(d.global_element("OWResponse"), nullptr);
    // An operation namespace of its own: a schema of its own, imported by
    // nobody, and its SOAP action.
    EXPECT_EQ(d.find(kXsdNs, "schema", {{"targetNamespace", "urn:t:other"}}).size(), 1u);
    EXPECT_EQ(d.find(kSoap11BindingNs, "operation", {{"soapAction", "urn:t#NS"}}).size(), 1u);
    // One port per endpoint.
    EXPECT_EQ(d.find(kWsdlNs, "port").size(), 2u);
    EXPECT_EQ(d.find(kSoap11BindingNs, "address", {{"location", "https://127.0.0.1:19201/t"}}).size(), 1u);
}

TEST_F(TypesWsdlTest, RpcPartsAreTypedAndNamedTypesAreShared)
{
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    Generated g = generate(a.h(), "1.1", "rpc", "pack", "rir", "T");
    ASSERT_EQ(g.rc, 0);
    XDoc d = parse_xml(g.text);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(compile_schemas(d.schemas), "");
    // An rpc part refers to a type and not to an element, so buffers that need more than a
    // built-in type get a named one even with the rir toolkit, formed from the operation and the
    // buffer: Q_inbuf.
    EXPECT_EQ(d.find(kWsdlNs, "part", {{"name", "inbuf"}, {"type", "tns:Q_inbuf"}}).size(), 1u);
    EXPECT_EQ(d.find(kXsdNs, "complexType", {{"name", "Q_inbuf"}}).size(), 1u);
    EXPECT_EQ(d.find(kWsdlNs, "part", {{"name", "inbuf"}, {"type", "tns:S_inbuf"}}).size(), 1u);
    auto s = d.find(kXsdNs, "simpleType", {{"name", "S_inbuf"}});
    ASSERT_EQ(s.size(), 1u);
    // The document view has S with a limit of 10; the 5 shows that the reposservice property of
    // the Rpc binding was followed to S2.mif.
    EXPECT_EQ(d.below(*s[0], kXsdNs, "maxLength", {{"value", "5"}}).size(), 1u) << "S of the rpc binding is S2";

    // Named types in document style: each type once, referred to by name.
    g = generate(a.h(), "1.1", "doc", "pack", "axis", "T");
    ASSERT_EQ(g.rc, 0);
    d = parse_xml(g.text);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(compile_schemas(d.schemas), "");
    // The name of a nested type is extended by its parameter: Q_inbuf and then lines.
    EXPECT_EQ(d.find(kXsdNs, "complexType", {{"name", "Q_inbuf_lines"}}).size(), 1u);
    EXPECT_EQ(d.find(kXsdNs, "element", {{"name", "lines"}, {"type", "tns:Q_inbuf_lines"}}).size(), 1u);
}

TEST_F(TypesWsdlTest, TwoDifferentTypesOfOneNameCannotBeDescribed)
{
    {
        // Held in a block of its own, so that this attach has ended before the changed
        // configuration is loaded and attached below.
        Attached a("gw");
        ASSERT_EQ(a.rc(), 0);
        // The schema download, each binding as configured, has no clash.
        char *text = nullptr;
        ASSERT_EQ(cfg_get_schema(a.h(), &text, "T.xsd"), 0);
        std::string t = text;
        free(text);
        // The ext.xsd that EX uses is imported by file name, so the compilation needs the path to
        // it.
        EXPECT_EQ(compile_schemas({{"urn:t", t}}, {{"ext.xsd", dir.path() + "/ext.xsd"}}), "");
        EXPECT_THAT(t, HasSubstr("<xsd:import namespace=\"urn:e\" schemaLocation=\"ext.xsd\"/>"));
        // The further namespaces: the other operation's and the fault
        // details' typedef namespace.
        std::string others;
        // The two texts are joined before they are searched, so the test does not depend on which
        // namespace has number 2 and which number 3.
        for (const char *name : {"T_2.xsd", "T_3.xsd"}) {
            ASSERT_EQ(cfg_get_schema(a.h(), &text, name), 0) << name;
            others += text;
            free(text);
        }
        EXPECT_THAT(others, HasSubstr("targetNamespace=\"urn:t:other\""));
        EXPECT_THAT(others, HasSubstr("targetNamespace=\"urn:pack.T_typedef.vesk11\""));
    }
    // Two document bindings, and S a different buffer in each: the
    // document view describes both, and S cannot be declared twice.
    std::string wsdf = kTypesWsdf;
    const std::string rpc = "style=\"rpc\" use=\"encoded\"";
    ASSERT_NE(wsdf.find(rpc), std::string::npos);
    // Both bindings are document style now and put S into urn:t, once with a maximum of 10 and
    // once with 5. That would take two global elements {urn:t}S of different content in one
    // schema.
    wsdf.replace(wsdf.find(rpc), rpc.size(), "style=\"document\" use=\"literal\"");
    dir.write("t.wsdf", wsdf);
    load(dir, dir.path() + "/d.xml");
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    Generated g = generate(a.h(), "1.1", "doc", "pack", "rir", "T");
    EXPECT_EQ(g.rc, -1);
    auto lines = ulog.messages("VESKTOOL_CAT", 3408);
    // The capture has run since the start of the test, so exactly one line also shows that the
    // schema downloads above logged nothing under this number.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("{urn:t}S"));
}

struct InstanceCase {
    const char *what;
    // Null stands for the body with eleven lines, which the loop builds.
    const char *inner;   // the content of inbuf
    int rc;
};

TEST_F(TypesWsdlTest, GeneratedSchemasValidateWhatTheyDescribe)
{
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "Q"), 0);
    // Only the namespace is set and all else is zero; no file is named, so the payload is checked
    // against the schema generated for urn:t.
    cfg_schema_info ours{};
    ours.ns = "urn:t";
    const char *ok_lines = "<lines><sku>A-1</sku><qty>2</qty></lines>";
    // The refused rows break a rule stated in kQMif. The sku has 21 characters against a size of
    // 20, 1.505 has three fraction digits against two, and 4294967296 is 2 to the power of 32,
    // beyond the 2147483647 that xsd:int allows for a long field.
    const InstanceCase cases[] = {
        {"every required parameter", "<id>5</id><card>x</card><price>1.50</price>", 0},
        {"the optional ones too",
         "<id>5</id><lines><sku>A-1</sku><qty>2</qty></lines><cash>y</cash><price>1</price><flag>true</flag>"
         "<stamp>2024-01-02T03:04:05Z</stamp>",
         0},
        {"id missing", "<card>x</card><price>1</price>", -1},
        {"card and cash both", "<id>5</id><card>x</card><cash>y</cash><price>1</price>", -1},
        {"neither card nor cash", "<id>5</id><price>1</price>", -1},
        {"eleven lines against ten", nullptr, -1},
        {"a sku of 21 characters", "<id>5</id><lines><sku>123456789012345678901</sku><qty>1</qty></lines>"
                                   "<card>x</card><price>1</price>", -1},
        {"three fraction digits against two", "<id>5</id><card>x</card><price>1.505</price>", -1},
        {"a hidden parameter", "<id>5</id><card>x</card><price>1</price><secret>s</secret>", -1},
        {"a reply parameter in a request", "<id>5</id><card>x</card><price>1</price><total>2</total>", -1},
        {"a qualified parameter", "<t:id>5</t:id><card>x</card><price>1</price>", -1},
        {"parameters out of order", "<card>x</card><id>5</id><price>1</price>", -1},
        {"a long that does not fit 32 bits", "<id>4294967296</id><card>x</card><price>1</price>", -1},
    };
    for (const InstanceCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string inner;
        if (c.inner) {
            inner = c.inner;
        } else {
            inner = "<id>5</id>";
            // Eleven valid lines against a maximum of 10, so only their number can be the reason
            // for the refusal.
            for (int i = 0; i < 11; i++)
                inner += ok_lines;
            inner += "<card>x</card><price>1</price>";
        }
        // Q and inbuf are qualified while the parameters inside are not, as the generated schema
        // declares them. The required attribute ver is supplied here, so it is not what the
        // refused rows fail on.
        std::string body = "<t:Q xmlns:t=\"urn:t\"><t:inbuf ver=\"1\">" + inner + "</t:inbuf></t:Q>";
        char msg[128] = "";
        EXPECT_EQ(cfg_validate_body(a.h(), body.c_str(), &ours, msg, sizeof msg), c.rc) << msg;
    }
    char msg[128] = "";
    // The first row's content again, except that ver is left out.
    EXPECT_EQ(cfg_validate_body(a.h(), "<t:Q xmlns:t=\"urn:t\"><t:inbuf><id>5</id><card>x</card><price>1</price>"
                                       "</t:inbuf></t:Q>",
                                &ours, msg, sizeof msg),
              -1)
        << "the required attribute";
    cfg_schema_info other{};
    other.ns = "urn:nowhere";
    EXPECT_EQ(cfg_validate_body(a.h(), "<x/>", &other, msg, sizeof msg), -1);
    // A namespace the configuration has no schema for is refused with a message that names it,
    // before the content of the body matters.
    EXPECT_THAT(msg, HasSubstr("no schema of namespace urn:nowhere"));
}

TEST_F(TypesWsdlTest, ThePayloadMustBeTheElementTheDefinitionNames)
{
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "EX"), 0);
    const cfg_buffer_def *req = cfg_get_buffer(a.h(), CFG_BUF_REQUEST);
    char msg[128] = "";
    EXPECT_EQ(cfg_validate_body(a.h(), "<e xmlns=\"urn:e\">1</e>", &req->element_schema, msg, sizeof msg), 0) << msg;
    // f is valid by the schema, but it is not the definition's element.
    EXPECT_EQ(cfg_validate_body(a.h(), "<f xmlns=\"urn:e\">1</f>", &req->element_schema, msg, sizeof msg), -1);
    // The full message is compared: first the element that was found, then the expected one, both
    // written as {namespace}name.
    EXPECT_STREQ(msg, "the payload is {urn:e}f, not {urn:e}e");
    EXPECT_EQ(cfg_validate_body(a.h(), "<e xmlns=\"urn:e\">x</e>", &req->element_schema, msg, sizeof msg), -1);
    // The type's schema information names no element: any element of the
    // schema passes.
    cfg_schema_info type_info = req->element_schema;
    // type_info holds the same values as element_schema, yet f is refused with one and accepted
    // with the other. The check of the element's name thus depends on passing the buffer
    // definition's own member; a copy of it only gets the check against the schema.
    EXPECT_EQ(cfg_validate_body(a.h(), "<f xmlns=\"urn:e\">1</f>", &type_info, msg, sizeof msg), 0) << msg;
}

// ---------------------------------------------------------------------
// The loader's check of external schema files
// ---------------------------------------------------------------------

struct SchemaFileCase {
    const char *what;
    // Appended to the two lines that name the service, so it describes the buffers alone.
    const char *mif;
    const char *xsd;    // content of ext.xsd, nullptr: none
    // A part of the expected error text; null means that the file must be accepted.
    const char *problem;
};

TEST(ExternalSchemaCheck, TheLoaderRefusesAnUnusableSchemaFile)
{
    const char *const good_xsd =
        "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:e\">"
        "<xsd:element name=\"e\" type=\"xsd:string\"/></xsd:schema>";
    // The first row is the valid setting, and the others differ from it in one point: the file,
    // its content, the namespace, the element name or the buffer type. In the rows for another
    // namespace and another element the schema itself compiles, so they test the lookup of the
    // declaration.
    const SchemaFileCase cases[] = {
        {"a good file", "inbuf=XML\ninelement=e\ninns=urn:e\ninschema=ext.xsd\n", good_xsd, nullptr},
        {"a missing file", "inbuf=XML\ninelement=e\ninns=urn:e\ninschema=ext.xsd\n", nullptr, "cannot be read"},
        {"a file that is no schema", "inbuf=XML\ninelement=e\ninns=urn:e\ninschema=ext.xsd\n",
         "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><xsd:element/></xsd:schema>", "does not compile"},
        {"another namespace", "inbuf=XML\ninelement=e\ninns=urn:f\ninschema=ext.xsd\n", good_xsd,
         "declares no element 'e' in namespace 'urn:f'"},
        {"another element", "inbuf=XML\ninelement=f\ninns=urn:e\ninschema=ext.xsd\n", good_xsd, "no element 'f'"},
        {"no namespace given", "inbuf=XML\ninelement=e\ninschema=ext.xsd\n", good_xsd, "inschema needs inns"},
        {"a STRING buffer", "inbuf=STRING\ninelement=e\ninns=urn:e\ninschema=ext.xsd\n", good_xsd,
         "applies to an XML buffer only"},
    };
    for (const SchemaFileCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each row, so the row without an ext.xsd does not find the file of
        // the row before.
        TempDir dir;
        dir.write("t.wsdf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Definition xmlns=\"" CFG_WSDF_NS
                            "\" name=\"T\" wsdlNamespace=\"urn:t\">\n\t<WSBinding id=\"B\">\n"
                            "\t\t<Servicegroup id=\"G\">\n\t\t\t<Service name=\"E\"></Service>\n"
                            "\t\t</Servicegroup>\n\t\t<SOAP>\n\t\t\t<AccessingPoints>\n"
                            "\t\t\t\t<Endpoint address=\"http://127.0.0.1:9/e\" id=\"EP\"></Endpoint>\n"
                            "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n</Definition>\n");
        dir.write("E.mif", std::string("service=E\nvnxservice=E\n") + c.mif);
        if (c.xsd)
            dir.write("ext.xsd", c.xsd);
        // The deployment imports the definition and sets up no gateway instance, so the check
        // takes place although no binding is in use.
        std::string d = dir.write("d.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Deployment xmlns=\"")
                                                   + CFG_DEPLOY_NS + "\">\n\t<WSDF>\n\t\t<Import location=\"t.wsdf\">"
                                                   "</Import>\n\t</WSDF>\n</Deployment>\n");
        // The parser is called in this process and not through the loader tool, with a request
        // structure that starts out zeroed.
        cfg_request req;
        memset(&req, 0, sizeof req);
        // Problems are reported on stderr. The capture surrounds the parser call alone and is
        // ended before any check runs, so no branch below can leave it open.
        testing::internal::CaptureStderr();
        int rc = cfg_parse_deployment(&req, d.c_str(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        // Released before the branches, so accepted and refused files both pass here.
        cfg_request_free(&req);
        if (!c.problem) {
            EXPECT_EQ(rc, 0) << err;
            continue;
        }
        EXPECT_EQ(rc, -1);
        // The place reported is the metadata file that names the schema, with a line number, also
        // when the fault lies in ext.xsd itself.
        EXPECT_THAT(err, HasSubstr(dir.path() + "/E.mif, line "));
        EXPECT_THAT(err, HasSubstr(c.problem));
    }
}

} // namespace
