/*
 * wsrm_send.cpp - WS-ReliableMessaging's source side (see wsrm_send.h).
 *
 * A reply is numbered on the offered sequence and kept there until the
 * client acknowledges it.  A reply that travels back on the request's own
 * connection cannot be sent again: the gateway has no other way to reach
 * that client.  A reply sent to a ReplyTo address is kept as it went out,
 * and the clean-up round sends the copy again when it is due, so no SCO
 * and no worker wait for an acknowledgement; a sequence whose replies
 * went unacknowledged as often as allowed ends, and its client is told
 * with a TerminateSequence.  Acknowledgements travel on the request's
 * connection for an anonymous AcksTo and as messages of their own to any
 * other.
 */
#include "wsrm_send.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "droskH.h"

#include "FSM.h"
#include "drosktrace.h"
#include "wsuuid.h"
#include "sco.h"
#include "scostore.h"
#include "soapheader.h"
#include "wsaddress.h"
#include "wsrm.h"
#include "wsrm_clean.h"
#include "wsrm_table.h"

namespace {

std::string xml_escaped(const char *text)
{
    return _wsrm_xml_escaped(text, (size_t)-1);
}

// A message of the gateway's own to TO: a new MessageID, From and FaultTo
// anonymous; false when no identifier can be made.
bool own_message(int soap12, const char *to, const std::string &action, const std::string &more_header,
                 const std::string &body, wsrm_outgoing *out)
{
    char id[WSRM_ID_LEN];
    if (ws_uuid_create(id, sizeof id) != 0)
        return false;
    const std::string anon = std::string("<wsa:Address>") + wsrm_anonymous_2004 + "</wsa:Address>";
    out->to = to;
    out->soap12 = soap12;
    out->action = action;
    out->text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") +
                (soap12 ? ns_soapenv12.uri : ns_soapenv11.uri) + "\" xmlns:wsa=\"" + ns_wsa.uri +
                "\" xmlns:wsrm=\"" + ns_wsrm.uri + "\"><SOAP-ENV:Header><wsa:MessageID>" + xml_escaped(id) +
                "</wsa:MessageID><wsa:To>" + xml_escaped(to) + "</wsa:To><wsa:Action>" + xml_escaped(action.c_str()) +
                "</wsa:Action><wsa:From>" + anon + "</wsa:From><wsa:FaultTo>" + anon + "</wsa:FaultTo>" +
                more_header + "</SOAP-ENV:Header><SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return true;
}

thread_local unsigned prng_state = 0;
thread_local bool prng_seeded = false;

int next_random()
{
    if (!prng_seeded) {
        ws_time now;
        ws_time_now(&now);
        prng_state = (unsigned)now.ms ^ (unsigned)(uintptr_t)&prng_state;
        prng_seeded = true;
    }
    return rand_r(&prng_state) & 0x7fff;
}

const wsrm_policy *policy_of(SCO *sco)
{
    return static_cast<const wsrm_policy *>(sco->rm_policy);
}

char *engine_text(struct soap *soap, size_t size, const char *value)
{
    auto *t = static_cast<char *>(soap_malloc(soap, size));
    if (t)
        snprintf(t, size, "%s", value ? value : "");
    return t;
}

// The acknowledgement header of N of S (0: every message received), in
// the engine context; none when memory runs out or the lock fails.
_wsrm__SequenceAcknowledgement *ack_header(struct soap *soap, wsrm_sequence *s, uint64_t n)
{
    wsrm_ackrange *ranges = n ? _wsrm_oneackrange(n) : _wsrm_getackrange(s);
    if (!ranges)
        return nullptr;
    auto *a = static_cast<_wsrm__SequenceAcknowledgement *>(soap_malloc(soap, sizeof(_wsrm__SequenceAcknowledgement)));
    const int count = ranges->count;
    auto *r = static_cast<wsrm__AcknowledgementRangeType *>(
        soap_malloc(soap, sizeof(wsrm__AcknowledgementRangeType) * (count > 0 ? count : 1)));
    char *id = engine_text(soap, WSRM_ID_LEN, s->id);
    if (!a || !r || !id) {
        vnx_catlog(VNX_SET_DROSK, 1);
        _wsrm_freeackrange(ranges);
        return nullptr;
    }
    memset(static_cast<void *>(a), 0, sizeof *a);
    for (int i = 0; i < count; i++) {
        r[i].Upper = ranges->upper[i];
        r[i].Lower = ranges->lower[i];
    }
    _wsrm_freeackrange(ranges);
    a->Identifier.__item = id;
    a->__sizeAcknowledgementRange = count;
    a->AcknowledgementRange = r;
    return a;
}

// The reply's header: the WS-Addressing and reliable-messaging blocks
// written for it, nothing else of the request's.
SOAP_ENV__Header *reply_header(struct soap *soap, const SOAP_ENV__Header *from)
{
    auto *h = static_cast<SOAP_ENV__Header *>(soap_malloc(soap, sizeof(SOAP_ENV__Header)));
    if (!h)
        return nullptr;
    soap_default_SOAP_ENV__Header(soap, h);
    h->wsa__MessageID = from->wsa__MessageID;
    h->wsa__RelatesTo = from->wsa__RelatesTo;
    h->wsa__To = from->wsa__To;
    h->wsa__Action = from->wsa__Action;
    h->wsrm__SequenceAcknowledgement = from->wsrm__SequenceAcknowledgement;
    h->wsrm__SequenceFault = from->wsrm__SequenceFault;
    h->extra_elements = from->extra_elements; // the message mapping's entries
    return h;
}

bool sequence_ended(SCO *sco, const wsrm_message *m)
{
    if (m->seq && m->seq->state.load() == WSRM_ACTIVE)
        return false;
    SCO_set_error(sco, InnerError, 1010, "Sequence of reliable messaging  was already terminated", nullptr);
    sco->event = EV_Fail;
    return true;
}

// The end of a send: EVENT, or Fail when the sent reply's sequence has
// ended meanwhile.
void after_send(SCO_Holder *holder, int event)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return;
    wsrm_message *m = wsrm_table.enabled && policy_of(sco) ? _wsrm_carriedmsg(holder) : nullptr;
    if (m && !(sco->soap && sco->soap->fault) && m->state.load() == WSRM_MSG_SENT && sequence_ended(sco, m))
        return;
    sco->event = event;
}

} // namespace

