/*
 * duration.cpp - the end time of an xsd:duration that starts now.
 *
 * WS-ReliableMessaging turns a peer's Expires value into an epoch time with
 * WS_duration2time.  The text comes from the wire, so every component is
 * held in 64 bits, the calendar loop is bounded, and results outside years
 * 1 to 9999 are refused (-2) instead of being computed.
 *
 * The years, months and days move the local calendar date (XML Schema's
 * date-time addition: the day is clamped to the new month, then carried
 * across months), and the local wall time of that day is resolved by the
 * C library with the zone deciding on summer time.  Hours, minutes and
 * seconds are elapsed time added to that instant.  So P1D is one calendar
 * day even across a change of summer time, and PT1H is always 3600 seconds.
 *
 * No state, no lock; the zone is the process's (TZ).
 */
#include "duration.h"

#include <cstdint>
#include <cstring>

namespace {

struct duration {
    int64_t years = 0, months = 0, days = 0;
    int64_t hours = 0, minutes = 0, seconds = 0;
};

constexpr int64_t kInt32Max = INT32_MAX;
constexpr int64_t kDaysPer400Years = 146097;

/* Digits up to the next non-digit; none counts as 0.  False when the value
 * does not fit a signed 32-bit number. */
bool read_number(const char *&p, int64_t &value, int *ndigits = nullptr)
{
    value = 0;
    int n = 0;
    for (; *p >= '0' && *p <= '9'; p++, n++) {
        value = value * 10 + (*p - '0');
        if (value > kInt32Max)
            return false;
    }
    if (ndigits)
        *ndigits = n;
    return true;
}

/* One run of "number designator" pairs; designators must come in the order
 * of ORDER, each at most once.  Seconds may carry a non-empty fraction,
 * which is read and dropped. */
bool read_fields(const char *&p, const char *order, int64_t *fields[3], bool time_part, bool &any)
{
    int next = 0;
    while (*p && !(!time_part && *p == 'T')) {
        int64_t value;
        if (!read_number(p, value))
            return false;
        if (*p == '.') {
            if (!time_part)
                return false;
            p++;
            int64_t fraction;
            int ndigits;
            if (!read_number(p, fraction, &ndigits) || ndigits == 0 || *p != 'S')
                return false;
        }
        const char *d = *p ? std::strchr(order + next, *p) : nullptr;
        if (!d)
            return false;
        int idx = static_cast<int>(d - order);
        *fields[idx] = value;
        next = idx + 1;
        p++;
        any = true;
    }
    return true;
}

bool parse(const char *text, duration &d)
{
    const char *p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    if (*p++ != 'P')
        return false;
    if (std::strchr(p, '-'))
        return false;
    bool any = false;
    int64_t *date[3] = {&d.years, &d.months, &d.days};
    if (!read_fields(p, "YMD", date, false, any))
        return false;
    if (*p == 'T') {
        p++;
        if (!*p)
            return false;
        int64_t *time[3] = {&d.hours, &d.minutes, &d.seconds};
        if (!read_fields(p, "HMS", time, true, any))
            return false;
    }
    if (*p || !any)
        return false;
    if (negative) {
        d.years = -d.years, d.months = -d.months, d.days = -d.days;
        d.hours = -d.hours, d.minutes = -d.minutes, d.seconds = -d.seconds;
    }
    return true;
}

int64_t fquotient(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t modulo(int64_t a, int64_t b)
{
    return a - fquotient(a, b) * b;
}

bool leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/* Month may lie outside 1..12; it then names a month of another year. */
int64_t max_day(int64_t year, int64_t month)
{
    int64_t m = modulo(month - 1, 12) + 1;
    int64_t y = year + fquotient(month - 1, 12);
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct civil_date {
    int64_t year, month, day;
};

/* The start date moved by the calendar part of D: years and months first,
 * the day clamped to the new month, then the days carried across months. */
civil_date add_calendar(const struct tm &s, const duration &d)
{
    int64_t temp = s.tm_mon + 1 + d.months;
    civil_date r;
    r.month = modulo(temp - 1, 12) + 1;
    r.year = s.tm_year + 1900LL + d.years + fquotient(temp - 1, 12);
    int64_t day = s.tm_mday;
    if (day < 1)
        day = 1;
    if (day > max_day(r.year, r.month))
        day = max_day(r.year, r.month);
    day += d.days;
    /* The calendar repeats every 400 years, so whole cycles move the year
     * alone and the month loop below runs at most some 4800 times. */
    int64_t cycles = day / kDaysPer400Years;
    day -= cycles * kDaysPer400Years;
    r.year += 400 * cycles;
    for (;;) {
        if (day < 1) {
            day += max_day(r.year, r.month - 1);
            r.month--;
        } else if (day > max_day(r.year, r.month)) {
            day -= max_day(r.year, r.month);
            r.month++;
        } else {
            break;
        }
        if (r.month < 1)
            r.month = 12, r.year--;
        else if (r.month > 12)
            r.month = 1, r.year++;
    }
    r.day = day;
    return r;
}

/* mktime, telling its failure from the valid instant one second before
 * 1970: a successful call always sets the weekday. */
bool to_epoch(struct tm &t, time_t &out)
{
    t.tm_wday = -1;
    out = mktime(&t);
    return !(out == static_cast<time_t>(-1) && t.tm_wday == -1);
}

} // namespace

int ws_duration_add(const struct tm *start, const char *text, time_t *out)
{
    if (!start || !text || !out)
        return -2;
    duration d;
    if (!parse(text, d))
        return -2;

    struct tm s = *start;
    time_t t0;
    if (!to_epoch(s, t0))
        return -1;

    civil_date c = add_calendar(s, d);
    if (c.year < 1 || c.year > 9999)
        return -2;
    time_t base = t0;
    if (c.year != s.tm_year + 1900LL || c.month != s.tm_mon + 1 || c.day != s.tm_mday) {
        struct tm b = {};
        b.tm_year = static_cast<int>(c.year - 1900);
        b.tm_mon = static_cast<int>(c.month - 1);
        b.tm_mday = static_cast<int>(c.day);
        b.tm_hour = s.tm_hour;
        b.tm_min = s.tm_min;
        b.tm_sec = s.tm_sec;
        b.tm_isdst = -1;
        if (!to_epoch(b, base))
            return -1;
    }

    int64_t elapsed = d.hours * 3600 + d.minutes * 60 + d.seconds;
    int64_t end = static_cast<int64_t>(base) + elapsed;
    if (end < WS_DURATION_MIN_TIME || end > WS_DURATION_MAX_TIME)
        return -2;
    *out = static_cast<time_t>(end);
    return 0;
}

extern "C" time_t WS_duration2time(const char *text)
{
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return -1;
    time_t end;
    int r = ws_duration_add(&local, text, &end);
    return r == 0 ? end : static_cast<time_t>(r);
}
