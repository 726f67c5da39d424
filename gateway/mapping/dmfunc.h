/*
 * dmfunc.h - the scalar converters of the message mapping: for each value
 * kind of a typed-buffer field, a parse converter (text to value) and a
 * print converter (value to text), chosen by the field's value kind and
 * the schema type of its element; and the base64 and hexadecimal decoders
 * of the binary types.
 *
 * Callers: the nested mappings of structured buffers and the REST mapping
 * (through the two tables), the conversion driver (the decoders).
 * The tables are filled once by converter_tables_init at start-up, before
 * any worker runs, and only read afterwards: no locks.  Converted texts
 * and decoded bytes live in the SCO's engine memory.
 */
#ifndef DROSK_DMFUNC_H
#define DROSK_DMFUNC_H

#include <stddef.h>
#include <stdint.h>

struct SCO;

/* Value kinds: the configuration's type code of a field or member. */
enum {
    DM_KIND_BYTE = 0,       /* int8_t */
    DM_KIND_SHORT = 1,      /* int16_t */
    DM_KIND_INT = 2,        /* int32_t */
    DM_KIND_LONG = 3,       /* int32_t: the platform's long is 32 bits */
    DM_KIND_FLOAT = 4,      /* float */
    DM_KIND_DOUBLE = 5,     /* double */
    DM_KIND_STRING = 6,     /* char *, the text itself */
    DM_KIND_CARRAY = 7,     /* dm_binary */
    DM_KIND_DECIMAL = 8,    /* char * */
    DM_KIND_XMLTEXT = 9,    /* char * */
    DM_KIND_MBSTRING = 13,  /* char * */
    DM_KIND_CHAR = 14,      /* char */
    DM_KIND_BOOL = 15,      /* char 'T' or 'F' */
    DM_KIND_UBYTE = 16,     /* uint8_t */
    DM_KIND_SBYTE = 17,     /* int8_t */
    DM_KIND_WCHAR = 18,     /* uint16_t, one UTF-16 unit */
    DM_KIND_UINT = 19,      /* uint32_t */
    DM_KIND_ULONG = 20,     /* uint32_t */
    DM_KIND_LLONG = 21,     /* int64_t */
    DM_KIND_ULLONG = 22,    /* uint64_t */
    DM_KIND_DOUBLE2 = 23,   /* double */
    DM_KINDS = 25
};
enum { DM_SCHEMA_ROWS = 45 };

/* A binary value: its length and bytes. */
typedef struct dm_binary {
    int32_t length;
    unsigned char *bytes;
} dm_binary;

/* NULL on success, else a fixed English text. */
typedef const char *(*dm_parse_fn)(const char *text, void *value, struct SCO *sco);
typedef const char *(*dm_print_fn)(const void *value, char **text, struct SCO *sco);

typedef struct ConverterPair {
    dm_parse_fn parse;
    dm_print_fn print;
} ConverterPair;

extern ConverterPair DefaultConverterTable[DM_KINDS];
extern ConverterPair SchemaConverterTable[DM_SCHEMA_ROWS][DM_KINDS];

/* Clears both tables and fills their cells; 0. */
int converter_tables_init(void);
/* The pair for KIND under SCHEMA_TYPE (rows 1..44 of the schema table,
 * the default row otherwise); NULL for a kind out of range.  An empty
 * cell has no parse and no print converter. */
const ConverterPair *dm_converter(int schema_type, int kind);

/* Bytes in engine memory and their count, or NULL (bad input; the engine
 * error word is SOAP_EOM when memory ran out).  The hexadecimal decoder
 * gives a zero-length result for an empty text and refuses any character
 * that is not a hexadecimal digit or a blank. */
unsigned char *dm_base64_decode(const char *text, int32_t *length, struct SCO *sco);
unsigned char *dm_hex_decode(const char *text, int32_t *length, struct SCO *sco);

#endif /* DROSK_DMFUNC_H */
