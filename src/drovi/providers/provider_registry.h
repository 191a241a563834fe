#pragma once
// ProviderRegistry: the one owner of the provider list. It merges the nine built-in
// providers with the list stored under the settings key "providers", keeps the merged list
// in a cache, reads and writes the settings document, knows which providers are ready, makes
// the client of a provider, edits the list (add a preset, remove, change), lists a
// provider's models, gives local model servers a model at start-up, and chooses the
// provider of each model task.
//
// Stored records this build cannot read (a record of a newer build, a kind spelled
// "Grok") are never dropped: they stay out of the merged list, their ids stay taken (no
// built-in is put in place of one), every write keeps them in their place exactly as
// stored, and each is logged once. A stored value that is not a JSON array at all is
// never overwritten: edits then fail.
//
// Keys come from the provider's environment variable, else (unless DROVI_NO_KEYCHAIN is
// present) from the Keychain under the provider's id. A key holding a control character (a
// line break, say) is no key. The environment variable DROVI_OLLAMA_URL, when set and not
// empty, replaces the address of the first Ollama provider in memory only: saving writes
// back the stored address, never the override.
//
// Rest periods and allowance blocks are times stored as decimal text; a value that is not
// a finite time the calendar can hold ("inf", "1e15") counts as no rest, and is logged once.
//
// Thread safety: one registry per engine, shared by every thread. A mutex guards the
// cached list; it is held for a whole cache fill and for a whole edit, never across a
// network call. Every change of the list reads the stored list afresh, changes it and
// writes it in one write transaction (BEGIN IMMEDIATE), so concurrent edits in this and
// other processes never lose one another's records. Readers get copies. The settings
// reader takes no lock (the database serialises it). The registry's lock is always taken
// before the database's, so code inside a database transaction must not call the
// registry's list operations.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_config.h"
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
    // Receives the registry's log lines (records it cannot read, rest times it cannot
    // use, discovery results it could not store), outside the registry's lock. Empty: none.
    std::function<void(const std::string&)> log;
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

  // The stored records this build cannot read, in stored order, as last read.
  std::vector<StoredProvider> unreadableProviders();
  // Why the stored value as a whole cannot be read (not JSON, not an array); none when it
  // can, or when nothing is stored.
  std::optional<std::string> storedListProblem();

  // Every edit below reads the stored list afresh inside one write transaction, makes its
  // change, writes the list back (the records this build cannot read kept in place, the
  // address the first Ollama provider had before DROVI_OLLAMA_URL replaced it written
  // back) and makes the result the cached list. Throws SQLiteError when the database
  // refuses (busy past its wait, say) and ProviderListError when the stored value is not a
  // JSON array; nothing is written or cached then. A list that cannot be encoded (a price
  // that is not finite) is cached but not written.

  // Makes `list` the provider list (the records this build cannot read kept in their
  // places). For a host application's provider editor, which holds the whole list.
  void save(const std::vector<ProviderConfig>& list);
  // Hands the current list to `change`; writes it when `change` returns true. `change` runs
  // inside the transaction and must not call the registry. Returns the list as it now is.
  std::vector<ProviderConfig> update(const std::function<bool(std::vector<ProviderConfig>&)>& change);
  // Appends a copy of the preset's record under an id the list does not hold yet ("-2",
  // "-3", ... appended; name " 2", ...; ids of unreadable records count as taken); an
  // Ollama preset takes the address of the provider "ollama". Returns the record as added.
  ProviderConfig add(const ProviderPreset& preset);
  // Removes every record of `id`; a built-in id changes and writes nothing.
  void remove(std::string_view id);

  // ---- Settings --------------------------------------------------------------------------

  // The settings document "settings", decoded afresh; the defaults when absent or unreadable.
  EngineSettings settings() const;
  // Stores the whole record under "settings"; a record that cannot be encoded writes nothing.
  void setSettings(const EngineSettings& settings);
  // Reads the settings, lets `change` edit the copy and writes it back whole, in one write
  // transaction. Throws SQLiteError when the database refuses and SettingsError when the
  // record cannot be encoded; nothing is written then.
  void updateSettings(const std::function<void(EngineSettings&)>& change);
  // Saves a settings editor's change: `edit` is the settings as the editor read them, `to`
  // as it leaves them. In one write transaction reads the current settings afresh and
  // stores current.applying(edit, to), so that a member changed meanwhile by another
  // process or thread stays as that change left it unless the editor changed the same
  // member. Returns the settings as stored. Throws SQLiteError when the database refuses
  // and SettingsError when the result cannot be encoded; nothing is written then.
  EngineSettings saveEditedSettings(const EngineSettings& edit, const EngineSettings& to);

  // ---- Keys and readiness ------------------------------------------------------------------

  // The provider's key variable when set and not empty; else none when DROVI_NO_KEYCHAIN
  // is present; else the Keychain item of account = id. A key holding a control character
  // (a line break, a tab, ...) is none: it could only fail later as a broken header.
  static std::optional<std::string> apiKey(const ProviderConfig& config);
  // Why the key found for the provider cannot be used, naming the variable or the keychain
  // item it came from ("XAI_API_KEY holds a control character"); none when the key is fine
  // or there is none.
  static std::optional<std::string> keyProblem(const ProviderConfig& config);
  // The provider needs no key, or apiKey gives a non-empty text.
  static bool hasKey(const ProviderConfig& config);
  // The key variable of every provider in the list, enabled or not, each once in list
  // order: the command-line tools run without any of them.
  std::vector<std::string> keyVariables();
  // Enabled; its key when it needs one; a model; not resting (restEnd after now); the
  // on-device model available; a subscription tool installed (an executable file at
  // baseURL, "~" expanded) and DROVI_NO_SUBSCRIPTION absent.
  bool isReady(const ProviderConfig& config);
  // The end of the provider's rest period ("rest.<id>"), past or not; none when nothing
  // usable is stored.
  std::optional<TimePoint> restEnd(const ProviderConfig& config);
  // The time stored under a rest or block key as decimal seconds since 1970: none when
  // absent or not wholly a decimal number; none, logged once per key and value, when it is
  // a number but not a finite time within the calendar's range.
  std::optional<TimePoint> storedTime(const std::string& key);

  // ---- Clients and model lists --------------------------------------------------------------

  // The model client of the provider's kind (a command-line tool's without keyVariables()),
  // an HTTP one sending with `http` (its retry waits and their announcements).
  // Throws LLMError notConfigured "<name> has no API key. Add one in Settings." when it
  // needs a key and has none.
  std::unique_ptr<LLMClient> client(const ProviderConfig& config, const HTTPOptions& http = {});
  // The client's model list; empty when the client cannot be made or the listing fails.
  std::vector<ModelInfo> models(const ProviderConfig& config);
  // Lists the models of every candidate at once (one thread each) and returns them by
  // provider id; a server that does not answer gives an empty list.
  std::map<std::string, std::vector<ModelInfo>> probe(const std::vector<ProviderConfig>& candidates);
  // Gives every enabled local provider (not a command-line tool) that has no model the
  // first chat model its server lists that no other provider at that address uses (else
  // the first chat model) as model and cheapModel. The servers are asked first (short
  // time-outs for local ones); then, in one write transaction, the stored list is read
  // afresh and written back only when a provider that still has no model at the address
  // asked got one. Never throws: a write that fails is logged.
  void discoverLocalModels();
  // The start-up's discovery, run at the first use of the list instead of now: before the
  // first read or edit of the list (on whichever thread comes first; the others wait for
  // it), so every reader sees the list as if it had run at once. A process that never looks
  // at the list asks no server. Reading the settings does not run it. The list itself is
  // read now, so that the records it cannot read are logged at the start as before.
  void discoverLocalModelsOnFirstUse();

  // ---- One-time steps and helpers ----------------------------------------------------------

  // Unless "providers.priced" is "1": restores the default prices of the stored list
  // (withDefaultPrices), writes it back and empties the cache only when something changed,
  // and sets "providers.priced" to "1", all in one write transaction. When the database
  // refuses, nothing changes and the next start tries again.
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
  // DROVI_OLLAMA_URL as applied to a merged list: the provider it changed, the address
  // stored for it, and the address put in its place.
  struct OllamaOverride {
    std::string id;
    std::string storedURL;
    std::string overrideURL;
  };
  // A merged list with what it was made from.
  struct Merged {
    std::vector<ProviderConfig> list;
    std::vector<StoredProvider> stored;  // the stored elements, readable or not
    std::optional<std::string> problem;  // why the stored value as a whole cannot be read
    std::optional<OllamaOverride> ollama;
  };

  // Under mutex_: the cached list, filled first when absent. Lines to log are appended to
  // `logLines` for the caller to log once the lock is released.
  std::vector<ProviderConfig> loadLocked(std::vector<std::string>& logLines);
  // The stored records followed by the built-ins whose ids no stored element holds, with
  // DROVI_OLLAMA_URL applied.
  static Merged merge(std::vector<StoredProvider> stored, std::optional<std::string> problem);
  // The one write path of the list: under mutex_ and in one write transaction, reads the
  // stored value, merges it, lets `change` edit the result and, when it returns true, writes
  // the list back. Throws as the public edits do.
  std::vector<ProviderConfig> edit(const std::function<bool(Merged&)>& change);
  // Lines for the records (or the whole value) that cannot be read and were not logged yet.
  void noteUnreadableLocked(const Merged& merged, std::vector<std::string>& logLines);
  void log(const std::string& line) const;
  // isReady without the rest-period test.
  bool readyButForRest(const ProviderConfig& config);
  TimePoint now() const;
  bool onDeviceAvailable() const;
  // The list with the first Ollama provider's address as stored (undoing DROVI_OLLAMA_URL).
  static std::vector<ProviderConfig> withStoredOllamaAddress(std::vector<ProviderConfig> list,
                                                             const std::optional<OllamaOverride>& ollama);
  int searchRank(const ProviderConfig& config, ModelTask task, const std::vector<ProviderConfig>& all) const;

  // Runs a discovery left for the first use, unless this thread is running it already.
  void settleDiscovery();

  Store& store_;
  SettingsStore settings_;
  Options options_;
  // The discovery left for the first use: pending until a reader starts it, running while
  // it runs (under discoveryMutex_, which other readers wait on).
  enum class Discovery { none, pending, running };
  std::atomic<Discovery> discovery_{Discovery::none};
  std::recursive_mutex discoveryMutex_;
  std::mutex mutex_;
  std::optional<std::vector<ProviderConfig>> cached_;  // guarded by mutex_, with the three below
  std::vector<StoredProvider> unreadable_;
  std::optional<std::string> storedProblem_;
  std::optional<OllamaOverride> ollamaOverride_;
  std::set<std::string> loggedUnreadable_;  // guarded by mutex_: the texts already logged
  std::mutex timesMutex_;
  std::set<std::string> loggedTimes_;  // guarded by timesMutex_: "key=value" already logged
};

}  // namespace drovi
