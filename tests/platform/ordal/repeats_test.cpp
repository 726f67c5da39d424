// The user log's repeat limiter, driven by a fake clock: how many lines of
// one message go out per window, when and with what count the lines left
// out are reported, and that every line is either written or counted.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repeats.h"

namespace {

using ordal::RepeatLimiter;

struct Event {
    uint32_t key;
    int64_t at;         // fake milliseconds
    bool sweep = false; // a sweep at AT in place of a line
};

// Runs EVENTS through a limiter of BURST per WINDOW and writes what went
// out: "k@t" for a written line, "k+n" for a report of n left out.
std::string run(int burst, int64_t window, const std::vector<Event> &events, bool final_sweep = false)
{
    RepeatLimiter lim(burst, window);
    std::string out;
    auto report = [&](uint32_t key, uint64_t n, int64_t w) {
        EXPECT_EQ(w, window);
        out += std::to_string(key) + "+" + std::to_string(n) + " ";
    };
    int64_t last = 0;
    for (const Event &e : events) {
        last = e.at;
        if (e.sweep) {
            lim.sweep(e.at, false, report);
            continue;
        }
        if (lim.admit(e.key, e.at, report))
            out += std::to_string(e.key) + "@" + std::to_string(e.at) + " ";
    }
    if (final_sweep)
        lim.sweep(last, true, report);
    if (!out.empty())
        out.pop_back();
    return out;
}

std::vector<Event> burst_of(uint32_t key, int count, int64_t from, int64_t step = 1)
{
    std::vector<Event> v;
    for (int i = 0; i < count; i++)
        v.push_back({key, from + i * step});
    return v;
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RepeatLimiter, WritesTheFirstLinesOfAWindowAndReportsTheRestOnce)
{
    struct Case {
        const char *what;
        int burst;
        std::vector<Event> events;
        bool final_sweep;
        std::string expect;
    } cases[] = {
        {"fewer than the burst all go out", 3, burst_of(7, 3, 0), false, "7@0 7@1 7@2"},
        {"the rest of a window is counted", 3, burst_of(7, 6, 0), false, "7@0 7@1 7@2"},
        {"the count comes before the next window's first line", 3, burst_of(7, 6, 0) + burst_of(7, 1, 1000), false,
         "7@0 7@1 7@2 7+3 7@1000"},
        {"a window is the key's own, from its first line", 2, burst_of(7, 2, 500) + burst_of(7, 1, 1499) +
                                                                  burst_of(7, 1, 1500),
         false, "7@500 7@501 7+1 7@1500"},
        {"keys are limited apart", 1, {{7, 0}, {8, 1}, {7, 2}, {8, 3}, {8, 4}, {7, 1000}, {8, 1001}}, false,
         "7@0 8@1 7+1 7@1000 8+2 8@1001"},
        {"a sweep reports only windows that have ended", 1,
         {{7, 0}, {7, 1}, {8, 600}, {8, 601}, {0, 1100, true}, {0, 1700, true}}, false, "7@0 8@600 7+1 8+1"},
        {"the final sweep reports what is still open", 2, burst_of(9, 5, 0), true, "9@0 9@1 9+3"},
        {"nothing is reported twice", 1, burst_of(7, 3, 0) + std::vector<Event>{{0, 2000, true}} + burst_of(7, 1, 2001),
         true, "7@0 7+2 7@2001"},
        {"a quiet window reports nothing", 2, burst_of(7, 2, 0) + burst_of(7, 2, 1000), true, "7@0 7@1 7@1000 7@1001"},
        {"a clock that went back starts a new window", 1, {{7, 5000}, {7, 5001}, {7, 10}}, false, "7@5000 7+1 7@10"},
        {"a burst of 0 limits nothing", 0, burst_of(7, 4, 0), true, "7@0 7@1 7@2 7@3"},
        {"key 0 is never limited", 1, burst_of(0, 3, 0), true, "0@0 0@1 0@2"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.burst, 1000, c.events, c.final_sweep), c.expect) << c.what;
}

TEST(RepeatLimiter, AFloodLeavesBoundedLinesAndLosesNoCount)
{
    // 30,000 lines of two messages over ten seconds.
    RepeatLimiter lim(10, 1000);
    uint64_t written = 0, counted = 0, reports = 0;
    auto report = [&](uint32_t, uint64_t n, int64_t) {
        counted += n;
        reports++;
    };
    for (int i = 0; i < 30000; i++)
        if (lim.admit(i % 2 ? 0x3e000c : 0x3e000d, i / 3, report))
            written++;
    lim.sweep(10000, true, report);
    EXPECT_EQ(written, 2u * 10 * 10);
    EXPECT_EQ(reports, 2u * 10);
    EXPECT_EQ(written + counted, 30000u);
    EXPECT_FALSE(lim.pending());
}

TEST(RepeatLimiter, AFullTableLetsNewKeysThroughUnlimited)
{
    RepeatLimiter lim(1, 1000);
    auto none = [](uint32_t, uint64_t, int64_t) {};
    int refused = 0;
    for (uint32_t key = 1; key <= 4 * RepeatLimiter::kSlots; key++)
        for (int i = 0; i < 3; i++)
            refused += lim.admit(key, 0, none) ? 0 : 1;
    // Every key that found a slot had two of its three lines left out; the
    // others had none: never more refused than the slots can account for.
    EXPECT_GT(refused, 0);
    EXPECT_LE(refused, 2 * RepeatLimiter::kSlots);
    EXPECT_EQ(refused % 2, 0);
    lim.reset();
    EXPECT_FALSE(lim.pending());
    EXPECT_TRUE(lim.admit(1, 0, none));
}

} // namespace
