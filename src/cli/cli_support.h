#pragma once
// Helpers every command of drovi-cli shares: the failure exit, report lines, the log printer,
// the probability column and the date forms of listings.
//
// Thread safety: printLine and the log printer may be called from any thread; each call
// writes one whole line. fail is for the command's own (main) thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/numbers.h"
#include "drovi/records/question.h"
#include "startup/startup.h"

namespace drovi::cli {

// The failure exit, the line printer and the log printer are the start-up code both
// programs share (startup/startup.h).
using startup::ExitRequest;
using startup::fail;
using startup::outputFailure;
using startup::printLine;
using startup::printLogLine;

// Writes `problem` (when not empty) and the usage text to standard error and ends the
// process with status 2 (by throwing ExitRequest up to main): the words given are not a
// command line this program reads. Never returns.
[[noreturn]] void usageError(std::string_view problem);

// Writes `problem` and the usage line of the command being run ("usage: drovi-cli ask TEXT
// [YYYY-MM-DD]") to standard error and ends the process with status 2: an operand is
// missing or cannot be read. Never returns.
[[noreturn]] void operandError(const Context& context, std::string_view problem);

// operandError with "WORD cannot read WHAT \"OPERAND\"" (WHAT may be empty) and, when given,
// "; " + `expected`: `extract cannot read the count "abc"; give a whole number, 0 or more.`
[[noreturn]] void cannotRead(const Context& context, std::string_view what, std::string_view operand,
                             std::string_view expected = {});

// Writes `problem` to standard error, followed by "; " and the command's own message for
// missing operands when it has one (Command::needs), and ends the process with status 1: an
// operand is well-formed but names nothing there is ("there is no module astrology"). Never
// returns.
[[noreturn]] void namesNothing(const Context& context, std::string_view problem);

// The operand at `index` as a count: `fallback` when there is none; a whole number from 0 up;
// anything else is a usage error (cannotRead, status 2).
std::int64_t countOperand(const Context& context, std::size_t index, std::int64_t fallback);

// The question id of a "q6" operand: "q" and a whole number; none for anything else ("6"
// included).
std::optional<std::int64_t> prefixedQuestionID(std::string_view operand);

// The question `id` names; throws std::runtime_error "there is no question ID" (status 1
// through main's "Failed: ") when none does.
Question existingQuestion(Engine& engine, std::int64_t id);

// The ids of the expert modules in catalogue order, joined with ", ".
std::string moduleIDs();

// The end of a batch command, which prints a "  ! " line for each item that failed and goes
// on: when there was at least one item and every one of them failed, writes "Failed: all N
// PLURAL failed" ("Failed: the one SINGULAR failed" for a single item) and ends the process
// with status 1 (by throwing ExitRequest, as fail does). An empty batch, and a batch with one
// item that did not fail, returns.
void failWhenEveryItemFailed(std::size_t items, std::size_t failures, std::string_view singular,
                             std::string_view plural);

// The probability column of listings: "  — " without a value, else "%3.0f%%" of p × 100.
std::string percent(std::optional<double> probability);

// `text` cut to its first `width` characters, or padded with blanks to `width` characters:
// the fixed-width columns of listings.
std::string paddedOrCut(std::string_view text, size_t width);

// A date and time in the user's locale with the abbreviated date and short time styles.
std::string listingDateTime(TimePoint t);

}  // namespace drovi::cli
