// The user log, the access log and the trace writer: file names, the line
// prefix, the file mode, and lines from many threads staying whole.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ulog_reader.h"
#include "vnx_ordal.h"

namespace {

// Month, day and two-digit year of the local date. tm_mon counts from 0 and tm_year from 1900, so
// 5 March 2024 has 2, 5 and 124 and gives "030524".
std::string today_suffix()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char b[32];
    snprintf(b, sizeof b, "%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
    return b;
}

// Saves and restores the variables that steer where the logs go.
class LogEnv : public ::testing::Test {
protected:
    // Only the access log switch and the repeat limit are cleared, so that the tests start with
    // both at their defaults. The directory and machine variables keep their values until a test
    // or its capture sets them.
    void SetUp() override
    {
        for (const char *n : {"VNX_ULOG_DIR", "APPDIR", "VNX_MACHINE", "TMENABLEALOG", "VNX_ULOG_REPEATS"}) {
            const char *v = getenv(n);
            // The value is copied into a string, because the pointer from getenv may not survive a
            // later setenv.
            saved_.push_back({n, v ? v : "", v != nullptr});
        }
        unsetenv("TMENABLEALOG");
        unsetenv("VNX_ULOG_REPEATS");
    }
    void TearDown() override
    {
        for (auto &s : saved_) {
            if (s.set)
                setenv(s.name.c_str(), s.value.c_str(), 1);
            else
                unsetenv(s.name.c_str());
        }
    }
    struct Saved {
        std::string name, value;
        // Tells a variable that was unset from one set to the empty string; value is "" in both
        // cases, and TearDown has to restore the right one.
        bool set;
    };
    std::vector<Saved> saved_;
};

using UserLog = LogEnv;

TEST_F(UserLog, FileNameByDirectoryChoice)
{
    // VNX_ULOG_DIR wins if it is not empty. Otherwise the directory is the part of APPDIR before
    // the first semicolon, so "/app/one;/app/two" gives "/app/one/ULOG." and the date. If that
    // part is empty, as in ";/app/two", the name has no directory at all and is relative.
    struct Case {
        const char *ulog_dir, *appdir, *expect_dir;
    } cases[] = {
        {"/var/log/vnx", "/app/one;/app/two", "/var/log/vnx/"},
        {nullptr, "/app/one;/app/two", "/app/one/"},
        {nullptr, "/app/only", "/app/only/"},
        {nullptr, ";/app/two", ""},
        {nullptr, nullptr, ""},
        {"", "/app/one", "/app/one/"},
    };
    for (const auto &c : cases) {
        if (c.ulog_dir)
            setenv("VNX_ULOG_DIR", c.ulog_dir, 1);
        else
            unsetenv("VNX_ULOG_DIR");
        if (c.appdir)
            setenv("APPDIR", c.appdir, 1);
        else
            unsetenv("APPDIR");
        char buf[512];
        ASSERT_EQ(vnx_ulog_path(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), std::string(c.expect_dir) + "ULOG." + today_suffix())
            << (c.ulog_dir ? c.ulog_dir : "-") << " " << (c.appdir ? c.appdir : "-");
    }
    // Even without a directory the name takes 12 bytes: "ULOG.", six digits and the terminator. A
    // buffer that is too small is refused, not filled with a cut name.
    char tiny[4];
    EXPECT_EQ(vnx_ulog_path(tiny, sizeof tiny), -1);
}

TEST_F(UserLog, LinePrefixAndText)
{
    setenv("VNX_MACHINE", "hostA", 1);
    vnx_program_name("ordaltest");
    vesk::test::UlogCapture cap;
    ASSERT_EQ(vnx_userlog("value %d and %s\n", 5, "text"), 0);
    auto raw = cap.raw_lines();
    ASSERT_EQ(raw.size(), 1u);
    // The prefix is six digits, machine, program, process id and the calling thread's id. The
    // whole line has to match, so this also shows that the newline in the format adds nothing to
    // the text.
    std::regex re("([0-9]{6})\\.hostA!ordaltest\\." + std::to_string(getpid()) + "\\." +
                  std::to_string(vnx_thread_id()) + ": value 5 and text");
    EXPECT_TRUE(std::regex_match(raw[0], re)) << raw[0];
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], "value 5 and text");

    char path[512];
    ASSERT_EQ(vnx_ulog_path(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), cap.dir() + "/ULOG." + today_suffix());
}

TEST_F(UserLog, LineEndsInsideTheTextCannotStartALine)
{
    vesk::test::UlogCapture cap;
    // The inner newline comes out as one space and the "\r\n" at the end is dropped, so the text
    // stays one record and the next call starts the second.
    ASSERT_EQ(vnx_userlog_text("first\nFORGED: line\r\n"), 0);
    ASSERT_EQ(vnx_logf("%s", "second"), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "first FORGED: line");
    EXPECT_EQ(lines[1], "second");
}

TEST_F(UserLog, LongLineStaysWhole)
{
    vesk::test::UlogCapture cap;
    std::string big(20000, 'x');
    ASSERT_EQ(vnx_userlog("%s", big.c_str()), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], big);
}

