// Every WSDL view a running gateway serves describes what the gateway
// answers on each port it lists: for each view, a zeep client and a gSOAP
// client built from the downloaded document (gsoap_client.h) call TOUPPER
// on every port of the view and must get the upper-cased text.  The views
// are those of the query keys and of a gateway without the buffer wrapper;
// the table also pins which ports each view lists.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "booted_demo.h"
#include "client_runtime.h"
#include "gsoap_client.h"
#include "tool_runner.h"
#include "wsdl_check.h"

namespace {

using vesk::test::BootedDemo;
using vesk::test::DemoOptions;
using vesk::test::GsoapClient;
using vesk::test::GsoapRequest;
using vesk::test::HttpAnswer;
using vesk::test::kSoap11BindingNs;
using vesk::test::kSoap12BindingNs;
using vesk::test::kWsdlNs;
using vesk::test::parse_xml;
using vesk::test::run_tool;
using vesk::test::ToolResult;
using vesk::test::XDoc;

struct ViewCase {
    const char *what;
    std::string query;
    bool wrapper;                       // false: the gateway runs with DROSK_WSDL_NO_BUF_WRAPPER
    std::vector<std::string> ports;     // the ports the view lists
    // zeep reads no SOAP 1.2 RPC result member (docs/wsdl.md).
    bool zeep = true;
};

const ViewCase kViews[] = {
    {"the default view", "", true, {"DocEndpoint"}},
    {"SOAP 1.2", "?SOAPversion=1.2", true, {"DocEndpoint"}},
    {"rpc", "?encstyle=rpc", true, {"RpcEndpoint"}},
    {"named types", "?toolkit=axis", true, {"DocEndpoint"}},
    {"rpc with named types", "?encstyle=rpc&toolkit=axis", true, {"RpcEndpoint"}},
    {"SOAP 1.2 with named types", "?SOAPversion=1.2&toolkit=axis", true, {"DocEndpoint"}},
    {"SOAP 1.2 rpc", "?SOAPversion=1.2&encstyle=rpc", true, {"RpcEndpoint"}, false},
    {"no buffer wrapper", "", false, {"DocEndpoint"}},
    {"no buffer wrapper, SOAP 1.2", "?SOAPversion=1.2", false, {"DocEndpoint"}},
    {"no buffer wrapper, rpc", "?encstyle=rpc", false, {"RpcEndpoint"}},
    {"no buffer wrapper, SOAP 1.2 rpc", "?SOAPversion=1.2&encstyle=rpc", false, {"RpcEndpoint"}, false},
};

struct Port {
    std::string name, address;
    int toupper_index = -1;     // among the bindings that have a TOUPPER
};

std::string local(const std::string &qname)
{
    size_t c = qname.find(':');
    return c == std::string::npos ? qname : qname.substr(c + 1);
}

// The ports of D in order, each with its address and the place of its
// binding among the bindings that have a TOUPPER; the count of those.
std::vector<Port> ports_of(const XDoc &d, int *touppers)
{
    std::vector<std::string> with_toupper;
    for (const auto *b : d.find(kWsdlNs, "binding"))
        if (!d.below(*b, kWsdlNs, "operation", {{"name", "TOUPPER"}}).empty())
            with_toupper.push_back(b->attrs.at("name"));
    *touppers = static_cast<int>(with_toupper.size());
    std::vector<Port> out;
    for (const auto *p : d.find(kWsdlNs, "port")) {
        Port port;
        port.name = p->attrs.at("name");
        for (const char *ns : {kSoap11BindingNs, kSoap12BindingNs})
            for (const auto *a : d.below(*p, ns, "address"))
                port.address = a->attrs.at("location");
        auto at = std::find(with_toupper.begin(), with_toupper.end(), local(p->attrs.at("binding")));
        if (at != with_toupper.end())
            port.toupper_index = static_cast<int>(at - with_toupper.begin());
        out.push_back(port);
    }
    return out;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(WsdlViews, ClientsBuiltFromEachViewGetTheAnswerOnEveryPortItLists)
{
    std::string python = vesk::test::python_with("zeep");
    ASSERT_NE(python, "") << "no python3 imports zeep: install the Debian package python3-zeep "
                             "(scripts/install-deps.sh)";
    BootedDemo wrapped, bare(DemoOptions{{}, {"DROSK_WSDL_NO_BUF_WRAPPER=yes"}});
    ASSERT_TRUE(wrapped.up());
    ASSERT_TRUE(bare.up());
    std::vector<XDoc> docs;
    std::vector<GsoapRequest> requests;
    std::vector<std::vector<Port>> ports;
    for (const ViewCase &v : kViews) {
        SCOPED_TRACE(v.what);
        const BootedDemo &demo = v.wrapper ? wrapped : bare;
        HttpAnswer a = demo.get("/wsdl" + v.query);
        ASSERT_EQ(a.status, 200) << a.said;
        docs.push_back(parse_xml(a.body));
        ASSERT_EQ(docs.back().error, "") << a.body;
        int touppers = 0;
        ports.push_back(ports_of(docs.back(), &touppers));
        std::vector<std::string> names;
        for (const Port &p : ports.back())
            names.push_back(p.name);
        EXPECT_EQ(names, v.ports);
        requests.push_back({a.body, touppers, demo.port()});
    }
    std::vector<GsoapClient> gsoap = vesk::test::gsoap_clients(requests);

    for (size_t i = 0; i < std::size(kViews); i++) {
        const ViewCase &v = kViews[i];
        SCOPED_TRACE(v.what);
        const BootedDemo &demo = v.wrapper ? wrapped : bare;
        for (const Port &p : ports[i]) {
            SCOPED_TRACE(p.name);
            ASSERT_GE(p.toupper_index, 0) << "the port's binding has no TOUPPER";
            const std::string text = "view " + std::to_string(i) + " on " + p.name + ", ";
            if (v.zeep) {
                ToolResult r = run_tool(python,
                                        {std::string(CLIENTS_DIR) + "/zeep_client.py", demo.url("/wsdl" + v.query),
                                         "--port", p.name, "TOUPPER:text:" + text + "zeep"},
                                        {}, "");
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, "TOUPPER => " + upper(text + "zeep") + "\n") << r.err;
            }
            ASSERT_EQ(gsoap[i].problem, "");
            ToolResult r = run_tool(gsoap[i].program, {std::to_string(p.toupper_index), p.address, text + "gsoap"},
                                    {}, "");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "TOUPPER => " + upper(text + "gsoap") + "\n") << r.err;
        }
    }
}

} // namespace
