// Field-name forms of xsi:type and mixed content for outbound calls: what
// changes, what is left alone, and that long names from the network stay
// bounded.
#include <gtest/gtest.h>
#include <string>

#include "datamappinghandler.h"
#include "gdom.h"
#include "gdom_doc.h"

namespace {

using vesk::test::Doc;

TEST(XsiTypeNames, FieldNamesBecomeElementsWithXsiTypeAgain)
{
    struct {
        const char *what;
        const char *in;
        const char *out;
    } const cases[] = {
        {"a name with a type", "<r><price__xsitype__decimal>1.5</price__xsitype__decimal></r>",
         "<r><price xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"decimal\">1.5</price></r>"},
        {"a prefixed name keeps its prefix for the type",
         "<r xmlns:p=\"urn:p\"><p:price__xsitype__decimal>1</p:price__xsitype__decimal></r>",
         "<r xmlns:p=\"urn:p\"><p:price xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:type=\"p:decimal\">1</p:price></r>"},
        {"mixed content comes back as the element's text",
         "<r><note><note__content__data>text</note__content__data><b>x</b></note></r>",
         "<r><note>text<b>x</b></note></r>"},
        {"a name without a type after the mark is left alone", "<r><a__xsitype__>1</a__xsitype__></r>",
         "<r><a__xsitype__>1</a__xsitype__></r>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Doc d(c.in);
        ASSERT_TRUE(d.ok());
        xsitype_mangle_out(d.root());
        EXPECT_EQ(d.xml(), c.out);
    }
}

TEST(XsiTypeNames, ReceivedNamesWithoutAFieldAreLeftAlone)
{
    // No field table knows these names: nothing may change, whatever the
    // length of the name or of the type a peer sends.
    const std::string long_type(5000, 't');
    const std::string long_name(1200, 'n');
    const std::string in = "<r xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><a xsi:type=\"x:" + long_type +
                           "\">1</a><" + long_name + " xsi:type=\"int\">2</" + long_name + "></r>";
    Doc d(in);
    ASSERT_TRUE(d.ok());
    std::string before = d.xml();
    xsitype_mangle_in(nullptr, d.root());
    EXPECT_EQ(d.xml(), before);
}

} // namespace
