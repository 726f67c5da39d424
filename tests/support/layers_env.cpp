// Every layer hands the core its table before the first test, as main
// does in drosk; linked into the gateway's test programs by vesk_test.
#include <gtest/gtest.h>

#include "drosk_modules.h"

namespace {

struct LayersRegistered : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(drosk_layers_register(), 0); }
};

[[maybe_unused]] ::testing::Environment *const layers_registered = ::testing::AddGlobalTestEnvironment(
    new LayersRegistered);

} // namespace
