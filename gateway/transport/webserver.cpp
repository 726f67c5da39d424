/*
 * webserver.cpp - the listeners and the network thread (see webserver.h).
 *
 * webserver_create_listeners binds one listener per distinct address and
 * port of the instance's service and callback endpoints, plus one each for
 * the WS-AtomicTransaction endpoint, the REST endpoints and, in console
 * mode, the administration URL; each listener has a path table mapping the
 * URL keys it serves to their configuration records.  The network thread
 * waits on one epoll set for its listeners and the parked SCOs (at most
 * net_poll_interval_ms at a time, so that stop and pause are seen), accepts
 * every waiting connection, and hands each to a new SCO, which waits in
 * the set until its first bytes arrive; it also runs the worker pool's
 * tick and, at its end, stops the workers.
 *
 * Ownership: the listener table, the address list and the REST endpoint
 * copies are written by the thread that builds or closes the listeners
 * while no network thread runs; while one runs they are its own.  A
 * listener that fails is closed and taken out of the table by the network
 * thread, so no later poll sees it again.  An accepted connection belongs
 * to the SCO it is handed to from then on.
 */
#include "webserver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <new>
#include <strings.h>
#include <vector>

#include "stdsoap2.h"

#include "http.h"
#include "reply.h"
#include "kestin.h"
#include "sco.h"
#include "scostore.h"
#include "tembra.h"
#include "vnxserver.h"
#include "transactions_ops.h"
#include "workers.h"

listener_entry *listener_table = nullptr;
int listener_count = 0;
char *rest_http_endpoint = nullptr;
char *rest_https_endpoint = nullptr;

