// The typed-buffer cursor over real typed buffers of the stand-in: fielded
// buffers built by appends and indexed at Close, walks with Next, views
// with counted and length-carrying arrays (damaged counters included),
// RECORD buffers with groups and REDEFINES, the error table, and the
// grow-and-retry wrappers.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dmcontext.h"
#include "qbl_test_env.h"
#include "record.h"
#include "ulog_reader.h"
#include "vnx_record.h"

namespace {

using testing::HasSubstr;

// Turns the null that stands for success into a word, since building a std::string from a null
// pointer is undefined. A call that wrongly succeeds then fails its substring check with "success"
// in the message.
std::string text(const char *err)
{
    return err ? err : "success";
}

// The walks expect A, B, S after Close, which agrees with the numbers 1, 2 and 4 given here. V has
// a view32 type on purpose: the 16-bit cursor finds no field type for it.
const char *kFields = "*base 100\n"
                      "A 1 long\n"
                      "B 2 string\n"
                      "C 3 short\n"
                      "S 4 string\n"
                      "V 5 view32\n";

// Sizes and flags here are what the view tests count on. blob has ten elements of 6 bytes with a
// counter (C) and stored lengths (L), nums has a counter only, tag holds 4 bytes, and id starts at
// 42. Changing one of them changes expected item counts and error limits below.
const char *kViews = "VIEW inner\n"
                     "short  code  1  -  -  7\n"
                     "END\n"
                     "VIEW shape\n"
                     "long          id     1   -   -  42\n"
                     "carray        blob   10  CL  6  -\n"
                     "string        tag    1   -   4  -\n"
                     "short         nums   3   C   -  -\n"
                     "view32:inner  -      1   -   -  -\n"
                     "END\n";

// person, firm and club share one piece of storage, and the value of kind decides which of them is
// in use. With its initial value C, the walk reports club and leaves out the other two.
const char *kRecord = "RECORD order\n"
                      "01 id       bin4\n"
                      "01 name     text 8   alias=customerName\n"
                      "01 lines    group    occurs=2\n"
                      "   05 qty   bin2\n"
                      "01 kind     char     value=C\n"
                      "01 person   group    when=\"kind = 'P'\"\n"
                      "   05 age   bin2\n"
                      "01 firm     group    redefines=person  when=\"kind = 'X'\"\n"
                      "   05 vat   text 4\n"
                      "01 club     group    redefines=person  when=\"kind = 'C'\"\n"
                      "   05 cid   bin2\n"
                      "END\n";

class Cursor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The 16-bit and the 32-bit variable names are both set because the tests open cursors of
        // both kinds over the same tables.
        for (const char *dir : {"FLDTBLDIR32", "FLDTBLDIR", "VIEWDIR32", "VIEWDIR", "RECORDDIR"})
            env_.set(dir, dir_.path());
        for (const char *v : {"FIELDTBLS32", "FIELDTBLS"})
            env_.set(v, "t.flds");
        for (const char *v : {"VIEWFILES32", "VIEWFILES"})
            env_.set(v, "t.VV");
        env_.set("RECORDFILES", "t.R");
        dir_.write("t.flds", kFields);
        dir_.write("t.VV", kViews);
        dir_.write("t.R", kRecord);
        // Done once the variables and files are in place, so that lookups from here on work with
        // this test's tables.
        qbltest::ResetTables::reset();
        // dm_ has no initializer, and failure messages print its error_text, so it has to start as
        // an empty string.
        memset(&dm_, 0, sizeof dm_);
    }
    // Every item of a walk as "name[occ]=value" (values as text for the
    // string fields, numbers for the long and short ones).
    std::vector<std::string> walk(dmContext *c)
    {
        std::vector<std::string> out;
        // Bounds the walk in case the more flag never drops. The longest walk expected here has 13
        // items.
        for (int guard = 0; guard < 100; guard++) {
            char *name = nullptr, *value = nullptr;
            int32_t len = 0;
            const char *err = dmContextNext(c, &name, &value, &len, &dm_);
            if (err) {
                // An error becomes an item of the list, so a comparison with the expected items
                // fails and shows the error text.
                out.push_back(std::string("error ") + err);
                break;
            }
            // The end of a walk is no error: Next returns null with more at 0 and leaves name and
            // value as they were. This check must therefore come before either is used.
            if (!c->more)
                break;
            // The result is ignored. If the lookup fails, type keeps its -1 and the value is shown
            // as text.
            int type = -1;
            dmContextGetType(c, name, &type, &dm_);
            // Carray values such as "ab" carry no NUL, so the text ends at len or at the first
            // NUL, whichever comes first.
            std::string v = type == FLD_LONG ? std::to_string(*reinterpret_cast<int32_t *>(value))
                            : type == FLD_SHORT ? std::to_string(*reinterpret_cast<int16_t *>(value))
                                                : std::string(value, strnlen(value, len));
            out.push_back(std::string(name) + "=" + v);
            // The name belongs to the caller after each step, but the value does so only when the
            // cursor reports it, so the two are freed under different conditions.
            free(name);
            if (dmContextValueOwned(c))
                free(value);
        }
        return out;
    }
    // The length counts the terminating NUL, so "last" is passed as 5 bytes. The occurrence is 0
    // on each call, yet repeated adds to a fielded buffer pile up as further occurrences.
    const char *add(dmContext *c, const char *name, const std::string &text)
    {
        return dmContextAdd(c, name, 0, text.c_str(), static_cast<int32_t>(text.size() + 1), &dm_);
    }
    // Overload for the long field A: it passes the address and the four bytes of the integer
    // itself.
    const char *add(dmContext *c, const char *name, int32_t v)
    {
        return dmContextAdd(c, name, 0, &v, sizeof v, &dm_);
    }

    // Members are destroyed in reverse order, so the directory goes last, after the variables that
    // point into it.
    vesk::test::TempDir dir_;
    qbltest::CleanEnv env_;
    qbltest::ResetTables reset_;
    DataMappingContext dm_;
};

