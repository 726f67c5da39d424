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
 * parameters.  RECORD groups recurse on the same buffer, one group
 * occurrence at a time, and of a REDEFINES set only the layout the buffer
 * holds is written out.  A
 * custom type is looked up as configured (no name, no implementation or
 * no operation: catalog 1061); its plug-in gets the element as a parser
 * document (libpellor) and returns a typed buffer, and the other way
 * round (1062 when a conversion fails, 1063 when the plug-in does).
 */
#ifndef DROSK_NESTBUFTYPE_H
#define DROSK_NESTBUFTYPE_H

#include <stdint.h>

#include <xercesc/util/XercesDefs.hpp>

#include "conversion.h"

struct SCO;

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
XERCES_CPP_NAMESPACE_END

/* What a custom-type plug-in is told of a conversion. */
typedef struct custom_type_info {
    char type_name[256];             /* the buffer definition's type */
    int32_t style;                   /* 1 literal (or a fault), 0 SOAP encoding */
    const cfg_schema_info *schema;   /* the definition's, as configured */
    const char *encoding;            /* the message encoding */
    struct soap *soap;               /* the request's engine context */
} custom_type_info;

typedef struct custom_type_buffer {
    char *buffer; /* a typed buffer */
    int64_t length;
} custom_type_buffer;

/* Slot 0 of a P_CUSTOM_TYPE implementation: the buffer of DOC in *BUF
 * (empty on entry); nonzero on success, 0 on failure.  Slot 1: the document
 * of BUF in *DOC (released by the caller); 0 on success. */
typedef int (*custom_type_to_buffer)(XERCES_CPP_NAMESPACE::DOMDocument *doc, custom_type_buffer *buf,
                                     const custom_type_info *info);
typedef int (*custom_type_to_xml)(XERCES_CPP_NAMESPACE::DOMDocument **doc, const custom_type_buffer *buf,
                                  const custom_type_info *info);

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
