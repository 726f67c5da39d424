// The scalar converters: the cell chosen for a schema type and value kind,
// each parser's accepted range and refusals (32-bit longs on a 64-bit
// engine, the 64-bit scanner's limits, empty texts as zero where the
// schema row says so), the printers' special values, and the base64 and
// hexadecimal decoders.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "dmfunc.h"
#include "scostore.h"
#include "stdsoap2.h"

namespace {

// Gives each test a fresh gSOAP context and two helpers that look up a converter by row and kind,
// run it and turn the outcome into text. Values, refusals and empty table cells can then stand
// side by side in one table as plain strings.
class Converters : public ::testing::Test {
protected:
    SCO sco{};
    void SetUp() override
    {
        // The tables must be set up before the first dm_converter call. The context is created
        // with UTF-8 strings, which the cases with é and € rely on.
        ASSERT_EQ(converter_tables_init(), 0);
        sco.soap = soap_new1(SOAP_C_UTFSTRING);
    }
    void TearDown() override
    {
        // The order is the one gSOAP needs: managed objects, then managed data, then the context
        // that kept track of both. The helpers return std::string copies, so no test holds a
        // pointer into the context by now.
        soap_destroy(sco.soap);
        soap_end(sco.soap);
        soap_free(sco.soap);
    }

    /* The parsed value of TEXT as the text of its bits, or "error". */
    std::string parse(int row, int kind, const char *text)
    {
        // A missing cell and a cell without a parser both give "no converter", which keeps them
        // apart from "error", the answer of a parser that ran and refused the text.
        const ConverterPair *p = dm_converter(row, kind);
        if (!p || !p->parse)
            return "no converter";
        // The parser writes through an untyped pointer, so one storage serves each kind, and the
        // switch below must read the member that matches the kind asked for.
        union {
            int8_t i8;
            int16_t i16;
            int32_t i32;
            uint32_t u32;
            int64_t i64;
            uint64_t u64;
            float f;
            double d;
            char c;
            uint16_t w;
            const char *s;
            dm_binary b;
        } v;
        // The fill is deliberately not zero. Several cases expect 0 for an empty text, and a
        // parser that wrote nothing, or too few bytes, would pass them if the storage were already
        // clear.
        memset(&v, 0x5A, sizeof v);
        if (p->parse(text, &v, &sco))
            return "error";
        // The width read here is part of what is tested: DM_KIND_LONG is read as 32 bits, like an
        // int, even where long has 64 bits. A parser that stored 8 bytes would go unnoticed by
        // this read, as the union has room for them.
        switch (kind) {
        case DM_KIND_BYTE:
        case DM_KIND_SBYTE:
            return std::to_string(v.i8);
        case DM_KIND_UBYTE:
            // The byte is stored in i8, so 255 sits there as -1; the cast brings back 255 before
            // it is printed.
            return std::to_string((uint8_t)v.i8);
        case DM_KIND_SHORT:
            return std::to_string(v.i16);
        case DM_KIND_INT:
        case DM_KIND_LONG:
            return std::to_string(v.i32);
        case DM_KIND_UINT:
        case DM_KIND_ULONG:
            return std::to_string(v.u32);
        case DM_KIND_LLONG:
            return std::to_string(v.i64);
        case DM_KIND_ULLONG:
            return std::to_string(v.u64);
        case DM_KIND_FLOAT:
            return std::to_string(v.f);
        case DM_KIND_DOUBLE:
            return std::to_string(v.d);
        case DM_KIND_CHAR:
        case DM_KIND_BOOL:
            // Booleans are held as a character, T or F, and so share the path of DM_KIND_CHAR.
            return std::string(1, v.c);
        case DM_KIND_WCHAR:
            return std::to_string(v.w);
        case DM_KIND_CARRAY:
            // The length comes from the parser because binary data may contain zero bytes and need
            // not end in one.
            return std::string(reinterpret_cast<const char *>(v.b.bytes), (size_t)v.b.length);
        default:
            return v.s ? v.s : "(null)";
        }
    }

