/*
 * veskdbg.cpp - the VESKDBG developer trace and the context-slot records.
 *
 * _vesk_setdebug reads VESKDBG ("level" or "low-high", optionally ":regex")
 * into the calling context's slot-44 record; _vesk_debug writes one user-log
 * line "VESKDBG:" indented by the nesting depth that lines starting with '>'
 * and '<' open and close.  Programs that trace call both; samlkeytool and
 * gorsen only install the slot-44 constructor and destructor.
 *
 * Locks: the debug mutex, once it exists, guards the process-wide nesting
 * depth and keeps trace lines in the order the depth was moved (the depth is
 * atomic as well, so tracing before the mutex exists is no data race).  It is
 * created by the first _vesk_setdebug that succeeds; g_create serialises the
 * attempts so that exactly one is made at a time, and a failed one is tried
 * again by the next call.  Each thread's settings live in its own record.
 */
#include "veskdbg.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

vnx_mutex_t g_debug_mutex;
std::atomic<bool> g_debug_mutex_made{false};
std::mutex g_create;
std::atomic<int> g_depth{0};

void make_debug_mutex()
{
    if (g_debug_mutex_made.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(g_create);
    if (g_debug_mutex_made.load(std::memory_order_relaxed))
        return;
    if (vnx_mutex_init(nullptr, &g_debug_mutex) != 0) {
        vnx_catlog(VNX_SET_KESTIN, 101, "debug mutex", "creation", "veskdbg", 49);
        return;
    }
    g_debug_mutex_made.store(true, std::memory_order_release);
}

DROSKP_ctx *record_of(vnx_ctx *ctx)
{
    if (!ctx)
        ctx = vnx_thread_ctx();
    if (!ctx)
        return nullptr;
    return static_cast<DROSKP_ctx *>(vnx_ctx_slot(ctx, VNX_SLOT_VESKDBG, DROSKP_new_ctx, DROSKP_del_ctx));
}

void drop_filter(DROSKP_ctx *rec)
{
    if (!rec->filter)
        return;
    vnx_regfree(rec->filter);
    std::free(rec->filter);
    rec->filter = nullptr;
}

bool digits_and_blanks(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) || std::isspace(c); });
}

/* The level text before the first '-' or ':', and what follows. */
void parse_levels(DROSKP_ctx *rec, const std::string &value)
{
    size_t cut = value.find_first_of("-:");
    std::string first = value.substr(0, cut);
    if (!digits_and_blanks(first))
        vnx_catlog(VNX_SET_KESTIN, 102);
    std::string pattern;
    if (cut != std::string::npos && value[cut] == '-') {
        std::string rest = value.substr(cut + 1);
        size_t colon = rest.find(':');
        std::string second = rest.substr(0, colon);
        if (!digits_and_blanks(second))
            vnx_catlog(VNX_SET_KESTIN, 103);
        rec->low_level = vnx_atoi(first.c_str());
        rec->high_level = vnx_atoi(second.c_str());
        if (colon != std::string::npos)
            pattern = rest.substr(colon + 1);
    } else {
        rec->low_level = 0;
        rec->high_level = vnx_atoi(first.c_str());
        if (cut != std::string::npos)
            pattern = value.substr(cut + 1);
    }
    if (pattern.empty())
        return;
    auto *re = static_cast<vnx_regex_t *>(std::calloc(1, sizeof(vnx_regex_t)));
    if (!re)
        return;
    if (vnx_regcomp(re, pattern.c_str(), 0) != 0) {
        vnx_catlog(VNX_SET_KESTIN, 104);
        std::free(re);
        return;
    }
    rec->filter = re;
}

/* One line at nesting DEPTH: '>' and '<' are shown as '{' and '}' and sit
 * at the depth itself, plain lines two columns further in. */
void write_line(const char *msg, int depth)
{
    bool opens = msg[0] == '>', closes = msg[0] == '<';
    int indent = 2 * std::min(depth, int(WS_DEBUG_LINE_MAX)) + (opens || closes ? 0 : 2);
    int width = std::min(indent, int(WS_DEBUG_LINE_MAX));
    const char *mark = opens ? "{" : closes ? "}" : "";
    const char *text = (opens || closes) ? msg + 1 : msg;

    char line[WS_DEBUG_LINE_MAX + 1]; /* longer lines are cut here on purpose */
    if (std::snprintf(line, sizeof line, "VESKDBG:%-*s%s%s", width, "", mark, text) < 0)
        return;
    vnx_userlog("%s", line);
}

} // namespace

extern "C" {

void *DROSKP_new_ctx(void *owner)
{
    auto *rec = static_cast<DROSKP_ctx *>(std::calloc(1, sizeof(DROSKP_ctx)));
    if (!rec)
        return nullptr;
    if (vnx_mutex_init(nullptr, &rec->mutex) != 0) {
        std::free(rec);
        return nullptr;
    }
    rec->owner = owner;
    return rec;
}

void DROSKP_del_ctx(void *record)
{
    auto *rec = static_cast<DROSKP_ctx *>(record);
    if (!rec)
        return;
    vnx_mutex_destroy(&rec->mutex);
    drop_filter(rec);
    std::free(rec);
}

void *DROSKT_new_ctx(void *owner)
{
    auto *rec = static_cast<DROSKT_ctx *>(std::calloc(1, sizeof(DROSKT_ctx)));
    if (rec)
        rec->owner = owner;
    return rec;
}

void DROSKT_del_ctx(void *record)
{
    std::free(record);
}

void *DROSKC_new_ctx(void *owner)
{
    auto *rec = static_cast<DROSKC_ctx *>(std::calloc(1, sizeof(DROSKC_ctx)));
    if (rec)
        rec->owner = owner;
    return rec;
}

void DROSKC_del_ctx(void *record)
{
    std::free(record);
}

void _vesk_setdebug(struct vnx_ctx *ctx)
{
    DROSKP_ctx *rec = record_of(ctx);
    const char *value = vnx_getenv("VESKDBG");
    if (rec && value && *value) {
        drop_filter(rec);
        parse_levels(rec, value);
        if (rec->high_level > 0)
            vnx_userlog("VESKDBG:  Setting debugging level to %s", value);
    }
    make_debug_mutex();
}

void _vesk_debug(const char *format, ...)
{
    if (!format)
        return;
    int saved_errno = errno;
    DROSKP_ctx *rec = record_of(nullptr);

    char msg[WS_DEBUG_LINE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    size_t n = std::strlen(msg);
    if (n > 0 && msg[n - 1] == '\n')
        msg[n - 1] = '\0';

    bool locked = g_debug_mutex_made.load(std::memory_order_acquire) && vnx_mutex_lock(&g_debug_mutex) == 0;
    int depth = g_depth.load(std::memory_order_relaxed);
    if (msg[0] == '<' && depth > 0)
        g_depth.store(--depth, std::memory_order_relaxed);
    /* A filtered line still moves the depth, so what is shown stays nested
     * the way the code ran. */
    if (!rec || !rec->filter || vnx_regexec(rec->filter, msg) == 0)
        write_line(msg, depth);
    if (msg[0] == '>' && depth < INT32_MAX)
        g_depth.store(depth + 1, std::memory_order_relaxed);
    if (locked)
        vnx_mutex_unlock(&g_debug_mutex);
    errno = saved_errno;
}

} // extern "C"
