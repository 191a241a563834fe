/*
 * Keeps one merged list of model providers, built from the stored records plus the missing
 * built-in ones, and answers from it which providers are ready, what key they use and which client
 * talks to them. Reads go through providers(), which first settles a postponed model discovery and
 * then copies the cache, filling it when empty. Changes made through the list's edit operations go
 * through edit(), which rereads the stored value in a write transaction and replaces the cache
 * after it. Locks are taken in a fixed order: discoveryMutex_, then mutex_, then the database. Log
 * lines are collected under mutex_ and sent after its release.
 */
#include "drovi/providers/provider_registry.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <set>
#include <thread>

#include "drovi/database/database_errors.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/claude_client.h"
#include "drovi/llm/cli_client.h"
#include "drovi/llm/gemini_client.h"
#include "drovi/llm/grok_client.h"
#include "drovi/llm/ollama_client.h"
#include "drovi/llm/on_device_client.h"
#include "drovi/llm/openai_client.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/files.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/parallel_for.h"
#include "drovi/platform/time.h"
#include "drovi/providers/keychain.h"

namespace drovi {

namespace {

constexpr const char* kProvidersKey = "providers";
// The two markers record that a one-time step is done. The cap step runs while its marker is
// absent; the price step runs until its marker reads "1". Renaming either would run its step again
// on databases already treated.
constexpr const char* kCapMarker = "migrate.chatgpt-cap";
constexpr const char* kPricedMarker = "providers.priced";
constexpr const char* kSettingsKey = "settings";

// Model listing time-out of an OpenAI-compatible server on this machine or network, and of
// a hosted one.
constexpr double kLocalListTimeout = 5;
constexpr double kHostedListTimeout = 30;

// Presence alone counts, whatever the value: a variable set to "0" is present as much as one set
// to "1".
bool envPresent(const char* name) { return std::getenv(name) != nullptr; }

// The whole text as a decimal number (C locale, no white space); "inf" and "nan" read too,
// and a number beyond a double's range ("1e400") reads as infinity.
std::optional<double> parseStoredNumber(std::string_view text) {
  const NumberReading<double> reading = readNumber<double>(text, {.finite = false});
  // Infinity rather than nothing, so that storedTime can tell a number too large for a date, which
  // it logs, from text that is no number, which it passes over silently.
  if (reading.failure == NumberFailure::outOfRange) return std::numeric_limits<double>::infinity();
  if (!reading) return std::nullopt;
  return reading.value;
}

// The provider's key: its variable, else the keychain item under its id.
std::optional<Keychain::FoundKey> findKey(const ProviderConfig& config) {
  return Keychain::lookUp(config.keyEnvironmentVariable, config.id);
}

}  // namespace

ProviderRegistry::ProviderRegistry(Store& store) : ProviderRegistry(store, Options{}) {}

ProviderRegistry::ProviderRegistry(Store& store, Options options)
    : store_(store), settings_(store.db()), options_(std::move(options)) {}

TimePoint ProviderRegistry::now() const { return (options_.clock != nullptr ? *options_.clock : systemClock()).now(); }

// Asked anew at each call, so readiness follows the system's present state and not that of the
// first load.
bool ProviderRegistry::onDeviceAvailable() const {
  return options_.onDeviceAvailable ? options_.onDeviceAvailable() : AppleOnDevice::isAvailable();
}

void ProviderRegistry::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// ---- The list ------------------------------------------------------------------------------

ProviderRegistry::Merged ProviderRegistry::merge(std::vector<StoredProvider> stored,
                                                 std::optional<std::string> problem) {
  Merged merged;
  std::set<std::string> taken;
  for (const StoredProvider& element : stored) {
    // Readable records keep their stored order and come before the built-ins added below, so a
    // stored copy of a built-in stays where its owner put it.
    if (element.readable()) merged.list.push_back(*element.config);
    // An id held by a record this build cannot read is the owner's record of that provider:
    // no built-in with its defaults is put in its place.
    if (!element.id.empty()) taken.insert(element.id);
  }
  for (const ProviderConfig& builtIn : ProviderConfig::defaults()) {
    if (taken.count(builtIn.id) == 0) merged.list.push_back(builtIn);
  }
  if (const std::string address = serviceAddress("DROVI_OLLAMA_URL", ""); !address.empty()) {
    for (ProviderConfig& c : merged.list) {
      if (c.kind != ProviderKind::ollama) continue;
      // The replaced address is kept next to the new one because edits write the list back to the
      // database: withStoredOllamaAddress needs both to tell the override from an address set by
      // hand.
      merged.ollama = OllamaOverride{c.id, c.baseURL, address};
      c.baseURL = address;
      break;
    }
  }
  merged.stored = std::move(stored);
  merged.problem = std::move(problem);
  return merged;
}

// Remembers texts, not ids: the same unreadable record met at each edit is logged once, while a
// record whose stored text has changed is logged again.
void ProviderRegistry::noteUnreadableLocked(const Merged& merged, std::vector<std::string>& logLines) {
  if (merged.problem && loggedUnreadable_.insert(*merged.problem).second) {
    logLines.push_back("The stored provider list cannot be read (" + *merged.problem +
                       "); it is kept as stored, and only the built-in providers are used");
  }
  for (size_t i = 0; i < merged.stored.size(); ++i) {
    const StoredProvider& element = merged.stored[i];
    // The insertion is itself the test for "not logged yet". It must come after readable(), or the
    // texts of good records would fill the set too.
    if (element.readable() || !loggedUnreadable_.insert(element.json).second) continue;
    const std::string which =
        element.id.empty() ? "Stored provider " + std::to_string(i + 1) : "Provider " + element.id;
    logLines.push_back(which + " cannot be read by this build (" + element.problem + "); it is kept as stored");
  }
}

// Must be called with mutex_ held. A filled cache is returned without looking at the database, so
// a change written by another process shows only after the next edit or cache reset in this one.
std::vector<ProviderConfig> ProviderRegistry::loadLocked(std::vector<std::string>& logLines) {
  if (cached_) return *cached_;
  std::vector<StoredProvider> stored;
  std::optional<std::string> problem;
  if (const auto text = settings_.get(kProvidersKey)) {
    try {
      stored = readStoredProviders(*text);
    } catch (const ProviderListError& e) {
      problem = e.what();  // counts as no stored records; the value stays as it is
    }
  }
  // Since the step is tied to the marker and not to the missing cap, an owner who later clears the
  // cap keeps it cleared.
  if (!settings_.get(kCapMarker)) {
    // Once: "chatgpt-sub" without a cap gets the cap of 15, read, changed and written in
    // one write transaction so that no other process's change is lost.
    try {
      store_.db().transaction([&] {
        std::vector<StoredProvider> fresh;
        // Read again inside the transaction, because the text read above may have been changed by
        // another process before the write lock was held.
        if (const auto text = settings_.getChecked(kProvidersKey)) {
          try {
            fresh = readStoredProviders(*text);
          } catch (const ProviderListError&) {
            // Nothing this build can read, so nothing to cap.
          }
        }
        std::vector<ProviderConfig> list;
        bool changed = false;
        for (StoredProvider& element : fresh) {
          if (!element.readable()) continue;
          // A cap already stored stays: 30 remains 30, and only a record with none gets 15.
          if (element.config->id == "chatgpt-sub" && !element.config->dailyCap) {
            element.config->dailyCap = 15;
            changed = true;
          }
          list.push_back(*element.config);
        }
        // `list` holds just the readable records; `fresh` goes along so that the encoder can keep
        // the unreadable ones in their places.
        if (changed) settings_.setChecked(kProvidersKey, encodeProviderList(list, fresh));
        // Set even when nothing was capped, and in the same transaction as the list, so that the
        // cap and its marker are stored together or not at all.
        settings_.setChecked(kCapMarker, "1");
        // The merge below must work from what the transaction read and wrote, not from the earlier
        // read. A failed transaction leaves `stored` as first read, which the handler then caps.
        stored = std::move(fresh);
      });
    } catch (const SQLiteError&) {
      // The marker stays unset and the next start tries again; this process applies the
      // cap in memory.
      for (StoredProvider& element : stored) {
        if (element.readable() && element.config->id == "chatgpt-sub" && !element.config->dailyCap) {
          element.config->dailyCap = 15;
        }
      }
    }
  }
  Merged merged = merge(std::move(stored), std::move(problem));
  noteUnreadableLocked(merged, logLines);
  // The cache and the three members after it are replaced together under one hold of mutex_, so
  // they describe the same read of the database.
  cached_ = merged.list;
  unreadable_.clear();
  for (const StoredProvider& element : merged.stored) {
    if (!element.readable()) unreadable_.push_back(element);
  }
  storedProblem_ = merged.problem;
  ollamaOverride_ = merged.ollama;
  return merged.list;
}

std::vector<ProviderConfig> ProviderRegistry::providers() {
  // Comes before mutex_ is taken: the discovery itself reads and edits the list, and mutex_ is not
  // recursive.
  settleDiscovery();
  std::vector<std::string> logLines;
  std::vector<ProviderConfig> list;
  {
    std::lock_guard lock(mutex_);
    list = loadLocked(logLines);
  }
  // Sent after the lock is released, so that a log receiver which itself asks for the list does
  // not block on mutex_.
  for (const std::string& line : logLines) log(line);
  return list;
}

std::vector<StoredProvider> ProviderRegistry::unreadableProviders() {
  // Called for its effect of filling the cache and the members read below. It releases mutex_
  // before returning, so the lock is taken anew here, and an edit by another thread in between is
  // seen in the result.
  providers();
  std::lock_guard lock(mutex_);
  return unreadable_;
}

std::optional<std::string> ProviderRegistry::storedListProblem() {
  providers();
  std::lock_guard lock(mutex_);
  return storedProblem_;
}

std::vector<ProviderConfig> ProviderRegistry::readyProviders() {
  std::vector<ProviderConfig> out;
  // The loop runs over a private copy of the list, so moving records out of it leaves the cache
  // whole.
  for (ProviderConfig& c : providers()) {
    if (isReady(c)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<ProviderConfig> ProviderRegistry::panel() {
  std::vector<ProviderConfig> out;
  for (ProviderConfig& c : readyProviders()) {
    if (c.inPanel) out.push_back(std::move(c));
  }
  return out;
}

std::vector<ProviderConfig> ProviderRegistry::panelIgnoringRest() {
  std::vector<ProviderConfig> out;
  for (ProviderConfig& c : providers()) {
    // Differs from panel() only in skipping the rest test; a provider that is disabled, or lacks
    // its key or model, is left out of both.
    if (c.inPanel && readyButForRest(c)) out.push_back(std::move(c));
  }
  return out;
}

std::optional<ProviderConfig> ProviderRegistry::provider(std::string_view id) {
  for (ProviderConfig& c : providers()) {
    if (c.id == id) return std::move(c);
  }
  return std::nullopt;
}

// Say A is stored and the variable puts B in its place. A record still showing B is written as A;
// one the owner has changed to C is written as C.
std::vector<ProviderConfig> ProviderRegistry::withStoredOllamaAddress(std::vector<ProviderConfig> list,
                                                                      const std::optional<OllamaOverride>& ollama) {
  if (!ollama) return list;
  for (ProviderConfig& c : list) {
    if (c.kind != ProviderKind::ollama) continue;
    // Only the address the variable put in place is undone; one the owner set since stays.
    if (c.id == ollama->id && c.baseURL == ollama->overrideURL) c.baseURL = ollama->storedURL;
    break;
  }
  return list;
}

// The change runs with mutex_ held and a write transaction open, so it must work on the Merged it
// is given: a call to providers() from inside it would lock mutex_ twice on one thread.
std::vector<ProviderConfig> ProviderRegistry::edit(const std::function<bool(Merged&)>& change) {
  settleDiscovery();
  std::vector<std::string> logLines;
  std::vector<ProviderConfig> result;
  {
    std::lock_guard lock(mutex_);
    // Called before the transaction below opens, since the cap step uses a transaction of its own.
    loadLocked(logLines);  // the one-time cap step runs before any edit
    Merged merged;
    store_.db().transaction([&] {
      std::vector<StoredProvider> stored;
      if (const auto text = settings_.getChecked(kProvidersKey)) {
        try {
          stored = readStoredProviders(*text);
        } catch (const ProviderListError& e) {
          // Writing would destroy a value this build cannot even take apart.
          throw ProviderListError(std::string("The stored provider list cannot be read (") + e.what() +
                                  "), so it was left as it is");
        }
      }
      // Merged from the fresh read and not from cached_, so records that another process added
      // since the cache was filled take part in the edit. Missing built-ins are in the list too
      // and are stored with it on a write.
      merged = merge(std::move(stored), std::nullopt);
      // Leaves the transaction without a write, yet the fresh merge still becomes the cached list
      // below. An edit that declines to change anything therefore also refreshes the cache.
      if (!change(merged)) return;
      std::string text;
      try {
        text = encodeProviderList(withStoredOllamaAddress(merged.list, merged.ollama), merged.stored);
      } catch (const ProviderListError&) {
        return;  // lives in memory only; the stored list stays as it was
      }
      settings_.setChecked(kProvidersKey, text);
    });
    noteUnreadableLocked(merged, logLines);
    // Reached only when the transaction has ended without an exception; a throw leaves the cached
    // list and its companions as they were.
    cached_ = merged.list;
    unreadable_.clear();
    for (const StoredProvider& element : merged.stored) {
      if (!element.readable()) unreadable_.push_back(element);
    }
    // Getting here means the stored value was absent or could be taken apart, so an earlier
    // problem no longer holds.
    storedProblem_.reset();
    ollamaOverride_ = merged.ollama;
    result = merged.list;
  }
  for (const std::string& line : logLines) log(line);
  return result;
}

// Replaces the merged list whole, so a record that another process added after the caller read its
// copy is not kept unless it is in `list` or unreadable. For a change to single records, update()
// starts from the fresh list.
void ProviderRegistry::save(const std::vector<ProviderConfig>& list) {
  edit([&](Merged& merged) {
    merged.list = list;
    return true;
  });
}

std::vector<ProviderConfig> ProviderRegistry::update(const std::function<bool(std::vector<ProviderConfig>&)>& change) {
  return edit([&](Merged& merged) { return change(merged.list); });
}

ProviderConfig ProviderRegistry::add(const ProviderPreset& preset) {
  ProviderConfig record;
  edit([&](Merged& merged) {
    std::vector<ProviderConfig>& list = merged.list;
    std::set<std::string> ids;
    for (const ProviderConfig& c : list) ids.insert(c.id);
    // Ids of unreadable records are missing from `list` but still belong to stored records, so
    // they are gathered separately.
    for (const StoredProvider& element : merged.stored) {
      if (!element.id.empty()) ids.insert(element.id);
    }
    record = preset.config;
    if (ids.count(record.id) > 0) {
      const auto numbered = [&](size_t n) { return record.id + "-" + std::to_string(n); };
      size_t n = 2;
      while (n <= 99 && ids.count(numbered(n)) > 0) ++n;
      if (n > 99) {
        // Every number up to 99 is taken: go on from the list's length, past any taken id.
        n = list.size();
        while (ids.count(numbered(n)) > 0) ++n;
      }
      record.name += " " + std::to_string(n);
      // `numbered` reads record.id, so the id is replaced last; a later call would append a second
      // number to the first.
      record.id = numbered(n);
    }
    if (record.kind == ProviderKind::ollama) {
      // The address of "ollama" as stored, so that a run with DROVI_OLLAMA_URL does not
      // store the override in the new record.
      for (const ProviderConfig& c : withStoredOllamaAddress(list, merged.ollama)) {
        if (c.id == "ollama") {
          if (!c.baseURL.empty()) record.baseURL = c.baseURL;
          break;
        }
      }
    }
    list.push_back(record);
    return true;
  });
  return record;
}

void ProviderRegistry::remove(std::string_view id) {
  // merge() puts back each built-in whose id is not stored, so removing one would only swap the
  // owner's record for the defaults. Setting `enabled` to false is what takes a built-in out of
  // use.
  if (isBuiltIn(id)) return;
  edit([&](Merged& merged) {
    std::erase_if(merged.list, [&](const ProviderConfig& c) { return c.id == id; });
    return true;
  });
}

// ---- Settings -----------------------------------------------------------------------------------

EngineSettings ProviderRegistry::settings() const {
  const auto text = SettingsStore(store_.db()).get(kSettingsKey);
  if (!text) return EngineSettings{};
  try {
    return EngineSettings::fromText(*text);
  } catch (const JSONParseError&) {
    return EngineSettings{};
  } catch (const SettingsError&) {
    return EngineSettings{};
  }
}

// Writes without reading first, so a member changed elsewhere since the caller's read is
// overwritten. updateSettings and saveEditedSettings work from a fresh read instead.
void ProviderRegistry::setSettings(const EngineSettings& settings) {
  try {
    settings_.set(kSettingsKey, settings.text());
  } catch (const SettingsError&) {
    // A record that JSON cannot carry is not written.
  }
}

void ProviderRegistry::updateSettings(const std::function<void(EngineSettings&)>& change) {
  // An exception from `change` or from text() leaves the transaction before the write, so the
  // stored document stays as it was.
  store_.db().transaction([&] {
    EngineSettings current;
    if (const auto text = settings_.getChecked(kSettingsKey)) {
      try {
        current = EngineSettings::fromText(*text);
      } catch (const JSONParseError&) {
        current = EngineSettings{};  // an unreadable document reads as the defaults
      } catch (const SettingsError&) {
        current = EngineSettings{};
      }
    }
    change(current);
    settings_.setChecked(kSettingsKey, current.text());
  });
}

// Suppose the editor read a context length of 4096 and leaves it at 8192, while another process
// switched grokCodeInterpreter. The fresh read brings the switch, applying() adds the 8192, and
// both are stored.
EngineSettings ProviderRegistry::saveEditedSettings(const EngineSettings& edit, const EngineSettings& to) {
  EngineSettings saved;
  updateSettings([&](EngineSettings& current) {
    saved = current.applying(edit, to);
    current = saved;
  });
  return saved;
}

// ---- Keys and readiness ---------------------------------------------------------------------------

std::optional<std::string> ProviderRegistry::apiKey(const ProviderConfig& config) {
  auto found = findKey(config);
  if (!found || found->holdsControlCharacter()) return std::nullopt;
  return std::move(found->value);
}

// Counterpart of apiKey for the same lookup: a found key gives either a value there or a reason
// here. The text names the key's source and leaves out its value.
std::optional<std::string> ProviderRegistry::keyProblem(const ProviderConfig& config) {
  const auto found = findKey(config);
  if (!found || !found->holdsControlCharacter()) return std::nullopt;
  return found->source + " holds a control character";
}

std::vector<std::string> ProviderRegistry::keyVariables() {
  std::vector<std::string> names;
  for (const ProviderConfig& config : providers()) {
    const std::string& name = config.keyEnvironmentVariable;
    // A variable shared by several providers is listed once, at its first place. The search is
    // linear because a set would lose the list's order.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

bool ProviderRegistry::hasKey(const ProviderConfig& config) {
  if (!config.needsKey) return true;
  const auto key = apiKey(config);
  return key && !key->empty();
}

std::optional<TimePoint> ProviderRegistry::storedTime(const std::string& key) {
  const auto text = settings_.get(key);
  if (!text) return std::nullopt;
  const auto number = parseStoredNumber(*text);
  if (!number) return std::nullopt;  // not a number at all: ignored, as "0" and past times are
  // Past times are returned as well; whether a time still matters is for the caller, as isReady
  // does by comparing it with now().
  if (dates::isRepresentable(*number)) return number;
  bool first = false;
  {
    // A lock of its own, held for the insertion alone, so that reading a rest time never waits for
    // an edit of the list and the log call runs unlocked.
    std::lock_guard lock(timesMutex_);
    first = loggedTimes_.insert(key + "=" + *text).second;
  }
  if (first) log("The time stored under " + key + " (" + *text + ") is not a date this build can use; ignored");
  return std::nullopt;
}

std::optional<TimePoint> ProviderRegistry::restEnd(const ProviderConfig& config) {
  return storedTime("rest." + config.id);
}

bool ProviderRegistry::isReady(const ProviderConfig& config) {
  // The end itself no longer counts as rest: with an end of 100, a provider rests at 99.9 and is
  // ready at 100.
  if (const auto until = restEnd(config); until && now() < *until) return false;
  return readyButForRest(config);
}

bool ProviderRegistry::readyButForRest(const ProviderConfig& config) {
  if (!config.enabled) return false;
  if (config.needsKey && !hasKey(config)) return false;
  if (config.model.empty()) return false;
  switch (config.kind) {
    case ProviderKind::appleOnDevice:
      return onDeviceAvailable();
    case ProviderKind::claudeCode:
    case ProviderKind::grokCLI:
    case ProviderKind::codexCLI:
      if (envPresent("DROVI_NO_SUBSCRIPTION")) return false;
      // For these kinds baseURL holds the path of a program, not a network address. The file is
      // looked at on each call, so a tool installed while the process runs becomes ready without a
      // reload.
      return files::isExecutableFile(files::expandTilde(config.baseURL));
    default:
      return true;
  }
}

// ---- Clients and model lists ----------------------------------------------------------------------

std::unique_ptr<LLMClient> ProviderRegistry::client(const ProviderConfig& config, const HTTPOptions& http) {
  // An unusable key and a missing one both become empty here. That is an error only for a provider
  // that needs a key; the others get their client with an empty key.
  const std::string key = apiKey(config).value_or("");
  if (config.needsKey && key.empty()) {
    // Separates the two cases again for the message, so that the owner learns whether to add a key
    // or replace one.
    if (const auto problem = keyProblem(config)) {
      throw LLMError::notConfigured(config.name + " has no usable API key: " + *problem + ". Replace it in Settings.");
    }
    throw LLMError::notConfigured(config.name + " has no API key. Add one in Settings.");
  }
  switch (config.kind) {
    case ProviderKind::grok:
      return std::make_unique<GrokClient>(config.baseURL, key, settings().grokCodeInterpreter, http);
    case ProviderKind::claude:
      return std::make_unique<ClaudeClient>(config.baseURL, key, http);
    case ProviderKind::openAICompatible:
      return std::make_unique<OpenAICompatibleClient>(config.baseURL, key, config.nativeSchema,
                                                      config.isLocal() ? kLocalListTimeout : kHostedListTimeout, http);
    case ProviderKind::gemini:
      return std::make_unique<GeminiClient>(config.baseURL, key, http);
    case ProviderKind::ollama:
      return std::make_unique<OllamaClient>(config.baseURL, settings().localContextLength, http);
    case ProviderKind::appleOnDevice:
      return std::make_unique<AppleOnDeviceClient>();
    case ProviderKind::claudeCode:
      return std::make_unique<CLIClient>(CLIClient::Tool::ClaudeCode, files::expandTilde(config.baseURL),
                                         keyVariables());
    case ProviderKind::grokCLI:
      return std::make_unique<CLIClient>(CLIClient::Tool::Grok, files::expandTilde(config.baseURL), keyVariables());
    case ProviderKind::codexCLI:
      return std::make_unique<CLIClient>(CLIClient::Tool::Codex, files::expandTilde(config.baseURL), keyVariables());
  }
  throw LLMError::notConfigured(config.name + " is of an unknown kind.");
}

std::vector<ModelInfo> ProviderRegistry::models(const ProviderConfig& config) {
  try {
    return client(config)->listModels();
  } catch (const ServiceError&) {  // no client to be had (no key), or the listing failed
    return {};
  }
}

std::map<std::string, std::vector<ModelInfo>> ProviderRegistry::probe(const std::vector<ProviderConfig>& candidates) {
  // Every candidate is asked at once (each on a thread of its own, the caller's among them),
  // so the slowest answer, not their sum, sets how long this takes.
  std::vector<std::vector<ModelInfo>> lists(candidates.size());
  parallelFor(
      candidates.size(), [&](size_t i) { lists[i] = models(candidates[i]); }, candidates.size());
  std::map<std::string, std::vector<ModelInfo>> out;
  // Results are keyed by id, so of two candidates with the same id the later one's list is kept.
  for (size_t i = 0; i < candidates.size(); ++i) out[candidates[i].id] = std::move(lists[i]);
  return out;
}

void ProviderRegistry::discoverLocalModels() {
  std::vector<ProviderConfig> candidates;
  for (ProviderConfig& c : providers()) {
    if (c.isLocal() && c.enabled && c.model.empty() && !isSubscription(c.kind)) candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return;
  // Asked before edit() is entered, so that slow servers hold up neither mutex_ nor the database's
  // write lock. The price is that the list may change meanwhile, which the checks inside the edit
  // allow for.
  const auto found = probe(candidates);
  std::map<std::string, std::string> askedAt;  // id -> the address that was asked
  for (const ProviderConfig& c : candidates) askedAt[c.id] = c.baseURL;
  try {
    edit([&](Merged& merged) {
      bool changed = false;
      std::vector<ProviderConfig>& work = merged.list;
      for (ProviderConfig& c : work) {
        const auto it = found.find(c.id);
        // Only a provider that still has no model at the address asked: another process
        // may have chosen one, or moved it, since.
        if (it == found.end() || !c.model.empty() || askedAt[c.id] != c.baseURL) continue;
        std::set<std::string> taken;
        // Gathered anew for each provider, so that choices made earlier in this loop count as
        // taken. With three providers at one address listing "a" and "b", the first gets "a", the
        // second "b", and the third falls back to "a".
        for (const ProviderConfig& other : work) {
          if (other.baseURL == c.baseURL) taken.insert(other.model);
        }
        std::vector<std::string> chat;
        for (const ModelInfo& m : it->second) {
          if (isChatModel(m.id)) chat.push_back(m.id);
        }
        if (chat.empty()) continue;
        std::string choice = chat.front();
        for (const std::string& id : chat) {
          if (taken.count(id) == 0) {
            choice = id;
            break;
          }
        }
        c.model = choice;
        c.cheapModel = choice;
        changed = true;
      }
      // False when no provider got a model, which spares the database a write.
      return changed;
    });
  } catch (const SQLiteError& e) {
    log(std::string("Local models found but not saved: ") + e.what());
  }
}

void ProviderRegistry::discoverLocalModelsOnFirstUse() {
  // The list is read now, as the discovery would read it first: what it cannot read is
  // logged at the start, as before. Only the servers are asked later.
  providers();
  std::lock_guard lock(discoveryMutex_);
  // Moves only from none to pending, so a discovery already waiting or running is not started
  // over.
  if (discovery_.load() == Discovery::none) discovery_.store(Discovery::pending, std::memory_order_release);
}

void ProviderRegistry::settleDiscovery() {
  // The usual path once the discovery is over: one atomic read and no lock. The acquire pairs with
  // the release in ~Done, so a thread that sees none also sees what the discovery did.
  if (discovery_.load(std::memory_order_acquire) == Discovery::none) return;
  // Waits here while another thread runs it; this thread's own reads inside the discovery
  // find it running and go on.
  std::lock_guard lock(discoveryMutex_);
  if (discovery_.load() != Discovery::pending) return;
  discovery_.store(Discovery::running);
  struct Done {
    std::atomic<Discovery>& state;
    // A destructor, so that the state returns to none even when the discovery throws. `done` is
    // declared after `lock` and so is destroyed first: waiting threads get the mutex with the
    // state already none.
    ~Done() { state.store(Discovery::none, std::memory_order_release); }
  } done{discovery_};
  discoverLocalModels();
}

// ---- One-time steps and helpers -----------------------------------------------------------------

void ProviderRegistry::fillDefaultPricesOnce() {
  if (settings_.get(kPricedMarker) == "1") return;
  bool changed = false;
  const bool stored = onDatabaseError(
      [&] {
        store_.db().transaction([&] {
          if (const auto text = settings_.getChecked(kProvidersKey)) {
            try {
              const std::vector<StoredProvider> stored = readStoredProviders(*text);
              std::vector<ProviderConfig> list;
              for (const StoredProvider& element : stored) {
                if (element.readable()) list.push_back(*element.config);
              }
              const std::vector<ProviderConfig> priced = withDefaultPrices(list);
              if (priced != list) {
                settings_.setChecked(kProvidersKey, encodeProviderList(priced, stored));
                changed = true;
              }
            } catch (const ProviderListError&) {
              // Nothing readable to price.
            }
          }
          // Set also when nothing is stored or the list cannot be read, so the step is not
          // repeated for those cases. Being in the same transaction as the prices, it is never
          // stored without them.
          settings_.setChecked(kPricedMarker, "1");
        });
        return true;
      },
      [&](const SQLiteError& error) {
        log(std::string("The providers' default prices could not be stored (") + error.what() +
            "); the next start tries again");
        return false;
      });
  // Must come before the test of `changed`, which may already be true when the transaction fails
  // after the list was written into it.
  if (!stored) return;  // the marker stays unset: the next start tries again
  if (changed) {
    std::lock_guard lock(mutex_);
    // The next reader fills the cache from the database and so sees the new prices.
    cached_.reset();
  }
}

const std::vector<std::string>& ProviderRegistry::pricedLater() {
  static const std::vector<std::string> ids = {"gemini"};
  return ids;
}

std::vector<ProviderConfig> ProviderRegistry::withDefaultPrices(const std::vector<ProviderConfig>& list) {
  std::vector<ProviderConfig> out = list;
  for (ProviderConfig& c : out) {
    bool later = false;
    for (const std::string& id : pricedLater()) later = later || id == c.id;
    if (!later) continue;
    for (const ProviderConfig& builtIn : ProviderConfig::defaults()) {
      if (builtIn.id != c.id) continue;
      // Both prices must be 0: a record with 0 in and 2 out was priced by hand and stays. The
      // model must match too, since the built-in's price holds for its own model only. The cheap
      // pair below is judged separately, so one pair can be filled while the other stays.
      if (c.priceIn == 0 && c.priceOut == 0 && c.model == builtIn.model) {
        c.priceIn = builtIn.priceIn;
        c.priceOut = builtIn.priceOut;
      }
      if (c.cheapPriceIn == 0 && c.cheapPriceOut == 0 && c.cheapModel == builtIn.cheapModel) {
        c.cheapPriceIn = builtIn.cheapPriceIn;
        c.cheapPriceOut = builtIn.cheapPriceOut;
      }
      break;
    }
  }
  return out;
}

// Looks for the words anywhere in the id, after lowering the ASCII letters: "BGE-large" becomes
// "bge-large" and is refused for "bge-". An id with none of the words counts as a chat model, so
// unknown names are accepted.
bool ProviderRegistry::isChatModel(std::string_view id) {
  std::string lower(id);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (std::string_view word : {"embed", "whisper", "tts", "rerank", "bge-", "nomic", "clip", "diffusion", "flux"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

bool ProviderRegistry::isBuiltIn(std::string_view id) {
  for (const ProviderConfig& c : ProviderConfig::defaults()) {
    if (c.id == id) return true;
  }
  return false;
}

}  // namespace drovi
