#include "drovi/records/settings_table.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "drovi/json/json_value.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

using F = SettingForm;

constexpr std::string_view kModels = "Settings > Models";
constexpr std::string_view kSweep = "Settings > Sweep";
constexpr std::string_view kSearch = "Settings > Search";
constexpr std::string_view kHarvest = "Settings > Harvest";
constexpr std::string_view kWebhook = "Settings > Webhook";
constexpr std::string_view kDisplay = "Settings > Display";

const std::vector<std::string_view> kSearchServices = {"perplexity", "brave", "exa", "gdelt"};

std::vector<SettingInfo> buildTable() {
  return {
      // Who does the model work, and the panel's pooling.
      {"monthlyBudgetUSD",
       kModels,
       F::number,
       0,
       1e6,
       {},
       "monthly spending limit in US dollars for providers billed per token"},
      {"extractionProviderID",
       kModels,
       F::text,
       0,
       0,
       {},
       "provider preferred for reading signals into the graph; empty for none"},
      {"scanProviderID",
       kModels,
       F::text,
       0,
       0,
       {},
       "provider preferred for scans, harvests, research and resolution; empty for none"},
      {"taskModels",
       kModels,
       F::json,
       0,
       0,
       {},
       "for each model task, its assignees in order: provider ids or \"sentrel\""},
      {"forecastEffort",
       kModels,
       F::text,
       0,
       0,
       {"low", "medium", "high"},
       "reasoning effort asked for in the panel's forecast requests"},
      {"grokCodeInterpreter", kModels, F::onOff, 0, 0, {}, "offer the xAI model its code-interpreter tool"},
      {"embeddingModel",
       kModels,
       F::text,
       0,
       0,
       {},
       "embedding model of a local server; empty for the built-in feature hashing"},
      {"localContextLength", kModels, F::integer, 512, 1048576, {}, "context length given to the Ollama client"},
      {"lightLocalModel", kModels, F::text, 0, 0, {}, "when set, light jobs on a local server go to this model first"},
      {"extremize", kModels, F::number, 0.5, 3, {}, "extremizing factor of the panel's first log-odds pooling stage"},
      {"marketWeight",
       kModels,
       F::number,
       0,
       10,
       {},
       "weight of the prediction-market price in the panel's second pooling stage"},
      {"showMarketToModels", kModels, F::onOff, 0, 0, {}, "show the panel's models the market price"},
      {"deliberationRounds",
       kModels,
       F::integer,
       1,
       2,
       {},
       "at 2 (with at least two answers) the panel runs a second round"},
      {"panelSeats", kModels, F::onOff, 0, 0, {}, "give panel members seats"},
      {"autoDeliberate",
       kModels,
       F::integer,
       -1,
       1000,
       {},
       "allowance of automatic panel deliberations: 0 off, -1 automatic"},
      {"autoDeliberateHours", kModels, F::integer, 1, 720, {}, "least hours between automatic panel deliberations"},
      {"simulationRuns", kModels, F::integer, 100, 10000000, {}, "runs of the cross-impact Monte Carlo simulation"},
      // The automatic cycle and the Claude allowances.
      {"autoCycleMinutes",
       kSweep,
       F::integer,
       1,
       1440,
       {},
       "period of a host application's automatic cycle, in minutes"},
      {"idleToDailyHours",
       kSweep,
       F::integer,
       1,
       168,
       {},
       "kept for a host application: hours idle before the daily sweep"},
      {"idleToWeeklyDays",
       kSweep,
       F::integer,
       1,
       60,
       {},
       "kept for a host application: days idle before the weekly sweep"},
      {"sweepScansAllSpheres", kSweep, F::onOff, 0, 0, {}, "kept for a host application: a sweep scans every sphere"},
      {"sphereCursor", kSweep, F::integer, 0, 11, {}, "which of the twelve spheres the scan rotation takes next"},
      {"claudeRouting", kSweep, F::onOff, 0, 0, {}, "calls to a Claude subscription go through the allowance routing"},
      {"opusForecasts", kSweep, F::onOff, 0, 0, {}, "the Claude routing treats standard forecast jobs as heavy"},
      {"claudeShare", kSweep, F::json, 0, 0, {}, "ceilings of the Claude allowances in list-price dollars"},
      {"metaculusTournaments",
       kSweep,
       F::textList,
       0,
       0,
       {},
       "tournaments the Metaculus bot forecasts when none are named"},
      // Searches, sources and markets.
      {"memberSearch",
       kSearch,
       F::text,
       0,
       0,
       {"tournament", "all", "off"},
       "which questions get search results for panel members"},
      {"scanMethod",
       kSearch,
       F::text,
       0,
       0,
       {"search", "model"},
       "\"model\" has a search-capable model run a sphere's scan; \"search\" uses the search services"},
      {"searchOrder", kSearch, F::textList, 0, 0, kSearchServices, "order in which the search services are tried"},
      {"searchOff", kSearch, F::textList, 0, 0, kSearchServices, "search services that are switched off"},
      {"gdeltMinutesBetween",
       kSearch,
       F::integer,
       0,
       1440,
       {},
       "minutes between GDELT requests; above 0 one GDELT source per ingest pass, at 0 all"},
      {"watchlist", kSearch, F::json, 0, 0, {}, "symbols the market refresh, finance readings and modules track"},
      {"yahooExtras", kSearch, F::onOff, 0, 0, {}, "run the finance readings (movers, options, companies)"},
      {"crowdMood", kSearch, F::onOff, 0, 0, {}, "refresh the crowd mood from public posts"},
      {"secContact",
       kSearch,
       F::text,
       0,
       0,
       {},
       "contact in the User-Agent of fund-filing requests; filings need an at sign in it"},
      // The exchange folder the agent fleet harvests into.
      {"harvestFolder", kHarvest, F::text, 0, 0, {}, "the exchange folder's harvest folder (\"~\" is the home folder)"},
      // The webhook server and the agent fleet.
      {"webhookEnabled", kWebhook, F::onOff, 0, 0, {}, "kept for a host application: run the webhook server"},
      {"webhookPort", kWebhook, F::integer, 1, 65535, {}, "port of the webhook server when serve names none"},
      {"sentrelHeader", kWebhook, F::word, 0, 0, {}, "request header that carries the agent fleet's key"},
      {"relayForecasts",
       kWebhook,
       F::onOff,
       0,
       0,
       {},
       "forecast runs ask the agent fleet for a relay forecast (when its address is set)"},
      {"relayDailyCap", kWebhook, F::integer, 0, 1000, {}, "most relay forecast requests in the last 24 hours"},
      {"relayWaitMinutes",
       kWebhook,
       F::integer,
       0,
       120,
       {},
       "minutes the panel waits for a relay answer, before adjustment"},
      {"autoDeepDiveMove",
       kWebhook,
       F::number,
       0,
       1,
       {},
       "above 0, a forecast that moved at least this far commissions a deep dive"},
      {"autoDeepDiveTarget",
       kWebhook,
       F::text,
       0,
       0,
       {},
       "target of automatic deep dives when the research task has no assignee"},
      // The dashboard.
      {"viewerEnabled", kDisplay, F::onOff, 0, 0, {}, "kept for a host application: run the dashboard server"},
      {"viewerPort", kDisplay, F::integer, 1, 65535, {}, "port of the dashboard server (drovi-dashboard)"},
      {"viewerNetwork",
       kDisplay,
       F::onOff,
       0,
       0,
       {},
       "kept for a host application: let other computers reach the dashboard"},
  };
}

