/*
 * pmatch.cpp - glob matching of a byte range against a pattern.
 *
 * The text is a range (it may hold NUL bytes); the pattern is a C string.
 * '*' tries the rest of the pattern at every later position, so the cost
 * grows quickly with the number of '*' for hostile patterns: no deliverable
 * feeds it patterns from outside.  Pure functions, no state, no lock.
 */
#include "pmatch.h"

namespace {

using byte = unsigned char;

/* One set item or range end: a byte, or an escaped byte. */
byte set_byte(const byte *&p)
{
    if (*p == WS_PM_ESCAPE && p[1]) {
        p += 2;
        return p[-1];
    }
    return *p++;
}

/* The set whose items start at P (just after '[') against C: 1 when it
 * matches, 0 when not, -1 for an empty or unterminated set, which matches
 * nothing.  *NEXT is set to the byte after the closing ']'. */
int match_set(const byte *p, byte c, const byte **next)
{
    bool negate = *p == WS_PM_SET_NOT;
    if (negate)
        p++;
    bool matched = false, has_single = false, has_item = false;
    while (*p && *p != WS_PM_SET_CLOSE) {
        byte low = set_byte(p);
        has_item = true;
        if (*p == WS_PM_RANGE && p[1] && p[1] != WS_PM_SET_CLOSE) {
            p++;
            byte high = set_byte(p);
            if (low <= c && c <= high)
                matched = true;
        } else {
            has_single = true;
            if (c == low)
                matched = true;
        }
    }
    if (*p != WS_PM_SET_CLOSE || !has_item)
        return -1;
    *next = p + 1;
    if (!negate)
        return matched ? 1 : 0;
    /* A NUL byte is kept out of negated sets that name single bytes. */
    if (c == 0 && has_single)
        return 0;
    return matched ? 0 : 1;
}

int match(const byte *t, const byte *end, const byte *p)
{
    for (;; t++) {
        if (t == end) {
            while (*p == WS_PM_ANY_RUN)
                p++;
            return *p == 0;
        }
        if (*p == 0)
            return *t == 0;
        switch (*p) {
        case WS_PM_ANY_RUN:
            while (*p == WS_PM_ANY_RUN)
                p++;
            if (*p == 0)
                return 1;
            for (; t < end; t++)
                if (match(t, end, p))
                    return 1;
            return 0;
        case WS_PM_ANY_BYTE:
            if (*t == 0)
                return 0;
            p++;
            break;
        case WS_PM_SET_OPEN: {
            const byte *next = nullptr;
            if (match_set(p + 1, *t, &next) != 1)
                return 0;
            p = next;
            break;
        }
        case WS_PM_ESCAPE:
            /* A trailing '\' stands for itself. */
            if (p[1])
                p++;
            if (*t != *p)
                return 0;
            p++;
            break;
        default:
            if (*t != *p)
                return 0;
            p++;
            break;
        }
    }
}

} // namespace

extern "C" int WS_pmatch(const char *begin, const char *end, const char *pattern)
{
    if (!pattern)
        return 0;
    if (begin != end && (!begin || !end || end < begin))
        return 0;
    return match(reinterpret_cast<const byte *>(begin), reinterpret_cast<const byte *>(end),
                 reinterpret_cast<const byte *>(pattern));
}
