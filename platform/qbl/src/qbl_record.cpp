/*
 * qbl_record.cpp - record definitions of the 32-bit library: loading the
 * ".R" files, the RecordMember tables, value conversion between storage and
 * conversion types, and REDEFINES conditions.
 *
 * Record file format:
 *
 *     # comment lines and blank lines are ignored
 *     RECORD customer
 *     01 cust-id     bin4
 *     01 name        text 20     alias=customerName  value="nobody"
 *     01 address     group       occurs=2
 *        05 street   text 30
 *        05 city     text 20
 *     01 kind        char        value=P
 *     01 person      group       when="kind = 'P'"
 *        05 age      bin2
 *        05 income   packed 9,2
 *     01 company     group       redefines=person  when="kind = 'C'"
 *        05 vat-no   text 12
 *     01 amount      packed 7,2  ctype=double
 *     END
 *
 * Each member line is: level number (1-99; a member belongs to the nearest
 * group above it with a lower level, else to the record), name, storage
 * type, its size argument, then options.  Storage types and arguments:
 *     group                    a group of the members below it
 *     text N, ntext N          N bytes of text, blank- or NUL-padded
 *     vtext N                  a 2-byte length and up to N bytes of text
 *     char                     one character
 *     bytes N                  N raw bytes
 *     bin2, bin4, bin8         big-endian signed binary integers
 *     float, double            IEEE floating point
 *     packed D[,S], zoned D[,S]  D decimal digits (1-18), S of them decimals
 * Options (key=value, the value quoted when it holds blanks):
 *     occurs=N       the number of occurrences (1-65535, default 1)
 *     alias=NAME     a second name a caller may use
 *     redefines=NAME this member is an alternative layout of the sibling
 *                    NAME, which must come just before it (or before the
 *                    alternatives already given for it); it starts where
 *                    NAME starts
 *     when=COND      the condition under which this layout is the one in
 *                    use (see vnx_record.h)
 *     value=TEXT     the default that qbl32_rec_init writes (as text)
 *     ctype=TYPE     the conversion type (a field type name; default by
 *                    storage type, see qbl32_rec_ctype)
 *     offset=N       the offset inside the parent's occurrence (default:
 *                    right after the previous member)
 *     scale=S        decimal places of a binary member
 * A group's size is the end of its furthest member; a REDEFINES set takes
 * the room of its largest layout.  Defaults and conditions are checked when
 * the file loads.  A file that breaks a rule fails the whole load with
 * "file:line: reason".
 *
 * Loaded once per process under a mutex, published through an atomic
 * pointer, never freed.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "qbl_buf.h"
#include "qbl_files.h"
#include "qbl_text.h"
#include "vnx_record.h"

namespace qbl {
namespace {

// Upper bound for a text size, an explicit offset and the end of any laid-out member. Because
// sizes and offsets stay below it, they fit the int32_t fields of RecordMember; lay_out makes the
// comparison in 64 bits before it stores anything.
constexpr int32_t MAX_RECORD_SIZE = 16 * 1024 * 1024;

// Indexed by the REC_T_ codes, so the order here must follow those constants. parse_type searches
// the table to turn a word into a code, and qbl32_rec_type_name reads it the other way.
const char *const storage_names[REC_T_MAX + 1] = {
    "group", "text", "ntext", "bin2", "bin4", "bin8", "float", "double", "packed", "zoned", "char", "bytes", "vtext",
};

// One loaded record. Members lie in file order, with the record itself as a group at index 0, and
// refer to each other by index and to their texts by offset into strings. Both containers are
// complete before load_records puts their addresses into def; growing them later would leave def
// pointing at old storage.
struct Record {
    qbl_rec_def def;
    std::vector<RecordMember> members;
    std::string strings;
};

// The result of one load. A record's position in recs is the index that callers pass as rec, and
// it follows the order of the files and of the records in them.
struct RecordSet {
    std::vector<std::unique_ptr<Record>> recs;
    std::unordered_map<std::string, int> index;  // lower-case name
};

// Everything except current is read and written under mu; current is also read without the lock,
// which is why it is atomic. A failed load leaves err and detail behind, so that later calls
// report the same reason without reading the files again.
struct RecState {
    std::mutex mu;
    std::atomic<const RecordSet *> current{nullptr};
    bool failed = false;
    int err = 0;
    std::string detail;
    // Owns each set ever published. A reload clears current but not this list, so pointers handed
    // out earlier, such as those from qbl32_rec_def, still point to live records.
    std::vector<std::unique_ptr<RecordSet>> all;
};
RecState rstate;

std::string lower(std::string s)
{
    // tolower takes an int that must be EOF or an unsigned char value, so the cast is needed for
    // bytes above 127 where char is signed.
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

bool iequal(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

/* Decimal helpers --------------------------------------------------------- */

const int64_t pow10s[19] = {1LL, 10LL, 100LL, 1000LL, 10000LL, 100000LL, 1000000LL, 10000000LL, 100000000LL,
                            1000000000LL, 10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
                            100000000000000LL, 1000000000000000LL, 10000000000000000LL, 100000000000000000LL,
                            1000000000000000000LL};

