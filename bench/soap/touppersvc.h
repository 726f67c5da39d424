// The reference server's interface for the gSOAP code generator: the
// demo's document/literal TOUPPER with the elements and namespace of the
// gateway's WSDL (urn:vesk:demo, elements qualified), so that one request
// body works against both servers.

//gsoap m service name: Ref
//gsoap m service namespace: urn:vesk:demo
//gsoap m service style: document
//gsoap m service encoding: literal
//gsoap m schema namespace: urn:vesk:demo
//gsoap m schema form: qualified

#import "stl.h"

struct m__TOUPPERResponse {
    std::string outbuf;
};

int m__TOUPPER(std::string inbuf, struct m__TOUPPERResponse &result);
