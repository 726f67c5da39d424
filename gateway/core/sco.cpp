/*
 * sco.cpp - SCO creation and teardown, the error record, the SOAP engine
 * context of an SCO with its memory callbacks, and the namespace tables
 * (see sco.h).
 *
 * Engine contexts come from a pool and go back to it when a request ends
 * (SCO_cleanup, which always runs before the session ends, resets them):
 * making one is most of what a small request costs, and an idle
 * connection should not hold one.  The engine's own allocations of a
 * request (strings, DOM nodes) are released by that reset.
 * Everything runs on the thread that holds the SCO's holder lock, except
 * the pool, which has its own mutex, and the once-per-process read of
 * TM_URN_NAMESPACE, which is under a once-flag.
 */
#include "sco.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "droskH.h"

#include "drosktrace.h"
#include "tembra.h"
#include "handler.h"
#include "connection.h"
#include "transport_ops.h"
#include "scodata.h"
#include "vnxserver.h"

namespace {

const char *const SOAP12_ENV = "http://www.w3.org/2003/05/soap-envelope";
const char *const SOAP12_ENC = "http://www.w3.org/2003/05/soap-encoding";
const char *const WSA_2005 = "http://www.w3.org/2005/08/addressing";

// Output growth: doubling up to 100 MiB, then 10 MiB steps, never past the
// limit (2 GiB - 1 by default) so the counters cannot wrap.
const size_t OUT_FIRST = 65536;
const size_t OUT_DOUBLE_UP_TO = 104857600;
const size_t OUT_STEP = 10485760;
std::atomic<size_t> output_limit{(size_t)0x7FFFFFFF};

// The engine's nesting-depth limit for parsed XML: the gateway's messages
// are shallow, and a deep document is an attack on the parser's stack.
const unsigned ENGINE_MAX_LEVEL = 2000;

// The scheme of the typedef namespaces (TM_URN_NAMESPACE, "urn" when
// unset) with the pattern that matches every typedef namespace of it.  A
// reload publishes a new pair and keeps the old ones, which requests that
// run meanwhile may still be using: a request reads the pair without a lock.
struct UrnScheme {
    std::string scheme;
    std::string pattern;
};
std::once_flag urn_once;
std::mutex urn_mutex; // publishing
std::atomic<const UrnScheme *> urn_current{nullptr};

void publish_urn_scheme()
{
    static auto *kept = new std::vector<const UrnScheme *>;
    const char *v = vnx_getenv("TM_URN_NAMESPACE");
    std::lock_guard<std::mutex> g(urn_mutex);
    try {
        auto *u = new UrnScheme;
        u->scheme = (v && *v) ? v : "urn";
        u->pattern = u->scheme + ":*.*_typedef.vesk11";
        kept->push_back(u);
        urn_current.store(u, std::memory_order_release);
    } catch (...) {
        // out of memory: the scheme stays what it was
    }
}

const UrnScheme &urn_scheme()
{
    static const UrnScheme fallback = {"urn", "urn:*.*_typedef.vesk11"};
    const UrnScheme *u = urn_current.load(std::memory_order_acquire);
    if (!u) {
        std::call_once(urn_once, [] {
            if (!urn_current.load())
                publish_urn_scheme();
        });
        u = urn_current.load(std::memory_order_acquire);
    }
    return u ? *u : fallback;
}

// The name the typedef namespace of a request without names is made of.
const char *service_def_name(const SCO *sco)
{
    const cfg_operation *op = sco ? sco->service_def : nullptr;
    if (op && op->definition && *op->definition)
        return op->definition;
    if (op && op->name && *op->name)
        return op->name;
    return "default";
}

SOAP_SOCKET noop_open(struct soap *, const char *, const char *, int)
{
    return SOAP_INVALID_SOCKET; // the gateway connects itself; the engine never does
}

SOAP_SOCKET noop_accept(struct soap *, SOAP_SOCKET, struct sockaddr *, int *)
{
    return SOAP_INVALID_SOCKET;
}

int noop_closesocket(struct soap *, SOAP_SOCKET)
{
    return 0;
}

int noop_shutdownsocket(struct soap *, SOAP_SOCKET, int)
{
    return 0;
}

// "SCHEME:A.B_typedef.vesk11" in the session: the name of a typedef
// namespace (joined, not formatted: it is made for every request).
char *typedef_uri(ws_msession *session, const char *scheme, const char *a, const char *b)
{
    const char *const parts[] = {scheme, ":", a, ".", b, "_typedef.vesk11"};
    size_t n = 1;
    for (const char *p : parts)
        n += strlen(p);
    auto *out = static_cast<char *>(WS_MSessionAllocAny(session, n));
    if (!out)
        return nullptr;
    char *w = out;
    for (const char *p : parts) {
        const size_t k = strlen(p);
        memcpy(w, p, k);
        w += k;
    }
    *w = '\0';
    return out;
}

void raise_fault(SCO *sco, const SCO_error *e)
{
    struct soap *soap = sco->soap;
    const char *detail = SCO_detail_as_xml(soap, e->detail);
    bool sender;
    if (e->kind == SOAPError) {
        sender = e->code == 110;
    } else {
        if (soap->error != SOAP_OK)
            return; // the engine's own fault stands
        sender = e->code == 1001 || e->code == 1002 || e->code == 1004;
    }
    const bool not_understood = soap->error == SOAP_MUSTUNDERSTAND;
    if (sender)
        soap_sender_fault(soap, e->message, detail);
    else
        soap_receiver_fault(soap, e->message, detail);
    // A mandatory header block nobody here understands has a fault code of
    // its own in both SOAP versions; peers act on that code, not on our text.
    if (not_understood && soap->fault) {
        if (soap->version == 2 && soap->fault->SOAP_ENV__Code)
            soap->fault->SOAP_ENV__Code->SOAP_ENV__Value = soap_strdup(soap, "SOAP-ENV:MustUnderstand");
        else
            soap->fault->faultcode = soap_strdup(soap, "SOAP-ENV:MustUnderstand");
    }
}

void engine_setup(struct soap *s)
{
    memset(static_cast<void *>(s), 0, sizeof *s);
    // The DOM and UTF-8 string modes on input and keep-alive on both sides
    // are the engine's named equivalents of the modes the gateway needs.
    // Output goes through the engine's buffer, as it would to a socket, so
    // that the send callback gets it in a few blocks, not piece by piece.
    soap_init2(s, SOAP_IO_KEEPALIVE | SOAP_XML_DOM | SOAP_C_UTFSTRING, SOAP_IO_KEEPALIVE | SOAP_IO_BUFFER);
    s->fopen = noop_open;
    s->faccept = noop_accept;
    s->fclose = SCO_soap_http_noop;
    s->fclosesocket = noop_closesocket;
    s->fshutdownsocket = noop_shutdownsocket;
    s->fsend = SCO_soap_send;
    s->frecv = SCO_soap_recv;
    s->fpoll = nullptr;
    s->fget = SCO_soap_eof;
    s->fdel = SCO_soap_eof;
    s->maxlevel = ENGINE_MAX_LEVEL;
    s->recv_timeout = 0; // the engine never waits on a socket: input is in memory
    s->send_timeout = 0;
    soap_begin(s);
}

/* The engine pool.  An engine context is made once (soap_init and the
 * set-up above) and serves request after request: between two it is reset
 * as a server resets its context between requests (soap_destroy and
 * soap_end), and what a request may have set that the engine's own
 * clean-up leaves as it is goes back to the value of a fresh context.  An
 * SCO holds one only while a request is under way, so an idle kept-alive
 * connection holds none; contexts beyond the kept number are given back. */

// The fields of the context that the gateway's steps or the engine's
// reading and writing of one message set, and soap_end does not clear,
// with those that soap_begin sets (their defaults are taken after it).
#define ENGINE_REQUEST_FIELDS(X)                                                                                     \
    X(version) X(mode) X(imode) X(omode) X(maxlevel) X(maxlength) X(maxoccurs) X(recv_maxlength)                     \
    X(http_version) X(http_content) X(http_extra_header) X(encodingStyle) X(actor) X(lang) X(header) X(fault)     \
    X(bearer) X(userid) X(passwd) X(authrealm) X(action) X(prolog) X(keep_alive) X(status) X(error) X(length)     \
    X(count) X(mustUnderstand) X(null) X(ns) X(part) X(position) X(other) X(root) X(encoding) X(dom) X(dime)      \
    X(mime) X(xlist) X(origin) X(cors_origin) X(cors_method) X(cors_header) X(fresponse) X(fparse) X(user)       \
    X(bufidx) X(buflen) X(ahead) X(peeked) X(level) X(cdata) X(body)

struct EngineDefaults {
#define ENGINE_DEFAULT_FIELD(f) decltype(soap::f) f;
    ENGINE_REQUEST_FIELDS(ENGINE_DEFAULT_FIELD)
#undef ENGINE_DEFAULT_FIELD
};

// A context kept for reuse costs its size in memory; enough are kept for
// the requests that run at once, the rest go back to the system.  How many
// run swings widely between the passes of a busy gateway, so a trim raises
// the number kept to the most that ran since the last one, until a burst
// is over: making a context again costs more than its request.
const size_t ENGINE_POOL_KEEP = 64;

struct EnginePool {
    std::mutex lock;
    std::vector<struct soap *> idle;
    std::once_flag defaults_once;
    EngineDefaults defaults{}; // written once, under the once-flag
    // Contexts held by requests now, and the most at once since the last
    // trim.
    std::atomic<int> out{0};
    std::atomic<int> recent{0};
    // The most at once since the pool was last cut (the trims' alone).
    std::atomic<int> high{0};
    // A burst has been draining since a trim and is not over yet.
    std::atomic<bool> draining{false};
    // The most SCOs (connections and requests) a trim has seen alive
    // since the heap was last given back.
    std::atomic<int> scos_peak{0};
    // How many idle contexts are kept (ENGINE_POOL_KEEP or more).
    std::atomic<size_t> keep{ENGINE_POOL_KEEP};
};

// When this many fewer requests run than at the peak since the last trim,
// what the requests allocated besides their contexts is handed back; once
// no more than a few run, the kept contexts beyond a few go too: a burst
// that has ended leaves only what a quiet gateway needs, and the next
// burst makes its contexts again.  A burst too small for such a drop is
// over once no more than a few have run at once for a whole trim interval
// (a lull of a steady load between two trims is not the end of it).
const int TRIM_AFTER_DROP = 128;
const int ENGINE_POOL_AFTER_BURST = 8;

// Never destroyed: workers may still give engines back while the process
// ends, and what it keeps stays reachable for the leak checker.
EnginePool &engine_pool_of()
{
    static EnginePool *pool = new EnginePool;
    return *pool;
}

/* What the engine keeps of a request besides its data (namespace stack,
 * attribute list, the id and pointer tables) is let go at the start of the
 * engine's next receive: clearing the two tables costs more than the rest
 * of a small request's parse, so it is done once per request, there.  An
 * engine whose next use does not begin with a receive lets it go first
 * (SCO_engine_clear_leftovers).  The mark sits in front of the context. */
struct alignas(std::max_align_t) EngineTag {
    bool leftovers; // the previous request's temporary data are still held
    // The context's own namespace table: a copy of the default table that
    // each request adjusts, so that none has to be made in the session.
    struct Namespace table[DROSK_NAMESPACE_ROWS];
};

// The rows of the default table that a request adjusts, found once.
struct NamespaceRows {
    int env, enc, wsa, typedef_row;
};

int namespace_row(const struct Namespace *table, const char *id)
{
    for (int i = 0; table && table[i].id; i++)
        if (strcmp(table[i].id, id) == 0)
            return i;
    return -1;
}

const NamespaceRows &rows_of_default()
{
    static const NamespaceRows rows = {namespace_row(namespaces, "SOAP-ENV"), namespace_row(namespaces, "SOAP-ENC"),
                                       namespace_row(namespaces, "wsa"),
                                       namespace_row(namespaces, DROSK_TYPEDEF_PREFIX)};
    return rows;
}

// A request that read a string longer than this leaves the engine's
// look-aside buffer at that length: it goes at once, not with the next receive.
const size_t ENGINE_KEEP_LOOKASIDE = 65536;

EngineTag *tag_of(struct soap *s)
{
    return reinterpret_cast<EngineTag *>(reinterpret_cast<char *>(s) - sizeof(EngineTag));
}

struct soap *engine_make()
{
    void *block = malloc(sizeof(EngineTag) + sizeof(struct soap));
    if (!block)
        return nullptr;
    auto *tag = new (block) EngineTag{};
    memcpy(static_cast<void *>(tag->table), namespaces, sizeof tag->table);
    auto *s = reinterpret_cast<struct soap *>(static_cast<char *>(block) + sizeof(EngineTag));
    engine_setup(s);
    EnginePool &pool = engine_pool_of();
    std::call_once(pool.defaults_once, [s, &pool] {
#define ENGINE_KEEP_FIELD(f) pool.defaults.f = s->f;
        ENGINE_REQUEST_FIELDS(ENGINE_KEEP_FIELD)
#undef ENGINE_KEEP_FIELD
    });
    // The engine makes its working copy of the table when it first needs
    // it, as of the default table it would have used.
    s->namespaces = tag->table;
    return s;
}

void engine_free(struct soap *s)
{
    soap_destroy(s);
    soap_end(s);
    soap_done(s);
    free(tag_of(s));
}

// The context's own table and the engine's working copy of it back to the
// default table, which is what setting that table would make of them:
// rows a request pointed at its session's texts point at none, and the
// URIs the engine took from a message are let go.
void reset_namespaces(struct soap *s)
{
    struct Namespace *own = tag_of(s)->table;
    memcpy(static_cast<void *>(own), namespaces, sizeof tag_of(s)->table);
    struct Namespace *local = s->local_namespaces;
    if (s->namespaces != own || !local) {
        soap_set_namespaces(s, own); // a table of another shape was set
        return;
    }
    for (int i = 0; own[i].id; i++) {
        local[i].id = own[i].id;
        local[i].ns = own[i].ns;
        local[i].in = own[i].in;
        if (local[i].out) {
            SOAP_FREE(s, local[i].out);
            local[i].out = nullptr;
        }
    }
}

// True when the engine's working copy of its namespace table is what
// setting the context's own table T would make of it: the rows of T, and
// no URI taken from a message.
bool working_copy_of(const struct soap *s, const struct Namespace *t)
{
    const struct Namespace *local = s->local_namespaces;
    if (s->namespaces != t || !local)
        return false;
    for (int i = 0; t[i].id; i++)
        if (local[i].id != t[i].id || local[i].ns != t[i].ns || local[i].in != t[i].in || local[i].out)
            return false;
    return true;
}

// Called while the session of the request still exists: what the context
// holds of it goes here.
void engine_reset(struct soap *s)
{
    soap_destroy(s);
    // The request's data go now; its temporary data with the next receive
    // unless they hold more than a small request leaves (blocks of an
    // unfinished parse, attachments, a long look-aside buffer).
    if (s->blist || s->xlist || s->lablen > ENGINE_KEEP_LOOKASIDE || s->clist) {
        soap_end(s);
        tag_of(s)->leftovers = false;
    } else {
        soap_dealloc(s, nullptr);
        tag_of(s)->leftovers = true;
    }
    reset_namespaces(s);
    const EngineDefaults &d = engine_pool_of().defaults;
#define ENGINE_RESTORE_FIELD(f) s->f = d.f;
    ENGINE_REQUEST_FIELDS(ENGINE_RESTORE_FIELD)
#undef ENGINE_RESTORE_FIELD
    s->endpoint[0] = '\0';
    s->path[0] = '\0';
    s->host[0] = '\0';
    // What soap_begin would do besides is done: the defaults are those of
    // a context after it, and soap_end has released the temporary data.
}

struct soap *engine_take()
{
    EnginePool &pool = engine_pool_of();
    int out = pool.out.fetch_add(1) + 1;
    int recent = pool.recent.load();
    while (out > recent && !pool.recent.compare_exchange_weak(recent, out)) {
    }
    {
        std::lock_guard<std::mutex> g(pool.lock);
        if (!pool.idle.empty()) {
            struct soap *s = pool.idle.back();
            pool.idle.pop_back();
            return s;
        }
    }
    return engine_make();
}

void engine_give_back(struct soap *s)
{
    engine_reset(s);
    EnginePool &pool = engine_pool_of();
    pool.out.fetch_sub(1);
    {
        std::lock_guard<std::mutex> g(pool.lock);
        if (pool.idle.size() < pool.keep.load()) {
            try {
                pool.idle.push_back(s);
                return;
            } catch (...) {
            }
        }
    }
    engine_free(s);
}

// Gives the heap's free pages back to the system: jemalloc's, when the
// program runs on it (looked up at run time: the core does not link it),
// else the C library's.
void heap_give_back()
{
    using mallctl_fn = int (*)(const char *, void *, size_t *, void *, size_t);
    static const auto mallctl = reinterpret_cast<mallctl_fn>(dlsym(RTLD_DEFAULT, "mallctl"));
    if (!mallctl || mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) != 0) // every arena
        malloc_trim(0);
}

