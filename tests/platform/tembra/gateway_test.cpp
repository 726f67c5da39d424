// The gateway's view of a configuration: a configuration loaded by the real
// loader is attached as the gateway attaches it, and its instance fields,
// endpoints, operations, buffer definitions and parameter cursors are read
// back as the deployment gives them.
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

#include "tembra.h"
#include "tool_runner.h"
#include "ulog_reader.h"

namespace {

using testing::HasSubstr;
using vesk::test::TempDir;
using vesk::test::UlogCapture;

// Loads DEPLOYMENT with the loader into DIR/config.dev and points this
// process's VESKCONFIG at it.
void load(const TempDir &dir, const std::string &deployment)
{
    // Both sides must meet at this one path: the tool writes its configuration here, and the
    // attach made later in this process finds the same file through VESKCONFIG.
    std::string config = dir.path() + "/config.dev";
    auto r = vesk::test::run_tool(GORSEN_PATH, {"-y", deployment},
                                  {{"VESKCONFIG", config}, {"VESKOFFSET", vesk::test::kUnset}}, dir.path());
    // A failed assertion in a helper returns from the helper only. Called from SetUp it keeps the
    // test body from running; called from a test body it leaves that body going, with VESKCONFIG
    // still at its former value.
    ASSERT_EQ(r.status, 0) << r.err;
    // The environment is changed only once the tool has succeeded. The attach takes the
    // configuration path from this variable, and VESKOFFSET is cleared so that this process sees
    // the same settings as the tool run did.
    setenv("VESKCONFIG", config.c_str(), 1);
    unsetenv("VESKOFFSET");
}

// Attaches for an instance and holds a handle for the test.
class Attached {
public:
    // A handle is acquired only when the attach returned 0; otherwise h_ stays null. Tests must
    // check rc() before they use h(), as the constructor itself reports nothing to the test
    // framework.
    explicit Attached(const char *id) : rc_(cfg_attach(id, 3, 16)), h_(rc_ == 0 ? cfg_acquire() : nullptr) {}
    ~Attached()
    {
        // The handle goes first and the attachment second, the reverse of the constructor. This
        // also runs after a refused attach, so cfg_release then gets a null handle and cfg_detach
        // is called with nothing attached by this object.
        cfg_release(h_);
        cfg_detach();
    }
    int rc() const { return rc_; }
    cfg_handle *h() const { return h_; }

private:
    // Must stay declared before h_: members are initialised in declaration order, whatever the
    // initialiser list says, and the initialiser of h_ reads rc_.
    int rc_;
    cfg_handle *h_;
};

// Every test gets a fresh fixture object, so each one loads the demo deployment again into its own
// directory. The log capture is constructed before the load and destroyed after the directory.
class DemoTest : public ::testing::Test {
protected:
    UlogCapture ulog;
    TempDir dir;
    void SetUp() override
    {
        // The metadata search depends on this variable, so a value inherited from the environment
        // or left by another test could supply different buffer definitions. It has to be cleared
        // before the load and the attach.
        unsetenv("VESKMETADIR");
        load(dir, std::string(DEMO_CONFIG_DIR) + "/deployment.xml");
    }
};

TEST_F(DemoTest, InstanceFieldsAreTheDeployments)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    const cfg_instance *i = cfg_get_instance(a.h());
    // Fatal here because the checks below read through the pointer; those are EXPECTs, so a single
    // run reports every field that differs.
    ASSERT_NE(i, nullptr);
    EXPECT_STREQ(i->id, "demo");
    EXPECT_EQ(i->workers, 8);
    EXPECT_EQ(i->net_timeout, 60);
    EXPECT_EQ(i->backlog, 0);
    EXPECT_EQ(i->transport_mode, 1);
    EXPECT_EQ(i->max_content_length, CFG_DEFAULT_MAX_CONTENT);
    EXPECT_EQ(i->flags, 0u);
    EXPECT_EQ(i->inbound_count, 2);
    EXPECT_EQ(i->callback_count, 0);
    EXPECT_EQ(i->wsa_count, 0);
    // Unset text comes in two forms that readers of the record must tell apart: the tlog fields
    // are empty strings, while the proxy list and the REST and WSAT endpoints are null pointers.
    EXPECT_STREQ(i->tlog_name, "");
    EXPECT_STREQ(i->tlog_device, "");
    EXPECT_EQ(i->proxy_list, nullptr);
    EXPECT_EQ(i->http_rest_endpoint, nullptr);
    EXPECT_EQ(i->wsat_endpoint, nullptr);
    // The outbound names form a linked list. Checking the first name and then a null next proves
    // that RUPPER is the only one, and that the inbound services TOUPPER, ECHO and so on are not
    // mixed in.
    const cfg_service_name *outbound = cfg_get_services(a.h());
    ASSERT_NE(outbound, nullptr);
    EXPECT_STREQ(outbound->name, "RUPPER");
    EXPECT_EQ(outbound->next, nullptr);
    EXPECT_EQ(cfg_get_http_services(a.h()), nullptr);
    EXPECT_EQ(cfg_first_callback_endpoint(a.h()), nullptr);
    EXPECT_STREQ(cfg_first_inbound_definition_name(a.h()), "Demo");
}

TEST_F(DemoTest, InboundEndpointsAreSplitFromTheirAddresses)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    struct {
        const char *url, *path, *binding;
    } expected[] = {
        {"http://127.0.0.1:18700/demo", "/demo", "DocLiteral"},
        {"http://127.0.0.1:18700/demo-rpc", "/demo-rpc", "RpcEncoded"},
    };
    const cfg_endpoint *e = cfg_first_inbound_endpoint(a.h());
    for (const auto &x : expected) {
        SCOPED_TRACE(x.url);
        // If the list is shorter than the table this stops the test before the null pointer is
        // read.
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->endpoint, x.url);
        EXPECT_EQ(e->kind, 1);
        EXPECT_EQ(e->type, CFG_EPT_SERVICE);
        EXPECT_STREQ(e->host, "127.0.0.1");
        EXPECT_EQ(e->port, 18700);
        EXPECT_STREQ(e->path, x.path);
        EXPECT_EQ(e->tls, 0);
        ASSERT_NE(e->binding, nullptr);
        EXPECT_STREQ(e->binding->id, x.binding);
        e = e->next;
    }
    // After two rows the list has to be used up, so an additional endpoint fails here although the
    // loop would not have noticed it.
    EXPECT_EQ(e, nullptr);
}

