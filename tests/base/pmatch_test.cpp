// WS_pmatch over byte ranges, including ranges that hold NUL bytes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kestin.h"

namespace {

// One row of the table: the bytes to match, the pattern and the exact int that WS_pmatch must
// return. The text is a std::string because its size fixes where the range ends; the pattern is a
// C string, so it ends at its first NUL.
struct MatchCase {
    const char *name;
    std::string text; // may hold NUL bytes
    const char *pattern;
    int expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class Pmatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Pmatch, Matches)
{
    const MatchCase &c = GetParam();
    // The end pointer is one past the last byte. data() is never null, so the two rows with empty
    // text pass an empty range, not a missing one.
    const char *b = c.text.data();
    EXPECT_EQ(WS_pmatch(b, b + c.text.size(), c.pattern), c.expected) << "pattern '" << c.pattern << "'";
}

using namespace std::string_literals;

// Each row's name becomes part of a test name, so it must be unique and hold only letters, digits
// or underscores. Rows with an embedded NUL need the s suffix: "abc\0def"s holds 7 bytes, while
// the plain literal would give a std::string of 3. RangeEndsAreUnsigned relies on 0xe9 being 233,
// between 97 for 'a' and 255; as signed chars the upper end would lie below the lower.
INSTANTIATE_TEST_SUITE_P(
    Glob, Pmatch,
    ::testing::Values(
        // Plain bytes, '*' and '?'.
        MatchCase{"StarAtEnd", "abc", "a*", 1},
        MatchCase{"StarInside", "abc", "a*c", 1},
        MatchCase{"QuestionMismatch", "abc", "a?d", 0},
        MatchCase{"QuestionMatches", "abc", "a?c", 1},
        MatchCase{"StarOnEmptyText", "", "*", 1},
        MatchCase{"EmptyPatternOnEmptyText", "", "", 1},
        MatchCase{"StarMatchesEmptyRest", "a", "a*", 1},
        MatchCase{"StarRunCountsAsOne", "abc", "a***c", 1},
        MatchCase{"StarBacktracks", "abcbd", "a*b?", 1},
        MatchCase{"StarNeedsTheRest", "abcbd", "a*bx", 0},
        MatchCase{"PatternLongerThanText", "ab", "abc", 0},
        MatchCase{"TextLongerThanPattern", "abcd", "abc", 0},
        MatchCase{"ExactText", "abc", "abc", 1},
        MatchCase{"QuestionNeedsAByte", "ab", "ab?", 0},
        MatchCase{"EmptyPatternOnText", "a", "", 0},
        // Sets.
        MatchCase{"RangeMatches", "abc", "[a-c]bc", 1},
        MatchCase{"NegatedSetRefuses", "abc", "[!a]bc", 0},
        MatchCase{"NegatedSetAccepts", "xbc", "[!a]bc", 1},
        MatchCase{"ItemsAndRanges", "q", "[a-cq]", 1},
        MatchCase{"ByteOutsideTheRange", "d", "[a-c]", 0},
        MatchCase{"RangeEndsAreUnsigned", "\xe9", "[a-\xff]", 1},
        MatchCase{"HighByteOutsideLowRange", "\xe9", "[a-z]", 0},
        MatchCase{"DashBeforeCloseIsAnItem", "-", "[a-]", 1},
        MatchCase{"DashAtStartIsAnItem", "-", "[-a]", 1},
        MatchCase{"EscapedCloseInASet", "]", "[\\]]", 1},
        MatchCase{"RangeStartingAtClose", "_", "[\\]-a]", 1},
        MatchCase{"RangeUpToEscapedClose", "]", "[A-\\]]", 1},
        MatchCase{"RangeUpToEscapedCloseMisses", "a", "[A-\\]]", 0},
        MatchCase{"EmptySetMatchesNothing", "]", "[]", 0},
        MatchCase{"EmptySetBeforeMoreText", "]a]", "[]a]", 0},
        MatchCase{"EmptyNegatedSetMatchesNothing", "x", "[!]", 0},
        MatchCase{"UnterminatedSetMatchesNothing", "a", "[a", 0},
        MatchCase{"UnterminatedAfterStar", "xa", "*[a", 0},
        MatchCase{"EscapeAtSetEndIsUnterminated", "a", "[a\\", 0},
        // Escapes.
        MatchCase{"EscapedStarIsLiteral", "*", "\\*", 1},
        MatchCase{"EscapedStarRefusesOther", "a", "\\*", 0},
        MatchCase{"EscapedQuestion", "?x", "\\?x", 1},
        MatchCase{"EscapedBackslash", "\\", "\\\\", 1},
        MatchCase{"EscapedOpenBracket", "[a]", "\\[a]", 1},
        // NUL bytes inside the range.
        MatchCase{"PatternEndsAtNulInText", "abc\0def"s, "abc", 1},
        MatchCase{"QuestionThenNulEndsTheText", "ab\0"s, "a?", 1},
        MatchCase{"QuestionRefusesNul", "a\0"s, "a?", 0},
        MatchCase{"NegatedItemSetRefusesNul", "\0"s, "[!a]", 0},
        MatchCase{"NegatedRangeSetAcceptsNul", "\0"s, "[!a-c]", 1},
        MatchCase{"NegatedMixedSetRefusesNul", "\0"s, "[!a-cx]", 0},
        MatchCase{"StarCrossesNul", "a\0b"s, "a*b", 1}),
    [](const ::testing::TestParamInfo<MatchCase> &i) { return std::string(i.param.name); });

TEST(PmatchArguments, RangeIsBoundedByEndNotByNul)
{
    // The array holds seven bytes with its NUL, but the calls below pass only the first three or
    // four, so a matcher that looked for the NUL would read too far.
    const char text[] = "abcdef";
    EXPECT_EQ(WS_pmatch(text, text + 3, "abc"), 1);
    EXPECT_EQ(WS_pmatch(text, text + 4, "abc"), 0) << "text is left and it is 'd', not NUL";
    EXPECT_EQ(WS_pmatch(text, text + 3, "abcd"), 0) << "'d' lies beyond the range";
    // The star must take "ab" and leave 'c' as the last byte. Matched up to the NUL, the text
    // would end in 'f' and the result would be 0.
    EXPECT_EQ(WS_pmatch(text, text + 3, "*c"), 1);
}

TEST(PmatchArguments, MissingArgumentsNeverMatch)
{
    const char text[] = "a";
    EXPECT_EQ(WS_pmatch(text, text + 1, nullptr), 0);
    // "*" accepts even an empty range, so the 0 here and below comes from the pointers themselves
    // and not from a mismatch.
    EXPECT_EQ(WS_pmatch(nullptr, text + 1, "*"), 0);
    // The start lies after the end, and such a reversed range gives 0 as well.
    EXPECT_EQ(WS_pmatch(text + 1, text, "*"), 0);
}

} // namespace
