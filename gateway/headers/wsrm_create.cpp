/*
 * wsrm_create.cpp - CreateSequence: the inbound sequence under an
 * identifier of the gateway's own, the offered sequence of the replies
 * paired with it, and the CreateSequenceResponse body.
 *
 * Acknowledgements travel back on the request's connection when AcksTo is
 * the anonymous address, and to AcksTo otherwise, but only to an address
 * the configuration allows replies to: any other AcksTo is refused rather
 * than made a place the gateway connects to at a client's word.  An
 * offered identifier that is already in the table is refused too: one
 * identifier names one sequence.
 */
#include "wsrm.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "droskH.h"

#include "FSM.h"
#include "drosktrace.h"
#include "mapping/gdom.h"
#include "wsuuid.h"
#include "scostore.h"
#include "tembra.h"
#include "vnx_ordal.h"
#include "wsaddress.h"
#include "wsrm_clean.h"
#include "wsrm_table.h"

namespace {

// The part after the first colon, so "wsrm:Offer" gives "Offer" and a name without a prefix comes
// back whole. A null name gives "", which keeps the strcmp in child() valid.
const char *local_of(const char *name)
{
    const char *colon = name ? strchr(name, ':') : nullptr;
    return colon ? colon + 1 : (name ? name : "");
}

// Searches direct children only and compares local names, whatever the prefix. A null parent gives
// null, so lookups can be nested without a check at each level.
struct soap_dom_element *child(struct soap_dom_element *e, const char *local)
{
    for (struct soap_dom_element *c = e ? e->elts : nullptr; c; c = c->next) {
        if (c->name && strcmp(local_of(c->name), local) == 0)
            return c;
    }
    return nullptr;
}

// Null means the element is absent, "" that it is present but empty. Callers rely on the
// difference: no Offer is fine, an empty offered Identifier is not.
const char *text_of(struct soap_dom_element *e)
{
    return e ? (e->text ? e->text : "") : nullptr;
}

struct soap_dom_element *offer_child(SCO_Holder *holder, const char *local)
{
    return child(child(_wsrm_chkbody(holder, "CreateSequence"), "Offer"), local);
}

const char *message_id(SCO *sco)
{
    return sco->soap && sco->soap->header ? sco->soap->header->wsa__MessageID : nullptr;
}

// Null stands for a null input as well as for exhausted memory; a caller that must tell them apart
// has to look at the input again.
char *heap_copy(const char *text)
{
    return text ? strdup(text) : nullptr;
}

// Builds a sequence that is not in the table yet. The caller owns it until _wsrm_insseq succeeds
// and must discard() it on any earlier failure. The policy is borrowed from the SCO, not copied.
wsrm_sequence *fresh(SCO *sco, int direction)
{
    wsrm_sequence *s = _wsrm_newseq();
    if (!s)
        return nullptr;
    ws_time now;
    _wsrm_clock(&now);
    s->direction = direction;
    s->created = s->last_activity = now;
    s->policy = static_cast<const wsrm_policy *>(sco->rm_policy);
    s->soap12 = sco->soap && sco->soap->version == 2 ? 1 : 0;
    const char *expires = s->policy->expires;
    // An expiry of 0 means none is set; an unusable duration, which comes back negative, is
    // treated the same way. _wsrm_max_retries then falls back to the default limit if the policy
    // sets none.
    s->expiry = expires && *expires ? WS_duration2time(expires) : 0;
    if (s->expiry < 0)
        s->expiry = 0;
    s->state.store(WSRM_ACTIVE);
    return s;
}

// For sequences the table does not hold: _wsrm_destroyseq leaves the structure itself to be freed
// here.
void discard(wsrm_sequence *s)
{
    _wsrm_destroyseq(s);
    free(s);
}

wsrm_sequence *_wsrm_newinboundseq(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco->rm_policy)
        return nullptr;
    wsrm_sequence *s = fresh(sco, WSRM_INBOUND);
    if (!s)
        return nullptr;
    if (ws_uuid_create(s->id, sizeof s->id) != 0) {
        vnx_catlog(VNX_SET_DROSK, 66);
        discard(s);
        return nullptr;
    }
    // The request's MessageID is kept as the key by which a repeated CreateSequence finds this
    // sequence again.
    _wsrm_copy_id(s->csid, message_id(sco));
    drosk_trace_catalog(100, 1629, s->id);
    s->acks_to = heap_copy(_wsrm_acksto_address(holder));
    SOAP_ENV__Header *h = sco->soap->header;
    const char *reply_to = h && h->wsa__ReplyTo ? h->wsa__ReplyTo->Address : nullptr;
    s->reply_to = heap_copy(reply_to);
    s->anonymous = _wsrm_anonymous(s->acks_to) ? 1 : 0;
    // A missing ReplyTo is allowed, so a null copy counts as a failure only when there was an
    // address to copy. AcksTo is required either way.
    if (!s->acks_to || (reply_to && !s->reply_to)) {
        discard(s);
        return nullptr;
    }
    if (_wsrm_insseq(s) != 0) {
        vnx_catlog(VNX_SET_DROSK, 67);
        discard(s);
        return nullptr;
    }
    return s;
}

