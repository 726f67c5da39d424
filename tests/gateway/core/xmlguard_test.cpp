// The pass over an arriving XML message before the engine reads it: what
// it refuses (and why), what it lets through untouched, and the runs of
// blanks that open element texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xml_bulk.h"
#include "xmlguard.h"

namespace {

using vesk::test::numbered;
using vesk::test::repeat;

// One message and the verdict expected for it. The text is a std::string because some rows contain
// a NUL, and the length passed on must cover the bytes after it.
struct GuardCase {
    const char *what;
    std::string xml;
    bool utf8;
    const char *refusal; // a part of the reason; nullptr: let through
};

// The rows at the depth and attribute limits are built from the guard's own constants, one exactly
// at the limit and one just past it, but the refusal texts spell out 256, so changing a constant
// means changing those texts too.
std::vector<GuardCase> guard_cases()
{
    const std::string deep_ok = repeat("<a>", XML_MAX_DEPTH) + repeat("</a>", XML_MAX_DEPTH);
    const std::string too_deep = repeat("<a>", XML_MAX_DEPTH + 1) + repeat("</a>", XML_MAX_DEPTH + 1);
    // Offsets in the expected reasons count from zero: after a three-byte start tag and the
    // letters caf the bad byte is at 6. Five nested elements with 64 declarations each reach 320
    // in scope; the limit of 256 is passed at the fifth. The literal for the text outside ASCII is
    // split after its 9F byte because the e that follows would otherwise be read as part of the
    // hex escape.
    return {
        {"a plain envelope", "<?xml version=\"1.0\"?><e:E xmlns:e=\"urn:e\"><e:B>x &amp; y</e:B></e:E>", true, nullptr},
        {"comments, CDATA and processing instructions", "<a><!-- c < & --><?p x?><![CDATA[<&>]]></a>", true, nullptr},
        {"predefined entities and character references", "<a b='&lt;&#x3b1;'>&gt;&quot;&apos;&#946;&#x1F600;</a>", true,
         nullptr},
        {"text outside ASCII", "<a>gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80</a>", true, nullptr},
        {"quotes and markup characters inside attribute values", "<a b='x\">' c=\"y'/>\"/>", true, nullptr},
        {"as deep as allowed", deep_ok, true, nullptr},
        {"as many attributes as allowed", "<a" + numbered(" a%d='%d'", XML_MAX_ATTRIBUTES) + "/>", true, nullptr},
        {"Latin-1 bytes when the text is not UTF-8", "<a>caf\xE9</a>", false, nullptr},
        {"a DOCTYPE", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", true, "DOCTYPE"},
        {"another markup declaration", "<a><!ELEMENT a ANY></a>", true, "markup declaration"},
        {"an entity nobody declared", "<a>&e;</a>", true, "entity reference &e; is not declared"},
        {"a '&' that begins no reference", "<a>fish & chips</a>", true, "begins no reference"},
        {"a raw NUL", std::string("<a>A\0B</a>", 10), true, "U+0000"},
        {"a raw NUL in a text that is not UTF-8", std::string("<a>A\0B</a>", 10), false, "U+0000"},
        {"a control character", "<a>\x01</a>", true, "U+0001"},
        {"a reference to NUL", "<a>A&#0;B</a>", true, "&#0;"},
        {"a hexadecimal reference to a control character", "<a b='&#x1B;'/>", true, "&#x1B;"},
        {"a reference to a surrogate", "<a>&#xD800;</a>", true, "&#xD800;"},
        {"a reference past the last character", "<a>&#x110000;</a>", true, "&#x110000;"},
        {"an overlong form of '<'", "<a>\xC0\xBC</a>", true, "overlong"},
        {"an overlong three-byte form", "<a>\xE0\x80\xAF</a>", true, "overlong"},
        {"an encoded surrogate", "<a>\xED\xA0\x80</a>", true, "surrogate"},
        {"a Latin-1 byte where UTF-8 is declared", "<a>caf\xE9</a>", true, "byte 0xE9 at offset 6 is not valid UTF-8"},
        {"a sequence cut short by the end", "<a>\xE2\x82", true, "not valid UTF-8"},
        {"a code point past U+10FFFF", "<a>\xF4\x90\x80\x80</a>", true, "not valid UTF-8"},
        {"U+FFFE", "<a>\xEF\xBF\xBE</a>", true, "U+FFFE"},
        {"one level too deep", too_deep, true, "deeper than 256 levels"},
        {"one attribute too many", "<a" + numbered(" a%d='%d'", XML_MAX_ATTRIBUTES + 1) + "/>", true,
         "more than 256 attributes"},
        {"namespace declarations spread over nested elements",
         repeat("<a" + numbered(" xmlns:p%d='urn:%d'", 64) + ">", 5) + repeat("</a>", 5), true,
         "more than 256 namespace declarations"},
        {"a '<' inside an attribute value", "<a b='<'/>", true, "'<' in an attribute value"},
        {"an attribute without a value", "<a b/>", true, "not well-formed"},
        {"a comment that never ends", "<a><!-- x", true, "ends inside a comment"},
        {"a start tag that never ends", "<a b='1'", true, "ends inside the start tag"},
        {"characters outside ASCII in names, values, comments, instructions and CDATA",
         "<\xC3\xA9 \xC3\xA0='\xE2\x82\xAC'><!-- \xC3\xBC --><?p \xC3\xBC?><![CDATA[\xC3\xBC]]></\xC3\xA9>", true,
         nullptr},
        {"dashes, brackets and question marks that end nothing", "<?p ? x?><a><!-- - x- --><![CDATA[ ] ]] ]]></a>",
         true, nullptr},
        {"a comment that ends the text", "<a/><!-- x -->", true, nullptr},
        {"a Latin-1 byte in an element name", "<caf\xE9/>", true, "byte 0xE9 at offset 4"},
        {"a Latin-1 byte in an attribute name", "<a caf\xE9='1'/>", true, "byte 0xE9 at offset 6"},
        {"a Latin-1 byte in an attribute value", "<a b='caf\xE9'/>", true, "byte 0xE9 at offset 9"},
        {"a control character in a comment", "<a><!-- \x01 --></a>", true, "U+0001"},
        {"an overlong form in a processing instruction", "<?p \xC0\xBC?><a/>", true, "overlong"},
        {"an encoded surrogate in a CDATA section", "<a><![CDATA[\xED\xA0\x80]]></a>", true, "surrogate"},
        {"a control character in an end tag", "<a></a\x01>", true, "U+0001"},
        {"a comment cut inside its end", "<a><!-- x --", true, "ends inside a comment"},
        {"a CDATA section that never ends", "<a><![CDATA[x]]", true, "ends inside a CDATA section"},
        {"a processing instruction that never ends", "<?p x?", true, "ends inside a processing instruction"},
        {"an end tag that never ends", "<a></a", true, "ends inside an end tag"},
        {"a '<' that ends the text", "<a>x<", true, "ends inside the start tag"},
    };
}

TEST(XmlGuard, WhatTheEngineWouldMisreadOrPayDearlyForIsRefused)
{
    for (const GuardCase &c : guard_cases()) {
        SCOPED_TRACE(c.what);
        char reason[256] = "";
        int rc = xml_guard_check(c.xml.data(), c.xml.size(), c.utf8, reason, sizeof reason);
        if (!c.refusal) {
            EXPECT_EQ(rc, 0) << reason;
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_NE(std::string(reason).find(c.refusal), std::string::npos) << reason;
    }
}

// Fifty sibling elements with 256 declarations each make 12,800 in all, yet each element closes
// itself and takes its own out of scope. A guard that only counted up would refuse at the second
// element.
TEST(XmlGuard, NamespaceDeclarationsLeaveTheScopeWithTheirElement)
{
    // Many declarations in all, never more than allowed at once.
    std::string one = "<a" + numbered(" xmlns:p%d='urn:%d'", XML_MAX_NAMESPACES) + "/>";
    std::string xml = "<r>" + repeat(one, 50) + "</r>";
    char reason[256] = "";
    EXPECT_EQ(xml_guard_check(xml.data(), xml.size(), 1, reason, sizeof reason), 0) << reason;
}

// A delimiter is a line end followed by two dashes and the boundary, which is passed without its
// dashes. The line end belongs to the delimiter: the first row gives length 4, not 6. In the third
// row the boundary first stands inside a line, so the search goes on to the next one and gives 11.
TEST(XmlGuard, TheRootPartOfAMultipartMessageEndsAtTheNextDelimiter)
{
    // The explicit length keeps the leading NUL and what follows; built from the bare literal the
    // attachment would be empty.
    const std::string binary("\0\xFF binary", 9);
    struct Row {
        const char *what;
        std::string text; // from where the engine stands in the root part
        bool found;
        std::string root;
    } rows[] = {
        {"a root part and an attachment", "<a/>\r\n--BB\r\nContent-ID: <att>\r\n\r\n" + binary + "\r\n--BB--\r\n",
         true, "<a/>"},
        {"line feeds alone", "<b/>\n--BB--\n", true, "<b/>"},
        {"the boundary inside a line is content", "<c>--BB</c>\r\n--BB--", true, "<c>--BB</c>"},
        {"no delimiter at all", "<a/>", false, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        size_t length = 0;
        int rc = xml_mime_root(r.text.data(), r.text.size(), "BB", &length);
        ASSERT_EQ(rc, r.found ? 0 : -1);
        if (r.found) {
            EXPECT_EQ(r.text.substr(0, length), r.root);
        }
    }
}

// A DIME record: flags (version 1 with MB, ME, CF bits), TYPE, DATA.
std::string dime_record(unsigned flags, const std::string &type, const std::string &data)
{
    std::string r;
    // Version 1 sits above the three flag bits: 0x08 with 0x05, for MB and CF, gives 0x0D.
    r += (char)(0x08 | flags);
    r += (char)0x20; // type given as a URI
    r += std::string("\0\0\0\0", 4); // no options, no id
    // Both lengths are written high byte first and leave the padding out. The 41 characters of the
    // SOAP type are recorded as 41 and followed by 3 zero bytes.
    r += (char)(type.size() >> 8);
    r += (char)(type.size() & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8)
        r += (char)((data.size() >> shift) & 0xFF);
    // The outer remainder keeps a length that is already a multiple of 4 unpadded: 6 bytes get 2
    // more, 8 bytes get (4 - 0) % 4 = 0.
    auto pad = [](std::string s) { return s + std::string((4 - s.size() % 4) % 4, '\0'); };
    return r + pad(type) + pad(data);
}

TEST(XmlGuard, TheFirstRecordOfADimeMessageIsTheXml)
{
    const std::string soap_type = "http://schemas.xmlsoap.org/soap/envelope/";
    std::string out;
    // 0x04 marks the first record and 0x02 the last. The attachment must not reach the output, nor
    // may the two zero bytes that pad the 6-byte XML.
    std::string two = dime_record(0x04, soap_type, "<env/>") + dime_record(0x02, "x", std::string("\0\xFF", 2));
    ASSERT_EQ(xml_dime_root(two.data(), two.size(), &out), 0);
    EXPECT_EQ(out, "<env/>");
    // 0x05 opens the message and the chunked record, 0x01 continues it and 0x02, with CF clear,
    // ends both. Later chunks carry no type. Each 2-byte piece is padded to 4, and the padding has
    // to go before the pieces are joined.
    std::string chunked = dime_record(0x05, soap_type, "<e") + dime_record(0x01, "", "nv") + dime_record(0x02, "", "/>");
    ASSERT_EQ(xml_dime_root(chunked.data(), chunked.size(), &out), 0);
    EXPECT_EQ(out, "<env/>") << "a chunked record is joined";
    // The fixed header takes 12 bytes, so 14 leave only two of the type's 41 and nothing of the
    // data.
    std::string cut = two.substr(0, 14);
    EXPECT_EQ(xml_dime_root(cut.data(), cut.size(), &out), -1);
    EXPECT_EQ(xml_dime_root("<env/>", 6, &out), -1) << "not DIME";
}

struct BlankCase {
    const char *what;
    std::string text; // begins inside element 0
    std::vector<xml_leading_blank> runs;
};

// Elements are numbered by their start tags. Element 0 is the one already open where the text
// begins, so c, d and e in the row on document order are 1, 2 and 3. Comments and CDATA limits do
// not end a run of blanks, but a child element discards the run before it.
TEST(XmlGuard, BlanksThatOpenATextAreFound)
{
    const BlankCase cases[] = {
        {"blanks before the text of the element we stand in", "  two</b></a>", {{0, "  "}}},
        {"tabs and line ends", "\n\tx</b>", {{0, "\n\t"}}},
        {"CR LF and a lone CR are read as line feeds", "\r\n\r x</b>", {{0, "\n\n "}}},
        {"a text of blanks only", "   </b>", {{0, "   "}}},
        {"blanks before a reference", " &amp;</b>", {{0, " "}}},
        {"blanks before and at the start of a CDATA section", " <![CDATA[ x]]></b>", {{0, "  "}}},
        {"blanks around a comment and inside blank CDATA", " <!-- c --> <![CDATA[\t]]>y</b>", {{0, "  \t"}}},
        {"blanks before a child element are layout", "\n  <c> x</c>\n</b>", {{1, " "}}},
        {"blanks before a comment and a child element are layout", " <!-- c --> <c/></b>", {}},
        {"no blanks at all", "x</b><c>y</c>", {}},
        {"blanks after end tags open no text", "<c>x</c> <d>y</d>\n</b>", {}},
        {"the runs of later elements, in document order", "<c> 1</c><d/><e>\t2</e>", {{1, " "}, {3, "\t"}}},
        {"attribute values do not count", "<c d=' x'>  y</c>", {{1, "  "}}},
    };
    for (const BlankCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<xml_leading_blank> got = xml_leading_blanks(c.text.data(), c.text.size(), 1);
        // The loop indexes both lists, so unequal sizes have to end the test here.
        ASSERT_EQ(got.size(), c.runs.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].element, c.runs[i].element) << i;
            EXPECT_EQ(got[i].blanks, c.runs[i].blanks) << i;
        }
    }
}

// With 0 as the last argument the scan begins outside any element and the document element gets
// number 0, the same number it has when the scan begins inside it. The element with the text is
// therefore 1; line ends in the prolog and before that element are not reported.
TEST(XmlGuard, InAWholeDocumentTheDocumentElementIsTheFirst)
{
    const std::string doc = "<?xml version='1.0'?>\n<!-- c -->\n<d:doc xmlns:d='urn:d'>\n <d:a>  1</d:a></d:doc>";
    std::vector<xml_leading_blank> got = xml_leading_blanks(doc.data(), doc.size(), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].element, 1u);
    EXPECT_EQ(got[0].blanks, "  ");
}

} // namespace
