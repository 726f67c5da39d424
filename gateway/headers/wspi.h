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

#include <stdint.h>

#include "statistic.h" /* ws_monitoring_off, which ws_pi_init sets */

#define P_AUTHEN "P_AUTHEN"
#define P_CREDENMAP "P_CREDENMAP"
#define P_CUSTOM_TYPE "P_CUSTOM_TYPE"

/* A loaded plug-in library, shared by the implementations bound from it. */
typedef struct ws_pi_library {
    char *path;
    void *handle;
    int32_t use_count;           /* implementations bound from it */
} ws_pi_library;

typedef struct ws_pi_impl {
    struct ws_pi_impl *prev;
    struct ws_pi_impl *next;
    char *interface_id;
    char *name;
    char *library_path;
    char *params;
    ws_pi_library *library;      /* null for a built-in */
    void **ops;                  /* the implementation's own operation table */
    void *private_data;          /* what its init entry point gave */
    int (*set_table)(void **ops);
} ws_pi_impl;

typedef struct ws_pi_interface {
    struct ws_pi_interface *chain;
    int32_t flag;                /* 0: one active implementation fills the shared table; 1: by name */
    const char *name;
    ws_pi_impl *impls;           /* newest first */
    void **shared;               /* the interface's own operation table */
    int32_t slots;               /* operation slots of a table */
} ws_pi_interface;

/* Reads DROSK_MAX_PERFORMANCE, registers the interfaces and the built-ins. */
int ws_pi_init(void);
/* Removes every implementation (unloading the libraries they came from)
 * and empties the registry. */
void ws_pi_cleanup(void);
/* Frees an implementation record that is in no list, with its texts and
 * table. */
void ws_pi_free_implementation(ws_pi_impl *impl);
ws_pi_interface *ws_pi_find_interface(const char *name);
ws_pi_impl *ws_pi_find_implementation(ws_pi_interface *iface, const char *name);

#endif /* DROSK_WSPI_H */
