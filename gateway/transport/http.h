/*
 * http.h - the HTTP module ("HTTP"): reception, parsing and dispatch of
 * HTTP messages, the outbound connection cache, and the framing of the
 * gateway's own HTTP replies.
 *
 * One code path serves both directions: on an inbound SCO it reads the
 * client's request, on an outbound SCO the response of the service the
 * gateway called.  The do handlers never block a worker for long: each call
 * reads what has arrived, parses what is complete and returns an event that
 * sends the SCO back to Receive (NotFound), parks it until the network has
 * more (SLEEP), or lets it go on.  The received bytes become the SCO's
 * input chain of InputChunk pieces, from which the SOAP engine and the REST
 * mapping read.
 *
 * Files: http.cpp (start-up, reception and parsing), http_dispatch.cpp
 * (header analysis and routing), http_conncache.cpp (the outbound
 * connection cache and its reaper), http_framing.cpp (reply header framing).
 *
 * Callers: module start-up (http_init), the Main State Chart (the three do
 * handlers), the reply and outbound states (framing, the cache), the
 * character-set handler and the REST mapping (the message's header table).
 *
 * Locks: an HttpMessage belongs to the SCO that holds it and is used only
 * by the worker holding that SCO's lock.  The connection cache has its own
 * mutex (see http_conncache.cpp).  The limits below are constants.
 */
#ifndef DROSK_HTTP_H
#define DROSK_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include "canned_reply.h"
#include "scodata.h"

struct Connection;
struct SCO;
struct SCO_Holder;
struct hash_table;
struct soap;

/* The pieces of received data (InputChunk) and the REST call record:
 * scodata.h. */

/* Message kinds and the module's own method codes (the SCO's method word,
 * set from the same start line, numbers them differently: GET 1, POST 2,
 * PUT 3, DELETE 4, OPTIONS 5, or the status of a response). */
enum { HTTP_KIND_NONE = 0, HTTP_KIND_REQUEST = 1, HTTP_KIND_RESPONSE = 2 };
enum { HTTP_M_OPTIONS = 1, HTTP_M_GET = 2, HTTP_M_POST = 4, HTTP_M_PUT = 5, HTTP_M_DELETE = 6 };
enum { HTTP_V_UNKNOWN = 0, HTTP_V_10 = 1, HTTP_V_11 = 2 };

/* Limits. */
enum {
    HTTP_RECV_CHUNK = 4096,        /* one line-mode receive */
    HTTP_MAX_LINE = 65536,         /* bytes held without a line end */
    HTTP_MAX_HEADER = 262144,      /* all header lines of one message */
    HTTP_MAX_PATH = 8192,          /* a request target */
    HTTP_MAX_ENDPOINT = 1239,      /* scheme, host and path of the request */
    HTTP_MAX_HOST = 1232,
    HTTP_CSRF_MAX = 31
};

/* The header fields the gateway reads itself on every message. */
enum {
    HTTP_H_HOST,
    HTTP_H_CONTENT_TYPE,
    HTTP_H_CONNECTION,
    HTTP_H_SOAPACTION,
    HTTP_H_AUTHORIZATION,
    HTTP_H_COOKIE,
    HTTP_H_CSRF_TOKEN,
    HTTP_H_LOCATION,
    HTTP_H_EXPECT,
    HTTP_H_CONTENT_LENGTH,
    HTTP_H_TRANSFER_ENCODING,
    HTTP_H_KNOWN
};

