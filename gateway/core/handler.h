/*
 * handler.h - how modules extend the request pipeline: the handler registry
 * (entry, do and exit handlers attached to chart states by name), the module
 * registry (a name with the constructor and destructor of the module's
 * per-request data), the per-SCO message properties that hold that data,
 * and accessors to the SCO's buffers chosen by the SCO's state.
 *
 * Callers: module start-up (registration, on the platform thread before any
 * worker runs), SCO_init and the Delete state (the property table), every
 * module during a request (properties and buffers).
 * Locks: the module registry is a locked table and may be read from any
 * thread; the chart and an SCO's property table are not locked: the chart
 * changes only during start-up, and the property table belongs to the
 * thread that holds the SCO.
 */
#ifndef DROSK_HANDLER_H
#define DROSK_HANDLER_H

#include <stddef.h>
#include <stdint.h>

#include "FSM.h"

/* Where a handler goes. */
enum { HANDLER_ENTRY = 0, HANDLER_DO = 1, HANDLER_EXIT = 2 };

typedef struct handler_key {
    int32_t state;
    int32_t kind;   /* HANDLER_ENTRY, HANDLER_DO or HANDLER_EXIT */
    int32_t filter; /* event, 0 = any */
} handler_key;

int handler_register(const char *name, fsm_action fn, handler_key key);
fsm_action handler_unregister(const char *name, handler_key key);
/* Removes every registered handler, so that the chart holds only its static
 * actions again (tests, and a clean exit). */
void handler_unregister_all(void);

typedef void *(*module_ctor)(void);
typedef void (*module_dtor)(void *data);

typedef struct module_entry {
    module_ctor constructor;
    module_dtor destructor;
    int32_t on_demand; /* its data is made at the first get */
    /* Set once the module is unregistered: requests' entries still point
     * at the record, which is never freed, but no longer use the module. */
    int32_t gone;
    /* Where a request's table keeps the module's entry for look-ups
     * without hashing its name, or -1 (the name is hashed). */
    int32_t slot;
    char name[1]; /* inline */
} module_entry;

typedef struct property_entry {
    void *value;
    /* The module the name was registered by when the entry was made (the
     * registry is fixed while requests run), or NULL: a name no module
     * registered, which SCO_get_property refuses. */
    const module_entry *module;
    int32_t unmade; /* an on-demand module's data, not asked for yet */
    char name[1]; /* inline */
} property_entry;

int module_registry_init(void);
/* Frees the registry (tests, and a clean exit). */
void module_registry_destroy(void);
int module_register(const char *name, module_ctor constructor, module_dtor destructor);
/* As module_register, but a request's data of the module is made by the
 * first SCO_get_property that asks for it, not with the SCO: for data that
 * only some steps of a request use, so that a connection waiting for its
 * next request does not hold it. */
int module_register_on_demand(const char *name, module_ctor constructor, module_dtor destructor);
int module_unregister(const char *name);
property_entry *module_data_new(const char *name);
void module_data_free(void *entry);
int module_data_create_all(hash_table *table);
/* A request's property table: sized for the registered modules and holding
 * each module's data (module_data_create_all; an on-demand module's entry
 * waits for its first get); NULL when it cannot be made whole. */
hash_table *module_data_table_new(void);
/* Makes TABLE (one of module_data_table_new) what a new one would be, in
 * place: every module's data destroyed and made again (an on-demand
 * module's left for its first get).  0; or -1 when the table holds
 * entries a new one would not (a name set without module, a module gone
 * or registered since): then the table is destroyed. */
int module_data_table_renew(hash_table *table);

int SCO_get_property(SCO_Holder *holder, void **out, const char *name);
int SCO_set_property(SCO_Holder *holder, void *value, const char *name);

int SCO_set_net_buffer(SCO_Holder *holder, char *buffer, size_t length);
int SCO_get_net_buffer(SCO_Holder *holder, char **buffer, size_t *length);
int SCO_get_typed_buffer(SCO_Holder *holder, char **buffer, int64_t *length);
int SCO_set_typed_buffer(SCO_Holder *holder, char *buffer, int64_t length);
void *SCO_get_soap_user(SCO_Holder *holder);
void SCO_set_soap_user(SCO_Holder *holder, void *user);

#endif /* DROSK_HANDLER_H */
