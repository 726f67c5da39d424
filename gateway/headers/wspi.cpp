/*
 * wspi.cpp - the plug-in framework (see wspi.h).
 *
 * The registry holds the three interfaces and the two built-in
 * implementations (NATIVEATN for P_AUTHEN, NATIVEIMPL for P_CREDENMAP)
 * under their names.  A built-in's table is filled by its own set-table
 * entry point; a slot left empty is taken by its callers as "no operation"
 * and refused.  Configured plug-ins are bound in front of them (plugin.h).
 */
#include "wspi.h"

#include <cstdlib>
#include <cstring>

#include "credmap.h"
#include "kestin.h"
#include "native_atn.h"
#include "plugin.h"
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

int add_native(const char *interface_id, const char *name, const char *library, int (*set_table)(void **))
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
        ws_pi_free_implementation(impl);
        vnx_catlog(VNX_SET_DROSK, 142, name);
        return -1;
    }
    if (set_table && (set_table(impl->ops) != 0 || (iface->flag == 0 && set_table(iface->shared) != 0))) {
        ws_pi_free_implementation(impl);
        vnx_catlog(VNX_SET_DROSK, 143, library);
        return -1;
    }
    impl->set_table = set_table;
    impl->next = iface->impls;
    if (iface->impls)
        iface->impls->prev = impl;
    iface->impls = impl;
    return 0;
}

} // namespace

void ws_pi_free_implementation(ws_pi_impl *impl)
{
    if (!impl)
        return;
    free(impl->interface_id);
    free(impl->name);
    free(impl->library_path);
    free(impl->params);
    free(impl->ops);
    free(impl);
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
    if (add_native(P_AUTHEN, "NATIVEATN", "native_atn.dll", _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN) != 0 ||
        add_native(P_CREDENMAP, "NATIVEIMPL", "native_credmap.dll", nullptr) != 0)
        return -1;
    drosk_credmap_install();
    return 0;
}

void ws_pi_cleanup(void)
{
    for (ws_pi_interface *&head : g_buckets) {
        for (ws_pi_interface *i = head; i; i = i->chain) {
            while (ws_pi_impl *impl = i->impls) {
                ws_pi_remove_implementation(i, impl);
                ws_pi_free_implementation(impl);
            }
            free(i->shared);
            i->shared = nullptr;
        }
        head = nullptr;
    }
    ws_pi_library_cache_free();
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
