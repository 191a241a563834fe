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
