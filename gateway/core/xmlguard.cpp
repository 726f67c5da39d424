/*
 * xmlguard.cpp - the pass over an XML message before the SOAP engine reads
 * it (see xmlguard.h).
 *
 * The scanner knows just enough of XML to keep its place: start and end
 * tags with their quoted attribute values, comments, processing
 * instructions, CDATA sections and references.  What it does not need to
 * know (whether names are well-formed, whether end tags match) it leaves
 * to the engine, which refuses such messages itself.
 */
#include "xmlguard.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool xml_char(uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// What the scanner stops at.  A byte of no class is an ASCII character
// that may stand anywhere (blanks included).
enum : uint16_t {
    C_CHECK = 1 << 0, /* a control character or a byte of a multi-byte one */
    C_LT = 1 << 1,
    C_AMP = 1 << 2,
    C_BLANK = 1 << 3,
    C_GT = 1 << 4,
    C_SLASH = 1 << 5,
    C_EQ = 1 << 6,
    C_QUOT = 1 << 7,
    C_APOS = 1 << 8,
    C_QMARK = 1 << 9,
    C_DASH = 1 << 10,
    C_RSQB = 1 << 11
};

struct ByteClasses {
    uint16_t of[256];
    constexpr ByteClasses() : of()
    {
        for (int c = 0; c < 256; c++)
            of[c] = (c < 0x20 && !(c == '\t' || c == '\n' || c == '\r')) || c >= 0x80 ? C_CHECK : 0;
        of[(unsigned char)'<'] = C_LT;
        of[(unsigned char)'&'] = C_AMP;
        of[(unsigned char)' '] = of[(unsigned char)'\t'] = of[(unsigned char)'\n'] = of[(unsigned char)'\r'] = C_BLANK;
        of[(unsigned char)'>'] = C_GT;
        of[(unsigned char)'/'] = C_SLASH;
        of[(unsigned char)'='] = C_EQ;
        of[(unsigned char)'"'] = C_QUOT;
        of[(unsigned char)'\''] = C_APOS;
        of[(unsigned char)'?'] = C_QMARK;
        of[(unsigned char)'-'] = C_DASH;
        of[(unsigned char)']'] = C_RSQB;
    }
};

constexpr ByteClasses byte_classes;

class Scanner {
public:
    Scanner(const char *text, size_t n, bool utf8, bool check)
        : s_(reinterpret_cast<const unsigned char *>(text)), n_(text ? n : 0), utf8_(utf8), check_(check)
    {
    }

    // Scans from the prolog (a whole message) or from inside the content
    // of an element.  True when nothing was refused.
    bool run(bool in_content)
    {
        if (in_content)
            opened_ = true;
        while (i_ < n_ && reason_.empty()) {
            if (s_[i_] == '<')
                markup();
            else
                text();
        }
        return reason_.empty();
    }

    const char *reason() const { return reason_.c_str(); }
    std::vector<xml_leading_blank> &blanks() { return blanks_; }

private:
    const unsigned char *s_;
    size_t n_;
    size_t i_ = 0;
    bool utf8_;
    bool check_;          /* the bounds are enforced (a whole message) */
    std::string reason_;
    size_t depth_ = 0;
    size_t elements_ = 0; /* start tags seen */
    /* The namespace declarations of each open element, as deep as the
     * bounds let elements nest (no more are counted). */
    unsigned ns_open_[XML_MAX_DEPTH + 1];
    size_t ns_in_scope_ = 0;
    bool opened_ = false; /* the last markup was a start tag: a text may begin */
    std::vector<xml_leading_blank> blanks_;

    bool refuse(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[200];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        reason_ = text;
        return false;
    }

    bool at(const char *word) const
    {
        size_t k = strlen(word);
        return n_ - i_ >= k && memcmp(s_ + i_, word, k) == 0;
    }

