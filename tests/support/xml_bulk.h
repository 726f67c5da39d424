/*
 * xml_bulk.h - large XML made in a test: a piece repeated, or a printf
 * form repeated with a counter (many attributes or namespace declarations
 * on one element).
 */
#ifndef VESK_TEST_XML_BULK_H
#define VESK_TEST_XML_BULK_H

#include <cstdio>
#include <string>

namespace vesk::test {

inline std::string repeat(const std::string &piece, int n)
{
    std::string out;
    out.reserve(piece.size() * (size_t)(n > 0 ? n : 0));
    for (int i = 0; i < n; i++)
        out += piece;
    return out;
}

// FORM (with two %d, both given the counter) for 0 .. N-1, joined.
inline std::string numbered(const char *form, int n)
{
    std::string out;
    char one[128];
    for (int i = 0; i < n; i++) {
        snprintf(one, sizeof one, form, i, i);
        out += one;
    }
    return out;
}

} // namespace vesk::test

#endif
