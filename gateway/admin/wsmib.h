/*
 * wsmib.h - the gateway's management service: the service routine
 * droskmib (dispatched as "_droskmib", advertised as ".wm" + the instance
 * id), its start-up and teardown, and the statistics delta for the
 * platform's periodic hook.
 *
 * Callers: the platform's service dispatch (on the platform thread),
 * server start-up (wsmib_setenv) and teardown (wsmib_counters_destroy),
 * the platform main loop (wsmib_stats_delta).  The counters' lock guards
 * the management counters.
 */
#ifndef DROSK_WSMIB_H
#define DROSK_WSMIB_H

#include "vnx_bus.h"

void droskmib(vnx_svcinfo *info);
/* 0 or -1 (catalog 45 when the counters' lock cannot be made). */
int wsmib_setenv(void);
int wsmib_counters_destroy(void);
int wsmib_stats_delta(void *platform_arg, char **qbl32);

#endif /* DROSK_WSMIB_H */
