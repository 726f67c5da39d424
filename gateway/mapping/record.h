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
 * A SOAP operation's mapping picks members by its configured parameters:
 * while the configuration's body parameter cursor has a current parameter,
 * Get, Occur, Add and the field type work on that parameter's member, and
 * the cursor moves into a group occurrence with recordContextDescend and
 * back out with recordContextAscend.
 *
 * Records of outbound web services are laid out from an outside schema
 * with companion members, named after their member M: "M-num" counts the
 * filled occurrences of "M-buffer", which holds them; "M-length" and
 * "M-data" hold a text and its length; "attr-nil-M-value" after M marks
 * it nil with "1"; "G-enum" says which layout of a REDEFINES set in group
 * G is filled (1 the base, 2 its first alternative, ...).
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
/* Move the base offset to, or back from, occurrence OCC of the configured
 * parameter's group (without one: of the current member).  0, or -1 with
 * the error text set: 1047 when that member is no group, 1055 when OCC
 * lies beyond its occurrences. */
int recordContextDescend(dmContext *c, DataMappingContext *dm, int32_t occ);
int recordContextAscend(dmContext *c, DataMappingContext *dm, int32_t occ);
/* 1 when the mapping works on a record of the outbound layout: an
 * operation of an outbound web service, mapped by its parameters. */
int recordOutboundLayout(const DataMappingContext *dm);
/* Brings the parameter cursor SELECTOR to the parameter of the layout the
 * buffer holds at the base offset: a REDEFINES base moves on to the
 * alternative in use, an alternative (whose set was mapped at its base) to
 * the first member after the set.  1: map the current parameter; -1: no
 * further parameter (1004 when the cursor lost its parameter). */
int recordContextResolveParam(dmContext *c, DataMappingContext *dm, int selector);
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
