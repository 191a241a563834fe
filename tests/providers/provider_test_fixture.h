#pragma once
// A registry on a temporary database with an in-memory secret store, the key and switch
// variables cleared, a fake clock, and helpers that make exactly chosen providers ready.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/secret_store.h"
#include "drovi/providers/keychain.h"
#include "drovi/providers/provider_registry.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace drovi::test {

class ProviderFixture : public ::testing::Test {
 protected:
  ProviderFixture() {
    for (const char* name :
         {"XAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY", "GROQ_API_KEY",
          "DROVI_NO_KEYCHAIN", "DROVI_NO_SUBSCRIPTION", "DROVI_OLLAMA_URL"}) {
      env.unset(name);
    }
    previous = useSecretStore(&secrets);
    store = std::make_unique<Store>((dir.path() / "drovi.sqlite").string());
    registry = std::make_unique<ProviderRegistry>(*store, registryOptions());
  }
  ~ProviderFixture() override { useSecretStore(previous); }

  ProviderRegistry::Options registryOptions() {
    ProviderRegistry::Options options;
    options.clock = &clock;
    options.onDeviceAvailable = [this] { return onDevice; };
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock);
      logged.push_back(line);
    };
    return options;
  }

  // A fresh registry on the same database (nothing cached).
  ProviderRegistry& reopen() {
    registry = std::make_unique<ProviderRegistry>(*store, registryOptions());
    return *registry;
  }

  // The registry's log lines so far.
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> guard(logLock);
    return logged;
  }

  // An executable file standing in for a command-line tool.
  std::string tool(const std::string& name) {
    const auto path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // The built-in list with only `ids` enabled and each of them ready: keys in the secret
  // store, a model for Ollama, installed tools for the subscription kinds.
  std::vector<ProviderConfig> builtInsReady(const std::set<std::string>& ids) {
    std::vector<ProviderConfig> list = ProviderConfig::defaults();
    for (ProviderConfig& c : list) {
      c.enabled = ids.count(c.id) > 0;
      if (c.needsKey) secrets.write(Keychain::kService, c.id, "key-" + c.id);
      if (c.kind == ProviderKind::ollama) c.model = c.cheapModel = "llama3.1:8b";
      if (isSubscription(c.kind)) c.baseURL = tool(c.id);
    }
    return list;
  }

  void storeList(const std::vector<ProviderConfig>& list) {
    SettingsStore(store->db()).set("providers", encodeProviderList(list));
    reopen();
  }

  std::vector<std::string> ids(const std::vector<ProviderConfig>& list) {
    std::vector<std::string> out;
    for (const ProviderConfig& c : list) out.push_back(c.id);
    return out;
  }

  EnvGuard env;
  TempDir dir;
  MemorySecretStore secrets;
  SecretStore* previous = nullptr;
  FakeClock clock;
  bool onDevice = true;
  std::unique_ptr<Store> store;
  std::unique_ptr<ProviderRegistry> registry;
  std::mutex logLock;
  std::vector<std::string> logged;  // guarded by logLock
};

}  // namespace drovi::test