// Gives the SCO an engine; CLEAR_FIRST: what the engine's previous request
// left goes before the SCO's namespace table is set (its use may begin
// with a write).
int engine_attach(SCO_Holder *holder, bool clear_first)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->session)
        return -1;
    if (sco->soap)
        return 0;
    struct soap *s = engine_take();
    if (!s) {
        vnx_catlog(VNX_SET_DROSK, 175);
        vnx_catlog(VNX_SET_DROSK, 186);
        return -1;
    }
    if (clear_first)
        SCO_engine_clear_leftovers(s);
    s->user = sco;
    sco->soap = s;
    if (sco->direction != SCO_DIR_OUTBOUND && drosk_set_namespace(holder, 1) != 0)
        return -1; // the SCO keeps the engine; its clean-up gives it back
    return 0;
}

} // namespace

const char *SCO_error_kind_name(int kind)
{
    static const char *const names[] = {"InnerError", "SOAPError", "HTTPError",
                                        "VarnexError", "NetError", "FatalError"};
    return (kind >= 0 && kind <= FatalError) ? names[kind] : "Unknown Error";
}

int SCO_init(SCO *sco)
{
    DroskFnTrace fn_trace("SCO_init");
    if (!sco) {
        vnx_catlog(VNX_SET_DROSK, 153);
        return -1;
    }
    memset(static_cast<void *>(sco), 0, sizeof *sco);
    sco->session = WS_MSessionBegin();
    if (!sco->session) {
        vnx_catlog(VNX_SET_DROSK, 154);
        return -1;
    }
    sco->state = 1; // Created
    sco->resume = -1;
    // The platform's null transaction identifier is all zero bytes.
    memset(sco->xid, 0, sizeof sco->xid);
    ws_time now;
    ws_time_now(&now);
    sco->created_sec = now.sec;
    sco->created_ms = now.ms;
    sco->direction = SCO_DIR_UNKNOWN;
    sco->created_mark = 1;
    sco->props = module_data_table_new();
    if (!sco->props) {
        vnx_catlog(VNX_SET_DROSK, 186);
        SCO_cleanup(sco);
        return -1;
    }
    return 0;
}

