/*
 * pipeline.h - the static state actions of the Main State Chart: the
 * request pipeline from reception to reply, and the outbound road.
 *
 * Every action takes the SCO Holder of the SCO it works on and reports only
 * through the SCO's event word and error record; the engine ignores the
 * result.  Actions run on the worker that holds the holder's lock.  Modules
 * may replace an action by registering a do handler on its state.
 *
 * The actions whose work belongs to the HTTP, SOAP, mapping, security,
 * reliable-messaging and outbound layers are placeholders until those layers
 * exist: they record InnerError 1000 naming themselves and end the step with
 * Fail, so a request that reaches one fails visibly instead of passing.
 */
#ifndef DROSK_PIPELINE_H
#define DROSK_PIPELINE_H

#include "scostore.h"

/* The action of a state whose work is refused: records InnerError 1000
 * naming NAME and sets Fail.  -1. */
int pipeline_not_available(SCO_Holder *holder, const char *name);

/* The destination of an outbound call made of URL: its scheme and host
 * part, and for https the suffix of transport-security setting SECURITY
 * (9 ";TLSv1.1", 10 ";TLSv1.2", 769 ";TLSv1.0").  0, or -1 after logging
 * (an unknown scheme, a result longer than SIZE); OUT is written only on
 * success. */
int outbound_url_scheme(const char *url, int security, char *out, size_t size);
/* 1 when URL has the scheme and host part (port included) of CONFIGURED,
 * compared without case; else 0.  Mapped credentials go only there. */
int outbound_same_origin(const char *configured, const char *url);
/* The endpoint URL of an outbound call (a session copy): the one the
 * client's call information names, else the configured one. */
char *outbound_endpoint(struct SCO *sco);
/* The signing step PackSOAPBody calls for every outbound SOAP request: 0
 * when the request may go out (unsigned, or signed by the step once its
 * envelope is written), -1 when it is refused (SOAPError 140 with 1652).
 * Installed by the module that signs; while it is NULL a request whose
 * security policy asks for tokens or a signature is refused. */
typedef int (*outbound_sign_fn)(SCO_Holder *holder);
extern outbound_sign_fn drosk_outbound_sign;

/* Refuses SCO's request as unauthorised: InnerError 1004 with the text of
 * CATALOG, HTTP status 401 with the Basic challenge, no body. */
void SCO_set_unauthorized(struct SCO *sco, int catalog);

/* Reception and dispatch. */
int Created_do(SCO_Holder *holder);
int Receive_do(SCO_Holder *holder);
int ParseHTTP_do(SCO_Holder *holder);
int in_doGet(SCO_Holder *holder);
int CheckURL_do(SCO_Holder *holder);
int GetWSDL_do(SCO_Holder *holder);
int PackWSDL_do(SCO_Holder *holder);
int ReloadConf_do(SCO_Holder *holder);
int ParseRest_do(SCO_Holder *holder);
int Rest2Vnx_do(SCO_Holder *holder);
int Vnx2Rest_do(SCO_Holder *holder);

/* SOAP parsing, security policy, service lookup and the platform call. */
int in_ParseSOAPHeader(SCO_Holder *holder);
int ParseHeaderRoot_do(SCO_Holder *holder);
int ParseHeaderElement_do(SCO_Holder *holder);
/* The coordination check belongs to the transactions layer, whose do
 * handler replaces this: without it every message is refused here. */
int WSCOORCheck_refused(SCO_Holder *holder);
int WSSEElementCheck_do(SCO_Holder *holder);
int CheckHeaderSign_do(SCO_Holder *holder);
int DecryptHeader_do(SCO_Holder *holder);
int CheckTimeStamp_do(SCO_Holder *holder);
int Auth_do(SCO_Holder *holder);
int in_ParseSOAPBody(SCO_Holder *holder);
int ParseBodyRoot_do(SCO_Holder *holder);
int WSRMHandle_do(SCO_Holder *holder);
int CreateAck_do(SCO_Holder *holder);
int CheckBodySign_do(SCO_Holder *holder);
int DecryptBody_do(SCO_Holder *holder);
int ParseBodyElement_do(SCO_Holder *holder);
int FindService_do(SCO_Holder *holder);
int WSSEPolicyCheck_do(SCO_Holder *holder);
int XML2Vnx_do(SCO_Holder *holder);
int XML2Vnx_exit(SCO_Holder *holder);
int in_CallVnxSvc(SCO_Holder *holder);
int SendInput_do(SCO_Holder *holder);
int WaitReply_do(SCO_Holder *holder);
int GotReply_do(SCO_Holder *holder);
int VnxFailure_do(SCO_Holder *holder);

/* Replies, sending and the end of a request. */
int Vnx2XML_do(SCO_Holder *holder);
int Vnx2XML_exit(SCO_Holder *holder);
int in_PackSOAPBody(SCO_Holder *holder);
int BuildBodyRoot_do(SCO_Holder *holder);
int BuildBodyElement_do(SCO_Holder *holder);
int ComposeBodySignature_do(SCO_Holder *holder);
int EncryptBody_do(SCO_Holder *holder);
int in_PackSOAPHeader(SCO_Holder *holder);
int BuildHeaderRoot_do(SCO_Holder *holder);
int AddTimeStamp_do(SCO_Holder *holder);
int BldHdrElmnt_do(SCO_Holder *holder);
int ComposeHeaderSignature_do(SCO_Holder *holder);
int EncryptHeader_do(SCO_Holder *holder);
int PackHTTP_do(SCO_Holder *holder);
int in_Send(SCO_Holder *holder);
int Connecting_do(SCO_Holder *holder);
int SendOver_do(SCO_Holder *holder);
int SendToNet_do(SCO_Holder *holder);
int Delete_do(SCO_Holder *holder);
int Error_do(SCO_Holder *holder);
int HTTPFault_do(SCO_Holder *holder);
int SOAPFault_do(SCO_Holder *holder);

/* The outbound road. */
int in_EnVarnexQ(SCO_Holder *holder);
int PutToCallingQ_do(SCO_Holder *holder);
int WaitDeletion_do(SCO_Holder *holder);
int ReadyDeletion_do(SCO_Holder *holder);
int DeVarnexQ_do(SCO_Holder *holder);

#endif /* DROSK_PIPELINE_H */
