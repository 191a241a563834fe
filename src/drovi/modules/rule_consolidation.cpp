/*
 * Merges rules of a module that say the same thing in different words. The flow is provider first,
 * then the stored rules, split by topic, with one model call for each topic that is large enough;
 * the ids in the answer are matched back to rules, each group is combined into a survivor, and the
 * store writes it while deleting the others. The model decides just which rules belong together:
 * the survivor's text, votes, grade and strength are worked out here from the stored rules. A
 * failed topic or a refused merge is passed over, and the run fails as a whole when every call
 * did.
 */
#include "drovi/modules/rule_consolidation.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/schema.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/text.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/expert_modules.h"

namespace drovi {
namespace {

// Smaller topics are not sent to the model at all, so two rules alone on a topic stay as they are
// even if they agree.
constexpr std::size_t kTopicMinimum = 3;

// The prompt leans towards keeping rules apart because the two mistakes differ in cost: a wrong
// group deletes a rule, a missed one merely leaves a duplicate.
constexpr const char* kSystem =
    "You are tidying the rule base of an expert system. Several experts were asked the same question, so many rules "
    "below say the same thing in different words. Group the rules that state the same rule: the same condition "
    "leading to the same implication. Rules that merely concern the same subject, or that differ in what they imply, "
    "are different rules and stay apart. When unsure, leave rules apart. Give only groups of two or more.";

std::string joinIDs(const std::vector<ExpertRule>& rules) {
  std::string out;
  for (const ExpertRule& rule : rules) {
    if (!out.empty()) out += ", ";
    out += std::to_string(rule.id);
  }
  return out;
}

// The topics of the rules in order of first appearance, each with its rules in the rule
// base's order.
std::vector<std::pair<std::string, std::vector<ExpertRule>>> byTopic(const std::vector<ExpertRule>& rules) {
  // The map holds indexes, not pointers, as the vector may move its elements while it grows. For
  // topics A, B, A the first two get 0 and 1, and the third rule joins index 0. Topics are
  // compared by their exact text.
  std::vector<std::pair<std::string, std::vector<ExpertRule>>> topics;
  std::map<std::string, std::size_t> position;
  for (const ExpertRule& rule : rules) {
    const auto [it, added] = position.try_emplace(rule.topic, topics.size());
    if (added) topics.emplace_back(rule.topic, std::vector<ExpertRule>{});
    topics[it->second].second.push_back(rule);
  }
  return topics;
}

}  // namespace

namespace RuleConsolidation {

LLMRequest request(const std::string& topic, const std::vector<ExpertRule>& rules) {
  std::string prompt = "RULES ON THE TOPIC \"" + topic + "\"\n";
  for (const ExpertRule& rule : rules) {
    // The bracketed id is what the model has to give back; `groups` looks rules up by it and by
    // nothing else.
    prompt += "[" + std::to_string(rule.id) + "] " + rule.title + ". When " + rule.when + " Then " + rule.then + "\n";
  }
  LLMRequest request;
  request.system = kSystem;
  request.prompt = std::move(prompt);
  request.schemaName = "groups";
  // The names "groups" and "ids" must match those read in `groups`, or the answer would yield no
  // groups.
  request.schema = Schema::object(
      {{"groups", Schema::array(Schema::object({{"ids", Schema::array(Schema::integer(""), "")}}), "")}});
  request.search = SearchMode::None;
  request.searchFrom = std::nullopt;
  request.effort = Effort::Medium;
  request.maxTokens = 8000;
  request.purpose = "consolidate";
  return request;
}

std::vector<std::vector<ExpertRule>> groups(const JSONValue& answer, const std::vector<ExpertRule>& rules) {
  std::map<std::int64_t, const ExpertRule*> byID;
  // The map points into `rules`, which must stay unchanged while the answer is read; the groups
  // returned hold copies.
  for (const ExpertRule& rule : rules) byID.try_emplace(rule.id, &rule);
  // Shared by all groups of the answer. With [1, 2] and [2, 3] the first keeps both rules, and the
  // second is left with 3 alone and is dropped.
  std::unordered_set<std::int64_t> kept;
  std::vector<std::vector<ExpertRule>> result;
  for (const JSONValue& group : answer["groups"].arrayValue()) {
    std::vector<ExpertRule> members;
    for (const JSONValue& entry : group["ids"].arrayValue()) {
      // intValue: a finite number (or a text reading as one) cut toward zero, and nothing
      // outside the 64-bit integers, so such an entry names no rule.
      const std::optional<std::int64_t> id = entry.intValue();
      if (!id) continue;
      const auto rule = byID.find(*id);
      // The lookup comes first, so just ids of known rules are claimed. An id repeated within one
      // group is dropped here too.
      if (rule == byID.end() || !kept.insert(*id).second) continue;
      members.push_back(*rule->second);
    }
    // Rules of a group dropped here remain claimed: [5] followed by [5, 6] gives no group at all.
    if (members.size() >= 2) result.push_back(std::move(members));
  }
  return result;
}

// Folklore ends the search at once, since no grade is weaker; contested has to wait, because
// folklore may still follow. "established" with an unknown grade gives "contested".
std::string weakestEvidence(const std::vector<std::string>& grades) {
  bool contested = false;
  for (const std::string& grade : grades) {
    if (grade == kFolklore) return kFolklore;
    if (grade != kEstablished) contested = true;  // "contested", or a grade nobody knows
  }
  return contested ? kContested : kEstablished;
}

// Starts from a copy of the survivor, so its id, title and texts stay together and come from one
// rule; votes, provenance, evidence and strength are then replaced by the group's. `consolidate`
// relies on the kept id to tell which rules to delete.
ExpertRule merged(const std::vector<ExpertRule>& group) {
  // An empty group would have no rule to copy and would make the mean divide by zero.
  if (group.empty()) return {};
  std::size_t survivor = 0;
  std::size_t longest = 0;
  std::vector<std::string> endorsers;
  std::set<std::string> seen;
  std::vector<std::string> grades;
  double strength = 0;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const ExpertRule& rule = group[i];
    const std::size_t length =
        text::characterCount(rule.when) + text::characterCount(rule.then) + text::characterCount(rule.failsWhen);
    // The strict comparison keeps the earlier rule on a tie: lengths 120, 150 and 150 choose the
    // second rule.
    if (i == 0 || length > longest) {
      survivor = i;
      longest = length;
    }
    std::size_t start = 0;
    // For "a, b" the pieces start at 0 and 3, and the next start, 6, lies past the size and ends
    // the loop. An empty provenance or a trailing separator gives one empty piece, which is
    // dropped.
    while (start <= rule.provenance.size()) {
      std::size_t end = rule.provenance.find(", ", start);
      if (end == std::string::npos) end = rule.provenance.size();
      std::string name = rule.provenance.substr(start, end - start);
      if (!name.empty() && seen.insert(name).second) endorsers.push_back(std::move(name));
      start = end + 2;
    }
    grades.push_back(rule.evidence);
    strength += rule.strength;
  }
  ExpertRule result = group[survivor];
  // Counts distinct names instead of adding up the old votes: "a, b" and "b, c" give "a, b, c" and
  // three votes, so nobody who endorsed both wordings counts twice.
  result.votes = static_cast<std::int64_t>(endorsers.size());
  result.provenance.clear();
  for (const std::string& name : endorsers) {
    if (!result.provenance.empty()) result.provenance += ", ";
    result.provenance += name;
  }
  result.evidence = weakestEvidence(grades);
  // Each rule weighs the same whatever its votes: 0.4 and 0.8 give 0.6.
  result.strength = strength / static_cast<double>(group.size());
  return result;
}

}  // namespace RuleConsolidation

