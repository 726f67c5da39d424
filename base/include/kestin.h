/*
 * kestin.h - the interface of libkestin, Vesk's base library.
 *
 * Pooled memory and allocation sessions, encoding conversion, the VESKDBG
 * developer trace and its context-slot records, XML Schema duration
 * arithmetic, glob matching, the version banner and notice, and the
 * namespace constants of the SOAP and WS-* standards.  Every name here is a
 * plain (unmangled) export of the shared library; the exported names are the
 * whole contract.
 */
#ifndef KESTIN_H
#define KESTIN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what this header declares is
 * exactly what it exports. */
#pragma GCC visibility push(default)

/* ---------------------------------------------------------------------
 * Pooled memory and allocation sessions
 * ------------------------------------------------------------------- */

/* Precedes the caller's bytes of every block the allocator hands out. */
typedef struct ws_block_header {
    struct ws_block_header *next_free; /* free-list link while the block is free */
    int32_t in_use;                    /* 1 while handed out, 0 when free */
    int32_t pool_class;                /* 0..72, or WS_HEAP_CLASS */
    uint64_t length;                   /* asked length; heap blocks only */
} ws_block_header;

enum { WS_HEAP_CLASS = -32768, WS_POOL_CLASSES = 73 };

/* Pool classes the gateway relies on by number. */
enum {
    WS_CLASS_SESSION = 0,   /* session blocks */
    WS_CLASS_QNODE = 2,     /* InputQ nodes */
    WS_CLASS_SOAP = 3,      /* the SOAP engine context of an SCO (sizeof(struct soap)) */
    WS_CLASS_ERROR = 4,     /* the error record of an SCO */
    WS_CLASS_POLLSET = 6,   /* a poll descriptor list of at most 20 entries */
    WS_CLASS_CLIENT = 63,   /* platform client contexts */
    WS_CLASS_CLTBUF1 = 64,  /* the first per-client buffer */
    WS_CLASS_CLTBUF2 = 65   /* the second per-client buffer */
};

void *WS_malloc(int pool_class);
void *WS_malloc_any(size_t len);
void *WS_realloc_any(void *block, size_t len);
char *WS_strdup(const char *text);
void WS_free(void *block);
void WS_release(void);
int WS_malloc_checkpoint(void);

/* The element size of a pool class (bytes the caller may use), or 0 for an
 * index outside 0..72. */
size_t WS_pool_element_size(int pool_class);

typedef struct ws_msession ws_msession;
ws_msession *WS_MSessionBegin(void);
void *WS_MSessionAlloc(ws_msession *session, int pool_class);
void *WS_MSessionAllocAny(ws_msession *session, size_t len);
char *WS_MSessionStrDup(ws_msession *session, const char *text);
int WS_MSessionAdd(ws_msession *session, void *block);
void WS_MSessionEnd(ws_msession *session);

/* ---------------------------------------------------------------------
 * Encoding conversion
 * ------------------------------------------------------------------- */

/* Converts LEN bytes of IN from encoding FROM to encoding TO into *OUT (NULL
 * or a heap block of this library, grown in place).  The converted byte
 * count (> 0, NUL-terminated), 0 when nothing was produced (*OUT NULL), or
 * -1.  "keepSame" (any case) takes the other side's name. */
int64_t WS_multienc_conv(const char *to, const char *from, const char *in, size_t len, char **out);

/* ---------------------------------------------------------------------
 * VESKDBG trace and context-slot records
 * ------------------------------------------------------------------- */

struct vnx_ctx;
typedef struct DROSKP_ctx DROSKP_ctx;
typedef struct DROSKT_ctx DROSKT_ctx;
typedef struct DROSKC_ctx DROSKC_ctx;

void *DROSKP_new_ctx(void *owner);
void DROSKP_del_ctx(void *record);
void *DROSKT_new_ctx(void *owner);
void DROSKT_del_ctx(void *record);
void *DROSKC_new_ctx(void *owner);
void DROSKC_del_ctx(void *record);

void _vesk_setdebug(struct vnx_ctx *ctx);
void _vesk_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ---------------------------------------------------------------------
 * Duration arithmetic
 * ------------------------------------------------------------------- */

/* Now plus the xsd:duration TEXT, as epoch seconds; -2 when TEXT is not a
 * valid duration (or the result is out of range); -1 when the time cannot be
 * converted. */
time_t WS_duration2time(const char *text);

/* ---------------------------------------------------------------------
 * Glob matching, version banner, notice
 * ------------------------------------------------------------------- */

int WS_pmatch(const char *begin, const char *end, const char *pattern);
void WS_printversion(void);
int WS_cpnotice(const char *program);

/* ---------------------------------------------------------------------
 * Namespace constants
 * ------------------------------------------------------------------- */

typedef struct ws_ns_pair {
    const char *prefix;
    const char *uri;
} ws_ns_pair;

extern const ws_ns_pair ns_dravopolicy, ns_ds, ns_exc_c14n, ns_mime, ns_veskdep,
    ns_vesksaml, ns_soap11, ns_soap12, ns_soapenc, ns_soapenv11, ns_soapenv12,
    ns_vnxws, ns_wsa, ns_wsat10, ns_wsat12, ns_wsdf, ns_wsdl, ns_wsoma, ns_wsp,
    ns_wsrm, ns_wsrmpol, ns_wsrp, ns_wsse, ns_wssp10, ns_wssp12, ns_wssp12_07,
    ns_wst, ns_wsu, ns_xsd;

extern const char *const URI_IncToken_Always_2005;
extern const char *const URI_IncToken_Never_2005;
extern const char *const URI_IncToken_Once_2005;
extern const char *const URI_IncToken_ToRecipient_2005;
extern const char *const URI_ds_base64;
extern const char *const URI_ds_dsa_sha1;
extern const char *const URI_ds_hmac_sha1;
extern const char *const URI_ds_rsa_sha1;
extern const char *const URI_ds_sha1;
extern const char *const URI_wseepart;

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* KESTIN_H */
