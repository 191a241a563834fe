#pragma once
// The steps of the engine's start-up, construction and caches that other subsystems own,
// gathered in one place. A hook's body is in engine_hooks.cpp when its owner lies below the
// engine, else in the owner's folder (agents/, modules/).
//
// Every hook is called on the caller's thread and never throws (a failure is logged or
// dropped inside it), except the rule and credit readers, which only never throw.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/store_cache.h"
#include "drovi/llm/llm.h"
#include "drovi/places/geocoded_place.h"

namespace drovi {

class Engine;
class Store;
struct ProviderConfig;

namespace hooks {

// ---- Construction ----------------------------------------------------------------------------

// The one-time seed of the knowledge graph and the default sources (the seeder's own marker
// keeps it to once).
void seedIfNeeded(Engine& engine);
// Points the harvest-folder setting at a legacy exchange folder (agents/exchange.h; the body
// is defined in agents/exchange_hooks.cpp, as the exchange folder lies above the engine).
void adoptLegacyExchange(Engine& engine);

// ---- Start-up preparation ----------------------------------------------------------------------

// The two finance headline feeds, once ("sources.yahoo"; engine/finance_feeds.h).
void addYahooFeeds(Engine& engine);
// Creates the finding-tag table when missing and tags the stored findings once
// ("tags.backfilled", graph/finding_tags.h).
void prepareTags(Engine& engine);
// The starter questions, once ("questions.starter"); returns how many were added
// (engine/starter_questions.h).
std::int64_t addStarterQuestions(Engine& engine, bool force);
// Places every current event again when "places.version" is not "9" (places/placing.h);
// a failed pass is logged and tried again at the next start.
void backfillPlaces(Engine& engine);
// Makes the map layers and the gazetteer ready; runs as an engine background task and
// returns soon after `stop` is requested (engine/map_preparation.h).
void prepareMaps(Engine& engine, std::stop_token stop);
// Re-places the geocoder's cached model answers with a usable gazetteer once; returns how
// many changed (places/geocoding.h).
std::int64_t recheckGeocoded(Engine& engine);
// The geocoder's cache, place name -> answer (places/geocoding.h).
std::map<std::string, GeocodedPlace> geocodedPlaces(Engine& engine);

// ---- Re-indexing ------------------------------------------------------------------------------

// The expert modules lie above the engine, so the bodies of their three hooks are defined
// in modules/module_hooks.cpp, beside the code they call (modules/rule_base.h).
// Inserts the seed rules of every module whose marker "modules.seed.<id>" is missing.
void seedModules(Engine& engine);
// Recomputes each rule's votes from its provenance; returns how many changed
// (Store::recountRuleVotes).
std::int64_t recountRuleVotes(Engine& engine);
// Adds the owner's principles once ("modules.owner").
void seedOwnerPrinciples(Engine& engine);
// Embeds the rules without a vector.
void embedRules(Engine& engine);
// Recomputes the weight of every current event (graph/event_weights.h); returns the number
// of current events.
std::int64_t reweigh(Engine& engine);

// ---- Outside agents ------------------------------------------------------------------------------

// The agent fleet's webhook address: DROVI_SENTREL_URL when present (even empty, which
// leaves the fleet unset), else the keychain account "sentrel-url" (not read while
// DROVI_NO_KEYCHAIN is present); "" when neither has one. Defined in agents/dispatch_hooks.cpp
// (SentrelLink::url).
std::string sentrelURL();

// The exchange folder of the current settings, for the code below the agents' folder:
// `harvest` is the setting harvestFolder with a leading "~" expanded, `root` its parent
// folder (agents/exchange.h, `exchange(engine)`; defined in agents/exchange_hooks.cpp).
struct ExchangeFolder {
  std::filesystem::path root;
  std::filesystem::path harvest;
  // Something (a link too) exists at the harvest path.
  bool exists() const;
};
ExchangeFolder exchangeFolder(Engine& engine);

// Creates the exchange folder, its sub-folders and missing documents; returns the names of
// the documents written. Throws the std::filesystem::filesystem_error of the first folder or
// document that cannot be made (`Exchange::bootstrap`, agents/exchange_hooks.cpp).
std::vector<std::string> bootstrapExchange(Engine& engine);

// ---- Readers of the store cache -----------------------------------------------------------------

// Store::rules, Store::ruleEmbeddings and Store::credits.
std::vector<ExpertRule> rules(Store& store, const std::optional<std::string>& module, bool enabledOnly);
std::vector<std::pair<std::int64_t, std::vector<float>>> ruleEmbeddings(Store& store, const std::string& module);
std::vector<Credit> credits(Store& store, std::int64_t minimumUses, const std::optional<std::string>& sphere);

}  // namespace hooks
}  // namespace drovi
