#include "drovi/database/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "drovi/database/sql_profile.h"
#include "drovi/database/statements.h"
#include "drovi/platform/files.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/outside_text.h"

namespace drovi {

// ---------------------------------------------------------------------------------------------
// Errors and arguments

SQLiteError::SQLiteError(int code, std::string message)
    : code_(code),
      message_(std::move(message)),
      description_("SQLite error " + std::to_string(code) + ": " + message_) {}

namespace {

// SQLite's codes for a file that is damaged or not a database at all, with or without the
// extended part of the code.
bool meansDamaged(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

DatabaseDamagedError::DatabaseDamagedError(const std::string& path, const SQLiteError& cause)
    : DataFault("the database at " + path + " is damaged (" + cause.what() + ")"), code_(cause.code()) {}

void SQLParam::throwOutOfRange() { throw SQLiteError(SQLITE_RANGE, "integer argument out of range"); }

// ---------------------------------------------------------------------------------------------
// Row readers

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned b1 = at(1);
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned b1 = at(1);
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
  }
  return 0;
}

// Length of the longest prefix of the ill-formed sequence at s[i] that could still have begun
// a well-formed one (at least 1): the unit the standard "maximal subpart" rule replaces.
std::size_t maximalSubpartAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    need = 1;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  if (at(1) < lo || at(1) > hi) return 1;
  ++n;
  while (n <= need && (at(n) & 0xC0) == 0x80) ++n;
  return n;
}

// The length of the longest well-formed UTF-8 prefix of `s` (all of it for valid text).
std::size_t wellFormedPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, eight bytes at a time: most stored text is mostly ASCII.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    const std::size_t n = utf8SequenceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Text as it crosses the boundary (read from a cell, bound as an argument): `s` with every
// ill-formed sequence from `from` on replaced by U+FFFD (`from` is where the first one starts,
// as wellFormedPrefix finds it).
std::string repairedText(std::string_view s, std::size_t from) {
  std::string out(s.substr(0, from));
  std::size_t i = from;
  while (i < s.size()) {
    if (const std::size_t n = utf8SequenceAt(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximalSubpartAt(s, i);
    }
  }
  return out;
}

}  // namespace

namespace {

// Room for values of type T in chunks that are never moved or resized once made, so that a
// pointer into them stays valid for the life of the store; chunks grow from `kFirst` to
// `kLargest` elements (a larger request gets a chunk of its own size).
template <class T, std::size_t kFirst, std::size_t kLargest>
class ChunkStore {
 public:
  // Room for `n` consecutive values (an empty request gets an address too).
  T* allocate(std::size_t n) {
    if (n > left_ || chunks_.empty()) {
      size_ = std::max({n, kFirst, std::min(kLargest, 2 * size_)});
      chunks_.emplace_back(new T[size_]);
      next_ = chunks_.back().get();
      left_ = size_;
    }
    T* at = next_;
    next_ += n;
    left_ -= n;
    return at;
  }

  // Forgets every value, keeping the newest chunk for reuse.
  void clear() {
    if (chunks_.empty()) return;
    if (chunks_.size() > 1) {
      std::unique_ptr<T[]> keep = std::move(chunks_.back());
      chunks_.clear();
      chunks_.push_back(std::move(keep));
    }
    next_ = chunks_.front().get();
    left_ = size_;
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;  // of the newest chunk
  T* next_ = nullptr;
  std::size_t left_ = 0;
};

// The cells of a whole result, row after row, and the bytes of its TEXT and BLOB cells, each
// in chunks that never move: reading a cell allocates nothing per cell, each row points at
// its own cells from the moment it is read, and the whole result is freed at once.
struct Result : Row::Shared {
  using Cell = Row::Cell;

  ChunkStore<Cell, 64, 8192> cells;
  ChunkStore<std::uint8_t, 1024, 256 * 1024> bytes;

  const std::uint8_t* copy(const void* data, std::size_t size) {
    std::uint8_t* at = bytes.allocate(size);
    if (size > 0) std::memcpy(at, data, size);
    return at;
  }

  // Empties the result for reuse.
  void clear() {
    cells.clear();
    bytes.clear();
  }

