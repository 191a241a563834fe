#include "cli_support.h"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>

#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "usage.h"

namespace drovi::cli {

void usageError(std::string_view problem) { startup::usageError(problem, usageText()); }

void operandError(const Context& context, std::string_view problem) {
  const Command* command = findCommand(context.word);
  startup::usageError(problem, command ? usageLine(*command) : usageText());
}

void failWhenEveryItemFailed(std::size_t items, std::size_t failures, std::string_view singular,
                             std::string_view plural) {
  if (items == 0 || failures < items) return;
  if (items == 1) fail("Failed: the one " + std::string(singular) + " failed");
  fail("Failed: all " + std::to_string(items) + " " + std::string(plural) + " failed");
}

std::string percent(std::optional<double> probability) {
  if (!probability) return "  \u2014 ";
  return fmt::sprintf("%3.0f%%", *probability * 100);
}

std::string paddedOrCut(std::string_view text, size_t width) {
  std::string result = text::prefixCharacters(text, width);
  const size_t count = text::characterCount(result);
  if (count < width) result.append(width - count, ' ');
  return result;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value is accepted too.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    if (magnitude == maxPositive + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string listingDateTime(TimePoint t) { return dates::shortDateTime(t); }

}  // namespace drovi::cli
