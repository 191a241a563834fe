#include "drovi/engine/engine.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/printf.h>

#include "drovi/database/database_errors.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/database/store_cache.h"
#include "drovi/database/trace_store.h"
#include "drovi/database/vector_store.h"
#include "drovi/engine/exchange.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/lexicon.h"
#include "drovi/graph/vector_index.h"
#include "drovi/places/gazetteer.h"
#include "drovi/places/map_data.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/seed/seeder.h"

namespace drovi {

Engine::Engine(const std::string& path, EngineOptions options)
    : clock_(options.clock ? *options.clock : systemClock()),
      sleeper_(options.sleeper ? *options.sleeper : systemSleeper()),
      clients_(std::move(options.clients)),
      ruleBase_(std::move(options.ruleBase)),
      index_(std::make_unique<VectorIndex>()),
      embedder_(std::make_unique<Embedder>()),
      logRing_(clock_),
      logHandler_([](const std::string&) {}),
      background_([this](const std::string& name, const std::string& what) { log(name + " failed: " + what); }) {
  embedder_->setStop(stop_.get_token());
  // The embedding server's waits are told as the model services' are, and wait on the
  // engine's sleeper.
  Embedder::ServerCalls calls;
  calls.sleeper = &sleeper_;
  calls.announce = [this](const std::string& line) { log("Embedding: " + line); };
  // A failed server's window is counted on the engine's clock.
  calls.clock = &clock_;
  embedder_->setServerCalls(std::move(calls));
  // The server's vectors keep the length of the stored ones while the backend they were made
  // with is in use: the index's dimension, that of the first node vector.
  embedder_->setStoredLength([this](const std::string& backend) -> std::optional<size_t> {
    return orEmpty([&]() -> std::optional<size_t> {
      const std::optional<std::string> stored = SettingsStore(store_->db()).get("embedding.backend");
      if (!stored || *stored != backend) return std::nullopt;
      const std::int64_t bytes = VectorStore(store_->db()).firstVectorBytes();
      if (bytes < 4) return std::nullopt;
      return static_cast<size_t>(bytes / 4);
    });
  });
  store_ = options.profile ? std::make_unique<Store>(path, options.profile) : std::make_unique<Store>(path);
  lexicon_ = std::make_unique<Lexicon>(store_->db());
  StoreCacheReaders readers;
  readers.rules = [this](Store& store, const std::optional<std::string>& module, bool enabledOnly) {
    return RuleStore(store.db(), clock_).rules(module, enabledOnly);
  };
  readers.ruleEmbeddings = [this](Store& store, const std::string& module) {
    return RuleStore(store.db(), clock_).ruleEmbeddings(module);
  };
  readers.credits = [](Store& store, std::int64_t minimumUses, const std::optional<std::string>& sphere) {
    return TraceStore(store.db()).credits(minimumUses, sphere);
  };
  storeCache_ = std::make_unique<StoreCache>(*store_, std::move(readers));
  const std::filesystem::path maps = std::filesystem::path(path).parent_path() / "Maps";
  maps_ = std::make_unique<MapData>(maps);
  gazetteer_ = std::make_unique<Gazetteer>((maps / "gazetteer.sqlite").string());
  ProviderRegistry::Options registryOptions;
  registryOptions.clock = &clock_;
  registryOptions.log = [this](const std::string& line) { log(line); };
  registry_ = std::make_unique<ProviderRegistry>(*store_, registryOptions);
  registry_->fillDefaultPricesOnce();
  Seeder::seedIfNeeded(*store_, clock_);
  adoptLegacyExchange(*this);
}

Engine::~Engine() {
  // A background request to the embedding server (the vector filling's) is aborted, not waited for.
  stop_.request_stop();
  background_.stopAndJoin();
}

void Engine::onLog(LogHandler handler) {
  if (!handler) handler = [](const std::string&) {};
  std::lock_guard<std::mutex> guard(stateLock_);
  logHandler_ = std::move(handler);
}

void Engine::log(std::string_view line) {
  try {
    std::string text(line);
    logRing_.append(text);
    LogHandler handler;
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      handler = logHandler_;
    }
    handler(text);
  } catch (...) {
    // catch-all: report: logging never fails its caller, and there is nowhere left to report to.
  }
}

std::vector<LogLine> Engine::recentLog(TimePoint since) const { return logRing_.since(since); }

namespace {

// Runs `load` once for a pending request (`wanted` set), under the database's lock: the
// first caller loads, the others wait for it on that lock and then find nothing to do.
template <class Load>
void loadIfWanted(SQLiteDB& db, std::atomic<bool>& wanted, Load&& load) {
  if (!wanted.load(std::memory_order_acquire)) return;
  db.exclusively([&] {
    if (!wanted.load(std::memory_order_relaxed)) return;
    load();
    wanted.store(false, std::memory_order_release);
  });
}

}  // namespace

VectorIndex& Engine::index() const {
  loadIfWanted(store_->db(), vectorsWanted_, [&] { index_->load(*store_); });
  return *index_;
}

Lexicon& Engine::lexicon() const { return *lexicon_; }

std::shared_ptr<const SimulationResult> Engine::lastSimulation() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return simulation_;
}

void Engine::setLastSimulation(std::shared_ptr<const SimulationResult> result) {
  std::lock_guard<std::mutex> guard(stateLock_);
  simulation_ = std::move(result);
}

std::string Engine::number(double value) {
  // fmt's printf is locale-independent, so a comma locale never turns "12.3" into "12,3".
  return std::fabs(value) >= 100 ? fmt::sprintf("%.0f", value) : fmt::sprintf("%.3g", value);
}

}  // namespace drovi