int FSM_SCO_setup(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("FSM_SCO_setup");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    sco->http_method = 0;
    sco->parse_word = -1;
    if (!sco->session) {
        vnx_catlog(VNX_SET_DROSK, 174);
        vnx_catlog(VNX_SET_DROSK, 186);
        return -1;
    }
    // A connection's request takes its engine when its first bytes arrive
    // (reception attaches it), so a connection that waits holds none.
    const bool deferred = sco->direction == SCO_DIR_INBOUND && sco->conn;
    if (!sco->soap && !deferred && engine_attach(holder, true) != 0) // it may write before it reads
        return -1;
    if (sco->direction == SCO_DIR_INBOUND || sco->direction == SCO_DIR_OUTBOUND)
        sco->proto_word = 0;
    return 0;
}

int SCO_engine_attach(SCO_Holder *holder)
{
    return engine_attach(holder, false);
}


int SCO_engine_begin_recv(struct soap *soap)
{
    if (!soap)
        return SOAP_EOM;
    tag_of(soap)->leftovers = false; // the receive lets them go first
    return soap_begin_recv(soap);
}

void SCO_engine_clear_leftovers(struct soap *soap)
{
    if (!soap || !tag_of(soap)->leftovers)
        return;
    tag_of(soap)->leftovers = false;
    soap_free_temp(soap);
    // The engine's working copy of the request's namespace table went
    // with them: it is made again from the table, as a receive would.
    // Making it also sets the SOAP version from the table's first row; the
    // version stays what the context's user chose (none yet when fresh).
    const auto version = soap->version;
    soap_set_namespaces(soap, soap->namespaces);
    soap->version = version;
}

