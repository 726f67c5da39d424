/*
 * wsaddress.cpp - WS-Addressing (see wsaddress.h).
 */
#include "wsaddress.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "droskH.h"

#include "FSM.h"
#include "handler.h"
#include "kestin.h"
#include "pipeline.h"
#include "sco.h"
#include "scostore.h"
#include "tembra.h"
#include "transport/canned_reply.h"
#include "transport/http.h"
#include "transport/webserver.h"
#include "vnx_ordal.h"
#include "vnxmisc.h"
#include "vnxserver.h"
#include "wsrm_send.h"
#include "wsrm_table.h"
#include "wsuuid.h"

namespace {

// The identifier buffer: 128 characters, its terminator, and what the
// request is to the identifier (ROLE_AT): the outbound request waiting under
// it, or a callback answering it.  Each takes only its own index entry away.
enum { ID_BUFFER = 130, ROLE_AT = 129, ROLE_OUTBOUND = 'o', ROLE_CALLBACK = 'c' };
// A callback looks for its waiter at most RECEIVE_TRIES times with RECEIVE_PAUSE_MS after each
// miss, so it holds its worker for about 10 x 10 = 100 ms before it goes to sleep.
enum {
    ACTION_TEXT = 1024,
    REPLY_SEND_MS = 5000,
    TABLE_BUCKETS = 500,
    RECEIVE_TRIES = 10,
    RECEIVE_PAUSE_MS = 10,
    WATCH_MS = 100
};

// Names the property as well as the handlers; SCO_get_property finds the identifier buffer only
// under the name given to module_register.
const char MODULE[] = "WS-Addressing";
// Written into the ReplyTo address by wsa_add_request_headers and searched for in the request path
// by wsa_receive_reply, so both sides must keep the same text.
const char MSG_ID_MARK[] = "/wsa_Msg_ID=";
const char ANON_2005[] = "http://www.w3.org/2005/08/addressing/anonymous";
// The namespace of reply actions; the host is the gateway's own name.
const char RELIABLE_REPLY_NS[] = "http://www.vesk.example/webservices/reliable";

// Whoever removes an entry owns the waiter and has to wake it; that is how a callback and the
// watchdog never both wake one request.
hash_table *g_pending;        // identifier -> waiting SCO_Holder
// The index is stored plus one because index 0 would otherwise be a null pointer, which reads as
// "not found".
hash_table *g_outbound_index; // identifier -> holder index + 1
hash_table *g_callback_index; // identifier -> holder index + 1
std::atomic<bool> g_watch_run{false};
// True while no watchdog runs, so that wsa_cleanup does not wait for a thread that was never
// started.
std::atomic<bool> g_watch_done{true};

// The values index the array in ns_address, so the order here and there must agree.
enum WsaAddress { ANONYMOUS, NONE, FAULT_ACTION };

// The addresses of the 2004/08 namespace.
const std::string &ns_address(WsaAddress which)
{
    static const std::string texts[] = {std::string(ns_wsa.uri) + "/role/anonymous", std::string(ns_wsa.uri) + "/none",
                                        std::string(ns_wsa.uri) + "/fault"};
    return texts[which];
}

// Knows the 2004/08 addresses alone; the 2005/08 anonymous address does not match here and is let
// through separately in wsa_reply_address_allowed.
bool anonymous_or_none(const char *address)
{
    return strcmp(address, ns_address(ANONYMOUS).c_str()) == 0 || strcmp(address, ns_address(NONE).c_str()) == 0;
}

const char *epr_address(const wsa__EndpointReferenceType *e)
{
    return e && e->Address ? e->Address : nullptr;
}

// A ReplyTo or FaultTo address that asks for the reply elsewhere.
bool elsewhere(const char *address)
{
    return address && !anonymous_or_none(address);
}

// An empty string buffer in the engine's memory: it lives as long as the context's data and is not
// freed singly. SIZE must be at least 1, as the first byte is written.
char *soap_text(struct soap *soap, size_t size)
{
    auto *p = static_cast<char *>(soap_malloc(soap, size));
    if (p)
        p[0] = '\0';
    return p;
}

SOAP_ENV__Header *header_of(const SCO *sco)
{
    return sco && sco->soap ? sco->soap->header : nullptr;
}

// The request's "WS-Addressing" property, made when it has none yet; null
// after logging when it cannot be had.
char *property_of(SCO_Holder *holder)
{
    void *v = nullptr;
    // A nonzero result is a failed lookup; success with v still null means that the request has no
    // property yet.
    if (SCO_get_property(holder, &v, MODULE) != 0) {
        vnx_catlog(VNX_SET_DROSK, 188, MODULE);
        return nullptr;
    }
    if (!v) {
        v = wsa_property_create();
        if (!v || SCO_set_property(holder, v, MODULE) != 0) {
            // The buffer was not taken over, so it is freed here. Its identifier is still empty,
            // so no index entry is touched.
            wsa_property_destroy(v);
            vnx_catlog(VNX_SET_DROSK, 300, "wsaddress", __LINE__);
            return nullptr;
        }
    }
    return static_cast<char *>(v);
}

// Unlike property_of this never creates a buffer, so a mere check leaves requests without
// addressing as they are.
char *property_if_any(SCO_Holder *holder)
{
    void *v = nullptr;
    return SCO_get_property(holder, &v, MODULE) == 0 ? static_cast<char *>(v) : nullptr;
}

// Enters HOLDER's index under ID. Returns -1 without a table or when the holder has no index, else
// the result of the insert.
int put_index(hash_table *t, const char *id, SCO_Holder *holder)
{
    int index = holder_index(holder);
    if (!t || index < 0)
        return -1;
    return hash_insert(t, id, reinterpret_cast<void *>((intptr_t)index + 1));
}

// The reverse of put_index: a stored 1 gives index 0, and a missing entry (null) gives -1, the
// same answer as for a missing table.
int index_of(hash_table *t, const char *id)
{
    if (!t)
        return -1;
    return (int)(reinterpret_cast<intptr_t>(hash_find(t, id)) - 1);
}

// The text of the first wsa:RelatesTo element in the received bytes, or ""
// when there is none.  The answer is read by the waiting request later; a
// callback that does not name the waiting identifier is refused before.
std::string received_relates_to(const SCO *sco)
{
    // The chunks are joined first, since the element may be split across two of them.
    std::string all;
    for (const InputChunk *c = sco->in_head; c; c = c->next)
        all.append(c->data + c->offset, (size_t)c->length);
    size_t p = all.find("RelatesTo");
    // The name must follow ':' or '<', so "wsa:RelatesTo" and "<RelatesTo" count while
    // "NotRelatesTo" is passed over.
    while (p != std::string::npos && p > 0 && all[p - 1] != ':' && all[p - 1] != '<')
        p = all.find("RelatesTo", p + 1);
    if (p == std::string::npos)
        return std::string();
    size_t open_end = all.find('>', p);
    // An element closed in its own tag, as in "<wsa:RelatesTo/>", has no text and gives the empty
    // string.
    if (open_end == std::string::npos || all[open_end - 1] == '/')
        return std::string();
    size_t close = all.find('<', open_end + 1);
    if (close == std::string::npos)
        return std::string();
    std::string text = all.substr(open_end + 1, close - open_end - 1);
    // Surrounding white space is dropped because the caller compares for equality: "\n uuid:1 "
    // gives "uuid:1", and white space alone gives "".
    const char *ws = " \t\r\n";
    size_t a = text.find_first_not_of(ws), b = text.find_last_not_of(ws);
    return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

// Ends the callback's HTTP exchange: sends STATUS if there is still a connection, closes it and
// leaves EVENT as the callback's next step.
void answer_callback(SCO *sco, int status, int event)
{
    if (sco->conn)
        send_http_status(sco->conn, status);
    conn_close_delete(&sco->conn);
    sco->event = event;
}

template <typename T> void swap_members(T &a, T &b)
{
    T t = a;
    a = b;
    b = t;
}

// The callback's received message becomes the waiting request's answer:
// its engine context and input move over; the waiting request keeps its
// own session, so that everything it holds there stays valid.  The engine
// takes the waiting request's namespace table too: the callback's is the
// callback's, which ends before the answer is parsed.
void hand_over(SCO *waiting, SCO *callback)
{
    // Taken before the swap; afterwards waiting->soap is the callback's context and the request's
    // own table could no longer be reached from it.
    const struct Namespace *own = waiting->soap ? waiting->soap->namespaces : nullptr;
    // The old input goes first, so that the swap does not pass it on to the callback.
    SCO_free_input_chain(waiting);
    // Members are swapped rather than copied, so each chain and context keeps exactly one owner
    // and is released once. The position and length members must move together with the chain they
    // describe.
    swap_members(waiting->in_head, callback->in_head);
    swap_members(waiting->in_tail, callback->in_tail);
    swap_members(waiting->in_total, callback->in_total);
    swap_members(waiting->in_pos, callback->in_pos);
    swap_members(waiting->in_cursor, callback->in_cursor);
    swap_members(waiting->in_cursor_off, callback->in_cursor_off);
    swap_members(waiting->in_len, callback->in_len);
    swap_members(waiting->in_len_copy, callback->in_len_copy);
    swap_members(waiting->http_in, callback->http_in);
    swap_members(waiting->soap, callback->soap);
    if (waiting->soap) {
        // The context's back pointer has to follow the swap, or engine callbacks would work on the
        // other request.
        waiting->soap->user = waiting;
        if (own)
            SCO_engine_take_namespaces(waiting->soap, own);
    }
    if (callback->soap)
        callback->soap->user = callback;
}

// Fails waiting requests whose time has run out. It runs detached until g_watch_run is cleared.
void *watchdog(void *)
{
    while (g_watch_run.load()) {
        // Keys are copied under the table lock and acted on after the unlock, so no entry is
        // removed and no request woken in the middle of the walk.
        std::vector<std::string> expired;
        if (hash_lock(g_pending) == 0) {
            hash_walk(
                g_pending,
                [](const char *key, void *value, void *arg) {
                    SCO *sco = holder_get_sco(static_cast<SCO_Holder *>(value));
                    // A holder that no longer has an SCO is treated like an expired one, so its
                    // entry does not stay in the table.
                    if (!sco || SCO_is_expired(sco) != 0)
                        static_cast<std::vector<std::string> *>(arg)->push_back(key);
                    return 0;
                },
                &expired);
            hash_unlock(g_pending);
        }
        // The remover owns the waiter: a callback that took it first wins.
        for (const std::string &id : expired)
            if (auto *h = static_cast<SCO_Holder *>(hash_remove(g_pending, id.c_str())))
                FSM_SCO_wakeup(h, ST_Delete, -1);
        // The pause is cut into 10 ms slices so that wsa_cleanup, which waits for this thread, is
        // not held up for the whole WATCH_MS.
        for (int waited = 0; waited < WATCH_MS && g_watch_run.load(); waited += 10)
            ws_sleep_ms(10);
    }
    // Must stay the thread's last act on shared state: wsa_cleanup frees the tables as soon as it
    // sees this.
    g_watch_done.store(true);
    return nullptr;
}

// Also used when wsa_init made only some of the tables. The pointers are nulled because put_index,
// index_of and wsa_property_destroy test them and may be called later.
void free_tables()
{
    hash_free(g_pending);
    hash_free(g_outbound_index);
    hash_free(g_callback_index);
    g_pending = g_outbound_index = g_callback_index = nullptr;
}

// One row per fault code: SENDER picks a sender or a receiver fault, and a null DETAIL leaves the
// detail out.
struct Fault {
    int code;
    const char *subcode;
    const char *reason;
    const char *detail;
    bool sender;
};

const Fault FAULTS[] = {
    {WSA_INVALID_HEADER, "wsa:InvalidMessageInformationHeader",
     "A message information header is not valid and the message cannot be processed", "invalid header", true},
    {WSA_HEADER_REQUIRED, "wsa:MessageInformationHeaderRequired",
     "A required message information header, To, MessageID, or Action, is not present", "Missing Header QName", true},
    {WSA_DESTINATION_UNREACHABLE, "wsa:DestinationUnreachable",
     "No route can be determined to reach the destination role defined by the WS-Addressing To", nullptr, true},
    {WSA_ACTION_NOT_SUPPORTED, "wsa:ActionNotSupported", "The [action] cannot be processed at the receiver.",
     "[action]", true},
    {WSA_ENDPOINT_UNAVAILABLE, "wsa:EndpointUnavailable", "The endpoint is unable to process the message at this time.",
     "The endpoint is unable to process the message at this time.", false},
};
// Used for a code without a row in FAULTS; it is reported as a receiver fault.
const Fault UNKNOWN_FAULT = {0, "Unknown fault", "Unknown fault happens when prcess WS-Addressing information", nullptr,
                             false};

} // namespace

// The zeroed buffer means "no identifier, no role", the state in which destroying it leaves the
// indexes alone and wsa_receive_reply treats a callback as new.
void *wsa_property_create(void)
{
    void *p = WS_malloc_any(ID_BUFFER);
    if (p)
        memset(p, 0, ID_BUFFER);
    return p;
}

void wsa_property_destroy(void *buffer)
{
    auto *id = static_cast<char *>(buffer);
    if (!id)
        return;
    // An empty identifier was never entered anywhere, so there is nothing to take out of an index.
    if (*id) {
        // Request and callback carry the same identifier in different tables. The role byte picks
        // the table; without it the end of a callback could remove the entry of the request it
        // answers.
        hash_table *t = id[ROLE_AT] == ROLE_OUTBOUND ? g_outbound_index : g_callback_index;
        // The entry may be gone already: wsa_receive_reply removes the outbound one as soon as it
        // has the waiter.
        if (t && hash_find(t, id))
            hash_remove(t, id);
    }
    WS_free(id);
}

int wsa_init(void)
{
    // The start-up configuration; without one nothing is configured.
    const cfg_instance *inst = srv_cfg_handle ? cfg_get_instance(srv_cfg_handle) : nullptr;
    // Without a configured addressing endpoint no table, handler or thread is made. This counts as
    // success, and the other functions then meet null tables.
    if (!inst || inst->wsa_count < 1)
        return 0;
    // Each table is made only if the one before it was, so testing the last pointer covers all
    // three.
    g_pending = hash_create(TABLE_BUCKETS, 1);
    g_outbound_index = g_pending ? hash_create(TABLE_BUCKETS, 1) : nullptr;
    g_callback_index = g_outbound_index ? hash_create(TABLE_BUCKETS, 1) : nullptr;
    if (!g_callback_index) {
        free_tables();
        return -1;
    }
    if (module_register(MODULE, wsa_property_create, wsa_property_destroy) != 0 ||
        handler_register(MODULE, wsa_after_send, {ST_WSAWait, HANDLER_DO, 0}) != 0 ||
        handler_register(MODULE, wsa_receive_reply, {ST_WSACopy, HANDLER_DO, 0}) != 0 ||
        handler_register(MODULE, wsa_check_callback, {ST_Receive, HANDLER_EXIT, 0}) != 0) {
        // wsa_cleanup undoes whatever part of the registration succeeded. It does not wait here,
        // since g_watch_done is still true.
        wsa_cleanup();
        return -1;
    }
    // Both flags are set before the thread starts; set later, they could overwrite what the thread
    // itself stores or let it end at once.
    g_watch_run.store(true);
    g_watch_done.store(false);
    vnx_thread_t t;
    if (vnx_thread_create(&t, watchdog, nullptr) != 0) {
        // No thread exists to set this, and wsa_cleanup would otherwise wait for ever.
        g_watch_done.store(true);
        wsa_cleanup();
        return -1;
    }
    vnx_thread_detach(t);
    return 0;
}

// The watchdog is stopped before anything else goes, as it walks g_pending; the tables are freed
// last, after the handlers that use them are unregistered.
void wsa_cleanup(void)
{
    g_watch_run.store(false);
    while (!g_watch_done.load())
        ws_sleep_ms(5);
    handler_unregister(MODULE, {ST_WSAWait, HANDLER_DO, 0});
    handler_unregister(MODULE, {ST_WSACopy, HANDLER_DO, 0});
    handler_unregister(MODULE, {ST_Receive, HANDLER_EXIT, 0});
    module_unregister(MODULE);
    free_tables();
}

namespace {

// EXTERNALWSATO: the operator's address for replies to a ReplyTo, or null.
const char *external_reply_to()
{
    // An empty value counts as unset.
    const char *v = getenv("EXTERNALWSATO");
    return v && *v ? v : nullptr;
}

// An http or https address taken apart for comparing: the host in lower
// case, the port given or the scheme's own, the rest (path and query) as
// it stands.  False for any other scheme, an empty host, a port that is
// no number and an authority with userinfo.
struct address_parts {
    bool tls = false;
    std::string host;
    long port = 0;
    std::string rest;
};

bool split_address(const char *address, address_parts *out)
{
    const char *a = address;
    if (strncasecmp(a, "http://", 7) == 0) {
        a += 7;
    } else if (strncasecmp(a, "https://", 8) == 0) {
        out->tls = true;
        a += 8;
    } else {
        return false;
    }
    // The authority ends at the first '/', '?' or '#', so a query directly after the host does not
    // become part of the host name.
    const size_t n = strcspn(a, "/?#");
    const std::string authority(a, n);
    if (authority.find('@') != std::string::npos)
        return false;
    // The last colon starts the port unless a ']' follows it: "[::1]:81" has port 81, while
    // "[::1]" has none and keeps its whole text as host.
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) != std::string::npos)
        colon = std::string::npos; // a colon inside an IPv6 literal
    out->host = authority.substr(0, colon);
    for (char &ch : out->host)
        ch = (char)tolower((unsigned char)ch);
    out->port = out->tls ? 443 : 80;
    if (colon != std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        // Five digits at most keep the number small, and the digit check refuses signs and blanks
        // that strtol would accept.
        if (digits.empty() || digits.size() > 5 || strspn(digits.c_str(), "0123456789") != digits.size())
            return false;
        out->port = strtol(digits.c_str(), nullptr, 10);
        if (out->port < 1 || out->port > 65535)
            return false;
    }
    out->rest = a[n] ? std::string(a + n) : std::string("/");
    return !out->host.empty();
}