  // Appends the current row of `statement`, `width` cells. Each cell is read through the
  // value SQLite holds for it, one call per cell rather than one per property read; the value
  // stays valid until the next step, and the caller holds the SQLiteDB's lock meanwhile.
  // Returns where the row's cells begin.
  const Cell* appendRow(sqlite3_stmt* statement, std::size_t width) {
    Cell* row = cells.allocate(width);
    for (std::size_t c = 0; c < width; ++c) {
      sqlite3_value* value = sqlite3_column_value(statement, static_cast<int>(c));
      Cell cell;
      cell.size = 0;
      switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
          cell.kind = Cell::Kind::integer;
          cell.integer = sqlite3_value_int64(value);
          break;
        case SQLITE_FLOAT:
          cell.kind = Cell::Kind::real;
          cell.real = sqlite3_value_double(value);
          break;
        case SQLITE_TEXT: {
          cell.kind = Cell::Kind::text;
          const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
          const std::size_t size = text ? static_cast<std::size_t>(sqlite3_value_bytes(value)) : 0;
          const std::string_view s(text ? text : "", size);
          const std::size_t good = wellFormedPrefix(s);
          if (good == s.size()) {
            cell.bytes = copy(s.data(), s.size());
            cell.size = static_cast<std::uint32_t>(s.size());
          } else {
            const std::string repaired = repairedText(s, good);
            cell.bytes = copy(repaired.data(), repaired.size());
            cell.size = static_cast<std::uint32_t>(repaired.size());
          }
          break;
        }
        case SQLITE_BLOB: {
          cell.kind = Cell::Kind::blob;
          const void* data = sqlite3_value_blob(value);
          const std::size_t size = data ? static_cast<std::size_t>(sqlite3_value_bytes(value)) : 0;
          cell.bytes = copy(data, size);
          cell.size = static_cast<std::uint32_t>(size);
          break;
        }
        default:
          cell.kind = Cell::Kind::null;
          cell.integer = 0;
          break;
      }
      row[c] = cell;
    }
    return row;
  }
};

}  // namespace

