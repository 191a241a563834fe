/*
 * Describes engine settings in one table and turns typed text into a checked JSON value and back.
 * For a change, findSetting gives the row, settingValue checks the text against it and returns a
 * JSON member, and withSetting writes that member into the settings' JSON form and reads it back
 * to see that it survived. Rejected values end in refuse, whose message is built from the row. For
 * display, settingMember and settingText go the other way. Two separate lookups tell which
 * settings nothing reads here and which words look like the name of a secret.
 */
#include "drovi/records/settings_table.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "drovi/json/json_value.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/key_variables.h"

namespace drovi {

namespace {

using F = SettingForm;

constexpr std::string_view kModels = "Settings > Models";
constexpr std::string_view kSweep = "Settings > Sweep";
constexpr std::string_view kSearch = "Settings > Search";
constexpr std::string_view kHarvest = "Settings > Harvest";
constexpr std::string_view kWebhook = "Settings > Webhook";
constexpr std::string_view kDisplay = "Settings > Display";

// The choices of both searchOrder and searchOff; a refusal lists them in this order.
const std::vector<std::string_view> kSearchServices = {"perplexity", "brave", "exa", "gdelt"};

// The length bounds of the texts that name a provider, agent or target, and of model names.
constexpr std::size_t kProviderIDCharacters = 100;
constexpr std::size_t kModelCharacters = 200;

// A row gives key, page, form, lower and upper bound, choices, description and, where needed, the
// length bound. The two bounds count only for the integer and number forms, so other rows carry 0
// and 0. Choices count for text and textList, and an empty list there admits any text. A row that
// stops after the description takes SettingInfo's own default length.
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
       "provider preferred for reading signals into the graph; empty for none",
       kProviderIDCharacters},
      {"scanProviderID",
       kModels,
       F::text,
       0,
       0,
       {},
       "provider preferred for scans, harvests, research and resolution; empty for none",
       kProviderIDCharacters},
      {"taskModels",
       kModels,
       F::json,
       0,
       0,
       {},
       "for each model task, its assignees in order: provider ids or \"sentrel\"",
       4000},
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
       "embedding model of a local server; empty for the built-in feature hashing",
       kModelCharacters},
      {"localContextLength", kModels, F::integer, 512, 1048576, {}, "context length given to the Ollama client"},
      {"lightLocalModel",
       kModels,
       F::text,
       0,
       0,
       {},
       "when set, light jobs on a local server go to this model first",
       kModelCharacters},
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
      {"claudeShare", kSweep, F::json, 0, 0, {}, "ceilings of the Claude allowances in list-price dollars", 1000},
      {"metaculusTournaments",
       kSweep,
       F::textList,
       0,
       0,
       {},
       "tournaments the Metaculus bot forecasts when none are named",
       2000},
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
      {"searchOrder", kSearch, F::textList, 0, 0, kSearchServices, "order in which the search services are tried", 100},
      {"searchOff", kSearch, F::textList, 0, 0, kSearchServices, "search services that are switched off", 100},
      {"gdeltMinutesBetween",
       kSearch,
       F::integer,
       0,
       1440,
       {},
       "minutes between GDELT requests; above 0 one GDELT source per ingest pass, at 0 all"},
      {"watchlist",
       kSearch,
       F::json,
       0,
       0,
       {},
       "symbols the market refresh, finance readings and modules track",
       20000},
      {"yahooExtras", kSearch, F::onOff, 0, 0, {}, "run the finance readings (movers, options, companies)"},
      {"crowdMood", kSearch, F::onOff, 0, 0, {}, "refresh the crowd mood from public posts"},
      {"secContact",
       kSearch,
       F::text,
       0,
       0,
       {},
       "contact in the User-Agent of fund-filing requests; filings need an at sign in it",
       200},
      // The exchange folder the agent fleet harvests into.
      {"harvestFolder",
       kHarvest,
       F::text,
       0,
       0,
       {},
       "the exchange folder's harvest folder (\"~\" is the home folder)",
       1024},
      // The webhook server and the agent fleet.
      {"webhookEnabled", kWebhook, F::onOff, 0, 0, {}, "kept for a host application: run the webhook server"},
      {"webhookPort", kWebhook, F::integer, 1, 65535, {}, "port of the webhook server when serve names none"},
      {"sentrelHeader", kWebhook, F::headerName, 0, 0, {}, "request header that carries the agent fleet's key", 100},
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
       "target of automatic deep dives when the research task has no assignee",
       kProviderIDCharacters},
      // The dashboard.
      {"viewerEnabled", kDisplay, F::onOff, 0, 0, {}, "not read here: drovi-dashboard serves while it runs"},
      {"viewerPort", kDisplay, F::integer, 1, 65535, {}, "port of the dashboard server (drovi-dashboard)"},
      {"viewerNetwork",
       kDisplay,
       F::onOff,
       0,
       0,
       {},
       "not read here: drovi-dashboard --network lets other computers reach it"},
  };
}

