// app_fixture.cpp - the boot fixture of app_fixture.h.
#include "app_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vnx_ordal.h"

namespace fs = std::filesystem;

namespace vesk::test {

namespace {

std::string self_dir()
{
    char buf[4096];
    // readlink writes no terminator, so one byte of buf is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    return fs::path(buf).parent_path().string();
}

// Puts a backslash before each quote or backslash of S, so a"b becomes "a\"b".
std::string quote(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string AppFixture::program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    return self_dir() + "/" + name;
}

AppFixture::AppFixture(const AppSpec &spec)
{
    // /tmp keeps the queue socket paths far below their 108-byte limit
    std::string tmpl = "/tmp/vxapp-XXXXXX";
    // mkdtemp fills in the six X of tmpl itself, so tmpl names the new directory afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    config_ = dir_ + "/app.cfg";
    std::ostringstream c;
    c << "# written by the test fixture\n";
    c << "APPDIR " << dir_ << "\n";
    c << "ADMIN_UID " << getuid() << "\n";
    c << "MACHINE * 100\n";
    c << "SCANUNIT " << spec.scan_unit << "\nBLOCKTIME " << spec.block_time << "\n";
    c << "SECURITY " << spec.security << "\n";
    if (!spec.users.empty()) {
        // Readable by its owner alone, as a file of secrets should be.
        std::ofstream(dir_ + "/tpusr") << spec.users;
        chmod((dir_ + "/tpusr").c_str(), 0600);
        c << "USERS tpusr\n";
    }
    for (auto &g : spec.groups)
        c << "GROUP " << g.first << " " << g.second << "\n";
    for (auto &s : spec.servers) {
        c << "SERVER " << s.group << " " << s.id << " " << quote(program(s.program));
        for (auto &a : s.args)
            c << " " << quote("arg=" + a);
        for (auto &e : s.env)
            c << " " << quote("env=" + e);
        // A queue of 0 is not written, because leaving the clause out is what selects the domain
        // default.
        if (s.queue > 0)
            c << " queue=" << s.queue;
        c << " wait=120\n";
    }
    for (auto &l : spec.extra)
        c << l << "\n";
    std::ofstream(config_) << c.str();
    // Set in the test's own process too, so code that runs here sees the same application as the
    // programs run() starts.
    setenv("VNXCONFIG", config_.c_str(), 1);
    setenv("APPDIR", dir_.c_str(), 1);
    setenv("VNX_ULOG_DIR", dir_.c_str(), 1);
}

AppFixture::~AppFixture()
{
    if (booted_) {
        // The process ids are read before the shut-down, while the status command can still list
        // the servers.
        std::vector<int> pids = server_pids();
        shutdown();
        // Signal 0 only asks whether the process exists. Ids of 0 or below are passed over because
        // kill would take them for process groups.
        for (int pid : pids)
            if (pid > 0 && kill(pid, 0) == 0)
                kill(pid, SIGKILL);  // a server that would not stop
    }
    // The error_code form reports a failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

RunResult AppFixture::run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                          int timeout_s) const
{
    RunResult r;
    int fds[2];
    if (pipe(fds) < 0)
        return r;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        setenv("VNXCONFIG", config_.c_str(), 1);
        setenv("APPDIR", dir_.c_str(), 1);
        setenv("VNX_ULOG_DIR", dir_.c_str(), 1);
        // These follow the three settings above, so an entry of the same name replaces them.
        // putenv keeps the pointer itself, and the strings stay in place until execv.
        for (auto &e : extra_env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<std::string> copy = argv;
        copy[0] = program(copy[0]);
        std::vector<char *> av;
        for (auto &a : copy)
            av.push_back(a.data());
        av.push_back(nullptr);
        execv(av[0], av.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent held this write end open, read would never report the end of the output.
    close(fds[1]);
    int64_t until = vnx_monotonic_ms() + (int64_t)timeout_s * 1000;
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // The time left is worked out anew each round, so the limit covers the whole run and not
        // each silence.
        int left = (int)(until - vnx_monotonic_ms());
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.out += "\n[killed: no end within the time limit]\n";
            break;
        }
        if (poll(&p, 1, left) <= 0)
            continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A program killed at the time limit gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

bool AppFixture::boot(std::string *out)
{
    // Set before the tool runs, so the destructor also cleans up after a boot that failed halfway.
    booted_ = true;
    RunResult r = run({"vnxctl", "boot"}, {}, 300);
    if (out)
        *out = r.out;
    return r.status == 0;
}

bool AppFixture::shutdown(std::string *out)
{
    RunResult r = run({"vnxctl", "shutdown"}, {}, 300);
    if (out)
        *out = r.out;
    return r.status == 0;
}

std::vector<int> AppFixture::server_pids() const
{
    std::vector<int> pids;
    RunResult r = run({"vnxctl", "status"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            break;
        std::istringstream f(line);
        std::string group, prog, state;
        int id, pid;
        // All five fields must parse: "APP 1 prog 4242 up" yields 4242, while a line whose second
        // word is no number is skipped.
        if (f >> group >> id >> prog >> pid >> state)
            pids.push_back(pid);
    }
    return pids;
}

} // namespace vesk::test
