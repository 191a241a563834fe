#pragma once
// Engine: the one object of a process through which every subsystem reaches the database,
// the model providers, the indexes and the log. The command-line program builds exactly one,
// installs a log handler, runs prepare() and then runs one command.
//
// The engine owns its long-lived objects (store and its cache, log ring, background tasks)
// and the core operations: the log, the model-call gateway `call` (engine_call.cpp), the
// Claude routing (claude_routing.cpp) and the start-up `prepare`/`reindex`
// (engine_prepare.cpp). The engine operations of other subsystems are free functions taking
// an Engine& in their own folders; steps of theirs that the engine runs go through
// engine_hooks.h.
//
// Thread safety: one engine is shared by every thread of the process; every public member
// may be called from any thread. The state lock guards the log handler and the last
// simulation result; the log ring has its own lock; the two are never held together, and
// the log handler is called outside both. Everything else is set once in the constructor.
//
// Lifetime: the destructor first stops and joins the engine's background tasks, then
// releases the rest; nothing the engine started outlives it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/engine/background_tasks.h"
#include "drovi/engine/log_ring.h"
#include "drovi/platform/clock.h"

namespace drovi {

class Store;
class StoreCache;
// The result of one Monte Carlo run; defined by the estimation code, kept here opaquely.
struct SimulationResult;

// What a test or host may put in place of the process-wide defaults.
struct EngineOptions {
  // The clock for log stamps, budgets, caps and rest periods; null: systemClock(). Must
  // outlive the engine.
  const Clock* clock = nullptr;
};

class Engine {
 public:
  // Builds the engine on the database file at `path`: the log ring, the store (creates the
  // folder, opens and migrates the database), its cache, the paths of the map data beside
  // the database, then the construction hooks (default prices, the seed, a legacy exchange
  // folder). Throws what the store's opening throws; nothing is left behind then.
  explicit Engine(const std::string& path, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Store& store() const { return *store_; }
  StoreCache& storeCache() const { return *storeCache_; }
  const Clock& clock() const { return clock_; }
  BackgroundTasks& background() { return background_; }
  // The folder "Maps" beside the database file (not created here), and the offline
  // gazetteer's database file inside it (opened on first use by the places code).
  const std::string& mapsFolder() const { return mapsFolder_; }
  const std::string& gazetteerPath() const { return gazetteerPath_; }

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

  std::shared_ptr<const SimulationResult> lastSimulation() const;
  void setLastSimulation(std::shared_ptr<const SimulationResult> result);

  // ---- Start-up (engine_prepare.cpp) -------------------------------------------------------------

  // The start-up work of every process: one-time source migrations, the start-up steps of
  // other subsystems, map preparation as a background task, local-model discovery and
  // reindex(). Never throws; problems only reach the log.
  void prepare();
  // Makes the search indexes match the database (embedding backend, node vectors, vector and
  // keyword indexes, question vectors, rule-base steps, event weights). Never throws.
  void reindex();
  // Embeds every question that has no vector. Never throws.
  void embedQuestions();

 private:
  const Clock& clock_;
  LogRing logRing_;
  mutable std::mutex stateLock_;
  LogHandler logHandler_;                               // guarded by stateLock_
  std::shared_ptr<const SimulationResult> simulation_;  // guarded by stateLock_
  std::unique_ptr<Store> store_;
  std::unique_ptr<StoreCache> storeCache_;
  std::string mapsFolder_;
  std::string gazetteerPath_;
  // Declared last so that it is destroyed first; the destructor also joins it explicitly.
  BackgroundTasks background_;
};

}  // namespace drovi
