/*
 * Turns JSON text into JSONValue trees, answers lookups on them, and writes them back as text.
 * While parsing, the json_detail scanners move one cursor through the input token by token, and
 * each finished value moves into the innermost container still open. A scanner reports trouble
 * through a Failure, which throwFailure turns into an exception with a byte offset. The accessors
 * answer a mismatch with a shared empty value, nullopt or a null pointer. Writing recurses through
 * the tree with a Writer, which gives up as a whole at a number that is not finite.
 */
#include "drovi/json/json_value.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "drovi/json/json_lexer.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

// The C locale, made once, for strtod_l: number texts never depend on the process locale.
locale_t cLocale() {
  // Initialisation of a function-local static runs once even when threads race to it. The locale
  // then lives as long as the process, so no caller may free it.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// strtod in the C locale, required to fill the whole of `s` (no leading white space either,
// which strtod itself would skip).
std::optional<double> readWholeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(s.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  // strtod_l needs a terminating zero, which a string_view does not promise.
  const std::string copy(s);
  char* endPtr = nullptr;
  const double value = strtod_l(copy.c_str(), &endPtr, cLocale());
  // Refuses trailing text: "12abc" stops after 2 of 5 characters. A zero byte inside the text
  // fails too, because strtod_l stops there, short of the full size.
  if (endPtr != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

[[noreturn]] void throwFailure(const json_detail::Failure& fail, const char* begin) {
  throw JSONParseError(fail.reason, static_cast<size_t>(fail.at - begin));
}

}  // namespace

namespace json_detail {

// Checks the JSON grammar by hand before converting, because the converters also take forms that
// JSON forbids. p moves past the number only on success; on failure fail points at the number's
// first character, minus sign included. What follows the number is left to the caller: "12x"
// succeeds and stops at x. With a null out only the syntax is checked, not the range.
bool scanNumber(const char*& p, const char* end, double* out, Failure& fail) {
  const char* start = p;
  const char* q = p;
  if (q < end && *q == '-') ++q;
  if (q == end || *q < '0' || *q > '9') {
    fail = {start, "invalid number"};
    return false;
  }
  uint64_t mantissa = 0;
  int digits = 0;
  if (*q == '0') {
    ++q;
    if (q < end && *q >= '0' && *q <= '9') {
      fail = {start, "leading zero in number"};
      return false;
    }
  } else {
    while (q < end && *q >= '0' && *q <= '9') {
      // Nineteen digits stay below 10^19 and fit a uint64_t. Further digits are counted but not
      // added; the count then sends the number to from_chars, so the incomplete mantissa is not
      // used.
      if (digits < 19) mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
      ++digits;
      ++q;
    }
  }
  bool plainInteger = true;
  if (q < end && *q == '.') {
    plainInteger = false;
    ++q;
    if (q == end || *q < '0' || *q > '9') {
      fail = {start, "invalid number: digits expected after the decimal point"};
      return false;
    }
    while (q < end && *q >= '0' && *q <= '9') ++q;
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    plainInteger = false;
    ++q;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q == end || *q < '0' || *q > '9') {
      fail = {start, "invalid number: digits expected in the exponent"};
      return false;
    }
    while (q < end && *q >= '0' && *q <= '9') ++q;
  }
  if (out) {
    if (plainInteger && digits <= 15) {
      // Exact: every integer below 10^15 is a double.
      const double magnitude = static_cast<double>(mantissa);
      *out = *start == '-' ? -magnitude : magnitude;
    } else {
      double value = 0;
      const auto result = std::from_chars(start, q, value);
      // from_chars gives the same error for both ends of the range and leaves value unset, so
      // strtod_l has to tell them apart: 1e999 becomes infinity and is refused, 1e-999 becomes 0
      // and is kept.
      if (result.ec == std::errc::result_out_of_range) {
        // Too large (refused) or too small (reads as zero or the nearest tiny double).
        const std::string copy(start, q);
        value = strtod_l(copy.c_str(), nullptr, cLocale());
        if (std::isinf(value)) {
          fail = {start, "number out of range"};
          return false;
        }
      } else if (result.ec != std::errc() || result.ptr != q) {
        fail = {start, "invalid number"};
        return false;
      }
      *out = value;
    }
  }
  p = q;
  return true;
}

}  // namespace json_detail

JSONParseError::JSONParseError(const std::string& reason, size_t offset)
    : std::runtime_error("JSON parse error at byte " + std::to_string(offset) + ": " + reason), offset_(offset) {}

// ---------------------------------------------------------------------------------------
// Building and reading

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
  Object o;
  for (const auto& [key, value] : members) o.insert_or_assign(key, value);
  return JSONValue(std::move(o));
}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }

