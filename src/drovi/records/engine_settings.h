#pragma once
// EngineSettings: every user setting of the system in one plain value record, with a
// default for each field so that a new installation works without any settings, and its
// JSON form (the settings document stored under the settings key "settings").
//
// The document is one JSON object with one member per field, named exactly as the field.
// Reading is tolerant member by member: a member that is absent, null or of a form the
// field cannot take leaves that field at its default while the others still count, and
// members of other names are ignored. Writing always emits every field.
//
// Thread safety: the records are plain values; copy them freely between threads. The one
// shared item, WatchItem::broadGroup(), is built once in a thread-safe way and never
// changes.

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/platform/hashing.h"
#include "drovi/records/claude_share.h"
#include "drovi/records/effort.h"

namespace drovi {

// A settings document could not be read as a whole (it is not a JSON object), or a record
// could not be written (a real-number field is not finite). what() says which.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of the watchlist: a market symbol ("SPY") and its display name. Identified by
// its symbol; equal when both fields are equal.
struct WatchItem {
  std::string symbol;
  std::string name;

  bool operator==(const WatchItem&) const = default;

  // The default watchlist: 48 funds, sectors, large companies and countries, in a fixed
  // order.
  static const std::vector<WatchItem>& broadGroup();
};

// The settings record. Integers are signed 64-bit, reals 64-bit floats.
//
// Every field is listed once more in the document's field table (engine_settings.cpp),
// which drives reading and writing; a compile-time check there fails when a field is
// missing from it. Equality and defaults come from the declarations below.
struct EngineSettings {
  // Monthly spending limit in US dollars for providers billed per token.
  double monthlyBudgetUSD = 10.0;
  // Provider the automatic assignment prefers for the reading task; empty for none.
  std::string extractionProviderID;
  // Provider the automatic assignment prefers for the search tasks; empty for none.
  std::string scanProviderID;
  // Extremizing factor of the panel's first log-odds pooling stage.
  double extremize = 1.1;
  // Weight of the prediction-market price in the panel's second pooling stage.
  double marketWeight = 1.5;
  // Whether the panel's forecast request shows the models the market price.
  bool showMarketToModels = false;
  // Runs of the cross-impact Monte Carlo simulation.
  int64_t simulationRuns = 20000;
  // Reasoning effort asked for in the panel's forecast requests.
  Effort forecastEffort = Effort::High;
  // Offers the xAI model its code-interpreter tool.
  bool grokCodeInterpreter = false;
  // Embedding backend: empty for the on-device sentence embedding, else a local server's
  // model name.
  std::string embeddingModel;
  // Context length given to the Ollama client.
  int64_t localContextLength = 8192;
  // When not empty, light purposes on a local server go to this model first.
  std::string lightLocalModel;
  // Tournaments the Metaculus bot forecasts when none are named.
  std::vector<std::string> metaculusTournaments;
  // Which questions get search results for panel members: "all", "off", or (any other
  // value) Metaculus questions and those with a note of Celvar.
  std::string memberSearch = "tournament";
  // "model" has a search-capable model run a sphere's scan; any other value uses the
  // search services.
  std::string scanMethod = "search";
  // Order in which the search services are tried.
  std::vector<std::string> searchOrder = {"perplexity", "brave", "exa", "gdelt"};
  // Ids of the search services that are switched off.
  std::vector<std::string> searchOff;
  // Minutes between GDELT requests; above 0 one GDELT source per ingest pass, at 0 all.
  int64_t gdeltMinutesBetween = 5;
  // The exchange folder's harvest folder ("~" is the home folder); its parent is the
  // exchange folder.
  std::string harvestFolder = "~/drovi-exchange/harvest";
  // Kept for a host application; the library does not read these five.
  int64_t autoCycleMinutes = 60;
  int64_t idleToDailyHours = 2;
  int64_t idleToWeeklyDays = 3;
  bool sweepScansAllSpheres = true;
  bool webhookEnabled = false;
  // Port of the webhook server when the serve command names none.
  int64_t webhookPort = 8787;
  // Kept for a host application (dashboard server on or off).
  bool viewerEnabled = false;
  // Port of the dashboard server.
  int64_t viewerPort = 8788;
  // Kept for a host application (dashboard reachable from other hosts).
  bool viewerNetwork = false;
  // Request header that carries the agent fleet's key.
  std::string sentrelHeader = "Authorization";
  // Above 0, a forecast that moved at least this far commissions a deep dive; 0 is off.
  double autoDeepDiveMove = 0.0;
  // Target of automatic deep dives when the research task has no assignee.
  std::string autoDeepDiveTarget;
  // Contact in the User-Agent of fund-filing requests; filings need an at sign in it.
  std::string secContact;
  // Symbols tracked by the market refresh, the finance readings and the modules.
  std::vector<WatchItem> watchlist = WatchItem::broadGroup();
  // At 2 or more (with at least two answers) the panel runs a second round.
  int64_t deliberationRounds = 2;
  // Whether panel members are given seats.
  bool panelSeats = true;
  // Allowance of automatic panel deliberations: 0 off, negative automatic.
  int64_t autoDeliberate = 0;
  // Least hours between automatic panel deliberations.
  int64_t autoDeliberateHours = 1;
  // The Claude routing treats standard jobs of purpose "forecast" as heavy.
  bool opusForecasts = false;
  // Index, into the twelve spheres, of the sphere the scan rotation takes next.
  int64_t sphereCursor = 0;
  // For each model-task id, its assignees in order: provider ids or "sentrel".
  std::map<std::string, std::vector<std::string>> taskModels;
  // Whether the finance readings (movers, options, companies) run.
  bool yahooExtras = true;
  // When off, the crowd-mood refresh does nothing.
  bool crowdMood = true;
  // Calls to a Claude subscription provider go through the allowance routing.
  bool claudeRouting = true;
  // Ceilings of the Claude allowances in list-price dollars.
  ClaudeShare claudeShare;
  // Forecast runs ask the agent fleet for a relay forecast (when its address is set).
  bool relayForecasts = false;
  // Most relay forecast requests in the last 24 hours.
  int64_t relayDailyCap = 12;
  // Minutes the panel waits for a relay answer, before adjustment.
  int64_t relayWaitMinutes = 3;

