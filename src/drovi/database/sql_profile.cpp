#include "drovi/database/sql_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/platform/text.h"

namespace drovi {
namespace {

constexpr double kWriteInterval = 10.0;           // seconds between two writings
constexpr std::uint64_t kExampleFloor = 1000000;  // runs above 1 ms keep an example

double milliseconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

// Length of the white-space character at s[i] (Unicode White_Space, line breaks included),
// or 0 when s[i] starts anything else.
std::size_t whiteSpaceAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b < 0x80) return 0;
  auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (b == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;  // NEL, NBSP
  if (b == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;    // U+1680
  if (b == 0xE2 && next(1) == 0x80) {
    const unsigned c = next(2);
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (b == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Every run of white space becomes one blank; white space at both ends is dropped.
std::string collapseWhiteSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t n = whiteSpaceAt(s, i)) {
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Replaces `path` with `text` through a temporary file of a name of its own, made new
// beside it (never over or through anything there) and renamed over it; false on failure.
bool replaceFile(const std::string& path, const std::string& text) {
  try {
    files::writeAtomically(path, text, 0600);
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

}  // namespace

SQLProfile::SQLProfile(std::string path, const Clock& clock)
    : path_(std::move(path)), clock_(clock), written_(clock.now()) {}

std::unique_ptr<SQLProfile> SQLProfile::fromEnvironment(const Clock& clock) {
  const char* value = std::getenv("DROVI_SQL_PROFILE");
  if (value == nullptr || *value == '\0') return nullptr;
  return std::make_unique<SQLProfile>(value, clock);
}

SQLProfile* SQLProfile::shared() {
  // Never destroyed: connections that outlive static destruction may still report to it.
  static SQLProfile* const instance = fromEnvironment(systemClock()).release();
  return instance;
}

template <class Change>
void SQLProfile::update(std::string_view sql, std::string_view source, Change&& change) {
  std::string key;
  key.reserve(source.size() + 2 + sql.size());
  key.append(source).append(": ").append(sql);
  std::lock_guard<std::mutex> guard(mutex_);
  change(entries_[std::move(key)]);
  const TimePoint now = clock_.now();
  if (now - written_ > kWriteInterval) {
    written_ = now;
    writeFilesLocked();
  }
}

void SQLProfile::prepared(std::string_view sql, std::string_view source, std::uint64_t nanoseconds) {
  update(sql, source, [&](Entry& e) {
    e.total += nanoseconds;
    e.prepare += nanoseconds;
  });
}

void SQLProfile::ran(std::string_view sql, std::string_view source, std::uint64_t nanoseconds,
                     const std::function<std::string()>& example) {
  update(sql, source, [&](Entry& e) {
    e.runs += 1;
    e.total += nanoseconds;
    if (nanoseconds > e.longest) {
      e.longest = nanoseconds;
      if (nanoseconds > kExampleFloor && example) e.example = example();
    }
  });
}

SQLProfile::Entry SQLProfile::entry(std::string_view key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = entries_.find(std::string(key));
  return it == entries_.end() ? Entry{} : it->second;
}

namespace {

// Entries by total time, slowest first (equal totals by key, so the order is stable).
std::vector<std::pair<const std::string*, const SQLProfile::Entry*>> ordered(
    const std::unordered_map<std::string, SQLProfile::Entry>& entries) {
  std::vector<std::pair<const std::string*, const SQLProfile::Entry*>> list;
  list.reserve(entries.size());
  for (const auto& [key, entry] : entries) list.emplace_back(&key, &entry);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second->total != b.second->total) return a.second->total > b.second->total;
    return *a.first < *b.first;
  });
  return list;
}

}  // namespace

std::string SQLProfile::reportTextLocked() const {
  std::string text;
  for (const auto& [key, e] : ordered(entries_)) {
    const double total = milliseconds(e->total);
    const double each = e->runs > 1 ? total / static_cast<double>(e->runs) : total;
    text += fmt::sprintf("%10.1f ms %8d runs %9.3f ms each %9.1f ms longest %8.1f ms preparing  ", total, e->runs, each,
                         milliseconds(e->longest), milliseconds(e->prepare));
    text += collapseWhiteSpace(*key);
    text += '\n';
  }
  return text;
}

std::string SQLProfile::jsonLinesLocked() const {
  std::string text;
  for (const auto& [key, e] : ordered(entries_)) {
    // A text that is not UTF-8 has no JSON form of its own; that entry is left out.
    if (!text::isValidUTF8(*key) || !text::isValidUTF8(e->example)) continue;
    text += JSONValue::object({{"statement", *key},
                               {"runs", e->runs},
                               {"total_ms", milliseconds(e->total)},
                               {"longest_ms", milliseconds(e->longest)},
                               {"example", e->example}})
                .text();
    text += '\n';
  }
  return text;
}

std::string SQLProfile::reportText() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return reportTextLocked();
}

std::string SQLProfile::jsonLines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return jsonLinesLocked();
}

void SQLProfile::writeFilesLocked() const {
  replaceFile(path_, reportTextLocked());
  replaceFile(path_ + ".jsonl", jsonLinesLocked());
}

}  // namespace drovi
