// The WSDL generator front end from outside, in a booted application of
// no servers (it joins as an administration tool): it writes the same
// document as the gateway's download, reports refused and repeated
// options, keeps its guards (administrator, application, definition,
// overwrite question) and writes nothing when it fails.  A real SOAP
// client (python's zeep) reads what it writes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app_fixture.h"
#include "client_runtime.h"
#include "tembra.h"
#include "tool_runner.h"
#include "ulog_reader.h"
#include "wsdl_check.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;
using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::compile_schemas;
using vesk::test::EnvChanges;
using vesk::test::file_exists;
using vesk::test::kUnset;
using vesk::test::kWsdlNs;
using vesk::test::kXsdNs;
using vesk::test::parse_xml;
using vesk::test::read_file;
using vesk::test::run_tool;
using vesk::test::run_tool_tty;
using vesk::test::TempDir;
using vesk::test::ToolResult;
using vesk::test::UlogCapture;
using vesk::test::XDoc;

// The catalog numbers of the tools' messages in OUT, in order.
std::vector<int> codes(const std::string &out)
{
    std::vector<int> v;
    std::regex re("VESKTOOL_CAT:([0-9]+):");
    // Group 1 is the digits between the colons, so VESKTOOL_CAT:34: adds 34. Matches run left to
    // right, which keeps the order in which the messages were printed.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        v.push_back(std::stoi((*it)[1]));
    return v;
}