TEST_F(Cursor, FieldedBufferIsWalkedInIndexOrderAfterClose)
{
    dmContext c;
    // With no buffer passed in, Open allocates one and sets owned. That flag decides whether Close
    // indexes the buffer and whether Free releases it.
    dmContextInit(&c, DMC_QBL32, nullptr, nullptr, 0);
    ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr) << dm_.error_text;
    ASSERT_TRUE(c.owned);
    ASSERT_EQ(add(&c, "S", "last"), nullptr);
    ASSERT_EQ(add(&c, "A", 1), nullptr);
    ASSERT_EQ(add(&c, "B", "x"), nullptr);
    ASSERT_EQ(add(&c, "A", 2), nullptr);
    ASSERT_EQ(add(&c, "A", 3), nullptr);
    // The count covers occurrences, not distinct fields: one S, three A and one B make 5.
    EXPECT_EQ(dmContextCount(&c), 5);
    ASSERT_EQ(dmContextClose(&c, &dm_), nullptr) << dm_.error_text;
    // The fields come out sorted although S was added first, while the three A values keep the
    // order in which they were added.
    EXPECT_EQ(walk(&c), (std::vector<std::string>{"A=1", "A=2", "A=3", "B=x", "S=last"}));

    // past the end: the more flag stays down and the outputs are untouched
    char *name = reinterpret_cast<char *>(1), *value = reinterpret_cast<char *>(2);
    // Recognizable start values that a call past the end must leave alone.
    int32_t len = 77;
    EXPECT_EQ(dmContextNext(&c, &name, &value, &len, &dm_), nullptr);
    EXPECT_EQ(c.more, 0);
    EXPECT_EQ(name, reinterpret_cast<char *>(1));
    EXPECT_EQ(len, 77);
    dmContextFree(&c, &dm_);
    EXPECT_EQ(c.buffer, nullptr);
}

