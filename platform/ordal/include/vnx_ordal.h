/*
 * vnx_ordal.h - the engine library of the Varnex platform stand-in.
 *
 * Basic services every Varnex program uses: the environment, option parsing,
 * message catalogs and the user log, the trace facility, threads, mutexes and
 * conditions, per-thread contexts with numbered slots, regular expressions, a
 * string hash, dynamic loading, random bytes and small path, Base64 and tool
 * helpers.  This header is the whole contract: nothing outside platform/ordal
 * needs to know how the library does its work.
 *
 * All calls are thread-safe unless a comment says otherwise.  Results follow
 * the platform's habit: 0 for success, -1 (or a named error) for failure.
 */
#ifndef VNX_ORDAL_H
#define VNX_ORDAL_H

#include <pthread.h>
#include <regex.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <cstddef>
#include <string>
#include <type_traits>
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Environment and yes-tests
 * ------------------------------------------------------------------- */

/* The value of NAME in the process environment, or NULL. */
const char *vnx_getenv(const char *name);
/* Sets "NAME=value" (copied; "NAME=" sets an empty value).  0 or -1. */
int vnx_putenv(const char *assignment);
/* Non-zero for "y" or "yes" in any case; 0 for NULL and anything else. */
int vnx_is_yes(const char *text);

enum { VNX_YN_UNKNOWN = 0, VNX_YN_YES = 1, VNX_YN_NO = 2 };
/* VNX_YN_YES for y/yes, VNX_YN_NO for n/no (any case), else VNX_YN_UNKNOWN. */
int vnx_yes_no(const char *text);
/* True for an operator's yes answer line (leading blanks and the line end ignored). */
int vnx_answer_is_yes(const char *line);
/* Decimal conversion: leading blanks skipped, stops at the first non-digit,
 * nothing readable gives 0.  Saturates instead of overflowing. */
int vnx_atoi(const char *text);

/* ---------------------------------------------------------------------
 * Options and tool start-up
 * ------------------------------------------------------------------- */

/* POSIX getopt: the next option letter, '?' for an unknown letter or a
 * missing argument (':' for a missing argument when OPTSTRING starts with
 * ':'), -1 at the end (first non-option, "--" or the end of ARGV; ARGV is
 * never permuted).  Setting vnx_optind to 1 (or 0) restarts the scan; while
 * the letters of a group such as "-abc" are handed out, vnx_optind already
 * points past the group.
 * Like the words below, the parser's state is process-wide: not thread-safe. */
int vnx_getopt(int argc, char *const argv[], const char *optstring);
extern char *vnx_optarg;
extern int vnx_optind;
extern int vnx_optopt;
/* Silences the parser's own messages when 0 (default 1). */
extern int vnx_opterr;
/* 1 when the options of ARGV, read as vnx_getopt reads them with OPTSTRING,
 * ask for help: "--help", or the letter h where OPTSTRING does not give it
 * (an option's argument "-h" asks for nothing); else 0.  The scan stops
 * where vnx_getopt's would and leaves the parser's state alone. */
int vnx_help_asked(int argc, char *const argv[], const char *optstring);

/* May rewrite argv; this platform leaves it as it is.  0. */
int vnx_args_preprocess(int *argc, char ***argv);
/* The last component of PATH ('/' or '\' separated); PATH itself when none. */
const char *vnx_basename(const char *path);
/* Sets the program name used in messages and user-log lines (copied). */
void vnx_program_name(const char *name);
/* The program name set last, or "unknown". */
const char *vnx_get_program_name(void);

typedef struct vnx_ctx vnx_ctx;

void vnx_tool_start(vnx_ctx *ctx);
/* The platform's tool initialisation: sets the program name from argv[0].  0. */
int vnx_tool_prog_init(vnx_ctx *ctx, int argc, char **argv);
/* Engine preparation of a configuration tool; nothing to prepare here.  0. */
int vnx_engine_prepare(vnx_ctx *ctx, void *program_area);
/* Prints the platform's version line to standard output. */
void vnx_print_version(void);
/* Installs HANDLER for SIGNUM and returns the previous handler (SIG_ERR on failure). */
typedef void (*vnx_sighandler_t)(int);
vnx_sighandler_t vnx_signal(int signum, vnx_sighandler_t handler);
/* Routes standard output through the pager ($PAGER, else "more") when standard
 * output is a terminal; returns 1 when paging, 0 when not. */
