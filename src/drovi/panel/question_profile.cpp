// The question profile: stored answer first, else one request to the reading task's model.
#include "drovi/panel/question_profile.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include "drovi/database/graph_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/prompts.h"
#include "drovi/platform/text.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

// The vocabulary of the graph that the request offers.
constexpr std::int64_t kBodiesOffered = 80;
constexpr std::int64_t kFactorsOffered = 500;
constexpr std::int64_t kPatternsOffered = 500;

// A weight of an answer: its number (a "70%" text reads 0.7) within [0, 1]; 0.5 when there
// is no number, or one that is not a number at all.
double answerWeight(const JSONValue& value) {
  const std::optional<double> number = value.doubleValue();
  if (!number || std::isnan(*number)) return 0.5;
  return std::clamp(*number, 0.0, 1.0);
}

// Node id -> weight for the weighted keys of `list` whose node "<prefix><key>" exists.
std::unordered_map<std::int64_t, double> weightedNodes(GraphStore& graph, const JSONValue& list,
                                                       std::string_view prefix) {
  std::unordered_map<std::int64_t, double> result;
  for (const JSONValue& element : list.arrayValue()) {
    if (!element.objectValue()) continue;
    const std::optional<std::string> key = element["key"].stringValue();
    if (!key) continue;
    const std::optional<Node> node = graph.node(std::string(prefix) + *key);
    if (!node) continue;
    result.insert_or_assign(node->id, answerWeight(element["weight"]));
  }
  return result;
}

// The entity node an answer's name stands for: by key, else by the words of its title or
// summary. A blank name stands for none (an empty search would match every entity).
std::optional<std::int64_t> entityFor(GraphStore& graph, const std::string& name) {
  if (const std::optional<Node> node = graph.node("entity:" + Store::slug(name))) return node->id;
  if (text::trimmed(name).empty()) return std::nullopt;
  const std::vector<Node> found =
      graph.nodes(NodeKind::Entity, std::nullopt, name, 1, GraphStore::Order::SalienceThenRecent);
  if (found.empty()) return std::nullopt;
  return found.front().id;
}

std::vector<std::string> titles(const std::vector<Node>& nodes) {
  std::vector<std::string> result;
  result.reserve(nodes.size());
  for (const Node& node : nodes) result.push_back(node.title);
  return result;
}

}  // namespace

QuestionProfile profileFromDocument(Store& store, const JSONValue& document) {
  QuestionProfile profile;
  if (!document.objectValue()) return profile;
  GraphStore graph(store.db());
  profile.patterns = weightedNodes(graph, document["patterns"], "pattern:");
  profile.factors = weightedNodes(graph, document["factors"], "factor:");
  std::vector<std::string> names;
  for (const JSONValue& element : document["entities"].arrayValue()) {
    std::optional<std::string> name = element.stringValue();
    if (!name) continue;
    if (const std::optional<std::int64_t> id = entityFor(graph, *name)) profile.entities.push_back(*id);
    names.push_back(std::move(*name));
  }
  for (const JSONValue& element : document["keywords"].arrayValue()) {
    if (std::optional<std::string> word = element.stringValue()) profile.keywords.push_back(std::move(*word));
  }
  profile.keywords.insert(profile.keywords.end(), names.begin(), names.end());
  return profile;
}

std::optional<QuestionProfile> profile(Engine& engine, const Question& question) {
  Store& store = engine.store();
  if (const std::optional<std::string> stored =
          QuestionStore(store.db(), engine.clock()).questionProfile(question.id)) {
    // A stored text that does not read is kept as it is, and the question goes without.
    try {
      return profileFromDocument(store, JSONValue::parse(*stored));
    } catch (const JSONParseError&) {
      return std::nullopt;
    }
  }
  const std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::reading);
  if (!provider) return std::nullopt;

  GraphStore graph(store.db());
  const std::vector<Node> bodies =
      graph.nodes(NodeKind::Entity, std::nullopt, "", kBodiesOffered, GraphStore::Order::SalienceThenID);
  const std::vector<Node> factors =
      graph.nodes(NodeKind::Factor, std::nullopt, "", kFactorsOffered, GraphStore::Order::SubkindThenID);
  const std::vector<Node> patterns =
      graph.nodes(NodeKind::Pattern, std::nullopt, "", kPatternsOffered, GraphStore::Order::ID);
  const LLMRequest request = Prompts::profile(question, titles(bodies), factors, patterns);

  // The call can take a while; the wait is told before it, not after.
  engine.log("Reading the question with " + provider->name + " to place it in the graph \u2026");
  LLMResponse response;
  std::optional<std::string> failure;
  try {
    response = engine.call(*provider, provider->bulkModel(), request);
  } catch (const ServiceError& error) {
    failure = error.what();
  }
  if (failure) {
    engine.log("Could not place the question in the graph (" + *failure + "); the dossier will use wording alone");
    return std::nullopt;
  }
  if (!response.json) return std::nullopt;
  QuestionStore(store.db(), engine.clock()).setQuestionProfile(question.id, response.json->text(false));
  return profileFromDocument(store, *response.json);
}

}  // namespace drovi
