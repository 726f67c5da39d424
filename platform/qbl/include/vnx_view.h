/*
 * vnx_view.h - view definitions of the Varnex platform stand-in: C-structure
 * layouts behind the VIEW, X_C_TYPE and X_COMMON buffers (16-bit views) and
 * the VIEW32 buffers and FLD_VIEW32 fields (32-bit views).
 *
 * 16-bit views are read from the files of VIEWFILES (comma-separated) in the
 * directories of VIEWDIR; 32-bit views from VIEWFILES32 in VIEWDIR32, each
 * falling back to the plain variable when the "32" one is not set.  A file
 * name that is not found as given is tried with ".VV" appended.  The format
 * is documented in qbl_view.cpp, where it is parsed.
 *
 * A view's member table gives, per member, its field type, array size,
 * element size and offset, and where its occurrence counter (16-bit in
 * 16-bit views, 32-bit in 32-bit views) and its per-occurrence lengths live
 * when the member has them.  Counters and lengths are data in the structure,
 * so they can be damaged: every accessor checks them against the member's
 * array and element sizes and refuses what does not fit (QBL_ERANGE).
 *
 * The definitions are loaded once per process under a lock and are
 * read-only afterwards; indexes and member tables stay valid for the life of
 * the process.  Error numbers are those of vnx_qbl.h, in the error word of
 * the matching library (qbl_error_addr for 16-bit, qbl32_error_addr for
 * 32-bit views).
 */
#ifndef VNX_VIEW_H
#define VNX_VIEW_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* View and record names are subtypes of typed buffers: at most 16 characters. */
enum { QBL_VIEWNAME_MAX = 16, QBL_MEMBERNAME_MAX = 63 };

typedef struct qbl_viewmbr {
    char name[QBL_MEMBERNAME_MAX + 1];  /* member name; may be empty for FLD_VIEW32 */
    char vname[QBL_VIEWNAME_MAX + 1];   /* FLD_VIEW32: the embedded view's name */
    int32_t type;           /* field type code (vnx_qbl.h) */
    int32_t count;          /* array size: the most occurrences */
    int32_t size;           /* bytes of one element */
    int32_t offset;         /* offset of element 0 in the structure */
    int32_t has_count;      /* 1: an occurrence counter is kept at count_offset */
    int32_t count_offset;
    int32_t has_length;     /* 1: per-occurrence lengths are kept at length_offset */
    int32_t length_offset;
    int32_t subview;        /* FLD_VIEW32: index of the embedded view, else -1 */
    int32_t null_len;       /* bytes of the default value in null_value */
    unsigned char null_value[QBL_MEMBERNAME_MAX + 1]; /* default of each element (at most 64 bytes) */
} qbl_viewmbr_t;

typedef struct qbl_viewdef {
    char name[QBL_VIEWNAME_MAX + 1];
    int32_t size;           /* structure size in bytes */
    int32_t align;          /* alignment the structure needs */
    int32_t counter_width;  /* 2 in 16-bit views, 4 in 32-bit views */
    int32_t nmembers;
    const qbl_viewmbr_t *members;  /* in definition order */
} qbl_viewdef_t;

/* Record sub-context of the 32-bit definition context: where the caller
 * stands in a record (its own bookkeeping; the record calls take the record
 * and member indexes as arguments). */
typedef struct qbl32_rec_ctx {
    int32_t record;
    int32_t member;
    uint32_t offset;
} qbl32_rec_ctx_t;

/* A thread's definition context.  The tables behind it are shared by the
 * process; the context records whether this thread has loaded them. */
typedef struct qbl_view_ctx_s {
    int32_t loaded;         /* 1 after a successful load in this thread */
    int32_t nviews;
    qbl32_rec_ctx_t rec;    /* 32-bit context only */
} qbl_view_ctx_t;

qbl_view_ctx_t *qbl32_view_ctx(void);
qbl_view_ctx_t *qbl_view_ctx(void);

/* Loads the view tables (once per process).  0 or -1 (QBL_EVIEWFILE). */
int qbl32_view_load(void);
int qbl_view_load(void);
/* Forgets the loaded tables and a load failure (tools and tests). */
void qbl32_view_reload(void);
void qbl_view_reload(void);
/* The index of a view, or -1 (QBL_ENOVIEW). */
int qbl32_view_find(const char *name);
int qbl_view_find(const char *name);
/* The structure size of a view, or -1. */
int32_t qbl32_view_size(const char *name);
int32_t qbl_view_size(const char *name);
/* Writes the view's defaults into BUF (counters and lengths 0).  0 or -1. */
int qbl32_view_init(void *buf, const char *name);
int qbl_view_init(void *buf, const char *name);
/* The definition of view INDEX, or NULL. */
const qbl_viewdef_t *qbl32_view_def(int index);
const qbl_viewdef_t *qbl_view_def(int index);
/* The index of the member named NAME (for an unnamed FLD_VIEW32 member its
 * view name), or -1 (QBL_EMEMBER). */
int qbl32_view_member(int view, const char *name);
int qbl_view_member(int view, const char *name);

/* Occurrences of a member in DATA: its counter when it has one (checked
 * against the array size), else the array size; -1 (QBL_ERANGE) when the
 * counter is out of range. */
int32_t qbl32_view_occ(const void *data, int view, int member);
int32_t qbl_view_occ(const void *data, int view, int member);
/* The length of occurrence OCC: its stored length when the member keeps
 * lengths (checked against the element size), else the element size; -1
 * when OCC or the stored length is out of range. */
int32_t qbl32_view_len(const void *data, int view, int member, int32_t occ);
int32_t qbl_view_len(const void *data, int view, int member, int32_t occ);
/* Address of element OCC (OCC below the array size), or NULL. */
void *qbl32_view_elem(void *data, int view, int member, int32_t occ);
void *qbl_view_elem(void *data, int view, int member, int32_t occ);
/* Stores LEN bytes of VALUE as occurrence OCC (the rest of the element is
 * zeroed), raises the counter to OCC + 1 and records the length.  -1 with
 * QBL_ERANGE for OCC at or above the array size, QBL_EVALUE for LEN above the
 * element size. */
int qbl32_view_set(void *data, int view, int member, int32_t occ, const void *value, uint32_t len);
int qbl_view_set(void *data, int view, int member, int32_t occ, const void *value, uint32_t len);
/* Checks every counter and length of DATA (embedded views included) against
 * the definition; SIZE is the bytes available.  0 or -1. */
int qbl32_view_check(const void *data, uint32_t size, int view);
int qbl_view_check(const void *data, uint32_t size, int view);
/* Writes the structure in the text form of vnx_qbl.h (member, occurrence,
 * value per line).  0 or -1. */
int qbl32_view_fprint(FILE *out, const void *data, int view);
int qbl_view_fprint(FILE *out, const void *data, int view);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_VIEW_H */