namespace {

int listener_capacity = 0; // entries allocated (each with a path table)
listener_address *addr_head = nullptr;
listener_address *addr_tail = nullptr;
vnx_thread_t net_thread;
bool net_thread_started = false;
std::atomic<int> g_gate{0};

void read_handshake_settings()
{
    if (ssl_handshake_timeout_s == -1) {
        const char *v = vnx_getenv("DROSK_HTTPS_HANDSHAKE_TIMEO");
        int n = v ? vnx_atoi(v) : 0;
        ssl_handshake_timeout_s = (n >= 1 && n <= 120) ? n : 10;
    }
    if (ssl_handshake_threaded == -1) {
        const char *v = vnx_getenv("DROSK_SSL_HANDSHAKE_MULTITHREADING");
        ssl_handshake_threaded = v && vnx_is_yes(v) && vnx_mutex_init(nullptr, &ssl_handshake_mutex) == 0 ? 1 : 0;
        if (ssl_handshake_threaded)
            vnx_userlog("DROSK SSL handshake multithreading enabled.");
    }
    if (ssl_handshake_threaded == 1) {
        vnx_mutex_lock(&ssl_handshake_mutex);
        ssl_handshake_accepting = 1;
        vnx_mutex_unlock(&ssl_handshake_mutex);
    }
}

TransportClass *transport_for(bool tls)
{
    return tls ? tls_transport : tcp_transport;
}

bool is_https(const char *url)
{
    return url && strncasecmp(url, "https://", 8) == 0;
}

// A new connection of the transport, bound to ENDPOINT; NULL when either
// step failed (the failed connection is closed and deleted).
Connection *bind_new(TransportClass *t, const char *endpoint)
{
    if (!t)
        return nullptr;
    Connection *c = t->conn_new();
    if (!c)
        return nullptr;
    if (t->bind(c, endpoint) != 0) {
        conn_close_delete(&c);
        return nullptr;
    }
    return c;
}

// Puts C into the next free entry with the path KEY -> VALUE.
void take_entry(int *i, Connection *c, const char *key, const void *value)
{
    listener_entry &e = listener_table[*i];
    e.listener = c;
    if (key)
        hash_insert(e.paths, key, const_cast<void *>(value));
    (*i)++;
}

void free_addresses()
{
    while (listener_address *a = remove_list_head(&addr_head, &addr_tail))
        WS_free(a);
}

// The scheme of an endpoint text: the text before its first ':' ("http"
// when there is none); CUT tells whether there was one.
void scheme_of(const char *endpoint, char *out, size_t size, bool *had_colon)
{
    const char *c = strchr(endpoint ? endpoint : "", ':');
    *had_colon = c != nullptr;
    if (!c) {
        snprintf(out, size, "http");
        return;
    }
    size_t n = (size_t)(c - endpoint);
    if (n >= size)
        n = size - 1;
    memcpy(out, endpoint, n);
    out[n] = '\0';
}

// Resolves a record's host for the family in use into 16 bytes; a host
// that does not resolve gets the all-ones address (its bind fails later).
void resolve_host(const char *host, int family, unsigned char out[16])
{
    memset(out, 0xFF, 16);
    if (!host || !*host)
        return;
    char h[1024];
    snprintf(h, sizeof h, "%s", host);
    if (h[0] == '[') {
        memmove(h, h + 1, strlen(h));
        if (char *e = strchr(h, ']'))
            *e = '\0';
    }
    if (strcmp(h, "*") == 0) {
        memset(out, 0, 16);
        return;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(h, nullptr, &hints, &res) != 0 || !res)
        return;
    memset(out, 0, 16);
    if (family == AF_INET)
        memcpy(out, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, 4);
    else
        memcpy(out, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
    freeaddrinfo(res);
}

// The listener of one endpoint record (service or callback).  0 to go on,
// -1 to end the build with -1.
int endpoint_listener(const cfg_endpoint *rec, int *i, int mode, bool callback, int *result)
{
    if (rec->kind != 1) {
        vnx_catlog(VNX_SET_DROSK, 192, rec->endpoint);
        return 0;
    }
    listener_address *a = listener_address_lookup(rec);
    if (!a) {
        vnx_catlog(VNX_SET_DROSK, 193, rec->endpoint);
        return -1;
    }
    if (a->listener) {
        // The dispatch finds a callback endpoint's record through the path
        // table of the listener that accepted the message: a callback on a
        // shared address goes into that listener's table too.
        hash_insert(listener_table[a->index].paths, rec->path ? rec->path : "", const_cast<cfg_endpoint *>(rec));
        return 0;
    }
    if (*i >= listener_capacity)
        return 0;
    bool tls = rec->tls != 0;
    Connection *c = bind_new(transport_for(tls), rec->endpoint);
    if (!c) {
        vnx_catlog(VNX_SET_DROSK, callback && tls ? 160 : 159, rec->endpoint);
        *result = -2;
        return mode == 0 ? -1 : 0;
    }
    if (!callback) {
        if (tls)
            vnx_userlog("Created SSL listening connection for %s", rec->endpoint);
        else
            vnx_catlog(VNX_SET_DROSK, 1423, rec->endpoint);
    }
    a->listener = c;
    a->index = *i;
    take_entry(i, c, rec->path ? rec->path : "", rec);
    return 0;
}

int wsat_listener(const char *url, int *i)
{
    // The key is made before the socket is bound: a listener whose key
    // cannot be had is never bound, so none is left behind unpolled.
    if (transactions_ops.wsat_set_endpoint_path(url) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1421, url);
        return -1;
    }
    const char *key = transactions_ops.wsat_endpoint_suffix();
    if (!key || !*key) {
        vnx_catlog(VNX_SET_DROSK, 1424);
        return 0;
    }
    Connection *c = *i < listener_capacity ? bind_new(transport_for(is_https(url)), url) : nullptr;
    if (!c) {
        vnx_catlog(VNX_SET_DROSK, 1421, url);
        return -1;
    }
    vnx_catlog(VNX_SET_DROSK, is_https(url) ? 1422 : 1423, url);
    take_entry(i, c, key, srv_placeholder_service);
    return 0;
}

int admin_listener(const char *url, int *i, int mode, int *result)
{
    size_t n = strlen(url);
    char *key = static_cast<char *>(WS_malloc_any(n + 7));
    if (!key) {
        vnx_catlog(VNX_SET_DROSK, 1513);
        return 0;
    }
    memcpy(key, url, n);
    memcpy(key + n, "/admin", 7);
    Connection *c = *i < listener_capacity ? bind_new(transport_for(is_https(url)), url) : nullptr;
    if (!c) {
        WS_free(key);
        vnx_catlog(VNX_SET_DROSK, 1510, url);
        *result = -2;
        return mode == 0 ? -1 : 0;
    }
    vnx_catlog(VNX_SET_DROSK, is_https(url) ? 1511 : 1512, url);
    take_entry(i, c, key, srv_placeholder_service);
    WS_free(key); // the table keeps its own copy of the key
    return 0;
}

// The HTTP (TLS false) or HTTPS REST listener of TEXT, with the catalog
// numbers of its three outcomes.
int rest_listener(const char *text, bool tls, int *i, int mode, int *result)
{
    const int no_memory = tls ? 1458 : 1455, failed = tls ? 1459 : 1456, made = tls ? 1460 : 1457;
    const char *prefix = tls ? "https://" : "http://";
    size_t n = strlen(prefix) + strlen(text) + 1;
    char *url = static_cast<char *>(WS_malloc_any(n));
    if (!url) {
        vnx_catlog(VNX_SET_DROSK, no_memory);
        return -1;
    }
    snprintf(url, n, "%s%s", prefix, text);
    Connection *c = *i < listener_capacity ? bind_new(transport_for(tls), url) : nullptr;
    if (!c) {
        vnx_catlog(VNX_SET_DROSK, failed, url);
        WS_free(url);
        *result = -2;
        return mode == 0 ? -1 : 0;
    }
    vnx_catlog(VNX_SET_DROSK, made, url);
    WS_free(url);
    take_entry(i, c, text, srv_placeholder_service);
    return 0;
}

char *replace_copy(char *old, const char *text)
{
    WS_free(old);
    return text && *text ? WS_strdup(text) : nullptr;
}

// At a reload: every open inbound connection ends after the request it is
// in.  Outbound SCOs and requests still being received keep their age, so
// no call in flight is timed out by the reload itself.
void expire_inbound_connections()
{
    for (int idx = 1; idx <= SCO_HOLDERS; idx++) {
        SCO_Holder *h = storage_holder_at(idx);
        if (!h || !holder_in_use(h))
            continue;
        SCO *sco = holder_get_sco(h);
        if (!sco || !sco->conn || sco->direction != SCO_DIR_INBOUND)
            continue;
        if (sco->soap)
            sco->soap->keep_alive = 0;
        // A connection between two requests has no engine context to
        // tell: its count of requests says it has had its last.
        sco->requests_served = KEEPALIVE_MAX_TLS;
        if (sco->in_total == 0)
            sco->created_sec = 0;
    }
    // The waiting ones see their new age now, not at their old deadline.
    net_watch_expire_all();
}

void drop_listener(listener_entry *entries, Connection **array, int i, int *live)
{
    Connection *c = array[i];
    const char *name = c->transport && c->transport->name ? c->transport->name() : "?";
    vnx_catlog(VNX_SET_DROSK, 162, name);
    conn_close_delete(&array[i]);
    entries[i].listener = nullptr;
    (*live)--;
}

// A pause of the network thread that still serves the parked SCOs.
void idle_wait(int64_t ms)
{
    if (net_watch_wait(ms, nullptr, 0) < 0)
        vnx_sleep_ms((unsigned)ms);
}

int live_listeners()
{
    int n = 0;
    for (int i = 0; i < listener_count; i++)
        if (listener_table[i].listener)
            n++;
    return n;
}

} // namespace

