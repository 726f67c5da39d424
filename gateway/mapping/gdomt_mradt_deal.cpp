/*
 * gdomt_mradt_deal.cpp - multi-reference resolution (see
 * gdomt_mradt_deal.h).
 */
#include "gdomt_mradt_deal.h"

#include <cstring>

#include "vnx_ordal.h"

namespace {

gdom_element *find_body(gdom_element *root)
{
    if (!root)
        return nullptr;
    if (strcmp(gdom_local(root->name), "Body") == 0)
        return root;
    for (gdom_element *c = gdom_first(root); c; c = gdom_next(c))
        if (strcmp(gdom_local(c->name), "Body") == 0)
            return c;
    return nullptr;
}

struct Marks {
    bool reference = false;
    bool identifier = false;
};

void scan(const gdom_element *e, Marks *m)
{
    for (const struct soap_dom_attribute *a = e->atts; a; a = a->next) {
        if (!a->name)
            continue;
        // An attachment reference ("cid:...") is no multi-reference.
        const bool local = a->text && a->text[0] == '#';
        const bool cid = a->text && strncmp(a->text, "cid:", 4) == 0;
        if ((strcmp(a->name, "href") == 0 && local) || (strcmp(a->name, "ref") == 0 && !cid))
            m->reference = true;
        else if (strcmp(a->name, "id") == 0)
            m->identifier = true;
    }
    for (const gdom_element *c = gdom_first(e); c; c = gdom_next(c))
        scan(c, m);
}

} // namespace

int gdomt_mradt_resolve(gdom_element *root)
{
    gdom_element *body = find_body(root);
    if (!body)
        return -1;
    Marks m;
    scan(body, &m);
    if (m.reference) {
        vnx_catlog(VNX_SET_DROSK, 1090, "Resolving multi-reference values");
        return -1;
    }
    return m.identifier ? 1 : 0;
}
