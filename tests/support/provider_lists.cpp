/*
 * Builds provider lists by editing a fresh copy of the defaults, and wraps storing, decoding and
 * preset lookup so that a failure surfaces as an exception instead of a partial or empty result.
 */
#include "support/provider_lists.h"

#include <stdexcept>

namespace drovi::test {

std::vector<ProviderConfig> onlyOllama(const std::string& model, const std::string& cheapModel) {
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  for (ProviderConfig& c : list) {
    // Assigned for every entry, so a provider that is on by default is switched off too.
    c.enabled = c.id == "ollama";
    if (c.id == "ollama") {
      c.model = model;
      c.cheapModel = cheapModel;
    }
  }
  return list;
}

std::vector<ProviderConfig> noProviders() {
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  for (ProviderConfig& c : list) c.enabled = false;
  return list;
}

ProviderConfig localModelServer(const std::string& id, const std::string& name, const std::string& baseURL,
                                const std::string& model) {
  // Fields not set here, cheapModel among them, keep the defaults of ProviderConfig.
  ProviderConfig c;
  c.id = id;
  c.name = name;
  c.kind = ProviderKind::ollama;
  c.baseURL = baseURL;
  c.model = model;
  return c;
}

void saveProviders(ProviderRegistry& registry, const std::vector<ProviderConfig>& list) { registry.save(list); }

std::vector<ProviderConfig> decodeProviderList(std::string_view text) {
  std::vector<ProviderConfig> out;
  const std::vector<StoredProvider> stored = readStoredProviders(text);
  for (size_t i = 0; i < stored.size(); ++i) {
    // Throwing drops the records already gathered. Indexes count from 0, so an unreadable third
    // record is reported as "provider 2".
    if (!stored[i].readable()) throw ProviderListError("provider " + std::to_string(i) + ": " + stored[i].problem);
    out.push_back(*stored[i].config);
  }
  return out;
}

const ProviderPreset& preset(std::string_view id) {
  for (const ProviderPreset& p : ProviderPreset::catalog()) {
    if (p.id() == id) return p;
  }
  throw std::invalid_argument("no preset " + std::string(id));
}

}  // namespace drovi::test