// One selection and what it should yield. Rows with an rc other than 0 are done after the return
// code and the empty selection are checked, so their remaining columns are only fillers.
struct OpCase {
    const char *what;
    int endpoint;           // 0 doc/literal, 1 rpc/encoded, -1 none
    const char *name;
    int rc;
    const char *service;
    int style, use;
    const char *request, *reply;  // buffer types, nullptr: none
    int request_schema;
    bool fault;
};

TEST_F(DemoTest, OperationsResolveByEndpointAndName)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    // The indexes rely on list order: 0 is the document/literal endpoint and 1 the rpc/encoded
    // one. The second entry is filled in after the assertion because it is read through the first.
    const cfg_endpoint *eps[2] = {cfg_first_inbound_endpoint(a.h()), nullptr};
    ASSERT_NE(eps[0], nullptr);
    eps[1] = eps[0]->next;
    // The schema codes are looked up by name so that the table does not depend on their numbers.
    // Text buffers are expected to map to string, and the binary ones, CARRAY and X_OCTET, to
    // base64Binary.
    const int string_row = cfg_schema_type_code("string"), b64 = cfg_schema_type_code("base64Binary");
    // In the style and use columns the pair 2, 2 stands for document/literal and 1, 1 for
    // rpc/encoded. TOUPPER exists in both bindings, so its rows show that the endpoint decides
    // which one is chosen, and that a null endpoint gives the 2, 2 variant.
    const OpCase cases[] = {
        {"TOUPPER on the document endpoint", 0, "TOUPPER", 0, "TOUPPER", 2, 2, "STRING", "STRING", string_row, false},
        {"TOUPPER on the rpc endpoint", 1, "TOUPPER", 0, "TOUPPER", 1, 1, "STRING", "STRING", string_row, false},
        {"TOUPPER without an endpoint: the first binding", -1, "TOUPPER", 0, "TOUPPER", 2, 2, "STRING", "STRING",
         string_row, false},
        {"ECHO with CARRAY", 0, "ECHO_CARRAY", 0, "ECHO", 2, 2, "CARRAY", "CARRAY", b64, false},
        {"ECHO with X_OCTET", 0, "ECHO_X_OCTET", 0, "ECHO", 2, 2, "X_OCTET", "X_OCTET", b64, false},
        {"ECHO with XML", 0, "ECHO_XML", 0, "ECHO", 2, 2, "XML", "XML", string_row, false},
        {"ECHO with MBSTRING", 0, "ECHO_MBSTRING", 0, "ECHO", 2, 2, "MBSTRING", "MBSTRING", string_row, false},
        {"ECHO with STRING", 0, "ECHO_STRING", 0, "ECHO", 2, 2, "STRING", "STRING", string_row, false},
        {"FAIL has a fault buffer", 0, "FAIL", 0, "FAIL", 2, 2, "STRING", "STRING", string_row, true},
        {"SLOW", 0, "SLOW", 0, "SLOW", 2, 2, "STRING", "STRING", string_row, false},
        {"an operation of the other binding", 1, "ECHO_STRING", -1, nullptr, 0, 0, nullptr, nullptr, 0, false},
        {"an unknown operation", -1, "NOSUCH", -1, nullptr, 0, 0, nullptr, nullptr, 0, false},
    };
    for (const OpCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row takes a new handle because the current operation is kept per handle. On a
        // shared one, a failing row would still see the operation of the row before it, and the
        // check for a null operation would not hold.
        cfg_handle *h = cfg_acquire();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(cfg_select_operation(h, c.endpoint < 0 ? nullptr : eps[c.endpoint], c.name), c.rc);
        const cfg_operation *op = cfg_current_operation(h);
        if (c.rc != 0) {
            EXPECT_EQ(op, nullptr);
            // The early exit has to give the handle back as well, since a handle that is still
            // held keeps the configuration root alive after the detach.
            cfg_release(h);
            continue;
        }
        ASSERT_NE(op, nullptr);
        EXPECT_STREQ(op->name, c.name);
        EXPECT_EQ(op->direction, 1);
        EXPECT_STREQ(op->service, c.service);
        EXPECT_EQ(op->style, c.style);
        EXPECT_EQ(op->binding->use, c.use);
        EXPECT_EQ(op->pattern, 1);
        EXPECT_STREQ(cfg_current_definition_name(h), "Demo");
        const cfg_buffer_def *req = cfg_get_buffer(h, CFG_BUF_REQUEST);
        const cfg_buffer_def *rep = cfg_get_buffer(h, CFG_BUF_REPLY);
        ASSERT_NE(req, nullptr);
        ASSERT_NE(rep, nullptr);
        EXPECT_STREQ(req->type, c.request);
        // Name and code are two views of the same type, so the code is compared with a lookup of
        // the expected name: for the ECHO_XML row, with whatever cfg_buffer_type_code("XML")
        // returns.
        EXPECT_EQ(req->code, cfg_buffer_type_code(c.request));
        EXPECT_STREQ(rep->type, c.reply);
        EXPECT_EQ(req->schema_type, c.request_schema);
        EXPECT_EQ(req->use, c.use);
        EXPECT_EQ(req->mapping, CFG_MAP_INTERNAL);
        EXPECT_STREQ(req->element, "inbuf");
        EXPECT_STREQ(rep->element, "outbuf");
        EXPECT_EQ(req->custom_type, nullptr);
        // Compares presence only: the pointer test gives true or false, and FAIL is the only row
        // that expects a fault buffer.
        EXPECT_EQ(cfg_get_buffer(h, CFG_BUF_FAULT) != nullptr, c.fault);
        cfg_release(h);
    }
}

TEST_F(DemoTest, AFailedSelectionKeepsTheCurrentOperation)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "SLOW"), 0);
    // Selection replaces the current operation only on success. A caller must therefore go by the
    // return code, because a non-null current operation after a failed call is the earlier one,
    // here SLOW.
    EXPECT_EQ(cfg_select_operation(a.h(), nullptr, "NOSUCH"), -1);
    ASSERT_NE(cfg_current_operation(a.h()), nullptr);
    EXPECT_STREQ(cfg_current_operation(a.h())->name, "SLOW");
}

TEST_F(DemoTest, HandlesOutliveADetach)
{
    // The calls are made directly and not through Attached, whose destructor would release the
    // handle before detaching; this test needs the opposite order.
    ASSERT_EQ(cfg_attach("demo", 3, 16), 0);
    cfg_handle *h = cfg_acquire();
    ASSERT_NE(h, nullptr);
    cfg_detach();
    // Detaching takes the configuration away from new callers at once, while the handle acquired
    // earlier goes on working.
    EXPECT_EQ(cfg_acquire(), nullptr);
    // The old root stays until its last handle goes.
    EXPECT_STREQ(cfg_get_instance(h)->id, "demo");
    // The held handle is good for more than reading fields: it can still search the old root and
    // change its own current operation.
    EXPECT_EQ(cfg_select_operation(h, nullptr, "TOUPPER"), 0);
    cfg_release(h);
    // With the last handle of the old root released, the process can attach again and hand out
    // handles as before.
    ASSERT_EQ(cfg_attach("demo", 3, 16), 0);
    h = cfg_acquire();
    EXPECT_NE(h, nullptr);
    cfg_release(h);
    cfg_detach();
}

