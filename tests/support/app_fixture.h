/*
 * app_fixture.h - boots a platform application for a test: writes its
 * description into a private directory (short enough for the queue
 * sockets), points VNXCONFIG at it, runs the boot tool, polls until every
 * server is ready, and always shuts the application down again (killing
 * what is left, so that a failing test leaves no process behind).
 *
 * Programs are found beside the test program (the build puts every
 * program into one directory).
 */
#ifndef VESK_TEST_APP_FIXTURE_H
#define VESK_TEST_APP_FIXTURE_H

#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

struct AppServerSpec {
    std::string group = "APP";
    int id = 1;
    std::string program;              // a name beside the test program, or a path
    std::vector<std::string> args;
    std::vector<std::string> env;     // "NAME=VALUE"
    int queue = 0;                    // 0: the domain default
};

struct AppSpec {
    int security = 0;
    int scan_unit = 1;
    int block_time = 30;
    std::vector<std::pair<std::string, int>> groups{{"APP", 1}};
    std::vector<AppServerSpec> servers;
    std::vector<std::string> extra;   // further description lines
    std::string users;                // content of the user file "tpusr" (USERS) when not empty
};

// Output and exit status of a program run to its end.
struct RunResult {
    int status = -1;                  // exit status, or 128 + signal
    std::string out;                  // standard output and standard error
};

class AppFixture {
public:
    explicit AppFixture(const AppSpec &spec);
    ~AppFixture();
    AppFixture(const AppFixture &) = delete;
    AppFixture &operator=(const AppFixture &) = delete;

    // Runs the boot tool; true when every server came up.
    bool boot(std::string *out = nullptr);
    // Runs the shut-down command; true when it succeeded.
    bool shutdown(std::string *out = nullptr);

    const std::string &dir() const { return dir_; }
    const std::string &config() const { return config_; }
    // The path of a program built beside the test program.
    static std::string program(const std::string &name);
    // Runs ARGV (argv[0] a program name or path) with the application's
    // environment and EXTRA_ENV; waits at most TIMEOUT_S seconds.
    RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {},
                  int timeout_s = 120) const;
    // The process ids of the servers on the board (read through vnxctl status).
    std::vector<int> server_pids() const;

private:
    std::string dir_;
    std::string config_;
    bool booted_ = false;
};

} // namespace vesk::test

#endif
