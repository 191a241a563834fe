#pragma once
// SecretStore: small secrets (API keys, tokens, the fleet's address) kept by service and
// account name, never in a plain-text file.
//
// The system store is the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC)
// through libsecret. Items are found by the two attributes "service" and "account" alone,
// so an item made by hand with
//     secret-tool store --label=Grok service local.drovi.app account grok
// is found as well. Whether a Secret Service answers is found out once per process, with
// short time-outs: without a session bus, or when nothing answers on it (a server, CI),
// the store counts as absent from then on: reads find nothing and writes throw
// SecretStoreError saying so. Nothing read is cached: a value stored by another process
// is seen at the next read. libsecret itself is loaded only when a session bus is there and
// a secret is first read or written: a program that reads no secret never loads it. When it
// cannot be loaded, the store counts as absent just the same.
//
// MemorySecretStore keeps items in memory, for tests. The process-wide store that the
// Keychain uses is `secretStore()`; tests put their own in place with `useSecretStore`.
//
// Thread safety: every store may be used from any thread; calls on one store are
// serialised. `useSecretStore` must not race with users of `secretStore()` (tests swap it
// before and after their code under test runs).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace drovi {

// A store refused a write or a removal; what() says why in words for the user.
class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The value under (service, account) as UTF-8 text; none when there is none, when the
  // stored bytes are not valid UTF-8, or when the store cannot be reached. Never throws.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;

  // Stores `value` under (service, account). The new value is written first, and only
  // then are items it replaces removed, so a refused write leaves the old value in
  // place. Throws SecretStoreError when the store refuses or cannot be reached.
  virtual void write(std::string_view service, std::string_view account, std::string_view value) = 0;

  // Removes every item under (service, account); nothing to remove is not an error.
  // Throws SecretStoreError when the store refuses or cannot be reached.
  virtual void remove(std::string_view service, std::string_view account) = 0;
};

// Items in memory, for tests. Writes and removals can be made to fail on purpose.
class MemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override;
  void write(std::string_view service, std::string_view account, std::string_view value) override;
  void remove(std::string_view service, std::string_view account) override;

  // From now on writes and removals throw SecretStoreError (true) or work again (false).
  void refuseChanges(bool refuse);
  // Stores raw bytes without any check (for values that are not valid UTF-8).
  void putBytes(std::string_view service, std::string_view account, std::string bytes);
  // Whether an item exists under (service, account), whatever its bytes.
  bool contains(std::string_view service, std::string_view account) const;

 private:
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
};

// The desktop's Secret Service (see above). Never null; lives as long as the process.
SecretStore& systemSecretStore();

// A Secret Service store of its own (probing again at its first use) that loads its client
// library from `library` instead of libsecret's; for tests of a library that cannot be loaded.
std::unique_ptr<SecretStore> secretServiceStore(const std::string& library);

// The store the process uses: the one given to `useSecretStore`, else the system store.
SecretStore& secretStore();

// Makes `store` the process's store (not owned; null restores the system store) and
// returns the store that was in place before (null for the system store).
SecretStore* useSecretStore(SecretStore* store);

}  // namespace drovi
