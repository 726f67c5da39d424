/*
 * namespaces.cpp - the namespace constants of the SOAP and WS-* standards,
 * exported as data so that every deliverable writes the same prefixes and
 * URIs (the gateway reads ns_soapenv11, ns_soapenv12, ns_wsa, ns_wsrm and
 * ns_xsd).  Constant data, no lock.
 */
#include "namespaces.h"

extern "C" {

// The host macro is a string literal, so the compiler joins it to the path that follows; it has no
// trailing slash, so each path must begin with one. In C++ a const object has internal linkage
// unless it was declared extern earlier, so the declarations from the header must stay visible
// here.
const ws_ns_pair ns_dravopolicy = {"dravopolicy", WS_NS_HOST "/wsrm/policy"};
// The closing '#' is part of the name: namespace names are compared character by character, so
// adding or dropping one makes a different namespace.
const ws_ns_pair ns_ds = {"ds", "http://www.w3.org/2000/09/xmldsig#"};
const ws_ns_pair ns_exc_c14n = {"exc-c14n", "http://www.w3.org/2001/10/xml-exc-c14n#"};
const ws_ns_pair ns_mime = {"mime", "http://schemas.xmlsoap.org/wsdl/mime/"};
const ws_ns_pair ns_veskdep = {"veskdep", WS_NS_HOST "/Varnex/VESKDEPLOY/2007"};
const ws_ns_pair ns_vesksaml = {"vesksaml", WS_NS_HOST "/Varnex/VESKSAML/2012"};
// This and the next pair name the SOAP bindings inside a WSDL document; the message envelopes have
// their own pairs below.
const ws_ns_pair ns_soap11 = {"soap11", "http://schemas.xmlsoap.org/wsdl/soap/"};
const ws_ns_pair ns_soap12 = {"soap12", "http://schemas.xmlsoap.org/wsdl/soap12/"};
const ws_ns_pair ns_soapenc = {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/"};
// Both envelope versions share one prefix, so only the URI tells SOAP 1.1 from 1.2.
const ws_ns_pair ns_soapenv11 = {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/"};
const ws_ns_pair ns_soapenv12 = {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"};
const ws_ns_pair ns_vnxws = {"vesk", WS_NS_HOST "/Varnex/Vesk/200606"};
const ws_ns_pair ns_wsa = {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing"};
// One element cannot bind both wsat pairs, since that would repeat the same xmlns attribute; the
// two wsrm pairs below clash likewise.
const ws_ns_pair ns_wsat10 = {"wsat", "http://schemas.xmlsoap.org/ws/2004/10/wsat"};
const ws_ns_pair ns_wsat12 = {"wsat", "http://docs.oasis-open.org/ws-tx/wsat/2006/06"};
const ws_ns_pair ns_wsdf = {"wsdf", WS_NS_HOST "/Varnex/WSDF/2007"};
const ws_ns_pair ns_wsdl = {"wsdl", "http://schemas.xmlsoap.org/wsdl/"};
const ws_ns_pair ns_wsoma = {"wsoma", "http://schemas.xmlsoap.org/ws/2004/09/policy/optimizedmimeserialization"};
const ws_ns_pair ns_wsp = {"wsp", "http://schemas.xmlsoap.org/ws/2004/09/policy"};
const ws_ns_pair ns_wsrm = {"wsrm", "http://schemas.xmlsoap.org/ws/2005/02/rm"};
const ws_ns_pair ns_wsrmpol = {"wsrm", "http://schemas.xmlsoap.org/ws/2005/02/rm/policy"};
const ws_ns_pair ns_wsrp = {"wsrp", "http://schemas.xmlsoap.org/rp/"};
const ws_ns_pair ns_wsse = {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"};
const ws_ns_pair ns_wssp10 = {"sp10", WS_NS_HOST "/ws/2005/07/security/policy"};
const ws_ns_pair ns_wssp12 = {"sp12", "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512"};
// Differs from the pair above only in the URI's last part, 200702 against 200512, so the prefix
// does not identify the version.
const ws_ns_pair ns_wssp12_07 = {"sp12", "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200702"};
const ws_ns_pair ns_wst = {"wst", "http://docs.oasis-open.org/ws-sx/ws-trust/200802"};
const ws_ns_pair ns_wsu = {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"};
const ws_ns_pair ns_xsd = {"xsd", "http://www.w3.org/2001/XMLSchema"};

// The four token inclusion values extend the URI of ns_wssp12, not that of ns_wssp12_07.
const char *const URI_IncToken_Always_2005 =
    "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512/IncludeToken/Always";
const char *const URI_IncToken_Never_2005 =
    "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512/IncludeToken/Never";
const char *const URI_IncToken_Once_2005 =
    "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512/IncludeToken/Once";
// The URI ends in AlwaysToRecipient, so it cannot be derived from the constant's name.
const char *const URI_IncToken_ToRecipient_2005 =
    "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512/IncludeToken/AlwaysToRecipient";
// These five identifiers are the ns_ds URI plus a fragment, which needs no separator because that
// URI already ends in '#'.
const char *const URI_ds_base64 = "http://www.w3.org/2000/09/xmldsig#base64";
const char *const URI_ds_dsa_sha1 = "http://www.w3.org/2000/09/xmldsig#dsa-sha1";
const char *const URI_ds_hmac_sha1 = "http://www.w3.org/2000/09/xmldsig#hmac-sha1";
const char *const URI_ds_rsa_sha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
const char *const URI_ds_sha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
// Belongs to an earlier wsse namespace than ns_wsse, so it cannot be built from that pair.
const char *const URI_wseepart = "http://schemas.xmlsoap.org/2002/12/wsse#part";

} // extern "C"
