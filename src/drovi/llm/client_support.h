#pragma once
// Pieces shared by the HTTP model clients: the schema instruction appended to prompts for
// services that cannot take a schema, the reading of a structured answer, citation lists,
// token counts, the removal of reasoning text that local models write into their answers,
// the resend rule of a request for an answer, and the recognition of a server that is not
// listening.
//
// Thread safety: every function is pure and may be called from any thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"

namespace drovi::client_support {

// Appended to a prompt (before the schema's compact JSON text) by clients that cannot hand
// the schema to their service. 90 characters, line breaks included.
inline constexpr std::string_view kSchemaInstruction =
    "\n\nReturn only one JSON value, with no prose and no code fence, matching this JSON Schema:\n";

// `prompt` + kSchemaInstruction + the schema as compact JSON.
std::string promptWithSchema(std::string_view prompt, const JSONValue& schema);

// The structured answer in `text`: the first JSON object or array (JSONExtract::firstJSON).
// Throws LLMError badAnswer "expected JSON, got: " followed by the first 160 characters of
// `text`, or by "empty answer" when `text` is empty.
JSONValue requireJSON(const std::string& text);

// `urls` with repeats removed, each kept at its first position.
std::vector<std::string> uniqueCitations(const std::vector<std::string>& urls);

// A token count from a reply: `value.intValue()`, or 0 when that gives nothing.
int64_t tokenCount(const JSONValue& value);

// `value.doubleValue()` when it is finite; nothing otherwise (a "nan" or "inf" text from a
// service never becomes a price or a cost).
std::optional<double> finiteNumber(const JSONValue& value);

// Reasoning text removed from a local or open model's answer: <think>, <thinking> and
// "<|channel|>analysis ... <|channel|>final" blocks, a leading "<|message|>" marker, then
// white space and line breaks at both ends. A block that is never closed empties the text
// when it opens at the very start and is left in place otherwise.
std::string withoutReasoning(std::string_view text);

// `http` for a request for a model's answer: sent again after a retry status (the service made
// no answer, and bills none), never after a connection lost once the request left, since the
// answer may have been made and billed while the usage ledger counts none (Resend::afterRefusal).
HTTPOptions answerRequest(HTTPOptions http);

// True when `error` (as thrown by the HTTP helper) means that nothing accepted the
// connection at the address: the server is not running.
bool isConnectionRefused(const std::exception& error);

}  // namespace drovi::client_support