// Whether ADDRESS is exactly the address of one of the configured
// outbound endpoints: no prefix of it, nothing appended.
bool outbound_address(cfg_handle *cfg, const char *address)
{
    address_parts want;
    if (!split_address(address, &want))
        return false;
    for (const cfg_service_name *s = cfg_get_services(cfg); s; s = s->next) {
        // Selecting a service changes the state of CFG, so the endpoint has to be read straight
        // after its own selection.
        const cfg_endpoint *e = cfg_select_outbound_service(cfg, s->name) == 0 ? cfg_current_outbound(cfg, 0) : nullptr;
        // Declared inside the loop so that a tls flag from an earlier https endpoint does not
        // carry over to an http one.
        address_parts have;
        if (e && e->endpoint && split_address(e->endpoint, &have) && have.tls == want.tls && have.host == want.host &&
            have.port == want.port && have.rest == want.rest)
            return true;
    }
    return false;
}

// Whether ADDRESS is one the configuration allows replies to: under one
// of the gateway's callback endpoints, or a configured outbound endpoint.
bool configured_address(const char *address)
{
    // From here on the handle must be given back; the loop and the second test therefore fall
    // through to one release at the end.
    cfg_handle *cfg = cfg_acquire();
    if (!cfg)
        return 0;
    int allowed = 0;
    for (const cfg_endpoint *e = cfg_first_callback_endpoint(cfg); e && !allowed; e = e->next) {
        const size_t n = e->endpoint ? strlen(e->endpoint) : 0;
        allowed = n > 0 && strncmp(address, e->endpoint, n) == 0 && (address[n] == '\0' || address[n] == '/') &&
                  !strstr(address + n, "..");
    }
    if (!allowed)
        allowed = outbound_address(cfg, address);
    cfg_release(cfg);
    return allowed;
}

} // namespace

