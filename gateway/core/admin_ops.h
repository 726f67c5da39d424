/*
 * admin_ops.h - what the core calls of the administration layer
 * (gateway/admin): the management service and its counters, and the web
 * console's log-in, dispatch and query parsing on the GET road; and the
 * console's realm, which the transport's canned 401 names.  See
 * layer_ops.h for how the table is filled.
 */
#ifndef DROSK_ADMIN_OPS_H
#define DROSK_ADMIN_OPS_H

#include <stddef.h>

#include "layer_ops.h"
#include "vnx_bus.h"

struct InputChunk;
struct soap;

// clang-format off
#define ADMIN_OPS(X) \
    X(void, droskmib, (vnx_svcinfo *), ) \
    X(int, wsmib_setenv, (void), -1) \
    X(int, wsmib_counters_destroy, (void), -1) \
    X(int, wsmib_stats_delta, (void *, char **), -1) \
    X(void *, adm_console_login, (vnx_ctx *, const char *, size_t, const char *, size_t, int *), nullptr) \
    X(int, adm_console_dispatch, (struct soap *, struct InputChunk *, void *, const char *, size_t, int), -1) \
    X(void, adm_console_logout, (vnx_ctx *, void *, int), ) \
    X(char *, adm_query_key, (char **), nullptr) \
    X(char *, adm_query_val, (char **), nullptr) \
    X(long, url_decode_string, (char *, size_t, const char *, size_t), -1) \
    /* the realm of the canned 401 challenge */ \
    X(const char *, adm_config_attach, (void), nullptr)
// clang-format on

typedef struct drosk_admin_ops {
    ADMIN_OPS(LAYER_OPS_SLOT)
} drosk_admin_ops;

extern drosk_admin_ops admin_ops;

/* Takes every non-null slot of OPS into the table: 0, or -1 for no table. */
int admin_ops_set(const drosk_admin_ops *ops);

#endif /* DROSK_ADMIN_OPS_H */
