/*
 * gdomt_mradt_deal.cpp - multi-reference resolution (see
 * gdomt_mradt_deal.h).
 */
#include "gdomt_mradt_deal.h"

#include <cstring>

namespace {

// "Body" with any prefix: the name's first "Body" ends it.
bool is_body(const gdom_element *e)
{
    // "x:Body" passes because a NUL follows the match; "BodyPart" fails, and so does "BodyBody",
    // where the first match is followed by "B".
    const char *b = e->name ? strstr(e->name, "Body") : nullptr;
    return b && b[4] == '\0';
}

gdom_element *find_body(gdom_element *root)
{
    gdom_element *e = root;
    while (e) {
        if (is_body(e))
            return e;
        gdom_element *child = gdom_first(e);
        if (child) {
            e = child;
            continue;
        }
        // Climbing stops at ROOT, whose own siblings are not searched.
        while (e && e != root && !gdom_next(e))
            e = e->prnt;
        e = (e && e != root) ? gdom_next(e) : nullptr;
    }
    return nullptr;
}

} // namespace

int gdomt_mradt_detect(gdom_element *root)
{
    gdom_element *body = find_body(root);
    if (!body)
        return -1;
    gdom_element *first = gdom_first(body);
    gdom_element *last = first;
    for (gdom_element *c = first; c; c = gdom_next(c))
        last = c;
    // This also covers an empty Body, where both are null, so LAST can be read below.
    if (last == first)
        return 0;
    for (const struct soap_dom_attribute *a = last->atts; a; a = a->next)
        if (a->name && strcmp(a->name, "id") == 0)
            return 1;
    return 0;
}

int gdomt_mradt_resolve(gdom_element *root)
{
    int d = gdomt_mradt_detect(root);
    // Both -1 and 0 go straight back to the caller, and the full analysis runs only on a detected
    // "id".
    if (d <= 0)
        return d;
    return mradt_resolve_document(root, nullptr);
}
