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

// Writes `problem` and the usage text to standard error and ends the process with status 1
// (by throwing ExitRequest up to main): the words given are not a command line this program
// reads. Never returns.
[[noreturn]] void usageError(std::string_view problem);

// Writes `message`, or when it is empty the command's own message for an operand that is
// missing or cannot be read (Command::needs), and the command's usage line ("usage: drovi-cli ask TEXT
// [YYYY-MM-DD]") to standard error and ends the process with status 1. Never returns.
[[noreturn]] void operandError(const Context& context, std::string_view message = {});

// Writes the command's own message (Command::needs) when it has one, then `problem` on the
// next line ("there is no module astrology"), to standard error and ends the process with
// status 1: an operand is well-formed but names nothing the command can work on. Never
// returns.
[[noreturn]] void namesNothing(const Context& context, std::string_view problem);

// Writes `problem` to standard error and goes on: an operand names nothing, and the command
// still does its work without it (status 0).
void namesNothingHere(std::string_view problem);

// The operand at `index` as a whole number (a signed decimal integer, nothing else), or none
// when there is no such operand or it is not one.
std::optional<std::int64_t> numberOperand(const Context& context, std::size_t index);

// The operand at `index` as a count: `fallback` when it is absent or not a whole number,
// never an error. A number below zero is passed on as it is.
std::int64_t countOperand(const Context& context, std::size_t index, std::int64_t fallback);

// "there is no question ID": what every command says of a question id that names none.
std::string noQuestion(std::int64_t id);

// The question id of a "q6" operand: "q" and a whole number; none for anything else ("6"
// included).
std::optional<std::int64_t> prefixedQuestionID(std::string_view operand);

// The question `id` names; throws std::runtime_error noQuestion(id) (status 1 through
// main's "Failed: ") when none does.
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

// `text` on one line (outside_text::inOneLine) for a listing's last column of `width`
// characters: as it is when it fits, else cut to fewer characters ending with the cut mark
// "…" (the mark counted in the width). The cut falls between user-perceived characters,
// never inside a UTF-8 sequence, and at the end of a word when one ends in the last quarter
// of the width (the blanks before the mark dropped); a longer word is cut inside.
std::string cutToColumn(std::string_view text, size_t width);

// A date and time in the user's locale with the abbreviated date and short time styles.
std::string listingDateTime(TimePoint t);

}  // namespace drovi::cli
