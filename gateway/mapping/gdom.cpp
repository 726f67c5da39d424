/*
 * gdom.cpp - helpers on the SOAP engine's DOM (see gdom.h).
 *
 * Serialising and parsing run in engine contexts of their own, so that the
 * request's context (its input position, output and mode words) is never
 * disturbed in the middle of a request.  The serialising context has an
 * empty namespace table: every namespace a payload uses is declared in
 * the payload itself, since the text leaves its envelope.
 */
#include "gdom.h"

#include <cstring>
#include <sstream>
#include <string>

#include "droskH.h"
#include "kestin.h"

namespace {

// The parser's nesting limit: payloads are documents of a few levels, and
// a deep one is an attack on the parser's stack.
const unsigned MAX_LEVEL = 2000;

// The row of nulls is the end mark the engine looks for, so even an empty table needs it.
struct Namespace no_namespaces[] = {{nullptr, nullptr, nullptr, nullptr}};

bool named(const gdom_element *e)
{
    return e && e->name && *e->name;
}

void release_context(struct soap *s)
{
    if (!s)
        return;
    // The order matters: soap_destroy and soap_end release what the context manages, and soap_free
    // then takes the context itself.
    soap_destroy(s);
    soap_end(s);
    soap_free(s);
}

} // namespace

const char *gdom_local(const char *name)
{
    if (!name)
        return "";
    // The result points into NAME and lives no longer than it: "a:b" gives "b", and "a:b:c" gives
    // "b:c".
    const char *c = strchr(name, ':');
    return c ? c + 1 : name;
}

gdom_element *gdom_new_element(struct soap *soap, const char *ns, const char *name)
{
    if (!soap)
        return nullptr;
    gdom_element *e = soap_elt_new(soap, nullptr, nullptr);
    if (!e)
        return nullptr;
    e->nstr = ns ? soap_strdup(soap, ns) : nullptr;
    e->name = name ? soap_strdup(soap, name) : nullptr;
    // A null argument is allowed, so a null copy counts as a failure only when there was something
    // to copy.
    if ((ns && !e->nstr) || (name && !e->name))
        return nullptr;
    return e;
}

void gdom_attach(gdom_element *parent, gdom_element *child, int mode)
{
    if (!parent || !child)
        return;
    // Only the new links are set; a child that still hangs under another parent must go through
    // gdom_unlink first, or both lists would share it.
    child->prnt = parent;
    if (mode == 1) {
        child->next = parent->elts;
        parent->elts = child;
        return;
    }
    child->next = nullptr;
    // LINK points at the pointer to be filled, so an empty list and a longer one are handled
    // alike.
    gdom_element **link = &parent->elts;
    while (*link)
        link = &(*link)->next;
    *link = child;
}

gdom_element *gdom_add_child(gdom_element *parent, const char *ns, const char *name)
{
    if (!parent)
        return nullptr;
    gdom_element *e = gdom_new_element(parent->soap, ns, name);
    // A failed allocation passes through here as a null child, which gdom_attach ignores, and NULL
    // is returned.
    gdom_attach(parent, e, 0);
    return e;
}

void gdom_unlink(gdom_element *e)
{
    if (!e || !e->prnt)
        return;
    for (gdom_element **link = &e->prnt->elts; *link; link = &(*link)->next) {
        if (*link == e) {
            *link = e->next;
            break;
        }
    }
    // The element keeps its own children and its memory, which belongs to the context, so it can
    // be attached elsewhere in the same context.
    e->prnt = nullptr;
    e->next = nullptr;
}

gdom_element *gdom_first(const gdom_element *e)
{
    gdom_element *c = e ? e->elts : nullptr;
    // The engine's DOM also holds nameless nodes, for instance for mixed text; skipping them
    // leaves only real elements.
    while (c && !named(c))
        c = c->next;
    return c;
}

gdom_element *gdom_next(const gdom_element *e)
{
    gdom_element *c = e ? e->next : nullptr;
    while (c && !named(c))
        c = c->next;
    return c;
}

