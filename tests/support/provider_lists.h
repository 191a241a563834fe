#pragma once
// Provider lists made from the built-in providers, for tests that choose which providers
// are on: only the local Ollama server, none at all, or a local model server of the test's
// own; and the ways tests store, read back and pick provider records.

#include <string>
#include <string_view>
#include <vector>

#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"

namespace drovi::test {

// The built-in providers with only the local Ollama server enabled; `model` does the
// reasoning and `cheapModel` the bulk reading (empty: `model` does both).
std::vector<ProviderConfig> onlyOllama(const std::string& model = "big:1", const std::string& cheapModel = "small:1");

// The built-in providers, every one off: no model is available.
std::vector<ProviderConfig> noProviders();

// A provider of the test's own: an Ollama server at `baseURL` (a loopback stub) whose one
// model is `model`, enabled.
ProviderConfig localModelServer(const std::string& id, const std::string& name, const std::string& baseURL,
                                const std::string& model = "m");

// Makes `list` the registry's provider list (ProviderRegistry::save, with its errors).
void saveProviders(ProviderRegistry& registry, const std::vector<ProviderConfig>& list);

// Reads the stored form all or nothing: the records of readStoredProviders, or
// ProviderListError "provider <index>: <problem>" for the first element it cannot read.
std::vector<ProviderConfig> decodeProviderList(std::string_view text);

// The preset of the catalog whose id is `id`; throws std::invalid_argument when none is.
const ProviderPreset& preset(std::string_view id);

}  // namespace drovi::test
