/*
 * handler.cpp - the handler registry, the module registry, message
 * properties and the state-dependent buffer accessors (see handler.h).
 *
 * Registration pushes a handler in front of a state's chain: the head
 * record inside the state moves into a new record behind it and the head
 * takes the new handler.  So the last do handler registered is the one the
 * engine calls, and of several entry or exit handlers the first matching
 * one (the newest) runs.  The module registry is a locked table created once
 * at start-up and filled before any SCO exists; every change publishes a
 * new read-only list of its entries (in the table's bucket order), and the
 * request path reads only that list, without a lock.  Lists that were
 * replaced stay allocated until the registry is destroyed, so a reader
 * never holds a freed one.  A request's property entry points at its
 * module's record; a record unregistered (or with the registry) is marked
 * gone and kept, so an entry that outlives its module never reads freed
 * memory.
 */
#include "handler.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestin.h"
#include "stdsoap2.h"

namespace {

hash_table *module_registry = nullptr;

struct ModuleList {
    int count;
    module_entry *entries[1]; // COUNT of them
};
std::atomic<ModuleList *> module_list{nullptr};
std::vector<ModuleList *> retired_lists; // changes happen on one thread

// Records of unregistered modules, reachable until the process ends.
std::vector<module_entry *> &gone_modules()
{
    static auto *v = new std::vector<module_entry *>;
    return *v;
}

void retire_module(void *value)
{
    auto *m = static_cast<module_entry *>(value);
    if (!m)
        return;
    m->gone = 1;
    try {
        gone_modules().push_back(m);
    } catch (...) {
        // unreachable from here on, but never freed under an entry
    }
}

int list_one(const char *, void *value, void *arg)
{
    auto *v = static_cast<std::vector<module_entry *> *>(arg);
    v->push_back(static_cast<module_entry *>(value));
    return 0;
}

// Publishes the registry's entries as the list the readers use.
void publish_modules()
{
    std::vector<module_entry *> v;
    hash_lock(module_registry);
    hash_walk(module_registry, list_one, &v);
    hash_unlock(module_registry);
    size_t n = v.empty() ? 1 : v.size();
    auto *l = static_cast<ModuleList *>(malloc(sizeof(ModuleList) + (n - 1) * sizeof(module_entry *)));
    if (!l)
        return; // the old list stays: readers see the registry as it was
    l->count = (int)v.size();
    for (size_t i = 0; i < v.size(); i++)
        l->entries[i] = v[i];
    if (ModuleList *old = module_list.exchange(l, std::memory_order_acq_rel))
        retired_lists.push_back(old);
}

void free_module_lists()
{
    free(module_list.exchange(nullptr));
    for (ModuleList *l : retired_lists)
        free(l);
    retired_lists.clear();
}

FSMHandler *chain_head(const handler_key &key)
{
    if (key.state < 0 || key.state >= FSM_STATES)
        return nullptr;
    FSMState &st = fsm_states[key.state];
    switch (key.kind) {
    case HANDLER_ENTRY:
        return &st.entry;
    case HANDLER_DO:
        return &st.do_;
    case HANDLER_EXIT:
        return &st.exit;
    default:
        return nullptr;
    }
}

void free_record(FSMHandler *r)
{
    WS_free(r->name);
    WS_free(r);
}

// Restores one chain to its static head and frees every registered record.
void clear_chain(FSMHandler *head)
{
    FSMHandler static_head = {nullptr, nullptr, 0, nullptr};
    FSMHandler *r = head->name ? head->next : nullptr;
    if (!head->name)
        return;
    WS_free(head->name);
    while (r) {
        FSMHandler *next = r->next;
        if (!r->name) {
            static_head = *r;
            static_head.next = nullptr;
        }
        free_record(r);
        r = next;
    }
    *head = static_head;
}

// The registered modules are few and their names differ in their first
// letters: the list is read without hashing the name.
module_entry *find_module(const char *name)
{
    const ModuleList *l = module_list.load(std::memory_order_acquire);
    if (!l || !name)
        return nullptr;
    for (int i = 0; i < l->count; i++) {
        module_entry *m = l->entries[i];
        if (m->name[0] == name[0] && strcmp(m->name, name) == 0)
            return m;
    }
    return nullptr;
}

/* A request's property table keeps, after its buckets, one entry pointer
 * per slot: a module's entry is found there by the module's slot, the
 * hash is the way for the rest (and for a slot that holds an entry of
 * another module: slots are not given again once a module is gone, but the
 * registry may be made anew). */
enum { PROPERTY_SLOTS = 8 };
int32_t next_slot = 0; // changes happen on one thread

property_entry **slots_of(hash_table *table)
{
    return static_cast<property_entry **>(hash_room(table));
}

void keep_in_slot(hash_table *table, property_entry *p)
{
    if (table && p && p->module && p->module->slot >= 0)
        slots_of(table)[p->module->slot] = p;
}

property_entry *entry_of(hash_table *table, const module_entry *m, const char *name)
{
    if (!table)
        return nullptr;
    if (m && m->slot >= 0) {
        property_entry *p = slots_of(table)[m->slot];
        if (p && p->module == m)
            return p;
    }
    return static_cast<property_entry *>(hash_find(table, name));
}

property_entry *new_property(const char *name, const module_entry *m)
{
    size_t n = strlen(name);
    auto *p = static_cast<property_entry *>(WS_malloc_any(sizeof(property_entry) + n));
    if (!p)
        return nullptr;
    memcpy(p->name, name, n + 1);
    p->module = m;
    p->unmade = m && m->on_demand ? 1 : 0;
    p->value = (m && m->constructor && !m->on_demand) ? m->constructor() : nullptr;
    return p;
}

struct FillArgs {
    hash_table *table;
    int failed;
};

int fill_one(const char *key, void *value, void *arg)
{
    auto *a = static_cast<FillArgs *>(arg);
    auto *m = static_cast<module_entry *>(value);
    property_entry *p = new_property(key, m);
    if (!p) {
        a->failed = 1;
        return 1;
    }
    if (hash_insert(a->table, key, p) != 0) {
        if (p->value && m->destructor)
            m->destructor(p->value);
        WS_free(p);
        a->failed = 1;
        return 1;
    }
    return 0;
}

bool in_input_phase(int s)
{
    return FSM_state_phase(s) == FSM_PHASE_INPUT;
}

bool in_output_phase(int s)
{
    return FSM_state_phase(s) == FSM_PHASE_OUTPUT;
}

// The REST road's input states: the getters hand out the buffers of the
// phase after them.
bool rest_input(int s)
{
    return s == ST_ParseRest || s == ST_Rest2Vnx;
}

const char *const kind_names[] = {"entry", "do", "exit"};

// Logs every named handler of the chain that the new head leaves unable to
// run for any event (it could run before).
void log_shadowed(const FSMHandler *head, const handler_key &key)
{
    const int do_chain = key.kind == HANDLER_DO;
    for (const FSMHandler *r = head->next; r && r->fn; r = r->next) {
        if (!r->name || FSM_handler_shadow(head->next, r, do_chain))
            continue;
        if (FSM_handler_shadow(head, r, do_chain) == head)
            vnx_catlog(VNX_SET_DROSK, 183, r->name, kind_names[key.kind], fsm_state_name(key.state),
                       head->name);
    }
}

} // namespace

