/*
 * wsmib.cpp - the management service (see wsmib.h).
 *
 * The management classes are refused (catalog 1901): a management request
 * is answered at once with the platform error "no such entry", never with
 * success, so a management client neither waits nor takes an empty answer
 * for a result.  The environment carries no field or view tables of
 * management buffers, since no class reads them.
 */
#include "wsmib.h"

#include <atomic>

#include "drosktrace.h"
#include "vnx_ordal.h"

namespace {

vnx_mutex_t g_counters_lock;
bool g_lock_ready = false;
std::atomic<bool> g_logged{false};

} // namespace

void droskmib(vnx_svcinfo *)
{
    if (!g_logged.exchange(true))
        vnx_catlog(VNX_SET_DROSK, 1901, "The management classes");
    vnx_callstate *cs = vnx_callstate_get();
    if (cs->ci_present && cs->reply_expected) {
        vnx_msg *r = vnx_msg_new();
        if (r) {
            if (cs->reqmsg)
                r->hdr = cs->reqmsg->hdr;
            r->hdr.ci = cs->ci;
            r->hdr.error = VNX_TPENOENT;
            r->nodata = 1;
            vnx_msg_send_reply(nullptr, r, 0x400002);
            vnx_msg_free(r);
        }
    }
    vnx_service_jump();
}

int wsmib_setenv(void)
{
    if (!g_lock_ready) {
        if (vnx_mutex_init(nullptr, &g_counters_lock) != 0) {
            vnx_catlog(VNX_SET_DROSK, 45);
            return -1;
        }
        g_lock_ready = true;
    }
    timing_report_arm_header();
    return 0;
}

int wsmib_counters_destroy(void)
{
    if (g_lock_ready) {
        if (vnx_mutex_destroy(&g_counters_lock) != 0)
            vnx_catlog(VNX_SET_DROSK, 4);
        g_lock_ready = false;
    }
    return 0;
}

int wsmib_stats_delta(void *, char **qbl32)
{
    if (qbl32)
        *qbl32 = nullptr;
    return 0;
}