void _wsrm_seed(unsigned seed)
{
    prng_state = seed;
    prng_seeded = true;
}

int32_t _wsrm_backoff(int32_t base, int32_t n)
{
    if (n == 0)
        return base;
    uint32_t two_n = 2u << ((uint32_t)(n - 1) % 32u);
    int32_t modulus = (int32_t)(two_n - 1u);
    if (modulus == 0)
        return 0;
    int32_t r = next_random();
    return (int32_t)((uint32_t)base * (uint32_t)(r % modulus));
}

void _wsrm_computeretran_time(wsrm_message *m)
{
    const wsrm_policy *p = m && m->seq ? m->seq->policy : nullptr;
    if (!p)
        return;
    _wsrm_add_ms(&m->retran, p->backoff ? _wsrm_backoff(p->retran_ms, m->retries) : p->retran_ms);
}

void _wsrm_ack_on_reply(SCO_Holder *holder, wsrm_sequence *seq, uint64_t n)
{
    SCO *sco = holder_get_sco(holder);
    if (!seq)
        return;
    if (!seq->anonymous) {
        wsrm_outgoing a;
        if (_wsrm_compose_appack(seq, n, &a) == 0)
            _wsrm_post(&a);
        return;
    }
    if (!sco || !sco->soap || !sco->soap->header)
        return;
    if (_wsrm__SequenceAcknowledgement *a = ack_header(sco->soap, seq, n))
        sco->soap->header->wsrm__SequenceAcknowledgement = a;
}

