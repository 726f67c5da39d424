/*
 * multienc.h - the character-set handler, the pipeline module "MultiEnc".
 *
 * The gateway works internally in one encoding, the server encoding of the
 * instance (its internalEncoding; UTF-8 when the instance names none; the
 * word "keepSame" means no conversion at all).  This module finds out in
 * which encoding a received message is written (byte-order mark, XML
 * declaration, HTTP charset), converts it into the server encoding before
 * the SOAP engine parses it, and on the way out writes the matching XML
 * declaration and converts the outgoing text.  It works only through entry
 * handlers of chart states, so the rest of the pipeline sees text in the
 * server encoding.  With multi-encoding off, it only refuses what is not
 * UTF-8.
 *
 * Callers: module start-up (multienc_init, before the HTTP module), the
 * Main State Chart (the entry handlers), the REST mapping (the recorded
 * encoding of a request).  The handlers run on the worker that holds the
 * SCO; the mode is fixed at start-up.
 */
#ifndef DROSK_MULTIENC_H
#define DROSK_MULTIENC_H

#include <stddef.h>

struct SCO;
struct SCO_Holder;

enum { MULTIENC_NAME_MAX = 32 };

/* Per-SCO data: the encoding the SCO's outgoing text is to be written in
 * (for a request: its client's encoding). */
typedef struct multienc_ctx {
    char encoding[MULTIENC_NAME_MAX + 1];
} multienc_ctx;

/* Registers the module and, by the instance's multi-encoding flag, its
 * entry handlers.  0. */
int multienc_init(void);
/* Unregisters the handlers and the module (tests, and a clean exit). */
void multienc_cleanup(void);

void *multienc_ctx_new(void);
void multienc_ctx_free(void *ctx);

/* The entry handlers: 0, or negative when they did nothing (the chart
 * ignores the result).  A request that cannot be read in the server
 * encoding is refused: SOAPError 140, event SOAPErr (inbound) or Fail. */
int multienc_recv_convert(struct SCO_Holder *holder);
int multienc_reply_decl(struct SCO_Holder *holder);
int multienc_send_convert(struct SCO_Holder *holder);
int multienc_check_utf8(struct SCO_Holder *holder);

/* The encoding TEXT (LENGTH bytes) announces: MARK (SIZE bytes) gets the
 * name of its byte-order mark, DECLARED the encoding of the XML
 * declaration it begins with after the mark, looked for only inside
 * "<?xml ... ?>" and between matching quotes; each "" when none.  The
 * mark's length in bytes (0 when none). */
int multienc_detect(const char *text, size_t length, char *mark, char *declared, size_t size);
/* The same with the names as copies in SCO's session (NULL when none); a
 * UTF-8 mark moves SCO's read position past it. */
void detect_payload_encoding(struct SCO *sco, const char *text, size_t length, char **mark, char **declared);
/* 0 when B names the same encoding as A (the family table), -2 otherwise. */
int encoding_compatible(const char *a, const char *b);
/* The server encoding in use. */
const char *multienc_server_encoding(void);

/* Offset in SCO's input chain of the next byte the SOAP engine reads. */
size_t multienc_engine_position(const struct SCO *sco);
/* The input chain's bytes from offset FROM on (at most LIMIT of them),
 * NUL-terminated, in a base-library heap block (WS_free); *N their count.
 * NULL when there is no memory. */
char *multienc_join_input(const struct SCO *sco, size_t from, size_t limit, size_t *n);
/* 1 when the text the engine is about to read is UTF-8: always with
 * multi-encoding off (nothing else is let in), else when the encoding
 * recorded for the SCO is UTF-8. */
int multienc_input_is_utf8(struct SCO_Holder *holder);
/* The charset the reply's Content-Type names: the encoding its body is
 * written in.  Only multi-encoding writes another than UTF-8, and it
 * leaves that name in REQUEST_CHARSET (the message's HTTP charset). */
const char *multienc_reply_charset(const char *request_charset);

#endif /* DROSK_MULTIENC_H */
