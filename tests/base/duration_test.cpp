// Duration arithmetic with a fixed start in several zones and seasons, the
// syntax rules, and peer input that would overflow.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

#include "duration.h"
#include "kestin.h"

namespace {

// Sets TZ for the test and restores the process's zone afterwards.
class ZoneGuard {
public:
    // TZ belongs to the whole process, so a guard must be gone, or nested inside another, before a
    // different zone is needed. Guards in parallel threads would overwrite each other's zone.
    explicit ZoneGuard(const char *zone)
    {
        // The text is copied because the pointer from getenv may go stale once setenv changes the
        // same variable.
        if (const char *old = getenv("TZ")) {
            saved_ = old;
            had_ = true;
        }
        setenv("TZ", zone, 1);
        // The C library keeps its own parsed copy of the zone; tzset makes it read the new TZ at
        // once.
        tzset();
    }
    // Runs also when a failed ASSERT leaves the test early, so one failure does not carry its zone
    // into the next test.
    ~ZoneGuard()
    {
        // An unset TZ and an empty one can mean different zones, so an originally missing variable
        // is removed again rather than set to "".
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

// Builds broken-down time from calendar values without consulting TZ. The default isdst of -1
// leaves mktime to work out whether summer time applies. Only a time that occurs twice needs the
// flag: 02:30 on 27 October 2024 in Berlin is 00:30 UTC with isdst 1 and 01:30 UTC with isdst 0.
struct tm local(int year, int month, int day, int hour, int min, int sec, int isdst = -1)
{
    struct tm t = {};
    // struct tm counts years from 1900 and, on the next line, months from 0, so July 2024 is
    // stored as 124 and 6.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = isdst;
    return t;
}

// Gives the epoch seconds of a UTC date and time. timegm ignores TZ, so expected values come out
// the same whichever zone is set when they are computed.
time_t utc(int year, int month, int day, int hour, int min, int sec)
{
    struct tm t = local(year, month, day, hour, min, sec, 0);
    return timegm(&t);
}

// The zone data must really be there, or every case below would pass on
// plain UTC arithmetic.
TEST(DurationZones, ZoneDataIsInstalled)
{
    struct Case {
        const char *zone;
        int month;
        int isdst;
        long offset; // seconds east of UTC
    } cases[] = {{"Europe/Berlin", 1, 0, 3600},
                 {"Europe/Berlin", 7, 1, 7200},
                 {"America/New_York", 1, 0, -18000},
                 {"America/New_York", 7, 1, -14400}};
    for (const Case &c : cases) {
        // Made anew in each round, so the previous zone is restored before the next one is set.
        ZoneGuard zone(c.zone);
        struct tm t = local(2024, c.month, 15, 12, 0, 0);
        // mktime also writes the summer time flag it settled on back into t, which the next check
        // reads. Without zone data that flag would stay 0 in July.
        time_t e = mktime(&t);
        EXPECT_EQ(t.tm_isdst, c.isdst) << c.zone << " month " << c.month;
        // Local noon lies the offset before noon UTC in zones east of it: Berlin in July is 12:00
        // minus 7200 s, or 10:00 UTC. The negative New York offsets move the instant later
        // instead.
        EXPECT_EQ(e, utc(2024, c.month, 15, 12, 0, 0) - c.offset) << c.zone << " month " << c.month;
    }
}

// One addition: a local start time, the zone it is read in, and the instant it must reach. For
// example, 12:00 on 15 July in Berlin is 10:00 UTC, so PT1H must end at 11:00 UTC.
struct AddCase {
    const char *name;
    const char *zone;
    struct tm start;
    const char *text;
    time_t expected; // epoch seconds of the end
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AddCase &c, std::ostream *os)
{
    *os << c.name;
}

class DurationAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(DurationAdd, EndsAtTheExpectedInstant)
{
    const AddCase &c = GetParam();
    // Must be in place before the call, since the start holds only local clock fields and no
    // offset.
    ZoneGuard zone(c.zone);
    time_t end = 0;
    // ASSERT rather than EXPECT: after a refusal the end time has no meaning and comparing it
    // would only add noise.
    ASSERT_EQ(ws_duration_add(&c.start, c.text, &end), 0) << c.text;
    // The printed difference hints at the cause: 3600 s off suggests a summer time mistake, 86400
    // s a wrong day.
    EXPECT_EQ(end, c.expected) << c.text << ": " << end - c.expected << " s off";
}

// Berlin: UTC+1 in winter, UTC+2 from 31 Mar 2024 02:00 to 27 Oct 2024 03:00.
// New York: UTC-5 in winter, UTC-4 from 10 Mar 2024 02:00.
INSTANTIATE_TEST_SUITE_P(
    Durations, DurationAdd,
    ::testing::Values(
        AddCase{"HourInBerlinWinter", "Europe/Berlin", local(2024, 1, 15, 12, 0, 0), "PT1H", utc(2024, 1, 15, 12, 0, 0)},
        AddCase{"HourInBerlinSummer", "Europe/Berlin", local(2024, 7, 15, 12, 0, 0), "PT1H", utc(2024, 7, 15, 11, 0, 0)},
        AddCase{"MinusHourInBerlinSummer", "Europe/Berlin", local(2024, 7, 15, 12, 0, 0), "-PT1H",
                utc(2024, 7, 15, 9, 0, 0)},
        AddCase{"HourInNewYorkWinter", "America/New_York", local(2024, 1, 15, 12, 0, 0), "PT1H",
                utc(2024, 1, 15, 18, 0, 0)},
        AddCase{"HourInNewYorkSummer", "America/New_York", local(2024, 7, 15, 12, 0, 0), "PT1H",
                utc(2024, 7, 15, 17, 0, 0)},
        AddCase{"HourInUtc", "UTC", local(2024, 7, 15, 12, 0, 0), "PT1H", utc(2024, 7, 15, 13, 0, 0)},
        AddCase{"MonthFromJan31ToFeb28", "Europe/Berlin", local(2023, 1, 31, 10, 0, 0), "P1M",
                utc(2023, 2, 28, 9, 0, 0)},
        AddCase{"MonthFromJan31ToFeb29InLeapYear", "Europe/Berlin", local(2024, 1, 31, 10, 0, 0), "P1M",
                utc(2024, 2, 29, 9, 0, 0)},
        AddCase{"MonthInBerlinSummer", "Europe/Berlin", local(2024, 7, 15, 12, 0, 0), "P1M",
                utc(2024, 8, 15, 10, 0, 0)},
        AddCase{"DayInNewYorkSummer", "America/New_York", local(2024, 7, 15, 12, 0, 0), "P1D",
                utc(2024, 7, 16, 16, 0, 0)},
        AddCase{"SecondsIntoTheNextMonth", "Europe/Berlin", local(2024, 3, 31, 23, 59, 45), "PT30S",
                utc(2024, 3, 31, 22, 0, 15)},
        AddCase{"SecondsIntoTheNextYear", "UTC", local(2023, 12, 31, 23, 59, 45), "PT30S", utc(2024, 1, 1, 0, 0, 15)},
        AddCase{"EveryComponentFractionDropped", "UTC", local(2024, 1, 1, 0, 0, 0), "P1Y2M3DT4H5M6.7S",
                utc(2025, 3, 4, 4, 5, 6)},
        AddCase{"EmptyNumberCountsAsZero", "Europe/Berlin", local(2024, 7, 15, 12, 0, 0), "PD",
                utc(2024, 7, 15, 10, 0, 0)},
        AddCase{"NegativeMonthsBorrowAYear", "UTC", local(2024, 1, 31, 0, 0, 0), "-P2M", utc(2023, 11, 30, 0, 0, 0)},
        AddCase{"DaysCarryAcrossMonthsAndYears", "UTC", local(2024, 1, 1, 0, 0, 0), "P400D", utc(2025, 2, 4, 0, 0, 0)},
        AddCase{"ManyDaysMoveWholeCycles", "UTC", local(2000, 1, 1, 0, 0, 0), "P292194D", utc(2800, 1, 1, 0, 0, 0)},
        AddCase{"NegativeDaysAcrossCycles", "UTC", local(2000, 3, 1, 0, 0, 0), "-P146098D", utc(1600, 2, 29, 0, 0, 0)},
        // A calendar day across the spring change is 23 hours long...
        AddCase{"DayAcrossBerlinSpringChange", "Europe/Berlin", local(2024, 3, 30, 12, 0, 0), "P1D",
                utc(2024, 3, 31, 10, 0, 0)},
        AddCase{"DayAcrossNewYorkSpringChange", "America/New_York", local(2024, 3, 9, 12, 0, 0), "P1D",
                utc(2024, 3, 10, 16, 0, 0)},
        // ...while 24 hours stay 24 hours...
        AddCase{"HoursAcrossBerlinSpringChange", "Europe/Berlin", local(2024, 3, 30, 12, 0, 0), "PT24H",
                utc(2024, 3, 31, 11, 0, 0)},
        // ...also from the repeated hour of the autumn change.
        AddCase{"HourFromTheRepeatedHour", "Europe/Berlin", local(2024, 10, 27, 2, 30, 0, 1), "PT1H",
                utc(2024, 10, 27, 1, 30, 0)},
        AddCase{"LargestSecondsStillInRange", "UTC", local(2024, 1, 1, 0, 0, 0), "PT2147483647S",
                utc(2024, 1, 1, 0, 0, 0) + 2147483647LL}),
    [](const ::testing::TestParamInfo<AddCase> &i) { return std::string(i.param.name); });

// Shared by the syntax and the overflow lists below, as both kinds of input must be refused in the
// same way.
class DurationInvalid : public ::testing::TestWithParam<const char *> {};

// The duration text spelled out as a name: "-PT1.5H" is MinusPT1Dot5H.
std::string duration_name(const ::testing::TestParamInfo<const char *> &info)
{
    // GoogleTest accepts only letters, digits and underscores in these names and needs them to be
    // unique within one list, so signs, dots and blanks are spelled out.
    std::string out;
    for (const char *p = info.param; *p; p++) {
        switch (*p) {
        case '-': out += "Minus"; break;
        case '+': out += "Plus"; break;
        case '.': out += "Dot"; break;
        case ' ': out += "Blank"; break;
        // The cast matters because isalnum is undefined for negative char values. Different
        // characters that end up as X could make two names collide.
        default: out += isalnum(static_cast<unsigned char>(*p)) ? std::string(1, *p) : "X"; break;
        }
    }
    // A test name may not be empty, and the list holds the empty duration.
    if (out.empty())
        return "Empty";
    // Longer texts are named by their position, which keeps them unique: the last overflow entry,
    // at index 11, becomes Long11.
    return out.size() <= 24 ? out : "Long" + std::to_string(info.index);
}

// Checks both entry points: the one with a given start reports -2 as its status, while the one
// based on the current time returns -2 in place of the time.
TEST_P(DurationInvalid, IsRefusedWithMinusTwo)
{
    ZoneGuard zone("Europe/Berlin");
    struct tm start = local(2024, 7, 15, 12, 0, 0);
    // An arbitrary marker; finding it unchanged after the call shows that the output was not
    // written.
    time_t end = 12345;
    EXPECT_EQ(ws_duration_add(&start, GetParam(), &end), -2);
    EXPECT_EQ(end, 12345) << "nothing is stored for a refused duration";
    EXPECT_EQ(WS_duration2time(GetParam()), -2);
}

// Covers missing numbers or designators, components out of order or repeated, fractions on
// anything but seconds, and misplaced signs, blanks or T. P2147483648D is one more than a signed
// 32-bit number can hold. New entries must still give distinct names through duration_name.
INSTANTIATE_TEST_SUITE_P(Syntax, DurationInvalid,
                         ::testing::Values("", "abc", "P", "-P", "PT", "P1H", "PT1Y", "P-1D", "PT1.S", "P1Dx",
                                           "P1", "1D", "P1DT", "PT1.5H", "P1.5D", "P1D1Y", "P1Y1Y", "PT1S1M",
                                           "--P1D", "+P1D", "P 1D", "PT1HT1M", "P2147483648D"),
                         duration_name);

// Peer input whose components fit 32 bits but whose end lies beyond year
// 9999 (or before year 1), and components that do not fit at all.
INSTANTIATE_TEST_SUITE_P(Overflow, DurationInvalid,
                         ::testing::Values("P2147483647Y", "-P2147483647Y", "P99999999999D", "P2147483647M",
                                           "-P2147483647M", "P2147483647D", "-P2147483647D", "PT2147483647H",
                                           "-PT2147483647H", "P7976Y", "-P2100Y",
                                           "P2147483647Y2147483647M2147483647DT2147483647H2147483647M2147483647S"),
                         duration_name);

// The start cannot be fixed here, so the clock is read before and after the call. The call's own
// reading lies between the two, which bounds the result even if a second ticks over meanwhile.
TEST(DurationNow, AddsToTheCurrentTime)
{
    struct Case {
        const char *text;
        long seconds;
    } cases[] = {{"PT1H", 3600}, {"-PT1H", -3600}, {"PT0S", 0}, {"PT90M", 5400}};
    ZoneGuard zone("Europe/Berlin");
    for (const Case &c : cases) {
        time_t before = time(nullptr);
        time_t end = WS_duration2time(c.text);
        time_t after = time(nullptr);
        EXPECT_GE(end, before + c.seconds) << c.text;
        EXPECT_LE(end, after + c.seconds) << c.text;
    }
}

// A calendar day is 24 hours, or 23 or 25 when it spans a change of summer
// time; a calendar month is 28 to 31 days.
TEST(DurationNow, CalendarComponentsFollowTheCalendar)
{
    struct Case {
        const char *text;
        // Bounds in seconds: a day may take 82800 to 90000. The month bounds are widened by an
        // hour each way for a change of summer time within it.
        long low, high;
    } cases[] = {{"P1D", 23 * 3600, 25 * 3600}, {"P1M", 28 * 86400 - 3600, 31 * 86400 + 3600}};
    ZoneGuard zone("Europe/Berlin");
    for (const Case &c : cases) {
        time_t before = time(nullptr);
        time_t end = WS_duration2time(c.text);
        time_t after = time(nullptr);
        // The lower bound counts from the earlier clock reading and the upper one from the later,
        // so a slow run cannot fail the test.
        EXPECT_GE(end, before + c.low) << c.text;
        EXPECT_LE(end, after + c.high) << c.text;
    }
}

} // namespace
