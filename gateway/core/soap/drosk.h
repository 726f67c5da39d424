/*
 * drosk.h - the gateway's SOAP header model, declared to the gSOAP code
 * generator (soapcpp2), which writes the serializers into the build tree.
 *
 * Two records have hand-written serializers (gateway/core/soapheader.cpp)
 * because their wire form is ours to fix: the header record itself and one
 * wsse:Security block.  They are declared "extern" here, which makes the
 * generator emit the structs without serializers; the reference-parameters
 * type of WS-Addressing is a custom type (its reader drops the parameters).
 * Every other type is used as generated.  The member names the WS-Security
 * plug-in of gSOAP reads (wsse__Security, UsernameToken, ds__Signature, ...)
 * are kept, so that the plug-in can work on these records.
 *
 * The schema files of XML Signature 2000/09, XML Encryption 2001/04, exclusive
 * canonicalisation and the WS-Security 1.0 utility schema are imported as
 * gSOAP ships them; WS-Addressing 2004/08, WS-ReliableMessaging 2005/02,
 * WS-Coordination 2004/10 and the WS-Security 1.0 token types are declared
 * here, because gSOAP's own files for them add members to the header record
 * or bring other protocol versions along.
 *
 * Every prefix used here must have a row in the gateway's namespace table
 * (soap/drosk_nsmap.cpp).
 */

#include "soap/drosk_hdrdecl.h"

#import "dom.h"
#import "wsu.h"
#import "xenc.h"

//gsoap tx schema namespace: urn:vesk:tx
//gsoap tx schema form: qualified

//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
//gsoap wsse schema attributeForm: unqualified

//gsoap wsse11 schema namespace: http://docs.oasis-open.org/wss/2005/xx/oasis-2005xx-wss-wssecurity-secext-1.1.xsd
//gsoap wsse11 schema elementForm: qualified
//gsoap wsse11 schema attributeForm: unqualified

//gsoap wsa schema namespace: http://schemas.xmlsoap.org/ws/2004/08/addressing
//gsoap wsa schema elementForm: qualified
//gsoap wsa schema attributeForm: unqualified

//gsoap wsrm schema namespace: http://schemas.xmlsoap.org/ws/2005/02/rm
//gsoap wsrm schema elementForm: qualified
//gsoap wsrm schema attributeForm: unqualified

//gsoap wscoor schema namespace: http://schemas.xmlsoap.org/ws/2004/10/wscoor
//gsoap wscoor schema elementForm: qualified
//gsoap wscoor schema attributeForm: unqualified

/* ---------------------------------------------------------------------
 * WS-Security 1.0 tokens (secext 2004/01)
 * ------------------------------------------------------------------- */

struct wsse__EncodedString
{   char *__item;
   @char *EncodingType 0;
   @char *wsu__Id 0;
};

typedef struct _wsse__Password
{   char *__item;
   @char *Type 0;
} _wsse__Password;

typedef struct _wsse__UsernameToken
{   char *Username;
    struct _wsse__Password *Password 0;
    struct wsse__EncodedString *Nonce 0;
    char *wsu__Created 0;
   @char *wsu__Id 0;
} _wsse__UsernameToken;

typedef struct _wsse__BinarySecurityToken
{   char *__item;
   @char *wsu__Id 0;
   @char *ValueType 0;
   @char *EncodingType 0;
} _wsse__BinarySecurityToken;

typedef struct _wsse__Reference
{  @char *URI 0;
   @char *ValueType 0;
} _wsse__Reference;

typedef struct _wsse__KeyIdentifier
{   char *__item;
   @char *wsu__Id 0;
   @char *ValueType 0;
   @char *EncodingType 0;
} _wsse__KeyIdentifier;

typedef struct _wsse__Embedded
{  @char *wsu__Id 0;
   @char *ValueType 0;
} _wsse__Embedded;

typedef struct _wsse__SecurityTokenReference
{   struct _wsse__Reference *Reference 0;
    struct _wsse__KeyIdentifier *KeyIdentifier 0;
    struct _wsse__Embedded *Embedded 0;
    struct ds__X509DataType *ds__X509Data 0;
   @char *wsu__Id 0;
   @char *Usage 0;
} _wsse__SecurityTokenReference;

/* The signature confirmation of the pre-release 1.1 namespace, recognised
 * under the element name "SignatureConfirmationType" only. */
struct wsse11__SignatureConfirmationType
{  @char *wsu__Id 0;
   @char *Value 0;
};

/* ---------------------------------------------------------------------
 * WS-Addressing 2004/08
 * ------------------------------------------------------------------- */

/* Reference parameters are never kept from a received endpoint reference;
 * when the gateway writes one it carries the transaction reference only. */
extern typedef struct wsa_reference_parameters wsa__ReferenceParametersType;

struct wsa__ReferencePropertiesType
{   int __size;
    _XML *__any;
};

struct wsa__ServiceNameType
{   _QName __item;
   @char *PortName 0;
};

