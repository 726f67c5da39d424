/*
 * attachment.h - binary values carried as MIME attachments instead of
 * base64 text: SOAP with attachments ("href"/"ref" naming a MIME part) and
 * MTOM (an xop:Include child).  Resolves a received reference to its part
 * and writes a buffer as a new part with its reference.
 *
 * Callers: the conversion driver and the nested mappings, on the worker
 * that holds the SCO.
 *
 * The message's MIME parts are neither read nor written: both calls fail
 * with catalog 1090 naming what is missing; a binary value in base64 or
 * hexadecimal text is unaffected.
 */
#ifndef DROSK_ATTACHMENT_H
#define DROSK_ATTACHMENT_H

#include "datamapping_data.h"
#include "dmfunc.h"

struct SCO;

/* NULL with OUT filled, or the context's error text. */
const char *attachment_read_carray(const char *reference, dm_binary *out, DataMappingContext *ctx, struct SCO *sco);
/* NULL with the reference written into ELEMENT, or the error text. */
const char *attachment_write_carray(gdom_element *element, const dm_binary *bytes, DataMappingContext *ctx,
                                    struct SCO *sco);

#endif /* DROSK_ATTACHMENT_H */
