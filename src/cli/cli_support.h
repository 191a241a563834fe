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

#include "drovi/platform/clock.h"

namespace drovi::cli {

// Thrown by fail() after its message is written; main() catches it and ends the process
// with `status` once the engine has been released. Deliberately not a std::exception, so
// that no command's error handling can swallow it.
struct ExitRequest {
  int status = 1;
};

// Writes `message` and a line feed to standard error and ends the process with status 1
// (by throwing ExitRequest up to main). Never returns.
[[noreturn]] void fail(std::string_view message);

// Writes `line` and a line feed to standard output in one write, so that lines printed from
// several threads never mix within a line. A write that fails (a reader that went away) does
// not stop the command: it is noted for outputFailure().
void printLine(std::string_view line);

// The description of the first failed write to standard output ("Broken pipe"), or none
// when every line so far was written. Flushes standard output first.
std::optional<std::string> outputFailure();

// Writes `problem` (when not empty) and the usage text to standard error and ends the
// process with status 2 (by throwing ExitRequest up to main): the words given are not a
// command line this program reads. Never returns.
[[noreturn]] void usageError(std::string_view problem);

// The log handler installed on the engine: "  · " followed by the line.
void printLogLine(const std::string& line);

// The probability column of listings: "  — " without a value, else "%3.0f%%" of p × 100.
std::string percent(std::optional<double> probability);

// `text` cut to its first `width` characters, or padded with blanks to `width` characters:
// the fixed-width columns of listings.
std::string paddedOrCut(std::string_view text, size_t width);

// A plain signed decimal 64-bit integer: an optional "+" or "-", then digits only. None for
// anything else, an empty text or an overflow.
std::optional<std::int64_t> parseInteger(std::string_view text);

// A date and time in the user's locale with the abbreviated date and short time styles.
std::string listingDateTime(TimePoint t);

}  // namespace drovi::cli
