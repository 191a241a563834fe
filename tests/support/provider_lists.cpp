#include "support/provider_lists.h"

namespace drovi::test {

std::vector<ProviderConfig> onlyOllama(const std::string& model, const std::string& cheapModel) {
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  for (ProviderConfig& c : list) {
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
  ProviderConfig c;
  c.id = id;
  c.name = name;
  c.kind = ProviderKind::ollama;
  c.baseURL = baseURL;
  c.model = model;
  return c;
}

}  // namespace drovi::test
