/*
 * wspi.cpp - the plug-in framework (see wspi.h).
 *
 * The registry holds the three interfaces and the two built-in
 * implementations (NATIVEATN for P_AUTHEN, NATIVEIMPL for P_CREDENMAP)
 * under their names.  The built-ins' operation slots stay empty, which their
 * callers take as "no operation" and refuse.  A configuration that names
 * plug-in libraries fails start-up with catalog 1901 (loading them is not
 * available): the gateway never runs without the plug-ins it was asked for.
 */
#include "wspi.h"

#include <cstdlib>
#include <cstring>

#include "kestin.h"
#include "statistic.h"
#include "tembra.h"
#include "vnx_ordal.h"
#include "vnxserver.h"

namespace {

enum { BUCKETS = 100 };

ws_pi_interface *g_buckets[BUCKETS];

ws_pi_interface g_custom_type{nullptr, 1, P_CUSTOM_TYPE, nullptr, nullptr, 3};
ws_pi_interface g_authen{nullptr, 0, P_AUTHEN, nullptr, nullptr, 4};
ws_pi_interface g_credenmap{nullptr, 0, P_CREDENMAP, nullptr, nullptr, 4};

void **new_table(int slots)
{
    return static_cast<void **>(calloc((size_t)slots, sizeof(void *)));
}

int register_interface(ws_pi_interface *iface)
{
    if (!iface) {
        vnx_catlog(VNX_SET_DROSK, 122);
        return -1;
    }
    iface->impls = nullptr;
    free(iface->shared);
    iface->shared = new_table(iface->slots);
    if (!iface->name || !iface->shared) {
        vnx_catlog(VNX_SET_DROSK, 123);
        return -1;
    }
    int b = vnx_strhash(iface->name, BUCKETS);
    iface->chain = g_buckets[b];
    g_buckets[b] = iface;
    return 0;
}

char *copy(const char *s)
{
    return s ? strdup(s) : nullptr;
}

void free_impl(ws_pi_impl *impl)
{
    free(impl->interface_id);
    free(impl->name);
    free(impl->library_path);
    free(impl->params);
    free(impl->ops);
    free(impl);
}

int add_native(const char *interface_id, const char *name, const char *library)
{
    ws_pi_interface *iface = ws_pi_find_interface(interface_id);
    if (!iface) {
        vnx_catlog(VNX_SET_DROSK, 134, interface_id);
        return -1;
    }
    auto *impl = static_cast<ws_pi_impl *>(calloc(1, sizeof(ws_pi_impl)));
    if (!impl) {
        vnx_catlog(VNX_SET_DROSK, 129);
        return -1;
    }
    impl->interface_id = copy(interface_id);
    impl->name = copy(name);
    impl->library_path = copy(library);
    impl->ops = new_table(iface->slots);
    if (!impl->interface_id || !impl->name || !impl->library_path || !impl->ops) {
        free_impl(impl);
        vnx_catlog(VNX_SET_DROSK, 142, name);
        return -1;
    }
    impl->next = iface->impls;
    if (iface->impls)
        iface->impls->prev = impl;
    iface->impls = impl;
    return 0;
}

} // namespace

int ws_pi_load_configured(void)
{
    cfg_handle *h = srv_cfg_handle ? srv_cfg_handle : nullptr;
    const cfg_plugin *p = h ? cfg_get_plugins(h) : nullptr;
    if (!p)
        return 0;
    vnx_catlog(VNX_SET_DROSK, 1901, "Loading plug-in libraries");
    return -1;
}

int ws_pi_init(void)
{
    const char *v = vnx_getenv("DROSK_MAX_PERFORMANCE");
    if (v && (v[0] == 'Y' || v[0] == 'y'))
        ws_monitoring_set_off();
    ws_pi_cleanup();
    if (register_interface(&g_custom_type) != 0) {
        vnx_catlog(VNX_SET_DROSK, 178);
        return -1;
    }
    if (register_interface(&g_authen) != 0)
        return -1;
    if (register_interface(&g_credenmap) != 0) {
        vnx_catlog(VNX_SET_DROSK, 178);
        return -1;
    }
    if (add_native(P_AUTHEN, "NATIVEATN", "native_atn.dll") != 0 ||
        add_native(P_CREDENMAP, "NATIVEIMPL", "native_credmap.dll") != 0)
        return -1;
    return 0;
}

void ws_pi_cleanup(void)
{
    for (ws_pi_interface *&head : g_buckets) {
        for (ws_pi_interface *i = head; i; i = i->chain) {
            while (ws_pi_impl *impl = i->impls) {
                i->impls = impl->next;
                free_impl(impl);
            }
            free(i->shared);
            i->shared = nullptr;
        }
        head = nullptr;
    }
}

ws_pi_interface *ws_pi_find_interface(const char *name)
{
    if (!name) {
        vnx_catlog(VNX_SET_DROSK, 126);
        return nullptr;
    }
    int b = vnx_strhash(name, BUCKETS);
    for (ws_pi_interface *i = b >= 0 ? g_buckets[b] : nullptr; i; i = i->chain)
        if (strcmp(i->name, name) == 0)
            return i;
    return nullptr;
}

ws_pi_impl *ws_pi_find_implementation(ws_pi_interface *iface, const char *name)
{
    if (!iface)
        return nullptr;
    if (strcmp(iface->name, P_AUTHEN) == 0 || strcmp(iface->name, P_CREDENMAP) == 0)
        return iface->impls;
    for (ws_pi_impl *impl = iface->impls; impl && name; impl = impl->next)
        if (impl->name && strcmp(impl->name, name) == 0)
            return impl;
    return nullptr;
}
