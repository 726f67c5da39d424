/*
 * booted_demo.h - the demo application as real clients meet it: the demo
 * configuration on a free loopback port (with the instance properties a
 * test adds), the demo server and drosk booted on it, and the small HTTP
 * helpers the download, validation and client tests share.  Everything
 * is stopped when the object goes.
 */
#ifndef VESK_TEST_BOOTED_DEMO_H
#define VESK_TEST_BOOTED_DEMO_H

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "client_runtime.h"
#include "demo_gateway.h"
#include "tool_runner.h"

namespace vesk::test {

struct DemoOptions {
    std::vector<std::string> properties;    // instance properties: "name=value"
    std::vector<std::string> drosk_env;     // "NAME=VALUE"
};
// Files written into the configuration's directory, and edits of its
// files: {file, text to find, its replacement}.
struct DemoFiles {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::array<std::string, 3>> edits;
};

// Who may call: the application's security level and its user file.
struct DemoUsers {
    int security = 0;
    std::string users;                      // when not empty
    unsigned security_word = 0;             // the domain's security word
    unsigned app_security_options = 0;      // the application settings' security options
    unsigned app_options = 0;               // and their options
    unsigned board_flags = 0;               // the bulletin board's initial flags
    std::vector<std::string> logon_env{};   // the logon server's "NAME=VALUE"
};

// An HTTP answer: its status (0 when there was none) and body.
struct HttpAnswer {
    int status = 0;
    std::string body;
    std::string said;                       // curl's own complaint, if any
};

class BootedDemo {
public:
    explicit BootedDemo(const DemoOptions &options = {}, const DemoFiles &files = {}, const DemoUsers &users = {})
    {
        if (!config_.loaded()) {
            ADD_FAILURE() << "the demo configuration did not load";
            return;
        }
        for (const auto &f : files.files)
            std::ofstream(config_.dir() + "/" + f.first, std::ios::binary | std::ios::trunc) << f.second;
        for (const auto &e : files.edits) {
            std::string path = config_.dir() + "/" + e[0];
            std::string text = replace_all(file_text(path), e[1], e[2]);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        }
        const bool edited = !files.files.empty() || !files.edits.empty();
        if ((!options.properties.empty() || edited) && !reload(options.properties))
            return;
        AppSpec spec;
        spec.security = users.security;
        spec.users = users.users;
        if (users.security_word)
            spec.extra.push_back("SECURITY_WORD " + std::to_string(users.security_word));
        if (users.app_security_options)
            spec.extra.push_back("APPSECOPTIONS " + std::to_string(users.app_security_options));
        if (users.app_options)
            spec.extra.push_back("APPOPTIONS " + std::to_string(users.app_options));
        if (users.board_flags)
            spec.extra.push_back("BOARDFLAGS " + std::to_string(users.board_flags));
        // The platform's logon service checks the passwords.
        if (users.security > 0)
            spec.servers.push_back({"APP", 7, "vnxsys", {}, users.logon_env, 0});
        spec.servers.push_back({"APP", 1, "vnxdemo", {}, {}, 0});
        spec.servers.push_back({"APP", 2, "drosk", {"-i", "demo"}, options.drosk_env, 0});
        app_ = std::make_unique<AppFixture>(spec);
        std::string out;
        up_ = app_->boot(&out);
        if (!up_)
            ADD_FAILURE() << "the demo application did not boot:\n" << out;
    }
    ~BootedDemo()
    {
        if (app_ && up_)
            app_->shutdown();
    }
    BootedDemo(const BootedDemo &) = delete;
    BootedDemo &operator=(const BootedDemo &) = delete;

    bool up() const { return up_; }
    int port() const { return config_.port(); }
    const AppFixture &app() const { return *app_; }
    const DemoConfig &config() const { return config_; }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

    HttpAnswer get(const std::string &path) const { return curl({url(path)}); }
    // A SOAP 1.1 POST of ENVELOPE to PATH, with further curl arguments.
    HttpAnswer post_soap(const std::string &path, const std::string &envelope,
                         const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> args{"-H", "Content-Type: text/xml; charset=utf-8", "-H", "SOAPAction: \"\"",
                                      "--data-binary", envelope};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(url(path));
        return curl(args);
    }

private:
    DemoConfig config_;
    std::unique_ptr<AppFixture> app_;
    bool up_ = false;

    // Adds PROPERTIES to the instance and loads the configuration again.
    bool reload(const std::vector<std::string> &properties)
    {
        std::string path = config_.dir() + "/deployment.xml";
        std::string added;
        for (const std::string &p : properties) {
            size_t eq = p.find('=');
            added += "<Property name=\"" + p.substr(0, eq) + "\" value=\"" + p.substr(eq + 1) + "\"/>";
        }
        std::string text = replace_all(file_text(path), "<Properties>", "<Properties>" + added);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ToolResult r = run_tool(AppFixture::program("gorsen"), {"-y", path},
                                {{"VESKCONFIG", config_.config()}, {"VNX_ULOG_DIR", config_.dir()}}, config_.dir());
        if (r.status != 0)
            ADD_FAILURE() << "the edited demo configuration did not load:\n" << r.out << r.err;
        return r.status == 0;
    }

    HttpAnswer curl(std::vector<std::string> args) const
    {
        HttpAnswer a;
        std::string curl = find_program("curl");
        if (curl.empty()) {
            a.said = "curl is not installed";
            return a;
        }
        const std::string mark = "\n--status ";
        args.insert(args.begin(), {"-s", "-S", "--max-time", "60", "-w", mark + "%{http_code}"});
        ToolResult r = run_tool(curl, args, {}, "");
        a.said = r.err;
        size_t m = r.out.rfind(mark);
        if (m == std::string::npos)
            return a;
        a.status = std::atoi(r.out.c_str() + m + mark.size());
        a.body = r.out.substr(0, m);
        return a;
    }
};

// A test suite that shares one booted demo (of the default configuration).
class DemoSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { demo_ = new BootedDemo(); }
    static void TearDownTestSuite()
    {
        delete demo_;
        demo_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(demo_ && demo_->up()); }
    static inline BootedDemo *demo_ = nullptr;
};

} // namespace vesk::test

#endif