listener_address *listener_address_lookup(const cfg_endpoint *rec)
{
    if (!rec)
        return nullptr;
    int family = srv_use_ipv6 ? AF_INET6 : AF_INET;
    unsigned char addr[16];
    resolve_host(rec->host, family, addr);
    char scheme[82];
    bool had_colon;
    scheme_of(rec->endpoint, scheme, sizeof scheme, &had_colon);
    for (listener_address *a = addr_head; a; a = a->next) {
        if (a->family != family || a->port != rec->port || memcmp(a->addr, addr, 16) != 0)
            continue;
        if (!had_colon || strcasecmp(scheme, a->scheme) == 0)
            return a;
        return nullptr; // one address and port for both HTTP and HTTPS
    }
    auto *a = static_cast<listener_address *>(WS_malloc_any(sizeof(listener_address)));
    if (!a) {
        vnx_catlog(VNX_SET_DROSK, 300, "webserver.c", 130);
        return nullptr;
    }
    memset(static_cast<void *>(a), 0, sizeof *a);
    a->family = family;
    memcpy(a->addr, addr, 16);
    a->port = rec->port;
    snprintf(a->scheme, sizeof a->scheme, "%s", scheme);
    a->index = -1;
    prepend_to_list(&addr_head, &addr_tail, a);
    return a;
}

