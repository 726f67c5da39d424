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

// Keeps interface records in a hash table of chained buckets, each record heading a list of its
// implementations. ws_pi_init empties the registry, registers the three static interface records
// and only then binds the built-ins, because add_native looks its interface up by name. Both lists
// grow at the head, so the latest entry is found first; for P_AUTHEN and P_CREDENMAP that head is
// the one in force. The three records are static and used again by a later ws_pi_init, so
// ws_pi_cleanup frees their tables and leaves the pointers null.
enum { BUCKETS = 100, CUSTOM_SLOTS = 3, AUTHEN_TABLE_SLOTS = 4, CREDENMAP_TABLE_SLOTS = 4 };

ws_pi_interface *g_buckets[BUCKETS];

ws_pi_interface g_custom_type;
ws_pi_interface g_authen;
ws_pi_interface g_credenmap;

// calloc matters here: a slot that no set-table entry point fills must read as null, not as a
// stray pointer.
void **new_table(int slots)
{
    return static_cast<void **>(calloc((size_t)slots, sizeof(void *)));
}

int free_table(void **table)
{
    if (!table)
        return -1;
    free(table);
    return 0;
}

// Null comes out both for a null text and for lack of memory, so add_native covers the two with
// one test.
char *copy(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// Fills the static record IFACE and registers it.
int register_static(ws_pi_interface *iface, int32_t flag, const char *name, int32_t slots,
                    void **(*alloc)(void), int (*release)(void **))
{
    // The reset comes first because it releases the shared table of an earlier registration
    // through the old table_free, then zeroes the record, chain link included. The record must be
    // out of its bucket by now, or the entries behind it would be lost; ws_pi_cleanup sees to
    // that.
    ws_pi_interface_reset(iface);
    iface->flag = flag;
    iface->name = name;
    iface->slots = slots;
    iface->table_alloc = alloc;
    iface->table_free = release;
    // A failed allocation is not tested here: ws_pi_register_interface refuses a record whose
    // shared table is null.
    iface->shared = alloc();
    return ws_pi_register_interface(iface);
}

typedef int (*native_entry)(void);

// Builds the record, starts the implementation, fills its table and links it in last, so that the
// list does not show a half-made entry. Once init has succeeded, a later failure calls exit to
// balance it; before that, freeing the record is enough.
int add_native(const char *interface_id, const char *name, const char *library, native_entry init,
               native_entry exit, int (*set_table)(void **))
{
    auto *impl = static_cast<ws_pi_impl *>(calloc(1, sizeof(ws_pi_impl)));
    if (!impl) {
        vnx_catlog(VNX_SET_DROSK, 129);
        return -1;
    }
    impl->interface_id = copy(interface_id);
    impl->name = copy(name);
    impl->library_path = copy(library);
    if (!impl->interface_id || !impl->name || !impl->library_path) {
        ws_pi_free_implementation(impl);
        vnx_catlog(VNX_SET_DROSK, 129);
        return -1;
    }
    if (init && init() != 0) {
        ws_pi_free_implementation(impl);
        return -1;
    }
    ws_pi_interface *iface = ws_pi_find_interface(interface_id);
    // The first failing step sets its catalog number and the steps after it are skipped. Flag 0,
    // which P_AUTHEN and P_CREDENMAP have, makes set_table fill the interface's shared table as
    // well as the implementation's own.
    int failure = 0;
    if (!iface)
        failure = 134;
    else if (!(impl->ops = iface->table_alloc ? iface->table_alloc() : new_table(iface->slots)))
        failure = 142;
    else if (set_table && (set_table(impl->ops) != 0 || (iface->flag == 0 && set_table(iface->shared) != 0)))
        failure = 143;
    if (failure) {
        if (exit)
            exit();
        // The table goes back through the interface's own release when there is one. ops is
        // cleared afterwards, because ws_pi_free_implementation frees it too and would otherwise
        // do so a second time.
        if (iface && impl->ops && iface->table_free)
            iface->table_free(impl->ops);
        else
            free(impl->ops);
        impl->ops = nullptr;
        ws_pi_free_implementation(impl);
        vnx_catlog(VNX_SET_DROSK, failure, failure == 134 ? interface_id : failure == 142 ? name : library);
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

int ws_pi_register_interface(ws_pi_interface *iface)
{
    if (!iface) {
        vnx_catlog(VNX_SET_DROSK, 122);
        return -1;
    }
    if (!iface->name || !iface->shared) {
        vnx_catlog(VNX_SET_DROSK, 123);
        return -1;
    }
    int b = vnx_strhash(iface->name, BUCKETS);
    if (b < 0 || b >= BUCKETS)
        return -1;
    // A second record of the same name hides the first until it is unregistered, as look-ups stop
    // at the first match in the chain.
    iface->chain = g_buckets[b];
    g_buckets[b] = iface;
    return 0;
}

// Frees the shared table only. Implementations still listed would be lost with the record, so they
// have to be removed beforehand.
int ws_pi_interface_reset(ws_pi_interface *iface)
{
    if (!iface) {
        vnx_catlog(VNX_SET_DROSK, 127);
        return -1;
    }
    if (iface->shared) {
        if (iface->table_free)
            iface->table_free(iface->shared);
        else
            free(iface->shared);
    }
    *iface = ws_pi_interface{};
    return 0;
}

ws_pi_interface *ws_pi_unregister_interface(const char *name)
{
    if (!name) {
        vnx_catlog(VNX_SET_DROSK, 124);
        return nullptr;
    }
    int b = vnx_strhash(name, BUCKETS);
    // link points at the pointer that leads to the record, either the bucket head or the previous
    // record's chain, so unlinking is the same single store in both cases.
    for (ws_pi_interface **link = b >= 0 && b < BUCKETS ? &g_buckets[b] : nullptr; link && *link;
         link = &(*link)->chain) {
        ws_pi_interface *i = *link;
        if (strcmp(i->name, name) != 0)
            continue;
        *link = i->chain;
        i->chain = nullptr;
        // The record handed back still owns its shared table; only its implementations are gone.
        ws_pi_remove_all_implementations(i);
        return i;
    }
    vnx_catlog(VNX_SET_DROSK, 125, name);
    return nullptr;
}

void **ws_pi_custom_table_alloc(void)
{
    return new_table(CUSTOM_SLOTS);
}

int ws_pi_custom_table_free(void **table)
{
    return free_table(table);
}

void **ws_pi_authen_table_alloc(void)
{
    return new_table(AUTHEN_TABLE_SLOTS);
}

int ws_pi_authen_table_free(void **table)
{
    return free_table(table);
}

void **ws_pi_credenmap_table_alloc(void)
{
    return new_table(CREDENMAP_TABLE_SLOTS);
}

int ws_pi_credenmap_table_free(void **table)
{
    return free_table(table);
}

int ws_pi_register_custom_type(void)
{
    if (register_static(&g_custom_type, 1, P_CUSTOM_TYPE, CUSTOM_SLOTS, ws_pi_custom_table_alloc,
                        ws_pi_custom_table_free) != 0) {
        vnx_catlog(VNX_SET_DROSK, 178);
        return -1;
    }
    return 0;
}

int ws_pi_register_authen(void)
{
    return register_static(&g_authen, 0, P_AUTHEN, AUTHEN_TABLE_SLOTS, ws_pi_authen_table_alloc,
                           ws_pi_authen_table_free);
}

int ws_pi_register_credenmap(void)
{
    if (register_static(&g_credenmap, 0, P_CREDENMAP, CREDENMAP_TABLE_SLOTS, ws_pi_credenmap_table_alloc,
                        ws_pi_credenmap_table_free) != 0) {
        vnx_catlog(VNX_SET_DROSK, 178);
        return -1;
    }
    return 0;
}

// add_native loads nothing itself: the entry points are passed as functions, and the library name
// is only kept in the record and used in message 143.
int ws_pi_add_native_authen(void)
{
    return add_native(P_AUTHEN, "NATIVEATN", "native_atn.dll", _ws_pi_init_P_AUTHEN_NATIVEATN,
                      _ws_pi_exit_P_AUTHEN_NATIVEATN, _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN);
}

int ws_pi_add_native_credmap(void)
{
    // The built-in mapping's operations are its own (credmap.h); the
    // shared table stays empty.
    return add_native(P_CREDENMAP, "NATIVEIMPL", "native_credmap.dll", _ws_pi_init_P_CREDENMAP_NATIVEIMPL,
                      _ws_pi_exit_P_CREDENMAP_NATIVEIMPL, nullptr);
}

void ws_pi_remove_all_implementations(ws_pi_interface *iface)
{
    if (!iface) {
        vnx_catlog(VNX_SET_DROSK, 128);
        return;
    }
    // The head is read afresh on each round, so nothing is taken from a freed record. The loop
    // ends only because ws_pi_remove_implementation takes the head off the list.
    while (ws_pi_impl *impl = iface->impls) {
        ws_pi_remove_implementation(iface, impl);
        ws_pi_free_implementation(impl);
    }
}

ws_pi_impl *ws_pi_remove_implementation_by_name(const char *iface_name, const char *impl_name)
{
    if (!iface_name || !impl_name) {
        vnx_catlog(VNX_SET_DROSK, 144);
        return nullptr;
    }
    ws_pi_interface *iface = ws_pi_find_interface(iface_name);
    if (!iface) {
        vnx_catlog(VNX_SET_DROSK, 145);
        return nullptr;
    }
    // For P_AUTHEN and P_CREDENMAP this is the head of the list whatever impl_name says, so with a
    // plug-in bound in front it is the plug-in that is removed.
    ws_pi_impl *impl = ws_pi_find_implementation(iface, impl_name);
    if (!impl) {
        vnx_catlog(VNX_SET_DROSK, 146, impl_name, iface_name);
        return nullptr;
    }
    return ws_pi_remove_implementation(iface, impl);
}

int ws_pi_implementation_reset(ws_pi_impl *impl)
{
    if (!impl) {
        vnx_catlog(VNX_SET_DROSK, 131);
        return -1;
    }
    // The texts and the table are dropped from the record without being freed; a caller that owns
    // them must free them first.
    void *kept = impl->private_data;
    *impl = ws_pi_impl{};
    impl->private_data = kept;
    return 0;
}

// Leaves private_data alone. The table is released with plain free, which suits tables made by
// calloc, as the three allocators here make them.
void ws_pi_free_implementation(ws_pi_impl *impl)
{
    if (!impl) {
        vnx_catlog(VNX_SET_DROSK, 132);
        return;
    }
    free(impl->interface_id);
    free(impl->name);
    free(impl->library_path);
    free(impl->params);
    free(impl->ops);
    free(impl);
}

int ws_pi_init(void)
{
    // Only the first letter counts: Y and yes switch monitoring off, while 1 or true leave it as
    // it is.
    const char *v = vnx_getenv("DROSK_MAX_PERFORMANCE");
    if (v && (v[0] == 'Y' || v[0] == 'y'))
        ws_monitoring_set_off();
    // Lets a second call start from an empty registry instead of linking the same static records
    // twice.
    ws_pi_cleanup();
    if (ws_pi_register_custom_type() != 0 || ws_pi_register_authen() != 0 || ws_pi_register_credenmap() != 0)
        return -1;
    if (ws_pi_add_native_authen() != 0 || ws_pi_add_native_credmap() != 0)
        return -1;
    // Reached only with the interfaces and both built-ins in place. A failure above returns with
    // what was registered so far, which ws_pi_cleanup can still empty.
    drosk_credmap_install();
    return 0;
}

void ws_pi_cleanup(void)
{
    for (ws_pi_interface *&head : g_buckets) {
        for (ws_pi_interface *i = head; i; i = i->chain) {
            ws_pi_remove_all_implementations(i);
            if (i->shared && i->table_free)
                i->table_free(i->shared);
            else
                free(i->shared);
            // Without this, the next registration would free the table again when it resets the
            // record.
            i->shared = nullptr;
        }
        head = nullptr;
    }
    // Comes after the implementations are gone, as removing them may still call into their
    // libraries.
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
    // A miss is silent here; add_native and ws_pi_remove_implementation_by_name log their own
    // message for it.
    return nullptr;
}

ws_pi_impl *ws_pi_find_implementation(ws_pi_interface *iface, const char *name)
{
    if (!iface)
        return nullptr;
    // For these two the head of the list is in force, so the name is not compared and may even be
    // null; an empty list gives null. Custom types are picked by name.
    if (strcmp(iface->name, P_AUTHEN) == 0 || strcmp(iface->name, P_CREDENMAP) == 0)
        return iface->impls;
    for (ws_pi_impl *impl = iface->impls; impl && name; impl = impl->next)
        if (impl->name && strcmp(impl->name, name) == 0)
            return impl;
    return nullptr;
}
