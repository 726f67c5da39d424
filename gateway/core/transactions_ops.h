/*
 * transactions_ops.h - what the core calls of the web-service transactions
 * layer (gateway/transactions): the start and stop of the transaction
 * table, log and WS-AtomicTransaction, the sharing of the platform with the
 * transaction manager, the REST participant's enlisting and bearer-token
 * check, and the transaction manager's messages.  The coordination step of
 * the header sub-chart is that layer's handler on its state (handler.h).
 * The HTTP module calls the participant's callback resource through it,
 * and the listeners the WS-AT endpoint's path.  See layer_ops.h for how
 * the table is filled.
 */
#ifndef DROSK_TRANSACTIONS_OPS_H
#define DROSK_TRANSACTIONS_OPS_H

#include "layer_ops.h"
#include "vnx_bus.h"

struct SCO_Holder;

// clang-format off
#define TRANSACTIONS_OPS(X) \
    X(int, wstx_table_init, (vnx_ctx *, int, int, int), -1) \
    X(int, wstx_log_init, (vnx_ctx *, int, const char *, const char *, int), -1) \
    X(int, wstx_log_create, (vnx_ctx *), -1) \
    X(int, wstx_log_warmstart, (vnx_ctx *), -1) \
    X(int, wstx_log_open, (vnx_ctx *), -1) \
    X(int, wstx_set_id_prefix, (const char *), -1) \
    X(int, wsat_init, (void), -1) \
    X(void, wsat_endpoint_free, (void), ) \
    /* 0 without the layer: no transaction takes part */ \
    X(int, wstx_enabled, (void), 0) \
    X(int, wstx_platform_lock, (vnx_ctx *), -1) \
    X(void, wstx_platform_unlock, (vnx_ctx *), ) \
    X(void, wstx_platform_sync, (vnx_ctx *), ) \
    X(int, wstx_rest_enlist, (struct SCO_Holder *), -1) \
    X(int, wstx_tms_dispatch, (vnx_ctx *, vnx_msg *), -1) \
    X(int, wsat_is_protocol_action, (const char *), 0) \
    X(int, checkMarvoAuth, (struct SCO_Holder *, const char *), -1) \
    /* what the HTTP module and the listeners call of this layer */ \
    X(void, wstx_rest_callback, (struct SCO_Holder *), ) \
    X(int, wsat_set_endpoint_path, (const char *), -1) \
    X(const char *, wsat_endpoint_suffix, (void), nullptr)
// clang-format on

typedef struct drosk_transactions_ops {
    TRANSACTIONS_OPS(LAYER_OPS_SLOT)
} drosk_transactions_ops;

extern drosk_transactions_ops transactions_ops;

/* Takes every non-null slot of OPS into the table: 0, or -1 for no table. */
int transactions_ops_set(const drosk_transactions_ops *ops);

#endif /* DROSK_TRANSACTIONS_OPS_H */
