/*
 * statistic.cpp - the request statistics module (see statistic.h).
 *
 * The global block and the per-service table are made by statistic_init
 * and kept for the process.  A per-service record is found or made in one
 * step under table_mutex, so that concurrent first requests of a service
 * share one record; every request only reads the table, under the shared
 * side of its lock.  The counts are atomics, added to without a lock by
 * every worker for every request: a reader sees each count whole, and a
 * sum may run one request ahead of its count.  A record keeps the
 * direction and pattern of the first request counted for its service.
 */
#include "statistic.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sys/time.h>

#include "handler.h"
#include "sco.h"
#include "tembra.h"
#include "connection.h"
#include "textutil.h"

namespace {

struct ServiceRecord {
    char name[260];
    int32_t outbound;
    int32_t oneway;
    std::atomic<uint32_t> success{0};
    std::atomic<uint32_t> failure{0};
    std::atomic<double> elapsed_us{0};
};

struct GlobalBlock {
    std::atomic<uint32_t> counters[16] = {};
    std::atomic<double> sums[4] = {};
};

GlobalBlock *g_block = nullptr;
hash_table *g_services = nullptr; // name -> ServiceRecord, guarded by table_mutex
std::shared_mutex table_mutex;

ServiceRecord *find_or_make(const statistic_record *r)
{
    {
        std::shared_lock<std::shared_mutex> g(table_mutex);
        if (!g_services)
            return nullptr;
        if (auto *s = static_cast<ServiceRecord *>(hash_find(g_services, r->name)))
            return s;
    }
    std::lock_guard<std::shared_mutex> g(table_mutex);
    if (!g_services)
        return nullptr;
    auto *s = static_cast<ServiceRecord *>(hash_find(g_services, r->name));
    if (s)
        return s;
    s = new (std::nothrow) ServiceRecord;
    if (!s)
        return nullptr;
    snprintf(s->name, sizeof s->name, "%s", r->name);
    s->outbound = r->outbound;
    s->oneway = r->oneway;
    if (hash_insert(g_services, r->name, s) != 0) {
        delete s;
        return nullptr;
    }
    return s;
}

void delete_service(void *p)
{
    delete static_cast<ServiceRecord *>(p);
}

void now_into(int64_t *sec, int64_t *usec)
{
    ws_time_us t;
    statistic_timestamp(&t);
    *sec = t.sec;
    *usec = t.usec;
}

// The record of HOLDER's "Statistic" property; logs 188 when it has none.
statistic_record *record_of(SCO_Holder *holder)
{
    void *v = nullptr;
    if (SCO_get_property(holder, &v, STATISTIC_MODULE) != 0 || !v) {
        vnx_catlog(VNX_SET_DROSK, 188, STATISTIC_MODULE);
        return nullptr;
    }
    return static_cast<statistic_record *>(v);
}

// The dotted text of an IPv4 address (network order), as inet_ntop
// writes it, without the C library's formatting: it is made for every
// request.  OUT has room for 16 bytes.
void ipv4_text(const struct in_addr *a, char *out)
{
    const auto *b = reinterpret_cast<const unsigned char *>(&a->s_addr);
    char *w = out;
    for (int i = 0; i < 4; i++) {
        unsigned v = b[i];
        if (v >= 100)
            *w++ = (char)('0' + v / 100);
        if (v >= 10)
            *w++ = (char)('0' + v / 10 % 10);
        *w++ = (char)('0' + v % 10);
        *w++ = i < 3 ? '.' : '\0';
    }
}

// The text of the connection's peer address into OUT (SIZE bytes, at
// least INET6_ADDRSTRLEN).
void peer_text(const Connection *c, char *out, size_t size)
{
    if (c->family == CONN_FAMILY_IPV6)
        inet_ntop(AF_INET6, &c->peer6.sin6_addr, out, (socklen_t)size);
    else
        ipv4_text(&c->peer4.sin_addr, out);
}

} // namespace

namespace {
std::atomic<int> g_monitoring_off{0};
}

int ws_monitoring_off(void)
{
    return g_monitoring_off.load(std::memory_order_relaxed);
}

void ws_monitoring_set_off(void)
{
    g_monitoring_off.store(1, std::memory_order_relaxed);
}

int statistic_init(void)
{
    if (!g_block) {
        g_block = new (std::nothrow) GlobalBlock;
        if (!g_block)
            return -1;
    }
    if (ws_monitoring_off())
        return 0;
    if (module_register(STATISTIC_MODULE, statistic_data_new, statistic_data_free) != 0)
        return -1;
    {
        std::lock_guard<std::shared_mutex> g(table_mutex);
        if (!g_services)
            g_services = hash_create(1024, 0);
        if (!g_services)
            return -1;
    }
    if (handler_register("statistic_request_start", statistic_request_start, {ST_Created, HANDLER_EXIT, 0}) != 0 ||
        handler_register("statistic_request_end", statistic_request_end, {ST_Delete, HANDLER_ENTRY, 0}) != 0)
        return -1;
    return 0;
}

void statistic_cleanup(void)
{
    {
        std::lock_guard<std::shared_mutex> g(table_mutex);
        hash_destroy(g_services, delete_service);
        g_services = nullptr;
    }
    delete g_block;
    g_block = nullptr;
}

