/*
 * drosktrace.cpp - the level-gated trace, the TLS threads' error log and the
 * timing report (see drosktrace.h).
 *
 * No lock: the levels and the TLS log counter are atomics; each line is
 * formatted on the caller's stack and written with one call, so lines of
 * different threads never interleave.
 */
#include "drosktrace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FSM.h"
#include "secretmask.h"
#include "tembra.h"
#include "vnxserver.h"

namespace drosk_trace_detail {
// The two levels are stored one after the other, not as a pair, so a reader on another thread may
// briefly see a new raw level with the old capped one.
std::atomic<int> level_raw{0};
std::atomic<int> level_capped{0};
} // namespace drosk_trace_detail

namespace {

using drosk_trace_detail::level_capped;
using drosk_trace_detail::level_raw;
std::atomic<long> ssl_log_calls{0};
std::atomic<bool> timing_header_pending{false};

// Masks LINE in place, so it needs a writable buffer; the terminator goes at the length the
// masking returns. The text is passed as an argument to "%s", so a percent sign in a message is
// not taken as a conversion.
void trace_line(char *line)
{
    if (!vnx_trace_accept())
        return;
    line[drosk_mask_secrets(line, strlen(line))] = '\0';
    if (vnx_trace_flags() & VNX_TRACE_GATEWAY)
        vnx_trace(VNX_TRACE_GATEWAY, "%s", line);
}

void trace_v(const char *format, va_list ap)
{
    char line[DROSK_TRACE_LINE];
    // A longer message is cut to 1023 characters plus the terminator, without notice.
    vsnprintf(line, sizeof line, format, ap);
    trace_line(line);
}

} // namespace

void drosk_trace_set_level(int raw)
{
    if (raw < 0)
        raw = 0;
    level_raw.store(raw);
    // Raw 50 gives 50 and 50; raw 250 gives 250 and 200. DroskFnTrace tests for equality with 200,
    // so without the cap a raw level of 250 would turn function tracing off.
    level_capped.store(raw < DROSK_TRACE_MAX_LEVEL ? raw : DROSK_TRACE_MAX_LEVEL);
}

void drosk_trace_at(int level, const char *format, ...)
{
    // The macro has tested this already, but a direct call has not. A level equal to the raw one
    // passes.
    if (level > drosk_trace_level_raw() || !format)
        return;
    va_list ap;
    va_start(ap, format);
    trace_v(format, ap);
    va_end(ap);
}

// Skips only the level test: the length limit, the masking and the checks in trace_line still
// apply.
void drosk_trace_unbounded(const char *format, ...)
{
    if (!format)
        return;
    va_list ap;
    va_start(ap, format);
    trace_v(format, ap);
    va_end(ap);
}

void drosk_trace_catalog_v(int level, int number, const vnx_arg *args, int nargs)
{
    if (level > drosk_trace_level_raw())
        return;
    char line[DROSK_TRACE_LINE];
    vnx_catalog_format(line, sizeof line, VNX_SET_DROSK, number, args, nargs);
    trace_line(line);
}

void DroskFnTrace::enter()
{
    drosk_trace_catalog(DROSK_TRACE_MAX_LEVEL, 1604, name_);
}

// on_ was fixed at construction, but the raw level is tested again here: if it was lowered in
// between, the exit line is missing.
void DroskFnTrace::leave()
{
    drosk_trace_catalog(DROSK_TRACE_MAX_LEVEL, 1605, name_);
}

void ssl_error_log(int number, const char *a, const char *b)
{
    ssl_log_calls.fetch_add(1);
    const char *path = vnx_getenv("TM_DROSK_SSL_ERR_REDIRECT");
    if (!path || !*path)
        return;
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    const vnx_proc_ctx *pc = vnx_process_ctx();
    char line[4096];
    // A line begins like "090507.host!prog.1234.tid.1240: DROSK_CAT:"; without a process context,
    // both names are empty and getpid supplies the process number.
    int n = snprintf(line, sizeof line, "%.2d%.2d%.2d.%s!%s.%ld.%s.%ld: DROSK_CAT:%d: ERROR: %s: %s.\n",
                     lt.tm_hour, lt.tm_min, lt.tm_sec, pc ? pc->machine : "", pc ? pc->program : "",
                     pc ? (long)pc->pid : (long)getpid(), "tid", (long)syscall(SYS_gettid), number,
                     a ? a : "", b ? b : "");
    if (n < 0)
        return;
    // snprintf returns the length it wanted: 5000 becomes 4095, the bytes really in the buffer.
    size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    // Not world-writable: the log names hosts and certificate problems.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

long ssl_error_log_count(void)
{
    return ssl_log_calls.load();
}

void timing_report_arm_header(void)
{
    timing_header_pending.store(true);
}

void timing_report(const cfg_operation *operation, SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return;
    if (srv_timing_report) {
        // The exchange clears the flag as it reads it, so one arming yields one header; with the
        // report off it stays armed.
        if (timing_header_pending.exchange(false)) {
            fprintf(stderr, "%-11s %-10s %-12s %-12s %-12s %-12s\n", " SERVICE", "PID", "SDATE",
                    "STIME", "EDATE", "ETIME");
            fprintf(stderr, "%-11s %-10s %-12s %-12s %-12s %-12s\n", " -------", "---", "-----",
                    "-----", "-----", "-----");
        }
        const char *name = operation ? operation->timing_names[sco->direction == SCO_DIR_INBOUND ? 1 : 0] : nullptr;
        ws_time now, created = {sco->created_sec, sco->created_ms};
        cached_clock(&now);
        // STIME is a constant 0; the elapsed time since the SCO's creation goes under ETIME.
        fprintf(stderr, "@%-10s %-10ld %-12ld %-12u %-12ld %-12lu\n", name ? name : "",
                (long)getpid(), (long)sco->created_sec, 0u, (long)now.sec,
                (unsigned long)time_diff_ms(&now, &created));
    }
    fflush(stderr);
}

void fsm_log_1654(void *, const char *a, const char *b)
{
    vnx_catlog(VNX_SET_DROSK, 1654, b ? b : "", a ? a : "");
}
