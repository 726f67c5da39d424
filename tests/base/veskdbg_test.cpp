// The VESKDBG trace: settings parsed from the variable, and the lines it
// writes to the user log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kestin.h"
#include "ulog_reader.h"
#include "veskdbg.h"
#include "vnx_ordal.h"

namespace {

using vesk::test::UlogCapture;

// Unlike vnx_ctx_slot, the call gets no constructor, so the tests call this only after set_veskdbg
// has run on the same thread. The pointer refers to the live record, and later settings show
// through it.
DROSKP_ctx *thread_record()
{
    return static_cast<DROSKP_ctx *>(vnx_ctx_slot_peek(vnx_thread_ctx(), VNX_SLOT_VESKDBG));
}

// Changing the variable is not enough: _vesk_setdebug must run for the settings to take effect,
// and it does so for the calling thread's context.
void set_veskdbg(const char *value)
{
    setenv("VESKDBG", value, 1);
    _vesk_setdebug(vnx_thread_ctx());
}

// The line that reports a new level starts with the same prefix and would be collected too. Tests
// therefore open their capture after set_veskdbg, or use "0", which writes no such line.
std::vector<std::string> trace_lines(const UlogCapture &ulog)
{
    std::vector<std::string> out;
    for (const std::string &l : ulog.lines())
        if (l.rfind("VESKDBG:", 0) == 0)
            out.push_back(l);
    return out;
}

class Veskdbg : public ::testing::Test {
protected:
    void TearDown() override
    {
        // This must come before unsetenv, because an unset variable leaves the settings as they
        // are and the filter would stay for the next test on this thread.
        set_veskdbg("0"); // drops the filter this thread may have kept
        unsetenv("VESKDBG");
    }

private:
    // As a member it exists before the test body runs and is destroyed after TearDown, so it also
    // covers the lines written by set_veskdbg there.
    UlogCapture outside_; // lines written outside a case's own capture land here
};

// The value of VESKDBG and what must follow from it: the two levels, whether a filter is kept,
// whether the new level is reported, and how often each of the three catalog messages is logged.
struct SettingCase {
    const char *name;
    const char *value;
    int low, high;
    bool filter;
    bool setting_line;
    int msg102, msg103, msg104;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SettingCase &c, std::ostream *os)
{
    *os << c.name;
}

class VeskdbgSettings : public Veskdbg, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(VeskdbgSettings, ParsesTheVariable)
{
    const SettingCase &c = GetParam();
    UlogCapture ulog;
    set_veskdbg(c.value);
    DROSKP_ctx *rec = thread_record();
    // Fatal, since the checks below read through the pointer.
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->low_level, c.low);
    EXPECT_EQ(rec->high_level, c.high);
    EXPECT_EQ(rec->filter != nullptr, c.filter);
    // The report repeats the variable's raw text, so " 7 " appears with its blanks although the
    // level is parsed as 7.
    EXPECT_EQ(ulog.containing(std::string("VESKDBG:  Setting debugging level to ") + c.value).size(),
              c.setting_line ? 1u : 0u);
    EXPECT_EQ(ulog.count("KESTIN_CAT", 102), c.msg102);
    EXPECT_EQ(ulog.count("KESTIN_CAT", 103), c.msg103);
    EXPECT_EQ(ulog.count("KESTIN_CAT", 104), c.msg104);
}

