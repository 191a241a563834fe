#pragma once
// Outside JSON (a model's answer, a fleet's answer file) made safe to keep and show: every
// text in it cleaned of control characters and capped as platform/outside_text.h describes.
//
// Thread safety: pure function, callable from any thread.

#include <cstddef>

#include "drovi/json/json_value.h"

namespace drovi {

// A copy of `value` in which every string, and every key of an object, is
// outside_text::cleanOutsideText(string, maxStringBytes); numbers, Booleans, nulls and the
// shape stay. Two keys that become equal once cleaned keep the value of the later one in key
// order.
JSONValue cleanedOutsideJSON(const JSONValue& value, std::size_t maxStringBytes);

// A model's or the fleet's answer object as it is kept: cleanedOutsideJSON at
// outside_text::kSummaryBytes, but a top-level "judgement" string at kJudgementBytes.
JSONValue cleanedAnswer(const JSONValue& answer);

}  // namespace drovi