    // Steps over one character, refusing what is not an XML character in
    // the message's encoding.
    bool character()
    {
        const size_t start = i_;
        unsigned char c = s_[i_];
        if (c < 0x80 || !utf8_) {
            i_++;
            if (c < 0x20 && !blank(c))
                return refuse("character U+%04X at offset %zu is not allowed in XML", c, start);
            return true;
        }
        int more;
        uint32_t cp, least;
        if (c >= 0xC2 && c <= 0xDF)
            more = 1, cp = c & 0x1F, least = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2, cp = c & 0x0F, least = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3, cp = c & 0x07, least = 0x10000;
        else if (c == 0xC0 || c == 0xC1)
            return refuse("an overlong UTF-8 sequence at offset %zu", start);
        else
            return refuse("byte 0x%02X at offset %zu is not valid UTF-8", c, start);
        for (int k = 1; k <= more; k++) {
            if (start + (size_t)k >= n_ || (s_[start + k] & 0xC0) != 0x80)
                return refuse("byte 0x%02X at offset %zu is not valid UTF-8", c, start);
            cp = cp << 6 | (s_[start + k] & 0x3F);
        }
        i_ = start + (size_t)more + 1;
        if (cp < least)
            return refuse("an overlong UTF-8 sequence at offset %zu", start);
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return refuse("a UTF-8 encoded surrogate at offset %zu", start);
        if (cp > 0x10FFFF)
            return refuse("byte 0x%02X at offset %zu is not valid UTF-8", c, start);
        if (!xml_char(cp))
            return refuse("character U+%04X at offset %zu is not allowed in XML", cp, start);
        return true;
    }

    // Steps over the characters up to a byte of the classes STOP or the
    // place END, checking those that need it.  False when one is refused.
    bool span(unsigned stop, size_t end)
    {
        for (;;) {
            while (i_ < end && !(byte_classes.of[s_[i_]] & (stop | C_CHECK)))
                i_++;
            if (i_ >= end || (byte_classes.of[s_[i_]] & stop))
                return true;
            if (!character())
                return false;
        }
    }

    // Steps over a reference ('&' ... ';').
    bool reference()
    {
        const size_t start = i_;
        size_t semi = start + 1;
        while (semi < n_ && semi - start <= 12 && s_[semi] != ';')
            semi++;
        if (semi >= n_ || s_[semi] != ';')
            return refuse("a '&' at offset %zu begins no reference", start);
        std::string name(reinterpret_cast<const char *>(s_ + start + 1), semi - start - 1);
        i_ = semi + 1;
        if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos")
            return true;
        if (name.size() < 2 || name[0] != '#')
            return refuse("entity reference &%s; is not declared", name.c_str());
        const bool hex = name[1] == 'x';
        const char *digits = name.c_str() + (hex ? 2 : 1);
        uint32_t cp = 0;
        bool ok = *digits != '\0';
        for (const char *d = digits; *d && ok; d++) {
            int v = (*d >= '0' && *d <= '9') ? *d - '0'
                    : (hex && *d >= 'a' && *d <= 'f') ? *d - 'a' + 10
                    : (hex && *d >= 'A' && *d <= 'F') ? *d - 'A' + 10
                                                       : -1;
            ok = v >= 0 && cp <= 0x10FFFF;
            cp = cp * (hex ? 16 : 10) + (uint32_t)(v < 0 ? 0 : v);
        }
        if (!ok || !xml_char(cp))
            return refuse("character reference &%s; at offset %zu names no XML character", name.c_str(), start);
        return true;
    }

    // Character data up to the next markup.
    void text()
    {
        if (opened_ && !check_)
            leading_blanks();
        opened_ = false;
        while (span(C_LT | C_AMP, n_) && i_ < n_ && s_[i_] == '&' && reference()) {
        }
    }

    // Appends the blanks from FROM to TO to RUN as XML reads them: a line
    // end, CR LF or a lone CR, is one LF.
    void append_blanks(std::string *run, size_t from, size_t to) const
    {
        for (size_t k = from; k < to; k++) {
            if (s_[k] == '\r' && k + 1 < to && s_[k + 1] == '\n')
                continue;
            *run += s_[k] == '\r' ? '\n' : (char)s_[k];
        }
    }

    // Steps past END from the current place; false when the text ends
    // first.
    bool pass(const char *end)
    {
        const size_t k = strlen(end);
        for (size_t j = i_; j + k <= n_; j++) {
            if (memcmp(s_ + j, end, k) == 0) {
                i_ = j + k;
                return true;
            }
        }
        return false;
    }

    // Behind a start tag: the blanks that open the element's text, over
    // comments, processing instructions and CDATA sections, up to its
    // first other character.  Blanks before a child element are layout.
    void leading_blanks()
    {
        std::string run;
        for (;;) {
            size_t from = i_;
            while (i_ < n_ && blank(s_[i_]))
                i_++;
            append_blanks(&run, from, i_);
            if (at("<!--") ? pass("-->") : at("<?") ? pass("?>") : false)
                continue;
            if (!at("<![CDATA["))
                break;
            size_t j = i_ + 9;
            while (j < n_ && blank(s_[j]))
                j++;
            append_blanks(&run, i_ + 9, j);
            if (n_ - j < 3 || memcmp(s_ + j, "]]>", 3) != 0)
                break; // the section holds the first other character
            i_ = j + 3;
        }
        if (run.empty() || i_ >= n_)
            return;
        if (s_[i_] != '<' || at("</") || at("<![CDATA["))
            blanks_.push_back({elements_, run});
    }

