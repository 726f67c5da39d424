/*
 * wsrm.cpp - the reliable-messaging step of an inbound request (see
 * wsrm.h): what kind of reliable-messaging message the request is, its
 * validation against the sequence table, the module's faults, and the
 * handling of each kind, with in-order delivery of application messages.
 *
 * For an anonymous AcksTo, acknowledgements travel back on the request's
 * own connection: a request answered by an acknowledgement gets it as its
 * reply; a request that reaches its service carries the acknowledgement
 * in its reply's header when one is due.  For any other AcksTo they are
 * messages of their own sent there, and the request is answered 202.
 */
#include "wsrm.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "droskH.h"

#include "FSM.h"
#include "drosktrace.h"
#include "sco.h"
#include "scostore.h"
#include "transport/canned_reply.h"
#include "transport/webserver.h"
#include "vnx_ordal.h"
#include "vnxserver.h"
#include "wsaddress.h"
#include "wsrm_clean.h"
#include "wsrm_send.h"
#include "wsrm_table.h"

namespace {

// Decides what becomes of a parsed request and reports it through sco->event. WSRM_afterparsebody
// drives it: it checks the addressing, classifies the message, has _wsrm_validate find the
// sequence and raise any fault, then lets by_kind act. An application message is claimed in its
// sequence by _wsrm_seqmsg and handed on by _wsrm_delivermsg, which a sleeping message enters
// again on each later pass. Workers share the sequences, so changes to their numbers and message
// copies are made under the sequence's lock, while states are atomic. WSRM_vnxfailure records
// messages whose service or delivery failed.
enum {
    KIND_NONE = 0,
    KIND_CREATE = 1,
    KIND_CSR = 2,
    KIND_ACK = 3,
    KIND_ACKREQ = 4,
    KIND_TERMINATE = 5,
    KIND_SEQUENCE = 6,
    KIND_WSA_FAULT = 7,
    KIND_LAST = 8
};

// Compared as a whole string, since it belongs to WS-Addressing and does not start with the
// ns_wsrm address as the other actions do.
const char WSA_FAULT_ACTION[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/fault";

// Ties a result code to what goes on the wire for it. For a code without a row _wsrm_setfault
// returns 0 and raises no fault.
struct FaultRow {
    int code;
    const char *subcode;
    const char *reason;
};
const FaultRow fault_rows[] = {
    {WSRM_CS_REFUSED, "wsrm:CreateSequenceRefused",
     "The create sequence request has been refused by the RM Destination"},
    {WSRM_LAST_EXCEEDED, "wsrm:LastMessageNumberExceeded",
     "The value for wsrm:MessageNumber exceeds the value of the MessageNumber accompanying a LastMessage element in "
     "this Sequence"},
    {WSRM_ROLLOVER, "wsrm:MessageNumberRollover", "The maximum value for wsrm:MessageNumber has been exceeded"},
    {WSRM_INVALID_ACK, "wsrm:InvalidAcknowledgement",
     "The SequenceAcknowledgement violates the cumulative acknowledgement invariant"},
    {WSRM_UNKNOWN_SEQUENCE, "wsrm:UnknownSequence",
     "The value of wsrm:Identifier is not a known Sequence identifer"},
    {WSRM_SEQUENCE_TERMINATED, "wsrm:SequenceTerminated",
     "The Sequence has been terminated due to an unrecoreable error"},
};

SOAP_ENV__Header *header(SCO *sco)
{
    return sco && sco->soap ? sco->soap->header : nullptr;
}

// The action has to be base plus tail and nothing more. So CreateSequenceResponse does not pass
// for CreateSequence: after the base, strcmp still sees the extra Response.
bool action_is(const char *action, const char *base, const char *tail)
{
    if (!action)
        return false;
    size_t n = strlen(base);
    return strncmp(action, base, n) == 0 && strcmp(action + n, tail) == 0;
}

// The action decides before the header blocks do. A message with both a Sequence and an
// AckRequested block counts as KIND_SEQUENCE, and by_kind deals with the second block; an
// acknowledgement that merely rides on a message does not make it KIND_ACK, which takes the
// action.
int classify(SCO *sco)
{
    SOAP_ENV__Header *h = header(sco);
    if (!h)
        return KIND_NONE;
    const char *a = h->wsa__Action;
    if (action_is(a, ns_wsrm.uri, "/CreateSequence"))
        return KIND_CREATE;
    if (action_is(a, ns_wsrm.uri, "/CreateSequenceResponse"))
        return KIND_CSR;
    if (action_is(a, ns_wsrm.uri, "/SequenceAcknowledgement"))
        return KIND_ACK;
    if (a && strcmp(a, WSA_FAULT_ACTION) == 0)
        return KIND_WSA_FAULT;
    if (action_is(a, ns_wsrm.uri, "/TerminateSequence"))
        return KIND_TERMINATE;
    if (action_is(a, ns_wsrm.uri, "/LastMessage"))
        return KIND_LAST;
    if (h->wsrm__Sequence)
        return KIND_SEQUENCE;
    if (h->wsrm__AckRequested)
        return KIND_ACKREQ;
    return KIND_NONE;
}

const char *identifier_of(const wsrm__IdentifierType &id)
{
    return id.__item;
}

// Null means that there is no TerminateSequence or no Identifier in it, while an Identifier
// without text gives an empty string. The child is matched by its local name, whatever its prefix.
const char *termseq_identifier(SCO_Holder *holder)
{
    struct soap_dom_element *t = _wsrm_chkbody(holder, "TerminateSequence");
    for (struct soap_dom_element *e = t ? t->elts : nullptr; e; e = e->next) {
        const char *colon = e->name ? strchr(e->name, ':') : nullptr;
        const char *local = colon ? colon + 1 : e->name;
        if (local && strcmp(local, "Identifier") == 0)
            return e->text ? e->text : "";
    }
    return nullptr;
}

// The clock is read before the lock is taken, which keeps the locked part short. When the lock
// fails, the old time simply stays.
void stamp(wsrm_sequence *s)
{
    ws_time now;
    _wsrm_clock(&now);
    if (vnx_mutex_lock(&s->lock) != 0)
        return;
    s->last_activity = now;
    vnx_mutex_unlock(&s->lock);
}

// A look-up as _wsrm_findseq, stamping what it finds.
wsrm_sequence *known(const char *id)
{
    wsrm_sequence *s = _wsrm_findseq(id);
    if (s)
        stamp(s);
    return s;
}

// Lets _wsrm_validate raise the fault and return its code in one expression.
int refuse(SCO_Holder *holder, int code, const char *id)
{
    _wsrm_setfault(holder, code, id);
    return code;
}

// Returns 0, or a code whose fault has already been raised, so the caller must not raise another.
// The sequence is stored in out as soon as it is found, even if the message is then refused.
// Look-ups go through known, so a refused message counts as activity of its sequence too.
int _wsrm_validate(SCO_Holder *holder, int kind, wsrm_sequence **out)
{
    *out = nullptr;
    SCO *sco = holder_get_sco(holder);
    SOAP_ENV__Header *h = header(sco);
    switch (kind) {
    // A CreateSequence must say where acknowledgements go: an AcksTo with an Address inside. The
    // names are searched for as substrings, so a prefix does not matter; the text of the address
    // is not looked at here.
    case KIND_CREATE: {
        struct soap_dom_element *cs = _wsrm_chkbody(holder, "CreateSequence");
        bool has_address = false;
        for (struct soap_dom_element *a = cs ? cs->elts : nullptr; a && !has_address; a = a->next) {
            if (!a->name || !strstr(a->name, "AcksTo"))
                continue;
            for (struct soap_dom_element *e = a->elts; e; e = e->next)
                has_address = has_address || (e->name && strstr(e->name, "Address"));
        }
        return has_address ? 0 : refuse(holder, WSRM_CS_REFUSED, nullptr);
    }
    case KIND_ACK: {
        _wsrm__SequenceAcknowledgement *ack = h ? h->wsrm__SequenceAcknowledgement : nullptr;
        const char *id = ack ? identifier_of(ack->Identifier) : nullptr;
        wsrm_sequence *s = known(id);
        if (!s)
            return refuse(holder, WSRM_UNKNOWN_SEQUENCE, id);
        *out = s;
        if (s->state.load() != WSRM_ACTIVE)
            return refuse(holder, WSRM_SEQUENCE_TERMINATED, id);
        bool valid = s->msg_count > 0 && ack->__sizeAcknowledgementRange > 0 && ack->AcknowledgementRange;
        // With next_number 4, the range 1 to 3 is accepted, 1 to 4 is refused because 4 has not
        // been handed out, and 3 to 2 is refused because it runs backwards. One bad range refuses
        // the whole acknowledgement.
        for (int i = 0; valid && i < ack->__sizeAcknowledgementRange; i++) {
            const wsrm__AcknowledgementRangeType &r = ack->AcknowledgementRange[i];
            // Nothing above the last number handed out can have been received.
            valid = r.Lower <= r.Upper && r.Upper < s->next_number;
        }
        return valid ? 0 : refuse(holder, WSRM_INVALID_ACK, id);
    }
    case KIND_ACKREQ: {
        const char *id = h && h->wsrm__AckRequested ? identifier_of(h->wsrm__AckRequested->Identifier) : nullptr;
        wsrm_sequence *s = known(id);
        if (!s)
            return refuse(holder, WSRM_UNKNOWN_SEQUENCE, id);
        *out = s;
        return s->state.load() == WSRM_ACTIVE ? 0 : refuse(holder, WSRM_SEQUENCE_TERMINATED, id);
    }
    // The state is not tested: a TerminateSequence repeated for a sequence that has already ended
    // is accepted, and _wsrm_termseq_recv just answers it with 202.
    case KIND_TERMINATE: {
        const char *id = termseq_identifier(holder);
        wsrm_sequence *s = known(id);
        if (!s)
            return refuse(holder, WSRM_UNKNOWN_SEQUENCE, id);
        *out = s;
        return 0;
    }
    case KIND_SEQUENCE: {
        wsrm__SequenceType *q = h->wsrm__Sequence;
        const char *id = identifier_of(q->Identifier);
        wsrm_sequence *s = known(id);
        if (!s)
            return refuse(holder, WSRM_UNKNOWN_SEQUENCE, id);
        *out = s;
        if (s->state.load() != WSRM_ACTIVE)
            return refuse(holder, WSRM_SEQUENCE_TERMINATED, id);
        // last_number is 0 until a last message has been seen. With last_number 5, message 6 ends
        // the sequence and is refused, while a repeated 5 passes here and is left to the duplicate
        // check in _wsrm_seqmsg.
        if (s->last_number != 0 && q->MessageNumber > s->last_number) {
            _wsrm_setseqstate(s, WSRM_TERMINATED, s->last_activity.sec);
            return refuse(holder, WSRM_LAST_EXCEEDED, id);
        }
        // Numbers are accepted up to 2 to the power 32 less 1, though the field is wider. As this
        // test comes second, a number beyond a known last message is reported as
        // WSRM_LAST_EXCEEDED even when it is this large.
        if (q->MessageNumber > 4294967295ull) {
            _wsrm_setseqstate(s, WSRM_TERMINATED, s->last_activity.sec);
            return refuse(holder, WSRM_ROLLOVER, id);
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Replies of S in the ranges of ACK are acknowledged: 0, or -1 when the
// lock fails.
int _wsrm_mark_acked(wsrm_sequence *s, const _wsrm__SequenceAcknowledgement *ack)
{
    if (vnx_mutex_lock(&s->lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        return -1;
    }
    // Only messages in the sent state are considered, so an acknowledgement that arrives twice
    // changes nothing the second time. With ranges 1 to 2 and 4 to 4, messages 1, 2 and 4 become
    // acknowledged and 3 keeps its copy.
    for (wsrm_message *m = s->head; m; m = m->next) {
        if (m->state.load() != WSRM_MSG_SENT)
            continue;
        for (int i = 0; i < ack->__sizeAcknowledgementRange && ack->AcknowledgementRange; i++) {
            const wsrm__AcknowledgementRangeType &r = ack->AcknowledgementRange[i];
            if (r.Lower <= m->number && m->number <= r.Upper) {
                m->state.store(WSRM_MSG_ACKED);
                // Its copy is never sent again.
                free(m->copy);
                free(m->dest);
                // Cleared under the same lock as the free, so that the next holder of the lock
                // does not find a dangling copy.
                m->copy = m->dest = nullptr;
                m->copy_len = 0;
                break;
            }
        }
    }
    vnx_mutex_unlock(&s->lock);
    return 0;
}

// An acknowledgement gets no SOAP reply, just the 202. If marking fails, -1 comes back before the
// 202 is sent, so the connection is still there for an answer.
int _wsrm_ackmsg(SCO_Holder *holder, wsrm_sequence *s)
{
    SOAP_ENV__Header *h = header(holder_get_sco(holder));
    if (!s)
        return WSRM_UNKNOWN_SEQUENCE;
    _wsrm__SequenceAcknowledgement *ack = h ? h->wsrm__SequenceAcknowledgement : nullptr;
    int result = 0;
    if (ack && ack->AcknowledgementRange && ack->__sizeAcknowledgementRange > 0) {
        drosk_trace_catalog(100, 1632, s->id);
        if (_wsrm_mark_acked(s, ack) != 0)
            return -1;
    } else if (!ack || ack->__sizeNack <= 0) {
        result = WSRM_INVALID_ACK;
    }
    _wsrm_accept_and_close(holder);
    return result;
}

// AckRequested (and LastMessage): the acknowledgement of every message
// received answers the request.
int _wsrm_ackrequested(SCO_Holder *holder, wsrm_sequence *s)
{
    if (!s)
        return WSRM_UNKNOWN_SEQUENCE;
    return _wsrm_compose_inframsg(holder, s, 0);
}

int _wsrm_lastmsg(SCO_Holder *holder, wsrm_sequence *s)
{
    if (!s)
        return WSRM_UNKNOWN_SEQUENCE;
    SOAP_ENV__Header *h = header(holder_get_sco(holder));
    if (h && h->wsrm__Sequence && vnx_mutex_lock(&s->lock) == 0) {
        s->last_number = h->wsrm__Sequence->MessageNumber;
        vnx_mutex_unlock(&s->lock);
    }
    return _wsrm_ackrequested(holder, s);
}

// Ends both sequences of the pair where that is possible, answers 202 and only then notifies the
// peer about the offered one. A sequence that is no longer active skips the ending and just gets
// its 202.
int _wsrm_termseq_recv(SCO_Holder *holder, wsrm_sequence *s)
{
    if (!s)
        return WSRM_UNKNOWN_SEQUENCE;
    SCO *sco = holder_get_sco(holder);
    drosk_trace_catalog(100, 1636, s->id);
    wsrm_outgoing t;
    bool tell = false;
    if (s->state.load() == WSRM_ACTIVE) {
        // The offered sequence of the replies ends with the client's, left
        // Active the pair would never reach Wait Clean; but not before its
        // replies are acknowledged or sent as often as allowed (the
        // clean-up round ends it then).
        wsrm_sequence *o = s->paired;
        if (o && o->state.load() == WSRM_ACTIVE && !_wsrm_pending_replies(o)) {
            // Composed while the offered sequence is still active, but posted after the 202 below,
            // so the client is not kept waiting on its connection. If composing fails, the
            // sequence ends all the same and no notice is sent.
            tell = _wsrm_compose_termseq(o, &t) == 0;
            _wsrm_setseqstate(o, WSRM_TERMINATED, 0);
        }
        _wsrm_setseqstate(s, WSRM_TERMINATED, 0);
    }
    sco->body_doc = nullptr;
    sco->soap->header = nullptr;
    _wsrm_accept_and_close(holder);
    if (tell)
        _wsrm_post(&t);
    return 0;
}

// A return of 0 does not yet mean delivery: the event tells a message handed on (EV_OK) from one
// put to sleep (EV_SLEEP), and without a policy the event stays as it was. WSRM_FAULT_RAISED means
// that the error is already set on the SCO; after -1 the caller has to raise one.
int _wsrm_delivermsg(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    const auto *pol = static_cast<const wsrm_policy *>(sco->rm_policy);
    if (!pol)
        return 0;
    wsrm_message *m = _wsrm_carriedmsg(holder);
    wsrm_sequence *s = m ? m->seq : nullptr;
    // Tested on every pass, because the sequence may have been terminated while the message slept.
    if (!wsrm_table.enabled || !s || s->state.load() != WSRM_ACTIVE) {
        sco->event = EV_Fail;
        return -1;
    }
    uint64_t next;
    if (vnx_mutex_lock(&s->lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        sco->event = EV_Fail;
        return -1;
    }
    // For an incoming sequence this is the number whose turn it is. It is read under the lock
    // because another worker may be advancing it, as _wsrm_servicefailed does.
    next = s->next_number;
    vnx_mutex_unlock(&s->lock);
    // With next_number 3, message 5 sleeps until the count has moved on to 5, then goes through.
    // Without the in-order flag the numbers are not compared and messages are handed on as they
    // arrive.
    if ((pol->flags & WSRM_POL_IN_ORDER) && next != m->number) {
        // A message whose predecessors never come must not hold its SCO
        // for ever: after the network time-out it gives up, and counts as
        // not delivered (its sender sends it again later).
        if (SCO_is_expired(sco) != 0) {
            char text[256];
            if (vnx_cattext(text, sizeof text, VNX_SET_DROSK, 1058) < 0)
                snprintf(text, sizeof text, "The message waited too long for the messages before it");
            SCO_set_error(sco, InnerError, 1000, text, nullptr);
            sco->event = EV_Fail;
            return WSRM_FAULT_RAISED;
        }
        sco->event = EV_SLEEP;
        sco->rm_word = WSRM_KIND_WAITING;
        // The short pause keeps a waiting message from circling without a break, since each pass
        // leads back here through WSRM_afterparsebody.
        ws_sleep_ms(3);
        return 0;
    }
    m->state.store(WSRM_MSG_HANDED);
    sco->event = EV_OK;
    sco->rm_word = WSRM_KIND_HANDED;
    return 0;
}

// Answers the connection early where it can, claims the message number, then delivers. The claim
// has to come before delivery, because it is what makes a second copy show up as a duplicate.
int _wsrm_seqmsg(SCO_Holder *holder, wsrm_sequence *s)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco->service_def) {
        sco->event = EV_Fail;
        return WSRM_UNKNOWN_SEQUENCE;
    }
    if (!s->anonymous) {
        _wsrm_early_accept(holder);
        // Pattern 2 gets its 202 whatever its ReplyTo says. The EV_Sink this leaves behind is
        // replaced when _wsrm_delivermsg handles the message, so the service is still called.
        if (sco->service_def->pattern == 2)
            _wsrm_accept_and_close(holder);
    }
    drosk_trace_catalog(100, 1635, s->id);
    const wsrm__SequenceType *q = sco->soap->header->wsrm__Sequence;
    const uint64_t n = q->MessageNumber;
    int duplicate = 0;
    // Two copies of one message that arrive together are told apart here,
    // under one lock: only one of them is delivered.
    wsrm_message *m = _wsrm_claimmsg(holder, s->id, n, &duplicate);
    // A sender repeats a message when it has seen no acknowledgement for it, so a duplicate is
    // acknowledged again, with its number, instead of being served again.
    if (duplicate)
        return _wsrm_compose_inframsg(holder, s, n);
    if (!m)
        return WSRM_SEQUENCE_TERMINATED;
    // From here on _wsrm_validate refuses higher numbers. This waits for the claim, so a message
    // that could not be claimed does not set the limit.
    if (q->LastMessage && vnx_mutex_lock(&s->lock) == 0) {
        s->last_number = n;
        vnx_mutex_unlock(&s->lock);
    }
    const int delivered = _wsrm_delivermsg(holder);
    // WSRM_FAULT_RAISED is passed on as it is, so that the time-out error already on the SCO is
    // not covered by a sequence fault.
    if (delivered != 0)
        return delivered == WSRM_FAULT_RAISED ? delivered : -1;
    // In mode 1 receipt is enough for an acknowledgement: it waits neither for the service's
    // result nor, when the message was put to sleep, for its turn.
    if (wsrm_table.ack_mode == 1) {
        m->state.store(WSRM_MSG_ACKED_ON_RECEIPT);
        _wsrm_ack_on_reply(holder, s, n);
    }
    return 0;
}

// Counts the message as served, though with a failure, and passes the turn on. Without a policy it
// returns -1; a request that carries no message has nothing to record and gives 0.
int _wsrm_servicefailed(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    const auto *pol = static_cast<const wsrm_policy *>(sco->rm_policy);
    if (!pol)
        return -1;
    wsrm_message *m = wsrm_table.enabled ? _wsrm_carriedmsg(holder) : nullptr;
    if (!m)
        return 0;
    m->state.store(WSRM_MSG_SERVICE_FAILED);
    // The service has answered (with a failure): the next message's turn.
    if (m->seq && (pol->flags & WSRM_POL_IN_ORDER)) {
        if (vnx_mutex_lock(&m->seq->lock) != 0) {
            vnx_catlog(VNX_SET_DROSK, 63);
            return -1;
        }
        // When message 3 has failed, next_number goes from 3 to 4 and a sleeping message 4 is let
        // through on its next pass. Left at 3, it would hold up the messages behind it until their
        // time-out.
        m->seq->next_number++;
        vnx_mutex_unlock(&m->seq->lock);
    }
    WSRM_releaseconn(holder);
    return 0;
}

// The service named by the request, or the sender's fault of catalog 1056.
void service_named(SCO *sco)
{
    if (sco->service_name) {
        sco->event = EV_OK;
        return;
    }
    vnx_catlog(VNX_SET_DROSK, 70);
    char reason[256];
    // When the catalog yields no text, the built-in English wording takes its place, so the error
    // is not left without a reason.
    if (vnx_cattext(reason, sizeof reason, VNX_SET_DROSK, 1056) < 0)
        snprintf(reason, sizeof reason, "The request names no service");
    SCO_set_error(sco, InnerError, 1000, reason, nullptr);
    sco->event = EV_Fail;
}

// Cuts off a prefix: wsrm:CreateSequence gives CreateSequence. A null tag gives an empty string,
// so the result can go straight into strcmp.
const char *local_name(const char *tag)
{
    const char *colon = tag ? strchr(tag, ':') : nullptr;
    return colon ? colon + 1 : (tag ? tag : "");
}

// A message that takes part in a sequence: it carries a reliable-messaging
// block, or its body is a CreateSequence or TerminateSequence that no
// configured operation claims.
bool sequence_message(SCO *sco)
{
    const SOAP_ENV__Header *h = header(sco);
    if (h && (h->wsrm__Sequence || h->wsrm__SequenceAcknowledgement || h->wsrm__AckRequested))
        return true;
    if (sco->service_def)
        return false;
    // body_doc may point at the Body element or at an element inside it. In the second case the
    // step up to the parent makes the search start from Body all the same.
    const struct soap_dom_element *body = sco->body_doc;
    if (body && strcmp(local_name(body->name), "Body") != 0 && body->prnt)
        body = body->prnt;
    const struct soap_dom_element *e = body ? body->elts : nullptr;
    // Nodes without a name are passed over to reach the first real element.
    while (e && !e->name)
        e = e->next;
    const char *name = e ? local_name(e->name) : "";
    return strcmp(name, "CreateSequence") == 0 || strcmp(name, "TerminateSequence") == 0;
}

// A negative result is a code for the caller to turn into a fault; otherwise the event says how
// the request goes on. s is passed by address because a CreateSequence has no sequence yet and
// _wsrm_newsequence can supply one.
int by_kind(SCO_Holder *holder, int kind, wsrm_sequence **s)
{
    SCO *sco = holder_get_sco(holder);
    switch (kind) {
    case KIND_CREATE:
        return _wsrm_newsequence(holder, s);
    // Both are themselves answers, so they get nothing beyond the 202.
    case KIND_CSR:
    case KIND_WSA_FAULT:
        _wsrm_accept_and_close(holder);
        return 0;
    case KIND_ACK:
        return _wsrm_ackmsg(holder, *s);
    case KIND_ACKREQ:
        return _wsrm_ackrequested(holder, *s);
    case KIND_TERMINATE:
        return _wsrm_termseq_recv(holder, *s);
    case KIND_SEQUENCE: {
        // An acknowledgement of the replies may ride on the message.
        SOAP_ENV__Header *h = header(sco);
        // An acknowledgement for an unknown sequence is passed over, as the application message
        // itself may still be good. The block is then removed, because the request's header record
        // is reused for the reply and would carry it back.
        if (h->wsrm__SequenceAcknowledgement) {
            if (wsrm_sequence *o = known(identifier_of(h->wsrm__SequenceAcknowledgement->Identifier)))
                _wsrm_mark_acked(o, h->wsrm__SequenceAcknowledgement);
            h->wsrm__SequenceAcknowledgement = nullptr;
        }
        // Noted before the block is cleared, since whether to acknowledge depends on what
        // _wsrm_seqmsg makes of the message.
        const bool asked = h->wsrm__AckRequested != nullptr;
        h->wsrm__AckRequested = nullptr;
        int r = _wsrm_seqmsg(holder, *s);
        if (r == 0 && asked && sco->event == EV_OK)
            _wsrm_ack_on_reply(holder, *s, 0);
        return r;
    }
    case KIND_LAST:
        return _wsrm_lastmsg(holder, *s);
    default:
        sco->event = EV_OK;
        return 0;
    }
}

} // namespace

// Reads no more than the given number of characters, so the text need not be terminated within
// them; null gives an empty string. The result can be up to six times as long, as a quote or an
// apostrophe becomes six characters.
std::string _wsrm_xml_escaped(const char *text, size_t most)
{
    std::string e;
    size_t n = text ? strnlen(text, most) : 0;
    for (size_t i = 0; i < n; i++) {
        switch (text[i]) {
        case '&': e += "&amp;"; break;
        case '<': e += "&lt;"; break;
        case '>': e += "&gt;"; break;
        case '"': e += "&quot;"; break;
        case '\'': e += "&apos;"; break;
        default: e += text[i]; break;
        }
    }
    return e;
}

// The text is cut to WSRM_ID_LEN less 1 characters before it is escaped, not after, so a large
// enough buffer cannot end in the middle of an escape.
void _wsrm_escape(char *out, size_t size, const char *text)
{
    snprintf(out, size, "%s", _wsrm_xml_escaped(text, WSRM_ID_LEN - 1).c_str());
}

// Turns a result code into a SOAP fault on the request's context: 0, or -1 without a context or
// memory. SOAP 1.2 carries the subcode in the fault itself. SOAP 1.1 has no place for it, so it
// travels in a SequenceFault header block, except for a refused CreateSequence, which gets it as
// its fault code. The detail is built before the header blocks it quotes are cleared.
int _wsrm_setfault(SCO_Holder *holder, int code, const char *id)
{
    SCO *sco = holder_get_sco(holder);
    struct soap *soap = sco ? sco->soap : nullptr;
    if (!soap)
        return -1;
    sco->body_doc = nullptr;
    SOAP_ENV__Header *h = soap->header;
    wsrm__SequenceFaultType *sf = nullptr;
    if (soap->version == 1 && code != WSRM_CS_REFUSED && h) {
        sf = static_cast<wsrm__SequenceFaultType *>(soap_malloc(soap, sizeof *sf));
        char *fc = static_cast<char *>(soap_malloc(soap, 256));
        if (!sf || !fc) {
            vnx_catlog(VNX_SET_DROSK, 1);
            return -1;
        }
        // Empty for now; the subcode is copied in once the row for the code is known.
        fc[0] = '\0';
        sf->FaultCode = fc;
        h->wsrm__SequenceFault = sf;
    }
    const FaultRow *row = nullptr;
    for (const FaultRow &r : fault_rows) {
        if (r.code == code)
            row = &r;
    }
    if (!row)
        return 0;
    // Sized for the worst case of _wsrm_escape. For a limit of L, that is L less 1 characters of
    // six bytes each plus the terminator, or 6L less 5 bytes.
    char ident[WSRM_ID_LEN * 6];
    char detail[1024] = "";
    // For SOAP 1.2 the element declares its own prefix. The same format prints the three pieces in
    // both versions; being empty for SOAP 1.1, they leave a bare element name there.
    const char *xmlns_open = soap->version == 2 ? " xmlns:wsrm=\"" : "";
    const char *xmlns_uri = soap->version == 2 ? ns_wsrm.uri : "";
    const char *xmlns_close = soap->version == 2 ? "\"" : "";
    // These two take the identifier from the request's own Sequence block and ignore the id
    // argument, which serves for an unknown or terminated sequence.
    if (code == WSRM_LAST_EXCEEDED || code == WSRM_ROLLOVER) {
        _wsrm_escape(ident, sizeof ident,
                     h && h->wsrm__Sequence ? identifier_of(h->wsrm__Sequence->Identifier) : nullptr);
        snprintf(detail, sizeof detail, "<wsrm:Identifier%s%s%s>%s</wsrm:Identifier>", xmlns_open, xmlns_uri,
                 xmlns_close, ident);
    } else if (code == WSRM_UNKNOWN_SEQUENCE || code == WSRM_SEQUENCE_TERMINATED) {
        _wsrm_escape(ident, sizeof ident, id);
        snprintf(detail, sizeof detail, "<wsrm:Identifier%s%s%s>%s</wsrm:Identifier>", xmlns_open, xmlns_uri,
                 xmlns_close, ident);
    } else if (code == WSRM_INVALID_ACK) {
        const _wsrm__SequenceAcknowledgement *ack = h ? h->wsrm__SequenceAcknowledgement : nullptr;
        _wsrm_escape(ident, sizeof ident, ack ? identifier_of(ack->Identifier) : nullptr);
        // Only the first range is quoted, even if a later one was the bad one; without ranges both
        // bounds read 0.
        uint64_t upper = 0, lower = 0;
        if (ack && ack->AcknowledgementRange && ack->__sizeAcknowledgementRange > 0) {
            upper = ack->AcknowledgementRange[0].Upper;
            lower = ack->AcknowledgementRange[0].Lower;
        }
        snprintf(detail, sizeof detail,
                 "<wsrm:SequenceAcknowledgement xmlns:wsrm=\"%s\"><wsrm:Identifier>%s</wsrm:Identifier\t>"
                 "<wsrm:AcknowledgementRange Upper=\"%" PRIu64 "\"  Lower=\"%" PRIu64
                 "\" /></wsrm:SequenceAcknowledgement>",
                 ns_wsrm.uri, ident, upper, lower);
    }
    // The request's header serves for the fault as well, so the blocks just quoted and the old
    // message identifier must not go back with it.
    if (h && (code == WSRM_LAST_EXCEEDED || code == WSRM_ROLLOVER || code == WSRM_INVALID_ACK)) {
        h->wsa__MessageID = nullptr;
        h->wsrm__SequenceAcknowledgement = nullptr;
        h->wsrm__Sequence = nullptr;
    }
    // The remaining codes concern a sequence the table knows, whose AcksTo can receive the fault.
    // A refused or unknown sequence offers no such address.
    if (code != WSRM_CS_REFUSED && code != WSRM_UNKNOWN_SEQUENCE)
        sco->rm_word = WSRM_KIND_FAULT_TO_ACKSTO;
    // The detail buffer is on the stack while the fault outlives this call, so the text is copied
    // into the engine's memory.
    const char *d = detail[0] ? soap_strdup(soap, detail) : nullptr;
    const bool receiver = code == WSRM_SEQUENCE_TERMINATED;
    if (soap->version == 1) {
        if (sf)
            snprintf(sf->FaultCode, 256, "%s", row->subcode);
        if (receiver)
            soap_receiver_fault(soap, row->reason, d);
        else
            soap_sender_fault(soap, row->reason, d);
        // Has to follow soap_sender_fault, which puts its own code there first.
        if (code == WSRM_CS_REFUSED)
            *soap_faultcode(soap) = soap_strdup(soap, row->subcode);
    } else if (receiver) {
        soap_receiver_fault_subcode(soap, row->subcode, row->reason, d);
    } else {
        soap_sender_fault_subcode(soap, row->subcode, row->reason, d);
    }
    // A fault without detail has none, whatever the context held before.
    if (!d)
        *soap_faultdetail(soap) = nullptr;
    if (sco->rm_word == WSRM_KIND_FAULT_TO_ACKSTO && id && h) {
        wsrm_sequence *s = _wsrm_findseq(id);
        // For an outbound sequence, the one carrying replies, the address is taken from the
        // inbound sequence it is paired with.
        wsrm_sequence *in = s && s->direction == WSRM_OUTBOUND ? s->paired : s;
        if (in && in->acks_to)
            h->wsa__To = soap_strdup(soap, in->acks_to);
    }
    return 0;
}

// Finds the child of the SOAP Body with this local name in the reliable-messaging namespace, so an
// application's own element of the same name does not match. Null also comes back for a request
// without a policy, and _wsrm_validate then refuses its CreateSequence.
struct soap_dom_element *_wsrm_chkbody(SCO_Holder *holder, const char *name)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->rm_policy || !sco->soap)
        return nullptr;
    struct soap_dom_element *body = sco->body_doc;
    if (body && body->name && !strstr(body->name, "Body") && body->prnt)
        body = body->prnt;
    for (struct soap_dom_element *e = body ? body->elts : nullptr; e; e = e->next) {
        if (!e->name || !e->nstr || strcmp(e->nstr, ns_wsrm.uri) != 0)
            continue;
        const char *colon = strchr(e->name, ':');
        if (strcmp(colon ? colon + 1 : e->name, name) == 0)
            return e;
    }
    return nullptr;
}

// The connection may be gone already, for instance after _wsrm_early_accept; EV_Sink is set either
// way.
void _wsrm_accept_and_close(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (sco->conn) {
        send_http_status(sco->conn, 202);
        conn_close_delete(&sco->conn);
    }
    sco->event = EV_Sink;
}

// Unlike _wsrm_accept_and_close it leaves the event alone, so the request goes on to be served.
// Both addresses have to be real, because a reply or a fault without one would still need this
// connection.
void _wsrm_early_accept(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    SOAP_ENV__Header *h = header(sco);
    // An address is real when it is present and is neither of the two anonymous forms; a missing
    // ReplyTo therefore keeps the connection open.
    auto real = [](const wsa__EndpointReferenceType *e) {
        return e && e->Address && strcmp(e->Address, wsrm_anonymous_2004) != 0 &&
               strcmp(e->Address, wsrm_anonymous_2005) != 0;
    };
    if (h && real(h->wsa__ReplyTo) && real(h->wsa__FaultTo) && sco->conn) {
        send_http_status(sco->conn, 202);
        conn_close_delete(&sco->conn);
    }
}

// The order matters: the addressing is checked first, because classify relies on the action and a
// fault may travel to an address checked there. Kind, sequence and handling follow, each needing
// the result of the one before.
void WSRM_afterparsebody(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return;
    // A message waiting for its turn comes back here.
    if (wsrm_table.enabled && sco->rm_policy) {
        // Such a message passed the checks below on an earlier pass. Going through them again
        // would claim its number a second time and take it for a duplicate of itself.
        if (wsrm_message *m = _wsrm_carriedmsg(holder)) {
            const int r = _wsrm_delivermsg(holder);
            if (r != 0 && r != WSRM_FAULT_RAISED) {
                _wsrm_setfault(holder, WSRM_SEQUENCE_TERMINATED, m->seq ? m->seq->id : nullptr);
                sco->event = EV_Fail;
            }
            return;
        }
    }
    int wsa = wsa_check_replyto(holder);
    if (wsa != 0 && wsa != WSA_NONE) {
        vnx_catlog(VNX_SET_DROSK, 71);
        wsa_set_fault(holder, wsa);
        sco->event = EV_Fail;
        return;
    }
    if (wsa == WSA_NONE) {
        // Delivered without its sequence, the message would never be
        // acknowledged and its sender would deliver it again and again.
        if (sequence_message(sco)) {
            char text[256];
            if (vnx_cattext(text, sizeof text, VNX_SET_DROSK, 1057) < 0)
                snprintf(text, sizeof text, "A reliable message needs its WS-Addressing headers");
            SCO_set_error(sco, InnerError, 1000, text, nullptr);
            sco->event = EV_Fail;
            return;
        }
        service_named(sco);
        return;
    }
    const int kind = classify(sco);
    // With test hooks enabled, a hook that returns nonzero takes the message over and nothing
    // below is done.
    if (wsrm_table.test_hooks && _wsrm_testhook_in(holder, kind) != 0)
        return;
    if (kind == KIND_NONE) {
        _wsrm_early_accept(holder);
        service_named(sco);
        return;
    }
    wsrm_sequence *s = nullptr;
    // The fault is already on the context, raised by refuse, so only the event is left to set.
    if (_wsrm_validate(holder, kind, &s) != 0) {
        vnx_catlog(VNX_SET_DROSK, 72);
        sco->event = EV_Fail;
        return;
    }
    int r = by_kind(holder, kind, &s);
    if (r < 0) {
        // The results of by_kind are bare codes and need their fault raised here, unless the error
        // is on the SCO already. s may be null, and then a fixed text stands in for the
        // identifier.
        if (r != WSRM_FAULT_RAISED)
            _wsrm_setfault(holder, r, s ? s->id : "unknown sequence identifier");
        sco->event = EV_Fail;
        return;
    }
    // A message put to sleep has EV_SLEEP here and must keep it: service_named would turn it into
    // EV_OK and send the message on ahead of its turn.
    if (kind == KIND_SEQUENCE && sco->event == EV_OK)
        service_named(sco);
}

void WSRM_vnxfailure(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return;
    wsrm_message *m = wsrm_table.enabled && sco->rm_policy ? _wsrm_carriedmsg(holder) : nullptr;
    if (m && sco->error) {
        // This kind and code is treated as an answer from the service, so the turn passes to the
        // next message. After any other error next_number is not advanced here, and in-order
        // messages behind this one keep waiting.
        if (sco->error->kind == VarnexError && sco->error->code == 11)
            _wsrm_servicefailed(holder);
        else
            m->state.store(WSRM_MSG_DELIVERY_FAILED);
    }
    // Set whether or not a message was found, so a failure outside any sequence goes on in the
    // same way.
    sco->event = EV_Default;
}
