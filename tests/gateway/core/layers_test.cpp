// The core on its own, without any layer above it registered (this program
// links no library of those layers): what it calls of them fails and says
// which call it was, and the step that belongs to a missing layer refuses
// the request instead of letting it pass.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "admin_ops.h"
#include "core_fixture.h"
#include "headers_ops.h"
#include "mapping_ops.h"
#include "transactions_ops.h"
#include "transport_ops.h"

namespace {

class CoreAlone : public vesk::test::OneSCO {};

TEST_F(CoreAlone, ACallIntoAMissingLayerFailsAndNamesTheCall)
{
    char query[] = "id=1";
    char *cursor = query;
    struct Case {
        const char *layer;
        const char *slot;
        // The failure value depends on the slot's return type: -1, a null pointer,
        // MRADT_NO_MEMORY, or 0 for wstx_enabled, which thus reports transactions as off.
        std::function<bool()> failed;
    } cases[] = {
        {"transport", "http_out_append", [&] { return transport_ops.http_out_append(sco, "x", 1) == -1; }},
        {"transport", "http_conn_cache_take", [&] { return transport_ops.http_conn_cache_take("k") == nullptr; }},
        {"headers", "ctStoreLock", [&] { return headers_ops.ctStoreLock(nullptr, "test") == -1; }},
        {"mapping", "gdomt_mradt_resolve", [&] { return mapping_ops.gdomt_mradt_resolve(nullptr) == MRADT_NO_MEMORY; }},
        {"transactions", "wstx_enabled", [&] { return transactions_ops.wstx_enabled() == 0; }},
        {"transactions", "checkMarvoAuth", [&] { return transactions_ops.checkMarvoAuth(h, "token") == -1; }},
        {"admin", "adm_query_key", [&] { return admin_ops.adm_query_key(&cursor) == nullptr; }},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(c.failed()) << c.slot;
        std::string said = std::string(c.slot) + " was called before the " + c.layer + " layer registered it";
        EXPECT_EQ(log.containing(said).size(), 1u) << said;
    }
}

TEST_F(CoreAlone, WithoutTheTransactionsLayerTheCoordinationCheckRefusesTheMessage)
{
    sco->state = ST_ParseHeaderElement;
    sco->event = EV_OK;
    // One step moves from the header element to the coordination check, whose action is a slot of
    // the missing layer. The failure has to arrive as an event and an error record, or the message
    // would go on unchecked.
    ASSERT_EQ(FSM(h), FSM_STEP);
    EXPECT_EQ(sco->state, ST_WSCOORCheck);
    EXPECT_EQ(sco->event, EV_Fail);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->kind, InnerError);
    EXPECT_EQ(sco->error->code, 1000);
    EXPECT_NE(std::string(sco->error->message).find("WSCOORCheck_do"), std::string::npos);
}

TEST_F(CoreAlone, ALayerRegistersOnlyTheSlotsItFills)
{
    // The table is global to the program, so it is saved and put back at the end. Otherwise the
    // slot filled below would stay filled for the tests that follow.
    const drosk_admin_ops saved = admin_ops;
    const char *first = nullptr;
    const int before = layer_ops_unfilled("admin", &first);
    ASSERT_GT(before, 1);
    EXPECT_STREQ(first, "droskmib");
    drosk_admin_ops partial{};
    partial.url_decode_string = [](char *, size_t, const char *, size_t) -> long { return 7; };
    ASSERT_EQ(admin_ops_set(&partial), 0);
    EXPECT_EQ(admin_ops.url_decode_string(nullptr, 0, "", 0), 7);
    EXPECT_EQ(admin_ops.adm_query_val(nullptr), nullptr) << "an empty slot keeps its stand-in";
    EXPECT_EQ(layer_ops_unfilled("admin", nullptr), before - 1);
    EXPECT_EQ(admin_ops_set(nullptr), -1);
    admin_ops = saved;
}

} // namespace