struct wsa__EndpointReferenceType
{   char *Address 1;
    struct wsa__ReferencePropertiesType *ReferenceProperties 0;
    wsa__ReferenceParametersType *ReferenceParameters 0;
    _QName *PortType 0;
    struct wsa__ServiceNameType *ServiceName 0;
    int __size;
    _XML *__any;
   @_XML __anyAttribute;
};

struct wsa__Relationship
{   char *__item;
   @_QName RelationshipType 0;
};

/* ---------------------------------------------------------------------
 * WS-ReliableMessaging 2005/02
 * ------------------------------------------------------------------- */

struct wsrm__IdentifierType
{   char *__item;
   @_XML __anyAttribute;
};

struct wsrm__LastMessageType
{
};

struct wsrm__SequenceType
{   struct wsrm__IdentifierType Identifier 1;
    ULONG64 MessageNumber 1;
    struct wsrm__LastMessageType *LastMessage 0;
};

struct wsrm__AcknowledgementRangeType
{  @ULONG64 Upper 1;
   @ULONG64 Lower 1;
};

struct _wsrm__SequenceAcknowledgement
{   struct wsrm__IdentifierType Identifier 1;
   $int __sizeAcknowledgementRange 0;
    struct wsrm__AcknowledgementRangeType *AcknowledgementRange;
   $int __sizeNack 0;
    ULONG64 *Nack;
};

struct wsrm__AckRequestedType
{   struct wsrm__IdentifierType Identifier 1;
};

struct wsrm__SequenceFaultType
{   char *FaultCode 1;
};

/* ---------------------------------------------------------------------
 * WS-Coordination 2004/10
 * ------------------------------------------------------------------- */

struct wscoor__IdentifierType
{   char *__item;
   @_XML __anyAttribute;
};

struct wscoor__ExpiresType
{   unsigned int __item;
   @_XML __anyAttribute;
};

struct wscoor__CoordinationContextType
{   struct wscoor__IdentifierType Identifier 1;
    struct wscoor__ExpiresType *Expires 0;
    char *CoordinationType 1;
    struct wsa__EndpointReferenceType RegistrationService 1;
   @_XML __anyAttribute;
    int __size;
    _XML *__any;
};

/* ---------------------------------------------------------------------
 * The records with hand-written serializers
 * ------------------------------------------------------------------- */

/* One wsse:Security block; the blocks of a header form a list in document
 * order.  The four repeatable kinds sit in per-kind lists of cells
 * (soapheader.h) and in the ordered child list, so that they are written
 * back in the order they were read. */
extern struct _wsse__Security
{   struct _wsse__Security *prev;
    struct _wsse__Security *next;
    struct _wsu__Timestamp *wsu__Timestamp;
    struct _wsse__UsernameToken *UsernameToken;
    struct _wsse__UsernameToken *UsernameToken2;
    struct _wsse__BinarySecurityToken *BinarySecurityToken;
    struct wsse_ds_Signature *ds__Signature;
    struct wsse_ds_Signature *ds__Signature_tail;
    struct wsse_xenc_EncryptedKey *xenc__EncryptedKey;
    struct wsse_xenc_EncryptedKey *xenc__EncryptedKey_tail;
    struct wsse_xenc_ReferenceList *xenc__ReferenceList;
    struct wsse_xenc_ReferenceList *xenc__ReferenceList_tail;
    struct wsse_xenc_EncryptedData *xenc__EncryptedData;
    struct wsse_xenc_EncryptedData *xenc__EncryptedData_tail;
    struct soap_dom_element *saml2__Assertion;
    struct soap_dom_element *saml1__Assertion;
    struct _wsse__SecurityTokenReference *SecurityTokenReference;
    struct wsse_security_child *children;
    struct wsse_security_child *children_tail;
    char *SOAP_ENV__actor;
    char *SOAP_ENV__role;
    struct wsse11__SignatureConfirmationType *wsse11__SignatureConfirmationType;
};

/* The SOAP header of every message the gateway reads or writes. */
extern struct SOAP_ENV__Header
{   struct wsrm__SequenceType *wsrm__Sequence;
    struct _wsrm__SequenceAcknowledgement *wsrm__SequenceAcknowledgement;
    struct wsrm__AckRequestedType *wsrm__AckRequested;
    struct wsrm__SequenceFaultType *wsrm__SequenceFault;
    struct _wsse__Security *wsse__Security;
    struct _wsse__Security *wsse__Security_tail;
    char *wsa__MessageID;
    struct wsa__Relationship *wsa__RelatesTo;
    struct wsa__EndpointReferenceType *wsa__From;
    struct wsa__EndpointReferenceType *wsa__ReplyTo;
    struct wsa__EndpointReferenceType *wsa__FaultTo;
    char *wsa__To;
    char *wsa__Action;
    struct wscoor__CoordinationContextType *wscoor__CoordinationContext;
    /* Raw XML written after wsa:Action (the transaction protocol's). */
    char *literal_xml;
    /* A DOM root whose children are further header blocks to write. */
    struct soap_dom_element *extra_elements;
    /* The platform service's user return code in replies (instance flag 4). */
    char *tx__tpurcode;
    /* Received header blocks that no module recognised. */
    struct header_unknown_element *unknown_head;
    struct header_unknown_element *unknown_tail;
};
