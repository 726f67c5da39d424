/*
 * drosk_hdrdecl.h - declarations the generated serializers need before any
 * generated type: the hand-written serializers of the header record and of
 * a wsse:Security block, and the reference-parameters record of
 * WS-Addressing with its own serializers.  soapcpp2 copies the include of
 * this file to the top of the generated stub.
 *
 * Also here: what the request pipeline uses of the header model beside the
 * generated types (the record of an unrecognised block, the header record
 * made on demand, appending to the header's lists).  The functions are
 * defined in gateway/core/soapheader.cpp, which is built with the
 * generated serializers so that every program that has those has these.
 */
#ifndef DROSK_HDRDECL_H
#define DROSK_HDRDECL_H

#include "stdsoap2.h"

struct SOAP_ENV__Header;
struct _wsse__Security;
struct soap_dom_element;

/* The reference parameters of an endpoint reference.  The gateway writes
 * at most one: the transaction reference (a wsat:txid element); a received
 * one is read and dropped, so this stays empty on input. */
struct wsa_reference_parameters {
    char *wsat__txid;
};

SOAP_FMAC3 void SOAP_FMAC4 soap_default_SOAP_ENV__Header(struct soap *, struct SOAP_ENV__Header *);
SOAP_FMAC3 void SOAP_FMAC4 soap_serialize_SOAP_ENV__Header(struct soap *, const struct SOAP_ENV__Header *);
SOAP_FMAC3 int SOAP_FMAC4 soap_out_SOAP_ENV__Header(struct soap *, const char *, int,
                                                    const struct SOAP_ENV__Header *, const char *);
SOAP_FMAC3 struct SOAP_ENV__Header *SOAP_FMAC4 soap_in_SOAP_ENV__Header(struct soap *, const char *,
                                                                        struct SOAP_ENV__Header *, const char *);
SOAP_FMAC3 int SOAP_FMAC4 soap_put_SOAP_ENV__Header(struct soap *, const struct SOAP_ENV__Header *,
                                                    const char *, const char *);
SOAP_FMAC3 struct SOAP_ENV__Header *SOAP_FMAC4 soap_get_SOAP_ENV__Header(struct soap *, struct SOAP_ENV__Header *,
                                                                         const char *, const char *);
/* A cleared header record in the context's memory (the engine's own header
 * hook creates one with it). */
struct SOAP_ENV__Header *soap_new_SOAP_ENV__Header(struct soap *soap, int n = -1);

SOAP_FMAC3 void SOAP_FMAC4 soap_default__wsse__Security(struct soap *, struct _wsse__Security *);
SOAP_FMAC3 void SOAP_FMAC4 soap_serialize__wsse__Security(struct soap *, const struct _wsse__Security *);
SOAP_FMAC3 int SOAP_FMAC4 soap_out__wsse__Security(struct soap *, const char *, int,
                                                   const struct _wsse__Security *, const char *);
SOAP_FMAC3 struct _wsse__Security *SOAP_FMAC4 soap_in__wsse__Security(struct soap *, const char *,
                                                                      struct _wsse__Security *, const char *);
SOAP_FMAC3 int SOAP_FMAC4 soap_put__wsse__Security(struct soap *, const struct _wsse__Security *,
                                                   const char *, const char *);
SOAP_FMAC3 struct _wsse__Security *SOAP_FMAC4 soap_get__wsse__Security(struct soap *, struct _wsse__Security *,
                                                                       const char *, const char *);
/* A cleared Security block in the context's memory. */
struct _wsse__Security *soap_new__wsse__Security(struct soap *soap, int n = -1);

/* A received header block that no module recognised, kept whole as DOM
 * for the message mapping.  The inbound pipeline allocates these from the
 * request's session; the whole-header reader from the engine context. */
struct header_unknown_element {
    header_unknown_element *prev;
    header_unknown_element *next;
    struct soap_dom_element *element;
};

/* The context's header record, made (in the context's memory, cleared) and
 * attached when it has none; NULL when there is no memory. */
struct SOAP_ENV__Header *drosk_soap_header(struct soap *soap);
/* Appends BLOCK to HEADER's Security list. */
void drosk_wsse_append_security(struct SOAP_ENV__Header *header, struct _wsse__Security *block);
/* Appends an unrecognised block to HEADER's list. */
void drosk_header_append_unknown(struct SOAP_ENV__Header *header, struct header_unknown_element *record);

#endif /* DROSK_HDRDECL_H */
