/*
 * qbl_text.cpp - the readable text form of QBL and QBL32 buffers (writing
 * and reading) and of views (writing), plus the scalar conversions the
 * loaders share.  The dump tool, the tests and the run time's client tool
 * use this one form.  Reading builds into scratch memory and copies the
 * result into the caller's buffer only when it is complete, so a failed
 * read leaves the buffer initialised and empty.  Stateless.
 */
#include "qbl_text.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "qbl_buf.h"
#include "qbl_files.h"
#include "qbl_fldtbl.h"
#include "qbl_view.h"
#include "vnx_qbl.h"
#include "vnx_view.h"

namespace qbl {
namespace {

// Takes code points up to 0xFFFF, which need at most three bytes; each byte after the first
// carries six bits. For example 0x20AC gives 0xE2, then 0x82, then 0xAC. Surrogates are not
// filtered here, so format_scalar sorts them out before it calls this.
std::string utf8_of(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

// One code point of at most 16 bits from the whole of TEXT, or -1.
int32_t bmp_of(const std::string &text)
{
    // The length picks the UTF-8 pattern to match, so a character followed by anything else gives
    // -1. The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. Empty text matches no pattern and also
    // gives -1.
    const unsigned char *p = (const unsigned char *)text.data();
    size_t n = text.size();
    uint32_t cp;
    if (n == 1 && p[0] < 0x80)
        cp = p[0];
    else if (n == 2 && (p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80)
        cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    else if (n == 3 && (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80)
        cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    else
        return -1;
    // Half of a surrogate pair is no character by itself. The writer prints such a unit as a
    // decimal number, and parse_stored reads that back through parse_int instead.
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return -1;
    return (int32_t)cp;
}

// Gives the inclusive limits that a value held in an int64_t must keep for TYPE. False means TYPE
// is not handled as an integer: parse_stored then takes the text as it stands and number_stored
// refuses. FLD_LONG and FLD_ULONG are 32 bits wide here, whatever the platform's long is.
bool int_range(int type, int64_t &lo, int64_t &hi)
{
    switch (type) {
    case FLD_SHORT: lo = INT16_MIN; hi = INT16_MAX; return true;
    case FLD_LONG:
    case FLD_INT: lo = INT32_MIN; hi = INT32_MAX; return true;
    case FLD_UINT:
    case FLD_ULONG: lo = 0; hi = UINT32_MAX; return true;
    case FLD_LLONG:
    case FLD_ULLONG: lo = INT64_MIN; hi = INT64_MAX; return true;
    case FLD_UCHAR: lo = 0; hi = UINT8_MAX; return true;
    case FLD_SCHAR: lo = INT8_MIN; hi = INT8_MAX; return true;
    default: return false;
    }
}

// Yields the object's bytes in host byte order, which is the form format_scalar and stored_number
// copy back out with memcpy.
template <class T>
std::string bytes_of(T v)
{
    return std::string((const char *)&v, sizeof v);
}

} // namespace

std::string format_scalar(int type, const uint8_t *v, uint32_t len)
{
    char buf[64];
    union {
        int16_t s;
        int32_t l;
        uint32_t u;
        int64_t ll;
        uint64_t ull;
        float f;
        double d;
        char16_t w;
    } x;
    // Zeroing first means that a value shorter than its type reads the absent bytes as zero. The
    // memcpy also lets V sit at any alignment, and it stops at the size of the union however large
    // LEN is.
    memset(&x, 0, sizeof x);
    memcpy(&x, v, len < sizeof x ? len : sizeof x);
    switch (type) {
    case FLD_SHORT: snprintf(buf, sizeof buf, "%d", x.s); break;
    case FLD_LONG:
    case FLD_INT: snprintf(buf, sizeof buf, "%" PRId32, x.l); break;
    case FLD_UINT:
    case FLD_ULONG: snprintf(buf, sizeof buf, "%" PRIu32, x.u); break;
    case FLD_LLONG: snprintf(buf, sizeof buf, "%" PRId64, x.ll); break;
    case FLD_ULLONG: snprintf(buf, sizeof buf, "%" PRIu64, x.ull); break;
    // Nine significant digits are enough to get the same float back from its text, and seventeen
    // do the same for a double, so printing and reading keep the value exactly.
    case FLD_FLOAT: snprintf(buf, sizeof buf, "%.9g", x.f); break;
    case FLD_DOUBLE:
    case FLD_LDOUBLE: snprintf(buf, sizeof buf, "%.17g", x.d); break;
    case FLD_WCHAR:
        // A lone surrogate has no valid UTF-8 form, so it is written as a number: 0xD800 becomes
        // 55296.
        if (x.w >= 0xD800 && x.w <= 0xDFFF) {
            snprintf(buf, sizeof buf, "%u", (unsigned)x.w);
            break;
        }
        return x.w >= 0x80 ? "'" + utf8_of(x.w) + "'" : quote(&x.w, 1);
    case FLD_CHAR:
    case FLD_UCHAR:
    case FLD_SCHAR:
    case FLD_BOOL:
        return quote(v, 1);
    default:
        return quote(v, len);
    }
    return buf;
}

// Turns one word of text into the bytes a buffer or view holds for TYPE. QUOTED matters for the
// character types, where it decides between a literal character and a numeric code. On failure WHY
// holds the reason without a line number, which read_line and read_view put in front.
bool parse_stored(int type, const std::string &text, bool quoted, std::string &stored, std::string &why)
{
    int64_t lo, hi, n;
    switch (type) {
    case FLD_CHAR:
    case FLD_BOOL:
    case FLD_UCHAR:
    case FLD_SCHAR:
        // A single byte is taken as the character itself even when it is a digit: 7 stores 0x37,
        // while 65 is two bytes and so is read as a code and stores 0x41. Quoted text is not tried
        // as a number, so a quoted 65 is refused.
        if (quoted || text.size() == 1) {
            if (text.size() != 1) {
                why = "a character value needs exactly one byte";
                return false;
            }
            stored = text;
            return true;
        }
        // FLD_SCHAR takes codes from -128 to 127, the other character types 0 to 255.
        if (!parse_int(text, type == FLD_SCHAR ? INT8_MIN : 0, type == FLD_SCHAR ? INT8_MAX : UINT8_MAX, n)) {
            why = "\"" + text + "\" is no character";
            return false;
        }
        stored.assign(1, (char)n);
        return true;
    case FLD_WCHAR: {
        int32_t cp = -1;
        // The third test lets an unquoted non-ASCII character through although it is several bytes
        // long. Text such as 65 gives -1 from bmp_of and goes on to be read as a code up to
        // 0xFFFF.
        if (quoted || text.size() == 1 || bmp_of(text) >= 0x80)
            cp = bmp_of(text);
        else if (parse_int(text, 0, 0xFFFF, n))
            cp = (int32_t)n;
        if (cp < 0) {
            why = "\"" + text + "\" is no 16-bit character";
            return false;
        }
        stored = bytes_of((char16_t)cp);
        return true;
    }
    case FLD_FLOAT:
    case FLD_DOUBLE:
    case FLD_LDOUBLE: {
        const char *s = text.c_str();
        char *end;
        errno = 0;
        double d = strtod(s, &end);
        // Both tests are needed: end == s means that nothing was converted, and a character left
        // at end means that text follows the number, as in 12x.
        if (end == s || *end) {
            why = "\"" + text + "\" is no number";
            return false;
        }
        if (type == FLD_FLOAT) {
            // The bound is the largest finite float. A finite 1e39 is refused because it would not
            // survive the narrowing, while infinities and NaN pass, since a float can hold them.
            if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38) {
                why = "\"" + text + "\" is beyond a float";
                return false;
            }
            stored = bytes_of((float)d);
        } else {
            stored = bytes_of(d);
        }
        return true;
    }
    // Handled apart from the other integers because parse_int delivers an int64_t, which cannot
    // hold the upper half of the unsigned 64-bit range.
    case FLD_ULLONG: {
        const char *s = text.c_str();
        char *end;
        // strtoull reports overflow through errno but does not clear it on success, so an old
        // value would make a good number look bad.
        errno = 0;
        unsigned long long u = strtoull(s, &end, 10);
        // strtoull accepts a minus sign and wraps the result, so without the last test -1 would be
        // stored as 18446744073709551615.
        if (end == s || *end || errno || text[0] == '-') {
            why = "\"" + text + "\" is no unsigned 64-bit number";
            return false;
        }
        stored = bytes_of((uint64_t)u);
        return true;
    }
    default:
        // A type without an integer range is stored as the bytes of the text, with no terminator
        // or length added.
        if (!int_range(type, lo, hi)) {
            stored = text;
            return true;
        }
        if (!parse_int(text, lo, hi, n)) {
            why = "\"" + text + "\" is no " + qbl_type_name(type) + " value";
            return false;
        }
        switch (type) {
        case FLD_SHORT: stored = bytes_of((int16_t)n); break;
        case FLD_LONG:
        case FLD_INT: stored = bytes_of((int32_t)n); break;
        case FLD_UINT:
        case FLD_ULONG: stored = bytes_of((uint32_t)n); break;
        default: stored = bytes_of((int64_t)n); break;
        }
        return true;
    }
}

bool stored_number(int type, const uint8_t *v, uint32_t len, double &d, int64_t &i, bool &is_int)
{
    union {
        int8_t c;
        uint8_t uc;
        int16_t s;
        int32_t l;
        uint32_t u;
        int64_t ll;
        uint64_t ull;
        float f;
        double dd;
    } x;
    // This check also bounds the memcpy below, so a value of unexpected length is not copied into
    // the union.
    if (len != fixed_width(type))
        return false;
    memcpy(&x, v, len);
    is_int = true;
    switch (type) {
    case FLD_SHORT: i = x.s; break;
    case FLD_LONG:
    case FLD_INT: i = x.l; break;
    case FLD_UINT:
    case FLD_ULONG: i = x.u; break;
    case FLD_LLONG: i = x.ll; break;
    case FLD_ULLONG:
        if (x.ull > (uint64_t)INT64_MAX)
            return false;
        i = (int64_t)x.ull;
        break;
    case FLD_UCHAR: i = x.uc; break;
    case FLD_SCHAR: i = x.c; break;
    case FLD_FLOAT: is_int = false; d = x.f; return true;
    case FLD_DOUBLE:
    case FLD_LDOUBLE: is_int = false; d = x.dd; return true;
    default: return false;
    }
    d = (double)i;
    return true;
}

bool number_stored(int type, double d, int64_t i, bool is_int, std::string &out, std::string &why)
{
    if (type == FLD_FLOAT) {
        out = bytes_of(is_int ? (float)i : (float)d);
        return true;
    }
    if (type == FLD_DOUBLE || type == FLD_LDOUBLE) {
        out = bytes_of(is_int ? (double)i : d);
        return true;
    }
    int64_t lo, hi;
    if (!int_range(type, lo, hi)) {
        why = "not a numeric type";
        return false;
    }
    if (!is_int) {
        // These tests must come before the cast, which is undefined for NaN and for values outside
        // the int64_t range. The limits stay a little inside that range because INT64_MAX itself
        // rounds up to 2^63 as a double, which no longer fits.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) {
            why = "the number has no exact integer value";
            return false;
        }
        i = (int64_t)d;
    }
    if (i < lo || i > hi) {
        why = std::to_string(i) + " is beyond a " + qbl_type_name(type);
        return false;
    }
    switch (type) {
    case FLD_SHORT: out = bytes_of((int16_t)i); break;
    case FLD_LONG:
    case FLD_INT: out = bytes_of((int32_t)i); break;
    case FLD_UINT:
    case FLD_ULONG: out = bytes_of((uint32_t)i); break;
    case FLD_UCHAR:
    // One cast serves both types because the byte is the same: 200 becomes -56 as an int8_t, and
    // both are 0xC8.
    case FLD_SCHAR: out = bytes_of((int8_t)i); break;
    default: out = bytes_of(i); break;
    }
    return true;
}

namespace {

/* Writing --------------------------------------------------------------- */

int print_buffer(FILE *out, const Flavor &f, const void *buf, int depth)
{
    std::vector<Entry> all;
    if (entries(f, buf, all) < 0)
        return -1;
    std::string indent(depth, '\t');
    for (const Entry &e : all) {
        const char *name = field_name_quiet(f.lib, e.id);
        // A field whose name is not known is written as @ and its id, a form that read_line
        // accepts in place of a name.
        std::string label = name ? std::string(name) : "@" + std::to_string(e.id);
        int type = f.lib == Lib::q16 ? QBL_ID_TYPE(e.id) : QBL32_ID_TYPE(e.id);
        fprintf(out, "%s%s\t%d\t", indent.c_str(), label.c_str(), e.occ);
        if (type == FLD_QBL32 || type == FLD_QBL) {
            // The embedded buffer's own type picks the flavour, which need not be that of the
            // buffer around it. It is checked before the recursion because entries would otherwise
            // walk bytes whose structure has not been verified.
            const Flavor &sf = type == FLD_QBL32 ? F32 : F16;
            if (g_check(sf, e.val, e.len) < 0)
                return fail(f.lib, QBL_ECORRUPT, "field %s: embedded buffer is damaged", label.c_str());
            fprintf(out, "{\n");
            if (print_buffer(out, sf, e.val, depth + 1) < 0)
                return -1;
            fprintf(out, "%s}\n", indent.c_str());
        } else if (type == FLD_VIEW32) {
            const char *vname = (const char *)e.val;
            // In the buffer the view's data follows its name area directly, so the data starts
            // this many bytes after e.val. The record built in read_line differs: it holds a
            // pointer at QBL_VIEWREC_DATA.
            uint32_t skip = QBL_VIEWREC_DATA - QBL_VIEWREC_NAME;
            // An unknown view is no error when printing, so the code that a failed lookup may set
            // is put back.
            int saved = *qbl32_error_addr();
            int view = vname[0] ? view_index(Lib::q32, vname) : -1;
            *qbl32_error_addr() = saved;
            const qbl_viewdef_t *def = view >= 0 ? qbl32_view_def(view) : nullptr;
            // Member offsets can be relied on only if the definition has the size of the stored
            // data. Otherwise, or if the view is unknown, the data is written as one quoted value.
            if (def && (uint32_t)def->size == e.len - skip) {
                fprintf(out, "%s {\n", vname);
                // The copy starts at an address aligned for ordinary types, which a position
                // inside the packed buffer need not be.
                std::vector<uint8_t> data(e.val + skip, e.val + e.len);
                if (print_view_data(out, Lib::q32, view, data.data(), depth + 1) < 0)
                    return fail(f.lib, *qbl32_error_addr(), "field %s: %s", label.c_str(), qbl32_error_detail());
                fprintf(out, "%s}\n", indent.c_str());
            } else {
                fprintf(out, "%s %s\n", vname[0] ? vname : "-", quote(e.val + skip, e.len - skip).c_str());
            }
        } else if (type == FLD_MBSTRING) {
            // The value is one length byte, the encoding name and then the text. With a first byte
            // of 5 and the name UTF-8, the text starts at offset 6.
            uint32_t elen = e.val[0];
            fprintf(out, "%.*s:%s\n", (int)elen, (const char *)e.val + 1,
                    quote(e.val + 1 + elen, e.len - 1 - elen).c_str());
        } else {
            // The stored length of a string counts its closing NUL, which is left out here and put
            // back by read_line.
            uint32_t n = type == FLD_STRING ? e.len - 1 : e.len;
            fprintf(out, "%s\n", format_scalar(type, e.val, n).c_str());
        }
    }
    // A stream's error flag stays set once a write has failed, so one test after the loop covers
    // the fprintf calls above it.
    if (ferror(out))
        return fail(f.lib, QBL_ESYSTEM, "write error");
    return 0;
}

/* Reading --------------------------------------------------------------- */

struct Reader {
    // The flavour of the outermost buffer, under which read_view reports its errors; read_line and
    // read_block use the flavour of their own block.
    const Flavor &f;
    std::vector<std::string> lines;
    // Index of the next unread line, shared by all nesting levels. A nested block moves it past
    // its closing brace, so the block around it carries on at the right line.
    size_t at = 0;
    std::string why;
};

// Scratch buffer that grows as the text needs.
struct Scratch {
    const Flavor &f;
    std::vector<uint8_t> mem;
    explicit Scratch(const Flavor &fl) : f(fl), mem(4096) { g_init(f, mem.data(), (uint32_t)mem.size()); }
    template <class Op>
    int grow_while_full(Op op)
    {
        // Runs OP again after each doubling, from 4096 to 8192 and so on, for as long as lack of
        // space is the reason for failure. At 0x40000000 bytes it gives up, which keeps the size
        // within a uint32_t. Resizing may move the memory, so OP must fetch mem.data() afresh on
        // each run.
        for (;;) {
            if (op() == 0)
                return 0;
            int err = f.lib == Lib::q16 ? *qbl_error_addr() : *qbl32_error_addr();
            if (err != QBL_ENOSPACE || mem.size() >= 0x40000000u)
                return -1;
            mem.resize(mem.size() * 2);
            // The vector keeps the old contents, but the buffer must be told its new size or the
            // retry would run out of space again.
            g_resize(f, mem.data(), (uint32_t)mem.size());
        }
    }
};

int read_block(Reader &r, const Flavor &f, Scratch &s, int depth);

// Fills DATA with a complete view structure from the lines up to the closing brace. The caller has
// already consumed the line with the opening brace. Members that the text leaves out keep what
// qbl32_view_init gave them.
int read_view(Reader &r, int view, std::vector<uint8_t> &data, int depth)
{
    const qbl_viewdef_t *def = qbl32_view_def(view);
    data.assign(def->size, 0);
    qbl32_view_init(data.data(), def->name);
    while (r.at < r.lines.size()) {
        size_t ln = r.at++;
        std::vector<Word> w;
        if (!split_words(r.lines[ln], w, r.why))
            return fail(r.f.lib, QBL_EINVAL, "line %zu: %s", ln + 1, r.why.c_str());
        if (w.empty())
            continue;
        if (w[0].text == "}" && w.size() == 1)
            return 0;
        int m = qbl32_view_member(view, w[0].text.c_str());
        if (m < 0)
            return fail(r.f.lib, QBL_EMEMBER, "line %zu: view %s has no member %s", ln + 1, def->name,
                        w[0].text.c_str());
        const qbl_viewmbr_t &mem = def->members[m];
        bool nested = mem.type == FLD_VIEW32;
        size_t nval = nested ? 2 : 1;
        int64_t occ = -1;
        // Nothing is left to do when the occurrence parses. If it is out of range or no number,
        // control falls to the next test, which fails as well because the word count is still one
        // too many.
        if (w.size() == nval + 2 && parse_int(w[1].text, 0, mem.count - 1, occ)) {
        } else if (w.size() != nval + 1) {
            return fail(r.f.lib, QBL_EINVAL, "line %zu: expected member, occurrence and value", ln + 1);
        }
        if (occ < 0) {
            // Without an occurrence the value goes to the index that qbl32_view_occ reports, which
            // works for members that keep a count. Others must name their occurrence.
            occ = qbl32_view_occ(data.data(), view, m);
            if (occ < 0)
                return -1;
            if (!mem.has_count)
                return fail(r.f.lib, QBL_EINVAL, "line %zu: member %s needs an occurrence", ln + 1, mem.name);
        }
        // Counting from the end finds the value whether or not an occurrence is given. For a
        // nested view this is the view name, and the brace is the last word.
        const Word &val = w[w.size() - nval];
        std::string stored;
        if (nested) {
            if (val.text != mem.vname || w.back().text != "{")
                return fail(r.f.lib, QBL_EINVAL, "line %zu: expected \"%s {\"", ln + 1, mem.vname);
            std::vector<uint8_t> sub;
            if (depth >= MAX_DEPTH || read_view(r, mem.subview, sub, depth + 1) < 0)
                return -1;
            stored.assign((const char *)sub.data(), sub.size());
        } else if (fixed_width(mem.type)) {
            if (!parse_stored(mem.type, val.text, val.quoted, stored, r.why))
                return fail(r.f.lib, QBL_EVALUE, "line %zu: %s", ln + 1, r.why.c_str());
        } else {
            stored = val.text;
        }
        if (qbl32_view_set(data.data(), view, m, (int32_t)occ, stored.data(), (uint32_t)stored.size()) < 0)
            return fail(r.f.lib, *qbl32_error_addr(), "line %zu: %s", ln + 1, qbl32_error_detail());
    }
    return fail(r.f.lib, QBL_EINVAL, "embedded view without its closing \"}\"");
}

// Handles one field line, and for embedded data also the lines up to its closing brace. VALUE
// points into stored or viewrec, so both must live until the final put or change.
int read_line(Reader &r, const Flavor &f, Scratch &s, size_t ln, const std::vector<Word> &w, int depth)
{
    Lib lib = f.lib;
    uint32_t id;
    const std::string &name = w[0].text;
    if (name[0] == '@') {
        int64_t n;
        if (!parse_int(name.substr(1), 1, f.max_id, n) || id_type(f, (uint32_t)n) < 0)
            return fail(lib, QBL_EBADFLD, "line %zu: bad field id %s", ln + 1, name.c_str());
        id = (uint32_t)n;
    } else {
        id = lib == Lib::q16 ? qbl_field_id(name.c_str()) : qbl32_field_id(name.c_str());
        if (!id)
            return fail(lib, lib == Lib::q16 ? *qbl_error_addr() : *qbl32_error_addr(), "line %zu: %s", ln + 1,
                        lib == Lib::q16 ? qbl_error_detail() : qbl32_error_detail());
    }
    int type = id_type(f, id);
    if (type < 0)
        return -1;
    size_t nval = type == FLD_VIEW32 ? 2 : 1;
    int64_t occ = -1;
    // A plain field has two words without an occurrence and three with one; a view has one more of
    // each. An occurrence left at -1 means append.
    if (w.size() == nval + 2) {
        if (!parse_int(w[1].text, 0, INT32_MAX, occ))
            return fail(lib, QBL_EINVAL, "line %zu: \"%s\" is no occurrence", ln + 1, w[1].text.c_str());
    } else if (w.size() != nval + 1) {
        return fail(lib, QBL_EINVAL, "line %zu: expected name, occurrence and value", ln + 1);
    }
    const Word &val = w[w.size() - nval];
    std::string stored;
    std::vector<uint8_t> viewrec;
    const void *value = nullptr;
    uint32_t len = 0;
    if (type == FLD_QBL32 || type == FLD_QBL) {
        // A quoted brace is ordinary data, so it does not open a block.
        if (val.text != "{" || val.quoted)
            return fail(lib, QBL_EINVAL, "line %zu: an embedded buffer starts with \"{\"", ln + 1);
        const Flavor &sf = type == FLD_QBL32 ? F32 : F16;
        Scratch sub(sf);
        if (depth >= MAX_DEPTH)
            return fail(lib, QBL_EINVAL, "line %zu: embedded buffers nested too deeply", ln + 1);
        if (read_block(r, sf, sub, depth + 1) < 0) {
            // The inner block reported its error under its own library, but the caller looks at
            // the outer one. For a QBL inside a QBL32 the code and detail are therefore carried
            // across.
            if (sf.lib != lib)
                fail_str(lib, *qbl_error_addr(), qbl_error_detail());
            return -1;
        }
        // Just the used part is taken, not the spare room of the scratch memory. LEN stays 0 for
        // embedded buffers and strings, whose extent can be told from the value itself.
        stored.assign((const char *)sub.mem.data(), g_used(sf, sub.mem.data()));
        value = stored.data();
    } else if (type == FLD_VIEW32) {
        int view = view_index(Lib::q32, val.text.c_str());
        if (view < 0)
            return fail(lib, QBL_ENOVIEW, "line %zu: %s", ln + 1, qbl32_error_detail());
        std::vector<uint8_t> data;
        const Word &body = w.back();
        if (body.text == "{" && !body.quoted) {
            if (read_view(r, view, data, depth + 1) < 0)
                return -1;
        } else {
            // Data given as one word is taken byte for byte as the structure, so its length must
            // match the definition exactly.
            if ((int32_t)body.text.size() != qbl32_view_def(view)->size)
                return fail(lib, QBL_EVALUE, "line %zu: view data of another size", ln + 1);
            data.assign(body.text.begin(), body.text.end());
        }
        stored.assign((const char *)data.data(), data.size());
        viewrec.assign(QBL_VIEWREC_SIZE, 0);
        memcpy(viewrec.data() + QBL_VIEWREC_NAME, val.text.data(), val.text.size());
        // The record refers to the bytes in stored, so stored must not change after this point.
        const void *p = stored.data();
        memcpy(viewrec.data() + QBL_VIEWREC_DATA, &p, sizeof p);
        value = viewrec.data();
        len = QBL_VIEWREC_SIZE;
    } else if (type == FLD_MBSTRING) {
        size_t colon = val.text.find(':');
        if (colon == std::string::npos || colon > QBL_MBENC_MAX)
            return fail(lib, QBL_EINVAL, "line %zu: a multibyte value is ENCODING:\"text\"", ln + 1);
        // Puts the length byte in front and takes out the first colon: UTF-8:abc becomes a byte of
        // 5 followed by UTF-8abc. Later colons belong to the text and stay.
        stored.assign(1, (char)colon);
        stored += val.text;
        stored.erase(1 + colon, 1);
        value = stored.data();
        len = (uint32_t)stored.size();
    } else if (type == FLD_STRING) {
        // A NUL inside the text would end the string early and silently drop the rest.
        if (memchr(val.text.data(), 0, val.text.size()))
            return fail(lib, QBL_EVALUE, "line %zu: a string cannot hold a NUL", ln + 1);
        stored = val.text;
        stored.push_back('\0');
        value = stored.data();
    } else if (type == FLD_CARRAY) {
        stored = val.text;
        value = stored.data();
        len = (uint32_t)stored.size();
    } else {
        if (!parse_stored(type, val.text, val.quoted, stored, r.why))
            return fail(lib, QBL_EVALUE, "line %zu: %s", ln + 1, r.why.c_str());
        value = stored.data();
        len = (uint32_t)stored.size();
    }
    return s.grow_while_full([&] {
        return occ < 0 ? g_put(f, s.mem.data(), id, value, len, Put::append)
                       : g_change(f, s.mem.data(), id, (int32_t)occ, value, len);
    });
}

// Reads lines into S until its block ends. Depth 0 is the outermost buffer and ends with the text,
// while deeper blocks must end with a brace. Either way g_index runs once after the last field,
// through grow_while_full because it may need room too.
int read_block(Reader &r, const Flavor &f, Scratch &s, int depth)
{
    while (r.at < r.lines.size()) {
        size_t ln = r.at++;
        std::vector<Word> w;
        if (!split_words(r.lines[ln], w, r.why))
            return fail(f.lib, QBL_EINVAL, "line %zu: %s", ln + 1, r.why.c_str());
        if (w.empty())
            continue;
        if (w[0].text == "}" && !w[0].quoted && w.size() == 1) {
            if (depth == 0)
                return fail(f.lib, QBL_EINVAL, "line %zu: \"}\" without an embedded buffer", ln + 1);
            return s.grow_while_full([&] { return g_index(f, s.mem.data()); });
        }
        if (read_line(r, f, s, ln, w, depth) < 0)
            return -1;
    }
    if (depth > 0)
        return fail(f.lib, QBL_EINVAL, "embedded buffer without its closing \"}\"");
    return s.grow_while_full([&] { return g_index(f, s.mem.data()); });
}

int from_text(const Flavor &f, void *buf, uint32_t size, const char *text)
{
    if (!text)
        return fail(f.lib, QBL_EINVAL, "no text");
    // Comes before the text is split or any scratch memory is allocated, so even running out of
    // memory leaves the caller's buffer empty.
    if (g_init(f, buf, size) < 0)
        return -1;
    Reader r{f, split_lines(text), 0, std::string()};
    Scratch s(f);
    if (read_block(r, f, s, 0) < 0)
        return -1;
    // The scratch buffer grows without regard to SIZE, so whether the result fits the caller's
    // buffer is decided here.
    return g_copy(f, buf, s.mem.data());
}

int print(const Flavor &f, FILE *out, const void *buf)
{
    if (!out)
        return fail(f.lib, QBL_EINVAL, "no output");
    // The callers are C functions, so an allocation failure must become an error code here and not
    // leave as an exception.
    try {
        return print_buffer(out, f, buf, 0);
    } catch (const std::bad_alloc &) {
        return fail(f.lib, QBL_ESYSTEM, "out of memory");
    }
}

int read(const Flavor &f, void *buf, uint32_t size, const char *text)
{
    try {
        return from_text(f, buf, size, text);
    } catch (const std::bad_alloc &) {
        return fail(f.lib, QBL_ESYSTEM, "out of memory");
    }
}

} // namespace
} // namespace qbl

extern "C" {

int qbl32_fprint(FILE *out, const void *buf) { return qbl::print(qbl::F32, out, buf); }
int qbl_fprint(FILE *out, const void *buf) { return qbl::print(qbl::F16, out, buf); }
int qbl32_print(const void *buf) { return qbl::print(qbl::F32, stdout, buf); }
int qbl_print(const void *buf) { return qbl::print(qbl::F16, stdout, buf); }
int qbl32_from_text(void *buf, uint32_t size, const char *text) { return qbl::read(qbl::F32, buf, size, text); }
int qbl_from_text(void *buf, uint32_t size, const char *text) { return qbl::read(qbl::F16, buf, size, text); }

} // extern "C"