TEST_F(Cursor, GetBetweenNextCallsRestartsTheWalkButPeekOccurAndGetTypeDoNot)
{
    dmContext c;
    dmContextInit(&c, DMC_QBL32, nullptr, nullptr, 0);
    ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr);
    for (int v : {1, 2})
        add(&c, "A", v);
    add(&c, "B", "b");
    dmContextClose(&c, &dm_);

    // Makes one Next call and returns the field name followed by the cursor's occurrence, such as
    // "A1" for the second A. Both outputs start as null, so freeing them is harmless even when
    // Next delivers nothing.
    auto step = [&]() {
        char *name = nullptr, *value = nullptr;
        int32_t len = 0;
        EXPECT_EQ(dmContextNext(&c, &name, &value, &len, &dm_), nullptr);
        std::string n = name ? name : "";
        free(name);
        free(value);
        return n + std::to_string(c.fldid32 ? c.occ32 : -1);
    };
    EXPECT_EQ(step(), "A0");
    int32_t count = 0;
    int type = 0;
    // PeekOccur counts both A values without moving the position, and so does the type lookup for
    // B. The next step therefore goes on to A1.
    ASSERT_EQ(dmContextPeekOccur(&c, "A", &count, &dm_), nullptr);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(dmContextGetType(&c, "B", &type, &dm_), nullptr);
    EXPECT_EQ(type, FLD_STRING);
    EXPECT_EQ(step(), "A1");
    char *value = nullptr;
    int32_t len = 0;
    // the position's field is the preset: Get reads A whatever the name
    ASSERT_EQ(dmContextGet(&c, "B", 0, &value, &len, &dm_), nullptr);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(value), 1);
    free(value);
    // Get for occurrence 0 has moved the position, so the walk delivers A0 again. Had it been left
    // alone, B0 would have followed A1.
    EXPECT_EQ(step(), "A0");
    dmContextFree(&c, &dm_);
}

TEST_F(Cursor, LargeValueGrowsTheBufferAndCallersBufferIsNotIndexed)
{
    dmContext c;
    dmContextInit(&c, DMC_QBL32, nullptr, nullptr, 0);
    ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr);
    // Longer than the starting buffer, so the add can only succeed by enlarging it.
    std::string big(20000, 'z');
    ASSERT_EQ(add(&c, "S", big), nullptr) << dm_.error_text;
    EXPECT_GT(c.size, DMC_BUFFER_START);
    // The size kept in the cursor must not exceed what the allocation really holds, or a later add
    // could write past the end.
    EXPECT_GE(tptypes(c.buffer, nullptr, nullptr), c.size);
    char *value = nullptr;
    int32_t len = 0;
    ASSERT_EQ(dmContextGet(&c, "S", 0, &value, &len, &dm_), nullptr);
    // No length is given here: the comparison relies on the NUL that add() stored with the text.
    EXPECT_EQ(std::string(value), big);
    free(value);
    dmContextFree(&c, &dm_);

    // a caller's buffer keeps its append order at Close and is not freed
    char *mine = tpalloc("QBL32", nullptr, 4096);
    // The cursor now works in memory it did not allocate, so owned stays off and the order B, A
    // survives Close.
    dmContextInit(&c, DMC_QBL32, nullptr, mine, 4096);
    ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr);
    add(&c, "B", "b");
    add(&c, "A", 7);
    ASSERT_EQ(dmContextClose(&c, &dm_), nullptr);
    EXPECT_EQ(walk(&c), (std::vector<std::string>{"B=b", "A=7"}));
    dmContextFree(&c, &dm_);
    // A size that is not negative shows that the buffer is still a live allocation after Free, so
    // releasing it remains the caller's task.
    EXPECT_GE(tptypes(mine, nullptr, nullptr), 0);
    tpfree(mine);
}

TEST_F(Cursor, QblAppendsWhateverTheOccurrenceSays)
{
    dmContext c;
    dmContextInit(&c, DMC_QBL, nullptr, nullptr, 0);
    ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr);
    int16_t v = 9;
    // Occurrence 5 is asked for in an empty buffer and simply becomes the first one. The following
    // add for occurrence 0 does not overwrite it, which leaves two.
    ASSERT_EQ(dmContextAdd(&c, "C", 5, &v, sizeof v, &dm_), nullptr) << dm_.error_text;
    ASSERT_EQ(dmContextAdd(&c, "C", 0, &v, sizeof v, &dm_), nullptr);
    int32_t n = 0;
    ASSERT_EQ(dmContextOccur(&c, "C", &n, &dm_), nullptr);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(dmContextClose(&c, &dm_), nullptr);
    EXPECT_EQ(walk(&c), (std::vector<std::string>{"C=9", "C=9"}));
    dmContextFree(&c, &dm_);
}

