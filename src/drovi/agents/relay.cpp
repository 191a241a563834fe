// The relay's readings of an answer, its cut-down dossier, its request queries and the late
// fold-in. The request and the wait are in relay_request.cpp.

#include "drovi/agents/relay.h"

#include <algorithm>
#include <array>
#include <exception>
#include <type_traits>
#include <vector>

#include <fmt/printf.h>

#include "drovi/database/action_store.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/relay_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/outside_json.h"
#include "drovi/panel/member_weights.h"
#include "drovi/panel/panel_answer.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "drovi/probability/prob.h"
#include "drovi/providers/model_tasks.h"

namespace drovi {

namespace {

// The dossier sections the fleet gets, most wanted first.
constexpr std::array<std::string_view, 5> kRelayKeywords = {"FACTS", "COMMISSIONED RESEARCH", "RECENT DEVELOPMENTS",
                                                            "RELATED OPEN QUESTIONS", "MARKET TAPE"};
// The seat named in the late member row's detail.
constexpr std::string_view kRelaySeat = "Current events (Sentrel relay)";

// The first `n` user-perceived characters of `s`, one string each.
std::vector<std::string> firstCharacters(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  std::string rest(s);
  // Text shorter than `n` characters ends the loop early, so the result can hold fewer than `n`
  // entries and the caller has to check its size.
  while (out.size() < n && !rest.empty()) {
    std::string one = text::prefixCharacters(rest, 1);
    // An empty prefix would erase nothing from `rest`, and the loop would never end.
    if (one.empty()) break;
    rest.erase(0, one.size());
    out.push_back(std::move(one));
  }
  return out;
}

// A character without case, such as a digit or a bracket, equals both its own upper and lower form
// and so fails the second test: "Q3 FACTS" is no heading because of its 3.
bool upperCaseOrSpace(const std::string& character) {
  if (character == " ") return true;
  return text::uppercased(character) == character && text::lowercased(character) != character;
}

// A dossier heading: more than seven characters, the first eight upper-case or spaces, the
// first a letter.
bool isHeading(std::string_view line) {
  const std::vector<std::string> first = firstCharacters(line, 8);
  // A bare "FACTS" has five characters and so counts as an ordinary line; "MARKET TAPE" passes on
  // "MARKET T".
  if (first.size() < 8) return false;
  // A space would pass the upper-case test below, so an indented line is ruled out here.
  if (text::toUTF32(first.front()).empty() || !text::isLetter(text::toUTF32(first.front()).front())) return false;
  return std::all_of(first.begin(), first.end(), upperCaseOrSpace);
}

// One heading line with the non-empty lines that follow it, in dossier order, held as copies.
struct Section {
  std::string heading;
  std::vector<std::string> lines;
};

}  // namespace

// Works in two passes: the first splits the whole dossier into sections, the second walks the
// keywords and copies out matching sections, so keyword order decides what gets the room first.
std::string relayDossier(std::string_view dossier, std::size_t limit) {
  std::vector<Section> sections;
  std::size_t start = 0;
  // After the last line `start` is one past the size, which ends the loop; a `start` equal to the
  // size yields an empty line, which is skipped. An empty dossier thus gives no sections.
  while (start <= dossier.size()) {
    std::size_t end = dossier.find('\n', start);
    if (end == std::string_view::npos) end = dossier.size();
    const std::string_view line = dossier.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (isHeading(line)) {
      sections.push_back({std::string(line), {}});
    } else if (sections.empty()) {
      // Text before the first real heading opens a section of its own, with its first line as the
      // heading; it is sent only if that line holds a keyword.
      sections.push_back({std::string(line), {}});
    } else {
      sections.back().lines.emplace_back(line);
    }
  }

  std::string out;
  std::size_t length = 0;  // characters of `out`
  for (std::string_view keyword : kRelayKeywords) {
    for (const Section& section : sections) {
      if (section.heading.find(keyword) == std::string::npos) continue;
      // The 2 counts the line breaks written before and after the heading.
      const std::size_t block = text::characterCount(section.heading) + 2;
      // Ends the whole selection, not just this section. With a limit of 3000 and a heading of 20
      // characters, the block is 22 and the stop comes once `length` reaches 2898.
      if (length + block + 80 >= limit) return text::trimmed(out);
      out += "\n" + section.heading + "\n";
      length += block;
      for (const std::string& line : section.lines) {
        const std::size_t characters = text::characterCount(line);
        // Lines go in whole or not at all. This leaves only the current section: a later one may
        // still fit.
        if (length + characters + 1 > limit) break;
        out += line + "\n";
        length += characters + 1;
      }
    }
  }
  return text::trimmed(out);
}

std::int64_t relaysToday(Store& store, const Clock& clock) {
  // The window slides with the clock and does not restart at midnight.
  return RelayStore(store.db()).requestsSince(kSentrel, clock.now() - kSecondsPerDay);
}

std::optional<std::string> pendingRelay(Store& store, std::int64_t questionID) {
  return RelayStore(store.db()).newestPendingRequest(kSentrel, questionID);
}

void expireRelays(Store& store, const Clock& clock) {
  const TimePoint now = clock.now();
  ActionStore(store.db()).expireForecastRequests(kSentrel, now - kRelayExpirySeconds, now);
}

bool relayAwaited(Store& store, std::string_view actionID) {
  return SettingsStore(store.db()).relayWaiters(actionID) > 0;
}

void absorbLateRelay(Engine& engine, const ActionRecord& action, const JSONValue& answer) {
  Store& store = engine.store();
  // Recorded before any check below, so even an answer that cannot be used shows that the fleet
  // does reply.
  SettingsStore(store.db()).set("relay.answered", "1");
  if (!action.questionID) return;
  const std::optional<Question> question = QuestionStore(store.db(), engine.clock()).question(*action.questionID);
  if (!question || question->status != QuestionStatus::Open) return;
  const std::optional<double> relay = relayProbability(answer);
  if (!relay) return;
  const double p = *relay;
  // Both rows written below share this run id, which ties them to the request.
  const std::string runID = "relay-" + action.id;

  // The answer's texts as they are kept: without controls, each within its cap.
  const JSONValue kept = cleanedAnswer(answer);
  // An answer that is no object still gets a detail object, holding just the two members set next.
  JSONValue detail = kept.objectValue() ? kept : JSONValue::object({});
  detail.set("seat", std::string(kRelaySeat));
  detail.set("late", true);
  // The numbers are read from the answer as it came, the rationale from the cleaned copy.
  const std::optional<double> baseRate = answer["base_rate"].doubleValue();
  const std::optional<double> quality = answer["quality"].doubleValue();
  const std::string rationale = kept["judgement"].stringValue().value_or("");

  // The member row, the pooled ensemble row and the question's probability: one unit.
  struct Move {
    double before = 0;
    double after = 0;
  };
  // Stays empty when the transaction succeeds without an ensemble row to move; a database failure
  // leaves through the catch instead.
  std::optional<Move> move;
  try {
    ForecastStore forecasts(store.db(), engine.clock());
    QuestionStore questions(store.db(), engine.clock());
    move = store.db().transaction([&]() -> std::optional<Move> {
      // One reading of the clock stamps both rows and the question's new probability.
      const TimePoint now = engine.clock().now();
      forecasts.insertForecastAsGiven({.questionID = question->id,
                                       .runID = runID,
                                       .source = std::string(kSentrel),
                                       .model = relayModel(answer),
                                       .probability = p,
                                       .baseRate = baseRate,
                                       .confidence = quality,
                                       .rationale = rationale,
                                       .detail = detail.text(),
                                       .createdAt = now});
      // The newest ensemble row, read directly: rows of other sources never push it out.
      const std::optional<ForecastStore::RunProbability> ensemble = forecasts.newestEnsemble(question->id);
      // A plain return, not an error, so the member row inserted above is kept.
      if (!ensemble) return std::nullopt;
      const std::int64_t members = forecasts.memberCount(ensemble->runID, question->id);
      Move m;
      // The question's stored probability comes first; the ensemble row's own figure stands in
      // when none is stored.
      m.before = questions.storedProbability(question->id).value_or(ensemble->probability);
      // With four members the standing probability weighs 4 against 1 for the late one, a fifth of
      // the total. The minimum of 1 keeps a run without counted members from losing all its
      // weight. If pooling gives nothing, the probability stays as it was.
      m.after = Prob::pool({{m.before, static_cast<double>(std::max<std::int64_t>(members, 1))}, {p, 1}}, 1)
                    .value_or(m.before);
      // Keeps both inputs of the pooling, so the move can be traced from the stored row.
      const JSONValue note = JSONValue::object({{"late_relay", action.id}, {"before", m.before}, {"relay", p}});
      forecasts.insertForecastAsGiven({.questionID = question->id,
                                       .runID = runID,
                                       .source = "ensemble",
                                       .model = std::to_string(members) + " models + Sentrel (late)",
                                       .probability = m.after,
                                       .rationale = "",
                                       .detail = note.text(),
                                       .createdAt = now});
      // Set inside the transaction so that the question and its newest ensemble row cannot
      // disagree after a failure.
      questions.setQuestionProbabilityAt(question->id, m.after, now);
      return m;
    });
  } catch (const SQLiteError& error) {
    engine.log("Sentrel relay: the late answer " + action.id + " could not be stored: " + error.what());
    return;
  }
  if (!move) return;
  engine.log(fmt::sprintf("Sentrel's late forecast of %.0f%% on \"%s\" moves it from %.0f%% to %.0f%%", p * 100,
                          text::prefixCharacters(question->text, 50), move->before * 100, move->after * 100));
}

}  // namespace drovi