// The settings nothing on this build reads (checked against every reader of the settings
// record: no command, server, page or pass looks at them), and why.
struct UnreadSetting {
  // Must be spelled exactly like the key in the table: after a rename on one side only, unreadHere
  // would find nothing and the setting would pass for one that is read.
  std::string_view key;
  std::string_view why;
};
constexpr std::string_view kNoCycle = "nothing runs on its own here: run drovi-cli ingest yourself or on a schedule";
constexpr std::string_view kNoSweep = "the sweeps are a desktop host application's, and nothing runs on its own here";
constexpr UnreadSetting kUnreadSettings[] = {
    {"autoCycleMinutes", kNoCycle},
    {"idleToDailyHours", kNoSweep},
    {"idleToWeeklyDays", kNoSweep},
    {"sweepScansAllSpheres", kNoSweep},
    {"webhookEnabled", "drovi-cli serve runs the webhook server while it runs"},
    {"viewerEnabled", "drovi-dashboard serves the page while it runs"},
    {"viewerNetwork", "drovi-dashboard --network lets other computers reach the page"},
};

// Writes a whole number below 1e15 in magnitude with all its digits and no exponent, so 1048576
// stays "1048576". Other values get up to ten significant digits without trailing zeros: 0.5 gives
// "0.5". Refusal messages and settingText share it, so bounds and values look alike.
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

// Being noreturn, it can end any branch of settingValue without a value to return. For webhookPort
// the message reads "webhookPort takes a whole number from 1 to 65535".
[[noreturn]] void refuse(const SettingInfo& setting) {
  throw SettingValueError(std::string(setting.key) + " takes " + setting.allowedForm());
}

// The characters of a header's name (a "token" of HTTP).
bool isHeaderNameCharacter(char c) {
  // Compares plain ASCII ranges instead of calling isalnum, whose answer depends on the locale and
  // which is undefined for negative char values.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `text` holds a control character; a line or paragraph separator and a
// bidirectional control count as one here.
bool holdsControlCharacter(std::string_view text) {
  return outside_text::holdsControl(text) || outside_text::holdsLayoutControl(text);
}

// Whether a text anywhere in `value` (a member's name included) holds a control character.

bool holdsControlText(const JSONValue& value) {
  // Walks the whole value depth first and stops at the first hit. Text is tested directly, an
  // object by its member names and values, and anything else through its array elements, so the
  // recursion goes as deep as the JSON is nested.
  if (const auto text = value.stringValue()) return holdsControlCharacter(*text);
  if (const JSONValue::Object* members = value.objectValue()) {
    for (const auto& [name, member] : *members) {
      if (holdsControlCharacter(name) || holdsControlText(member)) return true;
    }
    return false;
  }
  for (const JSONValue& element : value.arrayValue()) {
    if (holdsControlText(element)) return true;
  }
  return false;
}

// An empty choice list admits every text. Otherwise the match is exact and case-sensitive, so
// "High" is no choice for forecastEffort.
bool chosen(const SettingInfo& setting, std::string_view text) {
  return setting.choices.empty() ||
         std::find(setting.choices.begin(), setting.choices.end(), text) != setting.choices.end();
}

}  // namespace

// Puts into words the rule that settingValue enforces for the same form, so a change to one calls
// for a change to the other. A text with choices mentions no length because none is checked for
// it.
std::string SettingInfo::allowedForm() const {
  const auto bound = [this] { return "at most " + std::to_string(maxCharacters) + " characters"; };
  switch (form) {
    case F::onOff:
      return "on or off";
    case F::integer:
      return "a whole number from " + numberText(min) + " to " + numberText(max);
    case F::number:
      return "a number from " + numberText(min) + " to " + numberText(max);
    case F::text:
      return choices.empty() ? "any text of " + bound() + " without control characters (\"\" for none)"
                             : "one of " + joinedChoices(choices);
    case F::headerName:
      return "a request header's name of " + bound() + ": letters, digits and !#$%&'*+-.^_`|~";
    case F::textList:
      return choices.empty() ? "names separated by commas, " + bound() + " without control characters (\"\" for none)"
                             : "names separated by commas (\"\" for none) from " + joinedChoices(choices);
    case F::json:
      return "its value as JSON, in the form the list shows, " + bound() + " without control characters";
  }
  return "";
}

