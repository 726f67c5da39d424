/*
 * plugin.cpp - plug-in libraries (see plugin.h).
 */
#include "plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tembra.h"
#include "vnx_ordal.h"
#include "vnxmisc.h"
#include "vnxserver.h"

namespace {

// Loads the plug-in libraries the configuration lists and binds their implementations to the
// registry's interfaces. ws_pi_load_configured passes its entries to load_entry, which opens a
// library or takes it from g_cache, and bind_pairs then makes and links an implementation for
// every id and name pair not bound yet. A library's use_count ties the two sides together: binding
// raises it, removal lowers it, and the library is unloaded when the count runs out. Entry points
// run in a fixed order: init, then set_vtbl, and exit before the library is released.
enum { CACHE_BUCKETS = 100, ENTRY_NAME = 256 };

typedef int (*get_ids_fn)(char **unused, char **ids, char **names);
typedef int (*init_fn)(const char *params, void **private_data);
typedef int (*set_table_fn)(void **table);
typedef int (*exit_fn)(void *private_data);

// Null until ws_pi_load_configured meets a first entry, and null again after
// ws_pi_library_cache_free.
hash_table *g_cache; // library path -> ws_pi_library

// The entry point FORMAT of IMPL into NAME; false when the names do not fit.
bool entry_name(char (&name)[ENTRY_NAME], const char *format, const ws_pi_impl *impl)
{
    // snprintf returns the length it wanted, so a result of 256 or more means a cut name, which
    // must not be looked up. Interface P_AUTHEN and name X give _ws_pi_init_P_AUTHEN_X for the
    // init format.
    int n = snprintf(name, sizeof name, format, impl->interface_id, impl->name);
    return n > 0 && n < (int)sizeof name;
}

// Resolves entry point NAME of LIB: the address, or null after logging
// MISSING (no such symbol) or OTHER.
void *resolve(const ws_pi_library *lib, const char *name, int missing, int other)
{
    void *fn = nullptr;
    int r = vnx_dlsym(lib->handle, name, &fn);
    if (r == VNX_DL_NOTFOUND) {
        vnx_catlog(VNX_SET_DROSK, missing, lib->path, name);
        return nullptr;
    }
    if (r != 0 || !fn) {
        vnx_catlog(VNX_SET_DROSK, other, name, lib->path);
        return nullptr;
    }
    return fn;
}


void unload(ws_pi_library *lib)
{
    // A failed close is only logged; the record is freed either way, so no pointer to it may be
    // left in g_cache.
    if (lib->handle && vnx_dlclose(lib->handle) != 0)
        vnx_catlog(VNX_SET_DROSK, 152, lib->path);
    free(lib->path);
    free(lib);
}

// A library that came to nothing goes again, unless implementations bound
// before the failure still use it (they release it when removed).
void drop_unused(ws_pi_library *lib, bool cached)
{
    // The count is above 0 when an earlier pair of the same library was bound before a later one
    // failed. Caching the library then lets ws_pi_library_cache_free still reach it.
    if (lib->use_count > 0) {
        if (!cached)
            hash_insert(g_cache, lib->path, lib);
        return;
    }
    // The entry must leave the cache first, because unload frees both the path and the record it
    // refers to.
    if (cached)
        hash_remove(g_cache, lib->path);
    unload(lib);
}

// Copies the strings, so the configuration entry need not outlive the implementation. The library
// pointer is only borrowed here: use_count rises in ws_pi_load_implementation, once the binding
// has succeeded.
ws_pi_impl *new_impl(const char *path, const char *iface, const char *name, const char *params, ws_pi_library *lib)
{
    auto *impl = static_cast<ws_pi_impl *>(calloc(1, sizeof(ws_pi_impl)));
    if (!impl)
        return nullptr;
    impl->library_path = strdup(path);
    impl->interface_id = strdup(iface);
    impl->name = strdup(name);
    impl->params = strdup(params ? params : "");
    impl->library = lib;
    if (!impl->library_path || !impl->interface_id || !impl->name || !impl->params) {
        free(impl->library_path);
        free(impl->interface_id);
        free(impl->name);
        free(impl->params);
        free(impl);
        return nullptr;
    }
    return impl;
}

// Binds the pairs of the id and name lists of LIB: 0 or -1 (logged).
int bind_pairs(ws_pi_library *lib, const cfg_plugin *p, std::string ids, std::string names)
{
    // i and n walk the two lists in step. Ids "A;B" with names "x;y" bind A to x, move both
    // positions to 2, bind B to y and stop as no separator follows. With names "x" alone, B is
    // left unbound.
    size_t i = 0, n = 0;
    for (;;) {
        size_t i_end = ids.find(';', i), n_end = names.find(';', n);
        std::string iface = ids.substr(i, i_end == std::string::npos ? std::string::npos : i_end - i);
        std::string name = n > names.size()
                               ? std::string()
                               : names.substr(n, n_end == std::string::npos ? std::string::npos : n_end - n);
        // An empty element ends the walk with success, so two empty lists bind nothing and "A;;C"
        // never reaches C.
        if (iface.empty() || name.empty())
            return 0;
        // A library named twice binds its implementations once.
        const ws_pi_interface *target = ws_pi_find_interface(iface.c_str());
        bool already = false;
        // An unknown interface leaves target null and the loop empty; ws_pi_load_implementation
        // then reports it.
        for (const ws_pi_impl *x = target ? target->impls : nullptr; x; x = x->next)
            already = already || (x->library == lib && x->name && name == x->name);
        ws_pi_impl *impl = already ? nullptr : new_impl(lib->path, iface.c_str(), name.c_str(), p->params, lib);
        if (!already && !impl) {
            vnx_catlog(VNX_SET_DROSK, 129);
            return -1;
        }
        // Pairs bound earlier in the walk stay bound; the caller leaves the library loaded for
        // them through drop_unused.
        if (impl && ws_pi_load_implementation(impl) != 0) {
            vnx_catlog(VNX_SET_DROSK, 130, name.c_str(), iface.c_str());
            ws_pi_free_implementation(impl);
            return -1;
        }
        if (i_end == std::string::npos || n_end == std::string::npos)
            return 0;
        i = i_end + 1;
        n = n_end + 1;
    }
}

int load_entry(const cfg_plugin *p)
{
    const char *path = p->library ? p->library : "";
    ws_pi_library *lib = static_cast<ws_pi_library *>(hash_find(g_cache, path));
    const bool cached = lib != nullptr;
    if (!lib) {
        lib = static_cast<ws_pi_library *>(calloc(1, sizeof(ws_pi_library)));
        if (lib)
            lib->path = strdup(path);
        if (!lib || !lib->path) {
            free(lib);
            vnx_catlog(VNX_SET_DROSK, 300, "plugin", 211);
            return -1;
        }
        int r = vnx_dlopen(path, &lib->handle);
        if (r != 0 || !lib->handle) {
            vnx_catlog(VNX_SET_DROSK, r == VNX_DL_NOTFOUND ? 135 : 136, path);
            free(lib->path);
            free(lib);
            return 0; // a library that cannot be had is skipped
        }
    }
    std::string ids = p->interface_id ? p->interface_id : "";
    std::string names = p->impl_name ? p->impl_name : "";
    void *fn = nullptr;
    // When the library answers this entry point, its own lists replace those of the configuration
    // entirely, even if they come back null.
    if (vnx_dlsym(lib->handle, "_ws_pi_get_Id_and_Names", &fn) == 0 && fn) {
        char *unused = nullptr, *id_list = nullptr, *name_list = nullptr;
        if (reinterpret_cast<get_ids_fn>(fn)(&unused, &id_list, &name_list) != 0) {
            vnx_catlog(VNX_SET_DROSK, 187, path);
            drop_unused(lib, cached);
            return -1;
        }
        ids = id_list ? id_list : "";
        names = name_list ? name_list : "";
    }
    if (bind_pairs(lib, p, ids, names) != 0) {
        drop_unused(lib, cached);
        return -1;
    }
    // A new library enters the cache only after its pairs are bound; on the failure paths above
    // drop_unused decides instead.
    if (!cached)
        hash_insert(g_cache, lib->path, lib);
    return 0;
}

} // namespace

