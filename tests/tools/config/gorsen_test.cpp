// The loader from outside: loads and replaces, refuses what it must refuse
// with its messages and exit statuses, and never leaves a configuration
// broken: not after a parse error, a failed write or being killed.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "ulog_reader.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using vesk::test::EnvChanges;
using vesk::test::file_exists;
using vesk::test::kUnset;
using vesk::test::read_file;
using vesk::test::run_tool;
using vesk::test::TempDir;
using vesk::test::ToolResult;
using vesk::test::UlogCapture;

// "VESKTOOL_CAT:N:" as the tools print catalog message N of their set.
std::string cat(int n)
{
    // The closing colon keeps message 6 from matching message 61.
    return "VESKTOOL_CAT:" + std::to_string(n) + ":";
}

// Gives each test its own user log, its own directory with copies of the demo and fixture files,
// and a configuration path in it where no file exists yet. Tests run the loader through gorsen()
// and judge the result by its status, its messages, the bytes of the file or what unloaded()
// returns.
class GorsenTest : public ::testing::Test {
protected:
    UlogCapture ulog;
    TempDir dir;
    // Built from dir, so it must stay declared after it.
    std::string config = dir.path() + "/config.dev";

    void SetUp() override
    {
        // Copies let a test add or change files beside the originals' names. copy_file throws when
        // the target exists, so the two source directories must not share a file name.
        for (const auto &e : fs::directory_iterator(DEMO_CONFIG_DIR))
            fs::copy_file(e.path(), fs::path(dir.path()) / e.path().filename());
        for (const auto &e : fs::directory_iterator(FIXTURE_DIR))
            fs::copy_file(e.path(), fs::path(dir.path()) / e.path().filename());
    }

