/*
 * vnxserver.cpp - the start-up settings and the cached clock of the server
 * frame (see vnxserver.h).
 *
 * The clock is one atomic word of milliseconds since 1970, so readers on
 * any thread never see a torn value.  Until the platform main loop refreshes
 * it (it does not run yet), a read takes the system clock itself.
 */
#include "vnxserver.h"

#include <atomic>
#include <cstring>

const instance_config *srv_instance = nullptr;
char srv_instance_id[16] = "";
int srv_timing_report = 0;

namespace {
std::atomic<int64_t> clock_ms{0};

int64_t now_ms()
{
    ws_time t;
    ws_time_now(&t);
    return t.sec * 1000 + t.ms;
}
} // namespace

void cached_clock_refresh(void)
{
    clock_ms.store(now_ms(), std::memory_order_relaxed);
}

void cached_clock(ws_time *out)
{
    int64_t ms = clock_ms.load(std::memory_order_relaxed);
    if (ms == 0)
        ms = now_ms(); // not refreshed by a main loop (none runs yet)
    out->sec = ms / 1000;
    out->ms = (uint16_t)(ms % 1000);
}
