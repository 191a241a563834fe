/*
 * Converts between TimePoint seconds and calendar fields, and formats and parses dates, through
 * ICU, whose dates are milliseconds held in a double. The calendar functions share one cached
 * calendar per thread and zone: calendarAt checks the time, fetches the calendar and sets it, and
 * the caller reads or moves its fields before another call for that zone overwrites them. Parsing
 * keeps a second per-thread cache of strict formats, while formatting builds a new format for each
 * call. An empty zone id is resolved to the local zone before either cache is searched, so a
 * changed TZ takes effect on the next call.
 */
#include "drovi/platform/time.h"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace drovi::dates {

namespace {

std::string toUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString fromUTF8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// The zone ICU knows by `id`, or null.
std::unique_ptr<icu::TimeZone> findZone(std::string_view id) {
  // The length limit also keeps the size within the int32_t that fromUTF8 casts to.
  if (id.empty() || id.size() > 200) return nullptr;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(fromUTF8(id)));
  // For an id it does not know ICU returns its "unknown" zone rather than null, so that zone has
  // to be compared for as well.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
  return zone;
}

// The zone id to use for `zoneID` (empty means local); throws for an unknown one.
std::string resolveZoneID(std::string_view zoneID) { return zoneID.empty() ? localZoneID() : std::string(zoneID); }

std::unique_ptr<icu::TimeZone> zoneOrThrow(const std::string& id) {
  auto zone = findZone(id);
  if (!zone) throw std::invalid_argument("Unknown time zone: " + id);
  return zone;
}

void checkTimeICU(UErrorCode status, const char* what) {
  // U_FAILURE holds only for errors; ICU's warning codes, such as a fallback to default locale
  // data, pass.
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("Date error in ") + what + ": " + u_errorName(status));
  }
}

// Seconds to ICU's milliseconds, so 1.5 becomes 1500. The range check comes first, so NaN,
// infinities and times beyond the calendar's reach throw here and never get to ICU.
UDate toUDate(TimePoint t) {
  if (!isRepresentable(t)) throw std::invalid_argument("Time is not a finite date within range");
  return t * 1000.0;
}

// A Gregorian calendar in the zone, cached per thread and zone. Lenient, so that moving
// across a month or a daylight-saving change normalises; skipped wall times resolve to
// the first valid time after the gap, repeated ones to the earlier instant.
icu::Calendar& calendarFor(std::string_view zoneID) {
  // The returned reference points into this map. It holds until the cache is cleared, so callers
  // finish with a calendar before they ask for another one.
  thread_local std::unordered_map<std::string, std::unique_ptr<icu::Calendar>> calendars;
  std::string id = resolveZoneID(zoneID);
  auto it = calendars.find(id);
  if (it == calendars.end()) {
    auto zone = zoneOrThrow(id);
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone, hence release().
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), icu::Locale("en_US_POSIX"), status);
    checkTimeICU(status, "GregorianCalendar");
    // These two options work only while the calendar is lenient. Where clocks jump from 02:00 to
    // 03:00, a wall time of 02:30 resolves to 03:00.
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    // Cleared before the new entry goes in, so the calendar about to be returned survives; the map
    // holds at most 65 entries.
    if (calendars.size() > 64) calendars.clear();  // bound the cache
    it = calendars.emplace(id, std::move(calendar)).first;
  }
  return *it->second;
}

// Setting the time replaces the fields a previous caller left in the shared calendar. The time is
// checked before the zone, so a bad time is reported first when both are wrong.
icu::Calendar& calendarAt(TimePoint t, std::string_view zoneID) {
  UDate ms = toUDate(t);
  icu::Calendar& calendar = calendarFor(zoneID);
  UErrorCode status = U_ZERO_ERROR;
  calendar.setTime(ms, status);
  checkTimeICU(status, "Calendar::setTime");
  return calendar;
}

int field(icu::Calendar& calendar, UCalendarDateFields f) {
  UErrorCode status = U_ZERO_ERROR;
  // After a set or an add, get recomputes the fields that depend on the change, so it can fail and
  // needs the status check.
  int value = calendar.get(f, status);
  checkTimeICU(status, "Calendar::get");
  return value;
}

