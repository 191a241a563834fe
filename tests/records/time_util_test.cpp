#include "drovi/records/time_util.h"

#include "support/env_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace drovi::TimeUtil {
namespace {

constexpr TimePoint kDay = 86400;
constexpr TimePoint k20240315 = 1710460800;  // 2024-03-15 00:00:00 UTC

TEST(TimeUtilParseDate, ReadsTheAcceptedForms) {
  struct Case {
    const char* text;
    std::optional<TimePoint> expected;
  } cases[] = {
      // Internet date-times: the zone in the text decides the instant.
      {"  2024-03-15T10:20:30Z\n", k20240315 + 37230},
      {"2024-03-15T05:06:07.5+02:00", k20240315 + 3 * 3600 + 6 * 60 + 7.5},
      {"2024-03-15T10:20:30.250Z", k20240315 + 37230.25},
      {"2024-03-15T10:20:30-05:00", k20240315 + 37230 + 5 * 3600},
      {"2024-03-15T10:20:30-0500", k20240315 + 37230 + 5 * 3600},
      {"2024-03-15t10:20:30z", k20240315 + 37230},
      {"2024-03-15T10:20:30.123456Z", k20240315 + 37230.123456},
      {"2024-03-15T00:30:00+01:00", k20240315 - 1800},  // the previous UTC day
      {"2016-12-31T23:59:60Z", 1483228800},             // leap second: next minute
      // A day alone, or a day followed by anything: midnight UTC, the rest ignored.
      {"2024-03-15", k20240315},
      {"2024-03-15 10:20", k20240315},
      {"2024-03-15T10:20:30", k20240315},    // no zone: the time is dropped
      {"2024-03-15T10:20:30.Z", k20240315},  // fraction without digits
      {"2024-03-15T25:00:00Z", k20240315},   // impossible hour
      {"2024-03-15garbage", k20240315},
      {"\t2024-02-29\r\n", 1709164800},
      // Nothing.
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"2024-3-5", std::nullopt},  // too short
      {"2024-03-1", std::nullopt},
      {"March 15, 2024", std::nullopt},  // month name
      {"15 Mar 2024", std::nullopt},
      {"2024/03/15", std::nullopt},  // slashes
      {"03/15/2024", std::nullopt},
      {"2023-02-29", std::nullopt},  // no such day
      {"2024-13-01", std::nullopt},
      {"20240315T102030Z", std::nullopt},  // basic ISO form
      {"yesterday!", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDate(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.text;
    }
  }
}

TEST(TimeUtilIsoDay, FormatsAndParsesUTCDays) {
  struct Case {
    TimePoint t;
    const char* day;
  } cases[] = {
      {0, "1970-01-01"},
      {k20240315 + 23.5 * 3600, "2024-03-15"},  // 23:30 UTC stays on its day
      {k20240315 - 0.001, "2024-03-14"},
      {-1, "1969-12-31"},
      {951782400, "2000-02-29"},
      {-62135596800.0, "0001-01-01"},
      {253402300799.0, "9999-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isoDay(c.t), c.day) << c.t;
    EXPECT_EQ(parseIsoDay(c.day), std::floor(c.t / kDay) * kDay) << c.day;
  }
  EXPECT_EQ(isoDay(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(isoDay(std::numeric_limits<double>::infinity()), "");

  for (const char* bad : {"2024-03-15 ", "2024-3-15", "2024-03-5", "24-03-15", "2024-00-10", "2024-04-31", "2100-02-29",
                          "2024_03_15", "+024-03-15", "2024-03-15T00:00:00Z", ""}) {
    EXPECT_FALSE(parseIsoDay(bad).has_value()) << bad;
  }
}

// The one rule for times read from outside: a finite date within the calendar's range is
// kept as it is; anything else is absent, and the day form of such a time is empty.
TEST(TimeUtilUsableTime, KeepsDatesWithinTheCalendarsRangeOnly) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<double> t;
    bool kept;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"the epoch", 0.0, true},
      {"a day in 2024", k20240315, true},
      {"before 1970", -1e9, true},
      {"the latest date", 1e14, true},
      {"the earliest date", -1e14, true},
      {"just past the latest", std::nextafter(1e14, kInfinity), false},
      {"just before the earliest", std::nextafter(-1e14, -kInfinity), false},
      {"1e300", 1e300, false},
      {"-1e300", -1e300, false},
      {"NaN", kNaN, false},
      {"infinity", kInfinity, false},
      {"minus infinity", -kInfinity, false},
      {"milliseconds read as seconds", 1.7e15, false},
      {"nanoseconds read as seconds", 1.7e18, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usableTime(c.t).has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(usableTime(c.t), c.t);
    }
    if (c.t) {
      EXPECT_EQ(isoDay(*c.t).empty(), !c.kept);
    }
  }
}

TEST(TimeUtilIsoDay, IgnoresTheLocalZone) {
  test::EnvGuard env;
  env.set("TZ", "Pacific/Kiritimati");  // UTC+14
  EXPECT_EQ(isoDay(k20240315 + 23.5 * 3600), "2024-03-15");
  env.set("TZ", "Pacific/Pago_Pago");  // UTC-11
  EXPECT_EQ(isoDay(k20240315 + 0.5 * 3600), "2024-03-15");
}

TEST(TimeUtilDecimalYear, UsesTheDayOfTheYearInTheZone) {
  const char* ny = "America/New_York";
  // 2024-01-01 00:00 in New York is 05:00 UTC.
  EXPECT_EQ(decimalYear(1704085200, ny), 2024.0);
  EXPECT_EQ(decimalYear(1704085200 - 1, ny), 2023 + 364 / 365.25);
  // The 184th day of 2023 is July 3; the time of day does not count.
  EXPECT_EQ(decimalYear(1688342400, "UTC"), 2023 + 183 / 365.25);
  EXPECT_EQ(decimalYear(1688342400 + 86399, "UTC"), 2023 + 183 / 365.25);
  // December 31 of a leap year is day 366.
  EXPECT_EQ(decimalYear(1735603200, "UTC"), 2024 + 365 / 365.25);
  // The zone decides the day: 20:00 UTC on December 31 is already January 1 in Tokyo.
  EXPECT_EQ(decimalYear(1704052800, "Asia/Tokyo"), 2024.0);
  EXPECT_TRUE(std::isnan(decimalYear(std::numeric_limits<double>::quiet_NaN(), "UTC")));
  EXPECT_TRUE(std::isnan(decimalYear(0, "Nowhere/Else")));

  test::EnvGuard env;
  env.set("TZ", "Asia/Tokyo");
  EXPECT_EQ(decimalYear(1704052800), 2024.0);  // the local zone by default
}

}  // namespace
}  // namespace drovi::TimeUtil
