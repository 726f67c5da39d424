/*
 * vnx_rt.h - the run time of the Varnex platform stand-in.
 *
 * This header is the run time's whole contract.  Its sections:
 *   - the platform error word of the calling thread and its texts;
 *   - typed buffers: allocation, resizing, release and their type, the
 *     encoding tag of MBSTRING buffers and the call information that any
 *     typed buffer can carry.
 * (The server frame, the service bus and client contexts extend it.)
 *
 * A typed buffer is the data area that tpalloc returns.  The run time keeps
 * its type, subtype, size, encoding tag and call information in a hidden
 * header of its own and records every live buffer in a registry; a pointer
 * handed to these calls that the registry does not know is refused with
 * VNX_TPEINVAL, without reading a byte near it.  Buffers hold no pointers,
 * so their bytes may be copied into a message or a file as they are.
 *
 * Thread safety: the registry has its own lock; a buffer belongs to one
 * caller at a time; the error word is per thread.
 */
#ifndef VNX_RT_H
#define VNX_RT_H

#include <stdint.h>

#include "vnx_qbl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Platform error numbers and the thread's error word
 * ------------------------------------------------------------------- */

enum {
    VNX_TPEOK = 0,
    VNX_TPEABORT = 1,       /* the transaction was rolled back */
    VNX_TPEBLOCK = 3,       /* would block; no reply yet; queue full */
    VNX_TPEINVAL = 4,       /* invalid argument; no call information */
    VNX_TPELIMIT = 5,       /* a limit was reached */
    VNX_TPENOENT = 6,       /* no such service, routine or entry */
    VNX_TPEOS = 7,          /* operating-system error (detail in the sub-code) */
    VNX_TPEPERM = 8,        /* permission denied */
    VNX_TPEPROTO = 9,       /* protocol: not attached, shutting down */
    VNX_TPESVCERR = 10,     /* service error */
    VNX_TPESVCFAIL = 11,    /* service failed (a reply may carry data) */
    VNX_TPESYSTEM = 12,     /* system error */
    VNX_TPETIME = 13,       /* time-out */
    VNX_TPETRAN = 14,       /* transaction error */
    VNX_TPEITYPE = 17,      /* input buffer type not accepted */
    VNX_TPEOTYPE = 18,      /* output buffer type not accepted */
    VNX_TPEMATCH = 23,      /* name bound to another routine */
    VNX_TPEADVERTISED = 1005 /* already advertised with this routine */
};
/* Sub-code of VNX_TPEOS for memory and operating-system failures. */
enum { VNX_TPED_OS = 23 };

/* The calling thread's platform error word and its sub-code. */
int *vnx_tperrno_addr(void);
int *vnx_tperrdetail_addr(void);
#define vnx_tperrno (*vnx_tperrno_addr())

/* The text of a platform error number; "unknown error" for others.  The two
 * names are one function. */
const char *vnx_tperror_text(int err);
const char *tpstrerror(int err);

/* ---------------------------------------------------------------------
 * Typed buffers
 * ------------------------------------------------------------------- */

/* Buffer-type codes; VNX_BT_NULL names the absence of a buffer. */
enum {
    VNX_BT_CARRAY = 1,
    VNX_BT_QBL = 2,
    VNX_BT_QBL32 = 3,
    VNX_BT_STRING = 4,
    VNX_BT_VIEW = 5,
    VNX_BT_VIEW32 = 6,
    VNX_BT_X_C_TYPE = 7,
    VNX_BT_X_COMMON = 8,
    VNX_BT_XML = 9,
    VNX_BT_X_OCTET = 10,
    VNX_BT_MBSTRING = 11,
    VNX_BT_RECORD = 12,
    VNX_BT_NULL = 13,
    VNX_BT_TPINIT = 14      /* the logon record, no buffer type of the Overview */
};

/* Longest type name ("MBSTRING", "X_COMMON") and subtype (view or record
 * name); tptypes writes at most these plus a NUL. */
