// Views: loading a view file with counted and length-carrying arrays and an
// embedded view, the layout, defaults, the checked accessors (a damaged
// counter or length is refused), typed buffers of views, filling a view from
// fields, and view files that do not parse.
#include <cstring>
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

// Loads small view files, then works on a raw structure laid out by them: defaults are written,
// elements set through the accessors, and counters or lengths overwritten by hand to see them
// refused. The fixture keeps the index and definition of "outer" together with an initialised
// structure, and tests find their offsets through that definition. Further tests fill a view from
// a fielded buffer, use the shipped views, and expect malformed files to fail the load with file
// and line.
const char *kViews = "# views of the tests\n"
                     "VIEW inner\n"
                     "# type  name  count flags size null\n"
                     "short   code  1     -     -    7\n"
                     "string  tag   1     -     6    \"none\"\n"
                     "END\n"
                     "\n"
                     "VIEW outer\n"
                     "long          id     1  -   -   42\n"
                     "carray        blob   3  CL  10  -\n"
                     "string        names  4  C   12  \"?\"\n"
                     "view32:inner  parts  2  C   -   -\n"
                     "double        ratio  1  -   -   0.5\n"
                     "END\n";

// The 32-bit and 16-bit variables lead to the same file, so both libraries can be compared on one
// set of views.
class Views : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("VIEWDIR32", dir_.path());
        env_.set("VIEWFILES32", "test.VV");
        env_.set("VIEWDIR", dir_.path());
        env_.set("VIEWFILES", "test");  // found with ".VV" appended
        dir_.write("test.VV", kViews);
        ResetTables::reset();
        // No load is called for: the first lookup after the reset reads the view file. Should it
        // fail, the assertion stops the test before a negative index is used.
        outer_ = qbl32_view_find("outer");
        ASSERT_GE(outer_, 0) << qbl32_error_detail();
        def_ = qbl32_view_def(outer_);
        // The structure is sized from the definition and zeroed, then given its defaults, so each
        // test starts from a valid structure with no occurrences.
        data_.assign(def_->size, 0);
        ASSERT_EQ(qbl32_view_init(data_.data(), "outer"), 0);
    }
    int member(const char *name) { return qbl32_view_member(outer_, name); }
    // Copies the value out because the bytes live in a plain byte vector, where a cast pointer
    // would break the aliasing rules. It reads from data_ only; a test with another record has to
    // copy it there first.
    template <class T>
    T at(int32_t offset)
    {
        T v;
        memcpy(&v, data_.data() + offset, sizeof v);
        return v;
    }

    vesk::test::TempDir dir_;
    CleanEnv env_;
    ResetTables reset_;
    int outer_ = -1;
    const qbl_viewdef_t *def_ = nullptr;
    std::vector<unsigned char> data_;
};

TEST_F(Views, TheThreadContextKnowsTheLoadedTables)
{
    // SetUp's lookup has loaded the tables already. Loading again succeeds and still leaves two
    // views, not four.
    ASSERT_EQ(qbl32_view_load(), 0);
    qbl_view_ctx_t *ctx = qbl32_view_ctx();
    EXPECT_EQ(ctx->loaded, 1);
    EXPECT_EQ(ctx->nviews, 2);
    EXPECT_EQ(&ctx->rec, qbl32_rec_ctx());
    // The reload stays last, since outer_ and def_ came from the tables it drops. It only marks
    // the context as not loaded; reading happens at the next use.
    qbl32_view_reload();
    EXPECT_EQ(qbl32_view_ctx()->loaded, 0);
}

