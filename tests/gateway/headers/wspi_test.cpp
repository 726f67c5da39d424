// Module start-up: the module table's order and its failures, the plug-in
// interfaces and built-ins it registers, the look-ups, the statistics
// module it initialises, and the maximum-performance switch.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FSM.h"
#include "drosk_modules.h"
#include "handler.h"
#include "headers/plugin.h"
#include "headers/wspi.h"
#include "ulog_reader.h"
#include "vnxserver.h"

namespace {

using vesk::test::UlogCapture;

// Everything below runs before the maximum-performance case, which sets
// the process-wide switch for good (the start-up never clears it).
class ModuleStartUp : public ::testing::Test {
protected:
    // Lives from before SetUp until after TearDown, so one capture spans the start-up a test makes
    // and the clean-up that follows it.
    UlogCapture log;
    // Makes the module registry and nothing else: each test calls the start-up itself, because
    // some must first take a name in the registry or set the environment.
    void SetUp() override { ASSERT_EQ(module_registry_init(), 0); }
    void TearDown() override
    {
        // The teardown runs in reverse: the modules stop while the registry and the handlers they
        // registered with still exist, and the registry, made first, goes last. It also runs after
        // a failed ASSERT, so it has to cope with a start-up that was undone or was not reached.
        server_modules_stop();
        ws_pi_cleanup();
        handler_unregister_all();
        module_registry_destroy();
        // The environment belongs to the process, so a value left here would decide the next
        // test's start-up.
        unsetenv("DROSK_MAX_PERFORMANCE");
    }
};

// Sets the real table on each call, since the table test leaves an empty one behind. The result is
// 0 when all modules started and -1 when one failed.
int start_drosk_modules()
{
    server_use_modules(drosk_modules, drosk_module_count);
    return server_modules_start();
}

// Global because the module table holds plain function pointers, which cannot capture a local
// list. Each case clears it before it starts.
std::vector<std::string> g_steps;
int init_a() { g_steps.push_back("init a"); return 0; }
int init_b() { g_steps.push_back("init b"); return 0; }
// Notes its call before it fails, so the list shows that the start was attempted.
int init_fails() { g_steps.push_back("init c"); return -1; }
void cleanup_a() { g_steps.push_back("cleanup a"); }
// Its step appears in no expected list: a module whose own start failed has nothing to clean up.
void cleanup_c() { g_steps.push_back("cleanup c"); }

// The table starts in its order and stops in reverse; a module that fails
// to start is named, stops the start-up, and the modules started before it
// are cleaned up again (the failed one and those after it are not).
TEST_F(ModuleStartUp, TheModuleTableStartsInOrderAndUndoesAFailedStart)
{
    // Module b has no clean-up function, so stopping must skip a null pointer. That is why
    // "cleanup a" is the one clean-up step expected of a full start.
    const drosk_module good[] = {{"a", init_a, cleanup_a}, {"b", init_b, nullptr}};
    // The module after the failing one shows that the start-up ends at the failure: "init b" would
    // otherwise follow "init c".
    const drosk_module bad[] = {{"a", init_a, cleanup_a}, {"c", init_fails, cleanup_c}, {"b", init_b, nullptr}};
    struct Case {
        const char *what;
        const drosk_module *table;
        int count;
        int result;
        std::vector<std::string> steps;
        int failures_logged;
    } cases[] = {
        {"all start", good, 2, 0, {"init a", "init b", "cleanup a"}, 0},
        {"the second fails", bad, 3, -1, {"init a", "init c", "cleanup a"}, 1},
        {"an empty table", nullptr, 0, 0, {}, 0},
    };
    for (const Case &k : cases) {
        // A capture for each case, so that failures_logged counts the messages of this start-up
        // alone.
        UlogCapture cap;
        g_steps.clear();
        server_use_modules(k.table, k.count);
        EXPECT_EQ(server_modules_start(), k.result) << k.what;
        server_modules_stop();
        server_modules_stop(); // a second stop undoes nothing twice
        // Compared after both stops, so one list covers the start, the undoing of a failed start
        // and the stops. A clean-up that ran twice would show as a second "cleanup a".
        EXPECT_EQ(g_steps, k.steps) << k.what;
        std::vector<std::string> m = cap.messages("DROSK_CAT", 184);
        ASSERT_EQ((int)m.size(), k.failures_logged) << k.what;
        if (!m.empty()) {
            EXPECT_NE(m[0].find(" c"), std::string::npos) << m[0];
        }
    }
    // The tables above are local arrays, so the module table is emptied before they go out of
    // scope and before TearDown stops the modules once more.
    server_use_modules(nullptr, 0);
}

// Callbacks with nothing to create or free: the registration below is there for its name alone.
void *no_data() { return nullptr; }
void free_nothing(void *) {}

// A module whose registration is refused (here: its name is taken) stops
// the start-up with its name, instead of running without its handlers.
TEST_F(ModuleStartUp, AModuleWhoseRegistrationIsRefusedStopsTheStartUp)
{
    // Has to come before the start-up, so that the HTTP module's own registration is the second
    // one under that name and is refused.
    ASSERT_EQ(module_register("HTTP", no_data, free_nothing), 0);
    EXPECT_EQ(start_drosk_modules(), -1);
    std::vector<std::string> m = log.messages("DROSK_CAT", 184);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find("HTTP"), std::string::npos) << m[0];
    EXPECT_EQ(fsm_states[ST_Receive].do_.name, nullptr) << "no HTTP handler is left behind";
    EXPECT_EQ(ws_pi_find_interface(P_AUTHEN), nullptr) << "the modules started before are cleaned up";
}