std::string numberText(double value) {
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return fmt::sprintf("%.0f", value);
  std::string text = fmt::sprintf("%.10g", value);
  return text;
}

std::string joinedChoices(const std::vector<std::string_view>& choices) {
  std::string out;
  for (std::string_view choice : choices) {
    if (!out.empty()) out += ", ";
    out += choice;
  }
  return out;
}

[[noreturn]] void refuse(const SettingInfo& setting) {
  throw SettingValueError(std::string(setting.key) + " takes " + setting.allowedForm());
}

bool chosen(const SettingInfo& setting, std::string_view text) {
  return setting.choices.empty() ||
         std::find(setting.choices.begin(), setting.choices.end(), text) != setting.choices.end();
}

}  // namespace

std::string SettingInfo::allowedForm() const {
  switch (form) {
    case F::onOff:
      return "on or off";
    case F::integer:
      return "a whole number from " + numberText(min) + " to " + numberText(max);
    case F::number:
      return "a number from " + numberText(min) + " to " + numberText(max);
    case F::text:
      return choices.empty() ? "any text (\"\" for none)" : "one of " + joinedChoices(choices);
    case F::word:
      return "one word without spaces";
    case F::textList:
      return choices.empty() ? "names separated by commas (\"\" for none)"
                             : "names separated by commas (\"\" for none) from " + joinedChoices(choices);
    case F::json:
      return "its value as JSON, in the form the list shows";
  }
  return "";
}

