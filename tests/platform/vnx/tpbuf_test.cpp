// Typed buffers of the run time: allocation of every buffer type, resizing
// that keeps contents (and fielded buffers valid), release and the refusal
// of pointers that are no live buffers, the MBSTRING encoding tag, call
// information, and the error texts.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ulog_reader.h"
#include "vnx_qbl.h"
#include "vnx_record.h"
#include "vnx_rt.h"
#include "vnx_view.h"

namespace {

// Sets a variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        // The old value is copied into a string before the variable is touched, because the
        // pointer from getenv may not survive setenv or unsetenv.
        if (const char *old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        // A null value takes the variable out of the environment for the scope, which is not the
        // same as setting it to an empty string.
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // had_ tells a variable that was empty from one that was not set at all, so the latter is
    // removed again rather than left behind empty.
    ~ScopedEnv() { had_ ? setenv(name_.c_str(), old_.c_str(), 1) : unsetenv(name_.c_str()); }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Definitions for the view and record types.
class Definitions : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory must outlive this function, so it hangs on a static pointer until
        // TearDownTestSuite. Alloc and AllocRefused each run this pair of functions for
        // themselves, one suite after the other, and reuse the pointer.
        dir_ = new vesk::test::TempDir;
        std::string views = dir_->write("v.VV", "VIEW pt\nlong x 1 - - 0\nlong y 1 - - 0\nEND\n");
        std::string recs = dir_->write("r.R", "RECORD acct\n01 id bin4\n01 name text 20\nEND\n");
        setenv("VIEWFILES32", views.c_str(), 1);
        setenv("VIEWFILES", views.c_str(), 1);
        setenv("RECORDFILES", recs.c_str(), 1);
        // The reloads have to follow the setenv calls, since the definitions are to come from the
        // files just written. The 32-bit and the 16-bit views are loaded separately from the same
        // file.
        qbl32_view_reload();
        qbl_view_reload();
        qbl32_rec_reload();
    }
    static void TearDownTestSuite()
    {
        // The variables go first and the reloads follow, so that later suites do not carry on with
        // definitions from a directory that is about to be deleted.
        unsetenv("VIEWFILES32");
        unsetenv("VIEWFILES");
        unsetenv("RECORDFILES");
        qbl32_view_reload();
        qbl_view_reload();
        qbl32_rec_reload();
        delete dir_;
    }
    static vesk::test::TempDir *dir_;
};
vesk::test::TempDir *Definitions::dir_ = nullptr;

struct AllocCase {
    const char *type;
    const char *subtype;
    int64_t size;
    int64_t want_size;  // -1: the definition's size
    int code;
    // What tptypes must report, which can differ from what was passed: STRING with the subtype
    // "ignored" has to come back with an empty one.
    const char *want_subtype;
};

class Alloc : public Definitions, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(Alloc, GivesAZeroedBufferOfItsTypeAndSize)
{
    const AllocCase &c = GetParam();
    char *b = tpalloc(c.type, c.subtype, c.size);
    ASSERT_NE(b, nullptr) << vnx_tperror_text(vnx_tperrno);
    // Both arrays start as "?", so an empty subtype seen below was really written by tptypes and
    // is not a leftover.
    char type[VNX_TYPE_MAX + 1] = "?", sub[VNX_SUBTYPE_MAX + 1] = "?";
    int64_t size = tptypes(b, type, sub);
    int64_t want = c.want_size;
    // The size is looked up here and not in the table, because the table is built before
    // SetUpTestSuite has loaded any definitions. X_C_TYPE and X_COMMON end up in the last branch
    // with VIEW, so they use the 16-bit definitions.
    if (want < 0)
        want = c.code == VNX_BT_RECORD ? qbl32_rec_size(c.subtype)
               : c.code == VNX_BT_VIEW32 ? qbl32_view_size(c.subtype)
                                         : qbl_view_size(c.subtype);
    EXPECT_EQ(size, want);
    EXPECT_STREQ(type, c.type);
    EXPECT_STREQ(sub, c.want_subtype);
    EXPECT_EQ(vnx_buf_type(b), c.code);
    // Fielded buffers are left out of the all-zero check because they start with a header. They
    // must hold no fields instead, and for QBL32 the size in the header must agree with the size
    // of the typed buffer.
    if (c.code == VNX_BT_QBL32) {
        EXPECT_EQ(qbl32_num(b), 0);
        EXPECT_EQ(qbl32_sizeof(b), size);
    } else if (c.code == VNX_BT_QBL) {
        EXPECT_EQ(qbl_num(b), 0);
    } else {
        // Both strings are built with an explicit length, so zero bytes are compared instead of
        // ending them. With size 0 both are empty and the check still holds.
        EXPECT_EQ(std::string(b, size), std::string(size, '\0'));
    }
    tpfree(b);
}

