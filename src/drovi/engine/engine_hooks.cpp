// The stand-ins of engine_hooks.h. A hook whose owning code has landed calls that code here.

#include "drovi/engine/engine_hooks.h"

#include <stdexcept>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/finance_feeds.h"
#include "drovi/engine/map_preparation.h"
#include "drovi/engine/provider_registry.h"
#include "drovi/engine/starter_questions.h"
#include "drovi/graph/event_weights.h"
#include "drovi/graph/finding_tags.h"
#include "drovi/places/gazetteer.h"
#include "drovi/places/geocoding.h"
#include "drovi/places/placing.h"
#include "drovi/platform/files.h"
#include "drovi/seed/seeder.h"

namespace drovi::hooks {

// Forwards calls made with an Engine to the free functions and Store methods that do the work, so
// a caller needs no knowledge of which collaborator each job takes. The forwarders pass on the
// engine's store and, where needed, its gazetteer, clock or log, and keep no state of their own.
// The exchange folder is the exception: its paths are worked out here from the settings, and its
// existence is checked on disk only when asked.
void seedIfNeeded(Engine& engine) { Seeder::seedIfNeeded(engine.store()); }
void adoptLegacyExchange(Engine&) {}

void addYahooFeeds(Engine& engine) { addFinanceFeeds(engine.store()); }

void prepareTags(Engine& engine) { FindingTags::prepare(engine.store()); }

// The drovi:: qualifier picks the function in the outer namespace; unqualified, the name would
// also find this hook, which takes the same arguments.
std::int64_t addStarterQuestions(Engine& engine, bool force) { return drovi::addStarterQuestions(engine, force); }
void backfillPlaces(Engine& engine) {
  // The callback holds the engine by reference, so it must not be called after the engine is gone.
  drovi::backfillPlaces(engine.store(), [&engine](const std::string& line) { engine.log(line); });
}
void prepareMaps(Engine& engine, std::stop_token stop) { drovi::prepareMaps(engine, stop); }
std::int64_t recheckGeocoded(Engine& engine) {
  return drovi::recheckGeocoded(engine.store(), engine.gazetteer(),
                                [&engine](const std::string& line) { engine.log(line); });
}
std::map<std::string, GeocodedPlace> geocodedPlaces(Engine& engine) { return drovi::geocodedPlaces(engine.store()); }

// seedModules, seedOwnerPrinciples and embedRules: modules/module_hooks.cpp.
std::int64_t recountRuleVotes(Engine& engine) { return engine.store().recountRuleVotes(); }
std::int64_t reweigh(Engine& engine) {
  return drovi::reweigh(engine.store(), engine.clock(), [&engine](const std::string& line) { engine.log(line); });
}

// sentrelURL: agents/dispatch_hooks.cpp.

bool ExchangeFolder::exists() const {
  // With an error_code the check does not throw: a path that cannot be examined, for example for
  // lack of permission, counts as absent.
  std::error_code error;
  return std::filesystem::exists(harvest, error);
}

ExchangeFolder exchangeFolder(Engine& engine) {
  ExchangeFolder folder;
  folder.harvest = files::expandTilde(engine.registry().settings().harvestFolder);
  // "exchange/harvest/" names the same folder as "exchange/harvest".
  if (!folder.harvest.has_filename() && folder.harvest.has_relative_path()) folder.harvest = folder.harvest.parent_path();
  // Relies on the trailing separator being gone: "exchange/harvest" gives the root "exchange",
  // while "exchange/harvest/" would give "exchange/harvest". A bare "harvest" leaves the root
  // empty.
  folder.root = folder.harvest.parent_path();
  return folder;
}

// Agrees with bootstrapExchange, which throws on every call; a caller that asks here first avoids
// the exception.
bool canBootstrapExchange() { return false; }
std::vector<std::string> bootstrapExchange(Engine&) {
  throw std::runtime_error("the exchange folder is not available in this build");
}

std::vector<ExpertRule> rules(Store& store, const std::optional<std::string>& module, bool enabledOnly) {
  return store.rules(module, enabledOnly);
}
std::vector<std::pair<std::int64_t, std::vector<float>>> ruleEmbeddings(Store& store, const std::string& module) {
  return store.ruleEmbeddings(module);
}
std::vector<Credit> credits(Store& store, std::int64_t minimumUses, const std::optional<std::string>& sphere) {
  return store.credits(minimumUses, sphere);
}

}  // namespace drovi::hooks
