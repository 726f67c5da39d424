// Random and damaged input through the calls that take buffers: random bytes
// handed over as fielded buffers, views and records; sound buffers with
// bytes changed or cut short; random pointers handed to the typed-buffer
// calls; random text for the text form.  Every call must answer with a
// result or an error and never read or write outside what it was given
// (the test build runs under AddressSanitizer).  Seeds are fixed, so a
// failure repeats.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qbl_test_env.h"
#include "ulog_reader.h"
#include "vnx_qbl.h"
#include "vnx_record.h"
#include "vnx_rt.h"
#include "vnx_view.h"

namespace {

using qbltest::CleanEnv;
using qbltest::ResetTables;

// Field name, number and type on each line. The ten fields have ten different types, so a loop
// over the names A to J takes each call through numbers, text, raw bytes and embedded buffers
// alike.
const char *kTable = "A 1 long\nB 2 string\nC 3 carray\nD 4 qbl32\nE 5 view32\nF 6 mbstring\nG 7 double\nH 8 qbl\n"
                     "I 9 short\nJ 10 wchar\n";
// View w is defined after v because its member inner embeds two of them, which takes the view
// calls into nested data.
const char *kViews = "VIEW v\nlong a 1 - - 1\ncarray b 3 CL 6 -\nstring c 2 C 5 \"x\"\nEND\n"
                     "VIEW w\nshort s 1 - - -\nview32:v inner 2 C - -\nEND\n";
// The group alt lies over g, so the same random bytes are read as packed and vtext through one
// layout and as zoned digits through the other.
const char *kRecords = "RECORD r\n01 k char\n01 g group occurs=2\n 05 p packed 5,2\n 05 t vtext 4\n"
                       "01 alt group redefines=g when=\"k = 'A'\"\n 05 z zoned 6\n01 n bin4\nEND\n";

// Loads one field table, one view file and one record file from a temporary directory for each
// test. sound_buffer supplies valid input to damage, and exercise runs the calls over whatever
// buffer a test hands it and counts the successes.
class Fuzz : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment has to be complete before the three loads below, since they take no
        // arguments that could name the files.
        env_.set("FLDTBLDIR32", dir_.path());
        env_.set("FIELDTBLS32", dir_.write("t", kTable));
        // The older 16-bit calls read the same table through their own pair of variables, so field
        // A exists under both qbl_field_id and qbl32_field_id.
        env_.set("FIELDTBLS", "t");
        env_.set("FLDTBLDIR", dir_.path());
        env_.set("VIEWDIR32", dir_.path());
        env_.set("VIEWFILES32", dir_.write("v.VV", kViews));
        env_.set("RECORDDIR", dir_.path());
        env_.set("RECORDFILES", dir_.write("r.R", kRecords));
        ResetTables::reset();
        ASSERT_EQ(qbl32_field_tables_load(), 0) << qbl32_error_detail();
        ASSERT_EQ(qbl32_view_load(), 0) << qbl32_error_detail();
        ASSERT_EQ(qbl32_rec_load(), 0) << qbl32_error_detail();
        // Takes the output of the print calls, which run thousands of times and would otherwise
        // flood the test log.
        null_ = fopen("/dev/null", "w");
    }
    void TearDown() override { fclose(null_); }

    // A sound buffer holding every kind of value, embedded ones included.
    std::vector<char> sound_buffer()
    {
        // Inner buffers are built first and then added as values to the outer one. The outer
        // buffer starts with ample room and is cut to its used size at the end.
        std::vector<char> inner(512), buf(4096);
        qbl32_init(inner.data(), 512);
        qbl32_add(inner.data(), qbl32_field_id("B"), "inner", 0);
        int32_t n = 12;
        qbl32_add(inner.data(), qbl32_field_id("A"), &n, 4);
        std::vector<char> old(128);
        qbl_init(old.data(), 128);
        qbl_add(old.data(), qbl_field_id("A"), &n, 4);
        qbl32_init(buf.data(), 4096);
        // Three occurrences each of A and B match the occurrences 0 to 2 that exercise asks for,
        // so on an undamaged buffer those lookups find a value.
        for (int k = 0; k < 3; k++) {
            qbl32_add(buf.data(), qbl32_field_id("A"), &n, 4);
            qbl32_add(buf.data(), qbl32_field_id("B"), "text value", 0);
        }
        // The length is given because the value starts with a zero byte and would count as empty
        // if it were measured as a string.
        qbl32_add(buf.data(), qbl32_field_id("C"), "\x00\x01\x02", 3);
        // Added twice, so that an embedded buffer is also met as a second occurrence.
        qbl32_add(buf.data(), qbl32_field_id("D"), inner.data(), 0);
        qbl32_add(buf.data(), qbl32_field_id("D"), inner.data(), 0);
        qbl32_add(buf.data(), qbl32_field_id("H"), old.data(), 0);
        std::vector<char> view(qbl32_view_size("v"));
        qbl32_view_init(view.data(), "v");
        // A view value is passed as a small record holding the view's name and a pointer to its
        // data. The pointer goes in with memcpy because the record is a plain char array with no
        // promise of alignment.
        char rec[QBL_VIEWREC_SIZE] = {};
        strcpy(rec + QBL_VIEWREC_NAME, "v");
        void *p = view.data();
        memcpy(rec + QBL_VIEWREC_DATA, &p, sizeof p);
        qbl32_add(buf.data(), qbl32_field_id("E"), rec, QBL_VIEWREC_SIZE);
        char mbs[32];
        // Goes in as the room in mbs and is used afterwards as the length of the packed value.
        uint32_t ms = sizeof mbs;
        qbl32_mbs_pack("UTF-8", "abc", 3, mbs, &ms, 0);
        qbl32_add(buf.data(), qbl32_field_id("F"), mbs, ms);
        double d = 1.5;
        qbl32_add(buf.data(), qbl32_field_id("G"), &d, 8);
        // Hands over the first two bytes of the four-byte n, which on a little-endian machine are
        // the short 12.
        qbl32_append(buf.data(), qbl32_field_id("I"), &n, 2);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_EQ(qbl32_check(buf.data(), 4096), 0) << qbl32_error_detail();
        // With no free room left, every byte a test changes is a used one and every cut removes
        // data. The used size must be read before the shrink, and the resize then makes the
        // buffer's own idea of its size agree with the vector.
        buf.resize(qbl32_used(buf.data()));
        qbl32_resize(buf.data(), (uint32_t)buf.size());
        return buf;
    }

    // Every read and write call on BUF.  Returns how many calls succeeded.
    int exercise(void *buf)
    {
        // Each counted term must be 0 when its call fails, because tests expect a total of exactly
        // 0 for a refused buffer. Calls that work only on local buffers, such as the qbl32_init of
        // scratch, are therefore left out of the count.
        int ok = 0;
        std::vector<char> area(2048), scratch(4096);
        const char *names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
        ok += qbl32_is_fielded(buf);
        ok += qbl32_num(buf) >= 0;
        ok += qbl32_sizeof(buf) >= 0;
        ok += qbl32_used(buf) >= 0;
        for (const char *name : names) {
            qbl32_fid id = qbl32_field_id(name);
            ok += qbl32_occur(buf, id) >= 0;
            for (int occ = 0; occ < 3; occ++) {
                // Set anew for each occurrence, because the get takes the room in through len and
                // may write the value's length back.
                uint32_t len = (uint32_t)area.size();
                if (QBL32_ID_TYPE(id) == FLD_VIEW32) {
                    // The record must point at real room before the get. If area itself were
                    // passed, the leftovers of an earlier value would be taken for the data
                    // pointer.
                    char rec[QBL_VIEWREC_SIZE] = {};
                    void *p = area.data();
                    memcpy(rec + QBL_VIEWREC_DATA, &p, sizeof p);
                    ok += qbl32_get(buf, id, occ, rec, &len) == 0;
                } else {
                    ok += qbl32_get(buf, id, occ, area.data(), &len) == 0;
                }
                ok += qbl32_len(buf, id, occ) >= 0;
                uint32_t clen;
                // The copy belongs to the caller. Freeing it without a test is fine, as free
                // accepts a null pointer.
                void *copy = qbl32_get_copy(buf, id, occ, &clen);
                ok += copy != nullptr;
                free(copy);
                ok += qbl32_value_string(buf, id, occ) != nullptr;
                // A stored value of 0 is not counted, as it looks the same here as a failure. The
                // total is thus a lower bound on the successes.
                ok += qbl32_value_long(buf, id, occ) != 0;
            }
        }
        // Id 0 and occurrence 0 start the walk before the first field; qbl32_next then moves both
        // on. The walk stops after 100 steps, so damage that keeps it going cannot hang the test.
        qbl32_fid id = 0;
        int32_t occ = 0;
        // the walk learns each id first, as a caller must: a FLD_VIEW32 value
        // needs an embedded-view record as its target
        for (int steps = 0; steps < 100; steps++) {
            uint32_t len = 0;
            if (qbl32_next(buf, &id, &occ, nullptr, &len) != 1)
                break;
            // The call above was given no target and a length of 0, so the real room has to be
            // restored before the value is fetched.
            len = (uint32_t)area.size();
            if (QBL32_ID_TYPE(id) != FLD_VIEW32)
                ok += qbl32_get(buf, id, occ, area.data(), &len) == 0;
        }
        // and a walk that copies as it goes, over the fields that need no record
        std::vector<char> copy(scratch.size());
        qbl32_init(copy.data(), (uint32_t)copy.size());
        if (qbl32_copy(copy.data(), buf) == 0) {
            // Removes the view fields one id at a time. After a delete the walk starts over from
            // id 0, because its position named a field that is gone. The loop ends when a whole
            // walk meets no view field or a delete fails.
            for (bool again = true; again;) {
                again = false;
                id = 0;
                occ = 0;
                uint32_t len = 0;
                while (qbl32_next(copy.data(), &id, &occ, nullptr, &len) == 1) {
                    if (QBL32_ID_TYPE(id) == FLD_VIEW32) {
                        again = qbl32_delete(copy.data(), id) == 0;
                        break;
                    }
                }
            }
            id = 0;
            occ = 0;
            // Here qbl32_next itself copies each value into area, which is why the view fields had
            // to go first: area is not a record with a valid pointer.
            for (int steps = 0; steps < 100; steps++) {
                uint32_t len = (uint32_t)area.size();
                if (qbl32_next(copy.data(), &id, &occ, area.data(), &len) != 1)
                    break;
            }
        }
        ok += qbl32_fprint(null_, buf) == 0;
        std::vector<char> view(qbl32_view_size("v"));
        ok += qbl32_to_view(buf, "v", view.data()) == 0;
        // One init serves the four calls that follow, so concat, copy and add meet a target that
        // already went through the calls before them.
        qbl32_init(scratch.data(), (uint32_t)scratch.size());
        ok += qbl32_merge(scratch.data(), buf) == 0;
        ok += qbl32_concat(scratch.data(), buf) == 0;
        ok += qbl32_copy(scratch.data(), buf) == 0;
        // Offers the whole buffer as the value of an embedded-buffer field, so damage is also met
        // one level down.
        ok += qbl32_add(scratch.data(), qbl32_field_id("D"), buf, 0) == 0;
        // writes into the damaged buffer itself
        int32_t v = 3;
        // The writes come last because they alter buf; the reads above must see the bytes exactly
        // as the test prepared them.
        ok += qbl32_add(buf, qbl32_field_id("A"), &v, 4) == 0;
        // Occurrence 5 lies past the three that a sound buffer holds, so the change has to deal
        // with a gap instead of replacing a value.
        ok += qbl32_change(buf, qbl32_field_id("B"), 5, "x", 0) == 0;
        ok += qbl32_delete(buf, qbl32_field_id("C")) == 0;
        ok += qbl32_index(buf, 0) == 0;
        return ok;
    }

    // Members are destroyed in reverse order, so the directory outlives the environment settings
    // that point into it.
    vesk::test::TempDir dir_;
    CleanEnv env_;
    ResetTables reset_;
    FILE *null_ = nullptr;
};

