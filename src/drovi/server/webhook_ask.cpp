// The webhook's ask: members chosen among the ready providers, one request for all of them,
// cloud members concurrently, local members afterwards one by one.

#include "drovi/server/webhook_ask.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "drovi/engine/engine.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/error_text.h"
#include "drovi/platform/task_group.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

constexpr const char* kDefaultSystem = "You are a careful, concise analyst.";
// How far back searching members look: seven days.
constexpr double kSearchWindow = 604'800;
constexpr std::int64_t kMaxTokens = 16'000;

// The ready providers the "models" key asks for, in registry order.
std::vector<ProviderConfig> chosenMembers(std::vector<ProviderConfig> ready, const JSONValue& models) {
  const JSONValue::Array& wanted = models.arrayValue();
  const std::optional<std::string> one = models.stringValue();
  const bool chooseList = models.kind() == JSONValue::Kind::Array && !wanted.empty();
  const bool chooseOne = one && *one != "all";
  if (!chooseList && !chooseOne) return ready;
  std::vector<ProviderConfig> members;
  for (ProviderConfig& provider : ready) {
    bool asked = false;
    if (chooseOne) {
      asked = provider.id == *one;
    } else {
      for (const JSONValue& id : wanted) {
        if (id.stringValue() == provider.id) asked = true;
      }
    }
    if (asked) members.push_back(std::move(provider));
  }
  return members;
}

LLMRequest askRequest(const JSONValue& body, const std::string& prompt, TimePoint now) {
  LLMRequest request;
  request.system = body["system"].stringValue().value_or(kDefaultSystem);
  request.prompt = prompt;
  request.schemaName = "answer";
  if (body["schema"].kind() == JSONValue::Kind::Object) request.schema = body["schema"];
  request.search = body["search"].boolValue() == true ? SearchMode::WebAndX : SearchMode::None;
  request.searchFrom = now - kSearchWindow;
  const std::optional<std::string> effort = body["effort"].stringValue();
  request.effort = effort ? effortFromText(*effort).value_or(Effort::Medium) : Effort::Medium;
  request.maxTokens = kMaxTokens;
  request.purpose = "webhook";
  return request;
}

JSONValue failedAnswer(const ProviderConfig& member, const std::exception_ptr& error) {
  return JSONValue::object({{"provider", member.id}, {"error", errorText(error)}});
}

// One member's answer object; a failed call (its model, or reaching it) is the member's
// answer, anything else is thrown.
JSONValue askOne(Engine& engine, const ProviderConfig& member, const LLMRequest& request, bool bulk) {
  const std::string& model = bulk && !member.cheapModel.empty() ? member.cheapModel : member.model;
  try {
    const LLMResponse response = engine.call(member, model, request);
    JSONValue::Array sources;
    for (const std::string& address : response.citations) sources.emplace_back(address);
    JSONValue answer = JSONValue::object(
        {{"provider", member.id}, {"model", response.model}, {"text", response.text}, {"sources", std::move(sources)}});
    if (response.json) answer.set("json", *response.json);
    return answer;
  } catch (const ServiceError&) {
    return failedAnswer(member, std::current_exception());
  }
}

}  // namespace

JSONValue ask(Engine& engine, const JSONValue& body) {
  const std::optional<std::string> prompt = body["prompt"].stringValue();
  if (!prompt || prompt->empty()) throw LLMError::failed("\"prompt\" is required");
  const std::vector<ProviderConfig> members = chosenMembers(engine.registry().readyProviders(), body["models"]);
  if (members.empty()) throw LLMError::failed("none of the requested models is ready; see GET /models");
  const LLMRequest request = askRequest(body, *prompt, engine.clock().now());
  const bool bulk = body["bulk"].boolValue() == true;

  JSONValue::Array answers;
  answers.reserve(members.size());
  std::size_t cloud = 0;
  for (const ProviderConfig& member : members) {
    if (!member.isLocal()) ++cloud;
  }
  if (cloud > 0) {
    // Every cloud member on a thread of its own at once, the answers taken as calls finish.
    TaskGroup<JSONValue> group(cloud);
    for (const ProviderConfig& member : members) {
      if (member.isLocal()) continue;
      try {
        group.add([&engine, &member, &request, bulk] { return askOne(engine, member, request, bulk); });
      } catch (const std::system_error&) {
        // No thread for this member: its call could not be made, which is its answer.
        answers.push_back(failedAnswer(member, std::current_exception()));
      }
    }
    while (std::optional<TaskGroup<JSONValue>::Finished> finished = group.next()) {
      answers.push_back(std::move(finished->value));
    }
  }
  // Local members strictly one after another, once every cloud call has returned.
  for (const ProviderConfig& member : members) {
    if (member.isLocal()) answers.push_back(askOne(engine, member, request, bulk));
  }
  return JSONValue::object({{"answers", std::move(answers)}});
}

}  // namespace drovi
