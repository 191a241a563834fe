/*
 * Helpers that the HTTP model clients use on both sides of a request: promptWithSchema and
 * answerRequest prepare what is sent, and the others read numbers, citations, JSON and plain text
 * out of what comes back, or tell a refused connection from other errors. They keep no state
 * between calls.
 */
#include "drovi/llm/client_support.h"

#include <array>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "drovi/json/json_extract.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "drovi/platform/text.h"

namespace drovi::client_support {

namespace {

// How much of an answer without JSON is quoted in the error.
constexpr size_t kQuotedCharacters = 160;

struct TagPair {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<TagPair, 3> kReasoningTags = {{
    {"<think>", "</think>"},
    {"<thinking>", "</thinking>"},
    {"<|channel|>analysis", "<|channel|>final"},
}};
constexpr std::string_view kMessageMarker = "<|message|>";

}  // namespace

std::string promptWithSchema(std::string_view prompt, const JSONValue& schema) {
  std::string text(prompt);
  text += kSchemaInstruction;
  text += schema.text(false);
  return text;
}

JSONValue requireJSON(const std::string& text) {
  if (auto json = JSONExtract::firstJSON(text)) return std::move(*json);
  throw LLMError::badAnswer("expected JSON, got: " + (text.empty() ? std::string("empty answer")
                                                                   : text::prefixCharacters(text, kQuotedCharacters)));
}

std::vector<std::string> uniqueCitations(const std::vector<std::string>& urls) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  // The set decides whether a URL is new and the vector keeps the order: a, b, a gives a, b. The
  // comparison is by exact text.
  for (const std::string& url : urls) {
    if (seen.insert(url).second) unique.push_back(url);
  }
  return unique;
}

int64_t tokenCount(const JSONValue& value) { return value.intValue().value_or(0); }

std::optional<double> finiteNumber(const JSONValue& value) {
  auto number = value.doubleValue();
  if (number && std::isfinite(*number)) return number;
  return std::nullopt;
}

std::string withoutReasoning(std::string_view input) {
  std::string text(input);
  for (const TagPair& tags : kReasoningTags) {
    for (;;) {
      const size_t open = text.find(tags.open);
      if (open == std::string::npos) break;
      // The search starts behind the opening tag, so a stray closing tag before it is not paired
      // with it. For "<think>a</think>Hi", open is 0 and close is 8; 8 + 8 - 0 = 16 characters go
      // and "Hi" stays. The loop then looks for a further block of the same kind.
      const size_t close = text.find(tags.close, open + tags.open.size());
      if (close == std::string::npos) {
        // An unclosed block at the very start is all reasoning; elsewhere it is left alone.
        if (open == 0) text.clear();
        break;
      }
      text.erase(open, close + tags.close.size() - open);
    }
  }
  // Runs after the blocks are gone, because removing an analysis block can bring the marker to the
  // front: "<|channel|>analysis x<|channel|>final<|message|>Hi" has become "<|message|>Hi" by now.
  // A marker further inside the text is kept.
  if (text.rfind(kMessageMarker, 0) == 0) text.erase(0, kMessageMarker.size());
  return text::trimmed(text);
}

HTTPOptions answerRequest(HTTPOptions http) {
  http.resend = Resend::afterRefusal;
  return http;
}

bool isConnectionRefused(const std::exception& error) {
  // The cast gives null for an exception of another type, which then counts as not refused.
  const auto* transport = dynamic_cast<const TransportError*>(&error);
  return transport != nullptr && transport->kind() == TransportError::Kind::cannotConnect;
}

}  // namespace drovi::client_support