// "-123.45" into 12345 and scale 2 (blanks around it allowed).
bool parse_decimal(const std::string &text, int64_t &v, int &scale)
{
    // Leaves v and scale untouched on failure, which lets val_number try another reading of the
    // same text. Blanks are dropped at both ends only, so "1 2" is refused when the loop reaches
    // the inner blank.
    size_t i = 0, n = text.size();
    while (i < n && text[i] == ' ')
        i++;
    while (n > i && text[n - 1] == ' ')
        n--;
    bool neg = false;
    if (i < n && (text[i] == '-' || text[i] == '+'))
        neg = text[i++] == '-';
    int64_t acc = 0;
    // sc stays -1 until the point is seen, so it doubles as the flag that refuses a second point.
    int digits = 0, sc = -1;
    bool any = false;
    for (; i < n; i++) {
        char c = text[i];
        if (c == '.' && sc < 0) {
            sc = 0;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        any = true;
        // Leading zeros do not count as digits, so "000123" has three. The limit of 18 counted
        // digits keeps acc below 10^18, well inside int64_t.
        if (acc || c != '0')
            digits++;
        if (digits > 18)
            return false;
        acc = acc * 10 + (c - '0');
        if (sc >= 0)
            sc++;
    }
    // Refuses an empty text, a lone sign and a lone point, while "5." and ".5" are accepted
    // because they hold a digit.
    if (!any)
        return false;
    v = neg ? -acc : acc;
    scale = sc < 0 ? 0 : sc;
    return true;
}

std::string format_decimal(int64_t v, int scale)
{
    bool neg = v < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, whose negation
    // does not exist as an int64_t.
    uint64_t mag = neg ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    std::string digits = std::to_string(mag);
    if (scale > 0) {
        // Pads so that at least one digit stands before the point. For 5 at scale 2, "5" gets 2 -
        // 1 + 1 = 2 zeros and becomes "005", and the point then makes it "0.05".
        if ((int)digits.size() <= scale)
            digits.insert(0, scale - digits.size() + 1, '0');
        digits.insert(digits.size() - scale, ".");
    }
    return neg ? "-" + digits : digits;
}

// V at scale FROM expressed at scale TO, exactly; false when digits would be
// lost or it overflows.
bool rescale(int64_t v, int from, int to, int64_t &out)
{
    if (from == to) {
        out = v;
        return true;
    }
    if (to > from) {
        // Going to more decimals multiplies: 125 at scale 1 becomes 1250 at scale 2. The limits
        // are divided beforehand because the product itself could overflow, which is undefined for
        // signed integers.
        int64_t m = pow10s[to - from];
        if (v > INT64_MAX / m || v < INT64_MIN / m)
            return false;
        out = v * m;
        return true;
    }
    // Going to fewer decimals works when the dropped digits are zeros: 1200 from scale 2 to 0
    // gives 12, while 1250 leaves a remainder of 50 and is refused.
    int64_t d = pow10s[from - to];
    if (v % d)
        return false;
    out = v / d;
    return true;
}

/* Values between storage and callers -------------------------------------- */

struct Val {
    // The kind decides which fields count: text for TEXT, i with scale for INT (meaning i /
    // 10^scale), d for DBL. A fresh Val is an empty TEXT, on which init_group relies for text
    // members without a default.
    enum Kind { TEXT, INT, DBL } k = TEXT;
    std::string text;
    int64_t i = 0;
    int scale = 0;
    double d = 0;
};

std::string val_text(const Val &v)
{
    if (v.k == Val::TEXT)
        return v.text;
    if (v.k == Val::INT)
        return format_decimal(v.i, v.scale);
    char buf[40];
    // Seventeen significant digits are enough to read the same IEEE double back from the text.
    snprintf(buf, sizeof buf, "%.17g", v.d);
    return buf;
}

// A number out of V (text is read as a decimal, else as a double).
bool val_number(const Val &v, Val &num)
{
    if (v.k != Val::TEXT) {
        num = v;
        return true;
    }
    num.k = Val::INT;
    // The decimal reading comes first because it is exact: "0.10" becomes 10 at scale 2 and never
    // passes through a binary fraction. Texts it refuses, such as "1e3" or numbers of more than 18
    // digits, go on to strtod.
    if (parse_decimal(v.text, num.i, num.scale))
        return true;
    std::string t = v.text;
    // strtod skips leading white space but stops at trailing blanks, which would make the end
    // check below fail for blank-padded text.
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    char *end;
    // strtod reports a result out of range through errno and never clears it, so an old value must
    // be removed first.
    errno = 0;
    num.d = strtod(t.c_str(), &end);
    num.k = Val::DBL;
    return !t.empty() && !*end && errno == 0;
}

// The number as an integer at SCALE; false when it does not fit exactly
// (doubles round to the nearest).
bool val_scaled(const Val &v, int scale, int64_t &out)
{
    Val n;
    if (!val_number(v, n))
        return false;
    // Exact numbers must fit without loss, but doubles are rounded. At scale 2 the text "12.346"
    // is refused because its last 6 would be lost, while the double 12.346 becomes 1234.6 and is
    // stored as 1235.
    if (n.k == Val::INT)
        return rescale(n.i, n.scale, scale, out);
    double x = n.d * (double)pow10s[scale];
    // Also catches the infinities and NaN that strtod accepts as text. The bound lies a little
    // below INT64_MAX, since llround has no defined result for a value outside the range.
    if (!std::isfinite(x) || x > 9.2e18 || x < -9.2e18)
        return false;
    out = llround(x);
    return true;
}

bool val_double(const Val &v, double &out)
{
    Val n;
    if (!val_number(v, n))
        return false;
    out = n.k == Val::INT ? (double)n.i / (double)pow10s[n.scale] : n.d;
    return true;
}

int64_t be_read(const uint8_t *p, int n)
{
    // Collects the bytes in an unsigned value with the most significant first, whatever the byte
    // order of the machine, and then extends the sign. For n = 2 the bytes FF FE give 0xFFFE; bit
    // 15 is set, so the upper 48 bits are filled and the result is -2.
    uint64_t u = 0;
    for (int k = 0; k < n; k++)
        u = (u << 8) | p[k];
    // Eight bytes fill the value already, and the shift by 64 that they would need below is
    // undefined, hence the test of n first.
    if (n < 8 && (u >> (8 * n - 1)) & 1)
        u |= ~0ULL << (8 * n);
    return (int64_t)u;
}

void be_write(uint8_t *p, int n, int64_t v)
{
    // Stores the low n bytes and silently drops the rest, so the value must have been checked
    // against the member's range, as write_storage does before calling.
    uint64_t u = (uint64_t)v;
    for (int k = n - 1; k >= 0; k--, u >>= 8)
        p[k] = (uint8_t)u;
}

// Reads the storage of M at P.  False with a reason when the bytes are
// not a value of the storage type.
bool read_storage(const RecordMember &m, const uint8_t *p, Val &v, std::string &why)
{
    // Starts from an empty value because callers may reuse v. The scale is set for each type but
    // matters for integers alone.
    v = Val();
    v.scale = m.scale;
    switch (m.type) {
    case REC_T_TEXT: {
        // Trailing blanks count as padding and are lost on reading, so a value stored with blanks
        // at its end comes back without them.
        int32_t n = m.size;
        while (n > 0 && p[n - 1] == ' ')
            n--;
        v.text.assign((const char *)p, n);
        return true;
    }
    case REC_T_NTEXT:
        // The text ends at the first NUL or at the end of the member; a value that fills the
        // member has no NUL after it.
        v.text.assign((const char *)p, strnlen((const char *)p, m.size));
        return true;
    case REC_T_VTEXT: {
        // The length comes from the buffer, so it is checked against the room after the two length
        // bytes before any text is read. A "vtext 10" member has size 12, and a stored length of
        // 11 is refused.
        uint32_t n = (uint32_t)((p[0] << 8) | p[1]);
        if (n > (uint32_t)m.size - 2) {
            why = "stored length " + std::to_string(n) + " above the member's " + std::to_string(m.size - 2);
            return false;
        }
        v.text.assign((const char *)p + 2, n);
        return true;
    }
    case REC_T_CHAR:
    case REC_T_BYTES:
        // Taken whole: unlike text and ntext, neither blanks nor NULs are cut off.
        v.text.assign((const char *)p, m.size);
        return true;
    case REC_T_BIN2:
    case REC_T_BIN4:
    case REC_T_BIN8:
        v.k = Val::INT;
        v.i = be_read(p, m.size);
        return true;
    case REC_T_FLOAT: {
        float f;
        // Copied with memcpy because a member can start at any offset and need not be aligned.
        // Floating point members are in the machine's byte order, unlike the binary integers.
        memcpy(&f, p, 4);
        v.k = Val::DBL;
        v.d = f;
        return true;
    }
    case REC_T_DOUBLE:
        v.k = Val::DBL;
        memcpy(&v.d, p, 8);
        return true;
    case REC_T_PACKED: {
        int64_t acc = 0;
        // Two decimal digits per byte, high half first, with the sign in the last half byte. For
        // "packed 9,2" the 5 bytes 00 00 12 34 5C hold nine digits and the sign C: acc becomes
        // 12345, which at scale 2 is 123.45.
        int nibbles = m.size * 2;
        for (int k = 0; k < nibbles - 1; k++) {
            int d = k % 2 ? p[k / 2] & 15 : p[k / 2] >> 4;
            if (d > 9) {
                why = "bad packed digit";
                return false;
            }
            acc = acc * 10 + d;
        }
        int sign = p[m.size - 1] & 15;
        if (sign < 10) {
            why = "bad packed sign";
            return false;
        }
        v.k = Val::INT;
        // B and D mean negative; the other sign codes from A to F are taken as positive.
        v.i = sign == 0xD || sign == 0xB ? -acc : acc;
        return true;
    }
    case REC_T_ZONED: {
        int64_t acc = 0;
        for (int k = 0; k < m.size; k++) {
            if (p[k] < '0' || p[k] > '9') {
                why = "bad zoned digit";
                return false;
            }
            acc = acc * 10 + (p[k] - '0');
        }
        v.k = Val::INT;
        v.i = acc;
        return true;
    }
    default:
        why = "a group has no value";
        return false;
    }
}

// The storage bytes of M for V.  False with a reason when it does not fit.
bool write_storage(const RecordMember &m, const Val &v, std::string &out, std::string &why)
{
    // The whole member is built in out, at its exact size, so the caller's buffer is not touched
    // until the value is known to fit. The zero bytes also matter below: they are the padding of
    // ntext, bytes and vtext, and the start value for the packed digits that are put in with OR.
    out.assign(m.size, '\0');
    switch (m.type) {
    case REC_T_TEXT:
    case REC_T_NTEXT:
    case REC_T_CHAR:
    case REC_T_BYTES:
    case REC_T_VTEXT: {
        std::string t = val_text(v);
        // The size of a vtext member includes its two length bytes, which are not available to the
        // text. A text that is too long is refused, not cut.
        size_t room = m.type == REC_T_VTEXT ? m.size - 2 : m.size;
        if (t.size() > room) {
            why = std::to_string(t.size()) + " bytes for a member of " + std::to_string(room);
            return false;
        }
        if (m.type == REC_T_VTEXT) {
            // The length goes in with the high byte first, as read_storage expects it. The bytes
            // after the text stay NUL.
            out[0] = (char)(t.size() >> 8);
            out[1] = (char)t.size();
            memcpy(&out[2], t.data(), t.size());
        } else {
            // Text and char are padded with blanks, so an empty value turns a char member into one
            // blank.
            if (m.type == REC_T_TEXT || m.type == REC_T_CHAR)
                out.assign(m.size, ' ');
            memcpy(&out[0], t.data(), t.size());
        }
        return true;
    }
    case REC_T_FLOAT:
    case REC_T_DOUBLE: {
        double d;
        if (!val_double(v, d)) {
            why = "\"" + val_text(v) + "\" is no number";
            return false;
        }
        if (m.type == REC_T_FLOAT) {
            float f = (float)d;
            memcpy(&out[0], &f, 4);
        } else {
            memcpy(&out[0], &d, 8);
        }
        return true;
    }
    // Binary, packed and zoned members share one path: the value becomes an integer at the
    // member's scale, is checked against the range and is then encoded. A group would also come
    // here, so callers must keep groups away; verify meets none with a default, because
    // parse_member refuses them.
    default: {
        int64_t x;
        if (!val_scaled(v, m.scale, x)) {
            why = "\"" + val_text(v) + "\" is no number with " + std::to_string(m.scale) + " decimals";
            return false;
        }
        int64_t lo, hi;
        // The range depends on the storage: a bin2 takes -32768 to 32767, a "packed 7,2" takes
        // -9999999 to 9999999 at its scale, thus up to 99999.99. Zoned digits carry no sign, so a
        // negative number is refused there.
        if (m.type == REC_T_BIN2 || m.type == REC_T_BIN4 || m.type == REC_T_BIN8) {
            int bits = m.size * 8;
            hi = bits == 64 ? INT64_MAX : (int64_t)((1ULL << (bits - 1)) - 1);
            lo = -hi - 1;
        } else {
            hi = pow10s[m.digits] - 1;
            lo = m.type == REC_T_ZONED ? 0 : -hi;
        }
        if (x < lo || x > hi) {
            why = val_text(v) + " does not fit the member";
            return false;
        }
        uint8_t *p = (uint8_t *)&out[0];
        if (m.type == REC_T_ZONED) {
            // Fills the digits from the right, so short numbers get leading '0' characters: 42 in
            // a "zoned 5" member becomes "00042".
            for (int k = m.size - 1; k >= 0; k--, x /= 10)
                p[k] = (uint8_t)('0' + x % 10);
        } else if (m.type == REC_T_PACKED) {
            uint64_t mag = x < 0 ? (uint64_t)0 - (uint64_t)x : (uint64_t)x;
            int nibbles = m.size * 2;
            // The sign byte is assigned first and the last digit is then added to its upper half
            // by OR; the other order would wipe out that digit.
            p[m.size - 1] = x < 0 ? 0x0D : 0x0C;
            // Half byte nibbles - 1 is the sign, so digits start one to its left. Odd positions
            // are the low half of a byte and even ones the high half. With an even number of
            // digits one extra half byte is left at the front and receives 0.
            for (int k = nibbles - 2; k >= 0; k--, mag /= 10) {
                int d = (int)(mag % 10);
                if (k % 2)
                    p[k / 2] |= (uint8_t)d;
                else
                    p[k / 2] |= (uint8_t)(d << 4);
            }
        } else {
            be_write(p, m.size, x);
        }
        return true;
    }
    }
}

bool is_text_storage(int type)
{
    // Types listed here are read into a Val as TEXT. init_group depends on this to choose between
    // an empty text and the number zero.
    return type == REC_T_TEXT || type == REC_T_NTEXT || type == REC_T_VTEXT || type == REC_T_CHAR ||
           type == REC_T_BYTES;
}

// A caller's value of CTYPE as a Val.
int caller_val(int ctype, const void *value, uint32_t length, Val &v)
{
    v = Val();
    const char *s = (const char *)value;
    switch (ctype) {
    case FLD_STRING:
        // A length of 0 means that the string ends with a NUL; any other length is an upper limit,
        // so a string that fills its area needs no NUL.
        v.text.assign(s, length ? strnlen(s, length) : strlen(s));
        return 0;
    case FLD_CARRAY:
        v.text.assign(s, length);
        return 0;
    case FLD_CHAR:
        v.text.assign(s, 1);
        return 0;
    default: {
        double d;
        int64_t i;
        bool is_int;
        uint32_t w = fixed_width(ctype);
        // A width of 0 stops the test before stored_number is called, and an unsupported type is
        // reported in both cases.
        if (!w || !stored_number(ctype, (const uint8_t *)value, w, d, i, is_int))
            return fail(Lib::q32, QBL_ETYPE, "conversion type %d is not supported", ctype);
        v.k = is_int ? Val::INT : Val::DBL;
        v.i = i;
        v.d = d;
        return 0;
    }
    }
}

/* Loading ----------------------------------------------------------------- */

struct Node {
    int level;
    int line;
    std::string name, alias, cond, dflt, redefines;
    RecordMember m;
    // Tells offset=0 apart from no offset at all, since m.offset is 0 in both cases.
    bool explicit_offset = false;
};

bool parse_type(const std::vector<Word> &w, size_t &i, Node &n, std::string &why)
{
    // On entry i is at the type word; on success it is past the type and its argument, where
    // parse_member goes on with the options. Type names must be written in lower case, as in the
    // table.
    const std::string &t = w[i++].text;
    int type = -1;
    for (int k = 0; k <= REC_T_MAX; k++)
        if (t == storage_names[k])
            type = k;
    if (type < 0) {
        why = "unknown storage type \"" + t + "\"";
        return false;
    }
    n.m.type = (int16_t)type;
    // A word with '=' is an option and not a size, so "name text alias=x" is reported as a missing
    // size and not as a bad one.
    auto arg = [&](std::string &a) {
        if (i >= w.size() || w[i].text.find('=') != std::string::npos) {
            why = t + " needs a size";
            return false;
        }
        a = w[i++].text;
        return true;
    };
    std::string a;
    int64_t v;
    switch (type) {
    case REC_T_GROUP: n.m.size = 0; return true;
    case REC_T_CHAR: n.m.size = 1; return true;
    case REC_T_BIN2: n.m.size = 2; return true;
    case REC_T_BIN4: n.m.size = 4; return true;
    case REC_T_BIN8: n.m.size = 8; return true;
    case REC_T_FLOAT: n.m.size = 4; return true;
    case REC_T_DOUBLE: n.m.size = 8; return true;
    case REC_T_TEXT:
    case REC_T_NTEXT:
    case REC_T_BYTES:
    case REC_T_VTEXT:
        if (!arg(a))
            return false;
        // A vtext is limited to 65535 because its length must fit the two bytes in front of it;
        // those bytes are added to the size below.
        if (!parse_int(a, 1, type == REC_T_VTEXT ? 65535 : MAX_RECORD_SIZE, v)) {
            why = "bad size \"" + a + "\"";
            return false;
        }
        n.m.size = (int32_t)v + (type == REC_T_VTEXT ? 2 : 0);
        return true;
    default: { // packed, zoned
        if (!arg(a))
            return false;
        std::vector<std::string> parts = split_list(a, ",");
        int64_t digits, scale = 0;
        // The second number is limited by the first, so "packed 2,3" is refused. A missing second
        // number leaves the scale at 0.
        if (parts.empty() || parts.size() > 2 || !parse_int(parts[0], 1, 18, digits) ||
            (parts.size() == 2 && !parse_int(parts[1], 0, digits, scale))) {
            why = "\"" + a + "\" is not DIGITS[,DECIMALS] with 1 to 18 digits";
            return false;
        }
        n.m.digits = (int16_t)digits;
        n.m.scale = (int16_t)scale;
        // Packed needs a half byte per digit plus one for the sign, rounded up to whole bytes: 9
        // digits take 9 / 2 + 1 = 5 bytes, and 18 digits take 10. Zoned takes one byte per digit.
        n.m.size = type == REC_T_PACKED ? (int32_t)(digits / 2 + 1) : (int32_t)digits;
        return true;
    }
    }
}

bool parse_member(const std::vector<Word> &w, Node &n, std::string &why)
{
    memset(&n.m, 0, sizeof n.m);
    n.m.occurs = 1;
    // Marks the conversion type as not given; it is replaced by the default of the storage type
    // after the options are read.
    n.m.ctype = -1;
    int64_t v;
    if (w.size() < 3 || !parse_int(w[0].text, 1, 99, v)) {
        why = "a member line starts with a level (1-99), a name and a type";
        return false;
    }
    n.level = (int)v;
    n.name = w[1].text;
    if (n.name.empty() || n.name.size() > 255 || n.name.find('=') != std::string::npos) {
        why = "bad member name";
        return false;
    }
    // Words 0 and 1 are the level and the name, so the type starts at word 2.
    size_t i = 2;
    if (!parse_type(w, i, n, why))
        return false;
    for (; i < w.size(); i++) {
        size_t eq = w[i].text.find('=');
        if (eq == std::string::npos) {
            why = "\"" + w[i].text + "\" is not key=value";
            return false;
        }
        std::string key = w[i].text.substr(0, eq), val = w[i].text.substr(eq + 1);
        // Each branch tests the key together with its value, so a known key with a bad value, such
        // as occurs=0, falls through to the last branch and is reported as a bad option. An option
        // given twice takes the later value.
        if (key == "occurs" && parse_int(val, 1, 65535, v)) {
            n.m.occurs = (int32_t)v;
        } else if (key == "alias" && !val.empty()) {
            n.alias = val;
        } else if (key == "redefines" && !val.empty()) {
            n.redefines = val;
        } else if (key == "when") {
            n.cond = val;
        } else if (key == "value") {
            n.dflt = val;
        } else if (key == "ctype" && qbl_type_code(val.c_str()) >= 0) {
            n.m.ctype = (int16_t)qbl_type_code(val.c_str());
        } else if (key == "offset" && parse_int(val, 0, MAX_RECORD_SIZE, v)) {
            n.m.offset = (int32_t)v;
            n.explicit_offset = true;
        } else if (key == "scale" && parse_int(val, 0, 18, v) && n.m.type >= REC_T_BIN2 && n.m.type <= REC_T_BIN8) {
            n.m.scale = (int16_t)v;
        } else {
            why = "bad option \"" + w[i].text + "\"";
            return false;
        }
    }
    if (n.m.type == REC_T_GROUP && (!n.dflt.empty() || n.m.ctype >= 0)) {
        why = "a group has no value or conversion type";
        return false;
    }
    // For a group the default is -1 as well, so a group keeps a negative conversion type.
    if (n.m.ctype < 0)
        n.m.ctype = (int16_t)qbl32_rec_ctype(n.m.type);
    return true;
}

// Computes the size of group G and the offsets of its members.
bool lay_out(std::vector<RecordMember> &ms, int g, std::vector<char> &explicit_off, std::string &why)
{
    // Offsets are relative to one occurrence of g. cursor is where the next member goes and end is
    // the furthest byte used. In the example in the file header person starts at 125 with 7 bytes
    // and company also at 125 with 12, so amount starts at 137 and the record has 141 bytes.
    int64_t cursor = 0, end = 0;
    for (int c = ms[g].child; c >= 0; c = ms[c].next) {
        RecordMember &m = ms[c];
        if (m.type == REC_T_GROUP) {
            // An inner group must be laid out before its own room can be reckoned, because its
            // size is not known until then.
            if (!lay_out(ms, c, explicit_off, why))
                return false;
            // Every other storage type takes at least one byte, so size 0 means that the group has
            // no children.
            if (m.size == 0) {
                why = "group without members";
                return false;
            }
        }
        if (m.flags & REC_F_ALTERNATIVE) {
            // Walks back over earlier alternatives to the member they all replace and takes its
            // offset, so each layout of the set starts at the same byte. An offset option on an
            // alternative has no effect.
            int base = c;
            while (ms[base].flags & REC_F_ALTERNATIVE)
                base = ms[base].forward;  // temporarily holds the base index
            m.offset = ms[base].offset;
        } else if (!explicit_off[c]) {
            m.offset = (int32_t)cursor;
        }
        // Reckoned in 64 bits, since a size near 16 MiB times 65535 occurrences is far beyond an
        // int32_t.
        int64_t stop = m.offset + (int64_t)m.size * m.occurs;
        if (stop > MAX_RECORD_SIZE) {
            why = "record larger than 16 MiB";
            return false;
        }
        // The cursor does not move back: a short alternative after a long one, or an explicit
        // offset into earlier bytes, leaves it after the furthest end so far.
        cursor = std::max(cursor, stop);
        if (!(m.flags & REC_F_ALTERNATIVE) && !explicit_off[c])
            cursor = stop;
        end = std::max(end, stop);
    }
    ms[g].size = (int32_t)end;
    return true;
}

bool finish_record(Record &r, std::vector<Node> &nodes, std::string &why, const std::string &path)
{
    // Works in three passes that must keep this order: link the nodes into a tree, lay it out,
    // then set the final forward links. The first pass uses forward of an alternative as a link
    // back to its predecessor, which lay_out follows, and the third overwrites it.
    std::vector<RecordMember> &ms = r.members;
    std::vector<char> explicit_off;
    std::vector<int> last_child(nodes.size(), -1);
    for (size_t k = 0; k < nodes.size(); k++) {
        Node &n = nodes[k];
        RecordMember m = n.m;
        m.child = m.next = m.forward = -1;
        // The four texts of a member follow each other, each with its NUL. The alias has no offset
        // of its own: it is found right after the name, as qbl32_rec_member_alias does, so it must
        // be written even when empty.
        m.name = (int32_t)r.strings.size();
        r.strings += n.name;
        r.strings += '\0';
        r.strings += n.alias;
        r.strings += '\0';
        m.cond = (int32_t)r.strings.size();
        r.strings += n.cond;
        r.strings += '\0';
        m.dflt = (int32_t)r.strings.size();
        r.strings += n.dflt;
        r.strings += '\0';
        if (k > 0) {
            // Starts at the previous line and climbs until the level is lower. After "05 city" a
            // line with level 01 climbs from city to address and, as that has level 01 too, on to
            // the record. The record has level 0 and stops the search.
            int p = (int)k - 1;
            while (p > 0 && nodes[p].level >= n.level)
                p = ms[p].parent;
            // The line above with a lower level may be a plain member, for example a 05 line
            // directly after "01 name text 20"; that is an error, since only groups have children.
            if (ms[p].type != REC_T_GROUP) {
                why = path + ":" + std::to_string(n.line) + ": " + nodes[p].name + " is no group";
                return false;
            }
            m.parent = p;
            if (last_child[p] < 0)
                ms[p].child = (int)k;
            else
                ms[last_child[p]].next = (int)k;
            if (!n.redefines.empty()) {
                int prev = last_child[p];
                int base = prev;
                // Finds the base of the set when the previous sibling is an alternative itself. A
                // third layout must therefore name the first member again, and not the second
                // layout.
                while (base >= 0 && (ms[base].flags & REC_F_ALTERNATIVE))
                    base = ms[base].forward;
                if (prev < 0 || base < 0 || !iequal(nodes[base].name.c_str(), n.redefines.c_str())) {
                    why = path + ":" + std::to_string(n.line) + ": redefines=" + n.redefines +
                          " must name the member just before it";
                    return false;
                }
                // The base is already in ms, so its flag is set there, while the new member is
                // still the local copy that is pushed below.
                ms[base].flags |= REC_F_REDEFINES;
                m.flags |= REC_F_ALTERNATIVE;
                m.forward = prev;  // the chain back to the base, replaced below
            }
            last_child[p] = (int)k;
        } else {
            m.parent = -1;
        }
        ms.push_back(m);
        explicit_off.push_back(n.explicit_offset);
    }
    if (!lay_out(ms, 0, explicit_off, why)) {
        why = path + ": record " + std::string(r.def.name) + ": " + why;
        return false;
    }
    // From here forward is the index of the first member after everything inside member k, or -1
    // when there is none. In the header's example address is member 3 with street 4 and city 5 in
    // it, so its forward is 6, the member kind; for street it is 5.
    for (size_t k = 0; k < ms.size(); k++) {
        size_t e = k + 1;
        while (e < ms.size()) {
            int a = ms[e].parent;
            // Parents have lower indexes than their children, so climbing from e ends at k if e
            // lies inside k, and otherwise at a smaller index or -1.
            while (a > (int)k)
                a = ms[a].parent;
            if (a != (int)k)
                break;
            e++;
        }
        ms[k].forward = e < ms.size() ? (int)e : -1;
    }
    r.def.size = ms[0].size;
    r.def.nmembers = (int32_t)ms.size();
    return true;
}

bool parse_records(const std::string &path, const std::string &text, RecordSet &set, std::string &why)
{
    std::vector<std::string> lines = split_lines(text);
    // Doubles as the parser's state: null means outside a record, where a RECORD line must come
    // next. Moving it into the set at END makes it null again.
    std::unique_ptr<Record> cur;
    std::vector<Node> nodes;
    for (size_t ln = 0; ln < lines.size(); ln++) {
        std::string where = path + ":" + std::to_string(ln + 1) + ": ";
        std::vector<Word> w;
        if (!split_words(lines[ln], w, why)) {
            why = where + why;
            return false;
        }
        if (w.empty())
            continue;
        if (!cur) {
            if (w[0].text != "RECORD" || w.size() != 2 || w[1].text.empty() || w[1].text.size() > QBL_VIEWNAME_MAX) {
                why = where + "expected \"RECORD name\" (a name of 1 to 16 characters)";
                return false;
            }
            // The set is shared by all files of the load, so a name used in two files is refused
            // as well, and so are names that differ in case alone.
            if (set.index.count(lower(w[1].text))) {
                why = where + "record \"" + w[1].text + "\" is defined twice";
                return false;
            }
            cur = std::make_unique<Record>();
            memset(&cur->def, 0, sizeof cur->def);
            // The length test above bounds this copy; loosening it would let a longer name run
            // past the array.
            strcpy(cur->def.name, w[1].text.c_str());
            nodes.clear();
            // The record becomes a group at index 0, so lay_out, the level search and the member
            // look-up treat the top level like any other group.
            Node root;
            memset(&root.m, 0, sizeof root.m);
            root.level = 0;
            root.line = (int)ln + 1;
            root.name = w[1].text;
            root.m.type = REC_T_GROUP;
            root.m.occurs = 1;
            root.m.ctype = -1;
            nodes.push_back(root);
            continue;
        }
        if (w[0].text == "END" && w.size() == 1) {
            // The record itself is the first node, so fewer than two means that no member line was
            // seen.
            if (nodes.size() < 2) {
                why = where + "record without members";
                return false;
            }
            if (!finish_record(*cur, nodes, why, path))
                return false;
            // The index must be taken before the push, while the size of recs is still the
            // position that the new record will get.
            set.index.emplace(lower(cur->def.name), (int)set.recs.size());
            set.recs.push_back(std::move(cur));
            continue;
        }
        Node n;
        n.line = (int)ln + 1;
        if (!parse_member(w, n, why)) {
            why = where + why;
            return false;
        }
        nodes.push_back(n);
    }
    if (cur) {
        why = path + ": record \"" + std::string(cur->def.name) + "\" has no END";
        return false;
    }
    return true;
}

// Declared here because verify needs it before the condition code. The caller owns the result and
// frees it with qbl32_rec_cond_free; nullptr means that the reason was recorded with fail.
qbl_rec_cond *compile(const Record &r, int rec, int at, const std::string &text);

// Checks the defaults and conditions of a loaded record.
bool verify(const RecordSet &set, int rec, std::string &why)
{
    // Runs while records() holds its mutex, which is not recursive. It and what it calls must
    // therefore work on the set they are given and not look the record up through record_of, which
    // would lock again.
    const Record &r = *set.recs[rec];
    for (int k = 1; k < r.def.nmembers; k++) {
        const RecordMember &m = r.members[k];
        const char *name = r.strings.c_str() + m.name;
        const char *dflt = r.strings.c_str() + m.dflt;
        if (*dflt) {
            Val v;
            v.text = dflt;
            std::string out;
            // Writes the default into a scratch string just to see whether it fits, so "value=abc"
            // on a bin4 member fails the load and not a later qbl32_rec_init.
            if (!write_storage(m, v, out, why)) {
                why = "record " + std::string(r.def.name) + " member " + name + ": default: " + why;
                return false;
            }
        }
        const char *cond = r.strings.c_str() + m.cond;
        if (*cond) {
            // The condition is compiled for its errors and dropped. It can name any member of the
            // record, also later ones, because the whole record has been parsed.
            qbl_rec_cond *c = compile(r, rec, k, cond);
            if (!c) {
                why = "record " + std::string(r.def.name) + " member " + name + ": " + qbl32_error_detail();
                return false;
            }
            qbl32_rec_cond_free(c);
        }
    }
    return true;
}

bool load_records(RecordSet &set, std::string &why)
{
    Sources s = sources("RECORDFILES", "RECORDDIR", nullptr, nullptr);
    for (const std::string &name : s.files) {
        std::string path = find_file(name, s.dirs, ".R");
        if (path.empty()) {
            why = "record file \"" + name + "\" (RECORDFILES) not found in the directories of RECORDDIR";
            return false;
        }
        std::string text;
        if (!read_file(path, text, why) || !parse_records(path, text, set, why))
            return false;
    }
    // The addresses are taken once parsing is finished and the containers no longer grow. Moving
    // the unique_ptrs inside recs does not move the records themselves.
    for (auto &r : set.recs) {
        r->def.members = r->members.data();
        r->def.strings = r->strings.data();
    }
    for (size_t k = 0; k < set.recs.size(); k++)
        if (!verify(set, (int)k, why))
            return false;
    return true;
}

/* Conditions --------------------------------------------------------------- */

struct Cmp {
    int member;
    bool relative;    // offset relative to the group occurrence given to eval
    uint32_t offset;  // of the member's occurrence 0
    bool equal;
    std::string value;
};

} // namespace
} // namespace qbl