// Sizes run from 0 to 599, so empty buffers and ones too short for a header are included. With the
// seed fixed, a chance match cannot come and go between runs.
TEST_F(Fuzz, RandomBytesAreNoFieldedBuffer)
{
    std::mt19937 rng(1);
    for (int round = 0; round < 300; round++) {
        size_t size = rng() % 600;
        char *buf = tpalloc("CARRAY", nullptr, (int64_t)size);
        ASSERT_NE(buf, nullptr);
        for (size_t i = 0; i < size; i++)
            buf[i] = (char)rng();
        EXPECT_EQ(exercise(buf), 0) << "round " << round;
        EXPECT_EQ(qbl32_check(buf, (uint32_t)size), -1);
        EXPECT_EQ(qbl_check(buf, (uint32_t)size), -1);
        tpfree(buf);
    }
}

// Builds a real buffer with one 400-byte value, then overwrites the start of its entries. The
// header still describes a full buffer, so a refusal has to come from looking at the entries.
TEST_F(Fuzz, RandomBytesUnderASoundHeaderAreRefused)
{
    // a header taken from a sound buffer that claims all the room, then noise
    std::mt19937 rng(2);
    std::vector<char> hdr(512);
    for (int round = 0; round < 300; round++) {
        qbl32_init(hdr.data(), 512);
        std::vector<char> noise(512);
        for (auto &c : noise)
            c = (char)rng();
        // the entries region comes from the noise; the header says it is in use
        std::vector<char> tmp(512);
        qbl32_init(tmp.data(), 512);
        qbl32_add(tmp.data(), qbl32_field_id("C"), noise.data() + 64, 400);
        // Replaces 8 or 16 bytes from offset 24 on, depending on the next random number.
        memcpy(tmp.data() + 24, noise.data(), 8 + (rng() % 2) * 8);  // a random id and length
        char *buf = tpalloc("QBL32", nullptr, 512);
        memcpy(buf, tmp.data(), 512);
        exercise(buf);  // must not crash; results depend on the noise
        // The check runs after exercise, which may have written to the buffer, so both calls here
        // judge the same final state. Only one direction is demanded: what the check refuses must
        // not pass as fielded.
        if (qbl32_check(buf, 512) < 0) {
            EXPECT_EQ(qbl32_is_fielded(buf), 0);
        }
        tpfree(buf);
    }
}