void SCO_engine_take_namespaces(struct soap *soap, const struct Namespace *table)
{
    if (!soap || !table)
        return;
    struct Namespace *own = tag_of(soap)->table;
    if (table != own) {
        int n = 0;
        while (table[n].id && n < DROSK_NAMESPACE_ROWS - 1)
            n++;
        if (table[n].id) {
            soap_set_namespaces(soap, table); // longer than a table of the gateway's
            return;
        }
        memmove(static_cast<void *>(own), table, sizeof(struct Namespace) * (size_t)(n + 1));
    }
    soap_set_namespaces(soap, own);
}

void SCO_engine_pool_trim(void)
{
    EnginePool &pool = engine_pool_of();
    // Connections that close free their records, which no context trim
    // hands back: as many fewer SCOs as requests count the same.
    const int scos = storage_in_use();
    if (scos > pool.scos_peak.load())
        pool.scos_peak.store(scos);
    const bool closed = pool.scos_peak.load() - scos >= TRIM_AFTER_DROP;
    const int out = pool.out.load();
    const int recent = pool.recent.exchange(out);
    const int high = std::max(pool.high.load(), recent);
    pool.high.store(high);
    pool.keep.store(std::max(ENGINE_POOL_KEEP, (size_t)std::max(high, 0)));
    const bool dropped = high - out >= TRIM_AFTER_DROP;
    const bool quiet = out <= ENGINE_POOL_AFTER_BURST;
    const bool drained = pool.draining.load();
    const bool over = quiet && (dropped || drained || recent <= ENGINE_POOL_AFTER_BURST);
    if (!over) {
        if (dropped) {
            pool.scos_peak.store(scos);
            pool.high.store(out);
            pool.draining.store(true);
        } else if (closed) {
            pool.scos_peak.store(scos);
            heap_give_back();
        }
        return;
    }
    pool.high.store(out);
    pool.draining.store(false);
    pool.keep.store(ENGINE_POOL_KEEP);
    std::vector<struct soap *> spare;
    {
        std::lock_guard<std::mutex> g(pool.lock);
        if (pool.idle.size() > (size_t)ENGINE_POOL_AFTER_BURST) {
            try {
                spare.assign(pool.idle.begin() + ENGINE_POOL_AFTER_BURST, pool.idle.end());
                pool.idle.resize(ENGINE_POOL_AFTER_BURST);
            } catch (...) {
                // kept: the next trim tries again
            }
        }
    }
    // A quiet gateway's trims find nothing to hand back.
    if (spare.empty() && !dropped && !drained && !closed)
        return;
    for (struct soap *s : spare)
        engine_free(s);
    // The requests of a burst leave their memory (the contexts beyond the
    // kept number among it) in the heap's free lists; idle connections
    // need none of it.  While many still run, the next requests would
    // only fault the same pages in again.
    pool.scos_peak.store(scos);
    heap_give_back();
}

