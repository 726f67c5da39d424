/*
 * wspi.h - the plug-in framework: the registry of the plug-in interfaces
 * (P_AUTHEN, P_CREDENMAP, P_CUSTOM_TYPE) with their implementations.
 * ws_pi_init sets the registry up with the built-ins and
 * ws_pi_load_configured (plugin.h) binds the configured plug-ins; both are
 * rows of the program's module table (drosk_modules.cpp), which starts the
 * request-pipeline modules between them.
 *
 * Callers: server start-up and teardown (through the module table), the
 * authentication, credential-mapping and custom-type steps (look-ups).
 *
 * Locks: none.  The registry is written only at start-up and shut-down on
 * the platform thread, while no worker runs; workers only read it.
 */
#ifndef DROSK_WSPI_H
#define DROSK_WSPI_H

#include "statistic.h" /* ws_monitoring_off, which ws_pi_init sets */
#include "wspi_records.h"

/* Reads DROSK_MAX_PERFORMANCE, registers the interfaces and the built-ins. */
int ws_pi_init(void);
/* Removes every implementation (unloading the libraries they came from)
 * and empties the registry. */
void ws_pi_cleanup(void);
/* Hands the core the table of what it calls of this layer
 * (headers_layer.cpp): 0 or -1.  Before the server frame starts. */
int headers_layer_register(void);
/* Frees an implementation record that is in no list, with its texts and
 * table. */
void ws_pi_free_implementation(ws_pi_impl *impl);
ws_pi_interface *ws_pi_find_interface(const char *name);
ws_pi_impl *ws_pi_find_implementation(ws_pi_interface *iface, const char *name);

/* Puts IFACE (with its name and shared table) at the head of its bucket:
 * 0, or -1 (122 no interface, 123 no name or table).  No duplicate check. */
int ws_pi_register_interface(ws_pi_interface *iface);
/* Clears IFACE (its shared table freed): 0, or -1 (127) for none. */
int ws_pi_interface_reset(ws_pi_interface *iface);
/* Unlinks interface NAME and removes its implementations: the record, or
 * null (124 no name, 125 not registered). */
ws_pi_interface *ws_pi_unregister_interface(const char *name);
/* The three interfaces of the gateway, registered with their tables. */
int ws_pi_register_custom_type(void);
int ws_pi_register_authen(void);
int ws_pi_register_credenmap(void);
/* Operation tables of each interface's size: a zeroed table or null; the
 * release answers -1 for no table, else 0. */
void **ws_pi_custom_table_alloc(void);
int ws_pi_custom_table_free(void **table);
void **ws_pi_authen_table_alloc(void);
int ws_pi_authen_table_free(void **table);
void **ws_pi_credenmap_table_alloc(void);
int ws_pi_credenmap_table_free(void **table);
/* Binds the built-in NATIVEATN (P_AUTHEN) and NATIVEIMPL (P_CREDENMAP):
 * 0 or -1. */
int ws_pi_add_native_authen(void);
int ws_pi_add_native_credmap(void);
/* Removes and frees every implementation of IFACE (128 for none). */
void ws_pi_remove_all_implementations(ws_pi_interface *iface);
/* Removes implementation IMPL_NAME of interface IFACE_NAME as
 * ws_pi_find_implementation finds it: the record for the caller to free,
 * or null (144 a name missing, 145 no such interface, 146 no such
 * implementation). */
ws_pi_impl *ws_pi_remove_implementation_by_name(const char *iface_name, const char *impl_name);
/* Clears every member of IMPL but its private data: 0, or -1 (131). */
int ws_pi_implementation_reset(ws_pi_impl *impl);
/* Calls the exit entry point of IMPL's library with its private data
 * (149 missing, 150 not resolved, 151 failed). */
void ws_pi_exit_implementation(ws_pi_impl *impl);

#endif /* DROSK_WSPI_H */