// Outside the namespaces because the C functions pass pointers to it. It holds indexes and not
// pointers, and evaluation looks the record up again by rec.
struct qbl_rec_cond {
    int rec;
    std::vector<std::vector<qbl::Cmp>> any;  // or of ands
};

namespace qbl {
namespace {

// Keeps a reference, so the text must live as long as the lexer. A token ends at white space, '=',
// '!' or a quote, so "kind='P'" and "kind = 'P'" give the same three tokens.
struct Lexer {
    const std::string &s;
    size_t i = 0;
    bool next(std::string &tok, bool &quoted, std::string &why)
    {
        quoted = false;
        tok.clear();
        while (i < s.size() && isspace((unsigned char)s[i]))
            i++;
        // The end of the text is reported as success with an empty, unquoted token. The quoted
        // flag is what tells it apart from an empty value written as ''.
        if (i >= s.size())
            return true;
        char c = s[i];
        if (c == '=') {
            tok = "=";
            i++;
        } else if (c == '!' && i + 1 < s.size() && s[i + 1] == '=') {
            tok = "!=";
            i += 2;
        } else if (c == '\'' || c == '"') {
            quoted = true;
            // Ends at the next quote of the same kind, with no escapes; a value that holds one
            // kind of quote must be written in the other.
            size_t e = s.find(c, i + 1);
            if (e == std::string::npos) {
                why = "quote does not close";
                return false;
            }
            tok = s.substr(i + 1, e - i - 1);
            i = e + 1;
        } else {
            while (i < s.size() && !isspace((unsigned char)s[i]) && s[i] != '=' && s[i] != '!' && s[i] != '\'' &&
                   s[i] != '"')
                tok += s[i++];
            // Happens for a '!' that has no '=' after it, since no branch above takes it and the
            // loop stops at once.
            if (tok.empty()) {
                why = std::string("unexpected '") + c + "'";
                return false;
            }
        }
        return true;
    }
};

// Where the member NAME is read for a condition of member AT.
bool resolve(const Record &r, int at, const std::string &name, Cmp &cmp)
{
    // Siblings of the member are tried first, so a name that occurs in several groups means the
    // one beside the member. Their offset is relative, which lets one condition serve every
    // occurrence of the group. Member 0 has no parent and searches the top level.
    int group = at > 0 ? r.members[at].parent : 0;
    for (int c = r.members[group].child; c >= 0; c = r.members[c].next) {
        if (r.members[c].type != REC_T_GROUP && iequal(r.strings.c_str() + r.members[c].name, name.c_str())) {
            cmp.member = c;
            cmp.relative = true;
            cmp.offset = r.members[c].offset;
            return true;
        }
    }
    // Otherwise the first member of that name anywhere in the record is used. Adding the offsets
    // of its parents gives an absolute position, for occurrence 0 of each group on the way: city
    // in the header's example lies at 24 + 30 = 54.
    for (int k = 1; k < r.def.nmembers; k++) {
        if (r.members[k].type == REC_T_GROUP || !iequal(r.strings.c_str() + r.members[k].name, name.c_str()))
            continue;
        uint32_t off = 0;
        for (int a = k; a > 0; a = r.members[a].parent)
            off += r.members[a].offset;
        cmp.member = k;
        cmp.relative = false;
        cmp.offset = off;
        return true;
    }
    return false;
}

qbl_rec_cond *compile(const Record &r, int rec, int at, const std::string &text)
{
    auto cond = std::make_unique<qbl_rec_cond>();
    cond->rec = rec;
    // The first list of ands exists from the start, because each comparison is appended to the
    // last list. "a = 1 and b = 2 or c = 3" thus becomes one list with a and b and another with c,
    // so "and" binds tighter than "or".
    cond->any.emplace_back();
    Lexer lx{text};
    std::string tok, why;
    bool quoted;
    for (;;) {
        Cmp cmp;
        std::string name, op;
        // At the end of the text the lexer leaves why empty, and the message then falls back to
        // the general reason. A dangling "and" or "or" ends up here too.
        if (!lx.next(name, quoted, why) || name.empty() || quoted) {
            fail(Lib::q32, QBL_ECOND, "condition \"%.200s\": %s", text.c_str(), why.empty() ? "a member name expected" : why.c_str());
            return nullptr;
        }
        if (!lx.next(op, quoted, why) || (op != "=" && op != "!=") || quoted) {
            fail(Lib::q32, QBL_ECOND, "condition \"%.200s\": = or != expected after %s", text.c_str(), name.c_str());
            return nullptr;
        }
        // An empty value is accepted if it is quoted, so "kind = ''" can test for blank text,
        // while a bare operator in this place is an error.
        if (!lx.next(cmp.value, quoted, why) ||
            (!quoted && (cmp.value.empty() || cmp.value == "=" || cmp.value == "!="))) {
            fail(Lib::q32, QBL_ECOND, "condition \"%.200s\": a value expected after %s", text.c_str(), op.c_str());
            return nullptr;
        }
        if (!resolve(r, at, name, cmp)) {
            fail(Lib::q32, QBL_EMEMBER, "condition \"%.200s\": record %s has no member %s", text.c_str(), r.def.name,
                 name.c_str());
            return nullptr;
        }
        cmp.equal = op == "=";
        cond->any.back().push_back(cmp);
        if (!lx.next(tok, quoted, why)) {
            fail(Lib::q32, QBL_ECOND, "condition \"%.200s\": %s", text.c_str(), why.c_str());
            return nullptr;
        }
        // The one way out with success: the text may end after a complete comparison and nowhere
        // else.
        if (tok.empty() && !quoted)
            break;
        if (!quoted && iequal(tok.c_str(), "or"))
            cond->any.emplace_back();
        else if (quoted || !iequal(tok.c_str(), "and")) {
            fail(Lib::q32, QBL_ECOND, "condition \"%.200s\": \"and\" or \"or\" expected, not %s", text.c_str(),
                 tok.c_str());
            return nullptr;
        }
    }
    return cond.release();
}

bool values_equal(const Val &stored, const std::string &lit)
{
    Val num, want;
    Val litv;
    litv.text = lit;
    // Numbers are compared by value when both sides are numeric. A text member is compared as text
    // even if it holds digits, so "007" does not equal 7 there.
    if (stored.k != Val::TEXT && val_number(litv, want) && val_number(stored, num)) {
        double a, b;
        int64_t x, y;
        // Brings both to the larger scale so that no digits are lost: a stored 12.50 is 1250 at
        // scale 2, the literal "12.5" goes from 125 at scale 1 to 1250, and the two match. If
        // either side is a double or the rescaling overflows, doubles are compared below.
        int sc = std::max(num.k == Val::INT ? num.scale : 0, want.k == Val::INT ? want.scale : 0);
        if (num.k == Val::INT && want.k == Val::INT && rescale(num.i, num.scale, sc, x) && rescale(want.i, want.scale, sc, y))
            return x == y;
        val_double(num, a);
        val_double(want, b);
        return a == b;
    }
    std::string a = val_text(stored), b = lit;
    // Trailing blanks are ignored on both sides, so the padding of a char or bytes member does not
    // affect the result.
    while (!a.empty() && a.back() == ' ')
        a.pop_back();
    while (!b.empty() && b.back() == ' ')
        b.pop_back();
    return a == b;
}

/* Public helpers --------------------------------------------------------- */

const RecordSet *records()
{
    // The usual path takes no lock. The acquire load pairs with the release store below, so a
    // thread that sees the pointer also sees the finished set.
    RecState &st = rstate;
    if (const RecordSet *s = st.current.load(std::memory_order_acquire))
        return s;
    std::lock_guard<std::mutex> lock(st.mu);
    // Looks again under the lock, since another thread may have loaded the set while this one
    // waited. The mutex orders the two, so a relaxed load is enough.
    if (const RecordSet *s = st.current.load(std::memory_order_relaxed))
        return s;
    if (!st.failed) {
        try {
            auto set = std::make_unique<RecordSet>();
            std::string why;
            if (load_records(*set, why)) {
                // Stored in all before it is published, so that the set has its owner first; if
                // the push throws, current is still null.
                st.all.push_back(std::move(set));
                st.current.store(st.all.back().get(), std::memory_order_release);
                return st.all.back().get();
            }
            st.err = QBL_EVIEWFILE;
            st.detail = why;
        } catch (const std::bad_alloc &) {
            st.err = QBL_ESYSTEM;
            st.detail = "out of memory while loading the record files";
        }
        // Makes the failure stick until qbl32_rec_reload, and the message is logged once. Each
        // later call still records the error for its own caller below.
        st.failed = true;
        userlog("QBL32: %s", st.detail.c_str());
    }
    fail_str(Lib::q32, st.err, st.detail);
    return nullptr;
}

const Record *record_of(int rec)
{
    const RecordSet *set = records();
    if (!set)
        return nullptr;
    if (rec < 0 || rec >= (int)set->recs.size()) {
        fail(Lib::q32, QBL_ENOVIEW, "no record with index %d", rec);
        return nullptr;
    }
    return set->recs[rec].get();
}

// Checks the arguments of a value access; the member or nullptr.
const RecordMember *checked_member(const Record *r, int member, uint32_t offset, const void *buffer)
{
    // A null record is accepted so that callers can pass on the result of record_of unchecked; the
    // error it recorded stays in place.
    if (!r)
        return nullptr;
    if (!buffer) {
        fail(Lib::q32, QBL_EINVAL, "no record buffer");
        return nullptr;
    }
    // Member 0 is the record itself, which has no value.
    if (member < 1 || member >= r->def.nmembers) {
        fail(Lib::q32, QBL_EMEMBER, "record %s has no member %d", r->def.name, member);
        return nullptr;
    }
    const RecordMember &m = r->members[member];
    if (m.type == REC_T_GROUP) {
        fail(Lib::q32, QBL_ETYPE, "member %s of record %s is a group", r->strings.c_str() + m.name, r->def.name);
        return nullptr;
    }
    // Added in 64 bits because an offset close to the top of uint32_t would wrap around and pass.
    // The caller reckons the offset, occurrences included: in the header's example the second city
    // is at 24 + 50 + 30 = 104. The test is against the record's bounds and not against the
    // member's own position.
    if ((uint64_t)offset + (uint64_t)m.size > (uint64_t)r->def.size) {
        fail(Lib::q32, QBL_ERANGE, "member %s at offset %u lies outside record %s (%d bytes)",
             r->strings.c_str() + m.name, offset, r->def.name, r->def.size);
        return nullptr;
    }
    int64_t ext = extent_of(buffer);
    // A negative extent skips this test, and the record must then be known to fit by the caller.
    if (ext >= 0 && ext < r->def.size) {
        fail(Lib::q32, QBL_EINVAL, "a buffer of %lld bytes cannot hold record %s", (long long)ext, r->def.name);
        return nullptr;
    }
    return &m;
}

int32_t rec_get(int rec, int member, uint32_t offset, const void *buffer, void *area, int ctype, uint32_t area_size)
{
    const Record *r = record_of(rec);
    const RecordMember *m = checked_member(r, member, offset, buffer);
    if (!m)
        return -1;
    if (!area)
        return fail(Lib::q32, QBL_EINVAL, "no area");
    const char *name = r->strings.c_str() + m->name;
    Val v;
    std::string why;
    // Conversion has two steps: storage to Val here, then Val to the caller's type below. Nothing
    // is written to area until the size of the result has been checked against area_size.
    if (!read_storage(*m, (const uint8_t *)buffer + offset, v, why))
        return fail(Lib::q32, QBL_EVALUE, "member %s: %s", name, why.c_str());
    std::string out;
    int32_t result;
    switch (ctype) {
    case FLD_STRING: {
        std::string t = m->type == REC_T_BYTES ? v.text : val_text(v);
        if (t.size() + 1 > area_size)
            return fail(Lib::q32, QBL_ENOSPACE, "member %s needs %zu bytes", name, t.size() + 1);
        memcpy(area, t.data(), t.size());
        ((char *)area)[t.size()] = 0;
        // The returned length includes the final NUL, except for vtext members: "abc" gives 4 for
        // a text member and 3 for a vtext, though the NUL is written in both cases and needs room.
        return (int32_t)t.size() + (m->type == REC_T_VTEXT ? 0 : 1);
    }
    case FLD_CARRAY:
        out = m->type == REC_T_BYTES || is_text_storage(m->type) ? v.text : val_text(v);
        break;
    case FLD_CHAR: {
        std::string t = val_text(v);
        // Takes the first character of the value's text form, so the number -12 gives '-'. An
        // empty text gives a blank.
        out.assign(1, t.empty() ? ' ' : t[0]);
        break;
    }
    default: {
        uint32_t w = fixed_width(ctype);
        Val num;
        if (!w || ctype == FLD_BOOL || ctype == FLD_WCHAR)
            return fail(Lib::q32, QBL_ETYPE, "conversion type %d is not supported", ctype);
        if (!val_number(v, num))
            return fail(Lib::q32, QBL_EVALUE, "member %s: \"%s\" is no number", name, val_text(v).c_str());
        int64_t i = 0;
        double d = 0;
        // An integer result keeps the exact path; a floating type, or a text that was read as a
        // double, goes through d.
        bool is_int = num.k == Val::INT && (ctype != FLD_FLOAT && ctype != FLD_DOUBLE && ctype != FLD_LDOUBLE);
        // Integer types take a value whose decimals are zero: a packed 12.00 is 1200 at scale 2
        // and gives 12, while 12.50 is refused and not rounded.
        if (is_int && !rescale(num.i, num.scale, 0, i))
            return fail(Lib::q32, QBL_EVALUE, "member %s: %s has decimals", name, val_text(v).c_str());
        if (!is_int) {
            val_double(num, d);
            if (ctype != FLD_FLOAT && ctype != FLD_DOUBLE && ctype != FLD_LDOUBLE && d != std::trunc(d))
                return fail(Lib::q32, QBL_EVALUE, "member %s: %s has decimals", name, val_text(v).c_str());
        }
        if (!number_stored(ctype, d, i, is_int, out, why))
            return fail(Lib::q32, QBL_EVALUE, "member %s: %s", name, why.c_str());
        break;
    }
    }
    if (out.size() > area_size)
        return fail(Lib::q32, QBL_ENOSPACE, "member %s needs %zu bytes", name, out.size());
    memcpy(area, out.data(), out.size());
    result = (int32_t)out.size();
    return result;
}

int rec_set(int rec, int member, uint32_t offset, void *buffer, const void *value, int ctype, uint32_t length)
{
    const Record *r = record_of(rec);
    const RecordMember *m = checked_member(r, member, offset, buffer);
    if (!m)
        return -1;
    if (!value)
        return fail(Lib::q32, QBL_EINVAL, "no value");
    const char *name = r->strings.c_str() + m->name;
    Val v;
    if (caller_val(ctype, value, length, v) < 0)
        return -1;
    std::string out, why;
    // The complete image is built before anything is copied, so a value that does not fit leaves
    // the record as it was. The copy covers the whole member, padding included.
    if (!write_storage(*m, v, out, why))
        return fail(Lib::q32, QBL_EVALUE, "member %s: %s", name, why.c_str());
    memcpy((uint8_t *)buffer + offset, out.data(), out.size());
    return 0;
}

void init_group(const Record &r, int g, uint8_t *base, int flags)
{
    // base is the start of one occurrence of g. Each occurrence of an inner group is initialized
    // by a recursive call, so a default is written once for each repetition.
    for (int c = r.members[g].child; c >= 0; c = r.members[c].next) {
        const RecordMember &m = r.members[c];
        // An alternative shares its bytes with the base member, and initializing it would
        // overwrite what was just written there. Its own defaults are checked at load but not
        // applied here.
        if (m.flags & REC_F_ALTERNATIVE)
            continue;
        for (int32_t k = 0; k < m.occurs; k++) {
            uint8_t *p = base + m.offset + (size_t)k * m.size;
            if (m.type == REC_T_GROUP) {
                init_group(r, c, p, flags);
                continue;
            }
            Val v;
            const char *dflt = r.strings.c_str() + m.dflt;
            // Members without a default get an empty text or the number zero in their own storage
            // form, for example blanks for text and zeros with a C sign for packed. Zero bytes
            // would not do for packed or zoned, because read_storage refuses them.
            if ((flags & QBL_REC_DEFAULTS) && *dflt)
                v.text = dflt;
            else if (!is_text_storage(m.type))
                v.k = Val::INT;
            std::string out, why;
            if (write_storage(m, v, out, why))
                memcpy(p, out.data(), out.size());
        }
    }
}

} // namespace
} // namespace qbl

