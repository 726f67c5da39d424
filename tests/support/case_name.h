/*
 * case_name.h - test names from the words of a table's cases, for the
 * name generators of parameterised tests: "quiet missing argument"
 * becomes QuietMissingArgument, so a test's name reads as its case does
 * and never as a dump of the case's bytes.
 */
#ifndef VESK_TEST_CASE_NAME_H
#define VESK_TEST_CASE_NAME_H

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace vesk::test {

// WORDS in camel case, every character that is no letter or digit taken
// as a word break.
inline std::string case_name(const char *words)
{
    std::string out;
    bool start = true;
    for (const char *p = words ? words : ""; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c)) {
            start = true;
            continue;
        }
        out += start ? static_cast<char>(toupper(c)) : static_cast<char>(c);
        start = false;
    }
    return out.empty() ? "Unnamed" : out;
}

// Name generator for tables whose cases carry their words in `what`.
struct NameFromWhat {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P> &info) const
    {
        return case_name(info.param.what);
    }
};

} // namespace vesk::test

#endif