void ws_pi_exit_implementation(ws_pi_impl *impl)
{
    if (!impl)
        return;
    char name[ENTRY_NAME];
    // Implementations without a library, such as built-ins, have no exit entry point to resolve
    // and are left as they are.
    if (!impl->library || !impl->library->handle || !entry_name(name, "_ws_pi_exit_%s_%s", impl))
        return;
    auto fn = reinterpret_cast<exit_fn>(resolve(impl->library, name, 149, 150));
    if (fn && fn(impl->private_data) != 0)
        vnx_catlog(VNX_SET_DROSK, 151, name, impl->library->path);
    impl->private_data = nullptr;
}

// Runs init, fills the operation table and links the implementation at the front of its interface.
// Linking and counting come last, so a failure at any step leaves neither the list nor use_count
// changed.
int ws_pi_load_implementation(ws_pi_impl *impl)
{
    if (!impl || !impl->library || !impl->library->handle) {
        vnx_catlog(VNX_SET_DROSK, 133, impl && impl->name ? impl->name : "");
        return -1;
    }
    ws_pi_library *lib = impl->library;
    char name[ENTRY_NAME];
    if (!entry_name(name, "_ws_pi_init_%s_%s", impl)) {
        vnx_catlog(VNX_SET_DROSK, 137, lib->path, impl->name);
        return -1;
    }
    auto init = reinterpret_cast<init_fn>(resolve(lib, name, 137, 138));
    if (!init)
        return -1;
    // A failed init is not followed by the exit entry point; from here on, a failure is.
    if (init(impl->params, &impl->private_data) != 0) {
        vnx_catlog(VNX_SET_DROSK, 139, name, lib->path);
        return -1;
    }
    char table_name[ENTRY_NAME];
    set_table_fn set_table = nullptr;
    if (entry_name(table_name, "_ws_pi_set_vtbl_%s_%s", impl))
        set_table = reinterpret_cast<set_table_fn>(resolve(lib, table_name, 140, 141));
    else
        vnx_catlog(VNX_SET_DROSK, 140, lib->path, impl->name);
    ws_pi_interface *iface = nullptr;
    bool bound = false;
    // The first condition that fails is logged and leaves bound false. With flag 0 the interface
    // also has a shared table, which the newest implementation fills in addition to its own.
    if (set_table) {
        iface = ws_pi_find_interface(impl->interface_id);
        if (!iface)
            vnx_catlog(VNX_SET_DROSK, 134, impl->interface_id);
        else if (!(impl->ops = iface->table_alloc ? iface->table_alloc()
                                                  : static_cast<void **>(calloc((size_t)iface->slots, sizeof(void *)))))
            vnx_catlog(VNX_SET_DROSK, 142, impl->name);
        else if (set_table(impl->ops) != 0 || (iface->flag == 0 && set_table(iface->shared) != 0))
            vnx_catlog(VNX_SET_DROSK, 143, lib->path);
        else
            bound = true;
    }
    // Init has succeeded by now, so exit must run to let the library give up its private data.
    if (!bound) {
        ws_pi_exit_implementation(impl);
        free(impl->ops);
        impl->ops = nullptr;
        return -1;
    }
    // Kept so that ws_pi_remove_implementation can have this implementation refill the shared
    // table when it becomes the head again.
    impl->set_table = set_table;
    impl->prev = nullptr;
    impl->next = iface->impls;
    if (iface->impls)
        iface->impls->prev = impl;
    iface->impls = impl;
    lib->use_count++;
    return 0;
}

