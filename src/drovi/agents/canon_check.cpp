// Canon source checks: which principles are unchecked, and applying the fleet's answer. The
// request is in canon_check_request.cpp.

#include "drovi/agents/canon_check.h"

#include <cstdint>
#include <exception>
#include <string>

#include "drovi/database/rule_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/modules/rule_base.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/records/expert_modules.h"

namespace drovi {

namespace {

// At most this many additions of one answer are looked at.
constexpr std::size_t kAdditionsRead = 10;

// Settings key that marks a rule as checked: rule 42 has "canon.checked.42". Its value is the
// verdict's text, but uncheckedPrinciples looks only at whether the key exists.
std::string checkKey(std::int64_t ruleID) { return "canon.checked." + std::to_string(ruleID); }

// The whole part of a JSON number or numeric text, when it lies within 64 bits.
std::optional<std::int64_t> ruleID(const JSONValue& value) {
  // Both 17 and "17" are accepted as an id, while booleans, null, lists and objects are turned
  // away before any conversion.
  if (value.kind() != JSONValue::Kind::Number && value.kind() != JSONValue::Kind::String) return std::nullopt;
  const std::optional<double> number = value.doubleValue();  // finite only
  // The range is tested before the cast because converting a double that does not fit in 64 bits
  // is undefined behaviour in C++.
  if (!number || !(*number > -9223372036854775809.0 && *number < 9223372036854775808.0)) return std::nullopt;
  // The cast cuts the fraction towards zero, so 17.9 becomes 17.
  return static_cast<std::int64_t>(*number);
}

bool nonEmptyObject(const JSONValue& value) {
  const JSONValue::Object* members = value.objectValue();
  return members != nullptr && !members->empty();
}

const JSONValue::Array& listOf(const JSONValue& answer, std::string_view key) {
  // The function returns a reference, so the empty list must outlive the call; being static, it
  // does. Callers can loop over the result without asking whether the answer had such a list.
  static const JSONValue::Array none;
  if (!nonEmptyObject(answer) || answer[key].kind() != JSONValue::Kind::Array) return none;
  return answer[key].arrayValue();
}

bool isCanon(const std::string& module) {
  // An unknown module name gives null here and counts as not canon, so an answer cannot bring in a
  // module of its own naming.
  const ExpertModule* found = Modules::module(module);
  return found != nullptr && found->canon;
}

}  // namespace

std::vector<ExpertRule> uncheckedPrinciples(Store& store, std::string_view module) {
  std::vector<ExpertRule> out;
  for (ExpertRule& rule : RuleStore(store.db(), systemClock()).rules(std::string(module), true)) {
    // A rule drops out once any verdict is stored for it, "unclear" included. The key is built
    // from the id before the rule is moved into the result.
    if (!SettingsStore(store.db()).get(checkKey(rule.id))) out.push_back(std::move(rule));
  }
  return out;
}

// Works through the verdicts on existing rules first, then the proposed additions, and ends with
// one log line and the embedding task. An answer without usable lists changes no rule, yet is
// still logged with zero counts.
void applySourceCheck(Engine& engine, const JSONValue& answer) {
  Store& store = engine.store();
  RuleStore rules(store.db(), engine.clock());
  int confirmed = 0;
  int corrected = 0;
  int unclear = 0;
  int added = 0;

  for (const JSONValue& verdict : listOf(answer, "verdicts")) {
    if (!nonEmptyObject(verdict)) continue;
    const std::optional<std::int64_t> id = ruleID(verdict["rule_id"]);
    if (!id) continue;
    // A verdict without text is taken as "unclear", and that word is what gets stored.
    const std::string text = verdict["verdict"].stringValue().value_or("unclear");
    const std::string source = verdict["source"].stringValue().value_or("");
    // Stored ahead of the branches, so that each verdict with a usable id marks its rule as
    // checked, whichever branch follows.
    SettingsStore(store.db()).set(checkKey(*id), text);
    if (text == "supported") {
      rules.endorseRule(*id, kSentrel);
      ++confirmed;
    } else if (text == "misattributed" && !source.empty()) {
      // The new source carries the note of who corrected it: "Book A" is stored as "Book A
      // (corrected by Sentrel)".
      rules.setRuleSource(*id, source + " (corrected by Sentrel)");
      ++corrected;
    } else {
      // Also reached by "misattributed" without a source: there is nothing to put in the old one's
      // place, so the rule keeps it.
      ++unclear;
    }
  }

  const JSONValue::Array& additions = listOf(answer, "additions");
  // The limit counts entries looked at, not rules inserted: with 12 additions of which the first 3
  // are malformed, entries 4 to 10 can still be added and the last 2 are not read.
  for (std::size_t i = 0; i < additions.size() && i < kAdditionsRead; ++i) {
    const JSONValue& addition = additions[i];
    if (!nonEmptyObject(addition)) continue;
    const std::optional<std::string> module = addition["module"].stringValue();
    const std::optional<std::string> title = addition["title"].stringValue();
    const std::optional<std::string> when = addition["when"].stringValue();
    const std::optional<std::string> then = addition["then"].stringValue();
    // A rule needs a canon module, a title, a condition and a consequence; an addition that lacks
    // one is skipped without ending the loop. The fields read after this have defaults.
    if (!module || !isCanon(*module) || !title || !when || !then) continue;
    const std::string failsWhen = addition["fails_when"].stringValue().value_or("");
    const std::string evidence = addition["evidence"].stringValue().value_or("contested");
    const std::string source = addition["source"].stringValue().value_or("");
    // Strength and horizon are fixed here, so the answer cannot set the weight of its own
    // additions.
    const std::int64_t id = rules.insertSeedRule({.module = *module,
                                                  .topic = "Added by Sentrel",
                                                  .title = *title,
                                                  .when = *when,
                                                  .then = *then,
                                                  .strength = 0.5,
                                                  .horizon = "any",
                                                  .failsWhen = failsWhen,
                                                  .evidence = evidence,
                                                  .provenance = kSentrel,
                                                  .source = source});
    // Marked at once under the id just given, or uncheckedPrinciples would list the new rule as
    // still to be checked.
    SettingsStore(store.db()).set(checkKey(id), "supported");
    ++added;
  }

  engine.log("Sentrel checked the canon: " + std::to_string(confirmed) + " sources confirmed, " +
             std::to_string(corrected) + " corrected, " + std::to_string(unclear) + " unclear, " +
             std::to_string(added) + " principles added");
  // The new rules get their vectors on an engine task, which the engine finishes before it
  // goes; its failure only leaves them for the next start.
  engine.background().start("embed rules", [&engine](const std::stop_token&) { embedRules(engine); });
}

}  // namespace drovi