void *statistic_data_new(void)
{
    return calloc(1, sizeof(statistic_record));
}

void statistic_data_free(void *p)
{
    if (!p)
        return;
    statistic_account(static_cast<statistic_record *>(p));
    free(p);
}

int statistic_timestamp(ws_time_us *out)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    out->sec = tv.tv_sec;
    out->usec = tv.tv_usec;
    return 0;
}

int statistic_request_start(SCO_Holder *holder)
{
    void *v = nullptr;
    if (SCO_get_property(holder, &v, STATISTIC_MODULE) != 0) {
        vnx_catlog(VNX_SET_DROSK, 188, STATISTIC_MODULE);
        return -1;
    }
    if (!v) {
        v = statistic_data_new();
        if (!v || SCO_set_property(holder, v, STATISTIC_MODULE) != 0) {
            free(v);
            vnx_catlog(VNX_SET_DROSK, 300, "statistic", 192);
            return -1;
        }
    }
    auto *r = static_cast<statistic_record *>(v);
    SCO *sco = holder_get_sco(holder);
    if (sco && sco->conn) {
        peer_text(sco->conn, r->address, sizeof r->address);
    }
    now_into(&r->start_sec, &r->start_usec);
    return 0;
}

int statistic_request_end(SCO_Holder *holder)
{
    statistic_record *r = record_of(holder);
    if (!r)
        return -1;
    void *http = nullptr;
    if (SCO_get_property(holder, &http, "HTTP") != 0) {
        vnx_catlog(VNX_SET_DROSK, 188, "HTTP");
        return -1;
    }
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (sco->service_name && *sco->service_name) {
        now_into(&r->end_sec, &r->end_usec);
        // The REST record's own service name comes with the REST road;
        // until then a REST request is counted under the SCO's name.
        text_copy(r->name, 258, sco->service_name);
        r->soap = sco->rest ? 0 : 1;
        r->outbound = sco->direction != SCO_DIR_INBOUND;
        r->oneway = sco->service_def && sco->service_def->pattern == 2;
        r->failed = sco->error != nullptr;
        return 0;
    }
    if (sco->direction == SCO_DIR_INBOUND && !sco->parse_mark && sco->in_total > 0) {
        now_into(&r->end_sec, &r->end_usec);
        text_copy(r->name, 258, STATISTIC_UNKNOWN_SERVICE);
        r->soap = 0;
        r->outbound = 0;
        r->oneway = 0;
        r->failed = 1;
    }
    return 0;
}

void statistic_account(statistic_record *r)
{
    if (!r || !r->name[0] || !g_block)
        return;
    double elapsed = (double)(r->end_sec - r->start_sec) * 1000000.0 - (double)r->start_usec + (double)r->end_usec;
    // A sum is added before its count: a reader that takes the count first
    // finds the time of every request it counts.
    if (ServiceRecord *s = find_or_make(r)) {
        if (r->failed) {
            s->failure.fetch_add(1, std::memory_order_relaxed);
        } else {
            s->elapsed_us.fetch_add(elapsed, std::memory_order_relaxed);
            s->success.fetch_add(1, std::memory_order_release);
        }
    }
    int index = 8 * (r->soap ? 1 : 0) + 4 * (r->failed ? 1 : 0) + 2 * (r->outbound ? 1 : 0) + (r->oneway ? 1 : 0);
    if (!r->failed)
        g_block->sums[2 * (r->soap ? 1 : 0) + (r->outbound ? 1 : 0)].fetch_add(elapsed, std::memory_order_relaxed);
    g_block->counters[index].fetch_add(1, std::memory_order_release);
}

int client_address_text(SCO_Holder *holder, char *out)
{
    SCO *sco = holder_get_sco(holder);
    if (!out || !sco || !sco->conn)
        return -1;
    const Connection *c = sco->conn;
    char addr[INET6_ADDRSTRLEN] = "";
    int port;
    peer_text(c, addr, sizeof addr);
    port = ntohs(c->family == CONN_FAMILY_IPV6 ? c->peer6.sin6_port : c->peer4.sin_port);
    snprintf(out, 65, "//%s:%d", addr, port);
    return 1;
}

void statistic_global(uint32_t counters[16], double sums[4])
{
    if (!g_block) {
        memset(counters, 0, sizeof(uint32_t) * 16);
        memset(sums, 0, sizeof(double) * 4);
        return;
    }
    for (int i = 0; i < 16; i++)
        counters[i] = g_block->counters[i].load(std::memory_order_acquire);
    for (int i = 0; i < 4; i++)
        sums[i] = g_block->sums[i].load(std::memory_order_relaxed);
}

int statistic_service(const char *name, statistic_service_counts *out)
{
    if (!name || !out)
        return -1;
    ServiceRecord *s;
    {
        std::shared_lock<std::shared_mutex> g(table_mutex);
        s = g_services ? static_cast<ServiceRecord *>(hash_find(g_services, name)) : nullptr;
    }
    if (!s)
        return -1;
    out->outbound = s->outbound;
    out->oneway = s->oneway;
    out->success = s->success.load(std::memory_order_acquire);
    out->failure = s->failure.load(std::memory_order_relaxed);
    out->elapsed_us = s->elapsed_us.load(std::memory_order_relaxed);
    return 0;
}
