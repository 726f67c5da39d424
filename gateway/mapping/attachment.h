/*
 * attachment.h - binary values carried as MIME attachments instead of
 * base64 text: SOAP with attachments ("href"/"ref" naming a MIME part) and
 * MTOM (an xop:Include child).  Resolves a received reference to its part
 * and writes a buffer as a new part with its reference.
 *
 * Callers: the conversion driver and the nested mappings, on the worker
 * that holds the SCO.  The parts live in the SCO's engine context: a
 * received part's bytes until the request ends, a written part's bytes
 * (copied into engine memory by the caller) until the reply is sent.
 *
 * Received references match a part's content id ("cid:" references,
 * bracketed or bare) or its location; parts in binary, 7bit, 8bit or no
 * transfer encoding are taken as they are, base64 parts are decoded, any
 * other encoding is refused (1028).  A value of a DIME message refers to
 * one of its records by the record's id as it stands.  Written parts get a
 * fresh content id, bracketed unless the request's MTOM parts came with
 * bare ones; a DIME reply carries each binary value as a record whose id
 * ("uuid:" and a fresh identifier) its href names.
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
