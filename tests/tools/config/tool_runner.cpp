/*
 * tool_runner.cpp - see tool_runner.h.  The child gets its changes with
 * setenv/unsetenv after fork, so the test process's own environment stays
 * as it is.
 */
#include "tool_runner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::test {

// Starts a program in a forked child, collects its output until the output ends and then reaps it
// for the status. Both runners hand the child to exec_child, which applies the environment and
// directory there, and finish with wait_status; run_tool reads two pipes, while run_tool_tty reads
// one terminal and types answers into it. The marker below is compared by value, and its leading
// control character keeps it apart from ordinary settings.
const char *const kUnset = "\x01unset";

namespace {

// Runs in the forked child and does not return. It leaves through _exit, so the parent's buffered
// output and exit handlers, copied by fork, are not run a second time; 126 means a bad directory,
// 127 a failed execv.
[[noreturn]] void exec_child(const std::string &program, const std::vector<std::string> &args,
                             const EnvChanges &env, const std::string &cwd)
{
    for (const auto &e : env) {
        if (e.second == kUnset)
            unsetenv(e.first.c_str());
        else
            setenv(e.first.c_str(), e.second.c_str(), 1);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

int wait_status(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    // A child killed by signal 9 yields 137.
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

} // namespace

ToolResult run_tool(const std::string &program, const std::vector<std::string> &args,
                    const EnvChanges &env, const std::string &cwd)
{
    ToolResult r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        // An empty standard input gives a program that asks a question end of file at once.
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        exec_child(program, args, env, cwd);
    }
    // While the parent held a write end, read would not report end of file.
    close(out[1]);
    close(err[1]);
    // Both pipes are polled together, because a child blocked on a full pipe would not finish
    // while the other was being read.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips a negative descriptor, so a finished pipe drops out.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    r.status = wait_status(pid);
    return r;
}

ToolResult run_tool_tty(const std::string &program, const std::vector<std::string> &args,
                        const EnvChanges &env, const std::string &cwd,
                        const std::vector<std::string> &answers)
{
    ToolResult r;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return r;
    if (pid == 0)
        exec_child(program, args, env, cwd);
    size_t next = 0, asked = 0;
    for (;;) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break; // EIO once the child has closed the terminal
        }
        r.out.append(buf, static_cast<size_t>(n));
        // Counted over the whole output, so a question split between two reads is still found;
        // asked keeps one from being answered twice.
        size_t count = 0;
        for (size_t p = r.out.find("(y/n)?"); p != std::string::npos; p = r.out.find("(y/n)?", p + 1))
            count++;
        while (asked < count && next < answers.size()) {
            std::string line = answers[next++] + "\n";
            if (write(master, line.data(), line.size()) < 0)
                break;
            asked++;
        }
    }
    close(master);
    r.status = wait_status(pid);
    return r;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path)
{
    // A dangling symbolic link counts as existing.
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

} // namespace vesk::test
