/*
 * duration.h - xsd:duration arithmetic with an explicit start, the seam
 * behind WS_duration2time (kestin.h) that tests drive with a fixed clock.
 */
#ifndef KESTIN_DURATION_H
#define KESTIN_DURATION_H

#include <time.h>

#include "kestin.h"

/* The latest and earliest results accepted: 9999-12-31T23:59:59Z and
 * 0001-01-01T00:00:00Z.  Anything beyond is refused rather than handed to
 * the C library's calendar. */
#define WS_DURATION_MAX_TIME ((time_t)253402300799LL)
#define WS_DURATION_MIN_TIME ((time_t)-62135596800LL)

/* Adds the duration TEXT to START, a local time (tm_isdst as mktime takes
 * it: -1 lets the zone decide), and stores the end in *OUT as epoch
 * seconds.  0; -2 when TEXT is not a duration or the end lies outside years
 * 1 to 9999; -1 when the C library cannot convert the time. */
int ws_duration_add(const struct tm *start, const char *text, time_t *out);

#endif /* KESTIN_DURATION_H */
