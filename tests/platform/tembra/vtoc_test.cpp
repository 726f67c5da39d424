// Table storage of the engine library: device and table result codes, page
// I/O, exclusive opens between processes, staged replacement, and that a
// writer killed in the middle of a write never leaves torn pages.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ulog_reader.h"
#include "vnx_ordal.h"
#include "vnx_vtoc.h"

namespace {

using vesk::test::TempDir;

// Reads in binary and appends by count, so a file of zero bytes comes back at full length. A
// missing file gives an empty string, just like an empty one.
std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Ask right after the failing call, as a later library call may set another code. The system errno
// is dropped here; tests that need it call vnx_vtoc_lasterr themselves.
int code()
{
    return vnx_vtoc_lasterr(nullptr);
}

// Bytes run from 1 to 251 and are never 0, so written data cannot be mistaken for a fresh page.
// The sequence repeats after 251 bytes, which does not divide the page size, so neighbouring pages
// differ and a read from the wrong page shows. Different small seeds give different pages: seed 1
// starts with 2, seed 2 with 3.
std::vector<unsigned char> pattern(long pages, int seed)
{
    std::vector<unsigned char> v(static_cast<size_t>(pages) * VNX_VTOC_PAGE);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<unsigned char>((i * 7 + seed) % 251 + 1);
    return v;
}

// Each test gets a new fixture and with it a directory of its own. The order of the members
// matters, because dev is built from dir, and members are initialised in the order they are
// declared.
class VtocTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string dev = dir.path() + "/dev";

    // This only names the current device. No file exists yet, so tests can start from a missing
    // device or put something else at the path.
    void SetUp() override { ASSERT_EQ(vnx_vtoc_setdev(dev.c_str(), 0), 0); }

    void make_device(long pages = 1000)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test then
        // goes on and fails at its next step.
        ASSERT_EQ(vnx_vtoc_crdev(dev.c_str(), 0, pages), 0) << vnx_vtoc_strerror(code());
    }
    int make_table(const char *name, long pages)
    {
        if (vnx_vtoc_crtbl(name, pages) != 0)
            return -1;
        // The open is exclusive: until the descriptor is closed, a second exclusive open or a
        // destroy of the table is busy. The caller closes it.
        return vnx_vtoc_tblopen(name);
    }
};

enum Existing { NOTHING, DIRECTORY, FILE_WITH };

struct OpenCase {
    const char *what;
    Existing existing;
    std::string content;
    int expected;
};

TEST_F(VtocTest, OpeningTellsMissingFromForeignFiles)
{
    const OpenCase cases[] = {
        {"nothing at the path", NOTHING, "", VNX_VTOC_ENODEV},
        {"a directory", DIRECTORY, "", VNX_VTOC_EBADDEV},
        {"a text file", FILE_WITH, "not a device\n", VNX_VTOC_EBADDEV},
        {"an empty file", FILE_WITH, "", VNX_VTOC_EBADDEV},
        {"a file of zeros", FILE_WITH, std::string(4096, '\0'), VNX_VTOC_EBADDEV},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = dir.path() + "/case";
        // All cases share one path, and what the previous one left may be a file or a directory.
        // One of the two calls removes it and the other fails harmlessly, so neither result is
        // checked.
        unlink(p.c_str());
        rmdir(p.c_str());
        if (c.existing == DIRECTORY) {
            ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        }
        else if (c.existing == FILE_WITH)
            dir.write("case", c.content);
        vnx_vtoc_setdev(p.c_str(), 0);
        EXPECT_EQ(vnx_vtoc_opendev(), -1);
        EXPECT_EQ(code(), c.expected);
        if (c.existing == FILE_WITH) {
            // Compared byte for byte, including the empty file and the 4096 zeros, which might
            // look like a device not yet set up.
            EXPECT_EQ(slurp(p), c.content) << "opening must not change the file";
        }
    }
}

