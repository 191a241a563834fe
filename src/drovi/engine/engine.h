#pragma once
// Engine: the one object of a process through which every subsystem reaches the database,
// the model providers, the indexes and the log. The command-line program builds exactly one,
// installs a log handler, runs prepare() and then runs one command.
//
// The engine owns its long-lived objects (store and its cache, log ring, background tasks)
// and the core operations: the log, the model-call gateway `call` (engine_call.cpp), the
// Claude routing (claude_routing.cpp) and the start-up `prepare`/`reindex`
// (engine_prepare.cpp). The engine operations of other subsystems are free functions taking
// an Engine& in their own folders. The engine calls the steps of subsystems below it
// directly; the start-up steps of the expert modules' rule base, which lies above it, come
// with the options it is made with (RuleBaseSteps).
//
// Thread safety: one engine is shared by every thread of the process; every public member
// may be called from any thread. The state lock guards the log handler and the last
// simulation result; the log ring has its own lock; the two are never held together, and
// the log handler is called outside both. The embedding lock guards what the engine knows of
// the embedding's backend (the one it followed, the error it told, the vector filling's
// wake-up); nothing is called under it. Loading an index on its first use happens under the
// database's lock (see index()). Everything else is set once in the constructor.
//
// Lifetime: the destructor first requests stop (a request to the embedding server in flight
// is aborted), stops and joins the engine's background tasks, then releases the rest; nothing
// the engine started outlives it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/usage_store.h"
#include "drovi/engine/background_tasks.h"
#include "drovi/engine/log_ring.h"
#include "drovi/graph/embedder.h"
#include "drovi/llm/llm.h"
#include "drovi/net/service_error.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/claude_allowances.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/usage.h"

namespace drovi {

class Engine;
class Store;
class StoreCache;
class VectorIndex;
class Lexicon;
class ProviderRegistry;
class SQLProfile;
class MapData;
class Gazetteer;
struct ProviderConfig;
// The result of one Monte Carlo run; defined by the estimation code, kept here opaquely.
struct SimulationResult;

// The start-up steps of the expert modules' rule base (modules/rule_base.h, where
// `ruleBaseSteps()` gives them), which reindex() runs in their places. The rule base lies
// above the engine, so the engine gets them when it is made: the programs' start-up hands
// them over, and an engine made without them (an empty step is skipped) seeds and embeds no
// rules. Each is called on the thread of reindex(); `seed` and `seedPrinciples` throw
// std::runtime_error naming what could not be stored, and each passes DatabaseDamagedError.
struct RuleBaseSteps {
  // Inserts the seed rules of every module whose marker "modules.seed.<id>" is missing; runs
  // after the question vectors.
  std::function<void(Engine&)> seed;
  // Adds the owner's principles once ("modules.owner"); runs after the votes are recounted.
  std::function<void(Engine&)> seedPrinciples;
  // Embeds the rules without a vector; runs before the event weights.
  std::function<void(Engine&)> embed;
};

// What a test or host may put in place of the process-wide defaults.
struct EngineOptions {
  // The clock for log stamps, budgets, caps and rest periods; null: systemClock(). Must
  // outlive the engine.
  const Clock* clock = nullptr;
  // The sleeper of waits that poll (the panel's wait for the fleet's relay answer) and of the
  // model clients' waits between attempts; null: systemSleeper(). Must outlive the engine.
  Sleeper* sleeper = nullptr;
  // Makes the model client of a provider (may throw, as the provider registry's does);
  // empty: the provider registry's client.
  std::function<std::unique_ptr<LLMClient>(const ProviderConfig&)> clients;
  // The statement profiler of the engine's database; null: the process's own (on when
  // DROVI_SQL_PROFILE is set). Must outlive the engine.
  SQLProfile* profile = nullptr;
  // The rule base's start-up steps; none by default.
  RuleBaseSteps ruleBase;
};

// The stored vectors' embedding backend is one this process cannot serve: another process
// switched to a model this process's embedding server lacks (or to an embedding it has no
// server for). what(): "another process switched embedding to MODEL (at the embedding server
// it uses); this process's embedding server ADDRESS cannot serve it: REASON". A ServiceError,
// so a writer that leaves its vector for later when the server fails leaves it alike; serve
// answers it with 409.
class EmbeddingSpaceError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};

