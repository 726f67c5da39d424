/*
 * vnxserver.h - the server frame of drosk: start-up settings, the instance
 * record and the cached clock.
 *
 * Only the pieces the request engine reads exist so far: the settings that
 * start-up writes once before any worker runs (srv_*), the instance record
 * the gateway keeps for the life of the process, and the cached clock that
 * the platform thread refreshes and every other thread reads.  Start-up,
 * the main loop and shut-down come with the server frame.
 */
#ifndef DROSK_VNXSERVER_H
#define DROSK_VNXSERVER_H

#include <stdint.h>

#include "tembra.h"
#include "vnxmisc.h"

/* The gateway instance record: the configuration library's record for the
 * instance id, fetched at start-up and kept for the life of the process
 * (NULL before start-up).  Its worker count (`workers`) is the pool size. */
typedef cfg_instance instance_config;

/* Process-wide settings written once at start-up, before any worker runs. */
extern const instance_config *srv_instance;
extern char srv_instance_id[16]; /* at most 12 characters; "SYSTEM" in console mode */
extern int srv_timing_report;    /* the platform's run option asked for the timing report */

/* The cached clock: refreshed by the platform thread, read by all. */
void cached_clock(ws_time *out);
void cached_clock_refresh(void);

#endif /* DROSK_VNXSERVER_H */