// Damages a fresh copy in each of 1500 rounds and compares the check's verdict with what the other
// calls do.
TEST_F(Fuzz, DamagedSoundBuffersFailCleanly)
{
    std::vector<char> good = sound_buffer();
    std::mt19937 rng(3);
    int refused = 0;
    for (int round = 0; round < 1500; round++) {
        char *buf = tpalloc("QBL32", nullptr, (int64_t)good.size());
        ASSERT_NE(buf, nullptr);
        memcpy(buf, good.data(), good.size());
        // One to four changes. About two in three put a random byte in place, the others flip a
        // single bit, which makes small errors such as a length that is off by a power of two.
        int changes = 1 + rng() % 4;
        for (int k = 0; k < changes; k++) {
            size_t at = rng() % good.size();
            buf[at] = (rng() % 3) ? (char)rng() : (char)(buf[at] ^ (1 << (rng() % 8)));
        }
        // Must be asked before exercise, whose writes would change the answer.
        bool sound = qbl32_check(buf, (uint32_t)good.size()) == 0;
        refused += !sound;
        int ok = exercise(buf);
        if (sound) {
            EXPECT_GT(ok, 0) << "round " << round;
        }
        tpfree(buf);
    }
    // the check catches what the changes damage; changes of free value bytes stay sound
    EXPECT_GT(refused, 300);
    EXPECT_LT(refused, 1500);
}

