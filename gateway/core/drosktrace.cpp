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
#include <strings.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FSM.h"
#include "tembra.h"
#include "vnxserver.h"

namespace {

std::atomic<int> level_raw{0};
std::atomic<int> level_capped{0};
std::atomic<long> ssl_log_calls{0};
std::atomic<bool> timing_header_pending{false};

// Header lines whose whole value is a credential, by name; and the words
// that make any header's value one.
const char *const k_secret_headers[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
const char *const k_secret_header_words[] = {"token", "api-key"};
// XML elements whose content is a credential, by local name.
const char *const k_secret_elements[] = {"Password", "Nonce", "BinarySecurityToken", "SignatureValue", "Assertion"};

bool is_name_char(char c)
{
    return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.' || c == ':';
}

bool contains_word(const char *s, size_t n, const char *word)
{
    size_t k = strlen(word);
    for (size_t i = 0; i + k <= n; i++)
        if (strncasecmp(s + i, word, k) == 0)
            return true;
    return false;
}

// Whether the line at P (N bytes, its ending included) is a header line
// whose value is secret; *NAME_LEN is then the length of "Name:".
bool secret_header(const char *p, size_t n, size_t *name_len)
{
    size_t k = 0;
    while (k < n && (isalnum((unsigned char)p[k]) || p[k] == '-' || p[k] == '_'))
        k++;
    if (k == 0 || k >= n || p[k] != ':')
        return false;
    *name_len = k + 1;
    for (const char *h : k_secret_headers)
        if (strlen(h) == k && strncasecmp(p, h, k) == 0)
            return true;
    for (const char *w : k_secret_header_words)
        if (contains_word(p, k, w))
            return true;
    return false;
}

// Masks the header line at TEXT + I (LINE_LEN bytes) into TEXT + O.
size_t mask_header(char *text, size_t o, size_t i, size_t line_len, size_t name_len)
{
    memmove(text + o, text + i, name_len);
    o += name_len;
    const char *end = text + i + line_len;
    size_t tail = (line_len >= 2 && end[-1] == '\n' && end[-2] == '\r') ? 2 : (end[-1] == '\n' ? 1 : 0);
    size_t room = line_len - name_len - tail;
    const char mask[] = " ***";
    size_t m = room < 4 ? room : 4;
    memcpy(text + o, mask, m);
    o += m;
    memmove(text + o, end - tail, tail);
    return o + tail;
}

// When a secret element's start tag begins at P (before END), the length
// of the tag and its qualified name; false otherwise or for an empty
// element ("<x/>").
bool secret_start_tag(const char *p, const char *end, size_t *tag_len, const char **qname, size_t *qname_len)
{
    const char *q = p + 1;
    while (q < end && is_name_char(*q))
        q++;
    if (q == p + 1 || q == end || !(*q == '>' || *q == '/' || isspace((unsigned char)*q)))
        return false;
    const char *colon = static_cast<const char *>(memrchr(p + 1, ':', (size_t)(q - p - 1)));
    const char *local = colon ? colon + 1 : p + 1;
    size_t local_len = (size_t)(q - local);
    bool secret = false;
    for (const char *e : k_secret_elements)
        secret = secret || (strlen(e) == local_len && memcmp(local, e, local_len) == 0);
    if (!secret)
        return false;
    char quote = 0;
    const char *t = q;
    for (; t < end; t++) {
        if (quote) {
            quote = *t == quote ? 0 : quote;
        } else if (*t == '"' || *t == '\'') {
            quote = *t;
        } else if (*t == '>') {
            break;
        }
    }
    if (t == end || t[-1] == '/')
        return false;
    *tag_len = (size_t)(t + 1 - p);
    *qname = p + 1;
    *qname_len = (size_t)(q - p - 1);
    return true;
}

// Where the end tag of QNAME begins at or after P; END when it does not.
const char *find_end_tag(const char *p, const char *end, const char *qname, size_t qname_len)
{
    for (; p + 2 + qname_len <= end; p++) {
        if (p[0] != '<' || p[1] != '/' || memcmp(p + 2, qname, qname_len) != 0)
            continue;
        const char *t = p + 2 + qname_len;
        while (t < end && isspace((unsigned char)*t))
            t++;
        if (t < end && *t == '>')
            return p;
    }
    return end;
}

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
    vsnprintf(line, sizeof line, format, ap);
    trace_line(line);
}

} // namespace

