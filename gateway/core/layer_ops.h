/*
 * layer_ops.h - how the core reaches the layers above it (transport,
 * headers, mapping, transactions, admin): one table of function pointers
 * per layer, declared here in core as a list of slots, filled at start-up
 * by that layer's registration function (drosk_modules.cpp names them
 * all), before the server frame starts any thread.
 *
 * The layers themselves stand in one order, each building on those below
 * it: core, transport, mapping, headers, transactions, admin.  A layer
 * includes and links only the layers below it; where it needs a layer
 * above, it calls through that layer's table here, as the core does
 * (scripts/layers.sh checks both).
 *
 * Each slot is named after the function of the layer that fills it, so
 * the layer's own header documents what the slot does.  Until a layer
 * registers, every slot of its table holds a stand-in that logs which
 * slot was called and fails (-1, NULL, or nothing for a void slot): a
 * program that lacks a layer fails visibly, never calls a null pointer
 * and never takes a missing step for a success.  The work a state of the
 * chart does is not reached through these tables but through the handler
 * registry (handler.h), where a missing handler leaves the state's own
 * action, which refuses.
 *
 * Locks: none.  The tables are process-wide settings written only by the
 * registration functions, on the main thread before the workers and the
 * network thread run; afterwards they are only read.
 *
 * A slot list is X(result, name, (parameter types), failure result).
 */
#ifndef DROSK_LAYER_OPS_H
#define DROSK_LAYER_OPS_H

#define LAYER_OPS_SLOT(result, name, params, fail) result(*name) params;

/* Logs that LAYER's table was called through SLOT before the layer filled
 * it (the stand-ins call it). */
void layer_slot_missing(const char *layer, const char *slot);

/* How many slots of LAYER's table ("transport", "headers", "mapping",
 * "transactions", "admin") still hold their stand-ins, the name of the
 * first of them in *FIRST (when FIRST is not null and there is one);
 * -1 for no such layer. */
int layer_ops_unfilled(const char *layer, const char **first);

#endif /* DROSK_LAYER_OPS_H */
