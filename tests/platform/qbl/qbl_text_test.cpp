// The readable text form of fielded buffers: its exact shape, a round trip
// through every field type, what reading accepts and refuses, and the dump
// tool driven from outside.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "qbl_test_env.h"
#include "ulog_reader.h"
#include "vnx_qbl.h"
#include "vnx_view.h"

namespace {

using qbltest::CleanEnv;
using qbltest::ResetTables;

// Feeds text to the reader, prints the resulting buffer and compares strings, so reading and
// printing check each other. The fixture writes one field table and one view file to a temporary
// directory, points the environment at them and drops loaded tables; from() then fills the shared
// buffer and print32() turns it back into text or an error string. Refused inputs sit in parameter
// tables. The tool tests derive from the same fixture because the child process inherits the
// environment it sets.
const char *kTable = "*base 1000\n"
                     "COUNT 1 long\nNAME 2 string\nBLOB 3 carray\nSUB 4 qbl32\nOLD 5 qbl\nPAIR 6 view32\n"
                     "TEXT 7 mbstring\nS 8 short\nC 9 char\nF 10 float\nD 11 double\nI 12 int\nB 13 bool\n"
                     "UC 14 uchar\nSC 15 schar\nW 16 wchar\nUI 17 uint\nUL 18 ulong\nLL 19 llong\nULL 20 ullong\n"
                     "LD 21 ldouble\n";
// The C flag gives label a counter, which decides how many of its two 8-byte elements are printed.
const char *kViews = "VIEW pair\nlong key 1 - - 0\nstring label 2 C 8 -\nEND\n";

// A failed print comes back as "<error N>", so a caller can compare success and failure alike with
// one string.
std::string print32(const void *buf)
{
    char *out = nullptr;
    size_t n = 0;
    FILE *mem = open_memstream(&out, &n);
    int rc = qbl32_fprint(mem, buf);
    // The stream must be closed before out and n are read, since they are only brought up to date
    // on a flush or close. The memory then belongs to the caller, hence the free below.
    fclose(mem);
    std::string text(out ? out : "", n);
    free(out);
    return rc == 0 ? text : "<error " + std::to_string(*qbl32_error_addr()) + ">";
}

// Members are destroyed in reverse order: the tables are dropped first, then the old environment
// returns, and the directory goes last. Keep that order, so that no table loaded here outlives its
// variables.
class TextForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("FLDTBLDIR32", dir_.path());
        env_.set("FIELDTBLS32", dir_.write("t", kTable));
        env_.set("FLDTBLDIR", dir_.path());
        // A bare file name, resolved through FLDTBLDIR, whereas the 32-bit variable above takes
        // the path that write() returns.
        env_.set("FIELDTBLS", "t");
        env_.set("VIEWDIR32", dir_.path());
        env_.set("VIEWFILES32", dir_.write("v.VV", kViews));
        // reset_ cleared the tables when it was constructed, before the variables had their
        // values. Clearing again makes the next lookup load under the settings above.
        ResetTables::reset();
        buf_.assign(8192, 0);
    }
    // Needs no init call first: the reader sets up the zeroed buffer itself and leaves it valid
    // but empty when it returns -1.
    int from(const std::string &text) { return qbl32_from_text(buf_.data(), (uint32_t)buf_.size(), text.c_str()); }

    vesk::test::TempDir dir_;
    CleanEnv env_;
    ResetTables reset_;
    std::vector<char> buf_;
};

// The id 33555432 is (1 << 25) + 1000, a long numbered 1000. The table's numbers start at 1001, so
// this field has no name, prints by its id and sorts just before COUNT. NAME without an occurrence
// lands at 0; asking for occurrence 2 next makes the reader fill occurrence 1 with an empty
// string.
TEST_F(TextForm, OneLinePerOccurrenceInIndexOrder)
{
    ASSERT_EQ(from("NAME \"a\\tb\"\n"
                   "COUNT 5\n"
                   "# comments and blank lines are skipped\n"
                   "\n"
                   "NAME 2 x\n"
                   "@33555432 -7\n"),
              0)
        << qbl32_error_detail();
    EXPECT_EQ(print32(buf_.data()), "@33555432\t0\t-7\n"
                                    "COUNT\t0\t5\n"
                                    "NAME\t0\t\"a\\tb\"\n"
                                    "NAME\t1\t\"\"\n"
                                    "NAME\t2\t\"x\"\n");
}

