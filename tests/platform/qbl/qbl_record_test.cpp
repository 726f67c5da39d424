// Record definitions: the member table of a record with groups, occurring
// members and REDEFINES with conditions; value conversion between storage
// and conversion types (bytes checked, not only round trips); conditions;
// defaults; and definition files that do not load.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qbl_test_env.h"
#include "ulog_reader.h"
#include "vnx_record.h"
#include "vnx_rt.h"

namespace {

using qbltest::CleanEnv;
using qbltest::ResetTables;

// The layout can be followed by adding sizes: order-id takes bytes 0 to 3, customer 4 to 15, lines
// three times 14 bytes from 16, kind byte 58. The set of person and company starts at 59 and takes
// 10 bytes, so note starts at 69. Many expected offsets below rest on this order, so a new member
// is best put where it shifts nothing that a test spells out.
const char *kRecords = "# records of the tests\n"
                       "RECORD order\n"
                       "01 order-id     bin4\n"
                       "01 customer     text 12   alias=customerName  value=\"nobody\"\n"
                       "01 lines        group     occurs=3\n"
                       "   05 item      ntext 8\n"
                       "   05 qty       bin2\n"
                       "   05 price     packed 7,2\n"
                       "01 kind         char      value=P\n"
                       "01 person       group     when=\"kind = 'P'\"\n"
                       "   05 age       zoned 3\n"
                       "   05 income    packed 9,2\n"
                       "01 company      group     redefines=person  when=\"kind = 'C' or kind = X\"\n"
                       "   05 vat-no    text 10\n"
                       "01 note         vtext 20\n"
                       "01 total        double\n"
                       "01 ratio        float     ctype=double\n"
                       "01 big          bin8\n"
                       "01 raw          bytes 4\n"
                       "01 entries      group     occurs=2\n"
                       "   05 etype     char\n"
                       "   05 num-val   group     when=\"etype = N\"\n"
                       "      10 n      bin4      scale=1\n"
                       "   05 txt-val   group     redefines=num-val  when=\"etype = 'T' and kind != 'C'\"\n"
                       "      10 t      text 4\n"
                       "END\n";

// Loads the record "order" and gives each test a buffer initialised with its defaults. The helpers
// find members by name and work out offsets from the member table, so tests name members instead
// of positions.
class Records : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("RECORDDIR", dir_.path());
        env_.set("RECORDFILES", "orders");  // found as orders.R
        dir_.write("orders.R", kRecords);
        ResetTables::reset();
        // No load call comes first: this lookup has to load the definitions by itself, from the
        // file written above.
        rec_ = qbl32_rec_find("order");
        ASSERT_GE(rec_, 0) << qbl32_error_detail();
        def_ = qbl32_rec_def(rec_);
        // The buffer is sized from the loaded definition, so the lookup must have succeeded before
        // this line.
        buf_.assign(def_->size, 0);
        ASSERT_EQ(qbl32_rec_init(buf_.data(), rec_, QBL_REC_DEFAULTS), 0);
    }
    int member(const char *name)
    {
        // Names are kept as offsets into the definition's string area. The comparison is exact,
        // unlike the library's own lookups, which ignore case. ADD_FAILURE is used because an
        // ASSERT cannot stand in a function that returns a value.
        for (int k = 0; k < def_->nmembers; k++)
            if (strcmp(def_->strings + def_->members[k].name, name) == 0)
                return k;
        ADD_FAILURE() << "no member " << name;
        return -1;
    }
    const RecordMember &m(const char *name) { return def_->members[member(name)]; }
    // Offset of occurrence K of NAME inside occurrence G of its group, as a
    // caller computes it.
    uint32_t offset(const char *name, int k = 0, int g = 0)
    {
        // A member's offset counts from the start of its group, so the direct parent's offset and
        // occurrence are added. For price with g = 2 this gives 10 + 16 + 2 * 14 = 54.
        const RecordMember &mm = m(name);
        uint32_t off = mm.offset + k * mm.size;
        int p = mm.parent;
        // Parent 0 is the record itself, which starts at 0 and adds nothing; the root's own parent
        // is -1.
        if (p > 0)
            off += def_->members[p].offset + g * def_->members[p].size;
        return off;
    }
    std::string hex(uint32_t off, uint32_t n)
    {
        static const char d[] = "0123456789abcdef";
        std::string s;
        // Two digits per byte, high half first. The bytes are unsigned, so the shift gives 0 to 15
        // and never a negative index.
        for (uint32_t i = 0; i < n; i++)
            s += std::string{d[buf_[off + i] >> 4], d[buf_[off + i] & 15]};
        return s;
    }

    vesk::test::TempDir dir_;
    CleanEnv env_;
    ResetTables reset_;
    int rec_ = -1;
    const qbl_rec_def *def_ = nullptr;
    std::vector<unsigned char> buf_;
};