// Some types raise a small request: STRING 0 becomes 1, QBL32 0 becomes 24, and X_C_TYPE 1 becomes
// the size of pt. CARRAY may have 0 bytes. Record names are found in either case but reported as
// passed, so "ACCT" finds acct, whose 24 bytes are 4 for id and 20 for name.
INSTANTIATE_TEST_SUITE_P(
    Table, Alloc,
    ::testing::Values(AllocCase{"CARRAY", nullptr, 10, 10, VNX_BT_CARRAY, ""},
                      AllocCase{"CARRAY", nullptr, 0, 0, VNX_BT_CARRAY, ""},
                      AllocCase{"STRING", "ignored", 0, 1, VNX_BT_STRING, ""},
                      AllocCase{"XML", nullptr, 100, 100, VNX_BT_XML, ""},
                      AllocCase{"X_OCTET", nullptr, 3, 3, VNX_BT_X_OCTET, ""},
                      AllocCase{"MBSTRING", nullptr, 8, 8, VNX_BT_MBSTRING, ""},
                      AllocCase{"QBL32", nullptr, 0, 24, VNX_BT_QBL32, ""},
                      AllocCase{"QBL32", nullptr, 8192, 8192, VNX_BT_QBL32, ""},
                      AllocCase{"QBL", nullptr, 0, 24, VNX_BT_QBL, ""},
                      AllocCase{"VIEW32", "pt", 0, -1, VNX_BT_VIEW32, "pt"},
                      AllocCase{"VIEW32", "pt", 4096, 4096, VNX_BT_VIEW32, "pt"},
                      AllocCase{"VIEW", "pt", 0, -1, VNX_BT_VIEW, "pt"},
                      AllocCase{"X_C_TYPE", "pt", 1, -1, VNX_BT_X_C_TYPE, "pt"},
                      AllocCase{"X_COMMON", "pt", 0, -1, VNX_BT_X_COMMON, "pt"},
                      AllocCase{"RECORD", "acct", 0, -1, VNX_BT_RECORD, "acct"},
                      AllocCase{"RECORD", "ACCT", 0, 24, VNX_BT_RECORD, "ACCT"},
                      AllocCase{"TPINIT", nullptr, 152, 152, VNX_BT_TPINIT, ""},
                      AllocCase{"TPINIT", nullptr, 0, (int64_t)sizeof(vnx_tpinit), VNX_BT_TPINIT, ""}),
    [](const auto &info) {
        // The type alone repeats, and googletest needs a different name for each case. Size and
        // subtype make it so, as in RECORD_0_acct and RECORD_0_ACCT.
        return std::string(info.param.type) + "_" + std::to_string(info.param.size) + "_" +
               (info.param.subtype ? info.param.subtype : "none");
    });

struct BadAlloc {
    // Becomes the name of the test, so it may hold only letters, digits and underscores.
    const char *what;
    const char *type;
    const char *subtype;
    int64_t size;
};

class AllocRefused : public Definitions, public ::testing::WithParamInterface<BadAlloc> {};

TEST_P(AllocRefused, WithInvalidArgument)
{
    const BadAlloc &c = GetParam();
    // Cleared first, so that the code checked below must come from this very call.
    vnx_tperrno = 0;
    EXPECT_EQ(tpalloc(c.type, c.subtype, c.size), nullptr);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
}