// A single number is the high level, with the low one at 0: "3" gives 0 to 3, while "2-5:^a" gives
// 2 to 5 and a filter. "2-y" keeps the 2, leaves the high level at 0 and reports nothing but
// message 103. "4:[" keeps its level without a filter. In "1:a-b" the dash comes after the colon,
// so it belongs to the expression and makes no range.
INSTANTIATE_TEST_SUITE_P(
    Trace, VeskdbgSettings,
    ::testing::Values(SettingCase{"SingleLevel", "3", 0, 3, false, true, 0, 0, 0},
                      SettingCase{"ZeroLogsNoSettingLine", "0", 0, 0, false, false, 0, 0, 0},
                      SettingCase{"NotANumber", "x", 0, 0, false, false, 1, 0, 0},
                      SettingCase{"RangeWithFilter", "2-5:^a", 2, 5, true, true, 0, 0, 0},
                      SettingCase{"SecondNumberBad", "2-y", 2, 0, false, false, 0, 1, 0},
                      SettingCase{"FilterDoesNotCompile", "4:[", 0, 4, false, true, 0, 0, 1},
                      SettingCase{"BlanksAroundTheNumber", " 7 ", 0, 7, false, true, 0, 0, 0},
                      SettingCase{"ColonWithoutExpression", "3:", 0, 3, false, true, 0, 0, 0},
                      SettingCase{"DashInsideTheExpression", "1:a-b", 0, 1, true, true, 0, 0, 0}),
    [](const ::testing::TestParamInfo<SettingCase> &i) { return std::string(i.param.name); });

TEST_F(Veskdbg, UnsetOrEmptyVariableKeepsTheSettings)
{
    set_veskdbg("2-6");
    // Set but empty is not the same as "0": the earlier 2 to 6 must survive.
    set_veskdbg("");
    EXPECT_EQ(thread_record()->low_level, 2);
    EXPECT_EQ(thread_record()->high_level, 6);
    unsetenv("VESKDBG");
    // Called directly, because set_veskdbg would define the variable again.
    _vesk_setdebug(vnx_thread_ctx());
    EXPECT_EQ(thread_record()->high_level, 6);
}

// Messages go in one by one and the trace lines must come out in the same order. A leading '>'
// opens a level and a leading '<' closes one.
struct OutputCase {
    const char *name;
    const char *setting;
    std::vector<std::string> messages;
    std::vector<std::string> lines;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.name;
}

class VeskdbgOutput : public Veskdbg, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(VeskdbgOutput, WritesTheExpectedLines)
{
    const OutputCase &c = GetParam();
    // Done before the capture opens; otherwise the report of a setting such as "2-5:^a" would be
    // among the lines compared.
    set_veskdbg(c.setting);
    UlogCapture ulog;
    for (const std::string &m : c.messages)
        _vesk_debug("%s", m.c_str());
    EXPECT_EQ(trace_lines(ulog), c.lines);

    // Whatever the case did, the depth is back at 0.
    UlogCapture probe;
    // Drops the case's filter, which could hide the probe: "1:^>" would. Two blanks before the
    // text then mean depth 0.
    set_veskdbg("0");
    _vesk_debug("probe");
    EXPECT_EQ(trace_lines(probe), std::vector<std::string>{"VESKDBG:  probe"});
}

// A plain message is indented by two blanks plus two for each open level, a brace only by the
// latter. A close lowers the depth before it is written, so "}b" lines up with "{b". With "2-5:^a"
// the lines for ">f" and "<f" are suppressed but still count: a1 gets four blanks and a2 gets two.
INSTANTIATE_TEST_SUITE_P(
    Trace, VeskdbgOutput,
    ::testing::Values(
        OutputCase{"OpenPlainClose", "0", {">f", "a", "<f"}, {"VESKDBG:{f", "VESKDBG:    a", "VESKDBG:}f"}},
        OutputCase{"NestedLevels",
                   "0",
                   {">a", ">b", "c", "<b", "<a"},
                   {"VESKDBG:{a", "VESKDBG:  {b", "VESKDBG:      c", "VESKDBG:  }b", "VESKDBG:}a"}},
        OutputCase{"CloseAtDepthZeroStaysAtZero", "0", {"<x", "p"}, {"VESKDBG:}x", "VESKDBG:  p"}},
        OutputCase{"TrailingNewlineIsDropped", "0", {"line\n"}, {"VESKDBG:  line"}},
        OutputCase{"FilteredOpenStillRaisesTheDepth",
                   "2-5:^a",
                   {">f", "a1", "b", "<f", "a2"},
                   {"VESKDBG:    a1", "VESKDBG:  a2"}},
        OutputCase{"FilterSeesTheMarkNotTheBrace", "1:^>", {">in", "x", "<out"}, {"VESKDBG:{in"}}),
    [](const ::testing::TestParamInfo<OutputCase> &i) { return std::string(i.param.name); });