// The input is already in printed form: sorted by id, tab separated, with each occurrence written
// out. Reading and printing must therefore reproduce it byte for byte. Values sit at the limits of
// their types, such as -32768 for a short, and 0.1 is given with 9 digits for a float and 17 for a
// double, enough to recover the same binary value.
TEST_F(TextForm, EveryTypeSurvivesARoundTrip)
{
    // in id order: type << 25 | number
    const std::string text = "S\t0\t-32768\n"
                             "COUNT\t0\t-2147483648\n"
                             "C\t0\t\"\\x00\"\n"
                             "F\t0\t0.100000001\n"
                             "D\t0\t0.10000000000000001\n"
                             "NAME\t0\t\"quote \\\" backslash \\\\ nl \\n\"\n"
                             "BLOB\t0\t\"\\x00\\x01\\xff ok\"\n"
                             "I\t0\t7\n"
                             "SUB\t0\t{\n"
                             "\tNAME\t0\t\"inner\"\n"
                             "\tSUB\t0\t{\n"
                             "\t\tCOUNT\t0\t1\n"
                             "\t}\n"
                             "}\n"
                             "PAIR\t0\tpair {\n"
                             "\tkey\t0\t9\n"
                             "\tlabel\t0\t\"one\"\n"
                             "\tlabel\t1\t\"two\"\n"
                             "}\n"
                             "TEXT\t0\tUTF-8:\"h\\xc3\\xa9\"\n"
                             "OLD\t0\t{\n"
                             "\tCOUNT\t0\t3\n"
                             "}\n"
                             "B\t0\t\"T\"\n"
                             "UC\t0\t\"\\xff\"\n"
                             "SC\t0\t\"\\x80\"\n"
                             "W\t0\t'\xe2\x82\xac'\n"
                             "UI\t0\t4294967295\n"
                             "UL\t0\t4000000000\n"
                             "LL\t0\t-9223372036854775808\n"
                             "ULL\t0\t18446744073709551615\n"
                             "LD\t0\t0.5\n";
    ASSERT_EQ(from(text), 0) << qbl32_error_detail();
    EXPECT_EQ(print32(buf_.data()), text);
    // and the values are the ones written
    char16_t w = 0;
    // On entry the length is the room at the destination, here one 2-byte char16_t. The three
    // UTF-8 bytes in the text have become a single unit.
    uint32_t len = 2;
    ASSERT_EQ(qbl32_get(buf_.data(), qbl32_field_id("W"), 0, &w, &len), 0);
    EXPECT_EQ(w, u'\u20ac');
    uint64_t ull = 0;
    ASSERT_EQ(qbl32_get(buf_.data(), qbl32_field_id("ULL"), 0, &ull, nullptr), 0);
    EXPECT_EQ(ull, UINT64_MAX);
    char blob[16];
    len = sizeof blob;
    ASSERT_EQ(qbl32_get(buf_.data(), qbl32_field_id("BLOB"), 0, blob, &len), 0);
    // The expected string needs its explicit length of 6, since its first byte is a NUL and would
    // end it at once. len now holds the stored length instead of the 16 bytes of room.
    EXPECT_EQ(std::string(blob, len), std::string("\x00\x01\xff ok", 6));
}

// The what text becomes the test name suffix, so it must be unique and hold only letters, digits
// and underscores. where is a piece of text that the error detail has to contain.
struct BadText {
    const char *what;
    const char *text;
    int err;
    const char *where;
};

class BadTexts : public TextForm, public ::testing::WithParamInterface<BadText> {};

