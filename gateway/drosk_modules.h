/*
 * drosk_modules.h - the module table of drosk: every module of the request
 * pipeline with its start and its clean-up, in start-up order.  main hands
 * it to the server frame (server_use_modules), which starts the modules in
 * this order and cleans them up in reverse at teardown.
 */
#ifndef DROSK_MODULES_H
#define DROSK_MODULES_H

#include "vnxserver.h"

extern const drosk_module drosk_modules[];
extern const int drosk_module_count;

#endif /* DROSK_MODULES_H */
