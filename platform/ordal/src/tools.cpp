/*
 * tools.cpp - what the platform offers its console tools: start-up calls,
 * the version line, signals, the pager, the guided-mode check, password
 * reading, the machine name, the domain configuration header and user ids.
 *
 * Called by the administration shell and the configuration tools, all
 * single-threaded programs.  The pager's saved descriptor and pipe are kept
 * under g_pager_mutex; the guided-mode check is an atomic function pointer.
 */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "ordal_internal.h"

#ifndef VNX_ORDAL_VERSION
#define VNX_ORDAL_VERSION "0.0.0"
#endif

namespace {

std::mutex g_pager_mutex;
// Non-null exactly while standard output is redirected to the pager; g_saved_stdout then holds the
// descriptor to put back.
FILE *g_pager_pipe = nullptr;
int g_saved_stdout = -1;

int default_wizard_check()
{
    return isatty(STDIN_FILENO) ? 1 : 0;
}

// Never holds null: it starts with the default and the setter replaces null by it, so
// vnx_wizard_check can call it untested.
std::atomic<int (*)(void)> g_wizard_check{default_wizard_check};

const char *node_name()
{
    static std::once_flag once;
    static char name[256] = "localhost";
    // Filled once and then left unchanged, so the returned pointer stays valid without a lock. If
    // uname fails or gives an empty name, "localhost" remains.
    std::call_once(once, [] {
        struct utsname u;
        if (uname(&u) == 0 && u.nodename[0])
            snprintf(name, sizeof name, "%s", u.nodename);
    });
    return name;
}

// Reads one line from FD without echo when FD is a terminal.  False on a
// read error before anything arrived.
bool read_secret_line(int fd, char *buf, size_t size)
{
    struct termios old_t;
    // Fails when fd is not a terminal; the line is then read plainly and there are no settings to
    // restore.
    bool restore = tcgetattr(fd, &old_t) == 0;
    if (restore) {
        struct termios t = old_t;
        // Only the echo goes off; the terminal's line editing is left as it was. TCSAFLUSH also
        // discards input typed before the switch.
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &t);
    }
    size_t n = 0;
    bool ok = true;
    for (;;) {
        char c;
        // Reading a single byte at a time leaves whatever follows the line end unread in the
        // descriptor.
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            // Bytes that arrived before the error still count as a line. End of file is no error:
            // with nothing read, it yields an empty string and true.
            ok = n > 0;
            break;
        }
        if (r == 0 || c == '\n')
            break;
        // Keeps one byte for the terminator: a size of 256 stores at most 255 characters.
        if (n + 1 < size)
            buf[n++] = c; // the rest of an overlong line is read and dropped
    }
    buf[n] = '\0';
    if (n > 0 && buf[n - 1] == '\r')
        buf[--n] = '\0';
    if (restore) {
        tcsetattr(fd, TCSAFLUSH, &old_t);
        // The user's Enter was not echoed, so the cursor is moved to a new line here.
        if (write(fd, "\n", 1) < 0) {
        }
    }
    return ok;
}

} // namespace

extern "C" {

void vnx_tool_start(vnx_ctx *ctx)
{
    (void)ctx;
}

int vnx_tool_prog_init(vnx_ctx *ctx, int argc, char **argv)
{
    (void)ctx;
    if (argc > 0 && argv && argv[0])
        vnx_program_name(vnx_basename(argv[0]));
    return 0;
}

int vnx_engine_prepare(vnx_ctx *ctx, void *program_area)
{
    (void)ctx;
    (void)program_area;
    return 0;
}

void vnx_print_version(void)
{
    printf("Varnex platform stand-in (engine library ordal), release %s, %d-bit\n", VNX_ORDAL_VERSION,
           static_cast<int>(sizeof(void *) * 8));
    fflush(stdout);
}

// Gives signal() semantics through sigaction: the handler stays installed after it runs, and the
// previous one is returned, or SIG_ERR on failure.
vnx_sighandler_t vnx_signal(int signum, vnx_sighandler_t handler)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    if (sigaction(signum, &sa, &old) != 0)
        return SIG_ERR;
    return old.sa_handler;
}

int vnx_pager_start(void)
{
    std::lock_guard<std::mutex> g(g_pager_mutex);
    // Starting again while a pager runs changes nothing and reports success; starts are not
    // counted, so a single vnx_pager_end closes it.
    if (g_pager_pipe)
        return 1;
    if (!isatty(STDOUT_FILENO))
        return 0;
    std::string pager = ordal::env_string("PAGER");
    if (pager.empty())
        pager = "more";
    // Text buffered so far belongs on the terminal and must leave before descriptor 1 is switched.
    fflush(stdout);
    // The operator's own pager command, run by the shell as every Unix tool
    // that honours PAGER does.
    FILE *p = popen(pager.c_str(), "w");
    if (!p)
        return 0;
    // Close-on-exec keeps programs started later from inheriting this copy of the terminal
    // descriptor.
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || dup2(fileno(p), STDOUT_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        pclose(p);
        return 0;
    }
    g_pager_pipe = p;
    g_saved_stdout = saved;
    return 1;
}