TEST_F(Cursor, ViewNextGivesMembersInOffsetOrderWithTheirOccurrences)
{
    dmContext c;
    dmContextInit(&c, DMC_VIEW32, "shape", nullptr, 0);
    ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr) << dm_.error_text;
    // A view has no running number of fields, so the count is reported as -1 and not as 0.
    EXPECT_EQ(dmContextCount(&c), -1);
    // Adding blob 0 and blob 1 brings its counter to 2, and each element keeps its own length. The
    // walk can thus return "ab" and "cde" without padding from the 6-byte elements.
    ASSERT_EQ(dmContextAdd(&c, "blob", 0, "ab", 2, &dm_), nullptr);
    ASSERT_EQ(dmContextAdd(&c, "blob", 1, "cde", 3, &dm_), nullptr);
    int16_t n = 5;
    ASSERT_EQ(dmContextAdd(&c, "nums", 0, &n, sizeof n, &dm_), nullptr);
    // The length 3 includes the NUL, which still fits the 4-byte member.
    ASSERT_EQ(dmContextAdd(&c, "tag", 0, "xy", 3, &dm_), nullptr);
    // the walk: id (default 42), two blobs with their lengths, tag, one
    // counted num, the embedded view; then a further Next starts again
    std::vector<std::string> items = walk(&c);
    ASSERT_EQ(items.size(), 6u) << testing::PrintToString(items);
    EXPECT_EQ(items[0], "id=42");
    EXPECT_EQ(items[1], "blob=ab");
    EXPECT_EQ(items[2], "blob=cde");
    EXPECT_EQ(items[3], "tag=xy");
    EXPECT_EQ(items[4], "nums=5");
    // The value of the embedded view is the raw bytes of its structure, so only the name part is
    // compared.
    EXPECT_THAT(items[5], HasSubstr("inner="));
    // A view walk that has ended starts over at the next call. A fielded walk differs: a further
    // Next there keeps more at 0.
    EXPECT_EQ(walk(&c), items);

    char *sub = nullptr;
    // The subtype comes back as a copy that the caller has to free.
    ASSERT_EQ(dmContextGetSubtype(&c, "inner", &sub, &dm_), nullptr);
    EXPECT_STREQ(sub, "inner");
    free(sub);
    dmContextFree(&c, &dm_);
}

TEST_F(Cursor, DamagedOrEmptyCountersStayInsideTheView)
{
    dmContext c;
    dmContextInit(&c, DMC_VIEW32, "shape", nullptr, 0);
    ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr);
    // The view definition supplies the offsets at which the test overwrites counters and lengths
    // directly in the buffer, going round the cursor's own checks.
    const qbl_viewdef_t *def = c.viewdef;
    const qbl_viewmbr_t *blob = &def->members[qbl32_view_member(c.view, "blob")];
    const qbl_viewmbr_t *nums = &def->members[qbl32_view_member(c.view, "nums")];

    // nums holds no occurrence: Get fails with 1055, Next steps over it
    char *value = nullptr;
    int32_t len = 0;
    const char *err = dmContextGet(&c, "nums", 0, &value, &len, &dm_);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err, HasSubstr("DROSK_CAT:1055:"));
    std::vector<std::string> items = walk(&c);
    // id, tag and the embedded view remain, because blob and nums both have a counter of 0.
    EXPECT_EQ(items.size(), 3u) << testing::PrintToString(items);

    // a counter of 1000 on a 10-element array counts 10, all readable
    int32_t big = 1000;
    // Reading must limit the stored counter to the declared number of elements. Without that, a
    // walk would run on for 990 elements beyond the array.
    memcpy(c.buffer + blob->count_offset, &big, sizeof big);
    int32_t count = 0;
    ASSERT_EQ(dmContextOccur(&c, "blob", &count, &dm_), nullptr);
    EXPECT_EQ(count, 10);
    items = walk(&c);
    // The three items from before plus ten blob elements.
    EXPECT_EQ(items.size(), 13u) << testing::PrintToString(items);

    // a stored length above the element size is refused
    int32_t bad = 600;
    // The lengths are four bytes each, so an offset of 4 reaches the one for occurrence 1. The
    // value 600 is far above the 6 bytes of an element, and using it would read into other
    // members.
    memcpy(c.buffer + blob->length_offset + 4, &bad, sizeof bad);
    err = dmContextGet(&c, "blob", 1, &value, &len, &dm_);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err, HasSubstr("DROSK_CAT:1035:"));
    (void)nums;
    dmContextFree(&c, &dm_);
}

