/*
 * g2x_dom_conv.h - libpellor: conversion of XML between the SOAP engine's
 * DOM (soap_dom_element trees) and the XML parser's DOM (Xerces-C
 * DOMDocument), for the custom buffer types' plug-ins, which work on parser
 * documents.
 *
 * Every conversion goes through text: the tree is serialised to memory and
 * parsed into the other model.  The engine side is the program's own DOM
 * helpers, which it hands over in a table before the first conversion (the
 * library carries no copy of the engine's generated code).
 *
 * g2x_initialize runs once at start-up, before the workers; the
 * conversions then run on any worker, each with parsers and serialisers of
 * its own.  A document belongs to its caller, who releases it with
 * g2x_release_xdoc; a tree of mode 10 belongs to its caller too.
 */
#ifndef DROSK_G2X_DOM_CONV_H
#define DROSK_G2X_DOM_CONV_H

#include <stddef.h>

#include <xercesc/dom/DOM.hpp>

#include "gdom.h"

enum { G2X_MODE_REPLACE = 10 };

/* The engine-side calls (see gdom.h for what each does). */
typedef struct g2x_engine {
    gdom_element *(*new_root)(struct soap *like);
    int (*from_bytes)(gdom_element *root, const char *bytes, size_t length);
    int (*to_bytes)(const gdom_element *e, char **text, size_t *length);
    void (*release)(gdom_element *root);
} g2x_engine;

extern "C" {

/* Sets the engine-side calls; the table must outlive the conversions. */
void g2x_set_engine(const g2x_engine *engine);

/* 0; 1 when the parser cannot be initialised; -1 when it has no "LS"
 * implementation or no engine table was set.  A second call answers 0. */
int g2x_initialize(void);
/* The document of TREE (its element and subtree) in *OUT: 0; -1 for a
 * null argument, -2 before g2x_initialize, -3 when the tree cannot be
 * written, -6 when its text cannot be parsed.  TREE_ENCODING and
 * TARGET_ENCODING name the tree's encoding and the document's; the
 * engine's trees hold UTF-8. */
int g2x_mgdt_to_xdt(const gdom_element *tree, xercesc::DOMDocument **out, const char *tree_encoding,
                    const char *target_encoding);
/* The engine tree of DOC (a document or a node): with mode 10 a new root
 * (a context of its own, released with gdom_release) is stored in *TREE,
 * whose previous tree is left to its owner; with any other mode the text
 * is converted and nothing is stored (0, 1 and 2, the places of an
 * attachment under *TREE, are not offered: -1).  ENCODING, when not NULL, receives
 * the document's declared encoding name (or "UTF-8"), cut to LENGTH - 1
 * characters.  0; -1 null argument, -2 before g2x_initialize, -3 no
 * serialiser or a failed serialisation, -6 the engine cannot parse the
 * text. */
int g2x_mxdt_to_gdt(const xercesc::DOMNode *doc, gdom_element **tree, int mode, char *encoding, size_t length,
                    const char *target_encoding);
/* The engine tree of the XML file PATH, as g2x_mxdt_to_gdt: 0; -1 PATH
 * null or empty, -2 before g2x_initialize, -3 the file cannot be read or
 * parsed, -4 no serialiser or a failed serialisation. */
int g2x_fxdt_to_gdt(const char *path, gdom_element **tree, int mode);
void g2x_clean(void);
/* Releases DOC; NULL is ignored. */
void g2x_release_xdoc(xercesc::DOMDocument *doc);
}

#endif /* DROSK_G2X_DOM_CONV_H */
