/*
 * wsuuid.cpp - time-based "uuid:" identifiers (see wsuuid.h).
 *
 * The time value counts 100-nanosecond units; two identifiers made in one
 * clock tick get successive values, so that no two of a process are equal.
 * The node bytes stay zero.
 */
#include "wsuuid.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sys/time.h>

namespace {

std::mutex clock_mutex;
uint64_t last_value = 0;

uint64_t time_value()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t v = (uint64_t)tv.tv_sec * 10000000u + (uint64_t)tv.tv_usec * 10u + 100093536000000000ull;
    std::lock_guard<std::mutex> g(clock_mutex);
    if (v <= last_value)
        v = last_value + 1;
    last_value = v;
    return v;
}

unsigned random16()
{
    thread_local std::minstd_rand gen{std::random_device{}()};
    return (unsigned)(gen() & 0xffff);
}

} // namespace

int ws_uuid_create(char *buffer, size_t size)
{
    if (!buffer || size < 43)
        return -1;
    memset(buffer, 0, size);
    uint64_t t = time_value();
    snprintf(buffer, size, "uuid:%08lX-%04X-%04X-%02X%02X%02X%02X%02X%02X-%04X", (unsigned long)(t & 0xffffffffu),
             (unsigned)((t >> 32) & 0xffff), (unsigned)(((t >> 48) & 0x0fff) | 0x1000), 0u, 0u, 0u, 0u, 0u, 0u,
             random16());
    return 0;
}