// Fields that were set are resolved into an instant only here, which is where skipped and repeated
// wall times are settled. The result is exact to the millisecond.
TimePoint timeOf(icu::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  UDate ms = calendar.getTime(status);
  checkTimeICU(status, "Calendar::getTime");
  return ms / 1000.0;
}

void setMidnight(icu::Calendar& calendar) {
  calendar.set(UCAL_HOUR_OF_DAY, 0);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
}

// A date format for `pattern` in `locale` on a Gregorian calendar in the zone.
std::unique_ptr<icu::SimpleDateFormat> makeFormat(std::string_view pattern, std::string_view zoneID,
                                                  std::string_view locale) {
  auto zone = zoneOrThrow(resolveZoneID(zoneID));
  // The copy supplies the terminating zero that a string_view does not promise.
  icu::Locale loc(std::string(locale).c_str());
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(fromUTF8(pattern), loc, status);
  if (U_FAILURE(status)) {
    throw std::invalid_argument("Invalid date pattern \"" + std::string(pattern) + "\"");
  }
  // Set explicitly because a locale can bring another calendar: th_TH defaults to the Buddhist
  // one, which writes 2026 as 2569. The format adopts the calendar before the status is checked,
  // so a throw leaks nothing.
  auto* calendar = new icu::GregorianCalendar(zone.release(), loc, status);
  format->adoptCalendar(calendar);
  checkTimeICU(status, "GregorianCalendar");
  return format;
}

// A strict parser for one pattern, zone and locale with its calendar, kept per thread:
// building an ICU date format costs far more than one parse, and a feed brings thousands of
// dates. Neither object is shared between threads.
struct Parser {
  // Its own calendar is not the one parsed into, so it keeps the pattern's zone for parseDate to
  // restore from.
  std::unique_ptr<icu::SimpleDateFormat> format;
  // The working calendar, reset and filled by each parse.
  std::unique_ptr<icu::Calendar> calendar;
};

Parser& parserFor(std::string_view pattern, std::string_view zoneID, std::string_view locale) {
  thread_local std::unordered_map<std::string, Parser> parsers;
  const std::string zone = resolveZoneID(zoneID);
  // Each part with its length in front, so that no two triples share a key.
  std::string key;
  // The pattern "ha" in zone "UTC" and locale "en" gives the key "2:ha3:UTC2:en".
  for (std::string_view part : {pattern, std::string_view(zone), locale}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  auto it = parsers.find(key);
  if (it == parsers.end()) {
    Parser parser;
    parser.format = makeFormat(pattern, zone, locale);
    // Strictness is needed on both objects: the format governs how text is matched, the calendar
    // whether the fields read make a real date.
    parser.format->setLenient(false);
    parser.calendar.reset(parser.format->getCalendar()->clone());
    parser.calendar->setLenient(false);
    if (parsers.size() >= 64) parsers.clear();  // bound the cache
    it = parsers.emplace(std::move(key), std::move(parser)).first;
  }
  return it->second;
}

}  // namespace

std::string localZoneID() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
    std::string_view id = tz;
    if (id.front() == ':') id.remove_prefix(1);
    // "zoneinfo/" has 9 characters, so "/usr/share/zoneinfo/Europe/Paris" leaves "Europe/Paris".
    if (auto pos = id.find("zoneinfo/"); pos != std::string_view::npos) id.remove_prefix(pos + 9);
    // A TZ that names no known zone, or is only ":", falls through to the host's zone.
    if (findZone(id)) return std::string(id);
  }
  // Detected once per process, on first need; a later change of the host's zone is not seen,
  // unlike a change of TZ.
  static const std::string host = [] {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    if (!zone || *zone == icu::TimeZone::getUnknown()) return std::string("UTC");
    icu::UnicodeString id;
    zone->getID(id);
    return toUTF8(id);
  }();
  return host;
}

bool isKnownZone(std::string_view zoneID) { return findZone(zoneID) != nullptr; }

