// The unloader from outside: it writes a loaded configuration back byte for
// byte in its fixed layout (the demo and a fixture that covers the
// format's corners), escapes what XML needs escaped, and keeps the
// console's edit cycle safe: the ".temp" lock, numbered backups that never
// replace each other, and an undo of every rename when it fails.
#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "ulog_reader.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using vesk::test::EnvChanges;
using vesk::test::file_exists;
using vesk::test::kUnset;
using vesk::test::read_file;
using vesk::test::run_tool;
using vesk::test::TempDir;
using vesk::test::ToolResult;
using vesk::test::UlogCapture;

// Runs the unloader as a child process on a configuration that the loader has just built in a
// temporary directory, and compares files, output and exit status with what is expected. Except
// where the configuration is meant to be absent, a test copies a deployment with copy_from, loads
// it with gorsen and then unloads it with harlix. The last two steps meet in the binary file that
// env() names through VESKCONFIG. Name sets from listing, one directory level deep, are compared
// around a refused or failed run, so a stray or lost file shows up.
std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

class HarlixTest : public ::testing::Test {
protected:
    UlogCapture ulog;
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are built in declaration
    // order.
    std::string config = dir.path() + "/config.dev";

    void copy_from(const std::string &from, const std::string &to_dir)
    {
        // The target may exist already. The source has to be flat, since copy_file throws on a
        // subdirectory, and a file of the same name in the target is replaced.
        fs::create_directories(to_dir);
        for (const auto &e : fs::directory_iterator(from))
            fs::copy_file(e.path(), fs::path(to_dir) / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    EnvChanges env() const
    {
        // Removing the last two keeps settings of the shell that started the tests from reaching
        // the tools.
        return {{"VESKCONFIG", config}, {"VESKOFFSET", kUnset}, {"VESKMETADIR", kUnset}};
    }
    void gorsen(const std::string &deployment)
    {
        // A relative deployment name resolves against dir, the child's working directory.
        // ASSERT_EQ returns from the enclosing function without a value, which is why this helper
        // is void.
        ToolResult r = run_tool(GORSEN_PATH, {"-y", deployment}, env(), dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ToolResult harlix(const std::vector<std::string> &args, const std::string &cwd = "")
    {
        return run_tool(HARLIX_PATH, args, env(), cwd.empty() ? dir.path() : cwd);
    }
    // Unloads in place and checks that every file came back byte for byte;
    // then puts the .temp file back under the deployment's name, as the
    // console does after an edit.
    void expect_round_trip(const std::string &deployment, const std::vector<std::string> &wsdfs)
    {
        std::string d = dir.path() + "/" + deployment;
        // The contents are taken before the unload, which renames the deployment file away and
        // rewrites the definitions under their own names.
        std::string original = read_file(d);
        std::vector<std::string> defs;
        for (const std::string &w : wsdfs)
            defs.push_back(read_file(dir.path() + "/" + w));
        // run_tool starts the program without a shell, so 2>&1 reaches it as a plain argument and
        // redirects nothing; the standard output checked below still holds just the one line.
        ToolResult r = harlix({"-f", "2>&1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Original file name: " + d + "\n");
        EXPECT_EQ(r.err, "") << "the files went where the configuration says";
        EXPECT_EQ(read_file(d + ".temp"), original);
        for (size_t i = 0; i < wsdfs.size(); i++)
            EXPECT_EQ(read_file(dir.path() + "/" + wsdfs[i]), defs[i]) << wsdfs[i];
        // Frees the .temp name, without which the next -f run would be refused, and gives the next
        // load its deployment file.
        fs::rename(d + ".temp", d);
    }
};

TEST_F(HarlixTest, TheDemoComesBackByteForByteAndAgainAfterAReload)
{
    copy_from(DEMO_CONFIG_DIR, dir.path());
    gorsen("deployment.xml");
    expect_round_trip("deployment.xml", {"demo.wsdf"});
    EXPECT_TRUE(file_exists(dir.path() + "/deployment.xml.001"));
    EXPECT_TRUE(file_exists(dir.path() + "/demo.wsdf.001"));
    // The unloaded files load again and unload the same.
    gorsen("deployment.xml");
    expect_round_trip("deployment.xml", {"demo.wsdf"});
    EXPECT_TRUE(file_exists(dir.path() + "/deployment.xml.002"));
}

TEST_F(HarlixTest, AFixtureInTheUnloadersLayoutComesBackByteForByte)
{
    copy_from(FIXTURE_DIR, dir.path());
    gorsen("full.xml");
    expect_round_trip("full.xml", {"full_a.wsdf", "full_b.wsdf"});
    // This load reads what the first unload wrote, so the second trip shows that the written
    // layout is itself valid input.
    gorsen("full.xml");
    expect_round_trip("full.xml", {"full_a.wsdf", "full_b.wsdf"});
}

TEST_F(HarlixTest, WithoutMinusFItPrintsAndNumbersTheDefinitions)
{
    copy_from(FIXTURE_DIR, dir.path());
    gorsen("full.xml");
    TempDir out;
    ToolResult r = harlix({}, out.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = read_file(std::string(FIXTURE_DIR) + "/full.xml");
    // The Import lines name the files actually written.
    auto swap = [&](const std::string &from, const std::string &to) {
        // Replaces the first occurrence. If the fixture no longer holds the text, find gives npos
        // and replace throws std::out_of_range, which fails the test.
        expected.replace(expected.find(from), from.size(), to);
    };
    swap("location=\"full_a.wsdf\"", "location=\"" + out.path() + "/harlix001.txt\"");
    swap("location=\"full_b.wsdf\"", "location=\"" + out.path() + "/harlix002.txt\"");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "Web-service definition written to " + out.path() + "/harlix001.txt\n" +
                         "Web-service definition written to " + out.path() + "/harlix002.txt\n")
        << "the operator learns where the definitions went";
    EXPECT_EQ(read_file(out.path() + "/harlix001.txt"), read_file(std::string(FIXTURE_DIR) + "/full_a.wsdf"));
    EXPECT_EQ(read_file(out.path() + "/harlix002.txt"), read_file(std::string(FIXTURE_DIR) + "/full_b.wsdf"));
    // Nothing of the deployment's own files was touched.
    EXPECT_FALSE(file_exists(dir.path() + "/full.xml.001"));
    EXPECT_FALSE(file_exists(dir.path() + "/full.xml.temp"));
}

TEST_F(HarlixTest, ValuesThatNeedEscapingSurviveTheRoundTrip)
{
    copy_from(FIXTURE_DIR, dir.path());
    gorsen("full.xml");
    TempDir out;
    ToolResult r = harlix({}, out.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("<Property name=\"note\" value=\"a&quot;b&amp;c&lt;d\"/>"));
    EXPECT_THAT(r.out, HasSubstr("address=\"http://weather.example/api?city=a&amp;units=b\""));
    EXPECT_THAT(r.out, HasSubstr("params=\"mode=&quot;strict&quot;&amp;level=2\""));
    EXPECT_THAT(read_file(out.path() + "/harlix001.txt"),
                HasSubstr("address=\"https://orders.example:8443/orders?x=1&amp;y=2\""));
    // And what was printed loads again to the same.
    std::string again = out.write("again.xml", r.out);
    // Calls the loader directly to run it in out rather than dir. It fills the same config file,
    // so the next unload shows the reloaded content.
    ToolResult g = run_tool(GORSEN_PATH, {"-y", again}, env(), out.path());
    ASSERT_EQ(g.status, 0) << g.err;
    TempDir out2;
    ToolResult r2 = harlix({}, out2.path());
    ASSERT_EQ(r2.status, 0) << r2.err;
    std::string second = r2.out;
    // The Import lines of the two outputs differ in their directory. There are two definitions, so
    // two replacements, each taking the first remaining occurrence, turn the paths under out2 into
    // those under out.
    second.replace(second.find(out2.path()), out2.path().size(), out.path());
    second.replace(second.find(out2.path()), out2.path().size(), out.path());
    EXPECT_EQ(second, r.out);
}

TEST_F(HarlixTest, BackupsAreNumberedAndTheTempFileIsALock)
{
    copy_from(DEMO_CONFIG_DIR, dir.path());
    gorsen("deployment.xml");
    std::string d = dir.path() + "/deployment.xml";
    std::string original = read_file(d);
    // Two backups made by hand occupy .001 and .002, so the next free number is 003.
    dir.write("deployment.xml.001", "first backup");
    dir.write("deployment.xml.002", "second backup");
    ToolResult r = harlix({"-f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Original file name: " + d + "\n");
    EXPECT_EQ(read_file(d + ".003"), original);
    EXPECT_EQ(read_file(d + ".001"), "first backup");
    EXPECT_EQ(read_file(d + ".002"), "second backup");
    EXPECT_TRUE(file_exists(d + ".temp"));
    EXPECT_FALSE(file_exists(d));

    // A second edit while the first is open is refused and renames nothing.
    std::set<std::string> before = listing(dir.path());
    std::string temp = read_file(d + ".temp");
    // Names and .temp content are both compared: the first catches an extra backup, the second an
    // overwritten edit.
    r = harlix({"-f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR: temporary file " + d + ".temp already exists, cannot proceed."));
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(read_file(d + ".temp"), temp);
}

TEST_F(HarlixTest, ADeploymentNameTooLongForItsTempFileIsRefused)
{
    // A deployment path of 252 characters: its ".temp" name would pass 256.
    std::string sub = dir.path();
    // The file part /d.xml takes 6 characters, which leaves 246 for the directory; 252 plus 5 for
    // .temp gives 257.
    size_t want = 252 - std::string("/d.xml").size();
    while (sub.size() < want) {
        // One character goes to the slash, and 200 keeps a component below the usual 255-byte
        // limit. From a path of 20 characters the first pass adds 201 to make 221, the second 25
        // to make 246. A base already longer than that skips the loop and stops at the assertion
        // below.
        size_t n = std::min<size_t>(want - sub.size() - 1, 200);
        sub.append(1, '/').append(n, 'p');
    }
    ASSERT_EQ(sub.size(), want);
    copy_from(DEMO_CONFIG_DIR, sub);
    fs::rename(sub + "/deployment.xml", sub + "/d.xml");
    std::string d = sub + "/d.xml";
    ASSERT_EQ(d.size(), 252u);
    gorsen(d);
    ToolResult r = harlix({"-f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR: generating " + d + " file name too long."));
    EXPECT_FALSE(file_exists(d + ".temp"));
    // A name ending in .001 would be 256 characters and not pass the limit, so this shows that the
    // refusal comes before the backup rename.
    EXPECT_FALSE(file_exists(d + ".001"));
}

TEST_F(HarlixTest, AFailedUnloadPutsEverythingBack)
{
    // The definition file lives in a directory that is gone when unloading.
    copy_from(DEMO_CONFIG_DIR, dir.path());
    fs::create_directories(dir.path() + "/defs");
    fs::rename(dir.path() + "/demo.wsdf", dir.path() + "/defs/demo.wsdf");
    std::string d = dir.path() + "/deployment.xml";
    std::string text = read_file(d);
    // The 11 characters are demo.wsdf with its two quotes.
    text.replace(text.find("\"demo.wsdf\""), 11, "\"defs/demo.wsdf\"");
    dir.write("deployment.xml", text);
    gorsen("deployment.xml");
    // Moved after the load, so the configuration still names defs/demo.wsdf but the directory is
    // missing when the unloader opens it. The listing is taken after the move, so it holds
    // defs.away in both snapshots.
    fs::rename(dir.path() + "/defs", dir.path() + "/defs.away");
    std::set<std::string> before = listing(dir.path());

    ToolResult r = harlix({"-f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR: Cannot open defs/demo.wsdf for writing"));
    EXPECT_EQ(read_file(d), text) << "the deployment file is back under its name";
    EXPECT_FALSE(file_exists(d + ".temp")) << "the edit lock is released";
    EXPECT_EQ(listing(dir.path()), before);
    // And the next edit can go ahead.
    fs::rename(dir.path() + "/defs.away", dir.path() + "/defs");
    r = harlix({"-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d + ".temp"), text);
}

TEST_F(HarlixTest, ErrorsOfTheCommandLineAndTheConfiguration)
{
    ToolResult r = harlix({"-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("VESKTOOL_CAT:101:"));
    // A configuration that cannot be read is reported once, with what to
    // set, and is not mistaken for one without a deployment record.
    struct {
        const char *what;
        EnvChanges env;
        std::string says;
        std::string explains;
    } cases[] = {
        {"VESKCONFIG unset", {{"VESKCONFIG", kUnset}}, "Cannot read the configuration : VESKCONFIG is not set",
         "ERROR: Set VESKCONFIG to the absolute path of the binary configuration file"},
        {"no configuration at the path", env(), "Cannot read the configuration " + config + ": ",
         "ERROR: VESKCONFIG names " + config + ": load a configuration there with gorsen"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory, so a file written by the failing run would show in the listing.
        TempDir cwd;
        r = run_tool(HARLIX_PATH, {}, c.env, cwd.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        size_t first = r.err.find(c.says);
        EXPECT_NE(first, std::string::npos) << r.err;
        // Searching again from one past the first hit finds a repeat. When there was no hit, npos
        // + 1 wraps to 0, so the whole text is searched again and just the check above fails.
        EXPECT_EQ(r.err.find(c.says, first + 1), std::string::npos) << "said once\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.explains));
        EXPECT_THAT(r.err, testing::Not(HasSubstr("no deployment record")));
        EXPECT_TRUE(listing(cwd.path()).empty());
    }
    // Started through another path, the tool has to name tmharlix in its message.
    r = run_tool(std::string(TOOLS_DIR) + "/tmharlix", {"-x"}, env(), dir.path());
    EXPECT_THAT(r.err, HasSubstr("tmharlix"));
}

} // namespace
