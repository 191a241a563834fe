#pragma once
// An optional, process-wide measurement of where database time goes.
//
// Switched on by the environment variable DROVI_SQL_PROFILE, whose value is the path of a
// text report; a JSON-lines file with the same figures is written beside it at that path
// followed by ".jsonl". `SQLiteDB` reports the time of every prepare and of every finished
// statement. Figures are kept per key (the database file's name, ": " and the statement's SQL
// text) for the life of the profiler, and both files are rewritten whole, at most once every
// ten seconds, by the event that finds the last writing more than ten seconds old. There is no
// final writing at exit. Write failures are ignored; the figures stay for the next writing.
// The files are created readable by the owner only: examples carry bound values.
//
// Thread safety: every member may be called from any thread; one internal lock guards the
// figures and the writing. Lock order: a thread holding a SQLiteDB's lock may call in here,
// and nothing in here ever calls a SQLiteDB.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drovi/platform/clock.h"

namespace drovi {

class SQLProfile {
 public:
  // Figures of one statement key.
  struct Entry {
    std::int64_t runs = 0;      // finished executions
    std::uint64_t total = 0;    // nanoseconds of preparing plus running
    std::uint64_t longest = 0;  // nanoseconds of the slowest single execution
    std::uint64_t prepare = 0;  // nanoseconds of preparing
    std::string example;        // expanded SQL of the slowest run above 1 ms, else empty
  };

  // A profiler writing to `path` (and `path` + ".jsonl"); `clock` decides when ten seconds
  // have passed and must outlive the profiler. The first writing comes after ten seconds.
  SQLProfile(std::string path, const Clock& clock);

  // The process's profiler, made once on first use (thread-safe) from DROVI_SQL_PROFILE with
  // the system clock; null for the whole process when the variable is absent or empty.
  static SQLProfile* shared();
  // A profiler from the current environment as shared() would make it; null when off.
  static std::unique_ptr<SQLProfile> fromEnvironment(const Clock& clock);

  const std::string& path() const { return path_; }

  // A statement of `source` (a database file name) was prepared in `nanoseconds`.
  void prepared(std::string_view sql, std::string_view source, std::uint64_t nanoseconds);
  // A statement of `source` finished after `nanoseconds`; `example` produces its expanded SQL
  // and is called only when this run becomes the key's slowest and took more than 1 ms.
  void ran(std::string_view sql, std::string_view source, std::uint64_t nanoseconds,
           const std::function<std::string()>& example);

  // A copy of the key's figures (a key is source + ": " + sql); a missing key gives zeros.
  Entry entry(std::string_view key) const;
  // The texts the two files would get now.
  std::string reportText() const;
  std::string jsonLines() const;

 private:
  template <class Change>
  void update(std::string_view sql, std::string_view source, Change&& change);
  std::string reportTextLocked() const;
  std::string jsonLinesLocked() const;
  void writeFilesLocked() const;

  std::string path_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  TimePoint written_;
};

}  // namespace drovi
