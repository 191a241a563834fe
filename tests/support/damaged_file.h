#pragma once
// Damages a database file the way a failing disk or a stray write would, for tests of what
// the program does with a damaged file.

#include <string>

namespace drovi::test {

// Moves every page of the database at `file` into the file itself (no write-ahead log
// left), then overwrites the start of the first page of the table or index `name` with
// bytes no page of a b-tree begins with. SQLite then reports the file damaged (code 11)
// whenever that page is read. The file must not be open elsewhere. Throws
// std::runtime_error when `name` has no page of its own or the file cannot be written.
void damagePage(const std::string& file, const std::string& name);

}  // namespace drovi::test