int vnx_pager_start(void);
/* Ends paging started by vnx_pager_start and restores standard output. */
void vnx_pager_end(void);
/* True when STATUS, a result of system(), says the command failed. */
int vnx_shell_status_failed(int status);
/* Accepts (1) or refuses (0) a tool's guided mode: by default only when
 * standard input is a terminal.  vnx_set_wizard_check replaces the test
 * (NULL restores the default). */
int vnx_wizard_check(void);
void vnx_set_wizard_check(int (*check)(void));
/* The value of the variable ENVNAME when set, else PROMPT on the terminal
 * with echo off.  A static buffer (overwritten by the next call), or NULL. */
const char *vnx_get_password(const char *prompt, const char *envname);
/* This machine's name in the domain (VNX_MACHINE, else the host name). */
const char *vnx_machine_name(void);

/* Header of the domain configuration named by VNXCONFIG.  The file is text,
 * one "KEY value" pair a line: ADMIN_UID (number) and MASTER (machine). */
typedef struct vnx_config_header {
    long admin_uid;
    char master[256];
} vnx_config_header;
int vnx_config_read_header(vnx_config_header *hdr);
int vnx_is_master(const vnx_config_header *hdr, const char *machine);
long vnx_getuid(void);
/* True for the application administrator (the ADMIN_UID of the domain
 * configuration; without a readable configuration, the owner of the process
 * when it runs as the superuser). */
int vnx_is_app_admin(long uid);
/* The OS user name of UID, or NULL. */
const char *vnx_user_entry_by_uid(long uid);

/* ---------------------------------------------------------------------
 * Message catalogs, the user log and the access log
 * ------------------------------------------------------------------- */

/* Catalog sets this platform knows; each has a tag that starts its lines. */
enum {
    VNX_SET_PLATFORM = 2,   /* "VNX_CAT"   */
    VNX_SET_ENGINE = 5,     /* "ORDAL_CAT" */
    VNX_SET_SECURITY = 28,  /* "VNXSEC_CAT" */
    VNX_SET_KESTIN = 59,    /* "KESTIN_CAT" */
    VNX_SET_DROSK = 62,     /* "DROSK_CAT" */
    VNX_SET_TOOLS = 63      /* "VESKTOOL_CAT" */
};

/* The text (a printf format) of a catalog entry, or NULL when the set or
 * the number has none.  The text does not carry the tag or the level. */
const char *vnx_catalog_text(int set, int number);
/* The same into BUF (cut to SIZE - 1); 0, or -1 when there is no text. */
int vnx_catalog_text_buf(int set, int number, char *buf, size_t size);
/* The level word of an entry ("ERROR", "WARN", "INFO"), or NULL. */
const char *vnx_catalog_level(int set, int number);
/* The tag of a set ("DROSK_CAT"), or NULL for an unknown set. */
const char *vnx_catalog_tag(int set);

/* One argument of a catalog message, typed so that formatting can never read
 * the wrong kind of value whatever the catalog text says. */
typedef struct vnx_arg {
    enum { VNX_ARG_INT, VNX_ARG_UINT, VNX_ARG_DBL, VNX_ARG_STR, VNX_ARG_PTR } kind;
    union {
        long long i;
        unsigned long long u;
        double d;
        const char *s;
        const void *p;
    } v;
} vnx_arg;

/* Formats catalog text (SET, NUMBER) with the arguments into BUF as the
 * line "TAG:NUMBER: LEVEL: text".  A set or number without a text gives
 * "TAG:NUMBER:" (or "SET:NUMBER:") followed by the arguments.  Returns the
 * length written (cut to SIZE - 1). */
int vnx_catalog_format(char *buf, size_t size, int set, int number,
                       const vnx_arg *args, int nargs);

/* Formats only the text of (SET, NUMBER) with the arguments into BUF, without
 * tag and level (for error texts that go into replies).  The length written,
 * or -1 (BUF set to "") when the entry has no text. */
int vnx_catalog_text_format(char *buf, size_t size, int set, int number,
                            const vnx_arg *args, int nargs);
/* Formats FORMAT with typed arguments into BUF (cut to SIZE - 1): every
 * conversion takes the next argument and prints it by the argument's own
 * kind (a string given to %d prints as a string; a missing argument prints
 * nothing; %n writes nothing).  Returns the length written. */
int vnx_format_typed(char *buf, size_t size, const char *format,
                     const vnx_arg *args, int nargs);