/* ---------------------------------------------------------------------
 * Handler registry
 * ------------------------------------------------------------------- */

int handler_register(const char *name, fsm_action fn, handler_key key)
{
    FSMHandler *head = chain_head(key);
    if (!head || !name || !fn)
        return -1;
    auto *r = static_cast<FSMHandler *>(WS_malloc_any(sizeof(FSMHandler)));
    char *copy = WS_strdup(name);
    if (!r || !copy) {
        WS_free(r);
        WS_free(copy);
        vnx_catlog(VNX_SET_DROSK, 300, "handler", 25);
        return -1;
    }
    *r = *head;
    head->filter = key.filter;
    head->fn = fn;
    head->name = copy;
    head->next = r;
    log_shadowed(head, key);
    return 0;
}

fsm_action handler_unregister(const char *name, handler_key key)
{
    FSMHandler *head = chain_head(key);
    if (!head || !name)
        return nullptr;
    if (head->name && strcmp(head->name, name) == 0) {
        fsm_action fn = head->fn;
        FSMHandler *second = head->next;
        WS_free(head->name);
        if (second) {
            *head = *second;
            WS_free(second);
        } else {
            *head = FSMHandler{nullptr, nullptr, 0, nullptr};
        }
        return fn;
    }
    for (FSMHandler *prev = head; prev->next; prev = prev->next) {
        FSMHandler *r = prev->next;
        if (r->name && strcmp(r->name, name) == 0) {
            fsm_action fn = r->fn;
            prev->next = r->next;
            free_record(r);
            return fn;
        }
    }
    return nullptr;
}

void handler_unregister_all(void)
{
    for (FSMState &st : fsm_states) {
        clear_chain(&st.entry);
        clear_chain(&st.do_);
        clear_chain(&st.exit);
    }
}

/* ---------------------------------------------------------------------
 * Module registry and properties
 * ------------------------------------------------------------------- */

int module_registry_init(void)
{
    if (module_registry)
        return 0;
    module_registry = hash_create(100, 1);
    if (!module_registry)
        return -1;
    publish_modules();
    return 0;
}

