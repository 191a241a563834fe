#include "cli_support.h"

#include <fmt/printf.h>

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

std::string listingDateTime(TimePoint t) { return dates::shortDateTime(t); }

}  // namespace drovi::cli