// Type names are matched with their case, unlike the record name "ACCT" in the table above. The
// size limit is tested one byte past VNX_BUF_MAX, and an unknown view once for each of the two
// sets of definitions.
INSTANTIATE_TEST_SUITE_P(Table, AllocRefused,
                         ::testing::Values(BadAlloc{"no_type", nullptr, nullptr, 10},
                                           BadAlloc{"unknown_type", "FANCY", nullptr, 10},
                                           BadAlloc{"type_in_lower_case", "string", nullptr, 10},
                                           BadAlloc{"negative_size", "CARRAY", nullptr, -1},
                                           BadAlloc{"huge_size", "CARRAY", nullptr, VNX_BUF_MAX + 1},
                                           BadAlloc{"view_without_subtype", "VIEW32", nullptr, 0},
                                           BadAlloc{"unknown_view", "VIEW32", "nosuch", 0},
                                           BadAlloc{"sixteen_bit_view_unknown", "VIEW", "nosuch", 0},
                                           BadAlloc{"subtype_too_long", "VIEW32", "abcdefghijklmnopq", 0},
                                           BadAlloc{"unknown_record", "RECORD", "nosuch", 0}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(Realloc, KeepsTheContentsOfPlainBuffers)
{
    char *b = tpalloc("STRING", nullptr, 6);
    strcpy(b, "hello");
    char *g = tprealloc(b, 100000);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g, "hello");
    EXPECT_EQ(tptypes(g, nullptr, nullptr), 100000);
    // "hello" and its terminating null fill the old 6 bytes exactly, so the new room starts at
    // offset 6.
    EXPECT_EQ(std::string(g + 6, 100), std::string(100, '\0'));  // the new room is zeroed
    // A resize may also happen in place. Then b and g are the same live buffer, and the old
    // address must still be known.
    if (g != b) {
        EXPECT_EQ(tptypes(b, nullptr, nullptr), -1);  // the old pointer is gone
    }
    // Three bytes keep only "hel" without a terminating null, so the result is checked by its size
    // and not read as a string.
    char *s = tprealloc(g, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tptypes(s, nullptr, nullptr), 3);
    tpfree(s);
}

TEST(Realloc, FieldedBuffersStayValidAndNeverLoseWhatTheyHold)
{
    char *b = tpalloc("QBL32", nullptr, 128);
    int n = 0;
    // Fields are added until one is refused, so the buffer is full when it is resized. n serves as
    // the value and as the count, and ends as the number of occurrences.
    while (qbl32_add(b, QBL32_MKID(FLD_LONG, 1), &n, 4) == 0)
        n++;
    int32_t used = qbl32_used(b);
    char *g = tprealloc(b, 4096);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(qbl32_sizeof(g), 4096);
    EXPECT_EQ(qbl32_occur(g, QBL32_MKID(FLD_LONG, 1)), n);
    // The new room must be usable and not just reported: a field of the kind that was refused
    // before now goes in.
    EXPECT_EQ(qbl32_add(g, QBL32_MKID(FLD_LONG, 1), &n, 4), 0);
    // asked to shrink below what it holds, it keeps what it holds
    char *s = tprealloc(g, 10);
    ASSERT_NE(s, nullptr);
    // The request for 10 bytes is raised to what the contents need. used was read before the last
    // add, so the 16 bytes on top of it have to cover that one field as well.
    EXPECT_EQ(tptypes(s, nullptr, nullptr), used + 16);
    EXPECT_EQ(qbl32_sizeof(s), used + 16);
    EXPECT_EQ(qbl32_occur(s, QBL32_MKID(FLD_LONG, 1)), n + 1);
    tpfree(s);
}

TEST(Realloc, RefusesADamagedFieldedBufferAndLeavesIt)
{
    char *b = tpalloc("QBL32", nullptr, 256);
    qbl32_add(b, QBL32_MKID(FLD_STRING, 1), "x", 0);
    b[8] ^= 1;  // the used size
    vnx_tperrno = 0;
    // The header is checked before anything is moved. On refusal the caller still owns the old
    // buffer at its old size, which is why b is asked for its 256 bytes and freed afterwards.
    EXPECT_EQ(tprealloc(b, 1024), nullptr);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    EXPECT_EQ(tptypes(b, nullptr, nullptr), 256);
    tpfree(b);
}

TEST(Extent, AFieldedBufferCannotClaimMoreThanItsTypedBuffer)
{
    // a sound 4096-byte fielded buffer copied into a typed buffer of 100
    std::vector<char> big(4096);
    qbl32_init(big.data(), 4096);
    qbl32_add(big.data(), QBL32_MKID(FLD_STRING, 1), "x", 0);
    char *small = tpalloc("CARRAY", nullptr, 100);
    // The copied header claims 4096 bytes while only 100 lie behind small. Working by the header
    // alone would run past the end of the block, so the size of the typed buffer has to win, even
    // though its type is CARRAY.
    memcpy(small, big.data(), 100);
    EXPECT_EQ(qbl32_num(small), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ECORRUPT);
    int v = 1;
    EXPECT_EQ(qbl32_add(small, QBL32_MKID(FLD_LONG, 2), &v, 4), -1);
    // qbl32_init keeps to the same limit: 200 is more than the block has, while exactly 100 is
    // accepted and makes the buffer usable again.
    EXPECT_EQ(qbl32_init(small, 200), -1);
    EXPECT_EQ(qbl32_init(small, 100), 0);
    tpfree(small);
}

TEST(Free, RefusesWhatIsNoLiveBufferAndSaysSo)
{
    vesk::test::UlogCapture ulog;
    tpfree(nullptr);  // ignored, not logged
    char *b = tpalloc("CARRAY", nullptr, 16);
    char local[16];
    std::vector<char> heap(16);
    // The last case points into a live buffer. It is refused like the foreign ones, because only
    // the exact address that tpalloc returned counts.
    struct {
        const char *what;
        char *p;
    } cases[] = {{"stack", local}, {"heap", heap.data()}, {"inside", b + 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        vnx_tperrno = 0;
        tpfree(c.p);
        EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    }
    tpfree(b);
    vnx_tperrno = 0;
    tpfree(b);  // freed twice
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    EXPECT_EQ(tptypes(b, nullptr, nullptr), -1);
    // The three cases and the second free of b make four messages. The null pointer and the first
    // free of b add none.
    EXPECT_EQ(ulog.containing("no live typed buffer").size(), 4u);
}

TEST(Registry, ThousandsOfLiveBuffersStayKnownUntilEachIsFreedInAnyOrder)
{
    const int n = 3000;
    std::vector<char *> bufs;
    for (int k = 0; k < n; k++) {
        // The sizes run from 8 to 57 and neighbours always differ, so taking one buffer for the
        // next shows up as a wrong size.
        bufs.push_back(tpalloc("CARRAY", nullptr, 8 + k % 50));
        ASSERT_NE(bufs.back(), nullptr);
    }
    std::vector<bool> freed(n, false);
    auto check_live = [&] {
        for (int k = 0; k < n; k++) {
            // A failed ASSERT_EQ leaves only this lambda, and the test itself goes on with the
            // next step.
            if (!freed[k]) {
                ASSERT_EQ(tptypes(bufs[k], nullptr, nullptr), 8 + k % 50) << "buffer " << k;
            }
        }
    };
    // a scattered order frees from the middle of every run of neighbours
    for (int step = 0; step < n; step++) {
        // 7 and 3000 have no common factor, so each index comes up exactly once: 3, 10, 17 and so
        // on up to 2999 at step 428, then 6 at step 429. A changed n must not be a multiple of 7,
        // or buffers would be freed twice.
        int k = (int)((step * 7L + 3) % n);
        tpfree(bufs[k]);
        freed[k] = true;
        // Nothing is allocated in this loop, so a freed address cannot have been given to a new
        // buffer and -1 is the only right answer.
        EXPECT_EQ(tptypes(bufs[k], nullptr, nullptr), -1) << "buffer " << k << " was freed";
        // A full check asks for every live buffer, so it runs only at every 250th step, twelve
        // times in all.
        if (step % 250 == 0)
            check_live();
    }
}

TEST(Mbenc, NewBuffersTakeTpmbencAndTheTagCanChange)
{
    // Has to come before tpalloc, which gives the new buffer its tag.
    ScopedEnv enc("TPMBENC", "UTF-8");
    char *b = tpalloc("MBSTRING", nullptr, 10);
    char tag[VNX_MBENC_MAX + 1];
    ASSERT_EQ(vnx_get_mbenc(b, tag), 0);
    EXPECT_STREQ(tag, "UTF-8");
    ASSERT_EQ(vnx_set_mbenc(b, "ISO-8859-1"), 0);
    ASSERT_EQ(vnx_get_mbenc(b, tag), 0);
    EXPECT_STREQ(tag, "ISO-8859-1");
    // the tag survives a resize
    b = tprealloc(b, 1000);
    ASSERT_EQ(vnx_get_mbenc(b, tag), 0);
    EXPECT_STREQ(tag, "ISO-8859-1");
    // One character more than the longest tag, for which the array above has room including its
    // terminating null.
    std::string longname(VNX_MBENC_MAX + 1, 'x');
    EXPECT_EQ(vnx_set_mbenc(b, longname.c_str()), -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    // A null tag is an error here, whereas a null passed to vnx_set_call_info removes the
    // information.
    EXPECT_EQ(vnx_set_mbenc(b, nullptr), -1);
    tpfree(b);
    // only MBSTRING buffers carry a tag
    char *s = tpalloc("STRING", nullptr, 10);
    EXPECT_EQ(vnx_set_mbenc(s, "UTF-8"), -1);
    EXPECT_EQ(vnx_get_mbenc(s, tag), -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    tpfree(s);
}

TEST(Mbenc, WithoutTpmbencABufferHasNoTag)
{
    // Takes TPMBENC away even if the environment of the test run sets it.
    ScopedEnv enc("TPMBENC", nullptr);
    char *b = tpalloc("MBSTRING", nullptr, 10);
    char tag[VNX_MBENC_MAX + 1];
    EXPECT_EQ(vnx_get_mbenc(b, tag), -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    tpfree(b);
}

class CallInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        buf_ = tpalloc("STRING", nullptr, 16);
        info_ = tpalloc("QBL32", nullptr, 1024);
        qbl32_add(info_, QBL32_MKID(FLD_STRING, 30002153), "X-Trace", 0);
        // The 300 characters make the information too large for the small reader that the growth
        // test starts with.
        qbl32_add(info_, QBL32_MKID(FLD_STRING, 30002154), std::string(300, 'v').c_str(), 0);
    }
    void TearDown() override
    {
        // A test that resizes buf_ must store the result back into the member, or this would free
        // an address that is no longer live.
        tpfree(buf_);
        tpfree(info_);
    }
    char *buf_ = nullptr;
    char *info_ = nullptr;
};

TEST_F(CallInfo, NoneGivesErrorFour)
{
    char *out = tpalloc("QBL32", nullptr, 4096);
    vnx_tperrno = 0;
    // The reader is a valid fielded buffer with ample room, so the missing call information is the
    // only reason left to fail.
    EXPECT_EQ(vnx_get_call_info(buf_, out), -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    tpfree(out);
}

TEST_F(CallInfo, TravelsWithTheBufferAndGrowsItsReader)
{
    ASSERT_EQ(vnx_set_call_info(buf_, info_), 0);
    qbl32_add(info_, QBL32_MKID(FLD_LONG, 1), "abcd", 4);  // later changes do not travel
    buf_ = tprealloc(buf_, 64);                          // nor does a resize lose it
    char *out = tpalloc("QBL32", nullptr, 64);
    int rounds = 0;
    // Lack of room is reported differently from missing information: QBL_ENOSPACE in the error of
    // the field library, with vnx_tperrno at 0. Only that failure may lead to another round.
    while (vnx_get_call_info(buf_, out) < 0) {
        ASSERT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
        ASSERT_EQ(vnx_tperrno, 0);
        // The reader doubles from 64 bytes. The 300-character value alone rules out 64, 128 and
        // 256, so at least three rounds are needed, and the limit of 10 stops a loop that would
        // not end.
        out = tprealloc(out, tptypes(out, nullptr, nullptr) * 2);
        ASSERT_LT(++rounds, 10);
    }
    EXPECT_GT(rounds, 0);
    EXPECT_STREQ(qbl32_value_string(out, QBL32_MKID(FLD_STRING, 30002153), 0), "X-Trace");
    EXPECT_EQ(qbl32_occur(out, QBL32_MKID(FLD_LONG, 1)), 0);
    // The reader must keep its own size in its header and not take over the 1024 of info_.
    EXPECT_EQ(qbl32_sizeof(out), tptypes(out, nullptr, nullptr));
    // NULL removes it
    ASSERT_EQ(vnx_set_call_info(buf_, nullptr), 0);
    EXPECT_EQ(vnx_get_call_info(buf_, out), -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    tpfree(out);
}

TEST_F(CallInfo, OnlySoundFieldedBuffersAreAccepted)
{
    char junk[64] = "not fielded";
    EXPECT_EQ(vnx_set_call_info(buf_, junk), -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    // Flipping one bit spoils the used size in the header, and flipping it again below restores
    // it. The same buffer is then accepted, so the damage was the reason for the refusal.
    info_[8] ^= 1;
    EXPECT_EQ(vnx_set_call_info(buf_, info_), -1);
    info_[8] ^= 1;
    ASSERT_EQ(vnx_set_call_info(buf_, info_), 0);
    // the reader must be a fielded buffer too
    char *carray = tpalloc("CARRAY", nullptr, 4096);
    // buf_ carries information by now and the reader has room for it, so the refusal can only come
    // from carray being no fielded buffer.
    EXPECT_EQ(vnx_get_call_info(buf_, carray), -1);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    tpfree(carray);
}

TEST(ErrorTexts, OneFunctionUnderTwoNames)
{
    const int numbers[] = {VNX_TPEBLOCK, VNX_TPEINVAL, VNX_TPELIMIT, VNX_TPENOENT, VNX_TPEOS,
                           VNX_TPEPERM, VNX_TPEPROTO, VNX_TPESVCERR, VNX_TPESVCFAIL, VNX_TPESYSTEM,
                           VNX_TPETIME, VNX_TPETRAN, VNX_TPEITYPE, VNX_TPEOTYPE, VNX_TPEMATCH,
                           VNX_TPEADVERTISED};
    for (int n : numbers) {
        // "unknown error" is the text for numbers without an entry, as 999 shows below, so each
        // number listed must have a text of its own.
        EXPECT_STRNE(vnx_tperror_text(n), "unknown error") << n;
        // EXPECT_EQ on two char pointers compares the addresses, not the characters.
        EXPECT_EQ(tpstrerror(n), vnx_tperror_text(n));
    }
    EXPECT_EQ(&tpstrerror, &vnx_tperror_text);
    EXPECT_STREQ(tpstrerror(999), "unknown error");
    EXPECT_STREQ(vnx_tperror_text(VNX_TPETIME), "time-out");
}

TEST(TpinitLayout, FixedPartStaysWithin148Bytes)
{
    EXPECT_EQ(offsetof(vnx_tpinit, flags), 128u);
    EXPECT_EQ(offsetof(vnx_tpinit, data), (size_t)VNX_TPINIT_FIXED);
    EXPECT_LE(sizeof(vnx_tpinit), 148u);
    // data starts no later than the end of the struct, which is at most 148 bytes, so 148 + 20
    // leaves room for the 20 data bytes whatever the padding.
    vnx_tpinit *t = (vnx_tpinit *)tpalloc("TPINIT", nullptr, 148 + 20);
    ASSERT_NE(t, nullptr);
    t->datalen = 20;
    memset(t->data, 'p', 20);  // the data runs past the struct into the buffer
    EXPECT_EQ(tptypes((char *)t, nullptr, nullptr), 168);
    tpfree((char *)t);
}

} // namespace
