/*
 * tool_runner.h - runs a program of the build as a test's subject: with
 * its own environment changes and working directory, standard output and
 * error captured, and the exit status (128 + signal when killed).
 */
#ifndef VESK_TEST_TOOL_RUNNER_H
#define VESK_TEST_TOOL_RUNNER_H

#include <map>
#include <string>
#include <vector>

namespace vesk::test {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Environment changes: a value sets the variable, kUnset removes it.
extern const char *const kUnset;
using EnvChanges = std::map<std::string, std::string>;

ToolResult run_tool(const std::string &program, const std::vector<std::string> &args,
                    const EnvChanges &env, const std::string &cwd);

// Runs PROGRAM on a pseudo-terminal (standard input and output both
// terminals); whenever the output so far ends a question with "(y/n)?",
// the next of ANSWERS is typed.  The whole terminal output in OUT.
ToolResult run_tool_tty(const std::string &program, const std::vector<std::string> &args,
                        const EnvChanges &env, const std::string &cwd,
                        const std::vector<std::string> &answers);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

} // namespace vesk::test

#endif
