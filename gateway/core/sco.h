/*
 * sco.h - the life cycle of an SCO: creation and teardown, its error record
 * (the first error of a request wins and becomes the SOAP fault or HTTP
 * error of the reply), and its own SOAP engine context, whose input and
 * output are the SCO's buffers instead of a socket (the gateway does its own
 * HTTP; the engine only reads and writes XML in memory).
 *
 * Callers: every creator of SCOs (SCO_init right after SCO_holder_alloc),
 * the Created state (FSM_SCO_setup), every layer that fails a request
 * (SCO_set_error), the workers and the Delete state (SCO_cleanup).
 * Everything here runs on the thread that holds the SCO's holder lock;
 * TM_URN_NAMESPACE is read once per process under a once-flag.
 */
#ifndef DROSK_SCO_H
#define DROSK_SCO_H

#include <stddef.h>
#include <stdint.h>

#include "scostore.h"

/* Kinds of the error record. */
enum SCO_error_kind {
    InnerError = 0,
    SOAPError = 1,
    HTTPError = 2,
    VarnexError = 3,
    NetError = 4,
    FatalError = 5
};

/* Error codes this module records. */
enum { SCO_ERR_NO_MEMORY = 3000 };

typedef struct SCO_error {
    int32_t kind;
    int32_t code;
    char *message;
    char *detail;
} SCO_error;

const char *SCO_error_kind_name(int kind);

int SCO_init(SCO *sco);
/* Sets an SCO up for its next step in Created.  An inbound SCO with a
 * connection gets its engine context only when its request's first bytes
 * arrive (SCO_engine_attach, called by reception); every other SCO gets it
 * here. */
int FSM_SCO_setup(SCO_Holder *holder);
/* Gives the SCO an engine context from the pool (a fresh one when none is
 * idle) with the SCO as its user and, unless outbound, the SOAP 1.1
 * namespace table: 0, or -1 (logged).  Nothing when it has one. */
int SCO_engine_attach(SCO_Holder *holder);
/* An engine from the pool may still hold the previous request's temporary
 * data (namespace stack, attributes, id and pointer tables): the engine's
 * receive lets them go, so a use that begins with one calls
 * SCO_engine_begin_recv (soap_begin_recv with that in mind), and one that
 * may write first calls SCO_engine_clear_leftovers. */
int SCO_engine_begin_recv(struct soap *soap);
void SCO_engine_clear_leftovers(struct soap *soap);
/* Sets TABLE as the namespace table of SOAP, a context of the pool, as a
 * copy in the context's own table: TABLE may belong to another context
 * (one that changes hands) and change after the call. */
void SCO_engine_take_namespaces(struct soap *soap, const struct Namespace *table);
/* Contexts waiting in the pool, and their release (tests, teardown). */
int SCO_engine_pool_idle(void);
void SCO_engine_pool_release(void);
/* After a burst of requests has ended (far fewer run than at the peak
 * since the last call) and once it is over, hands the contexts kept beyond
 * a few back; after either, or when far fewer SCOs live than at the last
 * calls (connections have closed), gives the heap's free memory back to
 * the system.  Called now and then by the network thread. */
void SCO_engine_pool_trim(void);
void SCO_destroy(SCO **sco);
/* Releases everything a request holds: the engine context (reset and
 * back to the pool), the input chain, the network buffers, the
 * property table and, last, the allocation session.  Safe to call again. */
void SCO_cleanup(SCO *sco);
/* As SCO_cleanup, for the next request of the same connection: the
 * property table is kept and each module's data in it made afresh (in
 * the place SCO_cleanup would destroy them), so the next request does not
 * build the table again.  sco->props is NULL when it could not be kept:
 * the caller makes a new one. */
void SCO_cleanup_for_next(SCO *sco);
/* For a holder that could not be queued (no memory for a queue node): the
 * request fails, is cleaned up and its holder released and unlocked, so the
 * SCO is neither lost nor left locked.  The caller holds the holder's lock. */
void SCO_fail_and_release(SCO_Holder *holder);

void SCO_set_error(SCO *sco, int kind, int code, const char *message, const char *detail);
void SCO_free_input_chain(SCO *sco);
/* Frees a list of input pieces from FIRST on (with their data where they
 * own it); null is no list. */
void input_chunks_free(struct InputChunk *first);
/* TEXT as XML character data in engine memory (NULL for none or empty):
 * the engine writes a fault detail as it stands, and a detail is plain text
 * from our callers, the platform or a peer. */
const char *SCO_detail_as_xml(struct soap *soap, const char *text);
int SCO_is_expired(SCO *sco);

/* Engine callbacks. */
int SCO_soap_send(struct soap *soap, const char *bytes, size_t n);
size_t SCO_soap_recv(struct soap *soap, char *buffer, size_t n);
int SCO_soap_eof(struct soap *soap);
int SCO_soap_http_noop(struct soap *soap);

/* Sets the SCO's engine context (one of the pool's) to the default table
 * with the rows of VERSION and of the request's WS-Addressing version, in
 * the context's own table. */
int drosk_set_namespace(SCO_Holder *holder, int version);
void drosk_setup_soap_namespace(struct soap *soap, const char *name1, const char *name2);
int isWSARequest(SCO *sco);

/* The static namespace table every SCO's table is copied from is the
 * engine's default table `namespaces` (20 rows, the last empty; defined in
 * soap/drosk_nsmap.cpp and never written after start-up).  DROSK_TYPEDEF_PREFIX names its
 * typedef row, whose URI each request replaces. */
enum { DROSK_NAMESPACE_ROWS = 20 };
#define DROSK_TYPEDEF_PREFIX "varnex"

/* The most bytes an SCO's output may grow to; beyond it the request fails
 * with FatalError 3000.  Settable for tests. */
void SCO_set_output_limit(size_t bytes);
size_t SCO_output_limit(void);
/* Reads TM_URN_NAMESPACE again (tests; the gateway reads it once). */
void drosk_reload_urn_namespace(void);

#endif /* DROSK_SCO_H */
