/*
 * trace.cpp - the platform's trace facility: a trace-flags word whose bits
 * switch categories on (the gateway's is 0x1000), a per-process filter and
 * the writer that puts trace lines into the user log with "TRACE:" before
 * them.
 *
 * The word is read from VNX_TRACE_FLAGS (a number in C notation) on first
 * use and then lives in an atomic, so any thread may test or change it.
 */
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ordal_internal.h"

namespace {

std::atomic<unsigned> g_flags{0};
std::once_flag g_flags_once;

void load_flags()
{
    std::call_once(g_flags_once, [] {
        std::string v = ordal::env_string("VNX_TRACE_FLAGS");
        if (v.empty())
            return;
        char *end = nullptr;
        unsigned long f = strtoul(v.c_str(), &end, 0);
        if (end != v.c_str())
            g_flags.store(static_cast<unsigned>(f), std::memory_order_relaxed);
    });
}

} // namespace

extern "C" {

unsigned vnx_trace_flags(void)
{
    load_flags();
    return g_flags.load(std::memory_order_relaxed);
}

void vnx_set_trace_flags(unsigned flags)
{
    load_flags(); // a later first read must not overwrite what is set here
    g_flags.store(flags, std::memory_order_relaxed);
}

int vnx_trace_accept(void)
{
    return 1;
}

int vnx_trace(unsigned category, const char *format, ...)
{
    (void)category; // every category goes to the same log
    if (!format)
        return -1;
    char small[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    std::string line = "TRACE:";
    if (static_cast<size_t>(n) < sizeof small) {
        line.append(small, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        va_start(ap, format);
        vsnprintf(big.data(), big.size(), format, ap);
        va_end(ap);
        line.append(big.data(), static_cast<size_t>(n));
    }
    return ordal::log_line(ordal::LOG_USER, line.data(), line.size());
}

} // extern "C"