namespace {

// The provider of the reasoning task, which groups the rules.
ProviderConfig consolidator(Engine& engine) {
  std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::reasoning);
  if (!provider) throw LLMError::notConfigured("No model is available to consolidate with.");
  return std::move(*provider);
}

}  // namespace

RuleCounts consolidate(Engine& engine, const std::string& module) {
  const ProviderConfig provider = consolidator(engine);  // refuses before anything is read
  const std::vector<ExpertRule> rules = RuleStore(engine.store().db(), engine.clock()).rules(module, false);
  const auto before = static_cast<std::int64_t>(rules.size());
  std::int64_t attempted = 0;
  std::int64_t failed = 0;
  std::string latestFailure;
  std::int64_t removed = 0;

  for (const auto& [topic, topicRules] : byTopic(rules)) {
    if (topicRules.size() < kTopicMinimum) continue;
    // Counted after the size test, so topics never sent do not hide that every call failed.
    ++attempted;
    LLMResponse answer;
    try {
      answer = engine.call(provider, provider.model, RuleConsolidation::request(topic, topicRules));
    } catch (const ServiceError& error) {
      ++failed;
      latestFailure = error.what();
      continue;
    }
    // An answer without JSON leaves the topic's rules alone but does not count as a failed call.
    if (!answer.json) continue;
    for (const std::vector<ExpertRule>& group : RuleConsolidation::groups(*answer.json, topicRules)) {
      const ExpertRule survivor = RuleConsolidation::merged(group);
      std::vector<std::int64_t> others;
      for (const ExpertRule& rule : group) {
        if (rule.id != survivor.id) others.push_back(rule.id);
      }
      // A refused merge adds 0, so the closing total counts just the rules that were really
      // deleted.
      removed +=
          onDatabaseError([&] { return RuleStore(engine.store().db(), engine.clock()).mergeRules(survivor, others); },
                          [&](const SQLiteError& error) -> std::int64_t {
                            engine.log("Rules " + joinIDs(group) + " could not be merged: " + error.what());
                            return 0;
                          });
    }
  }

  // A module without any topic large enough to ask about is no failure; it ends with its count
  // unchanged.
  if (attempted > 0 && failed == attempted) {
    throw LLMError::failed(provider.name + " could not be reached for any topic: " + latestFailure);
  }
  const ExpertModule* catalogued = Modules::module(module);
  std::string line = "Consolidated " + (catalogued ? catalogued->title : module) + ": " + std::to_string(before) +
                     " rules became " + std::to_string(before - removed);
  if (failed > 0) {
    line += "; " + std::to_string(failed) + " of " + std::to_string(attempted) + " topics could not be done (" +
            latestFailure + ")";
  }
  engine.log(line);
  return {before, before - removed};
}

}  // namespace drovi