namespace {

// "a, b, c": the statement's columns for a ColumnError.
std::string columnNames(const ColumnList& columns) {
  std::string names;
  for (const std::string& name : columns) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

std::string columnLabel(const ColumnList& columns, std::string_view name, std::size_t index, bool byIndex) {
  if (!byIndex) return "\"" + std::string(name) + "\"";
  if (index < columns.size()) return "\"" + columns[index] + "\"";
  return std::to_string(index);
}

// The declared type of a statement's column, as SQLite names the kinds of column.
const char* declaredName(std::uint8_t refused) {
  if (refused == (Row::kNumber | Row::kBlob)) return "TEXT";
  if (refused == (Row::kText | Row::kBlob)) return "INTEGER or REAL";
  return "BLOB";
}

const char* readerName(std::uint8_t reads) {
  if (reads == Row::kNumber) return "a number";
  if (reads == Row::kText) return "text";
  return "a blob";
}

}  // namespace

void Row::missingColumn(const Column& column) const {
  if (column.byIndex_ && column.index_ == Column::kNone) {
    throw ColumnError(
        "the statement has no column at a negative position (its columns: " + columnNames(result_->columns) + ")");
  }
  throw ColumnError("the statement has no column " +
                    columnLabel(result_->columns, column.name_, column.index_, column.byIndex_) +
                    " (its columns: " + columnNames(result_->columns) + ")");
}

void Row::refusedKind(std::size_t index, std::uint8_t reads) const {
  throw ColumnError("column " + columnLabel(result_->columns, {}, index, true) + " is declared " +
                    declaredName(result_->refused[index]) + " and is read as " + readerName(reads) +
                    " (the statement's columns: " + columnNames(result_->columns) + ")");
}

SQLValue Row::value(Column column) const {
  const Cell& cell = at(column, 0);
  switch (cell.kind) {
    case Cell::Kind::integer:
      return cell.integer;
    case Cell::Kind::real:
      return cell.real;
    case Cell::Kind::text:
      return std::string(reinterpret_cast<const char*>(cell.bytes), cell.size);
    case Cell::Kind::blob:
      return SQLBlob(cell.bytes, cell.bytes + cell.size);
    case Cell::Kind::null:
      break;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The connection

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Prepared statements kept for reuse, by SQL text. A statement in use is marked so that a
// second use of the same text while the first is active gets a statement of its own.
constexpr std::size_t kCacheCapacity = 128;

struct CachedStatement {
  sqlite3_stmt* statement = nullptr;
  std::uint64_t lastUse = 0;
  bool inUse = false;
};

std::uint64_t monotonicNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The name to give SQLite for the file at `path`: SQLite takes ":memory:" for a throw-away
// database and a text beginning with "file:" for an address, so those are made relative file
// names ("./:memory:") that SQLite opens as files like any other.
std::string fileName(const std::string& path) {
  if (path == ":memory:" || path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

// What is at `path`, as lstat tells it, when it is there and not a regular file ("a named
// pipe", "a folder", "a symbolic link", ...); nothing when there is nothing or a regular file.
std::optional<std::string> notRegularFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  switch (status.type()) {
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::none:
      return std::nullopt;
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::symlink:
      return "a symbolic link";
    case std::filesystem::file_type::fifo:
      return "a named pipe";
    case std::filesystem::file_type::socket:
      return "a socket";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
      return "a device";
    default:
      return "not a regular file";
  }
}

// The file SQLite opens for `file`: every symbolic link followed, the file's own (a chain of
// them, relative ones read from their folder, one whose target is missing too, as SQLite
// follows it to create the target) and its folders'. SQLite names the companions after this
// path, not after the one given. A path without links, a loop of links, or a path that cannot
// be read gives `file` itself (SQLite then fails to open the last two).
std::string resolvedFile(const std::string& file) {
  namespace fs = std::filesystem;
  constexpr int kMaxLinks = 100;
  std::error_code error;
  const fs::path given = fs::absolute(file, error);
  if (error) return file;
  fs::path path = given;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const fs::path folder = fs::weakly_canonical(path.parent_path(), error);
    if (error) return file;
    path = folder / path.filename();
    if (fs::symlink_status(path, error).type() != fs::file_type::symlink) {
      return path == given.lexically_normal() ? file : path.string();
    }
    const fs::path target = fs::read_symlink(path, error);
    if (error) return file;
    path = target.is_absolute() ? target : folder / target;
  }
  return file;
}

// Refuses the database's companions ("-journal", "-wal", "-shm") when one is there and is not
// a regular file itself. SQLite opens each of them without looking: a named pipe at
// "-journal" (read for a hot journal) blocks the open for ever, and a link or folder would
// have it follow or fail somewhere it should not. They are looked for beside the file SQLite
// opens (`resolved`) and, when that differs, beside the path given, a link. Throws
// SQLiteError code 14.
void requireRegularCompanions(const std::string& resolved, const std::string& file) {
  for (const std::string* base : {&resolved, &file}) {
    if (base == &file && file == resolved) break;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      const std::string companion = *base + suffix;
      if (const std::optional<std::string> what = notRegularFile(companion)) {
        throw SQLiteError(SQLITE_CANTOPEN, companion + " is " + *what +
                                               ", not a regular file: move it away so that the database can be opened");
      }
    }
  }
}

// Creates the file readable and writable by its owner only when it does not exist yet, so
// that SQLite (which gives its "-wal" and "-shm" companions the database file's permissions)
// never makes any of them readable by others. Errors are left for SQLite's own open to report.
void createPrivateFile(const std::string& path) {
  std::error_code ignored;
  files::createNewFile(path, 0600, ignored);
}

// How long a statement waits for another connection's lock: 10,000 ms, or less when
// DROVI_BUSY_TIMEOUT_MS holds a whole number of milliseconds below that. Tests of a database
// that another process keeps locked set it, so that they do not sit out the full time-out.
// The longest write of the program's own (a piece of the weighing pass, about a second on a
// graph of 100,000 events) fits several times over, so that a wait for it never fails.
int busyTimeoutMilliseconds() {
  constexpr int kDefault = 10'000;
  const char* value = std::getenv("DROVI_BUSY_TIMEOUT_MS");
  if (value == nullptr || *value == '\0') return kDefault;
  const std::optional<int> milliseconds = parseNumber<int>(value);
  if (!milliseconds || *milliseconds < 0) return kDefault;
  return std::min(*milliseconds, kDefault);
}

// After this long a wait for another connection's lock is announced.
constexpr int kWaitNoticeMilliseconds = 3'000;

// The announcement of a long wait, set by the program (setLockWaitNotice).
std::mutex waitNoticeMutex;
std::function<void(std::string_view)>& waitNotice() {
  static std::function<void(std::string_view)> notice;
  return notice;
}

void announceWait() {
  std::function<void(std::string_view)> notice;
  {
    std::lock_guard<std::mutex> guard(waitNoticeMutex);
    notice = waitNotice();
  }
  if (notice) notice("Waiting for the database: another process is writing to it");
}

// "10 s", "0.2 s": a wait in seconds, as the message of a lock that outlasted it says it.
std::string secondsText(std::int64_t milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  const std::int64_t tenths = (milliseconds + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string lastPathComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The profiler and the file name its keys use; the trace callback's context.
struct ProfileSource {
  SQLProfile* profile = nullptr;
  std::string name;  // the file's last path component
};

// A statement lent out for one call; `entry` is its cache entry, or null for one of its own.
struct Lease {
  sqlite3_stmt* statement;
  CachedStatement* entry;
};

}  // namespace

struct SQLiteDB::Impl {
  sqlite3* db = nullptr;
  std::string path;  // as given at opening, for the message of a damaged file
  ProfileSource source;
  std::unordered_map<std::string, CachedStatement, StringHash, std::equal_to<>> cache;
  std::uint64_t useCounter = 0;
  // The wait for another connection's lock (onBusy): its bound, when the wait in progress
  // began, whether it was announced, and the bound a wait that ended in SQLITE_BUSY reached
  // (for the message of the error that follows it).
  std::int64_t busyLimit = 0;
  std::chrono::steady_clock::time_point waitStart;
  bool waitAnnounced = false;
  std::optional<std::int64_t> waitedOut;

  // SQLite's busy handler of the connection: waits in growing steps up to busyLimit in all,
  // announcing the wait once it is long (announceWait), and ends it (returns 0) at the bound.
  static int onBusy(void* context, int count) {
    auto* self = static_cast<Impl*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
      self->waitStart = now;
      self->waitAnnounced = false;
      self->waitedOut.reset();
    }
    const std::int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - self->waitStart).count();
    if (waited >= self->busyLimit) {
      if (self->busyLimit > 0) self->waitedOut = self->busyLimit;
      return 0;
    }
    if (!self->waitAnnounced && waited >= kWaitNoticeMilliseconds) {
      self->waitAnnounced = true;
      announceWait();
    }
    // Short at first, for a lock about to be given back, then every 20 ms: writers that commit
    // in pieces leave the lock free only for the few milliseconds between two of them, which
    // a wait in SQLite's own steps of 100 ms keeps missing until it runs out (a try is one
    // lock call on the shared memory file, so trying often costs next to nothing).
    static constexpr std::array<int, 6> kSteps = {1, 2, 5, 10, 15, 20};
    const std::int64_t step = count < static_cast<int>(kSteps.size()) ? kSteps[static_cast<std::size_t>(count)] : 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step, self->busyLimit - waited)));
    return 1;
  }

  // Waits for another connection's lock up to `milliseconds` in all (0: not at all).
  void setBusyLimit(std::int64_t milliseconds) {
    busyLimit = std::max<std::int64_t>(milliseconds, 0);
    sqlite3_busy_handler(db, busyLimit > 0 ? &Impl::onBusy : nullptr, this);
  }

  ~Impl() {
    for (auto& [sql, entry] : cache) sqlite3_finalize(entry.statement);
    if (db) sqlite3_close_v2(db);
  }

  // A lock that outlasted the wait says how long it was waited for.
  [[noreturn]] void fail(int code) {
    std::string message = sqlite3_errmsg(db);
    if ((code & 0xFF) == SQLITE_BUSY && waitedOut) {
      message += " (the database stayed locked by another process for " + secondsText(*waitedOut) + ")";
    }
    waitedOut.reset();
    raise(SQLiteError(code, std::move(message)));
  }

  // Throws `error`, as the damage it reports when it means the file is damaged.
  [[noreturn]] void raise(const SQLiteError& error) const {
    if (meansDamaged(error.code())) throw DatabaseDamagedError(path, error);
    throw error;
  }

  // A statement for the first statement of `sql`, taken from the cache or prepared afresh;
  // hand it back with release().
  Lease acquire(std::string_view sql) {
    const auto it = cache.find(sql);
    if (it != cache.end() && !it->second.inUse) {
      it->second.inUse = true;
      it->second.lastUse = ++useCounter;
      return {it->second.statement, &it->second};
    }
    sqlite3_stmt* statement = nullptr;
    const std::uint64_t start = source.profile ? monotonicNanoseconds() : 0;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (source.profile) source.profile->prepared(sql, source.name, monotonicNanoseconds() - start);
    if (rc != SQLITE_OK || statement == nullptr) {
      sqlite3_finalize(statement);
      fail(rc);
    }
    if (it != cache.end()) return {statement, nullptr};  // the cached one is busy
    if (cache.size() >= kCacheCapacity) evictOldest();
    const auto added = cache.emplace(std::string(sql), CachedStatement{statement, ++useCounter, true}).first;
    return {statement, &added->second};
  }

  void evictOldest() {
    auto oldest = cache.end();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->second.inUse) continue;
      if (oldest == cache.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    if (oldest == cache.end()) return;
    sqlite3_finalize(oldest->second.statement);
    cache.erase(oldest);
  }

  // Hands a statement back: reset (ending any read it holds open), its arguments cleared.
  static void release(const Lease& lease) {
    if (lease.entry == nullptr) {
      sqlite3_finalize(lease.statement);
      return;
    }
    sqlite3_reset(lease.statement);
    sqlite3_clear_bindings(lease.statement);
    lease.entry->inUse = false;
  }

  void bind(sqlite3_stmt* statement, const SQLArgs& args) {
    int index = 0;
    for (const SQLParam& arg : args) {
      ++index;
      const SQLValue& v = arg.value();
      int rc = SQLITE_OK;
      switch (v.index()) {
        case 0:
          rc = sqlite3_bind_null(statement, index);
          break;
        case 1:
          rc = sqlite3_bind_int64(statement, index, std::get<std::int64_t>(v));
          break;
        case 2:
          rc = sqlite3_bind_double(statement, index, std::get<double>(v));
          break;
        case 3: {
          // Text that is not well-formed UTF-8 (a command-line word, a byte cut out of a
          // page) is stored repaired, so that the file holds UTF-8 for every other reader too;
          // control characters (an escape sequence in a model's answer or a feed's title) are
          // dropped on the way in, whichever write brings them.
          const std::string& s = std::get<std::string>(v);
          if (outside_text::isClean(s)) {
            rc = sqlite3_bind_text64(statement, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            const std::string clean = outside_text::withoutControls(s);
            rc = sqlite3_bind_text64(statement, index, clean.data(), clean.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
          break;
        }
        case 4: {
          // A null data pointer would bind NULL: an empty blob is bound as a zero-length blob.
          const SQLBlob& b = std::get<SQLBlob>(v);
          rc = b.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                         : sqlite3_bind_blob64(statement, index, b.data(), b.size(), SQLITE_TRANSIENT);
          break;
        }
      }
      if (rc != SQLITE_OK) fail(rc);
    }
  }

  // Prepares, binds and runs `sql`, handing the live statement to `use` (which steps it);
  // the statement is always handed back, also when binding or `use` throws.
  template <class Use>
  auto withStatement(std::string_view sql, const SQLArgs& args, Use&& use) {
    const Lease lease = acquire(sql);
    sqlite3_stmt* statement = lease.statement;
    try {
      bind(statement, args);
      if constexpr (std::is_void_v<decltype(use(statement))>) {
        use(statement);
        release(lease);
      } else {
        auto result = use(statement);
        release(lease);
        return result;
      }
    } catch (...) {
      release(lease);
      throw;
    }
  }

  // Steps to the end; throws unless the end is SQLITE_DONE.
  void runToEnd(sqlite3_stmt* statement) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(rc);
  }
};

namespace {

// The connection's own statements: its configuration at opening (see the constructor), the
// transaction's steps, and the reading of the setting that replaceCacheSize changes for a while.
DROVI_SQL(kConnectionMemoryMap, "PRAGMA mmap_size=268435456");
DROVI_SQL(kConnectionJournal, "PRAGMA journal_mode=WAL");
DROVI_SQL(kConnectionForeignKeys, "PRAGMA foreign_keys=ON");
DROVI_SQL(kConnectionSynchronous, "PRAGMA synchronous=NORMAL");
DROVI_SQL(kConnectionTemporaryStore, "PRAGMA temp_store=MEMORY");
DROVI_SQL(kConnectionTemporaryFiles, "PRAGMA temp_store=FILE");
DROVI_SQL(kConnectionBegin, "BEGIN IMMEDIATE");
// The savepoint withTemporaryFiles runs its body in.
DROVI_SQL(kConnectionScratchPoint, "SAVEPOINT scratch");
DROVI_SQL(kConnectionReleaseScratchPoint, "RELEASE scratch");
DROVI_SQL(kConnectionReturnToScratchPoint, "ROLLBACK TO scratch");
DROVI_SQL(kConnectionCommit, "COMMIT");
DROVI_SQL(kConnectionRollback, "ROLLBACK");
DROVI_SQL(kConnectionCacheSize, "PRAGMA cache_size");

// Before SQLite's first use in the process: no count of the memory it holds, which it keeps
// under a lock of the whole library taken at each allocation and release; nothing here reads
// the count or sets a heap limit. Too late once SQLite is in use (another library of the
// process opened a database first), where it changes nothing.
void configureLibraryOnce() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

int traceProfile(unsigned type, void* context, void* p, void* x) {
  if (type != SQLITE_TRACE_PROFILE || context == nullptr || p == nullptr || x == nullptr) return 0;
  auto* statement = static_cast<sqlite3_stmt*>(p);
  const std::int64_t raw = *static_cast<const sqlite3_int64*>(x);
  const std::uint64_t nanoseconds = raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
  const char* sql = sqlite3_sql(statement);
  const auto* source = static_cast<const ProfileSource*>(context);
  source->profile->ran(sql ? sql : "?", source->name, nanoseconds, [statement] {
    char* expanded = sqlite3_expanded_sql(statement);
    std::string text = expanded ? expanded : "";
    sqlite3_free(expanded);
    return text;
  });
  return 0;
}

}  // namespace

SQLiteDB::SQLiteDB(const std::string& path) : SQLiteDB(path, SQLProfile::shared()) {}

SQLiteDB::SQLiteDB(const std::string& path, SQLProfile* profile) : path_(path), impl_(std::make_unique<Impl>()) {
  impl_->source.profile = profile;
  impl_->source.name = lastPathComponent(path);
  impl_->path = path;
  // SQLite would open a throw-away database for an empty name, and nothing would be kept.
  if (path.empty()) throw SQLiteError(SQLITE_CANTOPEN, "no database file named (the path is empty)");
  const std::string file = fileName(path);
  const std::string resolved = resolvedFile(file);
  requireRegularCompanions(resolved, file);
  // Made where SQLite will open it: through a link whose target is missing, SQLite would
  // create the target with the usual permissions.
  createPrivateFile(resolved);
  configureLibraryOnce();
  // Without SQLite's own lock on the connection: every call on it is made holding this
  // object's lock (mutex_), so SQLite's would only be taken and given back again, twice for
  // each value a row hands over.
  const int rc = sqlite3_open_v2(file.c_str(), &impl_->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    throw SQLiteError(SQLITE_CANTOPEN, impl_->db ? sqlite3_errmsg(impl_->db) : "cannot open database");
  }
  if (profile) {
    sqlite3_trace_v2(impl_->db, SQLITE_TRACE_PROFILE, traceProfile, &impl_->source);
  }
  impl_->setBusyLimit(busyTimeoutMilliseconds());
  execute(kConnectionMemoryMap);
  execute(kConnectionJournal);
  execute(kConnectionForeignKeys);
  execute(kConnectionSynchronous);
  // Statement journals (the pages a statement inside a transaction changes, kept to undo just
  // that statement) and temporary tables in memory. In a file, once one large statement's
  // journal outgrew SQLite's 64 KiB buffer, every later statement of the transaction wrote its
  // journal to that file page by page: a pass of many small writes after one large delete
  // spent most of its time in the kernel. A journal lasts one statement and holds each page
  // once. Sorts too are then held in memory whole (withTemporaryFiles for statements whose
  // temporaries may be large).
  execute(kConnectionTemporaryStore);
}

SQLiteDB::~SQLiteDB() = default;

std::int64_t SQLiteDB::execute(Statement sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  sqlite3* db = impl_->db;
  return impl_->withStatement(sql.text(), args, [&](sqlite3_stmt* statement) -> std::int64_t {
    const sqlite3_int64 before = sqlite3_total_changes64(db);
    impl_->runToEnd(statement);
    return sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
  });
}

std::int64_t SQLiteDB::insert(Statement sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  return impl_->withStatement(sql.text(), args, [&](sqlite3_stmt* statement) -> std::int64_t {
    impl_->runToEnd(statement);
    return sqlite3_last_insert_rowid(impl_->db);
  });
}

void SQLiteDB::executeScript(Statement script) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  const std::string text(script.text());
  char* error = nullptr;
  const int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    impl_->raise(SQLiteError(rc, std::move(message)));
  }
  sqlite3_free(error);
}

