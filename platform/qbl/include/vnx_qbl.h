/*
 * vnx_qbl.h - the fielded-buffer libraries of the Varnex platform stand-in:
 * QBL (16-bit field identifiers) and QBL32 (32-bit field identifiers), their
 * field tables and their readable text form.
 *
 * A fielded buffer is one contiguous block of memory that holds a header and
 * a sequence of field occurrences.  It stores no pointer, so it may be copied
 * byte for byte into a message, sent to another process or written to a file.
 * The calls work on any memory that holds such a block (a typed buffer of the
 * run time or plain memory); they never allocate the buffer themselves: a
 * full buffer answers "no space" (error 3) and the caller grows it, with
 * tprealloc for a typed buffer, and calls again.
 *
 * Every call checks the buffer before it trusts it: a header, count, length
 * or field that does not add up is refused with QBL_ECORRUPT, never read past.
 * When the run time has registered an extent hook, a buffer that claims to be
 * larger than the typed buffer that holds it is refused as well.
 *
 * Field identifiers
 *   QBL32: type << 25 | number, number 1 .. 33554431, types 0-7 and 10-22.
 *   QBL:   type << 13 | number, number 1 .. 8191, types 0-7 only.
 * Codes 8 and 9 are pointer types; a buffer that must stay free of pointers
 * cannot hold them, so both libraries refuse them (QBL_ETYPE).
 *
 * Thread safety: a buffer belongs to its caller; field tables are loaded once
 * per process under a lock and are read-only afterwards; the error words and
 * error details are per thread.
 */
#ifndef VNX_QBL_H
#define VNX_QBL_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Field types and identifiers
 * ------------------------------------------------------------------- */

enum {
    FLD_SHORT = 0,     /* int16_t */
    FLD_LONG = 1,      /* int32_t: a platform "long" is 32 bits wide */
    FLD_CHAR = 2,      /* one byte */
    FLD_FLOAT = 3,     /* float */
    FLD_DOUBLE = 4,    /* double */
    FLD_STRING = 5,    /* NUL-terminated text; stored with its NUL */
    FLD_CARRAY = 6,    /* bytes */
    FLD_INT = 7,       /* int32_t */
    FLD_QBL32 = 10,    /* embedded QBL32 buffer, stored by value */
    FLD_VIEW32 = 11,   /* embedded VIEW32 structure, stored by value */
    FLD_MBSTRING = 12, /* encoding name and bytes (qbl32_mbs_pack) */
    FLD_QBL = 13,      /* embedded QBL buffer, stored by value */
    FLD_BOOL = 14,     /* one byte */
    FLD_UCHAR = 15,    /* unsigned char */
    FLD_SCHAR = 16,    /* signed char */
    FLD_WCHAR = 17,    /* char16_t: a platform wide character is 2 bytes */
    FLD_UINT = 18,     /* uint32_t */
    FLD_ULONG = 19,    /* uint32_t */
    FLD_LLONG = 20,    /* int64_t */
    FLD_ULLONG = 21,   /* uint64_t */
    FLD_LDOUBLE = 22   /* stored as an 8-byte double */
};
enum { QBL_MAXTYPE = 22 };

typedef uint32_t qbl32_fid;
typedef uint16_t qbl_fid;

#define QBL32_MKID(type, number) ((qbl32_fid)(((uint32_t)(type) << 25) | ((uint32_t)(number) & 0x1FFFFFFu)))
#define QBL32_ID_TYPE(id) ((int)((uint32_t)(id) >> 25))
#define QBL32_ID_NUMBER(id) ((uint32_t)(id) & 0x1FFFFFFu)
#define QBL32_MAXNUMBER 0x1FFFFFFu

#define QBL_MKID(type, number) ((qbl_fid)((((unsigned)(type) & 7u) << 13) | ((unsigned)(number) & 0x1FFFu)))
#define QBL_ID_TYPE(id) ((int)(((unsigned)(id) >> 13) & 7u))
#define QBL_ID_NUMBER(id) ((unsigned)(id) & 0x1FFFu)
#define QBL_MAXNUMBER 0x1FFFu

/* Size of the embedded-view record that carries a FLD_VIEW32 value through
 * the calls: int32_t flags at byte 0, the view name NUL-terminated from
 * byte 4, the data pointer at byte 40.  Inside a buffer the view travels by
 * value (name and data); the record is only the call interface. */
enum { QBL_VIEWREC_SIZE = 48, QBL_VIEWREC_NAME = 4, QBL_VIEWREC_DATA = 40 };

/* ---------------------------------------------------------------------
 * Error numbers (shared by both libraries; each has its own word)
 * ------------------------------------------------------------------- */