// Unlike the inbound side, the identifier is the client's own, so the insertion can fail on it. An
// empty identifier is refused before anything is allocated.
wsrm_sequence *_wsrm_newoutboundseq(SCO_Holder *holder, const char *offered)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco->rm_policy || !offered || !*offered)
        return nullptr;
    wsrm_sequence *s = fresh(sco, WSRM_OUTBOUND);
    if (!s)
        return nullptr;
    _wsrm_copy_id(s->id, offered);
    drosk_trace_catalog(100, 1630, s->id);
    if (_wsrm_insseq(s) != 0) {
        vnx_catlog(VNX_SET_DROSK, 67);
        discard(s);
        return nullptr;
    }
    return s;
}

// The CreateSequenceResponse, in the request's engine context.
struct soap_dom_element *_wsrm_compose_csr(SCO_Holder *holder, wsrm_sequence *in)
{
    SCO *sco = holder_get_sco(holder);
    struct soap *soap = sco->soap;
    struct soap_dom_element *root = gdom_new_element(soap, ns_wsrm.uri, "wsrm:CreateSequenceResponse");
    struct soap_dom_element *id = root ? gdom_add_child(root, ns_wsrm.uri, "wsrm:Identifier") : nullptr;
    if (!id || gdom_set_text(id, in->id) != 0)
        return nullptr;
    // The pair's link is read here, so the caller holds the table lock. Accept is written only
    // when an offer was taken up, and its AcksTo tells the client where to acknowledge the
    // replies.
    if (in->paired) {
        const auto *ep = static_cast<const cfg_endpoint *>(sco->endpoint);
        struct soap_dom_element *accept = gdom_add_child(root, ns_wsrm.uri, "wsrm:Accept");
        struct soap_dom_element *acks = accept ? gdom_add_child(accept, ns_wsrm.uri, "wsrm:AcksTo") : nullptr;
        struct soap_dom_element *addr = acks ? gdom_add_child(acks, ns_wsa.uri, "wsa:Address") : nullptr;
        if (!addr || !ep || !ep->endpoint)
            return nullptr;
        std::string external = _wsrm_external_address(ep->endpoint);
        if (gdom_set_text(addr, external.empty() ? ep->endpoint : external.c_str()) != 0)
            return nullptr;
    }
    sco->rm_word = WSRM_KIND_CSR;
    drosk_trace_catalog(100, 1631, in->id);
    return root;
}

// The Offer's expiry against the policy's: 0, or -6.
int offer_expiry_allowed(SCO_Holder *holder, const wsrm_policy *pol)
{
    const char *offered = text_of(offer_child(holder, "Expires"));
    const bool policy_expires = pol->expires && *pol->expires;
    // An offer without Expires has no limit, which is refused when the policy sets one.
    if (!offered)
        return policy_expires ? WSRM_CS_REFUSED : 0;
    time_t t = WS_duration2time(offered);
    if (t < 0)
        return WSRM_CS_REFUSED;
    if (policy_expires) {
        time_t p = WS_duration2time(pol->expires);
        // One unit of slack is allowed: with a policy of 3600, an offer of 3601 passes and 3602 is
        // refused. A policy duration that cannot be read refuses every offer that states an
        // Expires.
        if (p < 0 || p + 1 < t)
            return WSRM_CS_REFUSED;
    }
    return 0;
}

} // namespace

const char *_wsrm_acksto_address(SCO_Holder *holder)
{
    struct soap_dom_element *acks = child(_wsrm_chkbody(holder, "CreateSequence"), "AcksTo");
    return text_of(child(acks, "Address"));
}

