// A program with the layers registered as drosk registers them
// (drosk_layers_register): every layer is on that list and fills every slot
// of its table, so that nothing the core or a lower layer calls through the
// tables fails for want of a registration.
#include <gtest/gtest.h>

#include "layer_ops.h"

namespace {

TEST(LayerTables, EveryLayerFillsEverySlotOfItsTable)
{
    for (const char *layer : {"transport", "headers", "mapping", "transactions", "admin"}) {
        const char *first = nullptr;
        EXPECT_EQ(layer_ops_unfilled(layer, &first), 0) << "the " << layer << " layer leaves "
                                                        << (first ? first : "?") << " to its stand-in";
    }
    EXPECT_EQ(layer_ops_unfilled("nowhere", nullptr), -1);
}

} // namespace