namespace {
// One shared null to return by reference, so a chain such as v["a"]["b"] needs no check at each
// step.
const JSONValue& nullValue() {
  static const JSONValue value;
  return value;
}
const JSONValue::Array& emptyArray() {
  static const JSONValue::Array value;
  return value;
}
}  // namespace

const JSONValue& JSONValue::operator[](std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  if (!o) return nullValue();
  const auto it = o->find(std::string(key));
  return it == o->end() ? nullValue() : it->second;
}

const JSONValue& JSONValue::operator[](size_t index) const {
  const Array* a = std::get_if<Array>(&v_);
  if (!a || index >= a->size()) return nullValue();
  return (*a)[index];
}

std::optional<std::string> JSONValue::stringValue() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const {
  // Only finite values: "nan", "inf" or a text beyond the range of a double would reach the
  // callers' arithmetic and be stored as NULL or written as "null".
  const auto finite = [](std::optional<double> d) { return d && std::isfinite(*d) ? d : std::nullopt; };
  if (const double* d = std::get_if<double>(&v_)) return finite(*d);
  const std::string* s = std::get_if<std::string>(&v_);
  if (!s) return std::nullopt;
  const std::string_view stripped = text::trimmedSpacesAndTabs(*s);
  if (!stripped.empty() && stripped.back() == '%') {
    // " 12.5% " is stripped to "12.5%", the part before the sign reads as 12.5, and the result is
    // 0.125. "12 %" gives nothing, because the space before the sign is left unread.
    if (const auto n = finite(readWholeNumber(stripped.substr(0, stripped.size() - 1)))) return *n / 100;
  }
  return finite(readWholeNumber(stripped));
}

std::optional<int64_t> JSONValue::intValue() const {
  const auto d = doubleValue();
  if (!d) return std::nullopt;
  // [-2^63, 2^63): both bounds are exact doubles.
  if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
  // The cast drops the fraction, so -2.7 gives -2. Converting a double outside the range of
  // int64_t is undefined behaviour, so the check above must come first.
  return static_cast<int64_t>(*d);
}

std::optional<bool> JSONValue::boolValue() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

const JSONValue::Array& JSONValue::arrayValue() const {
  if (const Array* a = std::get_if<Array>(&v_)) return *a;
  return emptyArray();
}

const JSONValue::Object* JSONValue::objectValue() const { return std::get_if<Object>(&v_); }

JSONValue& JSONValue::set(std::string key, JSONValue value) {
  // Replacing v_ destroys the old content and any reference into it. The parameters are separate
  // objects made before this point, so v.set("k", v) on the number 3 gives {"k":3}.
  if (!std::holds_alternative<Object>(v_)) v_ = Object{};
  std::get<Object>(v_).insert_or_assign(std::move(key), std::move(value));
  return *this;
}

JSONValue& JSONValue::push(JSONValue value) {
  if (!std::holds_alternative<Array>(v_)) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(value));
  return *this;
}

