// Field-name forms of xsi:type and mixed content for outbound calls, and
// the multi-reference check of received bodies: what changes, what is
// left alone, and that long names from the network stay bounded.
#include <gtest/gtest.h>
#include <string>

#include "datamappinghandler.h"
#include "gdom.h"
#include "gdomt_mradt_deal.h"
#include "kestin.h"
#include "ulog_reader.h"

namespace {

/* A parsed document of its own, released at the end. */
class Doc {
public:
    explicit Doc(const std::string &xml) : root_(gdom_new_root(nullptr))
    {
        ok_ = root_ && gdom_from_bytes(root_, xml.data(), xml.size()) == 0;
    }
    ~Doc() { gdom_release(root_); }
    bool ok() const { return ok_; }
    gdom_element *root() const { return root_; }
    std::string xml() const
    {
        char *t = nullptr;
        size_t n = 0;
        if (gdom_to_bytes(root_, &t, &n) != 0)
            return "";
        std::string s(t, n);
        WS_free(t);
        return s;
    }

private:
    gdom_element *root_;
    bool ok_ = false;
};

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

TEST(MultiReference, BodiesWithReferencesAreRefusedUntilTheyCanBeResolved)
{
    const char *env = "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">";
    struct {
        const char *what;
        std::string xml;
        int result;
        int logged;
    } const cases[] = {
        {"nothing to resolve", std::string(env) + "<e:Body><op><a>1</a></op></e:Body></e:Envelope>", 0, 0},
        {"identifiers without references", std::string(env) + "<e:Body><op id=\"i1\"/></e:Body></e:Envelope>", 1, 0},
        {"an attachment reference is no multi-reference",
         std::string(env) + "<e:Body><op><a href=\"cid:x@y\"/></op></e:Body></e:Envelope>", 0, 0},
        {"a SOAP 1.1 reference", std::string(env) + "<e:Body><op><a href=\"#i1\"/></op><m id=\"i1\">v</m></e:Body></e:Envelope>",
         -1, 1},
        {"no Body", "<x><y/></x>", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vesk::test::UlogCapture ulog;
        Doc d(c.xml);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(gdomt_mradt_resolve(d.root()), c.result);
        EXPECT_EQ(ulog.count("DROSK_CAT", 1090), c.logged);
    }
}

} // namespace