/* The "HTTP" module data of one SCO: one message, request or response. */
typedef struct HttpMessage {
    struct hash_table *headers; /* 16 buckets, names without case, first value wins */
    /* The values of the fields above as the table holds them (NULL when
     * absent): the parser notes them as it stores them. */
    const char *known[HTTP_H_KNOWN];
    int32_t kind;                /* HTTP_KIND_* */
    int32_t method;              /* HTTP_M_* */
    char *path;                  /* the request target as the request line gives it */
    char *request_line;          /* only with the instance's request-line flag */
    int32_t version;             /* HTTP_V_* */
    int32_t status;
    int32_t chunked;
    int32_t content_length;      /* -1 when absent or invalid */
    int32_t expect_continue;
    int32_t keep_alive;
    int32_t closed;
    int32_t header_complete;
    int32_t body_complete;
    int32_t wanted;              /* -1 line mode; >= 0 count mode */
    char *recv_buf;              /* NUL-terminated in line mode */
    int32_t received;
    int32_t pending_chunk;
    int32_t parse_offset;
    InputChunk *head_first;
    InputChunk *head_last;
    InputChunk *body_first;
    InputChunk *body_last;
    int32_t total_length;
    int32_t header_length;
    int32_t body_length;
    int16_t start_classified;
    int16_t data_received;
    int32_t watched_first;       /* the connection was watched once for the message's first bytes */
    /* Framing state the module keeps beside the fields above. */
    int32_t continue_sent;       /* the interim 100 went out for this message */
    int32_t in_trailer;          /* chunked: reading the trailer after the last chunk */
    int32_t header_bytes;        /* header text parsed so far, interim responses included */
    int32_t recv_cap;            /* bytes allocated for recv_buf */
    int32_t framing_conflict;    /* a duplicate Content-Length or Transfer-Encoding differed */
    int32_t unknown_coding;      /* a Transfer-Encoding other than "chunked" */
    int32_t content_length_lines;
    int32_t transfer_encoding_lines;
    int64_t declared_length;     /* the Content-Length value: -2 invalid, else the number */
    int64_t header_started_ms;   /* cached clock at the message's first byte */
    int32_t buf_shared;          /* pieces point into recv_buf: it must not grow */
    int32_t scanned;             /* no line end begins before this offset (from the parse offset) */
    char *http_charset;          /* the Content-Type charset; the reply's, once set for it */
    int32_t charset_read;        /* the header parse read the charset with the engine there */
    char *surplus;               /* bytes after the message: the next pipelined one */
    int32_t surplus_length;
    /* What the header analysis takes out of the fields for the pipeline,
     * where the SOAP engine's own buffers are too small. */
    const char *norm_path;       /* the request target's path part, within path */
    char *endpoint;              /* scheme://host then the path, at most HTTP_MAX_ENDPOINT */
    char csrf_token[HTTP_CSRF_MAX + 1];
    int32_t password_length;
    /* Header lines added to the reply ("Name: value\r\n" each). */
    char *reply_headers;
    int32_t reply_headers_length;
    /* The records a DIME reply carries after its envelope, in engine memory. */
    struct soap_multipart *dime_first;
    struct soap_multipart *dime_last;
    /* The blocks path and endpoint are written into, kept for the next
     * message. */
    char *path_block;
    int32_t path_cap;
    char *endpoint_block;
    int32_t endpoint_cap;
} HttpMessage;

/* The fixed reply to a CORS preflight on a REST address. */
extern const char HTTP_CORS_REPLY[];

/* ---------------------------------------------------------------------
 * Start-up and the do handlers
 * ------------------------------------------------------------------- */

/* Registers the module and its do handlers on Receive, ParseHTTP and
 * HTTPDispatch, creates the outbound connection cache and starts its
 * reaper: 0, or -1 when the cache or the reaper cannot be made. */
int http_init(void);
/* Stops the reaper, empties the cache and unregisters the module's
 * handlers (tests, and a clean exit). */
void http_cleanup(void);

void *http_msg_new(void);
void http_msg_free(void *msg);
/* MSG's endpoint buffer with room for N bytes and a NUL, the text it holds
 * kept (endpoint, when set, follows it), or NULL when N is beyond
 * HTTP_MAX_ENDPOINT or no memory. */
char *http_msg_endpoint_block(HttpMessage *msg, size_t n);

int http_recv(struct SCO_Holder *holder);
int http_parse(struct SCO_Holder *holder);
int http_dispatch(struct SCO_Holder *holder);

/* ---------------------------------------------------------------------
 * The parser, on a message alone (no SCO, no connection)
 * ------------------------------------------------------------------- */

/* 0 parsed; 1 no complete line yet; 3 invalid line (logged); -1 no
 * message, no receive buffer or no memory. */
int parse_start_line(HttpMessage *msg);
/* Header lines parsed in this call (0 or more), or -1 for an invalid line
 * or no memory.  HOLDER may be null; with one, a Content-Type charset goes
 * to its SOAP engine. */
int parse_header_field(struct SCO_Holder *holder, HttpMessage *msg);
int add_body_string(HttpMessage *msg, char *data, int32_t offset, int32_t length, int owns);
int add_header_string(HttpMessage *msg, char *data, int32_t offset, int32_t length, int owns);
/* The value of header field NAME (any case), or NULL. */
const char *http_header(const HttpMessage *msg, const char *name);

/* Appends N received bytes to the message as the receive step does (line
 * mode grows the buffer, count mode fills it up to wanted): the bytes
 * taken, or -1 when no memory.  Count mode takes at most wanted - received. */
long http_msg_take_bytes(HttpMessage *msg, const char *bytes, long n);
/* What the first bytes held announce (http_method_code), 0 while they
 * cannot tell yet (also for the lone CR of an empty line between
 * requests). */
int http_msg_sniff(const HttpMessage *msg);
/* 1 when the receive step would hand the message to the parser now (a line
 * end or a full count is held, or the header is done), else 0. */
int http_msg_ready(HttpMessage *msg);

/* The outcome of one parse step. */
typedef struct http_parse_result {
    int32_t outcome;             /* HTTP_PARSE_* */
    int32_t code;                /* failure: the status code (or 1) */
    const char *text;            /* failure: the error text */
    int32_t send_continue;       /* the interim 100 reply is due now */
    int32_t no_data;             /* DONE: a response closed without any body buffer */
} http_parse_result;