int _wsrm_compose_inframsg(SCO_Holder *holder, wsrm_sequence *seq, uint64_t n)
{
    SCO *sco = holder_get_sco(holder);
    struct soap *soap = sco ? sco->soap : nullptr;
    if (seq && !seq->anonymous) {
        wsrm_outgoing a;
        if (_wsrm_compose_appack(seq, n, &a) != 0)
            return -1;
        if (sco)
            _wsrm_accept_and_close(holder);
        _wsrm_post(&a);
        return 0;
    }
    if (!soap || !seq || !sco->conn) {
        vnx_catlog(VNX_SET_DROSK, 69);
        return -1;
    }
    const SOAP_ENV__Header *req = soap->header;
    auto *h = static_cast<SOAP_ENV__Header *>(soap_malloc(soap, sizeof(SOAP_ENV__Header)));
    char action[256];
    snprintf(action, sizeof action, "%s/SequenceAcknowledgement", ns_wsrm.uri);
    if (h)
        soap_default_SOAP_ENV__Header(soap, h);
    if (h) {
        h->wsa__Action = engine_text(soap, 1024, action);
        h->wsa__To = engine_text(soap, 1024, wsrm_anonymous_2004);
        h->wsa__MessageID = static_cast<char *>(soap_malloc(soap, WSRM_ID_LEN));
        h->wsrm__SequenceAcknowledgement = ack_header(soap, seq, n);
    }
    if (!h || !h->wsa__Action || !h->wsa__To || !h->wsa__MessageID || !h->wsrm__SequenceAcknowledgement ||
        ws_uuid_create(h->wsa__MessageID, WSRM_ID_LEN) != 0) {
        vnx_catlog(VNX_SET_DROSK, 69);
        return -1;
    }
    if (req && req->wsa__MessageID) {
        auto *rel = static_cast<wsa__Relationship *>(soap_malloc(soap, sizeof(wsa__Relationship)));
        if (rel) {
            soap_default_wsa__Relationship(soap, rel);
            rel->__item = req->wsa__MessageID;
            h->wsa__RelatesTo = rel;
        }
    }
    soap->header = h;
    sco->body_doc = nullptr;
    sco->rm_word = WSRM_KIND_ACK;
    if (wsrm_table.test_hooks)
        _wsrm_testhook_out(holder, WSRM_KIND_ACK);
    drosk_trace_catalog(100, 1634, seq->id, (long long)n);
    sco->event = EV_InfraMsg;
    return 0;
}

int _wsrm_compose_appack(wsrm_sequence *s, uint64_t n, wsrm_outgoing *out)
{
    wsrm_ackrange *ranges = s ? (n ? _wsrm_oneackrange(n) : _wsrm_getackrange(s)) : nullptr;
    if (!ranges) {
        vnx_catlog(VNX_SET_DROSK, 69);
        return -1;
    }
    std::string ack = "<wsrm:SequenceAcknowledgement><wsrm:Identifier>" + xml_escaped(s->id) + "</wsrm:Identifier>";
    char range[96];
    for (int i = 0; i < ranges->count; i++) {
        snprintf(range, sizeof range, "<wsrm:AcknowledgementRange Upper=\"%" PRIu64 "\" Lower=\"%" PRIu64 "\"/>",
                 ranges->upper[i], ranges->lower[i]);
        ack += range;
    }
    _wsrm_freeackrange(ranges);
    ack += "</wsrm:SequenceAcknowledgement>";
    if (!s->acks_to || !own_message(s->soap12, s->acks_to, std::string(ns_wsrm.uri) + "/SequenceAcknowledgement", ack, "",
                                    out)) {
        vnx_catlog(VNX_SET_DROSK, 69);
        return -1;
    }
    drosk_trace_catalog(100, 1634, s->id, (long long)n);
    return 0;
}

int _wsrm_compose_termseq(wsrm_sequence *o, wsrm_outgoing *out)
{
    if (!o)
        return -1;
    std::string to;
    {
        // The pair's link is the table's.
        if (vnx_mutex_lock(&wsrm_table.lock) != 0) {
            vnx_catlog(VNX_SET_DROSK, 63);
            return -1;
        }
        const wsrm_sequence *in = o->paired;
        if (in && in->reply_to)
            to = in->reply_to;
        vnx_mutex_unlock(&wsrm_table.lock);
    }
    // The operator's address stands for the client's, as for replies.
    if (const char *external = wsa_external_reply_to())
        to = external;
    // Without a real ReplyTo the client is reached only on the connections
    // it opens.
    if (to.empty() || _wsrm_anonymous(to.c_str())) {
        vnx_catlog(VNX_SET_DROSK, 69);
        return -1;
    }
    const std::string action = std::string(ns_wsrm.uri) + "/TerminateSequence";
    if (!own_message(o->soap12, to.c_str(), action, "",
                     "<wsrm:TerminateSequence><wsrm:Identifier>" + xml_escaped(o->id) +
                         "</wsrm:Identifier></wsrm:TerminateSequence>",
                     out)) {
        vnx_catlog(VNX_SET_DROSK, 69);
        return -1;
    }
    drosk_trace_catalog(100, 1633, o->id);
    return 0;
}

