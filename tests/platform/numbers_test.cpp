/*
 * Runs tables of texts through readNumber, parseNumber and parseInteger and checks the value or
 * the failure each text gives. A text has to be a number from its first byte to its last: a blank
 * or a stray letter makes it malformed, and a number its type cannot hold is reported as out of
 * range. The NumberForm argument widens or narrows what is accepted, such as a leading plus,
 * infinities or fixed notation alone. The integer table also holds parseNumber to readNumber,
 * while a last group covers the locale and the shorter parseInteger.
 */
#include "drovi/platform/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/comma_locale.h"

namespace drovi {
namespace {

constexpr NumberFailure kNone = NumberFailure::none;
constexpr NumberFailure kMalformed = NumberFailure::malformed;
constexpr NumberFailure kOutOfRange = NumberFailure::outOfRange;

TEST(NumberReading, IntegersAreReadWholeAndNeverClamped) {
  struct Case {
    const char* text;
    // Passed on as NumberForm::plus. It admits one plus in place of the minus, so "+1" reads as 1
    // while "+-1" and "++1" stay malformed.
    bool plus;
    NumberFailure failure;
    // Compared only when the failure is kNone; the zeros in the failing rows are fillers and say
    // nothing about what a failed reading holds.
    std::int64_t value;
  } cases[] = {
      {"0", false, kNone, 0},
      {"-0", false, kNone, 0},
      {"007", false, kNone, 7},
      {"-42", false, kNone, -42},
      {"9223372036854775807", false, kNone, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", false, kNone, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, kOutOfRange, 0},
      {"-9223372036854775809", false, kOutOfRange, 0},
      {"99999999999999999999999", true, kOutOfRange, 0},
      {"", false, kMalformed, 0},
      {" 1", false, kMalformed, 0},
      {"1 ", false, kMalformed, 0},
      {"\t1", true, kMalformed, 0},
      {"1x", false, kMalformed, 0},
      {"99999999999999999999x", false, kMalformed, 0},  // not whole: malformed before large
      {"1.0", false, kMalformed, 0},
      {"1e3", false, kMalformed, 0},
      {"0x10", false, kMalformed, 0},
      {"-", false, kMalformed, 0},
      {"--1", false, kMalformed, 0},
      {"+1", false, kMalformed, 0},
      {"+1", true, kNone, 1},
      {"+", true, kMalformed, 0},
      {"+-1", true, kMalformed, 0},
      {"++1", true, kMalformed, 0},
      {"-1", true, kNone, -1},
      {"\xD9\xA1", false, kMalformed, 0},  // ARABIC-INDIC DIGIT ONE: ASCII digits only
  };
  for (const Case& c : cases) {
    const NumberReading<std::int64_t> reading = readNumber<std::int64_t>(c.text, {.plus = c.plus});
    EXPECT_EQ(reading.failure, c.failure) << '"' << c.text << '"';
    if (c.failure == kNone) {
      EXPECT_EQ(reading.value, c.value) << '"' << c.text << '"';
    }
    // parseNumber has to give a value for exactly the texts that readNumber takes without a
    // failure.
    EXPECT_EQ(parseNumber<std::int64_t>(c.text, {.plus = c.plus}).has_value(), c.failure == kNone) << c.text;
  }
}

TEST(NumberReading, EachTypeHasItsOwnRange) {
  // An empty optional never equals a number, so this one comparison checks both that the text was
  // read and what it gave.
  EXPECT_EQ(parseNumber<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(readNumber<std::uint16_t>("65536").failure, kOutOfRange);
  EXPECT_EQ(parseNumber<int>("2147483647"), 2147483647);
  EXPECT_EQ(readNumber<int>("2147483648").failure, kOutOfRange);
  EXPECT_EQ(parseNumber<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // An unsigned reading takes digits only: no sign of either kind.
  EXPECT_EQ(readNumber<unsigned>("-1").failure, kMalformed);
  // Zero would fit, so it is the sign that is refused and not the value; the signed table above
  // reads the same text as 0.
  EXPECT_EQ(readNumber<unsigned>("-0").failure, kMalformed);
  EXPECT_EQ(readNumber<unsigned>("+1").failure, kMalformed);
  EXPECT_EQ(parseNumber<unsigned>("+1", {.plus = true}), 1u);
  EXPECT_EQ(readNumber<unsigned>("+-1", {.plus = true}).failure, kMalformed);
}

TEST(NumberReading, DoublesAreFiniteDecimalsUnlessAskedOtherwise) {
  struct Case {
    const char* text;
    // An empty {} keeps the defaults: no plus, finite values only, exponent allowed. Setting
    // finite to false admits a written "inf", but "-1e999" is still out of range and does not turn
    // into an infinity.
    NumberForm form;
    NumberFailure failure;
    double value;
  } cases[] = {
      {"1.5", {}, kNone, 1.5},
      {"-.5", {}, kNone, -0.5},
      {"1e3", {}, kNone, 1000},
      {"1E-2", {}, kNone, 0.01},
      {"5.", {}, kNone, 5},
      {".", {}, kMalformed, 0},
      {"", {}, kMalformed, 0},
      {" 1.5", {}, kMalformed, 0},
      {"1.5 ", {}, kMalformed, 0},
      {"1,5", {}, kMalformed, 0},
      {"0x1p3", {}, kMalformed, 0},
      {"+1.5", {}, kMalformed, 0},
      {"+1.5", {.plus = true}, kNone, 1.5},
      {"+-1.5", {.plus = true}, kMalformed, 0},
      {"1e999", {}, kOutOfRange, 0},
      {"-1e999", {.finite = false}, kOutOfRange, 0},
      {"inf", {}, kMalformed, 0},
      {"-infinity", {}, kMalformed, 0},
      {"nan", {}, kMalformed, 0},
      {"inf", {.finite = false}, kNone, std::numeric_limits<double>::infinity()},
      {"-inf", {.plus = true, .finite = false}, kNone, -std::numeric_limits<double>::infinity()},
      {"12.25", {.format = std::chars_format::fixed}, kNone, 12.25},
      {"1e3", {.format = std::chars_format::fixed}, kMalformed, 0},
  };
  for (const Case& c : cases) {
    const NumberReading<double> reading = readNumber<double>(c.text, c.form);
    EXPECT_EQ(reading.failure, c.failure) << '"' << c.text << '"';
    if (c.failure == kNone) {
      // Exact equality on purpose: "1E-2" must give the very double that the literal 0.01 gives,
      // with no rounding tolerance.
      EXPECT_EQ(reading.value, c.value) << '"' << c.text << '"';
    }
  }
  // Kept out of the table because a NaN is equal to nothing, itself included, so EXPECT_EQ could
  // not pass.
  const NumberReading<double> nan = readNumber<double>("nan", {.finite = false});
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan.value));
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*parseNumber<double>("-0")));
}

TEST(NumberReading, TheProcessLocaleChangesNothing) {
  const test::CommaLocale comma;
  // Without such a locale both checks below would pass even for a reader that follows the locale,
  // as strtod does, and so would prove nothing.
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
  EXPECT_EQ(parseNumber<double>("2.5"), 2.5);
  EXPECT_EQ(parseNumber<double>("2,5"), std::nullopt);
}

TEST(NumberReading, ParseIntegerTakesEitherSignAndTheWholeRange) {
  EXPECT_EQ(parseInteger("+17"), 17);
  EXPECT_EQ(parseInteger("-17"), -17);
  // The lowest value has no positive counterpart in 64 bits: reading the digits as a positive
  // int64 and negating afterwards would overflow.
  EXPECT_EQ(parseInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // Out of range and malformed look alike here, both nullopt; readNumber is the one that tells
  // them apart.
  EXPECT_EQ(parseInteger("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseInteger("+-1"), std::nullopt);
  EXPECT_EQ(parseInteger(""), std::nullopt);
  EXPECT_EQ(parseInteger(" 1"), std::nullopt);
}

}  // namespace
}  // namespace drovi
