// The REST mapping's number layer and query decoder: what a JSON number,
// a query value or an XML text becomes in each field type (exact 64-bit
// integers, refusals instead of narrowing), which documents the parser
// refuses, how replies print numbers, and the decoder's rules.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "REST_mapping.h"
#include "restjson.h"
#include "vnx_qbl.h"

namespace {

// Feeds texts to the number conversion, the JSON parser and printer, and the query decoder, and
// compares the results as text. Number cases go through a raw value area that is printed back by
// field type, so a loss of precision shows as a different string. Parser and reply tests work on
// cJSON trees, which each test deletes after use. The query test calls the decoder repeatedly on
// one cursor and records every text with the separator that ended it.
struct NumberCase {
    const char *what;
    const char *text;
    int type;
    bool ok;
    const char *expect;  // the value printed back, when ok
};

// Copies the bytes out with memcpy because a char array need not be aligned for the wider types.
// FLD_LONG and FLD_ULONG are read as 4 bytes, the same as FLD_INT and FLD_UINT.
std::string printed(int type, const char *v)
{
    char buf[64];
    switch (type) {
    case FLD_SHORT: { int16_t x; memcpy(&x, v, 2); snprintf(buf, sizeof buf, "%d", x); break; }
    case FLD_LONG: case FLD_INT: { int32_t x; memcpy(&x, v, 4); snprintf(buf, sizeof buf, "%d", x); break; }
    case FLD_UINT: case FLD_ULONG: { uint32_t x; memcpy(&x, v, 4); snprintf(buf, sizeof buf, "%u", x); break; }
    case FLD_LLONG: { int64_t x; memcpy(&x, v, 8); snprintf(buf, sizeof buf, "%lld", (long long)x); break; }
    case FLD_ULLONG: { uint64_t x; memcpy(&x, v, 8); snprintf(buf, sizeof buf, "%llu", (unsigned long long)x); break; }
    case FLD_FLOAT: { float x; memcpy(&x, v, 4); snprintf(buf, sizeof buf, "%g", x); break; }
    // Seventeen significant digits tell any two doubles apart, so 0.1 comes back as
    // 0.10000000000000001.
    case FLD_DOUBLE: { double x; memcpy(&x, v, 8); snprintf(buf, sizeof buf, "%.17g", x); break; }
    // The remaining types show their first byte as a number: a char value of 'A' prints as 65.
    default: snprintf(buf, sizeof buf, "%d", v[0]); break;
    }
    return buf;
}

TEST(RestNumbers, ValuesAreExactOrRefusedByFieldType)
{
    // The edges are chosen so that a detour through a narrower type would show. 9007199254740993
    // is 2^53+1, which a double rounds to ...992. 10.0 is accepted for an integer field because it
    // has no fraction, 10.5 is not; 1e39 is beyond a float, though not beyond a double.
    const NumberCase cases[] = {
        {"2^53+1 stays exact", "9007199254740993", FLD_LLONG, true, "9007199254740993"},
        {"int64 maximum", "9223372036854775807", FLD_LLONG, true, "9223372036854775807"},
        {"int64 minimum", "-9223372036854775808", FLD_LLONG, true, "-9223372036854775808"},
        {"beyond int64", "9223372036854775808", FLD_LLONG, false, nullptr},
        {"uint64 maximum", "18446744073709551615", FLD_ULLONG, true, "18446744073709551615"},
        {"negative unsigned", "-1", FLD_ULLONG, false, nullptr},
        {"integral double into llong", "10.0", FLD_LLONG, true, "10"},
        {"fraction into llong", "10.5", FLD_LLONG, false, nullptr},
        {"exponent form", "1e5", FLD_LONG, true, "100000"},
        {"short range", "70000", FLD_SHORT, false, nullptr},
        {"short negative edge", "-32768", FLD_SHORT, true, "-32768"},
        {"long range", "5000000000", FLD_LONG, false, nullptr},
        {"long edge", "2147483647", FLD_LONG, true, "2147483647"},
        {"uint edge", "4294967295", FLD_UINT, true, "4294967295"},
        {"uint beyond", "4294967296", FLD_ULONG, false, nullptr},
        {"text is no number", "abc", FLD_INT, false, nullptr},
        {"trailing text", "12abc", FLD_INT, false, nullptr},
        {"blanks around", "  42 ", FLD_INT, true, "42"},
        {"empty", "", FLD_INT, false, nullptr},
        {"double", "0.1", FLD_DOUBLE, true, "0.10000000000000001"},
        {"double overflow", "1e400", FLD_DOUBLE, false, nullptr},
        {"float overflow", "1e39", FLD_FLOAT, false, nullptr},
        {"float", "1.5", FLD_FLOAT, true, "1.5"},
        {"char code", "65", FLD_CHAR, true, "65"},
        {"char code too large", "300", FLD_CHAR, false, nullptr},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.what);
        char v[REST_VALUE_MAX];
        uint32_t len = 0;
        int r = rest_number_value(c.text, c.type, v, &len);
        ASSERT_EQ(r == 0, c.ok);
        // The value area is read on success alone; a refused text promises nothing about its
        // content.
        if (c.ok) {
            EXPECT_EQ(printed(c.type, v), c.expect);
        }
    }
}

