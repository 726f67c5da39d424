/*
 * typed_format.cpp - printf-style formatting with typed arguments.
 *
 * Catalog texts are data: a text may name more conversions than a caller
 * passes, or a conversion that does not fit the argument.  This formatter
 * walks the format itself and prints each argument by the kind it really
 * has, so no text can make the library read a value of the wrong type.
 * Called by the catalog module and through vnx_format_typed.  No state.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "ordal_internal.h"

namespace {

struct Spec {
    char flags[8] = {0};
    int width = -1;     // -1: none
    int precision = -1; // -1: none
    char length[3] = {0};
    char conv = 0;
};

bool is_conv(char c)
{
    return c && strchr("diouxXeEfFgGaAcspn", c) != nullptr;
}

int clamp_field(long long v)
{
    if (v < 0)
        return 0;
    return v > ordal::kMaxFieldWidth ? ordal::kMaxFieldWidth : static_cast<int>(v);
}

// Builds "%<flags><width>.<prec><length><conv>" keeping only the flags that
// are defined for CONV, so the snprintf call below is always well-defined.
std::string sub_format(const Spec &s, char conv, const char *length, bool use_precision)
{
    const char *allowed;
    switch (conv) {
    case 'd': case 'i':
        allowed = "-+ 0";
        break;
    case 'o': case 'u': case 'x': case 'X':
        allowed = "-#0";
        break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        allowed = "-+ #0";
        break;
    default:
        allowed = "-";
        break;
    }
    std::string f = "%";
    for (const char *p = s.flags; *p; p++)
        if (strchr(allowed, *p) && f.find(*p) == std::string::npos)
            f += *p;
    if (s.width >= 0)
        f += std::to_string(s.width);
    if (use_precision && s.precision >= 0) {
        f += '.';
        f += std::to_string(s.precision);
    }
    f += length;
    f += conv;
    return f;
}

template <class T>
void append_printf(std::string &out, const std::string &fmt, T value)
{
    char small[256];
    int n = snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(big.data(), big.size(), fmt.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
}

bool is_float_conv(char c)
{
    return c && strchr("eEfFgGaA", c) != nullptr;
}

// The unsigned value a C conversion would print for a signed argument,
// wrapped to the width its length modifier names.
unsigned long long as_unsigned(long long v, const char *length)
{
    if (strcmp(length, "hh") == 0)
        return static_cast<unsigned char>(v);
    if (strcmp(length, "h") == 0)
        return static_cast<unsigned short>(v);
    if (length[0] == '\0')
        return static_cast<unsigned int>(v);
    return static_cast<unsigned long long>(v);
}

void format_integer(std::string &out, const Spec &s, const vnx_arg &a)
{
    bool is_signed = a.kind == vnx_arg::VNX_ARG_INT;
    char c = s.conv;
    if (is_float_conv(c)) {
        double d = is_signed ? static_cast<double>(a.v.i) : static_cast<double>(a.v.u);
        append_printf(out, sub_format(s, c, "", true), d);
        return;
    }
    if (c == 'c') {
        unsigned long long u = is_signed ? static_cast<unsigned long long>(a.v.i) : a.v.u;
        if (is_signed ? (a.v.i > 0 && a.v.i < 256) : (u > 0 && u < 256)) {
            append_printf(out, sub_format(s, 'c', "", false), static_cast<int>(u));
            return;
        }
        if (u == 0)
            return; // a NUL character would cut the line
        c = 'd';
    }
    if (c == 'p') {
        append_printf(out, sub_format(s, 'p', "", false),
                      reinterpret_cast<void *>(static_cast<uintptr_t>(is_signed ? a.v.i : a.v.u)));
        return;
    }
    bool cross = (c == 's');
    if (cross)
        c = is_signed ? 'd' : 'u';
    if (c == 'd' || c == 'i') {
        if (is_signed)
            append_printf(out, sub_format(s, 'd', "ll", !cross), a.v.i);
        else
            append_printf(out, sub_format(s, 'u', "ll", !cross), a.v.u);
        return;
    }
    unsigned long long u = is_signed ? as_unsigned(a.v.i, s.length) : a.v.u;
    append_printf(out, sub_format(s, c, "ll", !cross), u);
}

void format_one(std::string &out, const Spec &s, const vnx_arg &a)
{
    switch (a.kind) {
    case vnx_arg::VNX_ARG_INT:
    case vnx_arg::VNX_ARG_UINT:
        format_integer(out, s, a);
        return;
    case vnx_arg::VNX_ARG_DBL:
        if (is_float_conv(s.conv))
            append_printf(out, sub_format(s, s.conv, "", true), a.v.d);
        else
            append_printf(out, sub_format(s, 'g', "", false), a.v.d);
        return;
    case vnx_arg::VNX_ARG_STR:
        append_printf(out, sub_format(s, 's', "", s.conv == 's'), a.v.s ? a.v.s : "(null)");
        return;
    case vnx_arg::VNX_ARG_PTR:
        if (s.conv == 's' && !a.v.p)
            append_printf(out, sub_format(s, 's', "", false), "(null)");
        else
            append_printf(out, sub_format(s, 'p', "", false), a.v.p);
        return;
    }
}

// Reads a '*' field: it takes an argument, as in printf.  Only an integer
// argument gives a value; any other kind is used up and ignored.
bool star_value(const vnx_arg *args, int nargs, int &next, long long &value)
{
    if (next >= nargs)
        return false;
    const vnx_arg &a = args[next++];
    if (a.kind == vnx_arg::VNX_ARG_INT) {
        value = a.v.i;
        return true;
    }
    if (a.kind == vnx_arg::VNX_ARG_UINT) {
        value = a.v.u > static_cast<unsigned long long>(ordal::kMaxFieldWidth) ? ordal::kMaxFieldWidth
                                                                             : static_cast<long long>(a.v.u);
        return true;
    }
    return false;
}

// Parses one conversion starting after '%'.  Returns the position after it,
// or nullptr when the text there is not a complete conversion.
const char *parse_spec(const char *p, Spec &s, const vnx_arg *args, int nargs, int &next)
{
    size_t nf = 0;
    while (*p && strchr("-+ #0'", *p)) {
        if (nf < sizeof s.flags - 1 && *p != '\'')
            s.flags[nf++] = *p;
        p++;
    }
    if (*p == '*') {
        long long w;
        if (star_value(args, nargs, next, w)) {
            if (w < 0) {
                if (nf < sizeof s.flags - 1)
                    s.flags[nf++] = '-';
                w = w < -ordal::kMaxFieldWidth ? ordal::kMaxFieldWidth : -w;
            }
            s.width = clamp_field(w);
        }
        p++;
    } else if (*p >= '0' && *p <= '9') {
        long long w = 0;
        while (*p >= '0' && *p <= '9') {
            if (w <= ordal::kMaxFieldWidth)
                w = w * 10 + (*p - '0');
            p++;
        }
        s.width = clamp_field(w);
    }
    if (*p == '.') {
        p++;
        long long pr = 0;
        if (*p == '*') {
            long long v;
            if (star_value(args, nargs, next, v) && v >= 0)
                pr = v;
            else
                pr = -1; // a negative precision counts as none
            p++;
        } else {
            while (*p >= '0' && *p <= '9') {
                if (pr <= ordal::kMaxFieldWidth)
                    pr = pr * 10 + (*p - '0');
                p++;
            }
        }
        s.precision = pr < 0 ? -1 : clamp_field(pr);
    }
    size_t nl = 0;
    while (*p && strchr("hlLqjzt", *p) && nl < 2)
        s.length[nl++] = *p++;
    if (!is_conv(*p))
        return nullptr;
    s.conv = *p;
    return p + 1;
}

} // namespace

namespace ordal {

void format_typed_append(std::string &out, const char *format, const vnx_arg *args, int nargs)
{
    if (!format)
        return;
    if (!args)
        nargs = 0;
    int next = 0;
    const char *p = format;
    while (*p) {
        const char *pct = strchr(p, '%');
        if (!pct) {
            out.append(p);
            return;
        }
        out.append(p, static_cast<size_t>(pct - p));
        if (pct[1] == '%') {
            out += '%';
            p = pct + 2;
            continue;
        }
        Spec s;
        const char *end = parse_spec(pct + 1, s, args, nargs, next);
        if (!end) {
            // Not a conversion: show the text as it stands and go on.
            out += '%';
            p = pct + 1;
            continue;
        }
        p = end;
        if (next >= nargs)
            continue; // a missing argument prints nothing
        const vnx_arg &a = args[next++];
        if (s.conv == 'n')
            continue; // never writes through an argument
        format_one(out, s, a);
    }
}

void format_plain_append(std::string &out, const vnx_arg &a)
{
    Spec s;
    switch (a.kind) {
    case vnx_arg::VNX_ARG_INT:
    case vnx_arg::VNX_ARG_UINT:
        s.conv = 'd';
        break;
    case vnx_arg::VNX_ARG_DBL:
        s.conv = 'g';
        break;
    case vnx_arg::VNX_ARG_STR:
        s.conv = 's';
        break;
    case vnx_arg::VNX_ARG_PTR:
        s.conv = 'p';
        break;
    }
    format_one(out, s, a);
}

} // namespace ordal

extern "C" int vnx_format_typed(char *buf, size_t size, const char *format, const vnx_arg *args, int nargs)
{
    std::string out;
    ordal::format_typed_append(out, format, args, nargs);
    return static_cast<int>(ordal::copy_cut(buf, size, out));
}