const char *wsa_external_reply_to(void)
{
    return external_reply_to();
}

int wsa_reply_address_allowed(const char *address)
{
    // A missing or anonymous address means that the reply goes back to the requester, and none
    // means no reply, so neither needs the configuration.
    if (!address || anonymous_or_none(address) || strcmp(address, ANON_2005) == 0)
        return 1;
    return configured_address(address) ? 1 : 0;
}

// Returns WSA_NONE when addressing plays no part, WSA_OK when the reply addresses can be used, or
// else a code that wsa_set_fault has a row for.
int wsa_check_replyto(SCO_Holder *holder)
{
    SOAP_ENV__Header *h = header_of(holder_get_sco(holder));
    if (!h)
        return WSA_NONE;
    // Without To and Action the message is one without addressing: its
    // blocks stay readable, but none of them shapes the reply.
    if (!h->wsa__To || !h->wsa__Action)
        return WSA_NONE;
    const char *reply_to = epr_address(h->wsa__ReplyTo);
    const char *fault_to = epr_address(h->wsa__FaultTo);
    // A reply sent elsewhere is matched to its request through RelatesTo, which
    // wsa_add_reply_headers fills from this MessageID.
    if ((elsewhere(reply_to) || elsewhere(fault_to)) && !h->wsa__MessageID)
        return WSA_HEADER_REQUIRED;
    if (!wsa_reply_address_allowed(reply_to) || !wsa_reply_address_allowed(fault_to))
        return WSA_DESTINATION_UNREACHABLE;
    return WSA_OK;
}

