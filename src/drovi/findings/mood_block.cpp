// The crowd-mood block of the dossier, the two-day shift and the X-mood store.
#include "drovi/findings/mood_block.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/findings/mood_refresh.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// Renders the crowd's mood on a question as dossier text and keeps the X reports in one settings
// entry. moodSection reads the readings once, takes the last as the latest, hands the newer part
// to shift, then adds quoted posts and the X line. xMoodsIn turns a harvest document into XMood
// values, recordXMood merges such values into the stored array, and xMoods decodes that array on
// every read. Readings must come oldest first, because shift and moodSection both take the last
// one as the newest.
constexpr const char* kXKey = "mood.x";
constexpr double kShiftDays = 10;
constexpr std::int64_t kTrustedSided = 8;
constexpr double kLookBack = 172'800;        // 2 days
constexpr double kReferenceLatest = 43'200;  // a reference lies at most 12 hours after the look-back point
constexpr double kLeastShiftShown = 0.05;
// A shift printed as 5 points is shown, even when its floating-point difference falls a
// hair short of 0.05 (0.55 - 0.60).
constexpr double kShiftTolerance = 1e-9;
constexpr std::int64_t kPostsQuoted = 4;
constexpr double kQuotedWindow = 604'800;  // 7 days
constexpr std::size_t kQuotedCharacters = 200;

}  // namespace

// Traced with a latest share of 0.62 and enough sided posts on each reading: of references 50, 47
// and 30 hours before it, the last is too recent, and 47 is nearer to 48 than 50 is. If that one
// has a share of 0.55, the result is +0.07.
std::optional<double> shift(const std::vector<MoodReading>& readings) {
  if (readings.empty()) return std::nullopt;
  const MoodReading& latest = readings.back();
  if (latest.sided < kTrustedSided) return std::nullopt;
  const double point = latest.t - kLookBack;
  const MoodReading* reference = nullptr;
  double nearest = std::numeric_limits<double>::infinity();
  for (const MoodReading& r : readings) {
    // The limit lies 36 hours before the latest reading, so that reading can't become its own
    // reference. Nothing here bounds the age of a reference; the caller does that by how many days
    // of readings it passes in.
    if (r.t > point + kReferenceLatest || r.sided < kTrustedSided) continue;
    const double distance = std::fabs(r.t - point);
    // The strict comparison keeps the first of two equally near readings, which is the older one
    // in this order.
    if (distance < nearest) {
      nearest = distance;
      reference = &r;
    }
  }
  if (!reference) return std::nullopt;
  return latest.yesShare - reference->yesShare;
}

std::optional<double> moodShift(Store& store, const Clock& clock, std::int64_t questionID) {
  return shift(moodReadings(store, clock, questionID, kShiftDays));
}

std::string moodSection(Store& store, const Clock& clock, const Question& question) {
  // One read of the readings serves both the latest (14 days) and the shift (10 days).
  const std::vector<MoodReading> readings = moodReadings(store, clock, question.id, mood::kLatestDays);
  const std::optional<MoodReading> latest =
      readings.empty() ? std::nullopt : std::optional<MoodReading>(readings.back());
  const std::optional<XMood> x = xMood(store, question.id);
  // An X mood alone is enough for a block, so everything that needs a reading sits inside its own
  // branch below.
  if (!latest && !x) return {};

  std::string block =
      "\nCROWD MOOD (what people posting in public say; opinion, not evidence; crowds are often wrong in repeatable "
      "ways)\n";
  if (latest) {
    block += fmt::sprintf(
        "- Public posts, last 7 days (%s): %.0f%% of those taking a side lean YES; split %.2f; %d relevant posts%s.\n",
        latest->sources, latest->yesShare * 100, latest->split, latest->posts,
        latest->sided < kTrustedSided ? ", too few to rely on" : "");
    // Cuts the 14-day read down to the window moodShift uses, so both give the same shift. When
    // the latest reading is 12 days old, the list stays empty and no shift line is printed.
    const double shiftFrom = clock.now() - kShiftDays * kSecondsPerDay;
    std::vector<MoodReading> recent;
    for (const MoodReading& r : readings) {
      if (r.t >= shiftFrom) recent.push_back(r);
    }
    if (const std::optional<double> s = shift(recent); s && std::fabs(*s) >= kLeastShiftShown - kShiftTolerance) {
      block += fmt::sprintf("- Shift over about two days: %+.0f points.\n", *s * 100);
    }
    const TimePoint since = clock.now() - kQuotedWindow;
    // The limit applies to the relevant posts fetched, before the test for a side below, so
    // neutral posts among them make the list shorter.
    for (const ScoredPost& post : moodPosts(store, question.id, since, kPostsQuoted, true)) {
      // Written as a negation so that a stance that is not a number is skipped too.
      if (!(std::fabs(post.stance) > CrowdMood::kSideThreshold)) continue;
      block += "  \u00b7 " + std::string(post.stance > 0 ? "YES" : "NO") + " (" + CrowdMood::label(post.source) +
               "): " + text::prefixCharacters(post.text, kQuotedCharacters) + "\n";
    }
  }
  if (x) {
    block += "- X, as read by Grok on " + TimeUtil::isoDay(x->at);
    // The share takes precedence over the lean; a report with neither still gets its date, sample
    // and summary.
    if (x->yesShare) {
      block += fmt::sprintf(": %.0f%% lean YES", *x->yesShare * 100);
    } else if (x->lean) {
      block += fmt::sprintf(": lean %+.2f", *x->lean);
    }
    if (x->sample) block += " across about " + std::to_string(*x->sample) + " posts";
    if (!x->summary.empty()) block += ". " + x->summary;
    block += "\n";
  }
  return block;
}