TEST_F(DemoTest, AttachFailsClearly)
{
    // The configuration file is valid here and only the instance is unknown, which has its own log
    // message, 3404. A missing file gives 3403 further down, so the two causes can be told apart.
    EXPECT_EQ(cfg_attach("nosuch", 3, 16), -1);
    EXPECT_EQ(ulog.count("VESKTOOL_CAT", 3404), 1);
    EXPECT_EQ(cfg_acquire(), nullptr);

    // SetUp has set the variable, so getenv does not return null. The text is copied because the
    // setenv below may invalidate the pointer that getenv returned.
    std::string saved = getenv("VESKCONFIG");
    setenv("VESKCONFIG", (dir.path() + "/missing.dev").c_str(), 1);
    EXPECT_EQ(cfg_attach("demo", 3, 16), -1);
    EXPECT_EQ(ulog.count("VESKTOOL_CAT", 3403), 1);
    unsetenv("VESKCONFIG");
    // With no configuration named at all the attach fails too; there is no built-in path that it
    // falls back to.
    EXPECT_EQ(cfg_attach("demo", 3, 16), -1);
    setenv("VESKCONFIG", saved.c_str(), 1);
}

TEST_F(DemoTest, LaterFeaturesSayTheyAreNotThereYet)
{
    Attached a("demo");
    ASSERT_EQ(a.rc(), 0);
    EXPECT_EQ(cfg_stage_reload("demo", 16, nullptr), -1);
    // At least one message, not exactly one, so the test does not fix how often the refusal is
    // logged.
    EXPECT_GE(ulog.count("VESKTOOL_CAT", 3406), 1);
    // Without a SAML key file there is no store, and the log says why.
    unsetenv("DROSK_SAML_FILENAME");
    EXPECT_EQ(cfg_saml_open_store(nullptr), nullptr);
    // A lookup in a null store returns null, so a caller whose store did not open gets the same
    // answer as for an issuer that is not found.
    EXPECT_EQ(cfg_saml_find_issuer(nullptr, nullptr, "idp", 0), nullptr);
}

