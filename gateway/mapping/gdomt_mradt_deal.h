/*
 * gdomt_mradt_deal.h - multi-reference resolution of received SOAP-encoded
 * bodies: values sent once and referred to ("href" to "#id" in SOAP 1.1
 * encoding, "ref" to the bare id in SOAP 1.2) are inlined into the
 * referring elements before the body is mapped, and the used identifier
 * elements are taken out of the tree, so that the body reads as if every
 * value had been sent in place.
 *
 * Caller: the service look-up of the inbound pipeline, with the engine's
 * DOM of every received message, on the worker that holds the SCO.
 */
#ifndef DROSK_GDOMT_MRADT_DEAL_H
#define DROSK_GDOMT_MRADT_DEAL_H

#include "gdom.h"
#include "gdomt_mradt_oper.h"

/* -1 when ROOT has no Body element; 0 when there is nothing to resolve
 * (the Body has at most one child, or its last child carries no "id"); 1
 * when no reference was found; 2 when the references were resolved.  A
 * resolution that had to stop gives MRADT_CYCLE (a value that refers to
 * itself, directly or through others), MRADT_TOO_LARGE (the values would
 * expand beyond MRADT_MAX_COPIED elements or chain deeper than
 * MRADT_MAX_DEPTH) or MRADT_NO_MEMORY: the referring elements left would
 * be mapped as empty values, so the message is to be refused. */
int gdomt_mradt_resolve(gdom_element *root);

/* The first test alone: -1 no Body, 0 nothing to resolve, 1 the Body's
 * last child carries "id". */
int gdomt_mradt_detect(gdom_element *root);

#endif /* DROSK_GDOMT_MRADT_DEAL_H */
