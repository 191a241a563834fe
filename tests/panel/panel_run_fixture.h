#pragma once
// The engine fixture for panel runs: no built-in provider ready, and makers of panel members
// and of forecast answers; each member answers from its own script (script(id)).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"

namespace drovi::test {

class PanelRunFixture : public EngineFixture {
 protected:
  PanelRunFixture() {
    // No key, keychain or command-line tool of this machine makes a built-in provider ready
    // (readiness is read when a run asks for its members).
    env_.set("HOME", dir_.path().string());
    env_.set("DROVI_NO_KEYCHAIN", "1");
    for (const ProviderConfig& p : ProviderConfig::defaults()) {
      if (!p.keyEnvironmentVariable.empty()) env_.unset(p.keyEnvironmentVariable);
    }
    env_.unset("DROVI_OLLAMA_URL");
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
  void setProviders(const std::vector<ProviderConfig>& list) { test::saveProviders(engine_->registry(), list); }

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
        {"drivers",
         JSONValue::array({JSONValue::object(
             {{"direction", JSONValue("up")}, {"factor", JSONValue("supply")}, {"note", JSONValue("tight")}})})},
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
};

}  // namespace drovi::test