// The cookie of the active name is found among the client's own, and a
// cookie is written back with its attributes; a negative maximum age makes
// a session cookie (a Max-Age of -1 would make a client drop it at once).
TEST(Cookies, TheGatewaysCookieIsReadFromTheHeaderAndWrittenWithItsAttributes)
{
    // The active name is set without a cookie or handle as argument, and parsing takes only the
    // header, so the name must be in place before the first cfg_cookie_parse call.
    cfg_cookie_set_name(cfg_cookie_name_appkey());
    // parsed and kind are independent answers. For VNXSESSION=s1 parsing gives -1, since that is
    // not the active name, yet the header is classed as kind 2. The name must match in full, so
    // VNXAPPKEYX is not accepted, and the quotes around a value are removed: "q+/=" yields the
    // four characters q+/=.
    struct Case {
        const char *header;
        int parsed;
        const char *value;
        int kind;
    } cases[] = {
        {"VNXAPPKEY=abc", 0, "abc", 1},
        {"theme=dark; VNXAPPKEY=\"q+/=\"; lang=en", 0, "q+/=", 1},
        {"VNXAPPKEYX=abc", -1, nullptr, 0},
        {"theme=dark", -1, nullptr, 0},
        {"VNXSESSION=s1", -1, nullptr, 2},
        {"VNXAM_node=s1", -1, nullptr, 3},
        {"", -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        cfg_cookie *k = cfg_cookie_new();
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(cfg_cookie_parse(k, c.header), c.parsed);
        // The check runs on the cookie just parsed and has to repeat the result of the parse, so a
        // cookie that was never filled does not pass.
        EXPECT_EQ(cfg_cookie_check(k, 1), c.parsed);
        if (c.value) {
            EXPECT_STREQ(k->name, "VNXAPPKEY");
            // The value is compared through its stated length, not up to a terminator, which tests
            // value_length as well.
            EXPECT_EQ(std::string(k->value, (size_t)k->value_length), c.value);
        }
        EXPECT_EQ(cfg_cookie_kind(c.header), c.kind);
        cfg_cookie_free(k);
    }
    // The expected text also fixes the order of the parts: name and value, path, maximum age,
    // HttpOnly, Secure. The path appears although no path attribute is added.
    struct Format {
        long max_age;
        bool secure;
        const char *text;
    } formats[] = {
        {600, false, "VNXAPPKEY=tok; Path=/; Max-Age=600; HttpOnly"},
        {-1, true, "VNXAPPKEY=tok; Path=/; HttpOnly; Secure"},
    };
    for (const Format &f : formats) {
        cfg_cookie *k = cfg_cookie_new();
        // This cookie is built by hand instead of parsed. Name and value are given as heap copies,
        // which the test does not free itself, and value_length has to be set to match the three
        // characters of tok.
        k->name = strdup(cfg_cookie_get_name());
        k->value = strdup("tok");
        k->value_length = 3;
        cfg_cookie_add_attr(k, cfg_cookie_attr_new(CFG_COOKIE_MAX_AGE, f.max_age, 9));
        cfg_cookie_add_attr(k, cfg_cookie_attr_new(CFG_COOKIE_HTTP_ONLY, 0, 1));
        if (f.secure)
            cfg_cookie_add_attr(k, cfg_cookie_attr_new(CFG_COOKIE_SECURE, 0, 1));
        char *text = nullptr;
        // The return value is the length without the terminator. The first row comes to 13 for
        // VNXAPPKEY=tok, 8 for the path, 13 for the maximum age and 10 for HttpOnly, 44 in all;
        // the second comes to 39.
        EXPECT_EQ(cfg_cookie_format(k, &text), (int)strlen(f.text));
        EXPECT_STREQ(text, f.text);
        // The formatted text belongs to the caller and is released with free. Starting it at null
        // keeps this call harmless if formatting left it unset.
        free(text);
        cfg_cookie_free(k);
    }
    // A kind of 7 gives null instead of an attribute, and freeing a null cookie is allowed, as it
    // is with free.
    EXPECT_EQ(cfg_cookie_attr_new(7, 0, 1), nullptr);
    cfg_cookie_free(nullptr);
}

// ---------------------------------------------------------------------
// Fixtures of our own
// ---------------------------------------------------------------------

const char *const kWsdf =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Definition xmlns=\"" CFG_WSDF_NS "\" name=\"D\" wsdlNamespace=\"urn:d\">\n"
    "\t<WSBinding id=\"In\">\n\t\t<Servicegroup id=\"G\">\n"
    "\t\t\t<Service name=\"Nested\" varnexRef=\"NESTED\">\n"
    "\t\t\t\t<Property name=\"messagePattern\" value=\"oneway\"/>\n"
    "\t\t\t\t<Property name=\"xsiTypeCheck\" value=\"true\"/>\n"
    "\t\t\t</Service>\n"
    "\t\t</Servicegroup>\n"
    "\t\t<SOAP version=\"1.2\" style=\"document\" use=\"literal\">\n\t\t\t<AccessingPoints>\n"
    "\t\t\t\t<Endpoint address=\"https://gw.example:8443/in\" id=\"InEp\" tlsversion=\"TLSv1.2\"></Endpoint>\n"
    "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n"
    "\t<WSBinding id=\"Out\">\n\t\t<Servicegroup id=\"G2\">\n"
    "\t\t\t<Service name=\"Quote\" varnexRef=\"QUOTE\">\n\t\t\t</Service>\n"
    "\t\t</Servicegroup>\n"
    "\t\t<SOAP version=\"1.1\" style=\"rpc\" use=\"encoded\">\n\t\t\t<AccessingPoints>\n"
    "\t\t\t\t<Endpoint address=\"https://quotes.example/q\" id=\"QuoteEp\" tlsversion=\"TLSv1.0\">"
    "<Realm>basicmap</Realm></Endpoint>\n"
    "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n"
    "</Definition>\n";

std::string fixture_deployment(const std::string &props, const std::string &system = "")
{
    // The references here must agree with kWsdf: D:In and D:Out are its definition name with the
    // binding ids, and InEp and QuoteEp are its endpoint ids. props goes inside the instance's
    // Properties and system after WSGateway; both are inserted as they are, so they must be
    // well-formed elements.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Deployment xmlns=\"" CFG_DEPLOY_NS "\">\n"
                       "\t<WSDF>\n\t\t<Import location=\"d.wsdf\"></Import>\n\t</WSDF>\n"
                       "\t<WSGateway>\n\t\t<GWInstance id=\"gw\">\n"
                       "\t\t\t<Inbound>\n\t\t\t\t<Binding ref=\"D:In\">\n"
                       "\t\t\t\t\t<Endpoint use=\"InEp\"></Endpoint>\n\t\t\t\t</Binding>\n"
                       "\t\t\t\t<HTTP>\n\t\t\t\t\t<Network http=\"127.0.0.1:19100\"/>\n"
                       "\t\t\t\t\t<Service name=\"orders\" content-type=\"JSON\">\n"
                       "\t\t\t\t\t\t<Method name=\"GET\" reposservice=\"R\" service=\"ORDERS\" inputbuffer=\"QBL32\""
                       " jsonTopLevelArray=\"true\" enableRplyBuffer=\"false\"/>\n"
                       "\t\t\t\t\t</Service>\n\t\t\t\t</HTTP>\n\t\t\t</Inbound>\n"
                       "\t\t\t<Outbound>\n\t\t\t\t<Binding ref=\"D:Out\">\n"
                       "\t\t\t\t\t<WSAddressing>\n\t\t\t\t\t\t<Endpoint address=\"http://127.0.0.1:19101/cb\"/>\n"
                       "\t\t\t\t\t</WSAddressing>\n"
                       "\t\t\t\t\t<Endpoint use=\"QuoteEp\"></Endpoint>\n\t\t\t\t</Binding>\n"
                       "\t\t\t\t<HTTP>\n\t\t\t\t\t<Service name=\"weather\" method=\"PUT\" content-type=\"XML\""
                       " outputbuffer=\"QBL32\" address=\"https://weather.example/api\"/>\n"
                       "\t\t\t\t</HTTP>\n\t\t\t</Outbound>\n"
                       "\t\t\t<Properties>\n") +
           props + "\t\t\t</Properties>\n\t\t</GWInstance>\n\t</WSGateway>\n" + system + "</Deployment>\n";
}

// Nested parameters: a top level of three, the second with two children,
// one of which has children of its own; a header parameter; and
// parameters by access.
const char *const kNestedMif =
    "service=NESTED\nvnxservice=NESTED\ninbuf=QBL32\noutbuf=QBL32\nerrbuf=STRING\n"
    "inmapping=external\ninelement=order\ninns=urn:orders\n"
    "param=id\naccess=inout\ntype=long\nrequiredcount=1\n\n"
    "param=lines\naccess=in\ntype=qbl32\nisarray=Y\ncount=10\n(\n"
    "    param=sku\n    access=in\n    type=string\n    size=20\n\n"
    "    param=detail\n    access=in\n    type=qbl32\n    (\n        param=note\n        type=string\n    )\n"
    ")\n\n"
    "param=total\naccess=out\ntype=double\nnillable=Y\n\n"
    "param=token\naccess=in\ntype=string\nheader=Y\n\n"
    "param=reason\naccess=err\ntype=string\n";

class FixtureTest : public ::testing::Test {
protected:
    UlogCapture ulog;
    TempDir dir;
    // Nothing is loaded here, unlike in DemoTest, because each test chooses its own properties,
    // metadata or policies and then loads for itself.
    void SetUp() override { unsetenv("VESKMETADIR"); }
    void load_with(const std::string &props, const std::string &system = "")
    {
        // Both files have to exist before the tool runs, because the deployment imports d.wsdf by
        // a relative name and its service uses NESTED.mif. A repeated call overwrites them, so a
        // test can load several times in one directory.
        dir.write("d.wsdf", kWsdf);
        dir.write("NESTED.mif", kNestedMif);
        load(dir, dir.write("d.xml", fixture_deployment(props, system)));
    }
};

// The values expected from one set of properties. An unset encoding is an empty string, while an
// unset proxy list is null.
struct PropCase {
    const char *what;
    const char *props;
    int workers;
    int64_t max_content;
    uint32_t flags;
    const char *encoding;
    const char *proxy;
    int backlog, timeout;
};

