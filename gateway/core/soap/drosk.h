/*
 * drosk.h - the gateway's SOAP header model, declared to the gSOAP code
 * generator (soapcpp2), which writes the serializers into the build tree.
 *
 * The namespace prefixes used here must have rows in the gateway's
 * namespace table (gateway/core/sco.cpp).  The header blocks of the WS-*
 * protocols join this file as their layers are built.
 */

#import "dom.h"

//gsoap tx schema namespace: urn:vesk:tx
//gsoap tx schema form: qualified

/* The SOAP header of every message the gateway reads or writes. */
struct SOAP_ENV__Header
{
    /* The platform service's user return code in replies (instance flag 4). */
    char *tx__tpurcode 0;
};