namespace {

// The readers a column's declared type rules out (Row::kNumber, kText, kBlob bits): a type
// of TEXT affinity refuses numbers and blobs, of INTEGER or REAL affinity text and blobs, and
// "BLOB" numbers and text (SQLite's rules of affinity, on the type as declared). No declared
// type (an expression) and NUMERIC affinity refuse nothing.
std::uint8_t refusedBy(const char* declared) {
  if (!declared || !*declared) return 0;
  std::string type(declared);
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  if (has("INT")) return Row::kText | Row::kBlob;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Row::kNumber | Row::kBlob;
  if (has("BLOB")) return Row::kNumber | Row::kText;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Row::kText | Row::kBlob;
  return 0;
}

// A new, empty result holding the statement's column names and the readers their declared
// types rule out. Read after the first step: a reused statement is compiled afresh there
// when the schema changed, and its columns with it.
std::shared_ptr<Result> newResult(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  auto result = std::make_shared<Result>();
  result->columns.reserve(static_cast<std::size_t>(count));
  bool anyRefused = false;
  std::vector<std::uint8_t> refused(static_cast<std::size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    result->columns.emplace_back(name ? name : "");
    refused[static_cast<std::size_t>(i)] = refusedBy(sqlite3_column_decltype(statement, i));
    anyRefused = anyRefused || refused[static_cast<std::size_t>(i)] != 0;
  }
  if (anyRefused) result->refused = std::move(refused);
  return result;
}

}  // namespace

