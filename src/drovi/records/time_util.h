#pragma once
// Shared date utilities: reading dates that outside services, feeds, files, model answers
// and the user supply; the one day form "yyyy-MM-dd" (UTC, Gregorian) in which every day
// text of the system is written and read; and the decimal years of graph time spans.
//
// Thread safety: every function is pure (the local zone aside) and may be called from any
// thread. Nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi::TimeUtil {

// The point in time `text` names, trying in order (white space and line breaks around
// the text removed first; an empty text gives none):
//  1. an internet date-time "yyyy-MM-ddTHH:mm:ss" with an optional fraction of the
//     seconds (".5", ".250", any number of digits) and a zone: "Z" or a signed offset
//     "+02:00" / "-0500". Lower-case "t" and "z" are taken too; a second of 60 (a leap
//     second) counts as the first second of the next minute;
//  2. when the text has at least ten characters, its first ten read as a day (isoDay),
//     giving midnight UTC; whatever follows is ignored.
// Anything else gives none. The year has four digits, so what it gives is always a time
// usableTime takes.
std::optional<TimePoint> parseDate(std::string_view text);

// The one rule for a time read from outside (a service's reply, a feed, a file, a model's
// answer, a stored row): `t` itself when it is a finite date within the range the calendar
// functions accept (dates::isRepresentable, about ±3 million years around 1970); none when
// it is absent, not finite or beyond that range (1e300, or 1.7e15: milliseconds read as
// seconds). Such a time counts as absent: the reader stores what it stores for a missing one.
std::optional<TimePoint> usableTime(std::optional<double> t);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day as given, not checked).
int64_t daysFromCivil(int64_t year, int month, int day);

// The UTC calendar day of `t` as "yyyy-MM-dd" (the year has at least four digits; years
// before 1 are written as a negative astronomical year). Gives "" for a time that is not
// finite or lies beyond ±1e14 s.
std::string isoDay(TimePoint t);

// Midnight UTC at the start of the day "yyyy-MM-dd" (exactly four, two and two digits, a
// real calendar day); none for any other text.
std::optional<TimePoint> parseIsoDay(std::string_view text);

// Y + (D - 1) / 365.25, Y being the year and D the day of the year (1 for January 1) of `t`
// in the Gregorian calendar of `zoneID` (empty: the local zone). NaN for a time that is
// not finite or a zone that is unknown.
double decimalYear(TimePoint t, std::string_view zoneID = "");

}  // namespace drovi::TimeUtil
