#include "drovi/providers/keychain.h"

#include <cstdlib>

#include "drovi/platform/secret_store.h"

namespace drovi::Keychain {

std::optional<std::string> get(std::string_view account) {
  if (std::getenv("DROVI_NO_KEYCHAIN") != nullptr) return std::nullopt;
  SecretStore& store = secretStore();
  if (auto value = store.read(kService, account)) return value;
  return store.read(kLegacyService, account);
}

bool set(std::string_view value, std::string_view account) {
  try {
    if (value.empty()) {
      secretStore().remove(kService, account);
    } else {
      secretStore().write(kService, account, value);
    }
    return true;
  } catch (const SecretStoreError&) {
    return false;
  }
}

}  // namespace drovi::Keychain