Rows SQLiteDB::query(Statement sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  return impl_->withStatement(sql.text(), args, [&](sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    const std::shared_ptr<Result> result = newResult(statement);
    const std::size_t width = result->columns.size();
    Rows rows;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
      const Row::Cell* cells = result->appendRow(statement, width);
      if (width > 0) rows.push_back(Row(result, cells));
    }
    if (rc != SQLITE_DONE) impl_->fail(rc);
    return rows;
  });
}

void SQLiteDB::forEachRow(Statement sql, SQLArgs args, const std::function<void(const Row&)>& visit) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  impl_->withStatement(sql.text(), args, [&](sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    std::shared_ptr<Result> result = newResult(statement);
    const std::size_t width = result->columns.size();
    for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
      // One result serves every row unless the visitor kept a copy of the last one.
      if (result.use_count() > 1) {
        auto fresh = std::make_shared<Result>();
        fresh->columns = result->columns;
        fresh->refused = result->refused;
        result = std::move(fresh);
      } else {
        result->clear();
      }
      const Row::Cell* cells = result->appendRow(statement, width);
      // The result moves into the row and back, so no reference is counted per row.
      Row row(std::move(result), cells);
      visit(row);
      result = std::static_pointer_cast<Result>(std::const_pointer_cast<Row::Shared>(std::move(row.result_)));
    }
    if (rc != SQLITE_DONE) impl_->fail(rc);
  });
}