TEST_F(ModuleStartUp, RegistersTheThreeInterfacesWithTheBuiltIns)
{
    ASSERT_EQ(start_drosk_modules(), 0);
    // The authentication and credential interfaces give their active implementation whatever name
    // is asked, even none: "anything" yields NATIVEIMPL. The custom type interface goes by name,
    // so MYTYPE finds nothing while no such implementation is registered.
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
        // An ASSERT, because the interface is handed on and its implementation is read below.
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
    // A null interface gives null instead of a crash, so the result of a failed interface look-up
    // can be passed straight on.
    EXPECT_EQ(ws_pi_find_implementation(nullptr, "x"), nullptr);
    void *v = nullptr;
    // No holder is needed here: the result tells whether the module name is known, 0 for a
    // registered one and -1 for an unknown one.
    EXPECT_EQ(SCO_get_property(nullptr, &v, "Statistic"), 0) << "the statistics module is registered";
    EXPECT_EQ(ws_monitoring_off(), 0);
}

TEST_F(ModuleStartUp, WithoutAConfigurationNoPlugInIsLoaded)
{
    // Without a configuration handle there is nothing configured.
    srv_cfg_handle = nullptr;
    // The plug-in steps are called directly, without the module table, so that the missing
    // configuration is the one thing under test.
    EXPECT_EQ(ws_pi_init(), 0);
    EXPECT_EQ(ws_pi_load_configured(), 0);
    EXPECT_EQ(log.count("DROSK_CAT", 1901), 0);
    // Asking without a name gives the head of the list, and a null next shows that it is the whole
    // list.
    EXPECT_EQ(ws_pi_find_implementation(ws_pi_find_interface(P_AUTHEN), nullptr)->next, nullptr)
        << "the built-in alone";
}

// Each registry operation refuses a missing or unknown argument with its
// own message and leaves the registry as it was.
TEST_F(ModuleStartUp, RegistryOperationsRefuseWhatTheyCannotTakeWithTheirMessages)
{
    ASSERT_EQ(start_drosk_modules(), 0);
    // Value-initialised, so its name is null, while shared points at a real table. The refusal is
    // then about the missing name and not about a missing table.
    ws_pi_interface nameless{};
    void *table[1] = {nullptr};
    nameless.shared = table;
    // The unknown implementation is asked of the custom type interface on purpose: the
    // authentication interface ignores the name and would give up its built-in, which the checks
    // at the end still need.
    struct Case {
        const char *what;
        // The operations report a refusal as -1, as null or not at all, and each lambda turns that
        // into a bool. Those that return nothing yield true, so their message is the whole check.
        std::function<bool()> refused;
        int catalog;
    } cases[] = {
        {"registering no interface", [] { return ws_pi_register_interface(nullptr) == -1; }, 122},
        {"registering one without a name", [&] { return ws_pi_register_interface(&nameless) == -1; }, 123},
        {"unregistering without a name", [] { return ws_pi_unregister_interface(nullptr) == nullptr; }, 124},
        {"unregistering an unknown one", [] { return ws_pi_unregister_interface("P_NONE") == nullptr; }, 125},
        {"resetting no interface", [] { return ws_pi_interface_reset(nullptr) == -1; }, 127},
        {"emptying no interface", [] { ws_pi_remove_all_implementations(nullptr); return true; }, 128},
        {"resetting no implementation", [] { return ws_pi_implementation_reset(nullptr) == -1; }, 131},
        {"freeing no implementation", [] { ws_pi_free_implementation(nullptr); return true; }, 132},
        {"removing without a name",
         [] { return ws_pi_remove_implementation_by_name(P_CUSTOM_TYPE, nullptr) == nullptr; }, 144},
        {"removing from an unknown interface",
         [] { return ws_pi_remove_implementation_by_name("P_NONE", "X") == nullptr; }, 145},
        {"removing an unknown implementation",
         [] { return ws_pi_remove_implementation_by_name(P_CUSTOM_TYPE, "NOSUCH") == nullptr; }, 146},
    };
    for (const Case &k : cases) {
        // Opened for each case, so a count of 1 means that this call logged its own message once.
        UlogCapture cap;
        EXPECT_TRUE(k.refused()) << k.what;
        EXPECT_EQ(cap.count("DROSK_CAT", k.catalog), 1) << k.what;
    }
    for (auto release : {ws_pi_custom_table_free, ws_pi_authen_table_free, ws_pi_credenmap_table_free})
        EXPECT_EQ(release(nullptr), -1);
    ASSERT_NE(ws_pi_find_interface(P_AUTHEN), nullptr) << "the registry is as it was";
    EXPECT_STREQ(ws_pi_find_interface(P_AUTHEN)->impls->name, "NATIVEATN");
}

