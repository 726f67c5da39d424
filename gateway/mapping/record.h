/*
 * record.h - the cursor over RECORD buffers (kind 7 of dmcontext.h) and
 * the operations the mappings call directly to move through groups.
 *
 * Values never travel by byte copy: every member value is converted by
 * the record calls of the 32-bit library between the member's storage
 * type and its conversion type (the field type Get delivers and Add
 * takes).  The cursor stands on one group occurrence at a time: Next and
 * FindMember visit the children of the current group, whose occurrence
 * starts at the base offset.  A walk into a group works on a copy of the
 * cursor: copy, recordContextEnter, walk, drop the copy.
 *
 * Members chosen by configured parameters (SOAP operations) are not
 * mapped yet: with a current parameter the operations fail with 1090.
 */
#ifndef DROSK_RECORD_H
#define DROSK_RECORD_H

#include <stddef.h>

#include "dmcontext.h"
#include "vnx_record.h"

/* Makes the current member, at the occurrence position, the current group
 * (its children are then walked from the first).  0, or -1 when the
 * position lies beyond the member's occurrences or the member is no group. */
int recordContextEnter(dmContext *c);
/* Makes the child NAME (ignoring case; not the alias) of the current group
 * the current member; 1047 when there is none. */
const char *recordContextFindMember(dmContext *c, const char *name, DataMappingContext *dm);
/* Copies the name of member INDEX into OUT (SIZE bytes). */
const char *recordContextMemberName(dmContext *c, int index, char *out, size_t size, DataMappingContext *dm);
/* The member's definition; NULL when INDEX is outside the record. */
const RecordMember *recordContextMember(const dmContext *c, int index);
/* The REDEFINES layout in use for MEMBER (a base, with its alternatives
 * following it), judged on the buffer at the cursor's base offset: the
 * member index, or -1 when MEMBER is no base.  Logs 1829 for a condition
 * that does not prepare and 1830 when none applies (the base is used). */
int recordContextChooseLayout(const dmContext *c, int member);

#endif /* DROSK_RECORD_H */
