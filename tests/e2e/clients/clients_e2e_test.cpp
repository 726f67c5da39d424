// Real SOAP clients that nobody here wrote - python's zeep and suds and
// node's "soap" package - import the WSDL a running gateway serves and
// call the demo's operations through drosk: document/literal in SOAP 1.1
// and 1.2, in each toolkit flavour and mapping policy of the download and
// without the buffer wrapper, and rpc/encoded, and zeep sending MTOM and
// reading the multipart reply; the answers must be the platform services'
// answers.  A client that is not installed fails the
// test (scripts/install-deps.sh installs them all).
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted_demo.h"
#include "client_runtime.h"
#include "tool_runner.h"

namespace {

using testing::HasSubstr;
using vesk::test::BootedDemo;
using vesk::test::DemoOptions;
using vesk::test::EnvChanges;
using vesk::test::NodeRuntime;
using vesk::test::run_tool;
using vesk::test::ToolResult;

// How one client is started: its interpreter, its script and environment.
struct Client {
    std::string interpreter;
    std::string script;
    EnvChanges env;
    std::string missing;    // why it cannot run, "" when it can
};

Client python_client(const char *module, const char *package, const char *script)
{
    Client c;
    c.interpreter = vesk::test::python_with(module);
    c.script = std::string(CLIENTS_DIR) + "/" + script;
    if (c.interpreter.empty())
        c.missing = std::string("no python3 imports ") + module + ": install the Debian package " + package +
                    " (scripts/install-deps.sh)";
    return c;
}

Client zeep() { return python_client("zeep", "python3-zeep", "zeep_client.py"); }
Client suds() { return python_client("suds", "python3-suds", "suds_client.py"); }

Client node_soap()
{
    NodeRuntime rt = vesk::test::node_with_soap();
    Client c;
    c.interpreter = rt.node;
    c.script = std::string(CLIENTS_DIR) + "/soap_client.js";
    c.env = {{"NODE_PATH", rt.node_path}};
    if (rt.node.empty())
        c.missing = "node cannot load the npm package soap from " + rt.node_path + " (scripts/install-deps.sh)";
    return c;
}

// One call and what its answer must be: the whole answer, or a part of it.
struct Call {
    std::string call;       // OPERATION:KIND:VALUE
    std::string answer;
    bool whole = true;
};

struct ClientCase {
    const char *what;
    std::string query;      // of the WSDL download
    std::vector<std::string> options;   // before the calls
    std::vector<Call> calls;
};

// Runs CLIENT on the WSDL of DEMO with each case's calls and checks every
// answer line "OPERATION => ANSWER".
void run_cases(const Client &client, const BootedDemo &demo, const std::vector<ClientCase> &cases)
{
    ASSERT_EQ(client.missing, "");
    for (const ClientCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{client.script, demo.url("/wsdl" + c.query)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (const Call &call : c.calls)
            args.push_back(call.call);
        ToolResult r = run_tool(client.interpreter, args, client.env, "");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::map<std::string, std::string> answers;
        size_t b = 0;
        while (b < r.out.size()) {
            size_t e = r.out.find('\n', b);
            if (e == std::string::npos)
                e = r.out.size();
            std::string line = r.out.substr(b, e - b);
            size_t arrow = line.find(" => ");
            if (arrow != std::string::npos)
                answers[line.substr(0, arrow)] = line.substr(arrow + 4);
            b = e + 1;
        }
        for (const Call &call : c.calls) {
            std::string op = call.call.substr(0, call.call.find(':'));
            SCOPED_TRACE(op);
            ASSERT_EQ(answers.count(op), 1u) << r.out << r.err;
            if (call.whole)
                EXPECT_EQ(answers[op], call.answer);
            else
                EXPECT_THAT(answers[op], HasSubstr(call.answer));
        }
    }
}

const Call kToUpper{"TOUPPER:text:hello, gateway", "HELLO, GATEWAY"};
const Call kEcho{"ECHO_STRING:text:echo me", "echo me"};
// A failed service: a SOAP fault; zeep also reads its detail with the
// element the WSDL declares for it.
const Call kFail{"FAIL:text:7", "fault: ", false};
const Call kFailDetail{"FAIL:text:7", " | detail: FAIL failed as asked", false};

class Clients : public vesk::test::DemoSuite {};

TEST_F(Clients, ZeepCallsTheDocumentLiteralOperationsInEveryFlavour)
{
    const std::vector<Call> calls{kToUpper,
                                  kEcho,
                                  {"ECHO_MBSTRING:text:gr\xC3\xBC\xC3\x9F dich", "gr\xC3\xBC\xC3\x9F dich"},
                                  {"ECHO_CARRAY:bytes:bytes and more", "bytes and more"},
                                  {"ECHO_ORDER:order:ABC-1234", "ABC-1234", false},
                                  kFailDetail};
    run_cases(zeep(), *demo_,
              {
                  {"the default download", "", {}, calls},
                  {"named types", "?toolkit=axis", {}, calls},
                  {"binary data marked for MTOM", "?mappolicy=mtom", {}, calls},
                  {"SOAP 1.2", "?SOAPversion=1.2", {"--port", "DocEndpoint"}, {kToUpper, kEcho, kFailDetail}},
              });
}

TEST_F(Clients, ZeepReadsTheMultipartReplyOfAnMtomRequest)
{
    // Answers are read line by line: no line end among the bytes.
    const std::string bytes = "binary \xC3\xA4 -- \t bytes";
    run_cases(zeep(), *demo_,
              {
                  {"SOAP 1.1", "", {"--mtom"}, {{"ECHO_CARRAY:bytes:" + bytes, bytes}}},
                  {"SOAP 1.2", "?SOAPversion=1.2", {"--port", "DocEndpoint", "--mtom"},
                   {{"ECHO_X_OCTET:bytes:" + bytes, bytes}}},
              });
}

TEST_F(Clients, SudsCallsTheDocumentLiteralAndTheRpcEncodedBinding)
{
    run_cases(suds(), *demo_,
              {
                  {"document/literal", "", {}, {kToUpper, kEcho, kFail}},
                  {"rpc/encoded", "?encstyle=rpc", {}, {kToUpper}},
              });
}

TEST_F(Clients, NodeSoapCallsTheDocumentLiteralOperations)
{
    run_cases(node_soap(), *demo_, {{"document/literal", "", {}, {kToUpper, kEcho, kFail}}});
}

// Without the buffer wrapper the operation element carries the value
// itself, and the gateway answers in the same form.
TEST(ClientsNoWrapper, ZeepCallsThroughTheDocumentWithoutTheWrapper)
{
    BootedDemo demo(DemoOptions{{}, {"DROSK_WSDL_NO_BUF_WRAPPER=yes"}});
    ASSERT_TRUE(demo.up());
    run_cases(zeep(), demo, {{"no wrapper", "", {}, {kToUpper, kEcho}}});
}

} // namespace
