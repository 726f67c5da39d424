// Encoding detection of XML payloads: byte-order marks before the
// declaration, the declaration's encoding in either quote, the defaults,
// a long declaration examined safely; and the skipping of marks and
// declarations.
#include <gtest/gtest.h>
#include <string>

#include "validation.h"

namespace {

// The payload is mark, decl and rest joined in that order, so the sizes of the parts also tell how
// far each skipping function has to advance.
struct EncodingCase {
    const char *what;
    std::string mark;       // what skip_bom skips
    std::string decl;       // what skip_xml_decl skips (blanks after it included)
    std::string rest;
    const char *encoding;   // detect_encoding
};

// Pads with blanks between the version and the encoding until the declaration has exactly the
// given length. For ISO-8859-1 the fixed parts take 19 and 24 bytes, so 99 needs 56 blanks. A
// length below 43 would make the unsigned subtraction wrap.
std::string decl_of(size_t length, const char *encoding)
{
    std::string head = "<?xml version=\"1.0\"";
    std::string tail = std::string(" encoding=\"") + encoding + "\"?>";
    return head + std::string(length - head.size() - tail.size(), ' ') + tail;
}

TEST(DetectEncoding, Table)
{
    const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    // Marks that contain zero bytes are built with an explicit length, since a plain literal would
    // end at the first zero.
    const EncodingCase cases[] = {
        {"UTF-8 mark", "\xEF\xBB\xBF", "", "<a/>", "UTF-8"},
        {"UTF-32BE mark", std::string("\x00\x00\xFE\xFF", 4), "", "<", "UTF-32BE"},
        {"UTF-32LE mark is tested before UTF-16LE", std::string("\xFF\xFE\x00\x00", 4), "", "<", "UTF-32LE"},
        {"UTF-16BE mark", "\xFE\xFF", "", "<a/>", "UTF-16BE"},
        {"a UTF-16LE mark wins over the declaration", "\xFF\xFE", latin, "", "UTF-16LE"},
        {"declaration with double quotes", "", latin, "<a/>", "ISO-8859-1"},
        {"declaration with apostrophes, blanks after it", "", "<?xml version='1.0' encoding='ISO-8859-1'?>\n  ",
         "<a/>", "ISO-8859-1"},
        {"an empty encoding value", "", "<?xml version=\"1.0\" encoding=\"\"?>", "<a/>", "UTF-8"},
        {"an unquoted encoding value", "", "<?xml version=\"1.0\" encoding=latin1?>", "<a/>", "UTF-8"},
        {"a declaration without encoding", "", "<?xml version=\"1.0\"?>", "<a/>", "UTF-8"},
        {"a declaration that does not end", "", "", "<?xml version=\"1.0\" encoding=\"X\"", "UTF-8"},
        {"no declaration", "", "", "<a/>", "UTF-8"},
        {"a payload shorter than a declaration", "", "", "<?", "UTF-8"},
        {"a declaration of 99 bytes is examined", "", decl_of(99, "ISO-8859-1"), "<a/>", "ISO-8859-1"},
        {"a declaration of 150 bytes is examined within its first 99", "", decl_of(150, "ISO-8859-1"), "<a/>",
         "UTF-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string payload = c.mark + c.decl + c.rest;
        // Filled beforehand so that a case expecting UTF-8 proves the default is really written.
        char name[64] = "garbage";
        EXPECT_EQ(detect_encoding(payload.data(), payload.size(), name, sizeof name), 0);
        EXPECT_STREQ(name, c.encoding);
        size_t rest = 0;
        const char *after = skip_bom(payload.data(), payload.size(), &rest);
        EXPECT_EQ((size_t)(after - payload.data()), c.mark.size());
        EXPECT_EQ(rest, payload.size() - c.mark.size());
        // Without a mark, the declaration is skipped from the start.
        const std::string unmarked = c.decl + c.rest;
        // Skipping is not bound by the 99 bytes examined for the encoding: the 150-byte
        // declaration is passed over whole although its encoding goes unread. A declaration
        // without an end is not skipped at all.
        after = skip_xml_decl(unmarked.data(), unmarked.size(), &rest);
        EXPECT_EQ((size_t)(after - unmarked.data()), c.decl.size());
        EXPECT_EQ(rest, c.rest.size());
    }
}

TEST(DetectEncoding, NameIsCutToItsBuffer)
{
    const std::string payload = "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>";
    // Room for five characters and the NUL, so ISO-8859-15 is cut to "ISO-8" and still terminated.
    char name[6];
    detect_encoding(payload.data(), payload.size(), name, sizeof name);
    EXPECT_STREQ(name, "ISO-8");
}

} // namespace
