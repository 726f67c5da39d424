/*
 * wsrm.h - WS-ReliableMessaging: start-up and shut-down of the module (its
 * sequence table and clean-up thread), and its steps in the request
 * pipeline: after the body of a request is read, after its platform call
 * answered or failed, and while the reply header is packed.
 *
 * Callers: server start-up (WSRM_init) and teardown (WSRM_cleanup), on the
 * platform thread; the WSRMHandle states of the chart (the steps), on the
 * worker that holds the SCO.  Each step sets the SCO's event.
 */
#ifndef DROSK_WSRM_H
#define DROSK_WSRM_H

#include <stddef.h>

#include <string>

struct SCO_Holder;

/* 0, or < 0 on failure (start-up then ends with catalog 39). */
int WSRM_init(void);
void WSRM_cleanup(void);

/* After the body of an inbound request: event OK (on to the service
 * look-up), Sink (nothing to call or answer), InfraMsg (a protocol
 * message answered by the SCO's body document) or Fail. */
void WSRM_afterparsebody(struct SCO_Holder *holder);
/* After the platform reply: keeps the OneWay or ReqRep its caller set, or
 * sets Fail. */
void WSRM_replygot(struct SCO_Holder *holder);
/* After a failed platform call: the message's delivery failed. */
void WSRM_vnxfailure(struct SCO_Holder *holder);
/* While the reply header is packed: the reply's WS-Addressing and
 * wsrm:Sequence headers (an error recorded when they cannot be). */
void WSRM_packheader(struct SCO_Holder *holder);

/* Steps shared by the module's files. */
struct wsrm_sequence;
/* Fault codes of the module (results of the steps, inputs of
 * _wsrm_setfault). */
enum {
    WSRM_SEQUENCE_TERMINATED = -1,
    WSRM_UNKNOWN_SEQUENCE = -2,
    WSRM_INVALID_ACK = -3,
    WSRM_ROLLOVER = -4,
    WSRM_LAST_EXCEEDED = -5,
    WSRM_CS_REFUSED = -6,
    WSRM_FAULT_RAISED = -100 /* a step's fault is already on the context */
};
/* Raises the fault of CODE on the SCO's engine context, the identifier ID
 * escaped into its detail.  0, or -1 when memory runs out. */
int _wsrm_setfault(struct SCO_Holder *holder, int code, const char *id);
/* The request's body child NAME in the reliable-messaging namespace. */
struct soap_dom_element *_wsrm_chkbody(struct SCO_Holder *holder, const char *name);
/* Sends 202 and closes the request's connection when both its ReplyTo and
 * FaultTo name real addresses (the answer travels elsewhere). */
void _wsrm_early_accept(struct SCO_Holder *holder);
/* Answers 202 on the request's connection and closes it. */
void _wsrm_accept_and_close(struct SCO_Holder *holder);
/* CreateSequence: 0 (event InfraMsg), a fault code, or WSRM_FAULT_RAISED;
 * *SEQ the sequence. */
int _wsrm_newsequence(struct SCO_Holder *holder, struct wsrm_sequence **seq);
/* The text of CreateSequence/AcksTo/Address, or none. */
const char *_wsrm_acksto_address(struct SCO_Holder *holder);
/* ADDRESS with its port replaced by EXTERNALPORT (1..65534, digits only),
 * or "" when there is nothing to replace. */
std::string _wsrm_external_address(const char *address);
/* TEXT (at most MOST characters of it) XML-escaped. */
std::string _wsrm_xml_escaped(const char *text, size_t most);
/* XML-escapes TEXT (cut to 127 characters) into OUT of SIZE bytes. */
void _wsrm_escape(char *out, size_t size, const char *text);

#endif /* DROSK_WSRM_H */