TEST_F(FixtureTest, PropertiesBecomeTypedFieldsWithTheirDefaults)
{
    // Zero is treated differently by property: a thread_pool_size of 0 is passed on as 0, whereas
    // a max_content_length of 0 turns into the default limit. In the last row TRUE and true both
    // set their flag and false sets none, so exactly two bits are expected.
    const PropCase cases[] = {
        {"nothing set", "", CFG_DEFAULT_WORKERS, CFG_DEFAULT_MAX_CONTENT, 0, "", nullptr, 0, 0},
        {"an explicit worker count of 0 reaches the gateway",
         "\t\t\t\t<Property name=\"thread_pool_size\" value=\"0\"/>\n", 0, CFG_DEFAULT_MAX_CONTENT, 0, "", nullptr, 0, 0},
        {"a content limit of 0 is no limit of its own",
         "\t\t\t\t<Property name=\"max_content_length\" value=\"0\"/>\n", CFG_DEFAULT_WORKERS, CFG_DEFAULT_MAX_CONTENT,
         0, "", nullptr, 0, 0},
        {"every typed property",
         "\t\t\t\t<Property name=\"thread_pool_size\" value=\"12\"/>\n"
         "\t\t\t\t<Property name=\"max_content_length\" value=\"5000\"/>\n"
         "\t\t\t\t<Property name=\"timeout\" value=\"45\"/>\n"
         "\t\t\t\t<Property name=\"max_backlog\" value=\"64\"/>\n"
         "\t\t\t\t<Property name=\"internalEncoding\" value=\"ISO-8859-1\"/>\n"
         "\t\t\t\t<Property name=\"socksAddrList\" value=\"127.0.0.1:1080\"/>\n"
         "\t\t\t\t<Property name=\"enableSOAPValidation\" value=\"TRUE\"/>\n"
         "\t\t\t\t<Property name=\"enableMultiEncoding\" value=\"true\"/>\n"
         "\t\t\t\t<Property name=\"enableHTTPHeaders\" value=\"false\"/>\n",
         12, 5000, CFG_IF_SOAP_VALIDATION | CFG_IF_MULTI_ENCODING, "ISO-8859-1", "127.0.0.1:1080", 64, 45},
    };
    for (const PropCase &c : cases) {
        SCOPED_TRACE(c.what);
        load_with(c.props);
        // Declared inside the loop so that the handle is released and the instance detached at the
        // end of each round, before the next load replaces the configuration.
        Attached a("gw");
        ASSERT_EQ(a.rc(), 0);
        const cfg_instance *i = cfg_get_instance(a.h());
        EXPECT_EQ(i->workers, c.workers);
        EXPECT_EQ(i->max_content_length, c.max_content);
        EXPECT_EQ(i->flags, c.flags);
        EXPECT_STREQ(i->encoding, c.encoding);
        if (c.proxy) {
            EXPECT_STREQ(i->proxy_list, c.proxy);
        } else {
            EXPECT_EQ(i->proxy_list, nullptr);
        }
        EXPECT_EQ(i->backlog, c.backlog);
        EXPECT_EQ(i->net_timeout, c.timeout);
    }
}

TEST_F(FixtureTest, OutboundServicesCallbacksAndHttpServices)
{
    load_with("");
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    cfg_handle *h = a.h();
    const cfg_instance *i = cfg_get_instance(h);
    // The Network element gives only an http address, so the https counterpart has to stay null
    // and not be derived from it.
    EXPECT_STREQ(i->http_rest_endpoint, "127.0.0.1:19100");
    EXPECT_EQ(i->https_rest_endpoint, nullptr);
    // The single address under WSAddressing counts twice: as a binding that uses WS-Addressing and
    // as a callback endpoint.
    EXPECT_EQ(i->wsa_count, 1);
    EXPECT_EQ(i->callback_count, 1);

    const cfg_service_name *s = cfg_get_services(h);
    ASSERT_NE(s, nullptr);
    // The list carries the varnexRef value QUOTE, not the operation name Quote, and NESTED is
    // absent because its binding is inbound.
    EXPECT_STREQ(s->name, "QUOTE");
    EXPECT_EQ(s->next, nullptr);

    const cfg_endpoint *cb = cfg_first_callback_endpoint(h);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->type, CFG_EPT_CALLBACK);
    EXPECT_STREQ(cb->path, "/cb");
    EXPECT_EQ(cb->port, 19101);
    EXPECT_STREQ(cb->binding->id, "Out");
    // The links run both ways: the endpoint points to its binding, and the binding's own list
    // starts with that same record, not with a copy.
    EXPECT_EQ(cb->binding->wsa_endpoints, cb);

    const cfg_endpoint *in = cfg_first_inbound_endpoint(h);
    ASSERT_NE(in, nullptr);
    // TLS follows from the https scheme and the minimum version from the tlsversion attribute; the
    // port is the one written in the address.
    EXPECT_EQ(in->tls, 1);
    EXPECT_EQ(in->security, CFG_TLS_1_2);
    EXPECT_EQ(in->port, 8443);

    // The outbound SOAP service, by its platform service name.
    EXPECT_EQ(cfg_select_outbound_service(h, "Quote"), -1) << "the operation name is no platform service";
    // Selecting an outbound service sets the same current operation that cfg_select_operation
    // sets, so the calls below see Quote until another selection succeeds.
    ASSERT_EQ(cfg_select_outbound_service(h, "QUOTE"), 0);
    const cfg_operation *op = cfg_current_operation(h);
    EXPECT_EQ(op->direction, 2);
    EXPECT_EQ(op->style, 1);
    EXPECT_EQ(op->wsa_use, 1);
    EXPECT_EQ(op->binding->soap_version, 1);
    const cfg_endpoint *target = cfg_current_outbound(h, 0);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target->endpoint, "https://quotes.example/q");
    EXPECT_EQ(target->security, CFG_TLS_1_0);
    EXPECT_STREQ(target->credmap_text, "basicmap");
    EXPECT_EQ(target->type, CFG_EPT_OUTBOUND);
    // An inbound operation has no outbound target; outbound ones are not
    // found by the inbound selection.
    EXPECT_EQ(cfg_select_operation(h, nullptr, "Quote"), -1);
    ASSERT_EQ(cfg_select_operation(h, nullptr, "Nested"), 0);
    // The target follows the current operation. Once Nested is selected, the outbound endpoint
    // that this call returned above for QUOTE is no longer given.
    EXPECT_EQ(cfg_current_outbound(h, 0), nullptr);
    // The oneway property gives pattern 2, where the demo operations have 1. xsiTypeCheck is
    // written on the service but is read back from the binding.
    EXPECT_EQ(cfg_current_operation(h)->pattern, 2);
    EXPECT_EQ(cfg_current_operation(h)->binding->xsi_type_check, 1);

    // A kind of 0 marks names that must not be found. QUOTE is among them because it is a SOAP
    // service, and those are kept in a different list.
    struct {
        const char *name;
        int kind;
    } lookups[] = {{"orders", CFG_HTTP_INBOUND}, {"weather", CFG_HTTP_OUTBOUND}, {"QUOTE", 0}, {"nosuch", 0}};
    for (const auto &l : lookups) {
        SCOPED_TRACE(l.name);
        cfg_http_service *hs = cfg_find_http_service(cfg_get_http_services(h), l.name);
        if (!l.kind) {
            EXPECT_EQ(hs, nullptr);
            continue;
        }
        ASSERT_NE(hs, nullptr);
        EXPECT_EQ(hs->kind, l.kind);
    }
    // The loop above has already stopped the test if orders or weather was not found, so the
    // results are used here without another null check.
    cfg_http_service *orders = cfg_find_http_service(cfg_get_http_services(h), "orders");
    EXPECT_STREQ(orders->methods[0].method, "GET");
    EXPECT_STREQ(orders->methods[0].service, "ORDERS");
    EXPECT_EQ(orders->methods[0].json_top_level_array, 1);
    EXPECT_STREQ(orders->format, "JSON");
    cfg_http_service *weather = cfg_find_http_service(cfg_get_http_services(h), "weather");
    EXPECT_EQ(weather->method_code, CFG_HTTP_PUT);
    EXPECT_STREQ(weather->buffer_type, "QBL32");
    ASSERT_NE(weather->endpoint, nullptr);
    EXPECT_STREQ(weather->endpoint->host, "weather.example");
    // The address names no port, so 443 comes from the https scheme; what follows the host becomes
    // the path.
    EXPECT_EQ(weather->endpoint->port, 443);
    EXPECT_STREQ(weather->endpoint->path, "/api");
}