size_t drosk_mask_secrets(char *text, size_t length)
{
    if (!text)
        return 0;
    // O (written) never passes I (read); PREV is the last byte read, as it
    // was before masking wrote over it.
    size_t o = 0, i = 0;
    char prev = '\n';
    while (i < length) {
        if (prev == '\n') {
            const void *nl = memchr(text + i, '\n', length - i);
            size_t line_len = nl ? (size_t)(static_cast<const char *>(nl) - (text + i)) + 1 : length - i;
            size_t name_len = 0;
            if (secret_header(text + i, line_len, &name_len)) {
                prev = text[i + line_len - 1];
                o = mask_header(text, o, i, line_len, name_len);
                i += line_len;
                continue;
            }
        }
        size_t tag_len = 0, qname_len = 0;
        const char *qname = nullptr;
        if (text[i] == '<' && secret_start_tag(text + i, text + length, &tag_len, &qname, &qname_len)) {
            // The end tag is looked for before the start tag moves down.
            const char *close = find_end_tag(text + i + tag_len, text + length, qname, qname_len);
            size_t content = (size_t)(close - (text + i + tag_len));
            prev = close[-1];
            memmove(text + o, text + i, tag_len);
            o += tag_len;
            size_t stars = content < 3 ? content : 3;
            memset(text + o, '*', stars);
            o += stars;
            i = (size_t)(close - text);
            continue;
        }
        prev = text[i];
        text[o++] = text[i++];
    }
    return o;
}

int drosk_trace_level_raw(void)
{
    return level_raw.load(std::memory_order_relaxed);
}

int drosk_trace_level(void)
{
    return level_capped.load(std::memory_order_relaxed);
}

void drosk_trace_set_level(int raw)
{
    if (raw < 0)
        raw = 0;
    level_raw.store(raw);
    level_capped.store(raw < DROSK_TRACE_MAX_LEVEL ? raw : DROSK_TRACE_MAX_LEVEL);
}

void drosk_trace(int level, const char *format, ...)
{
    if (level > drosk_trace_level_raw() || !format)
        return;
    va_list ap;
    va_start(ap, format);
    trace_v(format, ap);
    va_end(ap);
}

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

DroskFnTrace::DroskFnTrace(const char *name)
    : name_(name), on_(drosk_trace_level() == DROSK_TRACE_MAX_LEVEL)
{
    if (on_)
        drosk_trace_catalog(DROSK_TRACE_MAX_LEVEL, 1604, name_);
}

DroskFnTrace::~DroskFnTrace()
{
    if (on_)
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
    int n = snprintf(line, sizeof line, "%.2d%.2d%.2d.%s!%s.%ld.%s.%ld: DROSK_CAT:%d: ERROR: %s: %s.\n",
                     lt.tm_hour, lt.tm_min, lt.tm_sec, pc ? pc->machine : "", pc ? pc->program : "",
                     pc ? (long)pc->pid : (long)getpid(), "tid", (long)syscall(SYS_gettid), number,
                     a ? a : "", b ? b : "");
    if (n < 0)
        return;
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
        if (timing_header_pending.exchange(false)) {
            fprintf(stderr, "%-11s %-10s %-12s %-12s %-12s %-12s\n", " SERVICE", "PID", "SDATE",
                    "STIME", "EDATE", "ETIME");
            fprintf(stderr, "%-11s %-10s %-12s %-12s %-12s %-12s\n", " -------", "---", "-----",
                    "-----", "-----", "-----");
        }
        const char *name = operation ? operation->timing_names[sco->direction == SCO_DIR_INBOUND ? 1 : 0] : nullptr;
        ws_time now, created = {sco->created_sec, sco->created_ms};
        cached_clock(&now);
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
