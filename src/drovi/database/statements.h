#pragma once
// The program's SQL statements, each declared once under src/drovi/database/ with DROVI_SQL.
//
// Every statement method of SQLiteDB takes a statement, and in the program only the macros
// below make one from text: DROVI_SQL(kName, "text") makes `kName` a `constexpr` statement of
// its file, a `FileStatement` whose type names that file, and enters the text in the process's
// list of statements, which `declaredStatements` returns. The macros refuse, while compiling, to
// be used in a file outside src/drovi/database/ or in a header, and take only a constant text.
// So SQL written anywhere else (in any case, as a raw string, split, or built at run time) does
// not compile, and every statement a store runs is a declared one or made from one: `withMarks`
// writes the marks of a list into one, `pragmaWithNumber` sets a numeric pragma to a number,
// and the schema's migration scripts (schema.cpp), declared with DROVI_SQL_SCRIPT, are run once
// each by the migration that owns them.
//
// A statement runs only in the file that declares it. Its type names its file, and there is no
// conversion from it to a plain `Statement`: a function that hands one out as a `Statement`
// does not compile. SQLiteDB's statement methods read the file of their caller (a default
// argument, so a call reads `db_.execute(kName, {a, b})` as ever) and refuse a statement of
// another file: while compiling under g++, which evaluates that argument where the call is;
// under clang up to its version 17, which evaluates it where the method is declared while
// compiling, when the call runs, with std::logic_error (DROVI_STATEMENT_CALLER_CHECKED_WHILE_COMPILING
// says which). So the store that declares a statement is the one that runs it, and the table it
// writes is that store's (scripts/check-writers). A function of a header that runs a caller's
// statement takes the caller's file as its own last argument (`CalledIn<File> caller =
// __builtin_FILE()`) and passes it on, as executeInRows (id_chunks.h) does. In a store's own
// helpers a statement of the file is a `DROVI_FILE_STATEMENT` (or `const auto&`).
//
// One test prepares every entry against a freshly migrated database and against one migrated
// from the oldest schema, so a misspelt table or column fails the suite instead of reading as
// no rows.
//
// A statement with a list of values of the call's length writes each list as "(?*)", which
// is no valid SQL on its own: `withMarks(kName, n)` writes every "(?*)" as n marks, "(?,?,?)",
// and the test prepares the statement with one mark per list. A statement that writes rows of
// the call's number writes one row of marks followed by "*", "VALUES (?,?)*": `withRows(kName,
// n)` writes that row n times, "VALUES (?,?),(?,?),(?,?)", and the test prepares it with one.
// What they make belongs to the file of the statement they were given, as the statement does.
//
// Test programs and benchmarks write their own SQL: a file that includes tests/support/test_sql.h
// (or bench/support/bench_support.h) switches on `TextStatements`, and any text then converts to
// a Statement there. The program never does (scripts/check-sql refuses the switch under src/).
//
// Thread safety: the list is complete once static initialisation has ended; reading it
// after that is safe from any thread. Declare statements only at namespace scope.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace drovi {

namespace statement_files {

// Whether the file at `path` (a __FILE__) is one of src/drovi/database/ itself, not of a
// folder below it: its last three folders are src, drovi and database.
constexpr bool isDatabaseFile(std::string_view path) {
  for (const std::string_view folder : {"/database/", "/drovi/", "/src/"}) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash + 1);
    if (!path.ends_with(folder) && path != folder.substr(1)) return false;
    path.remove_suffix(folder.size() - 1);
  }
  return true;
}

// Whether `path` is a source file (".cpp"), not a header or a part included as text. A
// statement's constant is file-local, so the source file that declares it is the one file that
// can run it, and the table it writes is that store's (scripts/check-writers); a statement
// declared in a header would run in every store that includes it.
constexpr bool isSourceFile(std::string_view path) { return path.ends_with(".cpp"); }

