/*
 * repeats.h - keeps floods of one message out of the user log: of the
 * lines that carry one message (a catalog set and number, the key) the
 * first BURST of each window of WINDOW_MS are written, the rest are only
 * counted, and the count is reported once, as one line, when the key's
 * window has ended: with the key's next line, with the next sweep (any
 * line written after the window) or at the end (sweep with ALL).
 *
 * Not locked: its owner (the user log, userlog.cpp) calls it under the log
 * file's mutex before the line is even formatted, so a refused line costs a
 * lock and a table probe instead of a formatting and a write.  The clock is
 * the caller's (milliseconds of a monotonic clock), so that tests can drive
 * it.
 *
 * The table has a fixed number of slots; when it is full, lines of a key
 * that has none are written unlimited rather than lost.
 */
#ifndef VNX_ORDAL_REPEATS_H
#define VNX_ORDAL_REPEATS_H

#include <cstdint>

namespace ordal {

class RepeatLimiter {
public:
    static constexpr int kSlots = 512;
    static constexpr int kProbes = 16;

    RepeatLimiter(int burst, int64_t window_ms) : burst_(burst), window_ms_(window_ms) {}

    void configure(int burst, int64_t window_ms)
    {
        burst_ = burst;
        window_ms_ = window_ms;
    }
    // Forgets every key and every count (a new log file begins).
    void reset()
    {
        for (Slot &s : slots_)
            s = Slot{};
        pending_ = 0;
    }

    // Whether a line of KEY (not 0) at NOW goes out.  Before the answer,
    // REPORT(key, left_out, window_ms) is called for the lines of KEY left
    // out in a window that has ended.  BURST 0 or less limits nothing.
    template <class Report>
    bool admit(uint32_t key, int64_t now, Report &&report)
    {
        if (burst_ <= 0 || key == 0)
            return true;
        Slot *s = find(key);
        if (!s)
            return true;
        if (s->key == 0) {
            *s = Slot{key, now, 0, 0};
        } else if (now - s->start >= window_ms_ || now < s->start) {
            flush(*s, report);
            s->start = now;
            s->written = 0;
        }
        if (s->written < burst_) {
            s->written++;
            return true;
        }
        if (s->left_out++ == 0)
            pending_++;
        return false;
    }

    // Reports the counts of the windows that have ended by NOW (of every
    // window when ALL) and clears them.
    template <class Report>
    void sweep(int64_t now, bool all, Report &&report)
    {
        for (Slot &s : slots_) {
            if (pending_ == 0)
                return;
            if (s.left_out > 0 && (all || now - s.start >= window_ms_ || now < s.start))
                flush(s, report);
        }
    }

    // Whether some count waits for its report.
    bool pending() const { return pending_ > 0; }

private:
    struct Slot {
        uint32_t key = 0;  // 0: free
        int64_t start = 0; // the window's first line
        int written = 0;   // lines of the window written
        uint64_t left_out = 0;
    };

    template <class Report>
    void flush(Slot &s, Report &report)
    {
        if (s.left_out == 0)
            return;
        report(s.key, s.left_out, window_ms_);
        s.left_out = 0;
        pending_--;
    }

    // The slot of KEY, or a free one for it; null when the probes find
    // neither.
    Slot *find(uint32_t key)
    {
        uint32_t h = key * 2654435761u;
        for (int i = 0; i < kProbes; i++) {
            Slot &s = slots_[(h + (uint32_t)i) % kSlots];
            if (s.key == key || s.key == 0)
                return &s;
        }
        return nullptr;
    }

    int burst_;
    int64_t window_ms_;
    int pending_ = 0;
    Slot slots_[kSlots];
};

} // namespace ordal

#endif