void module_registry_destroy(void)
{
    free_module_lists();
    hash_destroy(module_registry, retire_module);
    module_registry = nullptr;
    next_slot = 0;
}

namespace {

int register_module(const char *name, module_ctor constructor, module_dtor destructor, bool on_demand)
{
    if (!name || !constructor || !destructor || !module_registry)
        return -1;
    size_t n = strlen(name);
    auto *m = static_cast<module_entry *>(WS_malloc_any(sizeof(module_entry) + n));
    if (!m)
        return -1;
    m->constructor = constructor;
    m->destructor = destructor;
    m->on_demand = on_demand ? 1 : 0;
    m->gone = 0;
    m->slot = next_slot < PROPERTY_SLOTS ? next_slot : -1;
    memcpy(m->name, name, n + 1);
    if (hash_insert(module_registry, name, m) != 0) {
        WS_free(m); // a second registration of a name is refused
        return -1;
    }
    if (m->slot >= 0)
        next_slot++;
    publish_modules();
    return 0;
}

} // namespace

int module_register(const char *name, module_ctor constructor, module_dtor destructor)
{
    return register_module(name, constructor, destructor, false);
}

int module_register_on_demand(const char *name, module_ctor constructor, module_dtor destructor)
{
    return register_module(name, constructor, destructor, true);
}

int module_unregister(const char *name)
{
    if (!module_registry)
        return -1;
    void *m = hash_remove(module_registry, name);
    if (!m)
        return -1;
    publish_modules();
    retire_module(m);
    return 0;
}

property_entry *module_data_new(const char *name)
{
    if (!name)
        return nullptr;
    return new_property(name, find_module(name));
}

void module_data_free(void *entry)
{
    auto *p = static_cast<property_entry *>(entry);
    if (!p)
        return;
    const module_entry *m = p->module;
    if (m && !m->gone && m->destructor && p->value)
        m->destructor(p->value);
    WS_free(p);
}

int module_data_create_all(hash_table *table)
{
    if (!table)
        return -1;
    const ModuleList *l = module_list.load(std::memory_order_acquire);
    if (!l)
        return 0;
    // Each insert takes the property table's own lock (when it has one).
    FillArgs args = {table, 0};
    for (int i = 0; i < l->count; i++)
        if (fill_one(l->entries[i]->name, l->entries[i], &args) != 0)
            break;
    // An SCO without one of its modules' data would fail later steps with a
    // misleading message; better not to create it at all.
    return args.failed ? -1 : 0;
}

hash_table *module_data_table_new(void)
{
    // A request's table holds one entry per module and the few properties
    // set besides: a table of a fixed 100 buckets would cost its creation
    // and its clearing for every request.
    enum { MIN_BUCKETS = 8 };
    const ModuleList *l = module_list.load(std::memory_order_acquire);
    const int modules = l ? l->count : 0;
    hash_table *t = hash_create_with_room(modules * 2 > MIN_BUCKETS ? modules * 2 : MIN_BUCKETS, 0,
                                          sizeof(property_entry *) * PROPERTY_SLOTS);
    if (t && module_data_create_all(t) != 0) {
        hash_destroy(t, module_data_free);
        return nullptr;
    }
    for (int i = 0; t && l && i < l->count; i++)
        keep_in_slot(t, static_cast<property_entry *>(hash_find(t, l->entries[i]->name)));
    return t;
}

namespace {

struct Renewal {
    int modules;  // entries of live modules
    bool foreign; // an entry a new table would not have
};

int count_entry(const char *, void *value, void *arg)
{
    auto *r = static_cast<Renewal *>(arg);
    const module_entry *m = static_cast<property_entry *>(value)->module;
    if (!m || m->gone)
        r->foreign = true;
    else
        r->modules++;
    return r->foreign ? 1 : 0;
}

int renew_entry(const char *, void *value, void *)
{
    auto *p = static_cast<property_entry *>(value);
    const module_entry *m = p->module;
    if (p->value && m->destructor)
        m->destructor(p->value);
    p->unmade = m->on_demand ? 1 : 0;
    p->value = (m->constructor && !m->on_demand) ? m->constructor() : nullptr;
    return 0;
}

// Renews TABLE along the registry list when its entries are exactly the
// listed modules' entries, each in its slot (a table of a request that set
// nothing besides its modules' data); false, untouched, otherwise.
bool renew_by_slots(hash_table *table, const ModuleList *l)
{
    if (!l || table->count != l->count)
        return false;
    property_entry **slots = slots_of(table);
    for (int i = 0; i < l->count; i++) {
        const module_entry *m = l->entries[i];
        if (m->slot < 0 || !slots[m->slot] || slots[m->slot]->module != m)
            return false;
    }
    for (int i = 0; i < l->count; i++)
        renew_entry(nullptr, slots[l->entries[i]->slot], nullptr);
    return true;
}

} // namespace

