/*
 * vnxctl - boots, stops and shows the application described by VNXCONFIG.
 *
 *   vnxctl boot       starts every server in the order of the description
 *                     and waits for each to finish its init routine
 *   vnxctl shutdown   stops the servers in reverse order through the
 *                     platform and removes the board and the queues
 *   vnxctl status     lists the servers and the services
 *   vnxctl hashpw     reads a password line from standard input and prints
 *                     its hash for the description or the user file
 *
 * Exit status 0 on success, 1 on failure, 2 for a usage error.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vnx_appdesc.h"
#include "vnx_board.h"
#include "vnx_bus.h"
#include "vnx_sec.h"

namespace {

// Runs one command per process: main reads the description named by the environment and hands it
// to boot, shutdown_app or status, while hashpw works without it. The bulletin board is the state
// these three share, and each attaches to it before reading any entry. Booting forks a child per
// described server and polls the board until that child's own entry turns ready, so a later server
// starts only after the earlier ones. Stopping takes a snapshot of the board, works out an order
// and lets stop_one escalate from a request to signals.
const char *state_name(int s)
{
    switch (s) {
    case VNX_SRV_BOOTING: return "BOOTING";
    case VNX_SRV_READY: return "READY";
    case VNX_SRV_STOPPING: return "STOPPING";
    case VNX_SRV_DEAD: return "DEAD";
    case VNX_SRV_FAILED: return "FAILED";
    // Any value without a case above prints as FREE too, not just that of an unused slot.
    default: return "FREE";
    }
}

// Group and server ids keep the logs of several instances of one program apart: program srv as
// server 3 of group 10 logs to srv.10.3.log in the application directory.
std::string log_path(const vnx_appdesc *d, const vnx_server_desc &s)
{
    return std::string(d->appdir) + "/" + vnx_basename(s.program) + "." + std::to_string(s.grpid) + "." +
           std::to_string(s.srvid) + ".log";
}

// The last lines of the file PATH.
std::string tail(const std::string &path, int lines)
{
    std::ifstream f(path);
    std::vector<std::string> all;
    std::string l;
    while (std::getline(f, l))
        all.push_back(l);
    std::string out;
    // With 50 lines read and 20 wanted the loop starts at index 30. The size test comes before the
    // subtraction because size_t would wrap round for a shorter file. A file that cannot be opened
    // gives an empty string.
    for (size_t i = all.size() > (size_t)lines ? all.size() - (size_t)lines : 0; i < all.size(); i++)
        out += "    " + all[i] + "\n";
    return out;
}

// The board entry of (GRPID, SRVID), when there is one.
bool find_server(int grpid, int srvid, vnx_srv_entry *out)
{
    int max = vnx_bb_server_max();
    // OUT is the scratch entry of the scan, so after a false result it may hold some other
    // server's data.
    for (int i = 0; i < max; i++)
        if (vnx_bb_server(i, out) == 0 && out->grpid == grpid && out->srvid == srvid)
            return true;
    return false;
}

// Runs in the forked child and never returns: it either becomes the server or exits with 127,
// which boot_one sees through waitpid.
[[noreturn]] void exec_server(const vnx_appdesc *d, const vnx_server_desc &s, const std::string &config,
                              const std::string &logfile)
{
    // A session of its own detaches the server from the terminal, so an interrupt typed there or a
    // hangup does not reach it.
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int out = open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (in >= 0)
        dup2(in, 0);
    if (out >= 0) {
        // From here on error messages land in the server's log, which is where boot_one takes the
        // lines it shows when a start fails.
        dup2(out, 1);
        dup2(out, 2);
    }
    setenv("VNXCONFIG", config.c_str(), 1);
    setenv("APPDIR", d->appdir, 1);
    // Applied after the two settings above, so a server's own entries can override them. putenv
    // keeps the pointer instead of copying, and the strings stay in place until the exec.
    for (int i = 0; i < s.envc; i++)
        putenv(s.envv[i]);
    if (chdir(d->appdir) < 0) {
        fprintf(stderr, "cannot enter %s: %s\n", d->appdir, strerror(errno));
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
        // parent, which could otherwise print pending output twice.
        _exit(127);
    }
    // These strings must outlive the execvp call, as argv points into them. Server 3 of group 10
    // gets the arguments -g 10 -s 3 -- followed by its described ones.
    std::string g = std::to_string(s.grpid), id = std::to_string(s.srvid);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(s.program));
    argv.push_back(const_cast<char *>("-g"));
    argv.push_back(g.data());
    argv.push_back(const_cast<char *>("-s"));
    argv.push_back(id.data());
    argv.push_back(const_cast<char *>("--"));
    for (int i = 0; i < s.argc; i++)
        argv.push_back(s.argv[i]);
    argv.push_back(nullptr);
    // The directory has already changed, so a relative program path with a slash is resolved from
    // the application directory; a bare name is searched in PATH.
    execvp(s.program, argv.data());
    fprintf(stderr, "cannot start %s: %s\n", s.program, strerror(errno));
    _exit(127);
}

// Starts one server and waits until its init routine has finished.
bool boot_one(const vnx_appdesc *d, const vnx_server_desc &s, const std::string &config)
{
    vnx_srv_entry e;
    // A live server that is still booting counts as running too, and the result is success, so
    // boot can be repeated after a partial start. The start time is checked with the pid because
    // the system reuses pids.
    if (find_server(s.grpid, s.srvid, &e) && (e.state == VNX_SRV_READY || e.state == VNX_SRV_BOOTING) &&
        vnx_process_alive(e.pid, e.starttime)) {
        printf("server %d of group %s (%s) is already running as process %d\n", s.srvid, vnx_group_name(s.grpid),
               vnx_basename(s.program), e.pid);
        return true;
    }
    std::string logfile = log_path(d, s);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "vnxctl: cannot start %s: %s\n", s.program, strerror(errno));
        return false;
    }
    if (pid == 0)
        exec_server(d, s, config, logfile);
    int64_t until = vnx_monotonic_ms() + (int64_t)s.init_wait * 1000;
    for (;;) {
        int status;
        // An exit before the ready state is a failure whatever the status, even 0. WNOHANG keeps
        // the loop polling while the child lives.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "vnxctl: server %d of group %s (%s) failed to start (%s %d); its log %s:\n%s", s.srvid,
                    vnx_group_name(s.grpid), s.program, WIFEXITED(status) ? "exit status" : "signal",
                    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), logfile.c_str(),
                    tail(logfile, 20).c_str());
            return false;
        }
        // The pid must match because the board may still hold an entry of an earlier process with
        // the same group and server id.
        if (find_server(s.grpid, s.srvid, &e) && e.pid == pid) {
            if (e.state == VNX_SRV_READY) {
                printf("server %d of group %s (%s) started as process %d\n", s.srvid, vnx_group_name(s.grpid),
                       vnx_basename(s.program), pid);
                return true;
            }
        }
        if (vnx_monotonic_ms() > until) {
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child and ensures it has ended before its log is
            // read.
            waitpid(pid, nullptr, 0);
            fprintf(stderr, "vnxctl: server %d of group %s (%s) did not finish its init within %d s; its log %s:\n%s",
                    s.srvid, vnx_group_name(s.grpid), s.program, s.init_wait, logfile.c_str(), tail(logfile, 20).c_str());
            return false;
        }
        vnx_sleep_ms(10);
    }
}

int boot(const vnx_appdesc *d)
{
    char real[PATH_MAX];
    // The servers get this absolute path as VNXCONFIG; a relative one would no longer resolve
    // after exec_server changes directory.
    if (!realpath(d->path, real)) {
        fprintf(stderr, "vnxctl: %s: %s\n", d->path, strerror(errno));
        return 1;
    }
    struct stat st;
    if (stat(d->appdir, &st) < 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vnxctl: the application directory %s does not exist\n", d->appdir);
        return 1;
    }
    if (vnx_bb_attach(1) < 0) {
        fprintf(stderr, "vnxctl: cannot create the bulletin board in %s (error %d)\n", d->rundir, vnx_tperrno);
        return 1;
    }
    // The first failure ends the boot, but servers already started keep running.
    for (int i = 0; i < d->nservers; i++)
        if (!boot_one(d, d->servers[i], real))
            return 1;
    printf("%d servers started\n", d->nservers);
    return 0;
}

// Stops the server in board slot INDEX; true when it is gone.
bool stop_one(int index, int wait_s)
{
    vnx_srv_entry e;
    if (vnx_bb_server(index, &e) < 0)
        return true;
    if (e.state == VNX_SRV_DEAD || e.state == VNX_SRV_FAILED || !vnx_process_alive(e.pid, e.starttime))
        return true;
    // The request through the platform comes first; SIGTERM is the fallback when it cannot be
    // sent.
    if (vnx_admin_send(index, VNX_ADMIN_SHUTDOWN) < 0)
        kill(e.pid, SIGTERM);
    int64_t until = vnx_monotonic_ms() + (int64_t)wait_s * 1000;
    bool termed = false;
    while (vnx_process_alive(e.pid, e.starttime)) {
        // The first deadline sends SIGTERM and grants 5 more seconds, the second sends SIGKILL.
        // With a wait of 30 a server that reacts to neither is killed after about 35 seconds.
        if (vnx_monotonic_ms() > until) {
            if (termed) {
                fprintf(stderr, "vnxctl: server %d of group %d (process %d) does not stop; killed\n", e.srvid, e.grpid,
                        e.pid);
                kill(e.pid, SIGKILL);
                vnx_sleep_ms(100);
                break;
            }
            kill(e.pid, SIGTERM);
            termed = true;
            until = vnx_monotonic_ms() + 5000;
        }
        vnx_sleep_ms(10);
    }
    printf("server %d of group %s (%s) stopped\n", e.srvid, vnx_group_name(e.grpid), e.program);
    return true;
}

int shutdown_app(const vnx_appdesc *d)
{
    if (vnx_bb_attach(0) < 0) {
        vnx_bb_remove_if_unused();
        printf("the application is not running\n");
        return 0;
    }
    // servers started by hand first, then the described ones in reverse
    std::vector<int> order;
    int max = vnx_bb_server_max();
    std::vector<vnx_srv_entry> all;
    // Runs parallel to all: slots[k] is the board index of all[k], needed because unreadable slots
    // are skipped.
    std::vector<int> slots;
    for (int i = 0; i < max; i++) {
        vnx_srv_entry e;
        if (vnx_bb_server(i, &e) == 0) {
            all.push_back(e);
            slots.push_back(i);
        }
    }
    for (size_t k = 0; k < all.size(); k++)
        if (!vnx_appdesc_server(d, all[k].grpid, all[k].srvid))
            order.push_back(slots[k]);
    // With A, B and C described and X started by hand, the order becomes X, C, B, A.
    for (int i = d->nservers - 1; i >= 0; i--)
        for (size_t k = 0; k < all.size(); k++)
            if (all[k].grpid == d->servers[i].grpid && all[k].srvid == d->servers[i].srvid)
                order.push_back(slots[k]);
    for (int idx : order) {
        vnx_srv_entry e;
        // Applies to servers the description does not know; the others get their init wait as the
        // time to stop.
        int wait = 30;
        if (vnx_bb_server(idx, &e) == 0)
            if (const vnx_server_desc *sd = vnx_appdesc_server(d, e.grpid, e.srvid))
                wait = sd->init_wait;
        stop_one(idx, wait);
    }
    // Lets go of this process's own attachment before asking whether the board is unused.
    vnx_bb_detach();
    int rc = vnx_bb_remove_if_unused();
    if (rc == 0)
        printf("clients are still attached: the board stays\n");
    printf("shutdown complete\n");
    return 0;
}

int status(const vnx_appdesc *d)
{
    (void)d;
    if (vnx_bb_attach(0) < 0) {
        printf("the application is not running\n");
        return 1;
    }
    vnx_bb_sweep();
    int max = vnx_bb_server_max();
    printf("%-10s %6s %-16s %8s %-9s %7s %9s\n", "GROUP", "ID", "PROGRAM", "PID", "STATE", "QUEUED", "REQUESTS");
    for (int i = 0; i < max; i++) {
        vnx_srv_entry e;
        if (vnx_bb_server(i, &e) < 0)
            continue;
        printf("%-10s %6d %-16s %8d %-9s %7d %9u\n", vnx_group_name(e.grpid), e.srvid, e.program, e.pid,
               state_name(e.state), e.queued, e.requests);
    }
    int n = vnx_bb_services("", nullptr, 0);
    // The first call only counts, and a negative count becomes an empty vector. The services may
    // change before the second call, so the loop below is bounded by both the new count and the
    // vector's size.
    std::vector<vnx_svc_entry> svcs((size_t)std::max(n, 0));
    n = vnx_bb_services("", svcs.data(), (int)svcs.size());
    printf("\n%-32s %-10s %6s %-9s %9s\n", "SERVICE", "GROUP", "ID", "STATE", "REQUESTS");
    for (int i = 0; i < n && i < (int)svcs.size(); i++) {
        const vnx_svc_entry &s = svcs[(size_t)i];
        // Suspension is tested first, so a service that is both started and suspended shows as
        // SUSPENDED.
        const char *st = (s.flags & VNX_SVC_SUSPENDED) ? "SUSPENDED" : (s.status & VNX_SVC_STARTED) ? "STARTED" : "STOPPED";
        printf("%-32s %-10s %6d %-9s %9u\n", s.name, vnx_group_name(s.grpid), s.srvid, st, s.requests);
    }
    return 0;
}

int hashpw()
{
    std::string pw;
    // Fails only when there is nothing to read; an empty line passes as an empty password, and a
    // last line without a newline is accepted.
    if (!std::getline(std::cin, pw)) {
        fprintf(stderr, "vnxctl: no password on standard input\n");
        return 1;
    }
    // Input with CRLF line ends leaves a carriage return that would otherwise become part of the
    // hashed password.
    if (!pw.empty() && pw.back() == '\r')
        pw.pop_back();
    char out[256];
    if (vnx_password_hash(pw.c_str(), (long)pw.size(), 0, out, sizeof out) < 0) {
        fprintf(stderr, "vnxctl: cannot hash the password\n");
        return 1;
    }
    printf("%s\n", out);
    return 0;
}

void usage(FILE *to)
{
    fprintf(to, "usage: vnxctl boot | shutdown | status | hashpw\n"
                "  (the application is the one named by VNXCONFIG)\n");
}

void help()
{
    usage(stdout);
    printf("  boot       start every server of the application in the order of its\n"
           "             description, each after the one before has finished its init\n"
           "  shutdown   stop the servers in reverse order and remove the board and\n"
           "             the queues\n"
           "  status     list the servers and the services\n"
           "  hashpw     read a password line from standard input and print its hash\n"
           "  -h, --help print this help\n"
           "Exit status 0 on success, 1 on failure, 2 for a usage error.\n");
}

} // namespace

int main(int argc, char **argv)
{
    vnx_program_name("vnxctl");
    if (vnx_help_asked(argc, argv, "")) {
        help();
        return 0;
    }
    if (argc != 2) {
        usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    // Handled before the description is loaded, so a hash can be made while the description is
    // still being written.
    if (cmd == "hashpw")
        return hashpw();
    // Checked before loading so that an unknown command gives the usage status 2 even when the
    // description cannot be read.
    if (cmd != "boot" && cmd != "shutdown" && cmd != "status") {
        usage(stderr);
        return 2;
    }
    const vnx_appdesc *d = vnx_appdesc_get();
    if (!d) {
        fprintf(stderr, "vnxctl: %s\n", vnx_appdesc_error());
        return 1;
    }
    if (cmd == "boot")
        return boot(d);
    if (cmd == "shutdown")
        return shutdown_app(d);
    return status(d);
}
