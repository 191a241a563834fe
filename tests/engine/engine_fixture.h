#pragma once
// An engine on a temporary database with a fake clock, a scripted model client and a
// recorded log, for the gateway and routing tests. Every provider answers from one script
// unless a test gives it a script of its own with script(id).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/providers/provider_config.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/scripted_client.h"
#include "support/seeded_database.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi::test {

class EngineFixture : public ::testing::Test {
 protected:
  // 2023-11-14 22:13:20 UTC.
  static constexpr TimePoint kNow = 1'700'000'000.0;

  EngineFixture() {
    env_.set("TZ", "UTC");
    EngineOptions options;
    options.clock = &clock_;
    options.clients = [this](const ProviderConfig& provider) { return scriptFor(provider.id).client(); };
    // The engine opens a copy of a database another engine already created and seeded.
    copyNewEngineDatabase(dir_.file("drovi.sqlite"));
    engine_ = std::make_unique<Engine>(dir_.file("drovi.sqlite").string(), options);
    engine_->onLog([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock_);
      log_.push_back(line);
    });
  }

  Engine& engine() { return *engine_; }

  // The LLMError that `run` throws, or none when it returns normally.
  template <class Run>
  static std::optional<LLMError> llmErrorOf(Run&& run) {
    try {
      run();
    } catch (const LLMError& error) {
      return error;
    }
    return std::nullopt;
  }

  // The script of the provider with this id alone, made on first use.
  ScriptedClient& script(const std::string& providerID) {
    std::lock_guard<std::mutex> guard(scriptsLock_);
    std::unique_ptr<ScriptedClient>& slot = scripts_[providerID];
    if (!slot) slot = std::make_unique<ScriptedClient>();
    return *slot;
  }
  // The provider's own script when it has one, else the shared one.
  ScriptedClient& scriptFor(const std::string& providerID) {
    std::lock_guard<std::mutex> guard(scriptsLock_);
    const auto it = scripts_.find(providerID);
    return it == scripts_.end() ? script_ : *it->second;
  }
  Store& store() { return engine_->store(); }

  static ProviderConfig builtIn(const std::string& id) {
    for (const ProviderConfig& p : ProviderConfig::defaults()) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "no built-in provider " << id;
    return {};
  }

  void addUsage(const std::string& provider, const std::string& model, std::int64_t in, std::int64_t out, double cost,
                TimePoint at) {
    store().db().execute(
        "INSERT INTO usage(provider, model, purpose, input_tokens, output_tokens, cost_usd, created_at) "
        "VALUES(?,?,'test',?,?,?,?)",
        {provider, model, in, out, cost, at});
  }

  void editSettings(const std::function<void(EngineSettings&)>& change) {
    EngineSettings settings;
    if (auto text = SettingsStore(store().db()).get("settings")) settings = EngineSettings::fromText(*text);
    change(settings);
    SettingsStore(store().db()).set("settings", settings.text());
  }

  EngineSettings settings() {
    auto text = SettingsStore(store().db()).get("settings");
    return text ? EngineSettings::fromText(*text) : EngineSettings();
  }

  static LLMRequest request(const std::string& purpose) {
    LLMRequest r;
    r.prompt = "question";
    r.purpose = purpose;
    return r;
  }

  static LLMResponse answer(std::int64_t in, std::int64_t out, std::optional<double> cost = std::nullopt,
                            const std::string& model = "") {
    LLMResponse r;
    r.text = "answer";
    r.inputTokens = in;
    r.outputTokens = out;
    r.costUSD = cost;
    r.model = model;
    return r;
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> guard(logLock_);
    return log_;
  }

  Rows usageRows() {
    return store().db().query(
        "SELECT provider, model, purpose, input_tokens, output_tokens, cost_usd, created_at FROM usage "
        "WHERE purpose != 'test' ORDER BY id");
  }

  EnvGuard env_;
  TempDir dir_;
  FakeClock clock_{kNow};
  ScriptedClient script_;
  std::mutex scriptsLock_;
  std::map<std::string, std::unique_ptr<ScriptedClient>> scripts_;  // guarded by scriptsLock_
  std::unique_ptr<Engine> engine_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

}  // namespace drovi::test
