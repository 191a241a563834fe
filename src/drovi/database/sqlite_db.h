#pragma once
// The program's only access path to SQLite.
//
// `SQLiteDB` owns one connection to one database file. It is shared by every thread of the
// process: every operation holds one recursive lock for its whole duration, and
// `transaction` holds it from "BEGIN IMMEDIATE" to "COMMIT" or "ROLLBACK", so a transaction's
// body may call the same object again (including nested `transaction` calls) and no other
// thread's statement interleaves with it. Never wait for another thread inside a transaction.
//
// Values cross the boundary as `SQLValue`; statement arguments are `SQLParam`s, bound to the
// positional "?" parameters in order (argument i binds parameter i+1; parameters without an
// argument stay NULL). Results are lists of `Row`s whose readers never fail on what a cell
// holds: a NULL or mistyped cell reads as 0, the empty text, false, the 1970 epoch or absent.
// But asking a row for a column its statement does not return, or reading a column as a
// kind its table's declaration rules out (see Row), is a fault of the program and throws
// `ColumnError`, which no handler of database errors takes for "no data".
//
// Failures throw `SQLiteError` (what(): "SQLite error N: message"), or `DatabaseDamagedError`
// when SQLite reports the file damaged. Every failure leaves the connection usable and the
// lock released. Text arguments that are not well-formed UTF-8 are stored repaired (each
// ill-formed sequence as U+FFFD), as text read back is: the file only ever holds UTF-8. Text
// arguments also lose their control characters (outside_text::withoutControls: C0 but line
// feed and tab, DEL and C1 dropped, so a CR LF line end becomes a line feed), so that no write
// stores an escape sequence from outside; text read back is not changed.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "drovi/database/statements.h"
#include "drovi/platform/clock.h"
#include "drovi/records/time_util.h"

namespace drovi {

class SQLProfile;

// Bytes of a BLOB cell.
using SQLBlob = std::vector<std::uint8_t>;

// One cell value: NULL (std::monostate), INTEGER, REAL, TEXT (UTF-8) or BLOB. Equality is the
// variant's: same case and equal payload (a NaN real is unequal to itself).
using SQLValue = std::variant<std::monostate, std::int64_t, double, std::string, SQLBlob>;

inline bool isNull(const SQLValue& v) { return std::holds_alternative<std::monostate>(v); }

// The error of the SQLite layer: SQLite's result code and message.
class SQLiteError : public std::exception {
 public:
  SQLiteError(int code, std::string message);
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // "SQLite error " + code + ": " + message.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int code_;
  std::string message_;
  std::string description_;
};

// The base of the two failures no handler may take for an ordinary one: a damaged database
// file and a fault in the program's reading of a statement. Derived from std::exception
// directly, so that neither a handler of database errors (SQLiteError) nor one of outside
// services (ServiceError, std::runtime_error) takes them: each ends the operation with its
// own text.
class DataFault : public std::exception {
 public:
  explicit DataFault(std::string description)
      : description_(std::make_shared<const std::string>(std::move(description))) {}
  const char* what() const noexcept override { return description_->c_str(); }

