#include "drovi/platform/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "drovi/platform/loaded_library.h"
#include "drovi/platform/text.h"

namespace drovi {

// ---- MemorySecretStore --------------------------------------------------------------------

std::optional<std::string> MemorySecretStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(std::pair{std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  if (!text::isValidUTF8(it->second)) return std::nullopt;
  return it->second;
}

void MemorySecretStore::write(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (refuse_) throw SecretStoreError("The secret store refused to store the value.");
  items_[std::pair{std::string(service), std::string(account)}] = std::string(value);
}

void MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (refuse_) throw SecretStoreError("The secret store refused to remove the value.");
  items_.erase(std::pair{std::string(service), std::string(account)});
}

void MemorySecretStore::refuseChanges(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

void MemorySecretStore::putBytes(std::string_view service, std::string_view account, std::string bytes) {
  std::lock_guard lock(mutex_);
  items_[std::pair{std::string(service), std::string(account)}] = std::move(bytes);
}

bool MemorySecretStore::contains(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  return items_.count(std::pair{std::string(service), std::string(account)}) > 0;
}

// ---- The Secret Service through libsecret ------------------------------------------------------
//
// libsecret (and the GLib, GObject and GIO libraries under it) is loaded with dlopen at the
// first read or write that gets past the session-bus check, not linked: most runs never
// touch a secret (or find no session bus), and loading those libraries at every start cost
// a noticeable part of a short command's time. Their headers give the types only; every
// call goes through the table below. When the library cannot be loaded, or lacks one of
// the functions, the Secret Service counts as absent, just as without a session bus.

namespace {

// The client library, by the name its package installs for programs that load it.
constexpr const char* kLibsecretLibrary = "libsecret-1.so.0";

// The functions used, looked up in the loaded library (GLib's and GIO's through it).
struct SecretApi : LibraryFunctions {
  using LibraryFunctions::LibraryFunctions;
  decltype(&g_hash_table_new_full) hashTableNewFull = function("g_hash_table_new_full");
  decltype(&g_hash_table_insert) hashTableInsert = function("g_hash_table_insert");
  decltype(&g_hash_table_unref) hashTableUnref = function("g_hash_table_unref");
  decltype(&g_str_hash) strHash = function("g_str_hash");
  decltype(&g_str_equal) strEqual = function("g_str_equal");
  decltype(&g_strdup) dupString = function("g_strdup");
  decltype(&g_free) freeMemory = function("g_free");
  decltype(&g_error_free) errorFree = function("g_error_free");
  decltype(&g_list_free_full) listFreeFull = function("g_list_free_full");
  decltype(&g_object_unref) objectUnref = function("g_object_unref");
  decltype(&g_variant_unref) variantUnref = function("g_variant_unref");
  decltype(&g_bus_get_sync) busGetSync = function("g_bus_get_sync");
  decltype(&g_dbus_connection_call_sync) connectionCallSync = function("g_dbus_connection_call_sync");
  decltype(&secret_service_get_sync) serviceGetSync = function("secret_service_get_sync");
  decltype(&secret_service_lookup_sync) lookupSync = function("secret_service_lookup_sync");
  decltype(&secret_service_store_sync) storeSync = function("secret_service_store_sync");
  decltype(&secret_service_clear_sync) clearSync = function("secret_service_clear_sync");
  decltype(&secret_service_search_sync) searchSync = function("secret_service_search_sync");
  decltype(&secret_item_get_secret) itemGetSecret = function("secret_item_get_secret");
  decltype(&secret_item_delete_sync) itemDeleteSync = function("secret_item_delete_sync");
  decltype(&secret_value_new) valueNew = function("secret_value_new");
  decltype(&secret_value_get) valueGet = function("secret_value_get");
  decltype(&secret_value_unref) valueUnref = function("secret_value_unref");
};

// Why libsecret could not be used; the store only needs to know that it cannot.
struct SecretLibraryUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Loads `library` and resolves every function; none when either fails. The library stays
// loaded for the life of the process, even when a function is missing (GObject types it
// registers cannot be unloaded, and other users in the process may share it).
std::optional<SecretApi> loadSecretApi(const std::string& library) {
  try {
    return loadLibrary<SecretApi, SecretLibraryUnavailable>("The Secret Service library", library, KeepLoaded::always);
  } catch (const SecretLibraryUnavailable&) {
    return std::nullopt;
  }
}

// Items are matched on "service" and "account" only (not on the schema name), so items
// made by other tools under the generic schema are found too.
const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// How long the one probe at first use waits for the Secret Service to answer (a service
// started on demand by the bus included).
constexpr int kProbeTimeoutMs = 5000;

constexpr const char* kUnavailable =
    "No Secret Service is available (no desktop keyring such as GNOME Keyring or KWallet answers on the "
    "session bus). Give keys in environment variables instead.";

std::string message(const GError* error) {
  return error != nullptr && error->message ? error->message : "unknown error";
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string library) : library_(std::move(library)) {}

  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    SecretService* secrets = connect();
    if (secrets == nullptr) return std::nullopt;
    const SecretApi& api = *api_;
    const HashPtr attrs = attributes(std::string(service), std::string(account));
    GError* raw = nullptr;
    ValuePtr value(api.lookupSync(secrets, &kSchema, attrs.get(), nullptr, &raw), ValueFree{&api});
    ErrorPtr error(raw, ErrorFree{&api});
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = api.valueGet(value.get(), &length);
    if (bytes == nullptr) return std::nullopt;
    std::string text(bytes, length);
    if (!text::isValidUTF8(text)) return std::nullopt;
    return text;
  }

  void write(std::string_view service, std::string_view account, std::string_view value) override {
    std::lock_guard lock(mutex_);
    SecretService* secrets = connect();
    if (secrets == nullptr) throw SecretStoreError(kUnavailable);
    const SecretApi& api = *api_;
    const std::string serviceText(service);
    const std::string accountText(account);
    const HashPtr attrs = attributes(serviceText, accountText);
    const std::string label = accountText + " (" + serviceText + ")";
    ValuePtr secret(api.valueNew(value.data(), static_cast<gssize>(value.size()), "text/plain"), ValueFree{&api});
    GError* raw = nullptr;
    // The service replaces an item with the same attributes in one step.
    const gboolean stored = api.storeSync(secrets, &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          secret.get(), nullptr, &raw);
    ErrorPtr error(raw, ErrorFree{&api});
    if (!stored) throw SecretStoreError("The Secret Service did not store the value: " + message(error.get()));
    // Only now remove other items of this service and account (made by other tools, or in
    // other collections) that still hold an older value.
    forEachItem(secrets, attrs.get(), [&](SecretItem* item) {
      ValuePtr held(api.itemGetSecret(item), ValueFree{&api});
      gsize length = 0;
      const gchar* bytes = held ? api.valueGet(held.get(), &length) : nullptr;
      if (bytes != nullptr && std::string_view(bytes, length) == value) return;
      GError* deleteRaw = nullptr;
      const gboolean deleted = api.itemDeleteSync(item, nullptr, &deleteRaw);
      ErrorPtr deleteError(deleteRaw, ErrorFree{&api});
      if (!deleted) {
        throw SecretStoreError("The value was stored, but an older one could not be removed: " +
                               message(deleteError.get()));
      }
    });
  }

  void remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    SecretService* secrets = connect();
    if (secrets == nullptr) throw SecretStoreError(kUnavailable);
    const SecretApi& api = *api_;
    const HashPtr attrs = attributes(std::string(service), std::string(account));
    // Clearing removes every matching item; it returns false with no error when none matched.
    GError* raw = nullptr;
    api.clearSync(secrets, &kSchema, attrs.get(), nullptr, &raw);
    ErrorPtr error(raw, ErrorFree{&api});
    if (error) throw SecretStoreError("The Secret Service did not remove the value: " + message(error.get()));
  }