int SCO_engine_pool_idle(void)
{
    EnginePool &pool = engine_pool_of();
    std::lock_guard<std::mutex> g(pool.lock);
    return (int)pool.idle.size();
}

void SCO_engine_pool_release(void)
{
    EnginePool &pool = engine_pool_of();
    std::vector<struct soap *> all;
    pool.keep.store(ENGINE_POOL_KEEP);
    {
        std::lock_guard<std::mutex> g(pool.lock);
        all.swap(pool.idle);
    }
    for (struct soap *s : all)
        engine_free(s);
}

namespace {

void cleanup(SCO *sco, bool keep_props)
{
    if (!sco)
        return;
    if (sco->soap) {
        engine_give_back(sco->soap);
        sco->soap = nullptr;
    }
    sco->body_doc = nullptr;
    SCO_free_input_chain(sco);
    WS_free(sco->http_in);
    WS_free(sco->http_out);
    WS_free(sco->soap_text);
    sco->http_in = sco->http_out = sco->soap_text = nullptr;
    sco->in_len = sco->out_cap = sco->out_len = 0;
    sco->soap_text_cap = sco->soap_text_len = 0;
    if (sco->props && !(keep_props && module_data_table_renew(sco->props) == 0)) {
        if (!keep_props) // a table that could not be renewed is gone already
            hash_destroy(sco->props, module_data_free);
        sco->props = nullptr;
    }
    // Everything below lived in the session.
    sco->error = nullptr;
    sco->trace_head = sco->trace_tail = nullptr;
    sco->service_name = nullptr;
    sco->dest_url = nullptr;
    sco->out_url = nullptr;
    if (sco->session) {
        WS_MSessionEnd(sco->session);
        sco->session = nullptr;
    }
}

} // namespace

