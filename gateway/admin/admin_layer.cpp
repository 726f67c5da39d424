/*
 * admin_layer.cpp - what the core calls of the administration layer, in
 * one table (core/admin_ops.h), handed to the core at start-up by
 * admin_layer_register.
 */
#include "admin_ops.h"

#include "admconsole.h"
#include "wsmib.h"

namespace {

const drosk_admin_ops admin_layer_ops = {
    .droskmib = droskmib,
    .wsmib_setenv = wsmib_setenv,
    .wsmib_counters_destroy = wsmib_counters_destroy,
    .wsmib_stats_delta = wsmib_stats_delta,
    .adm_console_login = adm_console_login,
    .adm_console_dispatch = adm_console_dispatch,
    .adm_console_logout = adm_console_logout,
    .adm_query_key = adm_query_key,
    .adm_query_val = adm_query_val,
    .url_decode_string = url_decode_string,
    .adm_config_attach = adm_config_attach,
};

} // namespace

int admin_layer_register(void)
{
    return admin_ops_set(&admin_layer_ops);
}
