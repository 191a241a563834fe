/*
 * Gathers declared statements into one process-wide list and builds, at run time, the SQL texts
 * whose length or number a constant cannot hold. Declarations fill the list during static
 * initialisation, and later readers get a reference to that same list, not a copy. The text
 * builders take and return plain text, so the overloads here and the templates for a file's own
 * statements share them and differ only in the type that wraps the result.
 */
#include "drovi/database/statements.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace drovi {

namespace {

// Made at its first use, so statements of any object may enter it during static initialisation.
std::vector<DeclaredStatement>& statementList() {
  static std::vector<DeclaredStatement> list;
  return list;
}

constexpr std::string_view kListToken = "(?*)";
// The end of a row written once for a statement that writes many ("VALUES (?,?)*").
constexpr std::string_view kRowsToken = ")*";

}  // namespace

const std::vector<DeclaredStatement>& declaredStatements() { return statementList(); }

// Returns true so that a namespace-scope constant can be initialised by the call. No lock is
// taken, and growth of the vector can move its entries, so it must not overlap a reader.
bool declareStatement(DeclaredStatement statement) {
  statementList().push_back(statement);
  return true;
}

namespace statement_files {

void statementRunsOnlyInTheFileThatDeclaresIt(const char* declaredIn, const char* calledIn) {
  throw std::logic_error(std::string("A statement of ") + declaredIn + " is run in " + calledIn +
                         "; a statement runs only in the file that declares it");
}

std::string textWithMarks(std::string_view statement, std::size_t count) {
  if (count == 0) throw std::logic_error("A statement's list needs at least one value");
  std::string marks = "(?";
  // A count of 3 gives "(?,?,?)", 7 characters: 3 * 2 + 1.
  marks.reserve(count * 2 + 1);
  for (std::size_t i = 1; i < count; ++i) marks += ",?";
  marks += ')';
  std::string out;
  out.reserve(statement.size() + marks.size());
  bool listed = false;
  for (std::size_t at = 0;;) {
    const std::size_t found = statement.find(kListToken, at);
    if (found == std::string_view::npos) {
      out.append(statement.substr(at));
      break;
    }
    out.append(statement.substr(at, found - at));
    out += marks;
    listed = true;
    // The search goes on behind the token in the source text, so the marks just written are never
    // scanned again.
    at = found + kListToken.size();
  }
  // A statement without a list is refused, not returned unchanged, since its text could not take
  // `count` values.
  if (!listed) throw std::logic_error("The statement has no list to write marks into");
  return out;
}

std::string textWithRows(std::string_view statement, std::size_t count) {
  if (count == 0) throw std::logic_error("A statement's rows need at least one row");
  const std::size_t end = statement.find(kRowsToken);
  // Searching backwards from the row's end passes over a column list: in "INSERT INTO t(a,b)
  // VALUES (?,?)*" it finds the "(" after VALUES. The nearest "(" is taken, so a row must hold no
  // parentheses of its own. A missing end is passed on as npos, so one check covers both.
  const std::size_t start = end == std::string_view::npos ? end : statement.rfind('(', end);
  if (start == std::string_view::npos) throw std::logic_error("The statement has no row to repeat");
  // The + 1 keeps the closing ")" and leaves out the "*".
  const std::string_view row = statement.substr(start, end + 1 - start);
  std::string out;
  out.reserve(statement.size() + (row.size() + 1) * count);
  out.append(statement.substr(0, start));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out.append(row);
  }
  // Text behind the "*" is kept as it stands; only the first such row is repeated.
  out.append(statement.substr(end + kRowsToken.size()));
  return out;
}

}  // namespace statement_files

StatementText<> withMarks(Statement statement, std::size_t count) {
  return StatementText<>(statement_files::textWithMarks(statement.text(), count));
}

StatementText<> withRows(Statement statement, std::size_t count) {
  return StatementText<>(statement_files::textWithRows(statement.text(), count));
}

StatementText<> pragmaWithNumber(NumericPragma pragma, std::int64_t value) {
  std::string name;
  switch (pragma) {
    case NumericPragma::userVersion:
      name = "user_version";
      break;
    case NumericPragma::cacheSize:
      name = "cache_size";
      break;
    case NumericPragma::busyTimeout:
      name = "busy_timeout";
      break;
  }
  return StatementText<>("PRAGMA " + name + " = " + std::to_string(value));
}

}  // namespace drovi
