// The environment, yes-tests, decimal conversion, option parser and the
// program name of the engine library.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "vnx_ordal.h"

namespace {

// Runs the option parser over ARGS and describes every result: the letter
// (with "=arg" when it took one), "?(x)" or ":(x)" with the option letter
// of an error, and "end@N" with the index where the scan stopped.
std::string scan(const char *optstring, std::vector<std::string> args)
{
    // The strings in args are this function's own copies and the vector is not resized below, so
    // the writable pointers taken here stay valid for the whole scan.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // The closing null follows the argv convention and is left out of the count, which comes from
    // args.size().
    argv.push_back(nullptr);
    // The parser keeps its position in a global, so each scan has to start again at 1, just past
    // the program name.
    vnx_optind = 1;
    std::string out;
    // The limit of 50 turns a parser that never returns -1 into a mismatch ending in "(runaway)"
    // instead of a hanging test.
    for (int guard = 0; guard < 50; guard++) {
        int c = vnx_getopt(static_cast<int>(args.size()), argv.data(), optstring);
        if (!out.empty())
            out += ' ';
        // For p -i GW1 -c cfg the calls give 'i', 'c' and -1 with the index at 5, which reads
        // "i=GW1 c=cfg end@5".
        if (c == -1) {
            out += "end@" + std::to_string(vnx_optind);
            return out;
        }
        // An error does not end the scan: -rxv with "rv" gives "r ?(x) v end@2", since the parser
        // carries on inside the group.
        if (c == '?' || c == ':') {
            out += std::string(1, static_cast<char>(c)) + "(" + std::string(1, static_cast<char>(vnx_optopt)) + ")";
            continue;
        }
        out += static_cast<char>(c);
        // A flag has to leave vnx_optarg null even right after an option that took an argument;
        // otherwise the n following "s=rpc" in the loader row would show a stale value.
        if (vnx_optarg)
            out += std::string("=") + vnx_optarg;
    }
    return out + " (runaway)";
}

// One row of the parser table; args includes the program name at index 0, and what also supplies
// the test's name.
struct GetoptCase {
    const char *what;
    const char *optstring;
    std::vector<std::string> args;
    const char *expect;
};

class GetoptTable : public ::testing::TestWithParam<GetoptCase> {
protected:
    // The reporting switch is a global shared with the other tests, so the table silences it for
    // each row and TearDown sets it back to 1.
    void SetUp() override { vnx_opterr = 0; }
    void TearDown() override { vnx_opterr = 1; }
};

TEST_P(GetoptTable, Scans)
{
    const GetoptCase &c = GetParam();
    EXPECT_EQ(scan(c.optstring, c.args), c.expect) << c.what;
}

// A leading colon changes a missing argument from '?' to ':', but an unknown letter stays '?'. The
// end index tells whether the stopping word was consumed: "--" is skipped and gives end@2, while a
// lone "-" or an operand is left in place and gives end@1.
INSTANTIATE_TEST_SUITE_P(
    Optstrings, GetoptTable,
    ::testing::Values(
        GetoptCase{"separate arguments", "i:c:", {"p", "-i", "GW1", "-c", "cfg"}, "i=GW1 c=cfg end@5"},
        GetoptCase{"attached argument, operand stops", "i:c:", {"p", "-iGW1", "rest"}, "i=GW1 end@2"},
        GetoptCase{"quiet flag option", ":f", {"p", "-f"}, "f end@2"},
        GetoptCase{"quiet unknown letter is still ?", ":f", {"p", "-x"}, "?(x) end@2"},
        GetoptCase{"missing argument", "i:c:", {"p", "-i"}, "?(i) end@2"},
        GetoptCase{"quiet missing argument", ":i:", {"p", "-i"}, ":(i) end@2"},
        GetoptCase{"loader options", "1ns:v:yD:", {"p", "-1", "-s", "rpc", "-ny", "-D5", "file.xml"},
                   "1 s=rpc n y D=5 end@6"},
        GetoptCase{"grouped flags", "rv", {"p", "-rv"}, "r v end@2"},
        GetoptCase{"unknown letter inside a group", "rv", {"p", "-rxv"}, "r ?(x) v end@2"},
        GetoptCase{"double dash ends options", "ab", {"p", "--", "-a"}, "end@2"},
        GetoptCase{"lone dash is an operand", "ab", {"p", "-"}, "end@1"},
        GetoptCase{"no permutation", "ab", {"p", "x", "-a"}, "end@1"},
        GetoptCase{"argument may start with a dash", "a:", {"p", "-a", "-b"}, "a=-b end@3"},
        GetoptCase{"control tool", "ef:", {"p", "-e", "-f", "pat", "status"}, "e f=pat end@4"},
        GetoptCase{"colon is never an option", "ab", {"p", "-a:"}, "a ?(:) end@2"},
        GetoptCase{"no arguments at all", "ab", {"p"}, "end@1"}),
    vesk::test::NameFromWhat());

TEST(Getopt, RestartsAfterAbandonedScanInsideGroup)
{
    vnx_opterr = 0;
    char a0[] = "p", a1[] = "-abc";
    char *argv1[] = {a0, a1, nullptr};
    vnx_optind = 1;
    // After 'a' the letters b and c are still unread, so the parser holds a place inside the word
    // in addition to vnx_optind.
    ASSERT_EQ(vnx_getopt(2, argv1, "abc"), 'a'); // scan left in the middle of "-abc"
    // Only vnx_optind is reset by scan, and that must be enough to drop the rest of "-abc"; a
    // leftover b or c would appear here as an error.
    EXPECT_EQ(scan("xy", {"p", "-y", "-x"}), "y x end@3");
    EXPECT_EQ(scan("abc", {"p", "-abc"}), "a b c end@2");
    vnx_opterr = 1;
}

TEST(Getopt, ReportsUnlessQuietOrSilenced)
{
    testing::internal::CaptureStderr();
    scan("a", {"p", "-z"});
    std::string loud = testing::internal::GetCapturedStderr();
    EXPECT_NE(loud.find("-- z"), std::string::npos);

    // One capture covers both ways to keep quiet: first a leading colon with vnx_opterr still 1,
    // then a plain option string with vnx_opterr at 0.
    testing::internal::CaptureStderr();
    scan(":a", {"p", "-z"});
    vnx_opterr = 0;
    scan("a", {"p", "-z"});
    vnx_opterr = 1;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HelpAsked, ReadsTheOptionsAsTheParserDoes)
{
    struct Case {
        const char *what;
        const char *optstring;
        std::vector<std::string> args;
        // The answer is 1 only where the parser would reach -h or --help as an option of its own
        // that optstring does not define; as an argument, an operand or a word after "--" it is 0.
        int asked;
    } cases[] = {
        {"short letter", "i:c:", {"p", "-h"}, 1},
        {"long word", "i:c:", {"p", "--help"}, 1},
        {"after other options", "i:c:", {"p", "-i", "GW1", "-h"}, 1},
        {"inside a group of flags", "ny", {"p", "-nhy"}, 1},
        {"after an unknown letter", "f", {"p", "-x", "-h"}, 1},
        {"quiet option string", ":f", {"p", "-h"}, 1},
        {"as an option's argument", "i:c:", {"p", "-i", "-h"}, 0},
        {"as an attached argument", "o:", {"p", "-oh"}, 0},
        {"as an operand", "ab", {"p", "file", "-h"}, 0},
        {"after the double dash", "ab", {"p", "--", "-h"}, 0},
        {"the letter is an option of its own", "h", {"p", "-h"}, 0},
        {"other long words", "ab", {"p", "--helpful"}, 0},
        {"no arguments", "ab", {"p"}, 0},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        // The cast gives the char pointers argv needs; the table itself is not const, so its
        // strings really are writable.
        for (auto &a : const_cast<std::vector<std::string> &>(c.args))
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Starting from 3 rather than 1 exposes a help check that resets or moves the index, and
        // line-up with the parser's start value is restored after the loop.
        vnx_optind = 3;
        EXPECT_EQ(vnx_help_asked(static_cast<int>(c.args.size()), argv.data(), c.optstring), c.asked) << c.what;
        EXPECT_EQ(vnx_optind, 3) << c.what << ": the parser's state is left alone";
    }
    vnx_optind = 1;
}

// The two results differ for unclear text: "n" and "maybe"-like words both give 0 in is_yes, but
// only the former gives VNX_YN_NO in yes_no.
struct YesCase {
    const char *text;
    int is_yes;
    int yes_no;
};

TEST(YesTests, Table)
{
    const YesCase cases[] = {
        {"y", 1, VNX_YN_YES},     {"Y", 1, VNX_YN_YES},       {"yes", 1, VNX_YN_YES},
        {"YeS", 1, VNX_YN_YES},   {"n", 0, VNX_YN_NO},        {"No", 0, VNX_YN_NO},
        {"", 0, VNX_YN_UNKNOWN},  {nullptr, 0, VNX_YN_UNKNOWN}, {"yess", 0, VNX_YN_UNKNOWN},
        {"ye", 0, VNX_YN_UNKNOWN}, {" y", 0, VNX_YN_UNKNOWN},  {"true", 0, VNX_YN_UNKNOWN},
        {"1", 0, VNX_YN_UNKNOWN}, {"nope", 0, VNX_YN_UNKNOWN},
    };
    for (const auto &c : cases) {
        const char *t = c.text ? c.text : "(null)";
        EXPECT_EQ(vnx_is_yes(c.text) != 0, c.is_yes != 0) << t;
        EXPECT_EQ(vnx_yes_no(c.text), c.yes_no) << t;
    }
}

// An answer line may have blanks and a line end around the word, unlike the text in the table
// above where " y" is not accepted. What remains must still be the whole word, so "yes please" is
// no yes.
TEST(YesTests, AnswerLine)
{
    const std::pair<const char *, int> cases[] = {
        {"yes\n", 1}, {"  y\r\n", 1}, {"Y", 1},       {"\tyes \n", 1}, {"no\n", 0},
        {"\n", 0},    {"", 0},        {"yes please\n", 0}, {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vnx_answer_is_yes(c.first) != 0, c.second != 0) << (c.first ? c.first : "(null)");
}

// Leading white space is skipped and reading stops at the first character that is no digit, so "3
// 4" gives 3. Values out of range are clamped: 2147483648 is one more than INT_MAX and yields
// INT_MAX instead of wrapping to a negative number.
TEST(Atoi, Table)
{
    const std::pair<const char *, int> cases[] = {
        {"42", 42},
        {"  17abc", 17},
        {"\t\n 3", 3},
        {"3 4", 3},
        {"abc", 0},
        {"", 0},
        {nullptr, 0},
        {"-5", -5},
        {"+7", 7},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999", INT_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vnx_atoi(c.first), c.second) << (c.first ? c.first : "(null)");
}

TEST(Environment, PutenvCopiesAndSetsEmptyValues)
{
    char assignment[] = "VNX_ENV_TEST=first";
    ASSERT_EQ(vnx_putenv(assignment), 0);
    // The new text has the same length, so it fits the array. Plain putenv keeps the caller's
    // pointer and would now show "other"; vnx_putenv must have taken a copy.
    strcpy(assignment, "VNX_ENV_TEST=other");
    EXPECT_STREQ(vnx_getenv("VNX_ENV_TEST"), "first");

    // An empty value sets the variable to "" and does not remove it, hence the separate check
    // against null.
    ASSERT_EQ(vnx_putenv("VNX_ENV_TEST="), 0);
    ASSERT_NE(vnx_getenv("VNX_ENV_TEST"), nullptr);
    EXPECT_STREQ(vnx_getenv("VNX_ENV_TEST"), "");

    // Only the first equals sign separates name and value, so the value here is "a=b".
    EXPECT_EQ(vnx_putenv("VNX_ENV_TEST=a=b"), 0);
    EXPECT_STREQ(vnx_getenv("VNX_ENV_TEST"), "a=b");
    unsetenv("VNX_ENV_TEST");
}

// An assignment needs a non-empty name and an equals sign. Lookups of a null, empty or unset name
// all give null.
TEST(Environment, RefusesMalformedAssignments)
{
    EXPECT_EQ(vnx_putenv(nullptr), -1);
    EXPECT_EQ(vnx_putenv("=value"), -1);
    EXPECT_EQ(vnx_putenv("NO_EQUALS_SIGN"), -1);
    EXPECT_EQ(vnx_getenv(nullptr), nullptr);
    EXPECT_EQ(vnx_getenv(""), nullptr);
    EXPECT_EQ(vnx_getenv("VNX_SURELY_UNSET_VARIABLE"), nullptr);
}

TEST(ProgramName, BasenameAndToolInit)
{
    // Slash and backslash both separate directories, the extension is kept, and a trailing slash
    // or a null path gives an empty string, not null.
    const std::pair<const char *, const char *> cases[] = {
        {"/opt/vnx/bin/gorsen", "gorsen"}, {"C:\\vnx\\bin\\tolvar.exe", "tolvar.exe"},
        {"harlix", "harlix"},              {"dir/", ""},
        {"", ""},                          {nullptr, ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vnx_basename(c.first), c.second) << (c.first ? c.first : "(null)");

    char a0[] = "/usr/local/bin/wsdlwriter";
    char *argv[] = {a0, nullptr};
    // The program name is taken from the last part of argv[0], and a later vnx_program_name call
    // replaces it.
    EXPECT_EQ(vnx_tool_prog_init(vnx_thread_ctx(), 1, argv), 0);
    EXPECT_STREQ(vnx_get_program_name(), "wsdlwriter");
    vnx_program_name("DROSK");
    EXPECT_STREQ(vnx_get_program_name(), "DROSK");
    int argc = 1;
    char **pargv = argv;
    // A command line with nothing but the program name must come back as the same array, which the
    // pointer comparison checks.
    EXPECT_EQ(vnx_args_preprocess(&argc, &pargv), 0);
    EXPECT_EQ(pargv, argv);
}

} // namespace
