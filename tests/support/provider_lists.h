#pragma once
// Provider lists made from the built-in providers, for tests that choose which providers
// are on: only the local Ollama server, none at all, or a local model server of the test's
// own. Plain values; nothing is saved here (the caller saves the list where it needs it).

#include <string>
#include <vector>

#include "drovi/providers/provider_config.h"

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

}  // namespace drovi::test