void webserver_close_listeners(void)
{
    free_addresses();
    for (int i = 0; i < listener_capacity; i++) {
        if (listener_table[i].listener)
            conn_close_delete(&listener_table[i].listener);
        hash_destroy(listener_table[i].paths, nullptr); // values are configuration records
    }
    WS_free(listener_table);
    listener_table = nullptr;
    listener_capacity = 0;
    listener_count = 0;
}

int webserver_create_listeners(const cfg_instance *inst, const cfg_endpoint *inbound, const cfg_endpoint *callback,
                               int mode)
{
    if (!inst)
        return -1;
    webserver_close_listeners();
    int planned = inst->inbound_count + inst->callback_count;
    planned += (inst->wsat_endpoint && *inst->wsat_endpoint) ? 1 : 0;
    planned += (inst->http_rest_endpoint && *inst->http_rest_endpoint) ? 1 : 0;
    planned += (inst->https_rest_endpoint && *inst->https_rest_endpoint) ? 1 : 0;
    planned += (srv_admin_url && *srv_admin_url) ? 1 : 0;
    rest_http_endpoint = replace_copy(rest_http_endpoint, inst->http_rest_endpoint);
    rest_https_endpoint = replace_copy(rest_https_endpoint, inst->https_rest_endpoint);
    if (planned > 1024)
        vnx_catlog(VNX_SET_DROSK, 191, 1024);
    // An instance without endpoints is allowed: the table is simply empty.
    int entries = planned > 0 ? planned : 1;
    listener_table = static_cast<listener_entry *>(WS_malloc_any(sizeof(listener_entry) * (size_t)entries));
    if (!listener_table) {
        vnx_catlog(VNX_SET_DROSK, 300, "webserver.c", 216);
        return -1;
    }
    memset(static_cast<void *>(listener_table), 0, sizeof(listener_entry) * (size_t)entries);
    listener_capacity = entries;
    for (int k = 0; k < entries; k++) {
        listener_table[k].paths = hash_create(10, 0);
        if (!listener_table[k].paths) {
            vnx_catlog(VNX_SET_DROSK, 300, "webserver.c", 216);
            webserver_close_listeners();
            return -1;
        }
    }
    int i = 0, result = 0;
    bool fail = false;
    const cfg_endpoint *r = inbound;
    for (int k = 0; !fail && r && k < inst->inbound_count; k++, r = r->next)
        fail = endpoint_listener(r, &i, mode, false, &result) < 0;
    r = callback;
    for (int k = 0; !fail && r && k < inst->callback_count; k++, r = r->next)
        fail = endpoint_listener(r, &i, mode, true, &result) < 0;
    if (!fail && inst->wsat_endpoint && *inst->wsat_endpoint)
        fail = wsat_listener(inst->wsat_endpoint, &i) < 0;
    if (!fail && srv_admin_url && *srv_admin_url)
        fail = admin_listener(srv_admin_url, &i, mode, &result) < 0;
    if (!fail && inst->http_rest_endpoint && *inst->http_rest_endpoint)
        fail = rest_listener(inst->http_rest_endpoint, false, &i, mode, &result) < 0;
    if (!fail && inst->https_rest_endpoint && *inst->https_rest_endpoint)
        fail = rest_listener(inst->https_rest_endpoint, true, &i, mode, &result) < 0;
    listener_count = i;
    if (fail) {
        // Nothing half-built stays bound: the ports are free for a retry.
        webserver_close_listeners();
        return -1;
    }
    return result;
}

