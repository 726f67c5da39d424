/*
 * wsrm_clean.h - WS-ReliableMessaging start-up and shut-down, the clean-up
 * thread that ages sequences, the WSRMDBG trace and the WSRMTEST
 * fault-injection hooks.
 *
 * The clean-up thread holds the table lock for a whole round and takes
 * sequence locks inside it.  The trace depth and the hook counters are
 * process-wide words (atomic, so that concurrent workers never tear them).
 */
#ifndef DROSK_WSRM_CLEAN_H
#define DROSK_WSRM_CLEAN_H

#include <stddef.h>
#include <stdint.h>

struct SCO_Holder;

/* Starts the clean-up thread: 0, or -1 (catalog 73). */
int _wsrm_cleanup_start(void);
/* Stops it and waits for it to end (nothing when none runs). */
void _wsrm_cleanup_stop(void);
/* One ageing round at the WS-RM clock (the thread's body runs it every
 * 100 ms): 0, or -1 when the table lock fails. */
int _wsrm_cleanup_round(void);

/* WSRMDBG: the trace level, 0 unless the value is digits only. */
void wsrm_debug_init(void);
int wsrm_debug_level(void);
void wsrm_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The trace line FORMAT would give at the current depth (the depth
 * changes as wsrm_debug would change it); the module writes it nowhere. */
size_t wsrm_debug_compose(char *out, size_t size, const char *line);
void wsrm_debug_reset(void);

/* The hooks: 0, or -1 when the message is dropped or made to get lost. */
int _wsrm_testhook_in(struct SCO_Holder *holder, int kind);
int _wsrm_testhook_out(struct SCO_Holder *holder, int kind);
void _wsrm_testhook_reset(void);

/* Parses a hook value "Q:e1,e2,...": the quota and up to MAX entries into
 * ENTRIES; the number of entries, or -1 when the value has no ":" or is
 * not numbers. */
int _wsrm_parse_quota(const char *value, int64_t *quota, int64_t *entries, int max);

/* Where a lost message is sent: a host under the reserved .invalid domain,
 * which can never resolve. */
extern const char wsrm_lost_address[];

#endif /* DROSK_WSRM_CLEAN_H */
