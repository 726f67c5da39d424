/*
 * wstx.h - web-service transactions as the rest of the gateway sees them:
 * start-up of the transaction tables and the transaction log, the bridge
 * to the platform's shared transaction table (its lock and its sync step),
 * REST enlistment, transaction-manager messages and the
 * WS-AtomicTransaction endpoint path.
 *
 * Callers: server start-up (only when the instance names both a transaction
 * log name and device), the platform main loop and the receive path (the
 * bridge), the client contexts (the shared-table lock), the listeners (the
 * WS-AT endpoint), the header and body steps of the request pipeline (the
 * coordination context of a message, WSCOORCheck_do, the do handler of
 * its state, and the protocol messages).
 *
 * Locks: the shared-table lock is owned by one thread at a time and is
 * re-entrant only for its owner.  The WS-AT endpoint address is written by
 * the listener build while no network thread runs.
 */
#ifndef DROSK_WSTX_H
#define DROSK_WSTX_H

#include "vnx_bus.h"

struct SCO_Holder;

int wstx_table_init(vnx_ctx *ctx, int a, int b, int maximum);
int wstx_log_init(vnx_ctx *ctx, int a, const char *name, const char *device, int pages);
/* -1 failure, 0 the log existed, 1 a new log was made. */
int wstx_log_create(vnx_ctx *ctx);
int wstx_log_warmstart(vnx_ctx *ctx);
int wstx_log_open(vnx_ctx *ctx);
int wstx_set_id_prefix(const char *instance_id);
int wsat_init(void);

/* Non-zero when the transaction tables were made at start-up. */
int wstx_enabled(void);
/* -1 not available, 2 already held by this thread, 1 taken now. */
int wstx_platform_lock(vnx_ctx *ctx);
void wstx_platform_unlock(vnx_ctx *ctx);
void wstx_platform_sync(vnx_ctx *ctx);
/* 0, or non-zero when a REST request's transaction cannot be enlisted. */
int wstx_rest_enlist(struct SCO_Holder *holder);
int wstx_tms_dispatch(vnx_ctx *ctx, vnx_msg *msg);

/* Non-zero when NAME (a body element's local name) is a WS-Coordination
 * or WS-AtomicTransaction protocol message that needs no configured
 * operation. */
int wsat_is_protocol_action(const char *name);
/* Keeps URL + "/wsat/" as the gateway's WS-AT endpoint address.  0 or -1. */
int wsat_set_endpoint_path(const char *url);
const char *wsat_endpoint_address(void);
/* The path of the WS-AT listener's table, "/wsat/". */
const char *wsat_endpoint_suffix(void);
void wsat_endpoint_free(void);

/* The coordination context of a received message: the do handler of
 * state WSCOORCheck, which module start-up attaches (wstx_pipeline_init)
 * and teardown detaches (wstx_pipeline_cleanup). */
int WSCOORCheck_do(struct SCO_Holder *holder);
int wstx_pipeline_init(void);
void wstx_pipeline_cleanup(void);
/* Hands the core the table of what it calls of this layer
 * (transactions_layer.cpp): 0 or -1.  Before the server frame starts. */
int transactions_layer_register(void);

#endif /* DROSK_WSTX_H */