void wsa_set_fault(SCO_Holder *holder, int code)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->soap)
        return;
    const Fault *f = &UNKNOWN_FAULT;
    // Codes are unique in the table, so running on after a match changes nothing.
    for (const Fault &k : FAULTS)
        if (k.code == code)
            f = &k;
    struct soap *soap = sco->soap;
    const char *detail = f->detail ? SCO_detail_as_xml(soap, f->detail) : nullptr;
    if (f->sender)
        soap_sender_fault_subcode(soap, f->subcode, f->reason, detail);
    else
        soap_receiver_fault_subcode(soap, f->subcode, f->reason, detail);
}

// Turns the request's header block into the reply's in place. Old values must therefore be read
// before they are overwritten: MessageID becomes RelatesTo, and FaultTo and ReplyTo give To before
// both are cleared.
int wsa_add_reply_headers(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    struct soap *soap = sco ? sco->soap : nullptr;
    SOAP_ENV__Header *h = soap ? soap->header : nullptr;
    if (h)
        h->wscoor__CoordinationContext = nullptr; // never echoed
    if (!h || !h->wsa__To || !h->wsa__Action)
        return WSA_NONE;
    const int kind = sco->rm_word;
    const char *external = external_reply_to();
    if (kind == WSRM_KIND_TERMSEQ) {
        // The operator's address is taken whole, never cut to the length of
        // the one it replaces.
        if (external && !(h->wsa__To = soap_strdup(soap, external))) {
            vnx_catlog(VNX_SET_DROSK, 1);
            return -1;
        }
        return WSA_OK;
    }
    // An acknowledgement keeps the addressing headers it already has.
    if (kind == WSRM_KIND_ACK)
        return WSA_OK;
    // Any of the three signs makes the reply a fault, which takes precedence over the kind when
    // the action is chosen.
    const bool fault = soap->fault || soap->error == SOAP_FAULT || sco->error;
    char *action = soap_text(soap, ACTION_TEXT);
    char *id = soap_text(soap, 128);
    if (!action || !id) {
        vnx_catlog(VNX_SET_DROSK, 1);
        return -1;
    }
    // A fault goes out without the reliable messaging blocks, which here would still be those of
    // the request.
    if (fault) {
        snprintf(action, ACTION_TEXT, "%s", ns_address(FAULT_ACTION).c_str());
        h->wsrm__Sequence = nullptr;
        h->wsrm__SequenceAcknowledgement = nullptr;
        h->wsrm__AckRequested = nullptr;
    } else if (kind == WSRM_KIND_CSR) {
        snprintf(action, ACTION_TEXT, "%s/CreateSequenceResponse", ns_wsrm.uri);
        // In SOAP 1.1 the action also travels as the HTTP SOAPAction, so the engine gets the same
        // text.
        if (soap->version == 1)
            soap->action = action;
    } else {
        // Port type "Order" and service "Buy" give RELIABLE_REPLY_NS followed by
        // "/Order_PortType/Buy_Output". The service name is cut at 255 characters.
        const cfg_binding *b = sco->service_def ? sco->service_def->binding : nullptr;
        snprintf(action, ACTION_TEXT, "%s/%s_PortType/%.255s_Output", RELIABLE_REPLY_NS,
                 b && b->port_type ? b->port_type : "", sco->service_name ? sco->service_name : "");
    }
    h->wsa__Action = action;
    char kept[128];
    snprintf(kept, sizeof kept, "%s", h->wsa__MessageID ? h->wsa__MessageID : "");
    if (ws_uuid_create(id, 128) != 0) {
        vnx_catlog(VNX_SET_DROSK, 60);
        return -1;
    }
    h->wsa__MessageID = id;
    h->wsa__RelatesTo = nullptr;
    // A request without a MessageID gets a reply without RelatesTo.
    if (kept[0]) {
        auto *rel = static_cast<wsa__Relationship *>(soap_malloc(soap, sizeof(wsa__Relationship)));
        if (!rel) {
            vnx_catlog(VNX_SET_DROSK, 1);
            return -1;
        }
        soap_default_wsa__Relationship(soap, rel);
        rel->__item = soap_strdup(soap, kept);
        rel->RelationshipType = soap_strdup(soap, "wsa:Reply");
        h->wsa__RelatesTo = rel;
    }
    // For this kind To is left as it stands; the other kinds get their target from the request's
    // FaultTo or ReplyTo.
    if (kind != WSRM_KIND_FAULT_TO_ACKSTO) {
        const char *to = fault ? epr_address(h->wsa__FaultTo) : nullptr;
        // A fault prefers FaultTo and falls back to ReplyTo. reply_to records that the address
        // came from ReplyTo, the one case in which the operator's address may replace it.
        const bool reply_to = !to && (to = epr_address(h->wsa__ReplyTo)) != nullptr;
        // A fault about an address that is not allowed goes back to the
        // requester: nothing is ever sent where the configuration does not say.
        if (to && !wsa_reply_address_allowed(to))
            to = nullptr;
        // Comes after the check, so a refused ReplyTo becomes anonymous and is not replaced by the
        // operator's address.
        if (to && reply_to && external)
            to = external;
        h->wsa__To = soap_strdup(soap, to ? to : ns_address(ANONYMOUS).c_str());
        if (!h->wsa__To) {
            vnx_catlog(VNX_SET_DROSK, 1);
            return -1;
        }
    }
    h->wsa__ReplyTo = nullptr;
    h->wsa__FaultTo = nullptr;
    return WSA_OK;
}

