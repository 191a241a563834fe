/*
 * Turns operands into values, ends a command whose operands cannot be used, and shapes text for
 * listing columns. The exits all go through fail, which throws instead of returning, so code after
 * such a call runs only when its condition did not hold. Readers of operands return an empty
 * optional and leave it to the caller whether that is an error. Widths are counted in characters,
 * not bytes.
 */
#include "cli_support.h"

#include <fmt/printf.h>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/records/expert_modules.h"
#include "usage.h"

namespace drovi::cli {

void usageError(std::string_view problem) { fail(std::string(problem) + "\n" + usageText()); }

void operandError(const Context& context, std::string_view message) {
  // Null until readArguments has found the command's row; the message then goes out without a
  // usage line.
  const Command* command = context.command;
  const std::string own = message.empty() && command && command->needs ? command->needs() : std::string(message);
  fail(command ? own + "\n" + usageLine(*command) : own);
}

void namesNothing(const Context& context, std::string_view problem) {
  const Command* command = context.command;
  if (command && command->needs) fail(command->needs() + "\n" + std::string(problem));
  fail(problem);
}

void namesNothingHere(std::string_view problem) { startup::warn(problem); }

std::optional<std::int64_t> numberOperand(const Context& context, std::size_t index) {
  // An absent operand and an unreadable one give the same empty result, so a caller that must tell
  // them apart checks context.rest itself.
  if (index >= context.rest.size()) return std::nullopt;
  return parseInteger(context.rest[index]);
}

std::int64_t countOperand(const Context& context, std::size_t index, std::int64_t fallback) {
  return numberOperand(context, index).value_or(fallback);
}

std::string noQuestion(std::int64_t id) { return "there is no question " + std::to_string(id); }

std::optional<std::int64_t> prefixedQuestionID(std::string_view operand) {
  if (!operand.starts_with("q")) return std::nullopt;
  return parseInteger(operand.substr(1));
}

Question existingQuestion(Engine& engine, std::int64_t id) {
  std::optional<Question> question = QuestionStore(engine.store().db(), engine.clock()).question(id);
  if (!question) throw std::runtime_error(noQuestion(id));
  return std::move(*question);
}

std::string moduleIDs() {
  std::string ids;
  for (const ExpertModule& module : Modules::all()) ids += (ids.empty() ? "" : ", ") + module.id;
  return ids;
}

void failWhenEveryItemFailed(std::size_t items, std::size_t failures, std::string_view singular,
                             std::string_view plural) {
  // Without the test for zero items, an empty batch (0 failures of 0) would count as a total
  // failure. Two failures of three return here; three of three go on.
  if (items == 0 || failures < items) return;
  if (items == 1) fail("Failed: the one " + std::string(singular) + " failed");
  fail("Failed: all " + std::to_string(items) + " " + std::string(plural) + " failed");
}

std::string percent(std::optional<double> probability) {
  if (!probability) return "  \u2014 ";
  // Four characters wide up to 100%, like the dash form: 0.31 gives " 31%" and 1.0 gives "100%".
  return fmt::sprintf("%3.0f%%", *probability * 100);
}

std::string paddedOrCut(std::string_view text, size_t width) {
  std::string result = text::prefixCharacters(outside_text::inOneLine(text), width);
  const size_t count = text::characterCount(result);
  if (count < width) result.append(width - count, ' ');
  return result;
}

std::string cutToColumn(std::string_view text, size_t width) {
  const std::string line = outside_text::inOneLine(text);
  // Past this return the line is certain to be cut, which the removal of the mark's bytes from the
  // end of the cut text below relies on.
  if (text::characterCount(line) <= width) return line;
  if (width == 0) return std::string();
  const std::string cut = outside_text::cutCharacters(line, width);
  std::string kept = cut.substr(0, cut.size() - outside_text::kCutMark.size());
  // inOneLine leaves single spaces between words: a kept part followed by one ends a word.
  if (kept.size() < line.size() && line[kept.size()] != ' ') {
    const size_t blank = kept.rfind(' ');
    // At width 40 a broken word's piece of up to 10 characters is dropped, while one of 11 stays,
    // cut inside.
    if (blank != std::string::npos && text::characterCount(std::string_view(kept).substr(blank + 1)) <= width / 4) {
      kept.resize(blank);
    }
  }
  while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  return kept + std::string(outside_text::kCutMark);
}

std::string listingDateTime(TimePoint t) { return dates::shortDateTime(t); }

}  // namespace drovi::cli
