/*
 * vnx_record.h - record definitions of the Varnex platform stand-in: the
 * fixed layouts behind RECORD typed buffers (part of the 32-bit library).
 *
 * A record is a tree of groups and elementary members, each with a fixed
 * number of occurrences, a fixed size and a fixed offset inside one
 * occurrence of its parent.  A group or member may have alternative layouts
 * for the same bytes (REDEFINES), each chosen by a condition on the record's
 * content.  Values are never copied raw: qbl32_rec_get and qbl32_rec_set
 * convert between a member's storage type (how the bytes look in the record)
 * and a conversion type (the native value a caller reads or writes).
 *
 * Definitions are read from the files of RECORDFILES (comma-separated) in
 * the directories of RECORDDIR (';' or ':' separated); a name not found as
 * given is tried with ".R" appended.  The text format is documented in
 * qbl_record.cpp, where it is parsed.  Loaded once per process under a lock,
 * read-only afterwards; indexes and member tables stay valid for the life of
 * the process.  Errors go to the QBL32 error word (vnx_qbl.h).
 */
#ifndef VNX_RECORD_H
#define VNX_RECORD_H

#include <stdint.h>

#include "vnx_qbl.h"
#include "vnx_view.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Storage types: the member type of a RecordMember (0 = group). */
enum {
    REC_T_GROUP = 0,
    REC_T_TEXT = 1,    /* text padded with blanks; read back without them */
    REC_T_NTEXT = 2,   /* text padded with NUL bytes */
    REC_T_BIN2 = 3,    /* signed binary integer, big-endian, 2 bytes */
    REC_T_BIN4 = 4,    /* 4 bytes */
    REC_T_BIN8 = 5,    /* 8 bytes */
    REC_T_FLOAT = 6,   /* IEEE single precision, machine byte order */
    REC_T_DOUBLE = 7,  /* IEEE double precision, machine byte order */
    REC_T_PACKED = 8,  /* packed decimal: two digits a byte, the sign (C/F plus, D minus) last */
    REC_T_ZONED = 9,   /* unsigned decimal digits, one a byte */
    REC_T_CHAR = 10,   /* one character */
    REC_T_BYTES = 11,  /* raw bytes */
    REC_T_VTEXT = 12,  /* variable text: 2-byte big-endian length, then the text */
    REC_T_MAX = 12
};

/* Conversion types are field type codes: the value a caller hands over or
 * receives is that of a fielded-buffer field of the type.  Supported:
 *   text members (TEXT, NTEXT, VTEXT, CHAR):  FLD_STRING, FLD_CARRAY, FLD_CHAR,
 *       and the numeric types (the text is read or written as a number);
 *   numeric members (BIN2/4/8, FLOAT, DOUBLE, PACKED, ZONED): FLD_SHORT,
 *       FLD_LONG, FLD_INT, FLD_UINT, FLD_ULONG, FLD_LLONG, FLD_ULLONG,
 *       FLD_FLOAT, FLD_DOUBLE, FLD_LDOUBLE and FLD_STRING (decimal text,
 *       with the member's decimal places);
 *   BYTES members: FLD_CARRAY and FLD_STRING.
 * FLD_STRING results count their NUL, except for VTEXT members, whose result
 * is the text's length (the NUL is written but not counted). */

/* Member flags. */
enum { REC_F_REDEFINES = 4, REC_F_ALTERNATIVE = 8 };

typedef struct RecordMember {
    int32_t name;     /* offset in the record's strings: name, NUL, alias, NUL */
    int16_t type;     /* storage type; REC_T_GROUP for a group */
    int16_t ctype;    /* the member's conversion type (field type code) */
    int32_t occurs;   /* number of occurrences (fixed array size), at least 1 */
    int32_t size;     /* bytes of one occurrence */
    int32_t offset;   /* offset inside one occurrence of the parent */
    int32_t parent;   /* index of the enclosing group; -1 for member 0 */
    int32_t child;    /* first member of a group, -1 none */
    int32_t next;     /* next member of the same group, -1 none */
    int32_t forward;  /* first member after this one's subtree, -1 none */
    int32_t flags;    /* REC_F_REDEFINES (a base with alternatives), REC_F_ALTERNATIVE */
    int32_t cond;     /* offset of the condition text in the strings; "" = none */
    int16_t digits;   /* decimal digits of PACKED and ZONED members */
    int16_t scale;    /* decimal places of numeric members */
    int32_t dflt;     /* offset of the default value text; "" = none */
} RecordMember;

