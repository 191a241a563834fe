#pragma once
// An engine on a temporary database for panel runs: a fake clock, one scripted model client
// per provider id, a recorded log, and makers of panel members and of forecast answers.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/provider_config.h"
#include "drovi/engine/provider_registry.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/scripted_client.h"
#include "support/temp_dir.h"

namespace drovi::test {

class PanelRunFixture : public ::testing::Test {
 protected:
  // 2024-03-10 12:00:00 UTC.
  static constexpr TimePoint kNow = 1'710'072'000;

  PanelRunFixture() {
    // No key, keychain or command-line tool of this machine makes a built-in provider ready.
    env_.set("TZ", "UTC");
    env_.set("HOME", dir_.path().string());
    env_.set("DROVI_NO_KEYCHAIN", "1");
    for (const ProviderConfig& p : ProviderConfig::defaults()) {
      if (!p.keyEnvironmentVariable.empty()) env_.unset(p.keyEnvironmentVariable);
    }
    env_.unset("DROVI_OLLAMA_URL");
    EngineOptions options;
    options.clock = &clock_;
    options.clients = [this](const ProviderConfig& provider) { return script(provider.id).client(); };
    engine_ = std::make_unique<Engine>(dir_.file("drovi.sqlite").string(), options);
    engine_->onLog([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock_);
      log_.push_back(line);
    });
  }

  Engine& engine() { return *engine_; }
  Store& store() { return engine_->store(); }

  // The script of the provider with this id (made on first use).
  ScriptedClient& script(const std::string& id) {
    std::lock_guard<std::mutex> guard(scriptsLock_);
    auto& slot = scripts_[id];
    if (!slot) slot = std::make_unique<ScriptedClient>();
    return *slot;
  }

  // A hosted OpenAI-compatible member that needs no key.
  static ProviderConfig cloudMember(const std::string& id, const std::string& name) {
    ProviderConfig p;
    p.id = id;
    p.name = name;
    p.kind = ProviderKind::openAICompatible;
    p.baseURL = "https://" + id + ".example.com/v1";
    p.model = id + "-model";
    return p;
  }
  // A member of the given kind (claude, grok, ...), no key needed so it is ready.
  static ProviderConfig memberOfKind(const std::string& id, ProviderKind kind) {
    ProviderConfig p = cloudMember(id, id);
    p.kind = kind;
    return p;
  }
  // A model server on this machine.
  static ProviderConfig localMember(const std::string& id, const std::string& name) {
    ProviderConfig p;
    p.id = id;
    p.name = name;
    p.kind = ProviderKind::ollama;
    p.baseURL = "http://127.0.0.1:11434";
    p.model = "llama-local";
    return p;
  }

  // Stores the provider list (the built-ins are appended by the registry, none of them ready).
  void setProviders(const std::vector<ProviderConfig>& list) { engine_->registry().save(list); }

  // A usable forecast answer.
  static LLMResponse forecastAnswer(double probability, const std::string& judgement = "because",
                                    double baseRate = 0.3) {
    LLMResponse r;
    r.text = "{}";
    r.json = JSONValue::object({
        {"probability", JSONValue(probability)},
        {"base_rate", JSONValue(baseRate)},
        {"judgement", JSONValue(judgement)},
        {"quality", JSONValue(0.7)},
        {"drivers", JSONValue::array({JSONValue::object({{"direction", JSONValue("up")},
                                                         {"factor", JSONValue("supply")},
                                                         {"note", JSONValue("tight")}})})},
    });
    r.inputTokens = 100;
    r.outputTokens = 50;
    r.costUSD = 0;
    return r;
  }
  // An answer without a probability.
  static LLMResponse emptyAnswer() {
    LLMResponse r;
    r.text = "{}";
    r.json = JSONValue::object({});
    r.costUSD = 0;
    return r;
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> guard(logLock_);
    return log_;
  }

  EnvGuard env_;
  TempDir dir_;
  FakeClock clock_{kNow};
  std::mutex scriptsLock_;
  std::map<std::string, std::unique_ptr<ScriptedClient>> scripts_;
  std::unique_ptr<Engine> engine_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

}  // namespace drovi::test
