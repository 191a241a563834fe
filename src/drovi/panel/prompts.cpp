/*
 * Supplies the parts from which the panel's prompt builders put together their requests: cached
 * lists and schemas, a function that fills an LLMRequest, and formatters for prompt text. Nodes
 * become one line each under their bare keys, and the schema helpers wrap the weighted-key object
 * in arrays, so that answers can refer back to those keys. The only state is the two
 * function-local statics, filled on first use and constant from then on.
 */
#include "drovi/panel/prompts.h"

#include <cstdio>
#include <utility>

#include "drovi/json/schema.h"
#include "drovi/panel/prompts_support.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace Prompts {

const std::vector<std::string>& domains() {
  // The ids are copied once, so the returned reference stays valid until the program's static
  // objects are destroyed.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> result;
    for (const Sphere& sphere : Spheres::all()) result.push_back(sphere.id);
    return result;
  }();
  return ids;
}

const JSONValue& weightedKey() {
  static const JSONValue schema = Schema::object({
      {"key", Schema::string("A key from the list provided, copied exactly.")},
      {"weight", Schema::number("0 to 1: how strongly it applies.")},
  });
  return schema;
}

}  // namespace Prompts

namespace prompts_detail {

// Search starts as None here, so a builder that needs the web must set it on the returned request.
LLMRequest request(std::string system, std::string prompt, std::string schemaName, JSONValue schema, Effort effort,
                   std::int64_t maxTokens, std::string purpose) {
  LLMRequest r;
  r.system = std::move(system);
  r.prompt = std::move(prompt);
  r.schemaName = std::move(schemaName);
  r.schema = std::move(schema);
  r.search = SearchMode::None;
  r.effort = effort;
  r.maxTokens = maxTokens;
  r.purpose = std::move(purpose);
  return r;
}

std::string today(const Clock& clock) { return TimeUtil::isoDay(clock.now()); }

// Takes a fraction and returns a whole number without a percent sign: 0.456 gives "46".
std::string percent(double value) {
  // "%.0f" has no decimal separator, so the process locale cannot change it; the buffer
  // holds the widest double (309 digits and a sign).
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", value * 100);
  return buffer;
}

std::string bareKey(std::string_view key, std::string_view prefix) { return text::replacedAll(key, prefix, ""); }

// Each line ends in a line break, so an empty list gives an empty string.
std::string factorLines(const std::vector<Node>& factors) {
  std::string lines;
  for (const Node& node : factors) {
    lines += bareKey(node.key, "factor:") + ": " + node.title + " [" + node.subkind + "]\n";
  }
  return lines;
}

std::string patternLines(const std::vector<Node>& patterns) {
  std::string lines;
  for (const Node& node : patterns) lines += bareKey(node.key, "pattern:") + ": " + node.title + "\n";
  return lines;
}

// The separator goes before every item but the first, so none trails; a limit of 0 gives an empty
// string.
std::string joinFirst(const std::vector<std::string>& items, std::size_t limit, std::string_view separator) {
  std::string result;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) result += separator;
    result += items[i];
  }
  return result;
}

// Turns a zero-based index into the prompt's numbering: position 0 gives "[1] ".
std::string itemNumber(std::size_t position) { return "[" + std::to_string(position + 1) + "] "; }

JSONValue weightedKeyList() { return Schema::array(Prompts::weightedKey(), ""); }

// Builds an object whose single property, `name`, is an array of `item` objects.
JSONValue listOf(const char* name, JSONValue::Object item) {
  return Schema::object({{name, Schema::array(Schema::object(std::move(item)), "")}});
}

}  // namespace prompts_detail
}  // namespace drovi
