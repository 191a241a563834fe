/*
 * Keeps one secret per account in the process's secret store and looks a key up in the environment
 * before asking that store, recording with the result where the key was found.
 */
#include "drovi/providers/keychain.h"

#include <cstdlib>
#include <utility>

#include "drovi/platform/outside_text.h"
#include "drovi/platform/secret_store.h"

namespace drovi::Keychain {

std::optional<std::string> get(std::string_view account) {
  if (std::getenv("DROVI_NO_KEYCHAIN") != nullptr) return std::nullopt;
  SecretStore& store = secretStore();
  // An item found under the current service ends the search even when its text is empty, so the
  // legacy one is then not tried.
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

bool FoundKey::holdsControlCharacter() const { return outside_text::holdsControl(value); }

std::optional<FoundKey> lookUp(std::string_view variable, std::string_view account, EmptyVariable empty) {
  if (!variable.empty()) {
    // getenv needs a terminated string, which a string_view does not promise; the copy also
    // becomes the source text.
    const std::string name(variable);
    if (const char* value = std::getenv(name.c_str());
        value != nullptr && (*value != '\0' || empty == EmptyVariable::counts)) {
      return FoundKey{value, name};
    }
  }
  std::optional<std::string> stored = get(account);  // none while DROVI_NO_KEYCHAIN is present
  if (!stored || stored->empty()) return std::nullopt;
  return FoundKey{std::move(*stored), "the keychain item \"" + std::string(account) + "\""};
}

std::optional<FoundKey> lookUp(const KeyVariable& key, EmptyVariable empty) {
  return lookUp(key.variable, key.account, empty);
}

}  // namespace drovi::Keychain