// The table is built on the first call, which the language guards against concurrent callers, and
// it lives until the program ends. Pointers and references into it therefore stay valid.
const std::vector<SettingInfo>& settingsTable() {
  static const std::vector<SettingInfo> table = buildTable();
  return table;
}

// An empty result only means that the key isn't in the list of unread settings; a misspelled or
// unknown key gives the same answer.
std::optional<std::string_view> unreadHere(std::string_view key) {
  for (const UnreadSetting& setting : kUnreadSettings) {
    if (setting.key == key) return setting.why;
  }
  return std::nullopt;
}

// The key must match exactly, case included. The pointer leads into the static table, so the
// caller doesn't own it; it is null for an unknown key.
const SettingInfo* findSetting(std::string_view key) {
  for (const SettingInfo& setting : settingsTable()) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

// Returns a JSON value of the kind that the setting's form calls for, or throws SettingValueError
// through refuse. Text-like forms first pass the shared checks for control characters, UTF-8 and
// length; switches and numbers skip these because their own parsing admits so little.
JSONValue settingValue(const SettingInfo& setting, std::string_view text) {
  if (setting.form != F::onOff && setting.form != F::integer && setting.form != F::number) {
    if (holdsControlCharacter(text) || !text::isValidUTF8(text)) refuse(setting);
    // Bytes bound characters from above: only a long text needs counting. A text with choices
    // is bounded by them.
    const bool bounded = !(setting.form == F::text && !setting.choices.empty());
    // With a limit of 100, a text of 100 two-byte letters has 200 bytes, so it is counted, found
    // to have 100 characters and accepted.
    if (bounded && text.size() > setting.maxCharacters && text::characterCount(text) > setting.maxCharacters) {
      refuse(setting);
    }
  }
  switch (setting.form) {
    case F::onOff: {
      // Case doesn't matter, but only these six words count: "ON" is true, while "1" is refused.
      const std::string word = text::lowercased(text);
      if (word == "on" || word == "true" || word == "yes") return true;
      if (word == "off" || word == "false" || word == "no") return false;
      refuse(setting);
    }
    case F::integer: {
      // One leading "+" is dropped, then the rest is read as a signed integer.
      const auto value = parseNumber<std::int64_t>(text.starts_with('+') ? text.substr(1) : text);
      if (!value) refuse(setting);
      // The bounds are doubles. A huge integer may round here, but the table's integer bounds stay
      // at or below 10,000,000, where doubles are exact, so rounding can't bring an outside value
      // into range.
      const double number = static_cast<double>(*value);
      if (number < setting.min || number > setting.max) refuse(setting);
      return *value;
    }
    case F::number: {
      const auto value = parseNumber<double>(text);
      if (!value || *value < setting.min || *value > setting.max) refuse(setting);
      return *value + 0.0;  // "-0" is 0
    }
    case F::text:
      if (!chosen(setting, text)) refuse(setting);
      return std::string(text);
    case F::headerName:
      // The test for empty text is needed because all_of holds for an empty range.
      if (text.empty() || !std::all_of(text.begin(), text.end(), isHeaderNameCharacter)) refuse(setting);
      return std::string(text);
    case F::textList: {
      JSONValue::Array names;
      // Blank text means an empty list. It has to be caught before the loop, which would see one
      // empty name and refuse it.
      if (text::trimmed(text).empty()) return names;
      std::size_t start = 0;
      // Takes one name per turn. For "brave, exa" the first comma is at 5, giving "brave"; the
      // next turn starts at 6 and trims " exa" to "exa". An empty name, as in "brave,,exa" or
      // after a trailing comma, is refused. Order and duplicates are kept.
      for (;;) {
        const std::size_t comma = text.find(',', start);
        // After the last comma the length is npos, which makes substr take all that is left.
        const std::size_t length = comma == std::string_view::npos ? comma : comma - start;
        const std::string name = text::trimmed(text.substr(start, length));
        if (name.empty() || !chosen(setting, name)) refuse(setting);
        names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return names;
    }
    case F::json: {
      JSONValue value;
      // A parse error becomes the same SettingValueError as other bad input, so callers have one
      // exception to handle for a rejected value.
      try {
        value = JSONValue::parse(text);
      } catch (const JSONParseError&) {
        refuse(setting);
      }
      // An escape ("\u001b") puts a control character in without writing one.
      if (holdsControlText(value)) refuse(setting);
      return value;
    }
  }
  // Each form above returns or refuses, so only a form outside the enum gets here.
  refuse(setting);
}

// The reverse of settingValue, but lenient: a member of an unexpected kind is shown in some form
// instead of being refused. The text is normalised, not the one typed: "YES" comes back as "on",
// and "brave, exa" as "brave,exa".
std::string settingText(const SettingInfo& setting, const JSONValue& member) {
  switch (setting.form) {
    case F::onOff:
      // A member that is no boolean shows as "off".
      return member.boolValue().value_or(false) ? "on" : "off";
    case F::integer:
    case F::number:
      // The kind is checked first because the double is dereferenced without a test; any other
      // kind falls back to its JSON text.
      return member.kind() == JSONValue::Kind::Number ? numberText(*member.doubleValue()) : member.text();
    case F::text:
    case F::headerName:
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

// Looks the key up in the JSON form, so a table key has to equal the member name that toJSON
// writes.
JSONValue settingMember(const EngineSettings& settings, std::string_view key) { return settings.toJSON()[key]; }

// Works on the JSON form, so it needs no code per setting. The given settings stay as they are and
// the changed copy is returned; on a refusal there is no result at all, so a caller can't end up
// with a half-applied change.
EngineSettings withSetting(const EngineSettings& settings, const SettingInfo& setting, const JSONValue& member) {
  JSONValue document = settings.toJSON();
  document.set(std::string(setting.key), member);
  EngineSettings result = EngineSettings::fromJSON(document);
  // The tolerant reading leaves a field at its default when the member does not decode:
  // here that would store something other than what was asked for.
  JSONValue stored;
  // A SettingsError while reading the member back is treated like a value that didn't survive.
  try {
    stored = settingMember(result, setting.key);
  } catch (const SettingsError&) {
    refuse(setting);
  }
  // Compares whole JSON values, so a member that the reading dropped, altered or replaced by a
  // default is refused instead of being stored differently from what was asked.
  if (stored != member) refuse(setting);
  return result;
}

// Tells whether a word looks like the name of a secret. Three tests run from narrow to broad: a
// few fixed words, the names derived from the known key variables, then the general shape of an
// environment variable for a secret. The first two ignore case and the separators "_", "-" and
// ".", so "API-Key" folds to "apikey" and matches; the last is strict about both.
bool isKeyName(std::string_view word) {
  // Lower-cased without "_", "-" and ".".
  const auto fold = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '_' || c == '-' || c == '.') continue;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
  };
  const std::string folded = fold(word);
  constexpr std::string_view kKeyWords[] = {"key", "apikey", "token", "apitoken", "secret", "password"};
  if (std::find(std::begin(kKeyWords), std::end(kKeyWords), folded) != std::end(kKeyWords)) return true;
  constexpr std::string_view kSuffixes[] = {"key", "apikey", "token"};
  for (const KeyVariable& key : KeyVariables::all) {
    std::string stem(key.variable);
    // The longest ending comes first and the loop stops at the first match. "FOO_API_KEY" must
    // lose "_API_KEY" to leave "FOO"; trying "_KEY" first would leave "FOO_API".
    for (std::string_view end : {"_API_KEY", "_KEY", "_TOKEN"}) {
      if (stem.ends_with(end)) {
        stem.resize(stem.size() - end.size());
        break;
      }
    }
    // The variable's full name or its account name is enough by itself.
    if (folded == fold(key.variable) || folded == fold(key.account)) return true;
    for (std::string_view suffix : kSuffixes) {
      // The stem counts only with a suffix. With the stem "FOO", the words "foo-key",
      // "foo_api_key" and "FooToken" match through it, but plain "foo" doesn't.
      if (folded == fold(key.account) + std::string(suffix) || folded == fold(stem) + std::string(suffix)) return true;
    }
  }
  // An environment variable's name for a secret.
  const bool variableName = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  // Only capitals, digits and underscores go on to the ending test, so an ordinary lower-case word
  // that happens to end in "_key" isn't taken for a variable.
  if (!variableName) return false;
  // Each ending includes its underscore: "MY_SERVICE_TOKEN" matches, "MONKEY" doesn't.
  for (std::string_view end : {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD"}) {
    if (word.ends_with(end)) return true;
  }
  return false;
}

}  // namespace drovi