TEST_F(Veskdbg, LongMessageIsCutToTheLineLimit)
{
    set_veskdbg("0");
    UlogCapture ulog;
    _vesk_debug("%s", std::string(600, 'm').c_str());
    auto lines = trace_lines(ulog);
    ASSERT_EQ(lines.size(), 1u);
    // The limit covers the whole line: 8 bytes of prefix, 2 blanks and 501 of the 600 m's make
    // 511.
    EXPECT_EQ(lines[0].size(), 511u);
    EXPECT_EQ(lines[0], "VESKDBG:  " + std::string(501, 'm'));
}

TEST_F(Veskdbg, FormatsArgumentsAndKeepsErrno)
{
    set_veskdbg("0");
    UlogCapture ulog;
    errno = 1234;
    _vesk_debug("%d-%s", 7, "x");
    // Checked directly after the trace call, before reading the log back can change errno.
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(trace_lines(ulog), std::vector<std::string>{"VESKDBG:  7-x"});
}

TEST_F(Veskdbg, EachThreadKeepsItsOwnFilter)
{
    set_veskdbg("1:^a");
    UlogCapture ulog;
    _vesk_debug("b from main"); // filtered here
    // VESKDBG still holds "1:^a" while this thread runs, yet its line appears: a thread that has
    // not called _vesk_setdebug has no filter. The join makes sure the line is written before the
    // log is read.
    std::thread([] { _vesk_debug("b from other"); }).join();
    EXPECT_EQ(trace_lines(ulog), std::vector<std::string>{"VESKDBG:  b from other"});
}

TEST(VeskdbgRecords, ConstructorsKeepTheOwnerAndDestructorsIgnoreNull)
{
    // Only the address matters; the constructors must store it unchanged as the owner.
    int owner = 0;
    auto *p = static_cast<DROSKP_ctx *>(DROSKP_new_ctx(&owner));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->owner, &owner);
    EXPECT_EQ(p->filter, nullptr);
    EXPECT_EQ(p->high_level, 0);
    EXPECT_EQ(vnx_mutex_lock(&p->mutex), 0) << "the record's mutex is usable";
    EXPECT_EQ(vnx_mutex_unlock(&p->mutex), 0);
    DROSKP_del_ctx(p);

    auto *t = static_cast<DROSKT_ctx *>(DROSKT_new_ctx(&owner));
    auto *c = static_cast<DROSKC_ctx *>(DROSKC_new_ctx(&owner));
    ASSERT_NE(t, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(t->owner, &owner);
    EXPECT_EQ(c->owner, &owner);
    DROSKT_del_ctx(t);
    DROSKC_del_ctx(c);

    // All three destructors must accept null and return without touching anything.
    DROSKP_del_ctx(nullptr);
    DROSKT_del_ctx(nullptr);
    DROSKC_del_ctx(nullptr);
}

TEST(VeskdbgRecords, PlatformSlotBuildsTheRecordOnAFreshThread)
{
    // Written by the other thread and read after the join, which orders the two. The record is
    // examined inside the thread because it does not outlive it.
    bool made = false;
    std::thread([&] {
        vnx_ctx *ctx = vnx_thread_ctx();
        // The slot calls the constructor with the context as its argument, which is why the owner
        // must equal ctx.
        auto *rec = static_cast<DROSKP_ctx *>(vnx_ctx_slot(ctx, VNX_SLOT_VESKDBG, DROSKP_new_ctx, DROSKP_del_ctx));
        made = rec && rec->owner == ctx;
    }).join(); // the thread's end runs DROSKP_del_ctx; LSan sees a leak otherwise
    EXPECT_TRUE(made);
}

} // namespace
