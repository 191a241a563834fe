#include "drovi/platform/time.h"

#include "support/env_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace drovi::dates {
namespace {

// 2025-03-09 is the spring-forward day in New York (02:00 EST -> 03:00 EDT);
// 2025-11-02 is the fall-back day (02:00 EDT -> 01:00 EST).
constexpr TimePoint kNY_Mar09_0000 = 1741496400;  // 2025-03-09 05:00 UTC
constexpr TimePoint kNY_Mar10_0000 = 1741579200;  // 2025-03-10 04:00 UTC
constexpr TimePoint kNY_Nov02_0000 = 1762056000;  // 2025-11-02 04:00 UTC
constexpr TimePoint kNY_Nov03_0000 = 1762146000;  // 2025-11-03 05:00 UTC

TEST(Dates, DayBoundariesFollowDaylightSavingChanges) {
  const char* ny = "America/New_York";
  EXPECT_EQ(startOfNextDay(kNY_Mar09_0000 + 3600, ny), kNY_Mar10_0000);
  EXPECT_EQ(kNY_Mar10_0000 - kNY_Mar09_0000, 23 * 3600.0);  // a 23-hour day
  EXPECT_EQ(startOfDay(kNY_Mar10_0000 - 1, ny), kNY_Mar09_0000);
  EXPECT_EQ(startOfNextDay(kNY_Nov02_0000 + 20 * 3600, ny), kNY_Nov03_0000);  // a 25-hour day
  EXPECT_EQ(startOfNextDay(kNY_Nov02_0000, ny), kNY_Nov03_0000);
  EXPECT_EQ(startOfDay(kNY_Nov02_0000, ny), kNY_Nov02_0000);
  // 23:30 UTC on 2025-03-09 is already the 10th in Tokyo.
  EXPECT_EQ(startOfNextDay(1741563000, "Asia/Tokyo"), 1741618800);  // 2025-03-10 15:00 UTC
  EXPECT_EQ(startOfMonth(kNY_Mar10_0000, ny), 1740805200);          // 2025-03-01 05:00 UTC
  // Where midnight itself is skipped (Santiago, 2024-09-08 00:00 -> 01:00), the day
  // starts at the first valid time.
  EXPECT_EQ(startOfDay(1725800400 + 7200, "America/Santiago"), 1725768000);
}

TEST(Dates, CivilFieldsAndTheirInverse) {
  CivilDate d = civilDate(1704067199, "UTC");  // 2023-12-31 23:59:59 UTC
  EXPECT_EQ(d.year, 2023);
  EXPECT_EQ(d.dayOfYear, 365);
  d = civilDate(1704067199, "Asia/Tokyo");
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 1);
  EXPECT_EQ(d.dayOfYear, 1);
  d = civilDate(1735603200, "UTC");  // 2024-12-31
  EXPECT_EQ(d.dayOfYear, 366);

  WallTime w = wallTime(1741563000.9, "America/New_York");  // 2025-03-09 19:30:00.9 EDT
  EXPECT_EQ(w.year, 2025);
  EXPECT_EQ(w.month, 3);
  EXPECT_EQ(w.day, 9);
  EXPECT_EQ(w.hour, 19);
  EXPECT_EQ(w.minute, 30);
  EXPECT_EQ(w.second, 0);
  EXPECT_EQ(makeTime(w, "America/New_York"), 1741563000);

  // 02:30 does not exist on the spring-forward day: the next valid time is 03:00 EDT.
  EXPECT_EQ(makeTime({2025, 3, 9, 2, 30, 0}, "America/New_York"), kNY_Mar09_0000 + 2 * 3600);
  // 01:30 happens twice on the fall-back day: the first (EDT) one is taken.
  EXPECT_EQ(makeTime({2025, 11, 2, 1, 30, 0}, "America/New_York"), kNY_Nov02_0000 + 5400);
  struct Bad {
    WallTime w;
  } bad[] = {{{2025, 2, 29, 0, 0, 0}}, {{2025, 13, 1, 0, 0, 0}}, {{2025, 4, 31, 0, 0, 0}},
             {{2025, 1, 1, 24, 0, 0}}, {{2025, 1, 0, 0, 0, 0}},  {{2025, 1, 1, 0, 60, 0}}};
  for (const auto& b : bad) EXPECT_FALSE(makeTime(b.w, "UTC").has_value()) << b.w.month << "/" << b.w.day;
  EXPECT_TRUE(makeTime({2024, 2, 29, 0, 0, 0}, "UTC").has_value());
}

TEST(Dates, CalendarArithmeticPinsToTheMonth) {
  const TimePoint jan31 = 1738324800;                                             // 2025-01-31 12:00 UTC
  EXPECT_EQ(addCalendarUnits(jan31, CalendarUnit::month, 1, "UTC"), 1740744000);  // 2025-02-28 12:00
  const TimePoint feb29 = 1709164800;                                             // 2024-02-29 00:00 UTC
  EXPECT_EQ(formatDate(addCalendarUnits(feb29, CalendarUnit::year, 1, "UTC"), "yyyy-MM-dd", "UTC"), "2025-02-28");
  // A day across spring-forward keeps the wall clock: 23 hours.
  EXPECT_EQ(addCalendarUnits(kNY_Mar09_0000, CalendarUnit::day, 1, "America/New_York"), kNY_Mar10_0000);
  EXPECT_DOUBLE_EQ(addCalendarUnits(100.25, CalendarUnit::day, -1, "UTC"), 100.25 - 86400);
}

