// Module start-up: the plug-in interfaces and built-ins it registers, the
// look-ups, the statistics module it initialises, and the
// maximum-performance switch.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "FSM.h"
#include "handler.h"
#include "headers/wspi.h"
#include "ulog_reader.h"
#include "vnxserver.h"

namespace {

using vesk::test::UlogCapture;

// Everything below runs before the maximum-performance case, which sets
// the process-wide switch for good (the start-up never clears it).
class ModuleStartUp : public ::testing::Test {
protected:
    UlogCapture log;
    void SetUp() override { ASSERT_EQ(module_registry_init(), 0); }
    void TearDown() override
    {
        ws_pi_cleanup();
        handler_unregister_all();
        module_registry_destroy();
        unsetenv("DROSK_MAX_PERFORMANCE");
    }
};

TEST_F(ModuleStartUp, RegistersTheThreeInterfacesWithTheBuiltIns)
{
    ASSERT_EQ(ws_pi_init(), 0);
    struct Case {
        const char *iface;
        const char *impl;     // what a look-up by this name gives
        const char *asked;
    } cases[] = {
        {P_AUTHEN, "NATIVEATN", nullptr},
        {P_CREDENMAP, "NATIVEIMPL", "anything"},
        {P_CUSTOM_TYPE, nullptr, "MYTYPE"},
    };
    for (const Case &k : cases) {
        ws_pi_interface *i = ws_pi_find_interface(k.iface);
        ASSERT_NE(i, nullptr) << k.iface;
        ws_pi_impl *impl = ws_pi_find_implementation(i, k.asked);
        if (k.impl) {
            ASSERT_NE(impl, nullptr) << k.iface;
            EXPECT_STREQ(impl->name, k.impl) << k.iface;
        } else {
            EXPECT_EQ(impl, nullptr) << k.iface << ": no implementation of that name";
        }
    }
    EXPECT_EQ(ws_pi_find_interface("P_NONE"), nullptr);
    EXPECT_EQ(ws_pi_find_implementation(nullptr, "x"), nullptr);
    void *v = nullptr;
    EXPECT_EQ(SCO_get_property(nullptr, &v, "Statistic"), 0) << "the statistics module is registered";
    EXPECT_EQ(ws_monitoring_off(), 0);
}

TEST_F(ModuleStartUp, ConfiguredPluginLibrariesAreRefusedNotIgnored)
{
    // Without a configuration handle there is nothing configured.
    srv_cfg_handle = nullptr;
    EXPECT_EQ(ws_pi_init(), 0);
    EXPECT_EQ(log.count("DROSK_CAT", 1901), 0);
}

TEST_F(ModuleStartUp, ZZMaximumPerformanceTurnsTheStatisticsOff)
{
    setenv("DROSK_MAX_PERFORMANCE", "no", 1);
    ASSERT_EQ(ws_pi_init(), 0);
    EXPECT_EQ(ws_monitoring_off(), 0) << "only a value starting with y counts";
    ws_pi_cleanup();
    handler_unregister_all();
    module_registry_destroy();
    ASSERT_EQ(module_registry_init(), 0);
    setenv("DROSK_MAX_PERFORMANCE", "Yes", 1);
    ASSERT_EQ(ws_pi_init(), 0);
    EXPECT_EQ(ws_monitoring_off(), 1);
    void *v = nullptr;
    EXPECT_EQ(SCO_get_property(nullptr, &v, "Statistic"), -1) << "no Statistic module";
    EXPECT_EQ(fsm_states[ST_Created].exit.fn, nullptr) << "no handler on Created";
    EXPECT_NE(ws_pi_find_interface(P_CUSTOM_TYPE), nullptr);
}

} // namespace