TEST_F(UserLog, ModeIsNotWorldReadableWhateverTheUmask)
{
    // Mask 0 would let extra permission bits through, while 077 would cut a requested 0640 down to
    // 0600. Getting 0640 under all three shows that the mode does not depend on the mask.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        mode_t old = umask(mask);
        vesk::test::UlogCapture cap;
        EXPECT_EQ(vnx_userlog("umask %o", static_cast<unsigned>(mask)), 0);
        // The mask belongs to the whole process, so it is put back before the ASSERTs, which could
        // leave the test early.
        umask(old);
        char path[512];
        ASSERT_EQ(vnx_ulog_path(path, sizeof path), 0);
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "umask " << mask;
    }
}

TEST_F(UserLog, RemovedFileIsCreatedAgain)
{
    vesk::test::UlogCapture cap;
    ASSERT_EQ(vnx_userlog("one"), 0);
    char path[512];
    ASSERT_EQ(vnx_ulog_path(path, sizeof path), 0);
    // A writer that simply went on using its old descriptor would put "two" into the unlinked
    // file, where the reader would not find it.
    ASSERT_EQ(unlink(path), 0);
    ASSERT_EQ(vnx_userlog("two"), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "two");
}

TEST_F(UserLog, UnwritableDirectoryFallsBackToStderr)
{
    setenv("VNX_ULOG_DIR", "/nonexistent/vnx/logdir", 1);
    testing::internal::CaptureStderr();
    // The result is -1 because the file could not be written, yet the text is not lost. Only the
    // end of the line is searched for, as the prefix varies.
    EXPECT_EQ(vnx_userlog("kept %d", 7), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": kept 7\n"), std::string::npos) << err;
}

TEST_F(UserLog, LastErrorLine)
{
    vesk::test::UlogCapture cap;
    vnx_engine_state *es = vnx_engine_state_get();
    ASSERT_NE(es, nullptr);
    es->last_error = 17;
    // Set last, right before the call, because other library calls may change errno in between.
    errno = ENOENT;
    ASSERT_EQ(vnx_log_lasterr(vnx_thread_ctx(), "wstx_log_open"), 0);
    auto lines = cap.containing("wstx_log_open");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("17"), std::string::npos);
    EXPECT_NE(lines[0].find(strerror(ENOENT)), std::string::npos) << lines[0];
    es->last_error = 0;
}

TEST_F(UserLog, AccessLogOnlyWhenSwitchedOn)
{
    vesk::test::UlogCapture cap;
    std::string alog = cap.dir() + "/ALOG." + today_suffix();
    // A switched-off access log is no error: the call returns 0 and does not even create the file.
    EXPECT_EQ(accesslog("total client (%d), logon: VESK IP (%s), cltname (%s) success", 0, "127.0.0.1", "c"), 0);
    EXPECT_NE(access(alog.c_str(), F_OK), 0);

    setenv("TMENABLEALOG", "yes", 1);
    EXPECT_EQ(accesslog("total client (%d), logoff: VESK IP (%s), cltname (%s) success", 1, "10.0.0.1", "c"), 0);
    ASSERT_EQ(access(alog.c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(alog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(cap.lines().empty()); // nothing went to the user log
}

TEST_F(UserLog, TraceLinesAndFlags)
{
    vesk::test::UlogCapture cap;
    unsigned old = vnx_trace_flags();
    vnx_set_trace_flags(VNX_TRACE_GATEWAY);
    EXPECT_EQ(vnx_trace_flags() & VNX_TRACE_GATEWAY, static_cast<unsigned>(VNX_TRACE_GATEWAY));
    EXPECT_EQ(vnx_trace_accept(), 1);
    EXPECT_EQ(vnx_trace(VNX_TRACE_GATEWAY, "%s", "SCO[3] FSM State Transition: --OK-->Receive"), 0);
    // The flags are restored before the assertions, so a failing check cannot leave tracing
    // switched on for later tests.
    vnx_set_trace_flags(old);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "TRACE:SCO[3] FSM State Transition: --OK-->Receive");
}

// Many threads, many lines: every line arrives once, whole and in its
// own line, with its own thread's id in the prefix.
TEST_F(UserLog, ConcurrentLinesStayWhole)
{
    vesk::test::UlogCapture cap;
    setenv("VNX_ULOG_REPEATS", "0", 1); // every line of the flood is wanted here
    const int threads = 8, per_thread = 400;
    std::string pad(300, 'p');
    std::vector<std::thread> ts;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. It is read after the joins.
    std::vector<long> tids(threads);
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            tids[t] = vnx_thread_id();
            for (int i = 0; i < per_thread; i++) {
                // Odd lines go through vnx_userlog and even ones through vnx_catlog, so that both
                // ways into the log compete for the same file.
                if (i % 2)
                    vnx_userlog("T%d L%d %s end", t, i, pad.c_str());
                else {
                    std::string key = "T";
                    key += std::to_string(t);
                    key += " L";
                    key += std::to_string(i);
                    vnx_catlog(VNX_SET_DROSK, 1654, key, pad + " end");
                }
            }
        });
    for (auto &t : ts)
        t.join();
    auto raw = cap.raw_lines();
    ASSERT_EQ(raw.size(), static_cast<size_t>(threads * per_thread));
    // Groups 2, 4 and 5 are the thread id, thread number and line number. The catalogue prefix and
    // the colon after the line number are optional, as only one of the two kinds of line has them.
    // Asking for exactly 300 p's and the final "end" makes a torn or mixed line fail.
    std::regex re(R"([0-9]{6}\.[^!]+![^.]+\.([0-9]+)\.([0-9]+): (DROSK_CAT:1654: ERROR: )?T([0-9]+) L([0-9]+):? p{300} end)");
    std::set<std::pair<int, int>> seen;
    for (const auto &l : raw) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, re)) << l.substr(0, 120);
        int t = std::stoi(m[4]), i = std::stoi(m[5]);
        EXPECT_EQ(std::stol(m[2]), tids[t]);
        // The insert fails for a pair already seen, so a line written twice is caught here. With
        // the count of 3200 that also rules out a missing one.
        EXPECT_TRUE(seen.insert({t, i}).second);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
}

