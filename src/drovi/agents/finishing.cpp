#include "drovi/agents/finishing.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drovi/agents/answer_file.h"
#include "drovi/agents/answer_handoff.h"
#include "drovi/database/action_store.h"
#include "drovi/database/database_errors.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/exchange.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

constexpr std::string_view kFleetTarget = "sentrel";
constexpr std::string_view kFleetSource = "Sentrel";

// The signals of an answer: one per element of "signals" that is an object with a non-empty
// "title"; the index in the address counts every element, skipped ones included.
std::vector<NewSignal> signalsOf(Engine& engine, std::string_view actionID, const JSONValue& answer,
                                 std::string_view source) {
  std::vector<NewSignal> signals;
  const JSONValue::Array& elements = answer["signals"].arrayValue();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const JSONValue& element = elements[i];
    if (!element.objectValue()) continue;
    const std::optional<std::string> title = element["title"].stringValue();
    if (!title || title->empty()) continue;
    NewSignal signal;
    signal.sourceKind = "harvest";
    signal.sourceName = std::string(source) + " research";
    signal.url = "action://" + std::string(actionID) + "/" + std::to_string(i);
    signal.title = *title;
    signal.body = element["summary"].stringValue().value_or("");
    if (const std::optional<std::string> url = element["url"].stringValue(); url && url->starts_with("http")) {
      signal.body += " Source: " + *url;
    }
    std::optional<TimePoint> published;
    if (const std::optional<std::string> text = element["published"].stringValue())
      published = TimeUtil::parseDate(*text);
    signal.publishedAt = published.value_or(engine.clock().now());
    signals.push_back(std::move(signal));
  }
  return signals;
}

// Logs the signals that a write left unstored, with the action id. insertSignals drops its
// errors; whether every address is stored now (new, or known from an earlier answer) tells
// whether the write went through.
void checkSignalsStored(SignalStore& store, std::string_view actionID, const std::vector<NewSignal>& signals,
                        const std::function<void(const std::string&)>& log) {
  if (signals.empty()) return;
  std::vector<std::string> urls;
  urls.reserve(signals.size());
  for (const NewSignal& signal : signals) urls.push_back(signal.url);
  const std::size_t stored = store.storedSignalURLs(urls).size();
  if (stored < urls.size()) {
    log("Could not store " + std::to_string(urls.size() - stored) + " of the " + std::to_string(urls.size()) +
        " finding(s) of action " + std::string(actionID));
  }
}

// Raises the attention of the open question that new research serves, so that it shows among
// the questions flagged for the panel. Throws SQLiteError.
void flagQuestion(Store& store, std::int64_t questionID, std::string_view source) {
  QuestionStore(store.db()).flagForResearch(questionID, "new research from " + std::string(source) + " has arrived");
}

}  // namespace

bool finish(Engine& engine, std::string_view actionID, const JSONValue& result, std::string_view source) {
  Store& store = engine.store();
  if (const std::optional<std::string> error = result["error"].stringValue()) {
    return ActionStore(store.db()).completeAction(actionID, "error", *error, engine.clock().now());
  }
  const std::vector<NewSignal> signals = signalsOf(engine, actionID, result, source);
  // The claim comes first: whoever ends the row applies the answer, anyone later nothing. The
  // claim and what the answer writes commit together, so neither lands without the other.
  std::optional<ActionRecord> action;
  const bool claimed = onDatabaseError(
      [&] {
        return store.db().transaction([&] {
          if (!ActionStore(store.db()).completeAction(actionID, "done", result.text(), engine.clock().now()))
            return false;
          SignalStore(store.db(), engine.clock()).insertSignals(signals);
          action = ActionStore(store.db()).action(actionID);
          if (!action) return true;
          if (action->kind == ActionKind::Forecast) SettingsStore(store.db()).set("relay.answered", "1");
          if ((action->kind == ActionKind::Research || action->kind == ActionKind::DeepDive) && action->questionID) {
            flagQuestion(engine.store(), *action->questionID, source);
          }
          return true;
        });
      },
      [&](const SQLiteError& error) {  // not begun or not committed: the action stays pending
        engine.log("Could not finish action " + std::string(actionID) + ": " + error.what());
        return false;
      });
  if (!claimed) return false;
  SignalStore stored(engine.store().db(), engine.clock());
  checkSignalsStored(stored, actionID, signals, [&engine](const std::string& line) { engine.log(line); });
  // Handed on outside the transaction: what takes the answer may take its time.
  if (action && (action->kind == ActionKind::Forecast || action->kind == ActionKind::CheckSources)) {
    handOnAnswer(engine, *action, result);
  }
  return true;
}

std::int64_t collectResponses(Engine& engine) {
  Store& store = engine.store();
  const std::vector<ActionRecord> pending = ActionStore(store.db()).pendingActions(kFleetTarget);
  if (pending.empty()) return 0;
  std::filesystem::path responses;
  try {
    responses = exchange(engine).responses();
  } catch (const files::HomeFolderError& error) {  // a "~" with no home folder to expand it to
    engine.log(std::string("Cannot look for the fleet's answers: ") + error.what());
    return 0;
  }
  std::int64_t collected = 0;
  for (const ActionRecord& action : pending) {
    const AnswerFile file = readAnswerFile(responses, action.id);
    switch (file.outcome) {
      case AnswerFile::Outcome::Missing:
        break;
      case AnswerFile::Outcome::Refused:
      case AnswerFile::Outcome::TooLarge:
        // Waiting changes neither (the fleet never edits or replaces a file it wrote): the
        // action ends failed with the reason, once, instead of being refused on every run.
        // A write that fails is logged; the collection goes on and the next one tries again.
        try {
          if (ActionStore(store.db()).completeAction(action.id, "error", file.reason, engine.clock().now())) {
            engine.log("Action " + action.id + " failed: " + file.reason);
          }
        } catch (const SQLiteError& error) {
          engine.log("Could not end action " + action.id + " (" + error.what() + ")");
        }
        break;
      case AnswerFile::Outcome::Read: {
        JSONValue answer;
        try {
          answer = JSONValue::parse(file.bytes);
        } catch (const JSONParseError&) {
          break;  // perhaps still being written: the next collection tries again
        }
        if (finish(engine, action.id, answer, kFleetSource)) ++collected;
        break;
      }
    }
  }
  if (collected > 0) engine.log("Collected " + std::to_string(collected) + " answer(s) from Sentrel");
  return collected;
}

}  // namespace drovi
