// Every program of the system answers -h and --help with its usage on
// standard output and exit status 0, touching nothing: no application,
// configuration or log is needed, and nothing is written where it runs.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tool_runner.h"
#include "ulog_reader.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using vesk::test::EnvChanges;
using vesk::test::kUnset;
using vesk::test::run_tool;
using vesk::test::TempDir;
using vesk::test::ToolResult;

// Returns the path of a built tool under TOOLS_DIR, so a test names just the program and the run
// does not depend on PATH or the directory it starts in. The literal is wrapped in std::string
// first because two char pointers cannot be joined with +.
std::string program(const char *name)
{
    return std::string(TOOLS_DIR) + "/" + name;
}

TEST(Help, EveryProgramAnswersWithItsUsageAndExitsZero)
{
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *usage;    // how standard output begins
        const char *mentions; // a word of the help beyond the usage line
    } cases[] = {
        {"drosk", {"-h"}, "Usage: drosk -g group -s server_id", "-i gateway_id"},
        {"drosk", {"--help"}, "Usage: drosk ", "DROSK_TRACE_LEVEL"},
        {"drosk", {"-g", "1", "-s", "2", "--", "-i", "GW1", "-h"}, "Usage: drosk ", "-c file"},
        {"zevozizu", {"-h"}, "Usage: zevozizu -g group -s server_id", "-a admin_url"},
        {"gorsen", {"-h"}, "Usage: gorsen [-n]", "VESKOFFSET"},
        {"gorsen", {"-y", "--help"}, "Usage: gorsen ", "-D level"},
        {"tmgorsen", {"-h"}, "Usage: tmgorsen ", "VESKCONFIG"},
        {"harlix", {"-h"}, "Usage: harlix [-f]", "harlixNNN.txt"},
        {"harlix", {"--help"}, "Usage: harlix ", "-f"},
        {"wsdlwriter", {"-h"}, "Usage: wsdlwriter -c definition", "varnex.wsdl"},
        {"wsdlwriter", {"-c", "Demo", "--help"}, "Usage: wsdlwriter ", "VNXCONFIG"},
        {"vnxctl", {"-h"}, "usage: vnxctl boot", "hashpw"},
        {"vnxctl", {"--help"}, "usage: vnxctl ", "shutdown"},
        {"vnxcall", {"-h"}, "usage: vnxcall [-t TYPE]", "VNX_PASSWORD"},
        {"vnxcall", {"-t", "QBL32", "--help"}, "usage: vnxcall ", "-n COUNT"},
        {"qbldump", {"-h"}, "usage: qbldump [-t qbl32|qbl] FILE", "-m"},
        {"qbldump", {"--help"}, "usage: qbldump ", "VIEWFILES32"},
    };
    for (const Case &c : cases) {
        std::string line = c.program;
        // The trace needs the arguments as well as the name, since a program has several rows
        // here: the third reads "drosk -g 1 -s 2 -- -i GW1 -h".
        for (const std::string &a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        // A fresh directory for each row, so that the emptiness check at the end speaks of this
        // run alone.
        TempDir cwd;
        // With the configuration variables unset, help that depended on them would fail. The log
        // directory is the working directory itself, so a stray log is caught by the same
        // emptiness check as any output file.
        EnvChanges env = {{"VNXCONFIG", kUnset}, {"VESKCONFIG", kUnset}, {"APPDIR", kUnset},
                          {"VNX_ULOG_DIR", cwd.path()}};
        ToolResult r = run_tool(program(c.program), c.args, env, cwd.path());
        EXPECT_EQ(r.status, 0) << r.err;
        // A prefix match: a banner or message printed ahead of the usage fails the row.
        EXPECT_THAT(r.out, StartsWith(c.usage));
        EXPECT_THAT(r.out, HasSubstr(c.mentions));
        EXPECT_THAT(r.out, HasSubstr("-h, --help"));
        // Exact, so even a warning beside a correct help text and status 0 fails.
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(cwd.path())) << "nothing is written: no log, no output file";
    }
}

TEST(Help, AnOptionsArgumentThatLooksLikeHelpIsNoRequestForIt)
{
    // "-h" as the value of -o is the output file's name: wsdlwriter goes on
    // and fails for want of a domain configuration, as it would for any name.
    TempDir cwd;
    ToolResult r = run_tool(program("wsdlwriter"), {"-c", "Demo", "-o", "-h"},
                            {{"VNXCONFIG", kUnset}, {"VNX_ULOG_DIR", cwd.path()}}, cwd.path());
    // Status 1 with empty standard output rules out the help path, which would give 0 and the
    // usage.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Matches the catalog name and message number, not the wording of the message.
    EXPECT_THAT(r.err, HasSubstr("VESKTOOL_CAT:27:"));
}

TEST(Help, AWrongCommandLineStillGetsTheUsageOnStandardError)
{
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *usage;
        // Differs by program: vnxctl and vnxcall exit with 2, the others with 1.
        int status;
    } cases[] = {
        {"drosk", {}, "Usage: drosk ", 1},
        {"gorsen", {"-x"}, "Usage: gorsen ", 1},
        {"harlix", {"-x"}, "Usage: harlix ", 1},
        {"wsdlwriter", {"-x"}, "Usage: wsdlwriter ", 1},
        {"vnxctl", {}, "usage: vnxctl ", 2},
        {"vnxcall", {}, "usage: vnxcall ", 2},
        {"qbldump", {}, "usage: qbldump ", 1},
    };
    for (const Case &c : cases) {
        // The name alone identifies a row, as no program appears twice in this table.
        SCOPED_TRACE(c.program);
        TempDir cwd;
        ToolResult r = run_tool(program(c.program), c.args,
                                {{"VNXCONFIG", kUnset}, {"VESKCONFIG", kUnset}, {"VNX_ULOG_DIR", cwd.path()}},
                                cwd.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // A substring, not a prefix: gorsen, for one, reports the unknown option before its usage
        // lines.
        EXPECT_THAT(r.err, HasSubstr(c.usage));
    }
}

} // namespace
