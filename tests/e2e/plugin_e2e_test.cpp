// Plug-in libraries in a running gateway: the fixture library
// (tests/gateway/headers/fixture) named in the demo's configuration is
// loaded by drosk, its authentication decides before the built-in's, and
// it is told to exit and unloaded when drosk stops; a library that cannot
// be bound stops the start-up with its message, a missing one is skipped.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soap_client.h"

namespace {

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::base64_encode;
using vesk::test::count_of;
using vesk::test::demo_body;
using vesk::test::DemoConfig;
using vesk::test::drosk_messages;
using vesk::test::file_text;
using vesk::test::HttpReply;
using vesk::test::soap_envelope;
using vesk::test::soap_post;
using vesk::test::SoapApp;
using vesk::test::SoapAppOptions;
using vesk::test::SoapConnection;
using vesk::test::TempDir;
using vesk::test::xml_text;

std::string fixture(const std::string &kind)
{
    return std::string(PI_FIXTURE_DIR) + "/libpi_fixture_" + kind + ".so";
}

std::string plugin_xml(const std::string &library)
{
    return "<Plugin><Interface library=\"" + library + "\" params=\"from the configuration\"/></Plugin>";
}

// The fixture's P_AUTHEN implementation takes any password text: with it
// in front of the built-in, a password the platform would refuse passes.
TEST(PluginsFromOutside, AConfiguredAuthenticationDecidesBeforeTheBuiltIn)
{
    TempDir dir;
    const std::string calls = dir.path() + "/calls";
    {
        SoapAppOptions o;
        o.security = 1;
        o.app_password = "open sesame";
        o.system_xml = plugin_xml(fixture("ab"));
        o.drosk_env = {"VESK_PI_FIXTURE_LOG=" + calls};
        SoapApp app(o);
        ASSERT_TRUE(app.up());
        SoapConnection c(app.port());
        HttpReply r = c.exchange(
            soap_post("/demo", 1, soap_envelope(1, demo_body("TOUPPER", "let me in")), false,
                      "Authorization: Basic " + base64_encode("someone:not the password") + "\r\n"));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "LET ME IN");
        std::string seen = file_text(calls);
        EXPECT_NE(seen.find("init A from the configuration"), std::string::npos) << seen;
        EXPECT_NE(seen.find("passtext TOUPPER"), std::string::npos) << seen;
    }
    std::string seen = file_text(calls);
    EXPECT_NE(seen.find("exit A"), std::string::npos) << "told to exit when drosk stops:\n" << seen;
    EXPECT_NE(seen.find("exit B"), std::string::npos) << seen;
    EXPECT_EQ(seen.substr(seen.size() - 9), "unloaded\n") << seen;
}

TEST(PluginsFromOutside, ALibraryThatCannotBeBoundStopsTheStartUp)
{
    struct Case {
        const char *what;
        std::string library;
        bool starts;
        int catalog;
    } cases[] = {
        {"no init entry point", fixture("noinit"), false, 137},
        {"the id and name entry point fails", fixture("idfail"), false, 187},
        {"a library that is not there is skipped", "/nonexistent/libnone.so", true, 135},
    };
    for (const Case &k : cases) {
        DemoConfig cfg("", "", plugin_xml(k.library));
        ASSERT_TRUE(cfg.loaded()) << k.what;
        AppSpec spec;
        spec.servers.push_back({"APP", 1, "drosk", {"-i", "demo"}, {}, 0});
        AppFixture app(spec);
        std::string out;
        EXPECT_EQ(app.boot(&out), k.starts) << k.what << "\n" << out;
        std::vector<int> m = drosk_messages(app.dir());
        EXPECT_EQ(count_of(m, k.catalog), 1) << k.what;
        EXPECT_EQ(count_of(m, 19), k.starts ? 1 : 0) << k.what;
        if (k.starts)
            app.shutdown();
    }
}

} // namespace
