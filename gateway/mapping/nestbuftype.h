/*
 * nestbuftype.h - the nested mappings of structured typed buffers (QBL,
 * QBL32, the views and RECORD) between XML elements and buffer fields,
 * driven by the configured parameters through the typed-buffer cursor;
 * and the custom buffer types, converted by the P_CUSTOM_TYPE plug-in
 * named by the buffer definition.
 *
 * Callers: the conversion driver, the fault builders and the header
 * mapping, on the worker that holds the SCO.
 *
 * The nested mappings walk the parameters of one level in their order:
 * children of a received element must come in that order (each
 * parameter's occurrences together), the buffer's occurrences are checked
 * against the limits, choice groups and length facets before any element
 * is written, and embedded QBL32 and VIEW32 fields recurse into their own
 * parameters.  RECORD buffers are refused with catalog 1090 until the
 * RECORD cursor selects its members by the configured parameters.  A
 * custom type is looked up as configured (no name, no implementation or
 * no operation: catalog 1061) and, found, refused with 1090, since the
 * DOM conversion its plug-in needs is not there.
 */
#ifndef DROSK_NESTBUFTYPE_H
#define DROSK_NESTBUFTYPE_H

#include "conversion.h"

struct SCO;

/* Cursor selectors of the nested mappings. */
enum { DM_CURSOR_BODY = 0, DM_CURSOR_HEADER = 1 };

/* NULL on success, else the context's error text. */
const char *nestSoap2Buf(gdom_element *element, dm_buffer *out, int cursor_kind, DataMappingContext *ctx,
                         struct SCO *sco, int request, int is_response, int selector);
const char *nestBuf2Soap(const dm_buffer *in, gdom_element *parent, int cursor_kind, DataMappingContext *ctx,
                         struct SCO *sco, int request, int is_response, int selector);

const char *custom_type_soap2buf(gdom_element *element, dm_buffer *out, const cfg_buffer_def *def,
                                 DataMappingContext *ctx, struct SCO *sco);
const char *custom_type_buf2soap(const dm_buffer *in, gdom_element *body, const cfg_buffer_def *def,
                                 DataMappingContext *ctx, struct SCO *sco);

#endif /* DROSK_NESTBUFTYPE_H */