void SCO_cleanup(SCO *sco)
{
    cleanup(sco, false);
}

void SCO_cleanup_for_next(SCO *sco)
{
    cleanup(sco, true);
}

void SCO_destroy(SCO **pp)
{
    if (!pp || !*pp) {
        vnx_catlog(VNX_SET_DROSK, 155);
        return;
    }
    if (!(*pp)->session) {
        vnx_catlog(VNX_SET_DROSK, 156);
        return;
    }
    SCO_cleanup(*pp);
    *pp = nullptr;
}

void SCO_fail_and_release(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    // The connection goes with the failed request: left in the free holder
    // it would stay open, and the holder's next outbound call, which keeps
    // what its holder had, would send on another request's connection.
    if (sco) {
        transport_ops.conn_close_delete(&sco->conn);
        SCO_cleanup(sco);
    }
    SCO_holder_release(holder);
    holder_unlock(holder);
}

void SCO_set_error(SCO *sco, int kind, int code, const char *message, const char *detail)
{
    if (!sco || !sco->session || sco->error)
        return;
    SCO_error *e = nullptr;
    if (WS_pool_element_size(WS_CLASS_ERROR) >= sizeof(SCO_error))
        e = static_cast<SCO_error *>(WS_MSessionAlloc(sco->session, WS_CLASS_ERROR));
    else
        e = static_cast<SCO_error *>(WS_MSessionAllocAny(sco->session, sizeof(SCO_error)));
    if (!e)
        return;
    e->kind = kind;
    e->code = code;
    e->message = WS_MSessionStrDup(sco->session, message ? message : "");
    e->detail = WS_MSessionStrDup(sco->session, detail ? detail : "");
    if (!e->message || !e->detail)
        return; // out of session memory: the record stays empty for a later error
    sco->error = e;
    if (sco->soap)
        raise_fault(sco, e);
}

