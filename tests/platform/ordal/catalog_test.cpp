// Message catalogs: the typed formatter, catalog lines, the compiled-in
// catalog sources and writing catalog messages.
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "ulog_reader.h"
#include "vnx_ordal.h"

namespace {

// These four makers fix the kind of an argument in the case tables: the parameter's static type
// decides which to_arg conversion runs. S therefore keeps a null pointer a string argument, which
// prints as "(null)".
vnx_arg I(long long v) { return vnx_detail::to_arg(v); }
vnx_arg U(unsigned long long v) { return vnx_detail::to_arg(v); }
vnx_arg D(double v) { return vnx_detail::to_arg(v); }
vnx_arg S(const char *v) { return vnx_detail::to_arg(v); }

// One row of the formatter table. The text in what labels failures and is also turned into the
// test's name, so two rows must not end up with the same one.
struct FormatCase {
    const char *what;
    const char *format;
    std::vector<vnx_arg> args;
    const char *expect;
};

class TypedFormat : public ::testing::TestWithParam<FormatCase> {};

// The buffer is larger than the expected texts, so nothing is cut here and the returned count has
// to equal the length of the text, without the terminating NUL.
TEST_P(TypedFormat, PrintsByTheArgumentsKind)
{
    const FormatCase &c = GetParam();
    char buf[512];
    // The argument count travels separately from the array; with an empty vector it is 0 and the
    // array pointer may be null.
    int n = vnx_format_typed(buf, sizeof buf, c.format, c.args.data(), static_cast<int>(c.args.size()));
    EXPECT_STREQ(buf, c.expect) << c.what;
    EXPECT_EQ(n, static_cast<int>(strlen(c.expect))) << c.what;
}

// The rows pin one rule: the argument's own kind picks the way it prints, and the conversion
// contributes flags, width, precision and integer size. So 2.5 given to %d prints 2.5, and -1
// prints as ffffffff under %x but as sixteen f digits under %lx. A conversion that runs out of
// arguments prints nothing, while an unknown or unfinished one is copied as it stands. %n and a
// star consume an argument even when it is of no use to them, which keeps the later ones aligned.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedFormat,
    ::testing::Values(
        FormatCase{"int as %d", "%d", {I(42)}, "42"},
        FormatCase{"string given to %d", "n=%d", {S("abc")}, "n=abc"},
        FormatCase{"int given to %s", "%s", {I(-7)}, "-7"},
        FormatCase{"missing argument prints nothing", "%s and %s", {S("a")}, "a and "},
        FormatCase{"no arguments at all", "from %s to %s code %d", {}, "from  to  code "},
        FormatCase{"extra arguments are ignored", "%d", {I(1), I(2)}, "1"},
        FormatCase{"width", "[%5d]", {I(42)}, "[   42]"},
        FormatCase{"left-justified string", "[%-5s]", {S("ab")}, "[ab   ]"},
        FormatCase{"precision of a double", "%.2f", {D(3.14159)}, "3.14"},
        FormatCase{"int given to %f", "%.2f", {I(3)}, "3.00"},
        FormatCase{"double given to %d", "%d", {D(2.5)}, "2.5"},
        FormatCase{"zero padding", "%08.3f", {D(3.14159)}, "0003.142"},
        FormatCase{"hex of a negative int wraps to int width", "%x", {I(-1)}, "ffffffff"},
        FormatCase{"hex with l wraps to 64 bits", "%lx", {I(-1)}, "ffffffffffffffff"},
        FormatCase{"alternate hex", "%#x", {I(255)}, "0xff"},
        FormatCase{"length modifiers", "%ld %lld %hd %zu", {I(1), I(2), I(3), U(4)}, "1 2 3 4"},
        FormatCase{"full unsigned range", "%u", {U(18446744073709551615ull)}, "18446744073709551615"},
        FormatCase{"unsigned given to %d", "%d", {U(18446744073709551615ull)}, "18446744073709551615"},
        FormatCase{"character", "%c", {I('A')}, "A"},
        FormatCase{"string given to %c", "-%c", {S("xyz")}, "-xyz"},
        FormatCase{"NUL character prints nothing", "[%c]", {I(0)}, "[]"},
        FormatCase{"null string", "%s", {S(nullptr)}, "(null)"},
        FormatCase{"percent sign", "100%% of %d", {I(5)}, "100% of 5"},
        FormatCase{"%n writes nothing and uses its argument", "%n%s", {I(1), S("x")}, "x"},
        FormatCase{"star width", "[%*d]", {I(6), I(42)}, "[    42]"},
        FormatCase{"negative star width left-justifies", "[%*d]", {I(-4), I(7)}, "[7   ]"},
        FormatCase{"star precision", "%.*s", {I(2), S("abcdef")}, "ab"},
        FormatCase{"string given to a star width is used up", "[%*d]", {S("w"), I(3)}, "[3]"},
        FormatCase{"string precision", "%.3s", {S("abcdef")}, "abc"},
        FormatCase{"incomplete conversion is shown", "a%5", {I(1)}, "a%5"},
        FormatCase{"trailing percent", "abc%", {}, "abc%"},
        FormatCase{"unknown conversion is shown", "%y%d", {I(3)}, "%y3"},
        FormatCase{"undefined flags are dropped", "[%#05s]", {S("ab")}, "[   ab]"},
        FormatCase{"plus flag", "%+d", {I(5)}, "+5"},
        FormatCase{"exponent", "%e", {D(1500.0)}, "1.500000e+03"}),
    vesk::test::NameFromWhat());

