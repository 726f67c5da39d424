/*
 * validation.h - checks of a received payload before it is mapped: the
 * schema check by the configuration library (switched on by the instance),
 * the check of the order, choice groups and occurrence counts of a
 * structured body against its configured parameters; and the helpers that
 * find and skip the encoding marks of an XML payload (byte-order mark and
 * XML declaration).
 *
 * Callers: the data-mapping handler (slot 0 of the validation table), the
 * nested mapping of structured bodies (runSeqValidation), the XML
 * conversions and the REST reply mapping (encoding helpers).  The table is
 * filled once at start-up before any worker runs and only read afterwards.
 */
#ifndef DROSK_VALIDATION_H
#define DROSK_VALIDATION_H

#include <stddef.h>

#include "datamapping_data.h"

struct SCO;

/* A validation function: NULL when the payload is valid or not subject to
 * validation, else an error text (in engine memory or the context's). */
typedef const char *(*validation_fn)(gdom_element *element, const cfg_buffer_def *def, struct SCO *sco,
                                     int is_response);

enum { VALIDATION_SLOTS = 3 };

int validation_init(void);
const char *run_validation(gdom_element *element, const cfg_buffer_def *def, int slot, struct SCO *sco,
                           int is_response);
const char *validation_noop(gdom_element *element, const cfg_buffer_def *def, struct SCO *sco, int is_response);
const char *runSOAPValidation(gdom_element *element, const cfg_buffer_def *def, struct SCO *sco, int is_response);

/* The order and occurrence check of ELEMENT's children against the
 * parameters under the body cursor of CTX's handle. */
const char *runSeqValidation(gdom_element *element, DataMappingContext *ctx, struct SCO *sco, int request,
                             const char *service, const char *sco_service, const char *direction,
                             int is_response);

/* The encoding of an XML payload: by its byte-order mark, else by the
 * encoding of its declaration (at most 99 bytes of it examined), else
 * "UTF-8".  NAME receives at most SIZE - 1 characters.  0. */
int detect_encoding(const char *payload, size_t length, char *name, size_t size);
/* The first byte after a byte-order mark, with the length left. */
const char *skip_bom(const char *payload, size_t length, size_t *rest);
/* The first byte after a leading XML declaration and the blanks after it,
 * with the length left; any other text as it is. */
const char *skip_xml_decl(const char *text, size_t length, size_t *rest);

#endif /* DROSK_VALIDATION_H */
