#pragma once
// What loopback stand-ins of model servers answer: an Ollama chat reply, an OpenAI-compatible
// chat completion, and the answer a forecasting run asks of its model. Plain functions of
// their arguments; callable from any thread (stub handlers run on the server's thread).

#include <cstdint>
#include <string>

#include "drovi/json/json_value.h"
#include "support/stub_http_server.h"

namespace drovi::test {

// An Ollama chat reply (POST /api/chat, status 200) from `model` whose message is `content`,
// counting `promptTokens` read and `evalTokens` written.
StubReply ollamaChatReply(const std::string& content, std::int64_t promptTokens, std::int64_t evalTokens,
                          const std::string& model = "llama3.1:8b");

// The texts of the messages of an Ollama chat request (system prompt and prompt), each
// followed by a line feed.
std::string ollamaChatText(const StubRequest& request);

// The body of an OpenAI-compatible chat completion whose message is `content`, with a usage
// block of `promptTokens` and `completionTokens`, so that the spend can be counted.
std::string openAIChatBody(const std::string& content, std::int64_t promptTokens, std::int64_t completionTokens);

// A forecasting run's model answer to the request with body `requestBody`: `forecast`'s text
// when the request asks for a forecast (its schema names "pathways"), else a question profile
// with no patterns, factors or entities and the one keyword "strait".
std::string forecastOrProfile(const std::string& requestBody, const JSONValue& forecast);

}  // namespace drovi::test