 private:
  std::shared_ptr<const std::string> description_;  // shared: copying never throws
};

// A failure that means the database file itself is damaged (SQLite's codes 11, "database
// disk image is malformed", and 26, "file is not a database"). Deliberately not a SQLiteError:
// code that drops ordinary database errors (readers that answer "nothing") lets this one
// through, so a damaged file fails the operation instead of reading as empty or unset.
// what(): "the database at PATH is damaged (SQLite error N: message)".
class DatabaseDamagedError : public DataFault {
 public:
  DatabaseDamagedError(const std::string& path, const SQLiteError& cause);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A row read for a column its statement does not return, or a column read as a kind its
// declared type rules out (see Row). A fault in the program's SQL or its reading, never a
// database condition: deliberately no SQLiteError, so code that drops database errors lets
// it through. what(), for a missing column: `the statement has no column "NAME" (its columns:
// A, B)` (a position: `no column 3`); for a wrong kind: `column "NAME" is declared TEXT and
// is read as a number (the statement's columns: A, B)`.
class ColumnError : public DataFault {
 public:
  using DataFault::DataFault;
};

// One statement argument. Converts implicitly from: nullptr / std::nullopt / a null char
// pointer (NULL), bool (1 or
// 0), any integer (INTEGER; an unsigned value above INT64_MAX throws SQLiteError code 25),
// float or double (REAL; a time is a TimePoint, seconds since 1970), texts (TEXT, copied),
// SQLBlob (BLOB, copied; an empty blob binds a zero-length blob, not NULL), SQLValue, and
// std::optional of any of these (NULL when empty).
class SQLParam {
 public:
  SQLParam() = default;
  SQLParam(std::nullptr_t) {}
  SQLParam(std::nullopt_t) {}
  SQLParam(bool b) : value_(std::int64_t{b ? 1 : 0}) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) SQLParam(I i) : value_(toInt64(i)) {}
  template <std::floating_point F>
  SQLParam(F f) : value_(static_cast<double>(f)) {}
  SQLParam(const char* s) {
    if (s) value_ = std::string(s);
  }
  SQLParam(std::string_view s) : value_(std::string(s)) {}
  SQLParam(std::string s) : value_(std::move(s)) {}
  SQLParam(SQLBlob b) : value_(std::move(b)) {}
  SQLParam(SQLValue v) : value_(std::move(v)) {}
  template <class T>
  SQLParam(const std::optional<T>& o) {
    if (o) value_ = SQLParam(*o).value_;
  }

  const SQLValue& value() const { return value_; }

 private:
  template <class I>
  static std::int64_t toInt64(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (i > static_cast<I>(std::numeric_limits<std::int64_t>::max())) throwOutOfRange();
    }
    return static_cast<std::int64_t>(i);
  }
  [[noreturn]] static void throwOutOfRange();

  SQLValue value_;
};

// A statement's argument list, taken by the calling operation only for the length of the call.
// Pass a braced list ({a, b}) or a std::vector<SQLParam> directly in the call; do not keep a
// SQLArgs in a variable (a braced list's elements die at the end of its full expression).
class SQLArgs {
 public:
  SQLArgs() = default;
#if defined(__GNUC__) && !defined(__clang__)  // g++ only: clang has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"  // a call's arguments outlive the call
#endif
  SQLArgs(std::initializer_list<SQLParam> list) : data_(list.begin()), size_(list.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  SQLArgs(const std::vector<SQLParam>& list) : data_(list.data()), size_(list.size()) {}
  // `size` arguments starting at `data` (a part of a longer list).
  SQLArgs(const SQLParam* data, std::size_t size) : data_(data), size_(size) {}

  const SQLParam* begin() const { return data_; }
  const SQLParam* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }

 private:
  const SQLParam* data_ = nullptr;
  std::size_t size_ = 0;
};

// Names a result column by name or by position (from 0).
class Column {
 public:
  Column(const char* name) : name_(name) {}
  Column(std::string_view name) : name_(name) {}
  Column(const std::string& name) : name_(name) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Column(I index) : index_(toIndex(index)), byIndex_(true) {}

 private:
  friend class Row;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  template <class I>
  static std::size_t toIndex(I index) {
    if constexpr (std::is_signed_v<I>) {
      if (index < 0) return kNone;
    }
    return static_cast<std::size_t>(index);
  }
  std::string_view name_;
  std::size_t index_ = kNone;
  bool byIndex_ = false;
};

// The column names of one result, shared by all of its rows.
using ColumnList = std::vector<std::string>;

