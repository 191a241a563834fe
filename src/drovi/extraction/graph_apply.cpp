// Applying an extraction answer to the graph; linking named keys; cross-references.

#include "drovi/extraction/graph_apply.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/significance.h"
#include "drovi/records/time_util.h"

namespace drovi {
namespace {

constexpr double kMergeBump = 0.1;
constexpr double kExtraSignalBump = 0.06;
constexpr double kEntitySalience = 0.4;
constexpr double kEntityBump = 0.05;
constexpr std::size_t kEntitiesPerStory = 8;
constexpr std::size_t kReportCharacters = 1500;
constexpr double kEntityConfidence = 0.7;
constexpr double kCoOccurrence = 0.2;
constexpr double kCoOccurrenceConfidence = 0.5;
constexpr double kKeyConfidence = 0.6;
constexpr double kCrossConfidence = 0.35;

// The salience of a new event from the answer's "salience".
double newEventSalience(const JSONValue& value) {
  const std::optional<double> s = value.doubleValue();
  if (!s) return 0.55;
  if (*s >= 1) return 0.8;
  return 0.3 + 0.5 * std::max(*s, 0.0);
}

bool isNature(const std::string& raw) {
  return std::any_of(kAllNatures.begin(), kAllNatures.end(), [&](Nature n) { return toText(n) == raw; });
}

double unitWeight(double score) { return std::clamp(score, 0.0, 1.0); }

// A node that still needs a vector: its id, the text to embed and its subkind.
struct WaitingNode {
  std::int64_t id = 0;
  std::string text;
  std::string subkind;
};

// What one story's transaction did: the event it wrote to, whether it made that event, and
// the nodes it made that still need a vector.
struct AppliedStory {
  std::int64_t eventID = 0;
  bool created = false;
  bool embedded = false;  // the new event's vector was stored
  std::vector<WaitingNode> waiting;
};

// A story as it is applied: its title and summary as stored (without controls, each within its
// cap) and its items, as signal ids and as positions in the batch.
struct StoryItems {
  std::string title;
  std::string summary;
  std::vector<std::int64_t> signalIDs;
  std::set<std::size_t> positions;
};

// The story's texts and items; nothing for a story without a title or without a valid item.
std::optional<StoryItems> readStory(const JSONValue& story, const std::vector<Signal>& batch) {
  if (!story.objectValue()) return std::nullopt;
  const std::optional<std::string> given = story["title"].stringValue();
  if (!given) return std::nullopt;
  StoryItems read;
  read.title = outside_text::cleanOutsideText(*given, outside_text::kTitleBytes);
  if (read.title.empty()) return std::nullopt;
  read.summary =
      outside_text::cleanOutsideText(story["summary"].stringValue().value_or(""), outside_text::kSummaryBytes);

  // Item numbers count from 1; intValue() cuts toward zero and gives nothing for a value
  // outside the 64-bit range, such as 1e30.
  for (const JSONValue& item : story["items"].arrayValue()) {
    const std::optional<std::int64_t> number = item.intValue();
    if (!number || *number < 1 || *number > static_cast<std::int64_t>(batch.size())) continue;
    const std::size_t position = static_cast<std::size_t>(*number - 1);
    read.signalIDs.push_back(batch[position].id);
    read.positions.insert(position);
  }
  if (read.signalIDs.empty()) return std::nullopt;
  return read;
}

// The story's event, inside its transaction: the duplicate found by vector (`hits`), else the
// event with the story's key, which gains a longer summary, else a new one; then its bumps for
// extra signals and its nature when unset.
// The new event's vector is stored only under `backend`, the backend that made it; without it
// the event waits for the next start's embedding.
void writeStoryEvent(NodeStore& nodes, const JSONValue& story, const StoryItems& read, const std::vector<float>& vector,
                     const std::string& backend, const std::vector<VectorIndex::Hit>& hits, TimePoint now,
                     AppliedStory& result) {
  std::int64_t& eventID = result.eventID;
  if (!hits.empty()) {
    eventID = hits[0].id;
    nodes.bumpSalience(eventID, kMergeBump);
  } else {
    const std::string key = "event:" + Store::slug(read.title);
    const std::string domain = story["domain"].stringValue().value_or("");
    const NodeStore::Upserted event =
        nodes.upsert({NodeKind::Event, "current", read.title, read.summary, domain, key, TimeUtil::decimalYear(now),
                      std::nullopt, newEventSalience(story["salience"])});
    eventID = event.id;
    if (event.created) {
      result.embedded = nodes.setEmbedding(eventID, vector, backend);
      result.created = true;
    } else {
      nodes.bumpSalience(eventID, kMergeBump);
    }
  }

  if (read.signalIDs.size() >= 2) {
    nodes.bumpSalience(eventID, kExtraSignalBump * static_cast<double>(read.signalIDs.size() - 1));
  }
  if (const std::optional<std::string> nature = story["nature"].stringValue(); nature && isNature(*nature)) {
    // A failed write leaves the kind unset; classification or the weights' inference covers it.
    nodes.setNatureIfUnset(eventID, *nature);
  }
}

// Entities: the first eight elements of the story's list, each found by key or made, joined to
// the event by role and to each other by co-occurrence; new ones join `waiting`.
void linkStoryEntities(Engine& engine, NodeStore& nodes, const JSONValue& story, std::int64_t eventID,
                       const std::string& provenance, const PlacingSteps& placing, std::vector<WaitingNode>& waiting) {
  std::vector<std::int64_t> entityIDs;
  const JSONValue::Array& entities = story["entities"].arrayValue();
  for (std::size_t i = 0; i < std::min(entities.size(), kEntitiesPerStory); ++i) {
    const JSONValue& entity = entities[i];
    if (!entity.objectValue()) continue;
    const std::optional<std::string> name = entity["name"].stringValue();
    if (!name || text::characterCount(*name) < 2) continue;
    const std::string type = entity["type"].stringValue().value_or("other");
    const std::string role = entity["role"].stringValue().value_or("party");

    const CanonicalPlace canonical = placing.canonicalPlace(*name, type);
    const std::string key = "entity:" + Store::slug(canonical.name);
    // The entity with that key (given no summary, a known one keeps its own), else a new one.
    const NodeStore::Upserted stored = nodes.upsert({NodeKind::Entity, canonical.subkind, canonical.name, "", "", key,
                                                     std::nullopt, std::nullopt, kEntitySalience});
    const std::int64_t entityID = stored.id;
    if (stored.created) {
      waiting.push_back({entityID, canonical.name, canonical.subkind});
    } else {
      nodes.bumpSalience(entityID, kEntityBump);
    }

    nodes.upsertEdge(eventID, entityID, "involves", role == "origin" ? 0.6 : 1.0, kEntityConfidence, provenance, "",
                     EdgeMerge::Strongest);
    if (role == "origin") {
      nodes.upsertEdge(eventID, entityID, "from", 1.0, kEntityConfidence, provenance, "", EdgeMerge::Strongest);
    } else if (role == "affected") {
      nodes.upsertEdge(eventID, entityID, "affects", 1.0, kEntityConfidence, provenance, "", EdgeMerge::Strongest);
    }
    if (const StrategicPlace* place = placing.lookup(canonical.name);
        place && place->kind != "capital" && place->kind != "seat") {
      placing.ensureInterestedParties(engine, *place, entityID);
    }
    entityIDs.push_back(entityID);
  }
  for (std::size_t i = 0; i < entityIDs.size(); ++i) {
    for (std::size_t j = i + 1; j < entityIDs.size(); ++j) {
      if (entityIDs[i] == entityIDs[j]) continue;
      nodes.upsertEdge(std::min(entityIDs[i], entityIDs[j]), std::max(entityIDs[i], entityIDs[j]), "co_occurs",
                       kCoOccurrence, kCoOccurrenceConfidence, provenance, "", EdgeMerge::Accumulate);
    }
  }
}

// The map from the story's own reports, then the factors and patterns the model named; places
// made on the map join `waiting`.
void placeAndLinkStory(Engine& engine, const JSONValue& story, const StoryItems& read, const std::vector<Signal>& batch,
                       std::int64_t eventID, const std::string& provenance, const PlacingSteps& placing,
                       std::vector<WaitingNode>& waiting) {
  std::vector<std::string> reports;
  for (std::size_t position : read.positions) {
    const Signal& signal = batch[position];
    reports.push_back(signal.title + ". " + text::prefixCharacters(signal.body, kReportCharacters));
  }
  for (PlacedEntity& placed :
       placing.placeEvent(engine, eventID, read.title + ". " + read.summary, reports, "map search")) {
    waiting.push_back({placed.id, std::move(placed.name), std::move(placed.subkind)});
  }
  GraphStore graph(engine.store().db());
  NodeStore nodes(engine.store().db(), engine.clock());
  linkKeys(graph, nodes, story["factors"], "factor:", eventID, "expresses", provenance);
  linkKeys(graph, nodes, story["patterns"], "pattern:", eventID, "instance_of", provenance);
}

// The new entities' vectors, in one call; without them they wait for the next start-up.
void embedWaitingNodes(Engine& engine, const std::vector<WaitingNode>& waiting) {
  if (waiting.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(waiting.size());
  for (const WaitingNode& node : waiting) texts.push_back(node.text);
  Embedder::Embedded embedded;
  try {
    embedded = engine.embed(texts);
  } catch (const ServiceError&) {
    embedded.vectors.clear();
  }
  const std::vector<std::vector<float>>& vectors = embedded.vectors;
  NodeStore nodes(engine.store().db(), engine.clock());
  std::size_t n = std::min(vectors.size(), waiting.size());
  // All of them or none; vectors that cannot be stored are logged and made at the next start,
  // as are those of a backend another process switched away from meanwhile.
  try {
    engine.store().db().transaction([&] {
      for (std::size_t i = 0; i < n; ++i) {
        if (!nodes.setEmbedding(waiting[i].id, vectors[i], embedded.backend)) n = 0;
      }
    });
  } catch (const SQLiteError& error) {
    engine.log("The vectors of " + std::to_string(n) + " new entities could not be stored (" + error.what() +
               "); the next start makes them");
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    engine.index().add(waiting[i].id, NodeKind::Entity, waiting[i].subkind, vectors[i]);
  }
}

}  // namespace

double duplicateThreshold(const Engine& engine) { return engine.embedder().server() ? 0.93 : 0.90; }

void apply(Engine& engine, const JSONValue& extraction, const std::vector<Signal>& batch, const std::string& provenance,
           ExtractReport& report, const PlacingSteps& placing) {
  Store& store = engine.store();
  SQLiteDB& db = store.db();
  NodeStore nodes(db, engine.clock());
  SignalStore signals(db, engine.clock());
  SettingsStore links(db);
  const double threshold = duplicateThreshold(engine);
  const JSONValue& stories = extraction["stories"];

  std::unordered_set<std::int64_t> used;
  std::vector<std::int64_t> touched;
  std::vector<WaitingNode> waiting;

  for (const JSONValue& story : stories.arrayValue()) {
    const std::optional<StoryItems> read = readStory(story, batch);
    if (!read) continue;

    // Outside the transaction: the embedder may ask a local server.
    // Made by the stored backend, so that its duplicates are searched in that backend's space.
    Embedder::Embedded embedded;
    try {
      embedded = engine.embedQuery(read->title + ". " + read->summary);
    } catch (const EmbeddingSpaceError&) {
      // This process cannot serve the stored embedding (told once by the engine): the event is
      // matched by its key alone and stored without a vector, made by whoever can serve it.
    }
    const std::vector<float> vector =
        embedded.vectors.empty() ? std::vector<float>() : std::move(embedded.vectors.front());

    // The event: a current event close enough by vector, else the node with the story's key,
    // else a new current event.
    VectorIndex::SearchOptions duplicate;
    duplicate.kind = NodeKind::Event;
    duplicate.subkind = "current";
    duplicate.limit = 1;
    duplicate.minScore = threshold;
    const std::vector<VectorIndex::Hit> hits = engine.index().search(vector, duplicate);

    // Everything the story writes and the marks of its signals commit together: a run that
    // stops part-way leaves each story wholly applied with its signals marked, or not at all
    // with its signals pending, so the next run never applies a story twice. The vector
    // index in memory learns of a new node only after the commit (the keyword index is in
    // the database, written with the node).
    // The event is marked, with the story, as waiting for the cross-references that follow
    // the batch, so that a run stopped before them leaves it to the next run.
    const AppliedStory applied = db.transaction([&] {
      AppliedStory result;
      writeStoryEvent(nodes, story, *read, vector, embedded.backend, hits, engine.clock().now(), result);
      linkStoryEntities(engine, nodes, story, result.eventID, provenance, placing, result.waiting);
      placeAndLinkStory(engine, story, *read, batch, result.eventID, provenance, placing, result.waiting);
      signals.markSignals(read->signalIDs, 1, result.eventID);
      links.awaitCrossReferences(result.eventID);
      return result;
    });

    if (applied.created) {
      if (applied.embedded) engine.index().add(applied.eventID, NodeKind::Event, "current", vector);
      ++report.stories;
    } else {
      ++report.merged;
    }
    waiting.insert(waiting.end(), applied.waiting.begin(), applied.waiting.end());
    used.insert(read->signalIDs.begin(), read->signalIDs.end());
    touched.push_back(applied.eventID);
  }

  embedWaitingNodes(engine, waiting);

  std::vector<std::int64_t> setAside;
  for (const Signal& signal : batch) {
    if (!used.count(signal.id)) setAside.push_back(signal.id);
  }
  signals.markSignals(setAside, 2, std::nullopt);
  report.skipped += static_cast<std::int64_t>(setAside.size());
  report.signals += static_cast<std::int64_t>(batch.size());

  crossReference(engine, touched);
  links.crossReferenced(touched);
}

void linkKeys(GraphStore& graph, NodeStore& nodes, const JSONValue& keys, const std::string& prefix, std::int64_t from,
              const std::string& relation, const std::string& provenance) {
  for (const JSONValue& element : keys.arrayValue()) {
    if (!element.objectValue()) continue;
    const std::optional<std::string> key = element["key"].stringValue();
    if (!key) continue;
    const std::optional<Node> node = graph.node(prefix + *key);
    if (!node) continue;
    double weight = element["weight"].doubleValue().value_or(0.5);
    weight = std::min(weight, 1.0);
    if (weight < 0) weight = 0;
    if (weight <= 0.05 || node->id == from) continue;
    nodes.upsertEdge(from, node->id, relation, weight, kKeyConfidence, provenance, "", EdgeMerge::Strongest);
  }
}

void crossReferenceWaiting(Engine& engine) {
  SettingsStore links(engine.store().db());
  const std::vector<std::int64_t> waiting = links.eventsAwaitingCrossReferences();
  if (waiting.empty()) return;
  crossReference(engine, waiting);
  links.crossReferenced(waiting);
}

void crossReference(Engine& engine, const std::vector<std::int64_t>& eventIDs) {
  NodeStore nodes(engine.store().db(), engine.clock());
  VectorIndex& index = engine.index();
  const std::set<std::int64_t> distinct(eventIDs.begin(), eventIDs.end());
  for (std::int64_t id : distinct) {
    const std::optional<std::vector<float>> vector = index.vector(id);
    if (!vector) continue;

    VectorIndex::SearchOptions past;
    past.kind = NodeKind::Event;
    past.subkind = "historical";
    past.limit = 3;
    past.minScore = -1;
    past.minZ = 2.0;
    for (const VectorIndex::Hit& hit : index.search(*vector, past)) {
      if (hit.id == id) continue;
      nodes.upsertEdge(id, hit.id, "analogue_of", unitWeight(hit.score), kCrossConfidence, "embedding", "",
                       EdgeMerge::Strongest);
    }

    VectorIndex::SearchOptions present;
    present.kind = NodeKind::Event;
    present.subkind = "current";
    present.limit = 3;
    present.excluding = {id};
    present.minScore = -1;
    present.minZ = 2.5;
    for (const VectorIndex::Hit& hit : index.search(*vector, present)) {
      if (hit.id == id) continue;
      nodes.upsertEdge(std::min(id, hit.id), std::max(id, hit.id), "related", unitWeight(hit.score), kCrossConfidence,
                       "embedding", "", EdgeMerge::Strongest);
    }
  }
}

}  // namespace drovi
