// The SOAP header model: the order in which header blocks are written and
// where mustUnderstand goes, each block through the engine and back, the
// readers' allowances, document order of repeated security children,
// unknown blocks kept, and WS-Addressing reference parameters dropped.
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "header_io.h"

namespace {

using vesk::test::Engine;
using vesk::test::HeaderChild;
using vesk::test::ns_of;
using vesk::test::ReadResult;

/* ---------------------------------------------------------------------
 * Builders
 * ------------------------------------------------------------------- */

template <class T>
T *make(Engine &e)
{
    // The memory belongs to the engine's soap context, which releases it. Nothing in these tests
    // frees a built object, and no destructor runs for it, so make suits plain records whose
    // members need no clean-up of their own.
    void *p = soap_malloc(e.soap(), sizeof(T));
    memset(p, 0, sizeof(T));
    // Value-initialisation constructs the record in place, so pointer members of a plain struct
    // start as null. The builders rely on this: they set just the members a case needs and leave
    // the rest absent.
    return new (p) T();
}

// Returns an endpoint reference with the generated defaults applied first and the address set
// after them; in the other order the default call could wipe the address. The result is not
// attached to a header.
wsa__EndpointReferenceType *epr(Engine &e, const char *address)
{
    auto *r = make<wsa__EndpointReferenceType>(e);
    soap_default_wsa__EndpointReferenceType(e.soap(), r);
    r->Address = e.text(address);
    return r;
}

// Builds a Security block holding one BinarySecurityToken, but does not link it into a header. The
// caller passes it to drosk_wsse_append_security, before or after adding further children. The
// token text is the same for each block, so token_id is what tells two blocks apart.
_wsse__Security *security(Engine &e, const char *token_id)
{
    auto *b = soap_new__wsse__Security(e.soap());
    b->BinarySecurityToken = make<_wsse__BinarySecurityToken>(e);
    soap_default__wsse__BinarySecurityToken(e.soap(), b->BinarySecurityToken);
    b->BinarySecurityToken->__item = e.text("MIIB");
    b->BinarySecurityToken->wsu__Id = e.text(token_id);
    return b;
}

// Adds a signature through the append function instead of setting ds__Signature directly, since a
// signature has to appear both in its typed list and in the block's document-order list. A failed
// ASSERT here leaves this helper only; the calling builder carries on.
void add_signature(Engine &e, _wsse__Security *b, const char *id)
{
    auto *c = make<wsse_ds_Signature>(e);
    // The defaults go to the signature value inside the cell. The cell's own link fields are
    // already null from make and are filled in by the append below.
    soap_default_ds__SignatureType(e.soap(), &c->value);
    c->value.Id = e.text(id);
    ASSERT_EQ(drosk_wsse_append_child(e.soap(), b, WSSE_CHILD_SIGNATURE, c), 0);
}

/* Every member of the header set; ACTION decides the mustUnderstand marks
 * of the addressing blocks and the literal text. */
void fill_all(Engine &e, const char *action)
{
    SOAP_ENV__Header *h = e.header();
    h->wsrm__Sequence = make<wsrm__SequenceType>(e);
    h->wsrm__Sequence->Identifier.__item = e.text("urn:seq:1");
    h->wsrm__Sequence->MessageNumber = 7;
    h->wsrm__SequenceAcknowledgement = make<_wsrm__SequenceAcknowledgement>(e);
    h->wsrm__SequenceAcknowledgement->Identifier.__item = e.text("urn:seq:2");
    h->wsrm__SequenceFault = make<wsrm__SequenceFaultType>(e);
    h->wsrm__SequenceFault->FaultCode = e.text("wsrm:UnknownSequence");
    h->wsrm__AckRequested = make<wsrm__AckRequestedType>(e);
    h->wsrm__AckRequested->Identifier.__item = e.text("urn:seq:3");
    // Two blocks are appended so that the written header must show Security twice in a row, each
    // with its own mustUnderstand mark.
    drosk_wsse_append_security(h, security(e, "t1"));
    drosk_wsse_append_security(h, security(e, "t2"));
    h->wsa__MessageID = e.text("uuid:m");
    h->wsa__RelatesTo = make<wsa__Relationship>(e);
    h->wsa__RelatesTo->__item = e.text("uuid:r");
    h->wsa__From = epr(e, "http://from");
    h->wsa__ReplyTo = epr(e, "http://reply");
    h->wsa__FaultTo = epr(e, "http://fault");
    h->wsa__To = e.text("http://to");
    // The same set of members is written differently depending on this text. A wscoor action
    // brings both the literal text and the addressing marks, a wsat action brings the literal text
    // alone, and an unrelated action brings neither.
    h->wsa__Action = e.text(action);
    // Raw markup with no namespace declaration of its own, so the wsat prefix has to be declared
    // by the envelope around it.
    h->literal_xml = e.text("<wsat:txid>ref-1</wsat:txid>");
    h->tx__tpurcode = e.text("42");
    h->wscoor__CoordinationContext = make<wscoor__CoordinationContextType>(e);
    h->wscoor__CoordinationContext->Identifier.__item = e.text("urn:ctx");
    h->wscoor__CoordinationContext->CoordinationType = e.text("http://schemas.xmlsoap.org/ws/2004/10/wsat");
    h->wscoor__CoordinationContext->RegistrationService.Address = e.text("http://reg");
    // A holder for additional blocks. Its own name is not expected in the output; its children are
    // written as direct children of the header, as the expected lists show.
    h->extra_elements = soap_elt_new(e.soap(), nullptr, "extras");
    struct soap_dom_element *x1 = soap_elt_new(e.soap(), "urn:app", "First");
    struct soap_dom_element *x2 = soap_elt_new(e.soap(), "urn:app", "Second");
    soap_elt_text(x1, "one");
    // The tree is linked by hand: elts points at the first child, next runs from sibling to
    // sibling, and prnt leads back to the holder. x2 is reachable only through x1->next.
    h->extra_elements->elts = x1;
    x1->prnt = x2->prnt = h->extra_elements;
    x1->next = x2;
}

// Describes one expected header child. The prefix is turned into its namespace by ns_of, so the
// comparison is made on namespace and local name. An empty mu stands for a block that should carry
// no mustUnderstand.
HeaderChild child(const char *prefix, const char *name, const char *mu = "")
{
    HeaderChild c;
    c.ns = ns_of(prefix);
    c.name = name;
    c.mu = mu;
    return c;
}

/* ---------------------------------------------------------------------
 * Writing order and mustUnderstand
 * ------------------------------------------------------------------- */

struct OrderCase {
    const char *what;
    // Passed to the Engine constructor. With 2 the marks are expected as "true", with 1 as "1".
    int version;
    std::function<void(Engine &)> build;
    // Compared as a whole with the children found, so a missing, surplus or misplaced block fails
    // the case just as a wrong mark does.
    std::vector<HeaderChild> expected;
};

std::vector<OrderCase> order_cases()
{
    // Builds the expected list for fill_all. mu goes to Sequence, SequenceFault and both Security
    // blocks; mu_addr goes to ReplyTo, To and Action. From and FaultTo get no mark in either case.
    // For example all("1", "", false) yields 17 children: 13 from the first list, then tpurcode,
    // CoordinationContext, First and Second. With literal set there are 18.
    auto all = [](const char *mu, const char *mu_addr, bool literal) {
        std::vector<HeaderChild> v = {
            child("wsrm", "Sequence", mu),         child("wsrm", "SequenceAcknowledgement"),
            child("wsrm", "SequenceFault", mu),    child("wsrm", "AckRequested"),
            child("wsse", "Security", mu),         child("wsse", "Security", mu),
            child("wsa", "MessageID"),             child("wsa", "RelatesTo"),
            child("wsa", "From"),                  child("wsa", "ReplyTo", mu_addr),
            child("wsa", "FaultTo"),               child("wsa", "To", mu_addr),
            child("wsa", "Action", mu_addr),
        };
        // The literal text has a fixed place too: after the last addressing block and before
        // tpurcode, which is why it is pushed here and not at the end.
        if (literal)
            v.push_back(child("wsat", "txid"));
        v.push_back(child("tx", "tpurcode"));
        v.push_back(child("wscoor", "CoordinationContext"));
        HeaderChild f, s;
        // The application namespace is set directly, since these two elements carry their own
        // namespace and do not depend on a prefix known to ns_of. They come last and without a
        // mark.
        f.ns = s.ns = "urn:app";
        f.name = "First";
        s.name = "Second";
        v.push_back(f);
        v.push_back(s);
        return v;
    };
    return {
        {"every member, coordination action: mU on ReplyTo, To and Action, literal text", 1,
         [](Engine &e) { fill_all(e, "http://schemas.xmlsoap.org/ws/2004/10/wscoor/Register"); },
         all("1", "1", true)},
        {"transaction action without wscoor: literal text, no mU on the addressing blocks", 1,
         [](Engine &e) { fill_all(e, "http://schemas.xmlsoap.org/ws/2004/10/wsat/Commit"); }, all("1", "", true)},
        {"any other action: neither", 1, [](Engine &e) { fill_all(e, "urn:vesk:demo:TOUPPER"); },
         all("1", "", false)},
        {"SOAP 1.2 writes mustUnderstand as true", 2,
         [](Engine &e) { fill_all(e, "http://schemas.xmlsoap.org/ws/2004/10/wscoor/Register"); },
         all("true", "true", true)},
        {"only the user return code: one child", 1, [](Engine &e) { e.header()->tx__tpurcode = e.text("0"); },
         {child("tx", "tpurcode")}},
        {"only a message id: no mustUnderstand anywhere", 1,
         [](Engine &e) { e.header()->wsa__MessageID = e.text("uuid:x"); }, {child("wsa", "MessageID")}},
        {"literal text without an action is not written", 1,
         [](Engine &e) {
             // No action is set here. The To block is added so that the header still has one
             // child, which shows that the writing itself succeeded and only the literal text was
             // left out.
             e.header()->literal_xml = e.text("<wsat:txid>r</wsat:txid>");
             e.header()->wsa__To = e.text("http://to");
         },
         {child("wsa", "To")}},
    };
}

// The parameter selects the output path: false writes text directly, true goes through the DOM.
// Both must give the same children for the same case.
class WriteOrder : public ::testing::TestWithParam<bool> {};

TEST_P(WriteOrder, BlocksComeInTheirFixedOrderWithMustUnderstandWhereTheRulesSay)
{
    const bool dom = GetParam();
    for (const auto &c : order_cases()) {
        SCOPED_TRACE(c.what);
        // A new engine for each case keeps members set by one builder out of the next case's
        // header.
        Engine e(c.version);
        c.build(e);
        std::string xml = e.write(dom);
        // An empty string is how a failed write shows itself, and the engine's error code is
        // printed with it. ASSERT ends the whole loop here, so later cases are not tried after a
        // failed write.
        ASSERT_FALSE(xml.empty()) << "engine error " << e.error();
        EXPECT_EQ(vesk::test::header_children(xml), c.expected) << xml;
    }
}

// The generator names the two variants, so a failure is reported as .../TextOutput or
// .../DomOutput and not as /0 or /1.
INSTANTIATE_TEST_SUITE_P(TextAndDom, WriteOrder, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "DomOutput" : "TextOutput"; });

