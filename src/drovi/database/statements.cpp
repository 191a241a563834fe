#include "drovi/database/statements.h"

#include <stdexcept>

namespace drovi {

namespace {

// Made at its first use, so statements of any object may enter it during static initialisation.
std::vector<DeclaredStatement>& statementList() {
  static std::vector<DeclaredStatement> list;
  return list;
}

constexpr std::string_view kListToken = "(?*)";

}  // namespace

const std::vector<DeclaredStatement>& declaredStatements() { return statementList(); }

bool declareStatement(DeclaredStatement statement) {
  statementList().push_back(statement);
  return true;
}

std::string withMarks(std::string_view statement, std::size_t count) {
  if (count == 0) throw std::logic_error("A statement's list needs at least one value");
  std::string marks = "(?";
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
    at = found + kListToken.size();
  }
  if (!listed) throw std::logic_error("The statement has no list to write marks into");
  return out;
}

}  // namespace drovi
