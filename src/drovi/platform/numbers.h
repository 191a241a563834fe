#pragma once
// Numbers read from text: the one family of readers for every number the program takes from
// a command line, an environment variable, a stored setting, a header or a data file.
//
// Every reading is of the whole text in the C notation, whatever the process locale, on
// std::from_chars: no white space anywhere (a caller that allows blanks trims them first),
// nothing after the number, ASCII digits only. A leading "-" is read by the signed types and
// by double; a leading "+" only when the form allows it, and then never followed by a
// second sign ("+-1" is no number). Doubles take decimals and exponents, never hexadecimal.
//
// Overflow: a number beyond the range of the type asked for is a failure (outOfRange), never
// clamped; a caller that caps a value says so itself. For double, a form with `finite` (the
// default) refuses "inf", "nan" and the like as malformed.
//
// Thread safety: pure functions, callable from any thread.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace drovi {

// What a reading accepts beyond from_chars' own grammar, set by name:
// parseNumber<double>(text, {.plus = true}).
struct NumberForm {
  // A leading "+" is accepted (a sign either way, at most one).
  bool plus = false;
  // Doubles only: a value that is not finite (infinity, NaN) is refused.
  bool finite = true;
  // Doubles only: general (fixed or scientific), fixed (no exponent) or scientific.
  std::chars_format format = std::chars_format::general;
};

enum class NumberFailure { none, malformed, outOfRange };

// One reading: `value` holds the number when `failure` is none.
template <class T>
struct NumberReading {
  T value{};
  NumberFailure failure = NumberFailure::malformed;
  explicit operator bool() const { return failure == NumberFailure::none; }
};

// The whole of `text` as a number of type T (an integer type or double), with why it failed.
template <class T>
NumberReading<T> readNumber(std::string_view text, NumberForm form = {}) {
  static_assert(std::is_integral_v<T> || std::is_same_v<T, double>, "an integer type or double");
  static_assert(!std::is_same_v<T, bool>, "no number is a bool");
  NumberReading<T> reading;
  if (form.plus && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return reading;
  }
  const char* const end = text.data() + text.size();
  std::from_chars_result result;
  if constexpr (std::is_same_v<T, double>) {
    result = std::from_chars(text.data(), end, reading.value, form.format);
  } else {
    result = std::from_chars(text.data(), end, reading.value);
  }
  if (text.empty() || result.ptr != end || result.ec == std::errc::invalid_argument) return reading;
  if (result.ec == std::errc::result_out_of_range) {
    reading.failure = NumberFailure::outOfRange;
    return reading;
  }
  if constexpr (std::is_same_v<T, double>) {
    if (form.finite && !std::isfinite(reading.value)) return reading;
  }
  reading.failure = NumberFailure::none;
  return reading;
}

// The whole of `text` as a number of type T; none when it does not read (see above).
template <class T>
std::optional<T> parseNumber(std::string_view text, NumberForm form = {}) {
  const NumberReading<T> reading = readNumber<T>(text, form);
  if (!reading) return std::nullopt;
  return reading.value;
}

// A plain signed decimal 64-bit integer: an optional "+" or "-", then digits only. None for
// anything else, an empty text or an overflow. The form of whole numbers on command lines
// and in query parameters.
inline std::optional<std::int64_t> parseInteger(std::string_view text) {
  return parseNumber<std::int64_t>(text, {.plus = true});
}

}  // namespace drovi
