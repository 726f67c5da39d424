/*
 * conversion.h - the conversion driver: one SOAP element into one typed
 * buffer (runSoap2BufConversion) and one typed buffer into the content of
 * one SOAP element (runBuf2SoapConversion), by the buffer-type code of the
 * definition the data-mapping context has selected.  Inline types carry
 * their value as the element's text (or as an attachment), XML carries a
 * whole document, structured types go through the nested mapping, any
 * other type through its custom-type plug-in.  Also the size limits, the
 * character-set conversion between the instance encoding and the message
 * encoding, and the namespace adjustments of XML payloads.
 *
 * Callers: the data-mapping handler and the fault builders, on the worker
 * that holds the SCO.  Stateless.
 */
#ifndef DROSK_CONVERSION_H
#define DROSK_CONVERSION_H

#include <stdint.h>

#include "datamapping_data.h"

struct SCO;

/* A typed buffer and its length. */
typedef struct dm_buffer {
    int32_t length;
    char *buffer;
} dm_buffer;

/* Buffer-type codes of the inline and structured classes, as bit masks
 * over the code. */
enum { DM_INLINE_MASK = 0xC12, DM_STRUCTURED_MASK = 0x11EC };
int dm_is_inline(int code);
int dm_is_structured(int code);
/* The cursor kind of the nested mapping for a structured code, 0 else. */
int dm_cursor_kind(int code);

/* NULL on success, else the context's error text.  A buffer allocated
 * before a failure is freed; on success OUT holds the new buffer (none for
 * an inline definition of schema type 0). */
const char *runSoap2BufConversion(gdom_element *element, dm_buffer *out, DataMappingContext *ctx, struct SCO *sco,
                                  int request, int is_response);
const char *runBuf2SoapConversion(const dm_buffer *in, gdom_element *element, DataMappingContext *ctx,
                                  struct SCO *sco, int request, int is_response);

/* The length measure of size limits: the byte count for an operation of
 * an inbound web service, else the UTF-8 characters among the first
 * LENGTH bytes up to the first zero byte. */
int64_t utf8_char_count(const cfg_operation *op, const char *text, int64_t length);
int64_t utf8_char_count_n(const char *text, int64_t length);

/* Namespace adjustments of XML payloads (each for ELEMENT and all below it). */
void strip_ns_prefix(gdom_element *element);
void strip_ns_prefix_dup(gdom_element *element);
void qualify_element_names(struct SCO *sco, const cfg_buffer_def *def, gdom_element *element);

int conversion_init(void);

/* The choice group of the first body parameter named NAME, NULL when none
 * or empty; 0 at the first body parameter whose name and choice group both
 * differ from NAME, -1 when there is none. */
const char *find_param_choice_group(cfg_handle *h, const char *name);
int has_other_param(cfg_handle *h, const char *name);

#endif /* DROSK_CONVERSION_H */
