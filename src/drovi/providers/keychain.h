#pragma once
// Keychain: the keys and tokens of every subsystem (model providers, search services, the
// economic-data service, the fleet's address and key, the forecasting site's token), kept
// in the process's secret store (secret_store.h) under the service "local.drovi.app".
// Items of an older installation under "local.velmo.app" are still read, never written.
//
// The environment variable DROVI_NO_KEYCHAIN, when present with any value, turns reading
// off. Nothing is cached: every call asks the store afresh.
//
// Thread safety: any thread may call these at any time. Nothing throws.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace drovi::Keychain
