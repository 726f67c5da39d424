/*
 * restjson.cpp - JSON numbers and number values (see restjson.h).
 */
#include "restjson.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vnx_qbl.h"

namespace {

// A slice of the scanned text, not a copy: start points into the caller's document, so a token is
// usable only while that text lives.
struct Token {
    const char *start;
    size_t length;
};

// Any mix of these characters counts, so 1-2 becomes one token; cJSON, which parses the same text
// afterwards, judges the number's form.
bool number_char(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

/* The number tokens of TEXT in document order, strings skipped.  false
 * for a token with a leading zero. */
bool scan_numbers(const char *text, size_t length, std::vector<Token> &out)
{
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '"') {
            // The byte after a backslash is passed over, so an escaped quote does not end the
            // string and digits inside keys or string values give no tokens.
            for (i++; i < length && text[i] != '"'; i++)
                if (text[i] == '\\')
                    i++;
            continue;
        }
        // Only a minus or a digit starts a token, so the e in true or false starts none.
        if (c != '-' && (c < '0' || c > '9'))
            continue;
        size_t start = i;
        while (i < length && number_char(text[i]))
            i++;
        const char *t = text + start;
        size_t n = i - start;
        size_t d = t[0] == '-' ? 1 : 0;
        // With d standing after the sign, 007 and -01 are refused while 0, -0 and 0.5 pass. cJSON
        // reads numbers with strtod and would accept the extra zeros.
        if (n > d + 1 && t[d] == '0' && t[d + 1] >= '0' && t[d + 1] <= '9')
            return false;
        out.push_back(Token{t, n});
        // The inner loop stopped on the first byte after the number. Stepping back lets the i++ of
        // the outer loop land on that byte, so a quote there still opens a string.
        i--;
    }
    return true;
}

/* Gives every number item of the tree its token, in document order. */
bool attach(cJSON *item, const std::vector<Token> &tokens, size_t *k)
{
    // Going into the children before the next sibling follows the order of the numbers in the
    // text. The recursive calls share k, so no token is handed out twice.
    for (; item; item = item->next) {
        if (cJSON_IsNumber(item)) {
            if (*k >= tokens.size())
                return false;
            const Token &t = tokens[(*k)++];
            // cJSON_Delete frees valuestring with cJSON's own deallocator, so the copy has to come
            // from cJSON_malloc.
            char *copy = static_cast<char *>(cJSON_malloc(t.length + 1));
            if (!copy)
                return false;
            memcpy(copy, t.start, t.length);
            copy[t.length] = '\0';
            item->valuestring = copy;
        } else if (item->child && !attach(item->child, tokens, k)) {
            return false;
        }
    }
    return true;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The text without its blanks, as a NUL-terminated copy in BUF. */
bool trimmed(const char *text, char *buf, size_t size)
{
    while (blank(*text))
        text++;
    size_t n = strlen(text);
    while (n > 0 && blank(text[n - 1]))
        n--;
    // Text that does not fit is refused, not cut, because lost digits would change the value.
    if (n == 0 || n >= size)
        return false;
    memcpy(buf, text, n);
    buf[n] = '\0';
    return true;
}

bool integer_syntax(const char *t)
{
    if (*t == '-' || *t == '+')
        t++;
    if (!*t)
        return false;
    for (; *t; t++)
        if (*t < '0' || *t > '9')
            return false;
    return true;
}

/* The number as a signed or unsigned 64-bit integer: exact for integer
 * text, else from a double that must be integral and in range. */
bool as_integer(const char *t, bool is_unsigned, int64_t *s, uint64_t *u)
{
    errno = 0;
    char *end = nullptr;
    // Integer text stays away from strtod, which would round 9007199254740993 to 9007199254740992.
    if (integer_syntax(t)) {
        if (is_unsigned) {
            // strtoull would wrap -5 to a huge positive number, so negative text is read as signed
            // and only a minus zero is accepted, as 0.
            if (*t == '-')
                return strtoll(t, &end, 10) == 0 && errno == 0 && (*u = 0, true);
            *u = strtoull(t, &end, 10);
        } else {
            *s = strtoll(t, &end, 10);
        }
        return errno == 0 && end && !*end;
    }
    double d = strtod(t, &end);
    // 1e3 passes as 1000 and 10.0 as 10, while 10.5 differs from its truncated value and is
    // refused.
    if (errno == ERANGE || !end || *end || !std::isfinite(d) || d != std::trunc(d))
        return false;
    if (is_unsigned) {
        // The bound is 2 to the 64th and is itself excluded: the largest uint64_t has no exact
        // double, and casting a double beyond the range is undefined.
        if (d < 0 || d >= 18446744073709551616.0)
            return false;
        *u = static_cast<uint64_t>(d);
        return true;
    }
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    *s = static_cast<int64_t>(d);
    return true;
}

template <class T>
void put(void *out, uint32_t *length, T v)
{
    memcpy(out, &v, sizeof v);
    *length = sizeof v;
}

bool as_double(const char *t, double *d)
{
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // make a good number fail.
    errno = 0;
    char *end = nullptr;
    *d = strtod(t, &end);
    return end && !*end && end != t && errno != ERANGE && std::isfinite(*d);
}

} // namespace

