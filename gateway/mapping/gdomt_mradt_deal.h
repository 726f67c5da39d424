/*
 * gdomt_mradt_deal.h - multi-reference resolution of received SOAP-encoded
 * bodies: values sent once and referred to ("href"/"ref" to an "id") are
 * inlined into the referring elements before the body is mapped.
 *
 * Caller: the service look-up of the inbound pipeline, with the engine's
 * DOM of every received message, on the worker that holds the SCO.
 *
 * A body without references is passed as it is; a body with references is
 * refused with catalog 1090 (result -1), since its referring elements
 * would otherwise be mapped as empty values.
 */
#ifndef DROSK_GDOMT_MRADT_DEAL_H
#define DROSK_GDOMT_MRADT_DEAL_H

#include "gdom.h"

/* -1 when ROOT has no Body element (or, for now, when it holds references),
 * 0 when there is nothing to resolve, 1 when identifiers but no references
 * were found, 2 when references were resolved. */
int gdomt_mradt_resolve(gdom_element *root);

#endif /* DROSK_GDOMT_MRADT_DEAL_H */
