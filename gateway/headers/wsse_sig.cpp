/*
 * wsse_sig.cpp - reading the XML signature of a received message (see
 * wsse_sig.h), with libxml2's parser and exclusive canonicalisation.
 */
#include "wsse_sig.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include "kestin.h"

namespace {

// Reads the XML signature of a received SOAP message, or the SAML assertion in its Security
// header, into plain data: canonical texts, decoded digests, signature values and the certificate.
// Both readers parse the text into a tree of their own, find elements by namespace and local name,
// and canonicalise what each Reference covers. No digest is computed or compared here and no
// signature verified; that needs the pairs of canonical text and expected digest left in the
// result. A nonzero return names the check that failed, and the result may then be partly filled.
const char kSha256[] = "http://www.w3.org/2001/04/xmlenc#sha256";
const char kRsaSha256[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char kSaml2[] = "urn:oasis:names:tc:SAML:2.0:assertion";
const char kSaml1[] = "urn:oasis:names:tc:SAML:1.0:assertion";
const char kStrTransform[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#STR-Transform";
const char kX509v3[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";

// Lets unique_ptr free the tree on every return path. Node pointers taken from the tree end with
// it, so results are copied into strings.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

// Matches by namespace URI and local name, whatever prefix the sender chose. A null node or one
// without a namespace does not match.
bool is(const xmlNode *n, const char *ns, const char *name)
{
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href && strcmp((const char *)n->ns->href, ns) == 0 &&
           strcmp((const char *)n->name, name) == 0;
}

bool is_soap(const xmlNode *n, const char *name)
{
    return is(n, ns_soapenv11.uri, name) || is(n, ns_soapenv12.uri, name);
}

// Looks at direct children only and gives the first match. Null in gives null out, so that
// look-ups can be nested and a missing step shows as null at the end.
const xmlNode *child(const xmlNode *n, const char *ns, const char *name)
{
    for (const xmlNode *c = n ? n->children : nullptr; c; c = c->next)
        if (is(c, ns, name))
            return c;
    return nullptr;
}

// A missing attribute and an empty one both give the empty string, and so does a null element.
// Without NS only an attribute in no namespace is read.
std::string attr(const xmlNode *n, const char *name, const char *ns = nullptr)
{
    xmlChar *v = ns ? xmlGetNsProp(n, (const xmlChar *)name, (const xmlChar *)ns)
                    : xmlGetNoNsProp(n, (const xmlChar *)name);
    std::string s = v ? (const char *)v : "";
    xmlFree(v);
    return s;
}

// Joins the text of the element and its descendants; a null element gives the empty string.
std::string text_of(const xmlNode *n)
{
    xmlChar *v = n ? xmlNodeGetContent(n) : nullptr;
    std::string s = v ? (const char *)v : "";
    xmlFree(v);
    return s;
}

bool base64(const std::string &text, std::string *out)
{
    std::string t;
    for (char c : text)
        if (!isspace((unsigned char)c))
            t += c;
    // EVP_DecodeBlock works on whole groups of four characters, so white space is dropped first
    // and any other length refused.
    if (t.size() % 4)
        return false;
    out->resize(t.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out->data()),
                            reinterpret_cast<const unsigned char *>(t.data()), (int)t.size());
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts padding as zero bytes. "QUI=" decodes to 3 bytes; one padding
    // character leaves the 2 bytes "AB".
    size_t pad = t.size() >= 2 && t[t.size() - 1] == '=' ? (t[t.size() - 2] == '=' ? 2 : 1) : 0;
    out->resize((size_t)n - pad);
    return true;
}

// Every id an element carries, by value: the utility or signature
// namespace's Id, an unqualified Id or ID, an AssertionID.
void collect_ids(xmlNode *n, std::multimap<std::string, xmlNode *> *ids)
{
    // Walks the siblings here and the children by recursion. The multimap keeps repeated values,
    // which is how unique_within notices an id that occurs twice.
    for (xmlNode *c = n; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        for (xmlAttr *a = c->properties; a; a = a->next) {
            const char *name = (const char *)a->name;
            const char *ns = a->ns && a->ns->href ? (const char *)a->ns->href : nullptr;
            // A qualified attribute counts only as Id in one of the two namespaces; the names ID
            // and AssertionID count only unqualified.
            bool id = ns ? (strcmp(name, "Id") == 0 && (strcmp(ns, ns_wsu.uri) == 0 || strcmp(ns, ns_ds.uri) == 0))
                         : (strcmp(name, "Id") == 0 || strcmp(name, "ID") == 0 || strcmp(name, "AssertionID") == 0);
            if (id) {
                xmlChar *v = xmlNodeListGetString(c->doc, a->children, 1);
                if (v)
                    ids->emplace((const char *)v, c);
                xmlFree(v);
            }
        }
        collect_ids(c->children, ids);
    }
}

// What is canonicalised: the subtree of ROOT without that of LEFT_OUT (an
// enveloped signature), every node with its namespaces and attributes.
struct NodeSet {
    const xmlNode *root;
    const xmlNode *left_out;
};

// Called by xmlC14NExecute for each node; 1 puts the node into the output.
int in_subtree(void *set, xmlNode *node, xmlNode *parent)
{
    const auto *s = static_cast<const NodeSet *>(set);
    const xmlNode *n = node;
    // A namespace declaration has no parent link like that of a node, so it is judged by the
    // element passed as PARENT, and attributes likewise.
    if (node && (node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE))
        n = parent;
    // Climbs towards the document. LEFT_OUT lies inside ROOT and is therefore met first; when it
    // is null it matches nothing, since the loop ends at null.
    for (; n; n = n->parent) {
        if (n == s->left_out)
            return 0;
        if (n == s->root)
            return 1;
    }
    return 0;
}

std::string prefix_list(const xmlNode *transform_or_method)
{
    const xmlNode *inc = child(transform_or_method, ns_exc_c14n.uri, "InclusiveNamespaces");
    return inc ? attr(inc, "PrefixList") : std::string();
}

// Exclusive canonical form of element E (without the subtree LEFT_OUT)
// with the prefixes of PREFIXES treated inclusively.  false when it cannot
// be made.
bool canonical(xmlDoc *doc, const xmlNode *e, const std::string &prefixes, std::string *out,
               const xmlNode *left_out = nullptr)
{
    std::vector<std::string> list;
    size_t b = 0;
    // Splits at spaces and skips empty pieces: "ds  soap" gives "ds" and "soap".
    while (b < prefixes.size()) {
        size_t s = prefixes.find(' ', b);
        if (s == std::string::npos)
            s = prefixes.size();
        if (s > b)
            list.push_back(prefixes.substr(b, s - b));
        b = s + 1;
    }
    std::vector<xmlChar *> ptrs;
    // The pointers are taken only once the list is complete, because a growing vector could move
    // its strings. libxml2 expects the array to end with a null pointer.
    for (std::string &p : list)
        ptrs.push_back(reinterpret_cast<xmlChar *>(p.data()));
    ptrs.push_back(nullptr);
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    if (!buf)
        return false;
    NodeSet set{e, left_out};
    // The whole document is walked with in_subtree as the filter, so that namespaces declared on
    // ancestors of E are known. The 0 leaves comments out.
    int r = xmlC14NExecute(doc, in_subtree, &set, XML_C14N_EXCLUSIVE_1_0,
                           list.empty() ? nullptr : ptrs.data(), 0, buf);
    bool ok = r >= 0;
    if (ok) {
        const xmlChar *content = xmlOutputBufferGetContent(buf);
        // Copied before the close, which frees the buffer that owns the content.
        out->assign(reinterpret_cast<const char *>(content), xmlOutputBufferGetSize(buf));
    }
    xmlOutputBufferClose(buf);
    return ok;
}

} // namespace

bool wsse_canonical(xmlDoc *doc, const xmlNode *e, const std::string &prefixes, std::string *out)
{
    return canonical(doc, e, prefixes, out);
}

namespace {

// The received envelope, parsed again as it arrived.
struct Envelope {
    // Owns the tree; the three pointers below point into it and are valid as long as this object.
    std::unique_ptr<xmlDoc, DocFree> doc;
    xmlNode *env = nullptr;
    const xmlNode *header = nullptr;
    const xmlNode *body = nullptr;
};

// 0, or 288 for a message that is not one envelope with a header and one
// Body.
int parse_envelope(const char *text, size_t n, Envelope *e)
{
    static std::once_flag once;
    // Requests may be parsed on several threads at once, so the parser library is initialised
    // exactly once beforehand.
    std::call_once(once, [] { xmlInitParser(); });
    // No network, no entity expansion, no DTD: the message is only read.
    e->doc.reset(xmlReadMemory(text, (int)n, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOCDATA));
    // A message that brings a document type declaration is refused, as is one that does not parse.
    if (!e->doc || e->doc->intSubset)
        return 288;
    e->env = xmlDocGetRootElement(e->doc.get());
    if (!is_soap(e->env, "Envelope"))
        return 288;
    int bodies = 0;
    for (const xmlNode *c = e->env->children; c; c = c->next) {
        if (is_soap(c, "Header") && !e->header)
            e->header = c;
        // The count goes on past the first Body, so that a second one is noticed and the message
        // refused instead of one of them being picked.
        if (is_soap(c, "Body")) {
            e->body = c;
            bodies++;
        }
    }
    return e->header && bodies == 1 ? 0 : 288;
}

// A node counts as within itself; null is within nothing.
bool within(const xmlNode *n, const xmlNode *root)
{
    for (; n; n = n->parent)
        if (n == root)
            return true;
    return false;
}

// The one element of IDS that carries ID inside ROOT: 0 with *OUT set,
// 282 for an id that occurs twice, 280 for none inside ROOT.
int unique_within(const std::multimap<std::string, xmlNode *> &ids, const std::string &id, const xmlNode *root,
                  const xmlNode **out)
{
    // The count covers the whole collected tree, not just ROOT: an id used twice leaves open which
    // element was signed, even if only one of them lies inside ROOT.
    if (ids.count(id) > 1)
        return 282;
    auto it = ids.find(id);
    if (it == ids.end() || !within(it->second, root))
        return 280;
    *out = it->second;
    return 0;
}

// The token the security token reference of id STR_ID names: through its
// first inner element, a Reference by "#id" or a key identifier whose
// text is the token's id.  Both the reference and the token must be in
// SECURITY, where a signature's tokens live.  0 with *OUT set, or the
// location of the failure.
int token_of_reference(const std::multimap<std::string, xmlNode *> &ids, const std::string &str_id,
                       const xmlNode *security, const xmlNode **out)
{
    // Two steps: a reference element with Id "STR-1" that holds a Reference with URI "#X509-1"
    // leads to the token whose id is "X509-1". Both look-ups use unique_within and so refuse
    // ambiguous ids.
    const xmlNode *str = nullptr;
    if (int at = unique_within(ids, str_id, security, &str))
        return at;
    if (!is(str, ns_wsse.uri, "SecurityTokenReference"))
        return 280;
    // White space between the tags is a text node of its own and has to be skipped.
    const xmlNode *inner = str->children;
    while (inner && inner->type != XML_ELEMENT_NODE)
        inner = inner->next;
    if (!inner)
        return 280;
    std::string id;
    if (xmlHasNsProp(inner, (const xmlChar *)"URI", nullptr)) {
        id = attr(inner, "URI");
        // Refuses "#" alone and any URI that does not point into this message.
        if (id.size() < 2 || id[0] != '#')
            return 280;
        id.erase(0, 1);
    } else if (xmlHasProp(inner, (const xmlChar *)"ValueType")) {
        id = text_of(inner);
        // Trims white space at both ends; a text of nothing else becomes empty and gives 280
        // below.
        id.erase(0, id.find_first_not_of(" \t\r\n"));
        id.erase(id.find_last_not_of(" \t\r\n") + 1);
    }
    return id.empty() ? 280 : unique_within(ids, id, security, out);
}

// The canonical form the STR-Transform gives TOKEN: exclusive, with the
// canonicalisation method of the transform's parameters, and an empty
// default namespace declared when the text declares none.  0 or the
// location of the failure.
int str_canonical(xmlDoc *doc, const xmlNode *transform, const xmlNode *token, std::string *out)
{
    const xmlNode *cm = child(child(transform, ns_wsse.uri, "TransformationParameters"), ns_ds.uri,
                              "CanonicalizationMethod");
    // The method may be missing, in which case no prefix is treated inclusively; one that is named
    // must be exclusive canonicalisation.
    if (cm && attr(cm, "Algorithm") != ns_exc_c14n.uri)
        return 260;
    if (!wsse_canonical(doc, token, cm ? prefix_list(cm) : std::string(), out))
        return 275;
    if (out->find("xmlns=") == std::string::npos)
        out->insert(out->find_first_of(" >"), " xmlns=\"\"");
    return 0;
}

// 0 stands for a missing or unknown method. The two readers accept different results:
// wsse_read_signature takes 6 and 7, wsse_read_assertion 7 and 8.
int signature_method(const xmlNode *sm)
{
    const std::string method = sm ? attr(sm, "Algorithm") : "";
    if (method == std::string(ns_ds.uri) + "rsa-sha1")
        return 7;
    if (method == std::string(ns_ds.uri) + "dsa-sha1")
        return 6;
    if (method == kRsaSha256)
        return 8;
    return 0;
}

// 2 for SHA-1, 4 for SHA-256, 0 for anything else, a missing element included.
int digest_method(const xmlNode *dm)
{
    const std::string a = attr(dm, "Algorithm");
    return a == URI_ds_sha1 ? 2 : a == kSha256 ? 4 : 0;
}

} // namespace

int wsse_read_signature(const char *text, size_t n, wsse_signed_message *out)
{
    Envelope e;
    if (int at = parse_envelope(text, n, &e))
        return at;
    std::unique_ptr<xmlDoc, DocFree> &doc = e.doc;
    xmlNode *env = e.env;
    const xmlNode *header = e.header, *body = e.body;
    const xmlNode *security = child(header, ns_wsse.uri, "Security");
    const xmlNode *sig = child(security, ns_ds.uri, "Signature");
    const xmlNode *si = child(sig, ns_ds.uri, "SignedInfo");
    const xmlNode *sv = child(sig, ns_ds.uri, "SignatureValue");
    // A missing Security header shows here as well, through the null that child passes on; past
    // this test SECURITY is not null.
    if (!sig || !si || !sv)
        return 205;
    const xmlNode *cm = child(si, ns_ds.uri, "CanonicalizationMethod");
    const xmlNode *sm = child(si, ns_ds.uri, "SignatureMethod");
    if (!cm || attr(cm, "Algorithm") != ns_exc_c14n.uri)
        return 215;
    out->method = signature_method(sm);
    if (out->method == 0 || out->method == 8)
        return 201;
    // These are the bytes the signature value was made over, so they have to come out exactly as
    // the signer canonicalised them, inclusive prefixes included.
    if (!wsse_canonical(doc.get(), si, prefix_list(cm), &out->signed_info))
        return 215;
    if (!base64(text_of(sv), &out->value))
        return 201;

    // The key: the token of this header that the KeyInfo names.
    const xmlNode *str = child(child(sig, ns_ds.uri, "KeyInfo"), ns_wsse.uri, "SecurityTokenReference");
    const xmlNode *ref = child(str, ns_wsse.uri, "Reference");
    const std::string uri = ref ? attr(ref, "URI") : "";
    const xmlNode *token = nullptr;
    // Only direct children of the Security header are considered, matched by their wsu:Id, and
    // only for a URI of the form "#id".
    for (const xmlNode *c = security->children; c && uri.size() > 1 && uri[0] == '#'; c = c->next)
        if (is(c, ns_wsse.uri, "BinarySecurityToken") && attr(c, "Id", ns_wsu.uri) == uri.substr(1))
            token = c;
    if (!token || attr(token, "ValueType") != kX509v3)
        return 205;
    // The text is kept as received next to its decoded bytes.
    out->certificate_b64 = text_of(token);
    if (!base64(out->certificate_b64, &out->certificate))
        return 205;

    std::multimap<std::string, xmlNode *> ids;
    // Collected from the whole envelope, not just the header, so that a second element with a
    // signed id is noticed wherever it stands.
    collect_ids(env, &ids);
    const xmlNode *timestamp = child(security, ns_wsu.uri, "Timestamp");
    bool body_signed = false, timestamp_signed = false;
    for (const xmlNode *r = si->children; r; r = r->next) {
        if (!is(r, ns_ds.uri, "Reference"))
            continue;
        const std::string u = attr(r, "URI");
        const xmlNode *dm = child(r, ns_ds.uri, "DigestMethod");
        const xmlNode *dv = child(r, ns_ds.uri, "DigestValue");
        if (u.empty() || !dm || !dv)
            return 230;
        if (u[0] != '#')
            continue; // outside this message: not the gateway's to check
        if (attr(dm, "Algorithm") != URI_ds_sha1)
            return 240;
        const xmlNode *transforms = child(r, ns_ds.uri, "Transforms");
        int count = 0;
        const xmlNode *tf = nullptr;
        for (const xmlNode *t = transforms ? transforms->children : nullptr; t; t = t->next)
            if (is(t, ns_ds.uri, "Transform")) {
                count++;
                tf = t;
            }
        // Exactly one transform is accepted; with none or several the algorithm stays empty and
        // fails the next test with 260.
        const std::string algorithm = count == 1 ? attr(tf, "Algorithm") : std::string();
        if (algorithm != ns_exc_c14n.uri && algorithm != kStrTransform)
            return 260;
        const std::string id = u.substr(1);
        wsse_reference item;
        const xmlNode *signed_node = nullptr;
        if (algorithm == kStrTransform) {
            // The URI names the reference element, but what is digested is the token it leads to,
            // so SIGNED_NODE becomes that token.
            if (int at = token_of_reference(ids, id, security, &signed_node))
                return at;
            if (int at = str_canonical(doc.get(), tf, signed_node, &item.canonical))
                return at;
        } else {
            if (int at = unique_within(ids, id, env, &signed_node))
                return at;
            if (!wsse_canonical(doc.get(), signed_node, prefix_list(tf), &item.canonical))
                return 275;
        }
        if (!base64(text_of(dv), &item.digest))
            return 230;
        // Compared by node, not by name or id: only the Body and Timestamp found at their proper
        // places in this envelope count as signed.
        body_signed |= signed_node == body;
        timestamp_signed |= timestamp && signed_node == timestamp;
        out->references.push_back(std::move(item));
    }
    // Also reached when every Reference pointed outside the message, as those were skipped.
    if (out->references.empty())
        return 220;
    if (!body_signed)
        return 284;
    // A Timestamp is optional, but one that is present must be covered by the signature.
    if (timestamp && !timestamp_signed)
        return 286;
    return 0;
}

int wsse_read_assertion(const char *text, size_t n, wsse_assertion *out)
{
    Envelope e;
    // A message that is not a usable envelope is reported like one without an assertion: 0, with
    // nothing set.
    if (parse_envelope(text, n, &e) != 0)
        return 0;
    const xmlNode *security = child(e.header, ns_wsse.uri, "Security");
    const xmlNode *a = child(security, kSaml2, "Assertion");
    const char *ns = kSaml2;
    // SAML 2.0 is looked for first; a 1.0 assertion is read only when there is none.
    if (!a) {
        a = child(security, kSaml1, "Assertion");
        ns = kSaml1;
    }
    if (!a)
        return 0;
    std::string id;
    // Comparing the pointers is enough, since NS was set from one of the two arrays above.
    if (ns == kSaml2) {
        out->version = 2;
        id = attr(a, "ID");
        out->issuer = text_of(child(a, ns, "Issuer"));
        const xmlNode *subject = child(a, ns, "Subject");
        const xmlNode *name = child(subject, ns, "NameID");
        // Only a Subject without NameID gives 40; with no Subject at all the name stays empty and
        // the test for empty fields gives 50.
        if (subject && !name)
            return 40;
        out->subject = text_of(name);
        out->method = attr(child(subject, ns, "SubjectConfirmation"), "Method");
    } else {
        out->version = 1;
        id = attr(a, "AssertionID");
        out->issuer = attr(a, "Issuer");
        const xmlNode *statement = nullptr;
        // Takes the first child element that is not Conditions, Advice or Signature. If that is
        // another kind of statement the result is 45, even when a suitable one follows.
        for (const xmlNode *c = a->children; c && !statement; c = c->next)
            if (c->type == XML_ELEMENT_NODE && strcmp((const char *)c->name, "Conditions") != 0 &&
                strcmp((const char *)c->name, "Advice") != 0 && strcmp((const char *)c->name, "Signature") != 0)
                statement = c;
        if (!is(statement, ns, "SubjectStatement") && !is(statement, ns, "AttributeStatement"))
            return 45;
        const xmlNode *subject = child(statement, ns, "Subject");
        out->subject = text_of(child(subject, ns, "NameIdentifier"));
        out->method = text_of(child(child(subject, ns, "SubjectConfirmation"), ns, "ConfirmationMethod"));
    }
    if (out->method.empty() || out->subject.empty() || out->issuer.empty())
        return 50;
    const xmlNode *conditions = child(a, ns, "Conditions");
    // Without Conditions both times are empty; the times are copied as text and not checked
    // against a clock here.
    out->not_before = conditions ? attr(conditions, "NotBefore") : "";
    out->not_on_or_after = conditions ? attr(conditions, "NotOnOrAfter") : "";

    // The issuer's signature: one reference, to this very assertion, with
    // the enveloped-signature transform and exclusive canonicalisation.
    const xmlNode *sig = child(a, ns_ds.uri, "Signature");
    const xmlNode *si = child(sig, ns_ds.uri, "SignedInfo");
    const xmlNode *sv = child(sig, ns_ds.uri, "SignatureValue");
    const xmlNode *cm = child(si, ns_ds.uri, "CanonicalizationMethod");
    wsse_signed_message &m = out->signature;
    m.method = signature_method(child(si, ns_ds.uri, "SignatureMethod"));
    // From here on a shortcoming of the signature returns 0 without setting signed_ok, while the
    // names and times read above stay in the result.
    if (!sv || !cm || attr(cm, "Algorithm") != ns_exc_c14n.uri || (m.method != 7 && m.method != 8) || id.empty() ||
        !canonical(e.doc.get(), si, prefix_list(cm), &m.signed_info) || !base64(text_of(sv), &m.value))
        return 0;
    std::multimap<std::string, xmlNode *> ids;
    collect_ids(e.env, &ids);
    // The id must occur once in the whole envelope, or the reference could mean an element other
    // than this assertion.
    if (ids.count(id) != 1)
        return 0;
    int references = 0;
    for (const xmlNode *r = si->children; r; r = r->next) {
        if (!is(r, ns_ds.uri, "Reference"))
            continue;
        if (++references > 1 || attr(r, "URI") != "#" + id)
            return 0;
        const xmlNode *transforms = child(r, ns_ds.uri, "Transforms");
        std::vector<const xmlNode *> tf;
        for (const xmlNode *t = transforms ? transforms->children : nullptr; t; t = t->next)
            if (is(t, ns_ds.uri, "Transform"))
                tf.push_back(t);
        // Order matters: the signature is taken out first, then the rest is canonicalised.
        if (tf.size() != 2 || attr(tf[0], "Algorithm") != kEnveloped || attr(tf[1], "Algorithm") != ns_exc_c14n.uri)
            return 0;
        wsse_reference item;
        item.digest_method = digest_method(child(r, ns_ds.uri, "DigestMethod"));
        // SIG is passed as the subtree to leave out, because a signature cannot cover its own
        // value; the rest of the assertion is canonicalised, any other signature element included.
        if (item.digest_method == 0 || !base64(text_of(child(r, ns_ds.uri, "DigestValue")), &item.digest) ||
            !canonical(e.doc.get(), a, prefix_list(tf[1]), &item.canonical, sig))
            return 0;
        m.references.push_back(std::move(item));
    }
    // A SignedInfo without any Reference passes the loop untouched and ends up as false here; a
    // second Reference has already returned above.
    out->signed_ok = references == 1;
    return 0;
}