// The front of the buffer stays intact and still states the full size. First the check is told the
// short length; then the calls get a copy that really ends there, so reading by the stated size
// would leave the allocation.
TEST_F(Fuzz, TruncatedCopiesAreRefused)
{
    std::vector<char> good = sound_buffer();
    for (size_t len = 0; len < good.size(); len += 7) {
        EXPECT_EQ(qbl32_check(good.data(), (uint32_t)len), -1) << len;
        char *buf = tpalloc("CARRAY", nullptr, (int64_t)len);
        memcpy(buf, good.data(), len);
        EXPECT_EQ(exercise(buf), 0) << len;
        tpfree(buf);
    }
}

TEST_F(Fuzz, RandomViewsAreCheckedBeforeUse)
{
    std::mt19937 rng(4);
    int w = qbl32_view_find("w");
    const qbl_viewdef_t *def = qbl32_view_def(w);
    for (int round = 0; round < 500; round++) {
        char *data = tpalloc("VIEW32", "w", 0);
        ASSERT_NE(data, nullptr);
        // Three bytes in four are 0 to 3, so counts and lengths often come out plausible and the
        // code behind the first range test is reached. The rest take any value.
        for (int i = 0; i < def->size; i++)
            data[i] = (char)(rng() % 4 ? rng() % 4 : rng());
        qbl32_view_check(data, def->size, w);
        qbl32_view_fprint(null_, data, w);
        for (int m = 0; m < def->nmembers; m++) {
            int32_t n = qbl32_view_occ(data, w, m);
            EXPECT_LE(n, def->members[m].count);
            // Goes one occurrence past the last on purpose, to see that the index is bounded.
            for (int32_t k = 0; k < def->members[m].count + 1; k++) {
                int32_t len = qbl32_view_len(data, w, m, k);
                EXPECT_LE(len, def->members[m].size);
                qbl32_view_set(data, w, m, k, "ab", 2);
            }
        }
        // as the value of a FLD_VIEW32 field
        std::vector<char> buf(4096);
        qbl32_init(buf.data(), 4096);
        char rec[QBL_VIEWREC_SIZE] = {};
        strcpy(rec + QBL_VIEWREC_NAME, "w");
        void *p = data;
        memcpy(rec + QBL_VIEWREC_DATA, &p, sizeof p);
        int added = qbl32_add(buf.data(), qbl32_field_id("E"), rec, QBL_VIEWREC_SIZE);
        // The add must accept exactly the views the check accepts. The check is asked again here
        // because the sets above have changed the data since the first call.
        EXPECT_EQ(added == 0, qbl32_view_check(data, def->size, w) == 0);
        exercise(buf.data());
        tpfree(data);
    }
}