// Fills To, ReplyTo, MessageID and Action before the request is written. The new identifier ties
// the later callback to this request. Returns -1 when the endpoint or the callback endpoint is not
// configured or a step fails.
int wsa_add_request_headers(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    const cfg_operation *op = sco ? sco->service_def : nullptr;
    const cfg_endpoint *callback = op && op->binding ? op->binding->wsa_endpoints : nullptr;
    const auto *target = sco ? static_cast<const cfg_endpoint *>(sco->endpoint) : nullptr;
    if (!sco || !sco->soap || !target || !target->endpoint || !callback || !callback->endpoint)
        return -1;
    // The identifier lives in the property, not in engine memory, because hand_over gives the
    // request another engine context while the identifier stays with the request.
    char *id = property_of(holder);
    if (!id)
        return -1;
    // ROLE_AT as the size allows 128 characters and the terminator, and keeps the role byte at 129
    // out of reach.
    if (ws_uuid_create(id, ROLE_AT) != 0) {
        vnx_catlog(VNX_SET_DROSK, 60);
        return -1;
    }
    struct soap *soap = sco->soap;
    if (!soap->header) {
        soap->header = static_cast<SOAP_ENV__Header *>(soap_malloc(soap, sizeof(SOAP_ENV__Header)));
        if (!soap->header) {
            vnx_catlog(VNX_SET_DROSK, 300, "wsaddress", __LINE__);
            return -1;
        }
        // soap_malloc does not clear its memory; the defaults null the header blocks that are not
        // set below.
        soap_default_SOAP_ENV__Header(soap, soap->header);
    }
    SOAP_ENV__Header *h = soap->header;
    h->wsa__To = soap_strdup(soap, target->endpoint);
    h->wsa__ReplyTo = static_cast<wsa__EndpointReferenceType *>(soap_malloc(soap, sizeof(wsa__EndpointReferenceType)));
    char *reply = soap_text(soap, 1024);
    if (!h->wsa__To || !h->wsa__ReplyTo || !reply) {
        vnx_catlog(VNX_SET_DROSK, 300, "wsaddress", __LINE__);
        return -1;
    }
    soap_default_wsa__EndpointReferenceType(soap, h->wsa__ReplyTo);
    h->wsa__MessageID = id;
    // Set before the entry is made, so that wsa_property_destroy looks in the outbound table even
    // if a later step fails.
    id[ROLE_AT] = ROLE_OUTBOUND;
    // put_index refuses a holder without an index, so such a request is left out of the table;
    // wsa_receive_reply then accepts no callback for it.
    if (holder_index(holder) >= 0 && put_index(g_outbound_index, id, holder) != 0)
        return -1;
    snprintf(reply, 1024, "%s%s%s", callback->endpoint, MSG_ID_MARK, id);
    h->wsa__ReplyTo->Address = reply;
    if (op->input.wsa_action && *op->input.wsa_action) {
        h->wsa__Action = soap_strdup(soap, op->input.wsa_action);
    } else {
        char input[256];
        if (op->input.name && *op->input.name)
            snprintf(input, sizeof input, "%s", op->input.name);
        else
            snprintf(input, sizeof input, "%sRequest", op->name ? op->name : "");
        const char *ns = op->binding->target_ns ? op->binding->target_ns : "";
        const size_t n = strlen(ns);
        char *action = soap_text(soap, 1024);
        if (action)
            snprintf(action, 1024, n && ns[n - 1] == '/' ? "%s%s/%s" : "%s/%s/%s", ns,
                     op->binding->port_type ? op->binding->port_type : "", input);
        h->wsa__Action = action;
    }
    // Covers both branches: a failed copy of the configured action and a failed buffer for the
    // built one.
    if (!h->wsa__Action) {
        vnx_catlog(VNX_SET_DROSK, 300, "wsaddress", __LINE__);
        return -1;
    }
    return 0;
}

