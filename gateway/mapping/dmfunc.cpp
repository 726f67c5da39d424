/*
 * dmfunc.cpp - the scalar converters and the binary decoders (see
 * dmfunc.h).
 *
 * Numbers are parsed and printed without the C locale (the decimal point
 * is always '.').  The platform's long is 32 bits: every long parser checks
 * that range itself, since the engine's long parsers take 64 bits here.
 */
#include "dmfunc.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "scostore.h"
#include "stdsoap2.h"
#include "textutil.h"

// Converters are reached as parse and print pairs through two tables: converter_tables_init fills
// them, dm_converter picks a cell by schema type and value kind, and the caller runs the function
// it finds. A converter returns null on success or one of the fixed texts below on failure, and a
// failed parse leaves the value untouched. Printed numbers and copied texts are allocated in the
// SCO's engine memory, while booleans and the special real values are shared constants, so no
// caller may write to or free a result.
ConverterPair DefaultConverterTable[DM_KINDS];
// Indexed by schema type first and value kind second. A cell that is not set holds two null
// pointers, which means the combination has no conversion.
ConverterPair SchemaConverterTable[DM_SCHEMA_ROWS][DM_KINDS];

namespace {

const char *const E_BYTE = "Failed to transform the data of the byte type.";
const char *const E_SHORT = "Failed to transform the data of the short type.";
const char *const E_INT = "Failed to transform the data of the int type.";
const char *const E_UINT = "Failed to transform the data of the unsigned int type.";
const char *const E_LONG = "Failed to transform the data of the long type.";
const char *const E_FLOAT = "Failed to transform the data of the float type.";
const char *const E_DOUBLE = "Failed to transform the data of the double type.";
const char *const E_CHAR = "Failed to transform the data of the char type.";
const char *const E_WCHAR = "Failed to transform the data of the wchar type.";
const char *const E_BOOL = "Failed to transform the data of the boolean type";
const char *const E_TYPE = "Failed to transform the data type.";
const char *const E_CARRAY = "Failed to transform the CARRAY";
const char *const E_ALLOC = "Failed to alloc the memory";

// Null for a missing SCO, so the parsers below need only one test to cover both a missing SCO and
// a missing engine.
struct soap *engine(SCO *sco)
{
    return sco ? sco->soap : nullptr;
}

// Skips the bytes 1 to 32, so control characters count as blanks here, unlike in blank() below.
// The lower bound stops the loop at the terminating zero, and also at bytes above 127 where char
// is signed.
const char *skip_blanks(const char *s)
{
    while (*s >= 1 && *s <= 32)
        s++;
    return s;
}

/* A copy of TEXT in engine memory as the print converters' result. */
const char *result(SCO *sco, char **out, const char *text)
{
    char *copy = soap_strdup(engine(sco), text);
    if (!copy)
        return E_ALLOC;
    *out = copy;
    return nullptr;
}

// to_chars writes no terminator, so one byte of the buffer is held back for it. The longest 64-bit
// value takes 20 characters and fits easily.
template <class T>
const char *print_integer(SCO *sco, char **out, T value)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf - 1, value);
    *r.ptr = '\0';
    return result(sco, out, buf);
}

/* ---------------------------------------------------------------------
 * Parse converters on the engine's own parsers
 * ------------------------------------------------------------------- */

template <class Engine, class Value, int (*Parse)(struct soap *, const char *, Engine *)>
const char *engine_parse(const char *text, void *value, SCO *sco, const char *error)
{
    struct soap *soap = engine(sco);
    if (!soap || !text)
        return error;
    // The engine's parsers return its error word, so an error left by an earlier call would make a
    // good text fail.
    soap->error = SOAP_OK;
    // The engine parses into its own type and the result is then cast to the type of the field, so
    // Value has to match the storage the value kind stands for. The field is written only after
    // the parse succeeded.
    Engine v{};
    if (Parse(soap, text, &v) != SOAP_OK)
        return error;
    *static_cast<Value *>(value) = static_cast<Value>(v);
    return nullptr;
}

// The numeric schema types collapse their white space: a text of blanks
// is as empty as no text (the engine's parsers skip leading blanks).
const char *empty_as_zero(const char *text)
{
    // Null, "" and "  " all become "0"; any other text is passed on unchanged, with its leading
    // blanks.
    return (text && *skip_blanks(text)) ? text : "0";
}

