/*
 * gsoap_client.h - gSOAP clients of WSDL downloads, generated the way a
 * user of the gateway generates one: wsdl2h and soapcpp2 (Debian's gsoap)
 * on the downloaded document, compiled with the flags of pkg-config
 * gsoap++ together with gsoap_toupper.cpp, the program that calls TOUPPER.
 * Each client is made in a temporary directory; the finished program is
 * kept in the build tree (GSOAP_CLIENT_CACHE) under a key of the document
 * (its port number left out), the program's source and the gSOAP version,
 * so that a later run of the same view reuses it.  The compilers of the
 * clients that are not kept yet run at the same time.
 */
#ifndef VESK_TEST_GSOAP_CLIENT_H
#define VESK_TEST_GSOAP_CLIENT_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "client_runtime.h"
#include "tool_runner.h"
#include "ulog_reader.h"

namespace vesk::test {

// One client to make: the WSDL text, how many bindings in it have a
// TOUPPER (wsdl2h names them TOUPPER, TOUPPER_, ...) and the gateway's
// port in its addresses, which the cache key leaves out.
struct GsoapRequest {
    std::string wsdl;
    int touppers = 1;
    int port = 0;
};

struct GsoapClient {
    std::string program;    // "" when it could not be made
    std::string problem;    // why not
};

namespace gsoap_detail {

inline std::string key_of(const std::string &text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[17];
    snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

inline std::string shell_word(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    size_t b = s.find_first_not_of(" \t\n");
    while (b != std::string::npos) {
        size_t e = s.find_first_of(" \t\n", b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        b = e == std::string::npos ? e : s.find_first_not_of(" \t\n", e);
    }
    return out;
}

// The files of DIR whose names begin with PREFIX and end with SUFFIX, sorted.
inline std::vector<std::string> files_like(const std::string &dir, const std::string &prefix, const std::string &suffix)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.size() >= prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace gsoap_detail

// The clients of REQUESTS, in order.
inline std::vector<GsoapClient> gsoap_clients(const std::vector<GsoapRequest> &requests)
{
    using namespace gsoap_detail;
    namespace fs = std::filesystem;
    std::vector<GsoapClient> out(requests.size());
    const std::string driver = std::string(CLIENTS_DIR) + "/gsoap_toupper.cpp";
    std::string wsdl2h = find_program("wsdl2h"), soapcpp2 = find_program("soapcpp2");
    std::string cxx = find_program("c++");
    if (cxx.empty())
        cxx = find_program("g++");
    std::string pkg = find_program("pkg-config");
    ToolResult version = run_tool(pkg.empty() ? "/bin/false" : pkg, {"--modversion", "gsoap++"}, {}, "");
    ToolResult cflags = run_tool(pkg.empty() ? "/bin/false" : pkg, {"--cflags", "gsoap++"}, {}, "");
    ToolResult libs = run_tool(pkg.empty() ? "/bin/false" : pkg, {"--libs", "gsoap++"}, {}, "");
    if (wsdl2h.empty() || soapcpp2.empty() || cxx.empty() || version.status != 0 || cflags.status != 0 ||
        libs.status != 0) {
        for (GsoapClient &c : out)
            c.problem = "wsdl2h, soapcpp2, a C++ compiler or pkg-config gsoap++ is missing: install the Debian "
                        "packages gsoap and libgsoap-dev (scripts/install-deps.sh)";
        return out;
    }
    const std::string cache = GSOAP_CLIENT_CACHE;
    std::error_code made;
    fs::create_directories(cache, made);
    if (made) {
        for (GsoapClient &c : out)
            c.problem = "the clients cannot be kept in " + cache + ": " + made.message();
        return out;
    }

    // Generates what is not kept yet; the compilers run together below.
    TempDir work;
    std::string script;
    std::vector<std::string> dirs(requests.size()), keys(requests.size());
    for (size_t i = 0; i < requests.size(); i++) {
        std::string normalised = requests[i].wsdl;
        const std::string mark = "127.0.0.1:" + std::to_string(requests[i].port);
        for (size_t at = normalised.find(mark); at != std::string::npos; at = normalised.find(mark, at))
            normalised.replace(at, mark.size(), "127.0.0.1:0");
        keys[i] = key_of(normalised + "\n" + read_file(driver) + "\n" + version.out + cflags.out + libs.out +
                         std::to_string(requests[i].touppers));
        std::string kept = cache + "/" + keys[i];
        if (file_exists(kept)) {
            out[i].program = kept;
            continue;
        }
        std::string dir = work.path() + "/" + std::to_string(i);
        dirs[i] = dir;
        work.write(std::to_string(i) + "/view.wsdl", requests[i].wsdl);
        std::vector<std::string> args{"-o", "view.h"};
        if (file_exists("/usr/share/gsoap/WS/typemap.dat"))
            args.insert(args.end(), {"-t", "/usr/share/gsoap/WS/typemap.dat"});
        args.push_back("view.wsdl");
        ToolResult r = run_tool(wsdl2h, args, {}, dir);
        if (r.status != 0) {
            out[i].problem = "wsdl2h failed:\n" + r.out + r.err;
            continue;
        }
        // -j: proxy classes; -C: client side; -L: no library files; -x: no
        // sample messages; -w: no WSDL or schemas written back.
        r = run_tool(soapcpp2, {"-j", "-C", "-L", "-x", "-w", "-c++11", "-I/usr/share/gsoap/import", "view.h"}, {},
                     dir);
        if (r.status != 0) {
            out[i].problem = "soapcpp2 failed:\n" + r.out + r.err;
            continue;
        }
        std::vector<std::string> proxies = files_like(dir, "soap", "Proxy.h");
        std::vector<std::string> maps = files_like(dir, "", ".nsmap");
        if (proxies.size() != 1 || maps.empty()) {
            out[i].problem = "soapcpp2 made " + std::to_string(proxies.size()) + " proxy classes and " +
                             std::to_string(maps.size()) + " namespace tables; the caller handles one of each";
            continue;
        }
        std::string cls = proxies[0].substr(4, proxies[0].size() - 4 - 2);
        std::string ops;
        for (int n = 0; n < requests[i].touppers; n++)
            ops += " OP(" + std::to_string(n) + ", TOUPPER" + std::string(static_cast<size_t>(n), '_') + ")";
        work.write(std::to_string(i) + "/client_config.h", "#include \"" + proxies[0] + "\"\n#include \"" + maps[0] +
                                                               "\"\n#define PROXY_CLASS " + cls +
                                                               "\n#define OPERATIONS" + ops + "\n");
        std::string cmd = shell_word(cxx) + " -std=c++17 -w";
        for (const std::string &f : words(cflags.out))
            cmd += " " + shell_word(f);
        cmd += " -I. " + shell_word(driver) + " soapC.cpp " + shell_word("soap" + cls + ".cpp");
        for (const std::string &f : words(libs.out))
            cmd += " " + shell_word(f);
        cmd += " -o client";
        script += "(cd " + shell_word(dir) + " && " + cmd + " >compile.log 2>&1; echo $? >compile.status) &\n";
    }
    if (!script.empty())
        run_tool("/bin/sh", {"-c", script + "wait\n"}, {}, work.path());
    for (size_t i = 0; i < requests.size(); i++) {
        if (dirs[i].empty() || !out[i].problem.empty())
            continue;
        if (read_file(dirs[i] + "/compile.status") != "0\n") {
            out[i].problem = "the generated client does not compile:\n" + read_file(dirs[i] + "/compile.log");
            continue;
        }
        // Kept under its key by a rename, so that a run beside this one
        // never finds half a program.
        std::string kept = cache + "/" + keys[i];
        std::string part = kept + ".part" + std::to_string(getpid());
        std::error_code ec;
        fs::copy_file(dirs[i] + "/client", part, fs::copy_options::overwrite_existing, ec);
        if (!ec)
            fs::rename(part, kept, ec);
        if (ec) {
            out[i].problem = "the client cannot be kept in " + cache + ": " + ec.message();
            continue;
        }
        out[i].program = kept;
    }
    return out;
}

} // namespace vesk::test

#endif
