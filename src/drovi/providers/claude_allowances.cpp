#include "drovi/providers/claude_allowances.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "drovi/platform/regex.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"

namespace drovi {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The caller's zone: `zone` when the time-zone database knows it, else the local zone.
std::string zoneOrLocal(std::string_view zone) {
  return dates::isKnownZone(zone) ? std::string(zone) : dates::localZoneID();
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Position of the first occurrence of the ASCII text `needle` in `s`, ignoring ASCII case.
size_t findIgnoringCase(std::string_view s, std::string_view needle) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(s[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::optional<TimePoint> readResetTime(std::string_view message, TimePoint now, std::string_view zone);
std::optional<TimePoint> readCodexResetTime(std::string_view message, TimePoint now, std::string_view zone);

}  // namespace

// ---- Tiers and pool states -----------------------------------------------------------

std::string_view toText(ClaudeTier tier) {
  switch (tier) {
    case ClaudeTier::Light:
      return "light";
    case ClaudeTier::Standard:
      return "standard";
    case ClaudeTier::Heavy:
      return "heavy";
  }
  return "standard";
}

double ClaudePoolState::load() const {
  const auto ratio = [](double used, double ceiling) { return ceiling > 0 ? used / ceiling : 1.0; };
  return std::max(ratio(used5h, ceiling5h), ratio(usedWeek, ceilingWeek));
}

bool ClaudePoolState::open(TimePoint at) const {
  if (blockedUntil && *blockedUntil > at) return false;
  return load() < 1;
}

// ---- Budget rules -------------------------------------------------------------------

const std::vector<ClaudeBudget::Step>& ClaudeBudget::ladder(ClaudeTier tier) {
  static const std::vector<Step> light = {{haiku, 1.0}, {sonnet, 0.5}};
  static const std::vector<Step> standard = {{fable, 0.5}, {sonnet, 1.0}, {fable, 1.0}, {haiku, 1.0}};
  static const std::vector<Step> heavy = {{fable, 1.0}, {opus, 0.6}, {sonnet, 1.0}};
  switch (tier) {
    case ClaudeTier::Light:
      return light;
    case ClaudeTier::Heavy:
      return heavy;
    case ClaudeTier::Standard:
      break;
  }
  return standard;
}

ClaudePrice ClaudeBudget::price(std::string_view model) {
  const std::string id = text::lowercased(model);
  if (contains(id, "fable") || contains(id, "mythos")) return {8, 40};
  if (contains(id, "opus")) return {4, 20};
  if (contains(id, "haiku")) return {0.1, 0.5};
  return {2, 10};
}

double ClaudeBudget::units(std::string_view model, int64_t inputTokens, int64_t outputTokens) {
  const ClaudePrice p = price(model);
  return (p.input * static_cast<double>(inputTokens) + p.output * static_cast<double>(outputTokens)) / 1'000'000.0;
}

ClaudePool ClaudeBudget::pool(std::string_view model) {
  const std::string id = text::lowercased(model);
  return contains(id, "fable") || contains(id, "mythos") ? ClaudePool::Fable : ClaudePool::Shared;
}

ClaudeTier ClaudeBudget::tier(std::string_view purpose, bool cheap) {
  if (cheap) return ClaudeTier::Light;
  if (std::find(lightPurposes.begin(), lightPurposes.end(), purpose) != lightPurposes.end()) return ClaudeTier::Light;
  if (std::find(heavyPurposes.begin(), heavyPurposes.end(), purpose) != heavyPurposes.end()) return ClaudeTier::Heavy;
  return ClaudeTier::Standard;
}

std::vector<std::string> ClaudeBudget::plan(ClaudeTier tier, const ClaudePools& pools, TimePoint now) {
  std::vector<std::string> models;
  for (const Step& step : ladder(tier)) {
    if (std::find(models.begin(), models.end(), step.model) != models.end()) continue;
    const auto state = pools.find(pool(step.model));
    if (state == pools.end()) continue;
    if (state->second.blockedUntil && *state->second.blockedUntil > now) continue;
    const double load = state->second.load();
    if (load < 1 && load < step.below) models.emplace_back(step.model);
  }
  return models;
}

std::optional<ClaudeLimit> ClaudeBudget::limit(std::string_view message, TimePoint now, std::string_view zone) {
  const std::string lower = text::lowercased(message);
  if (!contains(lower, "limit")) return std::nullopt;
  if (!contains(lower, "hit your") && !contains(lower, "usage limit") && !contains(lower, "out of usage"))
    return std::nullopt;
  ClaudeLimit result;
  result.pool = contains(lower, "fable") || contains(lower, "mythos") ? ClaudePool::Fable : ClaudePool::Shared;
  result.until = resetTime(message, now, zone).value_or(now + 3600);
  return result;
}

std::optional<TimePoint> ClaudeBudget::resetTime(std::string_view message, TimePoint now, std::string_view zone) {
  try {
    return readResetTime(message, now, zone);
  } catch (const std::invalid_argument&) {
    // handled fault: the calendar refuses a time it cannot hold, which names no reset.
    return std::nullopt;
  }
}

std::optional<TimePoint> ClaudeBudget::codexResetTime(std::string_view message, TimePoint now, std::string_view zone) {
  try {
    return readCodexResetTime(message, now, zone);
  } catch (const std::invalid_argument&) {
    // handled fault: the calendar refuses a time it cannot hold, or an unknown zone.
    return std::nullopt;
  }
}

namespace {

std::optional<TimePoint> readResetTime(std::string_view message, TimePoint now, std::string_view zone) {
  if (auto codex = readCodexResetTime(message, now, zone)) return codex;

  const size_t at = findIgnoringCase(message, "resets ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string text(message.substr(at + 7));

  // A zone named in brackets replaces the caller's zone when it is valid; the text is cut
  // before the bracket either way.
  std::string tz = zoneOrLocal(zone);
  const size_t open = text.find('(');
  if (open != std::string::npos) {
    const size_t close = text.find(')', open + 1);
    if (close != std::string::npos) {
      const std::string named = text.substr(open + 1, close - open - 1);
      if (dates::isKnownZone(named)) tz = named;
      text.erase(open);
    }
  }

  replaceAll(text, "\u00B7", " ");
  text = text::trimmed(text);

  // The date of a parsed time: its hour and minute (and, for a dated form, its month and
  // day) on today's date, moved on until it lies ahead of now. None when the calendar has
  // no such day (29 February outside a leap year).
  const auto ahead = [&](TimePoint parsed, bool dated) -> std::optional<TimePoint> {
    const dates::WallTime read = dates::wallTime(parsed, tz);
    dates::WallTime fields = dates::wallTime(now, tz);
    if (dated) {
      fields.month = read.month;
      fields.day = read.day;
    }
    fields.hour = read.hour;
    fields.minute = read.minute;
    fields.second = 0;
    auto date = dates::makeTime(fields, tz);
    if (!date) return std::nullopt;
    if (*date <= now) {
      // A dated time moves on by years until it lies ahead; a time of day moves to
      // tomorrow.
      if (dated) {
        for (int years = 1; *date <= now && years <= 8; ++years) {
          date = dates::addCalendarUnits(*date, dates::CalendarUnit::year, 1, tz);
        }
      } else {
        date = dates::addCalendarUnits(*date, dates::CalendarUnit::day, 1, tz);
      }
    }
    return date;
  };
  const auto withoutBlankBeforeMeridiem = [](std::string t) {
    replaceAll(t, " am", "am");
    replaceAll(t, " pm", "pm");
    return t;
  };
  const std::u32string chars = text::toUTF32(text);

  // "Jan 5, 3pm" holds a comma of its own, so the cut below would leave "Jan 5": that form
  // is tried first on the text up to its first "." or line break or its second ",".
  {
    auto stop = chars.begin();
    int commas = 0;
    for (; stop != chars.end(); ++stop) {
      if (*stop == U'.' || isLineBreak(*stop) || (*stop == U',' && ++commas == 2)) break;
    }
    const std::u32string_view head(chars.data(), static_cast<size_t>(stop - chars.begin()));
    const std::string dated = withoutBlankBeforeMeridiem(text::toUTF8(head));
    if (const auto parsed = dates::parseDate(dated, "MMM d, ha", tz)) {
      if (auto date = ahead(*parsed, true)) return date;
    }
  }

  // Cut before the first ".", "," or line break.
  const auto stop =
      std::find_if(chars.begin(), chars.end(), [](char32_t c) { return c == U'.' || c == U',' || isLineBreak(c); });
  text = withoutBlankBeforeMeridiem(
      text::toUTF8(std::u32string_view(chars.data(), static_cast<size_t>(stop - chars.begin()))));

  struct Format {
    const char* pattern;
    bool dated;  // names a month and day
  };
  // ("MMM d, ha" was tried above: after this cut it can never match.)
  static constexpr Format formats[] = {
      {"MMM d 'at' ha", true}, {"MMM d 'at' h:mma", true}, {"ha", false}, {"h:mma", false}};
  for (const Format& format : formats) {
    const auto parsed = dates::parseDate(text, format.pattern, tz);
    if (!parsed) continue;
    if (auto date = ahead(*parsed, format.dated)) return date;
  }
  return std::nullopt;
}

std::optional<TimePoint> readCodexResetTime(std::string_view message, TimePoint now, std::string_view zone) {
  static const Regex phrase(
      "(?i)try again at ((?:[A-Z][a-z]{2} \\d{1,2}(?:st|nd|rd|th)?, \\d{4} )?\\d{1,2}:\\d{2} [AP]M)");
  static const Regex ordinal("(\\d)(st|nd|rd|th),");
  const std::optional<RegexMatch> match = phrase.find(message);
  if (!match) return std::nullopt;
  const std::string text = ordinal.replaceAll(match->text(1), "$1,");

  const std::string tz = zoneOrLocal(zone);
  // A full date is taken as named, even when it has passed.
  if (auto dated = dates::parseDate(text, "MMM d, yyyy h:mm a", tz)) return dated;
  const auto clock = dates::parseDate(text, "h:mm a", tz);
  if (!clock) return std::nullopt;
  // A bare time of day is the next one: today while it lies ahead of now, else tomorrow.
  // A reset already past would rest the provider for nothing and it would be called
  // again at once.
  const dates::WallTime read = dates::wallTime(*clock, tz);
  dates::WallTime fields = dates::wallTime(now, tz);
  fields.hour = read.hour;
  fields.minute = read.minute;
  fields.second = 0;
  const auto today = dates::makeTime(fields, tz);
  if (!today) return std::nullopt;
  if (*today > now) return today;
  const dates::WallTime tomorrow = dates::wallTime(dates::addCalendarUnits(now, dates::CalendarUnit::day, 1, tz), tz);
  fields.year = tomorrow.year;
  fields.month = tomorrow.month;
  fields.day = tomorrow.day;
  return dates::makeTime(fields, tz);
}

}  // namespace

}  // namespace drovi