// One booted application is shared by the whole suite through static members, while dir and the
// loaded configuration are made anew for a test. Tests may therefore change their files freely but
// have to leave the application running.
class WsdlwriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        app_ = new AppFixture(AppSpec());
        // The outcome is stored rather than asserted, so that SetUp can fail a test with the boot
        // output as its message.
        booted_ = app_->boot(&boot_out_);
    }
    static void TearDownTestSuite()
    {
        delete app_;
        app_ = nullptr;
    }

    UlogCapture ulog;
    TempDir dir;
    std::string config = dir.path() + "/config.dev";

    void SetUp() override
    {
        // A fatal failure in SetUp makes the framework skip the test body, so no test goes on
        // without an application or a loaded demo.
        ASSERT_TRUE(booted_) << boot_out_;
        ToolResult r = run_tool(GORSEN_PATH, {"-y", std::string(DEMO_CONFIG_DIR) + "/deployment.xml"}, env(),
                                dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EnvChanges env() const
    {
        // VNXCONFIG points at the booted application. The variables removed here would otherwise
        // come from the shell that started the tests; VESKMETADIR, for one, changes what is
        // generated.
        return {{"VESKCONFIG", config}, {"VESKOFFSET", kUnset}, {"VESKMETADIR", kUnset},
                {"VNXCONFIG", app_->config()}, {"DROSK_WSDL_NO_BUF_WRAPPER", kUnset}};
    }
    ToolResult wsdlwriter(const std::vector<std::string> &args, const EnvChanges &extra = {})
    {
        // Entries of extra replace those of env(), so a case can unset VNXCONFIG or point it
        // elsewhere while the other settings stay.
        EnvChanges e = env();
        for (const auto &x : extra)
            e[x.first] = x.second;
        return run_tool(WSDLWRITER_PATH, args, e, dir.path());
    }
    std::string out(const std::string &name = "out.wsdl") const { return dir.path() + "/" + name; }

    // The gateway's download of the demo with the default options.
    std::string download(int no_wrapper = 0)
    {
        // The generator runs inside the test process here, so the variables are changed for real
        // and stay so afterwards. The tools still get their own values through env().
        setenv("VESKCONFIG", config.c_str(), 1);
        unsetenv("VESKMETADIR");
        // The steps nest: attach, acquire, generate, then release and detach in reverse. A failure
        // yields a bracketed word in place of a document, so the comparison in the test fails and
        // shows which step went wrong.
        if (cfg_attach("demo", 3, 16) != 0)
            return "(not attached)";
        cfg_handle *h = cfg_acquire();
        char *text = nullptr;
        int word = 0;
        int rc = cfg_generate_wsdl(&text, &word, h, "1.1", "doc", "pack", "rir", "", 3, no_wrapper);
        std::string s = rc == 0 ? text : "(failed)";
        free(text);
        cfg_release(h);
        cfg_detach();
        return s;
    }

    static AppFixture *app_;
    static bool booted_;
    static std::string boot_out_;
};
AppFixture *WsdlwriterTest::app_;
bool WsdlwriterTest::booted_;
std::string WsdlwriterTest::boot_out_;

TEST_F(WsdlwriterTest, ItWritesTheDocumentTheGatewayServes)
{
    // Beyond the definition and the file no choice is made, so this is the output of the defaults,
    // and it has to match the in-process generator byte for byte. The parse and schema compilation
    // that follow check the text itself, since two equal texts could both be malformed.
    ToolResult r = wsdlwriter({"-c", "Demo", "-y", "-o", "out.wsdl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(codes(r.err), ElementsAreArray({9}));
    EXPECT_THAT(r.err, HasSubstr("written to out.wsdl"));
    std::string text = read_file(out());
    EXPECT_EQ(text, download());
    XDoc d = parse_xml(text);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(compile_schemas(d.schemas), "");
    // Without -o, the default name in the working directory.
    r = wsdlwriter({"-c", "Demo", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out("varnex.wsdl")), text);
}

// One command line and what is expected of it. codes lists the messages in the order printed, and
// a null file also ends the case's checks early, so has and lacks are not looked at then.
struct OptionCase {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::vector<int> codes;
    const char *file;                       // the file written, nullptr: none
    std::vector<std::string> has, lacks;    // texts of the written file
};

TEST_F(WsdlwriterTest, OptionsAreCheckedRepeatedOptionsWarnAndTheLastOneCounts)
{
    const std::string long_name(300, 'a');
    // Refused values leave the default in force and the run succeeds, as with -s document, whose 4
    // is followed by 9 for the written file. Replacements warn when the value differs, which is
    // why giving -c Demo twice yields just 9. An unknown option or a missing definition ends with
    // status 1.
    const OptionCase cases[] = {
        {"-s document is refused and the default doc is used", {"-c", "Demo", "-s", "document"}, 0, {4, 9},
         "out.wsdl", {"style=\"document\""}, {"style=\"rpc\""}},
        {"-s RPC: the comparison is exact", {"-c", "Demo", "-s", "RPC"}, 0, {4, 9}, "out.wsdl",
         {"style=\"document\""}, {}},
        {"-v 1.3 is refused", {"-c", "Demo", "-v", "1.3"}, 0, {5, 9}, "out.wsdl", {"wsdl/soap/"}, {"soap12"}},
        {"-m zip is refused", {"-c", "Demo", "-m", "zip"}, 0, {10, 9}, "out.wsdl", {}, {"xmime"}},
        {"-t axis is the gateway's name, not ours", {"-c", "Demo", "-t", "axis"}, 0, {11, 9}, "out.wsdl", {},
         {"TOUPPERType"}},
        {"a second -c replaces the first", {"-c", "Other", "-c", "Demo"}, 0, {19, 9}, "out.wsdl", {"DemoService"}, {}},
        {"a second -v replaces the first; no binding has 1.2", {"-c", "Demo", "-v", "1.1", "-v", "1.2"}, 0,
         {26, 34, 9}, "out.wsdl", {"<soap12:binding style=\"document\""}, {"<soap:binding"}},
        {"a second -s replaces the first", {"-c", "Demo", "-s", "doc", "-s", "rpc"}, 0, {25, 9}, "out.wsdl",
         {"<soap:binding style=\"rpc\"", "demo-rpc"}, {"DocEndpoint"}},
        {"a second -m replaces the first", {"-c", "Demo", "-m", "pack", "-m", "mtom"}, 0, {21, 9}, "out.wsdl",
         {"xmime:expectedContentTypes=\"application/octet-stream\""}, {}},
        {"a second -t replaces the first", {"-c", "Demo", "-t", "telm", "-t", "orin"}, 0, {23, 9}, "out.wsdl",
         {"<wsdl:documentation>Calls the platform service TOUPPER"}, {}},
        {"the same value twice is no replacement", {"-c", "Demo", "-c", "Demo", "-s", "doc", "-s", "doc"}, 0, {9},
         "out.wsdl", {}, {}},
        {"-v 1.2 and -s rpc: neither applies to a binding", {"-c", "Demo", "-v", "1.2", "-s", "rpc"}, 0, {34, 35, 9},
         "out.wsdl", {"<soap12:binding style=\"rpc\""}, {}},
        {"-n: no buffer wrapper", {"-c", "Demo", "-n"}, 0, {9}, "out.wsdl",
         {"<xsd:element name=\"TOUPPER\" type=\"xsd:string\"/>"}, {"inbuf"}},
        {"-D 3 reports what the document describes", {"-c", "Demo", "-D", "3"}, 0, {3409, 9}, "out.wsdl", {}, {}},
        {"-D 2, the default level, reports nothing more", {"-c", "Demo", "-D", "2"}, 0, {9}, "out.wsdl", {}, {}},
        {"-D with -v 1.2 reports the document binding", {"-c", "Demo", "-D", "5", "-v", "1.2"}, 0, {34, 3409, 9},
         "out.wsdl", {"<soap12:binding style=\"document\""}, {"RpcEncoded"}},
        {"a second -o replaces the first", {"-c", "Demo", "-o", "first.wsdl", "-o", "second.wsdl"}, 0, {22, 9},
         "second.wsdl", {}, {}},
        {"a too long output name is refused: the default is used", {"-c", "Demo", "-o", long_name}, 0, {3, 9},
         "varnex.wsdl", {}, {}},
        {"a too long definition name is refused, and then none is given", {"-c", long_name}, 1, {2, 6, 1}, nullptr,
         {}, {}},
        {"no definition", {}, 1, {6, 1}, nullptr, {}, {}},
        {"an unknown option", {"-c", "Demo", "-q"}, 1, {1}, nullptr, {}, {}},
        {"an unknown definition", {"-c", "Nosuch"}, 1, {33}, nullptr, {}, {}},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Files of the previous case go first; otherwise a leftover could pass for this case's
        // output. fs::remove accepts a name that is not there.
        for (const char *f : {"out.wsdl", "varnex.wsdl", "first.wsdl", "second.wsdl"})
            fs::remove(out(f));
        std::vector<std::string> args = c.args;
        args.push_back("-y");
        // The output name is added just for cases that give none, because a second -o would itself
        // be reported as a replacement, with code 22. So -c Demo -n becomes -c Demo -n -y -o
        // out.wsdl.
        bool has_o = false;
        for (const std::string &a : c.args)
            has_o = has_o || a == "-o";
        if (!has_o) {
            args.push_back("-o");
            args.push_back("out.wsdl");
        }
        ToolResult r = wsdlwriter(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The order counts here. For -v 1.1 -v 1.2 the replacement, 26, comes before the remark on
        // the bindings, 34, and 9 comes last, once the file is written.
        EXPECT_THAT(codes(r.err), ElementsAreArray(c.codes)) << r.err;
        if (!c.file) {
            EXPECT_FALSE(file_exists(out()));
            continue;
        }
        std::string text = read_file(out(c.file));
        ASSERT_FALSE(text.empty());
        XDoc d = parse_xml(text);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(compile_schemas(d.schemas), "");
        for (const std::string &h : c.has)
            EXPECT_THAT(text, HasSubstr(h));
        for (const std::string &l : c.lacks)
            EXPECT_THAT(text, Not(HasSubstr(l)));
    }
    ToolResult r = wsdlwriter({"-c", "Nosuch", "-y"});
    EXPECT_THAT(r.err, HasSubstr(std::string(WSDLWRITER_PATH) + ": the web-service definition cannot be found"));
}

TEST_F(WsdlwriterTest, ReferWritesTheSchemasBesideTheDocument)
{
    ToolResult r = wsdlwriter({"-c", "Demo", "-r", "-y", "-o", "out.wsdl"});
    ASSERT_EQ(r.status, 0) << r.err;
    XDoc d = parse_xml(read_file(out()));
    ASSERT_EQ(d.error, "");
    auto imports = d.find(kXsdNs, "import");
    ASSERT_EQ(imports.size(), 3u);
    EXPECT_EQ(imports[0]->attrs.at("schemaLocation"), "Demo.xsd");
    EXPECT_EQ(imports[1]->attrs.at("schemaLocation"), "Demo_2.xsd");
    EXPECT_EQ(imports[2]->attrs.at("schemaLocation"), "orders.xsd");
    EXPECT_EQ(read_file(out("orders.xsd")), read_file(std::string(DEMO_CONFIG_DIR) + "/orders.xsd"));
    std::string demo = read_file(out("Demo.xsd"));
    // Demo.xsd is compiled on its own here, with orders.xsd mapped to the copy just written, so
    // the two files have to fit together outside the document.
    EXPECT_EQ(compile_schemas({{"urn:vesk:demo", demo}}, {{"orders.xsd", out("orders.xsd")}}), "");
    // The referring document describes what the inline one does.
    std::string inline_text = download();
    for (const char *s : {"<wsdl:portType name=\"DocLiteralPortType\">", "<wsdl:port name=\"DocEndpoint\""})
        EXPECT_THAT(read_file(out()), HasSubstr(s));
    EXPECT_THAT(inline_text, Not(HasSubstr("schemaLocation")));
}

TEST_F(WsdlwriterTest, AnExistingFileIsReplacedOnlyAfterAYes)
{
    // tty decides how the question can be answered: through a pseudo-terminal that types the
    // answers, or with standard input at end of file, which counts as a refusal unless -y is
    // given.
    struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> answers;
        bool tty;
        int status;
        bool replaced;
    } cases[] = {
        {"answer n", {"-c", "Demo", "-o", "out.wsdl"}, {"n"}, true, 1, false},
        {"answer y", {"-c", "Demo", "-o", "out.wsdl"}, {"y"}, true, 0, true},
        {"answer Y", {"-c", "Demo", "-o", "out.wsdl"}, {"Y"}, true, 0, true},
        {"answer yes: the first character counts", {"-c", "Demo", "-o", "out.wsdl"}, {"yes"}, true, 0, true},
        {"an empty answer", {"-c", "Demo", "-o", "out.wsdl"}, {""}, true, 1, false},
        {"no answer at all (no terminal)", {"-c", "Demo", "-o", "out.wsdl"}, {}, false, 1, false},
        {"-y: no question", {"-c", "Demo", "-o", "out.wsdl", "-y"}, {}, false, 0, true},
        {"the default name is asked about too", {"-c", "Demo"}, {"n"}, true, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Two arguments are just -c Demo, so the tool picks varnex.wsdl itself. A new case without
        // -o has to keep to that length.
        bool default_name = c.args.size() == 2;
        std::string file = out(default_name ? "varnex.wsdl" : "out.wsdl");
        dir.write(default_name ? "varnex.wsdl" : "out.wsdl", "old");
        ToolResult r = c.tty ? run_tool_tty(WSDLWRITER_PATH, c.args, env(), dir.path(), c.answers)
                             : wsdlwriter(c.args);
        // A terminal carries standard output and error together, so run_tool_tty leaves err empty
        // and the question is in out.
        std::string said = c.tty ? r.out : r.err;
        EXPECT_EQ(r.status, c.status) << said;
        // -y is recognised as the last argument, so a case has to put it there.
        if (c.args.back() != "-y") {
            EXPECT_THAT(said, HasSubstr(std::string("File ") + (default_name ? "varnex.wsdl" : "out.wsdl") +
                                        " exists. Overwrite it (y/n)?"));
        }
        EXPECT_EQ(read_file(file) == "old", !c.replaced);
    }
}

TEST_F(WsdlwriterTest, OnlyTheAdministratorOfARunningApplicationGetsThrough)
{
    TempDir other;
    // Adding 4242 to the caller's own id makes an administrator who is someone else. The idle file
    // names the caller, so it passes that check and fails at the next, as nothing was booted from
    // it.
    std::string stranger = other.write("stranger.cfg", "APPDIR " + other.path() + "\nADMIN_UID " +
                                                           std::to_string(getuid() + 4242) + "\nMACHINE * 1\n");
    std::string idle = other.write("idle.cfg", "APPDIR " + other.path() + "\nADMIN_UID " + std::to_string(getuid()) +
                                                   "\nMACHINE * 1\n");
    // A missing header is explained: which variable, or which file and why.
    std::string missing = other.path() + "/missing.cfg";
    // Code 27 comes first in the three cases without a readable file; 12 then follows for a
    // variable that is unset or empty, 13 for a file that cannot be opened.
    struct {
        const char *what;
        EnvChanges env;
        std::vector<int> codes;
        std::string explains;
    } cases[] = {
        {"no domain configuration", {{"VNXCONFIG", kUnset}}, {27, 12},
         "VNXCONFIG is not set: set it to the path of the application's configuration file"},
        {"an empty VNXCONFIG", {{"VNXCONFIG", ""}}, {27, 12}, "export VNXCONFIG="},
        {"an unreadable domain configuration", {{"VNXCONFIG", missing}}, {27, 13},
         "VNXCONFIG names " + missing + ", which cannot be read (No such file or directory)"},
        {"a user who is not the administrator", {{"VNXCONFIG", stranger}}, {28}, ""},
        {"an application that is not running", {{"VNXCONFIG", idle}}, {29}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = wsdlwriter({"-c", "Demo", "-y", "-o", "out.wsdl"}, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(codes(r.err), ElementsAreArray(c.codes)) << r.err;
        // An empty explains matches whatever is printed, so for those cases the codes alone
        // decide.
        EXPECT_THAT(r.err, HasSubstr(c.explains));
        EXPECT_FALSE(file_exists(out()));
    }
}

TEST_F(WsdlwriterTest, AFailedGenerationWritesNothing)
{
    TempDir meta;
    meta.write("TOUPPER.mif", "service=TOUPPER\nbogus line\n");
    struct {
        const char *what;
        std::vector<std::string> args;
        EnvChanges env;
        std::vector<int> codes;
        const char *said;
    } cases[] = {
        {"no binary configuration", {"-c", "Demo", "-y", "-o", "out.wsdl"}, {{"VESKCONFIG", kUnset}}, {3403, 33},
         "VESKCONFIG"},
        {"broken service metadata", {"-c", "Demo", "-y", "-o", "out.wsdl"}, {{"VESKMETADIR", meta.path()}},
         {3405, 3405, 3405, 3405, 3405, 3405, 3405, 3405, 3405, 3405, 3405, 3405, 3405, 3405, 3405, 3401},
         "TOUPPER.mif, line 2"},
        {"an output directory that is not there", {"-c", "Demo", "-y", "-o", "nodir/out.wsdl"}, {}, {3408, 8},
         "nodir/out.wsdl"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = wsdlwriter(c.args, c.env);
        EXPECT_EQ(r.status, 1);
        std::vector<int> got = codes(r.err);
        // Both lists are sorted, so the kinds and numbers of messages count but not their order.
        // Broken metadata repeats 3405, and a missing or extra repeat still fails.
        std::sort(got.begin(), got.end());
        std::vector<int> want = c.codes;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.said));
        EXPECT_FALSE(file_exists(out()));
    }
    // A failed write keeps the file that was there.
    dir.write("keep.wsdl", "old");
    // The directory loses its write permission while keep.wsdl keeps its own, so the expected
    // failure rests on the tool needing to create a name in the directory rather than writing into
    // the old file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    ToolResult r = wsdlwriter({"-c", "Demo", "-y", "-o", "keep.wsdl"});
    // Put back before the checks, so the directory's files can be removed again whatever the
    // result.
    chmod(dir.path().c_str(), 0755);
    // Root is not held back by permission bits, so the run proves nothing then.
    if (getuid() != 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(out("keep.wsdl")), "old");
    }
}

// Takes the document's path and a port name. It prints an op line with the signature for each
// operation of each port, then a msg line with the request built for TOUPPER. For DocEndpoint it
// also builds an ECHO_ORDER request with a nested order; create_message builds the XML without
// sending it, so no gateway has to listen.
const char *const kZeepScript = R"(
import sys
import zeep
from lxml import etree
client = zeep.Client(sys.argv[1])
for service in client.wsdl.services.values():
    for port in service.ports.values():
        for name, op in sorted(port.binding._operations.items()):
            print("op", port.name, name, op.input.signature())
service = client.bind(port_name=sys.argv[2])
if sys.argv[2] == "DocEndpoint":
    order = client.get_element("{urn:vesk:demo:orders}order")
    o = order(customer="Ann", item=[{"sku": "ABC-1234", "quantity": 2}], id="A1")
    message = client.create_message(service, "ECHO_ORDER", inbuf={"order": o})
    print("msg", etree.tostring(message).decode())
message = client.create_message(service, "TOUPPER", inbuf="abc")
print("msg", etree.tostring(message).decode())
)";

TEST_F(WsdlwriterTest, ARealClientReadsTheDocumentAndBuildsTheRequestsTheGatewayReads)
{
    std::string python = vesk::test::python_with("zeep");
    ASSERT_NE(python, "") << "no python3 imports zeep: install python3-zeep (scripts/install-deps.sh)";
    std::string script = dir.write("client.py", kZeepScript);
    ASSERT_EQ(wsdlwriter({"-c", "Demo", "-y", "-o", "doc.wsdl"}).status, 0);
    ASSERT_EQ(wsdlwriter({"-c", "Demo", "-s", "rpc", "-y", "-o", "rpc.wsdl"}).status, 0);

    // The script is Python's first argument, so inside it sys.argv[1] is the document and
    // sys.argv[2] the port. The empty changes leave the child with the test process's environment.
    ToolResult r = run_tool(python, {script, out("doc.wsdl"), "DocEndpoint"}, {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *op : {"TOUPPER", "ECHO_STRING", "ECHO_CARRAY", "ECHO_X_OCTET", "ECHO_XML", "ECHO_MBSTRING",
                           "ECHO_ORDER", "FAIL", "SLOW"})
        EXPECT_THAT(r.out, HasSubstr(std::string("op DocEndpoint ") + op + " inbuf: "));
    EXPECT_THAT(r.out, HasSubstr("op DocEndpoint TOUPPER inbuf: xsd:string"));
    EXPECT_THAT(r.out, HasSubstr("op DocEndpoint ECHO_CARRAY inbuf: xsd:base64Binary"));
    // Document/literal wrapped: the operation element, the qualified
    // wrapper, the value.
    EXPECT_THAT(r.out, HasSubstr("<ns0:TOUPPER xmlns:ns0=\"urn:vesk:demo\"><ns0:inbuf>abc</ns0:inbuf></ns0:TOUPPER>"));
    // The dictionary given to zeep comes back as nested elements in the orders namespace, with id
    // as an attribute of order.
    EXPECT_THAT(r.out, testing::ContainsRegex("<ns0:inbuf><ns1:order xmlns:ns1=\"urn:vesk:demo:orders\" id=\"A1\">"
                                              "<ns1:customer>Ann</ns1:customer><ns1:item><ns1:sku>ABC-1234</ns1:sku>"
                                              "<ns1:quantity>2</ns1:quantity></ns1:item></ns1:order></ns0:inbuf>"));

    r = run_tool(python, {script, out("rpc.wsdl"), "RpcEndpoint"}, {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("op RpcEndpoint TOUPPER inbuf: xsd:string"));
    EXPECT_THAT(r.out, Not(HasSubstr("op DocEndpoint")));
    // In rpc style the operation element carries the namespace prefix and inbuf does not. The
    // [^>]* parts leave room for further attributes.
    EXPECT_THAT(r.out, testing::ContainsRegex("<ns0:TOUPPER xmlns:ns0=\"urn:vesk:demo:rpc\"[^>]*><inbuf[^>]*>abc</inbuf>"));
}

} // namespace
