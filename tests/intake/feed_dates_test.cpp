// The date of a feed item from the spellings feeds use, against the date formatter.
#include "drovi/intake/feed_dates.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "drovi/platform/text.h"
#include "drovi/platform/time.h"

namespace drovi {
namespace {

// 2024-03-05 00:00:00 UTC.
constexpr TimePoint kMarch5 = 1'709'596'800;
constexpr double kHour = 3600;

TEST(TextCleaner, DatesOfFeeds) {
  struct Case {
    const char* text;
    std::optional<TimePoint> expected;
  } cases[] = {
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      // A bare day and an internet date-time are read as they are.
      {"2024-03-05", kMarch5},
      {"2024-03-05T10:00:00Z", kMarch5 + 10 * kHour},
      {"  2024-03-05T10:00:00+02:00\n", kMarch5 + 8 * kHour},
      {"2024-03-05t10:00:00z", kMarch5 + 10 * kHour},
      // A day followed by "T" keeps the day even when the rest does not read.
      {"2024-03-05T10:00", kMarch5},
      // A day followed by anything else is not cut to midnight: the time is read, or
      // nothing is (the "T" of a zone name or a word does not count).
      {"2024-03-05 10:00:00", kMarch5 + 10 * kHour},
      {"2024-03-05 10:00:00 GMT", std::nullopt},
      {"2024-03-05 Tuesday", std::nullopt},
      // The mail-style spellings.
      {"Tue, 05 Mar 2024 10:00:00 GMT", kMarch5 + 10 * kHour},
      {"Tue, 05 Mar 2024 10:00:00 +0000", kMarch5 + 10 * kHour},
      {"Tue, 05 Mar 2024 10:00:00 -0500", kMarch5 + 15 * kHour},
      {"Tue, 5 Mar 2024 10:00:00 +0100", kMarch5 + 9 * kHour},
      {"05 Mar 2024 10:00:00 +0000", kMarch5 + 10 * kHour},
      {"Tue, 05 Mar 2024 10:00 +0000", kMarch5 + 10 * kHour},
      {"Tue, 05 Mar 2024 10:00:00 EST", kMarch5 + 15 * kHour},
      // Unreadable texts.
      {"Tue, 32 Mar 2024 10:00:00 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 10:00:00 GMT trailing", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-13-05", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TextCleaner::date(c.text), c.expected) << "text: " << c.text;
}

// Mail-style dates of every shape around the common one, read as the first of the six
// patterns that reads them in the date formatter would.
TEST(TextCleaner, MailDatesReadAsThePatternsReadThem) {
  const char* days[] = {"Tue", "Sun", "Fri", "tue", "TUE", "Tuesday", "Xyz"};
  const char* dayNumbers[] = {"05", "5", "01", "00", "28", "29", "30", "31", "32"};
  const char* months[] = {"Mar", "Feb", "Dec", "mar", "MAR", "March", "Foo"};
  const char* years[] = {"2024", "2023", "2000", "1900", "1600", "1599", "0999", "24"};
  const char* times[] = {"10:00:00", "00:00:00", "23:59:59", "24:00:00", "10:60:00", "10:00:60", "10:00", "1:02:03"};
  const char* zones[] = {"+0000", "-0500", "+0100", "+2359", "+2400",  "+0060", "-0000",
                         "GMT",   "UTC",   "EST",   "Z",     "+01:00", "gmt",   ""};
  std::mt19937 random(822);
  for (int round = 0; round < 6000; ++round) {
    const auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
    const std::string text = pick(days) + ", " + pick(dayNumbers) + " " + pick(months) + " " + pick(years) + " " +
                             pick(times) + " " + pick(zones);
    std::optional<TimePoint> expected;
    for (const char* pattern :
         {"EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz", "EEE, d MMM yyyy HH:mm:ss Z",
          "dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm Z", "yyyy-MM-dd HH:mm:ss"}) {
      expected = dates::parseDate(text::trimmed(text), pattern, "UTC", "en_US_POSIX");
      if (expected) break;
    }
    ASSERT_EQ(TextCleaner::date(text), expected) << "text: " << text;
  }
}

}  // namespace
}  // namespace drovi
