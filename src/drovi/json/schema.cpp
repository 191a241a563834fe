/*
 * Puts together the JSON Schema objects that tell a model what shape its answer must take. The
 * string, number, integer, boolean and array builders start from typed(), which writes the type
 * and the optional description, and then add their own members; object() starts afresh, as it
 * takes no description.
 */
#include "drovi/json/schema.h"

#include <utility>

namespace drovi::Schema {

namespace {

JSONValue typed(const char* type, std::string_view description) {
  JSONValue schema = JSONValue::object({{"type", type}});
  if (!description.empty()) schema.set("description", description);
  return schema;
}

}  // namespace

JSONValue string(std::string_view description) { return typed("string", description); }

JSONValue string(std::string_view description, const std::vector<std::string>& options) {
  JSONValue schema = typed("string", description);
  JSONValue::Array values(options.begin(), options.end());
  schema.set("enum", std::move(values));
  return schema;
}

JSONValue number(std::string_view description) { return typed("number", description); }

JSONValue integer(std::string_view description) { return typed("integer", description); }

JSONValue boolean(std::string_view description) { return typed("boolean", description); }

JSONValue array(JSONValue items, std::string_view description) {
  JSONValue schema = typed("array", description);
  schema.set("items", std::move(items));
  return schema;
}

JSONValue object(JSONValue::Object properties) {
  // The map's order is ascending byte order, so the keys come out sorted.
  JSONValue::Array required;
  required.reserve(properties.size());
  // The names are copied before the map is moved into "properties" below, after which it could no
  // longer be relied on. Keys "b" and "a" give "required" ["a", "b"].
  for (const auto& entry : properties) required.emplace_back(entry.first);
  JSONValue schema = JSONValue::object({{"type", "object"}});
  schema.set("properties", std::move(properties));
  schema.set("required", std::move(required));
  schema.set("additionalProperties", false);
  return schema;
}

}  // namespace drovi::Schema
