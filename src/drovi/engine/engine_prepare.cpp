// Engine::prepare and Engine::reindex: the start-up work of every process.

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "drovi/platform/file_descriptor.h"
#include "drovi/platform/files.h"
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
std::string nodeEmbeddingText(const std::string& title, const std::string& summary) {
  return summary.empty() ? title : title + ". " + summary;
}

// The text a question without a vector is embedded by.
std::string unembeddedQuestionText(const EmbeddingStore::UnembeddedQuestion& question) {
  return questionEmbeddingText(question.text, question.criteria);
}

// The rebuilders' lock of one database: an exclusive flock on "<database>.rebuild.lock", the
// database's own file with links resolved (EmbeddingStore::databaseFile), so that every name
// of one file (a link, another path) finds the one lock; held by the one process that makes
// the vectors of a new embedding backend while it makes them. The database file itself is
// never opened for it: closing any descriptor of a file would drop the locks SQLite holds on
// it. The system lets it go when the process ends, however it ends, so a killed rebuild holds
// no one out. Taken without waiting: a process that finds it held leaves the rebuild to the
// holder. The lock file is opened as files::openRegularFile does (a link in its place is never
// followed); when none can be had (a database without a file, a folder that cannot be
// written, a link or a folder in its place) the rebuild goes on without it: it is whole either
// way, since without the lock the vectors are put in place in one transaction (the move in short
// transactions needs the lock: two processes must not fill one table), only perhaps made twice.
class RebuildLock {
 public:
  static RebuildLock take(SQLiteDB& db) {
    RebuildLock lock;
    const std::string databaseFile = EmbeddingStore(db).databaseFile();
    if (databaseFile.empty()) return lock;
    files::RegularFile opened = files::openRegularFile(databaseFile + ".rebuild.lock", files::OpenFor::creating, 0600);
    if (opened.outcome != files::RegularFile::Outcome::opened) return lock;
    int locked = -1;
    do {
      locked = ::flock(opened.file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      lock.busy_ = errno == EWOULDBLOCK;
      return lock;
    }
    lock.file_ = std::move(opened.file);
    return lock;
  }
  // Whether another process (or another engine of this one) holds the lock.
  bool busy() const { return busy_; }
  // Whether this one holds it: no other process rebuilds meanwhile.
  bool held() const { return file_.isOpen(); }

 private:
  RebuildLock() = default;
  bool busy_ = false;
  FileDescriptor file_;  // closing it lets the lock go
};

// Embeds one batch of texts with the engine's embedder and stages the vectors as those of
// `owner` ids; what went wrong (also logged), none when the batch is stored.
std::optional<std::string> stageBatch(Engine& engine, EmbeddingStore::Owner owner, const std::string& backend,
                                      const std::vector<std::int64_t>& ids, const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> vectors;
  try {
    vectors = engine.embedder().embed(texts);
  } catch (const ServiceError& error) {
    engine.log(std::string("Embedding stopped: ") + error.what());
    return error.what();
  }
  // One short transaction a batch, after the answer: no write waits on the server.
  return onDatabaseError(
      [&]() -> std::optional<std::string> {
        EmbeddingStore(engine.store().db()).stage(owner, backend, ids, vectors);
        return std::nullopt;
      },
      [&](const SQLiteError& error) -> std::optional<std::string> {
        const std::string problem = std::string("the vectors could not be stored (") + error.what() + ")";
        engine.log("Embedding stopped: " + problem);
        return problem;
      });
}

// Stages a vector made by the engine's embedder (`backend`) for every node, question and, with
// `rules`, rule that has none of it, in batches of 256, each stored in a transaction of its
// own once its answer is in: a round of a rebuild. The round takes the rows there when it
// begins (nodes up to the highest id then), so that a writer faster than the server cannot
// keep it going. What stopped it, none when every batch is stored. Throws SQLiteError when
// what is left cannot be read.
std::optional<std::string> stageVectors(Engine& engine, const std::string& backend, bool rules) {
  EmbeddingStore vectors(engine.store().db());
  const std::int64_t lastNode = vectors.lastNodeId();
  const EmbeddingStore::MissingVectors todo = vectors.unstaged(backend);
  if (todo.nodes > 0) {
    engine.log("Embedding " + std::to_string(todo.nodes) + " items with " + engine.embedder().backendLabel());
  }
  const std::string interrupted = "the rebuild was interrupted";
  std::int64_t after = 0;
  for (;;) {
    if (engine.stopRequested()) return interrupted;
    const std::vector<EmbeddingStore::UnstagedNode> nodes =
        vectors.unstagedNodes(backend, after, static_cast<std::int64_t>(kNodeBatch));
    if (nodes.empty() || nodes.front().id > lastNode) break;
    std::vector<std::int64_t> ids;
    std::vector<std::string> texts;
    for (const EmbeddingStore::UnstagedNode& node : nodes) {
      if (node.id > lastNode) break;
      ids.push_back(node.id);
      texts.push_back(nodeEmbeddingText(node.title, node.summary));
    }
    if (std::optional<std::string> failure = stageBatch(engine, EmbeddingStore::Owner::node, backend, ids, texts)) {
      return failure;
    }
    after = ids.back();
  }
  // The questions and rules in batches of the same size.
  const auto stageAll = [&](EmbeddingStore::Owner owner, const std::vector<std::int64_t>& ids,
                            const std::vector<std::string>& texts) -> std::optional<std::string> {
    for (size_t first = 0; first < ids.size(); first += kNodeBatch) {
      if (engine.stopRequested()) return interrupted;
      const size_t end = std::min(ids.size(), first + kNodeBatch);
      if (std::optional<std::string> failure =
              stageBatch(engine, owner, backend, std::vector<std::int64_t>(ids.begin() + first, ids.begin() + end),
                         std::vector<std::string>(texts.begin() + first, texts.begin() + end))) {
        return failure;
      }
    }
    return std::nullopt;
  };
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  for (const EmbeddingStore::UnembeddedQuestion& question : vectors.unstagedQuestions(backend)) {
    ids.push_back(question.id);
    texts.push_back(unembeddedQuestionText(question));
  }
  if (std::optional<std::string> failure = stageAll(EmbeddingStore::Owner::question, ids, texts)) return failure;
  if (!rules) return std::nullopt;
  ids.clear();
  texts.clear();
  for (const RuleStore::UnembeddedRule& rule : vectors.unstagedRules(backend)) {
    ids.push_back(rule.id);
    texts.push_back(rule.embeddingText());
  }
  return stageAll(EmbeddingStore::Owner::rule, ids, texts);
}

// Switches the stored vectors to `backend` by forgetting them: every vector is forgotten and
// "embedding.backend" set to `backend` in one transaction, so that no process ever finds the
// vectors forgotten while the old backend is still the stored one, when a writer still on it
// would store a vector of it that the new backend then keeps. Nothing when `backend` is stored
// by then (another process switched first). Throws SQLiteError; nothing is changed then.
void switchForgetting(SQLiteDB& db, const std::string& backend) {
  db.transaction([&] {
    if (SettingsStore(db).getChecked("embedding.backend") == backend) return;
    EmbeddingStore(db).forgetAllVectorsChecked();
    SettingsStore(db).setChecked("embedding.backend", backend);
  });
}

// SQLite's code for a database held by another connection.
constexpr int kBusy = 5;

// The move of a rebuild's vectors into place waits for no other writer inside SQLite: it is
// tried without waiting, then again after kMoveWait seconds while another process holds the
// database, up to kMoveTries times (a minute of waits, besides the tries), so that writers
// that commit in pieces of a second or so let it in between two of them.
constexpr int kMoveTries = 600;
constexpr double kMoveWait = 0.1;

// The move of a rebuild's node vectors in short transactions (EmbeddingStore::putVectorsAside):
// the nodes a piece fills, and the rows a piece of clearing the table beside removes; each piece
// some tens of milliseconds on a graph of 100,000 nodes with vectors of 768 dimensions (3 MiB
// a piece to write). After each piece the move waits kPieceGap seconds on the engine's sleeper:
// a writer of another process that waits for the database (SQLite retries within a tenth of a
// second or so) gets in between two pieces instead of finding the next one begun.
constexpr std::int64_t kAsidePiece = 1024;
constexpr std::int64_t kClearPiece = 1024;
constexpr double kPieceGap = 0.02;
// The logged changes of the stored vectors a piece drops before the move (small rows).
constexpr std::int64_t kLogPiece = 4096;

// What runs after each transaction of a move in short transactions commits (setAfterMovePiece).
std::function<void()>& afterMovePiece() {
  static std::function<void()> hook;
  return hook;
}

void movedPiece() {
  if (afterMovePiece()) afterMovePiece()();
}

// Counts a switch of the embedding backend by this process for as long as it lives.
class Switching {
 public:
  explicit Switching(std::atomic<int>& count) : count_(count) { count_.fetch_add(1, std::memory_order_acq_rel); }
  ~Switching() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  Switching(const Switching&) = delete;
  Switching& operator=(const Switching&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

void setAfterMovePiece(std::function<void()> hook) { afterMovePiece() = std::move(hook); }

std::string questionEmbeddingText(const std::string& text, const std::string& criteria) {
  return text + " " + text::prefixCharacters(criteria, kCriteriaCharacters);
}

void Engine::requestStop() { stop_.request_stop(); }

bool Engine::stopRequested() const { return stop_.stop_requested(); }

std::stop_token Engine::stopToken() const { return stop_.get_token(); }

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
      switchForgetting(db.db(), backend);
    } else {
      dropLeftStaging();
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

void Engine::dropLeftStaging() {
  Store& db = store();
  // A rebuild left unfinished for a backend that is no longer wanted leaves its staging file
  // (as does one killed between its move and the file's removal); it goes once no process
  // rebuilds, unread. Worth no wait and no error: the next start tries again, and a rebuild
  // drops another backend's rows anyway.
  db.db().withoutWaiting([&] {
    withoutDatabaseError([&] {
      EmbeddingStore vectors(db.db());
      const bool staged = vectors.hasStaging();
      if (!staged && !vectors.hasVectorsAside()) return;
      const RebuildLock lock = RebuildLock::take(db.db());
      if (lock.busy()) return;
      if (staged) vectors.dropStaged();
      // A table a move left beside the stored vectors (half filled, or the old vectors not
      // yet cleared) goes a piece at a time, each a transaction of its own.
      while (!stopRequested() && vectors.clearVectorsAside(kClearPiece)) sleeper_.sleep(kPieceGap);
    });
  });
}

std::int64_t Engine::reweigh() {
  return drovi::reweigh(
      store(), clock(), [this](const std::string& line) { log(line); }, WeighingScope::Changed,
      [this]() -> const VectorIndex& { return index(); });
}

std::int64_t Engine::reweighOrFail() {
  return drovi::reweigh(
      store(), clock(), [this](const std::string& line) { log(line); }, WeighingScope::Changed,
      [this]() -> const VectorIndex& { return index(); }, kWeighingChunk, WeighingFailure::Thrown);
}

void Engine::followStoredBackend() { followStored(); }

std::optional<std::string> Engine::followStored() {
  const std::optional<std::string> stored = SettingsStore(store().db()).get("embedding.backend");
  if (!stored || switching_.load(std::memory_order_acquire) > 0 || embedder_->backendID() == *stored) return stored;
  const std::optional<Embedder::LocalServer> server = embeddingServer(*registry_, backendModel(*stored));
  // A backend this process cannot serve is left alone: its writes are refused (embed() says
  // why), and the next start makes the vectors of the backend it can serve.
  if (embedder_->backendID(server) != *stored) return stored;
  embedder_->setServer(server);
  {
    std::lock_guard<std::mutex> guard(embeddingLock_);
    followed_ = *stored;
    // What the other process's switch left without a vector is filled now.
    fillWanted_ = true;
  }
  fillChanged_.notify_all();
  log("Embedding follows the stored vectors to " + embedder_->backendLabel());
  return stored;
}

Embedder::Embedded Engine::embed(const std::vector<std::string>& texts) {
  const std::optional<std::string> stored = followStored();
  if (!stored || switching_.load(std::memory_order_acquire) > 0) return embedder_->embedWithBackend(texts);
  // Not re-pointed by the follow: this process has no server (or no embedding) that makes them.
  if (embedder_->backendID() != *stored) throw unservable(*stored, "");
  try {
    Embedder::Embedded embedded = embedder_->embedWithBackend(texts);
    std::lock_guard<std::mutex> guard(embeddingLock_);
    // Served: a later failure is told again.
    toldUnservable_.clear();
    return embedded;
  } catch (const LLMError& error) {
    // The server this process followed another process's switch to answers with an error
    // status (a model it lacks): the stored vectors' model is one it cannot serve.
    bool followed = false;
    {
      std::lock_guard<std::mutex> guard(embeddingLock_);
      followed = !followed_.empty() && followed_ == *stored;
    }
    if (!followed || error.kind() != LLMError::Kind::Http) throw;
    throw unservable(*stored, error.what());
  }
}

Embedder::Embedded Engine::embed(const std::string& text) { return embed(std::vector<std::string>{text}); }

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

std::optional<Engine::RebuildStop> Engine::rebuildVectors(const std::function<void()>& alsoWrite, bool locked) {
  Store& db = store();
  const std::string backend = embedder_->backendID();
  if (marked(db, "embedding.backend", backend)) {
    // Nothing to make again: what lacks a vector is embedded by reindex(), a batch a transaction.
    if (alsoWrite) db.db().transaction(alsoWrite);
    return std::nullopt;
  }
  EmbeddingStore vectors(db.db());
  const auto failed = [](std::string reason) { return RebuildStop{RebuildStop::Kind::failed, std::move(reason)}; };
  // Runs `body` in a transaction of its own that waits for no other writer inside SQLite: it
  // is tried without waiting, then again after kMoveWait seconds while another process holds
  // the database, up to kMoveTries times; the stop when every try found it held.
  const auto withTries = [&](const std::function<void()>& body) -> std::optional<RebuildStop> {
    for (int heldTries = 0;;) {
      try {
        db.db().withoutWaiting([&] { db.db().transaction(body); });
        return std::nullopt;
      } catch (const SQLiteError& error) {
        if ((error.code() & 0xff) != kBusy) throw;
        if (++heldTries >= kMoveTries) return RebuildStop{RebuildStop::Kind::deferred, error.what()};
        if (stopRequested()) return failed("the rebuild was interrupted");
        sleeper_.sleep(kMoveWait);
      }
    }
  };
  try {
    // The vectors another backend staged are of no use to this one; this backend's own, left
    // by a rebuild cut short, are gone on from.
    if (const std::int64_t kept = vectors.keepStagedOf(backend); kept > 0) {
      log("Rebuilding the vectors with " + embedder_->backendLabel() + ": going on from the " + std::to_string(kept) +
          " made before");
    }
    // Nodes, questions or rules written while a round makes the vectors are left without one
    // of the backend when it ends; another round makes theirs. Once a round leaves only a few,
    // or no fewer than the round before (a writer as fast as the server), or the rounds are
    // used up, the move goes ahead: what is left then is only what was written since the last
    // round began, and takes no vector at the move (none of the old backend is kept), so that
    // reindex() (or the next start) embeds it with the new backend afterwards.
    constexpr int kRounds = 5;
    constexpr std::int64_t kFewLeft = static_cast<std::int64_t>(kNodeBatch);
    std::int64_t leftBefore = -1;
    for (int round = 1;; ++round) {
      if (std::optional<std::string> failure = stageVectors(*this, backend, static_cast<bool>(ruleBase_.embed))) {
        return failed(*failure);
      }
      std::optional<std::string> failure;
      bool complete = false;
      bool mixed = false;
      bool moved = false;
      bool ready = false;
      const auto move = [&] {
        // Another process may have put the same rebuild in place meanwhile.
        if (marked(db, "embedding.backend", backend)) {
          if (alsoWrite && !locked) alsoWrite();
          complete = true;
          return;
        }
        const EmbeddingStore::MissingVectors missing = vectors.unstaged(backend);
        const std::int64_t left = missing.nodes + missing.questions + (ruleBase_.embed ? missing.rules : 0);
        const bool catchingUp = leftBefore < 0 || left < leftBefore;
        if (left > kFewLeft && catchingUp && round < kRounds) {
          leftBefore = left;
          return;
        }
        // Vectors of two lengths cannot be compared: a server that changed its model midway
        // (or answers one batch from another) leaves nothing of its rebuild.
        const std::vector<std::int64_t> lengths = vectors.stagedLengths(backend);
        if (lengths.size() > 1) {
          std::vector<std::string> dimensions;
          for (const std::int64_t bytes : lengths) dimensions.push_back(std::to_string(bytes / 4));
          failure = "the vectors differ in length: " + text::joined(dimensions, ", ") + " dimensions";
          mixed = true;
          return;
        }
        // Under the rebuilders' lock the node vectors go in place in short transactions (below).
        if (locked) {
          ready = true;
          return;
        }
        if (alsoWrite) alsoWrite();
        vectors.putStagedInPlace(backend);
        SettingsStore(db.db()).setChecked("embedding.backend", backend);
        complete = true;
        moved = true;
      };
      // Another process holding the database is waited for here, a short wait between tries,
      // not inside SQLite: what it writes meanwhile is left to the rest of the start. Under the
      // rebuilders' lock the decision only reads (reading every staged vector's length takes
      // seconds on a large graph): it holds no write transaction, and only `alsoWrite` of a
      // rebuild another process put in place is written in one.
      if (!locked) {
        if (std::optional<RebuildStop> stop = withTries(move)) return stop;
      } else {
        move();
        if (complete && alsoWrite) {
          if (std::optional<RebuildStop> stop = withTries(alsoWrite)) return stop;
        }
      }
      if (ready) {
        if (std::optional<RebuildStop> stop = moveInPieces(alsoWrite, withTries, complete, moved)) return stop;
      }
      // The staging's space goes back with its file once the vectors are in place (or of no
      // use). Past the move nothing fails the rebuild: a file left is dropped by a later start.
      if (moved) withoutDatabaseError([&] { vectors.dropStaged(); });
      if (mixed) vectors.dropStaged();
      if (failure) return failed(*failure);
      if (complete) return std::nullopt;
    }
  } catch (const StagingFileError& error) {
    return RebuildStop{RebuildStop::Kind::blocked, error.what()};
  } catch (const SQLiteError& error) {
    return failed(std::string("the vectors could not be stored (") + error.what() + ")");
  }
}

std::optional<Engine::RebuildStop> Engine::moveInPieces(
    const std::function<void()>& alsoWrite,
    const std::function<std::optional<RebuildStop>(const std::function<void()>&)>& withTries, bool& complete,
    bool& moved) {
  Store& db = store();
  const std::string backend = embedder_->backendID();
  EmbeddingStore vectors(db.db());
  // What a process that ended midway left beside the vectors goes first, a piece at a time.
  for (bool more = true; more;) {
    if (stopRequested()) return RebuildStop{RebuildStop::Kind::failed, "the rebuild was interrupted"};
    if (std::optional<RebuildStop> stop = withTries([&] { more = vectors.clearVectorsAside(kClearPiece); })) {
      return stop;
    }
    if (more) sleeper_.sleep(kPieceGap);
  }
  // The log of changes to the stored vectors, which the move prunes in its last transaction,
  // goes down to what is written from now on, a piece at a time (one vector written a change).
  for (bool more = true; more;) {
    if (stopRequested()) return RebuildStop{RebuildStop::Kind::failed, "the rebuild was interrupted"};
    if (std::optional<RebuildStop> stop = withTries([&] { more = vectors.dropOldVectorChanges(kLogPiece); })) {
      return stop;
    }
    if (more) sleeper_.sleep(kPieceGap);
  }
  // The node vectors go beside the stored ones a piece of nodes at a time, each piece a short
  // transaction; readers and writers meanwhile see the stored vectors and their backend.
  if (std::optional<RebuildStop> stop = withTries([&] { vectors.beginVectorsAside(); })) return stop;
  for (std::int64_t after = 0;;) {
    if (stopRequested()) return RebuildStop{RebuildStop::Kind::failed, "the rebuild was interrupted"};
    std::int64_t through = 0;
    if (std::optional<RebuildStop> stop =
            withTries([&] { through = vectors.putVectorsAside(backend, after, kAsidePiece); })) {
      return stop;
    }
    if (through == 0) break;
    after = through;
    movedPiece();
    sleeper_.sleep(kPieceGap);
  }
  // One short transaction puts them in place with the questions', the rules' and the backend.
  if (std::optional<RebuildStop> stop = withTries([&] {
        if (alsoWrite) alsoWrite();
        complete = true;
        // Another process put the same rebuild in place meanwhile: the table beside is cleared.
        if (marked(db, "embedding.backend", backend)) return;
        vectors.putAsideInPlace(backend);
        SettingsStore(db.db()).setChecked("embedding.backend", backend);
        moved = true;
      })) {
    return stop;
  }
  movedPiece();
  // The old vectors go a piece at a time. Nothing here fails the rebuild: what is left is
  // cleared by a later start.
  withoutDatabaseError([&] {
    for (bool more = true; more;) {
      if (stopRequested() || withTries([&] { more = vectors.clearVectorsAside(kClearPiece); })) return;
      movedPiece();
      if (more) sleeper_.sleep(kPieceGap);
    }
  });
  return std::nullopt;
}

std::optional<std::string> Engine::rebuildAtStart(const std::string& stored) {
  Store& db = store();
  const Switching switching(switching_);
  const std::optional<Embedder::LocalServer> wanted = embedder_->server();
  const std::string model = wanted ? wanted->model : std::string();
  // The backend the stored vectors were made with, if this process can serve it: only then
  // are they worth keeping when the new one fails.
  const std::optional<Embedder::LocalServer> old = embeddingServer(*registry_, backendModel(stored));
  embedder_->setServer(old);
  const bool keepable = embedder_->backendID() == stored;
  embedder_->setServer(wanted);
  if (!keepable) {
    switchForgetting(db.db(), embedder_->backendID());
    return embedNodes();
  }
  const std::string chosen = model.empty() ? std::string("the built-in embedding") : "the embedding model " + model;
  const RebuildLock lock = RebuildLock::take(db.db());
  if (lock.busy()) {
    // Another process rebuilds: this one goes on with the stored vectors and their backend,
    // and embeds its new nodes with it; the rebuild takes them up too.
    embedder_->setServer(old);
    log("Embedding stays on " + embedder_->backendLabel() + " while another process makes the vectors of " + chosen +
        " of the setting embeddingModel");
    return embedNodes();
  }
  // Something no rebuild made where the new vectors would be kept stops the rebuild before
  // the server is asked; it is left as it is, for its owner to remove.
  std::optional<RebuildStop> stop;
  if (std::optional<std::string> obstacle = EmbeddingStore(db.db()).stagingObstacle()) {
    stop = RebuildStop{RebuildStop::Kind::blocked, std::move(*obstacle)};
  } else if (std::optional<std::string> problem = answerProblem(*embedder_)) {
    stop = RebuildStop{RebuildStop::Kind::failed, std::move(*problem)};
  } else if ((stop = rebuildVectors({}, lock.held())) && stop->kind == RebuildStop::Kind::failed) {
    stop->reason = "failed while the vectors were rebuilt (" + stop->reason + ")";
  }
  // What the last round left without a vector (written while it ran) is embedded now, with
  // the new backend; questions and rules follow in the rest of reindex().
  if (!stop) return embedNodes();
  // The stored vectors and their backend stay, and serve this process.
  embedder_->setServer(old);
  if (stopRequested()) return std::nullopt;
  std::string line;
  switch (stop->kind) {
    case RebuildStop::Kind::blocked:
      line = "Embedding stays on " + embedder_->backendLabel() + ": " + stop->reason + ", and the next start makes " +
             "the vectors of " + chosen + " of the setting embeddingModel.";
      break;
    case RebuildStop::Kind::deferred:
      line = "Embedding stays on " + embedder_->backendLabel() + " for now: the vectors of " + chosen +
             " of the setting embeddingModel are made, but other processes held the database through every try to "
             "put them in place (" +
             stop->reason + "); the switch completes at the next start.";
      break;
    case RebuildStop::Kind::failed: {
      const std::string oldModel = backendModel(stored);
      const std::string back = oldModel.empty()
                                   ? "drovi-settings embeddingModel --default goes back to the built-in embedding they "
                                     "were made with."
                                   : "drovi-settings embeddingModel " + oldModel +
                                         " goes back to their model; drovi-settings embeddingModel --default chooses "
                                         "the built-in embedding.";
      line = "Embedding stays on " + embedder_->backendLabel() + ": " + chosen + " of the setting embeddingModel " +
             stop->reason + ", so the stored vectors are kept. " + back;
      break;
    }
  }
  log(line);
  return line;
}

std::optional<std::string> Engine::switchEmbedding(const std::string& model) {
  const std::string oldModel = readSettings().embeddingModel;
  std::optional<Switching> switching(std::in_place, switching_);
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
  {
    const RebuildLock lock = RebuildLock::take(store().db());
    if (lock.busy()) {
      return unchangedText(model, oldModel,
                           "cannot be switched to while another process rebuilds the vectors; try again when it "
                           "has finished");
    }
    if (std::optional<std::string> obstacle = EmbeddingStore(store().db()).stagingObstacle()) {
      return "embeddingModel was not changed: " + *obstacle + " and try again.";
    }
    // The vectors are made beside the stored ones; the setting lands with them, in the one
    // transaction that puts them in place, or not at all.
    const std::optional<RebuildStop> stop = rebuildVectors(
        [&] { registry_->updateSettings([&](EngineSettings& settings) { settings.embeddingModel = model; }); },
        lock.held());
    if (stop) {
      switch (stop->kind) {
        case RebuildStop::Kind::blocked:
          return "embeddingModel was not changed: " + stop->reason + " and try again.";
        case RebuildStop::Kind::deferred:
          return "embeddingModel was not changed: the vectors of the embedding model " + model +
                 " are made, but other processes held the database through every try to put them in place (" +
                 stop->reason + "); trying again puts them in place.";
        case RebuildStop::Kind::failed:
          return unchangedText(model, oldModel, "failed while the vectors were rebuilt (" + stop->reason + ")");
      }
    }
  }
  restore.keep = true;
  switching.reset();
  reindex();
  return std::nullopt;
}

std::optional<std::string> Engine::embedNodes(size_t batch, const std::stop_token& stop, std::int64_t* count) {
  Store& db = store();
  const std::vector<Node> missing = GraphStore(db.db()).nodesMissingEmbedding(kNodesPerStart);
  if (missing.empty()) return std::nullopt;
  log("Embedding " + std::to_string(missing.size()) + " items with " + embedder_->backendLabel());
  for (size_t start = 0; start < missing.size(); start += batch) {
    if (stopRequested() || stop.stop_requested()) return std::nullopt;
    const size_t end = std::min(missing.size(), start + batch);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (size_t i = start; i < end; ++i) texts.push_back(nodeEmbeddingText(missing[i].title, missing[i].summary));
    Embedder::Embedded embedded;
    std::optional<std::string> failure;
    try {
      embedded = embed(texts);
    } catch (const ServiceError& error) {
      failure = error.what();
    }
    if (failure) {
      log("Embedding stopped: " + *failure);
      return failure;
    }
    const std::vector<std::vector<float>>& vectors = embedded.vectors;
    // One transaction per batch: an interrupted start keeps the batches already written. A
    // batch that cannot be stored stops the embedding for this start, as a failing server
    // does: the next batch would fail alike. A batch whose backend is no longer the stored
    // one (another process switched meanwhile) is not stored, and neither is the rest: those
    // nodes are embedded by the stored backend later.
    NodeStore nodes(db.db(), clock());
    bool stored = true;
    try {
      db.db().transaction([&] {
        for (size_t i = 0; stored && i < vectors.size() && start + i < end; ++i) {
          stored = nodes.setEmbedding(missing[start + i].id, vectors[i], embedded.backend);
        }
      });
    } catch (const SQLiteError& error) {
      const std::string problem = std::string("the vectors could not be stored (") + error.what() + ")";
      log("Embedding stopped: " + problem);
      return problem;
    }
    if (!stored) {
      log("Embedding stopped: another process switched the embedding away from " + embedded.backend +
          "; the nodes left are embedded with the stored backend later");
      return std::nullopt;
    }
    if (count != nullptr) *count += static_cast<std::int64_t>(std::min(vectors.size(), end - start));
  }
  return std::nullopt;
}

void Engine::embedQuestions() { embedQuestionsIn(kNodeBatch, {}); }

std::int64_t Engine::embedQuestionsIn(size_t batch, const std::stop_token& stop) {
  Store& db = store();
  const std::vector<EmbeddingStore::UnembeddedQuestion> rows = EmbeddingStore(db.db()).unembeddedQuestions();
  std::int64_t count = 0;
  // Batches of `batch`, each asked with no transaction open and stored in one of its own.
  for (size_t first = 0; first < rows.size(); first += batch) {
    if (stop.stop_requested()) return count;
    const size_t end = std::min(rows.size(), first + batch);
    std::vector<std::string> texts;
    texts.reserve(end - first);
    for (size_t i = first; i < end; ++i) texts.push_back(unembeddedQuestionText(rows[i]));
    Embedder::Embedded embedded;
    try {
      embedded = embed(texts);
    } catch (const ServiceError&) {
      return count;  // the questions keep no vector and are taken up at the next call
    }
    const std::vector<std::vector<float>>& vectors = embedded.vectors;
    // The questions keep no vector when the batch cannot be stored, or when another process
    // switched the backend meanwhile, and are taken up again.
    const bool stored = onDatabaseError(
        [&] {
          QuestionStore questions(db.db(), clock_);
          bool current = true;
          db.db().transaction([&] {
            for (size_t i = 0; current && i < vectors.size() && first + i < end; ++i) {
              current = questions.setQuestionEmbedding(rows[first + i].id, vectors[i], embedded.backend);
            }
          });
          return current;
        },
        [&](const SQLiteError& error) {
          log(std::string("The questions' vectors could not be stored (") + error.what() + ")");
          return false;
        });
    if (!stored) return count;
    count += static_cast<std::int64_t>(std::min(vectors.size(), end - first));
  }
  return count;
}

}  // namespace drovi
