#pragma once
// JSONValue: the one in-memory form of JSON in the system (model answers, stored JSON
// columns, HTTP bodies, exchange documents, webhook and dashboard replies).
//
// A value is exactly one of six kinds: Bool, Number (always a double, integers included),
// String (UTF-8 text), Array, Object (keys unique, kept in byte-wise ascending order) and
// Null. It is a plain value: copies are deep and independent, nothing is shared.
//
// Reading: the accessors never fail. A missing key, an index out of range or a value of
// another kind gives the null value, std::nullopt, an empty array or a null pointer, as
// each accessor says.
//
// Parsing (`parse`) accepts exactly one RFC 8259 JSON text with only JSON white space
// around it: no comments, trailing commas, single quotes, non-finite words, leading zeros
// or raw control characters in strings. The input must be well-formed UTF-8 and \u escapes
// must pair surrogates correctly; anything else is refused (never repaired), as are numbers
// beyond the range of a double (a number too small for a double reads as zero) and nesting
// deeper than `kMaxDepth` arrays and objects. When an object repeats a key, the last value
// wins. Failures throw JSONParseError, whose message names the byte offset.
//
// Writing (`text`) never throws: object keys in ascending byte order at every depth, "/"
// unescaped, the quote, backslash and control characters escaped (\b \f \n \r \t, others
// as \u00XX), other characters as UTF-8 (an ill-formed UTF-8 sequence in a text built in
// code is written as U+FFFD, so the output always reads back); whole numbers below 9e15 in magnitude as integers
// ("3", and -0 as "0"), every other number as the shortest text that reads back as the same
// double (exponent notation when very large or small, e.g. "1e+16"). A value that holds a
// non-finite number anywhere is written as "null" as a whole. The pretty form puts each
// element and member on its own line, indented two spaces per level, writes " : " between
// a key and its value, and writes an empty array or object as "[]" or "{}".
//
// Nesting: copying, comparing, destroying and writing recurse once per level. Parsed values
// are at most kMaxDepth deep; values built in code should stay within that depth too.
//
// Thread safety: a value is safe to read from many threads at once; a value being
// modified must not be read or modified by another thread at the same time.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace drovi {

namespace json_detail {
class Writer;
}

// Thrown by JSONValue::parse for any text that is not one complete JSON text.
class JSONParseError : public std::runtime_error {
 public:
  JSONParseError(const std::string& reason, size_t offset);
  // Byte offset in the parsed text at which reading failed.
  size_t offset() const noexcept { return offset_; }

 private:
  size_t offset_;
};

class JSONValue {
 public:
  enum class Kind { Bool, Number, String, Array, Object, Null };
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue>;

  // Deepest nesting of arrays and objects that `parse` accepts.
  static constexpr int kMaxDepth = 512;

  JSONValue() noexcept : v_(nullptr) {}
  JSONValue(std::nullptr_t) noexcept : v_(nullptr) {}
  JSONValue(bool b) noexcept : v_(b) {}
  JSONValue(double d) noexcept : v_(d) {}
  // Any integer type except bool and the character types (converted to double).
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                 !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                                 !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>,
                             int> = 0>
  JSONValue(T n) noexcept : v_(static_cast<double>(n)) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  JSONValue(std::string s) noexcept : v_(std::move(s)) {}
  JSONValue(Array a) noexcept : v_(std::move(a)) {}
  JSONValue(Object o) noexcept : v_(std::move(o)) {}
  // Any other pointer would silently become a bool.
  template <typename T>
  JSONValue(const T*) = delete;

  JSONValue(const JSONValue&) = default;
  JSONValue(JSONValue&&) noexcept = default;
  JSONValue& operator=(const JSONValue&) = default;
  JSONValue& operator=(JSONValue&&) noexcept = default;
  ~JSONValue() = default;

  // Literal builders: JSONValue::object({{"k", 1}, {"list", JSONValue::array({1, "a"})}}).
  // In `object`, when a key repeats the later value wins.
  static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members);
  static JSONValue array(std::initializer_list<JSONValue> elements);

  // Reads one complete JSON text (see the rules above). Throws JSONParseError.
  static JSONValue parse(std::string_view text);
  // The same, and when the text is an array, sets `elementTexts` to the text of each of its
  // elements exactly as written there (white space around an element left out), in order:
  // views into `text`. Empty for every other kind; left as it was when parsing throws. For
  // keeping an element that a reader cannot use byte for byte while rewriting the others.
  static JSONValue parse(std::string_view text, std::vector<std::string_view>& elementTexts);

  // The value as JSON text (see the rules above). Never throws except std::bad_alloc.
  std::string text(bool pretty = false) const;

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool isNull() const noexcept { return kind() == Kind::Null; }

  // The member under `key` of an object; a null value when absent or not an object.
  // The reference stays valid while this value is not modified or destroyed.
  const JSONValue& operator[](std::string_view key) const;
  // The element at `index` of an array; a null value when out of range or not an array.
  const JSONValue& operator[](size_t index) const;

  // The text of a string; nothing for every other kind.
  std::optional<std::string> stringValue() const;
  // The number of a number, or a number read from a string: spaces and tabs stripped at
  // both ends (not line breaks), then "N%" gives N/100 when N reads as a finite number,
  // otherwise the whole text must read as a number (C-locale strtod notation filling the
  // whole text: sign, decimals, exponent, hexadecimal). Only finite values: nothing for a
  // number that is not finite, for texts such as "nan", "inf" or "1e999", for every other
  // kind and when no number reads.
  std::optional<double> doubleValue() const;
  // doubleValue() cut toward zero; nothing when that is absent or outside the range of
  // int64_t.
  std::optional<int64_t> intValue() const;
  // The boolean of a bool; nothing for every other kind.
  std::optional<bool> boolValue() const;
  // The elements of an array; an empty array for every other kind.
  const Array& arrayValue() const;
  // The members of an object, or a null pointer for every other kind. The pointer stays
  // valid while this value is not modified or destroyed.
  const Object* objectValue() const;

  // Building bodies. `set` makes this value an empty object first when it is not an
  // object, then stores `value` under `key` (replacing any earlier one). `push` makes this
  // value an empty array first when it is not an array, then appends `value`.
  JSONValue& set(std::string key, JSONValue value);
  JSONValue& push(JSONValue value);

  // Same kind and equal payloads: numbers compare numerically (NaN equals nothing, 0
  // equals -0), arrays element by element, objects by equal key sets and values.
  friend bool operator==(const JSONValue& a, const JSONValue& b);
  friend bool operator!=(const JSONValue& a, const JSONValue& b) { return !(a == b); }

 private:
  friend class json_detail::Writer;
  // Both forms of parse; `elementTexts` may be null.
  static JSONValue parseText(std::string_view text, std::vector<std::string_view>* elementTexts);
  // The alternatives are in the order of Kind.
  std::variant<bool, double, std::string, Array, Object, std::nullptr_t> v_;
};

}  // namespace drovi