// The default parsers refuse a null text. The variants ending in 0 further down put empty_as_zero
// in front, so for them a missing or blank text gives zero.
const char *dm_s2byte(const char *t, void *v, SCO *s) { return engine_parse<char, int8_t, soap_s2byte>(t, v, s, E_BYTE); }
const char *dm_s2short(const char *t, void *v, SCO *s) { return engine_parse<short, int16_t, soap_s2short>(t, v, s, E_SHORT); }
const char *dm_s2int(const char *t, void *v, SCO *s) { return engine_parse<int, int32_t, soap_s2int>(t, v, s, E_INT); }
const char *dm_s2float(const char *t, void *v, SCO *s) { return engine_parse<float, float, soap_s2float>(t, v, s, E_FLOAT); }
const char *dm_s2double(const char *t, void *v, SCO *s) { return engine_parse<double, double, soap_s2double>(t, v, s, E_DOUBLE); }

const char *dm_xsd_s2float0(const char *t, void *v, SCO *s) { return dm_s2float(empty_as_zero(t), v, s); }
const char *dm_xsd_s2double0(const char *t, void *v, SCO *s) { return dm_s2double(empty_as_zero(t), v, s); }
const char *dm_xsd_s2int0(const char *t, void *v, SCO *s) { return dm_s2int(empty_as_zero(t), v, s); }
const char *dm_xsd_s2short0(const char *t, void *v, SCO *s) { return dm_s2short(empty_as_zero(t), v, s); }
const char *dm_xsd_s2byte0(const char *t, void *v, SCO *s) { return dm_s2byte(empty_as_zero(t), v, s); }

const char *dm_xsd_s2uint(const char *t, void *v, SCO *s)
{
    return engine_parse<unsigned int, uint32_t, soap_s2unsignedInt>(t, v, s, E_UINT);
}
// The unsigned value is stored as its 16-bit pattern: 65535 fills the field with the bits of -1,
// and dm_ushort2s, its partner in the table, reads the same bits as unsigned and prints 65535
// again.
const char *dm_xsd_s2ushort(const char *t, void *v, SCO *s)
{
    return engine_parse<unsigned short, int16_t, soap_s2unsignedShort>(t, v, s, E_SHORT);
}
const char *dm_xsd_s2ushort_char(const char *t, void *v, SCO *s)
{
    uint16_t u = 0;
    // The value is parsed at its full 16 bits and then limited to one byte, so 256 is refused and
    // not cut to 0. 200 is stored as the byte 0xC8, which dm_uchar2s prints as 200.
    if (engine_parse<unsigned short, uint16_t, soap_s2unsignedShort>(t, &u, s, E_SHORT) || u > 255)
        return E_SHORT;
    *static_cast<char *>(v) = static_cast<char>(u);
    return nullptr;
}
const char *dm_xsd_s2ubyte(const char *t, void *v, SCO *s)
{
    return engine_parse<unsigned char, uint8_t, soap_s2unsignedByte>(t, v, s, E_BYTE);
}

/* ---------------------------------------------------------------------
 * Longs
 * ------------------------------------------------------------------- */

/* A sign means a signed 32-bit value; no sign an unsigned one, so that an
 * unsigned 32-bit text fills a signed field with its bit pattern. */
const char *dm_s2long(const char *text, void *value, SCO *sco)
{
    struct soap *soap = engine(sco);
    if (!soap || !text)
        return E_LONG;
    soap->error = SOAP_OK;
    // The blanks are skipped here, before the engine parser sees the text, because the sign must
    // be the first character looked at.
    const char *t = skip_blanks(text);
    if (*t == '+' || *t == '-') {
        long v = 0;
        // The engine's long has 64 bits, so a value such as -2147483649 parses without error and
        // only this range test refuses it.
        if (soap_s2long(soap, t, &v) != SOAP_OK || v < INT32_MIN || v > INT32_MAX)
            return E_LONG;
        *static_cast<int32_t *>(value) = static_cast<int32_t>(v);
        return nullptr;
    }
    // "4294967295" is stored as 0xFFFFFFFF, which dm_int2s prints as -1 and dm_uint2s as
    // 4294967295. With a plus sign the same digits take the signed branch above and fail.
    unsigned long u = 0;
    if (soap_s2unsignedLong(soap, t, &u) != SOAP_OK || u > UINT32_MAX)
        return E_LONG;
    *static_cast<uint32_t *>(value) = static_cast<uint32_t>(u);
    return nullptr;
}

