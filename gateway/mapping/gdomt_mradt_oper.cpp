/*
 * gdomt_mradt_oper.cpp - analysis, inlining and unlinking of multi-reference
 * values (see gdomt_mradt_oper.h).
 *
 * The analysis walks the document once in document order and records every
 * element whose first "href", "ref" or "id" attribute decides what it is.
 * The references inside an identifier element's subtree form one range of
 * the reference list (the subtree is one stretch of document order), so an
 * identifier is resolved by resolving that range first; an identifier met
 * again while its own range is being resolved closes a cycle.
 *
 * An identifier's value is moved into its first referring element and
 * copied for every later one (from where it was moved to).  Identifier
 * elements nested inside other values are only ever copied, since they stay
 * where they are.
 */
#include "gdomt_mradt_oper.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

enum UnitState { UNTOUCHED, IN_PROGRESS, DONE };

struct RefUnit {
    gdom_element *element;
    struct soap_dom_attribute *attr;
    std::string_view id;
    bool resolved;
};

struct IdUnit {
    gdom_element *element;
    struct soap_dom_attribute *attr;
    bool nested;      // inside another value
    size_t ref_begin; // the references of its subtree
    size_t ref_end;
    UnitState state;
    int uses;
    gdom_element *moved; // its children, once moved into a referring element
    size_t moved_count;
};

struct Analysis {
    std::vector<RefUnit> refs;
    std::vector<IdUnit> ids;
    std::unordered_map<std::string_view, size_t> by_id;
    size_t copied = 0;
    int depth = 0;
};

bool named(const gdom_element *e)
{
    return e && e->name && *e->name;
}

// What an element's deciding attribute makes of it.
enum Decision { NONE, REFERENCE, IDENTIFIER };

Decision decide(const gdom_element *e, struct soap_dom_attribute **attr, std::string_view *id)
{
    for (struct soap_dom_attribute *a = e->atts; a; a = a->next) {
        if (!a->name)
            continue;
        const char *v = a->text ? a->text : "";
        if (strcmp(a->name, "href") == 0) {
            // "cid:" and other hrefs name attachments, not values here.
            if (v[0] != '#')
                return NONE;
            *attr = a;
            *id = v + 1;
            return REFERENCE;
        }
        if (strcmp(a->name, "ref") == 0) {
            if (strncmp(v, "cid:", 4) == 0)
                return NONE;
            *attr = a;
            *id = v;
            return REFERENCE;
        }
        if (strcmp(a->name, "id") == 0) {
            *attr = a;
            *id = v[0] == '#' ? v + 1 : v;
            return IDENTIFIER;
        }
    }
    return NONE;
}

void analyse(gdom_element *root, Analysis *an)
{
    std::vector<size_t> open; // identifier units whose subtree is being walked
    int inside = 0;           // units (of any kind) around the walk
    std::vector<gdom_element *> unit_elements;
    gdom_element *e = root;
    while (e) {
        struct soap_dom_attribute *attr = nullptr;
        std::string_view id;
        Decision d = named(e) ? decide(e, &attr, &id) : NONE;
        if (d == REFERENCE) {
            an->refs.push_back({e, attr, id, false});
        } else if (d == IDENTIFIER) {
            an->ids.push_back({e, attr, inside > 0, an->refs.size(), 0, UNTOUCHED, 0, nullptr, 0});
            an->by_id.emplace(id, an->ids.size() - 1); // the first of equal ids wins
            open.push_back(an->ids.size() - 1);
        }
        if (d != NONE) {
            inside++;
            unit_elements.push_back(e);
        }
        gdom_element *child = gdom_first(e);
        if (child) {
            e = child;
            continue;
        }
        // Leave E and every ancestor that has no further sibling.
        while (e) {
            if (!unit_elements.empty() && unit_elements.back() == e) {
                unit_elements.pop_back();
                inside--;
                if (!open.empty() && an->ids[open.back()].element == e) {
                    an->ids[open.back()].ref_end = an->refs.size();
                    open.pop_back();
                }
            }
            if (e == root) {
                e = nullptr;
                break;
            }
            gdom_element *next = gdom_next(e);
            if (next) {
                e = next;
                break;
            }
            e = e->prnt;
        }
    }
}

void append_child(gdom_element *parent, gdom_element *child)
{
    child->prnt = parent;
    child->next = nullptr;
    gdom_element **link = &parent->elts;
    while (*link)
        link = &(*link)->next;
    *link = child;
}

