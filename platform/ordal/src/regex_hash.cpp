/*
 * regex_hash.cpp - POSIX regular expressions and the platform's string hash.
 *
 * The hash is 32-bit FNV-1a reduced modulo the table size: stable across
 * runs and machines, so tables built from it behave the same everywhere.
 * No state.
 */
#include <cstdint>
#include <cstring>
#include <regex.h>

#include "ordal_internal.h"

extern "C" {

int vnx_regcomp(vnx_regex_t *regex, const char *pattern, int flags)
{
    if (!regex)
        return REG_BADPAT;
    regex->compiled = 0;
    if (!pattern)
        return REG_BADPAT;
    int cflags = REG_NOSUB;
    if (flags & VNX_REG_EXTENDED)
        cflags |= REG_EXTENDED;
    if (flags & VNX_REG_ICASE)
        cflags |= REG_ICASE;
    int rc = regcomp(&regex->re, pattern, cflags);
    if (rc == 0)
        regex->compiled = 1;
    return rc;
}

int vnx_regexec(const vnx_regex_t *regex, const char *text)
{
    if (!regex || !regex->compiled || !text)
        return REG_NOMATCH;
    return regexec(&regex->re, text, 0, nullptr, 0);
}

size_t vnx_regerror(int code, const vnx_regex_t *regex, char *buf, size_t size)
{
    return regerror(code, regex && regex->compiled ? &regex->re : nullptr, buf, size);
}

void vnx_regfree(vnx_regex_t *regex)
{
    if (regex && regex->compiled) {
        regfree(&regex->re);
        regex->compiled = 0;
    }
}

int vnx_strhash(const char *text, int n)
{
    if (!text || n < 1)
        return -1;
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return static_cast<int>(h % static_cast<uint32_t>(n));
}

} // extern "C"
