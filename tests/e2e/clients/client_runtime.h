/*
 * client_runtime.h - the interpreters that run the real SOAP clients of
 * the tests, found at run time:
 *  - a python3 that imports the client's module: the machine's default
 *    python3 may be a separate installation that does not see the
 *    system's packages (python3-zeep, python3-suds), so /usr/bin/python3
 *    is tried first, then every python3 on PATH;
 *  - node with the npm package "soap", which scripts/install-deps.sh
 *    installs under /opt/vesk-node (VESK_NODE_PREFIX names another
 *    place); it is found through NODE_PATH.
 * A client that cannot be found is the test's failure, with the way to
 * install it, never a skip: the install script is part of the build.
 */
#ifndef VESK_TEST_CLIENT_RUNTIME_H
#define VESK_TEST_CLIENT_RUNTIME_H

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tool_runner.h"

namespace vesk::test {

// Every executable NAME on PATH, in order (NAME itself when it has a '/').
inline std::vector<std::string> programs_on_path(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return {name};
    std::vector<std::string> out;
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t b = 0;
    while (b <= p.size()) {
        size_t e = p.find(':', b);
        if (e == std::string::npos)
            e = p.size();
        std::string candidate = (e > b ? p.substr(b, e - b) : std::string(".")) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            out.push_back(candidate);
        b = e + 1;
    }
    return out;
}

inline std::string find_program(const std::string &name)
{
    std::vector<std::string> all = programs_on_path(name);
    return all.empty() ? std::string() : all.front();
}

// The first python3 that imports MODULE; "" when none does.
inline std::string python_with(const std::string &module)
{
    std::vector<std::string> candidates{"/usr/bin/python3"};
    for (const std::string &p : programs_on_path("python3"))
        candidates.push_back(p);
    for (const std::string &c : candidates)
        if (access(c.c_str(), X_OK) == 0 && run_tool(c, {"-c", "import " + module}, {}, "").status == 0)
            return c;
    return std::string();
}

struct NodeRuntime {
    std::string node;                       // "" when node or the package is missing
    std::string node_path;                  // the NODE_PATH that finds "soap"
};

inline NodeRuntime node_with_soap()
{
    const char *prefix = getenv("VESK_NODE_PREFIX");
    NodeRuntime rt;
    rt.node_path = std::string(prefix && *prefix ? prefix : "/opt/vesk-node") + "/node_modules";
    for (const std::string &n : programs_on_path("node"))
        if (run_tool(n, {"-e", "require('soap')"}, {{"NODE_PATH", rt.node_path}}, "").status == 0) {
            rt.node = n;
            break;
        }
    return rt;
}

} // namespace vesk::test

#endif
