#include "drovi/panel/rule_distilling.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "drovi/database/rule_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/prompts.h"
#include "drovi/platform/task_group.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/expert_modules.h"
#include "drovi/records/vector.h"

namespace drovi {
namespace {

constexpr std::size_t kShortestTitle = 4;
constexpr double kDefaultStrength = 0.5;

struct Answer {
  ProviderConfig provider;
  JSONValue json;
};

// The answer's parsed JSON; none when the call fails or the answer has none.
std::optional<JSONValue> ask(Engine& engine, const ProviderConfig& provider, const LLMRequest& request) {
  try {
    LLMResponse response = engine.call(provider, provider.model, request);
    return std::move(response.json);
  } catch (const ServiceError&) {
    return std::nullopt;
  }
}

// Remote providers at once, in the order they finish; then local ones one at a time.
std::vector<Answer> askAll(Engine& engine, const std::vector<ProviderConfig>& providers, const LLMRequest& request) {
  std::vector<Answer> answers;
  std::size_t remote = 0;
  for (const ProviderConfig& provider : providers) remote += provider.isLocal() ? 0 : 1;
  if (remote > 0) {
    TaskGroup<std::optional<Answer>> group(remote);
    for (const ProviderConfig& provider : providers) {
      if (provider.isLocal()) continue;
      try {
        group.add([&engine, &provider, &request]() -> std::optional<Answer> {
          std::optional<JSONValue> json = ask(engine, provider, request);
          if (!json) return std::nullopt;
          return Answer{provider, std::move(*json)};
        });
      } catch (const std::system_error&) {
        // No thread for this provider: its call could not be made, like a failed one.
      }
    }
    while (auto finished = group.next()) {
      if (finished->value) answers.push_back(std::move(*finished->value));
    }
  }
  for (const ProviderConfig& provider : providers) {
    if (!provider.isLocal()) continue;
    if (std::optional<JSONValue> json = ask(engine, provider, request)) answers.push_back({provider, std::move(*json)});
  }
  return answers;
}

// One element of an answer's "rules" read as a rule of `module`, or none when it does not
// qualify (not an object, a title of 3 characters or fewer, "when" or "then" not text).
std::optional<ExpertRule> proposal(const JSONValue& element, const ExpertModule& module, const std::string& topic,
                                   const std::string& provider) {
  if (element.objectValue() == nullptr) return std::nullopt;
  const std::optional<std::string> title = element["title"].stringValue();
  const std::optional<std::string> when = element["when"].stringValue();
  const std::optional<std::string> then = element["then"].stringValue();
  if (!title || !when || !then || text::characterCount(*title) < kShortestTitle) return std::nullopt;
  ExpertRule rule;
  rule.module = module.id;
  rule.topic = topic;
  rule.title = *title;
  rule.when = *when;
  rule.then = *then;
  rule.strength = element["strength"].doubleValue().value_or(kDefaultStrength);
  rule.horizon = element["horizon"].stringValue().value_or("");
  rule.failsWhen = element["fails_when"].stringValue().value_or("");
  rule.evidence = element["evidence"].stringValue().value_or("contested");
  if (module.canon) rule.source = element["source"].stringValue().value_or("");
  rule.provenance = provider;
  rule.votes = 1;
  return rule;
}

// The id of the closest vector of `comparison` (the earlier one among equals) when its
// similarity reaches the threshold. Vectors of another or no length are 0 apart.
std::optional<std::int64_t> sameRule(const std::vector<std::pair<std::int64_t, std::vector<float>>>& comparison,
                                     const std::vector<float>& vector) {
  std::optional<std::size_t> best;
  float bestSimilarity = 0;
  for (std::size_t i = 0; i < comparison.size(); ++i) {
    const std::vector<float>& other = comparison[i].second;
    const float similarity = (other.size() == vector.size() && !vector.empty()) ? Vector::dot(vector, other) : 0.0F;
    if (!best || similarity > bestSimilarity) {
      best = i;
      bestSimilarity = similarity;
    }
  }
  if (!best || static_cast<double>(bestSimilarity) < kSameRuleSimilarity) return std::nullopt;
  return comparison[*best].first;
}

}  // namespace

DistilCounts distil(Engine& engine, const std::string& module, const std::string& topic,
                    const std::vector<std::string>& targets, std::int64_t count) {
  const ExpertModule* found = Modules::module(module);
  if (!found) throw LLMError::failed("no such module: " + module);

  std::vector<ProviderConfig> providers;
  if (targets.empty()) {
    providers = engine.registry().distillers();
  } else {
    for (ProviderConfig& provider : engine.registry().readyProviders()) {
      for (const std::string& target : targets) {
        if (provider.id == target) {
          providers.push_back(std::move(provider));
          break;
        }
      }
    }
  }
  if (providers.empty()) throw LLMError::notConfigured("No model is ready to distil from.");

  Store& store = engine.store();
  std::vector<std::string> existing;
  for (const ExpertRule& rule : RuleStore(store.db(), engine.clock()).rules(found->id, false))
    existing.push_back(rule.title);
  const LLMRequest request = Prompts::distil(*found, topic, existing, count);

  const std::vector<Answer> answers = askAll(engine, providers, request);
  if (answers.empty()) throw LLMError::failed("No model returned rules for " + found->title + ": " + topic + ".");

  // The module's rule vectors, of the backend stored when they were read: a proposal is compared
  // only with vectors of its own backend (read again when another process switched meanwhile).
  std::optional<std::string> comparedBackend = engine.storedBackend();
  std::vector<std::pair<std::int64_t, std::vector<float>>> comparison =
      RuleStore(store.db(), engine.clock()).ruleEmbeddings(found->id);
  DistilCounts counts;
  for (const Answer& answer : answers) {
    for (const JSONValue& element : answer.json["rules"].arrayValue()) {
      const std::optional<ExpertRule> rule = proposal(element, *found, topic, answer.provider.id);
      if (!rule) continue;
      std::optional<std::vector<float>> vector;
      std::string backend;
      try {
        Embedder::Embedded embedded = engine.embedQuery(rule->title + ". " + rule->when + " " + rule->then);
        vector = embedded.vectors.empty() ? std::vector<float>() : std::move(embedded.vectors.front());
        backend = std::move(embedded.backend);
        if (comparedBackend != backend) {
          comparison = RuleStore(store.db(), engine.clock()).ruleEmbeddings(found->id);
          comparedBackend = backend;
        }
      } catch (const ServiceError&) {
        // Filed as a new rule without a vector (also when the embedding server did not
        // answer), compared with nothing.
      }
      if (vector) {
        if (const std::optional<std::int64_t> same = sameRule(comparison, *vector)) {
          // A write that fails is logged and not counted; the other rules go on.
          try {
            RuleStore(store.db(), engine.clock()).endorseRule(*same, answer.provider.id);
            ++counts.endorsed;
          } catch (const SQLiteError& error) {
            engine.log("Could not record " + answer.provider.id + "'s endorsement of rule " + std::to_string(*same) +
                       " (" + error.what() + ")");
            ++counts.unstored;
          }
          continue;
        }
      }
      std::int64_t id = 0;
      try {
        // The vector is stored only under the backend that made it (else the rule waits for one).
        id = vector ? RuleStore(store.db(), engine.clock()).insertRule(*rule, *vector, backend)
                    : RuleStore(store.db(), engine.clock()).insertRule(*rule, std::nullopt);
      } catch (const SQLiteError& error) {
        engine.log("Could not store the rule \"" + rule->title + "\" from " + answer.provider.id + " (" + error.what() +
                   ")");
        ++counts.unstored;
        continue;
      }
      ++counts.added;
      if (vector) comparison.emplace_back(id, std::move(*vector));
    }
  }
  engine.log("Distilled " + found->title + " / " + topic + ": " + std::to_string(counts.added) + " new rules, " +
             std::to_string(counts.endorsed) + " endorsements, from " + std::to_string(answers.size()) + " model(s)");
  return counts;
}

}  // namespace drovi