enum {
    QBL_OK = 0,
    QBL_EINVAL = 1,     /* invalid argument */
    QBL_ENOTFLD = 2,    /* not a fielded buffer */
    QBL_ENOSPACE = 3,   /* no space in the buffer (grow it and call again) */
    QBL_EBADFLD = 4,    /* bad field identifier */
    QBL_ENOENT = 5,     /* no such field occurrence */
    QBL_ETYPE = 6,      /* wrong or unsupported field type */
    QBL_ENONAME = 7,    /* unknown field name */
    QBL_ETABLE = 8,     /* a field table cannot be read */
    QBL_ESYSTEM = 9,    /* out of memory or an operating-system failure */
    QBL_ECORRUPT = 10,  /* the buffer's contents are damaged */
    QBL_ENOVIEW = 11,   /* unknown view or record */
    QBL_EVIEWFILE = 12, /* a view or record definition file cannot be read */
    QBL_EMEMBER = 13,   /* unknown member */
    QBL_ERANGE = 14,    /* occurrence, count or length out of range */
    QBL_EVALUE = 15,    /* a value does not fit or cannot be converted */
    QBL_ECOND = 16,     /* a condition does not parse */
    QBL_EMAXNO = 17
};

/* The calling thread's error word of each library; set by a failing call,
 * left alone by a successful one. */
int *qbl32_error_addr(void);
int *qbl_error_addr(void);
/* The text of an error number ("unknown error" for others). */
const char *qbl32_strerror(int err);
const char *qbl_strerror(int err);
/* What the calling thread's last failure was about (file and line of a bad
 * table line, the field, the limit...); "" when nothing was recorded. */
const char *qbl32_error_detail(void);
const char *qbl_error_detail(void);

/* The run time registers a function that returns the size of the typed
 * buffer starting at P, or -1 when P is no typed buffer.  The libraries use
 * it to refuse a buffer whose header claims more room than it has. */
typedef int64_t (*qbl_extent_fn)(const void *p);
void qbl_set_extent_hook(qbl_extent_fn fn);

/* ---------------------------------------------------------------------
 * Field tables
 *
 * QBL32 reads the comma-separated table names of FIELDTBLS32 in the
 * directories of FLDTBLDIR32 and, when the "32" variable is not set, those of
 * FIELDTBLS and FLDTBLDIR.  QBL reads FIELDTBLS and FLDTBLDIR and skips the
 * fields it cannot represent (types above 7, numbers above 8191).
 * Directory lists are separated by ';' or ':'.  The tables are loaded at the
 * first use, once per process; a table that cannot be read makes every
 * name look-up fail with QBL_ETABLE until the tables are reset.
 * ------------------------------------------------------------------- */

/* The id of a field name; 0 when unknown (QBL_ENONAME) or when the tables
 * cannot be loaded (QBL_ETABLE). */
qbl32_fid qbl32_field_id(const char *name);
qbl_fid qbl_field_id(const char *name);
/* The name of an id, or NULL (QBL_EBADFLD).  The text stays valid for the
 * life of the process. */
const char *qbl32_field_name(qbl32_fid id);
const char *qbl_field_name(qbl_fid id);
/* The type code of an id, or -1 (QBL_EBADFLD) for an id whose type the
 * library does not support. */
int qbl32_field_type(qbl32_fid id);
int qbl_field_type(qbl_fid id);
/* The id made of a type and a number; 0 (QBL_EBADFLD) when they do not form
 * a valid id of the library. */
qbl32_fid qbl32_make_id(int type, uint32_t number);
qbl_fid qbl_make_id(int type, uint32_t number);
/* The table name of a type code ("long", "string", "qbl32", ...), or NULL;
 * and the reverse (-1 for an unknown name). */
const char *qbl_type_name(int type);
int qbl_type_code(const char *name);
/* Loads the tables now (normally done at the first look-up).  0 or -1. */
int qbl32_field_tables_load(void);
int qbl_field_tables_load(void);
/* Forgets the loaded tables and any load failure, so that the next look-up
 * reads the environment and the files again.  Names handed out before stay
 * valid.  For tools and tests; not for use while other threads look up. */
void qbl32_field_tables_reset(void);
void qbl_field_tables_reset(void);

/* ---------------------------------------------------------------------
 * QBL32 buffers
 *
 * Results: 0 (or a count, a length) on success, -1 with the error word set.
 * Lengths: for FLD_STRING the stored length includes the NUL; on input the
 * length of a string is ignored beyond bounding the text (0 = up to its NUL).
 * Fixed-width types ignore the length.  FLD_QBL32 and FLD_QBL take a pointer
 * to a fielded buffer and store its used part; FLD_VIEW32 takes the 48-byte
 * embedded-view record and stores the view's name and data (the view must be
 * known to the 32-bit view tables).
 * ------------------------------------------------------------------- */