// A failure discards the lines already read as well: in "COUNT 1, NOPE 2" the first line is good,
// yet the buffer ends with no fields.
TEST_P(BadTexts, AreRefusedWithTheirLine)
{
    const BadText &c = GetParam();
    EXPECT_EQ(from(c.text), -1);
    EXPECT_EQ(*qbl32_error_addr(), c.err) << qbl32_error_detail();
    EXPECT_NE(std::string(qbl32_error_detail()).find(c.where), std::string::npos) << qbl32_error_detail();
    EXPECT_EQ(qbl32_num(buf_.data()), 0);  // initialised and empty
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadTexts,
    ::testing::Values(BadText{"unknown_name", "COUNT 1\nNOPE 2\n", QBL_ENONAME, "line 2"},
                      BadText{"number_with_letters", "COUNT 1x\n", QBL_EVALUE, "line 1"},
                      BadText{"number_out_of_range", "S 40000\n", QBL_EVALUE, "line 1"},
                      BadText{"bad_occurrence", "COUNT first 1\n", QBL_EINVAL, "line 1"},
                      BadText{"missing_value", "\nCOUNT\n", QBL_EINVAL, "line 2"},
                      BadText{"too_many_words", "COUNT 0 1 2\n", QBL_EINVAL, "line 1"},
                      BadText{"unclosed_embedded_buffer", "SUB {\nCOUNT 1\n", QBL_EINVAL, "closing"},
                      BadText{"stray_brace", "COUNT 1\n}\n", QBL_EINVAL, "line 2"},
                      BadText{"string_with_nul", "NAME \"a\\x00b\"\n", QBL_EVALUE, "line 1"},
                      BadText{"bad_escape", "NAME \"a\\qb\"\n", QBL_EINVAL, "line 1"},
                      BadText{"open_quote", "NAME \"ab\n", QBL_EINVAL, "line 1"},
                      BadText{"char_of_two_bytes", "C \"ab\"\n", QBL_EVALUE, "line 1"},
                      BadText{"unknown_view", "PAIR nosuch {\n}\n", QBL_ENOVIEW, "line 1"},
                      BadText{"unknown_view_member", "PAIR pair {\nnope 0 1\n}\n", QBL_EMEMBER, "line 2"},
                      BadText{"mbstring_without_encoding", "TEXT \"abc\"\n", QBL_EINVAL, "line 1"},
                      BadText{"embedded_without_brace", "SUB 5\n", QBL_EINVAL, "line 1"},
                      BadText{"bad_id", "@0 5\n", QBL_EBADFLD, "line 1"}),
    [](const auto &info) { return std::string(info.param.what); });