// The variant compares the held alternative first, so the number 1 and the string "1" differ,
// while two nulls are equal.
bool operator==(const JSONValue& a, const JSONValue& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------------------
// Reading JSON text: one loop with an explicit stack of open containers, so nesting never
// grows the call stack.

JSONValue JSONValue::parse(std::string_view text) { return parseText(text, nullptr); }

JSONValue JSONValue::parse(std::string_view text, std::vector<std::string_view>& elementTexts) {
  std::vector<std::string_view> found;
  JSONValue value = parseText(text, &found);
  // Reached only when parseText did not throw, which is what keeps the caller's list intact on
  // failure.
  elementTexts = std::move(found);
  return value;
}

// The outer loop reads one value; opening a non-empty container pushes a frame and goes round
// again. A finished value drops to the inner loop, which stores it and closes the containers that
// end there. For [1,[2]]: push the outer array, store 1, push the inner one, store 2; the first ]
// stores the inner array in the outer, the second empties the stack and ends the parse.
JSONValue JSONValue::parseText(std::string_view text, std::vector<std::string_view>* elementTexts) {
  using namespace json_detail;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  Failure fail;

  struct Frame {
    JSONValue container;  // an Array or an Object
    std::string key;      // the member whose value is being read (objects)
    bool isObject;
  };
  std::vector<Frame> stack;
  stack.reserve(16);

  // Reads `"key" :` of an object member; p at the key's opening quote after white space.
  auto readKey = [&](Frame& frame) {
    if (p == end || *p != '"')
      throwFailure({p, p == end ? "unexpected end of text, expected a key" : "expected a quoted key"}, begin);
    // Storing the previous member moved the key away, which leaves its content unspecified, so it
    // is emptied before reuse.
    frame.key.clear();
    if (!scanString(p, end, &frame.key, fail)) throwFailure(fail, begin);
    p = skipSpace(p, end);
    if (p == end || *p != ':') throwFailure({p, "expected ':' after a key"}, begin);
    ++p;
  };

  // Where the element of the outermost array being read starts (for `elementTexts`).
  const char* elementStart = nullptr;
  const auto inOutermostArray = [&] { return elementTexts != nullptr && stack.size() == 1 && !stack[0].isObject; };

  JSONValue value;
  for (;;) {
    // Read one value at p.
    p = skipSpace(p, end);
    if (p == end) throwFailure({p, "unexpected end of text, expected a value"}, begin);
    // The start survives while a nested element is read, because the stack is then deeper than
    // one. In [ [1,2] , 3] the first view begins at the inner bracket and becomes "[1,2]" once
    // that array closes.
    if (inOutermostArray()) elementStart = p;
    bool complete = true;
    switch (*p) {
      case '{':
      case '[': {
        const bool isObject = *p == '{';
        // The stack holds the containers already open, so the 512th is accepted and the 513th
        // refused, even an empty one.
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) throwFailure({p, "nesting too deep"}, begin);
        ++p;
        p = skipSpace(p, end);
        // An empty container needs no frame. A closing bracket is accepted only here or after a
        // stored value, so the one in [1,] arrives where a value must start and is refused.
        if (p < end && *p == (isObject ? '}' : ']')) {
          ++p;
          value = isObject ? JSONValue(Object{}) : JSONValue(Array{});
          break;
        }
        stack.push_back(Frame{isObject ? JSONValue(Object{}) : JSONValue(Array{}), {}, isObject});
        if (isObject) readKey(stack.back());
        complete = false;
        break;
      }
      case '"': {
        std::string s;
        if (!scanString(p, end, &s, fail)) throwFailure(fail, begin);
        value = JSONValue(std::move(s));
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        int word = 0;
        if (!scanWord(p, end, word, fail)) throwFailure(fail, begin);
        value = word == 2 ? JSONValue() : JSONValue(word == 1);
        break;
      }
      default: {
        if (*p != '-' && (*p < '0' || *p > '9')) throwFailure({p, "unexpected character"}, begin);
        double d = 0;
        if (!scanNumber(p, end, &d, fail)) throwFailure(fail, begin);
        value = JSONValue(d);
        break;
      }
    }
    if (!complete) continue;

    // Hand the finished value to its container; close containers that end here.
    for (;;) {
      if (stack.empty()) {
        p = skipSpace(p, end);
        if (p != end) throwFailure({p, "unexpected text after the JSON value"}, begin);
        return value;  // NOLINT(bugprone-use-after-move): each pass below gives value a new one
      }
      // Has to run before the white space after the element is skipped, since p now stands right
      // behind its last character.
      if (inOutermostArray()) elementTexts->emplace_back(elementStart, static_cast<size_t>(p - elementStart));
      Frame& top = stack.back();
      if (top.isObject)
        std::get<Object>(top.container.v_).insert_or_assign(std::move(top.key), std::move(value));
      else
        std::get<Array>(top.container.v_).push_back(std::move(value));
      p = skipSpace(p, end);
      if (p == end) throwFailure({p, "unexpected end of text"}, begin);
      if (*p == ',') {
        ++p;
        if (top.isObject) {
          p = skipSpace(p, end);
          readKey(top);
        }
        break;
      }
      if (*p != (top.isObject ? '}' : ']'))
        throwFailure({p, top.isObject ? "expected ',' or '}'" : "expected ',' or ']'"}, begin);
      ++p;
      // Moved out before pop_back destroys the frame; the next pass stores it one level up as an
      // ordinary finished value.
      value = std::move(top.container);
      stack.pop_back();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writing JSON text

namespace json_detail {

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // False when a non-finite number was met (the output is then unusable).
  bool write(const JSONValue& v, int depth) {
    switch (v.kind()) {
      case JSONValue::Kind::Null:
        out_.append("null", 4);
        return true;
      case JSONValue::Kind::Bool:
        if (*v.boolValue())
          out_.append("true", 4);
        else
          out_.append("false", 5);
        return true;
      case JSONValue::Kind::Number:
        return writeNumber(*numberOf(v));  // as held: a number that is not finite fails the write
      case JSONValue::Kind::String:
        writeString(*stringOf(v));
        return true;
      case JSONValue::Kind::Array: {
        const auto& a = v.arrayValue();
        if (a.empty()) {
          out_.append("[]", 2);
          return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : a) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          if (!write(e, depth + 1)) return false;
        }
        newline(depth);
        out_.push_back(']');
        return true;
      }
      case JSONValue::Kind::Object: {
        const auto& o = *v.objectValue();
        if (o.empty()) {
          out_.append("{}", 2);
          return true;
        }
        out_.push_back('{');
        bool first = true;
        // The map iterates in key order and std::string compares bytes as unsigned, so members
        // come out sorted without a sort here: "Z" before "a".
        for (const auto& [key, member] : o) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          writeString(key);
          if (pretty_)
            out_.append(" : ", 3);
          else
            out_.push_back(':');
          if (!write(member, depth + 1)) return false;
        }
        newline(depth);
        out_.push_back('}');
        return true;
      }
    }
    return true;
  }

  std::string take() { return std::move(out_); }

  // The string payload without a copy (the public accessor copies).
  static const std::string* stringOf(const JSONValue& v) { return std::get_if<std::string>(&v.v_); }
  static const double* numberOf(const JSONValue& v) { return std::get_if<double>(&v.v_); }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool writeNumber(double d) {
    if (!std::isfinite(d)) return false;
    // Large enough for both forms, so the error code is not read: an integer below takes at most
    // 17 characters, a shortest double at most 24, as in -2.2250738585072014e-308.
    char buf[32];
    std::to_chars_result r;
    // Going through int64_t writes 100000 as such, where the shortest form of the double would be
    // 1e+05. The bound lies below 2^53, so the cast is exact, and it turns -0.0 into 0.
    if (d == std::trunc(d) && std::fabs(d) < 9e15)
      r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    else
      r = std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
    return true;
  }

  // Writes `s` quoted and escaped. Text built in code may hold ill-formed UTF-8 (a cut
  // sequence, a byte from outside); it is written repaired (each ill-formed sequence as
  // U+FFFD), so every written text reads back.
  void writeString(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    // Kept so that a half-written string can be cut off again when an ill-formed sequence turns up
    // later in it.
    const size_t start = out_.size();
    out_.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
      const char* run = p;
      // Well-formed sequences >= 0x80 stop the fast skip but are written unchanged.
      for (;;) {
        p = json_detail::skipPlainStringBytes(p, end);
        if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
          const int len = json_detail::utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                                          reinterpret_cast<const unsigned char*>(end));
          if (len == 0) {
            out_.resize(start);
            // Starts over on the repaired copy. The recursion stops after one step as long as that
            // copy holds nothing utf8SequenceLength rejects.
            writeString(text::repairUTF8(s));
            return;
          }
          p += len;
          continue;
        }
        break;
      }
      out_.append(run, static_cast<size_t>(p - run));
      if (p == end) break;
      const unsigned char c = static_cast<unsigned char>(*p++);
      switch (c) {
        case '"':
          out_.append("\\\"", 2);
          break;
        case '\\':
          out_.append("\\\\", 2);
          break;
        case '\b':
          out_.append("\\b", 2);
          break;
        case '\f':
          out_.append("\\f", 2);
          break;
        case '\n':
          out_.append("\\n", 2);
          break;
        case '\r':
          out_.append("\\r", 2);
          break;
        case '\t':
          out_.append("\\t", 2);
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(esc, 6);
        }
      }
    }
    out_.push_back('"');
  }

  bool pretty_;
  std::string out_;
};

}  // namespace json_detail

// A growing std::vector copies elements whose move constructor may throw. Here that would
// deep-copy whole subtrees each time an array or the parse stack grows.
static_assert(std::is_nothrow_move_constructible_v<JSONValue>);

std::string JSONValue::text(bool pretty) const {
  json_detail::Writer writer(pretty);
  if (!writer.write(*this, 0)) return "null";
  return writer.take();
}

}  // namespace drovi
