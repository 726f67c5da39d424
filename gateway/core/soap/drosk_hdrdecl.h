/*
 * drosk_hdrdecl.h - declarations the generated serializers need before any
 * generated type: the hand-written serializers of the header record and of
 * a wsse:Security block, and the reference-parameters record of
 * WS-Addressing with its own serializers.  soapcpp2 copies the include of
 * this file to the top of the generated stub.
 *
 * The functions are defined in gateway/headers/soapheader.cpp, which is
 * built with the generated serializers so that every program that has
 * those has these.
 */
#ifndef DROSK_HDRDECL_H
#define DROSK_HDRDECL_H

#include "stdsoap2.h"

struct SOAP_ENV__Header;
struct _wsse__Security;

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

#endif /* DROSK_HDRDECL_H */