cJSON *rest_json_parse(const char *text, size_t length, char *why, size_t why_size)
{
    std::vector<Token> tokens;
    // cJSON stops at the first NUL, so text behind an embedded one would otherwise be ignored
    // without an error.
    if (strlen(text) != length) {
        snprintf(why, why_size, "the document holds a NUL byte");
        return nullptr;
    }
    if (!scan_numbers(text, length, tokens)) {
        snprintf(why, why_size, "a number has a leading zero");
        return nullptr;
    }
    const char *end = nullptr;
    // The last argument demands a NUL right after the document, which refuses trailing text; the
    // length is one larger so that this NUL lies inside the buffer cJSON may read.
    cJSON *root = cJSON_ParseWithLengthOpts(text, length + 1, &end, 1);
    if (!root) {
        snprintf(why, why_size, "not well-formed JSON at byte %ld", end ? static_cast<long>(end - text) : 0L);
        return nullptr;
    }
    size_t k = 0;
    // The scan and the parser must agree on the count of numbers. A surplus on either side would
    // mean items paired with the wrong text, so the whole tree is dropped.
    if (!attach(root, tokens, &k) || k != tokens.size()) {
        cJSON_Delete(root);
        snprintf(why, why_size, "the numbers of the document cannot be read");
        return nullptr;
    }
    return root;
}

const char *rest_json_number_text(const cJSON *item)
{
    // The text belongs to the item and goes with it. A number item created by rest_json_int32 has
    // no text, so it gives NULL too.
    return item && cJSON_IsNumber(item) ? item->valuestring : nullptr;
}

cJSON *rest_json_int32(int32_t value)
{
    return cJSON_CreateNumber(value);
}

cJSON *rest_json_raw_number(const char *text)
{
    // cJSON prints raw text unchecked, so the caller must pass a valid JSON number. The item is of
    // the raw kind, for which rest_json_number_text gives NULL.
    return cJSON_CreateRaw(text);
}

int rest_number_value(const char *text, int type, void *out, uint32_t *length)
{
    char t[400];
    if (!text || !trimmed(text, t, sizeof t))
        return -1;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
    switch (type) {
    case FLD_SHORT:
        if (!as_integer(t, false, &s, &u) || s < INT16_MIN || s > INT16_MAX)
            return -1;
        put(out, length, static_cast<int16_t>(s));
        return 0;
    case FLD_LONG:
    case FLD_INT:
        if (!as_integer(t, false, &s, &u) || s < INT32_MIN || s > INT32_MAX)
            return -1;
        put(out, length, static_cast<int32_t>(s));
        return 0;
    case FLD_UINT:
    case FLD_ULONG:
        if (!as_integer(t, true, &s, &u) || u > UINT32_MAX)
            return -1;
        put(out, length, static_cast<uint32_t>(u));
        return 0;
    case FLD_LLONG:
        if (!as_integer(t, false, &s, &u))
            return -1;
        put(out, length, s);
        return 0;
    case FLD_ULLONG:
        if (!as_integer(t, true, &s, &u))
            return -1;
        put(out, length, u);
        return 0;
    case FLD_CHAR:
    case FLD_UCHAR:
    case FLD_SCHAR:
    case FLD_BOOL: {
        // Except for the two explicitly signed or unsigned kinds, both readings of a byte are
        // accepted: 200 and -56 store the same byte.
        int64_t lo = type == FLD_SCHAR ? -128 : type == FLD_UCHAR ? 0 : -128;
        int64_t hi = type == FLD_SCHAR ? 127 : 255;
        if (!as_integer(t, false, &s, &u) || s < lo || s > hi)
            return -1;
        put(out, length, static_cast<char>(s));
        return 0;
    }
    case FLD_FLOAT:
        // Only the magnitude is checked: 1e39 is refused, while 0.1 is rounded to the nearest
        // float.
        if (!as_double(t, &d) || std::fabs(d) > FLT_MAX)
            return -1;
        put(out, length, static_cast<float>(d));
        return 0;
    case FLD_DOUBLE:
    case FLD_LDOUBLE:
        // A long double field is delivered as an 8-byte double as well, which keeps the value
        // within REST_VALUE_MAX.
        if (!as_double(t, &d))
            return -1;
        put(out, length, d);
        return 0;
    default:
        return -1;
    }
}

void rest_double_text(double value, char *out, size_t size)
{
    // 15 digits print 0.1 as 0.1. The sum of 0.1 and 0.2 would print as 0.3, which reads back as
    // another double, so it gets 17 digits, enough for any double.
    snprintf(out, size, "%.15g", value);
    if (strtod(out, nullptr) != value)
        snprintf(out, size, "%.17g", value);
}

cJSON *rest_json_double(double value)
{
    if (!std::isfinite(value))
        return cJSON_CreateNull();
    char text[40];
    rest_double_text(value, text, sizeof text);
    return cJSON_CreateRaw(text);
}