// ICU calendars cover about ±5.8 million years; stay well inside.
bool isRepresentable(TimePoint t) { return std::isfinite(t) && std::fabs(t) <= 1e14; }

CivilDate civilDate(TimePoint t, std::string_view zoneID) {
  icu::Calendar& calendar = calendarAt(t, zoneID);
  CivilDate date;
  // The extended year runs on through zero and below (1 BC is 0), where UCAL_YEAR would count
  // within an era.
  date.year = field(calendar, UCAL_EXTENDED_YEAR);
  // ICU counts months from 0.
  date.month = field(calendar, UCAL_MONTH) + 1;
  date.day = field(calendar, UCAL_DATE);
  date.dayOfYear = field(calendar, UCAL_DAY_OF_YEAR);
  return date;
}

// Fractions round down, also before 1970: -0.5 in UTC reads as 23:59:59 on December 31, 1969.
WallTime wallTime(TimePoint t, std::string_view zoneID) {
  icu::Calendar& calendar = calendarAt(t, zoneID);
  WallTime w;
  w.year = field(calendar, UCAL_EXTENDED_YEAR);
  w.month = field(calendar, UCAL_MONTH) + 1;
  w.day = field(calendar, UCAL_DATE);
  w.hour = field(calendar, UCAL_HOUR_OF_DAY);
  w.minute = field(calendar, UCAL_MINUTE);
  w.second = field(calendar, UCAL_SECOND);
  return w;
}

std::optional<TimePoint> makeTime(const WallTime& f, std::string_view zoneID) {
  // The cached calendar is lenient and would roll hour 25 into the next day, so the ranges are
  // checked by hand. The limit on the year keeps the result well within isRepresentable.
  if (f.year < 1 || f.year > 200000 || f.month < 1 || f.month > 12 || f.day < 1 || f.hour < 0 || f.hour > 23 ||
      f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59) {
    return std::nullopt;
  }
  icu::Calendar& calendar = calendarFor(zoneID);
  calendar.clear();
  // The first exists in every month, so the calendar stays in the month asked about; day 31 set in
  // February would roll into March.
  calendar.set(f.year, f.month - 1, 1);
  UErrorCode status = U_ZERO_ERROR;
  int lastDay = calendar.getActualMaximum(UCAL_DATE, status);
  checkTimeICU(status, "Calendar::getActualMaximum");
  // For February 2023 lastDay is 28, so day 29 gives none.
  if (f.day > lastDay) return std::nullopt;
  // Cleared again so that nothing from the month query remains; the milliseconds, which the next
  // call does not set, become 0.
  calendar.clear();
  calendar.set(f.year, f.month - 1, f.day, f.hour, f.minute, f.second);
  return timeOf(calendar);
}

TimePoint startOfDay(TimePoint t, std::string_view zoneID) {
  icu::Calendar& calendar = calendarAt(t, zoneID);
  // In UTC, 90000 is 01:00 on January 2, 1970, and gives 86400.
  setMidnight(calendar);
  return timeOf(calendar);
}

TimePoint startOfNextDay(TimePoint t, std::string_view zoneID) {
  icu::Calendar& calendar = calendarAt(t, zoneID);
  UErrorCode status = U_ZERO_ERROR;
  // Moves one calendar day, not 86,400 seconds, so the length of the day does not matter. Midnight
  // is set afterwards, which also discards an hour the move had to shift.
  calendar.add(UCAL_DATE, 1, status);
  checkTimeICU(status, "Calendar::add");
  setMidnight(calendar);
  return timeOf(calendar);
}

TimePoint startOfMonth(TimePoint t, std::string_view zoneID) {
  icu::Calendar& calendar = calendarAt(t, zoneID);
  calendar.set(UCAL_DATE, 1);
  setMidnight(calendar);
  return timeOf(calendar);
}