/* The 64-bit scanner: a sign gives a signed value (its magnitude at most
 * 9223372036854775807, or ...808 with '-'), no sign an unsigned one up to
 * 18446744073709551615.  A digit that would overflow stops the scan and
 * the rest fails the parse. */
const char *dm_s2llong(const char *text, void *value, SCO *sco)
{
    struct soap *soap = engine(sco);
    if (!soap || !text)
        return E_LONG;
    soap->error = SOAP_OK;
    const char *t = skip_blanks(text);
    const bool sign = *t == '+' || *t == '-';
    const bool negative = *t == '-';
    if (sign)
        t++;
    // The largest magnitude the text may have. Only a minus sign allows one more than INT64_MAX,
    // because INT64_MIN has no positive counterpart.
    const uint64_t limit = !sign ? UINT64_MAX : negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t n = 0;
    const char *start = t;
    while (*t >= '0' && *t <= '9') {
        unsigned d = (unsigned)(*t - '0');
        // Tests n * 10 + d > limit without computing a product that could overflow. For
        // 9223372036854775808 the last step has n = 922337203685477580 and d = 8: with a plus sign
        // (limit - 8) / 10 is 922337203685477579, so the digit is refused; with a minus sign it is
        // 922337203685477580 and the digit is taken.
        if (n > (limit - d) / 10)
            break;
        n = n * 10 + d;
        t++;
    }
    // Anything left over fails the parse: a refused digit, a letter or a trailing blank. A text
    // without digits, even a bare sign, counts as 0 unless the engine is in strict mode.
    if (*t || (t == start && (soap->mode & SOAP_XML_STRICT))) {
        soap->error = SOAP_TYPE;
        return E_LONG;
    }
    // Without a sign all 64 bits are written, so a signed field can receive the bit pattern of a
    // large unsigned number. The most negative value is handled on its own, since 2^63 does not
    // fit int64_t before it is negated.
    if (!sign)
        *static_cast<uint64_t *>(value) = n;
    else if (negative)
        *static_cast<int64_t *>(value) = n == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)n;
    else
        *static_cast<int64_t *>(value) = (int64_t)n;
    return nullptr;
}

/* Run-time parsers of the schema rows: base 10, nothing may follow. */
template <class T, bool Signed>
bool runtime_parse(const char *text, T *out)
{
    if (!text)
        return false;
    const char *t = skip_blanks(text);
    // strtoull accepts a minus sign and wraps the value, so "-1" would become the largest unsigned
    // number; the unsigned form therefore refuses the sign beforehand. A blank text is refused
    // too, unlike in the converters that read it as zero.
    if (!*t || (!Signed && *t == '-'))
        return false;
    char *end = nullptr;
    // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
    // would look like a range error.
    errno = 0;
    if constexpr (Signed) {
        long long v = strtoll(t, &end, 10);
        // end == t means that no digit was read; a character at end means something follows the
        // number, and even a trailing blank is refused.
        if (errno || end == t || *end)
            return false;
        *out = (T)v;
    } else {
        unsigned long long v = strtoull(t, &end, 10);
        if (errno || end == t || *end)
            return false;
        *out = (T)v;
    }
    return true;
}

// Stricter than dm_s2long: 4294967295 is refused here, since only the signed 32-bit range is
// accepted with or without a sign. The SCO is not used, so a failure shows only in the returned
// text and not in the engine's error word.
const char *dm_xsd_s2long32(const char *text, void *value, SCO *)
{
    long long v = 0;
    if (!runtime_parse<long long, true>(text, &v) || v < INT32_MIN || v > INT32_MAX)
        return E_LONG;
    *static_cast<int32_t *>(value) = (int32_t)v;
    return nullptr;
}
const char *dm_xsd_s2llong(const char *text, void *value, SCO *)
{
    long long v = 0;
    if (!runtime_parse<long long, true>(text, &v))
        return E_LONG;
    *static_cast<int64_t *>(value) = (int64_t)v;
    return nullptr;
}
// runtime_parse checks for 64 bits only, so the 32-bit limit has to be tested before the value is
// narrowed.
const char *dm_xsd_s2ulong32(const char *text, void *value, SCO *)
{
    unsigned long long v = 0;
    if (!runtime_parse<unsigned long long, false>(text, &v) || v > UINT32_MAX)
        return E_LONG;
    *static_cast<uint32_t *>(value) = (uint32_t)v;
    return nullptr;
}
const char *dm_xsd_s2ullong(const char *text, void *value, SCO *)
{
    unsigned long long v = 0;
    if (!runtime_parse<unsigned long long, false>(text, &v))
        return E_LONG;
    *static_cast<uint64_t *>(value) = (uint64_t)v;
    return nullptr;
}

