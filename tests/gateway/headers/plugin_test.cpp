// Plug-in libraries named in a loaded configuration: the fixture library
// (fixture/fixture_plugin.cpp) in its variants is loaded by name, bound
// through its entry points in front of the built-ins, called through the
// registry, and unloaded at clean-up; a library or entry point that is
// missing gives its catalog message and the start-up result the gateway
// acts on.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_gateway.h"
#include "handler.h"
#include "headers/plugin.h"
#include "headers/wspi.h"
#include "tembra.h"
#include "ulog_reader.h"
#include "vnxserver.h"

namespace {

using vesk::test::DemoConfig;
using vesk::test::TempDir;
using vesk::test::UlogCapture;

std::string fixture(const std::string &kind)
{
    return std::string(PI_FIXTURE_DIR) + "/libpi_fixture_" + kind + ".so";
}

class PluginLoading : public ::testing::Test {
protected:
    UlogCapture log;
    TempDir dir;
    std::string calls = dir.path() + "/calls";
    std::unique_ptr<DemoConfig> config;
    cfg_handle *cfg = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(module_registry_init(), 0);
        setenv("VESK_PI_FIXTURE_LOG", calls.c_str(), 1);
    }
    void TearDown() override
    {
        ws_pi_cleanup();
        srv_cfg_handle = nullptr;
        if (cfg) {
            cfg_release(cfg);
            cfg_detach();
        }
        module_registry_destroy();
        unsetenv("VESK_PI_FIXTURE_LOG");
    }
    // Loads a configuration naming LIBRARIES and starts the registry and
    // the configured plug-ins as the module table does: the result of the
    // plug-in step.
    int start(const std::vector<std::string> &libraries)
    {
        std::string xml = "<Plugin>";
        for (const std::string &l : libraries)
            xml += "<Interface library=\"" + l + "\" params=\"p=1\"/>";
        xml += "</Plugin>";
        config = std::make_unique<DemoConfig>("", "", xml);
        if (!config->loaded() || cfg_attach("demo", 3, 16) != 0 || !(cfg = cfg_acquire())) {
            ADD_FAILURE() << "the configuration did not load";
            return -2;
        }
        srv_cfg_handle = cfg;
        if (ws_pi_init() != 0)
            return -2;
        return ws_pi_load_configured();
    }
    std::vector<std::string> recorded() const
    {
        std::vector<std::string> out;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    static std::vector<std::string> names(const char *iface)
    {
        std::vector<std::string> out;
        ws_pi_interface *i = ws_pi_find_interface(iface);
        for (ws_pi_impl *impl = i ? i->impls : nullptr; impl; impl = impl->next)
            out.push_back(impl->name);
        return out;
    }
};

// One library with two implementations, named twice: loaded once, both
// bound in front of the built-ins, and unloaded once both are removed.
TEST_F(PluginLoading, ALibraryOfTwoImplementationsIsBoundOnceAndUnloadedAtCleanUp)
{
    const std::string lib = fixture("ab");
    ASSERT_EQ(start({lib, lib}), 0);
    EXPECT_EQ(names(P_AUTHEN), (std::vector<std::string>{"A", "NATIVEATN"}));
    EXPECT_EQ(names(P_CREDENMAP), (std::vector<std::string>{"B", "NATIVEIMPL"}));
    ws_pi_library *record = ws_pi_find_library(lib.c_str());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->use_count, 2);
    // Each table is set twice: the implementation's own and the interface's
    // shared one.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"init A p=1", "set A", "set A", "init B p=1", "set B", "set B"}));

    // The operations the library put into its tables are what callers reach.
    ws_pi_impl *a = ws_pi_find_implementation(ws_pi_find_interface(P_AUTHEN), nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->ops[0], nullptr);
    EXPECT_EQ(a->ops[3], nullptr) << "slot 3 stays for the built-in behind it";
    reinterpret_cast<int (*)(const char *, void *)>(a->ops[0])("TOUPPER", nullptr);
    EXPECT_EQ(recorded().back(), "passtext TOUPPER");

    ws_pi_cleanup();
    std::vector<std::string> after = recorded();
    ASSERT_GE(after.size(), 3u);
    std::vector<std::string> last(after.end() - 3, after.end() - 1);
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::string>{"exit A private-A", "exit B"}));
    EXPECT_EQ(after.back(), "unloaded") << "unloaded after both exits, not before";
    EXPECT_EQ(ws_pi_find_library(lib.c_str()), nullptr);
    EXPECT_EQ(names(P_AUTHEN), std::vector<std::string>{});
}

// What a library that cannot serve does to the start-up, and the message.
TEST_F(PluginLoading, AFaultyLibraryGivesItsMessageAndTheStartUpResult)
{
    struct Case {
        const char *what;
        std::string library;
        int result;
        int catalog;
        std::vector<std::string> authen; // P_AUTHEN's implementations afterwards
        std::vector<std::string> credenmap;
    } cases[] = {
        {"a missing library is skipped", dir.path() + "/none.so", 0, 135, {"NATIVEATN"}, {"NATIVEIMPL"}},
        {"a file that is no library", calls, 0, 136, {"NATIVEATN"}, {"NATIVEIMPL"}},
        {"no init entry point", fixture("noinit"), -1, 137, {"NATIVEATN"}, {"NATIVEIMPL"}},
        {"no set-table entry point", fixture("novtbl"), -1, 140, {"NATIVEATN"}, {"NATIVEIMPL"}},
        {"the id and name entry point fails", fixture("idfail"), -1, 187, {"NATIVEATN"}, {"NATIVEIMPL"}},
        {"two ids and one name bind one pair", fixture("short"), 0, 0, {"A", "NATIVEATN"}, {"NATIVEIMPL"}},
    };
    {
        std::ofstream(calls) << "not a library\n";
    }
    for (const Case &k : cases) {
        UlogCapture cap;
        EXPECT_EQ(start({k.library}), k.result) << k.what;
        if (k.catalog) {
            EXPECT_EQ(cap.count("DROSK_CAT", k.catalog), 1) << k.what;
        }
        EXPECT_EQ(names(P_AUTHEN), k.authen) << k.what;
        EXPECT_EQ(names(P_CREDENMAP), k.credenmap) << k.what;
        ws_pi_cleanup();
        EXPECT_EQ(ws_pi_find_library(k.library.c_str()), nullptr) << k.what << ": nothing stays loaded";
        srv_cfg_handle = nullptr;
        cfg_release(cfg);
        cfg_detach();
        cfg = nullptr;
    }
}

// A library whose set-table fails after its init ran is told to exit, and
// a failed library does not stay loaded.
TEST_F(PluginLoading, AFailedBindingUnloadsTheLibrary)
{
    ASSERT_EQ(start({fixture("novtbl")}), -1);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"init A p=1", "exit A private-A", "unloaded"}));
}

} // namespace
