#pragma once
// The keyword index of the node table, kept in the database itself, so that a search reads
// the lists of its own keywords and no process builds an index of its own.
//
// Two tables (made by the schema's script 15):
//   "node_keywords", a full-text table (SQLite's FTS5, its built-in "ascii" tokenizer, no
//   positions kept) with one row per indexed node, its rowid the node's id and its one
//   column the node's keywords (platform/words.h's keyword rule over the title, a space and
//   the summary) joined by spaces. A keyword is made only of letters, marks and numbers,
//   lower-cased, so the tokenizer gives each back exactly as written;
//   "node_keywords_stale", the ids of the nodes written since they were last indexed:
//   triggers on the node table add the id in the statement that writes the row, so in that
//   row's transaction, whichever code, process or program writes it (the sqlite3 shell
//   too, since the triggers are plain SQL): an insert, a change of the id, title or summary,
//   a deletion.
// A search (`holders`) reads both in one statement and takes each stale node's keywords
// from its text as it stands now, so it is exact whatever waits to be indexed; `fold`
// brings the full-text table up to date and empties the list (the engine's start does it),
// so that a search seldom has more than the latest writes to read again.
//
// Failure: both operations throw SQLiteError when a statement fails (DatabaseDamagedError
// for a damaged file); neither reads an error as no rows. `fold` writes all or nothing.
//
// Thread safety: every operation may be called from any thread; `holders` is one statement,
// which takes the database's lock for its duration and reads one state of the database;
// `fold` holds the lock for its transaction. Lifetime: keeps a reference to the database,
// which must outlive it; cheap to make.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class KeywordStore {
 public:
  explicit KeywordStore(SQLiteDB& db) : db_(db) {}

  // What the nodes hold of some keywords, read as one state of the database.
  struct Holders {
    std::int64_t nodes = 0;                        // the number of nodes, keywords or not
    std::vector<std::vector<std::int64_t>> lists;  // per keyword asked, the ids holding it
  };
  // The number of nodes and, for each of `keywords` (as the keyword rule gives them), the
  // ids of the nodes holding it, in no particular order; an empty list for a keyword no
  // node holds.
  Holders holders(std::span<const std::string> keywords);

  // Indexes the keywords of every stale node (and drops the rows of deleted ones) and
  // empties the stale list, in one transaction; with no stale node, returns 0 without
  // beginning one. Returns the number of nodes it read again.
  std::int64_t fold();

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