int _wsrm_post(const wsrm_outgoing *m)
{
    return wsa_post_message(m->to.c_str(), m->text.data(), m->text.size(), m->soap12,
                            m->soap12 ? nullptr : m->action.c_str());
}

int _wsrm_sendtermseq(wsrm_sequence *o)
{
    wsrm_outgoing t;
    if (_wsrm_compose_termseq(o, &t) != 0)
        return -1;
    return _wsrm_post(&t);
}

int WSRM_keepreply(SCO_Holder *holder, const char *to)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !to || !wsrm_table.enabled || !policy_of(sco) || !sco->soap_text || (sco->soap && sco->soap->fault))
        return 0;
    wsrm_message *m = _wsrm_carriedmsg(holder);
    wsrm_sequence *o = m ? m->seq : nullptr;
    if (!o || vnx_mutex_lock(&o->lock) != 0)
        return 0;
    int kept = 0;
    if (m->state.load() == WSRM_MSG_SENT && !m->copy) {
        m->copy = static_cast<char *>(malloc(sco->soap_text_len ? sco->soap_text_len : 1));
        m->dest = strdup(to);
        if (m->copy && m->dest) {
            memcpy(m->copy, sco->soap_text, sco->soap_text_len);
            m->copy_len = sco->soap_text_len;
            m->copy_soap12 = sco->soap && sco->soap->version == 2 ? 1 : 0;
            // Due one interval after it first went out.
            _wsrm_clock(&m->retran);
            _wsrm_computeretran_time(m);
            kept = 1;
        } else {
            vnx_catlog(VNX_SET_DROSK, 1);
            free(m->copy);
            free(m->dest);
            m->copy = m->dest = nullptr;
        }
    }
    vnx_mutex_unlock(&o->lock);
    return kept;
}

