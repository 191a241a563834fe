#include "drovi/platform/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace drovi {

// ---- MemorySecretStore --------------------------------------------------------------------

std::optional<std::string> MemorySecretStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(std::pair{std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  if (!g_utf8_validate(it->second.data(), static_cast<gssize>(it->second.size()), nullptr)) return std::nullopt;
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

namespace {

// Items are matched on "service" and "account" only (not on the schema name), so items
// made by other tools under the generic schema are found too.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// How long the one probe at first use waits for the Secret Service to answer (a service
// started on demand by the bus included).
constexpr int kProbeTimeoutMs = 5000;

constexpr const char* kUnavailable =
    "No Secret Service is available (no desktop keyring such as GNOME Keyring or KWallet answers on the "
    "session bus). Give keys in environment variables instead.";

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashFree>;

struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

HashPtr attributes(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
  return HashPtr(table);
}

std::string message(const GError* error) { return error != nullptr && error->message ? error->message : "unknown error"; }

class LibsecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    SecretService* secrets = connect();
    if (secrets == nullptr) return std::nullopt;
    const HashPtr attrs = attributes(std::string(service), std::string(account));
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(secrets, &kSchema, attrs.get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr || !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) return std::nullopt;
    return std::string(bytes, length);
  }

  void write(std::string_view service, std::string_view account, std::string_view value) override {
    std::lock_guard lock(mutex_);
    SecretService* secrets = connect();
    if (secrets == nullptr) throw SecretStoreError(kUnavailable);
    const std::string serviceText(service);
    const std::string accountText(account);
    const HashPtr attrs = attributes(serviceText, accountText);
    const std::string label = accountText + " (" + serviceText + ")";
    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    // The service replaces an item with the same attributes in one step.
    const gboolean stored = secret_service_store_sync(secrets, &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), secret.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) throw SecretStoreError("The Secret Service did not store the value: " + message(error.get()));
    // Only now remove other items of this service and account (made by other tools, or in
    // other collections) that still hold an older value.
    forEachItem(secrets, attrs.get(), [&](SecretItem* item) {
      ValuePtr held(secret_item_get_secret(item));
      gsize length = 0;
      const gchar* bytes = held ? secret_value_get(held.get(), &length) : nullptr;
      if (bytes != nullptr && std::string_view(bytes, length) == value) return;
      GError* deleteRaw = nullptr;
      const gboolean deleted = secret_item_delete_sync(item, nullptr, &deleteRaw);
      ErrorPtr deleteError(deleteRaw);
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
    const HashPtr attrs = attributes(std::string(service), std::string(account));
    // Clearing removes every matching item; it returns false with no error when none matched.
    GError* raw = nullptr;
    secret_service_clear_sync(secrets, &kSchema, attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) throw SecretStoreError("The Secret Service did not remove the value: " + message(error.get()));
  }

 private:
  template <typename Fn>
  static void forEachItem(SecretService* secrets, GHashTable* attrs, Fn&& fn) {
    GError* raw = nullptr;
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(secrets, &kSchema, attrs, flags, nullptr, &raw);
    ErrorPtr error(raw);
    struct ListFree {
      void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
    };
    std::unique_ptr<GList, ListFree> list(items);
    if (error) throw SecretStoreError("The Secret Service could not be searched: " + message(error.get()));
    for (GList* it = items; it != nullptr; it = it->next) fn(static_cast<SecretItem*>(it->data));
  }

  // The Secret Service, or null when none answers. Decided once per process.
  SecretService* connect() {
    if (probed_) return service_;
    probed_ = true;
    service_ = probe();
    return service_;
  }

  static SecretService* probe() {
    // No session bus address at all: do not let the bus library try to start one.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      std::error_code ec;
      if (runtime == nullptr || *runtime == '\0' || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) {
        return nullptr;
      }
    }
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr busError(raw);
    if (bus == nullptr) return nullptr;
    // Ask the Secret Service itself, with a short limit (this starts it when the bus
    // knows how to); the library's own calls would wait far longer for an absent one.
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &raw);
    ErrorPtr pingError(raw);
    g_object_unref(bus);
    if (reply == nullptr) return nullptr;
    g_variant_unref(reply);
    raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr serviceError(raw);
    return service;  // kept for the life of the process
  }

  std::mutex mutex_;
  bool probed_ = false;
  SecretService* service_ = nullptr;
};

std::atomic<SecretStore*> gOverride{nullptr};

}  // namespace

SecretStore& systemSecretStore() {
  static LibsecretStore* store = new LibsecretStore();  // never destroyed: used until exit
  return *store;
}

SecretStore& secretStore() {
  SecretStore* store = gOverride.load();
  return store != nullptr ? *store : systemSecretStore();
}

SecretStore* useSecretStore(SecretStore* store) { return gOverride.exchange(store); }

}  // namespace drovi