// Puts the sent request to rest until its callback comes. Its own connection is closed first, as
// the answer arrives on another one.
int wsa_after_send(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return 0;
    conn_close_delete(&sco->conn);
    const SOAP_ENV__Header *h = header_of(sco);
    const char *id = h ? h->wsa__MessageID : nullptr;
    // Once in the table the request is another thread's to wake: its event
    // is set before.
    sco->event = EV_HIBERNATE;
    // A failed insert leaves the request out of the table, so no other thread can hold it and its
    // event may still be changed. After a successful insert it must not be touched here.
    if (!id || !g_pending || hash_insert(g_pending, id, holder) != 0)
        sco->event = EV_Fail;
    return 0;
}

// Leaving ST_Receive, a callback that went to sleep for lack of its waiter is sent on with EV_WSA
// instead of sleeping again. Having an entry in the callback index is what marks it.
int wsa_check_callback(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || sco->direction != SCO_DIR_OUTBOUND || sco->event != EV_SLEEP)
        return 0;
    const char *id = property_if_any(holder);
    if (id && *id && index_of(g_callback_index, id) >= 0)
        sco->event = EV_WSA;
    return 0;
}

int wsa_receive_reply(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return 0;
    char *id = property_of(holder);
    if (!id) {
        answer_callback(sco, 500, EV_Fail);
        return 0;
    }
    // Empty on the first pass. A callback that slept comes back with its identifier already
    // checked and entered, and goes on to the lookup below.
    if (!*id) {
        const char *path = sco->soap ? sco->soap->path : "";
        const char *mark = strstr(path, MSG_ID_MARK);
        const char *eq = mark ? strchr(mark, '=') : nullptr;
        if (!eq || !eq[1]) {
            vnx_catlog(VNX_SET_DROSK, 195, path);
            answer_callback(sco, 404, EV_Fail);
            return 0;
        }
        // Takes at most 128 characters from the path, so the terminator fits and the role byte
        // stays untouched.
        snprintf(id, ROLE_AT, "%.128s", eq + 1);
        // Only an answer that names the waiting request is taken: the
        // address alone is no proof of who sends it.
        if (index_of(g_outbound_index, id) < 0 || received_relates_to(sco) != id) {
            vnx_catlog(VNX_SET_DROSK, 196, sco->soap ? sco->soap->path : "");
            // Cleared because this callback owns no entry; left in place, its end could remove the
            // entry of another callback with the same identifier.
            id[0] = '\0';
            answer_callback(sco, 404, EV_Fail);
            return 0;
        }
        id[ROLE_AT] = ROLE_CALLBACK;
        put_index(g_callback_index, id, holder);
    } else if (index_of(g_outbound_index, id) < 0) {
        vnx_catlog(VNX_SET_DROSK, 196, sco->soap ? sco->soap->path : "");
        answer_callback(sco, 404, EV_Fail);
        return 0;
    }
    SCO_Holder *waiting = nullptr;
    // The peer may answer before wsa_after_send has entered the request, hence the retries.
    // Removing rather than looking up claims the waiter in the same step, ahead of the watchdog or
    // a second callback.
    for (int i = 0; i < RECEIVE_TRIES && !waiting; i++) {
        waiting = static_cast<SCO_Holder *>(hash_remove(g_pending, id));
        if (!waiting)
            ws_sleep_ms(RECEIVE_PAUSE_MS);
    }
    if (!waiting) {
        // Without a waiter the callback sleeps with its connection open and tries again later;
        // once its own time is up the peer gets 404.
        if (SCO_is_expired(sco) != 0)
            answer_callback(sco, 404, EV_Fail);
        else
            sco->event = EV_SLEEP;
        return 0;
    }
    // From here on a further callback with this identifier is refused, since the request has its
    // answer.
    hash_remove(g_outbound_index, id);
    holder_lock(waiting);
    SCO *w = holder_get_sco(waiting);
    if (w)
        hand_over(w, sco);
    holder_unlock(waiting);
    // Comes after the hand-over is complete: the request may go on at once in another thread,
    // parsing the callback's message as its own input.
    FSM_SCO_wakeup(waiting, ST_ParseSOAPHeader, -1);
    answer_callback(sco, 200, EV_OK);
    return 0;
}