// The built-in authentication leaves by name and comes back; an
// unregistered interface is no longer found and registers again empty.
TEST_F(ModuleStartUp, ImplementationsAndInterfacesLeaveAndComeBack)
{
    ASSERT_EQ(start_drosk_modules(), 0);
    ws_pi_interface *authen = ws_pi_find_interface(P_AUTHEN);
    ASSERT_NE(authen, nullptr);
    ASSERT_NE(authen->shared[0], nullptr) << "the built-in fills the shared table";
    // The removed record now belongs to the caller, who frees it below. The interface itself stays
    // registered, so authen remains usable.
    ws_pi_impl *gone = ws_pi_remove_implementation_by_name(P_AUTHEN, "any name: the active one");
    ASSERT_NE(gone, nullptr);
    EXPECT_STREQ(gone->name, "NATIVEATN");
    EXPECT_EQ(authen->impls, nullptr);
    // The shared table outlives the implementation that filled it, so each slot must be cleared or
    // a later call would go through a pointer to something removed.
    for (int i = 0; i < authen->slots; i++)
        EXPECT_EQ(authen->shared[i], nullptr) << "slot " << i << " points at nothing that left";
    int data = 0;
    // The address of a local variable: freeing the record must leave private_data alone, since
    // this memory did not come from the heap.
    gone->private_data = &data;
    ws_pi_free_implementation(gone);

    // The built-in can be added again because removing it emptied the list and left the interface
    // in place.
    ASSERT_EQ(ws_pi_add_native_authen(), 0);
    ASSERT_NE(authen->impls, nullptr);
    EXPECT_STREQ(authen->impls->name, "NATIVEATN");
    EXPECT_NE(authen->shared[0], nullptr);

    ws_pi_interface *custom = ws_pi_unregister_interface(P_CUSTOM_TYPE);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(ws_pi_find_interface(P_CUSTOM_TYPE), nullptr);
    EXPECT_EQ(ws_pi_register_custom_type(), 0);
    // The same address as before: registering again reuses the interface object, so the pointer
    // that unregistering returned must not be freed.
    ASSERT_EQ(ws_pi_find_interface(P_CUSTOM_TYPE), custom);
    EXPECT_EQ(custom->impls, nullptr);
    EXPECT_EQ(custom->flag, 1);

    // A record on the stack with a literal as its name: the reset may clear the fields but must
    // free neither the record nor the name.
    ws_pi_impl record{};
    record.name = const_cast<char *>("kept");
    record.private_data = &data;
    EXPECT_EQ(ws_pi_implementation_reset(&record), 0);
    EXPECT_EQ(record.name, nullptr);
    EXPECT_EQ(record.private_data, &data) << "the private data stays for the exit entry point";
}

TEST_F(ModuleStartUp, ZZMaximumPerformanceTurnsTheStatisticsOff)
{
    // The value that does not count comes first: once the switch is on, a later start-up could not
    // show it off again.
    setenv("DROSK_MAX_PERFORMANCE", "no", 1);
    ASSERT_EQ(start_drosk_modules(), 0);
    EXPECT_EQ(ws_monitoring_off(), 0) << "only a value starting with y counts";
    server_modules_stop();
    // The handlers and the registry are emptied by hand between the two start-ups, because a
    // module name that is still taken would make the second one return -1.
    handler_unregister_all();
    module_registry_destroy();
    ASSERT_EQ(module_registry_init(), 0);
    // The capital letter shows that the first letter counts in either case.
    setenv("DROSK_MAX_PERFORMANCE", "Yes", 1);
    ASSERT_EQ(start_drosk_modules(), 0);
    EXPECT_EQ(ws_monitoring_off(), 1);
    void *v = nullptr;
    EXPECT_EQ(SCO_get_property(nullptr, &v, "Statistic"), -1) << "no Statistic module";
    // The statistics handler is absent, while the interface checked next is still there: the
    // switch drops the statistics and leaves the plug-in modules running.
    EXPECT_EQ(fsm_states[ST_Created].exit.fn, nullptr) << "no handler on Created";
    EXPECT_NE(ws_pi_find_interface(P_CUSTOM_TYPE), nullptr);
}

} // namespace