/* Bytes a buffer needs for NFIELDS occurrences holding NBYTES value bytes
 * in all; 0 when the result would not fit in 31 bits. */
uint32_t qbl32_needed(uint32_t nfields, uint32_t nbytes);
/* Makes BUF an empty fielded buffer of SIZE bytes (at least the header,
 * qbl32_needed(0, 0)).  0 or -1. */
int qbl32_init(void *buf, uint32_t size);
/* 1 when BUF holds a sound QBL32 buffer (embedded buffers included), else 0. */
int qbl32_is_fielded(const void *buf);
/* Full check of a QBL32 buffer that lies in EXTENT readable bytes: 0, or -1
 * with the reason (QBL_ENOTFLD, QBL_ECORRUPT). */
int qbl32_check(const void *buf, uint32_t extent);
/* The buffer's size (its capacity), the bytes in use, the bytes free. */
int32_t qbl32_sizeof(const void *buf);
int32_t qbl32_used(const void *buf);
int32_t qbl32_unused(const void *buf);
/* Records a new capacity (after the memory was grown or shrunk); SIZE must
 * hold what is in use.  0 or -1. */
int qbl32_resize(void *buf, uint32_t size);
/* Copies SRC into the initialised buffer DEST, which keeps its capacity.
 * 0, or -1 (QBL_ENOSPACE when SRC does not fit). */
int qbl32_copy(void *dest, const void *src);

/* Adds an occurrence after the field's last one, in id order when the buffer
 * is indexed.  0 or -1. */
int qbl32_add(void *buf, qbl32_fid id, const void *value, uint32_t len);
/* Appends an occurrence at the end, unordered until qbl32_index.  0 or -1. */
int qbl32_append(void *buf, qbl32_fid id, const void *value, uint32_t len);
/* Orders the buffer by field id, keeping the order of each field's
 * occurrences.  INTERVAL is accepted for the callers' sake and unused.  The
 * order needs no room of its own.  0 or -1. */
int qbl32_index(void *buf, int interval);
/* Sets occurrence OCC (-1: adds one).  Missing occurrences below OCC are
 * filled with the type's empty value (0, "", no bytes, an empty buffer).
 * 0 or -1; nothing changes on failure. */
int qbl32_change(void *buf, qbl32_fid id, int32_t occ, const void *value, uint32_t len);
/* Copies occurrence OCC into OUT.  *LEN in: room in OUT (may be NULL for the
 * fixed-width types); out: the value's length.  FLD_QBL32/FLD_QBL: OUT
 * receives a buffer whose capacity is *LEN.  FLD_VIEW32: OUT is an
 * embedded-view record whose data pointer the caller set; *LEN is the room
 * behind that pointer; the call fills in the name and the data.  OUT NULL
 * only reports the length.  0, or -1 (QBL_ENOENT, QBL_ENOSPACE, ...). */
int qbl32_get(const void *buf, qbl32_fid id, int32_t occ, void *out, uint32_t *len);
/* A malloc copy of occurrence OCC (the caller frees it) and its length, or
 * NULL.  A FLD_VIEW32 copy is one block: the record, then the data it points
 * to; *LEN is the data's length. */
void *qbl32_get_copy(const void *buf, qbl32_fid id, int32_t occ, uint32_t *len);
/* The occurrence after (*ID, *OCC) in buffer order (id order once indexed);
 * *ID 0 starts at the beginning.  VALUE NULL only reports the length.
 * 1 found (*ID, *OCC, VALUE and *LEN updated), 0 at the end, -1 on error;
 * on QBL_ENOSPACE the position stays so that the caller can grow and retry. */
int qbl32_next(const void *buf, qbl32_fid *id, int32_t *occ, void *value, uint32_t *len);
/* Occurrences of ID (0 when absent), or -1. */
int qbl32_occur(const void *buf, qbl32_fid id);
/* Occurrences in the whole buffer, or -1. */
int qbl32_num(const void *buf);
/* The length of occurrence OCC (for FLD_VIEW32 the data's length), or -1. */
int32_t qbl32_len(const void *buf, qbl32_fid id, int32_t occ);
/* Removes every occurrence of ID; -1 with QBL_ENOENT when there is none. */
int qbl32_delete(void *buf, qbl32_fid id);
/* Removes occurrence OCC; the later ones move down by one.  0 or -1. */
int qbl32_delete_occ(void *buf, qbl32_fid id, int32_t occ);
/* Sets every occurrence of SRC in DEST (occurrence k of a field in SRC
 * replaces or creates occurrence k in DEST); other fields of DEST stay.
 * 0 or -1; DEST is unchanged on failure. */
