/*
 * faultmessage.h - the answers of a failed mapping or a failed service:
 * toward a web client a SOAP Fault that becomes the reply's body, toward a
 * platform client an error buffer; and the detail of a fault built from
 * the error buffer a failed service returned.
 *
 * Callers: the data-mapping handler, on the worker that holds the SCO.
 * The builders record nothing on the SCO themselves; memory and element
 * failures go to the user log (catalog 300) and give NULL.
 */
#ifndef DROSK_FAULTMESSAGE_H
#define DROSK_FAULTMESSAGE_H

#include "conversion.h"

struct SCO;

/* The reply Fault for the context's error text, made the SCO's body
 * document; NULL when an element cannot be made. */
gdom_element *fault_from_mapping_error(DataMappingContext *ctx, struct SCO *sco);
/* A STRING buffer with the error text becomes the SCO's request buffer;
 * the buffer, or NULL when it cannot be allocated. */
char *fault_text_to_string_buffer(DataMappingContext *ctx, struct SCO *sco);
/* The error buffer for a platform client: the plain STRING text with
 * Internal mapping, else the synthetic fault mapped through the fault
 * definition, falling back to the STRING text.  The buffer that became the
 * SCO's request buffer, or NULL when not even the STRING text could be. */
char *fault_to_error_buffer(DataMappingContext *ctx, struct SCO *sco);
/* The failed service's error buffer IN mapped into DETAIL as
 * <operation>Fault/<element>; NULL, or the context's error text. */
const char *error_buffer_to_fault_detail(const dm_buffer *in, gdom_element *detail, DataMappingContext *ctx,
                                         struct SCO *sco, int request);
/* The synthetic faults of an error buffer. */
gdom_element *soap11_fault_element(DataMappingContext *ctx, struct SCO *sco);
gdom_element *soap12_fault_element(DataMappingContext *ctx, struct SCO *sco);

/* The envelope namespace URI of SCO's engine table (SOAP 1.1 or 1.2). */
const char *dm_envelope_ns(const struct SCO *sco);

#endif /* DROSK_FAULTMESSAGE_H */