// ---- X mood --------------------------------------------------------------------------------------

std::map<std::int64_t, XMood> xMoods(Store& store) {
  std::map<std::int64_t, XMood> result;
  const std::optional<std::string> stored = SettingsStore(store.db()).get(kXKey);
  if (!stored) return result;
  JSONValue document;
  try {
    document = JSONValue::parse(*stored);
  } catch (const JSONParseError&) {
    return result;
  }
  if (document.kind() != JSONValue::Kind::Array) return result;
  // Decoded into a separate list first, so that a bad element returns an empty map and not just
  // the entries before it.
  std::vector<XMood> moods;
  for (const JSONValue& element : document.arrayValue()) {
    std::optional<XMood> mood = XMood::fromJSON(element);
    if (!mood) return result;  // the array as a whole does not decode
    moods.push_back(std::move(*mood));
  }
  for (XMood& mood : moods) {
    const auto it = result.find(mood.questionID);
    if (it == result.end() || !(mood.at < it->second.at)) result.insert_or_assign(mood.questionID, std::move(mood));
  }
  return result;
}

std::optional<XMood> xMood(Store& store, std::int64_t questionID) {
  std::map<std::int64_t, XMood> moods = xMoods(store);
  const auto it = moods.find(questionID);
  if (it == moods.end()) return std::nullopt;
  return std::move(it->second);
}

void recordXMood(Store& store, const std::vector<XMood>& reports) {
  if (reports.empty()) return;
  std::map<std::int64_t, XMood> moods = xMoods(store);
  for (const XMood& report : reports) {
    const auto it = moods.find(report.questionID);
    // An equal time passes this test. xMoodsIn stamps one time on all the reports of a document,
    // so the last entry for a question wins.
    if (it != moods.end() && report.at < it->second.at) continue;
    moods.insert_or_assign(report.questionID, report);
  }
  JSONValue::Array array;
  for (const auto& [id, mood] : moods) array.push_back(mood.json());
  SettingsStore(store.db()).set(kXKey, JSONValue(std::move(array)).text(false));
}

std::vector<XMood> xMoodsIn(const JSONValue& document, const std::string& sphere, TimePoint at) {
  std::vector<XMood> result;
  if (!document.objectValue()) return result;
  const JSONValue& list = document["mood"];
  if (list.kind() != JSONValue::Kind::Array) return result;
  for (const JSONValue& entry : list.arrayValue()) {
    if (!entry.objectValue()) continue;
    const std::optional<std::int64_t> question = entry["question"].intValue();
    if (!question) continue;
    std::optional<double> yesShare = entry["yes_share"].doubleValue();
    if (yesShare) {
      // Accepts a percentage as well as a fraction: 62 becomes 0.62, and 250 becomes 2.5 and is
      // then clamped to 1. Exactly 1 is left alone, so it means everyone and not one percent.
      if (*yesShare > 1) *yesShare /= 100;
      yesShare = std::clamp(*yesShare, 0.0, 1.0);
    }
    std::optional<double> lean = entry["lean"].doubleValue();
    if (lean) lean = std::clamp(*lean, -1.0, 1.0);
    if (!yesShare && !lean) continue;
    XMood mood;
    mood.questionID = *question;
    mood.yesShare = yesShare;
    mood.lean = lean;
    mood.sample = entry["sample"].intValue();
    mood.summary = entry["summary"].stringValue().value_or("");
    mood.sphere = entry["sphere"].stringValue().value_or(sphere);
    mood.at = at;
    result.push_back(std::move(mood));
  }
  return result;
}

}  // namespace drovi