// One result row. Cheap to copy; keeps its result's cells and column list alive (all rows of
// a result share one store of cells, one store of text and blob bytes and one column list).
// When a result has two columns of the same name, reading by that name gives the later column.
//
// Two readings are faults of the program and throw ColumnError, whatever the cell holds:
// - a column the statement does not return (by name or position), by every reader but `has`;
// - a column of a table read as a kind its declared type rules out: a column declared TEXT
//   read as a number or a blob, one declared INTEGER or REAL read as text or a blob, one
//   declared BLOB read as a number or text. Numbers are int64, optInt64, real, optReal,
//   boolean, date and optDate; text is text, optText and textView; blobs blob and blobView.
//   A column of an expression, or of a declared type outside those four, is read as anything.
// What a cell holds never throws: SQLite keeps any kind in any column, and rows written by
// older versions or by hand may hold a number as text or text in a blob column, so such a
// cell reads as the reader's empty value below, as NULL does.
//
// Readers and what they give for each kind of cell (a real is truncated toward zero before an
// integer or Boolean is made of it; NaN reads as 0 or false, and a real beyond the 64-bit
// range as the nearest 64-bit limit):
//   int64     INTEGER the value, REAL truncated, anything else 0
//   optInt64  INTEGER the value, REAL truncated, anything else absent
//   real      INTEGER converted, REAL the value, anything else 0
//   optReal   INTEGER converted, REAL the value, anything else absent
//   text      TEXT the value, anything else ""
//   optText   TEXT the value, anything else absent
//   boolean   INTEGER != 0, truncated REAL != 0, anything else false
//   date      INTEGER or REAL seconds since 1970, anything else 0 (the 1970 epoch)
//   optDate   INTEGER or REAL seconds since 1970 that TimeUtil::usableTime takes (a finite
//             date within the calendar's range), anything else absent: an old row holding
//             1e300 or a time in milliseconds reads as a missing date
//   blob      BLOB the bytes (possibly empty), anything else absent
//   value     any cell as it is
// `textView` and `blobView` read TEXT and BLOB cells in place, without a copy; what they
// return stays valid as long as this row or a copy of it lives. The readers are inline: a
// long result is read with a few of them per row.
class Row {
 public:
  // One cell as its result keeps it; the bytes of TEXT (well-formed UTF-8) and BLOB cells
  // live in the result.
  struct Cell {
    enum class Kind : std::uint8_t { null, integer, real, text, blob };
    union {
      std::int64_t integer;
      double real;
      const std::uint8_t* bytes;
    };
    std::uint32_t size;  // bytes of a TEXT or BLOB cell
    Kind kind;
  };
  // What every row of a result shares; the SQLite layer keeps the cells in a type derived
  // from it.
  // The kinds of reader, as bits: a column's `refused` bits are the readers its declared
  // type rules out.
  static constexpr std::uint8_t kNumber = 1, kText = 2, kBlob = 4;
  struct Shared {
    ColumnList columns;
    std::vector<std::uint8_t> refused;  // per column; empty: none refused
  };

  std::size_t size() const { return result_->columns.size(); }
  const ColumnList& columns() const { return result_->columns; }
  // Whether the statement returns the column; never throws.
  bool has(Column column) const { return indexOf(column) != Column::kNone; }
  // A copy of the cell (NULL as a NULL value).
  SQLValue value(Column column) const;

  std::int64_t int64(Column column) const { return optInt64(column).value_or(0); }
  std::optional<std::int64_t> optInt64(Column column) const {
    const Cell& cell = at(column, kNumber);
    if (cell.kind == Cell::Kind::integer) return cell.integer;
    if (cell.kind == Cell::Kind::real) return truncated(cell.real);
    return std::nullopt;
  }
  double real(Column column) const { return optReal(column).value_or(0.0); }
  std::optional<double> optReal(Column column) const {
    const Cell& cell = at(column, kNumber);
    if (cell.kind == Cell::Kind::integer) return static_cast<double>(cell.integer);
    if (cell.kind == Cell::Kind::real) return cell.real;
    return std::nullopt;
  }
  std::string text(Column column) const { return std::string(textView(column)); }
  std::optional<std::string> optText(Column column) const {
    const Cell& cell = at(column, kText);
    if (cell.kind != Cell::Kind::text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(cell.bytes), cell.size);
  }
  bool boolean(Column column) const { return int64(column) != 0; }
  TimePoint date(Column column) const { return optReal(column).value_or(0.0); }
  std::optional<TimePoint> optDate(Column column) const { return TimeUtil::usableTime(optReal(column)); }
  std::optional<SQLBlob> blob(Column column) const {
    const auto view = blobView(column);
    if (!view) return std::nullopt;
    return SQLBlob(view->begin(), view->end());
  }
  // TEXT the value, anything else "".
  std::string_view textView(Column column) const {
    const Cell& cell = at(column, kText);
    if (cell.kind != Cell::Kind::text) return {};
    return {reinterpret_cast<const char*>(cell.bytes), cell.size};
  }
  // BLOB the bytes (possibly empty), anything else absent.
  std::optional<std::span<const std::uint8_t>> blobView(Column column) const {
    const Cell& cell = at(column, kBlob);
    if (cell.kind != Cell::Kind::blob) return std::nullopt;
    return std::span<const std::uint8_t>(cell.bytes, cell.size);
  }