TEST_F(Fuzz, RandomRecordsConvertOrFail)
{
    std::mt19937 rng(5);
    int rec = qbl32_rec_find("r");
    const qbl_rec_def *def = qbl32_rec_def(rec);
    const int ctypes[] = {FLD_SHORT, FLD_LONG, FLD_CHAR, FLD_FLOAT, FLD_DOUBLE, FLD_STRING, FLD_CARRAY,
                          FLD_INT, FLD_UINT, FLD_LLONG, FLD_ULLONG, FLD_WCHAR, FLD_BOOL};
    // Compiled once and evaluated against every random record, so evaluation must not depend on
    // the record's contents at compile time.
    qbl_rec_cond *cond = qbl32_rec_cond_compile(rec, 0, "k = 'A' or n != 5");
    ASSERT_NE(cond, nullptr);
    for (int round = 0; round < 300; round++) {
        char *buf = tpalloc("RECORD", "r", 0);
        for (int i = 0; i < def->size; i++)
            buf[i] = (char)rng();
        // Member 0 is the record itself and has no value, so the loop starts at 1.
        for (int m = 1; m < def->nmembers; m++) {
            // Tries the record's start, the member's stated offset, and a random one that can lie
            // up to seven bytes past the end.
            for (uint32_t off : {0u, (uint32_t)def->members[m].offset, (uint32_t)(rng() % (def->size + 8))}) {
                for (int ct : ctypes) {
                    char area[64];
                    // Half the calls offer the full 64 bytes, the others 0 to 3, too little for
                    // most values.
                    int32_t n = qbl32_rec_get(rec, m, off, buf, area, ct, rng() % 2 ? sizeof area : rng() % 4);
                    EXPECT_LE(n, (int32_t)sizeof area);
                    // Writes back what was just read, with the length the get returned. Later
                    // members in the round therefore see a record that earlier ones may have
                    // altered.
                    if (n >= 0)
                        qbl32_rec_set(rec, m, off, buf, area, ct, (uint32_t)n);
                }
            }
        }
        // The base can lie up to three bytes past the record. The answers are 1 for true, 0 for
        // false and -1 for an error.
        int r = qbl32_rec_cond_eval(cond, buf, rng() % (def->size + 4));
        EXPECT_TRUE(r == -1 || r == 0 || r == 1);
        tpfree(buf);
    }
    qbl32_rec_cond_free(cond);
}

