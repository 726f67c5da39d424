/*
 * wsaddress.cpp - WS-Addressing for inbound requests (see wsaddress.h).
 *
 * Only what a request that is answered on its own connection needs: the
 * outbound headers and asynchronous answers come with the outbound road.
 */
#include "wsaddress.h"

#include <cstdio>
#include <cstring>

#include "droskH.h"

#include "wsuuid.h"
#include "scostore.h"
#include "tembra.h"
#include "wsrm_table.h"

namespace {

const char ANONYMOUS[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";

const char NONE_ADDRESS[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/none";
const char WSA_FAULT_ACTION[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/fault";
const char RELIABLE_REPLY_NS[] = "http://www.vesk.varnex.example/webservices/reliable";

bool plain_address(const wsa__EndpointReferenceType *e)
{
    return e && e->Address && strcmp(e->Address, ANONYMOUS) != 0 && strcmp(e->Address, NONE_ADDRESS) != 0;
}

char *text(struct soap *soap, size_t size, const char *value)
{
    auto *t = static_cast<char *>(soap_malloc(soap, size));
    if (t) {
        const char *v = value ? value : "";
        size_t n = strnlen(v, size - 1);
        memcpy(t, v, n);
        t[n] = '\0';
    }
    return t;
}

} // namespace

int wsa_check_replyto(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    SOAP_ENV__Header *h = sco && sco->soap ? sco->soap->header : nullptr;
    if (!h)
        return WSA_NONE;
    if (!h->wsa__To || !h->wsa__Action)
        return WSA_NONE;
    if (plain_address(h->wsa__ReplyTo))
        return h->wsa__MessageID ? 0 : -2;
    if (plain_address(h->wsa__FaultTo))
        return h->wsa__MessageID ? 0 : -2;
    return 0;
}

void wsa_set_fault(SCO_Holder *holder, int code)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->soap)
        return;
    struct Row {
        int code;
        const char *subcode, *reason, *detail;
        bool sender;
    };
    static const Row rows[] = {
        {-1, "wsa:InvalidMessageInformationHeader",
         "A message information header is not valid and the message cannot be processed", "invalid header", true},
        {-2, "wsa:MessageInformationHeaderRequired",
         "A required message information header, To, MessageID, or Action, is not present", "Missing Header QName",
         true},
        {-3, "wsa:DestinationUnreachable",
         "No route can be determined to reach the destination role defined by the WS-Addressing To", nullptr, true},
        {-4, "wsa:ActionNotSupported", "The [action] cannot be processed at the receiver.", "[action]", true},
        {-5, "wsa:EndpointUnavailable", "The endpoint is unable to process the message at this time.",
         "The endpoint is unable to process the message at this time.", false},
    };
    const Row *row = nullptr;
    for (const Row &r : rows) {
        if (r.code == code)
            row = &r;
    }
    static const Row unknown = {0, "Unknown fault", "Unknown fault happens when prcess WS-Addressing information",
                                nullptr, false};
    if (!row)
        row = &unknown;
    if (row->sender)
        soap_sender_fault_subcode(sco->soap, row->subcode, row->reason, row->detail);
    else
        soap_receiver_fault_subcode(sco->soap, row->subcode, row->reason, row->detail);
}

int wsa_add_reply_headers(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    struct soap *soap = sco ? sco->soap : nullptr;
    SOAP_ENV__Header *h = soap ? soap->header : nullptr;
    if (h)
        h->wscoor__CoordinationContext = nullptr;
    if (!h || !h->wsa__To)
        return WSA_NONE;
    const bool fault = soap->fault || sco->error;
    const int kind = sco->rm_word;
    if (kind == WSRM_KIND_TERMSEQ || kind == WSRM_KIND_ACK)
        return 0;
    char action[640];
    if (fault) {
        snprintf(action, sizeof action, "%s", WSA_FAULT_ACTION);
        h->wsrm__Sequence = nullptr;
        h->wsrm__SequenceAcknowledgement = nullptr;
        h->wsrm__AckRequested = nullptr;
    } else if (kind == WSRM_KIND_CSR) {
        snprintf(action, sizeof action, "%s/CreateSequenceResponse", ns_wsrm.uri);
        if (soap->version == 1)
            soap->action = soap_strdup(soap, action);
    } else {
        const cfg_operation *op = sco->service_def;
        const char *port_type = op && op->binding && op->binding->port_type ? op->binding->port_type : "";
        snprintf(action, sizeof action, "%s/%.255s_PortType/%.255s_Output", RELIABLE_REPLY_NS, port_type,
                 sco->service_name ? sco->service_name : "");
        action[255] = '\0';
    }
    h->wsa__Action = text(soap, 256, action);
    char kept[128];
    snprintf(kept, sizeof kept, "%s", h->wsa__MessageID ? h->wsa__MessageID : "");
    h->wsa__MessageID = static_cast<char *>(soap_malloc(soap, 128));
    if (!h->wsa__Action || !h->wsa__MessageID || ws_uuid_create(h->wsa__MessageID, 128) != 0)
        return -1;
    h->wsa__RelatesTo = nullptr;
    if (kept[0]) {
        auto *rel = static_cast<wsa__Relationship *>(soap_malloc(soap, sizeof(wsa__Relationship)));
        if (!rel)
            return -1;
        soap_default_wsa__Relationship(soap, rel);
        rel->__item = text(soap, 128, kept);
        rel->RelationshipType = text(soap, 256, "wsa:Reply");
        h->wsa__RelatesTo = rel;
    }
    if (kind != WSRM_KIND_FAULT_TO_ACKSTO) {
        const char *to = ANONYMOUS;
        if (fault && h->wsa__FaultTo && h->wsa__FaultTo->Address)
            to = h->wsa__FaultTo->Address;
        else if (h->wsa__ReplyTo && h->wsa__ReplyTo->Address)
            to = h->wsa__ReplyTo->Address;
        h->wsa__To = text(soap, 1024, to);
    }
    h->wsa__ReplyTo = nullptr;
    h->wsa__FaultTo = nullptr;
    return 0;
}
