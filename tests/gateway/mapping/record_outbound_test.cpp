// The records of outside services: a SOAP answer goes into the record's
// companion members (counters, held lengths, nil marks, the layout
// indicator), and the record they describe becomes the SOAP request.
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "FSM.h"
#include "mapping_fixture.h"
#include "sco.h"
#include "vnx_qbl.h"
#include "vnx_record.h"
#include "vnx_rt.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using vesk::test::envelope;
using vesk::test::error_text;
using vesk::test::MappedSco;

// Drives the mapping of the booking record in both directions and compares texts. An answer is
// received and mapped into a buffer, whose members are read through the record definition; that
// buffer, or one filled by hand, is then handed over as a reply and mapped to SOAP. The helpers
// share one way of finding a member: its name gives an index and a byte offset, which the record's
// get and set calls take. The suite's set-up has to load the record definitions first, because the
// lookups go by the name booking.
std::string answer(const std::string &members)
{
    return envelope("<m:M_BOOK xmlns:m=\"urn:vesk:map\">" + members + "</m:M_BOOK>");
}

/* Member NAME of the booking and the offset of its occurrence K in the
 * innermost repeated group around it; false when there is none. */
bool locate(const std::string &name, int k, int *index, uint32_t *offset)
{
    // The definition is looked up anew on each call, and a null definition ends the loop before
    // its first pass, so an unknown record gives false.
    const int rec = qbl32_rec_find("booking");
    const qbl_rec_def *def = qbl32_rec_def(rec);
    for (int i = 1; def && i < def->nmembers; i++) {
        if (name != qbl32_rec_member_name(rec, i))
            continue;
        uint32_t at = 0;
        bool stepped = false;
        // Offsets are relative to the parent, so the climb adds them up until it reaches member 0.
        // With a group at 40, elements of 6 bytes and a member at 2 inside it, occurrence 1 lies
        // at 2 + 40 + 6 = 48.
        for (int j = i; j > 0; j = def->members[j].parent) {
            at += (uint32_t)def->members[j].offset;
            // Just the first repeated level met on the way up is stepped by k; repeated groups
            // further out stay at their first occurrence. The member itself counts as a level,
            // which is how phone-buffer 1 reaches the second text.
            if (!stepped && def->members[j].occurs > 1) {
                at += (uint32_t)(k * def->members[j].size);
                stepped = true;
            }
        }
        *index = i;
        *offset = at;
        return true;
    }
    return false;
}

/* The text of member NAME ("" when it does not read). */
std::string member(const char *buf, const std::string &name, int k = 0)
{
    int i = 0;
    uint32_t at = 0;
    // Zeroed, and read with one byte less than its size, so the text stays terminated. A failed
    // lookup and a failed read both give the empty string.
    char text[64] = {0};
    if (!locate(name, k, &i, &at) ||
        qbl32_rec_get(qbl32_rec_find("booking"), i, at, buf, text, FLD_STRING, sizeof text - 1) < 0)
        return "";
    return text;
}

// Takes the value as text whatever the member's own type, so a counter is set with "4". False
// means an unknown name or a value that the record refused.
bool set_member(char *buf, const std::string &name, const std::string &value, int k = 0)
{
    int i = 0;
    uint32_t at = 0;
    return locate(name, k, &i, &at) &&
           qbl32_rec_set(qbl32_rec_find("booking"), i, at, buf, value.c_str(), FLD_STRING, 0) == 0;
}

class OutsideRecord : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The variables must be in place before the reload, and they overwrite what the
        // environment already holds, so the tests use their own booking definition.
        setenv("RECORDDIR", TEST_RECORDS_DIR, 1);
        setenv("RECORDFILES", "booking.R", 1);
        qbl32_rec_reload();
    }
};

// An expected value as text: k is the occurrence in the innermost repeated group, and numbers are
// compared in printed form, such as "2" for a counter.
struct Member {
    const char *name;
    int k;
    const char *value;
};

