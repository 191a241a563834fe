/*
 * Builds the JSON text that stub model servers send back and reads the prompts out of the requests
 * they get. Everything goes through JSONValue, so quotes or line feeds in a message are escaped
 * for the caller.
 */
#include "support/model_replies.h"

namespace drovi::test {

StubReply ollamaChatReply(const std::string& content, std::int64_t promptTokens, std::int64_t evalTokens,
                          const std::string& model) {
  return StubReply::json(
      200, JSONValue::object({{"model", model},
                              {"message", JSONValue::object({{"role", "assistant"}, {"content", content}})},
                              {"done", true},
                              {"prompt_eval_count", promptTokens},
                              {"eval_count", evalTokens}})
               .text());
}

std::string ollamaChatText(const StubRequest& request) {
  std::string text;
  const JSONValue body = JSONValue::parse(request.body);
  for (const JSONValue& message : body["messages"].arrayValue()) {
    // A message without string content still adds its line feed, so each message ends one line
    // feed further on.
    text += message["content"].stringValue().value_or("") + "\n";
  }
  return text;
}

std::string openAIChatBody(const std::string& content, std::int64_t promptTokens, std::int64_t completionTokens) {
  return JSONValue::object(
             {{"choices",
               JSONValue::array({JSONValue::object({{"message", JSONValue::object({{"content", content}})}})})},
              {"usage", JSONValue::object({{"prompt_tokens", promptTokens}, {"completion_tokens", completionTokens}})}})
      .text();
}

std::string forecastOrProfile(const std::string& requestBody, const JSONValue& forecast) {
  // A plain text search of the whole body, not only its schema: a prompt that mentions the word
  // also gets the forecast.
  if (requestBody.find("pathways") != std::string::npos) return forecast.text();
  return R"({"patterns":[],"factors":[],"entities":[],"keywords":["strait"]})";
}

}  // namespace drovi::test