int webserver_start(int mode)
{
    read_handshake_settings();
    cfg_handle *h = cfg_acquire();
    if (!h)
        return -1;
    int r = webserver_start_from(cfg_get_instance(h), cfg_first_inbound_endpoint(h), cfg_first_callback_endpoint(h),
                                 mode);
    cfg_release(h);
    return r;
}

int webserver_start_from(const cfg_instance *inst, const cfg_endpoint *inbound, const cfg_endpoint *callback, int mode)
{
    read_handshake_settings();
    webserver_join(); // a reload: the paused thread has ended
    int result = webserver_create_listeners(inst, inbound, callback, mode);
    if (result == -1)
        return -1;
    if (mode == 1)
        expire_inbound_connections();
    if (vnx_thread_create(&net_thread, network_thread, nullptr) != 0) {
        webserver_close_listeners();
        return -1;
    }
    net_thread_started = true;
    return result;
}

void webserver_join(void)
{
    if (!net_thread_started)
        return;
    vnx_thread_join(net_thread, nullptr);
    net_thread_started = false;
}

void webserver_accept_requests(int open)
{
    g_gate.store(open ? 1 : 0);
}

int webserver_accepting(void)
{
    return g_gate.load();
}

void *network_thread(void *)
{
    if (net_watch_init() != 0)
        vnx_catlog(VNX_SET_DROSK, 300, "webserver.c", __LINE__);
    worker_spawn(nullptr);
    run_flags_set(RUN_NET_UP);
    uint32_t f = 0;
    for (;;) {
        if (!g_gate.load()) {
            worker_pool_tick();
            idle_wait(net_poll_interval_ms);
        } else if (live_listeners() == 0) {
            // Nothing to accept (none configured, or every one failed): the
            // tick still runs, at a pace that costs nothing.
            worker_pool_tick();
            idle_wait(50);
        } else {
            webserver_poll_loop(listener_table, listener_count);
        }
        f = run_flags_get();
        if (f & (RUN_STOP | RUN_PAUSE))
            break;
        run_flags_set(RUN_NET_UP);
    }
    if (ssl_handshake_threaded == 1)
        ssl_handshake_drain();
    if (!(f & RUN_STOP)) {
        // A reload: it rebuilds and closes the listeners itself.
        run_flags_set(RUN_PAUSED);
        return nullptr;
    }
    webserver_close_listeners();
    worker_pool_stop();
    net_watch_destroy();
    run_flags_set(RUN_NET_ENDED);
    return nullptr;
}