TEST(RestNumbers, ParserKeepsEachNumbersTextAndRefusesLeadingZeros)
{
    // The string "1.5 and 007" holds what look like numbers, one with leading zeros. It must
    // neither be refused nor be given a number text, as the null check on "s" confirms.
    char why[128];
    std::string doc = "{\"s\":\"1.5 and 007\",\"a\":[9007199254740993,-0.5,1e5,0],\"b\":{\"c\":2}}";
    cJSON *t = rest_json_parse(doc.c_str(), doc.size(), why, sizeof why);
    ASSERT_NE(t, nullptr) << why;
    cJSON *a = cJSON_GetObjectItem(t, "a");
    std::vector<std::string> texts;
    for (cJSON *e = a->child; e; e = e->next)
        texts.push_back(rest_json_number_text(e));
    EXPECT_EQ(texts, (std::vector<std::string>{"9007199254740993", "-0.5", "1e5", "0"}));
    EXPECT_STREQ(rest_json_number_text(cJSON_GetObjectItem(cJSON_GetObjectItem(t, "b"), "c")), "2");
    EXPECT_EQ(rest_json_number_text(cJSON_GetObjectItem(t, "s")), nullptr);
    cJSON_Delete(t);

    // Besides leading zeros, also behind a minus sign, these cover a trailing comma, text after
    // the document and a document that breaks off.
    for (const char *bad : {"{\"a\":007}", "[-01]", "{\"a\":1,}", "{\"a\":1} x", "{\"a\":"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(rest_json_parse(bad, strlen(bad), why, sizeof why), nullptr);
    }
    // The length 5 is given explicitly, since a plain C string would end at the NUL and leave
    // "{}", which is a valid document.
    std::string with_nul("{}\0{}", 5);
    EXPECT_EQ(rest_json_parse(with_nul.c_str(), with_nul.size(), why, sizeof why), nullptr);
}

TEST(RestNumbers, RepliesPrintIntegersWholeAndDoublesShortest)
{
    // The smallest int is written as a difference because 2147483648 does not fit an int. Doubles
    // take 17 digits when fewer would lose the value: 0.1 stays short, 1/3 does not. The uint64
    // maximum goes in as raw text, since a double would round it up to ...616.
    struct Case {
        cJSON *item;
        const char *expect;
    } cases[] = {
        {rest_json_int32(-2147483647 - 1), "-2147483648"},
        {cJSON_CreateNumber(3.0), "3"},
        {cJSON_CreateNumber(2147483648.0), "2147483648"},
        {rest_json_double(0.1), "0.1"},
        {rest_json_double(1e17), "1e+17"},
        {rest_json_double(0.30000000000000004), "0.30000000000000004"},
        {rest_json_double(1.0 / 3), "0.33333333333333331"},
        {rest_json_double(2.5), "2.5"},
        {rest_json_raw_number("18446744073709551615"), "18446744073709551615"},
    };
    for (const Case &c : cases) {
        char *text = cJSON_PrintUnformatted(c.item);
        EXPECT_STREQ(text, c.expect);
        cJSON_free(text);
        cJSON_Delete(c.item);
    }
}

TEST(RestQuery, DecoderFollowsItsRules)
{
    // Reading the rows: %20 and + give a blank while a literal blank is dropped, quotes keep &
    // inside a name, leading = signs are skipped, and %4g stays as it is because g is no hex
    // digit.
    struct Case {
        const char *query;
        std::vector<std::string> texts;  // each text, then the separator it stopped at
    } cases[] = {
        {"S=a%20b+c", {"S", "=", "a b c", ""}},
        {"a b=x", {"ab", "=", "x", ""}},
        {"\"a&b\"=1", {"a&b", "=", "1", ""}},
        {"==k=v", {"k", "=", "v", ""}},
        {"%4g=%41", {"%4g", "=", "A", ""}},
        {"A=1&B", {"A", "=", "1", "&", "B", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        // All texts of one query are written into this one area; cursor and a are passed by
        // address so that a call can move both on.
        std::vector<char> area(2 * strlen(c.query) + 2);
        char *a = area.data();
        const char *cursor = c.query;
        std::vector<std::string> got;
        // Bounds a decoder that does not reach the end: each pass adds two entries, so it stops
        // after six passes, while the longest expected result needs three.
        while (got.size() < 12) {
            got.push_back(rest_query_decode(&cursor, &a));
            got.push_back(std::string(cursor, *cursor ? 1 : 0));
            // Leaves before the increment, which would otherwise step past the terminating NUL.
            if (!*cursor)
                break;
            cursor++;
        }
        EXPECT_EQ(got, c.texts);
    }
}

TEST(RestQuery, OutboundTextIsPercentEncoded)
{
    EXPECT_EQ(url_percent_encode("a b/\xE9"), "a%20b%2F%E9");
    EXPECT_EQ(url_percent_encode("a&b c=d#?"), "a%26b%20c%3Dd%23%3F");
    EXPECT_EQ(url_percent_encode("AZaz09-._~"), "AZaz09-._~");
    // The explicit length keeps the NUL in the string, so it has to appear as %00.
    EXPECT_EQ(url_percent_encode(std::string("\r\n\0", 3)), "%0D%0A%00");
}

} // namespace
