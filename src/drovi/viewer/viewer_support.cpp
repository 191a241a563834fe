#include "drovi/viewer/viewer_support.h"

#include <cmath>

#include "drovi/platform/text.h"

namespace drovi::viewer {

Rows rowsOf(SQLiteDB& db, std::string_view sql, SQLArgs args) {
  try {
    return db.query(sql, args);
  } catch (const SQLiteError&) {
    return {};
  }
}

std::int64_t countOf(SQLiteDB& db, std::string_view sql) {
  try {
    return db.scalarInt(sql);
  } catch (const SQLiteError&) {
    return 0;
  }
}

double finite(double value) { return std::isfinite(value) ? value : 0.0; }

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return finite(std::round(value * scale) / scale);
}

std::optional<double> roundedColumn(const Row& row, Column column, int decimals) {
  const std::optional<double> value = row.optReal(column);
  if (!value) return std::nullopt;
  return rounded(*value, decimals);
}

std::string placeholders(std::size_t count) {
  std::string marks;
  marks.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) marks += ',';
    marks += '?';
  }
  return marks;
}

std::string cut(std::string_view text, std::size_t count) { return text::prefixCharacters(text, count); }

}  // namespace drovi::viewer