TEST_F(Fuzz, RandomTextIsReadOrRefused)
{
    std::mt19937 rng(6);
    // Pieces of valid syntax mixed with broken ones, such as a cut-off escape and a number too
    // large for a double. The line break is listed twice, so it is drawn twice as often.
    const char *pieces[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "@33554433", "0", "1", "-1", "99",
                            "{", "}", "\"", "\"x\"", "'y'", "\\x", "\\x4", "UTF-8:\"z\"", "v", "w", "a", "b",
                            "inner", "#", " ", "\t", "\n", "\n", "3.5", "1e999", ":"};
    std::vector<char> buf(8192);
    for (int round = 0; round < 2000; round++) {
        std::string text;
        int n = 1 + rng() % 40;
        for (int k = 0; k < n; k++) {
            text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
            // A blank follows only about half the time, so pieces also run together into new
            // words.
            text += rng() % 2 ? " " : "";
        }
        int rc = qbl32_from_text(buf.data(), (uint32_t)buf.size(), text.c_str());
        // Text may be refused, but text that is accepted must leave a buffer that passes the
        // check.
        if (rc == 0) {
            EXPECT_EQ(qbl32_check(buf.data(), (uint32_t)buf.size()), 0) << text;
        }
        qbl_from_text(buf.data(), (uint32_t)buf.size(), text.c_str());
    }
}

// Needs no field tables, so it runs without the fixture. Each round offers one pointer that
// tpalloc never returned to each call that expects a typed buffer.
TEST(FuzzPointers, TypedBufferCallsRefuseWhatTheyDidNotMake)
{
    vesk::test::UlogCapture ulog;
    std::mt19937 rng(7);
    char stack[256];
    std::vector<char *> live;
    for (int k = 0; k < 20; k++)
        live.push_back(tpalloc(k % 2 ? "QBL32" : "STRING", nullptr, 64));
    std::vector<char> qbl(1024);
    qbl32_init(qbl.data(), 1024);
    for (int round = 0; round < 500; round++) {
        char *p;
        switch (rng() % 4) {
        case 0: p = stack + rng() % sizeof stack; break;
        // Adds 1 to 63 to the start of a 64-byte buffer, so the address is inside it but never its
        // beginning.
        case 1: p = live[rng() % live.size()] + 1 + rng() % 63; break;  // inside a live buffer
        // Setting the lowest bit makes the address odd, so it is neither null nor one that an
        // aligned allocator returns.
        case 2: p = (char *)(uintptr_t)(rng() | 1); break;  // an address no one owns
        default: p = qbl.data(); break;                     // a fielded buffer, but no typed one
        }
        EXPECT_EQ(tptypes(p, nullptr, nullptr), -1);
        EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
        EXPECT_EQ(tprealloc(p, 128), nullptr);
        EXPECT_EQ(vnx_set_mbenc(p, "UTF-8"), -1);
        EXPECT_EQ(vnx_get_call_info(p, qbl.data()), -1);
        EXPECT_EQ(vnx_set_call_info(p, qbl.data()), -1);
        EXPECT_EQ(vnx_buf_type(p), -1);
        tpfree(p);
        EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    }
    for (char *b : live) {
        EXPECT_GT(tptypes(b, nullptr, nullptr), 0);  // untouched by all of that
        tpfree(b);
    }
    // Exactly one line per round, although several calls are refused in each. As the live buffers
    // were freed just above, it also shows that valid frees add no such line.
    EXPECT_EQ(ulog.containing("no live typed buffer").size(), 500u);
}

} // namespace