    // Steps up to and over END, whose first byte is of the class FIRST,
    // checking the characters on the way.
    bool skip_to(const char *end, unsigned first, const char *what, size_t start)
    {
        const size_t k = strlen(end);
        // END cannot begin in its last K - 1 bytes.
        const size_t last = n_ >= k ? n_ - k + 1 : 0;
        for (;;) {
            if (!span(first, last))
                return false;
            if (n_ - i_ < k)
                return refuse("the message ends inside %s begun at offset %zu", what, start);
            if (memcmp(s_ + i_, end, k) == 0) {
                i_ += k;
                return true;
            }
            i_++; // END's first byte, plain ASCII
        }
    }

    void markup()
    {
        const size_t start = i_;
        const unsigned char next = i_ + 1 < n_ ? s_[i_ + 1] : '\0';
        if (next == '!') {
            if (at("<![CDATA[")) {
                i_ += 9;
                opened_ = false;
                skip_to("]]>", C_RSQB, "a CDATA section", start);
            } else if (at("<!--")) {
                i_ += 4;
                opened_ = false;
                skip_to("-->", C_DASH, "a comment", start);
            } else if (at("<!DOCTYPE")) {
                refuse("a DOCTYPE is not allowed in a SOAP message");
            } else {
                refuse("a markup declaration at offset %zu is not allowed in a SOAP message", start);
            }
        } else if (next == '?') {
            i_ += 2;
            opened_ = false;
            skip_to("?>", C_QMARK, "a processing instruction", start);
        } else if (next == '/') {
            i_ += 2;
            opened_ = false;
            end_tag(start);
        } else {
            i_ += 1;
            start_tag(start);
        }
    }

    void end_tag(size_t start)
    {
        if (!skip_to(">", C_GT, "an end tag", start))
            return;
        close_element();
    }

    void close_element()
    {
        if (depth_ == 0)
            return;
        depth_--;
        if (depth_ < XML_MAX_DEPTH + 1)
            ns_in_scope_ -= ns_open_[depth_];
    }

    bool open_element()
    {
        elements_++;
        depth_++;
        if (depth_ <= XML_MAX_DEPTH + 1)
            ns_open_[depth_ - 1] = 0;
        if (!check_)
            return true;
        if (elements_ > XML_MAX_ELEMENTS)
            return refuse("the message holds more than %d elements", XML_MAX_ELEMENTS);
        if (depth_ > XML_MAX_DEPTH)
            return refuse("elements are nested deeper than %d levels", XML_MAX_DEPTH);
        return true;
    }

    bool attribute(size_t tag_start, unsigned *count)
    {
        const size_t name_start = i_;
        if (!span(C_EQ | C_BLANK | C_GT | C_SLASH, n_))
            return false;
        const size_t name_end = i_;
        while (i_ < n_ && blank(s_[i_]))
            i_++;
        if (!reason_.empty())
            return false;
        if (i_ >= n_ || s_[i_] != '=' || name_end == name_start)
            return refuse("the start tag at offset %zu is not well-formed", tag_start);
        i_++;
        while (i_ < n_ && blank(s_[i_]))
            i_++;
        if (i_ >= n_ || (s_[i_] != '"' && s_[i_] != '\''))
            return refuse("the start tag at offset %zu is not well-formed", tag_start);
        const unsigned char quote = s_[i_++];
        const unsigned quote_class = quote == '"' ? C_QUOT : C_APOS;
        for (;;) {
            if (!span(quote_class | C_LT | C_AMP, n_))
                return false;
            if (i_ >= n_)
                return refuse("the message ends inside the start tag begun at offset %zu", tag_start);
            const unsigned char c = s_[i_];
            if (c == quote)
                break;
            if (c == '<')
                return refuse("a '<' in an attribute value at offset %zu", i_);
            if (!reference())
                return false;
        }
        i_++;
        ++*count;
        const size_t len = name_end - name_start;
        const char *name = reinterpret_cast<const char *>(s_ + name_start);
        if (((len == 5 && memcmp(name, "xmlns", 5) == 0) || (len > 6 && memcmp(name, "xmlns:", 6) == 0)) &&
            depth_ <= XML_MAX_DEPTH + 1) {
            ns_open_[depth_ - 1]++;
            ns_in_scope_++;
        }
        if (!check_)
            return true;
        if (*count > XML_MAX_ATTRIBUTES)
            return refuse("an element holds more than %d attributes", XML_MAX_ATTRIBUTES);
        if (ns_in_scope_ > XML_MAX_NAMESPACES)
            return refuse("more than %d namespace declarations are in scope", XML_MAX_NAMESPACES);
        return true;
    }

