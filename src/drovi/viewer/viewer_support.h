#pragma once
// What the dashboard's documents share: statements whose failure counts as no rows, the
// number forms of the documents and the lists of placeholders.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/json/json_value.h"

namespace drovi::viewer {

// All rows of the statement; a statement that fails (SQLiteError) gives no rows. A damaged
// file's DatabaseDamagedError passes through.
Rows rowsOf(SQLiteDB& db, std::string_view sql, SQLArgs args = {});

// The first column of the first row as an integer (SQLiteDB::scalarInt); 0 when the statement
// fails.
std::int64_t countOf(SQLiteDB& db, std::string_view sql);

// `value` to `decimals` decimals: value x 10^decimals to the nearest whole number, halves
// away from zero, divided again; 0 for a value that is not finite.
double rounded(double value, int decimals);

// A time to whole seconds (halves away from zero); 0 when not finite.
inline double wholeSeconds(double time) { return rounded(time, 0); }

// The value itself, or 0 when it is not finite (a JSON document holds only finite numbers).
double finite(double value);

// The column as a number rounded to `decimals`, or absent when it holds no integer or real.
std::optional<double> roundedColumn(const Row& row, Column column, int decimals);

// "?,?,...,?" with `count` marks.
std::string placeholders(std::size_t count);

// The first `count` user-perceived characters of `text`.
std::string cut(std::string_view text, std::size_t count);

}  // namespace drovi::viewer