 private:
  friend class SQLiteDB;
  Row(std::shared_ptr<const Shared> result, const Cell* cells) : result_(std::move(result)), cells_(cells) {}

  // The position of the column, or kNone when the row has none. Column names are short and
  // mostly differ in length or first letter: those are looked at before the bytes are compared.
  std::size_t indexOf(const Column& column) const {
    const ColumnList& names = result_->columns;
    if (column.byIndex_) return column.index_ < names.size() ? column.index_ : Column::kNone;
    const std::string_view wanted = column.name_;
    for (std::size_t i = names.size(); i-- > 0;) {
      const std::string& name = names[i];
      if (name.size() != wanted.size()) continue;
      if (!wanted.empty() && name[0] != wanted[0]) continue;
      if (std::equal(wanted.begin(), wanted.end(), name.begin())) return i;
    }
    return Column::kNone;
  }
  // The cell of the column for a reader of kind `reads`; throws ColumnError when the row has
  // no such column or its declared type rules the reader out.
  const Cell& at(const Column& column, std::uint8_t reads) const {
    const std::size_t i = indexOf(column);
    if (i == Column::kNone) missingColumn(column);
    if (!result_->refused.empty() && (result_->refused[i] & reads) != 0) refusedKind(i, reads);
    return cells_[i];
  }
  [[noreturn]] void missingColumn(const Column& column) const;
  [[noreturn]] void refusedKind(std::size_t index, std::uint8_t reads) const;
  // A real truncated toward zero; NaN gives 0 and values beyond the 64-bit range the nearest
  // limit, so no cell can make the conversion undefined.
  static std::int64_t truncated(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }

  std::shared_ptr<const Shared> result_;
  const Cell* cells_;  // this row's cells, one per column, owned by the result
};

using Rows = std::vector<Row>;

// Sets what every connection of the process calls, from the waiting thread, once a wait for
// another connection's lock has lasted a few seconds (SQLiteDB::busyTimeout): `notice` receives
// "Waiting for the database: another process is writing to it". Empty: nothing is said. The
// programs show it on standard error as a log line. Thread safety: any thread.
void setLockWaitNotice(std::function<void(std::string_view line)> notice);

class SQLiteDB {
 public:
  // Opens or creates the database file at `path` (a new file is created readable and writable
  // by its owner only; SQLite gives its "-wal" and "-shm" companions the same permissions).
  // Every path names a file: ":memory:" and "file:" texts are taken as relative file names,
  // never as SQLite's throw-away databases or addresses, and an empty path is refused.
  // It configures the connection: busy time-out 10,000 ms (see busyTimeout), 256 MiB of memory-mapped I/O, the
  // write-ahead journal, foreign keys on, synchronous NORMAL, statement journals and temporary
  // tables in memory. Statements are reported to the process-wide profiler
  // (SQLProfile::shared()) when it is on.
  // Throws SQLiteError: code 14 when the file cannot be opened (or no path is given, or one of
  // its companions "-journal", "-wal" and "-shm" is there but is not a regular file itself: a
  // named pipe there would block the open for ever; they are looked for beside the file every
  // symbolic link of the path leads to, where SQLite keeps them, and beside the path given),
  // a failing PRAGMA's own error;
  // DatabaseDamagedError when the file is not a database.
  explicit SQLiteDB(const std::string& path);
  // As above with an explicit profiler (null: none). `profile` must outlive this object.
  SQLiteDB(const std::string& path, SQLProfile* profile);
  // Closes the connection (after finalising every cached statement).
  ~SQLiteDB();
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  // The path given at opening. Needs no lock.
  const std::string& path() const { return path_; }