TEST_F(FixtureTest, CertificateSettings)
{
    load_with("", "\t<System>\n\t\t<Certificate>\n\t\t\t<PrivateKey>/k.pem</PrivateKey>\n"
                  "\t\t\t<CertPath>/certs</CertPath>\n\t\t\t<VerifyClient>TRUE</VerifyClient>\n"
                  "\t\t</Certificate>\n\t</System>\n");
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    // The settings are read by index. Here 0 is the private key, 1 the client verification and 3
    // the certificate path, while 2 and 5 were not given and are null. The verification text TRUE
    // comes back in lower case.
    EXPECT_STREQ(cfg_get_cert_setting(a.h(), 0), "/k.pem");
    EXPECT_STREQ(cfg_get_cert_setting(a.h(), 1), "true");
    EXPECT_EQ(cfg_get_cert_setting(a.h(), 2), nullptr);
    EXPECT_STREQ(cfg_get_cert_setting(a.h(), 3), "/certs");
    EXPECT_EQ(cfg_get_cert_setting(a.h(), 5), nullptr);
    int status = -1;
    setenv("VESK_TEST_CERTDIR", "/from/env", 1);
    // The environment variable wins over the configured path. The status tells the sources apart:
    // 0 when the variable supplied the directory, 17 when it came from the configuration.
    EXPECT_STREQ(cfg_get_cert_dir(nullptr, "VESK_TEST_CERTDIR", a.h(), &status), "/from/env");
    EXPECT_EQ(status, 0);
    unsetenv("VESK_TEST_CERTDIR");
    EXPECT_STREQ(cfg_get_cert_dir(nullptr, "VESK_TEST_CERTDIR", a.h(), &status), "/certs");
    EXPECT_EQ(status, 17);
}

TEST_F(FixtureTest, TheParameterCursorWalksTheNestedLevels)
{
    load_with("");
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    cfg_handle *h = a.h();
    ASSERT_EQ(cfg_select_operation(h, nullptr, "Nested"), 0);
    const cfg_buffer_def *req = cfg_get_buffer(h, CFG_BUF_REQUEST);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->mapping, CFG_MAP_EXTERNAL);
    EXPECT_STREQ(req->element, "order");
    EXPECT_STREQ(req->element_schema.ns, "urn:orders");

    // Turns a cursor with no current parameter into the text (none), so that the end of a level
    // can be compared like a name and a failure shows where the cursor stood.
    auto name = [&](int cursor) {
        const cfg_param *p = cfg_current_param(h, cursor);
        return std::string(p ? p->name : "(none)");
    };
    // Selecting the parameters of a buffer puts both cursors on their first entry: the body cursor
    // on id and the header cursor on token.
    ASSERT_EQ(cfg_select_params(h, CFG_BUF_REQUEST), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "id");
    EXPECT_EQ(cfg_current_param(h, CFG_CURSOR_BODY)->datatype, CFG_DT_LONG);
    // A refused entry does not move the cursor, which is why the next step leads from id to lines.
    EXPECT_EQ(cfg_enter_param(h, CFG_CURSOR_BODY), CFG_NO_PARAM) << "a scalar has no level";
    EXPECT_EQ(cfg_next_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "lines");
    const cfg_param *lines = cfg_current_param(h, CFG_CURSOR_BODY);
    // count=10 sets the upper limit, and with no requiredcount the lower one is 0, so the element
    // may be missing.
    EXPECT_EQ(lines->max_occurs, 10);
    EXPECT_EQ(lines->min_occurs, 0);
    EXPECT_EQ(lines->nested, 1);
    EXPECT_EQ(lines->datatype, CFG_DT_QBL32);
    // The parameter points back to the very definition that cfg_get_buffer returned earlier, so
    // selecting the parameters did not build a second one.
    EXPECT_EQ(lines->definition, req);

    ASSERT_EQ(cfg_enter_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "sku");
    EXPECT_EQ(cfg_current_param(h, CFG_CURSOR_BODY)->max_length, 20);
    EXPECT_EQ(cfg_next_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "detail");
    ASSERT_EQ(cfg_enter_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "note");
    EXPECT_EQ(cfg_next_param(h, CFG_CURSOR_BODY), CFG_NO_PARAM);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "(none)") << "past the last of its level";
    // Leaving also works from past the end of a level: the cursor goes back to the parent that was
    // entered, detail, and not to the last child.
    ASSERT_EQ(cfg_leave_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "detail");
    // Leave and enter again: back to the first of the level.
    ASSERT_EQ(cfg_leave_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "lines");
    ASSERT_EQ(cfg_enter_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "sku");
    ASSERT_EQ(cfg_leave_param(h, CFG_CURSOR_BODY), 0);
    // At the top level the request has only id and lines in the body: token belongs to the header,
    // total is for output and reason is for errors. The cursor therefore runs off the end right
    // after lines.
    EXPECT_EQ(cfg_next_param(h, CFG_CURSOR_BODY), CFG_NO_PARAM) << "total and reason are not request parameters";
    // Above the top level there is one more position, with no current parameter. Leaving reaches
    // it once and then fails with -1; entering from it starts again at the first parameter.
    ASSERT_EQ(cfg_leave_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "(none)") << "at the top";
    EXPECT_EQ(cfg_leave_param(h, CFG_CURSOR_BODY), -1);
    ASSERT_EQ(cfg_enter_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "id");

    // Asking for a definition in the middle of a walk keeps the cursor.
    ASSERT_EQ(cfg_next_param(h, CFG_CURSOR_BODY), 0);
    ASSERT_EQ(cfg_enter_param(h, CFG_CURSOR_BODY), 0);
    // Only cfg_select_params moves the cursors; fetching the reply definition while the walk is
    // inside lines does not.
    ASSERT_NE(cfg_get_buffer(h, CFG_BUF_REPLY), nullptr);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "sku");
    ASSERT_EQ(cfg_leave_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "lines");

    // The header parameters have a cursor of their own.
    EXPECT_EQ(name(CFG_CURSOR_HEADER), "token");
    EXPECT_EQ(cfg_next_param(h, CFG_CURSOR_HEADER), CFG_NO_PARAM);

    // The reply has its own selection by access: id is inout and appears again, lines is input
    // only and is skipped, so total comes second. The header is empty because token is an input
    // parameter.
    ASSERT_EQ(cfg_select_params(h, CFG_BUF_REPLY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "id");
    EXPECT_EQ(cfg_next_param(h, CFG_CURSOR_BODY), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "total");
    EXPECT_EQ(cfg_current_param(h, CFG_CURSOR_BODY)->flags & CFG_PF_NILLABLE, CFG_PF_NILLABLE);
    EXPECT_EQ(name(CFG_CURSOR_HEADER), "(none)");

    ASSERT_EQ(cfg_select_params(h, CFG_BUF_FAULT), 0);
    EXPECT_EQ(name(CFG_CURSOR_BODY), "reason");
}