// A copy of E and its subtree in SOAP's memory, counted in AN; names and
// texts are shared with the original.
int copy_tree(struct soap *soap, const gdom_element *e, gdom_element *parent, Analysis *an)
{
    if (++an->copied > MRADT_MAX_COPIED)
        return MRADT_TOO_LARGE;
    gdom_element *c = soap_elt_new(soap, nullptr, nullptr);
    if (!c)
        return MRADT_NO_MEMORY;
    c->nstr = e->nstr;
    c->name = e->name;
    c->lead = e->lead;
    c->text = e->text;
    c->code = e->code;
    c->tail = e->tail;
    c->node = e->node;
    c->type = e->type;
    struct soap_dom_attribute **link = &c->atts;
    for (const struct soap_dom_attribute *a = e->atts; a; a = a->next) {
        struct soap_dom_attribute *ca = soap_att_new(soap, nullptr, nullptr);
        if (!ca)
            return MRADT_NO_MEMORY;
        ca->nstr = a->nstr;
        ca->name = a->name;
        ca->text = a->text;
        ca->next = nullptr;
        *link = ca;
        link = &ca->next;
    }
    append_child(parent, c);
    for (const gdom_element *k = e->elts; k; k = k->next) {
        int r = copy_tree(soap, k, c, an);
        if (r < 0)
            return r;
    }
    return 0;
}

// Gives the referring element TO the value of identifier unit T.
int inline_value(gdom_element *to, IdUnit *t, Analysis *an)
{
    gdom_element *from = t->element;
    t->uses++;
    if (!from->elts && !t->moved) {
        to->text = from->text;
        return 0;
    }
    if (t->uses == 1 && !t->nested) {
        t->moved = from->elts;
        for (gdom_element *k = from->elts; k;) {
            gdom_element *next = k->next;
            append_child(to, k);
            t->moved_count++;
            k = next;
        }
        from->elts = nullptr;
        return 0;
    }
    struct soap *soap = to->soap ? to->soap : from->soap;
    const gdom_element *k = t->moved ? t->moved : from->elts;
    for (size_t n = 0; k && (!t->moved || n < t->moved_count); n++, k = k->next) {
        int r = copy_tree(soap, k, to, an);
        if (r < 0)
            return r;
    }
    return 0;
}

int resolve_ref(size_t i, Analysis *an);

int resolve_id(size_t i, Analysis *an)
{
    IdUnit &t = an->ids[i];
    if (t.state == DONE)
        return 0;
    if (t.state == IN_PROGRESS)
        return MRADT_CYCLE;
    if (an->depth >= MRADT_MAX_DEPTH)
        return MRADT_TOO_LARGE;
    t.state = IN_PROGRESS;
    an->depth++;
    for (size_t r = t.ref_begin; r < t.ref_end; r++) {
        int rc = resolve_ref(r, an);
        if (rc < 0)
            return rc;
    }
    an->depth--;
    an->ids[i].state = DONE;
    return 0;
}

int resolve_ref(size_t i, Analysis *an)
{
    if (an->refs[i].resolved)
        return 0;
    auto found = an->by_id.find(an->refs[i].id);
    if (found == an->by_id.end())
        return 0; // names nothing here: left as it is
    int rc = resolve_id(found->second, an);
    if (rc < 0)
        return rc;
    RefUnit &r = an->refs[i];
    rc = inline_value(r.element, &an->ids[found->second], an);
    if (rc < 0)
        return rc;
    r.resolved = true;
    gdom_remove_attr(r.element, r.attr);
    return 0;
}

void unlink_used(Analysis *an)
{
    for (IdUnit &t : an->ids) {
        if (t.nested || t.uses == 0)
            continue;
        if (t.element->atts == t.attr && !t.attr->next) {
            gdom_unlink(t.element);
        } else {
            t.element->elts = nullptr;
            t.element->text = nullptr;
            gdom_remove_attr(t.element, t.attr);
        }
    }
}

} // namespace

int mradt_resolve_document(gdom_element *root, size_t *copied)
{
    Analysis an;
    analyse(root, &an);
    if (an.refs.empty())
        return MRADT_NO_REFERENCE;
    int rc = MRADT_RESOLVED;
    for (size_t i = 0; i < an.refs.size(); i++) {
        int r = resolve_ref(i, &an);
        if (r < 0) {
            rc = r;
            break;
        }
    }
    unlink_used(&an);
    if (copied)
        *copied = an.copied;
    return rc;
}