  // Runs the first statement of `sql` to completion (rows it yields are stepped over) and
  // returns the number of rows it inserted, updated or deleted (0 for any other statement).
  // A text without a statement throws with code 0.
  std::int64_t execute(Statement sql, SQLArgs args = {});
  // As execute, returning the connection's last insert row id read right after the
  // statement under the same lock (the id of the row it inserted; for a statement that
  // inserted nothing, of the connection's most recent earlier insert, or 0).
  std::int64_t insert(Statement sql, SQLArgs args = {});
  // Runs a text of several statements in order, without arguments. Statements before a
  // failing one stay applied unless the caller wraps the call in a transaction.
  void executeScript(Statement script);
  // All result rows of the first statement of `sql`, in the order SQLite yields them. On a
  // failure while stepping, the rows gathered so far are dropped and the error thrown.
  Rows query(Statement sql, SQLArgs args = {});
  // Hands each result row of the first statement of `sql` to `visit` as it is read, without
  // gathering the result first: for long results. `visit` runs under this object's lock while
  // the statement is active (it may use this object, but must not wait for another thread);
  // a Row it copies stays valid, with the views read from that copy. The row handed over
  // (and views read from it) lasts only until `visit` returns: the next row reuses its
  // cells. An error of `visit` or of stepping ends the walk and is thrown.
  void forEachRow(Statement sql, SQLArgs args, const std::function<void(const Row&)>& visit);
  // The first column of the first row: INTEGER as is, REAL truncated (see Row), anything
  // else and no row 0.
  std::int64_t scalarInt(Statement sql, SQLArgs args = {});
  // The first column of the first row: INTEGER converted, REAL as is, anything else and no
  // row 0.
  double scalarDouble(Statement sql, SQLArgs args = {});

  // The same for a statement of a store's file (DROVI_SQL, and what withMarks and withRows make
  // of one), run only for a call in that file: `caller`, left to its default, is the file of the
  // call, and a statement of another file is refused (see FileStatement in statements.h). A
  // function of a header that runs its caller's statement passes its caller's on.
  template <StatementOfAFile S>
  std::int64_t execute(const S& sql, SQLArgs args = {}, CalledIn<S::file> caller = __builtin_FILE()) {
    static_cast<void>(caller);
    return execute(Statement(Statement::Declared{}, sql.text()), args);
  }
  template <StatementOfAFile S>
  std::int64_t insert(const S& sql, SQLArgs args = {}, CalledIn<S::file> caller = __builtin_FILE()) {
    static_cast<void>(caller);
    return insert(Statement(Statement::Declared{}, sql.text()), args);
  }
  template <StatementOfAFile S>
  void executeScript(const S& script, CalledIn<S::file> caller = __builtin_FILE()) {
    static_cast<void>(caller);
    executeScript(Statement(Statement::Declared{}, script.text()));
  }
  template <StatementOfAFile S>
  Rows query(const S& sql, SQLArgs args = {}, CalledIn<S::file> caller = __builtin_FILE()) {
    static_cast<void>(caller);
    return query(Statement(Statement::Declared{}, sql.text()), args);
  }
  template <StatementOfAFile S>
  void forEachRow(const S& sql, SQLArgs args, const std::function<void(const Row&)>& visit,
                  CalledIn<S::file> caller = __builtin_FILE()) {
    static_cast<void>(caller);
    forEachRow(Statement(Statement::Declared{}, sql.text()), args, visit);
  }
  template <StatementOfAFile S>
  std::int64_t scalarInt(const S& sql, SQLArgs args = {}, CalledIn<S::file> caller = __builtin_FILE()) {
    static_cast<void>(caller);
    return scalarInt(Statement(Statement::Declared{}, sql.text()), args);
  }
  template <StatementOfAFile S>
  double scalarDouble(const S& sql, SQLArgs args = {}, CalledIn<S::file> caller = __builtin_FILE()) {
    static_cast<void>(caller);
    return scalarDouble(Statement(Statement::Declared{}, sql.text()), args);
  }