TimePoint addCalendarUnits(TimePoint t, CalendarUnit unit, int amount, std::string_view zoneID) {
  icu::Calendar& calendar = calendarAt(t, zoneID);
  // Floor keeps the fraction at 0 or above before 1970 too: -0.25 splits into -1 and 0.75,
  // matching the whole second the calendar is left on once its milliseconds are zeroed.
  const double fraction = t - std::floor(t);  // ICU keeps milliseconds only
  UCalendarDateFields f = unit == CalendarUnit::day ? UCAL_DATE : unit == CalendarUnit::month ? UCAL_MONTH : UCAL_YEAR;
  UErrorCode status = U_ZERO_ERROR;
  // Add pins the day to the length of the target month, and a negative amount moves back.
  calendar.add(f, amount, status);
  checkTimeICU(status, "Calendar::add");
  calendar.set(UCAL_MILLISECOND, 0);
  return timeOf(calendar) + fraction;
}

std::string formatDate(TimePoint t, std::string_view pattern, std::string_view zoneID, std::string_view locale) {
  UDate ms = toUDate(t);
  // Built anew on each call, unlike the parsers, so formatting many times in a loop pays that cost
  // every time.
  auto format = makeFormat(pattern, zoneID, locale);
  icu::UnicodeString out;
  format->format(ms, out);
  return toUTF8(out);
}

std::optional<TimePoint> parseDate(std::string_view text, std::string_view pattern, std::string_view zoneID,
                                   std::string_view locale) {
  // Fetched before the text is looked at, so an unknown zone or an invalid pattern throws even for
  // an empty text.
  Parser& parser = parserFor(pattern, zoneID, locale);
  const icu::UnicodeString input = fromUTF8(text);
  if (input.isEmpty()) return std::nullopt;

  // Fields the pattern lacks keep the values of this calendar: 2000-01-01 00:00:00.
  icu::Calendar* calendar = parser.calendar.get();
  // A zone name in the text makes the parse adopt that zone; start each parse from the
  // pattern's own.
  calendar->setTimeZone(parser.format->getTimeZone());
  // Drops the fields of the previous parse, which would otherwise show through where this pattern
  // sets none.
  calendar->clear();
  calendar->set(2000, UCAL_JANUARY, 1, 0, 0, 0);
  icu::ParsePosition position(0);
  parser.format->parse(input, *calendar, position);
  // This parse reports failure through the position, not a status. With "ha", "5pm" ends at index
  // 3 of 3 and passes, while "5pm x" stops short of its length and gives none.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UDate ms = calendar->getTime(status);
  // The strict calendar refuses fields that form no date, such as February 30, when it computes
  // the time; that counts as text that does not match.
  if (U_FAILURE(status)) return std::nullopt;
  return ms / 1000.0;
}

std::string shortTime(TimePoint t) {
  // Tested before toUDate, which throws for the same times.
  if (!isRepresentable(t)) return std::string(kUnknownTime);
  UDate ms = toUDate(t);
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
  if (!format) throw std::runtime_error("Date error: no time format for the current locale");
  // The format takes ownership of the zone.
  format->adoptTimeZone(zoneOrThrow(localZoneID()).release());
  icu::UnicodeString out;
  format->format(ms, out);
  out.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x202F)), icu::UnicodeString(u' '));
  return toUTF8(out);
}

std::string shortDateTime(TimePoint t) {
  if (!isRepresentable(t)) return std::string(kUnknownTime);
  UDate ms = toUDate(t);
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
  if (!format) throw std::runtime_error("Date error: no date format for the current locale");
  format->adoptTimeZone(zoneOrThrow(localZoneID()).release());
  icu::UnicodeString out;
  format->format(ms, out);
  // Recent locale data put a narrow no-break space before "AM"/"PM"; plain text logs
  // read better with an ordinary blank.
  out.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x202F)), icu::UnicodeString(u' '));
  return toUTF8(out);
}

std::string monthYear(TimePoint t) {
  if (!isRepresentable(t)) return std::string(kUnknownTime);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createInstanceForSkeleton(icu::UnicodeString(u"MMMy"), icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !format) throw std::runtime_error("Date error: no month format for the current locale");
  format->adoptTimeZone(zoneOrThrow(localZoneID()).release());
  icu::UnicodeString out;
  format->format(toUDate(t), out);
  return toUTF8(out);
}

}  // namespace drovi::dates
