/*
 * xmlguard.h - what an arriving XML message may hold and cost before the
 * SOAP engine parses it, and the leading blanks of element texts, which
 * the engine's DOM drops.
 *
 * The engine's parser looks up every attribute and namespace declaration
 * among those already read, so its work grows with the square of their
 * number on one element; it recurses once per level of nesting; it skips a
 * DOCTYPE, reads an unknown entity as a character of its own, decodes
 * overlong UTF-8 sequences, copies encoded surrogates and cuts a text at a
 * NUL.  One linear pass over the message refuses all of these before the
 * engine sees it, so that what the engine does afterwards stays bounded
 * by the message's length.
 *
 * Callers: the SOAP parsing of the chart (soapin), for every message
 * (requests and the answers of outbound calls).  Pure functions of their
 * arguments; any thread.
 */
#ifndef DROSK_XMLGUARD_H
#define DROSK_XMLGUARD_H

#include <stddef.h>

#include <string>
#include <vector>

/* The bounds of one message.  Real SOAP messages carry a few dozen
 * attributes and namespace declarations on their busiest element and are
 * a few dozen levels deep. */
enum {
    XML_MAX_DEPTH = 256,          /* levels of element nesting */
    XML_MAX_ATTRIBUTES = 256,     /* attributes of one element, namespace declarations included */
    XML_MAX_NAMESPACES = 256,     /* namespace declarations in scope at once */
    XML_MAX_ELEMENTS = 500000     /* elements of one message */
};

/* Checks the XML message TEXT (N bytes) against the bounds above and the
 * rules of XML the engine does not keep: no DOCTYPE or other markup
 * declaration, only the predefined entities, character references and raw
 * characters that are XML characters, and, when UTF8, bytes that are
 * well-formed UTF-8 (no overlong form, no surrogate, nothing past
 * U+10FFFF).  0, or -1 with the reason in REASON (SIZE bytes). */
int xml_guard_check(const char *text, size_t n, int utf8, char *reason, size_t size);

/* Where the XML of a message lies when it travels in parts.  A MIME
 * multipart message (BOUNDARY from its Content-Type), read from where the
 * engine stands once it has read the root part's headers: the root part's
 * content runs up to the next delimiter line.  0 with its *LENGTH, or -1
 * when TEXT (N bytes) holds no delimiter. */
int xml_mime_root(const char *text, size_t n, const char *boundary, size_t *length);
/* A DIME message: the data of its first record, joined over the records
 * of a chunked first payload.  0 with the bytes in *OUT, or -1 when TEXT
 * (N bytes) is not DIME. */
int xml_dime_root(const char *text, size_t n, std::string *out);

/* The blanks that open the text of an element. */
struct xml_leading_blank {
    size_t element;       /* the element's place among the start tags, from 0 */
    std::string blanks;   /* as XML reads them: each line end one LF */
};

/* The blanks in TEXT (N bytes) that open the text of an element, taken
 * over comments, processing instructions and the blank start of CDATA
 * sections as the engine skips them, and followed by character data, a
 * reference, a CDATA section or the element's end tag (blanks before a
 * child element are layout).  With IN_CONTENT, TEXT begins inside the
 * content of element 0, just after its start tag, and its start tags are
 * the elements 1, 2, ... in document order; otherwise TEXT is a whole
 * document and its first start tag is element 0. */
std::vector<xml_leading_blank> xml_leading_blanks(const char *text, size_t n, int in_content);

#endif /* DROSK_XMLGUARD_H */
