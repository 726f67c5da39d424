/*
 * userlog.cpp - the user log and the access log.
 *
 * One append-only file per day, "ULOG.mmddyy" (the access log "ALOG.mmddyy"
 * beside it), in VNX_ULOG_DIR, else the first entry of APPDIR, else the
 * current directory.  Every line is "hhmmss.machine!program.pid.tid: text"
 * and leaves in a single write() on an O_APPEND descriptor, so lines from
 * concurrent threads and from other processes sharing the file never mix.
 * Files are created with mode 0640 whatever the umask.
 *
 * Called by every module that logs (directly or through the catalogs and
 * the trace).  Each log keeps its open descriptor in a LogFile whose mutex
 * guards the descriptor, the path it belongs to and the repeat limiter;
 * the file is reopened when the day, the directory or the file itself
 * (removed or rotated) changes.
 *
 * Floods: a catalog message other than INFO is written at most
 * VNX_ULOG_REPEATS times (default 10; 0 for no limit) a second; the lines
 * left out are counted and reported in one line (repeats.h) once the
 * second is over: before the message's next line, with the first other
 * line after it, or when the process ends.  The count starts afresh in
 * another log directory.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ordal_internal.h"
#include "repeats.h"

namespace {

const int64_t kRepeatWindowMs = 1000;
const int kRepeatBurst = 10;

struct LogFile {
    std::mutex m;
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    ordal::RepeatLimiter repeats{kRepeatBurst, kRepeatWindowMs};
    std::string repeat_dir; // the log directory the history belongs to
    int64_t next_sweep = 0;
};

LogFile &log_file(ordal::LogKind kind)
{
    static LogFile *files = new LogFile[2];
    return files[kind];
}

std::string log_path(ordal::LogKind kind, const struct tm &tm)
{
    char name[32];
    snprintf(name, sizeof name, "%s.%02d%02d%02d", kind == ordal::LOG_USER ? "ULOG" : "ALOG",
             tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
    std::string dir = ordal::log_dir();
    if (dir.empty() || dir == ".")
        return name;
    if (dir.back() != '/')
        dir += '/';
    return dir + name;
}

int open_log(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0) {
        // A umask such as 077 would leave the group without the read right
        // the log is meant to have; the mode is fixed on the file we made.
        fchmod(fd, 0640);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

// Makes F's descriptor the one for PATH; false when the file cannot be opened.
bool ensure_open(LogFile &f, const std::string &path)
{
    struct stat st;
    bool same = f.fd >= 0 && f.path == path && stat(path.c_str(), &st) == 0 && st.st_dev == f.dev &&
                st.st_ino == f.ino;
    if (same)
        return true;
    if (f.fd >= 0)
        close(f.fd);
    f.fd = open_log(path);
    f.path = path;
    if (f.fd < 0)
        return false;
    if (fstat(f.fd, &st) == 0) {
        f.dev = st.st_dev;
        f.ino = st.st_ino;
    }
    return true;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int repeat_burst()
{
    std::string v = ordal::env_string("VNX_ULOG_REPEATS");
    if (v.empty())
        return kRepeatBurst;
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    return end != v.c_str() && n >= 0 && n < 1000000 ? (int)n : kRepeatBurst;
}

// The prefixed line of TEXT (N bytes), line ends inside turned to blanks.
std::string make_line(const char *text, size_t n, const struct tm &tm)
{
    char prefix[512];
    int pn = snprintf(prefix, sizeof prefix, "%02d%02d%02d.%s!%s.%ld.%ld: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      vnx_machine_name(), vnx_get_program_name(), static_cast<long>(getpid()), vnx_thread_id());
    if (pn < 0)
        pn = 0;
    if (static_cast<size_t>(pn) >= sizeof prefix)
        pn = sizeof prefix - 1;
    std::string line;
    line.reserve(static_cast<size_t>(pn) + n + 1);
    line.append(prefix, static_cast<size_t>(pn));
    size_t body = line.size();
    line.append(text ? text : "", n);
    for (size_t i = body; i < line.size(); i++)
        if (line[i] == '\n' || line[i] == '\r')
            line[i] = ' ';
    line += '\n';
    return line;
}

// One line for COUNT lines of message KEY left out; F's mutex is held.
void write_repeat_report(LogFile &f, uint32_t key, uint64_t count, int64_t window, const struct tm &tm)
{
    int set = (int)(key >> 16), number = (int)(key & 0xffff);
    const char *tag = vnx_catalog_tag(set);
    std::string set_name = tag ? tag : std::to_string(set);
    char text[256];
    snprintf(text, sizeof text,
             "%s message %d was repeated %" PRIu64 " more times within %" PRId64 " s; those lines are left out",
             set_name.c_str(), number, count, window / 1000);
    std::string line = make_line(text, strlen(text), tm);
    if (f.fd >= 0)
        write_all(f.fd, line.data(), line.size());
}

// Writes the counts of left-out lines that are due; F's mutex is held.
void report_repeats(LogFile &f, int64_t now, bool all, const struct tm &tm)
{
    f.repeats.sweep(now, all, [&](uint32_t key, uint64_t count, int64_t window) {
        write_repeat_report(f, key, count, window, tm);
    });
    f.next_sweep = now + kRepeatWindowMs;
}

void report_repeats_at_exit()
{
    LogFile &f = log_file(ordal::LOG_USER);
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    std::lock_guard<std::mutex> g(f.m);
    report_repeats(f, monotonic_ms(), true, tm);
}

std::string vformat(const char *format, va_list ap)
{
    char small[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

} // namespace

namespace ordal {

std::string log_dir()
{
    std::string dir = env_string("VNX_ULOG_DIR");
    if (!dir.empty())
        return dir;
    std::string app = env_string("APPDIR");
    size_t semi = app.find(';');
    if (semi != std::string::npos)
        app.resize(semi);
    return app.empty() ? std::string(".") : app;
}

int log_line(LogKind kind, const char *text, size_t n)
{
    if (!text)
        n = 0;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::string line = make_line(text, n, tm);
    int64_t mono = monotonic_ms();

    std::string path = log_path(kind, tm);
    LogFile &f = log_file(kind);
    std::lock_guard<std::mutex> g(f.m);
    bool opened = ensure_open(f, path);
    if (f.repeats.pending() && mono >= f.next_sweep)
        report_repeats(f, mono, false, tm);
    if (opened && write_all(f.fd, line.data(), line.size()))
        return 0;
    // Nothing is lost: the line still reaches whoever watches standard error.
    write_all(STDERR_FILENO, line.data(), line.size());
    return -1;
}

bool log_admit(uint32_t repeat_key)
{
    if (repeat_key == 0)
        return true;
    int burst = repeat_burst();
    std::string dir = log_dir();
    int64_t mono = monotonic_ms();
    LogFile &f = log_file(LOG_USER);
    std::lock_guard<std::mutex> g(f.m);
    if (f.repeat_dir != dir) {
        f.repeats.reset(); // another log starts with no history
        f.repeat_dir = dir;
    }
    f.repeats.configure(burst, kRepeatWindowMs);
    bool admitted = f.repeats.admit(repeat_key, mono, [&](uint32_t key, uint64_t count, int64_t window) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        if (ensure_open(f, log_path(LOG_USER, tm)))
            write_repeat_report(f, key, count, window, tm);
    });
    if (!admitted) {
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { atexit(report_repeats_at_exit); });
    }
    return admitted;
}

} // namespace ordal

extern "C" {

int vnx_userlog_text(const char *text)
{
    return ordal::log_line(ordal::LOG_USER, text, text ? strlen(text) : 0);
}

int vnx_userlog(const char *format, ...)
{
    if (!format)
        return -1;
    va_list ap;
    va_start(ap, format);
    std::string s = vformat(format, ap);
    va_end(ap);
    return ordal::log_line(ordal::LOG_USER, s.data(), s.size());
}

int vnx_logf(const char *format, ...)
{
    if (!format)
        return -1;
    va_list ap;
    va_start(ap, format);
    std::string s = vformat(format, ap);
    va_end(ap);
    return ordal::log_line(ordal::LOG_USER, s.data(), s.size());
}

int accesslog(const char *format, ...)
{
    if (!format)
        return -1;
    if (!vnx_is_yes(ordal::env_string("TMENABLEALOG").c_str()))
        return 0;
    va_list ap;
    va_start(ap, format);
    std::string s = vformat(format, ap);
    va_end(ap);
    return ordal::log_line(ordal::LOG_ACCESS, s.data(), s.size());
}

int vnx_ulog_path(char *buf, size_t size)
{
    if (!buf || size == 0)
        return -1;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::string path = log_path(ordal::LOG_USER, tm);
    if (path.size() >= size) {
        buf[0] = '\0';
        return -1;
    }
    ordal::copy_cut(buf, size, path);
    return 0;
}

int vnx_log_lasterr(vnx_ctx *ctx, const char *label)
{
    (void)ctx; // the engine state is per thread: the caller's own
    int saved = errno;
    vnx_engine_state *es = vnx_engine_state_get();
    int code = es ? es->last_error : 0;
    char text[256];
    const char *etext = strerror_r(saved, text, sizeof text);
    return vnx_userlog("%s: engine error %d, system error %d (%s)", label ? label : "", code, saved, etext);
}

} // extern "C"
