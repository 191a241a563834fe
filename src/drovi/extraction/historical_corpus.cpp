// The historical corpus: cases on a theme, and cases from specialists' notes.

#include "drovi/extraction/historical_corpus.h"

#include <algorithm>
#include <optional>
#include <set>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/prompts.h"
#include "drovi/platform/outside_text.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {
namespace {

// Turns a model's JSON answer into historical event nodes. Two paths share the same steps: the
// prompt carries the known factors and patterns, each element of "cases" is stored and linked, and
// the new nodes are embedded together at the end. The theme path goes on only with cases that did
// not exist before; the path from notes also links known ones and marks the signals of its batch
// as read or set aside. Storing comes before embedding, so a failed embedding call loses no case.
constexpr std::int64_t kCorpusVocabulary = 500;
constexpr std::int64_t kCorpusTitles = 5000;
constexpr double kCaseSalience = 0.5;
constexpr std::size_t kAnalogues = 5;
constexpr double kAnalogueConfidence = 0.35;

// A case as stored: its node and whether this call made it.
struct StoredCase {
  std::int64_t id = 0;
  bool created = false;
};

// Stores one element of the answer's "cases" (see the header); nothing when it lacks a
// required field. `notes` is the batch size for a case from notes, none for a case on a
// theme; `item` receives the note's 1-based number. Throws SQLiteError.
std::optional<StoredCase> storeCase(Engine& engine, const JSONValue& element, std::optional<std::size_t> notes,
                                    std::int64_t& item) {
  if (!element.objectValue()) return std::nullopt;
  const std::optional<std::string> given = element["title"].stringValue();
  if (!given) return std::nullopt;
  // The model's texts as they are stored: without controls, each within its cap.
  const std::optional<std::string> title = outside_text::cleanOutsideText(*given, outside_text::kTitleBytes);
  // A title made only of control characters is empty after cleaning. Without this check all such
  // cases would get the same key and merge into one node.
  if (title->empty()) return std::nullopt;
  const std::optional<double> start = element["start_year"].doubleValue();
  if (!start) return std::nullopt;
  if (notes) {
    const std::optional<std::int64_t> number = element["item"].intValue();
    // The caller uses the number minus one as an index into its batch, so this check keeps that
    // index in range: with 8 notes, 0 and 9 are refused. `item` stays untouched on a refusal.
    if (!number || *number < 1 || *number > static_cast<std::int64_t>(*notes)) return std::nullopt;
    item = *number;
  }

  std::string summary = element["summary"].stringValue().value_or("");
  if (notes) {
    const std::string lesson = element["lesson"].stringValue().value_or("");
    // Appended before the cleaning below, so that one cap covers the summary and the lesson
    // together.
    if (!lesson.empty()) summary += " Lesson: " + lesson;
  }
  summary = outside_text::cleanOutsideText(summary, outside_text::kSummaryBytes);
  const std::string domain = element["domain"].stringValue().value_or(notes ? "power" : "");
  // Without an end year the episode starts and ends in the same year.
  const double end = element["end_year"].doubleValue().value_or(*start);
  // The key comes from the cleaned title, so two titles with the same slug are one case even when
  // their years or summaries differ.
  const std::string key = "event:" + Store::slug(*title);
  // The case with that key, which gains a longer summary, else a new one.
  const NodeStore::Upserted stored =
      NodeStore(engine.store().db(), engine.clock())
          .upsert({NodeKind::Event, "historical", *title, summary, domain, key, *start, end, kCaseSalience});
  return StoredCase{stored.id, stored.created};
}

// The case must be stored first, because its id is one end of every edge made here. Patterns
// become "instance_of" edges and factors "expresses" edges, both carrying the same provenance.
void linkCase(Engine& engine, const JSONValue& element, std::int64_t id, const std::string& provenance) {
  GraphStore graph(engine.store().db());
  NodeStore nodes(engine.store().db(), engine.clock());
  linkKeys(graph, nodes, element["patterns"], "pattern:", id, "instance_of", provenance);
  linkKeys(graph, nodes, element["factors"], "factor:", id, "expresses", provenance);
}

// Embeds the new cases in one call and indexes them; for cases from notes, also links the
// most similar current events to each. A failed embedding leaves them for the next start.
void embedCases(Engine& engine, const std::vector<Node>& cases, bool analogues) {
  if (cases.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(cases.size());
  // The texts keep the order of `cases`, which is how vectors[i] is matched to cases[i] below. A
  // case without a summary is embedded by its title alone.
  for (const Node& node : cases) texts.push_back(node.summary.empty() ? node.title : node.title + ". " + node.summary);
  Embedder::Embedded embedded;
  try {
    embedded = engine.embed(texts);
  } catch (const ServiceError&) {
    return;
  }
  const std::vector<std::vector<float>>& vectors = embedded.vectors;
  NodeStore nodes(engine.store().db(), engine.clock());
  // The second bound covers an answer with fewer vectors than texts; the cases beyond it get no
  // vector here.
  for (std::size_t i = 0; i < cases.size() && i < vectors.size(); ++i) {
    const std::int64_t id = cases[i].id;
    // Another process switched the backend meanwhile: the cases wait for the next start.
    if (!nodes.setEmbedding(id, vectors[i], embedded.backend)) return;
    // Indexed only after the database took the vector, so the index gains no entry that the store
    // refused.
    engine.index().add(id, NodeKind::Event, "historical", vectors[i]);
    if (!analogues) continue;
    VectorIndex::SearchOptions near;
    near.kind = NodeKind::Event;
    near.subkind = "current";
    near.limit = kAnalogues;
    // With a floor below zero a hit may carry a negative score. The clamp below makes it a valid
    // edge weight: -0.2 is written as 0, while 0.7 stays 0.7.
    near.minScore = -1;
    near.minZ = 2.0;
    for (const VectorIndex::Hit& hit : engine.index().search(vectors[i], near)) {
      if (hit.id == id) continue;
      nodes.upsertEdge(hit.id, id, "analogue_of", std::clamp(hit.score, 0.0, 1.0), kAnalogueConfidence, "embedding", "",
                       EdgeMerge::Strongest);
    }
  }
}

const JSONValue& casesOf(const LLMResponse& response) {
  // Static, so the reference returned for a response without JSON stays valid. Otherwise the
  // reference points into `response`, which the caller must keep alive while it loops.
  static const JSONValue kNone;
  return response.json ? (*response.json)["cases"] : kNone;
}

}  // namespace

std::int64_t growHistory(Engine& engine, const std::string& theme, std::int64_t count) {
  std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::reading);
  if (!provider) provider = engine.registry().providerFor(ModelTask::reasoning);
  if (!provider) throw LLMError::notConfigured("No model is available. Start Ollama or add an API key in Settings.");
  const std::string model = provider->bulkModel();