// The text a question is embedded by: its text, a space and the first 300 characters of its
// criteria, both as stored. The start's embedding and a question asked share it, so that a
// question's vector is the same whichever made it.
std::string questionEmbeddingText(const std::string& text, const std::string& criteria);

// Sets what runs after each transaction of a rebuild's move in short transactions commits (each
// piece of vectors put beside the stored ones, the one that puts them in place, each piece of
// clearing the old ones), on the rebuilding thread, with no lock of the database held: for
// tests that read or write between two of them. Unset in the program; set it only while no
// rebuild runs.
void setAfterMovePiece(std::function<void()> hook);

class Engine {
 public:
  // Builds the engine on the database file at `path`: the log ring, the store (creates the
  // folder, opens and migrates the database), its cache, the paths of the map data beside
  // the database, then the construction steps (default prices, the seed, a legacy exchange
  // folder). Throws what the store's opening throws; nothing is left behind then.
  explicit Engine(const std::string& path, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Store& store() const { return *store_; }
  StoreCache& storeCache() const { return *storeCache_; }
  ProviderRegistry& registry() const { return *registry_; }
  // The vector index over graph nodes. It starts empty; reindex() marks it for loading from
  // the node table, and it is loaded at its first use after that, so that a command that
  // never searches (nor weighs a new event: reweigh()) never reads the node vectors. That
  // first call reads the database, holding its lock (as every reader does, and before the
  // index's own lock), so it may be made from any thread, inside a transaction too; callers
  // that come meanwhile wait for the one load.
  // On a database error the index stays as it was; a damaged file throws
  // DatabaseDamagedError here, and the next use tries the load again. Writers of node vectors
  // add what they store through this accessor, so an index loaded after them holds their
  // nodes once.
  VectorIndex& index() const;
  // One pass of the event weights over what changed since the last (graph/event_weights.h),
  // with the engine's store, clock and log, searching new events' neighbours in index();
  // the number of current events. A failed store is logged, and only logged.
  std::int64_t reweigh();
  // As reweigh(), for a caller whose work is the weighing: a failed store is logged and its
  // SQLiteError thrown, so that nothing reads as weighed.
  std::int64_t reweighOrFail();
  // Keyword matching over the nodes, read from the database's keyword index, which the
  // database keeps in step with every write of a node: nothing to load, nothing to add.
  Lexicon& lexicon() const;
  // The embedding backend reindex() configures. A caller that stores what it embeds embeds
  // through embed() below, which follows the stored backend and says which backend made the
  // vectors.
  Embedder& embedder() const { return *embedder_; }
  // Points the embedder at the backend the stored vectors were made with ("embedding.backend",
  // one kv row read afresh) when it differs from the embedder's and this process can serve it
  // (the first enabled local provider for a server's model; the built-in one), so that a
  // long-lived process follows a switch another process made, without a restart: while
  // another process rebuilds, the stored backend is still the old one, and after the move it
  // is the new (the vector index follows the moved vectors by itself, see index()). Nothing is
  // re-pointed while this process itself switches backends
  // (switchEmbedding, a start's rebuild). Logs "Embedding follows ..." when it re-points.
  // Never throws but DatabaseDamagedError (an unreadable setting changes nothing). A re-pointing
  // also asks the vector filling (startVectorFilling) for a pass at once.
  void followStoredBackend();
  // followStoredBackend(), then the embedder's vectors of `texts` with the backend that made
  // them; throws as Embedder::embed does, and EmbeddingSpaceError when this process cannot
  // serve the stored backend (no server for it, or a server it followed to that answers with
  // an error status), logging that text once (again only after the backend served or changed).
  // Outside its own switch of backends (switchEmbedding, a start's rebuild). Every path that
  // stores a vector it embeds embeds through this.
  Embedder::Embedded embed(const std::vector<std::string>& texts);
  // The same for one text: its vector (empty when there is none) is the only element.
  Embedder::Embedded embed(const std::string& text);
  // Vectors of `texts` to compare with the stored ones: as embed(), then, when the stored
  // backend is no longer the one that made them (another process switched while the request
  // was out), made again with the stored backend (followed as writes follow it), so that a
  // query is only ever compared with vectors of its own backend. Throws as embed() does, and
  // EmbeddingSpaceError when the stored backend changed again at each of three tries. Every
  // search of stored vectors with a query vector (the dossier, a story's duplicates) embeds
  // through this, and checks storedBackend() against the query's once its searches are done.
  Embedder::Embedded embedQuery(const std::vector<std::string>& texts);
  Embedder::Embedded embedQuery(const std::string& text);
  // The stored vectors' backend ("embedding.backend", read afresh); none before the first start.
  // Throws SQLiteError, DatabaseDamagedError.
  std::optional<std::string> storedBackend() const;
  // How often a long-lived process fills the rows left without a vector, in seconds of clock().
  static constexpr double kVectorFillSeconds = 300;
  // Starts the vector filling of a long-lived process (serve, the dashboard) as a background
  // task: every kVectorFillSeconds on clock(), and at once after followStoredBackend re-points
  // the embedder, one pass of fillMissingVectors. Stopped (its request in flight aborted)
  // before the engine is destroyed. A second call starts nothing.
  void startVectorFilling();
  // One pass of the filling: the nodes and questions without a vector get one of the stored
  // backend when this process can serve it, in batches of 32, each asked with no transaction
  // open and stored through the checked writers in a short transaction of its own; a failing
  // server, a refused write (another process switched meanwhile) or `stop` ends the pass,
  // leaving the rest for the next. The number of rows given a vector. Throws only
  // DatabaseDamagedError.
  std::int64_t fillMissingVectors(const std::stop_token& stop = {});
  const Clock& clock() const { return clock_; }
  Sleeper& sleeper() const { return sleeper_; }
  BackgroundTasks& background() { return background_; }
  // The map layers in the folder "Maps" beside the database file (not created here) and the
  // offline gazetteer in "gazetteer.sqlite" inside it (opened on first use by the places
  // code); each is safe to use from any thread (places/map_data.h, places/gazetteer.h).
  MapData& maps() const { return *maps_; }
  Gazetteer& gazetteer() const { return *gazetteer_; }

  // ---- Log -------------------------------------------------------------------------------------

  // Receives every log line, on the logging thread, outside every engine lock; must be safe
  // to call from several threads at once. Replaces the previous handler (initially one that
  // does nothing).
  using LogHandler = std::function<void(const std::string&)>;
  void onLog(LogHandler handler);
  // Appends the line to the log ring, then hands it to the installed handler. Never throws
  // (an exception of the handler is swallowed).
  void log(std::string_view line);
  // The log ring's lines appended strictly after `since`, the newest 40 at most, oldest first.
  std::vector<LogLine> recentLog(TimePoint since) const;

  // ---- Last simulation -------------------------------------------------------------------------

  // The result of the latest simulation run of this process (estimation/simulation_run.h),
  // for a host application; none until one has run. Read and replaced under the state lock.
  std::shared_ptr<const SimulationResult> lastSimulation() const;
  // Replaces it; the simulation run calls this with each result.
  void setLastSimulation(std::shared_ptr<const SimulationResult> result);

  // ---- Short numbers ------------------------------------------------------------------------------

  // `value` as the forecasting site's bot writes numbers in its log lines and comments:
  // "%.0f" at a magnitude of 100 or more, else "%.3g" (three significant digits; also for a
  // value that is not a number), in the C locale whatever the process's locale.
  static std::string number(double value);

  // ---- Model-call gateway (engine_call.cpp) ------------------------------------------------------
  // Every language-model request of the system goes through call(). Budget, caps and rest
  // periods live in the usage and settings tables, so they hold across processes; nothing is
  // reserved, so concurrent calls may together pass a cap or the budget by the calls in flight.

  // Asks `model` of `provider`, in this order: refuses a paid provider (not local, not a
  // subscription tool) once the month's spend has reached the monthly budget (overBudget);
  // refuses a provider that has made its daily cap of calls today and rests it until the
  // next local midnight (outOfUsage); hands Claude Code calls to callClaude() when the
  // Claude routing is on; refuses a resting provider (outOfUsage); sends the light purposes
  // on an Ollama provider to the light local model first (the requested model when that
  // fails); records one usage row for the answer, priced by the model asked when the
  // answer has no cost (a reported cost no call can have, see UsageStore::isPlausibleCost,
  // counts as none and is logged). An out-of-usage answer rests the provider until the reset
  // time it names, or for a day. Other client errors pass through unchanged; a failed call
  // writes no usage row. Blocks the calling thread.
  LLMResponse call(const ProviderConfig& provider, const std::string& model, const LLMRequest& request);
  // The end of the provider's rest period ("rest.<id>") when it lies strictly after `now`;
  // a stored value that is not a usable time counts as no rest (ProviderRegistry::storedTime).
  std::optional<TimePoint> restingUntil(const ProviderConfig& provider, TimePoint now) const;
  // The cost of the usage rows since the start of the current local month (UsageStore::spend); 0
  // on a database error (a damaged file throws).
  double spendThisMonth() const;
  // The usage summed by provider and model since the start of the current local month
  // (UsageStore::usageSummary), by cost and then calls, both descending; empty on a database
  // error (a damaged file throws). For a host application: no command shows it.
  std::vector<UsageSummary> usageThisMonth() const;
  // The usage rows of the provider since the start of the current local day; 0 on a database
  // error (a damaged file throws).
  std::int64_t callsToday(const std::string& providerID) const;

  // ---- Claude routing (claude_routing.cpp) --------------------------------------------------------

  // A Claude Code call sized by purpose and planned over the two Claude allowances: the
  // models of the plan are asked in order, a limit message closing its allowance and moving
  // on to the next. Records its own usage rows (cost 0). Throws outOfUsage when the plan is
  // empty or its last model reports a limit; any other error at once.
  LLMResponse callClaude(const ProviderConfig& provider, const std::string& model, const LLMRequest& request);
  // Both allowances' use over 5 hours and a week (from the usage rows of every Claude Code
  // provider), their ceilings and blocks, at `now`.
  ClaudePools claudePools(TimePoint now) const;
  // Records a limit message from `model`: blocks its allowance until the reset time (an hour
  // when none), lowers that ceiling to 90 % of the use met, and logs it.
  void noteClaudeLimit(std::string_view message, std::string_view model, TimePoint now);

  // ---- Start-up (engine_prepare.cpp) -------------------------------------------------------------

  // The start-up work of every process: one-time source migrations, the start-up steps of
  // other subsystems, map preparation as a background task, local-model discovery and
  // reindex(). The problems of outside services only reach the log. Throws SQLiteError when a
  // write of its own steps fails (a one-time migration and its marker, and what reindex()
  // throws), std::runtime_error when the rule base's seed cannot be stored (RuleBaseSteps), and
  // DatabaseDamagedError; the program then fails the command with it. Once a stop is
  // requested (requestStop) it returns before its next step; each step it skips is done by a
  // later start.
  void prepare();
  // Asks the engine's work to stop, for a program that is ending itself (a signal while it
  // prepares, or a second one while a server finishes its requests): prepare() and reindex()
  // return before their next step (reindex between batches of node vectors too), and the
  // engine's outside requests are abandoned from then on, those in progress within about a
  // second: the local embedding server's, the model calls of call() through a model service's
  // interface (its waits between attempts included), and the relay's requests to the fleet.
  // Each fails as a call that cannot reach its service does (TransportError "the transfer was
  // stopped"), so what it would have written stays as a failed call leaves it; a relay
  // forecast's wait for its answer ends as one that ran out of patience. The model tools run
  // as child processes are not touched here (the signal watcher ends them). May be called
  // from any thread; cannot be undone.
  void requestStop();
  bool stopRequested() const;
  // The token of requestStop, for an outside request the engine's caller makes on its behalf.
  std::stop_token stopToken() const;
  // Makes the search indexes match the database (embedding backend, node vectors, vector and
  // keyword indexes marked for loading at their first use, question vectors, rule-base steps
  // (those of EngineOptions::ruleBase among them), event weights). Returns the error (its
  // description, also logged) that stopped the embedding of nodes, none when every node that
  // needed a vector got one or a stop request (requestStop) cut the work short. No write
  // transaction is open while the embedding server is asked: each batch of vectors is stored in
  // a short transaction of its own once its answer is in. Throws SQLiteError when the clearing
  // of every vector and the backend setting of a first start (or of stored vectors whose
  // backend this process cannot serve) or the rule votes' recount cannot be written;
  // std::runtime_error when the rule base's seed cannot be stored (RuleBaseSteps);
  // DatabaseDamagedError.
  //
  // When the configured backend differs from the one the stored vectors were made with
  // ("embedding.backend"), every vector is made again with it as switchEmbedding does, by the
  // one process that holds the rebuilders' lock (an exclusive flock on
  // "<database>.rebuild.lock", named after the database's own file with links resolved, so
  // every name of one file finds it; let go however the process ends): the new backend must
  // first embed one short text; then a vector is made for every node, question and rule
  // beside the stored ones (EmbeddingStore's staged vectors, in a scratch file beside the
  // database, a batch of 256 a transaction), in rounds that catch up what others write
  // meanwhile; once a round leaves few rows without one (see rebuildVectors) and all have one
  // length, they are put in place with "embedding.backend" set (in short transactions under
  // the lock, tried again while other processes hold the database, see rebuildVectors and
  // moveInPieces), the scratch file is removed, and the
  // rows left without a vector are embedded with the new backend by the rest of this start.
  // Meanwhile every other process reads and writes as usual with the stored vectors and their
  // backend; a start that finds the lock held leaves the rebuild to
  // its holder, logs "Embedding stays on LABEL while another process makes the vectors of ...",
  // and embeds its new nodes with the stored backend, without waiting. A rebuild that fails
  // or is cut short keeps the stored vectors and their backend, points the embedder at that
  // backend for this process, and logs (and returns) "Embedding stays on LABEL: the embedding
  // model MODEL of the setting embeddingModel ..., so the stored vectors are kept." and how to
  // go back (drovi-settings embeddingModel --default); the batches it stored stay, and the
  // next start with the same backend goes on from them (another backend's are dropped; vectors
  // that differ in length are dropped with the failure). Two stops keep the stored vectors too
  // but give no way back, since the model is not at fault: something no rebuild made at the
  // scratch file's path (a symbolic link, a folder, another program's file), found before the
  // server is asked and left as it is, logs "Embedding stays on LABEL: PATH is ..., where a
  // rebuild keeps the vectors it makes; it is left as it is: remove it, and the next start makes
  // the vectors of ..."; a move that other processes kept out through all its tries logs
  // "Embedding stays on LABEL for now: the vectors of ... are made, but other processes held the
  // database through every try to put them in place (...); the switch completes at the next
  // start." (the next start only moves them). Stored vectors whose backend this process cannot
  // serve, and a first start's (no "embedding.backend" yet), are cleared and made again in
  // batches instead, as a new database's are: every vector is forgotten and the backend set in
  // one transaction, so that no writer still on the old backend stores a vector between the
  // two. A node embedding that fails otherwise is logged "Embedding stopped: ...", keeping the
  // batches stored before it.
  std::optional<std::string> reindex();
  // Embeds every question that has no vector, in batches of 256, each asked with no
  // transaction open and stored in a transaction of its own; a failing embedding server, or a
  // switch of the stored backend by another process meanwhile, leaves the rest without a vector
  // for a later call, and a batch that cannot be stored is logged.
  // Throws only DatabaseDamagedError.
  void embedQuestions();
  // Switches the embedding backend to `model` (empty: the on-device embedding) as one change,
  // for `use-embedding`: the new backend must first embed one short text; then, holding the
  // rebuilders' lock, the vectors are made beside the stored ones as reindex() makes them, and
  // the setting embeddingModel lands in the one transaction that puts them in place; finally
  // reindex() does the rest of its work (and embeds what the move left without a vector).
  // When the backend does not answer, fails midway or is stopped, or answers vectors that
  // differ in length, or another process holds the lock, or something no rebuild made is at
  // the scratch file's path ("embeddingModel was not changed: PATH is ...: remove it and try
  // again."), or other processes held the database through every try of the move (the vectors
  // made are kept: "... trying again puts them in place."), the setting, "embedding.backend"
  // and every stored vector stay as they were, the embedder goes back to the old backend, and
  // the returned text says so, naming the setting.
  // No write transaction is open while the server is asked. Throws SQLiteError when the rest
  // of reindex() does, and DatabaseDamagedError.
  std::optional<std::string> switchEmbedding(const std::string& model);
  // The check switchEmbedding makes first, alone, for a settings editor that stores the
  // setting and leaves the rebuild to the next start: whether `model` (empty: the built-in
  // embedding), on the local provider reindex() would choose for it, embeds one short text.
  // None when it does; else the text "embeddingModel was not changed: ..." naming the problem
  // and the way back. Changes nothing; the engine's embedder is not touched.
  std::optional<std::string> checkEmbeddingModel(const std::string& model);

 private:
  // The registry's settings document, read afresh, and written back whole.
  EngineSettings readSettings() const;
  void writeSettings(const EngineSettings& settings);
  std::unique_ptr<LLMClient> clientFor(const ProviderConfig& provider);
  // Points the embedder at the first enabled local provider when an embedding model is set,
  // else at no server.
  void configureEmbedder();
  // Embeds up to 500,000 nodes without a vector in batches of 256, one transaction each; a
  // failing server stops the walk for this start, and its error is returned; a batch whose
  // backend another process switched away from meanwhile is not stored and ends the walk
  // (logged, no error). `batch` and `stop` as the vector filling uses them; `stored` counts the
  // nodes given a vector.
  std::optional<std::string> embedNodes(size_t batch = 256, const std::stop_token& stop = {},
                                        std::int64_t* stored = nullptr);
  // embedQuestions in batches of `batch`, ended by `stop`; the number of questions given a vector.
  std::int64_t embedQuestionsIn(size_t batch, const std::stop_token& stop);
  // The stored backend after following it, and whether this process serves it now.
  std::optional<std::string> followStored();
  // The EmbeddingSpaceError for `stored`, whose server (or its absence) cannot serve it for
  // `reason`; logged once per text.
  EmbeddingSpaceError unservable(const std::string& stored, const std::string& reason);
  // The vector filling's loop (startVectorFilling), its first pass due at `first` on clock().
  void fillVectorsUntil(const std::stop_token& stop, TimePoint first);
  // Makes a vector with the embedder's backend for every node, question and rule (rules only
  // with RuleBaseSteps::embed) beside the stored ones, going on from those it staged before,
  // then in one transaction: `alsoWrite` (when set), the vectors put in place, every reference
  // case's vector forgotten and "embedding.backend" set to the backend; the staging file is
  // removed after it. With `locked` (the caller holds the rebuilders' lock, so no other process
  // fills the table beside the vectors) the node vectors go in place in short transactions
  // instead (moveInPieces), the reads that decide the move in none, and that one transaction
  // is only the last of them. Rows written while a round runs are made in another round (each round
  // takes the rows there when it begins); the move goes ahead once a round leaves at most 256
  // rows without a vector, or no fewer than the round before, or after five rounds: those
  // rows then have no vector (never one of the old backend) until embedNodes, embedQuestions
  // or the rules' embedding makes theirs. The move (each of its transactions) waits for no
  // other writer inside SQLite: it is tried without waiting and, while another process holds the database, again after
  // 0.1 s on the engine's sleeper, up to 600 tries, so that writers committing in pieces of a
  // second or so let it in; when every try finds the database held, the staged vectors are kept
  // and the stop is `deferred` (a later rebuild goes on from them and only moves them). When
  // the backend is already the stored one, only `alsoWrite`. Nothing is put in place, with the
  // stop returned: `failed` when a stop was requested, a batch failed, or the vectors differ in
  // length (those staged are then dropped); `blocked` when something no rebuild made is at the
  // staging file's path (StagingFileError's line; it is left as it is). Never throws
  // SQLiteError (it is the reason returned); DatabaseDamagedError passes.
  // Why a rebuild put nothing in place, and what follows from it.
  struct RebuildStop {
    enum class Kind {
      failed,    // the backend failed, a stop was requested, or the vectors differ in length
      blocked,   // something no rebuild made is at the staging file's path (StagingFileError)
      deferred,  // the vectors are made and kept, but the database stayed held through the move's tries
    };
    Kind kind = Kind::failed;
    std::string reason;
  };
  std::optional<RebuildStop> rebuildVectors(const std::function<void()>& alsoWrite, bool locked);
  // rebuildVectors' move under the rebuilders' lock, once the vectors are staged: what a move
  // left beside the stored vectors is cleared, the node vectors are put beside them a piece of
  // 1,024 nodes a transaction, then one transaction runs `alsoWrite`, puts them in place with
  // the questions' and rules' (EmbeddingStore::putAsideInPlace) and sets "embedding.backend"
  // (`moved`; only `alsoWrite` when another process put the backend in place first), and the
  // old vectors are cleared a piece at a time (a failure there is left to a later start).
  // Each transaction goes through `withTries`; its stop, or a stop request's, is returned.
  // `complete` is set once the last transaction is committed. Throws SQLiteError.
  std::optional<RebuildStop> moveInPieces(
      const std::function<void()>& alsoWrite,
      const std::function<std::optional<RebuildStop>(const std::function<void()>&)>& withTries, bool& complete,
      bool& moved);
  // reindex()'s rebuild when the configured backend is not `stored`, the stored vectors' one.
  std::optional<std::string> rebuildAtStart(const std::string& stored);
  // Drops the vectors a rebuild staged when no process rebuilds (the backend was set back
  // before it finished), and clears a table of vectors a move left beside the stored ones (cut
  // short before or after they went in place) a piece a transaction, without waiting for
  // another writer and without an error.
  void dropLeftStaging();
  void rest(const ProviderConfig& provider, TimePoint until);
  void recordUsage(std::string_view provider, std::string_view model, std::string_view purpose,
                   const LLMResponse& response, double cost);

  const Clock& clock_;
  Sleeper& sleeper_;
  std::function<std::unique_ptr<LLMClient>(const ProviderConfig&)> clients_;
  RuleBaseSteps ruleBase_;
  std::unique_ptr<VectorIndex> index_;
  std::unique_ptr<Embedder> embedder_;
  // Set by reindex(), cleared by the load at the first use after it; changed only under the
  // database's lock, read without it on the way in.
  mutable std::atomic<bool> vectorsWanted_{false};
  LogRing logRing_;
  mutable std::mutex stateLock_;
  LogHandler logHandler_;                               // guarded by stateLock_
  std::shared_ptr<const SimulationResult> simulation_;  // guarded by stateLock_
  std::unique_ptr<Store> store_;
  std::unique_ptr<Lexicon> lexicon_;  // reads store_'s database
  std::unique_ptr<StoreCache> storeCache_;
  std::unique_ptr<ProviderRegistry> registry_;
  std::unique_ptr<MapData> maps_;
  std::unique_ptr<Gazetteer> gazetteer_;
  // requestStop's source; the embedder holds its token.
  std::stop_source stop_;
  // Above 0 while this process switches its embedding backend itself (switchEmbedding, a
  // start's rebuild): the embedder then points at the new backend before it is stored, and
  // followStoredBackend leaves it there.
  std::atomic<int> switching_{0};
  // The embedding's follow-up state, under embeddingLock_: the backend followStoredBackend last
  // pointed the embedder at, the last EmbeddingSpaceError text logged, whether the vector
  // filling runs and whether it is asked for a pass.
  mutable std::mutex embeddingLock_;
  std::string followed_;
  std::string toldUnservable_;
  bool filling_ = false;
  bool fillWanted_ = false;
  std::condition_variable_any fillChanged_;  // notified when fillWanted_ is set
  // Declared last so that it is destroyed first; the destructor also joins it explicitly.
  BackgroundTasks background_;
};

}  // namespace drovi