vesk::test::RepeatCount flood_count(const std::vector<std::string> &lines, int number)
{
    return vesk::test::repeat_count(lines, "DROSK_CAT", number);
}

TEST_F(UserLog, AFloodOfOneErrorIsCutAndEveryLineIsCounted)
{
    vesk::test::UlogCapture cap;
    const int threads = 8, per_thread = 250;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < per_thread; i++) {
                vnx_catlog(VNX_SET_DROSK, 111);
                if (i % 20 == 0)
                    vnx_catlog(VNX_SET_DROSK, 1423, "http://h/"); // a notice, never limited
            }
        });
    for (auto &t : ts)
        t.join();
    const long total = threads * per_thread;
    vesk::test::RepeatCount c = flood_count(cap.lines(), 111);
    EXPECT_GE(c.written, 10);
    EXPECT_LT(c.written, total) << "the flood is cut";
    // Each thread sends the notice at i = 0, 20, ... 240, which is 13 times; (250 + 19) / 20
    // rounds up to the same 13, so 104 are expected in all.
    EXPECT_EQ(cap.count("DROSK_CAT", 1423), threads * ((per_thread + 19) / 20));
    // The count of the last second comes with the first line after it.
    for (int i = 0; i < 1000 && c.written + c.left_out < total; i++) {
        // The left-out count goes out only when some later line is logged, so these lines are what
        // brings it out. The loop stops once the sum is complete, or after 1000 waits of 20 ms.
        vnx_userlog("tick");
        usleep(20000);
        c = flood_count(cap.lines(), 111);
    }
    EXPECT_EQ(c.written + c.left_out, total) << "every line is written or counted";
    EXPECT_GE(c.reports, 1);
}

TEST_F(UserLog, TheRepeatLimitIsTheOperatorsToChange)
{
    struct Case {
        const char *setting;
        long burst; // 0: no limit
    } cases[] = {{"0", 0}, {"3", 3}, {"25", 25}, {"not a number", 10}, {"", 10}};
    // A setting that is not a number, or is empty, falls back to 10 lines per window, while "0"
    // switches the limit off.
    const long lines = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        vesk::test::UlogCapture cap;
        setenv("VNX_ULOG_REPEATS", c.setting, 1);
        auto started = std::chrono::steady_clock::now();
        for (long i = 0; i < lines; i++)
            vnx_catlog(VNX_SET_DROSK, 112);
        long seconds = (long)std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        vesk::test::RepeatCount n = flood_count(cap.lines(), 112);
        if (c.burst == 0) {
            EXPECT_EQ(n.written, lines);
            continue;
        }
        // However slow the machine, a window lets BURST lines through.
        EXPECT_GE(n.written, std::min(c.burst, lines));
        // The seconds are rounded down, so the run took less than seconds + 1 and can touch at
        // most seconds + 2 one-second windows. With a burst of 3 and a run under a second, the
        // ceiling is 6 lines.
        EXPECT_LE(n.written, c.burst * (seconds + 2));
    }
}

TEST_F(UserLog, TheCountsStillOpenAreWrittenWhenTheProcessEnds)
{
    vesk::test::UlogCapture cap;
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 50; i++)
            vnx_catlog(VNX_SET_DROSK, 111);
        // Has to be exit and not _exit, since the open counts are written by the work done at a
        // normal exit. It also does not unwind the stack, so the child does not run the destructor
        // of the parent's capture.
        exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    vesk::test::RepeatCount c = flood_count(cap.lines(), 111);
    // Fewer than 50 written shows that the limiter did cut in, so the sum below really depends on
    // the count reported at exit.
    EXPECT_LT(c.written, 50);
    EXPECT_EQ(c.written + c.left_out, 50);
}

} // namespace