const char *gdom_text(const gdom_element *e)
{
    return (e && e->text) ? e->text : "";
}

int gdom_set_text(gdom_element *e, const char *text)
{
    if (!e)
        return -1;
    if (!text) {
        e->text = nullptr;
        return 0;
    }
    char *copy = soap_strdup(e->soap, text);
    if (!copy)
        return -1;
    // The old text is replaced only once the copy exists, so a failure leaves the element as it
    // was.
    e->text = copy;
    return 0;
}

int gdom_set_text_n(gdom_element *e, const char *text, size_t n)
{
    if (!e || !text)
        return -1;
    // TEXT needs no terminator within N bytes: "ab", a NUL and "cd" with n 5 give length 2, while
    // "abcd" with n 3 gives "abc".
    n = strnlen(text, n);
    auto *copy = static_cast<char *>(soap_malloc(e->soap, n + 1));
    if (!copy)
        return -1;
    memcpy(copy, text, n);
    copy[n] = '\0';
    e->text = copy;
    return 0;
}

struct soap_dom_attribute *gdom_attr(const gdom_element *e, const char *qname)
{
    for (struct soap_dom_attribute *a = e ? e->atts : nullptr; a; a = a->next)
        if (a->name && qname && strcmp(a->name, qname) == 0)
            return a;
    return nullptr;
}

struct soap_dom_attribute *gdom_attr_ns(const gdom_element *e, const char *ns, const char *local)
{
    for (struct soap_dom_attribute *a = e ? e->atts : nullptr; a; a = a->next) {
        if (!a->name || strcmp(gdom_local(a->name), local) != 0)
            continue;
        // A null NS accepts the local name in any namespace; with NS given, an attribute without a
        // namespace URI never matches.
        if (!ns || (a->nstr && strcmp(a->nstr, ns) == 0))
            return a;
    }
    return nullptr;
}

int gdom_set_attr(gdom_element *e, const char *ns, const char *name, const char *value)
{
    if (!e || !name)
        return -1;
    struct soap_dom_attribute *a = soap_att_new(e->soap, nullptr, nullptr);
    if (!a)
        return -1;
    a->nstr = ns ? soap_strdup(e->soap, ns) : nullptr;
    a->name = soap_strdup(e->soap, name);
    a->text = soap_strdup(e->soap, value ? value : "");
    // The attribute is linked only after this check, so a failure leaves the element's list
    // unchanged.
    if (!a->name || !a->text || (ns && !a->nstr))
        return -1;
    a->next = nullptr;
    struct soap_dom_attribute **link = &e->atts;
    while (*link)
        link = &(*link)->next;
    *link = a;
    return 0;
}

void gdom_remove_attr(gdom_element *e, struct soap_dom_attribute *a)
{
    if (!e || !a)
        return;
    for (struct soap_dom_attribute **link = &e->atts; *link; link = &(*link)->next) {
        // The match is by address, not by name, so an attribute that is not in this list changes
        // nothing.
        if (*link == a) {
            *link = a->next;
            a->next = nullptr;
            return;
        }
    }
}

gdom_element *gdom_new_root(struct soap *like)
{
    // The attachment and DOM flags of LIKE are masked out, since the new context reads plain XML
    // text; the tree flag is added below.
    soap_mode m = like ? (like->mode & ~(SOAP_XML_DOM | SOAP_ENC_MIME | SOAP_ENC_DIME | SOAP_ENC_MTOM))
                       : SOAP_C_UTFSTRING;
    struct soap *s = soap_new1(m | SOAP_DOM_TREE | SOAP_C_UTFSTRING);
    if (!s)
        return nullptr;
    s->maxlevel = MAX_LEVEL;
    // No namespace table: the parsed document keeps the namespace URIs it
    // names (a table would turn the URIs its patterns match into its own).
    soap_set_namespaces(s, no_namespaces);
    gdom_element *root = soap_elt_new(s, nullptr, nullptr);
    if (!root) {
        release_context(s);
        return nullptr;
    }
    root->soap = s;
    return root;
}

