/*
 * drosk_modules.h - the module table of drosk: every module of the request
 * pipeline with its start and its clean-up, in start-up order.  main hands
 * it to the server frame (server_use_modules), which starts the modules in
 * this order and cleans them up in reverse at teardown.
 *
 * Before that, drosk_layers_register hands the core the tables of what it
 * calls of each layer above it (layer_ops.h).
 */
#ifndef DROSK_MODULES_H
#define DROSK_MODULES_H

#include "vnxserver.h"

extern const drosk_module drosk_modules[];
extern const int drosk_module_count;

/* Registers every layer's table with the core: 0, or -1 after logging
 * which layer failed.  Before the server frame starts; again is harmless. */
int drosk_layers_register(void);

#endif /* DROSK_MODULES_H */