 private:
  struct ErrorFree {
    const SecretApi* api;
    void operator()(GError* e) const { api->errorFree(e); }
  };
  using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

  struct HashFree {
    const SecretApi* api;
    void operator()(GHashTable* t) const { api->hashTableUnref(t); }
  };
  using HashPtr = std::unique_ptr<GHashTable, HashFree>;

  struct ValueFree {
    const SecretApi* api;
    void operator()(SecretValue* v) const { api->valueUnref(v); }
  };
  using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

  HashPtr attributes(const std::string& service, const std::string& account) const {
    const SecretApi& api = *api_;
    GHashTable* table = api.hashTableNewFull(api.strHash, api.strEqual, api.freeMemory, api.freeMemory);
    api.hashTableInsert(table, api.dupString("service"), api.dupString(service.c_str()));
    api.hashTableInsert(table, api.dupString("account"), api.dupString(account.c_str()));
    return HashPtr(table, HashFree{&api});
  }

  template <typename Fn>
  void forEachItem(SecretService* secrets, GHashTable* attrs, Fn&& fn) const {
    const SecretApi& api = *api_;
    GError* raw = nullptr;
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = api.searchSync(secrets, &kSchema, attrs, flags, nullptr, &raw);
    ErrorPtr error(raw, ErrorFree{&api});
    const auto freeList = [&api](GList* l) { api.listFreeFull(l, api.objectUnref); };
    std::unique_ptr<GList, decltype(freeList)> list(items, freeList);
    if (error) throw SecretStoreError("The Secret Service could not be searched: " + message(error.get()));
    for (GList* it = items; it != nullptr; it = it->next) fn(static_cast<SecretItem*>(it->data));
  }