using qbl::Lib;

extern "C" {

qbl32_rec_ctx_t *qbl32_rec_ctx(void) { return &qbl32_view_ctx()->rec; }

int qbl32_rec_load(void) { return qbl::records() ? 0 : -1; }

void qbl32_rec_reload(void)
{
    // Drops the published set and a remembered failure, so the next call that needs records reads
    // the files again. Taking the lock makes it wait for a load in progress. Record indexes may
    // mean something else afterwards, so callers must look them up again.
    std::lock_guard<std::mutex> lock(qbl::rstate.mu);
    qbl::rstate.current.store(nullptr, std::memory_order_release);
    qbl::rstate.failed = false;
}

int qbl32_rec_find(const char *name)
{
    if (!name)
        return qbl::fail(Lib::q32, QBL_EINVAL, "no record name");
    const qbl::RecordSet *set = qbl::records();
    if (!set)
        return -1;
    auto it = set->index.find(qbl::lower(name));
    if (it == set->index.end())
        return qbl::fail(Lib::q32, QBL_ENOVIEW, "unknown record \"%.64s\"", name);
    return it->second;
}

int32_t qbl32_rec_size(const char *name)
{
    int rec = qbl32_rec_find(name);
    return rec < 0 ? -1 : qbl::record_of(rec)->def.size;
}

const qbl_rec_def *qbl32_rec_def(int rec)
{
    const qbl::Record *r = qbl::record_of(rec);
    return r ? &r->def : nullptr;
}

const char *qbl32_rec_member_name(int rec, int member)
{
    const qbl::Record *r = qbl::record_of(rec);
    if (!r)
        return nullptr;
    // Unlike value access, index 0 is allowed here and gives the name of the record.
    if (member < 0 || member >= r->def.nmembers) {
        qbl::fail(Lib::q32, QBL_EMEMBER, "record %s has no member %d", r->def.name, member);
        return nullptr;
    }
    return r->strings.c_str() + r->members[member].name;
}

const char *qbl32_rec_member_alias(int rec, int member)
{
    const char *name = qbl32_rec_member_name(rec, member);
    // Relies on finish_record writing the alias directly after the name's NUL. A member without an
    // alias gives an empty string, and nullptr is kept for errors.
    return name ? name + strlen(name) + 1 : nullptr;
}

int qbl32_rec_member_find(int rec, int group, const char *name, int alias)
{
    const qbl::Record *r = qbl::record_of(rec);
    if (!r)
        return -1;
    if (!name)
        return qbl::fail(Lib::q32, QBL_EINVAL, "no member name");
    if (group < 0 || group >= r->def.nmembers || r->members[group].type != REC_T_GROUP)
        return qbl::fail(Lib::q32, QBL_EMEMBER, "record %s has no group %d", r->def.name, group);
    // Looks at the direct children of the group and not deeper; group 0 is the top level of the
    // record. The error for an unknown name is recorded even if the caller is only probing.
    for (int c = r->members[group].child; c >= 0; c = r->members[c].next) {
        const char *n = r->strings.c_str() + r->members[c].name;
        if (strcasecmp(alias ? n + strlen(n) + 1 : n, name) == 0)
            return c;
    }
    return qbl::fail(Lib::q32, QBL_EMEMBER, "group %s of record %s has no member \"%.64s\"",
                     r->strings.c_str() + r->members[group].name, r->def.name, name);
}

int qbl32_rec_init(void *buffer, int rec, int flags)
{
    const qbl::Record *r = qbl::record_of(rec);
    if (!r)
        return -1;
    if (!buffer)
        return qbl::fail(Lib::q32, QBL_EINVAL, "no record buffer");
    int64_t ext = qbl::extent_of(buffer);
    if (ext >= 0 && ext < r->def.size)
        return qbl::fail(Lib::q32, QBL_EINVAL, "a buffer of %lld bytes cannot hold record %s", (long long)ext,
                         r->def.name);
    // Clears the bytes that init_group does not reach: gaps left by explicit offsets and the tail
    // of an alternative longer than its base.
    memset(buffer, 0, r->def.size);
    try {
        qbl::init_group(*r, 0, (uint8_t *)buffer, flags);
    } catch (const std::bad_alloc &) {
        return qbl::fail(Lib::q32, QBL_ESYSTEM, "out of memory");
    }
    return 0;
}

int32_t qbl32_rec_get(int rec, int member, uint32_t offset, const void *buffer, void *area, int ctype,
                      uint32_t area_size)
{
    // Exceptions must not leave a C function, so running out of memory in the strings used for
    // conversion becomes an ordinary error.
    try {
        return qbl::rec_get(rec, member, offset, buffer, area, ctype, area_size);
    } catch (const std::bad_alloc &) {
        return qbl::fail(Lib::q32, QBL_ESYSTEM, "out of memory");
    }
}

int qbl32_rec_set(int rec, int member, uint32_t offset, void *buffer, const void *value, int ctype, uint32_t length)
{
    try {
        return qbl::rec_set(rec, member, offset, buffer, value, ctype, length);
    } catch (const std::bad_alloc &) {
        return qbl::fail(Lib::q32, QBL_ESYSTEM, "out of memory");
    }
}

qbl_rec_cond *qbl32_rec_cond_compile(int rec, int member, const char *text)
{
    const qbl::Record *r = qbl::record_of(rec);
    if (!r)
        return nullptr;
    // The member is the one the condition belongs to, and its siblings are searched first for
    // names. Index 0 is accepted and makes names resolve from the top level.
    if (!text || member < 0 || member >= r->def.nmembers) {
        qbl::fail(Lib::q32, QBL_EINVAL, "no condition or no such member");
        return nullptr;
    }
    try {
        return qbl::compile(*r, rec, member, text);
    } catch (const std::bad_alloc &) {
        qbl::fail(Lib::q32, QBL_ESYSTEM, "out of memory");
        return nullptr;
    }
}

int qbl32_rec_cond_eval(const qbl_rec_cond *cond, const void *buffer, uint32_t base)
{
    if (!cond || !buffer)
        return qbl::fail(Lib::q32, QBL_EINVAL, "no condition or no buffer");
    const qbl::Record *r = qbl::record_of(cond->rec);
    if (!r)
        return -1;
    try {
        // Returns 1 as soon as one list of comparisons holds completely, 0 if none does and -1 on
        // an error. A comparison that fails ends its list, so members after it are not read.
        for (const auto &all : cond->any) {
            bool ok = true;
            for (const qbl::Cmp &c : all) {
                // base is where the occurrence of the parent group starts in the record, and it is
                // added for siblings alone. For a condition on a top-level member it is 0.
                uint32_t off = c.relative ? base + c.offset : c.offset;
                if (!qbl::checked_member(r, c.member, off, buffer))
                    return -1;
                qbl::Val v;
                std::string why;
                if (!qbl::read_storage(r->members[c.member], (const uint8_t *)buffer + off, v, why))
                    return qbl::fail(Lib::q32, QBL_EVALUE, "condition member %s: %s",
                                     r->strings.c_str() + r->members[c.member].name, why.c_str());
                // Covers both operators: for = the result must be true and for != it must be
                // false, and anything else fails the list.
                if (qbl::values_equal(v, c.value) != c.equal) {
                    ok = false;
                    break;
                }
            }
            if (ok)
                return 1;
        }
    } catch (const std::bad_alloc &) {
        return qbl::fail(Lib::q32, QBL_ESYSTEM, "out of memory");
    }
    return 0;
}

void qbl32_rec_cond_free(qbl_rec_cond *cond) { delete cond; }

int qbl32_rec_ctype(int type)
{
    // Decimal types convert to strings by default because a string keeps all their digits and
    // decimals, which a double may not. A group or an unknown code gives -1, which parse_member
    // stores for groups.
    switch (type) {
    case REC_T_TEXT:
    case REC_T_NTEXT:
    case REC_T_VTEXT:
    case REC_T_PACKED:
    case REC_T_ZONED:
        return FLD_STRING;
    case REC_T_CHAR: return FLD_CHAR;
    case REC_T_BYTES: return FLD_CARRAY;
    case REC_T_BIN2: return FLD_SHORT;
    case REC_T_BIN4: return FLD_LONG;
    case REC_T_BIN8: return FLD_LLONG;
    case REC_T_FLOAT: return FLD_FLOAT;
    case REC_T_DOUBLE: return FLD_DOUBLE;
    default: return -1;
    }
}

int qbl32_rec_field_type(int type)
{
    return type == REC_T_GROUP ? QBL_REC_GROUP_FIELD_TYPE : qbl32_rec_ctype(type);
}

const char *qbl32_rec_type_name(int type)
{
    return type >= 0 && type <= REC_T_MAX ? qbl::storage_names[type] : nullptr;
}

} // extern "C"
