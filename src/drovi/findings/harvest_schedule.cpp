/*
 * Lays the enabled spheres out on a day's clock, turns the result into a request for the fleet,
 * and keeps schedules in the settings. The layout starts from spheres(): waves() cuts that list
 * into groups, timetable() gives each entry a clock time, and payload() packs the outcome for
 * dispatch. The settings hold two schedules in one JSON form, the saved one and the last standing
 * one sent, and both are read back through decodeStored. A standing send saves first, dispatches
 * next and records the sent copy last, so the two differ after a dispatch that throws.
 */
#include "drovi/findings/harvest_schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/numbers.h"

namespace drovi {

namespace {

constexpr const char* kScheduleKey = "harvest.schedule";
constexpr const char* kSentKey = "harvest.schedule.sent";
constexpr const char* kSentValueKey = "harvest.schedule.sentValue";
constexpr int kDayMinutes = 1440;
constexpr int kHourlyMinutes = 60;

struct ModeText {
  HarvestSchedule::Mode mode;
  std::string_view text;
  std::string_view title;
  std::string_view blurb;
};

// The rows must stand in the order of the enumerators, because modeText uses the mode's value as
// an unchecked index. The second column is also what json() stores and fromJSON looks up, so
// changing such a text makes schedules already stored under it unreadable, and harvestSchedule
// then falls back to the default.
constexpr std::array<ModeText, 3> kModes = {{
    {HarvestSchedule::Mode::Hourly, "hourly", "Hourly stagger",
     "One sphere an hour from the start time, in the order below."},
    {HarvestSchedule::Mode::Relay, "relay", "Relay",
     "All spheres back to back from the start time, each starting the next. About 4–5 minutes each."},
    {HarvestSchedule::Mode::Waves, "waves", "Three waves",
     "The spheres split across three times of day, relayed within each wave."},
}};

const ModeText& modeText(HarvestSchedule::Mode mode) { return kModes[static_cast<std::size_t>(mode)]; }

// "HH:MM" of a minute count, wrapped to the day's clock.
std::string slot(int minutes) {
  // The remainder of a negative number is negative in C++, so a day is added and the remainder
  // taken again. For example, 1500 gives 60, "01:00", and -10 gives 1430, "23:50".
  const int t = ((minutes % kDayMinutes) + kDayMinutes) % kDayMinutes;
  return fmt::format("{:02d}:{:02d}", t / 60, t % 60);
}

// A list of texts, or nothing when the value is not an array of strings.
std::optional<std::vector<std::string>> textList(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::Array) return std::nullopt;
  std::vector<std::string> texts;
  for (const JSONValue& element : value.arrayValue()) {
    std::optional<std::string> text = element.stringValue();
    // One element that is not a string rejects the whole list, while an empty array is a valid
    // empty list.
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

JSONValue scheduleTextArray(const std::vector<std::string>& texts) {
  JSONValue::Array array;
  for (const std::string& text : texts) array.emplace_back(text);
  return JSONValue(std::move(array));
}

// An absent key, broken JSON and JSON of the wrong shape all come back as nothing, so callers
// cannot tell them apart. Exceptions other than the parse error pass through.
std::optional<HarvestSchedule> decodeStored(Store& store, const char* key) {
  const std::optional<std::string> stored = SettingsStore(store.db()).get(key);
  if (!stored) return std::nullopt;
  try {
    return HarvestSchedule::fromJSON(JSONValue::parse(*stored));
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

}  // namespace

// The position in this list decides who gets the earliest slot and which wave a sphere falls into.
// The static is built on the first call, so the returned reference stays valid.
const std::vector<std::string>& HarvestSchedule::order() {
  static const std::vector<std::string> kOrder = {"monetary", "markets",    "geopolitics", "conflict",
                                                  "power",    "energy",     "business",    "politics",
                                                  "society",  "technology", "environment", "belief"};
  return kOrder;
}

std::string_view toText(HarvestSchedule::Mode mode) { return modeText(mode).text; }
std::string_view title(HarvestSchedule::Mode mode) { return modeText(mode).title; }
std::string_view blurb(HarvestSchedule::Mode mode) { return modeText(mode).blurb; }

std::optional<HarvestSchedule::Mode> harvestModeFromText(std::string_view text) {
  for (const ModeText& mode : kModes) {
    if (mode.text == text) return mode.mode;
  }
  return std::nullopt;
}

// "6:5" reads as 365 and "06:00:" as 360, because the empty last piece is dropped; "6" alone gives
// nothing, having only one number.
std::optional<int> HarvestSchedule::minutes(std::string_view time) {
  std::vector<std::int64_t> numbers;
  std::size_t begin = 0;
  while (begin <= time.size()) {
    // Without another colon, find returns npos, which the minimum turns into the text's length;
    // begin then passes the end and the loop stops.
    const std::size_t colon = std::min(time.find(':', begin), time.size());
    std::string_view piece = time.substr(begin, colon - begin);
    begin = colon + 1;
    if (piece.empty()) continue;
    // A whole decimal number: an optional sign, then digits only.
    const NumberReading<std::int64_t> number = readNumber<std::int64_t>(piece, {.plus = true});
    if (number.failure == NumberFailure::malformed) continue;  // not a number: dropped
    // Unlike a malformed piece, a number too large for 64 bits rejects the whole text.
    if (number.failure == NumberFailure::outOfRange) return std::nullopt;
    numbers.push_back(number.value);
  }
  if (numbers.size() != 2) return std::nullopt;
  const std::int64_t hours = numbers[0];
  const std::int64_t mins = numbers[1];
  if (hours < 0 || hours > 23 || mins < 0 || mins > 59) return std::nullopt;
  return static_cast<int>(hours * 60 + mins);
}

std::vector<std::string> HarvestSchedule::spheres() const {
  std::vector<std::string> enabled;
  // Walking order() rather than the disabled list keeps the timetable order and makes unknown or
  // repeated ids in `disabled` harmless.
  for (const std::string& id : order()) {
    if (std::find(disabled.begin(), disabled.end(), id) == disabled.end()) enabled.push_back(id);
  }
  return enabled;
}

std::vector<std::vector<std::string>> HarvestSchedule::waves() const {
  const std::vector<std::string> enabled = spheres();
  const std::size_t w = waveTimes.size();
  // This must come before the divisions below, which would otherwise divide by zero.
  if (w == 0) return {};
  const std::size_t each = enabled.size() / w;
  const std::size_t larger = enabled.size() % w;
  std::vector<std::vector<std::string>> groups;
  std::size_t next = 0;
  for (std::size_t k = 0; k < w; ++k) {
    // With 11 enabled spheres and 3 waves, `each` is 3 and `larger` is 2, so the groups hold 4, 4
    // and 3. With more waves than spheres the last groups are empty, but every wave time still has
    // its group.
    const std::size_t size = each + (k < larger ? 1 : 0);
    groups.emplace_back(enabled.begin() + static_cast<std::ptrdiff_t>(next),
                        enabled.begin() + static_cast<std::ptrdiff_t>(next + size));
    next += size;
  }
  return groups;
}

std::vector<std::pair<std::string, std::string>> HarvestSchedule::timetable() const {
  std::vector<std::pair<std::string, std::string>> slots;
  if (mode == Mode::Waves) {
    const std::vector<std::vector<std::string>> groups = waves();
    const std::size_t count = std::min(waveTimes.size(), groups.size());
    for (std::size_t k = 0; k < count; ++k) {
      const int at = minutes(waveTimes[k]).value_or(0);
      for (std::size_t j = 0; j < groups[k].size(); ++j) {
        // The count restarts in each group: the fourth sphere of a 14:00 wave gets 14:15.
        slots.emplace_back(groups[k][j], slot(at + kRelayMinutes * static_cast<int>(j)));
      }
    }
    return slots;
  }
  const int from = minutes(start).value_or(0);
  // From 06:00 with all 12 spheres enabled, the last slot is 17:00 in the hourly mode and 06:55 in
  // the relay mode.
  const int step = mode == Mode::Hourly ? kHourlyMinutes : kRelayMinutes;
  const std::vector<std::string> enabled = spheres();
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    slots.emplace_back(enabled[i], slot(from + step * static_cast<int>(i)));
  }
  return slots;
}

std::optional<std::string> HarvestSchedule::warning() const {
  switch (mode) {
    case Mode::Relay:
      return std::nullopt;
    case Mode::Hourly: {
      const std::optional<int> from = minutes(start);
      const int n = static_cast<int>(spheres().size());
      // The last slot lies n - 1 steps after the start. With 12 spheres, 13:00 gives 780 + 660 =
      // 1440 and warns, while 12:59 gives 1439 and does not. The maximum keeps an empty list from
      // counting as minus one step.
      if (from && *from + kHourlyMinutes * std::max(n - 1, 0) >= kDayMinutes) {
        return "The last slots fall after midnight.";
      }
      return std::nullopt;
    }
    case Mode::Waves: {
      std::vector<int> times;
      for (const std::string& text : waveTimes) {
        if (const std::optional<int> at = minutes(text)) times.push_back(*at);
      }
      // Wave times may be entered in any order; once sorted, only neighbours need comparing.
      std::sort(times.begin(), times.end());
      std::size_t largest = 0;
      for (const std::vector<std::string>& group : waves()) largest = std::max(largest, group.size());
      // The largest group sets the span for every wave: 12 spheres in three waves give 4 × 5 = 20
      // minutes.
      const int span = kRelayMinutes * static_cast<int>(largest);
      const std::string text = "Two waves are too close: a wave takes about " + std::to_string(span) + " minutes.";
      // A gap equal to the span is enough, so with a span of 20, 06:00 and 06:20 pass but 06:15
      // would not. Two equal times have a gap of 0 and warn unless no sphere is enabled, when the
      // span is 0 too. The check after the loop catches 00:05 and 23:50, which are 15 minutes
      // apart across midnight.
      for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] < span) return text;
      }
      // The last wave also runs into the next day's first one.
      if (times.size() >= 2 && times.front() + kDayMinutes - times.back() < span) return text;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

JSONValue::Object HarvestSchedule::payload(bool now) const {
  JSONValue::Object fields;
  // A one-off run is a relay whatever the schedule's own mode is.
  fields["mode"] = now ? std::string("relay") : std::string(toText(mode));
  fields["timezone"] = std::string(kTimeZone);
  fields["spheres"] = scheduleTextArray(spheres());
  fields["parallel"] = false;
  fields["once"] = now;
  // Returning here keeps the standing layout out of a one-off request.
  if (now) {
    fields["start"] = "now";
    return fields;
  }
  if (mode == Mode::Hourly || mode == Mode::Relay) fields["start"] = start;
  if (mode == Mode::Waves) {
    const std::vector<std::vector<std::string>> groups = waves();
    JSONValue::Array waveList;
    const std::size_t count = std::min(waveTimes.size(), groups.size());
    for (std::size_t k = 0; k < count; ++k) {
      waveList.push_back(JSONValue::object({{"at", waveTimes[k]}, {"spheres", scheduleTextArray(groups[k])}}));
    }
    fields["waves"] = JSONValue(std::move(waveList));
  }
  // The slots are worked out here for all three modes, so they stand beside "start" or "waves" in
  // a standing request.
  JSONValue::Array times;
  for (const auto& [sphere, at] : timetable()) times.push_back(JSONValue::object({{"sphere", sphere}, {"at", at}}));
  fields["times"] = JSONValue(std::move(times));
  return fields;
}

// These four keys and their types must match what fromJSON demands, or a saved schedule will not
// read back.
JSONValue HarvestSchedule::json() const {
  return JSONValue::object({{"mode", std::string(toText(mode))},
                            {"start", start},
                            {"waveTimes", scheduleTextArray(waveTimes)},
                            {"disabled", scheduleTextArray(disabled)}});
}

std::optional<HarvestSchedule> HarvestSchedule::fromJSON(const JSONValue& value) {
  const std::optional<std::string> modeName = value["mode"].stringValue();
  std::optional<std::string> startText = value["start"].stringValue();
  std::optional<std::vector<std::string>> waveTexts = textList(value["waveTimes"]);
  std::optional<std::vector<std::string>> disabledIDs = textList(value["disabled"]);
  // All four values are checked before any is dereferenced. The times and ids themselves are not:
  // an unreadable start is kept as it is and counts as midnight in timetable().
  if (!modeName || !startText || !waveTexts || !disabledIDs) return std::nullopt;
  const std::optional<Mode> mode = harvestModeFromText(*modeName);
  if (!mode) return std::nullopt;
  HarvestSchedule schedule;
  schedule.mode = *mode;
  schedule.start = std::move(*startText);
  schedule.waveTimes = std::move(*waveTexts);
  schedule.disabled = std::move(*disabledIDs);
  return schedule;
}

HarvestSchedule harvestSchedule(Store& store) { return decodeStored(store, kScheduleKey).value_or(HarvestSchedule{}); }

void saveHarvestSchedule(Store& store, const HarvestSchedule& schedule) {
  SettingsStore(store.db()).set(kScheduleKey, schedule.json().text());
}

std::string sendHarvestSchedule(Engine& engine, const HarvestSchedule& schedule, bool now,
                                const Commissioning& commissioning) {
  // Saving comes before the dispatch, so the owner's schedule is kept even when the dispatch
  // throws.
  if (!now) saveHarvestSchedule(engine.store(), schedule);
  std::string id = commissioning.dispatch(engine, ActionKind::Schedule, "sentrel", schedule.payload(now), std::nullopt);
  // Reached only when the dispatch returned, so the sent keys go on describing the last standing
  // timetable that went out.
  if (!now) {
    SettingsStore(engine.store().db()).set(kSentKey, id);
    SettingsStore(engine.store().db()).set(kSentValueKey, schedule.json().text());
  }
  return id;
}

std::optional<HarvestSchedule> sentHarvestSchedule(Store& store) { return decodeStored(store, kSentValueKey); }

std::optional<ActionRecord> lastScheduleRequest(Engine& engine, const Commissioning& commissioning) {
  const std::optional<std::string> id = SettingsStore(engine.store().db()).get(kSentKey);
  if (!id) return std::nullopt;
  return commissioning.action(engine, *id);
}

}  // namespace drovi