    EnvChanges env(EnvChanges extra = {}) const
    {
        // The two unset variables keep settings of the surrounding shell out of the run. EXTRA is
        // applied last, so a test can replace any of the three.
        EnvChanges e{{"VESKCONFIG", config}, {"VESKOFFSET", kUnset}, {"VESKMETADIR", kUnset}};
        for (const auto &x : extra)
            e[x.first] = x.second;
        return e;
    }
    ToolResult gorsen(const std::vector<std::string> &args, EnvChanges extra = {}) const
    {
        // The tool runs inside dir, which is why tests can name files such as deployment.xml
        // without a path.
        return run_tool(GORSEN_PATH, args, env(extra), dir.path());
    }
    // What the configuration holds, as the unloader prints it (the
    // deployment and every definition file).
    std::string unloaded() const
    {
        // The unloader leaves its definition files in its working directory, so each call gets a
        // fresh one and never picks up files of an earlier call.
        TempDir out;
        ToolResult r = run_tool(HARLIX_PATH, {}, env(), out.path());
        // A failure comes back as text, so the comparison that fails shows the reason.
        if (r.status != 0)
            return "harlix failed: " + r.err;
        std::string all = r.out;
        // Reads harlix001.txt, harlix002.txt and so on up to the first number that is absent.
        for (int n = 1; file_exists(out.path() + "/harlix00" + std::to_string(n) + ".txt"); n++)
            all += read_file(out.path() + "/harlix00" + std::to_string(n) + ".txt");
        // Import lines name the scratch directory.
        for (size_t p; (p = all.find(out.path())) != std::string::npos;)
            all.replace(p, out.path().size(), "<out>");
        return all;
    }
    void load_demo()
    {
        ToolResult r = gorsen({"-y", "deployment.xml"});
        // ASSERT_EQ returns from the enclosing function without a value, so this helper must stay
        // void. It leaves only the helper: the calling test is marked failed but goes on.
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(GorsenTest, LoadsAConfigurationAndReplacesIt)
{
    ToolResult r = gorsen({"-y", "deployment.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Message 61 belongs to a first load and 62 to a replacement.
    EXPECT_EQ(ulog.count("VESKTOOL_CAT", 61), 1);
    EXPECT_EQ(ulog.count("VESKTOOL_CAT", 46), 1) << "the device is created with the first load";
    EXPECT_THAT(unloaded(), HasSubstr("<GWInstance id=\"demo\">"));

    r = gorsen({"-y", "full.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ulog.count("VESKTOOL_CAT", 62), 1);
    // The log gathers both runs, so a count that is still 1 shows that the second load created no
    // device again.
    EXPECT_EQ(ulog.count("VESKTOOL_CAT", 46), 1);
    std::string now = unloaded();
    EXPECT_THAT(now, HasSubstr("<GWInstance id=\"gw1\">"));
    EXPECT_THAT(now, Not(HasSubstr("<GWInstance id=\"demo\">"))) << "nothing of the old load is left";
    // A finished load must not leave this side file next to the configuration.
    EXPECT_FALSE(file_exists(config + ".new"));
}

TEST_F(GorsenTest, ACheckOnlyRunTouchesNoStorage)
{
    // None of the parent directories exist, so a run that tried to open or create storage would
    // fail or leave a trace.
    std::string nowhere = dir.path() + "/no/such/dir/config.dev";
    ToolResult r = gorsen({"-n", "deployment.xml"}, {{"VESKCONFIG", nowhere}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(nowhere));
    // Checks the topmost missing directory as well, in case only part of the path was made.
    EXPECT_FALSE(file_exists(dir.path() + "/no"));

    // The second half repeats the check with a configuration in place, which must keep its bytes
    // although another deployment is checked.
    load_demo();
    std::string before = read_file(config);
    r = gorsen({"-n", "full.xml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(config), before);
}

// Every broken deployment leaves the loaded configuration byte for byte
// as it was, and still loadable.
TEST_F(GorsenTest, BrokenDeploymentsLeaveTheConfigurationAlone)
{
    load_demo();
    // The bytes show that the file was not touched, the text that it still unloads.
    const std::string before = read_file(config), before_text = unloaded();
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<Deployment xmlns=\"http://www.vesk.example/Varnex/VESKDEPLOY/2007\">\n"
                             "\t<WSDF>\n\t\t<Import location=\"demo.wsdf\"></Import>\n\t</WSDF>\n\t<WSGateway>\n";
    // Wraps BODY in one instance. ID is inserted unescaped, which the last three cases use to
    // break the XML from within the attribute.
    auto instance = [&](const std::string &id, const std::string &body) {
        return "\t\t<GWInstance id=\"" + id + "\">\n" + body + "\t\t</GWInstance>\n";
    };
    const std::string inbound = "\t\t\t<Inbound>\n\t\t\t\t<Binding ref=\"Demo:DocLiteral\">\n"
                                "\t\t\t\t\t<Endpoint use=\"DocEndpoint\"></Endpoint>\n"
                                "\t\t\t\t</Binding>\n\t\t\t</Inbound>\n";
    const std::string tail = "\t</WSGateway>\n</Deployment>\n";
    // Each case holds its name, the whole deployment, and a text the error must contain. The first
    // case leaves out the tail, so its elements are never closed.
    const std::string cases[][3] = {
        {"bad XML", head + instance("x", inbound), "not well-formed"},
        {"an unknown reference",
         head + instance("x", "\t\t\t<Inbound>\n\t\t\t\t<Binding ref=\"Demo:Nope\">\n"
                              "\t\t\t\t\t<Endpoint use=\"DocEndpoint\"></Endpoint>\n"
                              "\t\t\t\t</Binding>\n\t\t\t</Inbound>\n") + tail,
         "definition 'Demo' has no binding 'Nope'"},
        {"a duplicate id", head + instance("x", inbound) + instance("x", inbound) + tail, "'x' is used twice"},
        {"an instance id of 13 characters", head + instance("thirteenchars", inbound) + tail, "longer than 12"},
        {"a missing definition file",
         "<?xml version=\"1.0\"?>\n<Deployment xmlns=\"http://www.vesk.example/Varnex/VESKDEPLOY/2007\">\n"
         "\t<WSDF>\n\t\t<Import location=\"gone.wsdf\"></Import>\n\t</WSDF>\n</Deployment>\n",
         "'gone.wsdf' cannot be read"},
        {"an attribute with <", head + instance("a<b", inbound) + tail, "not well-formed"},
        {"an attribute with &", head + instance("a&b", inbound) + tail, "not well-formed"},
        {"an attribute with quotes", head + instance("a\"b\"", inbound) + tail, "not well-formed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        // The loader gets the bare name but must report the full path, which write() returns.
        std::string file = dir.write("broken.xml", c[1]);
        ToolResult r = gorsen({"-y", "broken.xml"});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(cat(60)));
        EXPECT_THAT(r.err, HasSubstr(file));
        EXPECT_THAT(r.err, HasSubstr(c[2]));
        EXPECT_EQ(read_file(config), before);
        EXPECT_EQ(unloaded(), before_text);
    }
}

TEST_F(GorsenTest, StorageSettingsAreChecked)
{
    // Each case changes one variable on top of env(); the other settings stay as a good load has
    // them.
    struct {
        const char *what;
        EnvChanges env;
        int message;
    } cases[] = {
        {"no VESKCONFIG", {{"VESKCONFIG", kUnset}}, 41},
        {"a relative VESKCONFIG", {{"VESKCONFIG", "config.dev"}}, 42},
        {"a negative VESKOFFSET", {{"VESKOFFSET", "-3"}}, 43},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = gorsen({"-y", "deployment.xml"}, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(cat(c.message)));
        // The relative name would resolve to this same file, since the tool runs in dir, so the
        // check covers that case too.
        EXPECT_FALSE(file_exists(config));
    }
}

TEST_F(GorsenTest, AForeignFileIsNeverOverwritten)
{
    // The file stands where the configuration belongs but was not written by the loader. Even -y,
    // which answers the question about replacing, must not get past it.
    dir.write("config.dev", "somebody's data\n");
    ToolResult r = gorsen({"-y", "deployment.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(cat(44)));
    EXPECT_EQ(read_file(config), "somebody's data\n");
}

TEST_F(GorsenTest, ADeviceRecordedElsewhereIsRefused)
{
    // The device is created at offset 0 and then addressed at offset 5. The second load must end
    // with message 47 and leave the file as it was.
    ToolResult r = gorsen({"-y", "deployment.xml"}, {{"VESKOFFSET", "0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string before = read_file(config);
    r = gorsen({"-y", "full.xml"}, {{"VESKOFFSET", "5"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(cat(47)));
    EXPECT_EQ(read_file(config), before);
}

TEST_F(GorsenTest, AFailedWriteLeavesThePreviousConfiguration)
{
    load_demo();
    const std::string before = unloaded();
    // With this variable set the load must end with status 1 and message 53. The result is
    // compared as unloaded text, so the test does not ask for identical bytes.
    ToolResult r = gorsen({"-y", "full.xml"}, {{"VESK_GORSEN_TEST_FAIL_AT", "4"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(cat(53)));
    EXPECT_EQ(unloaded(), before);
    EXPECT_FALSE(file_exists(config + ".new"));

    // Without a previous configuration there is none afterwards either.
    TempDir other;
    std::string fresh = other.path() + "/fresh.dev";
    // A separate directory makes sure that no earlier configuration is there to fall back on.
    r = gorsen({"-y", "full.xml"}, {{"VESKCONFIG", fresh}, {"VESK_GORSEN_TEST_FAIL_AT", "2"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(fresh));
}

TEST_F(GorsenTest, AKilledLoadLeavesThePreviousConfiguration)
{
    load_demo();
    const std::string before = unloaded();
    // Several values are tried against the same loaded configuration, which has to survive each of
    // them in turn.
    for (const char *at : {"1", "3", "6"}) {
        SCOPED_TRACE(at);
        ToolResult r = gorsen({"-y", "full.xml"}, {{"VESK_GORSEN_TEST_KILL_AT", at}});
        // 128 + 9 = 137 stands for an end by signal 9, SIGKILL, and so shows that the run did not
        // end by itself.
        EXPECT_EQ(r.status, 128 + 9);
        EXPECT_EQ(unloaded(), before) << "the previous configuration reads back complete";
    }
    // The next load is not hindered by what the killed one left.
    ToolResult r = gorsen({"-y", "full.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(unloaded(), HasSubstr("<GWInstance id=\"gw1\">"));
    EXPECT_FALSE(file_exists(config + ".new"));
}

// One command line and what it must give. Each message number and each text must appear in the
// error output; further output does not fail the case.
struct OptionCase {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::vector<int> messages;
    std::vector<std::string> texts;
};

TEST_F(GorsenTest, OptionsAndTheirMessages)
{
    std::string long_name(260, 'x');
    // The order of options matters: -s is accepted after -1 but refused before it. Values that are
    // merely ignored still leave status 0 and a message that names them.
    const OptionCase cases[] = {
        {"-s without -1", {"-s", "rpc", "deployment.xml"}, 1, {63, 56, 57}, {}},
        {"-v without -1", {"-v", "1.1", "deployment.xml"}, 1, {64, 56}, {}},
        {"-s before -1", {"-s", "rpc", "-1", "deployment.xml"}, 1, {63}, {}},
        {"a second style replaces the first", {"-1", "-s", "rpc", "-s", "doc", "-n", "deployment.xml"}, 0, {25},
         {"rpc", "doc"}},
        {"a bad version is ignored", {"-1", "-v", "1.3", "-n", "deployment.xml"}, 0, {5}, {"1.3"}},
        {"a style of six characters is ignored", {"-1", "-s", "docume", "-n", "deployment.xml"}, 0, {4}, {"docume"}},
        {"no file", {"-y"}, 1, {58, 56}, {}},
        {"an unknown option", {"-q", "deployment.xml"}, 1, {55, 56}, {}},
        {"a path too long", {"-n", long_name}, 1, {59}, {}},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = gorsen(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (int m : c.messages)
            EXPECT_THAT(r.err, HasSubstr(cat(m)));
        for (const std::string &t : c.texts)
            EXPECT_THAT(r.err, HasSubstr(t));
        // This holds for the cases with status 0 as well, because each of them carries -n.
        EXPECT_FALSE(file_exists(config));
    }
}

TEST_F(GorsenTest, TheLegacyStyleAndVersionReachBindingsThatLeaveThemOut)
{
    // The binding has no SOAP element, so the style and version in the unloaded text can only come
    // from the loader's defaults or its options.
    dir.write("plain.wsdf", "<Definition xmlns=\"http://www.vesk.example/Varnex/WSDF/2007\" name=\"P\" "
                            "wsdlNamespace=\"urn:p\"><WSBinding id=\"B\"/></Definition>\n");
    dir.write("plain.xml", "<Deployment xmlns=\"http://www.vesk.example/Varnex/VESKDEPLOY/2007\"><WSDF>"
                           "<Import location=\"plain.wsdf\"/></WSDF></Deployment>\n");
    // The first case shows the defaults without -1, the second both options, and the third that
    // the last -s wins, with "doc" coming back as "document".
    struct {
        std::vector<std::string> args;
        const char *soap;
    } cases[] = {
        {{"-y", "plain.xml"}, "<SOAP version=\"1.1\" style=\"document\" use=\"literal\">"},
        {{"-y", "-1", "-s", "rpc", "-v", "1.2", "plain.xml"}, "<SOAP version=\"1.2\" style=\"rpc\" use=\"literal\">"},
        {{"-y", "-1", "-s", "rpc", "-s", "doc", "plain.xml"}, "<SOAP version=\"1.1\" style=\"document\" use=\"literal\">"},
    };
    // The cases share one configuration; each load replaces the one before it.
    for (const auto &c : cases) {
        ToolResult r = gorsen(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(unloaded(), HasSubstr(c.soap));
    }
}

TEST_F(GorsenTest, TheTransactionLogCannotShareTheConfigurationFile)
{
    std::string d = read_file(dir.path() + "/deployment.xml");
    // A replace of length 0 inserts the element in front of the first Properties. The deployment
    // must contain that text, since find would otherwise give npos and replace would throw.
    d.replace(d.find("\t\t\t<Properties>"), 0, "\t\t\t<TLogDevice location=\"" + config + "\"/>\n");
    dir.write("shared.xml", d);
    ToolResult r = gorsen({"-y", "shared.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("transaction log on the configuration's own file"));
}

TEST_F(GorsenTest, QuestionsAreAskedAtATerminal)
{
    // The questions come only without -y, so these runs leave it out and supply the answers
    // through a terminal.
    struct {
        const char *what;
        bool existing;
        std::vector<std::string> answers;
        int message;    // in the terminal output
        bool loaded;    // the new configuration is in place afterwards
    } cases[] = {
        {"declining the creation", false, {"n"}, 38, false},
        {"accepting the creation", false, {"yes"}, 61, true},
        {"declining the replacement", true, {"no"}, 40, false},
        {"accepting the replacement", true, {"y"}, 62, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An accepted case leaves a configuration behind; removing it lets each case begin from
        // the state its existing field names.
        fs::remove(config);
        if (c.existing)
            load_demo();
        std::string before = read_file(config);
        ToolResult r = vesk::test::run_tool_tty(GORSEN_PATH, {"full.xml"}, env(), dir.path(), c.answers);
        // Declining is a normal end and gives status 0, as accepting does.
        EXPECT_EQ(r.status, 0) << r.out;
        // Message 39 asks about replacing a configuration, 37 about creating one.
        EXPECT_THAT(r.out, HasSubstr(c.existing ? cat(39) : cat(37)));
        // Only the messages for declining are looked for in the output; an accepted load is proved
        // by what unloads.
        if (c.message == 38 || c.message == 40) {
            EXPECT_THAT(r.out, HasSubstr(cat(c.message)));
        }
        if (c.loaded) {
            EXPECT_THAT(unloaded(), HasSubstr("<GWInstance id=\"gw1\">"));
        } else {
            EXPECT_EQ(read_file(config), before);
        }
    }
}

TEST_F(GorsenTest, RunsUnderTheConsolesName)
{
    // The unknown option -q forces an error message, which must carry the name the program was
    // started under.
    ToolResult r = run_tool(std::string(TOOLS_DIR) + "/tmgorsen", {"-q"}, env(), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("tmgorsen"));
}

} // namespace