// Checks the loaded table against the definition text: positions and sizes first, then the links
// that join members into a tree, then names and lookups.
TEST_F(Records, MemberTableDescribesTheTree)
{
    EXPECT_STREQ(def_->name, "order");
    // Entry 0 stands for the whole record, as a group without a parent, so the members proper
    // begin at index 1.
    const RecordMember &root = def_->members[0];
    EXPECT_EQ(root.type, REC_T_GROUP);
    EXPECT_EQ(root.parent, -1);
    EXPECT_EQ(root.size, def_->size);
    EXPECT_STREQ(def_->strings + root.name, "order");
    // sequential offsets, no padding; a group's size is its members'
    EXPECT_EQ(m("order-id").offset, 0);
    EXPECT_EQ(m("customer").offset, 4);
    EXPECT_EQ(m("lines").offset, 16);
    EXPECT_EQ(m("lines").occurs, 3);
    EXPECT_EQ(m("lines").size, 8 + 2 + 4);
    // Counted from the start of one occurrence of lines: 8 bytes of item and 2 of qty come before
    // it.
    EXPECT_EQ(m("price").offset, 10);
    // Seven digits and a sign make eight half-bytes, which is the 4 in the group size above.
    EXPECT_EQ(m("price").digits, 7);
    EXPECT_EQ(m("price").scale, 2);
    EXPECT_EQ(m("kind").offset, 16 + 3 * 14);
    // REDEFINES: the alternative starts where its base starts; the set takes
    // the room of the larger layout
    EXPECT_EQ(m("person").flags, REC_F_REDEFINES);
    EXPECT_EQ(m("company").flags, REC_F_ALTERNATIVE);
    EXPECT_EQ(m("company").offset, m("person").offset);
    // person needs 3 + 5 = 8 bytes and company 10, so the larger one decides where note begins.
    EXPECT_EQ(m("note").offset, m("person").offset + 10);
    // A vtext keeps a two-byte length in front of its 20 bytes of text.
    EXPECT_EQ(m("note").size, 22);
    // links
    EXPECT_EQ(m("lines").child, member("item"));
    EXPECT_EQ(m("item").next, member("qty"));
    EXPECT_EQ(m("price").next, -1);
    EXPECT_EQ(m("item").parent, member("lines"));
    EXPECT_EQ(m("person").next, member("company"));
    EXPECT_EQ(m("person").forward, member("company"));
    // The forward link of a group passes over its own members: item, qty and price are skipped and
    // kind comes next.
    EXPECT_EQ(m("lines").forward, member("kind"));
    EXPECT_EQ(m("txt-val").forward, -1);
    // names, aliases, conditions, conversion types
    EXPECT_STREQ(qbl32_rec_member_alias(rec_, member("customer")), "customerName");
    EXPECT_STREQ(qbl32_rec_member_alias(rec_, member("order-id")), "");
    EXPECT_STREQ(def_->strings + m("person").cond, "kind = 'P'");
    // ratio is stored as a float, but its ctype option makes double the type it converts to.
    EXPECT_EQ(m("ratio").ctype, FLD_DOUBLE);
    EXPECT_EQ(m("order-id").ctype, FLD_LONG);
    // The last argument of 1 makes the search go by alias, and case does not matter.
    EXPECT_EQ(qbl32_rec_member_find(rec_, 0, "CUSTOMERNAME", 1), member("customer"));
    EXPECT_EQ(qbl32_rec_member_find(rec_, member("lines"), "QTY", 0), member("qty"));
    // The search covers only direct members of the given group: qty is found under lines but not
    // from the record's root.
    EXPECT_EQ(qbl32_rec_member_find(rec_, 0, "qty", 0), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EMEMBER);
    EXPECT_EQ(qbl32_rec_find("ORDER"), rec_);
    EXPECT_EQ(qbl32_rec_size("order"), def_->size);
}

