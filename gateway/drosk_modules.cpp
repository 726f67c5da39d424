/*
 * drosk_modules.cpp - the module table (see drosk_modules.h).
 *
 * The plug-in registry comes first: it sets the maximum-performance switch
 * that the character-set and statistics modules read.  The configured
 * plug-ins come last, bound once every module they may call is up.  This
 * is the one place that names the modules of every layer.
 */
#include "drosk_modules.h"

#include "datamappinghandler.h"
#include "plugin.h"
#include "sign_x509.h"
#include "statistic.h"
#include "transport/http.h"
#include "transport/multienc.h"
#include "transport/webserver.h"
#include "vnx_ordal.h"
#include "wsaddress.h"
#include "wsmib.h"
#include "wspi.h"
#include "wstx.h"

const drosk_module drosk_modules[] = {
    {"plug-in registry", ws_pi_init, ws_pi_cleanup},
    {"MultiEnc", multienc_init, multienc_cleanup},
    {"Statistic", statistic_init, statistic_cleanup},
    {"HTTP", http_init, http_cleanup},
    {"WS-Addressing", wsa_init, wsa_cleanup},
    {"WS-Coordination", wstx_pipeline_init, wstx_pipeline_cleanup},
    {"DOM conversion library", dm_dom_conversion_init, nullptr},
    {"data_mapping_part", init_data_mapping, nullptr},
    {"outbound signing", sign_x509_init, sign_x509_cleanup},
    {"configured plug-ins", ws_pi_load_configured, nullptr},
};
const int drosk_module_count = sizeof drosk_modules / sizeof drosk_modules[0];

int drosk_layers_register(void)
{
    static const struct {
        const char *layer;
        int (*fn)(void);
    } layers[] = {
        {"transport", transport_layer_register},
        {"headers", headers_layer_register},
        {"mapping", mapping_layer_register},
        {"transactions", transactions_layer_register},
        {"admin", admin_layer_register},
    };
    for (const auto &l : layers) {
        if (l.fn() != 0) {
            vnx_userlog("ERROR: drosk: the %s layer could not register with the core", l.layer);
            return -1;
        }
    }
    return 0;
}