TEST_F(Cursor, CallersStructureSmallerThanItsViewIsRefused)
{
    // The ten blob elements alone take 60 bytes, so 8 bytes cannot hold the view. Open has to find
    // this out before a member is touched.
    char small[8] = {};
    dmContext c;
    dmContextInit(&c, DMC_VIEW32, "shape", small, sizeof small);
    const char *err = dmContextOpen(&c, &dm_);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err, HasSubstr("DROSK_CAT:1044:"));
}

// TM_VIEW_STRING_NO_NULL is read once per process; this case runs in two
// processes, with the switch off and on (see CMakeLists.txt).
TEST_F(Cursor, ViewStringWithoutItsNulFitsOnlyWhenTheSwitchIsOn)
{
    const char *sw = getenv("TM_VIEW_STRING_NO_NULL");
    // Only the first letter counts, in either case; an unset variable means off.
    bool on = sw && (sw[0] == 'Y' || sw[0] == 'y');
    for (int kind : {DMC_VIEW, DMC_VIEW32}) {
        dmContext c;
        dmContextInit(&c, kind, "shape", nullptr, 0);
        ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr) << dm_.error_text;
        // Four characters and a NUL make 5 bytes for a 4-byte member. With the switch on the NUL
        // is dropped and the text fills the member; with it off the add fails with 1029.
        const char *err = dmContextAdd(&c, "tag", 0, "ABCD", 5, &dm_);
        if (on) {
            ASSERT_EQ(err, nullptr) << dm_.error_text;
            char *value = nullptr;
            int32_t len = 0;
            ASSERT_EQ(dmContextGet(&c, "tag", 0, &value, &len, &dm_), nullptr);
            // Built with an explicit length, since a text that fills its member has no NUL stored
            // behind it.
            EXPECT_EQ(std::string(value, 4), "ABCD");
            EXPECT_EQ(len, 4);
        } else {
            ASSERT_NE(err, nullptr);
            EXPECT_THAT(err, HasSubstr("DROSK_CAT:1029:"));
        }
        // one byte more than the member is refused either way
        EXPECT_NE(dmContextAdd(&c, "tag", 0, "ABCDE", 6, &dm_), nullptr);
        dmContextFree(&c, &dm_);
    }
}

