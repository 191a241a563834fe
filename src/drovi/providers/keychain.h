#pragma once
// Keychain: the keys and tokens of every subsystem (model providers, search services, the
// economic-data service, the fleet's address and key, the forecasting site's token), kept
// in the process's secret store (secret_store.h) under the service "local.drovi.app".
// Items of an older installation under "local.velmo.app" are still read, never written.
//
// The environment variable DROVI_NO_KEYCHAIN, when present with any value, turns reading
// off. Nothing is cached: every call asks the store afresh.
//
// Every key of the system is looked up the same way, by lookUp: its environment variable
// first, then its keychain item.
//
// Thread safety: any thread may call these at any time. Nothing throws.

#include <optional>
#include <string>
#include <string_view>

#include "drovi/records/key_variables.h"

namespace drovi::Keychain {

inline constexpr std::string_view kService = "local.drovi.app";
inline constexpr std::string_view kLegacyService = "local.velmo.app";

// The value of `account` under the current service; when there is none (or it is not
// UTF-8 text), under the legacy service; none when neither has one, when the store cannot
// be reached, or when DROVI_NO_KEYCHAIN is present.
std::optional<std::string> get(std::string_view account);

// Stores `value` for `account` under the current service, replacing the old value only
// once the new one is stored; an empty value removes the account's item. True when the
// value was stored (or removed); false when the store refused or cannot be reached, in
// which case the old value is still in place.
bool set(std::string_view value, std::string_view account);

// A key found, and where: the variable's name ("XAI_API_KEY"), or "the keychain item
// \"ACCOUNT\"".
struct FoundKey {
  std::string value;
  std::string source;

  // Whether the value holds a character no request header may carry: a C0 control, DEL or a
  // C1 control (U+0080 to U+009F).
  bool holdsControlCharacter() const;
};

// How an environment variable that is set to the empty text counts.
enum class EmptyVariable {
  fallsThrough,  // as if it were not set: the keychain is asked
  counts,        // as the key: the empty text, and the keychain is not asked
};

// The environment-then-keychain lookup of one key: the environment variable `variable` when it
// is set (and not empty, unless `empty` is counts); else none when DROVI_NO_KEYCHAIN is
// present; else the keychain item of `account` (get), an empty item counting as none. An empty
// `variable` skips the environment. Read afresh on every call.
std::optional<FoundKey> lookUp(std::string_view variable, std::string_view account,
                               EmptyVariable empty = EmptyVariable::fallsThrough);
// The same for an entry of the registry of key variables.
std::optional<FoundKey> lookUp(const KeyVariable& key, EmptyVariable empty = EmptyVariable::fallsThrough);

}  // namespace drovi::Keychain