    void start_tag(size_t start)
    {
        if (!open_element() || !span(C_BLANK | C_GT | C_SLASH, n_))
            return;
        unsigned count = 0;
        while (reason_.empty()) {
            while (i_ < n_ && blank(s_[i_]))
                i_++;
            if (i_ >= n_) {
                refuse("the message ends inside the start tag begun at offset %zu", start);
                return;
            }
            if (s_[i_] == '>') {
                i_++;
                opened_ = true;
                return;
            }
            if (at("/>")) {
                i_ += 2;
                opened_ = false;
                close_element();
                return;
            }
            if (!attribute(start, &count))
                return;
        }
    }
};

// The place of the delimiter line "--BOUNDARY" at or after FROM that
// begins a line; npos when there is none.
size_t delimiter(std::string_view text, std::string_view dash_boundary, size_t from)
{
    for (size_t p = text.find(dash_boundary, from); p != std::string::npos;
         p = text.find(dash_boundary, p + 1)) {
        if (p == 0 || text[p - 1] == '\n')
            return p;
    }
    return std::string::npos;
}

uint32_t big_endian(const unsigned char *p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}

size_t padded(size_t n)
{
    return (n + 3) & ~(size_t)3;
}

} // namespace

int xml_mime_root(const char *text, size_t n, const char *boundary, size_t *length)
{
    if (!text || !boundary || !*boundary)
        return -1;
    const std::string_view all(text, n);
    size_t next = delimiter(all, std::string("--") + boundary, 0);
    if (next == std::string::npos)
        return -1;
    if (next > 0 && all[next - 1] == '\n')
        next--;
    if (next > 0 && all[next - 1] == '\r')
        next--;
    *length = next;
    return 0;
}

int xml_dime_root(const char *text, size_t n, std::string *out)
{
    const auto *u = reinterpret_cast<const unsigned char *>(text);
    out->clear();
    for (size_t p = 0;;) {
        if (!text || n - p < 12 || (u[p] >> 3) != 1)
            return -1; // no record header of DIME version 1
        const bool chunked = (u[p] & 0x01) != 0;
        const size_t options = big_endian(u + p + 2, 2), id = big_endian(u + p + 4, 2), type = big_endian(u + p + 6, 2);
        const size_t data = big_endian(u + p + 8, 4);
        const size_t at = p + 12 + padded(options) + padded(id) + padded(type);
        if (at > n || n - at < data)
            return -1;
        out->append(text + at, data);
        if (!chunked)
            return 0;
        p = at + padded(data);
        if (p > n)
            return -1;
    }
}

int xml_guard_check(const char *text, size_t n, int utf8, char *reason, size_t size)
{
    Scanner s(text, n, utf8 != 0, true);
    if (s.run(false))
        return 0;
    if (reason && size)
        snprintf(reason, size, "%s", s.reason());
    return -1;
}

namespace {

// Whether a text may open with blanks anywhere in TEXT: a run begins
// with a blank just behind a start tag (or, IN_CONTENT, at the start of
// TEXT).  Every '>' counts, those of end tags and values too: a false yes
// only costs the full scan.
bool may_open_with_blanks(const char *text, size_t n, bool in_content)
{
    const auto opens = [text, n](size_t i) { return i < n && blank((unsigned char)text[i]); };
    if (in_content && opens(0))
        return true;
    const char *const end = text + n;
    for (const char *p = text; (p = static_cast<const char *>(memchr(p, '>', (size_t)(end - p)))) != nullptr;) {
        p++;
        if (opens((size_t)(p - text)))
            return true;
    }
    return false;
}

} // namespace

std::vector<xml_leading_blank> xml_leading_blanks(const char *text, size_t n, int in_content)
{
    if (!text || !may_open_with_blanks(text, n, in_content != 0))
        return {};
    Scanner s(text, n, false, false);
    s.run(in_content != 0);
    std::vector<xml_leading_blank> &runs = s.blanks();
    if (!in_content) {
        // Counted from the document element, which is the first start tag.
        for (xml_leading_blank &r : runs)
            r.element--;
    }
    return std::move(runs);
}