namespace {

// Writes all of BYTES to C, waiting for room up to the deadline.
bool send_all(Connection *c, const char *bytes, size_t n, int64_t deadline)
{
    // The transport may take part of the bytes, so the rest is offered again. A result of 0 means
    // no room: then the deadline is checked and the connection polled.
    while (n > 0) {
        long k = c->transport->send(c, bytes, (long)n);
        if (k < 0)
            return false;
        if (k == 0 &&
            (vnx_monotonic_ms() >= deadline || c->transport->poll(c, POLL_WRITE, deadline - vnx_monotonic_ms()) < 0))
            return false;
        bytes += k;
        n -= (size_t)k;
    }
    return true;
}

// Connects C to DEST (a TLS handshake may take several rounds), by the
// deadline.
bool connect_until(Connection *c, const char *dest, int64_t deadline)
{
    for (;;) {
        // Worked out anew in each round, so that several handshake rounds share one time limit.
        const int64_t left = deadline - vnx_monotonic_ms();
        if (left <= 0 || c->transport->connect(c, dest, left) != 0 || c->status == -1)
            return false;
        if (c->status == CONN_OK)
            return true;
        if (c->status != CONN_CONNECTING || c->transport->poll(c, POLL_WRITE, left) < 0)
            return false;
    }
}

// The status of the peer's answer on C, 0 when none came in time.
int answer_status(Connection *c, int64_t deadline)
{
    char buf[512];
    size_t have = 0;
    // The status line is enough, so reading stops at the first newline, at a full buffer (511
    // bytes), at the end of the data or at the deadline.
    while (have < sizeof buf - 1) {
        const int64_t left = deadline - vnx_monotonic_ms();
        if (left <= 0 || c->transport->poll(c, POLL_READ, left) <= 0)
            break;
        long k = c->transport->recv(c, buf + have, (long)(sizeof buf - 1 - have));
        if (k <= 0)
            break;
        have += (size_t)k;
        buf[have] = '\0';
        if (strchr(buf, '\n'))
            break;
    }
    buf[have] = '\0';
    int status = 0;
    // "HTTP/1.1 202 Accepted" gives 202; the version numbers are read but not kept. Anything else,
    // an empty buffer included, gives 0.
    return sscanf(buf, "HTTP/%*d.%*d %d", &status) == 1 ? status : 0;
}

} // namespace