// Each answer lands in the companion members, and the record read back
// gives the same elements again.
TEST_F(OutsideRecord, AnAnswerFillsTheCompanionMembersAndComesBackAsTheSameElements)
{
    // The stored members are checked after the inbound half, the sent and not_sent fragments after
    // the outbound half. For instance "two words" has to give note-length 9 and a blank nil mark,
    // while a nil note gives length 0 and the mark "1". The pay-enum value tells the layouts
    // apart: 1 for card, 2 for cash.
    const struct {
        const char *what;
        std::string members;
        std::vector<Member> stored;
        std::vector<std::string> sent, not_sent;
    } cases[] = {
        {"counted texts",
         "<m:ref>R1</m:ref><m:phone>111</m:phone><m:phone>222</m:phone>",
         {{"ref", 0, "R1"}, {"phone-num", 0, "2"}, {"phone-buffer", 0, "111"}, {"phone-buffer", 1, "222"}},
         {"<phone>111</phone><phone>222</phone>"},
         {"<phone/>", "<phone></phone>"}},
        {"no repeated text",
         "<m:ref>R2</m:ref>",
         {{"phone-num", 0, "0"}, {"note-length", 0, "0"}},
         {"<ref>R2</ref>"},
         {"<phone"}},
        {"a text with its length held apart",
         "<m:ref>R3</m:ref><m:note>two words</m:note>",
         {{"note-length", 0, "9"}, {"note-data", 0, "two words"}, {"attr-nil-note-value", 0, " "}},
         {"<note>two words</note>"},
         {}},
        {"a nil text",
         "<m:ref>R4</m:ref><m:note xsi:nil=\"true\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/>",
         {{"attr-nil-note-value", 0, "1"}, {"note-length", 0, "0"}},
         {"nil=\"true\""},
         {}},
        {"counted groups",
         "<m:ref>R5</m:ref><m:stay><m:nights>2</m:nights><m:room>A1</m:room></m:stay>"
         "<m:stay><m:nights>5</m:nights><m:room>B7</m:room></m:stay>",
         {{"stay-num", 0, "2"}, {"nights", 0, "2"}, {"room", 0, "A1"}, {"nights", 1, "5"}, {"room", 1, "B7"}},
         {"<nights>2</nights><room>A1</room>", "<nights>5</nights><room>B7</room>"},
         {}},
        {"the base layout",
         "<m:ref>R6</m:ref><m:pay><m:card><m:card-no>4000123412341234</m:card-no></m:card></m:pay>",
         {{"pay-enum", 0, "1"}, {"card-no", 0, "4000123412341234"}},
         {"<card><card-no>4000123412341234</card-no></card>"},
         {"<cash"}},
        {"the alternative layout",
         "<m:ref>R7</m:ref><m:pay><m:cash><m:currency>EUR</m:currency></m:cash></m:pay>",
         {{"pay-enum", 0, "2"}, {"currency", 0, "EUR"}},
         {"<cash><currency>EUR</currency></cash>"},
         {"<card"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("", "M_BOOK", SCO_DIR_OUTBOUND);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.receive(answer(c.members)));
        ASSERT_EQ(m.to_buffer(), 0);
        ASSERT_EQ(error_text(m.sco()), "");
        ASSERT_NE(m.sco()->request_buf, nullptr);
        char *buf = m.sco()->request_buf;
        for (const Member &s : c.stored)
            EXPECT_EQ(member(buf, s.name, s.k), s.value) << s.name << "(" << s.k << ")";
        // The buffer moves from the request side to the reply side. Clearing the pointer first
        // keeps the SCO from holding the same buffer in two places; the length stays in
        // request_len and is read on the next line.
        m.sco()->request_buf = nullptr;
        m.reply_with(buf, m.sco()->request_len);
        ASSERT_EQ(m.to_soap(), 0);
        EXPECT_EQ(error_text(m.sco()), "");
        const std::string xml = m.body_xml();
        for (const std::string &s : c.sent)
            EXPECT_THAT(xml, HasSubstr(s));
        for (const std::string &s : c.not_sent)
            EXPECT_THAT(xml, Not(HasSubstr(s)));
    }
}

// What the record cannot hold is refused with the member it concerns.
TEST_F(OutsideRecord, AnAnswerTheRecordCannotHoldIsRefused)
{
    // The error names the member at fault, which need not be the element in the answer: a note of
    // 21 characters is reported against note-data, and a nil fax against attr-nil-fax-value,
    // whereas surplus phones are reported against phone itself.
    const struct {
        const char *what;
        std::string members;
        const char *catalog;
    } cases[] = {
        {"more texts than the buffer holds",
         "<m:ref>R</m:ref><m:phone>1</m:phone><m:phone>2</m:phone><m:phone>3</m:phone><m:phone>4</m:phone>",
         "DROSK_CAT:1055: ERROR: Element phone "},
        {"a text longer than its data member", "<m:ref>R</m:ref><m:note>" + std::string(21, 'n') + "</m:note>",
         "DROSK_CAT:1049: ERROR: Element note-data "},
        {"a nil value without its indicator",
         "<m:ref>R</m:ref><m:fax xsi:nil=\"true\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/>",
         "DROSK_CAT:1049: ERROR: Element attr-nil-fax-value "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("", "M_BOOK", SCO_DIR_OUTBOUND);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.receive(answer(c.members)));
        // The verdict is taken from the error text below, not from the return value.
        m.to_buffer();
        EXPECT_THAT(error_text(m.sco()), HasSubstr(c.catalog));
    }
}

// One member to fill before the mapping; k picks the occurrence, as in the lookup helper.
struct Setting {
    const char *name;
    int k;
    const char *value;
};

// A record filled by a platform client becomes the request its companion
// members describe; a counter above what its buffer holds is refused.
TEST_F(OutsideRecord, ARecordBecomesTheRequestItsCompanionsDescribe)
{
    // Exactly one of sent and refused is set in each row. The companions outrank the data: a nil
    // mark wins over a filled note, length 3 cuts "abcdef" to "abc", and a count of 1 sends "11"
    // but not "22". That last row ends its fragment with the start of note, so a second phone in
    // between would fail it.
    const struct {
        const char *what;
        std::vector<Setting> set;
        const char *sent;     // in the request, or nullptr
        const char *refused;  // the error, or nullptr
    } cases[] = {
        {"a nil mark over a filled text",
         {{"note-length", 0, "1"}, {"note-data", 0, "x"}, {"attr-nil-note-value", 0, "1"}},
         "<note xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>", nullptr},
        {"a held length shorter than the text", {{"note-length", 0, "3"}, {"note-data", 0, "abcdef"}},
         "<note>abc</note>", nullptr},
        {"a counter below the filled texts",
         {{"phone-num", 0, "1"}, {"phone-buffer", 0, "11"}, {"phone-buffer", 1, "22"}}, "<phone>11</phone><note", nullptr},
        {"the indicator picks the alternative", {{"pay-enum", 0, "2"}, {"currency", 0, "USD"}},
         "<pay><cash><currency>USD</currency></cash></pay>", nullptr},
        {"more texts counted than held", {{"phone-num", 0, "4"}}, nullptr, "DROSK_CAT:1055: ERROR: Element phone "},
        {"more groups counted than held", {{"stay-num", 0, "3"}}, nullptr, "DROSK_CAT:1055: ERROR: Element stay "},
    };
    const int32_t size = qbl32_rec_size("booking");
    ASSERT_GT(size, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char *buf = tpalloc("RECORD", "booking", size);
        ASSERT_NE(buf, nullptr);
        // Initialised before the settings go in, so that the members a row does not name hold
        // defined values when the mapping reads them.
        ASSERT_EQ(qbl32_rec_init(buf, qbl32_rec_find("booking"), 0), 0);
        for (const Setting &s : c.set)
            ASSERT_TRUE(set_member(buf, s.name, s.value, s.k)) << s.name;
        MappedSco m("", "M_BOOK", SCO_DIR_OUTBOUND);
        ASSERT_TRUE(m.ok());
        m.reply_with(buf, size);
        m.to_soap();
        if (c.refused) {
            EXPECT_THAT(error_text(m.sco()), HasSubstr(c.refused));
            // A refused row has a null sent text, which must not reach the substring matcher
            // below.
            continue;
        }
        EXPECT_EQ(error_text(m.sco()), "");
        EXPECT_THAT(m.body_xml(), HasSubstr(c.sent));
    }
}

} // namespace
