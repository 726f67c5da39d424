/*
 * wspi.h - the plug-in framework and module start-up: the registry of the
 * plug-in interfaces (P_AUTHEN, P_CREDENMAP, P_CUSTOM_TYPE) with their
 * implementations, and ws_pi_init, the start-up step that sets up the
 * registry and initialises the request-pipeline modules.
 *
 * Callers: server start-up and teardown (ws_pi_init, ws_pi_cleanup), the
 * authentication, credential-mapping and custom-type steps (look-ups), and
 * every module that skips work under DROSK_MAX_PERFORMANCE
 * (ws_monitoring_off).
 *
 * Locks: none.  The registry is written only at start-up and shut-down on
 * the platform thread, while no worker runs; workers only read it.  The
 * maximum-performance flag is written once by ws_pi_init.
 */
#ifndef DROSK_WSPI_H
#define DROSK_WSPI_H

#include <stdint.h>

#define P_AUTHEN "P_AUTHEN"
#define P_CREDENMAP "P_CREDENMAP"
#define P_CUSTOM_TYPE "P_CUSTOM_TYPE"

typedef struct ws_pi_impl {
    struct ws_pi_impl *prev;
    struct ws_pi_impl *next;
    char *interface_id;
    char *name;
    char *library_path;
    char *params;
    void *library;
    void **ops;                  /* the implementation's own operation table */
    void *private_data;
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

int ws_pi_init(void);
void ws_pi_cleanup(void);
ws_pi_interface *ws_pi_find_interface(const char *name);
ws_pi_impl *ws_pi_find_implementation(ws_pi_interface *iface, const char *name);

/* 1 when DROSK_MAX_PERFORMANCE switched monitoring and statistics off. */
int ws_monitoring_off(void);

#endif /* DROSK_WSPI_H */
