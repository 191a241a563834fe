/*
 * Turns the stored answers of finished research actions into two blocks of text and one
 * probability for a question's next forecast. The three readers share a path: fetch a few records
 * through ActionStore, parse each result with researchAnswerOf, pass over what is not JSON, and
 * pick out named members. The text blocks flatten each value with oneLine before it joins a line,
 * while outsideView hands the answer to estimate for a number. Nothing is kept between calls, so
 * each one reads the store again.
 */
#include "drovi/panel/research_context.h"

#include <string_view>
#include <vector>

#include "drovi/database/action_store.h"
#include "drovi/database/store.h"
#include "drovi/panel/panel_answer.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/records/action.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// How many of the newest finished research actions each reader looks at.
constexpr std::int64_t kResearchBlockRecords = 2;
constexpr std::int64_t kKeyFactsRecords = 3;
constexpr std::int64_t kOutsideViewRecords = 3;
// Per answer: base rates and drivers in the research block, facts in the key facts.
constexpr std::size_t kBaseRatesShown = 5;
constexpr std::size_t kDriversShown = 6;
constexpr std::size_t kFactsShown = 10;
// The key facts stop reading records once they hold more lines than this.
constexpr std::size_t kKeyFactsLineLimit = 11;

// `value` on one line: CR LF, LF, CR, VT, FF, NEL and the Unicode line and paragraph
// separators each become one space.
std::string oneLine(std::string_view value) {
  // Works on the bytes of UTF-8 text, and runs of breaks do not collapse: "a", CR, LF, "b" gets
  // one space between the letters, but "a", LF, LF, "b" gets two.
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r') {
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else if (c == '\n' || c == '\v' || c == '\f') {
      out.push_back(' ');
    } else if (c == '\xC2' && i + 1 < value.size() && value[i + 1] == '\x85') {
      // NEL is the byte pair C2 85; stepping over the second byte keeps a stray continuation byte
      // out of the result. Other characters that start with C2 are copied unchanged.
      ++i;
      out.push_back(' ');
    } else if (c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' &&
               (value[i + 2] == '\xA8' || value[i + 2] == '\xA9')) {
      i += 2;
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TimePoint actionDate(const ActionRecord& action) { return action.completedAt.value_or(action.createdAt); }

// The stored answer of a finished action, or nothing when it is no JSON text.
std::optional<JSONValue> researchAnswerOf(const ActionRecord& action) {
  try {
    return JSONValue::parse(action.result);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

// The text elements of the answer's array `key`, at most `limit`, others passed over first.
std::vector<std::string> texts(const JSONValue& answer, std::string_view key, std::size_t limit) {
  std::vector<std::string> out;
  for (const JSONValue& element : answer[key].arrayValue()) {
    // The limit counts texts taken, not elements seen: with a limit of 2, an object followed by
    // "a", "b" and "c" gives "a" and "b".
    if (out.size() == limit) break;
    if (std::optional<std::string> text = element.stringValue()) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

std::string researchSection(Store& store, std::int64_t questionID) {
  std::string lines;
  for (const ActionRecord& action : ActionStore(store.db()).research(questionID, kResearchBlockRecords)) {
    const std::optional<JSONValue> answer = researchAnswerOf(action);
    if (!answer) continue;
    // Written before the check for an object, so an answer that is JSON of another kind still
    // leaves its source and day, with nothing after the colon.
    lines += "From " + oneLine(action.target) + ", " + TimeUtil::isoDay(actionDate(action)) + ": " +
             oneLine((*answer)["summary"].stringValue().value_or("")) + "\n";
    if (!answer->objectValue()) continue;
    for (const std::string& rate : texts(*answer, "base_rates", kBaseRatesShown)) {
      lines += "  Base rate: " + oneLine(rate) + "\n";
    }
    for (const std::string& driver : texts(*answer, "drivers", kDriversShown)) {
      lines += "  Driver: " + oneLine(driver) + "\n";
    }
    if (std::optional<std::string> explanation = (*answer)["explanation"].stringValue()) {
      lines += "  " + oneLine(*explanation) + "\n";
    }
  }
  if (lines.empty()) return "";
  return "\nCOMMISSIONED RESEARCH (treat as one more source, not as settled)\n" + lines;
}

std::string keyFactsSection(Store& store, const Clock& clock, std::int64_t questionID, double maxAgeSeconds) {
  const TimePoint now = clock.now();
  std::vector<std::string> lines;
  for (const ActionRecord& action : ActionStore(store.db()).research(questionID, kKeyFactsRecords)) {
    // An age equal to the limit still passes, and so does a date later than now, whose age is
    // negative. Records that are too old have already used up places among the three fetched; no
    // further ones are read in their stead.
    if (now - actionDate(action) > maxAgeSeconds) continue;
    const std::optional<JSONValue> answer = researchAnswerOf(action);
    if (!answer) continue;
    const std::string source = action.target == kSentrel ? "Sentrel" : oneLine(action.target);
    const std::string tag = "(" + source + ", " + TimeUtil::isoDay(actionDate(action)) + ")";
    std::vector<std::string> facts;
    for (const JSONValue& element : (*answer)["facts"].arrayValue()) {
      if (facts.size() == kFactsShown) break;
      if (std::optional<std::string> fact = element.stringValue()) {
        facts.push_back(std::move(*fact));
      } else if (element.objectValue()) {
        if (std::optional<std::string> objectFact = element["fact"].stringValue()) facts.push_back(*objectFact);
      }
    }
    // The summary stands in only when no usable fact was found, so one answer never gives both. An
    // empty summary adds no line.
    if (!facts.empty()) {
      for (const std::string& fact : facts) lines.push_back("- " + oneLine(fact) + " " + tag);
    } else if (std::optional<std::string> summary = (*answer)["summary"].stringValue(); summary && !summary->empty()) {
      lines.push_back("- " + oneLine(*summary) + " " + tag);
    }
    // Checked after a whole record, so an answer's facts are never cut in the middle. Records
    // giving 10 and 1 lines make 11, which is not over the limit, so a third may add 10 more and
    // the block can reach 21 lines.
    if (lines.size() > kKeyFactsLineLimit) break;
  }
  if (lines.empty()) return "";
  std::string block =
      "KEY FACTS, CHECKED BY SEARCH (newer than your training data; where they conflict with what you remember, "
      "these are right)\n";
  // Breaks go between the lines only; the two added at the end then close the last line and leave
  // one blank line after the block.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) block += "\n";
    block += lines[i];
  }
  return block + "\n\n";
}

std::optional<OutsideView> outsideView(Store& store, const Clock& clock, std::int64_t questionID,
                                       double maxAgeSeconds) {
  const TimePoint now = clock.now();
  for (const ActionRecord& action : ActionStore(store.db()).research(questionID, kOutsideViewRecords)) {
    if (now - actionDate(action) > maxAgeSeconds) continue;
    const std::optional<JSONValue> answer = researchAnswerOf(action);
    if (!answer) continue;
    // The first answer that yields a number ends the search; estimates of several records are not
    // averaged.
    if (const std::optional<double> probability = estimate(*answer)) {
      return OutsideView{*probability, action.target, actionDate(action)};
    }
  }
  return std::nullopt;
}

bool recentDeepDive(Store& store, const Clock& clock, std::int64_t questionID, double withinSeconds) {
  return ActionStore(store.db()).hasDeepDiveSince(questionID, clock.now() - withinSeconds);
}

std::optional<double> estimate(const JSONValue& answer) {
  if (!answer.objectValue()) return std::nullopt;
  std::optional<double> raw;
  // A key that is present but cannot be read as a number does not end the search; the next key is
  // tried.
  for (const std::string_view key : {"independent_estimate", "probability", "estimate"}) {
    raw = answer[key].doubleValue();
    if (raw) break;
  }
  if (!raw) {
    const JSONValue& suggested = answer["suggested_probability"];
    raw = suggested.doubleValue();
    if (!raw && suggested.objectValue()) {
      const std::optional<double> low = suggested["low"].doubleValue();
      const std::optional<double> high = suggested["high"].doubleValue();
      // Both ends are needed, as one alone says nothing about the middle. The mean is taken before
      // any scaling: 20 and 40 give 30, which answerProbability then reads as 0.3.
      if (low && high) raw = (*low + *high) / 2;
    }
  }
  if (!raw) return std::nullopt;
  return answerProbability(*raw);
}

}  // namespace drovi
