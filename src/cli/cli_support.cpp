#include "cli_support.h"

#include <fmt/printf.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "usage.h"

namespace drovi::cli {

void fail(std::string_view message) {
  std::string text(message);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  throw ExitRequest{1};
}

namespace {

// The errno of the first failed write to standard output; 0 while none failed.
std::atomic<int> firstOutputError{0};

void noteOutputError(int error) {
  int none = 0;
  firstOutputError.compare_exchange_strong(none, error != 0 ? error : EIO);
}

}  // namespace

void printLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  // One fwrite holds the stream's lock for the whole line; standard output is line-buffered.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout)) {
    noteOutputError(errno);
  }
}

std::optional<std::string> outputFailure() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) noteOutputError(errno);
  const int error = firstOutputError.load();
  if (error == 0) return std::nullopt;
  return std::string(std::strerror(error));
}

void usageError(std::string_view problem) {
  std::string text(problem);
  if (!text.empty()) text += '\n';
  text += usageText();
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  throw ExitRequest{2};
}

void printLogLine(const std::string& line) { printLine("  \u00b7 " + line); }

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