int module_data_table_renew(hash_table *table)
{
    if (!table)
        return -1;
    const ModuleList *l = module_list.load(std::memory_order_acquire);
    if (renew_by_slots(table, l))
        return 0;
    Renewal r = {0, false};
    hash_walk(table, count_entry, &r);
    if (r.foreign || r.modules != (l ? l->count : 0)) {
        hash_destroy(table, module_data_free);
        return -1;
    }
    hash_walk(table, renew_entry, nullptr);
    return 0;
}

int SCO_get_property(SCO_Holder *holder, void **out, const char *name)
{
    if (out)
        *out = nullptr;
    if (!name)
        return -1;
    // A request's entry knows its module: the registry is searched only for
    // a name the request has no entry of.
    SCO *sco = holder_get_sco(holder);
    const module_entry *named = find_module(name);
    property_entry *p = sco ? entry_of(sco->props, named, name) : nullptr;
    const module_entry *m = p ? p->module : named;
    if (!m || m->gone)
        return -1;
    if (p && p->unmade) {
        p->unmade = 0;
        p->value = m->constructor();
    }
    if (p && out)
        *out = p->value;
    return 0;
}

int SCO_set_property(SCO_Holder *holder, void *value, const char *name)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->props || !name)
        return -1;
    property_entry *p = entry_of(sco->props, find_module(name), name);
    if (!p) {
        p = module_data_new(name);
        if (!p)
            return -1;
        if (hash_insert(sco->props, name, p) != 0) {
            module_data_free(p);
            return -1;
        }
        keep_in_slot(sco->props, p);
    }
    p->unmade = 0; // a value set is the module's data from now on
    // Setting the value that is already there must not destroy it.
    if (p->value && p->value != value && p->module && !p->module->gone && p->module->destructor)
        p->module->destructor(p->value);
    p->value = value;
    return 0;
}

/* ---------------------------------------------------------------------
 * Buffers by state
 * ------------------------------------------------------------------- */

int SCO_set_net_buffer(SCO_Holder *holder, char *buffer, size_t length)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    char *old;
    if (in_input_phase(sco->state)) {
        old = sco->http_in;
        sco->http_in = buffer;
        sco->in_len = sco->in_len_copy = length;
        sco->in_pos = 0;
    } else if (in_output_phase(sco->state)) {
        old = sco->http_out;
        sco->http_out = buffer;
        sco->out_cap = sco->out_len = length;
    } else {
        return -1;
    }
    if (old && old != buffer) // the caller may hand the same buffer back
        WS_free(old);
    if (sco->soap) {
        sco->soap->bufidx = 0;
        sco->soap->buflen = 0;
    }
    return 0;
}

int SCO_get_net_buffer(SCO_Holder *holder, char **buffer, size_t *length)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !buffer || !length)
        return -1;
    if (in_input_phase(sco->state) && !rest_input(sco->state)) {
        *buffer = sco->http_in;
        *length = sco->in_len;
        return 0;
    }
    if (in_output_phase(sco->state) || rest_input(sco->state)) {
        *buffer = sco->http_out;
        *length = sco->out_len;
        return 0;
    }
    return -1;
}

int SCO_get_typed_buffer(SCO_Holder *holder, char **buffer, int64_t *length)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !buffer || !length)
        return -1;
    const int phase = FSM_state_phase(sco->state);
    if (sco->state == ST_XML2Vnx || phase == FSM_PHASE_PLATFORM) {
        *buffer = sco->request_buf;
        *length = sco->request_len;
        return 0;
    }
    if ((phase == FSM_PHASE_OUTPUT && sco->state != ST_Vnx2XML) || rest_input(sco->state)) {
        *buffer = sco->reply_data;
        *length = sco->reply_len;
        return 0;
    }
    return -1;
}

int SCO_set_typed_buffer(SCO_Holder *holder, char *buffer, int64_t length)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || sco->state < 0 || sco->state >= FSM_STATES)
        return -1;
    const int phase = FSM_state_phase(sco->state);
    if ((phase == FSM_PHASE_INPUT && !rest_input(sco->state)) || sco->state == ST_Dummy ||
        sco->state == ST_Created) {
        sco->request_buf = buffer;
        sco->request_len = length;
        return 0;
    }
    if (phase == FSM_PHASE_PLATFORM || sco->state == ST_Vnx2XML) {
        sco->reply_data = buffer;
        sco->reply_len = length;
        return 0;
    }
    return -1;
}

void *SCO_get_soap_user(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    return sco ? sco->soap_user : nullptr;
}

void SCO_set_soap_user(SCO_Holder *holder, void *user)
{
    SCO *sco = holder_get_sco(holder);
    if (sco)
        sco->soap_user = user;
}