  // How long, in milliseconds, a statement waits for another connection's lock before it fails
  // with SQLITE_BUSY: 10,000 (DROVI_BUSY_TIMEOUT_MS may set less), 0 inside withoutWaiting. The
  // wait goes in growing steps up to 20 ms; once it has lasted 3 s it is announced through setLockWaitNotice's
  // function, once per wait. A statement whose wait ran out fails with "database is locked (the database stayed locked
  // by another process for N s)", N the time-out. A "PRAGMA busy_timeout" run on the connection replaces this wait with
  // SQLite's own until withoutWaiting's end.
  std::int64_t busyTimeout();

  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes();

  // Runs `body` inside one SQLite transaction and returns its result. Only the outermost call
  // begins ("BEGIN IMMEDIATE"), commits or rolls back; a nested call just runs its body, so an
  // inner failure that the outer body catches undoes nothing by itself. When the body throws
  // or the outermost COMMIT fails, the depth returns to its earlier value, the outermost call
  // rolls back (ignoring an error of the ROLLBACK itself) and the error is rethrown. When
  // SQLite rolls the transaction back by itself (after a disk-full or I/O error), every
  // later statement of the body and the commit throw SQLiteError code 4 (SQLITE_ABORT), so
  // a body that drops that first error still fails as a whole and writes nothing.
  template <class Fn>
  auto transaction(Fn&& body) -> std::invoke_result_t<Fn&>;

  // Number of nested transaction calls in progress (0 outside any).
  int transactionDepth();

  // Runs `body` holding this object's lock without beginning a transaction, and returns its
  // result: no other thread's statement runs until it returns. For work that reads through
  // this object while holding a lock of its own, so that this object's lock is always the one
  // taken first (a thread inside a transaction may then take that other lock too).
  template <class Fn>
  auto exclusively(Fn&& body) -> std::invoke_result_t<Fn&> {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return body();
  }

  // Sets the connection's page cache to `kibibytes` KiB (PRAGMA cache_size) and returns the
  // setting in force before, as the pragma gives it (negative: KiB; positive: pages), for
  // restoreCacheSize. Throws SQLiteError. restoreCacheSize sets such a value again, ignoring
  // an error.
  std::int64_t replaceCacheSize(std::int64_t kibibytes);
  void restoreCacheSize(std::int64_t setting) noexcept;

  // As exclusively, with the schema's triggers switched off on this connection while `body`
  // runs (SQLITE_DBCONFIG_ENABLE_TRIGGER; foreign-key actions still apply): for a writer whose
  // own writes the triggers must not note, such as the weighing of events, which would
  // otherwise count and note every row it writes only to clear the notes again. Other
  // connections, and this one after `body`, fire them as ever; no other thread of this process
  // writes meanwhile, since the lock is held. The setting in force before comes back when `body`
  // returns or throws. Throws SQLiteError when the setting cannot be changed.
  template <class Fn>
  auto withoutTriggers(Fn&& body) -> std::invoke_result_t<Fn&> {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const bool before = replaceTriggersEnabled(false);
    return runThenRestore(
        body, [&] { replaceTriggersEnabled(before); }, [&]() noexcept { restoreTriggersEnabled(before); });
  }

  // As exclusively, with the connection's busy time-out at 0 while `body` runs: a statement
  // that finds the database locked by another connection fails at once (SQLITE_BUSY) instead
  // of waiting. For writes worth no wait. The time-out in force before is restored when `body`
  // returns or throws. Throws SQLiteError when the time-out cannot be read or set.
  template <class Fn>
  auto withoutWaiting(Fn&& body) -> std::invoke_result_t<Fn&> {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::int64_t before = replaceBusyTimeout(0);
    return runThenRestore(
        body, [&] { replaceBusyTimeout(before); }, [&]() noexcept { restoreBusyTimeout(before); });
  }