std::int64_t SQLiteDB::scalarInt(Statement sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  return impl_->withStatement(sql.text(), args, [&](sqlite3_stmt* statement) -> std::int64_t {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) impl_->fail(rc);
    switch (sqlite3_column_type(statement, 0)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(statement, 0);
      case SQLITE_FLOAT:
        return Row::truncated(sqlite3_column_double(statement, 0));
      default:
        return 0;
    }
  });
}

double SQLiteDB::scalarDouble(Statement sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  return impl_->withStatement(sql.text(), args, [&](sqlite3_stmt* statement) -> double {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) impl_->fail(rc);
    switch (sqlite3_column_type(statement, 0)) {
      case SQLITE_INTEGER:
        return static_cast<double>(sqlite3_column_int64(statement, 0));
      case SQLITE_FLOAT:
        return sqlite3_column_double(statement, 0);
      default:
        return 0;
    }
  });
}

std::int64_t SQLiteDB::changes() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return sqlite3_changes64(impl_->db);
}

int SQLiteDB::transactionDepth() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return depth_;
}

void SQLiteDB::beginOutermost() { execute(kConnectionBegin); }

void SQLiteDB::requireLiveTransaction() {
  // SQLite ends a transaction by itself after some errors (disk full, I/O error). A body
  // that dropped such an error must not go on writing outside any transaction: its later
  // statements would each commit alone and leave half of the body's work behind.
  if (depth_ > 0 && sqlite3_get_autocommit(impl_->db)) {
    throw SQLiteError(SQLITE_ABORT, "the transaction was rolled back after an earlier error");
  }
}