TEST(Dates, FormatsAndParsesWithPatterns) {
  EXPECT_EQ(formatDate(1741563000, "yyyy-MM-dd HH:mm", "UTC"), "2025-03-09 23:30");
  EXPECT_EQ(formatDate(1741563000, "MMM d, h:mm a", "America/New_York"), "Mar 9, 7:30 PM");
  EXPECT_EQ(formatDate(1741563000, "EEEE", "Asia/Tokyo"), "Monday");

  struct Case {
    const char* text;
    const char* pattern;
    const char* zone;
    std::optional<TimePoint> expected;
  } cases[] = {
      {"5pm", "ha", "America/New_York", 946764000},  // 2000-01-01 17:00 EST
      {"5PM", "ha", "UTC", 946746000},
      {"1:05 AM", "h:mm a", "UTC", 946688700},
      {"Jan 5 at 3pm", "MMM d 'at' ha", "Europe/Berlin", 947080800},  // 2000-01-05 15:00 CET
      {"Feb 29, 3pm", "MMM d, ha", "UTC", 951836400},                 // needs the leap default year
      {"Jan 5th, 2026 3:00 PM", "MMM d, yyyy h:mm a", "UTC", std::nullopt},
      {"Jan 5, 2026 3:00 PM", "MMM d, yyyy h:mm a", "UTC", 1767625200},
      {"5pm tomorrow", "ha", "UTC", std::nullopt},  // the whole text must match
      {"13pm", "ha", "UTC", std::nullopt},
      {"Feb 30, 3pm", "MMM d, ha", "UTC", std::nullopt},
      {"", "ha", "UTC", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.text, c.pattern, c.zone), c.expected) << c.text;
}

// Parsers are kept per pattern, zone and locale: the same pattern in turn in two zones, and
// a zone named in one text, never leak into the next parse.
TEST(Dates, RepeatedParsesKeepTheirOwnZone) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(parseDate("2024-03-05 10:00", "yyyy-MM-dd HH:mm", "UTC"), 1709632800);
    EXPECT_EQ(parseDate("2024-03-05 10:00", "yyyy-MM-dd HH:mm", "Asia/Tokyo"), 1709632800 - 9 * 3600);
    EXPECT_EQ(parseDate("2024-03-05 10:00 EST", "yyyy-MM-dd HH:mm zzz", "UTC"), 1709632800 + 5 * 3600);
    EXPECT_EQ(parseDate("2024-03-05 10:00 GMT", "yyyy-MM-dd HH:mm zzz", "UTC"), 1709632800);
  }
}

TEST(Dates, LocalZoneComesFromTZ) {
  test::EnvGuard env;
  env.set("TZ", "Asia/Tokyo");
  EXPECT_EQ(localZoneID(), "Asia/Tokyo");
  EXPECT_EQ(civilDate(1741563000).day, 10);  // 23:30 UTC is the next day in Tokyo
  env.set("TZ", ":America/New_York");
  EXPECT_EQ(localZoneID(), "America/New_York");
  env.set("TZ", "/usr/share/zoneinfo/Europe/Paris");
  EXPECT_EQ(localZoneID(), "Europe/Paris");
  env.set("TZ", "UTC");
  EXPECT_EQ(shortDateTime(1767625200), "Jan 5, 2026, 3:00 PM");
  EXPECT_EQ(shortTime(1767625200), "3:00 PM");
}

TEST(Dates, RejectsUnknownZonesAndNonFiniteTimes) {
  EXPECT_TRUE(isKnownZone("Europe/Berlin"));
  EXPECT_TRUE(isKnownZone("UTC"));
  EXPECT_FALSE(isKnownZone("Mars/Olympus"));
  EXPECT_FALSE(isKnownZone(""));
  EXPECT_THROW(civilDate(0, "Mars/Olympus"), std::invalid_argument);
  EXPECT_THROW(formatDate(0, "yyyy", "Mars/Olympus"), std::invalid_argument);
  EXPECT_THROW(startOfDay(std::numeric_limits<double>::quiet_NaN(), "UTC"), std::invalid_argument);
  EXPECT_THROW(startOfDay(std::numeric_limits<double>::infinity(), "UTC"), std::invalid_argument);
  EXPECT_THROW(formatDate(1e300, "yyyy", "UTC"), std::invalid_argument);
}

// The display functions show a time no calendar can hold as unknown instead of failing the
// listing; and no parse gives such a time (the readers of dates in text rely on that).
TEST(Dates, TimesOutsideTheRangeDisplayAsUnknownAndNeverParse) {
  test::EnvGuard env;
  env.set("TZ", "UTC");
  for (const double t : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(), 1.7e15, 1.7e18, std::nextafter(1e14, 1e300)}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(isRepresentable(t));
    EXPECT_EQ(shortDateTime(t), "unknown");
    EXPECT_EQ(shortTime(t), "unknown");
    EXPECT_EQ(monthYear(t), "unknown");
  }
  EXPECT_EQ(monthYear(1e14), "Nov 3170843");  // the range's edge still shows
  for (const char* text : {"3200000-01-01", "5800000-01-01", "300000000-01-01"}) {
    EXPECT_EQ(parseDate(text, "yyyy-MM-dd", "UTC"), std::nullopt) << text;
    EXPECT_EQ(parseDate(text, "y-MM-dd", "UTC"), std::nullopt) << text;
  }
  EXPECT_TRUE(parseDate("100000-01-01", "yyyy-MM-dd", "UTC").has_value());
}

}  // namespace
}  // namespace drovi::dates