std::string _wsrm_external_address(const char *address)
{
    const char *port = getenv("EXTERNALPORT");
    if (!address || !port || !*port || strlen(port) > 5)
        return "";
    for (const char *p = port; *p; p++) {
        if (*p < '0' || *p > '9')
            return "";
    }
    long n = strtol(port, nullptr, 10);
    if (n < 1 || n > 65534)
        return "";
    // The first colon ends the scheme and the second starts the port, so an address without an
    // explicit port, or without a path after it, gives "".
    const char *scheme = strchr(address, ':');
    const char *colon = scheme ? strchr(scheme + 1, ':') : nullptr;
    const char *slash = colon ? strchr(colon, '/') : nullptr;
    if (!colon || !slash)
        return "";
    std::string out(address, (size_t)(colon + 1 - address));
    out += port;
    out += slash;
    if (out.size() > 1023)
        out.resize(1023);
    return out;
}

int _wsrm_newsequence(SCO_Holder *holder, wsrm_sequence **out)
{
    *out = nullptr;
    SCO *sco = holder_get_sco(holder);
    const auto *pol = static_cast<const wsrm_policy *>(sco->rm_policy);
    // A module that is off ages nothing: its sequences would never go.
    if (!pol || !wsrm_table.enabled)
        return WSRM_CS_REFUSED;
    wsrm_sequence *in = nullptr;
    if (const char *mid = message_id(sco)) {
        // The MessageID is shortened by the same function that stored the key, so an overlong one
        // still matches its sequence.
        char cut[WSRM_ID_LEN];
        _wsrm_copy_id(cut, mid);
        // The sequence found may be Wait Clean, which the clean-up may
        // delete at any time: it is read under the table lock only.
        if (vnx_mutex_lock(&wsrm_table.lock) != 0) {
            vnx_catlog(VNX_SET_DROSK, 63);
        } else {
            wsrm_sequence *s = _wsrm_findseq_bycsid(cut);
            const bool ended = s && s->state.load() != WSRM_ACTIVE;
            if (ended)
                _wsrm_setfault(holder, WSRM_SEQUENCE_TERMINATED, s->id);
            vnx_mutex_unlock(&wsrm_table.lock);
            if (ended)
                return WSRM_FAULT_RAISED;
            in = s;
        }
    }
    // The expiry and AcksTo checks come before anything is created, so a refusal here leaves
    // nothing in the table.
    if (!in) {
        if (offer_expiry_allowed(holder, pol) != 0)
            return WSRM_CS_REFUSED;
        const char *acks_to = _wsrm_acksto_address(holder);
        if (!acks_to ||
            !(_wsrm_anonymous(acks_to) || (strncmp(acks_to, "http://", 7) == 0 && wsa_reply_address_allowed(acks_to))))
            return WSRM_CS_REFUSED;
        const char *offered = text_of(offer_child(holder, "Identifier"));
        in = _wsrm_newinboundseq(holder);
        if (!in)
            return WSRM_CS_REFUSED;
        // No offer leaves o null and the sequence unpaired; an offer that cannot be taken up
        // refuses the whole request.
        wsrm_sequence *o = offered ? _wsrm_newoutboundseq(holder, offered) : nullptr;
        if (offered && !o) {
            // The inbound sequence is already in the table, so it has to be deleted through the
            // table rather than with discard().
            WSRM_delseq(in->id);
            return WSRM_CS_REFUSED;
        }
        if (vnx_mutex_lock(&wsrm_table.lock) != 0) {
            vnx_catlog(VNX_SET_DROSK, 63);
            return WSRM_SEQUENCE_TERMINATED;
        }
        // Linked both ways: WSRM_replygot goes from the inbound sequence to the one that numbers
        // replies, and _wsrm_compose_termseq goes back for the ReplyTo address.
        if (o) {
            o->paired = in;
            in->paired = o;
        }
    } else if (vnx_mutex_lock(&wsrm_table.lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        return WSRM_SEQUENCE_TERMINATED;
    }
    // Both branches arrive with the table lock held. A repeated request is answered from the
    // existing sequence, with the same identifier and Accept.
    struct soap_dom_element *csr = _wsrm_compose_csr(holder, in);
    vnx_mutex_unlock(&wsrm_table.lock);
    if (!csr) {
        vnx_catlog(VNX_SET_DROSK, 68);
        return WSRM_CS_REFUSED;
    }
    sco->body_doc = csr;
    *out = in;
    sco->event = EV_InfraMsg;
    return 0;
}