void SQLiteDB::finishTransaction(int before) {
  if (before == 0) requireLiveTransaction();
  depth_ = before;
  if (before == 0) execute(kConnectionCommit);
}

void SQLiteDB::abortTransaction(int before) noexcept {
  depth_ = before;
  if (before != 0) return;
  try {
    execute(kConnectionRollback);
  } catch (...) {
    // catch-all: teardown: called while the error that ends the transaction is on its way, and that one
    // is what the caller sees; the transaction may already be gone (SQLite rolls back by
    // itself after some errors).
  }
}

std::int64_t SQLiteDB::replaceCacheSize(std::int64_t kibibytes) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const std::int64_t before = scalarInt(kConnectionCacheSize);
  execute(pragmaWithNumber(NumericPragma::cacheSize, -kibibytes));
  return before;
}

void SQLiteDB::restoreCacheSize(std::int64_t setting) noexcept {
  try {
    execute(pragmaWithNumber(NumericPragma::cacheSize, setting));
  } catch (...) {
    // catch-all: teardown: a cache left larger costs memory only until the connection closes; the
    // caller's outcome does not depend on it.
  }
}

bool SQLiteDB::replaceTriggersEnabled(bool enabled) {
  // The setting is read first (-1 leaves it as it is; the pointer receives the setting after
  // the call). Changing it expires the connection's prepared statements, which SQLite
  // prepares again at their next step, with the triggers as they are then.
  int before = 0;
  int after = 0;
  int rc = sqlite3_db_config(impl_->db, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &before);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(impl_->db, SQLITE_DBCONFIG_ENABLE_TRIGGER, enabled ? 1 : 0, &after);
  if (rc != SQLITE_OK) impl_->fail(rc);
  return before != 0;
}