// The return value counts the characters stored, unlike snprintf, which reports the length it
// would have needed. With 8 bytes that is 7 characters and the NUL.
TEST(TypedFormatLimits, HugeWidthIsCappedAndCut)
{
    std::vector<vnx_arg> args = {I(1)};
    char small[8];
    int n = vnx_format_typed(small, sizeof small, "%999999999d", args.data(), 1);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(strlen(small), 7u);

    // The buffer has to be larger than the cap, or the result would show the buffer's limit
    // instead.
    std::string big(10000, '\0');
    n = vnx_format_typed(big.data(), big.size(), "%999999999d", args.data(), 1);
    EXPECT_EQ(n, 4096); // the width cap
}

// A null format still has to leave a terminated string behind. The buffer starts as "xyz", so the
// empty result proves that the call wrote to it.
TEST(TypedFormatLimits, NullBufferAndFormat)
{
    EXPECT_EQ(vnx_format_typed(nullptr, 0, "%d", nullptr, 0), 0);
    char buf[4] = "xyz";
    EXPECT_EQ(vnx_format_typed(buf, sizeof buf, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(buf, "");
}

// Builds a whole catalog line as a string for the tests below. The returned length is dropped, and
// a line of 1024 bytes or more would come back cut.
std::string line(int set, int number, std::vector<vnx_arg> args = {})
{
    char buf[1024];
    vnx_catalog_format(buf, sizeof buf, set, number, args.data(), static_cast<int>(args.size()));
    return buf;
}

TEST(CatalogLine, TagNumberLevelText)
{
    std::string l = line(VNX_SET_DROSK, 189, {S("UTF-8"), S("ISO-2022-JP")});
    // A find from the end that may only start at position 0 is a prefix test. The two encoding
    // names are looked for separately, so the wording around them is free to change.
    EXPECT_EQ(l.rfind("DROSK_CAT:189: ERROR: ", 0), 0u) << l;
    EXPECT_NE(l.find("UTF-8"), std::string::npos);
    EXPECT_NE(l.find("ISO-2022-JP"), std::string::npos);

    l = line(VNX_SET_DROSK, 300, {S("encconv"), I(71)});
    EXPECT_EQ(l, "DROSK_CAT:300: ERROR: Memory allocation failed in encconv, code 71");
}

// The arguments come in the wrong order for the text, a number for the name and a string for the
// code. Since printing goes by kind, 71 is never read as a pointer and both values still appear in
// the line.
TEST(CatalogLine, SwappedArgumentsAreStillSafe)
{
    std::string l = line(VNX_SET_DROSK, 300, {I(71), S("encconv")});
    EXPECT_EQ(l, "DROSK_CAT:300: ERROR: Memory allocation failed in 71, code encconv");
}

// Without a text there is no level either, and the arguments follow the number separated by
// spaces. An unknown set shows its number where the tag would be. A text that exists but is empty
// is a different case: it keeps its level, and no blank is left at the end.
TEST(CatalogLine, NumberWithoutTextShowsItsArguments)
{
    EXPECT_EQ(line(VNX_SET_DROSK, 9999, {S("a"), I(5), D(1.5)}), "DROSK_CAT:9999: a 5 1.5");
    EXPECT_EQ(line(VNX_SET_DROSK, 9999), "DROSK_CAT:9999:");
    EXPECT_EQ(line(77, 5, {S("x")}), "77:5: x");
    EXPECT_EQ(line(VNX_SET_TOOLS, 1115), "VESKTOOL_CAT:1115: INFO:"); // an empty text
}

TEST(CatalogLine, CutToTheBuffer)
{
    char buf[16];
    std::vector<vnx_arg> args = {S("encconv"), I(71)};
    // The cut falls inside the finished line, not inside one of its parts: "DROSK_CAT:300: " is
    // exactly 15 characters, so the NUL takes the sixteenth byte and the level no longer fits.
    int n = vnx_catalog_format(buf, sizeof buf, VNX_SET_DROSK, 300, args.data(), 2);
    EXPECT_EQ(n, 15);
    EXPECT_STREQ(buf, "DROSK_CAT:300: ");
}

TEST(CatalogLookup, TagsOfTheSets)
{
    const std::pair<int, const char *> sets[] = {
        {VNX_SET_PLATFORM, "VNX_CAT"},   {VNX_SET_ENGINE, "ORDAL_CAT"}, {VNX_SET_SECURITY, "VNXSEC_CAT"},
        {VNX_SET_KESTIN, "KESTIN_CAT"}, {VNX_SET_DROSK, "DROSK_CAT"},  {VNX_SET_TOOLS, "VESKTOOL_CAT"},
    };
    // Lookups that fail give a null pointer, both for an unknown set and for an unknown number in
    // a known set, so callers have to test the result before using it as a string.
    for (const auto &s : sets)
        EXPECT_STREQ(vnx_catalog_tag(s.first), s.second);
    EXPECT_EQ(vnx_catalog_tag(77), nullptr);
    EXPECT_EQ(vnx_catalog_text(77, 1), nullptr);
    EXPECT_EQ(vnx_catalog_level(VNX_SET_DROSK, 9999), nullptr);
    EXPECT_STREQ(vnx_catalog_level(VNX_SET_DROSK, 19), "INFO");
}

TEST(CatalogLookup, NumbersOtherPartsLog)
{
    // Numbers that must keep a text, by set. The check is for existence, not wording, so a message
    // may be reworded but removing or renumbering one of these fails here with its set and number.
    const std::pair<int, std::vector<int>> required[] = {
        {VNX_SET_PLATFORM, {426, 582, 585, 586, 587, 1052, 1053, 1055, 1436, 2018, 2019, 5010, 6218, 6237, 6238,
                            6267, 6268, 6269, 6495, 6638, 6639, 6640, 6920, 6921}},
        {VNX_SET_ENGINE, {903, 904, 3000, 6723, 6803, 6804}},
        {VNX_SET_SECURITY, {523, 524, 525, 526}},
        {VNX_SET_KESTIN, {101, 102, 103, 104}},
        {VNX_SET_DROSK, {1, 19, 20, 100, 111, 163, 189, 300, 1001, 1024, 1604, 1605, 1626, 1627}},
        {VNX_SET_TOOLS, {1001, 1002, 1003, 1004, 1005, 1007, 1008, 1009, 1011, 1012, 1302, 3011, 3012, 3013}},
    };
    for (const auto &r : required)
        for (int n : r.second)
            EXPECT_NE(vnx_catalog_text(r.first, n), nullptr) << r.first << "/" << n;
}

TEST(CatalogLookup, ServiceCountMessagesNameServiceEntries)
{
    // The console shows the control tool's output only when it says so.
    for (int n : {3011, 3012, 3013})
        EXPECT_NE(std::string(vnx_catalog_text(VNX_SET_TOOLS, n)).find("service entries"), std::string::npos) << n;
}

TEST(CatalogLookup, TextIntoBuffer)
{
    // Eight bytes hold seven characters, here "Memory " with its blank. A cut text still counts as
    // success with 0; an unknown number gives -1 and empties the buffer, so the earlier text does
    // not linger.
    char buf[8];
    EXPECT_EQ(vnx_catalog_text_buf(VNX_SET_DROSK, 300, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), std::string(vnx_catalog_text(VNX_SET_DROSK, 300)).substr(0, 7));
    EXPECT_EQ(vnx_catalog_text_buf(VNX_SET_DROSK, 9999, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
}

TEST(CatalogText, FormattedWithoutTagAndLevel)
{
    char buf[256];
    // Success returns a positive value, and the text comes without the "DROSK_CAT:1033: " part
    // that a full catalog line has. An unknown number gives -1 and an empty buffer, even though an
    // argument was passed.
    EXPECT_GT(vnx_cattext(buf, sizeof buf, VNX_SET_DROSK, 1033, "Echo", "it broke"), 0);
    EXPECT_STREQ(buf, "Service Echo failed: it broke");
    EXPECT_EQ(vnx_cattext(buf, sizeof buf, VNX_SET_DROSK, 9999, "x"), -1);
    EXPECT_STREQ(buf, "");
}

// The kind follows from the C++ type at compile time: bool and unsigned short count as unsigned,
// this plain enum as signed, and long double is narrowed to double. A pointer to a number is a
// pointer argument, but a string literal decays to a string argument.
TEST(CatalogArgs, CxxTypesMapToKinds)
{
    std::string s = "str";
    unsigned short us = 7;
    bool b = true;
    enum Colour { RED = 3 } c = RED;
    long double ld = 0.5L;
    char buf[256];
    // A std::string and a bare nullptr can be passed directly; the null prints as "(null)" rather
    // than being treated as a missing argument, which would print nothing.
    vnx_cattext(buf, sizeof buf, VNX_SET_DROSK, 1654, s, nullptr);
    EXPECT_STREQ(buf, "str: (null)");
    vnx_arg a = vnx_detail::to_arg(us);
    EXPECT_EQ(a.kind, vnx_arg::VNX_ARG_UINT);
    EXPECT_EQ(vnx_detail::to_arg(b).kind, vnx_arg::VNX_ARG_UINT);
    EXPECT_EQ(vnx_detail::to_arg(c).kind, vnx_arg::VNX_ARG_INT);
    EXPECT_EQ(vnx_detail::to_arg(ld).kind, vnx_arg::VNX_ARG_DBL);
    EXPECT_EQ(vnx_detail::to_arg(&us).kind, vnx_arg::VNX_ARG_PTR);
    EXPECT_EQ(vnx_detail::to_arg("lit").kind, vnx_arg::VNX_ARG_STR);
}

TEST(CatalogMessage, GoesToTheUserLog)
{
    // The capture has to exist before the first message is logged, since the counts below are
    // taken from it.
    vesk::test::UlogCapture cap;
    EXPECT_EQ(vnx_catlog(VNX_SET_DROSK, 189, "UTF-8", "EBCDIC-XX"), 0);
    EXPECT_EQ(vnx_catlog(VNX_SET_KESTIN, 101, "debug mutex", "creation", "veskdbg", 49), 0);
    EXPECT_EQ(cap.count("DROSK_CAT", 189), 1);
    // This one is an assertion because the next line takes the first message of the list, which
    // would not exist with a count of 0.
    ASSERT_EQ(cap.count("KESTIN_CAT", 101), 1);
    EXPECT_NE(cap.messages("KESTIN_CAT", 101)[0].find("veskdbg"), std::string::npos);
}

TEST(CatalogMessage, StandardStreams)
{
    // Fetching the captured text also ends the capture, so each of the two streams is captured
    // around a single call. The expected texts include the newline that the call adds to the line.
    testing::internal::CaptureStdout();
    EXPECT_EQ(vnx_catmsg(VNX_FORM_STDOUT, VNX_SET_TOOLS, 61, "/cfg/file"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VESKTOOL_CAT:61: INFO: Created the configuration /cfg/file\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, 41), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VESKTOOL_CAT:41: ERROR: VESKCONFIG is not set\n");
    // A destination code other than the known ones is refused with -1.
    EXPECT_EQ(vnx_catmsg(7, VNX_SET_TOOLS, 41), -1);
}

// Checks every conversion of a catalog text for well-formedness.
bool conversions_ok(const std::string &t, std::string &why)
{
    // Flags, width, precision, length modifier and conversion letter, in that order. The letter n
    // is left out on purpose of the check: a catalog text with %n fails although the formatter
    // accepts it.
    static const std::regex conv(R"(%[-+ #0]*(\*|[0-9]+)?(\.(\*|[0-9]+))?(hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGaAcsp])");
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] != '%')
            continue;
        // Both characters of "%%" are skipped together. Otherwise the second one would be taken as
        // the start of a conversion, and "100%% of" would be reported as bad.
        if (i + 1 < t.size() && t[i + 1] == '%') {
            i++;
            continue;
        }
        std::smatch m;
        // The match must begin at this very percent sign, which match_continuous enforces. Without
        // it "%y%d" would pass, because the search would find the valid %d further on. The named
        // string is needed because the match result keeps iterators into it.
        std::string rest = t.substr(i);
        if (!std::regex_search(rest, m, conv, std::regex_constants::match_continuous)) {
            why = "bad conversion at: " + rest;
            return false;
        }
    }
    return true;
}

// The sources themselves: each line well-formed, no number twice, and every
// entry reachable through the compiled-in catalog with the same text.
TEST(CatalogSources, WellFormedAndCompiledIn)
{
    // The platform's catalogs and the gateway's, which is kept in its own tree.
    std::vector<std::string> files; // paths
    for (const char *dir : {VNX_CATALOG_SOURCE_DIR, GATEWAY_CATALOG_SOURCE_DIR}) {
        DIR *d = opendir(dir);
        ASSERT_NE(d, nullptr) << dir;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The length test keeps substr within range and also leaves out a file called just
            // ".cat".
            if (n.size() > 4 && n.substr(n.size() - 4) == ".cat")
                files.push_back(std::string(dir) + "/" + n);
        }
        closedir(d);
    }
    // A new catalog source has to be counted here, and a directory that lost one is noticed.
    ASSERT_EQ(files.size(), 6u);
    const std::set<std::string> levels = {"ERROR", "WARN", "INFO"};
    const std::regex header(R"(#set ([0-9]+) ([A-Z_]+))");
    // The text is optional, so a line of number and level alone is valid and stands for an empty
    // text; the fourth group is then empty.
    const std::regex entry(R"(([0-9]+) ([A-Z]+)( (.*))?)");
    int total = 0;
    for (const auto &path : files) {
        std::ifstream in(path);
        const std::string f = path.substr(path.rfind('/') + 1);
        std::string first;
        ASSERT_TRUE(std::getline(in, first)) << f;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(first, m, header)) << f << ": " << first;
        int set = std::stoi(m[1]);
        // The set number appears in the file's name and in its header, and the two must agree: a
        // header with set 3 belongs in set3.cat.
        EXPECT_EQ(f, "set" + std::to_string(set) + ".cat");
        EXPECT_STREQ(vnx_catalog_tag(set), m[2].str().c_str()) << f;
        std::set<int> seen;
        int lineno = 1;
        for (std::string l; std::getline(in, l);) {
            lineno++;
            if (l.empty() || l[0] == '#')
                continue;
            ASSERT_TRUE(std::regex_match(l, m, entry)) << f << ":" << lineno << ": " << l;
            // The captures in m point into l, so they have to be used before the loop reads the
            // next line into it.
            int number = std::stoi(m[1]);
            EXPECT_TRUE(seen.insert(number).second) << f << ":" << lineno << ": number " << number << " twice";
            EXPECT_TRUE(levels.count(m[2])) << f << ":" << lineno << ": level " << m[2];
            std::string text = m[4];
            std::string why;
            EXPECT_TRUE(conversions_ok(text, why)) << f << ":" << lineno << ": " << why;
            const char *compiled = vnx_catalog_text(set, number);
            // A null has to stop the test here, because the comparison below would read it as a
            // string.
            ASSERT_NE(compiled, nullptr) << f << ":" << lineno;
            // A text with a backslash escape is spelled differently in the source than in memory,
            // so it is not compared; its presence and its level still are.
            if (text.find('\\') == std::string::npos) {
                EXPECT_EQ(text, compiled) << f << ":" << lineno;
            }
            EXPECT_STREQ(vnx_catalog_level(set, number), m[2].str().c_str());
            total++;
        }
    }
    // Files holding nothing but a header would pass the loop without a single check. This lower
    // bound catches that.
    EXPECT_GT(total, 400);
}

} // namespace