const char *SCO_detail_as_xml(struct soap *soap, const char *text)
{
    if (!soap || !text || !*text)
        return nullptr;
    size_t n = 0;
    for (const char *p = text; *p; p++)
        n += (*p == '<' || *p == '>') ? 4 : (*p == '&') ? 5 : 1;
    auto *out = static_cast<char *>(soap_malloc(soap, n + 1));
    if (!out)
        return nullptr;
    char *q = out;
    for (const char *p = text; *p; p++) {
        const char *rep = *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : *p == '&' ? "&amp;" : nullptr;
        if (rep) {
            memcpy(q, rep, strlen(rep));
            q += strlen(rep);
        } else {
            *q++ = *p;
        }
    }
    *q = '\0';
    return out;
}

void input_chunks_free(InputChunk *c)
{
    while (c) {
        InputChunk *next = c->next;
        if (c->owns)
            WS_free(c->data);
        WS_free(c);
        c = next;
    }
}

void SCO_free_input_chain(SCO *sco)
{
    if (!sco)
        return;
    input_chunks_free(sco->in_head);
    sco->in_head = sco->in_tail = sco->in_cursor = nullptr;
    sco->in_total = 0;
    sco->in_cursor_off = 0;
    sco->in_pos = 0;
    sco->in_len_copy = 0;
}

int SCO_is_expired(SCO *sco)
{
    if (!sco)
        return -1;
    ws_time now;
    cached_clock(&now);
    int64_t deadline = (sco->created_sec + (int64_t)net_timeout_seconds) * 1000 + sco->created_ms;
    return now.sec * 1000 + now.ms > deadline ? -1 : 0;
}

/* ---------------------------------------------------------------------
 * Engine callbacks
 * ------------------------------------------------------------------- */

void SCO_set_output_limit(size_t bytes)
{
    output_limit.store(bytes);
}

size_t SCO_output_limit(void)
{
    return output_limit.load();
}

