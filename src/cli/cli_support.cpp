#include "cli_support.h"

#include <fmt/printf.h>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/records/expert_modules.h"
#include "usage.h"

namespace drovi::cli {

void usageError(std::string_view problem) { startup::usageError(problem, usageText()); }

void operandError(const Context& context, std::string_view problem) {
  const Command* command = findCommand(context.word);
  startup::usageError(problem, command ? usageLine(*command) : usageText());
}

void cannotRead(const Context& context, std::string_view what, std::string_view operand, std::string_view expected) {
  std::string problem = context.word + " cannot read ";
  if (!what.empty()) problem += std::string(what) + " ";
  problem += "\"" + std::string(operand) + "\"";
  if (!expected.empty()) problem += "; " + std::string(expected);
  operandError(context, problem + ".");
}

void namesNothing(const Context& context, std::string_view problem) {
  const Command* command = findCommand(context.word);
  if (command && command->needs) fail(std::string(problem) + "; " + command->needs());
  fail(problem);
}

std::int64_t countOperand(const Context& context, std::size_t index, std::int64_t fallback) {
  if (index >= context.rest.size()) return fallback;
  const std::optional<std::int64_t> count = parseInteger(context.rest[index]);
  if (!count || *count < 0) cannotRead(context, "the count", context.rest[index], "give a whole number, 0 or more");
  return *count;
}

std::optional<std::int64_t> prefixedQuestionID(std::string_view operand) {
  if (!operand.starts_with("q")) return std::nullopt;
  return parseInteger(operand.substr(1));
}

Question existingQuestion(Engine& engine, std::int64_t id) {
  std::optional<Question> question = QuestionStore(engine.store().db(), engine.clock()).question(id);
  if (!question) throw std::runtime_error("there is no question " + std::to_string(id));
  return std::move(*question);
}

std::string moduleIDs() {
  std::string ids;
  for (const ExpertModule& module : Modules::all()) ids += (ids.empty() ? "" : ", ") + module.id;
  return ids;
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
