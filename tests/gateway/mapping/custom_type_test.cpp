// Custom buffer types through a plug-in library of the tests (loaded as a
// configured one would be): the received element reaches the plug-in as a
// parser document and its buffer comes back; the reply buffer becomes a
// document and the reply's XML; a plug-in that fails and one that is not
// there are refused with their catalog messages.  And the DOM conversion
// library on its own: round trips keep names, namespaces, attributes and
// text, and its calls refuse what they cannot take.
#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

#include "FSM.h"
#include "g2x_dom_conv.h"
#include "gdom_doc.h"
#include "mapping_fixture.h"
#include "nestbuftype.h"
#include "sco.h"
#include "vnx_rt.h"
#include "wspi.h"

namespace {

using testing::HasSubstr;
using vesk::test::envelope;
using vesk::test::error_text;
using vesk::test::MappedSco;

const std::string NS = "urn:vesk:map";

// VALUE is inserted as it is, without escaping, so a caller can pass markup as well as text;
// characters such as & must already be escaped.
std::string wrapped(const std::string &op, const std::string &value)
{
    return "<m:" + op + " xmlns:m=\"" + NS + "\"><m:inbuf>" + value + "</m:inbuf></m:" + op + ">";
}

// The test plug-in's implementations, registered in the custom-type
// interface for the life of the object.
class TestPlugin {
public:
    // Loads the library, has it fill one table of functions for each name, and links the entries
    // into the interface's list. Any step that fails returns early and leaves ok_ false, so a test
    // must check ok() before it relies on the plug-in.
    TestPlugin()
    {
        lib_ = dlopen(ECHOXML_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        iface_ = ws_pi_find_interface(P_CUSTOM_TYPE);
        if (!lib_ || !iface_)
            return;
        for (const char *name : {"ECHOXML", "FAILXML"}) {
            // For ECHOXML the symbol looked up is _ws_pi_set_vtbl_P_CUSTOM_TYPE_ECHOXML. The
            // library is opened RTLD_LOCAL, so its symbols are reached through this handle.
            std::string entry = std::string("_ws_pi_set_vtbl_P_CUSTOM_TYPE_") + name;
            auto set = reinterpret_cast<int (*)(void **)>(dlsym(lib_, entry.c_str()));
            // The entry is counted before it is linked. If the setup then fails, the destructor
            // looks for an entry that is not in the list and simply finds nothing.
            Impl &i = impls_[count_++];
            i.impl.name = const_cast<char *>(name);
            i.impl.ops = i.ops;
            if (!set || set(i.ops) != 0)
                return;
            // The new entry goes to the head of the list, in front of what was registered before.
            // The list now points into this object, so the object must not be copied or moved
            // while it lives.
            i.impl.next = iface_->impls;
            iface_->impls = &i.impl;
        }
        ok_ = true;
    }
    // The entries are taken out of the list before dlclose, because their tables point at
    // functions inside the library. Walking the links instead of the entries removes a first entry
    // and a later one in the same way. Without an interface count_ is 0 and the list is not
    // touched.
    ~TestPlugin()
    {
        for (int k = 0; k < count_; k++)
            for (ws_pi_impl **link = &iface_->impls; *link; link = &(*link)->next)
                if (*link == &impls_[k].impl) {
                    *link = impls_[k].impl.next;
                    break;
                }
        if (lib_)
            dlclose(lib_);
    }
    bool ok() const { return ok_; }

private:
    // The entry and its function table are kept together so that both live exactly as long as the
    // registration. The array below has room for the two names the constructor goes through.
    struct Impl {
        ws_pi_impl impl{};
        void *ops[3] = {};
    };
    void *lib_ = nullptr;
    ws_pi_interface *iface_ = nullptr;
    Impl impls_[2];
    int count_ = 0;
    bool ok_ = false;
};

// Brings together what a conversion could lose: a prefix with its namespace, an attribute, an
// escaped &, an empty element and a character outside ASCII.
const std::string DOC = "<d:doc xmlns:d=\"urn:d\"><d:a x=\"1\">t &amp; u</d:a><d:b/>é</d:doc>";

TEST(CustomType, APluginConvertsTheElementToItsBufferAndTheBufferBackToXml)
{
    MappedSco m("/doc11", "M_ECHOXML");
    ASSERT_TRUE(m.ok());
    TestPlugin plugin;
    ASSERT_TRUE(plugin.ok()) << dlerror();
    ASSERT_TRUE(m.receive(envelope(wrapped("M_ECHOXML", DOC))));
    // The return value 0 does not mean that the conversion worked: a failing plug-in gives 0 as
    // well. The outcome is in the event, so both are checked after each direction.
    ASSERT_EQ(m.to_buffer(), 0);
    ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
    // A null buffer becomes an empty string, since building a std::string from a null pointer is
    // undefined; the checks below then fail with a readable message.
    const std::string text(m.sco()->request_buf ? m.sco()->request_buf : "");
    EXPECT_THAT(text, HasSubstr("<d:a x=\"1\">t &amp; u</d:a>")) << text;
    EXPECT_THAT(text, HasSubstr("xmlns:d=\"urn:d\"")) << text;
    EXPECT_THAT(text, HasSubstr("é")) << text;
    m.echo();
    ASSERT_EQ(m.to_soap(), 0);
    ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
    const std::string reply = m.body_xml();
    EXPECT_THAT(reply, HasSubstr("<d:a x=\"1\">t &amp; u</d:a>")) << reply;
    EXPECT_THAT(reply, HasSubstr("<d:b/>")) << reply;
}

TEST(CustomType, TheEncodingAReplyDocumentDeclaresBecomesTheMessageEncoding)
{
    MappedSco m("/doc11", "M_ECHOXML");
    ASSERT_TRUE(m.ok());
    TestPlugin plugin;
    ASSERT_TRUE(plugin.ok()) << dlerror();
    // A request goes through first, because a reply is built on the state that the received
    // message leaves behind.
    ASSERT_TRUE(m.receive(envelope(wrapped("M_ECHOXML", "<r>x</r>"))));
    ASSERT_EQ(m.to_buffer(), 0);
    ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
    // In ISO-8859-1 the byte E9 is é. The declaration tells the parser so; read as UTF-8, that
    // byte followed by < would be malformed.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xE9</r>";
    // One byte more than the text, for the terminator that the copy includes.
    char *buf = tpalloc("STRING", nullptr, (int64_t)latin1.size() + 1);
    ASSERT_NE(buf, nullptr);
    memcpy(buf, latin1.c_str(), latin1.size() + 1);
    m.reply_with(buf, (int64_t)latin1.size() + 1);
    ASSERT_EQ(m.to_soap(), 0);
    ASSERT_EQ(m.sco()->event, EV_OK) << error_text(m.sco());
    EXPECT_STREQ(m.message_encoding(), "ISO-8859-1");
    EXPECT_THAT(m.body_xml(), HasSubstr("<r>caf\xC3\xA9</r>")) << "the tree holds the text as UTF-8";
}

TEST(CustomType, APluginThatFailsOrIsMissingIsRefusedWithItsMessage)
{
    // One registration serves both cases: the first finds its implementation and is told of a
    // failure, the second finds none under its name.
    TestPlugin plugin;
    ASSERT_TRUE(plugin.ok()) << dlerror();
    const struct {
        const char *what;
        const char *op;
        const char *catalog;
    } cases[] = {
        {"the plug-in reports failure", "M_FAILXML", "DROSK_CAT:1063:"},
        {"no implementation of the type's name", "M_CUSTOM", "DROSK_CAT:1061:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedSco m("/doc11", c.op);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.receive(envelope(wrapped(c.op, DOC))));
        ASSERT_EQ(m.to_buffer(), 0);
        EXPECT_EQ(m.sco()->event, EV_Fail);
        EXPECT_THAT(error_text(m.sco()), HasSubstr(c.catalog));
        // A refused request must leave no buffer behind, not even a partly filled one.
        EXPECT_EQ(m.sco()->request_buf, nullptr);
    }
}

// The conversion library reaches the element tree through these four functions. The table has
// static lifetime because the library is handed its address.
const g2x_engine ENGINE = {gdom_new_root, gdom_from_bytes, gdom_to_bytes, gdom_release};

TEST(DomConversion, RoundTripsKeepNamesNamespacesAttributesAndText)
{
    // The engine is set before g2x_initialize, and both come before the first conversion.
    g2x_set_engine(&ENGINE);
    ASSERT_EQ(g2x_initialize(), 0);
    EXPECT_EQ(g2x_initialize(), 0) << "a second start is harmless";
    const struct {
        const char *what;
        std::string xml;
        const char *uri;
        const char *local;
    } cases[] = {
        {"a prefixed namespace with attributes and mixed content", DOC, "urn:d", "doc"},
        {"a default namespace", "<r xmlns=\"urn:r\"><c k=\"v\">x</c></r>", "urn:r", "r"},
        {"text outside ASCII", "<r>grüße 日本 😀</r>", nullptr, "r"},
        {"markup characters in text", "<r a=\"&lt;&quot;\">&lt;&amp;&gt;</r>", nullptr, "r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vesk::test::Doc in(c.xml);
        ASSERT_TRUE(in.ok());
        xercesc::DOMDocument *doc = nullptr;
        ASSERT_EQ(g2x_mgdt_to_xdt(in.root(), &doc, "UTF-8", "UTF-8"), 0);
        ASSERT_NE(doc, nullptr);
        const xercesc::DOMElement *root = doc->getDocumentElement();
        // Xerces strings are UTF-16. The expected name is widened character by character, which is
        // right just for ASCII names such as those in the table.
        EXPECT_EQ(std::u16string(root->getLocalName()), std::u16string(c.local, c.local + strlen(c.local)));
        if (c.uri) {
            EXPECT_EQ(std::u16string(root->getNamespaceURI()), std::u16string(c.uri, c.uri + strlen(c.uri)));
        }
        gdom_element *tree = nullptr;
        // Six bytes hold UTF-8 and its terminator exactly.
        char encoding[6] = "";
        ASSERT_EQ(g2x_mxdt_to_gdt(doc, &tree, G2X_MODE_REPLACE, encoding, sizeof encoding, "UTF-8"), 0);
        EXPECT_STREQ(encoding, "UTF-8");
        ASSERT_NE(tree, nullptr);
        char *text = nullptr;
        size_t n = 0;
        ASSERT_EQ(gdom_to_bytes(tree, &text, &n), 0);
        // The comparison is of the whole text, so a changed prefix, a different escape or a lost
        // declaration shows up here.
        EXPECT_EQ(std::string(text, n), in.xml());
        // The three results have different owners: the text goes back through WS_free, the tree to
        // its engine and the document to the conversion library.
        WS_free(text);
        gdom_release(tree);
        g2x_release_xdoc(doc);
    }
}

TEST(DomConversion, CallsRefuseWhatTheyCannotTake)
{
    g2x_set_engine(&ENGINE);
    ASSERT_EQ(g2x_initialize(), 0);
    vesk::test::Doc in("<r><c/></r>");
    ASSERT_TRUE(in.ok());
    xercesc::DOMDocument *doc = nullptr;
    ASSERT_EQ(g2x_mgdt_to_xdt(in.root(), &doc, "UTF-8", "UTF-8"), 0);
    gdom_element *tree = nullptr;
    // Room for three characters and the terminator, so UTF-8 has to arrive as UTF.
    char encoding[4] = "";
    EXPECT_EQ(g2x_mxdt_to_gdt(nullptr, &tree, G2X_MODE_REPLACE, encoding, sizeof encoding, "UTF-8"), -1);
    EXPECT_EQ(g2x_mxdt_to_gdt(doc, nullptr, G2X_MODE_REPLACE, encoding, sizeof encoding, "UTF-8"), -1);
    EXPECT_EQ(g2x_mxdt_to_gdt(doc, &tree, 0, encoding, sizeof encoding, "UTF-8"), -1)
        << "attaching under a tree is not offered";
    EXPECT_EQ(g2x_mxdt_to_gdt(doc, &tree, 7, encoding, sizeof encoding, "UTF-8"), 0);
    EXPECT_EQ(tree, nullptr) << "another mode converts and stores nothing";
    EXPECT_STREQ(encoding, "UTF") << "the encoding name is cut to its buffer";
    EXPECT_EQ(g2x_mgdt_to_xdt(nullptr, &doc, "UTF-8", "UTF-8"), -1);
    // An empty name is refused as a bad argument with -1, while a file that cannot be opened or
    // parsed gives -3.
    EXPECT_EQ(g2x_fxdt_to_gdt("", &tree, G2X_MODE_REPLACE), -1);
    EXPECT_EQ(g2x_fxdt_to_gdt("/nonexistent/vesk.xml", &tree, G2X_MODE_REPLACE), -3);
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char path[] = "/tmp/vesk-domconv-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "<r><unclosed></r>", 17), 17);
    close(fd);
    EXPECT_EQ(g2x_fxdt_to_gdt(path, &tree, G2X_MODE_REPLACE), -3) << "a parse that stopped half-way";
    // Still null after the failed calls, so a parse that broke off hands out no partial tree.
    EXPECT_EQ(tree, nullptr);
    unlink(path);
    g2x_release_xdoc(nullptr);
    g2x_release_xdoc(doc);
}

} // namespace