void SQLiteDB::restoreTriggersEnabled(bool enabled) noexcept {
  int ignored = 0;
  sqlite3_db_config(impl_->db, SQLITE_DBCONFIG_ENABLE_TRIGGER, enabled ? 1 : 0, &ignored);
}

bool SQLiteDB::keepTemporariesInFiles(bool files) {
  try {
    execute(files ? kConnectionTemporaryFiles : kConnectionTemporaryStore);
    return true;
  } catch (const SQLiteError&) {
    // handled: refused inside a transaction once the connection holds a temporary table: the storage
    // stays as it is, which changes how much memory a statement may take, not what it does.
    return false;
  }
}

bool SQLiteDB::markScratchPoint() noexcept {
  try {
    execute(kConnectionScratchPoint);
    return true;
  } catch (const SQLiteError&) {
    // handled: no savepoint to be had: the body then runs without a way back, and its failure
    // fails the caller, as without files.
    return false;
  }
}

void SQLiteDB::leaveScratchPoint() noexcept {
  try {
    execute(kConnectionReleaseScratchPoint);
  } catch (const SQLiteError&) {
    // handled: a savepoint left open ends with the transaction, whose commit keeps what it holds.
  }
}

bool SQLiteDB::returnToScratchPoint() noexcept {
  try {
    execute(kConnectionReturnToScratchPoint);
    execute(kConnectionReleaseScratchPoint);
    return true;
  } catch (const SQLiteError&) {
    // handled: the savepoint went with the transaction, which SQLite rolled back by itself; the
    // caller then passes the body's first error on.
    return false;
  }
}

bool SQLiteDB::lackedScratch(const SQLiteError& error) noexcept {
  const int primary = error.code() & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR;
}

std::int64_t SQLiteDB::replaceBusyTimeout(std::int64_t milliseconds) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const std::int64_t before = impl_->busyLimit;
  impl_->setBusyLimit(milliseconds);
  return before;
}

void SQLiteDB::restoreBusyTimeout(std::int64_t milliseconds) noexcept {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  impl_->setBusyLimit(milliseconds);
}

std::int64_t SQLiteDB::busyTimeout() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return impl_->busyLimit;
}

void setLockWaitNotice(std::function<void(std::string_view line)> notice) {
  std::lock_guard<std::mutex> guard(waitNoticeMutex);
  waitNotice() = std::move(notice);
}

}  // namespace drovi