// Each storage type has its own empty value, and a member with a value in its definition gets that
// instead when the flag asks for it.
TEST_F(Records, InitWritesBlanksZerosAndDefaults)
{
    EXPECT_EQ(hex(offset("order-id"), 4), "00000000");
    EXPECT_EQ(std::string((char *)&buf_[offset("customer")], 12), "nobody      ");
    // Looks at the third occurrence, so filling only the first would fail. A packed zero is not
    // all zero bytes: its last half-byte is the sign c.
    EXPECT_EQ(hex(offset("price", 0, 2), 4), "0000000c");
    EXPECT_EQ(std::string((char *)&buf_[offset("age")], 3), "000");
    EXPECT_EQ(buf_[offset("kind")], 'P');
    EXPECT_EQ(hex(offset("note"), 2), "0000");
    // Without the defaults flag the same call replaces "nobody" by blanks, which also shows that
    // init overwrites old contents.
    ASSERT_EQ(qbl32_rec_init(buf_.data(), rec_, 0), 0);
    EXPECT_EQ(std::string((char *)&buf_[offset("customer")], 12), std::string(12, ' '));
}

// One row for a value that is set, compared as stored bytes and read back. The stored bytes matter
// because a set and a get with the same mistake would still agree with each other.
struct Conv {
    const char *what;
    const char *member;
    // The occurrence of the enclosing group, not of the member itself.
    int occ;
    int ctype;
    std::string value;    // bytes handed to set
    std::string stored;   // the record's bytes afterwards, in hex
    std::string back;     // what get of the same ctype returns
    // Kept apart from back because it is not always back's size: a string's length counts the
    // closing zero byte, but that of a vtext does not, so "hi" gives 2.
    int32_t back_len;
};

