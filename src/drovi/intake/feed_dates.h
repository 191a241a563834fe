#pragma once
// The date of a feed item, from the many spellings feeds use.
//
// Thread safety: pure functions, callable from any thread (each thread keeps its own date
// parsers).

#include <optional>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi::TextCleaner {

// The point in time a feed's date text names, or none. The text is trimmed of white space
// and line breaks (empty: none). TimeUtil::parseDate's answer is taken when the trimmed text
// is exactly ten characters (a bare day, midnight UTC) or its eleventh character is "T" (or
// "t"): a day read from the front of a longer text such as "2024-03-05 10:00:00" would lose
// its time. Otherwise these patterns are tried in order (locale en_US_POSIX, zone UTC, the
// whole text matched):
//   "EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz",
//   "EEE, d MMM yyyy HH:mm:ss Z", "dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm Z",
//   "yyyy-MM-dd HH:mm:ss".
std::optional<TimePoint> date(std::string_view text);

}  // namespace drovi::TextCleaner
