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
 * guards the descriptor and the path it belongs to; the file is reopened
 * when the day, the directory or the file itself (removed or rotated)
 * changes.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ordal_internal.h"

namespace {

struct LogFile {
    std::mutex m;
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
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

    std::string path = log_path(kind, tm);
    LogFile &f = log_file(kind);
    std::lock_guard<std::mutex> g(f.m);
    if (ensure_open(f, path) && write_all(f.fd, line.data(), line.size()))
        return 0;
    // Nothing is lost: the line still reaches whoever watches standard error.
    write_all(STDERR_FILENO, line.data(), line.size());
    return -1;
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