// Gives the value's bytes in the machine's own order, as a caller's variable holds them. The
// record's binary integers are stored high byte first, so on a little-endian machine 197774482
// goes in as 92 cc c9 0b and is stored as 0b c9 cc 92.
template <class T>
std::string raw(T v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// WithParamInterface is added instead of deriving from TestWithParam, because Records already
// derives from Test and a second Test base would be ambiguous.
class RecordConversions : public Records, public ::testing::WithParamInterface<Conv> {};

TEST_P(RecordConversions, StoreTheStorageBytesAndReadBack)
{
    const Conv &c = GetParam();
    uint32_t off = offset(c.member, 0, c.occ);
    const RecordMember &mm = m(c.member);
    ASSERT_EQ(qbl32_rec_set(rec_, member(c.member), off, buf_.data(), c.value.data(), c.ctype,
                            (uint32_t)c.value.size()),
              0)
        << qbl32_error_detail();
    // Compares only as many bytes as the row spells out, so a row can show the start of a long
    // member and leave out the rest of its padding.
    EXPECT_EQ(hex(off, c.stored.size() / 2), c.stored);
    // Text can need more room than storage. A 4-byte packed price gets 10 bytes here, enough for
    // "-12.34" and its zero byte, or for an 8-byte double.
    std::string area(2 * mm.size + 2, '\0');
    int32_t n = qbl32_rec_get(rec_, member(c.member), off, buf_.data(), area.data(), c.ctype, (uint32_t)area.size());
    ASSERT_EQ(n, c.back_len) << qbl32_error_detail();
    // Compares the first bytes with the row's text, including the closing zero byte where the row
    // has one.
    EXPECT_EQ(area.substr(0, c.back.size()), c.back);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordConversions,
    ::testing::Values(
        Conv{"bin4_long", "order-id", 0, FLD_LONG, raw<int32_t>(197774482), "0bc9cc92", raw<int32_t>(197774482), 4},
        Conv{"bin4_from_text", "order-id", 0, FLD_STRING, "-2", "fffffffe", std::string("-2\0", 3), 3},
        Conv{"text_padded_with_blanks", "customer", 0, FLD_STRING, "ACME", "41434d4520202020", std::string("ACME\0", 5), 5},
        Conv{"text_as_carray", "customer", 0, FLD_CARRAY, "AB", "4142202020", "AB", 2},
        Conv{"ntext_in_third_occurrence", "item", 2, FLD_STRING, "bolt", "626f6c7400000000", std::string("bolt\0", 5), 5},
        Conv{"bin2_short", "qty", 1, FLD_SHORT, raw<int16_t>(-2), "fffe", raw<int16_t>(-2), 2},
        Conv{"packed_from_decimal_text", "price", 1, FLD_STRING, "-12.34", "0001234d", std::string("-12.34\0", 7), 7},
        Conv{"packed_from_double", "price", 0, FLD_DOUBLE, raw<double>(99.5), "0009950c", raw<double>(99.5), 8},
        Conv{"packed_from_integer", "income", 0, FLD_LONG, raw<int32_t>(1234567), "123456700c", raw<int32_t>(1234567), 4},
        Conv{"zoned_from_long", "age", 0, FLD_LONG, raw<int32_t>(42), "303432", raw<int32_t>(42), 4},
        Conv{"vtext_counts_no_nul", "note", 0, FLD_STRING, "hi", "00026869", std::string("hi\0", 3), 2},
        Conv{"bytes_carray", "raw", 0, FLD_CARRAY, std::string("\x01\x00\x03\x04", 4), "01000304", std::string("\x01\x00\x03\x04", 4), 4},
        Conv{"bin8_llong", "big", 0, FLD_LLONG, raw<int64_t>(-1), "ffffffffffffffff", raw<int64_t>(-1), 8},
        Conv{"double_from_text", "total", 0, FLD_STRING, "2.5", "0000000000000440", std::string("2.5\0", 4), 4},
        Conv{"scaled_binary_from_text", "n", 0, FLD_STRING, "1.5", "0000000f", std::string("1.5\0", 4), 4},
        Conv{"char_member", "kind", 0, FLD_CHAR, "C", "43", "C", 1}),
    [](const auto &info) { return std::string(info.param.what); });

// A value that must be refused and the error expected for it. There is no occurrence: these rows
// use the first one.
struct ConvError {
    const char *what;
    const char *member;
    int ctype;
    std::string value;
    int err;
};

class RecordConversionErrors : public Records, public ::testing::WithParamInterface<ConvError> {};

TEST_P(RecordConversionErrors, AreRefusedAndLeaveTheRecord)
{
    const ConvError &c = GetParam();
    // Taken before the call so that the whole record can be compared afterwards. A conversion that
    // wrote some bytes before it noticed the error would show up here.
    std::vector<unsigned char> before = buf_;
    EXPECT_EQ(qbl32_rec_set(rec_, member(c.member), offset(c.member), buf_.data(), c.value.data(), c.ctype,
                            (uint32_t)c.value.size()),
              -1);
    EXPECT_EQ(*qbl32_error_addr(), c.err) << qbl32_error_detail();
    EXPECT_EQ(buf_, before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordConversionErrors,
    ::testing::Values(ConvError{"text_longer_than_member", "customer", FLD_STRING, "thirteen char", QBL_EVALUE},
                      ConvError{"packed_too_many_digits", "price", FLD_STRING, "123456.78", QBL_EVALUE},
                      ConvError{"packed_would_lose_decimals", "price", FLD_STRING, "1.234", QBL_EVALUE},
                      ConvError{"zoned_negative", "age", FLD_LONG, raw<int32_t>(-1), QBL_EVALUE},
                      ConvError{"zoned_too_large", "age", FLD_LONG, raw<int32_t>(1000), QBL_EVALUE},
                      ConvError{"bin2_overflow", "qty", FLD_LONG, raw<int32_t>(70000), QBL_EVALUE},
                      ConvError{"not_a_number", "order-id", FLD_STRING, "12a", QBL_EVALUE},
                      ConvError{"vtext_longer_than_member", "note", FLD_STRING, std::string(21, 'x'), QBL_EVALUE},
                      ConvError{"unsupported_ctype", "qty", FLD_WCHAR, raw<char16_t>(u'x'), QBL_ETYPE},
                      ConvError{"group_has_no_value", "lines", FLD_STRING, "x", QBL_ETYPE}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Records, AccessOutsideTheRecordOrBadStorageIsRefused)
{
    char area[64];
    int qty = member("qty");
    // qty is two bytes long, so at the last byte of the record its second half would lie outside.
    EXPECT_EQ(qbl32_rec_get(rec_, qty, def_->size - 1, buf_.data(), area, FLD_SHORT, sizeof area), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ERANGE);
    // Index 0 is the record itself, which has no value to read; the index tried next is one past
    // the last member.
    EXPECT_EQ(qbl32_rec_get(rec_, 0, 0, buf_.data(), area, FLD_STRING, sizeof area), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EMEMBER);
    EXPECT_EQ(qbl32_rec_get(rec_, def_->nmembers, 0, buf_.data(), area, FLD_STRING, sizeof area), -1);
    // The default "nobody" needs seven bytes with its closing zero, and only five are offered.
    EXPECT_EQ(qbl32_rec_get(rec_, member("customer"), 4, buf_.data(), area, FLD_STRING, 5), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_ENOSPACE);
    // damaged storage: a bad packed sign, a variable length past its room
    buf_[offset("price") + 3] = 0x11;
    // The last byte of a packed number holds one digit and the sign, and 0x11 puts the digit 1
    // where the sign belongs.
    EXPECT_EQ(qbl32_rec_get(rec_, member("price"), offset("price"), buf_.data(), area, FLD_STRING, sizeof area), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EVALUE);
    // Changes the high byte of the length, which then reads 0x7f00, or 32512, for a member with
    // room for 20.
    buf_[offset("note")] = 0x7f;
    EXPECT_EQ(qbl32_rec_get(rec_, member("note"), offset("note"), buf_.data(), area, FLD_STRING, sizeof area), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EVALUE);
    // a decimal read as an integer would lose its decimals
    ASSERT_EQ(qbl32_rec_set(rec_, member("price"), offset("price"), buf_.data(), "1.25", FLD_STRING, 0), 0);
    // 1.25 has no integer form, so the get fails instead of returning 1.
    EXPECT_EQ(qbl32_rec_get(rec_, member("price"), offset("price"), buf_.data(), area, FLD_LONG, sizeof area), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EVALUE);
    // a typed buffer smaller than the record is refused
    char *small = tpalloc("CARRAY", nullptr, 16);
    EXPECT_EQ(qbl32_rec_init(small, rec_, 0), -1);
    // order-id alone would fit into the 16 bytes. The call is refused all the same, because the
    // buffer has to hold the whole record.
    EXPECT_EQ(qbl32_rec_set(rec_, member("order-id"), 0, small, "1", FLD_STRING, 0), -1);
    tpfree(small);
}

// Compiles the conditions of both layouts from the text kept in the definition and evaluates them
// for several kinds. The second argument is the member that carries the condition, from which the
// names in it are looked up.
TEST_F(Records, ConditionsChooseTheLayout)
{
    qbl_rec_cond *person = qbl32_rec_cond_compile(rec_, member("person"), def_->strings + m("person").cond);
    qbl_rec_cond *company = qbl32_rec_cond_compile(rec_, member("company"), def_->strings + m("company").cond);
    ASSERT_NE(person, nullptr) << qbl32_error_detail();
    ASSERT_NE(company, nullptr) << qbl32_error_detail();
    // For Q neither condition holds, so a caller has to be ready for a record where no layout
    // applies.
    struct {
        char kind;
        int person, company;
    } cases[] = {{'P', 1, 0}, {'C', 0, 1}, {'X', 0, 1}, {'Q', 0, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // Written straight into storage, so the test does not depend on the conversion calls.
        buf_[offset("kind")] = (unsigned char)c.kind;
        EXPECT_EQ(qbl32_rec_cond_eval(person, buf_.data(), 0), c.person);
        EXPECT_EQ(qbl32_rec_cond_eval(company, buf_.data(), 0), c.company);
    }
    qbl32_rec_cond_free(person);
    qbl32_rec_cond_free(company);
}

// The compiled condition is not tied to one occurrence. The base passed to the evaluation says
// where the group's occurrence starts, and members of the group are read from there.
TEST_F(Records, ConditionsInsideAnOccurringGroupReadTheGivenOccurrence)
{
    int num = member("num-val"), txt = member("txt-val");
    qbl_rec_cond *cn = qbl32_rec_cond_compile(rec_, num, def_->strings + m("num-val").cond);
    qbl_rec_cond *ct = qbl32_rec_cond_compile(rec_, txt, def_->strings + m("txt-val").cond);
    ASSERT_NE(cn, nullptr);
    ASSERT_NE(ct, nullptr);
    // The two occurrences get different types, so a call that always read the first one would give
    // a wrong answer for the second.
    buf_[offset("etype", 0, 0)] = 'N';
    buf_[offset("etype", 0, 1)] = 'T';
    const RecordMember &entries = m("entries");
    // One occurrence of entries is five bytes, the type and four bytes of number or text, so the
    // two bases are five apart.
    uint32_t base0 = entries.offset, base1 = entries.offset + entries.size;
    EXPECT_EQ(qbl32_rec_cond_eval(cn, buf_.data(), base0), 1);
    EXPECT_EQ(qbl32_rec_cond_eval(ct, buf_.data(), base0), 0);
    EXPECT_EQ(qbl32_rec_cond_eval(cn, buf_.data(), base1), 0);
    EXPECT_EQ(qbl32_rec_cond_eval(ct, buf_.data(), base1), 1);
    // "kind" is no member of the group: it is read where it lies in the record
    buf_[offset("kind")] = 'C';
    // The second half of the condition asks for kind != 'C'. It held before with the default P, so
    // only the change to kind can have turned the result to 0.
    EXPECT_EQ(qbl32_rec_cond_eval(ct, buf_.data(), base1), 0);
    // a base past the record is refused
    EXPECT_EQ(qbl32_rec_cond_eval(cn, buf_.data(), def_->size), -1);
    qbl32_rec_cond_free(cn);
    qbl32_rec_cond_free(ct);
}

// As text, "5" and "5.0" would differ, so the first half shows that numbers are compared by value.
// In the second, nobody matches although the stored text is padded with blanks to 12 bytes.
TEST_F(Records, NumbersCompareAsNumbers)
{
    int32_t v = 5;
    ASSERT_EQ(qbl32_rec_set(rec_, member("order-id"), 0, buf_.data(), &v, FLD_LONG, 4), 0);
    qbl_rec_cond *c = qbl32_rec_cond_compile(rec_, member("customer"), "order-id = 5.0 and customer = nobody");
    ASSERT_NE(c, nullptr) << qbl32_error_detail();
    EXPECT_EQ(qbl32_rec_cond_eval(c, buf_.data(), 0), 1);
    qbl32_rec_cond_free(c);
}

// A condition text that must be refused when it is compiled, before any record is looked at.
struct BadCond {
    const char *what;
    const char *text;
    int err;
};

class BadConditions : public Records, public ::testing::WithParamInterface<BadCond> {};

TEST_P(BadConditions, DoNotCompile)
{
    const BadCond &c = GetParam();
    // Compiled for person, from where kind can be seen. The rows about syntax thus fail for their
    // syntax and not for an unknown name.
    EXPECT_EQ(qbl32_rec_cond_compile(rec_, member("person"), c.text), nullptr);
    EXPECT_EQ(*qbl32_error_addr(), c.err);
}

// QBL_ECOND means the text does not parse. QBL_EMEMBER means that it does, but names something
// with no value to compare: an unknown member, or a group such as lines.
INSTANTIATE_TEST_SUITE_P(Table, BadConditions,
                         ::testing::Values(BadCond{"no_operator", "kind", QBL_ECOND},
                                           BadCond{"no_value", "kind =", QBL_ECOND},
                                           BadCond{"operator_as_value", "kind = = P", QBL_ECOND},
                                           BadCond{"unknown_member", "nosuch = 1", QBL_EMEMBER},
                                           BadCond{"unknown_joiner", "kind = P xor kind = C", QBL_ECOND},
                                           BadCond{"open_quote", "kind = 'P", QBL_ECOND},
                                           BadCond{"empty", "", QBL_ECOND},
                                           BadCond{"group_is_no_value", "lines = 1", QBL_EMEMBER}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Records, TypedBuffersOfRecordsAreSizedByTheirRecord)
{
    // Asks for only 10 bytes, and tptypes below must report the full record size. A caller can
    // therefore not get a record buffer that is too small by passing a wrong length.
    char *r = tpalloc("RECORD", "order", 10);
    ASSERT_NE(r, nullptr);
    // One byte more than the longest subtype, for the closing zero.
    char sub[VNX_SUBTYPE_MAX + 1];
    EXPECT_EQ(tptypes(r, nullptr, sub), def_->size);
    EXPECT_STREQ(sub, "order");
    EXPECT_EQ(qbl32_rec_init(r, rec_, QBL_REC_DEFAULTS), 0);
    EXPECT_EQ(r[offset("kind")], 'P');
    tpfree(r);
}

// These mappings depend on the storage type alone, so no definitions are loaded.
TEST(RecordTypes, ConversionAndFieldTypesOfStorageTypes)
{
    // A group has no conversion type but does have a field type of its own. The last row uses a
    // number that is no storage type and expects -1 twice and a null name.
    struct {
        int type, ctype, field;
        const char *name;
    } cases[] = {{REC_T_GROUP, -1, QBL_REC_GROUP_FIELD_TYPE, "group"}, {REC_T_TEXT, FLD_STRING, FLD_STRING, "text"},
                 {REC_T_BIN2, FLD_SHORT, FLD_SHORT, "bin2"},           {REC_T_BIN4, FLD_LONG, FLD_LONG, "bin4"},
                 {REC_T_PACKED, FLD_STRING, FLD_STRING, "packed"},     {REC_T_BYTES, FLD_CARRAY, FLD_CARRAY, "bytes"},
                 {REC_T_VTEXT, FLD_STRING, FLD_STRING, "vtext"},       {99, -1, -1, nullptr}};
    for (auto &c : cases) {
        EXPECT_EQ(qbl32_rec_ctype(c.type), c.ctype) << c.type;
        EXPECT_EQ(qbl32_rec_field_type(c.type), c.field) << c.type;
        if (c.name)
            EXPECT_STREQ(qbl32_rec_type_name(c.type), c.name);
        else
            EXPECT_EQ(qbl32_rec_type_name(c.type), nullptr);
    }
}

// A definition file that must fail to load, with the part of the message that shows it failed for
// the intended reason.
struct BadRecord {
    const char *what;
    const char *text;
    const char *where;  // expected in the error detail
};

class BadRecords : public ::testing::TestWithParam<BadRecord> {};

TEST_P(BadRecords, FailTheLoad)
{
    const BadRecord &c = GetParam();
    vesk::test::TempDir dir;
    CleanEnv env;
    ResetTables reset;
    // Must be in place before the load, or the log line counted below would be missed.
    vesk::test::UlogCapture ulog;
    env.set("RECORDDIR", dir.path());
    env.set("RECORDFILES", "bad.R");
    dir.write("bad.R", c.text);
    EXPECT_EQ(qbl32_rec_load(), -1);
    EXPECT_EQ(*qbl32_error_addr(), QBL_EVIEWFILE);
    EXPECT_NE(std::string(qbl32_error_detail()).find(c.where), std::string::npos) << qbl32_error_detail();
    // The same detail has to reach the log exactly once. It is counted before the lookup that
    // follows, since a lookup can start a load of its own.
    EXPECT_EQ(ulog.containing(c.where).size(), 1u);
    // A failed load must leave no record behind, even where the file began with a good one, as in
    // the row that defines r twice.
    EXPECT_EQ(qbl32_rec_find("r"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadRecords,
    ::testing::Values(
        BadRecord{"no_end", "RECORD r\n01 a bin4\n", "has no END"},
        BadRecord{"bad_level", "RECORD r\n100 a bin4\nEND\n", "bad.R:2:"},
        BadRecord{"unknown_type", "RECORD r\n01 a integer\nEND\n", "bad.R:2:"},
        BadRecord{"text_without_size", "RECORD r\n01 a text\nEND\n", "bad.R:2:"},
        BadRecord{"packed_nineteen_digits", "RECORD r\n01 a packed 19\nEND\n", "bad.R:2:"},
        BadRecord{"unknown_option", "RECORD r\n01 a bin4 colour=red\nEND\n", "bad.R:2:"},
        BadRecord{"redefines_not_just_before", "RECORD r\n01 a bin4\n01 b bin4\n01 c bin2 redefines=a\nEND\n", "bad.R:4:"},
        BadRecord{"member_under_an_elementary", "RECORD r\n01 a bin4\n05 b bin2\nEND\n", "bad.R:3:"},
        BadRecord{"group_without_members", "RECORD r\n01 g group\n01 a bin4\nEND\n", "group without members"},
        BadRecord{"default_does_not_fit", "RECORD r\n01 a text 2 value=abc\nEND\n", "member a: default"},
        BadRecord{"condition_does_not_parse", "RECORD r\n01 a char\n01 b bin4 when=\"a = 1 b\"\nEND\n", "member b"},
        BadRecord{"condition_names_no_member", "RECORD r\n01 a char\n01 b bin4 when=\"z = 1\"\nEND\n", "member b"},
        BadRecord{"record_defined_twice", "RECORD r\n01 a char\nEND\nRECORD R\n01 a char\nEND\n", "bad.R:4:"},
        BadRecord{"name_longer_than_a_subtype", "RECORD r2345678901234567\n01 a char\nEND\n", "bad.R:1:"},
        BadRecord{"no_members", "RECORD r\nEND\n", "bad.R:2:"}),
    [](const auto &info) { return std::string(info.param.what); });

// Loads the demo's own definition file from its directory, so a change in the syntax that breaks
// the demo is noticed here.
TEST(DemoRecord, LoadsWithItsRedefines)
{
    CleanEnv env;
    ResetTables reset;
    env.set("RECORDDIR", QBL_DEMO_DIR);
    env.set("RECORDFILES", "customer.R");
    int rec = qbl32_rec_find("customer");
    ASSERT_GE(rec, 0) << qbl32_error_detail();
    const qbl_rec_def *def = qbl32_rec_def(rec);
    int alternatives = 0;
    // Tests the flag with a mask, because a member may carry other flags as well.
    for (int k = 0; k < def->nmembers; k++)
        alternatives += (def->members[k].flags & REC_F_ALTERNATIVE) != 0;
    EXPECT_GT(alternatives, 0);
}

} // namespace
