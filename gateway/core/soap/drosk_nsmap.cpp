/*
 * drosk_nsmap.cpp - the gateway's namespace table: the engine's default
 * table `namespaces`, which every engine context copies into a table of its
 * own and adjusts per request (sco.cpp).  It is never written after start-up.
 *
 * Built with the generated serializers, so that every program linking the
 * gateway core gets it, as the gSOAP library requires one such table.
 */
#include "stdsoap2.h"

#include "sco.h"

/* The engine's default namespace table, copied into every SCO. */
SOAP_NMAC struct Namespace namespaces[DROSK_NAMESPACE_ROWS] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"wsrm", "http://schemas.xmlsoap.org/ws/2005/02/rm", nullptr, nullptr},
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", "http://www.w3.org/2005/08/addressing", nullptr},
    {DROSK_TYPEDEF_PREFIX, "urn:pack.default_typedef.vesk11", "urn:*.*_typedef.vesk11", nullptr},
    {"wscoor", "http://schemas.xmlsoap.org/ws/2004/10/wscoor", nullptr, nullptr},
    {"wsat", "http://docs.oasis-open.org/ws-tx/wsat/2006/06", nullptr, nullptr},
    {"saml11", "urn:oasis:names:tc:SAML:1.0:assertion", nullptr, nullptr},
    {"saml", "urn:oasis:names:tc:SAML:2.0:assertion", nullptr, nullptr},
    {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", nullptr, nullptr},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr, nullptr},
    {"ds", "http://www.w3.org/2000/09/xmldsig#", nullptr, nullptr},
    {"xenc", "http://www.w3.org/2001/04/xmlenc#", nullptr, nullptr},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd", nullptr, nullptr},
    // WS-Security 1.1 as peers write it, and the draft name some still send.
    {"wsse11", "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd",
     "http://docs.oasis-open.org/wss/2005/xx/oasis-2005xx-wss-wssecurity-secext-1.1.xsd", nullptr},
    {"xml", "http://www.w3.org/XML/1998/namespace", nullptr, nullptr},
    {"tx", "urn:vesk:tx", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
