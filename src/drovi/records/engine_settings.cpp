/*
 * Converts EngineSettings to and from a JSON document, merges an editor's changes into newer
 * settings, and supplies the default watch group and webhook port choices. One table, kFields,
 * ties document names to fields; toJSON and fromJSON walk it and let overloads of encode and
 * decode pick the conversion by field type. Reading is lenient for a single field, which falls
 * back to its default, while writing refuses a non-finite number with SettingsError. applying
 * relies on both directions, as it compares and merges the settings in their JSON form.
 */
#include "drovi/records/engine_settings.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace drovi {

namespace {

using StringList = std::vector<std::string>;
using TaskModels = std::map<std::string, StringList>;
using Kind = JSONValue::Kind;

// ---- The field table ------------------------------------------------------------------
//
// One entry per field of EngineSettings: the document member's name and the field. The
// codecs below are chosen by the field's type.

template <typename T>
struct Field {
  std::string_view name;
  // A pointer to member, so one table entry serves whatever settings object it is applied to.
  T EngineSettings::*member;
};
// Takes T from the member pointer, so entries in the table need not spell out their type.
template <typename T>
Field(std::string_view, T EngineSettings::*) -> Field<T>;

using S = EngineSettings;
// The names are the stored document's member names: after a rename here, the old member is no
// longer read and the field falls back to its default. The order of entries does not show in the
// document, whose object keeps its keys sorted. The count check below does not notice two fields
// of the same type paired with each other's names.
constexpr std::tuple kFields{
    Field{"monthlyBudgetUSD", &S::monthlyBudgetUSD},
    Field{"extractionProviderID", &S::extractionProviderID},
    Field{"scanProviderID", &S::scanProviderID},
    Field{"extremize", &S::extremize},
    Field{"marketWeight", &S::marketWeight},
    Field{"showMarketToModels", &S::showMarketToModels},
    Field{"simulationRuns", &S::simulationRuns},
    Field{"forecastEffort", &S::forecastEffort},
    Field{"grokCodeInterpreter", &S::grokCodeInterpreter},
    Field{"embeddingModel", &S::embeddingModel},
    Field{"localContextLength", &S::localContextLength},
    Field{"lightLocalModel", &S::lightLocalModel},
    Field{"metaculusTournaments", &S::metaculusTournaments},
    Field{"memberSearch", &S::memberSearch},
    Field{"scanMethod", &S::scanMethod},
    Field{"searchOrder", &S::searchOrder},
    Field{"searchOff", &S::searchOff},
    Field{"gdeltMinutesBetween", &S::gdeltMinutesBetween},
    Field{"harvestFolder", &S::harvestFolder},
    Field{"autoCycleMinutes", &S::autoCycleMinutes},
    Field{"idleToDailyHours", &S::idleToDailyHours},
    Field{"idleToWeeklyDays", &S::idleToWeeklyDays},
    Field{"sweepScansAllSpheres", &S::sweepScansAllSpheres},
    Field{"webhookEnabled", &S::webhookEnabled},
    Field{"webhookPort", &S::webhookPort},
    Field{"viewerEnabled", &S::viewerEnabled},
    Field{"viewerPort", &S::viewerPort},
    Field{"viewerNetwork", &S::viewerNetwork},
    Field{"sentrelHeader", &S::sentrelHeader},
    Field{"autoDeepDiveMove", &S::autoDeepDiveMove},
    Field{"autoDeepDiveTarget", &S::autoDeepDiveTarget},
    Field{"secContact", &S::secContact},
    Field{"watchlist", &S::watchlist},
    Field{"deliberationRounds", &S::deliberationRounds},
    Field{"panelSeats", &S::panelSeats},
    Field{"autoDeliberate", &S::autoDeliberate},
    Field{"autoDeliberateHours", &S::autoDeliberateHours},
    Field{"opusForecasts", &S::opusForecasts},
    Field{"sphereCursor", &S::sphereCursor},
    Field{"taskModels", &S::taskModels},
    Field{"yahooExtras", &S::yahooExtras},
    Field{"crowdMood", &S::crowdMood},
    Field{"claudeRouting", &S::claudeRouting},
    Field{"claudeShare", &S::claudeShare},
    Field{"relayForecasts", &S::relayForecasts},
    Field{"relayDailyCap", &S::relayDailyCap},
    Field{"relayWaitMinutes", &S::relayWaitMinutes},
};

template <typename F>
void forEachField(F&& f) {
  // The comma fold calls f on the entries in table order. Field types differ, so f must be
  // generic, and a return inside f ends the work for that one field, not the walk.
  std::apply([&](const auto&... field) { (f(field), ...); }, kFields);
}

// The number of fields of an aggregate: the most initialisers a braced initialisation
// accepts. Ties the table above to the record, so a field added to the record and not to
// the table (or the reverse) stops the build.
struct AnyField {
  // Converts to whatever type a field has, so it can stand in for an initialiser of that field. It
  // has no body, as the check asks only whether the expression would compile.
  template <typename T>
  operator T() const;  // only named in unevaluated checks
};

// Tries one more initialiser at each step until the braces no longer accept it. For a record of
// three fields, one, two and three are accepted and four is not, so the result is 3. A nested
// record such as ClaudeShare counts once, because AnyField converts to it as a whole.
template <typename T, typename... Given>
constexpr size_t aggregateFieldCount() {
  if constexpr (requires { T{Given{}..., AnyField{}}; })
    return aggregateFieldCount<T, Given..., AnyField>();
  else
    return sizeof...(Given);
}

// The count below rests on aggregate initialisation, so giving EngineSettings a constructor or a
// private field stops the build here.
static_assert(std::is_aggregate_v<EngineSettings>);
static_assert(aggregateFieldCount<EngineSettings>() == std::tuple_size_v<decltype(kFields)>,
              "every field of EngineSettings needs its entry in kFields");

// ---- Codecs, one pair per field type ----------------------------------------------------
//
// encode gives the member's JSON value; decode gives the field's value, or nothing when
// the member cannot be read as the field's type (the field then keeps its default).

template <typename T>
using Tag = std::type_identity<T>;

// These overloads are chosen by the field's exact type; a plain int field would be ambiguous
// between double, int64_t and bool. A non-finite double passes through here and is caught in
// toJSON.
JSONValue encode(double v) { return v; }
JSONValue encode(int64_t v) { return v; }
JSONValue encode(bool v) { return v; }
JSONValue encode(const std::string& v) { return v; }
JSONValue encode(Effort v) { return std::string(toText(v)); }
JSONValue encode(const ClaudeShare& v) { return v.toJSON(); }

JSONValue encode(const StringList& v) {
  JSONValue::Array out;
  out.reserve(v.size());
  for (const std::string& s : v) out.emplace_back(s);
  return out;
}

JSONValue encode(const std::vector<WatchItem>& v) {
  JSONValue::Array out;
  out.reserve(v.size());
  for (const WatchItem& item : v) out.push_back(JSONValue::object({{"symbol", item.symbol}, {"name", item.name}}));
  return out;
}

JSONValue encode(const TaskModels& v) {
  JSONValue::Object out;
  // The inner call picks the StringList overload, so each task's list becomes a JSON array.
  for (const auto& [task, ids] : v) out.emplace(task, encode(ids));
  return out;
}

// Overloads cannot differ by return type alone, so the empty Tag argument names the type wanted.
std::optional<double> decode(const JSONValue& j, Tag<double>) {
  if (j.kind() != Kind::Number) return std::nullopt;
  return j.doubleValue();
}

// A whole number within the range of a 64-bit integer; a fraction does not read.
std::optional<int64_t> decode(const JSONValue& j, Tag<int64_t>) {
  const std::optional<double> number = j.kind() == Kind::Number ? j.doubleValue() : std::nullopt;
  if (!number) return std::nullopt;  // not a number, or not a finite one
  const double d = *number;
  if (std::trunc(d) != d) return std::nullopt;
  // Must come before the cast, which is undefined for a value out of range. The lower bound,
  // -2^63, fits and is allowed; 2^63 is one more than the largest int64_t and is refused. So 5.0
  // gives 5, while 5.5 has already failed the test above.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<bool> decode(const JSONValue& j, Tag<bool>) { return j.boolValue(); }

std::optional<std::string> decode(const JSONValue& j, Tag<std::string>) { return j.stringValue(); }

std::optional<Effort> decode(const JSONValue& j, Tag<Effort>) {
  const auto name = j.stringValue();
  if (!name) return std::nullopt;
  // An unknown name gives nothing, so the field keeps its default.
  return effortFromText(*name);
}

std::optional<ClaudeShare> decode(const JSONValue& j, Tag<ClaudeShare>) { return ClaudeShare::fromJSON(j); }

std::optional<StringList> decode(const JSONValue& j, Tag<StringList>) {
  if (j.kind() != Kind::Array) return std::nullopt;
  StringList out;
  for (const JSONValue& element : j.arrayValue()) {
    auto s = element.stringValue();
    // One element that is not a string rejects the whole list: ["a", 3] gives nothing, not ["a"].
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// Every element needs a string "symbol" and a string "name", or the whole list does not
// read.
std::optional<std::vector<WatchItem>> decode(const JSONValue& j, Tag<std::vector<WatchItem>>) {
  if (j.kind() != Kind::Array) return std::nullopt;
  std::vector<WatchItem> out;
  for (const JSONValue& element : j.arrayValue()) {
    auto symbol = element["symbol"].stringValue();
    auto name = element["name"].stringValue();
    if (!symbol || !name) return std::nullopt;
    out.push_back({std::move(*symbol), std::move(*name)});
  }
  return out;
}

std::optional<TaskModels> decode(const JSONValue& j, Tag<TaskModels>) {
  const JSONValue::Object* members = j.objectValue();
  if (!members) return std::nullopt;
  TaskModels out;
  for (const auto& [task, ids] : *members) {
    auto list = decode(ids, Tag<StringList>{});
    // One unreadable list rejects the whole map, so no task is dropped unnoticed from the rest.
    if (!list) return std::nullopt;
    out.emplace(task, std::move(*list));
  }
  return out;
}

// Descends into arrays and objects, since a bad number can sit inside a member, as in claudeShare.
// Written as text it would become null, and reading that back would quietly lose the user's value.
bool allFinite(const JSONValue& j) {
  switch (j.kind()) {
    case Kind::Number:
      return j.doubleValue().has_value();  // only finite numbers read
    case Kind::Array:
      return std::all_of(j.arrayValue().begin(), j.arrayValue().end(), allFinite);
    case Kind::Object:
      return std::all_of(j.objectValue()->begin(), j.objectValue()->end(),
                         [](const auto& member) { return allFinite(member.second); });
    default:
      return true;
  }
}

}  // namespace

// ---- WatchItem --------------------------------------------------------------------------

const std::vector<WatchItem>& WatchItem::broadGroup() {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes this first construction safe across threads.
  static const std::vector<WatchItem> items = {
      {"SPY", "S&P 500 fund"},
      {"QQQ", "Nasdaq 100 fund"},
      {"IWM", "Small-cap fund"},
      {"DIA", "Dow fund"},
      {"RSP", "Equal-weight S&P 500 fund"},
      {"XLK", "Technology sector"},
      {"XLF", "Financials sector"},
      {"XLE", "Energy sector"},
      {"XLV", "Health care sector"},
      {"XLI", "Industrials sector"},
      {"XLY", "Consumer discretionary sector"},
      {"XLP", "Consumer staples sector"},
      {"XLU", "Utilities sector"},
      {"XLB", "Materials sector"},
      {"XLRE", "Real estate sector"},
      {"XLC", "Communications sector"},
      {"AAPL", "Apple"},
      {"MSFT", "Microsoft"},
      {"NVDA", "Nvidia"},
      {"AMZN", "Amazon"},
      {"GOOGL", "Alphabet"},
      {"META", "Meta"},
      {"TSLA", "Tesla"},
      {"AVGO", "Broadcom"},
      {"BRK-B", "Alder Holdings"},
      {"JPM", "JPMorgan"},
      {"LLY", "Eli Lilly"},
      {"XOM", "Exxon Mobil"},
      {"UNH", "UnitedHealth"},
      {"V", "Visa"},
      {"WMT", "Walmart"},
      {"SMH", "Semiconductors"},
      {"KRE", "Regional banks"},
      {"XBI", "Biotechnology"},
      {"ITA", "Aerospace and defence"},
      {"GDX", "Gold miners"},
      {"XHB", "Homebuilders"},
      {"IYT", "Transports"},
      {"TLT", "Long Treasury bonds"},
      {"GLD", "Gold fund"},
      {"USO", "Oil fund"},
      {"EFA", "Developed markets ex-US"},
      {"EEM", "Emerging markets"},
      {"FXI", "China large-caps"},
      {"EWJ", "Japan"},
      {"INDA", "India"},
      {"EWZ", "Brazil"},
      {"EWG", "Germany"},
  };
  return items;
}

// ---- EngineSettings ---------------------------------------------------------------------

std::vector<int64_t> EngineSettings::webhookPortChoices() const {
  std::vector<int64_t> ports;
  for (int64_t candidate : {8787, 8789, 8790, 9797}) {
    if (candidate != viewerPort) ports.push_back(candidate);
  }
  // The current port is added even if it equals viewerPort, so the value in use is among the
  // choices. With webhookPort 8789 and viewerPort 8787 the list is 8789, 8790, 9797, 8789, and
  // ends as 8789, 8790, 9797.
  ports.push_back(webhookPort);
  std::sort(ports.begin(), ports.end());
  // unique drops only neighbouring repeats, so the sort has to come first.
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// Compares the port numbers alone; whether either service is enabled is not looked at.
bool EngineSettings::webhookClashesWithViewer() const { return webhookPort == viewerPort; }

JSONValue EngineSettings::toJSON() const {
  JSONValue::Object document;
  forEachField([&](const auto& field) {
    JSONValue value = encode(this->*field.member);
    // Checked field by field so that the error can name the one at fault; the throw abandons the
    // whole document.
    if (!allFinite(value))
      throw SettingsError("The settings cannot be written: " + std::string(field.name) + " is not a finite number.");
    document.emplace(field.name, std::move(value));
  });
  return document;
}

std::string EngineSettings::text() const { return toJSON().text(); }

EngineSettings EngineSettings::fromJSON(const JSONValue& document) {
  if (document.kind() != Kind::Object) throw SettingsError("The settings document is not a JSON object.");
  EngineSettings settings;
  // Walks the table, not the document, so members with unknown names are ignored.
  forEachField([&](const auto& field) {
    using T = std::remove_reference_t<decltype(settings.*field.member)>;
    const JSONValue& member = document[field.name];
    if (member.isNull()) return;
    // A member that does not decode leaves this field at its default and does not disturb the
    // others.
    if (auto value = decode(member, Tag<T>{})) settings.*field.member = std::move(*value);
  });
  return settings;
}

EngineSettings EngineSettings::fromText(std::string_view text) { return fromJSON(JSONValue::parse(text)); }

// A three-way merge: `edit` is what the editor started from, `to` what it ended with, and this
// object the current settings. If webhookPort is 8790 here and 8787 in both `edit` and `to`, it
// stays 8790; if monthlyBudgetUSD is 20 here and in `edit` but 50 in `to`, it becomes 50.
EngineSettings EngineSettings::applying(const EngineSettings& edit, const EngineSettings& to) const {
  JSONValue::Object current, before, after;
  try {
    // The object is copied out at once, because objectValue points into a temporary that ends with
    // the statement.
    current = *toJSON().objectValue();
    before = *edit.toJSON().objectValue();
    after = *to.toJSON().objectValue();
  } catch (const SettingsError&) {
    // Without all three documents there is nothing to compare, so the editor's settings are taken
    // whole, including fields it did not change.
    return to;
  }

  JSONValue::Object result = current;
  const auto takeEditorsValue = [&](const std::string& name) {
    const auto edited = after.find(name);
    if (edited == after.end()) {
      result.erase(name);
    } else {
      result[name] = edited->second;
    }
  };
  for (const auto& [name, value] : before) {
    const auto edited = after.find(name);
    // The comparison is by top-level member: an editor that changed only fable5h brings its whole
    // claudeShare, replacing the current one.
    if (edited == after.end() || edited->second != value) takeEditorsValue(name);
  }
  for (const auto& [name, value] : after) {
    if (!before.count(name)) takeEditorsValue(name);
  }

  try {
    return fromJSON(JSONValue(std::move(result)));
  } catch (const SettingsError&) {
    return to;
  }
}

}  // namespace drovi
