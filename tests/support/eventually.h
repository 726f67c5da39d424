/*
 * eventually.h - the one way tests wait: poll a condition until it holds
 * or a generous bound passes (a guard against a hang, never a measure of
 * speed).
 */
#ifndef VESK_TEST_EVENTUALLY_H
#define VESK_TEST_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

namespace vesk::test {

// True once COND holds; false when SECONDS passed first.
inline bool eventually(const std::function<bool()> &cond, int seconds = 120)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vesk::test

#endif /* VESK_TEST_EVENTUALLY_H */