const std::vector<SettingInfo>& settingsTable() {
  static const std::vector<SettingInfo> table = buildTable();
  return table;
}

const SettingInfo* findSetting(std::string_view key) {
  for (const SettingInfo& setting : settingsTable()) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

JSONValue settingValue(const SettingInfo& setting, std::string_view text) {
  switch (setting.form) {
    case F::onOff: {
      const std::string word = text::lowercased(text);
      if (word == "on" || word == "true" || word == "yes") return true;
      if (word == "off" || word == "false" || word == "no") return false;
      refuse(setting);
    }
    case F::integer: {
      // One leading "+" is dropped, then the rest is read as a signed integer.
      const auto value = parseNumber<std::int64_t>(text.starts_with('+') ? text.substr(1) : text);
      if (!value) refuse(setting);
      const double number = static_cast<double>(*value);
      if (number < setting.min || number > setting.max) refuse(setting);
      return *value;
    }
    case F::number: {
      const auto value = parseNumber<double>(text);
      if (!value || *value < setting.min || *value > setting.max) refuse(setting);
      return *value;
    }
    case F::text:
      if (!chosen(setting, text)) refuse(setting);
      return std::string(text);
    case F::word:
      if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) refuse(setting);
      return std::string(text);
    case F::textList: {
      JSONValue::Array names;
      if (text::trimmed(text).empty()) return names;
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::size_t length = comma == std::string_view::npos ? comma : comma - start;
        const std::string name = text::trimmed(text.substr(start, length));
        if (name.empty() || !chosen(setting, name)) refuse(setting);
        names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return names;
    }
    case F::json:
      try {
        return JSONValue::parse(text);
      } catch (const JSONParseError&) {
        refuse(setting);
      }
  }
  refuse(setting);
}

std::string settingText(const SettingInfo& setting, const JSONValue& member) {
  switch (setting.form) {
    case F::onOff:
      return member.boolValue().value_or(false) ? "on" : "off";
    case F::integer:
    case F::number:
      return member.kind() == JSONValue::Kind::Number ? numberText(*member.doubleValue()) : member.text();
    case F::text:
    case F::word:
      return member.stringValue().value_or(member.text());
    case F::textList: {
      std::string out;
      for (const JSONValue& name : member.arrayValue()) {
        if (!out.empty()) out += ",";
        out += name.stringValue().value_or(name.text());
      }
      return out;
    }
    case F::json:
      return member.text();
  }
  return member.text();
}

JSONValue settingMember(const EngineSettings& settings, std::string_view key) { return settings.toJSON()[key]; }

EngineSettings withSetting(const EngineSettings& settings, const SettingInfo& setting, const JSONValue& member) {
  JSONValue document = settings.toJSON();
  document.set(std::string(setting.key), member);
  EngineSettings result = EngineSettings::fromJSON(document);
  // The tolerant reading leaves a field at its default when the member does not decode:
  // here that would store something other than what was asked for.
  JSONValue stored;
  try {
    stored = settingMember(result, setting.key);
  } catch (const SettingsError&) {
    refuse(setting);
  }
  if (stored != member) refuse(setting);
  return result;
}

bool isKeyName(std::string_view word) {
  const std::string lower = text::lowercased(word);
  for (std::string_view part : {"key", "token", "secret", "password"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace drovi