/* ---------------------------------------------------------------------
 * Characters, truth values, texts, binary
 * ------------------------------------------------------------------- */

bool printable(unsigned char c)
{
    // The range runs from the space to the tilde in ASCII; control characters and all bytes above
    // 126 are outside.
    return c >= 32 && c <= 126;
}

const char *dm_s2char(const char *text, void *value, SCO *)
{
    // Accepts exactly one character. An empty text fails because its terminator is not printable.
    // Blanks are not skipped, since a single space is a valid value.
    if (!text || !printable((unsigned char)text[0]) || text[1])
        return E_CHAR;
    *static_cast<char *>(value) = text[0];
    return nullptr;
}

/* The string row's character parser is the default one: the engine state
 * that would let any byte through is never set by the gateway. */
const char *dm_xsd_s2char(const char *text, void *value, SCO *sco)
{
    return dm_s2char(text, value, sco);
}

/* The first character as one UTF-16 unit: one or two UTF-8 bytes. */
const char *dm_xsd_s2wchar(const char *text, void *value, SCO *)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    if (!s || !s[0])
        return E_WCHAR;
    uint16_t w;
    // For the bytes C3 A9 the second branch computes (0x03 << 6) | 0x29 = 0xE9. Lead bytes C0 and
    // C1 are refused because they would encode an ASCII character in two bytes. Reading s[1] stays
    // within the text: if it is the terminator, the continuation test fails.
    if (s[0] < 0x80) {
        w = s[0];
    } else if ((s[0] & 0xE0) == 0xC0 && (s[1] & 0xC0) == 0x80 && s[0] >= 0xC2) {
        w = (uint16_t)(((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
    } else {
        return E_WCHAR;
    }
    *static_cast<uint16_t *>(value) = w;
    return nullptr;
}

const char *dm_s2bool(const char *text, void *value, SCO *)
{
    // xsd:boolean collapses its white space.
    if (text)
        text = skip_blanks(text);
    // The value is held as the letter T or F, the only two that dm_bool2s prints. A null text
    // falls through to the error.
    if (text && strncmp(text, "true", 4) == 0)
        *static_cast<char *>(value) = 'T';
    else if (text && strncmp(text, "false", 5) == 0)
        *static_cast<char *>(value) = 'F';
    else
        return E_BOOL;
    return nullptr;
}

// Stores the pointer itself without a copy, so the text has to live as long as the value does. A
// null text is stored as null and still counts as success; dm_xsd_copy later prints it as an empty
// text.
const char *dm_xsd_pass(const char *text, void *value, SCO *)
{
    *static_cast<const char **>(value) = text;
    return nullptr;
}

const char *binary_parse(const char *text, void *value, SCO *sco, bool hex, const char *error)
{
    auto *b = static_cast<dm_binary *>(value);
    int32_t n = 0;
    // Bad input and exhausted memory both come back as null and give the same error text; only the
    // engine's error word can tell them apart. The structure is written only on success.
    unsigned char *bytes = hex ? dm_hex_decode(text, &n, sco) : dm_base64_decode(text, &n, sco);
    if (!bytes)
        return error;
    b->bytes = bytes;
    b->length = n;
    return nullptr;
}

const char *dm_s2carray(const char *t, void *v, SCO *s) { return binary_parse(t, v, s, false, E_CARRAY); }
const char *dm_xsd_s2base64(const char *t, void *v, SCO *s) { return binary_parse(t, v, s, false, E_TYPE); }
const char *dm_xsd_s2hex(const char *t, void *v, SCO *s) { return binary_parse(t, v, s, true, E_TYPE); }

/* ---------------------------------------------------------------------
 * Print converters
 * ------------------------------------------------------------------- */

const char *dm_byte2s(const void *v, char **o, SCO *s) { return print_integer(s, o, (int)*static_cast<const int8_t *>(v)); }
const char *dm_short2s(const void *v, char **o, SCO *s) { return print_integer(s, o, (int)*static_cast<const int16_t *>(v)); }
// The print function decides how the stored bits are read. This one takes the field as unsigned
// where dm_short2s takes it as signed: the bits 0xFFFF print as 65535 here and as -1 there. The
// parse and print functions of one table cell therefore have to agree on the sign.
const char *dm_ushort2s(const void *v, char **o, SCO *s) { return print_integer(s, o, (unsigned)*static_cast<const uint16_t *>(v)); }
const char *dm_int2s(const void *v, char **o, SCO *s) { return print_integer(s, o, *static_cast<const int32_t *>(v)); }
const char *dm_uint2s(const void *v, char **o, SCO *s) { return print_integer(s, o, *static_cast<const uint32_t *>(v)); }
const char *dm_ubyte2s(const void *v, char **o, SCO *s) { return print_integer(s, o, (unsigned)*static_cast<const uint8_t *>(v)); }
const char *dm_llong2s(const void *v, char **o, SCO *s) { return print_integer(s, o, *static_cast<const int64_t *>(v)); }
const char *dm_ullong2s(const void *v, char **o, SCO *s) { return print_integer(s, o, *static_cast<const uint64_t *>(v)); }
const char *dm_uchar2s(const void *v, char **o, SCO *s) { return print_integer(s, o, (unsigned)*static_cast<const unsigned char *>(v)); }
// The signed reading of a char field: the byte 0xC8 gives -56 here and 200 in dm_uchar2s.
const char *dm_schar2s(const void *v, char **o, SCO *s) { return print_integer(s, o, (int)*static_cast<const signed char *>(v)); }

template <class T>
const char *print_real(const void *value, char **out, SCO *sco, double max, int digits)
{
    double d = (double)*static_cast<const T *>(value);
    // The special values are constants of their own.
    static const char nan_text[] = "NaN", inf_text[] = "INF", ninf_text[] = "-INF";
    // This test comes first because a NaN compares false with everything: it would pass both range
    // tests below and be printed by to_chars in its own spelling, not in that of the schema.
    if (std::isnan(d)) {
        *out = const_cast<char *>(nan_text);
        return nullptr;
    }
    // No finite value of T is greater than max, so this catches exactly positive infinity, and the
    // test against -max the negative one.
    if (d > max) {
        *out = const_cast<char *>(inf_text);
        return nullptr;
    }
    if (d < -max) {
        *out = const_cast<char *>(ninf_text);
        return nullptr;
    }
    char buf[40];
    // The general format drops trailing zeros and changes to an exponent for very large or small
    // values. The float 0.1 is 0.100000001490116 as a double, but with 8 significant digits it
    // prints as 0.1.
    auto r = std::to_chars(buf, buf + sizeof buf - 1, d, std::chars_format::general, digits);
    *r.ptr = '\0';
    return result(sco, out, buf);
}

const char *dm_float2s(const void *v, char **o, SCO *s) { return print_real<float>(v, o, s, FLT_MAX, 8); }
const char *dm_double2s(const void *v, char **o, SCO *s) { return print_real<double>(v, o, s, DBL_MAX, 16); }

const char *dm_char2s(const void *value, char **out, SCO *sco)
{
    char c = *static_cast<const char *>(value);
    // Uses the same range as dm_s2char, so whatever is printed here can be parsed back. A zero
    // byte is an error, not an empty text.
    if (!printable((unsigned char)c))
        return E_CHAR;
    char buf[2] = {c, '\0'};
    return result(sco, out, buf);
}

const char *dm_xsd_wchar2s(const void *value, char **out, SCO *sco)
{
    uint16_t w = *static_cast<const uint16_t *>(value);
    // Zeroed in full, so the one to three bytes written below are terminated in each case. A unit
    // of 0 gives an empty text.
    char buf[8] = {0};
    if (w < 0x80) {
        buf[0] = (char)w;
    } else if (w < 0x800) {
        buf[0] = (char)(0xC0 | (w >> 6));
        buf[1] = (char)(0x80 | (w & 0x3F));
    } else if (w >= 0xD800 && w <= 0xDFFF) {
        return E_WCHAR; // half of a surrogate pair is no character
    } else {
        // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC. The surrogate range has to
        // be tested before this branch, because its values would otherwise be encoded here.
        buf[0] = (char)(0xE0 | (w >> 12));
        buf[1] = (char)(0x80 | ((w >> 6) & 0x3F));
        buf[2] = (char)(0x80 | (w & 0x3F));
    }
    return result(sco, out, buf);
}

const char *dm_bool2s(const void *value, char **out, SCO *)
{
    char c = *static_cast<const char *>(value);
    // The results are string constants, so nothing is allocated and the SCO is not needed. Any
    // other letter, including the zero of an unset field, is an error.
    if (c == 'T')
        *out = const_cast<char *>("true");
    else if (c == 'F')
        *out = const_cast<char *>("false");
    else
        return E_BOOL;
    return nullptr;
}

const char *dm_xsd_copy(const void *value, char **out, SCO *sco)
{
    const char *text = *static_cast<const char *const *>(value);
    // A null pointer prints as an empty text, not as an error.
    return result(sco, out, text ? text : "");
}

const char *binary_print(const void *value, char **out, SCO *sco, bool hex, const char *error)
{
    const auto *b = static_cast<const dm_binary *>(value);
    struct soap *soap = engine(sco);
    // A length of zero is valid even without a byte pointer; a negative length or a missing
    // pointer with a positive length is refused before the engine reads the bytes.
    if (!soap || b->length < 0 || (b->length > 0 && !b->bytes))
        return error;
    // With no target buffer given, the engine allocates the text in its own memory, where it stays
    // until the engine frees it.
    char *text = hex ? soap_s2hex(soap, b->bytes, nullptr, b->length)
                     : soap_s2base64(soap, b->bytes, nullptr, b->length);
    if (!text)
        return error;
    *out = text;
    return nullptr;
}

const char *dm_carray2s(const void *v, char **o, SCO *s) { return binary_print(v, o, s, false, E_CARRAY); }
const char *dm_xsd_base642s(const void *v, char **o, SCO *s) { return binary_print(v, o, s, false, E_TYPE); }
const char *dm_xsd_hex2s(const void *v, char **o, SCO *s) { return binary_print(v, o, s, true, E_TYPE); }

/* ---------------------------------------------------------------------
 * Decoding tables
 * ------------------------------------------------------------------- */

const unsigned char B64_INVALID = 88;

/* Values of '+' .. 'z'; B64_INVALID for characters outside the alphabet. */
unsigned char base64_value(unsigned char c)
{
    // The alphabet is mapped by ranges: A to Z give 0 to 25, a to z 26 to 51 and the digits 52 to
    // 61. B64_INVALID lies outside 0 to 63 and so cannot be mistaken for a value.
    if (c >= 'A' && c <= 'Z')
        return (unsigned char)(c - 'A');
    if (c >= 'a' && c <= 'z')
        return (unsigned char)(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return (unsigned char)(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return B64_INVALID;
}

bool blank(char c)
{
    // The four white space characters of XML. Other control characters are not skipped and make
    // the decoders fail.
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// A negative row selects the default table. Neither index is checked, so calls must stay within
// the table sizes, and a second call for the same cell replaces the first.
void set(int row, int kind, dm_parse_fn parse, dm_print_fn print)
{
    ConverterPair &p = row < 0 ? DefaultConverterTable[kind] : SchemaConverterTable[row][kind];
    p.parse = parse;
    p.print = print;
}

} // namespace

unsigned char *dm_base64_decode(const char *text, int32_t *length, SCO *sco)
{
    struct soap *soap = engine(sco);
    if (!text || !length || !soap)
        return nullptr;
    size_t n = strlen(text);
    // Keeps the decoded length well within int32_t, in which it is returned.
    if (n > (size_t)INT32_MAX / 3)
        return nullptr;
    // Each started group of four characters reserves three bytes, so 5 characters reserve 2 * 3 +
    // 1 = 7. The extra byte keeps the request above zero for an empty text, whose result is a
    // valid pointer with length 0.
    auto *out = static_cast<unsigned char *>(soap_malloc(soap, (n + 3) / 4 * 3 + 1));
    if (!out) {
        // Marks the failure as one of memory; a null return for a bad character leaves the error
        // word as it was.
        soap->error = SOAP_EOM;
        return nullptr;
    }
    size_t written = 0;
    unsigned long group = 0;
    int have = 0;
    // Decoding ends at the first padding character; the number of characters left in the open
    // group then tells how many bytes are still to be written.
    for (const char *p = text; *p && *p != '='; p++) {
        if (blank(*p))
            continue;
        unsigned char c = (unsigned char)*p;
        unsigned char v = (c >= '+' && c <= 'z') ? base64_value(c) : B64_INVALID;
        if (v == B64_INVALID)
            return nullptr;
        // Four values of 6 bits make 24 bits, or three bytes. "TWFu" has the values 19, 22, 5 and
        // 46, which give 0x4D616E and so the bytes 77, 97 and 110.
        group = (group << 6) | v;
        if (++have == 4) {
            out[written++] = (unsigned char)(group >> 16);
            out[written++] = (unsigned char)(group >> 8);
            out[written++] = (unsigned char)group;
            group = 0;
            have = 0;
        }
    }
    // Two characters hold 12 bits, of which the upper 8 are the byte: "TQ" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 77. Three characters hold 18 bits, so two bytes are taken and the
    // lowest 2 bits dropped.
    if (have == 2) {
        out[written++] = (unsigned char)(group >> 4);
    } else if (have == 3) {
        out[written++] = (unsigned char)(group >> 10);
        out[written++] = (unsigned char)(group >> 2);
    }
    *length = (int32_t)written;
    return out;
}

unsigned char *dm_hex_decode(const char *text, int32_t *length, SCO *sco)
{
    // Stands for an empty value: callers take null as failure, so a zero length still needs a
    // pointer. It is shared by all calls and is not engine memory, so it must be neither written
    // nor freed.
    static unsigned char empty[1];
    if (!length)
        return nullptr;
    // Answered before the engine is looked up, so an empty text decodes even without one.
    if (!text || !*text) {
        *length = 0;
        return empty;
    }
    struct soap *soap = engine(sco);
    if (!soap)
        return nullptr;
    size_t n = strlen(text);
    if (n / 2 > (size_t)INT32_MAX)
        return nullptr;
    auto *out = static_cast<unsigned char *>(soap_malloc(soap, n / 2 + 1));
    if (!out) {
        soap->error = SOAP_EOM;
        return nullptr;
    }
    size_t written = 0;
    const char *p = text;
    // Each round reads one pair of digits. Blanks are skipped before either digit, so "4 1" gives
    // the single byte 0x41.
    for (;;) {
        while (blank(*p))
            p++;
        if (!*p)
            break;
        int hi = text_hex_digit(*p++);
        while (blank(*p))
            p++;
        // The first digit is checked before it is dropped: "414" gives one byte, but "41G" fails.
        if (!*p) {
            if (hi < 0)
                return nullptr;
            break; // a lone last digit is dropped
        }
        int lo = text_hex_digit(*p++);
        if (hi < 0 || lo < 0)
            return nullptr;
        out[written++] = (unsigned char)(hi * 16 + lo);
    }
    *length = (int32_t)written;
    return out;
}

const ConverterPair *dm_converter(int schema_type, int kind)
{
    // Kinds outside the table give null, which is different from a valid kind without a converter:
    // that one returns a pair whose pointers are null, so callers have to check both.
    if (kind < 0 || kind >= DM_KINDS)
        return nullptr;
    // Schema type 0 and types out of range use the default row. An empty cell in a schema row does
    // not fall back to it.
    if (schema_type >= 1 && schema_type < DM_SCHEMA_ROWS)
        return &SchemaConverterTable[schema_type][kind];
    return &DefaultConverterTable[kind];
}

int converter_tables_init(void)
{
    // Clearing comes first, so cells not set below are known to be null. It also means that a
    // repeated call empties the tables for a moment, which a concurrent reader would see.
    memset(DefaultConverterTable, 0, sizeof DefaultConverterTable);
    memset(SchemaConverterTable, 0, sizeof SchemaConverterTable);
    const int D = -1; // the default row

    set(D, DM_KIND_BYTE, dm_s2byte, dm_byte2s);
    set(D, DM_KIND_SHORT, dm_s2short, dm_short2s);
    set(D, DM_KIND_INT, dm_s2int, dm_int2s);
    set(D, DM_KIND_LONG, dm_s2long, dm_int2s);
    set(D, DM_KIND_FLOAT, dm_s2float, dm_float2s);
    set(D, DM_KIND_DOUBLE, dm_s2double, dm_double2s);
    set(D, DM_KIND_STRING, dm_xsd_pass, dm_xsd_copy);
    set(D, DM_KIND_CARRAY, dm_s2carray, dm_carray2s);
    set(D, DM_KIND_MBSTRING, dm_xsd_pass, dm_xsd_copy);
    set(D, DM_KIND_CHAR, dm_s2char, dm_char2s);
    set(D, DM_KIND_UINT, dm_s2int, dm_uint2s);
    set(D, DM_KIND_ULONG, dm_s2long, dm_uint2s);
    set(D, DM_KIND_LLONG, dm_s2llong, dm_llong2s);
    set(D, DM_KIND_ULLONG, dm_s2llong, dm_ullong2s);

    set(0, DM_KIND_STRING, dm_xsd_pass, dm_xsd_copy);
    set(0, DM_KIND_XMLTEXT, dm_xsd_pass, dm_xsd_copy);
    set(1, DM_KIND_CHAR, dm_s2bool, dm_bool2s);
    set(1, DM_KIND_BOOL, dm_s2bool, dm_bool2s);
    set(2, DM_KIND_CARRAY, dm_xsd_s2base64, dm_xsd_base642s);
    set(3, DM_KIND_CARRAY, dm_xsd_s2hex, dm_xsd_hex2s);
    set(4, DM_KIND_FLOAT, dm_xsd_s2float0, dm_float2s);
    set(5, DM_KIND_DOUBLE, dm_xsd_s2double0, dm_double2s);
    set(5, DM_KIND_DOUBLE2, dm_xsd_s2double0, dm_double2s);
    // These rows all take texts as they are. The calls that follow only add further kinds to rows
    // 18 and 31, so the string cells set here remain.
    for (int row = 6; row <= 36; row++)
        set(row, DM_KIND_STRING, dm_xsd_pass, dm_xsd_copy);
    set(18, DM_KIND_MBSTRING, dm_xsd_pass, dm_xsd_copy);
    set(18, DM_KIND_CHAR, dm_xsd_s2char, dm_char2s);
    set(18, DM_KIND_WCHAR, dm_xsd_s2wchar, dm_xsd_wchar2s);
    set(31, DM_KIND_DECIMAL, dm_xsd_pass, dm_xsd_copy);
    set(37, DM_KIND_LONG, dm_xsd_s2long32, dm_int2s);
    set(37, DM_KIND_LLONG, dm_xsd_s2llong, dm_llong2s);
    set(38, DM_KIND_LONG, dm_xsd_s2ulong32, dm_uint2s);
    set(38, DM_KIND_ULONG, dm_xsd_s2ulong32, dm_uint2s);
    set(38, DM_KIND_ULLONG, dm_xsd_s2ullong, dm_ullong2s);
    set(39, DM_KIND_INT, dm_xsd_s2int0, dm_int2s);
    set(39, DM_KIND_LONG, dm_xsd_s2long32, dm_int2s);
    set(40, DM_KIND_LONG, dm_xsd_s2uint, dm_uint2s);
    set(40, DM_KIND_UINT, dm_xsd_s2uint, dm_uint2s);
    set(41, DM_KIND_SHORT, dm_xsd_s2short0, dm_short2s);
    set(42, DM_KIND_SHORT, dm_xsd_s2ushort, dm_ushort2s);
    set(42, DM_KIND_CHAR, dm_xsd_s2ushort_char, dm_uchar2s);
    set(43, DM_KIND_BYTE, dm_xsd_s2byte0, dm_byte2s);
    set(43, DM_KIND_CHAR, dm_s2byte, dm_schar2s);
    set(43, DM_KIND_SBYTE, dm_s2byte, dm_byte2s);
    set(44, DM_KIND_BYTE, dm_xsd_s2ubyte, dm_ubyte2s);
    set(44, DM_KIND_CHAR, dm_xsd_s2ubyte, dm_uchar2s);
    set(44, DM_KIND_UBYTE, dm_xsd_s2ubyte, dm_ubyte2s);
    return 0;
}
