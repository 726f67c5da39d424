/*
 * gdomt_mradt_oper.h - the work of the multi-reference resolver on one
 * received document: finding the elements that refer ("href" with "#id",
 * "ref" with the bare id) and those that are referred to ("id"), inlining
 * every resolvable reference and taking the used identifier elements out of
 * the tree.
 *
 * Caller: gdomt_mradt_resolve, on the worker that holds the SCO.  Copies
 * live in the document's engine context and go with it.
 */
#ifndef DROSK_GDOMT_MRADT_OPER_H
#define DROSK_GDOMT_MRADT_OPER_H

#include <stddef.h>

#include "gdom.h"
#include "mapping_ops.h"

/* The limits and the result codes of a resolution: mapping_ops.h. */

/* Resolves the references of the document under ROOT: MRADT_NO_REFERENCE
 * when there is no reference, MRADT_RESOLVED when the references were
 * handled (those naming no identifier stay as they are), or a negative
 * MRADT_ code when the resolution stopped: what was inlined so far stays,
 * and the used identifier elements are still taken out.  COPIED, when not
 * NULL, receives the number of elements copied. */
int mradt_resolve_document(gdom_element *root, size_t *copied);

#endif /* DROSK_GDOMT_MRADT_OPER_H */
