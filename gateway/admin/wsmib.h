/*
 * wsmib.h - the gateway's management service: the service routine
 * droskmib (dispatched as "_droskmib", advertised as ".wm" + the instance
 * id), its start-up and teardown, the statistics delta for the platform's
 * periodic hook, and the snapshot of the reliable-messaging sequences that
 * the sequence class lists.
 *
 * Callers: the platform's service dispatch (on the platform thread),
 * server start-up (wsmib_setenv) and teardown (wsmib_counters_destroy),
 * the platform main loop (wsmib_stats_delta).  The counters' lock guards
 * the management counters; the snapshot copies the sequence table under
 * the table's own lock.
 */
#ifndef DROSK_WSMIB_H
#define DROSK_WSMIB_H

#include <stdint.h>

#include "vnx_bus.h"

void droskmib(vnx_svcinfo *info);
/* 0 or -1 (catalog 45 when the counters' lock cannot be made). */
int wsmib_setenv(void);
int wsmib_counters_destroy(void);
int wsmib_stats_delta(void *platform_arg, char **qbl32);
/* Hands the core the table of what it calls of this layer
 * (admin_layer.cpp): 0 or -1.  Before the server frame starts. */
int admin_layer_register(void);

/* One sequence as the snapshot copied it: texts are the row's own copies
 * (none when absent); state and direction point at constant texts. */
typedef struct wsmib_sequence_row {
    char *id;
    char *csid;                 /* wsa:MessageID of the CreateSequence */
    char *pair_id;
    char *acks_to;
    const char *state;          /* "Active" ... "Wait Clean", "Unknown" */
    const char *direction;      /* "INBOUD" or "OUTBOUND" */
    uint64_t next_number;
    uint64_t last_number;
    int32_t msg_count;
} wsmib_sequence_row;

/* The sequences of the table, chain by chain (*COUNT rows), or none with
 * *COUNT 0 when the table is empty or cannot be read (logged). */
wsmib_sequence_row *wsmib_sequence_snapshot(int *count);
void wsmib_sequence_snapshot_free(wsmib_sequence_row *rows, int count);

#endif /* DROSK_WSMIB_H */
