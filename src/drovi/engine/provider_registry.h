#pragma once
// ProviderRegistry: the one owner of the provider list. It merges the nine built-in
// providers with the list stored under the settings key "providers", keeps the merged list
// in a cache, reads and writes the settings document, knows which providers are ready, makes
// the client of a provider, edits the list (add a preset, remove, save), lists a
// provider's models, gives local model servers a model at start-up, and chooses the
// provider of each model task.
//
// Keys come from the provider's environment variable, else (unless DROVI_NO_KEYCHAIN is
// present) from the Keychain under the provider's id. The environment variable
// DROVI_OLLAMA_URL, when set and not empty, replaces the address of the first Ollama
// provider in memory only: saving writes back the stored address, never the override.
//
// Thread safety: one registry per engine, shared by every thread. A mutex guards the
// cached list only; it is held for a whole cache fill and for each swap of the cache,
// never across a network call. Readers get copies. Edits (add, remove, discovery) are
// read-change-save steps, so callers make one edit at a time. The settings accessors take
// no lock (the database serialises them). Nothing throws except `client`.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/engine/model_tasks.h"
#include "drovi/engine/provider_config.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/clock.h"
#include "drovi/records/engine_settings.h"

namespace drovi {

class Store;

class ProviderRegistry {
 public:
  // What the registry asks of its surroundings; the defaults suit production.
  struct Options {
    // The current time, for rest periods. Null means systemClock(). Not owned.
    const Clock* clock = nullptr;
    // Whether the operating system's own model can answer now. Empty means
    // AppleOnDevice::isAvailable() (never on Linux).
    std::function<bool()> onDeviceAvailable;
  };

  // Nothing is read until the list is first asked for. `store` must outlive the registry.
  explicit ProviderRegistry(Store& store);
  ProviderRegistry(Store& store, Options options);
  ProviderRegistry(const ProviderRegistry&) = delete;
  ProviderRegistry& operator=(const ProviderRegistry&) = delete;

  // ---- The list ------------------------------------------------------------------------

  // The merged list: the stored list (all of it, or nothing when it does not decode), the
  // one-time daily cap of "chatgpt-sub" (marker "migrate.chatgpt-cap"), then each built-in
  // whose id is missing, in built-in order; DROVI_OLLAMA_URL applied. Cached.
  std::vector<ProviderConfig> providers();
  // The providers that are ready now, in list order.
  std::vector<ProviderConfig> readyProviders();
  // The ready providers marked inPanel, in list order.
  std::vector<ProviderConfig> panel();
  // The providers marked inPanel that are ready or would be but for a rest period, in list
  // order: the panel run reads the resting ones among them to say who sits out.
  std::vector<ProviderConfig> panelIgnoringRest();
  // The first provider of the list with this id.
  std::optional<ProviderConfig> provider(std::string_view id);

  // Makes `list` the cached list and stores it under "providers" (the address the first
  // Ollama provider had before DROVI_OLLAMA_URL replaced it is what is written). A list
  // that cannot be encoded (a price that is not finite) stays in memory only.
  void save(const std::vector<ProviderConfig>& list);
  // Appends a copy of the preset's record under an id the list does not hold yet ("-2",
  // "-3", ... appended; name " 2", ...); an Ollama preset takes the address of the
  // provider "ollama". Saves and returns the record as added.
  ProviderConfig add(const ProviderPreset& preset);
  // Removes every record of `id` and saves; a built-in id changes and writes nothing.
  void remove(std::string_view id);

  // ---- Settings --------------------------------------------------------------------------

  // The settings document "settings", decoded afresh; the defaults when absent or unreadable.
  EngineSettings settings() const;
  // Stores the whole record under "settings"; a record that cannot be encoded writes nothing.
  void setSettings(const EngineSettings& settings);
  // Reads the settings, lets `change` edit the copy, writes it back whole.
  void updateSettings(const std::function<void(EngineSettings&)>& change);

  // ---- Keys and readiness ------------------------------------------------------------------

