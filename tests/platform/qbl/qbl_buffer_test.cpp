// QBL32 and QBL buffers: every field type through append, index, get, next,
// occur, change, delete and merge, starting from a buffer too small for the
// first value and growing it with tprealloc; ordering; errors; and that a
// call that fails leaves the buffer as it was.
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qbl_test_env.h"
#include "ulog_reader.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"
#include "vnx_view.h"

namespace {

using qbltest::CleanEnv;
using qbltest::ResetTables;

// Copies the object representation of V, in host byte order, so it suits only trivially copyable
// types. raw<int16_t>(1234) gives a 2-byte string.
template <class T>
std::string raw(T v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Sizes the string exactly, with one length byte for the encoding name, then the name, then the
// text. "UTF-8" with a 6-byte text gives 1 + 5 + 6 = 12 bytes. The pack call must succeed within
// that, so a change to the packed layout shows up here first.
std::string packed_mbs(const std::string &enc, const std::string &bytes)
{
    std::string out(1 + enc.size() + bytes.size(), '\0');
    uint32_t size = (uint32_t)out.size();
    EXPECT_GE(qbl32_mbs_pack(enc.c_str(), bytes.data(), (uint32_t)bytes.size(), out.data(), &size, 0), 0);
    return out;
}

// A small QBL32 (or QBL) buffer holding one string field, stored compact.
std::string small_buffer(bool is32, const char *text)
{
    std::string mem(256, '\0');
    if (is32) {
        qbl32_init(mem.data(), 256);
        qbl32_append(mem.data(), QBL32_MKID(FLD_STRING, 77), text, 0);
        // Cutting the string does not touch the size the buffer was initialised with. The resize
        // that follows makes the buffer's own idea of its size match the string, and fetch()
        // brings embedded buffers to the same compact form before comparing.
        mem.resize(qbl32_used(mem.data()));
        qbl32_resize(mem.data(), (uint32_t)mem.size());
    } else {
        qbl_init(mem.data(), 256);
        qbl_append(mem.data(), QBL_MKID(FLD_STRING, 77), text, 0);
        mem.resize(qbl_used(mem.data()));
        qbl_resize(mem.data(), (uint32_t)mem.size());
    }
    return mem;
}

// The 32-bit views the FLD_VIEW32 cases need.
const char *kViews = "VIEW pair\n"
                     "long   key   1 - - 0\n"
                     "string label 1 - 8 -\n"
                     "END\n";

// Two values of one field type, in the form a caller passes them, with the
// canonical form fetch() reads back.
struct Sample {
    std::string input;     // what is passed as the value
    uint32_t len;          // the length argument
    std::string expect;    // fetch() of the stored occurrence
};

// One row of a type table. The name becomes the suffix of the generated test name, so it must be
// unique within its table and use only letters, digits and underscores.
struct TypeCase {
    const char *name;
    int type;
};

// Builds the inputs and expected results for the type tables. The view data sits in a std::list
// because adding an element there never moves the earlier strings, so the pointers already written
// into records stay valid. A Values object must therefore outlive each view sample it made.
class Values {
public:
    // Keeps the view data the embedded-view records point to.
    std::list<std::string> keep;

    // WHICH 0 gives an ordinary value (an empty one for carray), and 1 mostly gives a value at the
    // edge of the type: a minimum, a maximum, a NUL byte or a byte with the high bit set. The
    // FLD_VIEW32 case looks up "pair", so the view table has to be loaded first.
    Sample make(int type, int which)
    {
        switch (type) {
        case FLD_SHORT: return fixed(raw<int16_t>(which ? -32768 : 1234));
        case FLD_LONG: return fixed(raw<int32_t>(which ? INT32_MIN : 197774482));
        case FLD_CHAR: return fixed(which ? std::string(1, '\0') : "x");
        case FLD_FLOAT: return fixed(raw<float>(which ? -0.5f : 3.25f));
        case FLD_DOUBLE: return fixed(raw<double>(which ? 1e300 : -2.5));
        case FLD_STRING: {
            std::string s = which ? "beta gamma" : "alpha";
            // Strings are passed with length 0 and measured by their terminator, which counts as
            // part of the stored value: "alpha" comes back as 6 bytes.
            return {s, 0, s + '\0'};
        }
        case FLD_CARRAY: {
            // The explicit count of 4 keeps the bytes after the embedded NUL; building from the
            // literal alone would stop at "a". The other sample is an empty carray, which still
            // has to exist as an occurrence of length 0.
            std::string s = which ? std::string("a\0b\xff", 4) : std::string();
            return {s, (uint32_t)s.size(), s};
        }
        case FLD_INT: return fixed(raw<int32_t>(which ? -7 : 42));
        case FLD_QBL32:
        case FLD_QBL: {
            std::string b = small_buffer(type == FLD_QBL32, which ? "inner two" : "inner");
            // The length argument is larger than the compact buffer being passed. The expected
            // value is just the compact bytes, so the stored size has to come from the embedded
            // buffer itself and not from this argument.
            return {b, 8192, b};
        }
        case FLD_VIEW32: {
            int32_t key = which ? 99 : 7;
            std::string full(qbl32_view_size("pair"), '\0');
            memcpy(&full[0], &key, 4);
            const qbl_viewdef_t *def = qbl32_view_def(qbl32_view_find("pair"));
            // The label's offset is taken from the loaded definition instead of being assumed, so
            // the sample follows whatever padding the view uses. members[1] is the second line of
            // kViews, and "second" with its NUL takes 7 of the 8 bytes declared there.
            strcpy(&full[def->members[1].offset], which ? "second" : "first");
            keep.push_back(full);
            std::string rec(QBL_VIEWREC_SIZE, '\0');
            strcpy(&rec[QBL_VIEWREC_NAME], "pair");
            // The record must point at the kept copy, not at the local string, which is gone once
            // make() returns. The pointer goes in with memcpy because a byte string promises no
            // alignment for it.
            const void *p = keep.back().data();
            memcpy(&rec[QBL_VIEWREC_DATA], &p, sizeof p);
            // A view is compared as its name, a NUL and then the whole structure, because the
            // record itself holds an address that differs between the input and what is read back.
            return {rec, QBL_VIEWREC_SIZE, std::string("pair") + '\0' + full};
        }
        case FLD_MBSTRING: {
            std::string v = which ? packed_mbs("ISO-8859-1", "caf\xe9") : packed_mbs("UTF-8", "h\xc3\xa9llo");
            return {v, (uint32_t)v.size(), v};
        }
        case FLD_BOOL: return fixed(which ? "F" : "T");
        case FLD_UCHAR: return fixed(which ? "\xff" : "A");
        case FLD_SCHAR: return fixed(which ? "\x80" : "z");
        case FLD_WCHAR: return fixed(raw<char16_t>(which ? u'\u20ac' : u'A'));
        case FLD_UINT: return fixed(raw<uint32_t>(which ? UINT32_MAX : 5));
        // 4000000000 is above INT32_MAX, so treating the field as signed anywhere would show. The
        // type is 4 bytes wide here, whatever the platform's own unsigned long is.
        case FLD_ULONG: return fixed(raw<uint32_t>(which ? 4000000000u : 6));
        // 9007199254740993 is 2^53 + 1, which a double cannot hold; a value that passed through
        // floating point would come back changed.
        case FLD_LLONG: return fixed(raw<int64_t>(which ? INT64_MIN : 9007199254740993LL));
        case FLD_ULLONG: return fixed(raw<uint64_t>(which ? UINT64_MAX : 1));
        case FLD_LDOUBLE: return fixed(raw<double>(which ? 0.1 : 1e-300));
        }
        // Reports a type without a case but does not stop the test, which goes on with an empty
        // sample.
        ADD_FAILURE() << "no sample for type " << type;
        return {};
    }

    // The canonical form of a type's empty value (what change fills in).
    static std::string empty(int type)
    {
        switch (type) {
        case FLD_STRING:
        case FLD_MBSTRING: return std::string(1, '\0');
        case FLD_CARRAY: return std::string();
        // An empty view has an empty name and no data. fetch() joins name, NUL and data, which
        // leaves the single NUL.
        case FLD_VIEW32: return std::string(1, '\0');
        case FLD_QBL32:
        case FLD_QBL: {
            // 24 bytes is the size of a buffer without fields, the same figure qbl32_needed(0, 0)
            // gives. The header is not all zeros, so the expected bytes come from a real init.
            std::string mem(24, '\0');
            type == FLD_QBL32 ? qbl32_init(mem.data(), 24) : qbl_init(mem.data(), 24);
            return mem;
        }
        default: {
            // Width of the zero value for fixed-size types. The final 4 covers long, float, int,
            // uint and ulong, so a new type of another width needs its own entry here.
            uint32_t w = type == FLD_CHAR || type == FLD_BOOL || type == FLD_UCHAR || type == FLD_SCHAR ? 1
                         : type == FLD_SHORT || type == FLD_WCHAR                                    ? 2
                         : type == FLD_DOUBLE || type == FLD_LLONG || type == FLD_ULLONG ||
                                 type == FLD_LDOUBLE
                             ? 8
                             : 4;
            return std::string(w, '\0');
        }
        }
    }

private:
    static Sample fixed(const std::string &bytes) { return {bytes, (uint32_t)bytes.size(), bytes}; }
};

// Reads occurrence OCC in the canonical form of Values; "<error N>" on failure.
std::string fetch(const void *buf, qbl32_fid id, int32_t occ)
{
    // Failures come back as text, not as a test failure, so callers can compare against an
    // expected error and a surprise prints its number in the mismatch.
    int type = QBL32_ID_TYPE(id);
    if (type == FLD_QBL32 || type == FLD_QBL) {
        std::string area(8192, '\0');
        uint32_t len = (uint32_t)area.size();
        if (qbl32_get(buf, id, occ, area.data(), &len) < 0)
            return "<error " + std::to_string(*qbl32_error_addr()) + ">";
        // the copy takes the room it was given; compact it to compare
        type == FLD_QBL32 ? qbl32_resize(area.data(), len) : qbl_resize(area.data(), len);
        // LEN now holds the bytes in use, while the area was handed over as 8192 bytes. Only after
        // the resize above do its first LEN bytes equal the compact buffer that make() or empty()
        // built.
        return area.substr(0, len);
    }
    if (type == FLD_VIEW32) {
        std::string rec(QBL_VIEWREC_SIZE, '\0'), data(1024, '\0');
        void *p = data.data();
        // For a view the caller supplies a record whose data pointer says where the structure
        // goes. LEN therefore describes the room in DATA, not in the record, and the name comes
        // back in the record.
        memcpy(&rec[QBL_VIEWREC_DATA], &p, sizeof p);
        uint32_t len = (uint32_t)data.size();
        if (qbl32_get(buf, id, occ, rec.data(), &len) < 0)
            return "<error " + std::to_string(*qbl32_error_addr()) + ">";
        return std::string(rec.c_str() + QBL_VIEWREC_NAME) + '\0' + data.substr(0, len);
    }
    std::string out(4096, '\0');
    uint32_t len = (uint32_t)out.size();
    if (qbl32_get(buf, id, occ, out.data(), &len) < 0)
        return "<error " + std::to_string(*qbl32_error_addr()) + ">";
    return out.substr(0, len);
}

class Qbl32TypeTable : public ::testing::TestWithParam<TypeCase> {
protected:
    // The variables are set and the tables reset before the load, and the load must succeed before
    // any test body runs, since make() finds "pair" by name for the FLD_VIEW32 case.
    void SetUp() override
    {
        env_.set("VIEWDIR32", dir_.path());
        env_.set("VIEWFILES32", dir_.write("pair.VV", kViews));
        ResetTables::reset();
        ASSERT_EQ(qbl32_view_load(), 0) << qbl32_error_detail();
    }
    // The fixture owns buf_, so an ASSERT that leaves the test early still gets it freed. This
    // holds only as long as each tprealloc result is stored back in buf_.
    void TearDown() override { tpfree(buf_); }

    // Appends, growing the typed buffer while it reports no space.
    void append_growing(qbl32_fid id, const Sample &s)
    {
        // Doubles the buffer after each refusal and tries again; any error other than lack of
        // space ends the loop, as does a 20th refusal. An ASSERT in here returns from this helper
        // only, and the calling test carries on.
        int rounds = 0;
        while (qbl32_append(buf_, id, s.input.data(), s.len) < 0) {
            ASSERT_EQ(*qbl32_error_addr(), QBL_ENOSPACE) << qbl32_error_detail();
            ASSERT_LT(++rounds, 20);
            int64_t size = tptypes(buf_, nullptr, nullptr);
            char *grown = tprealloc(buf_, size * 2);
            // Checked before buf_ is overwritten, so a failed realloc leaves the old pointer in
            // place for TearDown.
            ASSERT_NE(grown, nullptr);
            buf_ = grown;
            // Growing the typed buffer has to update the size recorded in the QBL32 header as
            // well; otherwise the next append would still see the old room and fail again.
            ASSERT_EQ(qbl32_sizeof(buf_), size * 2);
        }
        grew_ += rounds;
    }

    // Members are destroyed in reverse order of declaration, so reset_ and env_ go before the
    // directory that the environment variables name.
    vesk::test::TempDir dir_;
    CleanEnv env_;
    ResetTables reset_;
    Values values_;
    char *buf_ = nullptr;
    int grew_ = 0;
};

// Takes one type through the whole life of a field. The steps depend on each other: the walk
// before the index relies on the append order, the change step on exactly two occurrences, and the
// merge on the field having been deleted.
TEST_P(Qbl32TypeTable, AppendIndexGetNextChangeDeleteMerge)
{
    const TypeCase &c = GetParam();
    const qbl32_fid id = QBL32_MKID(c.type, 500);
    // Ids compare by type first and number second. FLD_SHORT comes ahead of the other types, and
    // when the tested type is itself FLD_SHORT, number 100 still sorts before 500.
    const qbl32_fid other = QBL32_MKID(FLD_SHORT, 100);  // sorts before ID
    Sample a = values_.make(c.type, 0), b = values_.make(c.type, 1);

    buf_ = tpalloc("QBL32", nullptr, 0);
    ASSERT_NE(buf_, nullptr);
    ASSERT_EQ(qbl32_num(buf_), 0);
    // the smallest buffer has no room for a value: no space, then growth
    EXPECT_EQ(qbl32_append(buf_, id, a.input.data(), a.len), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
    append_growing(id, a);
    EXPECT_GT(grew_, 0);
    append_growing(id, b);
    int16_t seven = 7;
    append_growing(other, {raw(seven), 2, raw(seven)});

    // unordered until indexed: the walk follows the appends
    qbl32_fid wid = 0;
    int32_t wocc = 0;
    // Id 0 with occurrence 0 means "start at the first field". Null value and length arguments ask
    // for positions only.
    ASSERT_EQ(qbl32_next(buf_, &wid, &wocc, nullptr, nullptr), 1);
    EXPECT_EQ(wid, id);
    ASSERT_EQ(qbl32_index(buf_, 0), 0);
    std::vector<std::pair<qbl32_fid, int32_t>> walk;
    // next returns 1 for each field found; any other result ends the walk. The position it wrote
    // into wid and wocc is the starting point of the following call, so they must not be touched
    // in between.
    for (wid = 0, wocc = 0; qbl32_next(buf_, &wid, &wocc, nullptr, nullptr) == 1;)
        walk.emplace_back(wid, wocc);
    std::vector<std::pair<qbl32_fid, int32_t>> want = {{other, 0}, {id, 0}, {id, 1}};
    EXPECT_EQ(walk, want);

    EXPECT_EQ(fetch(buf_, id, 0), a.expect);
    EXPECT_EQ(fetch(buf_, id, 1), b.expect);
    EXPECT_EQ(fetch(buf_, id, 2), "<error " + std::to_string(QBL_ENOENT) + ">");
    EXPECT_EQ(qbl32_occur(buf_, id), 2);
    EXPECT_EQ(qbl32_num(buf_), 3);
    int32_t lb = qbl32_len(buf_, id, 1);
    // qbl32_len counts only a view's data, while the expected text also starts with "pair" and its
    // NUL, hence the 5 bytes taken off.
    EXPECT_EQ(lb, c.type == FLD_VIEW32 ? (int32_t)(b.expect.size() - 5) : (int32_t)b.expect.size());

    // next hands over values too, and keeps its place when the room is short
    wid = other;
    wocc = 0;
    // Values of one byte or less would fit in the tiny area, and a view needs a record as its
    // target, so neither can produce the short-room error.
    if (a.expect.size() > 1 && c.type != FLD_VIEW32) {
        std::string tiny(1, '\0');
        uint32_t tl = 1;
        ASSERT_EQ(qbl32_next(buf_, &wid, &wocc, tiny.data(), &tl), -1);
        EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
        // The position must still be the one passed in, so that a caller can repeat the call with
        // more room and get the same field instead of skipping it.
        EXPECT_EQ(wid, other);
    }

    // get_copy: a heap copy of the same value
    uint32_t clen = 0;
    void *copy = qbl32_get_copy(buf_, id, 0, &clen);
    ASSERT_NE(copy, nullptr);
    if (c.type == FLD_VIEW32) {
        void *data;
        memcpy(&data, (char *)copy + QBL_VIEWREC_DATA, sizeof data);
        EXPECT_EQ(std::string((char *)copy + QBL_VIEWREC_NAME) + '\0' + std::string((char *)data, clen), a.expect);
    } else if (c.type != FLD_QBL32 && c.type != FLD_QBL) {
        EXPECT_EQ(std::string((char *)copy, clen), a.expect);
    } else {
        // An embedded copy is checked by content, not byte by byte: small_buffer() puts in exactly
        // one field, and the size recorded in a copy may differ from the compact original.
        EXPECT_EQ(c.type == FLD_QBL32 ? qbl32_num(copy) : qbl_num(copy), 1);
    }
    free(copy);

    // change replaces an occurrence; a later one fills the gap with empties
    while (qbl32_change(buf_, id, 1, a.input.data(), a.len) < 0 || qbl32_change(buf_, id, 3, b.input.data(), b.len) < 0) {
        // Either change may have run out of room. If only the second did, the next round repeats
        // the first as well, which is harmless because it writes the same value to occurrence 1
        // again.
        ASSERT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
        buf_ = tprealloc(buf_, tptypes(buf_, nullptr, nullptr) * 2);
        ASSERT_NE(buf_, nullptr);
    }
    EXPECT_EQ(fetch(buf_, id, 1), a.expect);
    // The field had occurrences 0 and 1, so setting number 3 has to create number 2 as an empty
    // value, giving four in all.
    EXPECT_EQ(fetch(buf_, id, 2), Values::empty(c.type));
    EXPECT_EQ(fetch(buf_, id, 3), b.expect);
    EXPECT_EQ(qbl32_occur(buf_, id), 4);
    // the buffer stays in id order after change
    walk.clear();
    for (wid = 0, wocc = 0; qbl32_next(buf_, &wid, &wocc, nullptr, nullptr) == 1;)
        walk.emplace_back(wid, wocc);
    want = {{other, 0}, {id, 0}, {id, 1}, {id, 2}, {id, 3}};
    EXPECT_EQ(walk, want);

    // delete one occurrence, then all
    ASSERT_EQ(qbl32_delete_occ(buf_, id, 2), 0);
    // Occurrences close up after a delete: removing the empty number 2 moves the old number 3 into
    // its place.
    EXPECT_EQ(fetch(buf_, id, 2), b.expect);
    ASSERT_EQ(qbl32_delete(buf_, id), 0);
    EXPECT_EQ(qbl32_occur(buf_, id), 0);
    EXPECT_EQ(qbl32_num(buf_), 1);
    EXPECT_EQ(qbl32_delete(buf_, id), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOENT);

    // merge sets the source's occurrences in the destination
    std::vector<char> src(8192);
    ASSERT_EQ(qbl32_init(src.data(), (uint32_t)src.size()), 0);
    ASSERT_EQ(qbl32_add(src.data(), id, b.input.data(), b.len), 0);
    int16_t eight = 8;
    ASSERT_EQ(qbl32_add(src.data(), other, &eight, 2), 0);
    // Room enough for the merge, so that its result does not depend on how far the earlier steps
    // happened to grow the buffer.
    buf_ = tprealloc(buf_, 16384);
    ASSERT_EQ(qbl32_merge(buf_, src.data()), 0);
    // The two fields take different paths: ID was deleted above and is added anew, while OTHER
    // already exists and has its 7 replaced by 8, keeping a single occurrence.
    EXPECT_EQ(fetch(buf_, id, 0), b.expect);
    EXPECT_EQ(fetch(buf_, other, 0), raw(eight));
    EXPECT_EQ(qbl32_occur(buf_, other), 1);
    EXPECT_EQ(qbl32_is_fielded(buf_), 1);
}

// Each row needs a case in Values::make(), and one in Values::empty() unless its empty value is
// four zero bytes.
const TypeCase kTypes32[] = {
    {"short", FLD_SHORT},   {"long", FLD_LONG},       {"char", FLD_CHAR},       {"float", FLD_FLOAT},
    {"double", FLD_DOUBLE}, {"string", FLD_STRING},   {"carray", FLD_CARRAY},   {"int", FLD_INT},
    {"qbl32", FLD_QBL32},   {"view32", FLD_VIEW32},   {"mbstring", FLD_MBSTRING}, {"qbl", FLD_QBL},
    {"bool", FLD_BOOL},     {"uchar", FLD_UCHAR},     {"schar", FLD_SCHAR},     {"wchar", FLD_WCHAR},
    {"uint", FLD_UINT},     {"ulong", FLD_ULONG},     {"llong", FLD_LLONG},     {"ullong", FLD_ULLONG},
    {"ldouble", FLD_LDOUBLE},
};
INSTANTIATE_TEST_SUITE_P(AllTypes, Qbl32TypeTable, ::testing::ValuesIn(kTypes32),
                         [](const auto &info) { return std::string(info.param.name); });

// The 16-bit library: its eight types through the same steps.
class QblTypeTable : public ::testing::TestWithParam<TypeCase> {};

// Here the buffer is grown once to a fixed size instead of on demand, and no view table is needed
// because none of the types in kTypes16 is a view.
TEST_P(QblTypeTable, AppendIndexGetChangeDelete)
{
    const TypeCase &c = GetParam();
    Values values;
    Sample a = values.make(c.type, 0), b = values.make(c.type, 1);
    // 8191 is the highest field number the 16-bit library takes; QblBadIds shows 8192 being
    // refused.
    const qbl_fid id = QBL_MKID(c.type, 8191), other = QBL_MKID(FLD_SHORT, 1);
    char *buf = tpalloc("QBL", nullptr, 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(qbl_append(buf, id, a.input.data(), (uint16_t)a.len), -1);
    EXPECT_EQ(*qbl_error_addr(), QBL_ENOSPACE);
    buf = tprealloc(buf, 1024);
    ASSERT_EQ(qbl_append(buf, id, a.input.data(), (uint16_t)a.len), 0);
    ASSERT_EQ(qbl_append(buf, id, b.input.data(), (uint16_t)b.len), 0);
    int16_t one = 1;
    ASSERT_EQ(qbl_append(buf, other, &one, 2), 0);
    ASSERT_EQ(qbl_index(buf, 0), 0);
    qbl_fid wid = 0;
    int32_t wocc = 0;
    ASSERT_EQ(qbl_next(buf, &wid, &wocc, nullptr, nullptr), 1);
    EXPECT_EQ(wid, other);
    std::string out(256, '\0');
    uint16_t len = 256;
    ASSERT_EQ(qbl_get(buf, id, 1, out.data(), &len), 0);
    EXPECT_EQ(out.substr(0, len), b.expect);
    ASSERT_EQ(qbl_change(buf, id, 3, a.input.data(), (uint16_t)a.len), 0);
    // The length is both input and output. The get above replaced the room with the size of the
    // value, so it has to be set again before the next get.
    len = 256;
    ASSERT_EQ(qbl_get(buf, id, 2, out.data(), &len), 0);
    EXPECT_EQ(out.substr(0, len), Values::empty(c.type));
    EXPECT_EQ(qbl_occur(buf, id), 4);
    ASSERT_EQ(qbl_delete(buf, id), 0);
    EXPECT_EQ(qbl_num(buf), 1);
    tpfree(buf);
}

const TypeCase kTypes16[] = {
    {"short", FLD_SHORT},   {"long", FLD_LONG},     {"char", FLD_CHAR},     {"float", FLD_FLOAT},
    {"double", FLD_DOUBLE}, {"string", FLD_STRING}, {"carray", FLD_CARRAY}, {"int", FLD_INT},
};
INSTANTIATE_TEST_SUITE_P(AllTypes, QblTypeTable, ::testing::ValuesIn(kTypes16),
                         [](const auto &info) { return std::string(info.param.name); });

// Shows how an id is packed: 197774482 - 30002322 = 5 * 2^25 and 365546121 - 30001801 = 10 * 2^25,
// so the type sits above a 25-bit field number. The macros and the functions must agree on this.
TEST(QblIds, TheExampleIdDecodesAsAStringField)
{
    EXPECT_EQ(QBL32_ID_TYPE(197774482u), FLD_STRING);
    EXPECT_EQ(QBL32_ID_NUMBER(197774482u), 30002322u);
    EXPECT_EQ(qbl32_make_id(FLD_STRING, 30002322), 197774482u);
    EXPECT_EQ(qbl32_make_id(FLD_QBL32, 30001801), 365546121u);
    EXPECT_EQ(qbl32_field_type(197774482u), FLD_STRING);
}

struct BadId {
    const char *what;
    bool is32;
    int type;
    uint32_t number;
    int err;  // of make_id
};

class QblBadIds : public ::testing::TestWithParam<BadId> {};

// make_id reports failure by returning 0, which is not a usable id. Each library has its own error
// variable, so the check must read the one belonging to the function called.
TEST_P(QblBadIds, AreRefused)
{
    const BadId &c = GetParam();
    if (c.is32) {
        EXPECT_EQ(qbl32_make_id(c.type, c.number), 0u);
        EXPECT_EQ(*qbl32_error_addr(), c.err);
    } else {
        EXPECT_EQ(qbl_make_id(c.type, c.number), 0u);
        EXPECT_EQ(*qbl_error_addr(), c.err);
    }
}

// The 32-bit library tells the pointer types 8 and 9 (QBL_ETYPE) from types it does not know
// (QBL_EBADFLD). The 16-bit one answers QBL_EBADFLD for type 8 and for an embedded buffer type
// too. The number limits are tested at the first value outside the range.
INSTANTIATE_TEST_SUITE_P(Table, QblBadIds,
                         ::testing::Values(BadId{"number_zero", true, FLD_LONG, 0, QBL_EBADFLD},
                                           BadId{"number_too_big", true, FLD_LONG, QBL32_MAXNUMBER + 1, QBL_EBADFLD},
                                           BadId{"pointer_type_8", true, 8, 5, QBL_ETYPE},
                                           BadId{"pointer_type_9", true, 9, 5, QBL_ETYPE},
                                           BadId{"type_23", true, 23, 5, QBL_EBADFLD},
                                           BadId{"qbl_type_8", false, 8, 5, QBL_EBADFLD},
                                           BadId{"qbl_type_embedded", false, FLD_QBL32, 5, QBL_EBADFLD},
                                           BadId{"qbl_number_8192", false, FLD_LONG, 8192, QBL_EBADFLD},
                                           BadId{"qbl_number_zero", false, FLD_LONG, 0, QBL_EBADFLD}),
                         [](const auto &info) { return std::string(info.param.what); });

// Fixture: a plain-memory QBL32 buffer with a few fields.
class Qbl32Calls : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem_.assign(512, '\0');
        ASSERT_EQ(qbl32_init(buf(), 512), 0);
        ASSERT_EQ(qbl32_add(buf(), s_, "one", 0), 0);
        int32_t v = 5;
        ASSERT_EQ(qbl32_add(buf(), l_, &v, 4), 0);
    }
    void *buf() { return mem_.data(); }
    // Takes all 512 bytes, including the unused tail, so a failed call that scribbled past the
    // used part is noticed too.
    std::string snapshot() { return std::string(mem_.data(), mem_.size()); }

    std::vector<char> mem_;
    // s_ has the lower number but l_ has the lower id, because the type decides first; a walk in
    // order meets l_ before s_. The lambdas in kCallErrors spell out the same ids, so changing
    // them here means changing them there.
    const qbl32_fid s_ = QBL32_MKID(FLD_STRING, 10), l_ = QBL32_MKID(FLD_LONG, 11);
};

struct CallError {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They get the
    // fixture's buffer as argument and build everything else themselves.
    int (*call)(void *buf);
    int err;
};

// Each call runs on the two fields SetUp() stored and must return -1. Some rows rest on sizes:
// "one" needs 4 bytes with its NUL but gets room for 3, and the unpacked mbstring claims a 9-byte
// encoding name with only 3 bytes left. Filling up to occurrence 100000 cannot fit in 512 bytes. A
// null length is refused for a string, whose size varies.
const CallError kCallErrors[] = {
    {"get_missing_occurrence", [](void *b) { int32_t v; uint32_t n = 4; return qbl32_get(b, QBL32_MKID(FLD_LONG, 11), 1, &v, &n); }, QBL_ENOENT},
    {"get_absent_field", [](void *b) { int32_t v; return qbl32_get(b, QBL32_MKID(FLD_LONG, 12), 0, &v, nullptr); }, QBL_ENOENT},
    {"get_room_too_small", [](void *b) { char v[3]; uint32_t n = 3; return qbl32_get(b, QBL32_MKID(FLD_STRING, 10), 0, v, &n); }, QBL_ENOSPACE},
    {"get_string_without_room", [](void *b) { char v[8]; return qbl32_get(b, QBL32_MKID(FLD_STRING, 10), 0, v, nullptr); }, QBL_EINVAL},
    {"get_negative_occurrence", [](void *b) { int32_t v; return qbl32_get(b, QBL32_MKID(FLD_LONG, 11), -1, &v, nullptr); }, QBL_ENOENT},
    {"pointer_type_id", [](void *b) { int32_t v = 0; return qbl32_add(b, QBL32_MKID(8, 3), &v, 4); }, QBL_ETYPE},
    {"id_zero", [](void *b) { return qbl32_occur(b, 0); }, QBL_EBADFLD},
    {"string_value_null", [](void *b) { return qbl32_add(b, QBL32_MKID(FLD_STRING, 3), nullptr, 0); }, QBL_EINVAL},
    {"fixed_value_null", [](void *b) { return qbl32_add(b, QBL32_MKID(FLD_LONG, 3), nullptr, 4); }, QBL_EINVAL},
    {"mbstring_not_packed", [](void *b) { return qbl32_add(b, QBL32_MKID(FLD_MBSTRING, 3), "\x09UTF", 4); }, QBL_EINVAL},
    {"embedded_not_a_buffer", [](void *b) { char junk[64] = "junk"; return qbl32_add(b, QBL32_MKID(FLD_QBL32, 3), junk, 64); }, QBL_ENOTFLD},
    {"embedded_16_bit_as_32", [](void *b) { char q[64]; qbl_init(q, 64); return qbl32_add(b, QBL32_MKID(FLD_QBL32, 3), q, 64); }, QBL_ENOTFLD},
    {"change_occurrence_below_minus_one", [](void *b) { int32_t v = 1; return qbl32_change(b, QBL32_MKID(FLD_LONG, 11), -2, &v, 4); }, QBL_EINVAL},
    {"next_from_missing_position", [](void *b) { qbl32_fid id = QBL32_MKID(FLD_LONG, 11); int32_t occ = 4; return qbl32_next(b, &id, &occ, nullptr, nullptr); }, QBL_ENOENT},
    {"delete_absent", [](void *b) { return qbl32_delete(b, QBL32_MKID(FLD_LONG, 99)); }, QBL_ENOENT},
    {"fill_beyond_room", [](void *b) { int32_t v = 1; return qbl32_change(b, QBL32_MKID(FLD_LONG, 11), 100000, &v, 4); }, QBL_ENOSPACE},
    {"view32_unknown_view", [](void *b) { char rec[48] = {}; strcpy(rec + 4, "nosuchview"); char d[8]; void *p = d; memcpy(rec + 40, &p, sizeof p); return qbl32_add(b, QBL32_MKID(FLD_VIEW32, 3), rec, 48); }, QBL_ENOVIEW},
    {"init_too_small", [](void *b) { return qbl32_init(b, 10); }, QBL_ENOSPACE},
    {"resize_below_used", [](void *b) { return qbl32_resize(b, 30); }, QBL_ENOSPACE},
};

// Qbl32Calls already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class Qbl32CallErrors : public Qbl32Calls, public ::testing::WithParamInterface<CallError> {};

TEST_P(Qbl32CallErrors, FailWithTheirNumberAndChangeNothing)
{
    const CallError &c = GetParam();
    std::string before = snapshot();
    *qbl32_error_addr() = 0;
    EXPECT_EQ(c.call(buf()), -1);
    // The number was zeroed just before the call, so a match cannot be left over from an earlier
    // failure.
    EXPECT_EQ(*qbl32_error_addr(), c.err) << qbl32_error_detail();
    EXPECT_STRNE(qbl32_strerror(c.err), "unknown error");
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, Qbl32CallErrors, ::testing::ValuesIn(kCallErrors),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Qbl32Calls, FullBufferRefusesAndStaysIntact)
{
    // fill the buffer to the last byte the next append cannot use
    int n = 0;
    // When the loop stops, n is the number of appends that worked. With the one from SetUp() the
    // field then has n + 1 occurrences, which the last check counts.
    while (qbl32_append(buf(), l_, &n, 4) == 0)
        n++;
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
    std::string before = snapshot();
    EXPECT_EQ(qbl32_change(buf(), s_, 0, "a much longer text than before", 0), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
    EXPECT_EQ(snapshot(), before);
    std::vector<char> src(512);
    qbl32_init(src.data(), 512);
    // This field alone could be merged, since "x" is shorter than the "one" it replaces; the
    // second cannot. A merge that worked field by field without checking the total first would
    // leave the "x" behind, and the snapshot would show it.
    qbl32_add(src.data(), s_, "x", 0);
    qbl32_add(src.data(), QBL32_MKID(FLD_STRING, 99), "a new field that does not fit", 0);
    EXPECT_EQ(qbl32_merge(buf(), src.data()), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(qbl32_concat(buf(), src.data()), -1);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(qbl32_occur(buf(), l_), n + 1);
}

TEST_F(Qbl32Calls, AddKeepsAnIndexedBufferInOrderAppendDoesNot)
{
    const qbl32_fid low = QBL32_MKID(FLD_SHORT, 1);
    int16_t v = 3;
    ASSERT_EQ(qbl32_add(buf(), low, &v, 2), 0);  // indexed since init: goes first
    qbl32_fid id = 0;
    int32_t occ = 0;
    ASSERT_EQ(qbl32_next(buf(), &id, &occ, nullptr, nullptr), 1);
    EXPECT_EQ(id, low);
    ASSERT_EQ(qbl32_append(buf(), low, &v, 2), 0);  // at the end, out of order
    std::vector<qbl32_fid> order;
    for (id = 0, occ = 0; qbl32_next(buf(), &id, &occ, nullptr, nullptr) == 1;)
        order.push_back(id);
    // The walk follows the stored order, so the appended field shows up last, apart from the other
    // field with the same id. Indexing then brings the two together.
    EXPECT_EQ(order, (std::vector<qbl32_fid>{low, l_, s_, low}));
    ASSERT_EQ(qbl32_index(buf(), 0), 0);
    order.clear();
    for (id = 0, occ = 0; qbl32_next(buf(), &id, &occ, nullptr, nullptr) == 1;)
        order.push_back(id);
    EXPECT_EQ(order, (std::vector<qbl32_fid>{low, low, l_, s_}));
}

TEST_F(Qbl32Calls, EmbeddedBufferComesBackWithTheRoomItIsGiven)
{
    std::string inner = small_buffer(true, "x");
    ASSERT_EQ(qbl32_add(buf(), QBL32_MKID(FLD_QBL32, 20), inner.data(), 8192), 0);
    std::vector<char> area(300);
    uint32_t len = 300;
    ASSERT_EQ(qbl32_get(buf(), QBL32_MKID(FLD_QBL32, 20), 0, area.data(), &len), 0);
    // Two sizes are involved: LEN reports the bytes in use, while the copy's own header records
    // all 300 bytes of the area. That spare room is what lets the add below succeed.
    EXPECT_EQ(len, inner.size());
    EXPECT_EQ(qbl32_sizeof(area.data()), 300);
    // the copy is a working buffer of its own
    EXPECT_EQ(qbl32_add(area.data(), QBL32_MKID(FLD_STRING, 78), "more", 0), 0);
    EXPECT_EQ(qbl32_num(area.data()), 2);
}

struct Needed {
    const char *what;
    std::vector<uint32_t> lengths;  // carray values to hold
};

class QblNeeded : public ::testing::TestWithParam<Needed> {};

TEST_P(QblNeeded, IsEnoughForTheFieldsAndBytesItWasAskedFor)
{
    const Needed &c = GetParam();
    uint32_t bytes = 0;
    for (uint32_t l : c.lengths)
        bytes += l;
    // Only the number of fields and the sum of their lengths are passed in, so the answer has to
    // be enough however the bytes are split between the fields.
    uint32_t size = qbl32_needed((uint32_t)c.lengths.size(), bytes);
    ASSERT_GT(size, 0u);
    // The extra byte keeps the value area from being empty when the lengths add up to 0, so the
    // append of an empty carray still gets a real pointer.
    std::vector<char> mem(size), value(bytes + 1, 'v');
    ASSERT_EQ(qbl32_init(mem.data(), size), 0);
    for (uint32_t l : c.lengths)
        ASSERT_EQ(qbl32_append(mem.data(), QBL32_MKID(FLD_CARRAY, 3), value.data(), l), 0) << qbl32_error_detail();
    EXPECT_EQ(qbl32_index(mem.data(), 0), 0);
    // The 16-bit counterpart, independent of the parameter: two fields with three bytes between
    // them, "abc" and an empty value.
    std::vector<char> small(qbl_needed(2, 3));
    EXPECT_EQ(qbl_init(small.data(), (uint32_t)small.size()), 0);
    EXPECT_EQ(qbl_add(small.data(), QBL_MKID(FLD_CARRAY, 3), "abc", 3), 0);
    EXPECT_EQ(qbl_add(small.data(), QBL_MKID(FLD_CARRAY, 3), "", 0), 0);
}

// The last row needs parentheses to get a hundred values of 1; with braces the vector would hold
// just the two elements 100 and 1.
INSTANTIATE_TEST_SUITE_P(Table, QblNeeded,
                         ::testing::Values(Needed{"nothing", {}}, Needed{"one_empty", {0}},
                                           Needed{"odd_lengths", {1, 3, 5, 7, 9}},
                                           Needed{"five_security_fields", {4, 4, 100, 37, 3}},
                                           Needed{"many_small", std::vector<uint32_t>(100, 1)}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(QblNeededLimits, OverflowGivesZero)
{
    // Zero is the answer when the total does not fit in 32 bits. A wrapped sum would look like a
    // valid small size and lead to a buffer far too short.
    EXPECT_EQ(qbl32_needed(0x10000000u, 0x10000000u), 0u);
    EXPECT_EQ(qbl32_needed(0, 0), 24u);
}

TEST(QblValues, LongAndStringAccessors)
{
    std::vector<char> mem(512);
    qbl32_init(mem.data(), 512);
    int16_t s = -3;
    double d = 2.5;
    qbl32_add(mem.data(), QBL32_MKID(FLD_SHORT, 1), &s, 2);
    qbl32_add(mem.data(), QBL32_MKID(FLD_DOUBLE, 2), &d, 8);
    qbl32_add(mem.data(), QBL32_MKID(FLD_STRING, 3), "-42", 0);
    qbl32_add(mem.data(), QBL32_MKID(FLD_STRING, 4), "4x", 0);
    EXPECT_EQ(qbl32_value_long(mem.data(), QBL32_MKID(FLD_SHORT, 1), 0), -3);
    // The fraction is cut off: 2.5 reads as 2.
    EXPECT_EQ(qbl32_value_long(mem.data(), QBL32_MKID(FLD_DOUBLE, 2), 0), 2);
    EXPECT_EQ(qbl32_value_long(mem.data(), QBL32_MKID(FLD_STRING, 3), 0), -42);
    // The whole text has to be a number, so the leading 4 is not used. As 0 is also a legitimate
    // value, only the error number tells the caller that the conversion failed.
    EXPECT_EQ(qbl32_value_long(mem.data(), QBL32_MKID(FLD_STRING, 4), 0), 0);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EVALUE);
    EXPECT_STREQ(qbl32_value_string(mem.data(), QBL32_MKID(FLD_SHORT, 1), 0), "-3");
    EXPECT_STREQ(qbl32_value_string(mem.data(), QBL32_MKID(FLD_STRING, 3), 0), "-42");
    EXPECT_EQ(qbl32_value_string(mem.data(), QBL32_MKID(FLD_STRING, 9), 0), nullptr);
}

TEST(QblMbs, PackAndUnpackRoundTrip)
{
    char out[64];
    uint32_t size = sizeof out;
    // One length byte, 5 for the name and 3 for the text make 9. The size goes in as the room
    // available and comes out as the bytes written, which the unpack below relies on.
    ASSERT_EQ(qbl32_mbs_pack("UTF-8", "h\xc3\xa9", 3, out, &size, 0), 9);
    EXPECT_EQ(size, 9u);
    char enc[QBL_MBENC_MAX + 1], bytes[16];
    uint32_t n = sizeof bytes;
    ASSERT_EQ(qbl32_mbs_unpack(out, size, enc, bytes, &n, 0), 3);
    EXPECT_STREQ(enc, "UTF-8");
    EXPECT_EQ(std::string(bytes, n), "h\xc3\xa9");
    // no space on either side
    size = 8;
    // One byte less than the 9 needed. The unpack after it reads OUT again, so the refused pack
    // must have left the earlier value there.
    EXPECT_EQ(qbl32_mbs_pack("UTF-8", "h\xc3\xa9", 3, out, &size, 0), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
    n = 2;
    EXPECT_EQ(qbl32_mbs_unpack(out, 9, enc, bytes, &n, 0), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
    // an encoding name longer than its length byte allows
    std::string longname(256, 'x');
    size = sizeof out;
    // 256 is one more than a length byte can express. The value would not fit in the 64-byte area
    // either, so this also settles that the bad name is reported ahead of the missing space.
    EXPECT_EQ(qbl32_mbs_pack(longname.c_str(), "a", 1, out, &size, 0), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EINVAL);
    // a value whose name length runs past its end
    EXPECT_EQ(qbl32_mbs_unpack("\x20UTF", 4, enc, bytes, &n, 0), -1);
}

} // namespace