/* Where a formatted catalog line goes. */
enum { VNX_FORM_STDOUT = 0, VNX_FORM_STDERR = 1, VNX_FORM_ULOG = 2 };
/* Formats (SET, NUMBER) and writes it to the destination FORM.  0 or -1. */
int vnx_catmsg_v(int form, int set, int number, const vnx_arg *args, int nargs);

/* Appends one line (printf format; a trailing newline is dropped) to the
 * user log.  Each line goes out in one write(), so lines of concurrent
 * threads and processes never mix.  Line ends inside the text become blanks
 * (a logged peer value cannot forge a line).  When the log cannot be opened
 * the line goes to standard error and the call returns -1. */
int vnx_userlog(const char *format, ...) __attribute__((format(printf, 1, 2)));
int vnx_logf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Appends TEXT as one user-log line without formatting. */
int vnx_userlog_text(const char *text);
/* The path of the user-log file that a line written now goes to:
 * "ULOG.mmddyy" in VNX_ULOG_DIR, else the first entry of APPDIR, else the
 * current directory. */
int vnx_ulog_path(char *buf, size_t size);
/* Appends LABEL with the engine's last error code and errno to the user log. */
int vnx_log_lasterr(vnx_ctx *ctx, const char *label);
/* Appends one access-log line ("ALOG.mmddyy" beside the user log) when
 * TMENABLEALOG is a yes value; otherwise does nothing.  0 or -1. */