TEST_F(FixtureTest, AnEmptyLevelIsReportedOnEntry)
{
    load_with("");
    // Written after the load and before the attach. The attach reads this file itself, so the
    // operation gets this definition, which has an input buffer but no parameters and no output
    // buffer.
    dir.write("NESTED.mif", "service=NESTED\nvnxservice=NESTED\ninbuf=QBL32\ninmapping=external\n");
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "Nested"), 0);
    ASSERT_NE(cfg_get_buffer(a.h(), CFG_BUF_REQUEST), nullptr);
    // No cfg_select_params call comes first, and entry still answers that there is nothing to
    // enter.
    EXPECT_EQ(cfg_enter_param(a.h(), CFG_CURSOR_BODY), CFG_NO_PARAM);
    EXPECT_EQ(cfg_get_buffer(a.h(), CFG_BUF_REPLY), nullptr);
    // A buffer that is not defined is an error for the selection, -1, and is thereby distinct from
    // a defined buffer that has no parameters.
    EXPECT_EQ(cfg_select_params(a.h(), CFG_BUF_REPLY), -1);
}

TEST_F(FixtureTest, MetadataIsFoundInTheMetadataDirectories)
{
    load_with("");
    TempDir meta;
    // This copy declares a STRING input buffer where the one beside the deployment declares QBL32,
    // so the type read back shows which file was used.
    meta.write("NESTED.mif", "service=NESTED\nvnxservice=NESTED\ninbuf=STRING\n");
    // The variable holds a colon-separated list. The first directory does not exist and has to be
    // passed over without ending the search.
    setenv("VESKMETADIR", ("/nonexistent:" + meta.path()).c_str(), 1);
    {
        // The inner block detaches this instance before the variable changes, so the next attach
        // reads the metadata again.
        Attached a("gw");
        ASSERT_EQ(a.rc(), 0);
        ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "Nested"), 0);
        EXPECT_STREQ(cfg_get_buffer(a.h(), CFG_BUF_REQUEST)->type, "STRING");
    }
    // No file at all: the operation stays, without buffer definitions.
    setenv("VESKMETADIR", "/nonexistent", 1);
    {
        Attached a("gw");
        ASSERT_EQ(a.rc(), 0);
        ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "Nested"), 0);
        EXPECT_EQ(cfg_get_buffer(a.h(), CFG_BUF_REQUEST), nullptr);
        EXPECT_GE(ulog.count("VESKTOOL_CAT", 3405), 1);
    }
    unsetenv("VESKMETADIR");
    // A file damaged after the load stops the attach, naming the file.
    dir.write("NESTED.mif", "service=NESTED\nbogus\n");
    // Missing and malformed metadata have different results: a missing file is logged and the
    // instance still attaches, but one that cannot be parsed refuses the attach. With VESKMETADIR
    // unset the file beside the deployment is the one read.
    EXPECT_EQ(cfg_attach("gw", 3, 16), -1);
    EXPECT_EQ(ulog.containing(dir.path() + "/NESTED.mif").size(), 1u);
}

TEST_F(FixtureTest, AnInstanceWhosePolicyFileCannotBeReadIsNotAttached)
{
    // The policy line is added to a copy of the fixture text. If kWsdf changes and the searched
    // line is no longer there, replace throws std::out_of_range, so the test cannot silently run
    // without a policy.
    std::string wsdf = kWsdf;
    wsdf.replace(wsdf.find("<Servicegroup id=\"G\">\n"), strlen("<Servicegroup id=\"G\">\n"),
                 "<Servicegroup id=\"G\">\n\t\t\t<Policy location=\"rm.xml\"/>\n");
    // load_with is not used because it would write the unchanged kWsdf over this text.
    dir.write("d.wsdf", wsdf);
    dir.write("NESTED.mif", kNestedMif);
    load(dir, dir.write("d.xml", fixture_deployment("")));
    // rm.xml is never written. The load still has to succeed, so it is the attach that finds the
    // file missing and refuses the instance.
    EXPECT_EQ(cfg_attach("gw", 3, 16), -1);
    EXPECT_EQ(ulog.count("VESKTOOL_CAT", 3407), 1);
}

// A WS-SecurityPolicy file in the binding and one on the operation's input
// make one policy, read back by kind; a policy that asks for what is not
// understood stops the instance instead of being dropped.
const char kPolicyHead[] = "<wsp:Policy xmlns:wsp=\"http://schemas.xmlsoap.org/ws/2004/09/policy\" "
                           "xmlns:sp=\"http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200702\">";
const char kInclude[] = "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200702/IncludeToken/";

std::string policy_file(const std::string &body)
{
    return std::string(kPolicyHead) + body + "</wsp:Policy>";
}

