/*
 * restjson.h - the gateway's number layer around cJSON, and the reading
 * of a number's text into a fielded-buffer value.
 *
 * cJSON keeps a number as a double, which cannot hold every 64-bit
 * integer.  The parser here keeps each number item's own text as well
 * (in the item's valuestring, freed by cJSON_Delete), so that a value is
 * converted from what the client wrote: 9007199254740993 reaches a
 * FLD_LLONG field exactly.  Replies carry 64-bit and unsigned values as
 * raw number text, printed as it is.
 *
 * Values are range-checked against their field type: a number that does
 * not fit is refused, never narrowed, and a fraction is refused for an
 * integer field (10.0 is the integer 10).
 *
 * Stateless; the C locale is assumed for the decimal point.
 */
#ifndef DROSK_RESTJSON_H
#define DROSK_RESTJSON_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

/* Parses the JSON document TEXT of LENGTH bytes (TEXT[LENGTH] must be
 * NUL); NULL when it is not one well-formed document, with the reason in
 * WHY (a number with a leading zero, such as 007, is not well-formed). */
cJSON *rest_json_parse(const char *text, size_t length, char *why, size_t why_size);
/* The text a parsed number item was written with; NULL for other items. */
const char *rest_json_number_text(const cJSON *item);
/* A number item from a 32-bit integer, and a raw number text item. */
cJSON *rest_json_int32(int32_t value);
cJSON *rest_json_raw_number(const char *text);
/* A double as raw text with the fewest digits that read back as the same
 * double (null for infinities and NaN), and that text itself. */
cJSON *rest_json_double(double value);
void rest_double_text(double value, char *out, size_t size);

/* The largest value a field type takes (8 bytes). */
enum { REST_VALUE_MAX = 8 };
/* Reads the number TEXT (leading and trailing blanks allowed) as a value
 * of the numeric FIELD_TYPE (short, long, int, the unsigned and 64-bit
 * types, float, double, long double, and the one-byte char kinds, whose
 * number is the byte's code) into OUT; *LENGTH gets its size.  0, or -1
 * when the text is no number or the number does not fit the type. */
int rest_number_value(const char *text, int field_type, void *out, uint32_t *length);

#endif /* DROSK_RESTJSON_H */
