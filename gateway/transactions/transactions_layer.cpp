/*
 * transactions_layer.cpp - what the core calls of the web-service
 * transactions layer, in one table (core/transactions_ops.h), handed to the
 * core at start-up by transactions_layer_register; and this layer's step of
 * the request pipeline, the coordination check of the header sub-chart,
 * attached to its state by the module start-up.
 */
#include "transactions_ops.h"

#include "handler.h"
#include "wstx.h"
#include "wstxrest.h"

namespace {

const drosk_transactions_ops transactions_layer_ops = {
    .wstx_table_init = wstx_table_init,
    .wstx_log_init = wstx_log_init,
    .wstx_log_create = wstx_log_create,
    .wstx_log_warmstart = wstx_log_warmstart,
    .wstx_log_open = wstx_log_open,
    .wstx_set_id_prefix = wstx_set_id_prefix,
    .wsat_init = wsat_init,
    .wsat_endpoint_free = wsat_endpoint_free,
    .wstx_enabled = wstx_enabled,
    .wstx_platform_lock = wstx_platform_lock,
    .wstx_platform_unlock = wstx_platform_unlock,
    .wstx_platform_sync = wstx_platform_sync,
    .wstx_rest_enlist = wstx_rest_enlist,
    .wstx_tms_dispatch = wstx_tms_dispatch,
    .wsat_is_protocol_action = wsat_is_protocol_action,
    .checkMarvoAuth = checkMarvoAuth,
    .wstx_rest_callback = wstx_rest_callback,
    .wsat_set_endpoint_path = wsat_set_endpoint_path,
    .wsat_endpoint_suffix = wsat_endpoint_suffix,
};

const handler_key COORDINATION_CHECK = {ST_WSCOORCheck, HANDLER_DO, 0};

} // namespace

int transactions_layer_register(void)
{
    return transactions_ops_set(&transactions_layer_ops);
}

int wstx_pipeline_init(void)
{
    return handler_register("WSCOORCheck_do", WSCOORCheck_do, COORDINATION_CHECK);
}

void wstx_pipeline_cleanup(void)
{
    handler_unregister("WSCOORCheck_do", COORDINATION_CHECK);
}
