/*
 * layer_ops.cpp - the tables through which the core calls the layers above
 * it, their stand-ins and their filling (see layer_ops.h).
 */
#include "layer_ops.h"

#include <cstring>

#include "vnx_ordal.h"

#include "admin_ops.h"
#include "headers_ops.h"
#include "mapping_ops.h"
#include "transactions_ops.h"
#include "transport_ops.h"

void layer_slot_missing(const char *layer, const char *slot)
{
    vnx_userlog("ERROR: drosk: %s was called before the %s layer registered it", slot, layer);
}

// One stand-in per slot, in a namespace of its own per layer, and the table
// of the layer started with them.
#define LAYER_OPS_STANDIN(result, name, params, fail) \
    result name params                                \
    {                                                 \
        layer_slot_missing(LAYER_NAME, #name);        \
        return fail;                                  \
    }
#define LAYER_OPS_REF(result, name, params, fail) name,
// Only slots that change are written, so that registering a layer again
// (tests start the gateway more than once) writes nothing a running
// thread may read.
#define LAYER_OPS_TAKE(result, name, params, fail) \
    if (ops->name && table.name != ops->name)      \
        table.name = ops->name;
#define LAYER_OPS_COUNT(result, name, params, fail) \
    if (table.name == standins.name && n++ == 0)   \
        *first = #name;
#define LAYER_OPS_DEFINE(layer, list)                                \
    namespace standin_##layer {                                      \
    constexpr char LAYER_NAME[] = #layer;                            \
    list(LAYER_OPS_STANDIN)                                          \
    constexpr drosk_##layer##_ops standins = {list(LAYER_OPS_REF)};  \
    }                                                                \
    drosk_##layer##_ops layer##_ops = standin_##layer::standins;     \
    int layer##_ops_set(const drosk_##layer##_ops *ops)              \
    {                                                                \
        if (!ops)                                                    \
            return -1;                                               \
        auto &table = layer##_ops;                                   \
        list(LAYER_OPS_TAKE) return 0;                               \
    }                                                                \
    namespace standin_##layer {                                      \
    int unfilled(const char **first)                                 \
    {                                                                \
        const auto &table = layer##_ops;                             \
        int n = 0;                                                   \
        list(LAYER_OPS_COUNT) return n;                              \
    }                                                                \
    }

LAYER_OPS_DEFINE(transport, TRANSPORT_OPS)
LAYER_OPS_DEFINE(headers, HEADERS_OPS)
LAYER_OPS_DEFINE(mapping, MAPPING_OPS)
LAYER_OPS_DEFINE(transactions, TRANSACTIONS_OPS)
LAYER_OPS_DEFINE(admin, ADMIN_OPS)

int layer_ops_unfilled(const char *layer, const char **first)
{
    static const struct {
        const char *name;
        int (*unfilled)(const char **first);
    } layers[] = {
        {"transport", standin_transport::unfilled},
        {"headers", standin_headers::unfilled},
        {"mapping", standin_mapping::unfilled},
        {"transactions", standin_transactions::unfilled},
        {"admin", standin_admin::unfilled},
    };
    const char *ignored = nullptr;
    for (const auto &l : layers)
        if (layer && strcmp(layer, l.name) == 0)
            return l.unfilled(first ? first : &ignored);
    return -1;
}