TEST_F(VtocTest, CreatingNeverOverwritesAFile)
{
    std::string foreign = dir.write("foreign", "precious data\n");
    EXPECT_EQ(vnx_vtoc_crdev(foreign.c_str(), 0, 100), -1);
    EXPECT_EQ(code(), VNX_VTOC_EBADDEV);
    EXPECT_EQ(slurp(foreign), "precious data\n");

    make_device();
    EXPECT_EQ(vnx_vtoc_crdev(dev.c_str(), 0, 100), -1);
    // An existing device gets a code other than that of a foreign file, so a caller can tell
    // "already there" from "not ours".
    EXPECT_EQ(code(), VNX_VTOC_EEXIST);

    // An empty file (made by an operator's touch) is taken over.
    std::string empty = dir.write("empty", "");
    EXPECT_EQ(vnx_vtoc_crdev(empty.c_str(), 3, 100), 0);
}

TEST_F(VtocTest, DeviceRecordsItsPathAndOffset)
{
    ASSERT_EQ(vnx_vtoc_crdev(dev.c_str(), 42, 777), 0);
    char path[1024];
    // Starting from -1 makes sure that the values compared below were really filled in by the
    // call.
    long offset = -1, pages = -1;
    ASSERT_EQ(vnx_vtoc_opendev(), 0);
    ASSERT_EQ(vnx_vtoc_devinfo(path, sizeof path, &offset, &pages), 0);
    EXPECT_EQ(std::string(path), dev);
    EXPECT_EQ(offset, 42);
    EXPECT_EQ(pages, 777);
}

TEST_F(VtocTest, TablesAreCreatedListedAndDestroyed)
{
    make_device();
    EXPECT_EQ(vnx_vtoc_litbl("WSLOG"), -1);
    EXPECT_EQ(code(), VNX_VTOC_ENOTBL);
    ASSERT_EQ(vnx_vtoc_crtbl("WSLOG", 64), 0);
    // Listing a table returns its size in pages, so one call tests both existence and size, and -1
    // means that there is none.
    EXPECT_EQ(vnx_vtoc_litbl("WSLOG"), 64);
    EXPECT_EQ(vnx_vtoc_crtbl("WSLOG", 10), -1);
    EXPECT_EQ(code(), VNX_VTOC_EEXIST);
    ASSERT_EQ(vnx_vtoc_dstbl("WSLOG"), 0);
    EXPECT_EQ(vnx_vtoc_litbl("WSLOG"), -1);
    EXPECT_EQ(vnx_vtoc_dstbl("WSLOG"), -1);
    EXPECT_EQ(code(), VNX_VTOC_ENOTBL);
}

TEST_F(VtocTest, TableNamesAndSizesAreChecked)
{
    make_device(100);
    struct {
        const char *name;
        long pages;
        int rc, code;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQR", 1, 0, 0},                 // 18 characters
        {"ABCDEFGHIJKLMNOPQRS", 1, -1, VNX_VTOC_EINVAL}, // 19
        {"", 1, -1, VNX_VTOC_EINVAL},
        {"WITH BLANK", 1, -1, VNX_VTOC_EINVAL},
        {"ZERO", 0, -1, VNX_VTOC_EINVAL},
        {"TOOBIG", 99, -1, VNX_VTOC_ENOSPC},             // the device keeps pages of its own
        {"FITS", 90, 0, 0},
        {"NOMORE", 20, -1, VNX_VTOC_ENOSPC},
    };
    // The rows build on each other within one device of 100 pages. The 18-character table takes 1
    // page and FITS takes 90, so 91 are gone and NOMORE cannot have 20. Reordering the rows
    // changes the expected results.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vnx_vtoc_crtbl(c.name, c.pages), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(code(), c.code);
        }
    }
}

