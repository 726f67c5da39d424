/*
 * qbl_err.cpp - error words, texts and details of the fielded-buffer
 * libraries; the run time's extent hook; the user-log and environment
 * helpers of platform/qbl.  Error state is per thread; the hook is an atomic
 * set once by the run time.
 */
#include "qbl_err.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "vnx_ordal.h"

namespace qbl {
namespace {

struct ErrState {
    int err = 0;
    std::string detail;
};

// Two separate words per thread, so a QBL failure leaves the QBL32 word and detail as they were,
// and the other way round.
thread_local ErrState err16;
thread_local ErrState err32;
std::atomic<qbl_extent_fn> extent_hook{nullptr};

ErrState &state(Lib lib) { return lib == Lib::q16 ? err16 : err32; }

// Indexed by error number, so the order must follow the QBL_E values. A missing string would leave
// a null entry, which qbl32_strerror would return.
const char *const texts[QBL_EMAXNO] = {
    "no error",
    "invalid argument",
    "not a fielded buffer",
    "no space in the fielded buffer",
    "bad field identifier",
    "no such field occurrence",
    "wrong or unsupported field type",
    "unknown field name",
    "field table cannot be read",
    "out of memory or operating-system failure",
    "fielded buffer is damaged",
    "unknown view or record",
    "view or record definition file cannot be read",
    "unknown view or record member",
    "occurrence, count or length out of range",
    "value does not fit or cannot be converted",
    "condition does not parse",
};

} // namespace

int fail(Lib lib, int err, const char *fmt, ...)
{
    ErrState &s = state(lib);
    s.err = err;
    // Without a format the old detail is cleared, so that it is not taken for the text of this
    // failure.
    if (!fmt) {
        s.detail.clear();
        return -1;
    }
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut. Formatting into a local buffer first lets an argument
    // point into the old detail.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    s.detail = buf;
    return -1;
}

int fail_str(Lib lib, int err, const std::string &detail)
{
    ErrState &s = state(lib);
    s.err = err;
    s.detail = detail;
    return -1;
}

int64_t extent_of(const void *p)
{
    qbl_extent_fn fn = extent_hook.load(std::memory_order_acquire);
    // Without a hook every extent is unknown, -1.
    return fn ? fn(p) : -1;
}

void userlog(const char *fmt, ...)
{
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    vnx_userlog_text(buf);
}

const char *env(const char *name) { return vnx_getenv(name); }

} // namespace qbl

using qbl::Lib;

extern "C" {

// The address belongs to the calling thread's word, so each thread must fetch its own.
int *qbl32_error_addr(void) { return &qbl::err32.err; }
int *qbl_error_addr(void) { return &qbl::err16.err; }

const char *qbl32_strerror(int err)
{
    return err >= 0 && err < QBL_EMAXNO ? qbl::texts[err] : "unknown error";
}
const char *qbl_strerror(int err) { return qbl32_strerror(err); }

// Points into the thread's string; the next failure of the same library on this thread may change
// or free the text.
const char *qbl32_error_detail(void) { return qbl::err32.detail.c_str(); }
const char *qbl_error_detail(void) { return qbl::err16.detail.c_str(); }

// The release store pairs with the acquire load in extent_of.
void qbl_set_extent_hook(qbl_extent_fn fn) { qbl::extent_hook.store(fn, std::memory_order_release); }

} // extern "C"