// Walks the members in declaration order, with end holding the first byte after the previous
// member's data. For each one, the counter, then the lengths, then the elements must follow
// without overlap. For blob the three lengths take 4 * 3 = 12 bytes between its counter and its
// data.
TEST_F(Views, LayoutPutsCountersAndLengthsBeforeAlignedElements)
{
    EXPECT_EQ(def_->nmembers, 5);
    EXPECT_EQ(def_->counter_width, 4);
    int32_t end = 0;
    for (int i = 0; i < def_->nmembers; i++) {
        const qbl_viewmbr_t &m = def_->members[i];
        SCOPED_TRACE(m.name);
        if (m.has_count) {
            EXPECT_GE(m.count_offset, end);
            EXPECT_EQ(m.count_offset % 4, 0);
            EXPECT_LT(m.count_offset, m.offset);
        }
        if (m.has_length) {
            EXPECT_GE(m.length_offset, m.count_offset + 4);
            EXPECT_LE(m.length_offset + 4 * m.count, m.offset);
        }
        EXPECT_GE(m.offset, end);
        end = m.offset + m.size * m.count;
    }
    const qbl_viewmbr_t &parts = def_->members[member("parts")];
    EXPECT_EQ(parts.type, FLD_VIEW32);
    EXPECT_STREQ(parts.vname, "inner");
    EXPECT_EQ(parts.size, qbl32_view_size("inner"));
    EXPECT_EQ(def_->members[member("ratio")].offset % 8, 0);
    // A size that is a multiple of the alignment keeps the second and later elements aligned when
    // structures are placed in an array.
    EXPECT_EQ(def_->size % def_->align, 0);
    EXPECT_GE(def_->size, end);
}

// Defaults go into the full array, not just into counted elements: all four names hold "?" while
// their counter is 0. The same goes for the embedded views, whose own defaults are written into
// both parts.
TEST_F(Views, InitWritesEveryDefaultAndZeroCounters)
{
    EXPECT_EQ(at<int32_t>(def_->members[member("id")].offset), 42);
    EXPECT_EQ(at<double>(def_->members[member("ratio")].offset), 0.5);
    const qbl_viewmbr_t &names = def_->members[member("names")];
    for (int k = 0; k < names.count; k++)
        EXPECT_STREQ((const char *)data_.data() + names.offset + k * names.size, "?");
    EXPECT_EQ(qbl32_view_occ(data_.data(), outer_, member("names")), 0);
    int inner = qbl32_view_find("inner");
    const qbl_viewdef_t *idef = qbl32_view_def(inner);
    const qbl_viewmbr_t &parts = def_->members[member("parts")];
    for (int k = 0; k < parts.count; k++) {
        const unsigned char *p = data_.data() + parts.offset + k * parts.size;
        int16_t code;
        // Members keep the order of the view file, so index 0 is code and index 1 is tag.
        memcpy(&code, p + idef->members[0].offset, 2);
        EXPECT_EQ(code, 7);
        EXPECT_STREQ((const char *)p + idef->members[1].offset, "none");
    }
    EXPECT_EQ(qbl32_view_check(data_.data(), def_->size, outer_), 0);
}

// The counter becomes the highest occurrence set plus one. Setting blob 1 first gives 2, which
// counts blob 0 as well, though its length is still 0. The 10-byte element holds the 5 bytes of
// "hello" followed by zeros.
TEST_F(Views, SetRaisesTheCounterAndRecordsTheLength)
{
    int blob = member("blob");
    ASSERT_EQ(qbl32_view_set(data_.data(), outer_, blob, 1, "hello", 5), 0);
    EXPECT_EQ(qbl32_view_occ(data_.data(), outer_, blob), 2);
    EXPECT_EQ(qbl32_view_len(data_.data(), outer_, blob, 1), 5);
    EXPECT_EQ(qbl32_view_len(data_.data(), outer_, blob, 0), 0);
    EXPECT_EQ(memcmp(qbl32_view_elem(data_.data(), outer_, blob, 1), "hello\0\0\0\0\0", 10), 0);
    // a lower occurrence leaves the counter where it is
    ASSERT_EQ(qbl32_view_set(data_.data(), outer_, blob, 0, "x", 1), 0);
    EXPECT_EQ(qbl32_view_occ(data_.data(), outer_, blob), 2);
    // members without lengths report their element size
    EXPECT_EQ(qbl32_view_len(data_.data(), outer_, member("id"), 0), 4);
}

struct SetError {
    const char *what;
    const char *member;
    int32_t occ;
    uint32_t len;
    int err;
};