TEST_F(VtocTest, PagesReadBackAsWritten)
{
    make_device();
    int td = make_table("T", 20);
    ASSERT_GE(td, 0);
    // The buffer starts as 0xEE, so the zeros compared below must have been put there by the read.
    std::vector<unsigned char> buf(20 * VNX_VTOC_PAGE, 0xEE);
    // A fresh table reads as zeros.
    ASSERT_EQ(vnx_vtoc_tblread(td, 0, 20, buf.data()), 0);
    EXPECT_EQ(buf, std::vector<unsigned char>(20 * VNX_VTOC_PAGE, 0));

    std::vector<unsigned char> data = pattern(5, 3);
    ASSERT_EQ(vnx_vtoc_tblwrite(td, 7, 5, data.data()), 0);
    std::vector<unsigned char> back(5 * VNX_VTOC_PAGE);
    ASSERT_EQ(vnx_vtoc_tblread(td, 7, 5, back.data()), 0);
    EXPECT_EQ(back, data);
    // Pages around it stay zero, a read across the edge sees both.
    std::vector<unsigned char> edge(2 * VNX_VTOC_PAGE);
    // Page 6 was never written and page 7 holds the first page of data, so this range joins an
    // untouched page with a written one.
    ASSERT_EQ(vnx_vtoc_tblread(td, 6, 2, edge.data()), 0);
    EXPECT_EQ(std::vector<unsigned char>(edge.begin(), edge.begin() + VNX_VTOC_PAGE),
              std::vector<unsigned char>(VNX_VTOC_PAGE, 0));
    EXPECT_TRUE(std::equal(edge.begin() + VNX_VTOC_PAGE, edge.end(), data.begin()));

    // Writing zeros over data gives zeros back.
    std::vector<unsigned char> zero(VNX_VTOC_PAGE, 0);
    ASSERT_EQ(vnx_vtoc_tblwrite(td, 8, 1, zero.data()), 0);
    ASSERT_EQ(vnx_vtoc_tblread(td, 8, 1, back.data()), 0);
    // Only the first page of back is compared, because a read of one page leaves the other four as
    // they were.
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + VNX_VTOC_PAGE, [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(vnx_vtoc_tblclose(td), 0);

    // The data is there for a later open.
    td = vnx_vtoc_tblopen_shared("T");
    ASSERT_GE(td, 0);
    ASSERT_EQ(vnx_vtoc_tblread(td, 9, 1, back.data()), 0);
    // The data was written from page 7 on, so page 9 is its third page, two pages into the vector.
    // Page 8 was zeroed in between and its neighbour must not have suffered.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + VNX_VTOC_PAGE, data.begin() + 2 * VNX_VTOC_PAGE));
    vnx_vtoc_tblclose(td);
}

TEST_F(VtocTest, PageRangesOutsideTheTableAreRefused)
{
    make_device();
    int td = make_table("T", 10);
    ASSERT_GE(td, 0);
    std::vector<unsigned char> buf(20 * VNX_VTOC_PAGE);
    struct {
        const char *what;
        long first, count;
    } cases[] = {
        {"negative first page", -1, 1}, {"no pages", 0, 0},     {"past the end", 10, 1},
        {"across the end", 8, 3},       {"huge count", 0, 1L << 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer holds 20 pages, so the huge count must be refused before any byte is moved,
        // for the read and the write alike. Across the end means pages 8 to 10 of a table whose
        // last page is 9; such a request fails as a whole and is not shortened.
        EXPECT_EQ(vnx_vtoc_tblread(td, c.first, c.count, buf.data()), -1);
        EXPECT_EQ(code(), VNX_VTOC_EINVAL);
        EXPECT_EQ(vnx_vtoc_tblwrite(td, c.first, c.count, buf.data()), -1);
        EXPECT_EQ(code(), VNX_VTOC_EINVAL);
    }
    EXPECT_EQ(vnx_vtoc_tblread(td + 100, 0, 1, buf.data()), -1);
    EXPECT_EQ(code(), VNX_VTOC_EINVAL);
    vnx_vtoc_tblclose(td);
    // A closed descriptor is refused like one that was never handed out.
    EXPECT_EQ(vnx_vtoc_tblread(td, 0, 1, buf.data()), -1);
}

TEST_F(VtocTest, ADescriptorDoesNotOutliveItsTable)
{
    make_device();
    // The open is shared because an exclusive one would make the destroy below fail as busy.
    int td = vnx_vtoc_crtbl("T", 4) == 0 ? vnx_vtoc_tblopen_shared("T") : -1;
    ASSERT_GE(td, 0);
    ASSERT_EQ(vnx_vtoc_dstbl("T"), 0);
    // The new table has the same name and size, so the descriptor must be tied to the table it was
    // opened on and not to the name. Otherwise the read would quietly succeed on the new one.
    ASSERT_EQ(vnx_vtoc_crtbl("T", 4), 0);
    std::vector<unsigned char> buf(VNX_VTOC_PAGE);
    EXPECT_EQ(vnx_vtoc_tblread(td, 0, 1, buf.data()), -1);
    EXPECT_EQ(code(), VNX_VTOC_ENOTBL);
    EXPECT_EQ(vnx_vtoc_tblwrite(td, 0, 1, buf.data()), -1);
    vnx_vtoc_tblclose(td);
}

// Runs FN in a child process and returns its exit status.
template <class F>
int in_child(F fn)
{
    // The child leaves through _exit, so it runs no destructors of the test's objects and does not
    // flush output buffers copied from the parent. What it finds out reaches the test only as the
    // exit status, and a child killed by a signal gives -1.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(VtocTest, ExclusiveOpensAreBusyElsewhere)
{
    make_device();
    ASSERT_EQ(vnx_vtoc_crtbl("WSLOG", 8), 0);
    int td = vnx_vtoc_tblopen("WSLOG");
    ASSERT_GE(td, 0);

    // Even the same process gets no second exclusive open. Busy is reported as a system error with
    // EBUSY as its errno, and destroying an open table fails in the same way.
    EXPECT_EQ(vnx_vtoc_tblopen("WSLOG"), -1);
    int sys = 0;
    EXPECT_EQ(vnx_vtoc_lasterr(&sys), VNX_VTOC_ESYSTEM);
    EXPECT_EQ(sys, EBUSY);
    EXPECT_EQ(vnx_vtoc_dstbl("WSLOG"), -1);
    EXPECT_EQ(vnx_vtoc_lasterr(&sys), VNX_VTOC_ESYSTEM);
    EXPECT_EQ(sys, EBUSY);

    // Another process: the busy code and errno it reports.  The child names
    // the file another way, so that it opens a connection of its own.
    std::string other = dir.path() + "/./dev";
    // The status tells which step failed: 1 if the exclusive open succeeded, 2 for a wrong error,
    // 3 if the shared open was refused. Reaching 0 thus also shows that a reader may open the
    // table while a writer holds it.
    int child = in_child([&] {
        vnx_vtoc_setdev(other.c_str(), 0);
        if (vnx_vtoc_tblopen("WSLOG") >= 0)
            return 1;
        int e = 0;
        if (vnx_vtoc_lasterr(&e) != VNX_VTOC_ESYSTEM || e != EBUSY)
            return 2;
        return vnx_vtoc_tblopen_shared("WSLOG") >= 0 ? 0 : 3;
    });
    EXPECT_EQ(child, 0);

    ASSERT_EQ(vnx_vtoc_tblclose(td), 0);
    child = in_child([&] {
        vnx_vtoc_setdev(other.c_str(), 0);
        return vnx_vtoc_tblopen("WSLOG") >= 0 ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
}

TEST_F(VtocTest, EachThreadHasItsOwnCurrentDevice)
{
    std::atomic<int> bad{0};
    // Both threads set different devices and then read them back 200 times while the other runs,
    // so a setting shared between threads would show up in bad. Only the atomic counter is written
    // by both.
    auto worker = [&](const std::string &path, long offset) {
        vnx_vtoc_setdev(path.c_str(), offset);
        for (int i = 0; i < 200; i++) {
            char p[1024];
            long o = -1;
            vnx_vtoc_getdev(p, sizeof p, &o);
            if (path != p || o != offset)
                bad++;
        }
    };
    std::thread a(worker, dir.path() + "/a", 1), b(worker, dir.path() + "/b", 2);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    char p[1024];
    // The device chosen by the main thread in SetUp must have survived what the other threads set.
    vnx_vtoc_getdev(p, sizeof p, nullptr);
    EXPECT_EQ(std::string(p), dev);
}

TEST_F(VtocTest, AStagedCopyReplacesTheDeviceOnlyAtCommit)
{
    make_device();
    int td = make_table("T", 4);
    std::vector<unsigned char> old_data = pattern(1, 1), new_data = pattern(1, 2);
    ASSERT_EQ(vnx_vtoc_tblwrite(td, 0, 1, old_data.data()), 0);
    vnx_vtoc_tblclose(td);

    // Read in another process (naming the file another way, so that it
    // opens a connection of its own), as a gateway would while a load runs.
    const std::string s = dir.path() + "/./dev";
    // The result is 1 for the old page, 2 for the new one, 3 for anything else, and 9 if the table
    // could not be opened or read.
    auto page0 = [&]() {
        return in_child([&] {
            vnx_vtoc_setdev(s.c_str(), 0);
            int t = vnx_vtoc_tblopen_shared("T");
            std::vector<unsigned char> x(VNX_VTOC_PAGE);
            if (t < 0 || vnx_vtoc_tblread(t, 0, 1, x.data()) != 0)
                return 9;
            return x == pattern(1, 1) ? 1 : x == pattern(1, 2) ? 2 : 3;
        });
    };

    // Abort: the device is as it was.
    ASSERT_EQ(vnx_vtoc_stage_begin(dev.c_str()), 0);
    // While the stage is open, the same device name leads this process to the copy, which is why
    // the write below does not show in the child.
    td = vnx_vtoc_tblopen("T");
    ASSERT_GE(td, 0);
    ASSERT_EQ(vnx_vtoc_tblwrite(td, 0, 1, new_data.data()), 0);
    EXPECT_EQ(page0(), 1) << "the real device changed before commit";
    vnx_vtoc_tblclose(td);
    vnx_vtoc_stage_abort();
    EXPECT_FALSE(access((dev + ".new").c_str(), F_OK) == 0);
    EXPECT_EQ(page0(), 1);

    // Commit: the new content replaces the old as a whole.
    ASSERT_EQ(vnx_vtoc_stage_begin(dev.c_str()), 0);
    td = vnx_vtoc_tblopen("T");
    ASSERT_EQ(vnx_vtoc_tblwrite(td, 0, 1, new_data.data()), 0);
    // The refusal must leave the stage in place: after the table is closed, the same stage commits
    // without repeating the write.
    EXPECT_EQ(vnx_vtoc_stage_commit(), -1) << "commit with a table still open";
    vnx_vtoc_tblclose(td);
    ASSERT_EQ(vnx_vtoc_stage_commit(), 0);
    EXPECT_EQ(page0(), 2);
    // The staging process too must now find the new content under the device's own name, with no
    // stage active.
    td = vnx_vtoc_tblopen_shared("T");
    std::vector<unsigned char> b(VNX_VTOC_PAGE);
    ASSERT_EQ(vnx_vtoc_tblread(td, 0, 1, b.data()), 0);
    EXPECT_EQ(b, new_data);
    vnx_vtoc_tblclose(td);
}

TEST_F(VtocTest, AStageNeverReplacesAForeignFile)
{
    dir.write("dev", "precious data\n");
    // Beginning succeeds even though the file is no device. The refusal comes from each later
    // step, so a loader must check those results as well.
    ASSERT_EQ(vnx_vtoc_stage_begin(dev.c_str()), 0);
    EXPECT_EQ(vnx_vtoc_opendev(), -1);
    EXPECT_EQ(code(), VNX_VTOC_EBADDEV);
    EXPECT_EQ(vnx_vtoc_crdev(dev.c_str(), 0, 100), -1);
    EXPECT_EQ(code(), VNX_VTOC_EBADDEV);
    EXPECT_EQ(vnx_vtoc_stage_commit(), -1);
    vnx_vtoc_stage_abort();
    EXPECT_EQ(slurp(dev), "precious data\n");

    // A file that turns foreign while a stage runs is not replaced either.
    unlink(dev.c_str());
    // This time the path is empty when the stage begins, so the device is created in the stage
    // alone. The file written next appears at the real path, and commit has to look at that path
    // again to notice it.
    ASSERT_EQ(vnx_vtoc_stage_begin(dev.c_str()), 0);
    ASSERT_EQ(vnx_vtoc_crdev(dev.c_str(), 0, 100), 0);
    dir.write("dev", "written meanwhile\n");
    EXPECT_EQ(vnx_vtoc_stage_commit(), -1);
    // A failed commit does not end the stage, so it is followed by an abort here as above.
    vnx_vtoc_stage_abort();
    EXPECT_EQ(slurp(dev), "written meanwhile\n");
}

TEST_F(VtocTest, OnlyOneStageOfADeviceAtATime)
{
    make_device();
    ASSERT_EQ(vnx_vtoc_stage_begin(dev.c_str()), 0);
    // Another thread stands for another loader: its lock is its own.
    int rc = 0, err = 0, sys = 0;
    std::thread other([&] {
        // The error is fetched in the thread that made the call, straight after it. The results
        // are plain variables, which is sound because they are read only after join.
        rc = vnx_vtoc_stage_begin(dev.c_str());
        err = vnx_vtoc_lasterr(&sys);
        if (rc == 0)
            vnx_vtoc_stage_abort();
    });
    other.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, VNX_VTOC_ESYSTEM);
    EXPECT_EQ(sys, EBUSY);
    vnx_vtoc_stage_abort();
    std::thread after([&] {
        rc = vnx_vtoc_stage_begin(dev.c_str());
        vnx_vtoc_stage_abort();
    });
    after.join();
    EXPECT_EQ(rc, 0) << "the stage lock is released by abort";
}

TEST_F(VtocTest, AStageStartsFromTheDeviceNotFromLeftovers)
{
    make_device();
    int td = make_table("T", 2);
    vnx_vtoc_tblclose(td);
    // A copy a killed run left behind.
    dir.write("dev.new", "garbage from a run that died");
    ASSERT_EQ(vnx_vtoc_stage_begin(dev.c_str()), 0);
    // The table with its 2 pages can only come from the device, so the garbage in dev.new was
    // replaced by a fresh copy.
    EXPECT_EQ(vnx_vtoc_litbl("T"), 2);
    vnx_vtoc_stage_abort();
}

// A writer killed at an arbitrary moment: every call's pages come back
// either all from one write or all from the next, and nothing reported as
// written is lost.
TEST_F(VtocTest, AKilledWriterLeavesNoTornPages)
{
    const long pages = 8;
    make_device();
    int td = make_table("WSLOG", pages);
    ASSERT_GE(td, 0);
    // Closing gives up the exclusive open, which the child needs for itself after the fork.
    vnx_vtoc_tblclose(td);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string other = dir.path() + "/./dev";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        vnx_vtoc_setdev(other.c_str(), 0);
        int t = vnx_vtoc_tblopen("WSLOG");
        if (t < 0)
            _exit(1);
        std::vector<uint32_t> buf(pages * VNX_VTOC_PAGE / 4);
        for (uint32_t gen = 1;; gen++) {
            // Every word of all eight pages holds the number of the write, so a mixture of two
            // writes shows as two different values.
            std::fill(buf.begin(), buf.end(), gen);
            if (vnx_vtoc_tblwrite(t, 0, pages, buf.data()) != 0)
                _exit(2);
            // The number is sent only after the write has returned, so each number in the pipe
            // stands for a write that was reported as done.
            if (write(fds[1], &gen, sizeof gen) != sizeof gen)
                _exit(3);
        }
    }
    // The parent must drop its own writing end. Otherwise the reads below would wait forever once
    // the writer is dead, as a pipe ends only when no writing end is left open.
    close(fds[1]);
    uint32_t last = 0, gen = 0;
    // Waits for 25 finished writes so that the kill falls into steady work. If the child gives up
    // early, the pipe ends and the check on last fails.
    while (last < 25 && read(fds[0], &gen, sizeof gen) == sizeof gen)
        last = gen;
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    // What the writer reported before it died.
    while (read(fds[0], &gen, sizeof gen) == sizeof gen)
        last = gen;
    close(fds[0]);
    ASSERT_GE(last, 25u);

    td = vnx_vtoc_tblopen("WSLOG");
    ASSERT_GE(td, 0) << "the killed writer's lock must be gone";
    std::vector<uint32_t> back(pages * VNX_VTOC_PAGE / 4);
    ASSERT_EQ(vnx_vtoc_tblread(td, 0, pages, back.data()), 0);
    uint32_t found = back[0];
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [&](uint32_t v) { return v == found; }))
        << "pages of one write disagree";
    EXPECT_GE(found, last);
    // The kill may fall after a write took effect but before its number was sent. With 30 as the
    // last number reported, 30 and 31 are both right; 29 would be a lost write.
    EXPECT_LE(found, last + 1);
    vnx_vtoc_tblclose(td);
}

} // namespace
