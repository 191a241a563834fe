#pragma once
// Builders of the JSON Schema objects that describe the structured answer a model request
// asks for. Each returns an object value with exactly the members listed; a description is
// added only when it is not empty. An object schema requires every property it names (in
// ascending byte order of the keys) and allows no others; it never carries a description.
//
// Thread safety: pure functions, callable from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"

namespace drovi::Schema {

// {"type":"string"} plus "description".
JSONValue string(std::string_view description);
// The same plus "enum": `options` in their given order (an empty list gives an empty "enum").
JSONValue string(std::string_view description, const std::vector<std::string>& options);
// {"type":"number"} plus "description".
JSONValue number(std::string_view description);
// {"type":"integer"} plus "description".
JSONValue integer(std::string_view description);
// {"type":"boolean"} plus "description".
JSONValue boolean(std::string_view description);
// {"type":"array","items":items} plus "description".
JSONValue array(JSONValue items, std::string_view description);
// {"type":"object","properties":properties,"required":[every key],"additionalProperties":false}
JSONValue object(JSONValue::Object properties);

}  // namespace drovi::Schema