    // VALUE must point to a variable of the type that KIND stands for, since the printer gets no
    // other hint of its size.
    std::string print(int row, int kind, const void *value)
    {
        const ConverterPair *p = dm_converter(row, kind);
        if (!p || !p->print)
            return "no converter";
        char *text = nullptr;
        if (p->print(value, &text, &sco))
            return "error";
        // The text is copied into the result here, while the context is still alive.
        return text;
    }
};

struct ParseCase {
    const char *what;
    int row;        // schema type; 0 the default row
    int kind;
    const char *text;
    // Written the way parse() formats the value: decimal digits for integers, six decimals for
    // floating point (1.5 becomes 1.500000), the character itself for char and boolean.
    const char *expected;
};

TEST_F(Converters, ParseTable)
{
    // The same kind can behave differently by row. DM_KIND_LONG takes 4294967295 in row 0, where
    // its 32 one-bits read back as -1, but row 37 already refuses 2147483648. An empty text is 0
    // in row 39 and an error in row 0. Rows past the table fall back to row 0, so row 45 gives -1
    // again.
    const ParseCase cases[] = {
        {"long: an unsigned text fills the signed field with its bits", 0, DM_KIND_LONG, "4294967295", "-1"},
        {"long: beyond 32 bits is refused", 0, DM_KIND_LONG, "4294967296", "error"},
        {"long: the lowest signed value", 0, DM_KIND_LONG, "-2147483648", "-2147483648"},
        {"long: below it", 0, DM_KIND_LONG, "-2147483649", "error"},
        {"long: a plus sign means signed", 0, DM_KIND_LONG, "+2147483648", "error"},
        {"long: leading blanks are skipped", 0, DM_KIND_LONG, " \t42", "42"},
        {"long: letters after the number", 0, DM_KIND_LONG, "42x", "error"},
        {"xsd:long into a 32-bit long: 2147483648 is refused", 37, DM_KIND_LONG, "2147483648", "error"},
        {"xsd:long: a number followed by letters", 37, DM_KIND_LONG, "12ab", "error"},
        {"xsd:long: negative", 37, DM_KIND_LONG, "-5", "-5"},
        {"xsd:long into 64 bits: the largest", 37, DM_KIND_LLONG, "9223372036854775807", "9223372036854775807"},
        {"xsd:long into 64 bits: one more", 37, DM_KIND_LLONG, "9223372036854775808", "error"},
        {"llong: '+' allows at most the largest signed value", 0, DM_KIND_LLONG, "+9223372036854775808", "error"},
        {"llong: '+' with the largest signed value", 0, DM_KIND_LLONG, "+9223372036854775807",
         "9223372036854775807"},
        {"llong: '-' reaches the lowest", 0, DM_KIND_LLONG, "-9223372036854775808", "-9223372036854775808"},
        {"ullong: no sign, up to 2^64-1", 0, DM_KIND_ULLONG, "18446744073709551615", "18446744073709551615"},
        {"ullong: 2^64 is refused", 0, DM_KIND_ULLONG, "18446744073709551616", "error"},
        {"llong: letters after the digits", 0, DM_KIND_LLONG, "12x", "error"},
        {"xsd:unsignedLong into 32 bits: the largest", 38, DM_KIND_ULONG, "4294967295", "4294967295"},
        {"xsd:unsignedLong into 32 bits: one more", 38, DM_KIND_ULONG, "4294967296", "error"},
        {"xsd:unsignedLong: negative", 38, DM_KIND_ULONG, "-1", "error"},
        {"xsd:unsignedInt", 40, DM_KIND_UINT, "4294967295", "4294967295"},
        {"xsd:int: an empty text is 0", 39, DM_KIND_INT, "", "0"},
        {"xsd:int: a text of blanks is as empty", 39, DM_KIND_INT, " \n\t", "0"},
        {"xsd:int: leading blanks before the number", 39, DM_KIND_INT, "\n  42", "42"},
        {"xsd:double: a text of blanks is as empty", 5, DM_KIND_DOUBLE, "  ", "0.000000"},
        {"int of the default row: an empty text goes to the engine as it is", 0, DM_KIND_INT, "", "error"},
        {"xsd:short: empty is 0", 41, DM_KIND_SHORT, "", "0"},
        {"xsd:byte: empty is 0", 43, DM_KIND_BYTE, "", "0"},
        {"xsd:byte: 128 is refused", 43, DM_KIND_BYTE, "128", "error"},
        {"xsd:unsignedByte: 255", 44, DM_KIND_UBYTE, "255", "255"},
        {"xsd:unsignedByte: 256", 44, DM_KIND_UBYTE, "256", "error"},
        {"xsd:unsignedShort into a character: 65", 42, DM_KIND_CHAR, "65", "A"},
        {"xsd:unsignedShort into a character: 300 is refused", 42, DM_KIND_CHAR, "300", "error"},
        {"xsd:float: empty is 0", 4, DM_KIND_FLOAT, "", "0.000000"},
        {"float", 0, DM_KIND_FLOAT, "1.5", "1.500000"},
        {"xsd:double: empty is 0", 5, DM_KIND_DOUBLE, "", "0.000000"},
        {"boolean: true followed by a blank", 1, DM_KIND_BOOL, "true ", "T"},
        {"boolean: false", 1, DM_KIND_BOOL, "false", "F"},
        {"boolean: leading blanks are collapsed", 1, DM_KIND_BOOL, "\n  true", "T"},
        {"char: a leading blank is a character of its own", 0, DM_KIND_CHAR, " A", "error"},
        {"boolean: anything else", 1, DM_KIND_BOOL, "yes", "error"},
        {"char: one printable character", 0, DM_KIND_CHAR, "A", "A"},
        {"char: two characters", 0, DM_KIND_CHAR, "AB", "error"},
        {"char: a control character", 0, DM_KIND_CHAR, "\x01", "error"},
        {"wide character of two UTF-8 bytes", 18, DM_KIND_WCHAR, "é", "233"},
        {"wide character of three UTF-8 bytes", 18, DM_KIND_WCHAR, "€", "error"},
        {"base64: AB with one padding sign", 2, DM_KIND_CARRAY, "QUI=", "AB"},
        {"base64: an at sign is refused", 2, DM_KIND_CARRAY, "QU@J", "error"},
        {"base64 of the default row", 0, DM_KIND_CARRAY, "QUJD", "ABC"},
        {"hexadecimal", 3, DM_KIND_CARRAY, "4142", "AB"},
        {"hexadecimal: blanks between the digits", 3, DM_KIND_CARRAY, " 41 4 2\n", "AB"},
        {"hexadecimal: a character that is no digit is refused", 3, DM_KIND_CARRAY, "zz", "error"},
        {"hexadecimal: empty is zero bytes", 3, DM_KIND_CARRAY, "", ""},
        {"hexadecimal: a lone last digit is dropped", 3, DM_KIND_CARRAY, "414", "A"},
        {"text: the value is the text", 18, DM_KIND_STRING, "x y", "x y"},
        {"an empty cell has no converter", 37, DM_KIND_STRING, "x", "no converter"},
        {"schema type 0 and above 44 use the default row", 45, DM_KIND_LONG, "4294967295", "-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT keeps the loop going after a mismatch, so one run lists each failing case under
        // its trace text.
        EXPECT_EQ(parse(c.row, c.kind, c.text), c.expected);
    }
}

TEST_F(Converters, PrintTable)
{
    // The values need names because the table holds their addresses. The lowest finite float is
    // there to show that a range test for infinity does not catch it. With eight digits 0.1f
    // prints as 0.1; a ninth would show 0.100000001.
    const float inf_f = INFINITY, lowest_f = -FLT_MAX, nan_f = NAN, tenth = 0.1f;
    // DBL_MAX is about 1.7976931348623157e+308; at sixteen digits the last 7 rounds the text up to
    // end in 316.
    const double third = 1.0 / 3.0, big = DBL_MAX;
    const int32_t minus5 = -5;
    const uint32_t umax = UINT32_MAX;
    const int64_t llmin = INT64_MIN;
    const uint64_t ullmax = UINT64_MAX;
    const char t = 'T', x = 'X', a = 'A', nl = '\n';
    // 0xE9 takes two bytes in UTF-8 and 0x20AC takes three, and the printer accepts both, while
    // the parser refuses the three-byte character. 0xD800 is half of a pair and has no UTF-8 form
    // of its own.
    const uint16_t e_acute = 0xE9, euro = 0x20AC, surrogate = 0xD800;
    unsigned char ab[] = {'A', 'B'};
    const dm_binary bin = {2, ab};
    struct {
        const char *what;
        int row, kind;
        const void *value;
        const char *expected;
    } const cases[] = {
        {"float infinity", 0, DM_KIND_FLOAT, &inf_f, "INF"},
        {"the lowest finite float is a number", 0, DM_KIND_FLOAT, &lowest_f, "-3.4028235e+38"},
        {"float not a number", 0, DM_KIND_FLOAT, &nan_f, "NaN"},
        {"float with eight digits", 0, DM_KIND_FLOAT, &tenth, "0.1"},
        {"double with sixteen digits", 0, DM_KIND_DOUBLE, &third, "0.3333333333333333"},
        {"the largest double is a number", 0, DM_KIND_DOUBLE, &big, "1.797693134862316e+308"},
        {"long", 0, DM_KIND_LONG, &minus5, "-5"},
        {"unsigned int", 0, DM_KIND_UINT, &umax, "4294967295"},
        {"llong", 0, DM_KIND_LLONG, &llmin, "-9223372036854775808"},
        {"ullong", 0, DM_KIND_ULLONG, &ullmax, "18446744073709551615"},
        {"boolean T", 1, DM_KIND_BOOL, &t, "true"},
        {"boolean of another character", 1, DM_KIND_BOOL, &x, "error"},
        {"char", 0, DM_KIND_CHAR, &a, "A"},
        {"char that is not printable", 0, DM_KIND_CHAR, &nl, "error"},
        {"wide character of two bytes", 18, DM_KIND_WCHAR, &e_acute, "é"},
        {"wide character of three bytes", 18, DM_KIND_WCHAR, &euro, "€"},
        {"half a surrogate pair", 18, DM_KIND_WCHAR, &surrogate, "error"},
        {"base64", 2, DM_KIND_CARRAY, &bin, "QUI="},
        {"hexadecimal", 3, DM_KIND_CARRAY, &bin, "4142"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(print(c.row, c.kind, c.value), c.expected);
    }
}

TEST_F(Converters, Base64DecoderStopsAtPaddingAndSkipsBlanks)
{
    // Padding ends the data, so QUJD=ignored gives ABC and the letters behind the sign are never
    // judged. Blanks and line ends are passed over, whereas ~ and * refuse the whole text.
    struct {
        const char *text;
        const char *bytes;   // NULL: refused
        int length;
    } const cases[] = {
        {"QUI=", "AB", 2},
        {"QQ==", "A", 1},
        {"QUJD", "ABC", 3},
        {"QU JD\r\n", "ABC", 3},
        {"QUJD=ignored", "ABC", 3},
        {"", "", 0},
        {"QU~D", nullptr, 0},
        {"QU*D", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting at -1 shows whether the decoder set the length; for the empty text a start of 0
        // would hide that it did not.
        int32_t n = -1;
        unsigned char *out = dm_base64_decode(c.text, &n, &sco);
        if (!c.bytes) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        // An empty text is a success of zero bytes and must still give a pointer, since a null
        // pointer is the sign of refusal.
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(n, c.length);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), (size_t)n), c.bytes);
    }
}

} // namespace