void gdom_release(gdom_element *root)
{
    // The root lies in the memory of its own context, so this call ends the root too, along with
    // every pointer into the tree.
    if (root)
        release_context(root->soap);
}

int gdom_to_bytes(const gdom_element *e, char **text, size_t *length)
{
    if (!e || !text || !length)
        return -1;
    *text = nullptr;
    *length = 0;
    struct soap *s = soap_new1(SOAP_C_UTFSTRING);
    if (!s)
        return -1;
    soap_set_namespaces(s, no_namespaces);
    std::ostringstream out;
    s->os = &out;
    // The chain stops at the first call that reports an error, and any failure becomes -1.
    int rc = (soap_begin_send(s) || soap_out_xsd__anyType(s, nullptr, 0, e, nullptr) || soap_end_send(s)) ? -1 : 0;
    // The stream is a local of this function, so the context must let go of it before it is
    // released.
    s->os = nullptr;
    release_context(s);
    if (rc != 0)
        return -1;
    const std::string bytes = out.str();
    // The extra byte holds a NUL for callers that read the text as a C string; the reported length
    // leaves it out.
    auto *copy = static_cast<char *>(WS_malloc_any(bytes.size() + 1));
    if (!copy)
        return -1;
    memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    *text = copy;
    *length = bytes.size();
    return 0;
}

namespace {

// The element after E in document order within SCOPE.
gdom_element *next_in_order(gdom_element *e, const gdom_element *scope)
{
    if (gdom_element *child = gdom_first(e))
        return child;
    // With no child, the walk climbs until some ancestor has a next sibling. Reaching SCOPE ends
    // it, so siblings of SCOPE itself are never visited.
    for (; e && e != scope; e = e->prnt)
        if (gdom_element *sibling = gdom_next(e))
            return sibling;
    return nullptr;
}

} // namespace

int gdom_restore_leading_blanks(gdom_element *first, const gdom_element *scope,
                                const std::vector<xml_leading_blank> &runs)
{
    gdom_element *e = first;
    // PLACE is the number of element E and only grows, so the runs must come in rising element
    // order: for elements 2 and 5 the walk takes two steps, then three more.
    size_t place = 0;
    for (const xml_leading_blank &run : runs) {
        while (e && place < run.element) {
            e = next_in_order(e, scope);
            place++;
        }
        // Runs beyond the last element in scope are dropped without an error.
        if (!e)
            return 0;
        if (e->elts)
            continue;
        const char *rest = e->text ? e->text : "";
        size_t rest_len = strlen(rest);
        // The sum leaves room for the NUL that is copied with the rest: two blanks before "ab"
        // need 2 + 2 + 1 = 5 bytes.
        auto *joined = static_cast<char *>(soap_malloc(e->soap, run.blanks.size() + rest_len + 1));
        if (!joined)
            return -1;
        memcpy(joined, run.blanks.data(), run.blanks.size());
        memcpy(joined + run.blanks.size(), rest, rest_len + 1);
        e->text = joined;
    }
    return 0;
}

int gdom_from_bytes(gdom_element *root, const char *bytes, size_t length)
{
    if (!root || !root->soap || !bytes)
        return -1;
    struct soap *s = root->soap;
    std::istringstream in(std::string(bytes, length));
    s->is = &in;
    soap_set_imode(s, SOAP_ENC_XML);
    // The middle call returns a pointer and the outer two return error codes, hence the single
    // negation.
    int rc = (soap_begin_recv(s) || !soap_in_xsd__anyType(s, nullptr, root, nullptr) || soap_end_recv(s)) ? -1 : 0;
    s->is = nullptr;
    if (rc == 0 && !named(root))
        rc = -1; // no document element
    // The blanks are looked up in the raw bytes, where they still exist, and only after a
    // successful parse, so that their element numbers fit the tree under ROOT.
    if (rc == 0)
        rc = gdom_restore_leading_blanks(root, root, xml_leading_blanks(bytes, length, 0));
    return rc;
}