TEST_F(Cursor, ErrorsNameTheirCause)
{
    // One call that must fail, with the text its error has to contain. If run is null, the failure
    // is expected from Open; otherwise Open, where asked for, must succeed and run makes the
    // failing call.
    struct Case {
        const char *what;
        int kind;
        const char *subtype;
        bool open;
        // A plain function pointer is enough because the lambdas capture nothing; they get the
        // cursor and the mapping context as arguments.
        std::string (*run)(dmContext *, DataMappingContext *);
        const char *expect;
    };
    const Case cases[] = {
        {"unknown field", DMC_QBL32, nullptr, true,
         [](dmContext *c, DataMappingContext *dm) {
             int32_t v = 1;
             return text(dmContextAdd(c, "NOPE", 0, &v, 4, dm));
         },
         "DROSK_CAT:1041:"},
        {"no buffer", DMC_QBL32, nullptr, false,
         [](dmContext *c, DataMappingContext *dm) {
             // Open is skipped in this case, so the cursor has no buffer to count in.
             int32_t n;
             return text(dmContextOccur(c, "A", &n, dm));
         },
         "DROSK_CAT:1031:"},
        {"missing occurrence", DMC_QBL32, nullptr, true,
         [](dmContext *c, DataMappingContext *dm) {
             char *v;
             int32_t l;
             return text(dmContextGet(c, "A", 3, &v, &l, dm));
         },
         "DROSK_CAT:300:"},
        {"view occurrence out of range", DMC_VIEW32, "shape", true,
         [](dmContext *c, DataMappingContext *dm) {
             // Occurrences count from 0, so the ten elements end at 9 and 10 is the first one
             // outside.
             return text(dmContextAdd(c, "blob", 10, "a", 1, dm));
         },
         "DROSK_CAT:1055:"},
        {"size of an unknown view", DMC_VIEW, "nosuch", true, nullptr, "DROSK_CAT:1044:"},
        {"unknown member", DMC_VIEW, "shape", true,
         [](dmContext *c, DataMappingContext *dm) {
             char *v;
             int32_t l;
             return text(dmContextGet(c, "nosuch", 0, &v, &l, dm));
         },
         "DROSK_CAT:1047:"},
        {"subtype of a fielded cursor", DMC_QBL32, nullptr, true,
         [](dmContext *c, DataMappingContext *dm) {
             char *s;
             return text(dmContextGetSubtype(c, "V", &s, dm));
         },
         "Invalid calling mode for dmContextGetSubtype"},
        {"type of an unknown 32-bit field", DMC_QBL32, nullptr, false,
         [](dmContext *c, DataMappingContext *dm) {
             // A field's type comes from the field tables and not from the buffer, so this lookup
             // runs on a cursor that was never opened.
             int t;
             return text(dmContextGetType(c, "NOPE", &t, dm));
         },
         "DROSK_CAT:1050:"},
        {"type of an unknown 16-bit field", DMC_QBL, nullptr, false,
         [](dmContext *c, DataMappingContext *dm) {
             int t;
             return text(dmContextGetType(c, "V", &t, dm));  // no QBL field: type 11
         },
         "DROSK_CAT:1051:"},
        {"type of an unknown 16-bit view member", DMC_VIEW, "shape", true,
         [](dmContext *c, DataMappingContext *dm) {
             int t;
             return text(dmContextGetType(c, "nosuch", &t, dm));
         },
         "field not present"},
        {"type of an unknown 32-bit view member", DMC_VIEW32, "shape", true,
         [](dmContext *c, DataMappingContext *dm) {
             int t;
             return text(dmContextGetType(c, "nosuch", &t, dm));
         },
         "Could not determine field type"},
        {"subtype of an unknown member", DMC_VIEW32, "shape", true,
         [](dmContext *c, DataMappingContext *dm) {
             char *s;
             return text(dmContextGetSubtype(c, "nosuch", &s, dm));
         },
         "Could not determine field subtype"},
        {"unknown record", DMC_RECORD, "nosuch", true, nullptr, "DROSK_CAT:1046:"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Cleared for each case, so an error left by the previous one cannot show up in this one.
        memset(&dm_, 0, sizeof dm_);
        dmContext c;
        dmContextInit(&c, k.kind, k.subtype, nullptr, 0);
        std::string got;
        if (k.open) {
            const char *e = dmContextOpen(&c, &dm_);
            if (!k.run)
                got = text(e);
            else
                ASSERT_EQ(e, nullptr) << e;
        }
        if (k.run)
            got = k.run(&c, &dm_);
        EXPECT_THAT(got, HasSubstr(k.expect));
        // Also reached after a failed Open and by cases that never open, so Free must accept a
        // cursor without a buffer.
        dmContextFree(&c, &dm_);
    }
}

TEST_F(Cursor, RecordWalkChoosesTheLayoutInUseAndEntersGroups)
{
    dmContext c;
    dmContextInit(&c, DMC_RECORD, "order", nullptr, 0);
    ASSERT_EQ(dmContextOpen(&c, &dm_), nullptr) << dm_.error_text;
    ASSERT_TRUE(c.owned);
    // the default kind 'C' selects the second alternative, "club"
    std::vector<std::string> names;
    for (;;) {
        char *name = nullptr, *value = nullptr;
        int32_t len = 0;
        ASSERT_EQ(dmContextNext(&c, &name, &value, &len, &dm_), nullptr) << dm_.error_text;
        if (!c.more)
            break;
        // Next gives a null value for a group, marked here with "/". The group's own members are
        // not listed at this level; reaching them takes recordContextEnter.
        names.push_back(std::string(name) + "[" + std::to_string(c.rec_occ) + "]" + (value ? "" : "/"));
        free(name);
        free(value);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"id[0]", "name[0]", "lines[0]/", "lines[1]/", "kind[0]", "club[0]/"}));

    // into the second occurrence of "lines": its qty; a third is refused
    ASSERT_EQ(recordContextFindMember(&c, "lines", &dm_), nullptr);
    // Selects the occurrence that Enter goes into: 1 is the second of the two.
    c.rec_occ = 1;
    // Entering changes the cursor, so a copy goes in and c stays at the outer level. Both hold the
    // same buffer pointer, and for that reason only c is freed at the end.
    dmContext inner = c;
    ASSERT_EQ(recordContextEnter(&inner), 0);
    // The member is declared as qty, so this shows that the search ignores case.
    ASSERT_EQ(recordContextFindMember(&inner, "QTY", &dm_), nullptr);
    int16_t qty = 12;
    ASSERT_EQ(dmContextAdd(&inner, "qty", 0, &qty, sizeof qty, &dm_), nullptr) << dm_.error_text;
    char *value = nullptr;
    int32_t len = 0;
    ASSERT_EQ(dmContextGet(&inner, "qty", 0, &value, &len, &dm_), nullptr);
    EXPECT_EQ(*reinterpret_cast<int16_t *>(value), 12);
    free(value);
    const RecordMember *lines = recordContextMember(&c, c.rec_member);
    EXPECT_EQ(lines->occurs, 2);
    // With occurs=2 the valid occurrences are 0 and 1. Enter returns -1 for 2 and does not step
    // into the member that follows.
    c.rec_occ = 2;
    inner = c;
    EXPECT_EQ(recordContextEnter(&inner), -1);

    // a member named by its alias; the type only by its name
    ASSERT_EQ(recordContextFindMember(&c, "name", &dm_), nullptr);
    // Add and Get accept the alias as well as the declared name, whereas the type lookup below
    // knows only the declared one.
    ASSERT_EQ(dmContextAdd(&c, "customerName", 0, "Ann", 4, &dm_), nullptr) << dm_.error_text;
    ASSERT_EQ(dmContextGet(&c, "customerName", 0, &value, &len, &dm_), nullptr);
    EXPECT_STREQ(value, "Ann");
    free(value);
    int type = 0;
    EXPECT_THAT(text(dmContextGetType(&c, "customerName", &type, &dm_)), HasSubstr("Could not determine field type"));
    ASSERT_EQ(dmContextGetType(&c, "name", &type, &dm_), nullptr);
    EXPECT_EQ(type, FLD_STRING);
    // name does not repeat, so occurrence 1 is already out of range. The next check offers 13
    // bytes to a member of 8.
    EXPECT_THAT(text(dmContextAdd(&c, "name", 1, "x", 2, &dm_)), HasSubstr("DROSK_CAT:1055:"));
    EXPECT_THAT(text(dmContextAdd(&c, "name", 0, "far too long", 13, &dm_)), HasSubstr("DROSK_CAT:1049:"));

    // the record's content picks the layout: kind 'P' gives "person"
    ASSERT_EQ(recordContextFindMember(&c, "kind", &dm_), nullptr);
    // Must be written before the layout is chosen, because the choice reads kind from the buffer.
    // While kind is still C, the same call would not settle on person.
    ASSERT_EQ(dmContextAdd(&c, "kind", 0, "P", 1, &dm_), nullptr) << dm_.error_text;
    ASSERT_EQ(recordContextFindMember(&c, "person", &dm_), nullptr);
    EXPECT_EQ(recordContextChooseLayout(&c, c.rec_member), c.rec_member);
    dmContextFree(&c, &dm_);
}