// Whether `path` is src/drovi/database/schema.cpp, whose migration scripts are the only texts
// run whole without being prepared one statement at a time by the statements test.
constexpr bool isSchemaFile(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return isDatabaseFile(path) && path.substr(slash == std::string_view::npos ? 0 : slash + 1) == "schema.cpp";
}

// Called only when a statement is declared outside src/drovi/database/: not constexpr, so the
// compiler stops at the declaration and names this function.
void sqlIsDeclaredOnlyInSrcDroviDatabase();

// Called only when a statement is declared in a header or an included part: the compiler stops
// there and names this function.
void sqlIsDeclaredOnlyInTheStoreSourceFileThatRunsIt();

// Called only when DROVI_SQL_SCRIPT is used outside schema.cpp; a store declares a text of
// several statements with DROVI_SQL, so that it is listed and prepared like any other.
void sqlScriptsAreOnlyTheSchemasMigrations();

// The last part of `path`, the file's own name.
constexpr std::string_view fileName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Called when a statement of the file named `declaredIn` is run by a call in the file at
// `calledIn`: while compiling (see FileStatement) the compiler stops there and names this
// function; when the program runs it throws std::logic_error naming both files.
[[noreturn]] void statementRunsOnlyInTheFileThatDeclaresIt(const char* declaredIn, const char* calledIn);

// Called while compiling when a statement file's name is too long for StatementFile.
void statementFileNameIsTooLong();

}  // namespace statement_files

// The file of src/drovi/database/ that declares a statement, as a template argument: made from
// the declaration's __FILE__, it keeps the file's own name, which is unique in that folder.
struct StatementFile {
  consteval StatementFile(const char* path) {
    const std::string_view file = statement_files::fileName(path);
    if (file.size() >= sizeof(name)) statement_files::statementFileNameIsTooLong();
    for (std::size_t i = 0; i < file.size() && i + 1 < sizeof(name); ++i) name[i] = file[i];
  }
  // Whether `path` (a caller's __FILE__) is this file.
  constexpr bool is(std::string_view path) const { return statement_files::fileName(path) == std::string_view(name); }

  char name[64] = {};
};

// Whether a caller's file is checked while compiling (g++, whose default arguments are read
// where the call is), or when the call runs (clang up to 17 reads __builtin_FILE() in a default
// argument that must be constant where the function is declared, so the check waits for the run).
#if defined(__clang__) && __clang_major__ < 18
#define DROVI_STATEMENT_CALLER_CHECKED_WHILE_COMPILING 0
#define DROVI_STATEMENT_CALLER_CHECK constexpr
#else
#define DROVI_STATEMENT_CALLER_CHECKED_WHILE_COMPILING 1
#define DROVI_STATEMENT_CALLER_CHECK consteval
#endif

// The file of a call that runs a statement of `File`, read from the call's default argument
// `__builtin_FILE()`; made only when the call is in `File`.
template <StatementFile File>
class CalledIn {
 public:
  DROVI_STATEMENT_CALLER_CHECK CalledIn(const char* caller) {
    if (!File.is(caller)) statement_files::statementRunsOnlyInTheFileThatDeclaresIt(File.name, caller);
  }
};

// Whether any text converts to a Statement (see Statement): off, unless a test program's or a
// benchmark's file specialises it for `TextStatementsSwitch` (tests/support/test_sql.h).
struct TextStatementsSwitch;
template <class Switch>
struct TextStatements : std::false_type {};

// The text of one SQL statement (or of a migration script of several) that the program may
// run. Cheap to copy: it refers to text that outlives it (a declared statement's constant, a
// StatementText of the caller's).
class Statement {
 public:
  // The declaration that DROVI_SQL and DROVI_SQL_OF expand to: `file` is the declaring file's
  // __FILE__, `text` a constant text. Refused while compiling unless `file` is a source file
  // (".cpp") of src/drovi/database/.
  static consteval Statement declaredIn(const char* file, std::string_view text) {
    if (!statement_files::isDatabaseFile(file)) statement_files::sqlIsDeclaredOnlyInSrcDroviDatabase();
    if (!statement_files::isSourceFile(file)) statement_files::sqlIsDeclaredOnlyInTheStoreSourceFileThatRunsIt();
    return Statement(Declared{}, text);
  }

