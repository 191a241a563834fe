/*
 * Keeps the list of model providers and the engine settings as text in the store, decides which
 * providers can be used now, and builds their clients. The list is read once by loadLocked(),
 * completed with the built-in records and the DROVI_OLLAMA_URL address, and kept in cached_;
 * callers get copies. Changes go back as a whole list through save(), which replaces the cache and
 * writes the store, while fillDefaultPricesOnce() edits the stored text and drops the cache.
 * mutex_ guards cached_ and ollamaOverride_. Settings and rests are not cached but read from the
 * store at each call.
 */
#include "drovi/engine/provider_registry.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <set>
#include <thread>

#include "drovi/database/store.h"
#include "drovi/engine/keychain.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/claude_client.h"
#include "drovi/llm/cli_client.h"
#include "drovi/llm/gemini_client.h"
#include "drovi/llm/grok_client.h"
#include "drovi/llm/ollama_client.h"
#include "drovi/llm/on_device_client.h"
#include "drovi/llm/openai_client.h"
#include "drovi/platform/files.h"

namespace drovi {

namespace {

constexpr const char* kProvidersKey = "providers";
// This marker and the next record that a one-time step has run. Renaming one would make its step
// run again on stores that have already had it. The cap step tests only that its marker exists,
// the price step that it holds "1".
constexpr const char* kCapMarker = "migrate.chatgpt-cap";
constexpr const char* kPricedMarker = "providers.priced";
constexpr const char* kSettingsKey = "settings";

// Model listing time-out of an OpenAI-compatible server on this machine or network, and of
// a hosted one.
constexpr double kLocalListTimeout = 5;
constexpr double kHostedListTimeout = 30;

// Presence alone counts, so a switch such as DROVI_NO_KEYCHAIN is on even when set to "0" or to
// nothing. envValue() differs: it treats an empty variable as unset.
bool envPresent(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> envValue(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

// The whole text as a decimal number (C locale, no white space).
std::optional<double> decimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Parsing stops at the first character that does not fit, so the end is compared too: "12.5"
  // gives 12.5, while "12.5s" stops before the "s" and gives nothing.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

ProviderRegistry::ProviderRegistry(Store& store) : ProviderRegistry(store, Options{}) {}

ProviderRegistry::ProviderRegistry(Store& store, Options options) : store_(store), options_(std::move(options)) {}

TimePoint ProviderRegistry::now() const { return (options_.clock != nullptr ? *options_.clock : systemClock()).now(); }

bool ProviderRegistry::onDeviceAvailable() const {
  return options_.onDeviceAvailable ? options_.onDeviceAvailable() : AppleOnDevice::isAvailable();
}

// ---- The list ------------------------------------------------------------------------------

std::vector<ProviderConfig> ProviderRegistry::loadLocked() {
  // The caller holds mutex_. The order of the steps below matters: the cap step stores the list
  // before the built-in records and the environment's address are added, so loading writes neither
  // of them to the store.
  if (cached_) return *cached_;
  std::vector<ProviderConfig> list;
  if (const auto stored = store_.get(kProvidersKey)) {
    try {
      list = decodeProviderList(*stored);
    } catch (const ProviderListError&) {
      list.clear();  // an unreadable list counts as none; it stays stored until the next save
    }
  }
  if (!store_.get(kCapMarker)) {
    for (ProviderConfig& c : list) {
      // Fills a missing cap and leaves one already set. As the marker is stored next, a cap
      // removed later is not put back.
      if (c.id == "chatgpt-sub" && !c.dailyCap) c.dailyCap = 15;
    }
    store_.set(kCapMarker, "1");
    // An unreadable stored list is empty at this point, and saving it would overwrite the text
    // that is meant to stay until the next save.
    if (!list.empty()) {
      try {
        store_.set(kProvidersKey, encodeProviderList(list));
      } catch (const ProviderListError&) {
      }
    }
  }
  // Adds the built-in records whose id is not in the list, at its end. A stored record with the
  // same id keeps its own fields.
  for (const ProviderConfig& builtIn : ProviderConfig::defaults()) {
    bool present = false;
    for (const ProviderConfig& c : list) present = present || c.id == builtIn.id;
    if (!present) list.push_back(builtIn);
  }
  ollamaOverride_.reset();
  if (const auto address = envValue("DROVI_OLLAMA_URL")) {
    for (ProviderConfig& c : list) {
      if (c.kind != ProviderKind::ollama) continue;
      // Remembers both addresses so that withStoredOllamaAddress() can undo the replacement before
      // a save. Only the first record of this kind is redirected, which is why that method also
      // stops at the first.
      ollamaOverride_ = OllamaOverride{c.id, c.baseURL, *address};
      c.baseURL = *address;
      break;
    }
  }
  cached_ = list;
  return list;
}

std::vector<ProviderConfig> ProviderRegistry::providers() {
  std::lock_guard lock(mutex_);
  // Hands out a copy, so callers can edit it or move records out of it after the lock is released.
  return loadLocked();
}

std::vector<ProviderConfig> ProviderRegistry::readyProviders() {
  std::vector<ProviderConfig> out;
  for (ProviderConfig& c : providers()) {
    // The lock is no longer held here, so the key lookup and program checks behind isReady() do
    // not block other users of the list.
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
    // Unlike panel(), this keeps members whose rest has not ended; the other conditions are the
    // same.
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

std::vector<ProviderConfig> ProviderRegistry::withStoredOllamaAddress(std::vector<ProviderConfig> list) const {
  // Call with mutex_ held, as it reads ollamaOverride_. With A stored and B in the variable, a
  // record still showing B goes back to A, and one changed to C is stored as C.
  if (!ollamaOverride_) return list;
  for (ProviderConfig& c : list) {
    if (c.kind != ProviderKind::ollama) continue;
    // Only the address the variable put in place is undone; one the owner set since stays.
    if (c.id == ollamaOverride_->id && c.baseURL == ollamaOverride_->overrideURL) {
      c.baseURL = ollamaOverride_->storedURL;
    }
    break;
  }
  return list;
}

void ProviderRegistry::save(const std::vector<ProviderConfig>& list) {
  std::vector<ProviderConfig> toStore;
  {
    std::lock_guard lock(mutex_);
    // The cache takes the list as given, so the variable's address stays in use for this run while
    // the store gets the original one. The list must be complete: a record left out of it is
    // dropped.
    cached_ = list;
    toStore = withStoredOllamaAddress(list);
  }
  try {
    store_.set(kProvidersKey, encodeProviderList(toStore));
  } catch (const ProviderListError&) {
    // Lives in memory only; the stored list stays as it was.
  }
}

ProviderConfig ProviderRegistry::add(const ProviderPreset& preset) {
  std::vector<ProviderConfig> list;
  std::string ollamaAddress;
  {
    std::lock_guard lock(mutex_);
    // Loading comes first because it also sets ollamaOverride_, which the next call needs.
    list = loadLocked();
    // The address of "ollama" as stored, so that a run with DROVI_OLLAMA_URL does not
    // store the override in the new record.
    for (const ProviderConfig& c : withStoredOllamaAddress(list)) {
      if (c.id == "ollama") {
        ollamaAddress = c.baseURL;
        break;
      }
    }
  }
  std::set<std::string> ids;
  for (const ProviderConfig& c : list) ids.insert(c.id);
  ProviderConfig record = preset.config;
  if (ids.count(record.id) > 0) {
    // Reads record.id at each call, so the id must be replaced last; a call after that would
    // number the numbered id. With "ollama" taken, the new record becomes "ollama-2" and its name
    // gains " 2".
    const auto numbered = [&](size_t n) { return record.id + "-" + std::to_string(n); };
    size_t n = 2;
    while (n <= 99 && ids.count(numbered(n)) > 0) ++n;
    // If 2 to 99 are taken, the list holds at least 99 records with the unnumbered one, so the
    // count resumes at 99 or higher and steps past what is in use.
    if (n > 99) {
      // Every number up to 99 is taken: go on from the list's length, past any taken id.
      n = list.size();
      while (ids.count(numbered(n)) > 0) ++n;
    }
    record.name += " " + std::to_string(n);
    record.id = numbered(n);
  }
  // Another Ollama record starts with the address of the one with id "ollama", so both talk to the
  // same server. Without such an address the preset's own is kept.
  if (record.kind == ProviderKind::ollama && !ollamaAddress.empty()) record.baseURL = ollamaAddress;
  list.push_back(record);
  save(list);
  return record;
}

void ProviderRegistry::remove(std::string_view id) {
  // A removed built-in would be added again at the next load, so the request is ignored.
  if (isBuiltIn(id)) return;
  std::vector<ProviderConfig> list;
  for (ProviderConfig& c : providers()) {
    if (c.id != id) list.push_back(std::move(c));
  }
  save(list);
}

// ---- Settings -----------------------------------------------------------------------------------

EngineSettings ProviderRegistry::settings() const {
  const auto text = store_.get(kSettingsKey);
  if (!text) return EngineSettings{};
  try {
    return EngineSettings::fromText(*text);
  } catch (const std::exception&) {
    // Unreadable settings count as the defaults, and the stored text is left alone until settings
    // are next written.
    return EngineSettings{};
  }
}

void ProviderRegistry::setSettings(const EngineSettings& settings) {
  try {
    store_.set(kSettingsKey, settings.text());
  } catch (const SettingsError&) {
    // A record that JSON cannot carry is not written.
  }
}

void ProviderRegistry::updateSettings(const std::function<void(EngineSettings&)>& change) {
  EngineSettings current = settings();
  change(current);
  setSettings(current);
}

// ---- Keys and readiness ---------------------------------------------------------------------------

std::optional<std::string> ProviderRegistry::apiKey(const ProviderConfig& config) {
  // The environment wins over the keychain. An empty variable falls through to the keychain,
  // unless DROVI_NO_KEYCHAIN is present.
  if (auto value = envValue(config.keyEnvironmentVariable)) return value;
  if (envPresent("DROVI_NO_KEYCHAIN")) return std::nullopt;
  return Keychain::get(config.id);
}

std::vector<std::string> ProviderRegistry::keyVariables() {
  std::vector<std::string> names;
  for (const ProviderConfig& config : providers()) {
    const std::string& name = config.keyEnvironmentVariable;
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

bool ProviderRegistry::hasKey(const ProviderConfig& config) {
  if (!config.needsKey) return true;
  const auto key = apiKey(config);
  return key && !key->empty();
}

bool ProviderRegistry::isReady(const ProviderConfig& config) {
  if (const auto rest = store_.get("rest." + config.id)) {
    // The stored text is the moment the rest ends, on the same scale as now(). With "1000" stored
    // the provider is unready at 999 and ready again at 1000. Text that is not a number is
    // ignored.
    if (const auto until = decimal(*rest); until && now() < *until) return false;
  }
  return readyButForRest(config);
}

bool ProviderRegistry::readyButForRest(const ProviderConfig& config) {
  // The plain switch is tested before the key, whose lookup may go to the keychain.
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
      // For the three command-line kinds baseURL holds the path of a program, not a web address.
      return files::isExecutableFile(files::expandTilde(config.baseURL));
    default:
      // No connection is tried, so a server that is down still counts as ready here.
      return true;
  }
}

// ---- Clients and model lists ----------------------------------------------------------------------

std::unique_ptr<LLMClient> ProviderRegistry::client(const ProviderConfig& config) {
  const std::string key = apiKey(config).value_or("");
  if (config.needsKey && key.empty()) {
    throw LLMError::notConfigured(config.name + " has no API key. Add one in Settings.");
  }
  switch (config.kind) {
    case ProviderKind::grok:
      // Settings are read when the client is built, so a change applies to clients made
      // afterwards.
      return std::make_unique<GrokClient>(config.baseURL, key, settings().grokCodeInterpreter);
    case ProviderKind::claude:
      return std::make_unique<ClaudeClient>(config.baseURL, key);
    case ProviderKind::openAICompatible:
      return std::make_unique<OpenAICompatibleClient>(config.baseURL, key, config.nativeSchema,
                                                      config.isLocal() ? kLocalListTimeout : kHostedListTimeout);
    case ProviderKind::gemini:
      return std::make_unique<GeminiClient>(config.baseURL, key);
    case ProviderKind::ollama:
      return std::make_unique<OllamaClient>(config.baseURL, settings().localContextLength);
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
  } catch (const std::exception&) {
    // A failed listing becomes an empty list. probe() relies on this, since an exception that
    // leaves a thread's function ends the process.
    return {};
  }
}

std::map<std::string, std::vector<ModelInfo>> ProviderRegistry::probe(const std::vector<ProviderConfig>& candidates) {
  std::vector<std::vector<ModelInfo>> lists(candidates.size());
  std::vector<std::thread> threads;
  threads.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed. The
    // joins below must finish before lists is read or goes out of scope.
    threads.emplace_back([this, &candidates, &lists, i] { lists[i] = models(candidates[i]); });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, std::vector<ModelInfo>> out;
  for (size_t i = 0; i < candidates.size(); ++i) out[candidates[i].id] = std::move(lists[i]);
  return out;
}

void ProviderRegistry::discoverLocalModels() {
  std::vector<ProviderConfig> candidates;
  for (ProviderConfig& c : providers()) {
    if (c.isLocal() && c.enabled && c.model.empty() && !isSubscription(c.kind)) candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return;
  const auto found = probe(candidates);
  // Read again after the probe, which may have waited on slow servers, so that records added or
  // removed meanwhile are respected.
  std::vector<ProviderConfig> work = providers();
  for (ProviderConfig& c : work) {
    const auto it = found.find(c.id);
    if (it == found.end()) continue;
    std::set<std::string> taken;
    for (const ProviderConfig& other : work) {
      // Choices are written into work as the loop goes, so later records see them. If a server
      // offers a and b, the first record without a model gets a, the second b, and a third falls
      // back to a.
      if (other.baseURL == c.baseURL) taken.insert(other.model);
    }
    std::vector<std::string> chat;
    for (const ModelInfo& m : it->second) {
      if (isChatModel(m.id)) chat.push_back(m.id);
    }
    // Without a chat model the record keeps its empty model and so stays unready.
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
  }
  save(work);
}

// ---- One-time steps and helpers -----------------------------------------------------------------

void ProviderRegistry::fillDefaultPricesOnce() {
  if (store_.get(kPricedMarker) == "1") return;
  if (const auto stored = store_.get(kProvidersKey)) {
    try {
      // Starts from the stored text rather than the cache, which may hold built-in additions and
      // the variable's address that should not be saved.
      const std::vector<ProviderConfig> list = decodeProviderList(*stored);
      const std::vector<ProviderConfig> priced = withDefaultPrices(list);
      if (priced != list) {
        store_.set(kProvidersKey, encodeProviderList(priced));
        std::lock_guard lock(mutex_);
        // Dropped after the write, so the next read loads the new prices.
        cached_.reset();
      }
    } catch (const ProviderListError&) {
      // Nothing readable to price.
    }
  }
  // Also set when there was no readable list, so the step is not tried again.
  store_.set(kPricedMarker, "1");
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
      // Prices are filled only if both are zero and the model is still the built-in one; an
      // owner's price, or another model, is left alone. The cheap model's pair is judged
      // separately below.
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

bool ProviderRegistry::isChatModel(std::string_view id) {
  std::string lower(id);
  for (char& ch : lower) {
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (std::string_view word : {"embed", "whisper", "tts", "rerank", "bge-", "nomic", "clip", "diffusion", "flux"}) {
    // Matches inside the id, so "Whisper-1" is refused. An id with none of these words counts as a
    // chat model, even an unfamiliar one.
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
