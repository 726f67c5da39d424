// WS_multienc_conv: names, results, output blocks and what is logged.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "kestin.h"
#include "ulog_reader.h"

namespace {

using vesk::test::UlogCapture;

// Drives WS_multienc_conv through a table of encoding pairs, then through refused arguments, a
// stateful round trip and the sizing of the output block. Each conversion gets the address of a
// char pointer, and the tests look at the return value and that pointer together, because a failed
// conversion can still leave a block that the caller has to free. Block sizes come from the
// ws_block_header that sits directly before the payload. This helper steps back one header to
// reach it, so it needs a non-null pointer to the start of a payload, not one into its middle.
size_t block_length(const void *block)
{
    return static_cast<const ws_block_header *>(block)[-1].length;
}

// One row of the conversion table. The output field is compared when the call returns more than
// zero, and block_left is looked at in the other outcomes, so a success row leaves it false.
struct ConvCase {
    const char *name;
    const char *to;
    const char *from;
    std::string input;
    int64_t result;       // expected return value
    std::string output;   // expected bytes when result > 0
    int logged_189;       // DROSK_CAT:189 lines expected
    bool block_left;      // after a failure: the caller still owns a block
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ConvCase &c, std::ostream *os)
{
    *os << c.name;
}

class Conversion : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Conversion, GivesTheExpectedResult)
{
    // The result picks one of three checks: converted text, a failure that leaves a block, or a
    // failure that leaves none.
    const ConvCase &c = GetParam();
    UlogCapture ulog;
    // Starting from null makes the conversion allocate for itself, so a pointer that is still null
    // afterwards shows that no block was left behind.
    char *out = nullptr;
    int64_t r = WS_multienc_conv(c.to, c.from, c.input.data(), c.input.size(), &out);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(ulog.count("DROSK_CAT", 189), c.logged_189);
    if (r > 0) {
        ASSERT_NE(out, nullptr);
        // The string is built from the returned length, not from the terminator, so a zero byte
        // inside the text would not cut the comparison short.
        EXPECT_EQ(std::string(out, size_t(r)), c.output);
        EXPECT_EQ(out[r], '\0') << "the text is NUL-terminated";
        // The length leaves room for two bytes beyond the text, which is enough for a terminator
        // in a two-byte encoding.
        EXPECT_GE(block_length(out), size_t(r) + 2);
    } else if (c.block_left) {
        // This has to be an assertion that stops the test, since the next check reads the header
        // in front of the block.
        ASSERT_NE(out, nullptr) << "the partly written block stays with the caller";
        EXPECT_EQ(static_cast<ws_block_header *>(static_cast<void *>(out))[-1].in_use, 1);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    // WS_free ignores null, so one call serves all three outcomes.
    WS_free(out);
}

// In UTF-8 the e-acute takes two bytes and in Latin-1 one, so the same word is 5 bytes one way and
// 4 the other. An encoding that cannot be opened gives one log line and no block. Input that fails
// midway gives no log line but leaves the block: 0xc3 is followed by "(" instead of a continuation
// byte, the euro sign has no place in ISO-8859-1, and the last of these rows stops after two bytes
// of a three-byte sequence.
INSTANTIATE_TEST_SUITE_P(
    Encodings, Conversion,
    ::testing::Values(
        ConvCase{"Utf8ToLatin1", "ISO-8859-1", "UTF-8", "caf\xc3\xa9", 4, "caf\xe9", 0, false},
        ConvCase{"Latin1ToUtf8", "UTF-8", "ISO-8859-1", "caf\xe9", 5, "caf\xc3\xa9", 0, false},
        ConvCase{"KeepSameAsTarget", "keepSame", "UTF-8", "caf\xc3\xa9", 5, "caf\xc3\xa9", 0, false},
        ConvCase{"KeepSameAsSourceAnyCase", "UTF-8", "keepsame", "caf\xc3\xa9", 5, "caf\xc3\xa9", 0, false},
        ConvCase{"KeepSameBothSides", "keepSame", "KEEPSAME", "abc", -1, "", 1, false},
        ConvCase{"UnknownEncoding", "NO-SUCH-CHARSET", "UTF-8", "abc", -1, "", 1, false},
        ConvCase{"InvalidUtf8", "ISO-8859-1", "UTF-8", "ab\xc3(", -1, "", 0, true},
        ConvCase{"UnmappableCharacter", "ISO-8859-1", "UTF-8", "\xe2\x82\xac", -1, "", 0, true},
        ConvCase{"TruncatedSequence", "UTF-16LE", "UTF-8", "a\xe2\x82", -1, "", 0, true},
        ConvCase{"EmptyInput", "UTF-8", "ISO-8859-1", "", -1, "", 0, false}),
    [](const ::testing::TestParamInfo<ConvCase> &i) { return std::string(i.param.name); });

TEST(ConversionArguments, MissingArgumentsAreRefusedSilently)
{
    UlogCapture ulog;
    char *out = nullptr;
    // Each call spoils one argument and keeps the others usable, so a refusal can be traced to
    // that argument.
    EXPECT_EQ(WS_multienc_conv(nullptr, "UTF-8", "a", 1, &out), -1);
    EXPECT_EQ(WS_multienc_conv("UTF-8", nullptr, "a", 1, &out), -1);
    EXPECT_EQ(WS_multienc_conv("", "UTF-8", "a", 1, &out), -1);
    EXPECT_EQ(WS_multienc_conv("UTF-8", "", "a", 1, &out), -1);
    EXPECT_EQ(WS_multienc_conv("UTF-8", "UTF-8", nullptr, 1, &out), -1);
    EXPECT_EQ(WS_multienc_conv("UTF-8", "UTF-8", "a", 0, &out), -1);
    EXPECT_EQ(WS_multienc_conv("UTF-8", "UTF-8", "a", 1, nullptr), -1);
    // One pointer is shared by the calls above, so this shows that none of those refusals stored a
    // block in it.
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(ulog.lines().empty());
}

// A stateful target ends in a shift state; the closing escape sequence must
// be written or the text does not decode back.
TEST(StatefulConversion, Iso2022JpRoundTripKeepsTheText)
{
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"; // three kanji
    char *jis = nullptr;
    int64_t n = WS_multienc_conv("ISO-2022-JP", "UTF-8", japanese.data(), japanese.size(), &jis);
    ASSERT_GT(n, 0);
    std::string encoded(jis, size_t(n));
    // ESC ( B selects ASCII again. Without these three bytes the text would end in the two-byte
    // kanji set, and anything appended to it would be misread.
    EXPECT_EQ(encoded.substr(encoded.size() - 3), "\x1b(B") << "the shift back to ASCII is missing";

    char *back = nullptr;
    int64_t m = WS_multienc_conv("UTF-8", "ISO-2022-JP", jis, size_t(n), &back);
    ASSERT_GT(m, 0);
    EXPECT_EQ(std::string(back, size_t(m)), japanese);
    WS_free(jis);
    WS_free(back);
}

TEST(OutputBlock, OnePassBlockIsFourTimesTheInputPlusTwo)
{
    for (size_t n : {size_t(1), size_t(5), size_t(1000)}) {
        std::string ascii(n, 'q');
        char *out = nullptr;
        int64_t r = WS_multienc_conv("UTF-16LE", "ASCII", ascii.data(), n, &out);
        ASSERT_EQ(r, int64_t(2 * n));
        // For n = 5 the text takes 10 bytes and the block 22, so the size follows from the input
        // length and not from what was written.
        EXPECT_EQ(block_length(out), 4 * n + 2) << "n = " << n;
        EXPECT_EQ(out[0], 'q');
        EXPECT_EQ(out[1], '\0');
        WS_free(out);
    }
}

TEST(OutputBlock, ExistingBlockIsGrownNotReplaced)
{
    // Three bytes cannot hold the 64 characters below, so the conversion has to enlarge this block
    // and may move it.
    char *out = static_cast<char *>(WS_malloc_any(3));
    ASSERT_NE(out, nullptr);
    std::string text(64, 'z');
    int64_t r = WS_multienc_conv("UTF-8", "ISO-8859-1", text.data(), text.size(), &out);
    ASSERT_EQ(r, 64);
    EXPECT_EQ(std::string(out, 64), text);
    EXPECT_EQ(block_length(out), 4 * text.size() + 2);
    WS_free(out); // the only block left; LSan reports the first one if it leaked
}

TEST(OutputBlock, NothingProducedGivesZeroAndNoBlock)
{
    // A lone byte-order mark converts to no characters at all.
    char *out = static_cast<char *>(WS_malloc_any(8));
    // The mark FF FE tells the decoder that little-endian text follows and is consumed, which
    // leaves nothing to write.
    int64_t r = WS_multienc_conv("UTF-8", "UTF-16", "\xff\xfe", 2, &out);
    EXPECT_EQ(r, 0);
    // The block passed in has been given up as well, so the test has nothing to free.
    EXPECT_EQ(out, nullptr);
}

} // namespace
