#pragma once
// Pieces shared by the request builders of this folder (not part of the public interface).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/clock.h"
#include "drovi/records/node.h"

namespace drovi::prompts_detail {

// A finished request without search.
LLMRequest request(std::string system, std::string prompt, std::string schemaName, JSONValue schema, Effort effort,
                   std::int64_t maxTokens, std::string purpose);

// Today's day "yyyy-MM-dd" in UTC.
std::string today(const Clock& clock);

// `value` × 100 written as "%.0f" (C locale): 0.37 gives "37".
std::string percent(double value);

// `key` with every occurrence of `prefix` removed.
std::string bareKey(std::string_view key, std::string_view prefix);

// One line per factor node: bare key, ": ", title, " [", subkind, "]\n".
std::string factorLines(const std::vector<Node>& factors);
// One line per pattern node: bare key, ": ", title, "\n".
std::string patternLines(const std::vector<Node>& patterns);

// The first `limit` items joined by `separator`.
std::string joinFirst(const std::vector<std::string>& items, std::size_t limit, std::string_view separator);

// "[n] " for the item at zero-based `position`.
std::string itemNumber(std::size_t position);

// An array of weightedKey() objects without a description of its own.
JSONValue weightedKeyList();

// An object schema with one array property `name` whose items are `item` (no description).
JSONValue listOf(const char* name, JSONValue::Object item);

}  // namespace drovi::prompts_detail