  // As exclusively, with SQLite's temporary storage in files while `body` runs (the connection
  // keeps it in memory otherwise): for statements whose temporaries could be large, which then
  // spill to files rather than stay in memory whole. A sort, as of an index being made, spills in
  // runs of about the page cache's size; a statement journal (the pages a statement inside a
  // transaction changes, kept to undo it alone) goes to a file beyond SQLite's buffer, which
  // makes many small statements slower. Inside a transaction the storage can be switched only while
  // the connection holds no temporary table, which this program never makes; where it cannot be
  // switched, `body` runs with the storage as it is. Storage in memory comes back when `body`
  // returns or throws.
  // The files are a speed-up that needs room: inside a transaction, when `body` fails for want
  // of them (SQLITE_FULL, SQLITE_CANTOPEN or an I/O error: the directory for temporary files
  // is full or cannot take one) and the transaction outlives the failure, what `body` did is
  // undone (it runs inside a savepoint) and it runs once more with the storage in memory; so
  // `body` there must be one that can run twice. Throws what `body` throws: that second run's
  // error, or the first run's when it cannot run again.
  template <class Fn>
  auto withTemporaryFiles(Fn&& body) -> std::invoke_result_t<Fn&> {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const bool switched = keepTemporariesInFiles(true);
    const auto back = [&] {
      if (switched) keepTemporariesInFiles(false);
    };
    const bool marked = switched && depth_ > 0 && markScratchPoint();
    try {
      return runThenRestore(
          body,
          [&] {
            back();
            if (marked) leaveScratchPoint();
          },
          back);
    } catch (const SQLiteError& error) {
      // handled: a body that lacked its temporary files is undone to its savepoint and run
      // again below with the storage in memory; every other failure passes on.
      if (!marked || !lackedScratch(error) || !returnToScratchPoint()) {
        if (marked) leaveScratchPoint();
        throw;
      }
    } catch (...) {
      if (marked) leaveScratchPoint();
      throw;
    }
    return body();
  }

 private:
  struct Impl;

  // Runs `body` and returns what it returns, calling `restore` once it has returned (what
  // `restore` throws then passes on, after `undo`) and `undo` before passing on what `body`
  // throws: the setting a scoped call changed comes back however the body ends.
  template <class Fn, class Restore, class Undo>
  static auto runThenRestore(Fn& body, Restore restore, Undo undo) -> std::invoke_result_t<Fn&> {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
        body();
        restore();
      } else {
        auto result = body();
        restore();
        return result;
      }
    } catch (...) {
      undo();
      throw;
    }
  }

  // Throws SQLiteError (SQLITE_ABORT) inside a transaction that SQLite has already rolled
  // back by itself; nothing outside a transaction.
  void requireLiveTransaction();
  void beginOutermost();
  void finishTransaction(int before);
  void abortTransaction(int before) noexcept;
  // Sets the busy time-out to `milliseconds` and returns the one in force before; throws
  // SQLiteError. restoreBusyTimeout sets it, ignoring an error.
  std::int64_t replaceBusyTimeout(std::int64_t milliseconds);
  void restoreBusyTimeout(std::int64_t milliseconds) noexcept;
  // Switches the schema's triggers on or off for this connection and returns whether they
  // were on; throws SQLiteError. restoreTriggersEnabled sets it, ignoring an error.
  bool replaceTriggersEnabled(bool enabled);
  void restoreTriggersEnabled(bool enabled) noexcept;
  // Keeps SQLite's temporary storage in files or in memory; returns whether the setting took
  // (false when SQLite refuses it).
  bool keepTemporariesInFiles(bool files);
  // The savepoint withTemporaryFiles runs its body in, inside a transaction: markScratchPoint
  // makes it (false when it cannot); leaveScratchPoint ends it keeping what the body did;
  // returnToScratchPoint undoes that and ends it (false when the transaction is gone). None
  // throws.
  bool markScratchPoint() noexcept;
  void leaveScratchPoint() noexcept;
  bool returnToScratchPoint() noexcept;
  // Whether `error` says that SQLite's temporary files could not be had.
  static bool lackedScratch(const SQLiteError& error) noexcept;

  std::string path_;
  std::recursive_mutex mutex_;
  int depth_ = 0;
  std::unique_ptr<Impl> impl_;
};

template <class Fn>
auto SQLiteDB::transaction(Fn&& body) -> std::invoke_result_t<Fn&> {
  using Result = std::invoke_result_t<Fn&>;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const int before = depth_;
  if (before == 0) beginOutermost();
  ++depth_;
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
      finishTransaction(before);
    } else {
      Result result = body();
      finishTransaction(before);
      return result;
    }
  } catch (...) {
    abortTransaction(before);
    throw;
  }
}

}  // namespace drovi