ws_pi_impl *ws_pi_remove_implementation(ws_pi_interface *iface, ws_pi_impl *impl)
{
    if (!iface) {
        vnx_catlog(VNX_SET_DROSK, 145);
        return nullptr;
    }
    if (!impl) {
        vnx_catlog(VNX_SET_DROSK, 147);
        return nullptr;
    }
    // Noted before the unlinking, since the head decides below whether the shared table has to
    // change.
    const bool head = iface->impls == impl;
    if (impl->prev)
        impl->prev->next = impl->next;
    if (impl->next)
        impl->next->prev = impl->prev;
    if (head)
        iface->impls = impl->next;
    impl->prev = impl->next = nullptr;
    if (head && iface->flag == 0 && iface->shared) {
        // The shared table must not point into a library that goes.
        memset(iface->shared, 0, sizeof(void *) * (size_t)iface->slots);
        // The next implementation in line takes the table over; if there is none, or it has no
        // set_table, the slots stay null.
        if (iface->impls && iface->impls->set_table)
            iface->impls->set_table(iface->shared);
    }
    if (iface->table_free && impl->ops)
        iface->table_free(impl->ops);
    else
        free(impl->ops);
    impl->ops = nullptr;
    if (impl->library && impl->library->handle) {
        // Exit is code inside the library, so it must run before the release, which may unload it.
        ws_pi_exit_implementation(impl);
        ws_pi_release_library(impl->library);
        impl->library = nullptr;
    } else if (!impl->name || (strcmp(impl->name, "NATIVEATN") != 0 && strcmp(impl->name, "NATIVEIMPL") != 0)) {
        vnx_catlog(VNX_SET_DROSK, 148, impl->name ? impl->name : "");
    }
    return impl;
}

void ws_pi_release_library(ws_pi_library *lib)
{
    if (!lib)
        return;
    // The count is of the implementations bound from the library: the last
    // one to go unloads it.
    if (--lib->use_count > 0)
        return;
    // Compares the pointer as well as the path: a library released before load_entry cached it is
    // not in there.
    if (g_cache && hash_find(g_cache, lib->path) == lib)
        hash_remove(g_cache, lib->path);
    unload(lib);
}

ws_pi_library *ws_pi_find_library(const char *path)
{
    return g_cache && path ? static_cast<ws_pi_library *>(hash_find(g_cache, path)) : nullptr;
}

void ws_pi_library_cache_free(void)
{
    if (!g_cache)
        return;
    // Takes libraries without bindings, which no removal would release, and unloads the rest
    // whatever their count.
    hash_destroy(g_cache, [](void *v) { unload(static_cast<ws_pi_library *>(v)); });
    g_cache = nullptr;
}

int ws_pi_load_configured(void)
{
    const cfg_plugin *p = srv_cfg_handle ? cfg_get_plugins(srv_cfg_handle) : nullptr;
    if (!p)
        return 0;
    if (!g_cache && !(g_cache = hash_create(CACHE_BUCKETS, 0))) {
        vnx_catlog(VNX_SET_DROSK, 300, "plugin", __LINE__);
        return -1;
    }
    // Stops at the first entry that fails; what earlier entries bound stays bound.
    for (; p; p = p->next)
        if (load_entry(p) != 0)
            return -1;
    return 0;
}