class ViewSetErrors : public Views, public ::testing::WithParamInterface<SetError> {};

// The whole structure is compared with a copy, so a call that raised the counter or stored a
// length before refusing would be noticed.
TEST_P(ViewSetErrors, AreRefusedAndChangeNothing)
{
    const SetError &c = GetParam();
    std::vector<unsigned char> before = data_;
    // Must be at least as large as the longest length in the table, 13, so that reading the value
    // could not run past it.
    char value[64] = "value";
    int m = member(c.member);
    ASSERT_GE(m, 0);
    EXPECT_EQ(qbl32_view_set(data_.data(), outer_, m, c.occ, value, c.len), -1);
    EXPECT_EQ(*qbl32_error_addr(), c.err);
    EXPECT_EQ(data_, before);
}

// Each row sits just past a limit where it can: blob has occurrences 0 to 2 and elements of 10
// bytes, names has elements of 12. A bad occurrence gives QBL_ERANGE, a bad length QBL_EVALUE.
INSTANTIATE_TEST_SUITE_P(Table, ViewSetErrors,
                         ::testing::Values(SetError{"occurrence_at_array_size", "blob", 3, 1, QBL_ERANGE},
                                           SetError{"negative_occurrence", "names", -1, 1, QBL_ERANGE},
                                           SetError{"longer_than_element", "blob", 0, 11, QBL_EVALUE},
                                           SetError{"string_longer_than_element", "names", 0, 13, QBL_EVALUE},
                                           SetError{"fixed_member_overrun", "id", 0, 8, QBL_EVALUE}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Views, ADamagedCounterOrLengthIsRefused)
{
    int blob = member("blob");
    const qbl_viewmbr_t &m = def_->members[blob];
    uint32_t four = 4;  // the array has 3 elements
    memcpy(data_.data() + m.count_offset, &four, 4);
    EXPECT_EQ(qbl32_view_occ(data_.data(), outer_, blob), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ERANGE);
    EXPECT_EQ(qbl32_view_check(data_.data(), def_->size, outer_), -1);
    // Occurrence 0 and its length are valid by themselves; the call is refused because of the
    // stored counter, which it would otherwise have to update.
    EXPECT_EQ(qbl32_view_set(data_.data(), outer_, blob, 0, "a", 1), -1);
    char *out = nullptr;
    size_t n = 0;
    FILE *mem = open_memstream(&out, &n);
    EXPECT_EQ(qbl32_view_fprint(mem, data_.data(), outer_), -1);
    fclose(mem);
    free(out);

    uint32_t zero = 0, eleven = 11;  // elements hold 10 bytes
    // The counter is put right first, so that the length is the only damage left. The offset of 4
    // skips the length of element 0 and hits that of element 1.
    memcpy(data_.data() + m.count_offset, &zero, 4);
    memcpy(data_.data() + m.length_offset + 4, &eleven, 4);
    EXPECT_EQ(qbl32_view_len(data_.data(), outer_, blob, 1), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ERANGE);
    // The counter is 0 at this point, so the check covers the lengths of uncounted elements too.
    EXPECT_EQ(qbl32_view_check(data_.data(), def_->size, outer_), -1);
    // repaired, the structure passes; a size short of the view does not
    memcpy(data_.data() + m.length_offset + 4, &zero, 4);
    EXPECT_EQ(qbl32_view_check(data_.data(), def_->size, outer_), 0);
    EXPECT_EQ(qbl32_view_check(data_.data(), def_->size - 1, outer_), -1);
}

// Only counted occurrences are printed. Setting names 1 raises its counter to 2, so names 0
// appears with its default. The counter of parts is still 0, which leaves it out altogether, while
// id and ratio have no counter and always print. The length 4 for "bob" includes its NUL, that of
// "a\tb" does not.
TEST_F(Views, TextFormListsEachOccurrenceAndNestsEmbeddedViews)
{
    ASSERT_EQ(qbl32_view_set(data_.data(), outer_, member("blob"), 0, "a\tb", 3), 0);
    ASSERT_EQ(qbl32_view_set(data_.data(), outer_, member("names"), 1, "bob", 4), 0);
    char *out = nullptr;
    size_t n = 0;
    FILE *mem = open_memstream(&out, &n);
    ASSERT_EQ(qbl32_view_fprint(mem, data_.data(), outer_), 0);
    fclose(mem);
    std::string text(out, n);
    free(out);
    EXPECT_EQ(text, "id\t0\t42\n"
                    "blob\t0\t\"a\\tb\"\n"
                    "names\t0\t\"?\"\n"
                    "names\t1\t\"bob\"\n"
                    "ratio\t0\t0.5\n");
}

// A requested size of 0 is enough, because the subtype names the view and the view gives the size.
// An unknown view yields a null pointer and an error in vnx_tperrno.
TEST_F(Views, TypedBuffersOfViewsAreSizedByTheirView)
{
    char *v = tpalloc("VIEW32", "outer", 0);
    ASSERT_NE(v, nullptr);
    char type[VNX_TYPE_MAX + 1], sub[VNX_SUBTYPE_MAX + 1];
    EXPECT_EQ(tptypes(v, type, sub), def_->size);
    EXPECT_STREQ(type, "VIEW32");
    EXPECT_STREQ(sub, "outer");
    EXPECT_EQ(qbl32_view_init(v, "outer"), 0);
    tpfree(v);
    EXPECT_EQ(tpalloc("VIEW32", "nosuch", 0), nullptr);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
    // a typed buffer smaller than the view is refused, not overrun
    char *small = tpalloc("CARRAY", nullptr, 8);
    EXPECT_EQ(qbl32_view_init(small, "outer"), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EINVAL);
    EXPECT_EQ(qbl32_view_occ(small, outer_, member("blob")), -1);
    tpfree(small);
}

// Occurrence 2 makes the counter 3, read here as two bytes. The X_C_TYPE buffer has the size of
// the 16-bit definition, so that type takes its layout from the 16-bit tables.
TEST_F(Views, SixteenBitViewsKeepSixteenBitCounters)
{
    int v = qbl_view_find("outer");
    ASSERT_GE(v, 0) << qbl_error_detail();
    const qbl_viewdef_t *def = qbl_view_def(v);
    EXPECT_EQ(def->counter_width, 2);
    std::vector<unsigned char> data(def->size);
    ASSERT_EQ(qbl_view_init(data.data(), "outer"), 0);
    int names = qbl_view_member(v, "names");
    ASSERT_EQ(qbl_view_set(data.data(), v, names, 2, "x", 2), 0);
    uint16_t counter;
    memcpy(&counter, data.data() + def->members[names].count_offset, 2);
    EXPECT_EQ(counter, 3);
    char *t = tpalloc("X_C_TYPE", "outer", 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tptypes(t, nullptr, nullptr), def->size);
    tpfree(t);
}

// The value added is a small record with the view's name and a pointer to its structure, not the
// structure itself. Damaging data_ therefore affects the next add through the same record: a
// counter of 9 exceeds the 4 names. The field added earlier stays, so the occurrence count remains
// 1.
TEST_F(Views, AnEmbeddedViewFieldRefusesADamagedView)
{
    std::vector<unsigned char> buf(4096);
    qbl32_init(buf.data(), 4096);
    char rec[QBL_VIEWREC_SIZE] = {};
    strcpy(rec + QBL_VIEWREC_NAME, "outer");
    void *p = data_.data();
    // The pointer is stored with memcpy since a char array need not be aligned for it.
    memcpy(rec + QBL_VIEWREC_DATA, &p, sizeof p);
    ASSERT_EQ(qbl32_add(buf.data(), QBL32_MKID(FLD_VIEW32, 9), rec, QBL_VIEWREC_SIZE), 0);
    uint32_t bad = 9;
    memcpy(data_.data() + def_->members[member("names")].count_offset, &bad, 4);
    EXPECT_EQ(qbl32_add(buf.data(), QBL32_MKID(FLD_VIEW32, 9), rec, QBL_VIEWREC_SIZE), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ERANGE);
    EXPECT_EQ(qbl32_occur(buf.data(), QBL32_MKID(FLD_VIEW32, 9)), 1);
}

// Fields and members are matched by name and converted: the short -9 becomes a long and the float
// 1.5 a double, exactly, as both can represent it. Each occurrence of names fills the next element
// and the counter ends at 2.
TEST_F(Views, ToViewFillsMembersFromFieldsOfTheirName)
{
    dir_.write("flds", "id 1 short\nnames 2 string\nratio 3 float\nblob 4 long\n");
    env_.set("FLDTBLDIR32", dir_.path());
    env_.set("FIELDTBLS32", "flds");
    std::vector<unsigned char> buf(4096);
    qbl32_init(buf.data(), 4096);
    int16_t id = -9;
    float ratio = 1.5f;
    qbl32_add(buf.data(), qbl32_field_id("id"), &id, 2);
    qbl32_add(buf.data(), qbl32_field_id("names"), "ann", 0);
    qbl32_add(buf.data(), qbl32_field_id("names"), "ben", 0);
    qbl32_add(buf.data(), qbl32_field_id("ratio"), &ratio, 4);
    // The 0xEE fill makes leftovers visible: a counter or value that the conversion failed to
    // write would not read as expected.
    std::vector<unsigned char> rec(def_->size, 0xEE);
    ASSERT_EQ(qbl32_to_view(buf.data(), "outer", rec.data()), 0) << qbl32_error_detail();
    data_ = rec;
    EXPECT_EQ(at<int32_t>(def_->members[member("id")].offset), -9);
    EXPECT_EQ(at<double>(def_->members[member("ratio")].offset), 1.5);
    EXPECT_EQ(qbl32_view_occ(rec.data(), outer_, member("names")), 2);
    EXPECT_STREQ((const char *)qbl32_view_elem(rec.data(), outer_, member("names"), 1), "ben");
    // a field whose type cannot fill the member is refused, the record untouched
    int32_t n = 3;
    qbl32_add(buf.data(), qbl32_field_id("blob"), &n, 4);
    std::vector<unsigned char> before = rec;
    // The long in blob cannot fill a carray. The other fields would still convert, but one misfit
    // refuses the whole conversion, so a caller never sees a record filled halfway.
    EXPECT_EQ(qbl32_to_view(buf.data(), "outer", rec.data()), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EVALUE);
    EXPECT_EQ(rec, before);
}

// The views were loaded in SetUp, so the missing field table is the only thing that can fail here.
TEST_F(Views, ToViewFailsWhenTheFieldTablesCannotBeRead)
{
    vesk::test::UlogCapture ulog;
    env_.set("FLDTBLDIR32", dir_.path());
    env_.set("FIELDTBLS32", "missing");
    std::vector<unsigned char> buf(256);
    qbl32_init(buf.data(), 256);
    EXPECT_EQ(qbl32_to_view(buf.data(), "outer", data_.data()), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ETABLE);
}

// Reads the field table and both view files from the QBL_UDATAOBJ directory, with the file names
// separated by a comma. One string and one long must arrive in the members of the same name;
// ADM_CONTINUE and mib_reply are only checked to exist.
TEST(ShippedViews, MibRequestReadsClassAndFlags)
{
    CleanEnv env;
    ResetTables reset;
    env.set("FLDTBLDIR32", QBL_UDATAOBJ);
    env.set("FIELDTBLS32", "tpadm");
    env.set("VIEWDIR32", QBL_UDATAOBJ);
    env.set("VIEWFILES32", "mib_views.VV,tmib_views.VV");
    std::vector<unsigned char> buf(1024);
    qbl32_init(buf.data(), 1024);
    int32_t flags = 0x100000;
    qbl32_add(buf.data(), qbl32_field_id("ADM_CLASS"), "T_WSGW", 0);
    qbl32_add(buf.data(), qbl32_field_id("ADM_FLAGS"), &flags, 4);
    int v = qbl32_view_find("mib_request");
    ASSERT_GE(v, 0) << qbl32_error_detail();
    std::vector<unsigned char> rec(qbl32_view_size("mib_request"));
    ASSERT_EQ(qbl32_to_view(buf.data(), "mib_request", rec.data()), 0) << qbl32_error_detail();
    EXPECT_STREQ((const char *)qbl32_view_elem(rec.data(), v, qbl32_view_member(v, "ADM_CLASS"), 0), "T_WSGW");
    int32_t got;
    memcpy(&got, qbl32_view_elem(rec.data(), v, qbl32_view_member(v, "ADM_FLAGS"), 0), 4);
    EXPECT_EQ(got, 0x100000);
    EXPECT_GE(qbl32_view_member(v, "ADM_CONTINUE"), 0);
    EXPECT_GE(qbl32_view_find("mib_reply"), 0);
}

struct BadView {
    const char *what;
    const char *text;
    int line;
};

class BadViews : public ::testing::TestWithParam<BadView> {};

TEST_P(BadViews, FailTheLoadWithFileAndLine)
{
    const BadView &c = GetParam();
    vesk::test::TempDir dir;
    CleanEnv env;
    ResetTables reset;
    vesk::test::UlogCapture ulog;
    env.set("VIEWDIR32", dir.path());
    env.set("VIEWFILES32", "bad.VV");
    dir.write("bad.VV", c.text);
    EXPECT_EQ(qbl32_view_load(), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EVIEWFILE);
    std::string where = "bad.VV:" + std::to_string(c.line) + ":";
    EXPECT_NE(std::string(qbl32_error_detail()).find(where), std::string::npos) << qbl32_error_detail();
    EXPECT_EQ(ulog.containing(where).size(), 1u);
    // A failed load leaves no view behind, not even one that was complete before the faulty line,
    // as in view_defined_twice.
    EXPECT_EQ(qbl32_view_find("v"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadViews,
    ::testing::Values(BadView{"no_end", "VIEW v\nlong a 1 - - -\n", 1},
                      BadView{"line_outside_a_view", "long a 1 - - -\n", 1},
                      BadView{"unknown_type", "VIEW v\npointer a 1 - - -\nEND\n", 2},
                      BadView{"embedded_buffer_type", "VIEW v\nqbl32 a 1 - - -\nEND\n", 2},
                      BadView{"string_without_size", "VIEW v\nstring a 1 - - -\nEND\n", 2},
                      BadView{"count_zero", "VIEW v\nlong a 0 - - -\nEND\n", 2},
                      BadView{"unknown_flag", "VIEW v\nlong a 1 X - -\nEND\n", 2},
                      BadView{"wrong_fixed_size", "VIEW v\nlong a 1 - 8 -\nEND\n", 2},
                      BadView{"default_too_long", "VIEW v\nstring a 1 - 3 \"long\"\nEND\n", 2},
                      BadView{"default_not_a_number", "VIEW v\nshort a 1 - - x1\nEND\n", 2},
                      BadView{"default_out_of_range", "VIEW v\nshort a 1 - - 40000\nEND\n", 2},
                      BadView{"duplicate_member", "VIEW v\nlong a 1 - - -\nshort a 1 - - -\nEND\n", 3},
                      BadView{"embedded_view_defined_later", "VIEW v\nview32:w a 1 - - -\nEND\nVIEW w\nlong b 1 - - -\nEND\n", 2},
                      BadView{"name_longer_than_a_subtype", "VIEW v2345678901234567\nlong a 1 - - -\nEND\n", 1},
                      BadView{"missing_column", "VIEW v\nlong a 1 -\nEND\n", 2},
                      BadView{"open_quote", "VIEW v\nstring a 1 - 4 \"ab\nEND\n", 2},
                      BadView{"view_defined_twice", "VIEW v\nlong a 1 - - -\nEND\nVIEW v\nlong a 1 - - -\nEND\n", 4},
                      BadView{"no_members", "VIEW v\nEND\n", 2}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