  // What DROVI_SQL_SCRIPT expands to: as declaredIn, and refused unless `file` is schema.cpp.
  static consteval Statement scriptIn(const char* file, std::string_view text) {
    const Statement script = declaredIn(file, text);
    if (!statement_files::isSchemaFile(file)) statement_files::sqlScriptsAreOnlyTheSchemasMigrations();
    return script;
  }

  // Any text, where `TextStatements` is switched on: in the test programs and benchmarks only.
  template <class Text, class Switch = TextStatementsSwitch>
  requires(std::convertible_to<const Text&, std::string_view>&& TextStatements<Switch>::value)
      Statement(const Text& text)
      : text_(text) {}

  constexpr std::string_view text() const { return text_; }

 private:
  template <StatementFile File>
  friend class StatementText;
  friend class SQLiteDB;
  // The tag keeps the constructors that take text apart: this one is never a candidate where
  // a text is converted, so converting one does not ask whether `TextStatements` is on before
  // a test file could switch it on.
  struct Declared {};
  constexpr Statement(Declared, std::string_view text) : text_(text) {}

  std::string_view text_;
};

// The pragmas that are set to a number written into the statement (a pragma takes no bound
// argument): the file's schema version, the connection's page cache (negative: KiB) and its
// busy time-out in milliseconds.
enum class NumericPragma { userVersion, cacheSize, busyTimeout };

// A statement of the source file `File` (see StatementFile): what DROVI_SQL makes. Cheap to copy;
// it converts to nothing else, and SQLiteDB runs it only for a call in `File` (see CalledIn).
template <StatementFile File>
class FileStatement {
 public:
  static constexpr StatementFile file = File;

  // What DROVI_SQL expands to; refused as Statement::declaredIn refuses.
  static consteval FileStatement declaredIn(const char* path, std::string_view text) {
    return FileStatement(Statement::declaredIn(path, text).text());
  }

  constexpr std::string_view text() const { return text_; }

 private:
  constexpr explicit FileStatement(std::string_view text) : text_(text) {}

  std::string_view text_;
};

template <StatementFile File = "">
class StatementText;
template <StatementFile File>
StatementText<File> withMarks(const FileStatement<File>& statement, std::size_t count);
template <StatementFile File>
StatementText<File> withRows(const FileStatement<File>& statement, std::size_t count);
StatementText<> withMarks(Statement statement, std::size_t count);
StatementText<> withRows(Statement statement, std::size_t count);
StatementText<> pragmaWithNumber(NumericPragma pragma, std::int64_t value);

// A statement made at run time, holding its own text: from a declared statement of `File`
// (withMarks, withRows), run like that statement only by a call in `File`; or, with no file,
// from a number (pragmaWithNumber) or a test's text, which converts to a Statement that refers
// to its text. Pass it straight to the call, or keep it in a variable (`const StatementText
// sql = withMarks(kName, n);` takes the file from what it is given) for as long as it is used.
template <StatementFile File>
class StatementText {
 public:
  static constexpr StatementFile file = File;

  operator Statement() const requires(File.name[0] == 0) { return Statement(Statement::Declared{}, text_); }
  const std::string& text() const { return text_; }

 private:
  explicit StatementText(std::string text) : text_(std::move(text)) {}
  friend StatementText withMarks<File>(const FileStatement<File>& statement, std::size_t count);
  friend StatementText withRows<File>(const FileStatement<File>& statement, std::size_t count);
  friend StatementText<> withMarks(Statement statement, std::size_t count);
  friend StatementText<> withRows(Statement statement, std::size_t count);
  friend StatementText<> pragmaWithNumber(NumericPragma pragma, std::int64_t value);