TEST_F(Cursor, CallersRecordBufferShorterThanTheRecordIsRefused)
{
    // name alone takes 8 bytes, so 4 cannot hold the record. The refused cursor never owned this
    // buffer, and the test releases it.
    char *small = tpalloc("CARRAY", nullptr, 4);
    dmContext c;
    dmContextInit(&c, DMC_RECORD, "order", small, 4);
    EXPECT_THAT(text(dmContextOpen(&c, &dm_)), HasSubstr("DROSK_CAT:1044:"));
    tpfree(small);
}

TEST_F(Cursor, MultibyteWrappersGrowTheirArea)
{
    std::string text(20000, 'q');
    // Starting from a null area of size 0 makes the wrapper allocate and enlarge it. The caller
    // owns the result and releases it with free.
    char *packed = nullptr;
    uint32_t size = 0;
    int32_t n = dm_qbl32_mbs_build("UTF-8", text.data(), static_cast<uint32_t>(text.size()), &packed, &size, 0);
    // The packed form also carries the encoding name, so it is longer than the 20000 bytes of
    // text.
    ASSERT_GT(n, 20000);
    EXPECT_GE(size, static_cast<uint32_t>(n));
    // One byte more than the longest encoding name, for its NUL.
    char enc[QBL_MBENC_MAX + 1];
    char *bytes = nullptr;
    uint32_t bsize = 0;
    ASSERT_EQ(dm_qbl32_mbs_split(packed, static_cast<uint32_t>(n), enc, &bytes, &bsize, 0), 20000);
    EXPECT_STREQ(enc, "UTF-8");
    EXPECT_EQ(std::string(bytes, 20000), text);
    free(packed);
    free(bytes);
}

} // namespace