typedef struct qbl_rec_def {
    char name[QBL_VIEWNAME_MAX + 1];
    int32_t size;                  /* bytes of the record */
    int32_t nmembers;              /* member 0 is the record itself */
    const RecordMember *members;
    const char *strings;           /* names, aliases, conditions, defaults */
} qbl_rec_def;

/* The record sub-context of the calling thread's 32-bit definition context. */
qbl32_rec_ctx_t *qbl32_rec_ctx(void);

/* Loads the record definitions (once per process).  0 or -1 (QBL_EVIEWFILE). */
int qbl32_rec_load(void);
/* Forgets the loaded definitions and a load failure (tools and tests). */
void qbl32_rec_reload(void);
/* The index of a record (names compared without regard to case), or -1
 * (QBL_ENOVIEW). */
int qbl32_rec_find(const char *name);
/* The size of a record, or -1. */
int32_t qbl32_rec_size(const char *name);
/* The definition of record REC, or NULL. */
const qbl_rec_def *qbl32_rec_def(int rec);
/* The name and the alias ("" when none) of a member, or NULL. */
const char *qbl32_rec_member_name(int rec, int member);
const char *qbl32_rec_member_alias(int rec, int member);
/* The index of the child of GROUP whose name (or, with ALIAS set, alias)
 * equals NAME ignoring case, or -1 (QBL_EMEMBER). */
int qbl32_rec_member_find(int rec, int group, const char *name, int alias);

/* Initialises a record buffer: blanks in text, zeros in numbers (packed and
 * zoned zeros in decimal members), REDEFINES bases only; with
 * QBL_REC_DEFAULTS the members' default values too.  0 or -1. */
enum { QBL_REC_DEFAULTS = 1 };
int qbl32_rec_init(void *buffer, int rec, int flags);

/* Reads the occurrence of MEMBER that starts at byte OFFSET of BUFFER into
 * AREA (AREA_SIZE bytes) as conversion type CTYPE.  The length written, or
 * -1: QBL_ERANGE when the occurrence lies outside the record, QBL_ENOSPACE
 * when AREA is too small, QBL_EVALUE when the bytes do not convert,
 * QBL_ETYPE for an unsupported conversion. */
int32_t qbl32_rec_get(int rec, int member, uint32_t offset, const void *buffer, void *area,
                      int ctype, uint32_t area_size);
/* Writes VALUE (LENGTH bytes; for FLD_STRING the text up to its NUL within
 * LENGTH, 0 = up to its NUL) of conversion type CTYPE into the occurrence of
 * MEMBER at OFFSET.  0, or -1: QBL_EVALUE when it does not fit (texts are
 * never cut), others as for qbl32_rec_get.  The record is unchanged on
 * failure. */
int qbl32_rec_set(int rec, int member, uint32_t offset, void *buffer, const void *value,
                  int ctype, uint32_t length);

/* REDEFINES conditions: NAME = VALUE or NAME != VALUE, joined by "and" and
 * "or" ("and" binds tighter).  VALUE is a number, a quoted text ('x' or "x")
 * or a bare word.  Names are members of the group that holds MEMBER (read at
 * the group occurrence given to eval) or, failing that, members anywhere in
 * the record (read at occurrence 0).  Numbers compare as numbers, texts
 * without their trailing blanks.  Compile: a handle, or NULL (QBL_ECOND,
 * QBL_EMEMBER).  Eval: 1 true, 0 false, -1 error.  BASE is the offset of the
 * current occurrence of MEMBER's group. */
typedef struct qbl_rec_cond qbl_rec_cond;
qbl_rec_cond *qbl32_rec_cond_compile(int rec, int member, const char *text);
int qbl32_rec_cond_eval(const qbl_rec_cond *cond, const void *buffer, uint32_t base);
void qbl32_rec_cond_free(qbl_rec_cond *cond);

/* The default conversion type of a storage type (what a configuration maps a
 * member type to), or -1; the field type the gateway codes a member type with
 * (24 for a group), or -1; the definition-file name of a storage type. */
enum { QBL_REC_GROUP_FIELD_TYPE = 24 };
int qbl32_rec_ctype(int type);
int qbl32_rec_field_type(int type);
const char *qbl32_rec_type_name(int type);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_RECORD_H */
