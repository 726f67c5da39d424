/*
 * soapheader.h - the SOAP header model: the header record of a message
 * (SOAP_ENV__Header, attached to the engine context as its header), its
 * wsse:Security blocks with their repeatable children, and the records of
 * header blocks that no module recognised.
 *
 * The records themselves are declared to the code generator
 * (core/soap/drosk.h); this header adds the list cells that the generator
 * cannot express and the helpers that create records on demand.  The
 * hand-written serializers (soapheader.cpp) fix the order in which blocks
 * are written, where mustUnderstand is set, how many of each block a
 * reader accepts, and that repeated security children keep document order.
 *
 * Callers: the header-parsing and header-packing states, WS-Addressing,
 * reliable messaging, WS-Security, the transaction protocol and the
 * message mapping.  A header record belongs to one engine context, used by
 * the thread that holds the request's SCO: no locks.  Every record, cell
 * and text lives in the engine context's memory and goes with it.
 */
#ifndef DROSK_SOAPHEADER_H
#define DROSK_SOAPHEADER_H

#include <stdint.h>

#include "droskH.h"

/* The record of an unrecognised block, the header record made on demand
 * and the appending of Security blocks and unrecognised blocks are
 * declared with the generated types (soap/drosk_hdrdecl.h): the request
 * pipeline in the core reads and writes them. */

/* Cells of the four repeatable children of a Security block: the two list
 * links, then the record of the child's schema type. */
struct wsse_ds_Signature {
    wsse_ds_Signature *prev;
    wsse_ds_Signature *next;
    ds__SignatureType value;
};
struct wsse_xenc_EncryptedKey {
    wsse_xenc_EncryptedKey *prev;
    wsse_xenc_EncryptedKey *next;
    xenc__EncryptedKeyType value;
};
struct wsse_xenc_ReferenceList {
    wsse_xenc_ReferenceList *prev;
    wsse_xenc_ReferenceList *next;
    _xenc__ReferenceList value;
};
struct wsse_xenc_EncryptedData {
    wsse_xenc_EncryptedData *prev;
    wsse_xenc_EncryptedData *next;
    xenc__EncryptedDataType value;
};

/* Kinds of the ordered child list of a Security block. */
enum {
    WSSE_CHILD_ENCRYPTED_KEY = 1,
    WSSE_CHILD_REFERENCE_LIST = 2,
    WSSE_CHILD_SIGNATURE = 3,
    WSSE_CHILD_ENCRYPTED_DATA = 4
};

/* One repeatable child in document order; CELL is the cell of its kind
 * (wsse_ds_Signature and so on), also reachable through its per-kind list. */
struct wsse_security_child {
    wsse_security_child *prev;
    wsse_security_child *next;
    int32_t kind;
    void *cell;
};

/* How many of each block the readers accept. */
enum {
    WSSE_MAX_SECURITY_BLOCKS = 100,
    WSSE_MAX_REPEATED_CHILDREN = 100
};

/* The first Security block of the context's header; with CREATE an empty
 * block is made the list's only element when the header has none (and the
 * header is made when missing).  NULL when there is none or no memory. */
struct _wsse__Security *drosk_wsse_security(struct soap *soap, int create);
/* Appends a repeatable child to BLOCK: the cell goes to its per-kind list
 * and a child record of KIND to the ordered list.  0, or -1 when there is
 * no memory for the child record (the cell then stays out of both). */
int drosk_wsse_append_child(struct soap *soap, struct _wsse__Security *block, int kind, void *cell);

#endif /* DROSK_SOAPHEADER_H */
