/*
 * Drives gSOAP contexts by hand to turn header records into envelope text and envelope text back
 * into records or a plain list of children. A test can write with Engine and inspect the result
 * through header_children, or wrap XML with envelope_with and parse it with read_header. Writer,
 * reader and wrapper share the gateway's namespaces table, so prefixes mean the same on each side.
 * Streams are attached to a context before a message begins, and contexts are released in the
 * order destroy, end, free.
 */
#include "header_io.h"

#include <cstring>

namespace vesk::test {

Engine::Engine(int version) : soap_(soap_new1(SOAP_C_UTFSTRING)), version_(version)
{
    soap_set_namespaces(soap_, namespaces);
    soap_->version = version;
}

Engine::~Engine()
{
    // The objects and data go first, while the context that keeps track of them still exists.
    soap_destroy(soap_);
    soap_end(soap_);
    soap_free(soap_);
}

std::string Engine::write(bool dom)
{
    std::ostringstream out;
    if (version_ == 2)
        soap_set_version(soap_, 2);
    if (dom)
        soap_set_omode(soap_, SOAP_XML_DOM);
    else
        soap_clr_omode(soap_, SOAP_XML_DOM);
    soap_->os = dom ? nullptr : &out;
    soap_serializeheader(soap_);
    // The chain stops at the first call that fails, and the context keeps that error for error().
    if (soap_begin_send(soap_) || soap_envelope_begin_out(soap_) || soap_putheader(soap_) ||
        soap_body_begin_out(soap_) || soap_body_end_out(soap_) || soap_envelope_end_out(soap_) ||
        soap_end_send(soap_))
        return "";
    if (!dom)
        return out.str();
    // Print the DOM the envelope was built as.
    struct soap_dom_element *root = soap_->dom;
    // The context may be left pointing at an inner element, so climb to the envelope.
    while (root && root->prnt)
        root = root->prnt;
    // With the DOM mode still on, the second pass would build a tree again instead of printing.
    soap_clr_omode(soap_, SOAP_XML_DOM);
    soap_->os = &out;
    if (!root || soap_begin_send(soap_) || soap_out_xsd__anyType(soap_, nullptr, 0, root, nullptr) ||
        soap_end_send(soap_))
        return "";
    return out.str();
}

ReadResult::~ReadResult()
{
    if (soap) {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
}

void read_header(const std::string &envelope, ReadResult *r)
{
    // R must be a fresh one, since a context it already held would be lost. The header record
    // lives in this context's memory and is valid as long as R is.
    r->soap = soap_new1(SOAP_C_UTFSTRING);
    soap_set_namespaces(r->soap, namespaces);
    std::istringstream in(envelope);
    r->soap->is = &in;
    if (soap_begin_recv(r->soap) || soap_envelope_begin_in(r->soap) || soap_recv_header(r->soap)) {
        r->error = r->soap->error;
        r->header = r->soap->header;
        // The stream is local to this function, so the context must not keep its address; the same
        // holds on the way out below.
        r->soap->is = nullptr;
        return;
    }
    r->header = r->soap->header;
    r->error = r->soap->error;
    r->soap->is = nullptr;
}

std::string envelope_with(const std::string &children)
{
    std::string s = "<SOAP-ENV:Envelope";
    // The table ends at the entry with a null id. The SOAP-ENV prefix used by the envelope itself
    // is declared here as well.
    for (const struct Namespace *n = namespaces; n->id; n++)
        s += std::string(" xmlns:") + n->id + "=\"" + n->ns + "\"";
    s += "><SOAP-ENV:Header>" + children + "</SOAP-ENV:Header><SOAP-ENV:Body/></SOAP-ENV:Envelope>";
    return s;
}

namespace {

// "SOAP-ENV:Header" gives "Header"; a name without a prefix stays whole and null becomes "", so
// the result can go straight to strcmp.
const char *local(const char *name)
{
    const char *c = name ? strchr(name, ':') : nullptr;
    return c ? c + 1 : (name ? name : "");
}

} // namespace

std::vector<HeaderChild> header_children(const std::string &envelope)
{
    std::vector<HeaderChild> out;
    struct soap *s = soap_new1(SOAP_C_UTFSTRING | SOAP_DOM_TREE);
    std::istringstream in(envelope);
    s->is = &in;
    struct soap_dom_element *root = nullptr;
    // If the text does not parse, root stays null and both loops below run over nothing.
    if (soap_begin_recv(s) == SOAP_OK)
        root = soap_in_xsd__anyType(s, nullptr, nullptr, nullptr);
    const struct soap_dom_element *header = nullptr;
    for (const struct soap_dom_element *e = root ? root->elts : nullptr; e; e = e->next)
        if (strcmp(local(e->name), "Header") == 0)
            header = e;
    for (const struct soap_dom_element *c = header ? header->elts : nullptr; c; c = c->next) {
        HeaderChild h;
        h.ns = c->nstr ? c->nstr : "";
        h.name = local(c->name);
        h.text = c->text ? c->text : "";
        for (const struct soap_dom_attribute *a = c->atts; a; a = a->next)
            if (strcmp(local(a->name), "mustUnderstand") == 0)
                h.mu = a->text ? a->text : "";
        // The strings are copies, so they outlive the context freed below.
        out.push_back(h);
    }
    s->is = nullptr;
    soap_destroy(s);
    soap_end(s);
    soap_free(s);
    return out;
}

std::string ns_of(const char *prefix)
{
    for (const struct Namespace *n = namespaces; n->id; n++)
        if (strcmp(n->id, prefix) == 0)
            return n->ns;
    return "";
}

} // namespace vesk::test
