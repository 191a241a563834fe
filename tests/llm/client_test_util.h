#pragma once
// Helpers shared by the model-client tests: request builders, the body and headers a stub
// received, HTTP settings that never really sleep, and a check of a thrown LLMError.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "drovi/json/json_value.h"
#include "drovi/json/schema.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi::test {

inline LLMRequest makeRequest(std::string system = "You forecast.", std::string prompt = "Will it rain?") {
  LLMRequest request;
  request.system = std::move(system);
  request.prompt = std::move(prompt);
  request.schemaName = "answer";
  request.search = SearchMode::None;
  request.effort = Effort::Medium;
  request.maxTokens = 1000;
  request.purpose = "forecast";
  return request;
}

// A small answer schema: {"p": number}.
inline JSONValue answerSchema() { return Schema::object({{"p", Schema::number("probability")}}); }

inline LLMRequest schemaRequest() {
  LLMRequest request = makeRequest();
  request.schema = answerSchema();
  return request;
}

// The JSON body of a request the stub received.
inline JSONValue bodyOf(const StubRequest& request) { return JSONValue::parse(request.body); }

// A reply with `json` as its body and status 200.
inline StubReply ok(const JSONValue& json) { return StubReply::json(200, json.text()); }

// HTTP settings whose back-off waits go to a fake sleeper.
struct NoWaitHTTP {
  FakeSleeper sleeper;
  HTTPOptions options() { return HTTPOptions{&sleeper}; }
};

// A base URL at which nothing listens: a stub's address after it has stopped.
inline std::string deadBaseURL() {
  StubHttpServer server;
  return server.baseURL();
}

// Runs `call`, expecting an LLMError of `kind` whose description is `description`.
inline void expectLLMError(const std::function<void()>& call, LLMError::Kind kind, const std::string& description) {
  try {
    call();
    ADD_FAILURE() << "no error; expected: " << description;
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.description(), description);
  }
}

}  // namespace drovi::test
