/*
 * Rebuilds a JSON tree with its strings and object keys cleaned and capped in bytes, recursing
 * once per level and leaving the input unchanged. Answers get a second step that gives one
 * top-level field its own cap.
 */
#include "drovi/json/outside_json.h"

#include <optional>
#include <string>
#include <utility>

#include "drovi/platform/outside_text.h"

namespace drovi {

JSONValue cleanedOutsideJSON(const JSONValue& value, std::size_t maxStringBytes) {
  switch (value.kind()) {
    case JSONValue::Kind::String:
      return JSONValue(outside_text::cleanOutsideText(*value.stringValue(), maxStringBytes));
    case JSONValue::Kind::Array: {
      JSONValue::Array out;
      out.reserve(value.arrayValue().size());
      // Nesting is bounded by the reader's depth limit (JSONValue::kMaxDepth).
      for (const JSONValue& element : value.arrayValue()) out.push_back(cleanedOutsideJSON(element, maxStringBytes));
      return JSONValue(std::move(out));
    }
    case JSONValue::Kind::Object: {
      JSONValue::Object out;
      for (const auto& [key, member] : *value.objectValue()) {
        out[outside_text::cleanOutsideText(key, maxStringBytes)] = cleanedOutsideJSON(member, maxStringBytes);
      }
      return JSONValue(std::move(out));
    }
    default:
      return value;
  }
}

JSONValue cleanedAnswer(const JSONValue& answer) {
  JSONValue out = cleanedOutsideJSON(answer, outside_text::kSummaryBytes);
  // Reads the original, because the copy's text has already been capped at kSummaryBytes. For
  // anything but an object the lookup gives null, so set is not reached and cannot replace the
  // value with an object.
  if (const std::optional<std::string> judgement = answer["judgement"].stringValue()) {
    out.set("judgement", outside_text::cleanOutsideText(*judgement, outside_text::kJudgementBytes));
  }
  return out;
}

}  // namespace drovi