  // The Secret Service, or null when none answers. Decided once per store.
  SecretService* connect() {
    if (probed_) return service_;
    probed_ = true;
    service_ = probe();
    return service_;
  }

  SecretService* probe() {
    // No session bus address at all: do not let the bus library try to start one (and do
    // not load the libraries for nothing).
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      std::error_code ec;
      if (runtime == nullptr || *runtime == '\0' ||
          !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) {
        return nullptr;
      }
    }
    api_ = loadSecretApi(library_);
    if (!api_) return nullptr;
    const SecretApi& api = *api_;
    GError* raw = nullptr;
    GDBusConnection* bus = api.busGetSync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr busError(raw, ErrorFree{&api});
    if (bus == nullptr) return nullptr;
    // Ask the Secret Service itself, with a short limit (this starts it when the bus
    // knows how to); the library's own calls would wait far longer for an absent one.
    raw = nullptr;
    GVariant* reply =
        api.connectionCallSync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
                               "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &raw);
    ErrorPtr pingError(raw, ErrorFree{&api});
    api.objectUnref(bus);
    if (reply == nullptr) return nullptr;
    api.variantUnref(reply);
    raw = nullptr;
    SecretService* service = api.serviceGetSync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr serviceError(raw, ErrorFree{&api});
    return service;  // kept for the life of the process
  }

  const std::string library_;
  std::mutex mutex_;
  bool probed_ = false;
  std::optional<SecretApi> api_;
  SecretService* service_ = nullptr;
};

std::atomic<SecretStore*> gOverride{nullptr};

}  // namespace

SecretStore& systemSecretStore() {
  static LibsecretStore* store = new LibsecretStore(kLibsecretLibrary);  // never destroyed: used until exit
  return *store;
}

std::unique_ptr<SecretStore> secretServiceStore(const std::string& library) {
  return std::make_unique<LibsecretStore>(library);
}

SecretStore& secretStore() {
  SecretStore* store = gOverride.load();
  return store != nullptr ? *store : systemSecretStore();
}

SecretStore* useSecretStore(SecretStore* store) { return gOverride.exchange(store); }

}  // namespace drovi