namespace {

// Accepts every connection waiting on listener I; false when an accept
// failed for another reason than an empty queue (no descriptors left).
bool accept_all(listener_entry *entries, Connection **array, int i, int *live, int *accepted)
{
    Connection *c = array[i];
    // A queue that fills as fast as it is emptied must not hold the thread:
    // what is left waits for the next pass.
    const bool threaded = ssl_handshake_threaded == 1 && c->transport == tls_transport;
    for (int k = 0; k < SCO_HOLDERS; k++) {
        Connection *nc = threaded ? tls_listener_accept(c) : c->transport->accept(c);
        if (nc && threaded) {
            ssl_handshake_start(nc, entries[i].paths);
            (*accepted)++;
            continue;
        }
        if (!nc) {
            if (c->transport->check(c) != 0) {
                drop_listener(entries, array, i, live);
                return true;
            }
            return sock_last_error() == SOCK_EWOULDBLOCK || sock_last_error() == 0;
        }
        if (webserver_hand_over(nc, entries[i].paths) == 0)
            (*accepted)++;
    }
    return true;
}

} // namespace

void webserver_poll_loop(listener_entry *entries, int n)
{
    std::vector<Connection *> array;
    std::vector<int> ready;
    try {
        array.resize((size_t)(n > 0 ? n : 0));
        ready.resize((size_t)(n > 0 ? n : 1));
    } catch (...) {
        vnx_catlog(VNX_SET_DROSK, 300, "webserver.c", 717);
        return;
    }
    int live = 0;
    for (int i = 0; i < n; i++) {
        array[(size_t)i] = entries[i].listener;
        if (array[(size_t)i]) {
            live++;
            net_watch_add_listener(array[(size_t)i]->socket, i);
        }
    }
    if (live == 0)
        return;
    auto unwatch = [&] {
        for (Connection *c : array)
            if (c)
                net_watch_remove(c->socket);
    };
    for (;;) {
        int r = net_watch_wait(net_poll_interval_ms, ready.data(), n);
        uint32_t f = run_flags_get();
        // A listener that fails its check is dropped now, not watched (and
        // reported) again on every pass.
        for (int i = 0; i < n; i++) {
            Connection *c = array[(size_t)i];
            if (c && c->transport->check(c) != 0) {
                net_watch_remove(c->socket);
                drop_listener(entries, array.data(), i, &live);
            }
        }
        int accepted = 0;
        bool accept_failed = false;
        for (int k = 0; k < r; k++) {
            int i = ready[(size_t)k];
            if (i >= 0 && i < n && array[(size_t)i] && !accept_all(entries, array.data(), i, &live, &accepted))
                accept_failed = true;
        }
        if (live == 0) {
            vnx_catlog(VNX_SET_DROSK, 164);
            return;
        }
        if (f & (RUN_STOP | RUN_PAUSE)) {
            unwatch();
            return;
        }
        // A failing wait, or a listener that stays ready while its accept
        // fails (no descriptors left), must not make the thread spin.
        if (r < 0 || (accepted == 0 && accept_failed))
            vnx_sleep_ms((unsigned)net_poll_interval_ms);
        if (accepted == 0)
            worker_pool_tick();
    }
}

int webserver_hand_over(Connection *conn, hash_table *paths)
{
    SCO_Holder *h = SCO_holder_alloc();
    SCO *sco = h ? holder_get_sco(h) : nullptr;
    if (!h || SCO_init(sco) != 0) {
        if (h)
            SCO_holder_release(h);
        else
            vnx_catlog(VNX_SET_DROSK, 163);
        drain_request(conn);
        send_http_status(conn, 503);
        conn_close_delete(&conn);
        return -1;
    }
    sco->direction = SCO_DIR_INBOUND;
    sco->endpoint = nullptr;
    sco->listener = paths;
    sco->conn = conn;
    holder_lock(h);
    // Until its first bytes arrive the connection waits in the watch and
    // holds no worker (the network time-out bounds the wait).
    if (net_watch_park(h, POLL_READ, vnx_monotonic_ms() + (int64_t)net_timeout_seconds * 1000) == 0)
        return 0;
    holder_unlock(h);
    if (worker_spawn(h) == 0)
        return 0;
    holder_lock(h);
    if (storage_append_1(h) != 0) {
        conn_close_delete(&sco->conn);
        SCO_fail_and_release(h);
        return -1;
    }
    return 0;
}
