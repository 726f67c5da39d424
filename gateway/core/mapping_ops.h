/*
 * mapping_ops.h - what the core calls of the message mapping layer
 * (gateway/mapping): the walk over a received body's elements, the
 * restoring of its leading blanks, the resolving of its multi-reference
 * parts, and the JSON templates of the REST services.  See layer_ops.h for
 * how the table is filled.
 */
#ifndef DROSK_MAPPING_OPS_H
#define DROSK_MAPPING_OPS_H

#include <vector>

#include "layer_ops.h"
#include "xmlguard.h"

struct soap_dom_element;

/* A message may not grow by more copied elements than this while its
 * values are inlined, nor chain values deeper than MRADT_MAX_DEPTH: a few
 * references to values that refer again several times to others would
 * otherwise expand into more elements than memory holds. */
enum { MRADT_MAX_COPIED = 100000, MRADT_MAX_DEPTH = 1000 };

enum {
    MRADT_RESOLVED = 2,
    MRADT_NO_REFERENCE = 1,
    MRADT_NO_MEMORY = -2,
    MRADT_TOO_LARGE = -3,
    MRADT_CYCLE = -4,
};

// clang-format off
#define MAPPING_OPS(X) \
    X(struct soap_dom_element *, gdom_first, (const struct soap_dom_element *), nullptr) \
    X(struct soap_dom_element *, gdom_next, (const struct soap_dom_element *), nullptr) \
    X(int, gdom_restore_leading_blanks, \
      (struct soap_dom_element *, const struct soap_dom_element *, const std::vector<xml_leading_blank> &), -1) \
    X(int, gdomt_mradt_resolve, (struct soap_dom_element *), MRADT_NO_MEMORY) \
    X(void, metadata_json_templates, (const char *, const void *, void **, void **), )
// clang-format on

typedef struct drosk_mapping_ops {
    MAPPING_OPS(LAYER_OPS_SLOT)
} drosk_mapping_ops;

extern drosk_mapping_ops mapping_ops;

/* Takes every non-null slot of OPS into the table: 0, or -1 for no table. */
int mapping_ops_set(const drosk_mapping_ops *ops);

#endif /* DROSK_MAPPING_OPS_H */
