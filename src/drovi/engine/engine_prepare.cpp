// Engine::prepare and Engine::reindex: the start-up work of every process.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/embedding_store.h"
#include "drovi/database/graph_store.h"
#include "drovi/database/keyword_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/finance_feeds.h"
#include "drovi/engine/map_preparation.h"
#include "drovi/engine/starter_questions.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/event_weights.h"
#include "drovi/graph/finding_tags.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/places/placing.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/seed/seed_data.h"

namespace drovi {

namespace {

// At most this many nodes are embedded per start, in batches of this size.
constexpr std::int64_t kNodesPerStart = 500000;
constexpr size_t kNodeBatch = 256;
// The part of a question's criteria that enters its embedding text, in characters.
constexpr size_t kCriteriaCharacters = 300;

bool marked(Store& store, std::string_view key, std::string_view value = "1") {
  const auto stored = SettingsStore(store.db()).get(key);
  return stored && *stored == value;
}

void switchOffForumSources(Store& store, const Clock& clock) {
  if (marked(store, "sources.reddit-off")) return;
  SignalStore sources(store.db(), clock);
  for (const FeedSource& source : sources.sources()) {
    if (source.url.find(kForumDomain) == std::string::npos) continue;
    sources.setSource(source.id, false);
  }
  SettingsStore(store.db()).set("sources.reddit-off", "1");
}

void addCommunityFeeds(Store& store, const Clock& clock) {
  if (marked(store, "sources.community")) return;
  SignalStore sources(store.db(), clock);
  // The community feeds of the default sources text, in order, enabled.
  for (const DefaultSourceEntry& feed : defaultSourceEntries("community")) {
    sources.addSource("community", feed.name, feed.value, true);
  }
  SettingsStore(store.db()).set("sources.community", "1");
}

// What a new embedding backend must embed before it is switched to.
constexpr const char* kEmbeddingCheckText = "embedding check";

// The local server the embedder uses for `model`: the first enabled local provider when
// `model` is not empty, else none (the on-device embedding).
std::optional<Embedder::LocalServer> embeddingServer(ProviderRegistry& registry, const std::string& model) {
  if (model.empty()) return std::nullopt;
  for (const ProviderConfig& provider : registry.providers()) {
    const bool local = provider.kind == ProviderKind::ollama || ProviderConfig::isOwnNetwork(provider.baseURL);
    if (!local || !provider.enabled || provider.kind == ProviderKind::appleOnDevice) continue;
    return Embedder::LocalServer{provider.baseURL, model, provider.kind == ProviderKind::ollama};
  }
  return std::nullopt;
}

// The model of the embedding backend `backend` ("server:" and its model), empty for the
// built-in ones.
std::string backendModel(std::string_view backend) {
  constexpr std::string_view kServer = "server:";
  return backend.starts_with(kServer) ? std::string(backend.substr(kServer.size())) : std::string();
}

// The one check a new embedding backend passes before anything is switched to it: it embeds
// one short text. None when it does, else what went wrong.
std::optional<std::string> answerProblem(const Embedder& embedder) {
  try {
    embedder.embed(std::vector<std::string>{kEmbeddingCheckText});
  } catch (const ServiceError& error) {
    return std::string("does not answer (") + error.what() + ")";
  }
  return std::nullopt;
}

// Why a change of the setting embeddingModel to `model` changed nothing (`what` the problem),
// with the way back.
std::string unchangedText(const std::string& model, const std::string& oldModel, const std::string& what) {
  return "embeddingModel was not changed: the embedding model " + model + " " + what + ". It stays " +
         (oldModel.empty() ? std::string("empty (the built-in embedding)") : "\"" + oldModel + "\"") +
         " and the stored vectors are kept; drovi-settings embeddingModel --default chooses the built-in "
         "embedding.";
}

// The text a node is embedded by: its title, then ". " and its summary when it has one.
std::string nodeEmbeddingText(const Node& node) {
  return node.summary.empty() ? node.title : node.title + ". " + node.summary;
}

}  // namespace

void Engine::requestStop() { stop_.request_stop(); }

bool Engine::stopRequested() const { return stop_.stop_requested(); }

void Engine::prepare() {
  Store& db = store();
  // The steps in order; a stop request skips the rest (a later start does them).
  const std::function<void()> steps[] = {
      [&] { switchOffForumSources(db, clock()); },
      [&] { addCommunityFeeds(db, clock()); },
      [&] { addFinanceFeeds(db, clock()); },
      [&] { FindingTags::prepare(db); },
      [&] { addStarterQuestions(*this, false); },
      [&] { backfillPlaces(db, clock(), [this](const std::string& line) { log(line); }); },
      [&] {
        background_.start(kMapPreparationTask, [this](const std::stop_token& stop) { prepareMaps(*this, stop); });
      },
      // Local servers are asked for their models when the provider list is first read (the
      // embedder's choice below, a command, the dashboard), not here: a command that never
      // uses a model then asks no server.
      [&] { registry_->discoverLocalModelsOnFirstUse(); },
      [&] { reindex(); },
  };
  for (const std::function<void()>& step : steps) {
    if (stopRequested()) return;
    step();
  }
}

std::optional<std::string> Engine::reindex() {
  Store& db = store();
  if (stopRequested()) return std::nullopt;
  configureEmbedder();
  const std::string backend = embedder_->backendID();
  const std::optional<std::string> stored = SettingsStore(db.db()).get("embedding.backend");
  std::optional<std::string> embeddingError;
  if (stored && *stored != backend) {
    embeddingError = rebuildAtStart(*stored);
  } else {
    if (!stored) {
      EmbeddingStore(db.db()).forgetAllVectors();
      SettingsStore(db.db()).set("embedding.backend", backend);
    }
    embeddingError = embedNodes();
  }
  // The vector index is read from the node table at its first use (index()): most commands
  // never search, and the vectors are most of a start.
  db.db().exclusively([&] { vectorsWanted_.store(true, std::memory_order_release); });
  const std::function<void()> steps[] = {
      // The nodes written since the last start join the keyword index, so that searches read
      // few texts again. Worth no wait for another writer, and no error: searches are exact
      // either way, and the next start tries again.
      [&] { db.db().withoutWaiting([&] { withoutDatabaseError([&] { KeywordStore(db.db()).fold(); }); }); },
      [&] { embedQuestions(); },
      [&] {
        if (ruleBase_.seed) ruleBase_.seed(*this);
      },
      [&] {
        if (!marked(db, "rules.recounted")) {
          RuleStore(db.db(), clock_).recountRuleVotes();
          SettingsStore(db.db()).set("rules.recounted", "1");
        }
      },
      [&] {
        if (ruleBase_.seedPrinciples) ruleBase_.seedPrinciples(*this);
      },
      [&] {
        if (ruleBase_.embed) ruleBase_.embed(*this);
      },
      [&] { reweigh(); },
  };
  for (const std::function<void()>& step : steps) {
    if (stopRequested()) break;
    step();
  }
  return embeddingError;
}

std::int64_t Engine::reweigh() {
  return drovi::reweigh(
      store(), clock(), [this](const std::string& line) { log(line); }, WeighingScope::Changed,
      [this]() -> const VectorIndex& { return index(); });
}

void Engine::configureEmbedder() { embedder_->setServer(embeddingServer(*registry_, readSettings().embeddingModel)); }

std::optional<std::string> Engine::checkEmbeddingModel(const std::string& model) {
  Embedder candidate(embeddingServer(*registry_, model));
  candidate.setStop(stop_.get_token());
  candidate.setServerCalls(embedder_->serverCalls());
  if (std::optional<std::string> problem = answerProblem(candidate)) {
    return unchangedText(model, readSettings().embeddingModel, *problem);
  }
  return std::nullopt;
}

std::optional<std::string> Engine::rebuildVectors(const std::function<void()>& alsoWrite) {
  Store& db = store();
  struct Undone {};
  std::optional<std::string> failure;
  try {
    db.db().transaction([&] {
      if (alsoWrite) alsoWrite();
      const std::string backend = embedder_->backendID();
      if (!marked(db, "embedding.backend", backend)) {
        EmbeddingStore(db.db()).forgetAllVectorsChecked();
        SettingsStore(db.db()).setChecked("embedding.backend", backend);
      }
      // Batches of nodes until none is left (each call takes at most kNodesPerStart).
      std::int64_t left = EmbeddingStore(db.db()).missingVectors().nodes;
      while (left > 0 && !failure) {
        failure = embedNodes();
        const std::int64_t now = EmbeddingStore(db.db()).missingVectors().nodes;
        if (now >= left) break;
        left = now;
      }
      if (!failure) {
        embedQuestions();
        if (ruleBase_.embed) ruleBase_.embed(*this);
      }
      const EmbeddingStore::MissingVectors missing = EmbeddingStore(db.db()).missingVectors();
      if (!failure && stopRequested()) failure = "the rebuild was interrupted";
      if (!failure && (missing.nodes > 0 || missing.questions > 0 || (ruleBase_.embed && missing.rules > 0))) {
        failure = "left " + std::to_string(missing.nodes) + " nodes, " + std::to_string(missing.questions) +
                  " questions and " + std::to_string(ruleBase_.embed ? missing.rules : 0) + " rules without a vector";
      }
      // Vectors of two lengths cannot be compared: a server that changed its model midway
      // (or answers one batch from another) leaves nothing of its rebuild.
      if (!failure) {
        const std::vector<std::int64_t> lengths = EmbeddingStore(db.db()).vectorLengths();
        if (lengths.size() > 1) {
          std::vector<std::string> dimensions;
          for (const std::int64_t bytes : lengths) dimensions.push_back(std::to_string(bytes / 4));
          failure = "the vectors differ in length: " + text::joined(dimensions, ", ") + " dimensions";
        }
      }
      if (failure) throw Undone{};
    });
  } catch (const Undone&) {
    return failure;
  }
  return std::nullopt;
}

std::optional<std::string> Engine::rebuildAtStart(const std::string& stored) {
  Store& db = store();
  const std::optional<Embedder::LocalServer> wanted = embedder_->server();
  const std::string model = wanted ? wanted->model : std::string();
  // The backend the stored vectors were made with, if this process can serve it: only then
  // are they worth keeping when the new one fails.
  const std::optional<Embedder::LocalServer> old = embeddingServer(*registry_, backendModel(stored));
  embedder_->setServer(old);
  const bool keepable = embedder_->backendID() == stored;
  embedder_->setServer(wanted);
  if (!keepable) {
    EmbeddingStore(db.db()).forgetAllVectors();
    SettingsStore(db.db()).set("embedding.backend", embedder_->backendID());
    return embedNodes();
  }
  std::optional<std::string> problem = answerProblem(*embedder_);
  if (!problem) {
    if (const std::optional<std::string> failure = rebuildVectors({})) {
      problem = "failed while the vectors were rebuilt (" + *failure + ")";
    }
  }
  if (!problem) return std::nullopt;
  // The stored vectors and their backend stay, and serve this process.
  embedder_->setServer(old);
  if (stopRequested()) return std::nullopt;
  const std::string oldModel = backendModel(stored);
  const std::string back = oldModel.empty()
                               ? "drovi-settings embeddingModel --default goes back to the built-in embedding they "
                                 "were made with."
                               : "drovi-settings embeddingModel " + oldModel +
                                     " goes back to their model; drovi-settings embeddingModel --default chooses "
                                     "the built-in embedding.";
  const std::string chosen = model.empty() ? std::string("the built-in embedding") : "the embedding model " + model;
  const std::string line = "Embedding stays on " + embedder_->backendLabel() + ": " + chosen +
                           " of the setting embeddingModel " + *problem + ", so the stored vectors are kept. " + back;
  log(line);
  return line;
}

std::optional<std::string> Engine::switchEmbedding(const std::string& model) {
  const std::string oldModel = readSettings().embeddingModel;
  const std::optional<Embedder::LocalServer> oldServer = embedder_->server();
  // Whatever way this ends but success, the embedder serves the old setting again.
  struct Restore {
    Embedder& embedder;
    std::optional<Embedder::LocalServer> server;
    bool keep = false;
    ~Restore() {
      if (!keep) embedder.setServer(server);
    }
  } restore{*embedder_, oldServer};
  embedder_->setServer(embeddingServer(*registry_, model));

  // The new backend answers one short text before anything is written.
  if (const std::optional<std::string> problem = answerProblem(*embedder_)) {
    return unchangedText(model, oldModel, *problem);
  }
  // The setting, the clearing and the rebuild land together or not at all.
  const std::optional<std::string> failure = rebuildVectors(
      [&] { registry_->updateSettings([&](EngineSettings& settings) { settings.embeddingModel = model; }); });
  if (failure) return unchangedText(model, oldModel, "failed while the vectors were rebuilt (" + *failure + ")");
  restore.keep = true;
  reindex();
  return std::nullopt;
}

std::optional<std::string> Engine::embedNodes() {
  Store& db = store();
  const std::vector<Node> missing = GraphStore(db.db()).nodesMissingEmbedding(kNodesPerStart);
  if (missing.empty()) return std::nullopt;
  log("Embedding " + std::to_string(missing.size()) + " items with " + embedder_->backendLabel());
  for (size_t start = 0; start < missing.size(); start += kNodeBatch) {
    if (stopRequested()) return std::nullopt;
    const size_t end = std::min(missing.size(), start + kNodeBatch);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (size_t i = start; i < end; ++i) texts.push_back(nodeEmbeddingText(missing[i]));
    std::vector<std::vector<float>> vectors;
    std::optional<std::string> failure;
    try {
      vectors = embedder_->embed(texts);
    } catch (const ServiceError& error) {
      failure = error.what();
    }
    if (failure) {
      log("Embedding stopped: " + *failure);
      return failure;
    }
    // One transaction per batch: an interrupted start keeps the batches already written. A
    // batch that cannot be stored stops the embedding for this start, as a failing server
    // does: the next batch would fail alike.
    NodeStore nodes(db.db(), clock());
    try {
      db.db().transaction([&] {
        for (size_t i = 0; i < vectors.size() && start + i < end; ++i) {
          nodes.setEmbedding(missing[start + i].id, vectors[i]);
        }
      });
    } catch (const SQLiteError& error) {
      const std::string problem = std::string("the vectors could not be stored (") + error.what() + ")";
      log("Embedding stopped: " + problem);
      return problem;
    }
  }
  return std::nullopt;
}

void Engine::embedQuestions() {
  Store& db = store();
  const std::vector<EmbeddingStore::UnembeddedQuestion> rows = EmbeddingStore(db.db()).unembeddedQuestions();
  if (rows.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const EmbeddingStore::UnembeddedQuestion& row : rows) {
    texts.push_back(row.text + " " + text::prefixCharacters(row.criteria, kCriteriaCharacters));
  }
  std::vector<std::vector<float>> vectors;
  try {
    vectors = embedder_->embed(texts);
  } catch (const ServiceError&) {
    return;  // the questions keep no vector and are taken up at the next call
  }
  // The questions keep no vector when the batch cannot be stored, and are taken up again.
  onDatabaseError(
      [&] {
        QuestionStore questions(db.db(), clock_);
        db.db().transaction([&] {
          for (size_t i = 0; i < vectors.size() && i < rows.size(); ++i) {
            questions.setQuestionEmbedding(rows[i].id, vectors[i]);
          }
        });
      },
      [&](const SQLiteError& error) {
        log(std::string("The questions' vectors could not be stored (") + error.what() + ")");
      });
}

}  // namespace drovi
