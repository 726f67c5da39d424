/*
 * headermap.h - the SOAP header mapping: application header entries of a
 * message into the typed buffer and back, structured (field by field
 * through the configured SOAP-header parameters, in the body buffer or in
 * its call information) or raw (the whole header as text in the
 * TA_WS_SOAP_HEADER field of a QBL32 body).
 *
 * Callers: the data-mapping handler after each body conversion, on the
 * worker that holds the SCO.  Header mapping never stops the body
 * mapping: failures are written to the user log (catalog 1800 to 1808).
 *
 * The raw form grows the body buffer until the whole header text fits;
 * an entry that cannot be serialised is left out with a log line, never
 * the whole header silently.
 */
#ifndef DROSK_HEADERMAP_H
#define DROSK_HEADERMAP_H

#include "conversion.h"

struct SCO;

void mapHeader2Buf(struct SCO *sco, int request, DataMappingContext *ctx, dm_buffer *buffer, int is_response,
                   int code);
void mapheader2fld(struct SCO *sco, dm_buffer *buffer);
/* 0 when header entries were made (or there were none to make), -1 else. */
int mapBuf2Header(struct SCO *sco, int request, DataMappingContext *ctx, const dm_buffer *buffer, int is_response,
                  int code);
int mapfld2header(struct SCO *sco, DataMappingContext *ctx, const dm_buffer *buffer);

#endif /* DROSK_HEADERMAP_H */
