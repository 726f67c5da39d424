// Multi-reference resolution of received bodies: a body with href/id or
// ref/id values reads afterwards like the body with every value in place;
// what names nothing is left alone; a value that refers to itself and a
// body whose values would expand without end stop the resolution.
#include <gtest/gtest.h>
#include <string>

#include "gdom_doc.h"
#include "gdomt_mradt_deal.h"

namespace {

using vesk::test::Doc;

// Left open on purpose; envelope() adds the Body and the closing tag.
const std::string ENV = "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">";

std::string envelope(const std::string &body)
{
    return ENV + "<e:Body>" + body + "</e:Body></e:Envelope>";
}

// The text of BODY in an envelope, as the engine's DOM writes it.
std::string text_of(const std::string &body)
{
    // Expected text takes the same way through parser and writer as the resolved tree, so
    // differences of notation, such as how an empty element is written, cannot fail a comparison.
    // EXPECT is used because ASSERT cannot return from a function with a result.
    Doc d(envelope(body));
    EXPECT_TRUE(d.ok()) << body;
    return d.xml();
}

// In these cases 0 means the body was not considered, 1 that it has identifiers but no
// multi-reference, and 2 that a reference was met. A 2 does not promise a change: a reference to
// an unknown identifier gives 2 and leaves the body as sent.
struct Case {
    const char *what;
    std::string sent;
    int result;
    std::string inlined; // what the body reads like afterwards
};

// Resolution moves a value's content to where it is referred to: for href="#i1" and a value
// holding 42, the element a loses its href and reads 42, and the used value disappears from the
// body. A used value with an xsi:type is kept as an empty element instead.
TEST(MultiReference, ResolvedBodiesReadLikeTheirInlinedForm)
{
    const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    // Only a body whose last child has an id is resolved, so the array case ends with an otherwise
    // unused n element. Nothing refers to it, hence it survives in the expected text.
    const Case cases[] = {
        {"a single operation element is left alone", "<op><a href=\"#i1\"/></op>", 0,
         "<op><a href=\"#i1\"/></op>"},
        {"a SOAP 1.1 reference to a text", "<op><a href=\"#i1\"/></op><m id=\"i1\">42</m>", 2, "<op><a>42</a></op>"},
        {"a used identifier element with a type stays, empty and without its id",
         "<op><a href=\"#i1\"/></op><m" + xsi + " id=\"i1\" xsi:type=\"int\">42</m>", 2,
         "<op><a>42</a></op><m" + xsi + " xsi:type=\"int\"/>"},
        {"two references to one structure both get its members",
         "<op><a href=\"#s\"/><b href=\"#s\"/></op><m id=\"s\"><x>1</x><y>2</y></m>", 2,
         "<op><a><x>1</x><y>2</y></a><b><x>1</x><y>2</y></b></op>"},
        {"a SOAP 1.2 reference holds the bare identifier",
         "<op><a ref=\"i1\"/></op><m id=\"i1\"><x>1</x></m>", 2, "<op><a><x>1</x></a></op>"},
        {"references to unknown identifiers are left as they are",
         "<op><a href=\"#nope\"/></op><m id=\"i1\">1</m>", 2, "<op><a href=\"#nope\"/></op><m id=\"i1\">1</m>"},
        {"a body whose last child has no id is left alone",
         "<op><a href=\"#i1\"/></op><m id=\"i1\">1</m><z/>", 0, "<op><a href=\"#i1\"/></op><m id=\"i1\">1</m><z/>"},
        {"identifiers without references", "<op id=\"i0\"/><m id=\"i1\">1</m>", 1,
         "<op id=\"i0\"/><m id=\"i1\">1</m>"},
        {"an attachment reference is no multi-reference",
         "<op><a href=\"cid:x@y\"/><b ref=\"cid:z\"/></op><m id=\"i1\">1</m>", 1,
         "<op><a href=\"cid:x@y\"/><b ref=\"cid:z\"/></op><m id=\"i1\">1</m>"},
        {"a value that refers to further values",
         "<op><a href=\"#s\"/></op><m id=\"s\"><x href=\"#t\"/><y>2</y></m><m id=\"t\"><k>7</k></m>", 2,
         "<op><a><x><k>7</k></x><y>2</y></a></op>"},
        {"an array of references to one value, the value sent before them",
         "<op><m id=\"v\"><k>1</k></m><arr><i href=\"#v\"/><i href=\"#v\"/><i href=\"#v\"/></arr></op><n id=\"z\"/>", 2,
         "<op><arr><i><k>1</k></i><i><k>1</k></i><i><k>1</k></i></arr></op><n id=\"z\"/>"},
        {"a reference after a nested value that ends its structure",
         "<op><s><t><u href=\"#i1\"/></t></s><w href=\"#i2\"/></op><m id=\"i1\">1</m><m id=\"i2\">2</m>", 2,
         "<op><s><t><u>1</u></t></s><w>2</w></op>"},
        {"an identifier nested in another value is copied and stays",
         "<op><a href=\"#p\"/><b href=\"#q\"/></op><m id=\"p\"><c id=\"q\"><x>1</x></c></m>", 2,
         "<op><a><c id=\"q\"><x>1</x></c></a><b><x>1</x></b></op>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Doc d(envelope(c.sent));
        ASSERT_TRUE(d.ok()) << c.sent;
        // The tree is changed in place, so the comparison below has to come after this call.
        EXPECT_EQ(gdomt_mradt_resolve(d.root()), c.result);
        EXPECT_EQ(d.xml(), text_of(c.inlined));
    }
}

// Detection gives -1 without a Body, 0 when the last child has no id or is the only child, and 1
// otherwise. No body here contains a reference, so the full resolution must stop at the same
// answer.
TEST(MultiReference, TheFirstTestAloneLooksOnlyAtTheBodysLastChild)
{
    const struct {
        const char *what;
        std::string xml;
        int result;
    } cases[] = {
        {"no Body", "<x><y/></x>", -1},
        {"one child", envelope("<op id=\"a\"/>"), 0},
        {"a last child with an id", envelope("<op/><m id=\"a\"/>"), 1},
        {"a last child without one", envelope("<m id=\"a\"/><op/>"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Doc d(c.xml);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(gdomt_mradt_detect(d.root()), c.result);
        EXPECT_EQ(gdomt_mradt_resolve(d.root()), c.result) << "without references the resolution agrees";
    }
}

// Level I of the bomb refers FANOUT times to level I+1.
std::string expansion_bomb(int levels, int fanout)
{
    // The operation refers once to level 0, and every level multiplies the copies by the fanout,
    // so the innermost value is needed fanout to the power of levels times: 3 levels of 4 give 64,
    // 10 levels of 10 give ten thousand million. The text itself stays small.
    std::string body = "<op><a href=\"#l0\"/></op>";
    for (int i = 0; i < levels; i++) {
        body += "<m id=\"l" + std::to_string(i) + "\">";
        for (int k = 0; k < fanout; k++)
            body += "<v href=\"#l" + std::to_string(i + 1) + "\"/>";
        body += "</m>";
    }
    // The innermost value comes last and carries an id, which also lets the body pass the test on
    // its last child.
    return body + "<m id=\"l" + std::to_string(levels) + "\"><x>laugh</x></m>";
}

// A chain of values, each referring to the next one.
std::string chain(int length)
{
    // Values c0 up to c(length - 1) each hold one reference, and the final one holds the text, so
    // nothing multiplies and only the nesting depth grows.
    std::string body = "<op><a href=\"#c0\"/></op>";
    for (int i = 0; i < length; i++)
        body += "<m id=\"c" + std::to_string(i) + "\"><n href=\"#c" + std::to_string(i + 1) + "\"/></m>";
    return body + "<m id=\"c" + std::to_string(length) + "\">end</m>";
}

// Cycles and excessive growth have separate results. The chains stay 5 away from the depth limit
// on either side, so the test does not depend on the exact value at which resolution stops.
TEST(MultiReference, ValuesThatReferToThemselvesOrExpandWithoutEndStopTheResolution)
{
    const struct {
        const char *what;
        std::string body;
        int result;
    } cases[] = {
        {"a value that refers to itself", "<op><a href=\"#s\"/></op><m id=\"s\"><x href=\"#s\"/></m>", MRADT_CYCLE},
        {"two values that refer to each other",
         "<op><a href=\"#p\"/></op><m id=\"p\"><x href=\"#q\"/></m><m id=\"q\"><y href=\"#p\"/></m>", MRADT_CYCLE},
        {"a longer cycle, SOAP 1.2",
         "<op><a ref=\"p\"/></op><m id=\"p\"><x ref=\"q\"/></m><m id=\"q\"><y ref=\"r\"/></m>"
         "<m id=\"r\"><z ref=\"p\"/></m>",
         MRADT_CYCLE},
        {"ten levels of ten references each", expansion_bomb(10, 10), MRADT_TOO_LARGE},
        {"a chain longer than the depth limit", chain(MRADT_MAX_DEPTH + 5), MRADT_TOO_LARGE},
        {"a chain within the depth limit resolves", chain(MRADT_MAX_DEPTH - 5), MRADT_RESOLVED},
        {"a small expansion resolves", expansion_bomb(3, 4), MRADT_RESOLVED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Doc d(envelope(c.body));
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(gdomt_mradt_resolve(d.root()), c.result);
        // After a stop the tree may be partly resolved; what is required is that it can still be
        // written out.
        EXPECT_FALSE(d.xml().empty()) << "the tree is still whole";
    }
}

// Level 0 holds 4 references, each leading to 4 more and those to 4 again, so 4 * 4 * 4 = 64
// copies of the text must appear.
TEST(MultiReference, ASmallExpansionHoldsEveryCopy)
{
    Doc d(envelope(expansion_bomb(3, 4)));
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(gdomt_mradt_resolve(d.root()), MRADT_RESOLVED);
    std::string xml = d.xml();
    size_t laughs = 0;
    for (size_t p = xml.find("laugh"); p != std::string::npos; p = xml.find("laugh", p + 1))
        laughs++;
    EXPECT_EQ(laughs, 64u) << xml;
    EXPECT_EQ(xml.find("href"), std::string::npos) << xml;
    // The leading space restricts the search to an attribute called id, so a longer name that
    // merely ends in those letters does not match.
    EXPECT_EQ(xml.find(" id="), std::string::npos) << "every used value left the body: " << xml;
}

} // namespace
