// The loader's storage sizes: chunk pages, records per chunk and table
// pages for the record lengths and counts the formulas distinguish.
#include <gtest/gtest.h>

#include "tembra.h"

namespace {

// The inputs are section, record length and record count; the other three are the figures expected
// from cfg_section_sizes.
struct SizeCase {
    const char *what;
    int section;
    int32_t length, count;
    int32_t chunk_pages, per_chunk, table_pages;
};

TEST(SectionSizes, FollowTheLoadersFormulas)
{
    // Outside section 0 the capacity is the count rounded down to tens plus 20, so 9 gives 20 and
    // 10 gives 30. For 25 records of 100 bytes it is 40; five fit a 512-byte page, which makes 8
    // table pages. Section 0 gets room for one record only: 10000 bytes take 20 pages, and that is
    // the whole table.
    const SizeCase cases[] = {
        {"100-byte records, 37 of them: capacity 50", 1, 100, 37, 1, 5, 10},
        {"1300-byte records, 12: three pages each, capacity 30", 1, 1300, 12, 3, 1, 90},
        {"records of exactly a page", 2, 512, 7, 1, 1, 20},
        {"no records still sizes for 20", 3, 100, 0, 1, 5, 4},
        {"9 records: capacity 20", 3, 100, 9, 1, 5, 4},
        {"10 records: capacity 30", 3, 100, 10, 1, 5, 6},
        {"25 records: capacity 40", 3, 100, 25, 1, 5, 8},
        {"records of 513 bytes take two pages", 4, 513, 0, 2, 1, 40},
        {"the deployment record: one chunk of all its pages", 0, 10000, 1, 20, 1, 20},
        {"the largest record that fits the write buffer", 5, CFG_RECORD_MAX, 0, 48, 1, 960},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.what);
        cfg_sizes s;
        ASSERT_EQ(cfg_section_sizes(c.section, c.length, c.count, &s), 0);
        EXPECT_EQ(s.chunk_pages, c.chunk_pages);
        EXPECT_EQ(s.per_chunk, c.per_chunk);
        EXPECT_EQ(s.table_pages, c.table_pages);
    }
}

TEST(SectionSizes, ARecordLargerThanTheWriteBufferIsRefused)
{
    cfg_sizes s;
    EXPECT_EQ(cfg_section_sizes(1, CFG_RECORD_MAX + 1, 1, &s), -1);
    // Section 0 is sized by a rule of its own, so the limit is checked there separately.
    EXPECT_EQ(cfg_section_sizes(0, CFG_RECORD_MAX + 1, 1, &s), -1);
}

TEST(SectionSizes, EveryStoredRecordFitsItsChunk)
{
    // This runs over the real section table, so a record type that grows past the write buffer or
    // its chunk fails here under its table's name.
    for (int i = 0; i < CFG_SECTIONS; i++) {
        SCOPED_TRACE(_wssection[i].table);
        cfg_sizes s;
        ASSERT_EQ(cfg_section_sizes(i, _wssection[i].length, 100, &s), 0);
        EXPECT_LE(_wssection[i].length * s.per_chunk, s.chunk_pages * 512);
        EXPECT_LE(_wssection[i].length, CFG_RECORD_MAX);
    }
}

TEST(SectionSizes, DeviceEstimateAddsTheFixedPagesAndAFifth)
{
    cfg_sizes s[CFG_SECTIONS] = {};
    for (int i = 0; i < CFG_SECTIONS; i++)
        s[i].table_pages = 10;
    // The nine sections of 10 pages make 90, the fixed part is 54, and a fifth on top of 144 gives
    // 172.8. That has no exact binary form, hence the comparison with tolerance.
    EXPECT_DOUBLE_EQ(cfg_device_estimate(s), (54 + 90) * 1.2);
}

TEST(TypeNames, BufferAndSchemaCodesRoundTrip)
{
    const struct {
        const char *name;
        int code;
    } buffers[] = {{"CARRAY", 1}, {"QBL32", 3}, {"STRING", 4}, {"XML", 9}, {"X_OCTET", 10},
                   {"MBSTRING", 11}, {"RECORD", 12}, {"MYTYPE", 0}};
    for (const auto &b : buffers) {
        EXPECT_EQ(cfg_buffer_type_code(b.name), b.code) << b.name;
        // Code 0 means that the name is unknown, so there is no name to translate it back to.
        if (b.code) {
            EXPECT_STREQ(cfg_buffer_type_name(b.code), b.name);
        }
    }
    const struct {
        const char *name;
        int code;
    } schemas[] = {{"boolean", 1}, {"base64Binary", 2}, {"hexBinary", 3}, {"string", 18},
                   {"xsd:string", 18}, {"decimal", 31}, {"long", 37}, {"unsignedByte", 44},
                   {"nosuchtype", 0}};
    // A prefix such as xsd: is ignored, so two names share code 18 and the way back yields the
    // plain one.
    for (const auto &s : schemas)
        EXPECT_EQ(cfg_schema_type_code(s.name), s.code) << s.name;
    EXPECT_STREQ(cfg_schema_type_name(18), "string");
    EXPECT_EQ(cfg_schema_type_name(45), nullptr);
}

} // namespace
