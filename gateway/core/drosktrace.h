/*
 * drosktrace.h - the gateway's diagnostic outputs beside the numbered
 * user-log messages: the level-gated trace written through the platform's
 * trace facility, the appending error log of the TLS threads and the
 * per-call timing report on standard error.
 *
 * Levels: the raw level is DROSK_TRACE_LEVEL as a number (0 when unset); the
 * capped level is the smaller of it and 200.  drosk_trace compares with the
 * raw level; the engine's own tests use the capped one.  1: state
 * transitions (kept on the SCO, written from 100 on); 10: message dumps;
 * 100: re-entries and per-request lines; 200: function entry and exit.
 *
 * Every trace line passes drosk_mask_secrets (secretmask.h) before it is
 * written, so no message dump shows a credential.
 *
 * Every call may come from any thread: the levels are atomics written at
 * start-up, each line is formatted in its own stack buffer, the TLS log's
 * counter is atomic.  timing_report runs on the platform thread.
 */
#ifndef DROSK_DROSKTRACE_H
#define DROSK_DROSKTRACE_H

#include <stddef.h>

#include <atomic>

#include "vnx_ordal.h"

struct SCO_Holder;
struct cfg_operation;

enum { DROSK_TRACE_MAX_LEVEL = 200, DROSK_TRACE_LINE = 1024 };

/* A trace that is off costs a load and a branch where it is asked for:
 * the levels are read in line. */
namespace drosk_trace_detail {
extern std::atomic<int> level_raw;
extern std::atomic<int> level_capped;
} // namespace drosk_trace_detail

inline int drosk_trace_level_raw(void)
{
    return drosk_trace_detail::level_raw.load(std::memory_order_relaxed);
}

inline int drosk_trace_level(void)
{
    return drosk_trace_detail::level_capped.load(std::memory_order_relaxed);
}
/* Sets the raw level (and the capped level from it); FSM_init calls it with
 * the value of DROSK_TRACE_LEVEL. */
void drosk_trace_set_level(int raw);

void drosk_trace_at(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Neither the line nor its arguments are made when LEVEL is above the raw
 * level. */
#define drosk_trace(level, ...)                                                                    \
    ((level) > drosk_trace_level_raw() ? (void)0 : drosk_trace_at((level), __VA_ARGS__))
void drosk_trace_unbounded(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Traces catalog text NUMBER of the gateway's set formatted with ARGS. */
void drosk_trace_catalog_v(int level, int number, const vnx_arg *args, int nargs);

template <class... A>
inline void drosk_trace_catalog(int level, int number, const A &...args)
{
    if (level > drosk_trace_level_raw())
        return;
    vnx_arg list[sizeof...(A) + 1] = {vnx_detail::to_arg(args)...};
    drosk_trace_catalog_v(level, number, list, static_cast<int>(sizeof...(A)));
}

/* Function entry and exit lines (catalog 1604 and 1605 with the function's
 * name) when the capped level is exactly the maximum. */
class DroskFnTrace {
public:
    explicit DroskFnTrace(const char *name)
        : name_(name), on_(drosk_trace_level() == DROSK_TRACE_MAX_LEVEL)
    {
        if (on_)
            enter();
    }
    ~DroskFnTrace()
    {
        if (on_)
            leave();
    }
    DroskFnTrace(const DroskFnTrace &) = delete;
    DroskFnTrace &operator=(const DroskFnTrace &) = delete;

private:
    void enter();
    void leave();

    const char *name_;
    bool on_;
};

/* Appends one line to the file named by TM_DROSK_SSL_ERR_REDIRECT; counts
 * every call, also those whose line could not be written. */
void ssl_error_log(int number, const char *a, const char *b);
long ssl_error_log_count(void);

/* Arms the two header lines of the timing report (once, at start-up). */
void timing_report_arm_header(void);
/* One timing line for the request of HOLDER when the run option asked for
 * the report.  OPERATION is the configuration's current operation of the
 * request; of its two timing names the second is used for inbound requests,
 * the first otherwise. */
void timing_report(const struct cfg_operation *operation, struct SCO_Holder *holder);

/* Logs catalog 1654 with the texts B and A. */
void fsm_log_1654(void *context, const char *a, const char *b);

#endif /* DROSK_DROSKTRACE_H */
