#pragma once
// Finding JSON inside the free text that models write around it (reasoning blocks, prose,
// code fences). Every structured model answer is read with firstJSON.
//
// Both functions treat ill-formed UTF-8 in `text` as if each bad sequence were U+FFFD, count
// characters as user-perceived characters (a bracket, quote or backslash followed by a
// combining mark, or preceded by a prepended mark, is a different character), and run in
// time linear in the length of the text, whatever it holds. Neither throws except
// std::bad_alloc.
//
// Thread safety: pure functions, callable from any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"

namespace drovi::JSONExtract {

// The first JSON object or array in a model's answer, or nothing:
// 1. "<think>...</think>" blocks are removed (repeatedly, the first "<think>" with the first
//    "</think>" after it; an unclosed block stays in the text).
// 2. When the rest, trimmed of white space and line breaks, is one complete JSON text
//    holding an array or object, that value is the result.
// 3. Otherwise each "{" or "[" from the start is tried in turn: when it has a matching end
//    and the span from the bracket to that end is one complete JSON text, that value is the
//    result. The earliest such bracket wins, whether it opens an array or an object.
// The matching end is found by counting brackets of both kinds alike outside double-quoted
// texts (a backslash escapes the next character inside one); single quotes mean nothing.
std::optional<JSONValue> firstJSON(std::string_view text);

// Every JSON object or array in `text`, in order: the scan of step 3 above, without steps
// 1 and 2, that goes on after the end of each span it reads.
std::vector<JSONValue> allJSON(std::string_view text);

}  // namespace drovi::JSONExtract
