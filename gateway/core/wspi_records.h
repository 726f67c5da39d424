/*
 * wspi_records.h - the records of the plug-in registry (its interfaces,
 * their implementations and the libraries these came from) and the names
 * of the gateway's three interfaces.  The registry itself is the headers
 * layer's (wspi.h); the message mapping reads these records of the
 * custom-type implementations it finds there (through headers_ops.h).
 */
#ifndef DROSK_WSPI_RECORDS_H
#define DROSK_WSPI_RECORDS_H

#include <stdint.h>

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
    void **(*table_alloc)(void); /* a zeroed table of SLOTS, or null */
    int (*table_free)(void **table);
} ws_pi_interface;

#endif /* DROSK_WSPI_RECORDS_H */
