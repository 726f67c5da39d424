/*
 * workers.h - the worker pool: the threads that step SCOs through the Main
 * State Chart.  Workers start on demand (when the SCOs in use exceed half
 * the running workers), take work from the InputQ, and retire after a long
 * idle spell while there are clearly too many of them; slot 0 never retires.
 *
 * Callers: the network thread (worker_spawn for each new SCO,
 * worker_pool_tick after every idle poll, worker_pool_stop when it ends),
 * the outbound dispatch on the platform thread (worker_spawn), management
 * answers (worker_count).  The running count and the marks are atomics: the
 * count is raised by two threads and lowered by the network thread; each
 * mark has one writer.  The free-slot stack has its own lock.  A worker
 * holds the lock of the holder it steps from the take (or the start) until
 * it queues, parks or releases it.
 */
#ifndef DROSK_WORKERS_H
#define DROSK_WORKERS_H

#include "scostore.h"

/* Results of worker_pool_init. */
enum { WORKER_POOL_NO_SLOTS = -10, WORKER_POOL_NO_STACK = -20, WORKER_POOL_NO_WORKERS = -30 };

int worker_pool_init(void);
int worker_spawn(SCO_Holder *holder);
int worker_pool_tick(void);
/* Ends every worker and joins it: 0 when all had left within the bound,
 * -1 when some had to be waited for longer (they are joined all the same,
 * so nothing they use is freed under them). */
int worker_pool_stop(void);
/* Frees the pool after worker_pool_stop (tests, and a clean exit). */
void worker_pool_destroy(void);
int worker_count(void);
/* 1 while the worker of slot INDEX runs (started and not yet left), else 0. */
int worker_slot_running(int index);
int worker_spawn_allowed(void);
void worker_stat_line(void);

/* Retirement threshold: a worker other than slot 0 leaves after more than
 * this many consecutive empty takes while the too-many mark is set (2000;
 * settable for tests). */
void worker_pool_set_retire_after(int empty_takes);

#endif /* DROSK_WORKERS_H */
