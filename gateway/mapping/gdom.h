/*
 * gdom.h - the message mapping's helpers on the SOAP engine's DOM:
 * building and linking elements and attributes, names and lookups, DOM
 * trees of their own (a root with an engine context of its own, kept by
 * the mapping until its SCO ends), and the conversion of a DOM element to
 * XML text and of XML text to a DOM tree.
 *
 * Callers: the data-mapping handler, the conversion driver, the fault
 * builders and the header mapping, on the worker that holds the SCO.
 * A tree belongs to its SCO; nothing here is shared.
 */
#ifndef DROSK_GDOM_H
#define DROSK_GDOM_H

#include <stddef.h>

#include <vector>

#include "stdsoap2.h"
#include "xmlguard.h"

typedef struct soap_dom_element gdom_element;

/* The local part of a qualified name (after its first ':'). */
const char *gdom_local(const char *name);
/* A new element in SOAP's memory; NULL on no memory.  NAME may carry a
 * prefix; NS is the namespace URI or NULL. */
gdom_element *gdom_new_element(struct soap *soap, const char *ns, const char *name);
/* Links CHILD under PARENT: mode 0 as the last child, 1 as the first. */
void gdom_attach(gdom_element *parent, gdom_element *child, int mode);
/* A new element linked as PARENT's last child (in PARENT's context). */
gdom_element *gdom_add_child(gdom_element *parent, const char *ns, const char *name);
/* Takes E out of its parent's children. */
void gdom_unlink(gdom_element *e);
/* The first child element (nodes without a name are passed over), the
 * next sibling element, and the number of child elements. */
gdom_element *gdom_first(const gdom_element *e);
gdom_element *gdom_next(const gdom_element *e);
/* The text of E, "" when it has none. */
const char *gdom_text(const gdom_element *e);
/* Sets E's text (a copy in E's context); 0 or -1. */
int gdom_set_text(gdom_element *e, const char *text);
/* The same with TEXT up to its N-th byte or a NUL before it. */
int gdom_set_text_n(gdom_element *e, const char *text, size_t n);
/* The attribute of E whose qualified name (as written, e.g. "xsi:type",
 * "href") is QNAME, or whose namespace is NS and local name LOCAL. */
struct soap_dom_attribute *gdom_attr(const gdom_element *e, const char *qname);
struct soap_dom_attribute *gdom_attr_ns(const gdom_element *e, const char *ns, const char *local);
/* Adds an attribute (name with its prefix, namespace URI or NULL); 0/-1. */
int gdom_set_attr(gdom_element *e, const char *ns, const char *name, const char *value);
/* Removes an attribute from E. */
void gdom_remove_attr(gdom_element *e, struct soap_dom_attribute *a);

/* A DOM root element with an engine context of its own, whose modes are
 * those of LIKE (or the engine's defaults) plus SOAP_DOM_TREE; NULL on no
 * memory.  Released, with everything in its context, by gdom_release. */
gdom_element *gdom_new_root(struct soap *like);
void gdom_release(gdom_element *root);

/* E (with its children) as XML text without a declaration, UTF-8, not
 * canonicalised: 0 with a text of the base library's heap in *TEXT (freed
 * with WS_free) and its length, or -1.  Serialised in a context of its
 * own, so the caller's engine state is left alone. */
int gdom_to_bytes(const gdom_element *e, char **text, size_t *length);
/* Parses the XML document in BYTES into ROOT (from gdom_new_root): ROOT
 * becomes the document element.  0, or -1 for text that is not
 * well-formed XML. */
int gdom_from_bytes(gdom_element *root, const char *bytes, size_t length);

/* The engine's DOM drops the blanks that open an element's text; this puts
 * RUNS (found in the parsed text by xml_leading_blanks) back.  FIRST is
 * element 0 of the runs; the walk goes on in document order within SCOPE
 * (FIRST's subtree when SCOPE is FIRST, else the subtree of its ancestor
 * SCOPE from FIRST on).  An element with children keeps what the engine
 * made of it.  0, or -1 when there is no memory. */
int gdom_restore_leading_blanks(gdom_element *first, const gdom_element *scope,
                                const std::vector<xml_leading_blank> &runs);

#endif /* DROSK_GDOM_H */