bool _wsrm_pending_replies(wsrm_sequence *o)
{
    if (vnx_mutex_lock(&o->lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        return false;
    }
    bool pending = false;
    for (const wsrm_message *m = o->head; m && !pending; m = m->next)
        pending = m->state.load() == WSRM_MSG_SENT && m->copy;
    vnx_mutex_unlock(&o->lock);
    return pending;
}

int32_t _wsrm_max_retries(const wsrm_sequence *s)
{
    const wsrm_policy *p = s ? s->policy : nullptr;
    if (p && p->max_retries > 0)
        return p->max_retries;
    return s && s->expiry > 0 ? -1 : WSRM_DEFAULT_MAX_RETRIES;
}

int _wsrm_due_replies(wsrm_sequence *o, std::vector<wsrm_outgoing> *out)
{
    if (vnx_mutex_lock(&o->lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        return 0;
    }
    const int32_t most = _wsrm_max_retries(o);
    int used_up = 0;
    for (wsrm_message *m = o->head; m; m = m->next) {
        if (m->state.load() != WSRM_MSG_SENT || !m->copy || !_wsrm_retran_due(&m->retran))
            continue;
        if (most >= 0 && m->retries >= most) {
            used_up = 1;
            continue;
        }
        m->retries++;
        drosk_trace_catalog(100, 1637, m->retries, (long long)m->number, o->id);
        _wsrm_clock(&m->retran);
        _wsrm_computeretran_time(m);
        out->push_back({m->dest, std::string(m->copy, m->copy_len), m->copy_soap12, ""});
    }
    vnx_mutex_unlock(&o->lock);
    // The client's sequence ended while replies were pending: once they are
    // all acknowledged, so is this one.
    const wsrm_sequence *in = o->paired;
    if (!used_up && in && in->state.load() != WSRM_ACTIVE && !_wsrm_pending_replies(o))
        used_up = 1;
    return used_up;
}

void WSRM_replygot(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    const wsrm_policy *pol = sco ? policy_of(sco) : nullptr;
    if (!pol)
        return;
    if (!sco->service_def) {
        sco->event = EV_Fail;
        return;
    }
    wsrm_message *m = wsrm_table.enabled ? _wsrm_carriedmsg(holder) : nullptr;
    if (!m)
        return;
    wsrm_sequence *s = m->seq;
    if (!s) {
        _wsrm_setfault(holder, WSRM_SEQUENCE_TERMINATED, nullptr);
        WSRM_releaseconn(holder);
        sco->event = EV_Fail;
        return;
    }
    if (pol->flags & WSRM_POL_IN_ORDER) {
        if (vnx_mutex_lock(&s->lock) != 0) {
            vnx_catlog(VNX_SET_DROSK, 63);
            return;
        }
        s->next_number++;
        vnx_mutex_unlock(&s->lock);
    }
    m->state.store(WSRM_MSG_ANSWERED);
    if (wsrm_table.ack_mode == 2)
        _wsrm_ack_on_reply(holder, s, m->number);
    WSRM_releaseconn(holder);
    wsrm_sequence *o = s->paired;
    // Without an offered sequence the reply still reaches its client, as
    // an ordinary reply without a wsrm:Sequence header.
    if (!o || sco->event == EV_OneWay)
        return;
    if (o->state.load() != WSRM_ACTIVE) {
        _wsrm_setfault(holder, WSRM_SEQUENCE_TERMINATED, o->id);
        sco->event = EV_Fail;
        return;
    }
    wsrm_message *r = _wsrm_newmsg(0);
    if (!r) {
        sco->event = EV_Fail;
        return;
    }
    r->state.store(WSRM_MSG_SENT);
    ws_time now;
    _wsrm_clock(&now);
    if (vnx_mutex_lock(&o->lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        free(r);
        sco->event = EV_Fail;
        return;
    }
    r->number = o->next_number++;
    // The reply answers the peer's request: the offered sequence is in use.
    o->last_activity = now;
    r->retran = now;
    r->seq = o;
    _wsrm_computeretran_time(r);
    const int linked = _wsrm_insmsg2(r, o);
    vnx_mutex_unlock(&o->lock);
    if (linked != 0) {
        free(r);
        _wsrm_setfault(holder, WSRM_SEQUENCE_TERMINATED, o->id);
        sco->event = EV_Fail;
        return;
    }
    _wsrm_attachmsg(holder, r);
    sco->event = EV_ReqRep;
}

void WSRM_packheader(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    struct soap *soap = sco ? sco->soap : nullptr;
    if (!soap)
        return;
    if (sco->rm_word == WSRM_KIND_ACK)
        return; // its header is complete
    if (wsrm_table.test_hooks && soap->header)
        _wsrm_testhook_out(holder, 6);
    int r = wsa_add_reply_headers(holder);
    if (r == WSA_NONE) {
        // The reply of a message outside WS-Addressing starts from an empty
        // header: the request's blocks are not the reply's.  Only the
        // entries the message mapping made for the reply stay.
        struct soap_dom_element *mapped = soap->header ? soap->header->extra_elements : nullptr;
        soap->header = nullptr;
        if (mapped) {
            if (SOAP_ENV__Header *e = drosk_soap_header(soap))
                e->extra_elements = mapped;
        }
        return;
    }
    SOAP_ENV__Header *h = r == 0 ? reply_header(soap, soap->header) : nullptr;
    if (!h) {
        wsa_set_fault(holder, WSA_ENDPOINT_UNAVAILABLE);
        sco->event = EV_Fail;
        return;
    }
    soap->header = h;
    wsrm_message *m = wsrm_table.enabled && policy_of(sco) ? _wsrm_carriedmsg(holder) : nullptr;
    if (soap->fault || !m || m->state.load() != WSRM_MSG_SENT)
        return;
    wsrm_sequence *s = m->seq;
    auto *q = static_cast<wsrm__SequenceType *>(soap_malloc(soap, sizeof(wsrm__SequenceType)));
    char *id = s ? engine_text(soap, WSRM_ID_LEN, s->id) : nullptr;
    if (!s || s->state.load() != WSRM_ACTIVE || !q || !id) {
        _wsrm_setfault(holder, WSRM_SEQUENCE_TERMINATED, s ? s->id : nullptr);
        sco->event = EV_Fail;
        return;
    }
    memset(static_cast<void *>(q), 0, sizeof *q);
    q->Identifier.__item = id;
    q->MessageNumber = m->number;
    h->wsrm__Sequence = q;
    sco->event = EV_OK;
}

void WSRM_sendok(SCO_Holder *holder)
{
    after_send(holder, EV_OK);
}

void WSRM_sendfail(SCO_Holder *holder)
{
    // The reply stays in its sequence until the client acknowledges it.
    after_send(holder, EV_NoRetry);
}