  // The provider's key variable when set and not empty; else none when DROVI_NO_KEYCHAIN
  // is present; else the Keychain item of account = id.
  static std::optional<std::string> apiKey(const ProviderConfig& config);
  // The provider needs no key, or apiKey gives a non-empty text.
  static bool hasKey(const ProviderConfig& config);
  // The key variable of every provider in the list, enabled or not, each once in list
  // order: the command-line tools run without any of them.
  std::vector<std::string> keyVariables();
  // Enabled; its key when it needs one; a model; not resting ("rest.<id>" a decimal number
  // of seconds after now); the on-device model available; a subscription tool installed
  // (an executable file at baseURL, "~" expanded) and DROVI_NO_SUBSCRIPTION absent.
  bool isReady(const ProviderConfig& config);

  // ---- Clients and model lists --------------------------------------------------------------

  // The model client of the provider's kind (a command-line tool's without keyVariables()).
  // Throws LLMError notConfigured "<name> has no API key. Add one in Settings." when it
  // needs a key and has none.
  std::unique_ptr<LLMClient> client(const ProviderConfig& config);
  // The client's model list; empty when the client cannot be made or the listing fails.
  std::vector<ModelInfo> models(const ProviderConfig& config);
  // Lists the models of every candidate at once (one thread each) and returns them by
  // provider id; a server that does not answer gives an empty list.
  std::map<std::string, std::vector<ModelInfo>> probe(const std::vector<ProviderConfig>& candidates);
  // Gives every enabled local provider (not a command-line tool) that has no model the
  // first chat model its server lists that no other provider at that address uses (else
  // the first chat model) as model and cheapModel, then saves the whole list. Without
  // candidates nothing is written. Local servers are asked with short time-outs.
  void discoverLocalModels();

  // ---- One-time steps and helpers ----------------------------------------------------------

  // Unless "providers.priced" is "1": restores the default prices of the stored list
  // (withDefaultPrices), writes it back and empties the cache only when something changed,
  // then sets "providers.priced" to "1".
  void fillDefaultPricesOnce();

  // The built-in ids whose default prices are filled in after the fact: "gemini".
  static const std::vector<std::string>& pricedLater();
  // `list` with each pricedLater record that still has 0 and 0 for the built-in's model
  // (or cheap model) given the built-in's prices for it.
  static std::vector<ProviderConfig> withDefaultPrices(const std::vector<ProviderConfig>& list);
  // Not an embedding, speech, ranking or image model (by the words in its id).
  static bool isChatModel(std::string_view id);
  // One of the nine built-in ids.
  static bool isBuiltIn(std::string_view id);

  // ---- Model tasks (model_tasks.cpp) --------------------------------------------------------

  // The task's assignees as stored (taskModels[task], empty when absent).
  std::vector<std::string> chain(ModelTask task) const;
  // The first ready provider named by the task's assignees (for search tasks only one
  // that searches), else the automatic choice; none when nothing fits.
  std::optional<ProviderConfig> providerFor(ModelTask task);
  // providerFor(reading) and providerFor(scan).
  std::optional<ProviderConfig> extractionProvider();
  std::optional<ProviderConfig> scanProvider();
  // The ready providers assigned to "distil", in list order; else every ready provider
  // but the on-device model; else every ready provider.
  std::vector<ProviderConfig> distillers();
  // The automatic choice of a provider for the task among the ready ones; none when no
  // ready provider fits.
  std::optional<ProviderConfig> automaticProvider(ModelTask task);
  // 100 × (4 for X search unless the task is resolution, + 2 for metered, + 1 for strong
  // reasoning) − the provider's position in the whole list.
  int searchRank(const ProviderConfig& config, ModelTask task);

 private:
  std::vector<ProviderConfig> loadLocked();
  // isReady without the rest-period test.
  bool readyButForRest(const ProviderConfig& config);
  TimePoint now() const;
  bool onDeviceAvailable() const;
  // The list with the first Ollama provider's address as stored (undoing DROVI_OLLAMA_URL).
  std::vector<ProviderConfig> withStoredOllamaAddress(std::vector<ProviderConfig> list) const;
  int searchRank(const ProviderConfig& config, ModelTask task, const std::vector<ProviderConfig>& all) const;

  Store& store_;
  Options options_;
  std::mutex mutex_;
  std::optional<std::vector<ProviderConfig>> cached_;
  // DROVI_OLLAMA_URL as applied to the cached list: the provider it changed, the address
  // stored for it, and the address put in its place. Absent when nothing was replaced.
  struct OllamaOverride {
    std::string id;
    std::string storedURL;
    std::string overrideURL;
  };
  std::optional<OllamaOverride> ollamaOverride_;
};

}  // namespace drovi
