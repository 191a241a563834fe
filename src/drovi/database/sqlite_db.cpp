#include "drovi/database/sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "drovi/database/sql_profile.h"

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
    : std::runtime_error("the database at " + path + " is damaged (" + cause.what() + ")"), code_(cause.code()) {}

void SQLParam::throwOutOfRange() { throw SQLiteError(SQLITE_RANGE, "integer argument out of range"); }

// ---------------------------------------------------------------------------------------------
// Row readers

namespace {

const SQLValue kNullValue{};

// A real truncated toward zero; NaN gives 0 and values beyond the 64-bit range the nearest
// limit, so no cell can make the conversion undefined.
std::int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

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
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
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

// Length of the longest well-formed UTF-8 prefix of `s`.
std::size_t wellFormedPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8SequenceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Text as it crosses the boundary (read from a cell, bound as an argument): well-formed UTF-8
// as is, ill-formed sequences replaced by U+FFFD.
std::string repairedText(const char* data, std::size_t size) {
  const std::string_view s(data, size);
  std::size_t i = wellFormedPrefix(s);
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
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

// Cells are kept in blocks of whole rows whose storage never moves once made, so each row
// can point at its own cells and a long result is never copied to grow.
struct Row::Result {
  static constexpr std::size_t kBlockCells = 2048;

  ColumnList columns;
  std::vector<std::vector<SQLValue>> blocks;

  // Room for one more row of `width` cells; returns where it starts.
  std::vector<SQLValue>& blockForRow(std::size_t width) {
    if (blocks.empty() || blocks.back().size() + width > blocks.back().capacity()) {
      blocks.emplace_back().reserve(std::max<std::size_t>(1, kBlockCells / std::max<std::size_t>(1, width)) * width);
    }
    return blocks.back();
  }
};

std::size_t Row::size() const { return result_->columns.size(); }

const ColumnList& Row::columns() const { return result_->columns; }

const SQLValue* Row::find(const Column& column) const {
  const ColumnList& names = result_->columns;
  if (column.byIndex_) return column.index_ < names.size() ? &cells_[column.index_] : nullptr;
  for (std::size_t i = names.size(); i-- > 0;) {
    if (names[i] == column.name_) return &cells_[i];
  }
  return nullptr;
}

const SQLValue& Row::value(Column column) const {
  const SQLValue* v = find(column);
  return v ? *v : kNullValue;
}

std::int64_t Row::int64(Column column) const { return optInt64(column).value_or(0); }

std::optional<std::int64_t> Row::optInt64(Column column) const {
  const SQLValue* v = find(column);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) return truncated(*d);
  return std::nullopt;
}

double Row::real(Column column) const { return optReal(column).value_or(0.0); }

std::optional<double> Row::optReal(Column column) const {
  const SQLValue* v = find(column);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(v)) return *d;
  return std::nullopt;
}