TEST_F(FixtureTest, SecurityPolicyFilesAreReadIntoTheOperationsPolicy)
{
    // An empty policy text means that no Policy element is added at that place. For refused cases
    // only attached matters. The two inclusion fields are separate from the demands: a Never token
    // gives no username_type but does give an inclusion value.
    struct Case {
        const char *what;
        std::string binding_policy, input_policy;
        bool attached;
        int username_type;      // -1: no username token demanded (kind 3)
        bool x509;              // kind 3 demands an X.509 token
        bool signature;         // kind 4
        int username_inclusion; // -1: none (kind 11)
        int x509_inclusion;
    } cases[] = {
        {"a text username token, always sent", "",
         policy_file("<sp:SupportingTokens><wsp:Policy><sp:UsernameToken sp:IncludeToken=\"" + std::string(kInclude) +
                     "AlwaysToRecipient\"/></wsp:Policy></sp:SupportingTokens>"),
         true, 0, false, false, CFG_INCLUDE_TO_RECIPIENT, -1},
        {"a digest username token with no inclusion given is always sent", "",
         policy_file("<sp:UsernameToken><wsp:Policy><sp:HashPassword/></wsp:Policy></sp:UsernameToken>"), true, 1,
         false, false, CFG_INCLUDE_ALWAYS, -1},
        {"a token never sent is no demand, only a ban",
         policy_file("<sp:UsernameToken sp:IncludeToken=\"" + std::string(kInclude) + "Never\"/>"), "", true, -1,
         false, false, CFG_INCLUDE_NEVER, -1},
        {"binding and input policies add up",
         policy_file("<wsp:ExactlyOne><wsp:All><sp:SignedParts><sp:Body/></sp:SignedParts></wsp:All></wsp:ExactlyOne>"),
         policy_file("<sp:X509Token sp:IncludeToken=\"" + std::string(kInclude) + "Always\"/>"), true, -1, true, true,
         -1, CFG_INCLUDE_ALWAYS},
        {"an assertion that is not understood", "", policy_file("<sp:EncryptedParts><sp:Body/></sp:EncryptedParts>"),
         false, -1, false, false, -1, -1},
        {"signed parts other than the Body", "",
         policy_file("<sp:SignedParts><sp:Header Name=\"To\"/></sp:SignedParts>"), false, -1, false, false, -1, -1},
        {"an unknown token inclusion", "",
         policy_file("<sp:UsernameToken sp:IncludeToken=\"" + std::string(kInclude) + "Sometimes\"/>"), false, -1, false, false, -1, -1},
        {"a file that is not a policy", "", "<Policy/>", false, -1, false, false, -1, -1},
        {"a file that is not XML", "", "<wsp:Policy", false, -1, false, false, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string wsdf = kWsdf;
        std::string group = "<Servicegroup id=\"G\">\n";
        std::string service = "<Service name=\"Nested\" varnexRef=\"NESTED\">\n";
        // The input policy is referenced by an absolute path and the binding policy by a bare file
        // name, so both forms of location are covered. A file left by an earlier case has no
        // effect, since the text starts from kWsdf each time and no longer refers to it.
        if (!c.input_policy.empty()) {
            wsdf.replace(wsdf.find(service), service.size(),
                         service + "<Policy location=\"" + dir.path() + "/in.xml\" use=\"input\"/>\n");
            dir.write("in.xml", c.input_policy);
        }
        if (!c.binding_policy.empty()) {
            wsdf.replace(wsdf.find(group), group.size(), group + "<Policy location=\"binding.xml\"/>\n");
            dir.write("binding.xml", c.binding_policy);
        }
        dir.write("d.wsdf", wsdf);
        dir.write("NESTED.mif", kNestedMif);
        load(dir, dir.write("d.xml", fixture_deployment("")));
        // The log capture lasts for the whole test and its counts add up over the cases, so each
        // refusal is measured against the count taken just before its own attach.
        const int refused_before = ulog.count("VESKTOOL_CAT", 3407);
        Attached a("gw");
        if (!c.attached) {
            EXPECT_EQ(a.rc(), -1);
            EXPECT_EQ(ulog.count("VESKTOOL_CAT", 3407), refused_before + 1);
            continue;
        }
        ASSERT_EQ(a.rc(), 0);
        ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "Nested"), 0);
        const cfg_operation *op = cfg_current_operation(a.h());
        ASSERT_NE(op, nullptr);
        ASSERT_NE(op->policy_ref, nullptr);
        // The kind number decides which record type lies behind the untyped result: 3 the demanded
        // tokens, 4 the protection, 11 the inclusions. The cast must match the number, and a kind
        // for which the policy has nothing may be null, hence the guards below.
        const auto *tokens = static_cast<const cfg_pol_tokens *>(cfg_get_policy(a.h(), op->policy_ref, 3));
        const int type = tokens && tokens->username ? tokens->username->password_type : -1;
        EXPECT_EQ(type, c.username_type);
        EXPECT_EQ(tokens && tokens->x509, c.x509);
        const auto *prot = static_cast<const cfg_pol_protection *>(cfg_get_policy(a.h(), op->policy_ref, 4));
        EXPECT_EQ(prot && prot->signature, c.signature);
        const auto *inc = static_cast<const cfg_pol_tokens_inclusion *>(cfg_get_policy(a.h(), op->policy_ref, 11));
        EXPECT_EQ(inc && inc->username ? inc->username->value : -1, c.username_inclusion);
        EXPECT_EQ(inc && inc->x509 ? inc->x509->value : -1, c.x509_inclusion);
        // The second argument is checked to be a policy record: another pointer from the same
        // configuration gives null and is not misread as a policy.
        EXPECT_EQ(cfg_get_policy(a.h(), op, 3), nullptr) << "an operation record is no policy";
        EXPECT_EQ(cfg_get_policy(a.h(), op->policy_ref, 2), nullptr);
    }
}

TEST_F(FixtureTest, AnOperationWithoutPolicyFilesHasNoPolicy)
{
    load_with("");
    Attached a("gw");
    ASSERT_EQ(a.rc(), 0);
    ASSERT_EQ(cfg_select_operation(a.h(), nullptr, "Nested"), 0);
    EXPECT_EQ(cfg_current_operation(a.h())->policy_ref, nullptr);
    // Without policy files policy_ref is null, and it may be passed on as it is: the lookup
    // answers null. A null handle gives the same answer, so callers need no check of their own
    // before the call.
    EXPECT_EQ(cfg_get_policy(a.h(), nullptr, 3), nullptr);
    EXPECT_EQ(cfg_get_policy(nullptr, a.h(), 3), nullptr);
}

} // namespace
