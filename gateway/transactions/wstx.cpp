/*
 * wstx.cpp - web-service transactions (see wstx.h).
 *
 * Holds the WS-AT endpoint path and the bridge for a gateway without
 * transactions (the shared-table lock is not available, the sync step has
 * nothing to do, a REST request has nothing to enlist).  A message without
 * a coordination context goes on as before; one that asks to take part in
 * a transaction is refused with InnerError 1000 (catalog 1901), since its
 * work would otherwise be done outside the transaction its sender counts
 * on.  No protocol message is taken without a configured operation.  An
 * instance that configures a transaction log fails start-up (1901, 1903):
 * the transaction tables and the log are refused, and running without a
 * working log would lose the recovery data of in-doubt transactions.
 */
#include "wstx.h"

#include <cstdio>
#include <cstring>

#include "droskH.h"

#include "FSM.h"
#include "drosktrace.h"
#include "kestin.h"
#include "pipeline.h"
#include "sco.h"
#include "vnx_ordal.h"

namespace {

char *g_wsat_address = nullptr;

int not_built(const char *what)
{
    vnx_catlog(VNX_SET_DROSK, 1901, what);
    return -1;
}

} // namespace

int wstx_table_init(vnx_ctx *, int, int, int)
{
    return not_built("Web-service transactions");
}

int wstx_log_init(vnx_ctx *, int, const char *, const char *, int)
{
    return not_built("The transaction log");
}

int wstx_log_create(vnx_ctx *)
{
    return not_built("The transaction log");
}

int wstx_log_warmstart(vnx_ctx *)
{
    return not_built("The transaction log");
}

int wstx_log_open(vnx_ctx *)
{
    return not_built("The transaction log");
}

int wstx_set_id_prefix(const char *)
{
    return -1;
}

int wsat_init(void)
{
    return -1;
}

int wstx_enabled(void)
{
    return 0;
}

int wstx_platform_lock(vnx_ctx *)
{
    return -1;
}

void wstx_platform_unlock(vnx_ctx *)
{
}

void wstx_platform_sync(vnx_ctx *)
{
}

int wstx_rest_enlist(struct SCO_Holder *)
{
    return wstx_enabled() ? -1 : 0;
}

int wstx_tms_dispatch(vnx_ctx *, vnx_msg *)
{
    return not_built("Transaction-manager messages");
}

int wsat_is_protocol_action(const char *)
{
    return 0;
}

int WSCOORCheck_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("WSCOORCheck_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    const SOAP_ENV__Header *h = sco->soap ? sco->soap->header : nullptr;
    if (!h || !h->wscoor__CoordinationContext) {
        sco->event = EV_OK;
        return 0;
    }
    char text[256];
    if (vnx_cattext(text, sizeof text, VNX_SET_DROSK, 1901, "WS-AtomicTransaction") < 0)
        snprintf(text, sizeof text, "WS-AtomicTransaction is not available");
    SCO_set_error(sco, InnerError, 1000, text, nullptr);
    sco->event = EV_Fail;
    return 0;
}

int wsat_set_endpoint_path(const char *url)
{
    if (!url)
        return -1;
    size_t n = strlen(url);
    const char *suffix = wsat_endpoint_suffix();
    char *p = static_cast<char *>(WS_malloc_any(n + strlen(suffix) + 1));
    if (!p)
        return -1;
    memcpy(p, url, n);
    strcpy(p + n, suffix);
    WS_free(g_wsat_address);
    g_wsat_address = p;
    return 0;
}

const char *wsat_endpoint_address(void)
{
    return g_wsat_address;
}

const char *wsat_endpoint_suffix(void)
{
    return "/wsat/";
}

void wsat_endpoint_free(void)
{
    WS_free(g_wsat_address);
    g_wsat_address = nullptr;
}