int accesslog(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ---------------------------------------------------------------------
 * Trace facility
 * ------------------------------------------------------------------- */

/* Trace categories are bits of the trace-flags word; the gateway's is 0x1000. */
enum { VNX_TRACE_GATEWAY = 0x1000 };
/* The trace-flags word (VNX_TRACE_FLAGS, a number in C notation; 0 when unset). */
unsigned vnx_trace_flags(void);
/* Sets the word (tests and programs that switch tracing on themselves). */
void vnx_set_trace_flags(unsigned flags);
/* The per-process trace filter: 1 when tracing by this process is accepted. */
int vnx_trace_accept(void);
/* Writes one trace line under CATEGORY to the user log, prefixed "TRACE:"
 * (the caller tests its switch in vnx_trace_flags first). */
int vnx_trace(unsigned category, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* ---------------------------------------------------------------------
 * Threads, mutexes, conditions, sleeping and the clock
 * ------------------------------------------------------------------- */

typedef pthread_t vnx_thread_t;
typedef void *(*vnx_thread_fn)(void *);
/* Starts ROUTINE(ARG) on a new thread; the handle is stored for join or
 * detach.  0 or -1. */
int vnx_thread_create(vnx_thread_t *handle, vnx_thread_fn routine, void *arg);
int vnx_thread_join(vnx_thread_t handle, void **result);
int vnx_thread_detach(vnx_thread_t handle);
/* Ends the calling thread (its context slots are destroyed). */
void vnx_thread_exit(void *result) __attribute__((noreturn));
vnx_thread_t vnx_thread_self(void);
/* The operating system's id of the calling thread (the "tid" of user-log lines). */
long vnx_thread_id(void);

typedef struct vnx_mutex {
    pthread_mutex_t m;
    int flags;
} vnx_mutex_t;
enum { VNX_MUTEX_RECURSIVE = 1 };
enum { VNX_EBUSY = 1, VNX_ETIMEDOUT = 2 };

/* Creates a mutex (CTX may be NULL).  0 or -1. */
int vnx_mutex_init(vnx_ctx *ctx, vnx_mutex_t *mutex);
/* Creates a mutex with FLAGS (VNX_MUTEX_RECURSIVE).  0 or -1. */
int vnx_mutex_init_ex(vnx_ctx *ctx, vnx_mutex_t *mutex, int flags);
int vnx_mutex_destroy(vnx_mutex_t *mutex);
int vnx_mutex_lock(vnx_mutex_t *mutex);
int vnx_mutex_unlock(vnx_mutex_t *mutex);
/* 0 when taken (a recursive mutex is taken again by its owner), VNX_EBUSY
 * when another thread holds it, -1 on failure. */
int vnx_mutex_trylock(vnx_mutex_t *mutex);

typedef struct vnx_cond {
    pthread_cond_t c;
} vnx_cond_t;
int vnx_cond_init(vnx_cond_t *cond);
int vnx_cond_destroy(vnx_cond_t *cond);
int vnx_cond_wait(vnx_cond_t *cond, vnx_mutex_t *mutex);
/* Waits at most MS milliseconds (negative: no limit): 0 when signalled,
 * VNX_ETIMEDOUT when the time ran out, -1 on failure.  Measured on the
 * monotonic clock. */
int vnx_cond_timedwait(vnx_cond_t *cond, vnx_mutex_t *mutex, long ms);
int vnx_cond_signal(vnx_cond_t *cond);
int vnx_cond_broadcast(vnx_cond_t *cond);

void vnx_sleep(unsigned seconds);
void vnx_sleep_ms(unsigned ms);
/* The calling thread's routine run before it sleeps or waits on a condition
 * (NULL: none), so that what it holds back goes out before it waits.  The
 * previous one. */
typedef void (*vnx_wait_hook)(void);
vnx_wait_hook vnx_wait_hook_set(vnx_wait_hook fn);
void vnx_ctx_yield(void);
/* Wall clock.  0. */
int vnx_gettimeofday(long *seconds, long *microseconds);
/* Monotonic milliseconds, for time-outs. */
int64_t vnx_monotonic_ms(void);

/* ---------------------------------------------------------------------
 * Per-thread contexts and context slots
 * ------------------------------------------------------------------- */

/* Slot numbers in use. */
enum {
    VNX_SLOT_ERRSTATE = 35, /* error and call state */
    VNX_SLOT_ENGINE = 39,   /* the engine's per-thread context */
    VNX_SLOT_VESKDBG = 44,  /* the base library's debug record */
    VNX_SLOT_SERVICE = 45,  /* the service context */
    VNX_SLOT_RUNTIME = 56,  /* the run-time thread context */
    VNX_SLOT_MAX = 64
};

typedef void *(*vnx_slot_ctor)(void *owner);
typedef void (*vnx_slot_dtor)(void *record);

/* The calling thread's context, created on first use and destroyed (slot
 * destructors in reverse slot order) when the thread ends; the main thread's
 * at exit().  NULL once the context has been destroyed. */
vnx_ctx *vnx_thread_ctx(void);
/* The record of SLOT in CTX, made with CTOR(CTX) on first use; DTOR is kept
 * to destroy it with the context.  NULL when SLOT is out of range, CTOR is
 * NULL, the constructor failed (the next call tries again) or the context is
 * being destroyed.  CTX must be the calling thread's context (NULL means it);
 * another thread's context gives NULL. */
void *vnx_ctx_slot(vnx_ctx *ctx, int slot, vnx_slot_ctor ctor, vnx_slot_dtor dtor);
/* The record of SLOT if it exists, without creating it. */
void *vnx_ctx_slot_peek(vnx_ctx *ctx, int slot);

/* Slot 39: the engine's per-thread state. */
typedef struct vnx_engine_state {
    char device[1024];     /* the current storage device */
    long device_offset;
    int last_error;        /* the engine's last error code (table layer) */
} vnx_engine_state;
vnx_engine_state *vnx_engine_state_get(void);

/* The per-process context: machine name, program name, process id. */
typedef struct vnx_proc_ctx {
    char machine[256];
    char program[64];
    long pid;
} vnx_proc_ctx;
const vnx_proc_ctx *vnx_process_ctx(void);

/* ---------------------------------------------------------------------
 * Regular expressions and the string hash
 * ------------------------------------------------------------------- */

typedef struct vnx_regex {
    regex_t re;
    int compiled;
} vnx_regex_t;
enum { VNX_REG_EXTENDED = 1, VNX_REG_ICASE = 2 };
/* Compiles PATTERN (POSIX basic; extended with VNX_REG_EXTENDED).  0 or the
 * regcomp error code. */
int vnx_regcomp(vnx_regex_t *regex, const char *pattern, int flags);
/* 0 when TEXT matches, non-zero otherwise. */
int vnx_regexec(const vnx_regex_t *regex, const char *text);
/* The text of error CODE into BUF. */
size_t vnx_regerror(int code, const vnx_regex_t *regex, char *buf, size_t size);
void vnx_regfree(vnx_regex_t *regex);

/* A stable hash of TEXT into 0 .. n-1 (FNV-1a, 32 bits); -1 for NULL or n < 1. */
int vnx_strhash(const char *text, int n);

/* ---------------------------------------------------------------------
 * Dynamic loading
 * ------------------------------------------------------------------- */

enum { VNX_DL_NOTFOUND = -5000, VNX_DL_FAILED = -5001 };
/* Loads the shared library PATH into *HANDLE: 0, VNX_DL_NOTFOUND when the
 * file does not exist, VNX_DL_FAILED otherwise (the reason is written to the
 * user log). */
int vnx_dlopen(const char *path, void **handle);
/* Resolves NAME into *ADDRESS: 0, VNX_DL_NOTFOUND when the symbol is
 * missing, VNX_DL_FAILED for a bad handle or name. */
int vnx_dlsym(void *handle, const char *name, void **address);
/* Unloads a library.  0 or -1. */
int vnx_dlclose(void *handle);

/* ---------------------------------------------------------------------
 * Random bytes, temporary names, paths, Base64
 * ------------------------------------------------------------------- */

/* N cryptographically random bytes from the operating system.  0 or -1. */
int vnx_random_bytes(void *buf, size_t n);
/* A unique temporary file name (at most 255 characters) under TMPDIR (else
 * /tmp); the file is created empty with mode 0600.  0 or -1. */
int vnx_temp_name(vnx_ctx *ctx, char buf[256]);
/* DIR "/" NAME into OUT (no doubled separator).  0, or -1 when it does not fit. */
int vnx_path_join(char *out, size_t size, const char *dir, const char *name);
int vnx_is_abs_path(const char *path);
/* The application directory list (APPDIR, ';'-separated), or "." when unset. */
const char *vnx_appdir(void);
/* Standard Base64 (with padding) of DATA into OUT, NUL-terminated: the text
 * length, or -1 when OUT is too small. */
long vnx_base64_encode(const void *data, size_t n, char *out, size_t size);
/* Decodes TEXT (white space ignored): the byte count, or -1 for bad input
 * or an OUT too small. */
long vnx_base64_decode(const char *text, void *out, size_t size);

#ifdef __cplusplus
} /* extern "C" */

/* Catalog messages with typed arguments:
 *     vnx_catlog(VNX_SET_DROSK, 189, from, to);
 * writes one user-log line; vnx_catmsg(form, set, number, ...) chooses the
 * destination.  Each argument is converted to a vnx_arg by its C++ type. */
namespace vnx_detail {
inline vnx_arg to_arg(const char *s) { vnx_arg a; a.kind = vnx_arg::VNX_ARG_STR; a.v.s = s; return a; }
inline vnx_arg to_arg(char *s) { return to_arg(static_cast<const char *>(s)); }
inline vnx_arg to_arg(const std::string &s) { return to_arg(s.c_str()); }
inline vnx_arg to_arg(std::nullptr_t) { return to_arg(static_cast<const char *>(nullptr)); }
inline vnx_arg to_arg(const void *p) { vnx_arg a; a.kind = vnx_arg::VNX_ARG_PTR; a.v.p = p; return a; }
template <class T>
inline typename std::enable_if<std::is_floating_point<T>::value, vnx_arg>::type
to_arg(T d)
{
    vnx_arg a;
    a.kind = vnx_arg::VNX_ARG_DBL;
    a.v.d = static_cast<double>(d);
    return a;
}
template <class T>
inline typename std::enable_if<std::is_integral<T>::value || std::is_enum<T>::value, vnx_arg>::type
to_arg(T x)
{
    vnx_arg a;
    if constexpr (std::is_enum<T>::value || std::is_signed<T>::value) {
        a.kind = vnx_arg::VNX_ARG_INT;
        a.v.i = static_cast<long long>(x);
    } else {
        a.kind = vnx_arg::VNX_ARG_UINT;
        a.v.u = static_cast<unsigned long long>(x);
    }
    return a;
}
} // namespace vnx_detail

template <class... A>
inline int vnx_catmsg(int form, int set, int number, const A &...args)
{
    vnx_arg list[sizeof...(A) + 1] = {vnx_detail::to_arg(args)...};
    return vnx_catmsg_v(form, set, number, list, static_cast<int>(sizeof...(A)));
}
template <class... A>
inline int vnx_catlog(int set, int number, const A &...args)
{
    return vnx_catmsg(VNX_FORM_ULOG, set, number, args...);
}
/* The text of (SET, NUMBER) formatted with typed arguments into BUF. */
template <class... A>
inline int vnx_cattext(char *buf, size_t size, int set, int number, const A &...args)
{
    vnx_arg list[sizeof...(A) + 1] = {vnx_detail::to_arg(args)...};
    return vnx_catalog_text_format(buf, size, set, number, list, static_cast<int>(sizeof...(A)));
}
#endif /* __cplusplus */

#endif /* VNX_ORDAL_H */