int qbl32_merge(void *dest, const void *src);
/* Appends every occurrence of SRC to DEST.  0 or -1; DEST unchanged on
 * failure. */
int qbl32_concat(void *dest, const void *src);
/* Occurrence OCC as a 32-bit integer (numeric fields and numeric text), or 0
 * with the error word set. */
int32_t qbl32_value_long(const void *buf, qbl32_fid id, int32_t occ);
/* Occurrence OCC as text: a string field's own text (valid while the buffer
 * is unchanged) or a number converted into a per-thread area; NULL for other
 * types and missing occurrences. */
const char *qbl32_value_string(const void *buf, qbl32_fid id, int32_t occ);

/* FLD_MBSTRING values: one byte with the length of the encoding name, the
 * name, then the bytes.  Pack: the value's length, or -1 (QBL_ENOSPACE when
 * *OUTSIZE is too small; *OUTSIZE in: room, out: bytes written).  Unpack: the
 * byte count; ENC receives the name (at least QBL_MBENC_MAX + 1 bytes).
 * FLAGS is accepted for the callers' sake and unused. */
enum { QBL_MBENC_MAX = 255 };
int32_t qbl32_mbs_pack(const char *enc, const void *bytes, uint32_t count, void *out,
                       uint32_t *outsize, int flags);
int32_t qbl32_mbs_unpack(const void *value, uint32_t len, char *enc, void *out,
                         uint32_t *outsize, int flags);

/* Fills the structure RECORD of the 32-bit view VIEW from the fields whose
 * names are the view's member names (defaults first, then every present
 * occurrence up to the member's array size).  0 or -1. */
int qbl32_to_view(const void *buf, const char *view, void *record);

/* ---------------------------------------------------------------------
 * QBL buffers: the same calls with 16-bit ids and 16-bit value lengths.
 * ------------------------------------------------------------------- */

uint32_t qbl_needed(uint32_t nfields, uint32_t nbytes);
int qbl_init(void *buf, uint32_t size);
int qbl_is_fielded(const void *buf);
int qbl_check(const void *buf, uint32_t extent);
int32_t qbl_sizeof(const void *buf);
int32_t qbl_used(const void *buf);
int32_t qbl_unused(const void *buf);
int qbl_resize(void *buf, uint32_t size);
int qbl_copy(void *dest, const void *src);
int qbl_add(void *buf, qbl_fid id, const void *value, uint16_t len);
int qbl_append(void *buf, qbl_fid id, const void *value, uint16_t len);
int qbl_index(void *buf, int interval);
int qbl_change(void *buf, qbl_fid id, int32_t occ, const void *value, uint16_t len);
int qbl_get(const void *buf, qbl_fid id, int32_t occ, void *out, uint16_t *len);
void *qbl_get_copy(const void *buf, qbl_fid id, int32_t occ, uint16_t *len);
int qbl_next(const void *buf, qbl_fid *id, int32_t *occ, void *value, uint16_t *len);
int qbl_occur(const void *buf, qbl_fid id);
int qbl_num(const void *buf);
int32_t qbl_len(const void *buf, qbl_fid id, int32_t occ);
int qbl_delete(void *buf, qbl_fid id);
int qbl_delete_occ(void *buf, qbl_fid id, int32_t occ);
int qbl_merge(void *dest, const void *src);
int qbl_concat(void *dest, const void *src);

/* ---------------------------------------------------------------------
 * Readable text form
 *
 * One line per occurrence: field name, occurrence and value, separated by a
 * tab.  A field without a name in the tables is written "@<id>".  Values:
 * numbers in decimal (floating point with all digits needed to read them
 * back), characters, strings and byte arrays quoted with C escapes ("a\tb",
 * "\x00"), MBSTRING as ENCODING:"text", embedded buffers as "{" with their
 * lines indented by one more tab and a closing "}", embedded views as
 * "VIEWNAME {" with member lines "member<TAB>occurrence<TAB>value".
 * Reading accepts the same, '#' comment lines and blank lines, blanks as
 * separators, and lines without an occurrence (the value is appended).
 * ------------------------------------------------------------------- */

/* Writes the text form to OUT.  0 or -1. */
int qbl32_fprint(FILE *out, const void *buf);
int qbl_fprint(FILE *out, const void *buf);
/* The same to standard output. */
int qbl32_print(const void *buf);
int qbl_print(const void *buf);
/* Makes BUF (SIZE bytes) a buffer holding what TEXT describes, indexed.
 * 0, or -1: QBL_ENOSPACE when SIZE is too small (grow and call again), other
 * errors with the line number in the error detail. */
int qbl32_from_text(void *buf, uint32_t size, const char *text);
int qbl_from_text(void *buf, uint32_t size, const char *text);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_QBL_H */
