/*
 * http_conncache.cpp - the outbound connection cache and its reaper (see
 * http.h).
 *
 * Outbound calls reuse their HTTP connections: when a call ends with a
 * connection that may stay open, the Delete state puts it here under the
 * outbound service's name, and the next call for that service takes it
 * (and checks that the peer is still there) instead of connecting again.
 * Several connections may wait under one name; a take returns the one put
 * last.  The reaper closes every cached connection whose age since it was
 * made has passed the network time-out, even if it was used a moment ago.
 *
 * Locks: the cache (a table of 1024 buckets allowing duplicate keys, used
 * without its own lock) is guarded by cache_mutex for every put, take and
 * reaper pass.  Connections found expired are unlinked under the lock and
 * closed after it, so a slow close never holds a worker's put or take.  A
 * connection in the cache belongs to the cache; one taken belongs to its
 * taker.  The reaper is a thread of its own, stopped only by
 * http_conn_cache_destroy (tests and a clean exit).
 */
#include "http.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vnxmisc.h"
#include "vnxserver.h"
#include "webserver.h"

namespace {

enum { CACHE_BUCKETS = 1024, REAPER_PERIOD_MS = 100 };

std::mutex cache_mutex;
hash_table *cache = nullptr;

std::mutex reaper_mutex;
std::condition_variable reaper_cv;
bool reaper_stop = false;
bool reaper_running = false;
vnx_thread_t reaper_thread;

struct Expired {
    std::vector<std::pair<std::string, Connection *>> *list;
    int64_t now_sec;
};

int collect_expired(const char *key, void *value, void *arg)
{
    auto *e = static_cast<Expired *>(arg);
    auto *c = static_cast<Connection *>(value);
    if (c->created.sec + (int64_t)net_timeout_seconds < e->now_sec)
        e->list->emplace_back(key, c);
    return 0;
}

void *reaper_main(void *)
{
    std::unique_lock<std::mutex> lk(reaper_mutex);
    while (!reaper_stop) {
        reaper_cv.wait_for(lk, std::chrono::milliseconds(REAPER_PERIOD_MS), [] { return reaper_stop; });
        if (reaper_stop)
            break;
        lk.unlock();
        http_conn_cache_reap();
        lk.lock();
    }
    return nullptr;
}

} // namespace

void http_conn_cache_reap(void)
{
    std::vector<std::pair<std::string, Connection *>> expired;
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        if (!cache)
            return;
        ws_time now;
        cached_clock(&now);
        Expired e{&expired, now.sec};
        try {
            hash_walk(cache, collect_expired, &e);
        } catch (...) {
            return; // no memory for the list: the next pass tries again
        }
        for (auto &p : expired)
            hash_remove_pair(cache, p.first.c_str(), p.second, nullptr);
    }
    for (auto &p : expired)
        conn_close_delete(&p.second);
}

int http_conn_cache_create(void)
{
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        if (!cache) {
            cache = hash_create(CACHE_BUCKETS, 0);
            if (!cache)
                return -1;
            cache->duplicates = 1;
        }
    }
    std::lock_guard<std::mutex> g(reaper_mutex);
    if (reaper_running)
        return 0;
    reaper_stop = false;
    if (vnx_thread_create(&reaper_thread, reaper_main, nullptr) != 0)
        return -1;
    reaper_running = true;
    return 0;
}

void http_conn_cache_destroy(void)
{
    {
        std::lock_guard<std::mutex> g(reaper_mutex);
        reaper_stop = true;
    }
    reaper_cv.notify_all();
    bool join;
    {
        std::lock_guard<std::mutex> g(reaper_mutex);
        join = reaper_running;
        reaper_running = false;
    }
    if (join)
        vnx_thread_join(reaper_thread, nullptr);
    std::vector<Connection *> left;
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        if (!cache)
            return;
        try {
            left.reserve((size_t)cache->count);
        } catch (...) {
            // Without room for the list the connections stay open; the
            // process is ending and the system closes them.
        }
        if (left.capacity() >= (size_t)cache->count)
            hash_walk(
                cache,
                [](const char *, void *value, void *arg) {
                    static_cast<std::vector<Connection *> *>(arg)->push_back(static_cast<Connection *>(value));
                    return 0;
                },
                &left);
        hash_destroy(cache, nullptr);
        cache = nullptr;
    }
    for (Connection *c : left)
        conn_close_delete(&c);
}

int http_conn_cache_put(const char *key, Connection *conn)
{
    if (!key || !conn)
        return -1;
    std::lock_guard<std::mutex> g(cache_mutex);
    if (!cache)
        return -1;
    return hash_insert(cache, key, conn);
}

Connection *http_conn_cache_take(const char *key)
{
    if (!key)
        return nullptr;
    std::lock_guard<std::mutex> g(cache_mutex);
    if (!cache)
        return nullptr;
    auto *c = static_cast<Connection *>(hash_find(cache, key));
    if (c)
        hash_remove_pair(cache, key, c, nullptr);
    return c;
}

int http_conn_cache_count(void)
{
    std::lock_guard<std::mutex> g(cache_mutex);
    return cache ? cache->count : 0;
}