// Posts TEXT to TO on a new connection and waits for the status. Returns 0 for a 2xx answer, -1
// for a refused address, a failed exchange or another status.
int wsa_post_message(const char *to, const char *text, size_t len, int soap12, const char *soap_action)
{
    const char *external = external_reply_to();
    // The operator's own address is accepted on an exact match, without being among the configured
    // endpoints.
    const bool operators = external && to && strcmp(to, external) == 0;
    const bool tls = to && strncmp(to, "https://", 8) == 0;
    TransportClass *transport = tls ? tls_transport : tcp_transport;
    char dest[1024];
    // The null test stands first because the later tests read TO. The address is judged before a
    // connection is made, so a refused one causes no traffic.
    if (!to || (!tls && strncmp(to, "http://", 7) != 0) || !(operators || configured_address(to)) || !transport ||
        outbound_url_scheme(to, 0, dest, sizeof dest) != 0) {
        vnx_userlog("ERROR: WS-Addressing message to %s is not sent: the address is not allowed", to ? to : "");
        return -1;
    }
    const char *authority = to + (tls ? 8 : 7);
    const char *slash = strchr(authority, '/');
    const std::string host = slash ? std::string(authority, (size_t)(slash - authority)) : std::string(authority);
    // The action is sent in quotes, an absent one as an empty pair. SOAP 1.2 messages leave the
    // SOAPAction header out.
    const std::string action = std::string("\"") + (soap_action ? soap_action : "") + "\"";
    std::string head = std::string("POST ") + (slash ? slash : "/") + " HTTP/1.1\r\nHost: " + host +
                       "\r\nContent-Type: " +
                       (soap12 ? "application/soap+xml; charset=utf-8" : "text/xml; charset=utf-8") + "\r\n" +
                       (soap12 ? "" : "SOAPAction: " + action + "\r\n") +
                       "Content-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
    // One limit for connecting, sending and reading the answer together: REPLY_SEND_MS is 5
    // seconds in all, not per step.
    const int64_t deadline = vnx_monotonic_ms() + REPLY_SEND_MS;
    Connection *c = transport->conn_new();
    int status = 0;
    if (c && connect_until(c, dest, deadline) && send_all(c, head.data(), head.size(), deadline) &&
        send_all(c, text ? text : "", len, deadline))
        status = answer_status(c, deadline);
    conn_close_delete(&c);
    // Status 0, meaning no connection or no readable answer, falls below 200 and so counts as not
    // taken.
    if (status < 200 || status > 299) {
        vnx_userlog("ERROR: WS-Addressing message to %s was not taken (HTTP status %d)", to, status);
        return -1;
    }
    return 0;
}

int wsa_send_reply(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    const SOAP_ENV__Header *h = header_of(sco);
    const char *to = h ? h->wsa__To : nullptr;
    if (to && strcmp(to, ns_address(NONE).c_str()) == 0)
        return 0; // a reply to none is dropped, as the address asks
    // A reliable reply that is kept for retransmission reaches its peer
    // later when this send fails.
    const bool kept = WSRM_keepreply(holder, to) == 1;
    // The check of the request stands; this one keeps any other road from
    // sending where the configuration does not allow.
    const int r = wsa_post_message(to, sco->soap_text, sco->soap_text_len, sco->soap && sco->soap->version == 2, nullptr);
    // For a kept reply a failed send is logged by wsa_post_message but not reported to the caller.
    return kept ? 0 : r;
}