  std::string text_;
};

// A statement that belongs to a file: a FileStatement, or a StatementText made of one.
template <class S>
concept StatementOfAFile = std::same_as<S, FileStatement<S::file>> ||
    (std::same_as<S, StatementText<S::file>>&& S::file.name[0] != 0);

namespace statement_files {

// The texts withMarks and withRows make (see there).
std::string textWithMarks(std::string_view statement, std::size_t count);
std::string textWithRows(std::string_view statement, std::size_t count);

}  // namespace statement_files

// The database file a statement runs against: the program's own database, the gazetteer of
// places (places/gazetteer.h), a file of its own layout, or the scratch file of a rebuild of
// the vectors, attached to the program's database as `staging` (EmbeddingStore).
enum class StatementDatabase { main, gazetteer, staging };

// One declared statement: its constant's name, its text (lists still "(?*)"), the source file
// that declares it and the database it runs against.
struct DeclaredStatement {
  std::string_view name;
  std::string_view text;
  std::string_view file;
  StatementDatabase database = StatementDatabase::main;
};

// Every statement declared by the objects linked into the process, in no particular order.
const std::vector<DeclaredStatement>& declaredStatements();

// Adds a statement to the list; DROVI_SQL calls it during static initialisation. Returns true.
bool declareStatement(DeclaredStatement statement);

// `statement` with every "(?*)" written as `count` marks, "(?,...,?)"; `count` must be at
// least 1 (SQLite refuses "IN ()").
// Throws std::logic_error when `count` is 0 or `statement` has no list.
StatementText<> withMarks(Statement statement, std::size_t count);

// `statement` with its one row of marks followed by "*" ("(?,?)*") written `count` times,
// separated by commas; `count` must be at least 1.
// Throws std::logic_error when `count` is 0 or `statement` has no such row.
StatementText<> withRows(Statement statement, std::size_t count);

// "PRAGMA user_version = N", "PRAGMA cache_size = N" or "PRAGMA busy_timeout = N".
StatementText<> pragmaWithNumber(NumericPragma pragma, std::int64_t value);

// As above, for a declared statement: what they make belongs to the statement's file.
template <StatementFile File>
StatementText<File> withMarks(const FileStatement<File>& statement, std::size_t count) {
  return StatementText<File>(statement_files::textWithMarks(statement.text(), count));
}
template <StatementFile File>
StatementText<File> withRows(const FileStatement<File>& statement, std::size_t count) {
  return StatementText<File>(statement_files::textWithRows(statement.text(), count));
}

}  // namespace drovi

// Declares the statement `name` (a constexpr drovi::FileStatement of this file) of the
// program's own database with `sql`, a constant text, and enters it in the process's list.
// Compiles only in a source file of src/drovi/database/; runs only there (see FileStatement).
#define DROVI_SQL(name, sql) DROVI_SQL_OF(main, name, sql)

// As DROVI_SQL, for the database `database` (a StatementDatabase enumerator's name).
#define DROVI_SQL_OF(database, name, sql)                                                \
  constexpr DROVI_FILE_STATEMENT name = DROVI_FILE_STATEMENT::declaredIn(__FILE__, sql); \
  [[maybe_unused]] const bool name##Declared_ = ::drovi::declareStatement(               \
      ::drovi::DeclaredStatement{#name, name.text(), __FILE__, ::drovi::StatementDatabase::database})

// The type of this file's statements, for a store's own helpers that take one.
#define DROVI_FILE_STATEMENT ::drovi::FileStatement<__FILE__>

// A migration script of several statements, run whole by the migration that owns it; kept out
// of the list, whose entries are prepared one statement at a time. Compiles only in
// src/drovi/database/schema.cpp: a store's text of several statements is a DROVI_SQL like any
// other, listed, prepared and owned.
#define DROVI_SQL_SCRIPT(name, sql) constexpr ::drovi::Statement name = ::drovi::Statement::scriptIn(__FILE__, sql)