  // All fields equal: reals by value (a NaN is never equal), texts exactly, lists in
  // order, taskModels as a map.
  bool operator==(const EngineSettings&) const = default;

  // Ports a settings screen offers for the webhook server: 8787, 8789, 8790 and 9797
  // without viewerPort, plus webhookPort, without repeats, ascending.
  std::vector<int64_t> webhookPortChoices() const;
  // True when webhookPort equals viewerPort.
  bool webhookClashesWithViewer() const;

  // The settings document. Throws SettingsError when a real-number field (monthlyBudgetUSD,
  // extremize, marketWeight, autoDeepDiveMove or a ceiling of claudeShare) is not finite,
  // since JSON cannot carry it.
  JSONValue toJSON() const;
  // The settings document as compact JSON text; throws as toJSON().
  std::string text() const;

  // Reads a settings document by the tolerant rules above. Throws SettingsError when the
  // value is not a JSON object; never because of a single member.
  static EngineSettings fromJSON(const JSONValue& document);
  // Parses `text` and reads it. Throws JSONParseError when it is not JSON, SettingsError
  // when it is not an object. Callers that want the defaults on failure catch either.
  static EngineSettings fromText(std::string_view text);

  // Three-way merge for a settings editor: this record is the current settings, `edit`
  // the settings as the editor first showed them, `to` as the editor leaves them. The
  // result is the current settings with every document member that differs between
  // `edit` and `to` taken from `to` (whole members: a change to one entry of taskModels
  // replaces the whole map). When any record cannot be written, the result is `to`.
  // Never throws.
  EngineSettings applying(const EngineSettings& edit, const EngineSettings& to) const;
};

}  // namespace drovi

// Hashing covers both fields of an item.
template <>
struct std::hash<drovi::WatchItem> {
  size_t operator()(const drovi::WatchItem& item) const noexcept {
    size_t seed = std::hash<std::string>{}(item.symbol);
    drovi::hashCombine(seed, std::hash<std::string>{}(item.name));
    return seed;
  }
};
