/*
 * dmcontext.h - the typed-buffer cursor: one access layer over the
 * structured typed buffers (QBL, QBL32, the 16-bit views X_C_TYPE,
 * X_COMMON and VIEW, VIEW32, RECORD) through which the nested SOAP
 * mappings and the REST mappings read and write fields and members; and
 * the grow-and-retry wrappers that enlarge a fielded buffer or an output
 * area when the fielded-buffer library reports that it is full.
 *
 * The dispatcher switches on the cursor's kind and calls the kind's own
 * implementation: qbl.cpp (kind 1), qbl32.cpp (2), view.cpp (3 to 5),
 * view32.cpp (6), record.cpp (7).
 *
 * Results: every operation that can fail returns NULL on success, else
 * the data-mapping context's error text (a catalog message of DROSK_CAT,
 * or one of the literal texts below).  A failure leaves the buffer as it
 * was; the caller frees an owned buffer with dmContextFree.
 *
 * Memory handed out: names from Next and subtypes are malloc copies (the
 * caller frees them with free).  Values of the fielded kinds and RECORD
 * are malloc blocks the caller frees with free; a FLD_VIEW32 value of a
 * QBL32 cursor is one block holding the 48-byte embedded-view record and,
 * behind it, the data the record points to.  Values of the view kinds
 * point into the structure and are not freed.  dmContextValueOwned says
 * which applies.
 *
 * Thread safety: a cursor belongs to the one thread that converts its
 * message.  The two TM_VIEW_STRING_NO_NULL switches (16-bit and 32-bit
 * views) are process-wide, read once from the environment.
 */
#ifndef DROSK_DMCONTEXT_H
#define DROSK_DMCONTEXT_H

#include <stdint.h>

#include "datamapping_data.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"
#include "vnx_view.h"

/* Cursor kinds. */
enum {
    DMC_QBL = 1,
    DMC_QBL32 = 2,
    DMC_X_C_TYPE = 3,
    DMC_X_COMMON = 4,
    DMC_VIEW = 5,
    DMC_VIEW32 = 6,
    DMC_RECORD = 7
};

/* Start sizes: a buffer Open allocates, a copy area of Next. */
enum { DMC_BUFFER_START = 8192, DMC_COPY_START = 1024 };

typedef struct dmContext {
    /* Preset for the next Get, Add or Occur, and Next's position;
     * 0 = none.  fldid for kind 1, fldid32 for the others. */
    qbl_fid fldid;
    qbl32_fid fldid32;
    int32_t kind;                        /* DMC_*, set by the caller before Open */
    char subtype[VNX_SUBTYPE_MAX + 1];   /* view or record name (kinds 3 to 7) */
    int32_t view;                        /* view index (kinds 3 to 6), set by Open */
    const qbl_viewdef_t *viewdef;        /* its definition: member names and layout */
    int32_t owned;                       /* 1: Open allocated the buffer */
    int64_t size;                        /* the buffer's size as the cursor knows it */
    char *buffer;                        /* the typed buffer */
    int32_t occ;                         /* Next: occurrence (kind 1) or array index (views) */
    int32_t occ32;                       /* Next: occurrence (kind 2) */
    int32_t more;                        /* 1 after Open; 0 once Next ran past the end */
    int32_t member;                      /* Next: current member (views) */
    int32_t last_offset;                 /* Next: offset of the current member (views) */
    /* RECORD (kind 7). */
    int32_t rec;                         /* record index */
    int32_t rec_member;                  /* current member; 0 = none yet */
    int32_t rec_group;                   /* group Next and FindMember visit; 0 = the record */
    uint32_t rec_base;                   /* offset of the current group occurrence */
    int32_t rec_occ;                     /* occurrence of the current member */
    int32_t nil;                         /* bit 1: the value is nil */
} dmContext;

/* Initialises a cursor of KIND over BUFFER (NULL: Open allocates one) of
 * SIZE bytes; SUBTYPE names the view or record (NULL for fielded kinds). */
void dmContextInit(dmContext *c, int kind, const char *subtype, char *buffer, int64_t size);

const char *dmContextOpen(dmContext *c, DataMappingContext *dm);
/* Ignores a NULL cursor; 16-bit ids for kind 1. */
void dmContextSetFieldId(dmContext *c, uint32_t id);
/* Occurrence OCC (from 0) of field or member NAME. */
const char *dmContextGet(dmContext *c, const char *name, int32_t occ, char **value, int32_t *length,
                         DataMappingContext *dm);
/* The next item in buffer order; at the end the more flag drops to 0 and
 * the outputs stay untouched.  VALUE NULL asks for the name only. */
const char *dmContextNext(dmContext *c, char **name, char **value, int32_t *length, DataMappingContext *dm);
const char *dmContextOccur(dmContext *c, const char *name, int32_t *count, DataMappingContext *dm);
/* As Occur, but keeps the preset and the walk of Next. */
const char *dmContextPeekOccur(dmContext *c, const char *name, int32_t *count, DataMappingContext *dm);
/* Field type code (vnx_qbl.h; 24 for a RECORD group); needs no buffer for
 * the fielded kinds. */
const char *dmContextGetType(dmContext *c, const char *name, int *type, DataMappingContext *dm);
/* VIEW32 only: the view name of an embedded-view member (or the member's
 * name); a malloc copy. */
const char *dmContextGetSubtype(dmContext *c, const char *name, char **subtype, DataMappingContext *dm);
/* Field occurrences in the buffer (kinds 1 and 2); -1 otherwise. */
int dmContextCount(dmContext *c);
/* Stores a value.  Fielded kinds append an occurrence whatever OCC says. */
const char *dmContextAdd(dmContext *c, const char *name, int32_t occ, const void *value, int32_t length,
                         DataMappingContext *dm);
/* Fielded kinds index a buffer the cursor owns. */
const char *dmContextClose(dmContext *c, DataMappingContext *dm);
/* Frees an owned buffer and forgets the buffer. */
const char *dmContextFree(dmContext *c, DataMappingContext *dm);

/* 1 when Get and Next of this cursor hand out malloc blocks. */
int dmContextValueOwned(const dmContext *c);

/*
 * Grow-and-retry wrappers: call the library; while it answers "no space"
 * (QBL_ENOSPACE) double the size, resize and call again.  The size stops at
 * the largest typed buffer (VNX_BUF_MAX); a buffer that cannot grow keeps
 * its old pointer and size (still valid, still the caller's), the call
 * returns -1 and catalog 301 goes to the user log.  Other library errors
 * return -1 with the library's error word intact.
 */
int dm_qbl_append(char **buf, int64_t *size, qbl_fid id, const void *value, uint16_t length);
int dm_qbl_index(char **buf, int64_t *size);
int dm_qbl32_append(char **buf, int64_t *size, qbl32_fid id, const void *value, uint32_t length);
int dm_qbl32_index(char **buf, int64_t *size);
/* The output is a malloc area, allocated at 8192 bytes when *OUT is NULL;
 * *OUTSIZE is its size, in and out.  The result is the wrapped call's: the
 * packed value's length, or the unpacked byte count. */
int32_t dm_qbl32_mbs_build(const char *enc, const void *bytes, uint32_t count, char **out, uint32_t *outsize,
                           int flags);
int32_t dm_qbl32_mbs_split(const void *value, uint32_t length, char *enc, char **out, uint32_t *outsize,
                           int flags);

/* Sets a literal error text on the context and returns it. */
const char *dm_error_literal(DataMappingContext *dm, const char *text);

#endif /* DROSK_DMCONTEXT_H */