enum { VNX_TYPE_MAX = 8, VNX_SUBTYPE_MAX = 16 };
/* Longest encoding tag of an MBSTRING buffer. */
enum { VNX_MBENC_MAX = 63 };
/* Largest typed buffer. */
#define VNX_BUF_MAX ((int64_t)1 << 30)

/* The logon record ("TPINIT"): the caller's data follows the fixed part,
 * whose size stays within 148 bytes. */
typedef struct vnx_tpinit {
    char usrname[32];
    char cltname[32];
    char passwd[32];
    char grpname[32];
    int32_t flags;
    int32_t datalen;
    char data[12];          /* the first bytes of the caller's data */
} vnx_tpinit;
enum { VNX_TPINIT_FIXED = 136 };
/* A flag of the logon record: its data is no password but a password
 * digest, three NUL-terminated texts one after the other: the nonce
 * (Base64), the creation time and the digest (Base64). */
enum { VNX_TPINIT_DIGEST = 0x40000000 };

/* A new typed buffer of at least SIZE bytes, zero-filled, or NULL with the
 * error word set.  TYPE is one of the twelve buffer types or "TPINIT".
 *   CARRAY, X_OCTET, XML, STRING, MBSTRING: SIZE bytes (STRING at least 1);
 *     an MBSTRING buffer takes the value of TPMBENC as its encoding tag.
 *   QBL, QBL32: an empty fielded buffer; SIZE 0 gives the smallest one.
 *   VIEW, X_C_TYPE, X_COMMON (16-bit views), VIEW32: SUBTYPE names the view;
 *     at least the view's size.  The structure is zeroed, not initialised.
 *   RECORD: SUBTYPE names the record; at least its size; not initialised.
 * Errors: VNX_TPEINVAL (unknown type, unknown subtype, negative or too
 * large size), VNX_TPEOS with sub-code VNX_TPED_OS (no memory). */
char *tpalloc(const char *type, const char *subtype, int64_t size);
/* Resizes BUF to SIZE bytes keeping its contents (a fielded buffer never
 * shrinks below what it uses and stays valid; views and records never below
 * their definition's size).  The new pointer, or NULL with the error word set
 * and BUF left as it was. */
char *tprealloc(char *buf, int64_t size);
/* Releases a typed buffer; NULL is ignored; a pointer that is no live
 * typed buffer is refused (VNX_TPEINVAL, one user-log line) and left alone. */
void tpfree(char *buf);
/* The type name and subtype of BUF (either out-pointer may be NULL; TYPE
 * takes VNX_TYPE_MAX + 1 bytes, SUBTYPE VNX_SUBTYPE_MAX + 1) and its size;
 * -1 with VNX_TPEINVAL for anything that is no typed buffer. */
int64_t tptypes(const char *buf, char *type, char *subtype);
/* The buffer-type code of BUF (VNX_BT_...), or -1 (VNX_TPEINVAL). */
int vnx_buf_type(const char *buf);

/* The encoding tag of an MBSTRING buffer: set (at most VNX_MBENC_MAX
 * characters) and read (ENC takes VNX_MBENC_MAX + 1 bytes).  0, or -1 with
 * VNX_TPEINVAL for a buffer of another type, a name too long or (get) a
 * buffer without a tag. */
int vnx_set_mbenc(char *buf, const char *enc);
int vnx_get_mbenc(const char *buf, char *enc);

/* The call information of a typed buffer: a QBL32 buffer that travels with
 * it through a call and its reply.  Set copies QBL32 (NULL removes it).
 * Get copies it into the fielded buffer OUT: 0; -1 with VNX_TPEINVAL when
 * BUF carries none or is no typed buffer; -1 with the QBL32 error word at
 * QBL_ENOSPACE (and the platform word at 0) when OUT is too small, so that
 * the caller grows OUT and asks again. */
int vnx_set_call_info(char *buf, const void *qbl32);
int vnx_get_call_info(const char *buf, void *out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_RT_H */
