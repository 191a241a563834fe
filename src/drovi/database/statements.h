#pragma once
// The program's SQL statements, each declared once under src/drovi/database/ with DROVI_SQL.
//
// DROVI_SQL(kName, "text") makes `kName` a `constexpr std::string_view` of its file and enters
// the text in the process's list of statements, which `declaredStatements` returns. One test
// prepares every entry against a freshly migrated database and against one migrated from the
// oldest schema, so a misspelt table or column fails the suite instead of reading as no rows.
// So every statement a store runs is a DROVI_SQL constant or made from one by `withMarks`;
// the schema's migration scripts (schema.cpp) are the one exception, run once each by the
// migration that owns them.
//
// A statement with a list of values of the call's length writes each list as "(?*)", which
// is no valid SQL on its own: `withMarks(kName, n)` writes every "(?*)" as n marks, "(?,?,?)",
// and the test prepares the statement with one mark per list.
//
// Thread safety: the list is complete once static initialisation has ended; reading it
// after that is safe from any thread. Declare statements only at namespace scope.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

// The database file a statement runs against: the program's own database, or the gazetteer
// of places (places/gazetteer.h), a file of its own layout.
enum class StatementDatabase { main, gazetteer };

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
std::string withMarks(std::string_view statement, std::size_t count);

}  // namespace drovi

// Declares the statement `name` (a constexpr std::string_view of this file) of the program's
// own database with `text`, a string literal, and enters it in the process's list.
#define DROVI_SQL(name, text) DROVI_SQL_OF(main, name, text)

// As DROVI_SQL, for the database `database` (a StatementDatabase enumerator's name).
#define DROVI_SQL_OF(database, name, text)                                 \
  constexpr std::string_view name = text;                                  \
  [[maybe_unused]] const bool name##Declared_ = ::drovi::declareStatement( \
      ::drovi::DeclaredStatement{#name, name, __FILE__, ::drovi::StatementDatabase::database})