int SCO_soap_send(struct soap *soap, const char *bytes, size_t n)
{
    auto *sco = static_cast<SCO *>(soap->user);
    if (!sco)
        return SOAP_EOM;
    if (soap->mode & SOAP_XML_DOM)
        return SOAP_OK; // the engine is building a DOM tree, not text
    size_t limit = output_limit.load();
    size_t cap = sco->http_out ? sco->out_cap : 0;
    size_t len = sco->http_out ? sco->out_len : 0;
    bool ok = n < limit && len < limit - n; // len + n (and the NUL) stay within the limit
    if (ok && (cap == 0 || len + n >= cap)) {
        size_t want = cap ? cap : OUT_FIRST;
        while (len + n >= want)
            want = want <= OUT_DOUBLE_UP_TO ? want * 2 : want + OUT_STEP;
        if (want > limit)
            want = limit;
        void *p = sco->http_out ? WS_realloc_any(sco->http_out, want) : WS_malloc_any(want);
        if (p) {
            sco->http_out = static_cast<char *>(p);
            sco->out_cap = want;
            sco->out_len = len;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        vnx_catlog(VNX_SET_DROSK, 182);
        const char *text = vnx_catalog_text(VNX_SET_DROSK, 182);
        SCO_set_error(sco, FatalError, SCO_ERR_NO_MEMORY, text ? text : "Output buffer allocation failed", nullptr);
        return SOAP_EOM;
    }
    memcpy(sco->http_out + len, bytes, n);
    sco->out_len = len + n;
    sco->http_out[sco->out_len] = '\0';
    return SOAP_OK;
}

size_t SCO_soap_recv(struct soap *soap, char *buffer, size_t n)
{
    auto *sco = static_cast<SCO *>(soap->user);
    if (!sco || !sco->in_head || sco->in_total == 0 || sco->in_pos >= sco->in_total)
        return 0;
    // No parse outlives the network time-out: past it the engine's input ends.
    if (SCO_is_expired(sco))
        return 0;
    size_t m = sco->in_total - sco->in_pos;
    if (n < m)
        m = n;
    InputChunk *c = sco->in_cursor ? sco->in_cursor : sco->in_head;
    size_t off = sco->in_cursor ? (size_t)(sco->in_cursor_off > 0 ? sco->in_cursor_off : 0) : 0;
    size_t copied = 0;
    while (copied < m && c) {
        size_t length = c->length > 0 ? (size_t)c->length : 0;
        if (off >= length) {
            if (!c->next)
                break;
            c = c->next;
            off = 0;
            continue;
        }
        size_t k = length - off;
        if (k > m - copied)
            k = m - copied;
        memcpy(buffer + copied, c->data + (c->offset > 0 ? c->offset : 0) + off, k);
        copied += k;
        off += k;
    }
    sco->in_cursor = c;
    sco->in_cursor_off = (int32_t)off;
    sco->in_pos += copied;
    return copied;
}

int SCO_soap_eof(struct soap *soap)
{
    auto *sco = static_cast<SCO *>(soap->user);
    if (sco)
        sco->parse_mark = 1;
    return 0;
}

int SCO_soap_http_noop(struct soap *)
{
    return 0;
}

/* ---------------------------------------------------------------------
 * Namespaces
 * ------------------------------------------------------------------- */

void drosk_reload_urn_namespace(void)
{
    urn_scheme(); // make sure the once-flag has fired, so it cannot overwrite this
    publish_urn_scheme();
}

int drosk_set_namespace(SCO_Holder *holder, int version)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->soap || !sco->session)
        return -1;
    struct Namespace *t = tag_of(sco->soap)->table;
    memcpy(static_cast<void *>(t), namespaces, sizeof tag_of(sco->soap)->table);
    const NamespaceRows &rows = rows_of_default();
    if (version == 2) {
        t[rows.env].ns = SOAP12_ENV;
        t[rows.enc].ns = SOAP12_ENC;
    }
    if (isWSARequest(sco) == 2)
        t[rows.wsa].ns = WSA_2005;
    if (working_copy_of(sco->soap, t)) {
        // Setting the table again would only make the same copy anew; the
        // SOAP version is what setting it gives.
        sco->soap->version = t[rows.env].ns == SOAP12_ENV ? 2 : 1;
        return 0;
    }
    return soap_set_namespaces(sco->soap, t) == SOAP_OK ? 0 : -1;
}

void drosk_setup_soap_namespace(struct soap *soap, const char *name1, const char *name2)
{
    if (!soap)
        return;
    auto *sco = static_cast<SCO *>(soap->user);
    if (!sco || !sco->session)
        return;
    const UrnScheme &urn = urn_scheme();
    const char *scheme = urn.scheme.c_str();
    // A context's own table has the rows of the default one.
    const int row = soap->namespaces == tag_of(soap)->table ? rows_of_default().typedef_row
                                                            : namespace_row(soap->namespaces, DROSK_TYPEDEF_PREFIX);
    const char *found = nullptr;
    if (row >= 0 && soap->local_namespaces && soap->local_namespaces[row].out)
        found = soap->local_namespaces[row].out;
    char *uri;
    if (name1 && name2)
        uri = typedef_uri(sco->session, scheme, name2, name1);
    else if (found)
        uri = WS_MSessionStrDup(sco->session, found);
    else
        uri = typedef_uri(sco->session, scheme, "pack", service_def_name(sco));
    const char *pattern = urn.pattern.c_str();
    if (!uri || row < 0)
        return;
    // The engine's default table is shared by every context: only an SCO's
    // own copy is written.
    if (soap->namespaces != namespaces) {
        auto *t = const_cast<struct Namespace *>(soap->namespaces);
        t[row].ns = uri;
        t[row].in = pattern;
    }
    if (soap->local_namespaces) {
        soap->local_namespaces[row].ns = uri;
        soap->local_namespaces[row].in = pattern;
    }
}

int isWSARequest(SCO *sco)
{
    const cfg_operation *op = sco ? sco->service_def : nullptr;
    if (!op || !op->wsa_use || !op->binding || !op->binding->wsa_endpoints)
        return 0;
    return op->wsa_version;
}