  GraphStore graph(engine.store().db());
  const std::vector<Node> factors =
      graph.nodes(NodeKind::Factor, std::nullopt, "", kCorpusVocabulary, GraphStore::Order::SubkindThenID);
  const std::vector<Node> patterns =
      graph.nodes(NodeKind::Pattern, std::nullopt, "", kCorpusVocabulary, GraphStore::Order::ID);
  std::vector<std::string> titles;
  // The known titles go into the prompt to steer the model away from them. A repeat that still
  // comes back is caught by its key in storeCase.
  for (const Node& node : graph.nodes(NodeKind::Event, "historical", "", kCorpusTitles, GraphStore::Order::TimeStart)) {
    titles.push_back(node.title);
  }

  engine.log("Asking " + provider->name + " (" + model + ") for " + std::to_string(count) +
             " historical cases on: " + theme);
  const LLMResponse response = engine.call(*provider, model, Prompts::history(theme, count, titles, factors, patterns));
  // Uses the model named in the response, not the one asked for.
  const std::string provenance = provider->id + "/" + response.model;

  std::vector<Node> added;
  for (const JSONValue& element : casesOf(response).arrayValue()) {
    std::int64_t item = 0;
    const std::optional<StoredCase> stored = storeCase(engine, element, std::nullopt, item);
    // A known case may have gained a longer summary in storeCase, but it is neither linked nor
    // embedded here.
    if (!stored || !stored->created) continue;
    // Read back, so that the embedding uses the title and summary as the store holds them.
    const std::optional<Node> node = graph.node(stored->id);
    if (!node) continue;
    linkCase(engine, element, stored->id, provenance);
    added.push_back(*node);
  }
  embedCases(engine, added, false);
  engine.log("Added " + std::to_string(added.size()) + " historical cases");
  return static_cast<std::int64_t>(added.size());
}

void readHistorical(Engine& engine, const std::vector<Signal>& batch, const ProviderConfig& provider,
                    const std::string& model, ExtractReport& report) {
  GraphStore graph(engine.store().db());
  SignalStore signals(engine.store().db(), engine.clock());
  const std::vector<Node> factors =
      graph.nodes(NodeKind::Factor, std::nullopt, "", kCorpusVocabulary, GraphStore::Order::SubkindThenID);
  const std::vector<Node> patterns =
      graph.nodes(NodeKind::Pattern, std::nullopt, "", kCorpusVocabulary, GraphStore::Order::ID);
  // The call comes before any write, so an error from it leaves the whole batch unmarked.
  const LLMResponse response = engine.call(provider, model, Prompts::historicalFindings(batch, factors, patterns));
  const std::string provenance = provider.id + "/" + response.model;

  // Positions in the batch, not signal ids. If 5 notes are answered with items 2, 2 and 5, this
  // holds 1 and 4; positions 0, 2 and 3 are set aside and `skipped` grows by 3.
  std::set<std::size_t> handled;
  std::vector<Node> added;
  for (const JSONValue& element : casesOf(response).arrayValue()) {
    std::int64_t item = 0;
    const std::optional<StoredCase> stored = storeCase(engine, element, batch.size(), item);
    if (!stored) continue;
    // Known cases are linked too, unlike in growHistory: a further note may name patterns or
    // factors the case lacks.
    linkCase(engine, element, stored->id, provenance);
    const std::size_t position = static_cast<std::size_t>(item - 1);
    signals.markSignals({batch[position].id}, 1, stored->id);
    handled.insert(position);
    if (!stored->created) {
      ++report.merged;
      continue;
    }
    ++report.stories;
    // A title that comes twice in one answer is new only the first time, so a case enters `added`
    // once.
    if (const std::optional<Node> node = graph.node(stored->id)) added.push_back(*node);
  }
  // A ServiceError is swallowed in there, so the remaining notes are still set aside and counted
  // when the embedding service is down.
  embedCases(engine, added, true);

  std::vector<std::int64_t> setAside;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!handled.count(i)) setAside.push_back(batch[i].id);
  }
  signals.markSignals(setAside, 2, std::nullopt);
  report.skipped += static_cast<std::int64_t>(setAside.size());
  report.signals += static_cast<std::int64_t>(batch.size());
  if (!added.empty()) {
    engine.log("Historical corpus: " + std::to_string(added.size()) + " cases from the specialists");
  }
}

}  // namespace drovi