// The 100 characters alone exceed the 64 bytes, whatever the header takes. The small buffer must
// still be readable afterwards, with a field count of zero.
TEST_F(TextForm, ASmallBufferSaysNoSpaceAndABiggerOneWorks)
{
    std::string text = "NAME \"" + std::string(100, 'x') + "\"\n";
    std::vector<char> small(64);
    EXPECT_EQ(qbl32_from_text(small.data(), 64, text.c_str()), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
    EXPECT_EQ(qbl32_num(small.data()), 0);
    std::vector<char> big(256);
    EXPECT_EQ(qbl32_from_text(big.data(), 256, text.c_str()), 0);
    EXPECT_EQ(qbl32_occur(big.data(), qbl32_field_id("NAME")), 1);
}

// Names come from FIELDTBLS here, which points at the same table file as the 32-bit tests, so the
// printed form can be compared directly.
TEST_F(TextForm, SixteenBitBuffersUseTheSameForm)
{
    std::vector<char> b(1024);
    ASSERT_EQ(qbl_from_text(b.data(), 1024, "COUNT 4\nNAME \"n\"\n"), 0) << qbl_error_detail();
    char *out = nullptr;
    size_t n = 0;
    FILE *mem = open_memstream(&out, &n);
    ASSERT_EQ(qbl_fprint(mem, b.data()), 0);
    fclose(mem);
    EXPECT_EQ(std::string(out, n), "COUNT\t0\t4\nNAME\t0\t\"n\"\n");
    free(out);
    // a 32-bit type has no place in a 16-bit buffer
    EXPECT_EQ(qbl_from_text(b.data(), 1024, "SUB {\n}\n"), -1);
}

TEST_F(TextForm, PrintingADamagedBufferFails)
{
    ASSERT_EQ(from("COUNT 1\n"), 0);
    // Flipping a bit is certain to change the byte, so the length can no longer be the one that
    // was stored for the value.
    buf_[28] ^= 0x40;  // the value length of the first entry
    EXPECT_EQ(print32(buf_.data()), "<error " + std::to_string(QBL_ECORRUPT) + ">");
}

// The dump tool, run as a program.
class DumpTool : public TextForm {
protected:
    // Runs the tool with ARGS; its standard output, and the exit status.
    std::string run(const std::string &args, int &status)
    {
        // Standard error goes to a file beside the test data, keeping it out of the compared
        // output. Each run truncates that file, so err() reports the latest run only.
        std::string cmd = std::string(QBLDUMP) + " " + args + " 2>" + dir_.path() + "/stderr";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int rc = pclose(p);
        // pclose returns a wait status, not an exit code. A tool killed by a signal yields -1,
        // which matches neither the 0 nor the 1 that the tests expect.
        status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }
    // A file that cannot be opened gives an empty string, so this may be called inside a failure
    // message.
    std::string err()
    {
        FILE *f = fopen((dir_.path() + "/stderr").c_str(), "r");
        std::string s;
        char buf[1024];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        if (f)
            fclose(f);
        return s;
    }
};

// With -m the tool reads the text and writes a buffer file; given only a path it prints that file.
// The nested SUB shows that embedded buffers survive the trip through the file.
TEST_F(DumpTool, MakesABufferFileAndPrintsItBack)
{
    const std::string text = "COUNT\t0\t12\nNAME\t0\t\"hello world\"\nSUB\t0\t{\n\tCOUNT\t0\t1\n}\n";
    std::string in = dir_.write("in.txt", text);
    std::string bin = dir_.path() + "/buf.bin";
    int status;
    run("-m " + in + " " + bin, status);
    ASSERT_EQ(status, 0) << err();
    EXPECT_EQ(run(bin, status), text);
    EXPECT_EQ(status, 0) << err();
}

TEST_F(DumpTool, PrintsAViewFile)
{
    int v = qbl32_view_find("pair");
    ASSERT_GE(v, 0);
    std::vector<char> data(qbl32_view_size("pair"));
    // Init goes first because it writes the defaults and zero counters that the set call then
    // updates. Setting label 0 raises its counter to 1, so one label is printed although the array
    // has two.
    qbl32_view_init(data.data(), "pair");
    qbl32_view_set(data.data(), v, qbl32_view_member(v, "label"), 0, "abc", 3);
    std::string file = dir_.write("view.bin", std::string(data.data(), data.size()));
    int status;
    EXPECT_EQ(run("-t view32 -v pair " + file, status), "key\t0\t0\nlabel\t0\t\"abc\"\n");
    EXPECT_EQ(status, 0) << err();
}

struct ToolFailure {
    const char *what;
    const char *args;    // FILE is replaced by a damaged buffer file
    const char *message;
};

class DumpToolFailures : public DumpTool, public ::testing::WithParamInterface<ToolFailure> {};

// Every row gets the same three files, all made from one good buffer, and must print nothing on
// standard output, exit with 1 and name the reason on standard error.
TEST_P(DumpToolFailures, ExitWithOneAndSayWhy)
{
    const ToolFailure &c = GetParam();
    ASSERT_EQ(from("COUNT 1\nNAME \"abc\"\n"), 0);
    int32_t used = qbl32_used(buf_.data());
    // Shrinking to the used size drops the free space, so the bytes copied next are a complete
    // buffer with no unused tail.
    qbl32_resize(buf_.data(), used);
    std::string good(buf_.data(), used);
    std::string damaged = good;
    damaged[8] = 99;  // the used size in the header
    dir_.write("good.bin", good);
    dir_.write("damaged.bin", damaged);
    // The first entry's value length starts at byte 28, so a file of 30 bytes stops inside that
    // entry.
    dir_.write("short.bin", good.substr(0, 30));
    std::string args = c.args;
    // Only the first DIR is replaced, which is enough while each row names one file.
    size_t at = args.find("DIR");
    if (at != std::string::npos)
        args.replace(at, 3, dir_.path());
    int status;
    EXPECT_EQ(run(args, status), "");
    EXPECT_EQ(status, 1);
    EXPECT_NE(err().find(c.message), std::string::npos) << err();
}

// wrong_library reads an undamaged 32-bit buffer as a 16-bit one, so the type check is what
// refuses it. The view rows fail over the -v option, before the content of good.bin could matter.
INSTANTIATE_TEST_SUITE_P(Table, DumpToolFailures,
                         ::testing::Values(ToolFailure{"damaged_header", "DIR/damaged.bin", "damaged"},
                                           ToolFailure{"truncated_file", "DIR/short.bin", "damaged"},
                                           ToolFailure{"missing_file", "DIR/none.bin", "No such file"},
                                           ToolFailure{"wrong_library", "-t qbl DIR/good.bin", "not a fielded buffer"},
                                           ToolFailure{"view_without_name", "-t view32 DIR/good.bin", "-v VIEW"},
                                           ToolFailure{"unknown_view", "-t view32 -v nosuch DIR/good.bin", "unknown view"},
                                           ToolFailure{"unknown_type", "-t json DIR/good.bin", "usage"}),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