void vnx_pager_end(void)
{
    std::lock_guard<std::mutex> g(g_pager_mutex);
    if (!g_pager_pipe)
        return;
    // The order matters. The flush must come while descriptor 1 is still the pipe, or the last
    // text would miss the pager. The dup2 then drops that copy of the pipe's write end; if it
    // stayed open, the pager would see no end of input and pclose could wait forever.
    fflush(stdout);
    dup2(g_saved_stdout, STDOUT_FILENO);
    close(g_saved_stdout);
    g_saved_stdout = -1;
    pclose(g_pager_pipe); // waits until the operator leaves the pager
    g_pager_pipe = nullptr;
}

// Takes a wait status as system() or pclose() returns it, not a plain exit code. Being killed by a
// signal counts as failure, as does -1; on Linux an exit code of 3 arrives as 768 and gives 1.
int vnx_shell_status_failed(int status)
{
    if (status == -1)
        return 1;
    if (!WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status) != 0;
}

int vnx_wizard_check(void)
{
    return g_wizard_check.load()();
}

void vnx_set_wizard_check(int (*check)(void))
{
    g_wizard_check.store(check ? check : default_wizard_check);
}

const char *vnx_get_password(const char *prompt, const char *envname)
{
    // One buffer per thread: the next call in the same thread overwrites the earlier result.
    static thread_local char buf[256];
    if (envname && *envname) {
        std::string v = ordal::env_string(envname);
        // An unset or empty variable falls through to the prompt.
        if (!v.empty()) {
            ordal::copy_cut(buf, sizeof buf, v);
            return buf;
        }
    }
    // Opening the controlling terminal directly lets the prompt work while standard input or
    // output is redirected. Without one, the result is null.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    if (prompt && *prompt && write(fd, prompt, strlen(prompt)) < 0) {
        close(fd);
        return nullptr;
    }
    bool ok = read_secret_line(fd, buf, sizeof buf);
    close(fd);
    return ok ? buf : nullptr;
}

const char *vnx_machine_name(void)
{
    const char *v = vnx_getenv("VNX_MACHINE");
    return v && *v ? v : node_name();
}

int vnx_config_read_header(vnx_config_header *hdr)
{
    if (!hdr)
        return -1;
    // Defaults go in before anything can fail, so even after -1 the caller sees no administrator
    // (-1) and an empty master name. A file without these keys returns 0 with the same defaults.
    hdr->admin_uid = -1;
    hdr->master[0] = '\0';
    std::string path = ordal::env_string("VNXCONFIG");
    if (path.empty())
        return -1;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char key[64], value[256];
        // The widths leave room for each terminator. Lines with fewer than two words are skipped,
        // further words are ignored, and a repeated key takes its last valid value.
        if (line[0] == '#' || sscanf(line, "%63s %255s", key, value) != 2)
            continue;
        if (strcmp(key, "ADMIN_UID") == 0) {
            char *end = nullptr;
            long uid = strtol(value, &end, 10);
            // The whole word must be a non-negative number: "100" is taken, while "100x" leaves
            // the field unchanged.
            if (end != value && *end == '\0' && uid >= 0)
                hdr->admin_uid = uid;
        } else if (strcmp(key, "MASTER") == 0) {
            snprintf(hdr->master, sizeof hdr->master, "%s", value);
        }
    }
    fclose(f);
    return 0;
}

int vnx_is_master(const vnx_config_header *hdr, const char *machine)
{
    // An unset master name matches no machine, not even an empty one.
    if (!hdr || !machine || !hdr->master[0])
        return 0;
    return strcasecmp(hdr->master, machine) == 0;
}

long vnx_getuid(void)
{
    return static_cast<long>(getuid());
}

int vnx_is_app_admin(long uid)
{
    vnx_config_header hdr;
    // A configured administrator id is the sole answer, so root does not qualify unless it is that
    // id. Without one, just uid 0 qualifies, and only while the process itself runs with effective
    // uid 0.
    if (vnx_config_read_header(&hdr) == 0 && hdr.admin_uid >= 0)
        return uid == hdr.admin_uid;
    return geteuid() == 0 && uid == static_cast<long>(geteuid());
}

const char *vnx_user_entry_by_uid(long uid)
{
    static thread_local char name[256];
    if (uid < 0)
        return nullptr;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // An unknown uid is reported by a zero return with a null res, so both are tested. The entry's
    // strings lie in the local buf, hence the copy into the per-thread name.
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_name)
        return nullptr;
    snprintf(name, sizeof name, "%s", res->pw_name);
    return name;
}

} // extern "C"
