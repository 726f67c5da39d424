/*
 * demo_gateway.h - the demo configuration for gateway tests: the demo's
 * deployment and definition files copied into a private directory with a
 * free loopback port (and, when asked, another instance id), loaded with
 * gorsen into a binary configuration, and VESKCONFIG pointed at it.
 */
#ifndef VESK_TEST_DEMO_GATEWAY_H
#define VESK_TEST_DEMO_GATEWAY_H

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "loopback.h"
#include "ulog_reader.h"

namespace vesk::test {

// Writes all of BYTES to S: false when the peer stopped taking them.
inline bool send_all_bytes(int s, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

inline std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

// Every user-log line written in DIR (the application directory).
inline std::vector<std::string> app_log_lines(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("ULOG.", 0) == 0)
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto &f : files) {
        std::ifstream in(f);
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
    }
    return out;
}

// The numbers of the gateway's catalog messages in DIR's log, in order.
inline std::vector<int> drosk_messages(const std::string &dir)
{
    std::vector<int> out;
    for (const std::string &l : app_log_lines(dir)) {
        size_t p = l.find("DROSK_CAT:");
        if (p != std::string::npos)
            out.push_back(std::atoi(l.c_str() + p + 10));
    }
    return out;
}

inline int count_of(const std::vector<int> &numbers, int n)
{
    return (int)std::count(numbers.begin(), numbers.end(), n);
}

inline std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the loader on DEPLOYMENT; its log lines go to LOGDIR.  Its exit
// status.
inline int run_loader(const std::string &deployment, const std::string &logdir)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VNX_ULOG_DIR", logdir.c_str(), 1);
        std::string prog = AppFixture::program("gorsen");
        execl(prog.c_str(), prog.c_str(), "-y", deployment.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class DemoConfig {
public:
    // One text replacement in a file of the configuration.
    struct Edit {
        std::string file, from, to;
    };
    // INSTANCE replaces the demo's instance id "demo" when not empty;
    // INSTANCE_XML goes into the instance before its properties.  The
    // test's VESKCONFIG points at the new configuration afterwards (the
    // servers a fixture boots take it from there).
    // SYSTEM_XML goes into the deployment's System element; FILES (name,
    // text) are written beside the demo's, each .wsdf among them imported.
    // EDITS are made last, in order (an edit without FROM writes a file of
    // its own).  The demo's address 127.0.0.1:18700 becomes the free port
    // everywhere.
    DemoConfig(const std::string &instance, const std::string &instance_xml, const std::vector<Edit> &edits)
        : DemoConfig(instance, instance_xml, "", {}, edits)
    {
    }
    explicit DemoConfig(const std::string &instance = "", const std::string &instance_xml = "",
                        const std::string &system_xml = "",
                        const std::vector<std::pair<std::string, std::string>> &files = {},
                        const std::vector<Edit> &edits = {})
    {
        namespace fs = std::filesystem;
        port_ = loopback_free_port();
        const std::string here = "127.0.0.1:" + std::to_string(port_);
        std::string imports;
        for (const auto &[name, text] : files) {
            dir_.write(name, replace_all(text, "127.0.0.1:18700", here));
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".wsdf") == 0)
                imports += "<Import location=\"" + name + "\"></Import>";
        }
        for (const auto &e : fs::directory_iterator(DEMO_CONFIG_DIR)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            std::string text = ss.str();
            if (e.path().filename() == "deployment.xml") {
                if (!instance.empty())
                    text = replace_all(text, "GWInstance id=\"demo\"", "GWInstance id=\"" + instance + "\"");
                if (!instance_xml.empty())
                    text = replace_all(text, "<Properties>", instance_xml + "<Properties>");
                if (!system_xml.empty())
                    text = replace_all(text, "<System>", "<System>" + system_xml);
                if (!imports.empty())
                    text = replace_all(text, "<WSDF>", "<WSDF>" + imports);
            }
            text = replace_all(text, "127.0.0.1:18700", here);
            for (const Edit &edit : edits)
                if (e.path().filename() == edit.file && !edit.from.empty())
                    text = replace_all(text, edit.from, edit.to);
            dir_.write(e.path().filename().string(), text);
        }
        for (const Edit &edit : edits)
            if (edit.from.empty())
                dir_.write(edit.file, edit.to);
        config_ = dir_.path() + "/config.dev";
        setenv("VESKCONFIG", config_.c_str(), 1);
        loaded_ = run_loader(dir_.path() + "/deployment.xml", dir_.path()) == 0;
    }
    bool loaded() const { return loaded_; }
    int port() const { return port_; }
    const std::string &config() const { return config_; }
    const std::string &dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string config_;
    int port_ = 0;
    bool loaded_ = false;
};

} // namespace vesk::test

#endif