// This is a plain TEST, so it is listed under WriteOrder, while the parameterised test above is
// listed under TextAndDom/WriteOrder. A filter of WriteOrder.* picks this one only. It uses text
// output as write() does by default.
TEST(WriteOrder, AHeaderWithoutMembersIsAnEmptyHeaderElement)
{
    Engine e;
    // Called for its effect: it brings the header record into being, with no member set. The
    // expected result is an empty element, as opposed to no Header element at all.
    e.header();
    std::string xml = e.write();
    EXPECT_THAT(xml, ::testing::HasSubstr("<SOAP-ENV:Header></SOAP-ENV:Header>"));
}

/* ---------------------------------------------------------------------
 * Each block through the engine and back
 * ------------------------------------------------------------------- */

struct RoundTrip {
    const char *what;
    std::function<void(Engine &)> build;
    // Receives the header as read back. An ASSERT inside such a function returns from that
    // function only, so each one asserts a pointer before the lines that follow it.
    std::function<void(const SOAP_ENV__Header *)> check;
};

// Each entry pairs a builder with a check of the values it wrote. To cover a new block, add both
// halves; a value set in build but not looked at in check is not tested.
std::vector<RoundTrip> round_trips()
{
    return {
        {"wsrm:Sequence with a 64-bit number and LastMessage",
         [](Engine &e) {
             auto *s = make<wsrm__SequenceType>(e);
             s->Identifier.__item = e.text("urn:uuid:abc");
             // The largest unsigned 64-bit value, 2^64 - 1. Going through a signed or narrower
             // type on either side would change it, so this one number covers the full range.
             s->MessageNumber = 18446744073709551615ULL;
             s->LastMessage = make<wsrm__LastMessageType>(e);
             e.header()->wsrm__Sequence = s;
         },
         [](const SOAP_ENV__Header *h) {
             ASSERT_NE(h->wsrm__Sequence, nullptr);
             EXPECT_STREQ(h->wsrm__Sequence->Identifier.__item, "urn:uuid:abc");
             EXPECT_EQ(h->wsrm__Sequence->MessageNumber, 18446744073709551615ULL);
             // LastMessage is a marker without content, so its presence is the entire information
             // and a null test is enough.
             EXPECT_NE(h->wsrm__Sequence->LastMessage, nullptr);
         }},
        {"wsse:Security with its tokens, children and actor",
         [](Engine &e) {
             _wsse__Security *b = security(e, "X509-1");
             b->SOAP_ENV__actor = e.text("http://schemas.xmlsoap.org/soap/actor/next");
             b->wsu__Timestamp = make<_wsu__Timestamp>(e);
             b->wsu__Timestamp->Created = e.text("2024-01-01T00:00:00Z");
             b->wsu__Timestamp->Expires = e.text("2024-01-01T00:01:00Z");
             // The first pass finds UsernameToken null and stores alice there; the second finds it
             // taken and stores bob in UsernameToken2. The check below expects the reader to fill
             // the two slots in the same order.
             for (const char *u : {"alice", "bob"}) {
                 auto *t = make<_wsse__UsernameToken>(e);
                 t->Username = e.text(u);
                 t->Password = make<_wsse__Password>(e);
                 t->Password->__item = e.text("secret");
                 (b->UsernameToken ? b->UsernameToken2 : b->UsernameToken) = t;
             }
             add_signature(e, b, "sig-1");
             b->wsse11__SignatureConfirmationType = make<wsse11__SignatureConfirmationType>(e);
             b->wsse11__SignatureConfirmationType->Value = e.text("abc=");
             drosk_wsse_append_security(e.header(), b);
         },
         [](const SOAP_ENV__Header *h) {
             const _wsse__Security *b = h->wsse__Security;
             ASSERT_NE(b, nullptr);
             // With a single block the head and the tail must be the same record. A tail left null
             // or stale would misplace a block appended after reading.
             EXPECT_EQ(b, h->wsse__Security_tail);
             EXPECT_STREQ(b->SOAP_ENV__actor, "http://schemas.xmlsoap.org/soap/actor/next");
             ASSERT_NE(b->wsu__Timestamp, nullptr);
             EXPECT_STREQ(b->wsu__Timestamp->Expires, "2024-01-01T00:01:00Z");
             ASSERT_NE(b->UsernameToken, nullptr);
             ASSERT_NE(b->UsernameToken2, nullptr);
             EXPECT_STREQ(b->UsernameToken->Username, "alice");
             EXPECT_STREQ(b->UsernameToken2->Username, "bob");
             ASSERT_NE(b->UsernameToken->Password, nullptr);
             EXPECT_STREQ(b->UsernameToken->Password->__item, "secret");
             ASSERT_NE(b->BinarySecurityToken, nullptr);
             EXPECT_STREQ(b->BinarySecurityToken->wsu__Id, "X509-1");
             ASSERT_NE(b->ds__Signature, nullptr);
             EXPECT_STREQ(b->ds__Signature->value.Id, "sig-1");
             ASSERT_NE(b->wsse11__SignatureConfirmationType, nullptr);
             EXPECT_STREQ(b->wsse11__SignatureConfirmationType->Value, "abc=");
         }},
        {"WS-Addressing blocks",
         [](Engine &e) {
             SOAP_ENV__Header *h = e.header();
             h->wsa__MessageID = e.text("uuid:1");
             h->wsa__RelatesTo = make<wsa__Relationship>(e);
             h->wsa__RelatesTo->__item = e.text("uuid:0");
             h->wsa__From = epr(e, "http://from");
             // The anonymous address must come back as ordinary text, not be dropped or replaced
             // by a null address.
             h->wsa__ReplyTo = epr(e, "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
             h->wsa__FaultTo = epr(e, "http://fault");
             h->wsa__To = e.text("http://to");
             h->wsa__Action = e.text("urn:act");
         },
         [](const SOAP_ENV__Header *h) {
             EXPECT_STREQ(h->wsa__MessageID, "uuid:1");
             ASSERT_NE(h->wsa__RelatesTo, nullptr);
             EXPECT_STREQ(h->wsa__RelatesTo->__item, "uuid:0");
             // All three pointers are tested together before their addresses are read below, so a
             // missing block ends the check instead of crashing the test run.
             ASSERT_TRUE(h->wsa__From && h->wsa__ReplyTo && h->wsa__FaultTo);
             EXPECT_STREQ(h->wsa__From->Address, "http://from");
             EXPECT_STREQ(h->wsa__ReplyTo->Address,
                          "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
             EXPECT_STREQ(h->wsa__FaultTo->Address, "http://fault");
             EXPECT_STREQ(h->wsa__To, "http://to");
             EXPECT_STREQ(h->wsa__Action, "urn:act");
         }},
        {"tx:tpurcode",
         [](Engine &e) { e.header()->tx__tpurcode = e.text("-12"); },
         [](const SOAP_ENV__Header *h) { EXPECT_STREQ(h->tx__tpurcode, "-12"); }},
        {"wscoor:CoordinationContext",
         [](Engine &e) {
             auto *c = make<wscoor__CoordinationContextType>(e);
             c->Identifier.__item = e.text("urn:ctx:9");
             c->Expires = make<wscoor__ExpiresType>(e);
             c->Expires->__item = 30000;
             c->CoordinationType = e.text("http://schemas.xmlsoap.org/ws/2004/10/wsat");
             c->RegistrationService.Address = e.text("http://gateway/wsat/");
             e.header()->wscoor__CoordinationContext = c;
         },
         [](const SOAP_ENV__Header *h) {
             const auto *c = h->wscoor__CoordinationContext;
             ASSERT_NE(c, nullptr);
             EXPECT_STREQ(c->Identifier.__item, "urn:ctx:9");
             ASSERT_NE(c->Expires, nullptr);
             // The literal is unsigned to match the member's type and avoid a signed comparison
             // warning.
             EXPECT_EQ(c->Expires->__item, 30000u);
             EXPECT_STREQ(c->RegistrationService.Address, "http://gateway/wsat/");
         }},
        {"acknowledgement, acknowledgement request and sequence fault are left to the pipeline",
         [](Engine &e) {
             SOAP_ENV__Header *h = e.header();
             h->wsrm__SequenceAcknowledgement = make<_wsrm__SequenceAcknowledgement>(e);
             h->wsrm__SequenceAcknowledgement->Identifier.__item = e.text("urn:s");
             h->wsrm__AckRequested = make<wsrm__AckRequestedType>(e);
             h->wsrm__AckRequested->Identifier.__item = e.text("urn:s");
             h->wsrm__SequenceFault = make<wsrm__SequenceFaultType>(e);
             h->wsrm__SequenceFault->FaultCode = e.text("wsrm:UnknownSequence");
             // MessageID is written after the three reliable-messaging blocks, so finding it on
             // reading proves that the reader went past them and did not stop.
             h->wsa__MessageID = e.text("uuid:after");
         },
         [](const SOAP_ENV__Header *h) {
             EXPECT_EQ(h->wsrm__SequenceAcknowledgement, nullptr);
             EXPECT_EQ(h->wsrm__AckRequested, nullptr);
             EXPECT_EQ(h->wsrm__SequenceFault, nullptr);
             // The reader must know these blocks by name even though it does not store them;
             // otherwise they would turn up in the list of unknown elements.
             EXPECT_EQ(h->unknown_head, nullptr);
             EXPECT_STREQ(h->wsa__MessageID, "uuid:after");
         }},
    };
}

TEST(RoundTrip, EachBlockComesBackAsItWasWritten)
{
    for (const auto &c : round_trips()) {
        SCOPED_TRACE(c.what);
        Engine e;
        c.build(e);
        std::string xml = e.write();
        ASSERT_FALSE(xml.empty());
        // The text is read into a context separate from the writing engine, so nothing can pass
        // from one side to the other except through the XML. The result must stay alive while
        // check runs, because the header lives in its context.
        ReadResult r;
        vesk::test::read_header(xml, &r);
        ASSERT_EQ(r.error, SOAP_OK) << xml;
        ASSERT_NE(r.header, nullptr);
        c.check(r.header);
    }
}

/* ---------------------------------------------------------------------
 * Reading allowances and document order
 * ------------------------------------------------------------------- */

std::string repeat(const std::string &s, int n)
{
    // A count of zero or less gives an empty string, as the loop body is then not entered.
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// Declares no namespace, so the result is only well formed inside an envelope that declares the
// wsse prefix, which is what envelope_with is used for.
std::string block(const std::string &children)
{
    return "<wsse:Security>" + children + "</wsse:Security>";
}

// Follows the next links from the head, giving 0 for a header without Security blocks. The header
// pointer itself must not be null.
int count_security(const SOAP_ENV__Header *h)
{
    int n = 0;
    for (const _wsse__Security *b = h->wsse__Security; b; b = b->next)
        n++;
    return n;
}

// Works for any record linked through next, so the same function counts a typed list such as
// ds__Signature and the mixed children list. A null list counts as 0.
template <class Cell>
int count_cells(const Cell *c)
{
    int n = 0;
    for (; c; c = c->next)
        n++;
    return n;
}

struct AllowanceCase {
    const char *what;
    // Raw XML for the inside of the Header element. Despite the name it holds whole header blocks;
    // children of a Security block are wrapped with block() first.
    std::string children;
    std::function<void(const SOAP_ENV__Header *)> check;
};

// Most entries offer one item more than the reader takes and check that the first ones were kept.
// That the surplus causes no error is asserted by the test that runs the table, not by the
// entries.
std::vector<AllowanceCase> allowance_cases()
{
    const std::string ut = "<wsse:UsernameToken><wsse:Username>%</wsse:Username></wsse:UsernameToken>";
    // Works on a copy of the template, so each call starts from an intact '%'. For example
    // user("u1") gives a token whose Username is u1. The reference capture is harmless because the
    // lambda is used up before the function returns.
    auto user = [&](const char *name) {
        std::string s = ut;
        s.replace(s.find('%'), 1, name);
        return s;
    };
    return {
        {"101 Security blocks: the first 100", repeat(block(""), 101),
         [](const SOAP_ENV__Header *h) { EXPECT_EQ(count_security(h), 100); }},
        {"101 signatures in one block: 100 in both lists", block(repeat("<ds:Signature/>", 101)),
         [](const SOAP_ENV__Header *h) {
             ASSERT_NE(h->wsse__Security, nullptr);
             // Both lists must stop at the same cell. If the 101st signature were refused by one
             // list and added to the other, the block would be written back with a different
             // number of signatures than its typed list holds.
             EXPECT_EQ(count_cells(h->wsse__Security->ds__Signature), 100);
             EXPECT_EQ(count_cells(h->wsse__Security->children), 100);
         }},
        {"a third UsernameToken is skipped", block(user("u1") + user("u2") + user("u3")),
         [](const SOAP_ENV__Header *h) {
             const _wsse__Security *b = h->wsse__Security;
             ASSERT_TRUE(b && b->UsernameToken && b->UsernameToken2);
             EXPECT_STREQ(b->UsernameToken->Username, "u1");
             EXPECT_STREQ(b->UsernameToken2->Username, "u2");
         }},
        {"a second Timestamp, token and token reference are skipped",
         block("<wsu:Timestamp><wsu:Created>first</wsu:Created></wsu:Timestamp>"
               "<wsu:Timestamp><wsu:Created>second</wsu:Created></wsu:Timestamp>"
               "<wsse:BinarySecurityToken wsu:Id=\"b1\">AA==</wsse:BinarySecurityToken>"
               "<wsse:BinarySecurityToken wsu:Id=\"b2\">AA==</wsse:BinarySecurityToken>"
               "<wsse:SecurityTokenReference wsu:Id=\"r1\"/><wsse:SecurityTokenReference wsu:Id=\"r2\"/>"),
         [](const SOAP_ENV__Header *h) {
             const _wsse__Security *b = h->wsse__Security;
             ASSERT_TRUE(b && b->wsu__Timestamp && b->BinarySecurityToken && b->SecurityTokenReference);
             EXPECT_STREQ(b->wsu__Timestamp->Created, "first");
             EXPECT_STREQ(b->BinarySecurityToken->wsu__Id, "b1");
             EXPECT_STREQ(b->SecurityTokenReference->wsu__Id, "r1");
         }},
        {"a SAML 1.1 assertion after a SAML 2.0 one is skipped",
         block("<saml:Assertion ID=\"a2\"><saml:Issuer>idp</saml:Issuer></saml:Assertion>"
               "<saml11:Assertion AssertionID=\"a1\"/>"),
         [](const SOAP_ENV__Header *h) {
             const _wsse__Security *b = h->wsse__Security;
             ASSERT_TRUE(b && b->saml2__Assertion);
             // The two assertion kinds exclude each other: once the SAML 2.0 slot is filled, the
             // 1.1 assertion is passed over although its own slot is free.
             EXPECT_EQ(b->saml1__Assertion, nullptr);
             ASSERT_NE(b->saml2__Assertion->elts, nullptr);
             // The assertion is kept as an element tree. Its first child is Issuer, so the text
             // shows that content was kept along with the outer element.
             EXPECT_STREQ(b->saml2__Assertion->elts->text, "idp");
         }},
        {"a SAML 1.1 assertion alone is kept", block("<saml11:Assertion AssertionID=\"a1\"/>"),
         [](const SOAP_ENV__Header *h) {
             ASSERT_NE(h->wsse__Security, nullptr);
             // The counterpart of the case before: without an earlier SAML 2.0 assertion the same
             // element is stored, so it is the earlier one that causes the skipping.
             EXPECT_NE(h->wsse__Security->saml1__Assertion, nullptr);
             EXPECT_EQ(h->wsse__Security->saml2__Assertion, nullptr);
         }},
        {"SignatureConfirmation without the Type suffix is not recognised",
         block("<wsse11:SignatureConfirmation Value=\"x\"/>"),
         [](const SOAP_ENV__Header *h) {
             // The surrounding Security block is still expected; an unrecognised child does not
             // cost the block itself.
             ASSERT_NE(h->wsse__Security, nullptr);
             EXPECT_EQ(h->wsse__Security->wsse11__SignatureConfirmationType, nullptr);
         }},
        {"SignatureConfirmationType of the draft WS-Security 1.1 namespace is kept",
         block("<d:SignatureConfirmationType xmlns:d=\"http://docs.oasis-open.org/wss/2005/xx/"
               "oasis-2005xx-wss-wssecurity-secext-1.1.xsd\" Value=\"d\"/>"),
         [](const SOAP_ENV__Header *h) {
             // The prefix d is declared on the element itself, so recognition has to go by
             // namespace and local name, not by the usual wsse11 prefix.
             ASSERT_TRUE(h->wsse__Security && h->wsse__Security->wsse11__SignatureConfirmationType);
             EXPECT_STREQ(h->wsse__Security->wsse11__SignatureConfirmationType->Value, "d");
         }},
        {"SignatureConfirmationType of the OASIS WS-Security 1.1 namespace is kept",
         block("<o:SignatureConfirmationType xmlns:o=\"http://docs.oasis-open.org/wss/"
               "oasis-wss-wssecurity-secext-1.1.xsd\" Value=\"o\"/>"),
         [](const SOAP_ENV__Header *h) {
             ASSERT_TRUE(h->wsse__Security && h->wsse__Security->wsse11__SignatureConfirmationType);
             EXPECT_STREQ(h->wsse__Security->wsse11__SignatureConfirmationType->Value, "o");
         }},
        {"SignatureConfirmationType is kept", block("<wsse11:SignatureConfirmationType Value=\"x\"/>"),
         [](const SOAP_ENV__Header *h) {
             ASSERT_NE(h->wsse__Security, nullptr);
             ASSERT_NE(h->wsse__Security->wsse11__SignatureConfirmationType, nullptr);
             EXPECT_STREQ(h->wsse__Security->wsse11__SignatureConfirmationType->Value, "x");
         }},
        {"a Security block for another actor is skipped; the first one for us heads the list",
         "<wsse:Security SOAP-ENV:actor=\"http://elsewhere\"><wsse:BinarySecurityToken wsu:Id=\"b0\">AA==</wsse:"
         "BinarySecurityToken></wsse:Security>" +
             block("<wsse:BinarySecurityToken wsu:Id=\"b1\">AA==</wsse:BinarySecurityToken>"),
         [](const SOAP_ENV__Header *h) {
             // The skipped block comes first in the document, so a count of 1 together with the id
             // b1 shows that it was neither counted nor left as the head of the list.
             EXPECT_EQ(count_security(h), 1);
             ASSERT_TRUE(h->wsse__Security && h->wsse__Security->BinarySecurityToken);
             EXPECT_STREQ(h->wsse__Security->BinarySecurityToken->wsu__Id, "b1");
         }},
        {"a second wsa:To is skipped", "<wsa:To>http://first</wsa:To><wsa:To>http://second</wsa:To>",
         [](const SOAP_ENV__Header *h) {
             EXPECT_STREQ(h->wsa__To, "http://first");
             // A repeated known block is dropped silently. It must not fall through to the unknown
             // list, where it would look like an extension block.
             EXPECT_EQ(h->unknown_head, nullptr);
         }},
        {"a second Sequence with mustUnderstand is skipped, not refused",
         "<wsrm:Sequence><wsrm:Identifier>s1</wsrm:Identifier><wsrm:MessageNumber>1</wsrm:MessageNumber>"
         "</wsrm:Sequence><wsrm:Sequence SOAP-ENV:mustUnderstand=\"1\"><wsrm:Identifier>s2</wsrm:Identifier>"
         "<wsrm:MessageNumber>2</wsrm:MessageNumber></wsrm:Sequence>",
         [](const SOAP_ENV__Header *h) {
             ASSERT_NE(h->wsrm__Sequence, nullptr);
             EXPECT_STREQ(h->wsrm__Sequence->Identifier.__item, "s1");
         }},
        {"the W3C 2005/08 addressing namespace is accepted",
         "<MessageID xmlns=\"http://www.w3.org/2005/08/addressing\">uuid:w3c</MessageID>",
         [](const SOAP_ENV__Header *h) { EXPECT_STREQ(h->wsa__MessageID, "uuid:w3c"); }},
        {"reference parameters are read and dropped, the next block is read",
         "<wsa:ReplyTo><wsa:Address>http://back</wsa:Address><wsa:ReferenceParameters>"
         "<app:Key xmlns:app=\"urn:app\" SOAP-ENV:mustUnderstand=\"1\">k1</app:Key><app:Other xmlns:app=\"urn:app\"/>"
         "</wsa:ReferenceParameters></wsa:ReplyTo><wsa:To>http://next</wsa:To>",
         [](const SOAP_ENV__Header *h) {
             ASSERT_NE(h->wsa__ReplyTo, nullptr);
             EXPECT_STREQ(h->wsa__ReplyTo->Address, "http://back");
             // The ReferenceParameters record exists because the element was present, but neither
             // child is stored in it. The mustUnderstand on the nested Key has no effect, as only
             // direct children of the header are header blocks.
             ASSERT_NE(h->wsa__ReplyTo->ReferenceParameters, nullptr);
             EXPECT_EQ(h->wsa__ReplyTo->ReferenceParameters->wsat__txid, nullptr);
             // Shows that the reader skipped the parameters up to their matching end tag and was
             // in the right place for the next block.
             EXPECT_STREQ(h->wsa__To, "http://next");
         }},
    };
}

// WS-Security 1.1 is read in both names peers use (the table above) and
// written in the OASIS one.
TEST(Namespaces, WsSecurity11IsWrittenInTheOasisNamespace)
{
    Engine e;
    auto *b = make<_wsse__Security>(e);
    b->wsse11__SignatureConfirmationType = make<wsse11__SignatureConfirmationType>(e);
    b->wsse11__SignatureConfirmationType->Value = e.text("abc=");
    drosk_wsse_append_security(e.header(), b);
    const std::string out = e.write();
    // The surrounding quotes make this match a complete attribute value, so a longer or shorter
    // namespace would not pass.
    EXPECT_NE(out.find("\"http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd\""), std::string::npos)
        << out;
    // Searches the whole output, so the draft namespace may not appear even as an unused
    // declaration on the envelope.
    EXPECT_EQ(out.find("2005xx"), std::string::npos) << out;
}

TEST(ReadAllowance, EachBlockIsTakenWhileItsAllowanceLasts)
{
    for (const auto &c : allowance_cases()) {
        SCOPED_TRACE(c.what);
        ReadResult r;
        vesk::test::read_header(vesk::test::envelope_with(c.children), &r);
        ASSERT_EQ(r.error, SOAP_OK);
        ASSERT_NE(r.header, nullptr);
        // Runs only once the read has succeeded and a header exists, so the checks in the table
        // may use the header without testing it for null.
        c.check(r.header);
    }
}

TEST(DocumentOrder, RepeatedSecurityChildrenAreWrittenBackInTheOrderRead)
{
    ReadResult r;
    vesk::test::read_header(vesk::test::envelope_with(block("<ds:Signature Id=\"s1\"/>"
                                                            "<xenc:EncryptedKey Id=\"k1\"/>"
                                                            "<ds:Signature Id=\"s2\"/>")),
                            &r);
    ASSERT_EQ(r.error, SOAP_OK);
    const _wsse__Security *b = r.header->wsse__Security;
    ASSERT_NE(b, nullptr);
    std::vector<int> kinds;
    for (const wsse_security_child *c = b->children; c; c = c->next)
        kinds.push_back(c->kind);
    // The key stands between two signatures on purpose. Reading by type alone would lose that
    // position, and only the children list can hold it.
    EXPECT_EQ(kinds, (std::vector<int>{WSSE_CHILD_SIGNATURE, WSSE_CHILD_ENCRYPTED_KEY, WSSE_CHILD_SIGNATURE}));
    // The same three children are also reachable by type: two signatures and one key.
    EXPECT_EQ(count_cells(b->ds__Signature), 2);
    EXPECT_EQ(count_cells(b->xenc__EncryptedKey), 1);

    // Written again from the records just read, in the reading context.
    std::ostringstream out;
    struct soap *s = r.soap;
    s->os = &out;
    // Tells the engine that char strings hold UTF-8, so they are written as they are and not
    // converted again.
    soap_set_omode(s, SOAP_C_UTFSTRING);
    ASSERT_EQ(soap_begin_send(s), SOAP_OK);
    ASSERT_EQ(soap_out__wsse__Security(s, "wsse:Security", 0, b, nullptr), SOAP_OK);
    // Ending the send flushes what the engine has buffered, so the stream may only be read after
    // this call.
    ASSERT_EQ(soap_end_send(s), SOAP_OK);
    // The stream is a local declared after r and is destroyed before it. Clearing the pointer
    // keeps the context from holding the address of a dead stream during its own clean-up.
    s->os = nullptr;
    std::string xml = out.str();
    size_t s1 = xml.find("Id=\"s1\""), k1 = xml.find("Id=\"k1\""), s2 = xml.find("Id=\"s2\"");
    // Each position is checked before they are compared. npos is the largest size_t, so a missing
    // s2 would otherwise satisfy k1 < s2 and the order test would pass wrongly.
    ASSERT_NE(s1, std::string::npos) << xml;
    ASSERT_NE(k1, std::string::npos) << xml;
    ASSERT_NE(s2, std::string::npos) << xml;
    EXPECT_LT(s1, k1);
    EXPECT_LT(k1, s2);
}

TEST(DocumentOrder, EmptyBlockIsMadeOnDemandAsTheOnlyBlock)
{
    Engine e;
    // With 0 the function only looks for a block and returns null when there is none; with 1 it
    // creates one. The lookup comes first because after the creating call it would find the new
    // block.
    EXPECT_EQ(drosk_wsse_security(e.soap(), 0), nullptr);
    _wsse__Security *b = drosk_wsse_security(e.soap(), 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(e.header()->wsse__Security, b);
    // The tail has to be set along with the head, since a later append continues from it.
    EXPECT_EQ(e.header()->wsse__Security_tail, b);
    // Asking again must return the existing block and not add a second one.
    EXPECT_EQ(drosk_wsse_security(e.soap(), 1), b);
}

/* ---------------------------------------------------------------------
 * Unknown blocks and mustUnderstand on reading
 * ------------------------------------------------------------------- */

std::vector<std::string> unknown_names(const SOAP_ENV__Header *h)
{
    std::vector<std::string> v;
    // An entry without an element or a name is listed as "?", so it shows up as a mismatch instead
    // of a crash or a shorter list. Names keep the prefix they had in the document, such as
    // app:One.
    for (const header_unknown_element *u = h->unknown_head; u; u = u->next)
        v.push_back(u->element && u->element->name ? u->element->name : "?");
    return v;
}

struct UnknownCase {
    const char *what;
    std::string children;
    int error;
    // Compared only when the expected error is SOAP_OK; for a refused message it is left empty and
    // not looked at.
    std::vector<std::string> kept;
};

TEST(UnknownBlocks, AreKeptInOrderUnlessTheyMustBeUnderstood)
{
    // Starts with a blank so that it can follow an element name directly. Each app element gets
    // its own declaration, since the envelope is not relied on for this prefix.
    const std::string app = " xmlns:app=\"urn:app\"";
    // The cases separate two questions: whether the block is addressed to this node, and whether
    // it must be understood. A mark of 1 leads to refusal only if the actor is absent or is the
    // next node; with another actor the block is passed over and not even listed.
    const UnknownCase cases[] = {
        {"two unknown blocks are kept whole, in order",
         "<app:One" + app + "><app:Inner>x</app:Inner></app:One><wsa:To>http://t</wsa:To><app:Two" + app + "/>",
         SOAP_OK, {"app:One", "app:Two"}},
        {"mustUnderstand=\"0\" is kept", "<app:One" + app + " SOAP-ENV:mustUnderstand=\"0\"/>", SOAP_OK,
         {"app:One"}},
        {"a block for another node is neither refused nor kept",
         "<app:One" + app + " SOAP-ENV:mustUnderstand=\"1\" SOAP-ENV:actor=\"http://elsewhere\"/><app:Two" + app +
             "/>",
         SOAP_OK, {"app:Two"}},
        {"a block for the next node is ours",
         "<app:One" + app +
             " SOAP-ENV:mustUnderstand=\"1\" SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\"/>",
         SOAP_MUSTUNDERSTAND, {}},
        {"mustUnderstand addressed to us is refused", "<app:One" + app + " SOAP-ENV:mustUnderstand=\"1\"/>",
         SOAP_MUSTUNDERSTAND, {}},
        {"a known block the reader leaves to the pipeline is not an unknown one",
         "<wsrm:AckRequested SOAP-ENV:mustUnderstand=\"1\"><wsrm:Identifier>s</wsrm:Identifier>"
         "</wsrm:AckRequested>",
         SOAP_OK, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ReadResult r;
        vesk::test::read_header(vesk::test::envelope_with(c.children), &r);
        // EXPECT and not ASSERT, so a wrong result in one case still lets the remaining cases run.
        EXPECT_EQ(r.error, c.error);
        if (c.error == SOAP_OK) {
            ASSERT_NE(r.header, nullptr);
            EXPECT_EQ(unknown_names(r.header), c.kept);
        }
    }
}

TEST(UnknownBlocks, KeptElementCarriesItsContent)
{
    ReadResult r;
    vesk::test::read_header(
        vesk::test::envelope_with("<app:One xmlns:app=\"urn:app\" a=\"1\"><app:Inner>x</app:Inner></app:One>"), &r);
    ASSERT_EQ(r.error, SOAP_OK);
    ASSERT_NE(r.header->unknown_head, nullptr);
    const struct soap_dom_element *e = r.header->unknown_head->element;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->nstr, "urn:app");
    ASSERT_NE(e->elts, nullptr);
    // The first child is Inner, so its text shows that the subtree was kept as well as the outer
    // element.
    EXPECT_STREQ(e->elts->text, "x");
    const struct soap_dom_attribute *a = e->atts;
    // Looks the attribute up by name and does not assume a position, since the list may hold other
    // attributes. The loop ends with null if there is no match, which the next assertion catches.
    while (a && strcmp(a->name, "a") != 0)
        a = a->next;
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->text, "1");
}

} // namespace