enum { HTTP_PARSE_MORE = 0, HTTP_PARSE_DONE = 1, HTTP_PARSE_FAIL = -1 };

/* Limits a parse step applies (the instance's maximum content length; the
 * request-line flag). */
typedef struct http_parse_limits {
    int64_t max_content_length;
    int32_t keep_request_line;
} http_parse_limits;

/* One parse step over what the message holds: the header, then the body.
 * DONE when the message is complete (its pieces are ready to hand over),
 * MORE when more bytes are needed (wanted says how the receive step reads),
 * FAIL with a code and a text.  HOLDER may be null (tests). */
int http_parse_step(struct SCO_Holder *holder, HttpMessage *msg, const http_parse_limits *limits,
                    http_parse_result *out);

/* Moves both piece lists of MSG to the SCO's input chain and sets its read
 * position. */
void http_body_to_soap(struct SCO_Holder *holder, HttpMessage *msg);

/* ---------------------------------------------------------------------
 * Dispatch
 * ------------------------------------------------------------------- */

/* Copies what the pipeline needs out of the header fields into the SOAP
 * engine and the SCO: 0, or -1 when the request must be refused (an
 * Authorization that does not decode, a refused cookie). */
int http_analyse_headers(struct SCO_Holder *holder, HttpMessage *msg);
/* The "HTTP" data of HOLDER's SCO, or NULL. */
HttpMessage *http_message_of(struct SCO_Holder *holder);

/* ---------------------------------------------------------------------
 * The outbound connection cache
 * ------------------------------------------------------------------- */

int http_conn_cache_put(const char *key, struct Connection *conn);
struct Connection *http_conn_cache_take(const char *key);
/* Creates the cache and starts its reaper (http_init does): 0 or -1. */
int http_conn_cache_create(void);
/* Stops the reaper, closes every cached connection and frees the cache. */
void http_conn_cache_destroy(void);
/* Cached connections (tests). */
int http_conn_cache_count(void);
/* One pass of the reaper now (tests). */
void http_conn_cache_reap(void);

/* ---------------------------------------------------------------------
 * Reply framing
 * ------------------------------------------------------------------- */

/* Appends bytes to the SCO's HTTP output, growing it: 0 or -1. */
int http_out_append(struct SCO *sco, const char *bytes, size_t n);
/* Writes the status line and header block of the SCO's reply into its
 * HTTP output: STATUS (100..599; anything else is 500), the body length,
 * Connection from the engine's keep-alive word, the content type of the
 * request's SOAP version or REST record with the message's charset, and
 * the added header lines.  0 or -1. */
int http_response_header(struct SCO *sco, int status, uint64_t length);
/* Makes the SOAP engine of SOAP use this module's callbacks: its response
 * header is written by http_response_header, and the HTTP header it meets
 * in its input (a GET or DELETE request handed over as header pieces) is
 * taken as parsed here already. */
void http_install_engine_callbacks(struct soap *soap);
/* Adds a header line to the SCO's reply: 0, or -1 when the name is not an
 * HTTP token or either text holds CR, LF or NUL (such a pair is dropped:
 * it would split the response), or no memory. */
int http_add_reply_header(struct SCO *sco, const char *name, const char *value);
/* Forgets the added header lines. */
void http_clear_reply_headers(struct SCO *sco);
/* A DIME message on SCO (its engine in DIME input mode) taken apart: the
 * input becomes the first record's data, the engine's list of received
 * DIME records holds the others.  0, or -1 with the reason in REASON
 * (SIZE bytes) when the message is no well-formed DIME or memory runs out;
 * the input is then as it was. */
int http_take_dime(struct SCO *sco, char *reason, size_t size);
/* Adds a record (ID, TYPE and N BYTES, all in engine memory) to the DIME
 * reply of SCO: 0, or -1 without its HTTP message. */
int http_add_dime_record(struct SCO *sco, const char *id, const char *type, const char *bytes, size_t n);
/* Whether the reply goes out as DIME: it has records and is no fault. */
int http_dime_reply_due(const struct SCO *sco);
/* When due, the serialised reply of SCO becomes a DIME message: the
 * envelope its first record, the added records after it.  0, or -1 when
 * memory runs out. */
int http_dime_reply(struct SCO *sco);
/* The "HTTP" data of SCO (without its holder), or NULL. */
HttpMessage *http_message_of_sco(struct SCO *sco);
/* A copy of TEXT for the trace with its credentials masked
 * (drosk_mask_secrets): a heap block of the base library (the caller frees
 * it), or NULL. */
char *http_mask_secrets(const char *text, size_t length);

#endif /* DROSK_HTTP_H */
