/*
 * REST_mapping.h - the REST mapping's own parts, shared by REST.cpp,
 * REST_request.cpp, REST_reply.cpp and REST_metadata.cpp (the public
 * entries are in REST.h).
 *
 * Inbound, Rest2Vnx builds the service's input buffer from the request
 * and Vnx2Rest the reply body from the service's reply (or its error);
 * outbound, Vnx2Rest turns a platform client's buffer into the request
 * body or query string and Rest2Vnx the external service's answer into
 * the buffer returned to the client.  Both set the SCO's event; a request
 * that cannot be mapped gets an HTTPError whose code is the reply's
 * status (418, 420-425).
 *
 * Callers: the chart states Rest2Vnx and Vnx2Rest and the data-mapping
 * handler (outbound REST calls), on the worker that holds the SCO;
 * service advertising and the configuration reload (templates, on their
 * own thread).  Stateless apart from the customised-status setting, read
 * once per process.
 */
#ifndef DROSK_REST_MAPPING_H
#define DROSK_REST_MAPPING_H

#include <stdint.h>

#include <string>

#include <cjson/cJSON.h>

#include "conversion.h"
#include "dmcontext.h"
#include "REST.h"

struct SCO;
struct SCO_Holder;

/* What the converters work with: the SCO (its engine memory), the mapping
 * context (error text, encodings) and the HTTP charset of the request. */
typedef struct rest_conv {
    struct SCO *sco;
    DataMappingContext *dm;
    const char *http_charset;
    struct SCO_Holder *holder;   /* NULL outside a request (tools, tests) */
} rest_conv;

/* Request converters: fill a new buffer of cursor KIND (SUBTYPE names a
 * view or record) into OUT.  NULL, or the error text (written to the user
 * log); nothing is left allocated on failure. */
const char *convertJSON2Vnx(rest_conv *rc, int kind, const char *subtype, cJSON *tree, dm_buffer *out);
const char *convertXML2Vnx(rest_conv *rc, int kind, const char *subtype, gdom_element *root, dm_buffer *out);
/* The key=value pairs of QUERY (the text after "?") into a new buffer of
 * cursor KIND: 0, or the HTTP status of the failure (418 the buffer cannot
 * be made, 425 a key that is no field or a value that does not fit). */
int convertQuery2Vnx(rest_conv *rc, int kind, const char *subtype, const char *query, dm_buffer *out);

/* Adds TEXT as occurrence OCC of field or member NAME of TYPE: numbers
 * range-checked, base64 for CARRAY, the first character for the char
 * kinds, the client encoding for MBSTRING.  NULL or the error text. */
const char *rest_add_text(rest_conv *rc, dmContext *c, const char *name, int type, const char *text, int32_t occ);

/* Reply converters: a JSON tree (TMPL: the service's template, or NULL;
 * TOP_LEVEL_ARRAY: a reply of one field becomes a bare array), an XML
 * tree (gdom_release frees it) or a query string (WS_free).  NULL with the
 * error text on the context. */
cJSON *convertVnx2JSON(rest_conv *rc, int kind, const char *subtype, const dm_buffer *in, const cJSON *tmpl,
                       int top_level_array);
gdom_element *convertVnx2XML(rest_conv *rc, int kind, const char *subtype, const dm_buffer *in);
char *convertVnx2QueryString(rest_conv *rc, int kind, const char *subtype, const dm_buffer *in);

/* Adds TEXT as the FLD_MBSTRING occurrence OCC of NAME, in the client
 * encoding; and the text of an FLD_MBSTRING value in the server encoding
 * (engine memory).  0, or -1 with the error text set and the cursor's
 * buffer freed. */
int rest_text_to_mbstring(rest_conv *rc, const char *name, const char *text, int32_t occ, dmContext *c);
int rest_mbstring_to_text(rest_conv *rc, const char *value, int32_t length, char **text, dmContext *c);

/* TEXT with every byte outside the unreserved characters (letters,
 * digits, "-", ".", "_", "~") written as %XX. */
std::string url_percent_encode(const std::string &text);

/* The query-string decoder: the next key or value at *CURSOR ("%XX" a
 * byte, "+" a blank, blanks dropped, a quoted text taken as it is), ending
 * at "&" or "=", where *CURSOR is left.  The text is written at *AREA
 * (which moves past its NUL); an area of twice the query's length plus 2
 * holds every text of one query. */
char *rest_query_decode(const char **cursor, char **area);

#endif /* DROSK_REST_MAPPING_H */