std::string Row::text(Column column) const {
  const SQLValue* v = find(column);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

std::optional<std::string> Row::optText(Column column) const {
  const SQLValue* v = find(column);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

bool Row::boolean(Column column) const { return int64(column) != 0; }

TimePoint Row::date(Column column) const { return optDate(column).value_or(0.0); }

std::optional<TimePoint> Row::optDate(Column column) const { return optReal(column); }

std::optional<SQLBlob> Row::blob(Column column) const {
  const SQLValue* v = find(column);
  if (!v) return std::nullopt;
  if (const auto* b = std::get_if<SQLBlob>(v)) return *b;
  return std::nullopt;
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

// Creates the file readable and writable by its owner only when it does not exist yet, so
// that SQLite (which gives its "-wal" and "-shm" companions the database file's permissions)
// never makes any of them readable by others. Errors are left for SQLite's own open to report.
void createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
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

  ~Impl() {
    for (auto& [sql, entry] : cache) sqlite3_finalize(entry.statement);
    if (db) sqlite3_close_v2(db);
  }

  [[noreturn]] void fail(int code) const { raise(SQLiteError(code, sqlite3_errmsg(db))); }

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
          // page) is stored repaired, so that the file holds UTF-8 for every other reader too.
          const std::string& s = std::get<std::string>(v);
          if (wellFormedPrefix(s) == s.size()) {
            rc = sqlite3_bind_text64(statement, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            const std::string repaired = repairedText(s.data(), s.size());
            rc = sqlite3_bind_text64(statement, index, repaired.data(), repaired.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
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

  static SQLValue cell(sqlite3_stmt* statement, int i) {
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(statement, i);
      case SQLITE_FLOAT:
        return sqlite3_column_double(statement, i);
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        const int size = sqlite3_column_bytes(statement, i);
        return text ? repairedText(text, static_cast<std::size_t>(size)) : std::string();
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
        const int size = sqlite3_column_bytes(statement, i);
        return data && size > 0 ? SQLBlob(data, data + size) : SQLBlob();
      }
      default:
        return std::monostate{};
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
  createPrivateFile(file);
  const int rc = sqlite3_open_v2(file.c_str(), &impl_->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    throw SQLiteError(SQLITE_CANTOPEN, impl_->db ? sqlite3_errmsg(impl_->db) : "cannot open database");
  }
  if (profile) {
    sqlite3_trace_v2(impl_->db, SQLITE_TRACE_PROFILE, traceProfile, &impl_->source);
  }
  sqlite3_busy_timeout(impl_->db, 5000);
  execute("PRAGMA mmap_size=268435456");
  execute("PRAGMA journal_mode=WAL");
  execute("PRAGMA foreign_keys=ON");
  execute("PRAGMA synchronous=NORMAL");
}

SQLiteDB::~SQLiteDB() = default;

std::int64_t SQLiteDB::execute(std::string_view sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  sqlite3* db = impl_->db;
  return impl_->withStatement(sql, args, [&](sqlite3_stmt* statement) -> std::int64_t {
    const sqlite3_int64 before = sqlite3_total_changes64(db);
    impl_->runToEnd(statement);
    return sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
  });
}

std::int64_t SQLiteDB::insert(std::string_view sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  return impl_->withStatement(sql, args, [&](sqlite3_stmt* statement) -> std::int64_t {
    impl_->runToEnd(statement);
    return sqlite3_last_insert_rowid(impl_->db);
  });
}

void SQLiteDB::executeScript(std::string_view script) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  const std::string text(script);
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

// A new result holding the statement's column names. Read after the first step: a reused
// statement is compiled afresh there when the schema changed, and its columns with it.
std::shared_ptr<Row::Result> newResult(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  auto result = std::make_shared<Row::Result>();
  result->columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    result->columns.emplace_back(name ? name : "");
  }
  return result;
}

}  // namespace

Rows SQLiteDB::query(std::string_view sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  return impl_->withStatement(sql, args, [&](sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    const std::shared_ptr<Row::Result> result = newResult(statement);
    const std::size_t width = result->columns.size();
    std::size_t count = 0;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(statement), ++count) {
      std::vector<SQLValue>& block = result->blockForRow(width);
      for (std::size_t i = 0; i < width; ++i) block.push_back(Impl::cell(statement, static_cast<int>(i)));
    }
    if (rc != SQLITE_DONE) impl_->fail(rc);
    Rows rows;
    if (width == 0) return rows;
    rows.reserve(count);
    for (const std::vector<SQLValue>& block : result->blocks) {
      for (std::size_t first = 0; first < block.size(); first += width) rows.push_back(Row(result, &block[first]));
    }
    return rows;
  });
}

void SQLiteDB::forEachRow(std::string_view sql, SQLArgs args, const std::function<void(const Row&)>& visit) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  impl_->withStatement(sql, args, [&](sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    std::shared_ptr<Row::Result> result = newResult(statement);
    const std::size_t width = result->columns.size();
    for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
      // The cells are refilled for every row unless the visitor kept a copy of the last one.
      if (result.use_count() > 1) {
        auto fresh = std::make_shared<Row::Result>();
        fresh->columns = result->columns;
        result = std::move(fresh);
      }
      if (result->blocks.empty()) result->blocks.emplace_back().reserve(width);
      std::vector<SQLValue>& cells = result->blocks.front();
      cells.clear();
      for (std::size_t i = 0; i < width; ++i) cells.push_back(Impl::cell(statement, static_cast<int>(i)));
      visit(Row(result, cells.data()));
    }
    if (rc != SQLITE_DONE) impl_->fail(rc);
  });
}

std::int64_t SQLiteDB::scalarInt(std::string_view sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  return impl_->withStatement(sql, args, [&](sqlite3_stmt* statement) -> std::int64_t {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) impl_->fail(rc);
    switch (sqlite3_column_type(statement, 0)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(statement, 0);
      case SQLITE_FLOAT:
        return truncated(sqlite3_column_double(statement, 0));
      default:
        return 0;
    }
  });
}

double SQLiteDB::scalarDouble(std::string_view sql, SQLArgs args) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  requireLiveTransaction();
  return impl_->withStatement(sql, args, [&](sqlite3_stmt* statement) -> double {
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

std::int64_t SQLiteDB::lastInsertID() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return sqlite3_last_insert_rowid(impl_->db);
}

int SQLiteDB::transactionDepth() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return depth_;
}

void SQLiteDB::beginOutermost() { execute("BEGIN IMMEDIATE"); }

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
  if (before == 0) execute("COMMIT");
}

void SQLiteDB::abortTransaction(int before) noexcept {
  depth_ = before;
  if (before != 0) return;
  try {
    execute("ROLLBACK");
  } catch (...) {
    // The transaction may already be gone (SQLite rolls back by itself after some errors).
  }
}

}  // namespace drovi
