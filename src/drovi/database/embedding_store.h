#pragma once
// The stored vectors as the engine's start-up work keeps them (engine_prepare.cpp): forgetting
// every vector when the embedding backend changes, the questions still to be embedded, and the
// vectors a rebuild makes beside the stored ones (table staged_vector of the rebuild's scratch
// file, which this store writes). The vectors themselves are written (and forgotten) by the
// stores of their tables: NodeStore, QuestionStore, RuleStore and ReferenceCaseStore.
//
// A rebuild for a new backend stages a vector for every node, question and rule, a batch a
// statement, with no transaction open while the backend is asked; each staged row names the
// backend that made it, so a rebuild cut short goes on from its rows with the same backend and
// drops them for another. putStagedInPlace then moves them into the tables' own columns in the
// caller's one transaction; or, in short transactions, the node vectors are put in a table
// beside the stored ones a piece at a time and one short transaction puts that table in place
// (putVectorsAside, putAsideInPlace); dropStaged removes the scratch file after either.
//
// The staged vectors live in a scratch file beside the database, "<database>.rebuild.sqlite"
// (the database's own file, links resolved), attached to the connection as `staging` by the
// first operation that needs it: the space they take goes back with the file once they are in
// place, and the database file holds no staging. Scratch needs no durability (synchronous off);
// its rollback journal keeps it whole when the process is killed, so a rebuild goes on from it.
// Only a file a rebuild made is ever attached or removed there: a regular file, empty or a
// SQLite file with a rollback journal holding table staged_vector. Anything else at that path
// (a symbolic link, dangling or not, a folder, another program's file) is never followed,
// written or removed: the operations that would attach it throw StagingFileError, whose text
// names the path and asks for it to be removed, and dropStaged leaves it.
// A database without a file of its own stages in memory. The operations on staged vectors
// must not be called inside a transaction when the file is not attached yet (SQLite attaches
// none inside one); putStagedInPlace, which runs in the caller's transaction, needs it attached
// before (a rebuild has staged by then).
//
// Failure: every operation throws SQLiteError when a statement fails (nothing is changed then),
// but unembeddedQuestions, whose failing statement reads as no rows; the staging file that
// cannot be made throws SQLiteError too, and something else in its place StagingFileError. A damaged database file
// throws DatabaseDamagedError, as from every store operation.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed (the staging
// stays attached to the connection, not to the store).

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/rule_store.h"
#include "drovi/database/sqlite_db.h"

namespace drovi {

// Something at the staging file's path that no rebuild made (a symbolic link, a folder, another
// program's file): it is left as it is, and no rebuild can stage until it is removed. what()
// is one line: "PATH is a symbolic link, where a rebuild keeps the vectors it makes; it is left
// as it is: remove it" (or "is a folder", "is not a regular file", "is a file that no rebuild
// made", "cannot be examined").
class StagingFileError : public std::exception {
 public:
  explicit StagingFileError(std::string line) : line_(std::move(line)) {}
  const char* what() const noexcept override { return line_.c_str(); }

 private:
  std::string line_;
};

class EmbeddingStore {
 public:
  explicit EmbeddingStore(SQLiteDB& db) : db_(db) {}

  // Removes the vector of every node, question, rule and reference case, in one transaction,
  // so that each is embedded again. Throws SQLiteError; every vector is kept then.
  void forgetAllVectors();
  // As forgetAllVectors, but a failing statement throws its SQLiteError: for a caller that
  // clears inside its own transaction and must not go on with some tables cleared.
  void forgetAllVectorsChecked();

  // How many rows still lack a vector. Throws SQLiteError.
  struct MissingVectors {
    std::int64_t nodes = 0;
    std::int64_t questions = 0;
    std::int64_t rules = 0;
  };
  MissingVectors missingVectors();

  // The lengths, in bytes and ascending, that the stored vectors of nodes, questions, rules and
  // reference cases have (the empty vector left out): one length when every vector came from
  // one backend. Throws SQLiteError.
  std::vector<std::int64_t> vectorLengths();

  // A question without a vector: its id and the texts it is embedded by.
  struct UnembeddedQuestion {
    std::int64_t id = 0;
    std::string text;
    std::string criteria;
  };
  // Every question without a vector, in the table's order.
  std::vector<UnembeddedQuestion> unembeddedQuestions();

  // ---- The vectors of a rebuild (staged_vector, in the scratch file) ---------------------------

  // The database's own file as SQLite opened it, links resolved: the name the rebuilders' lock
  // and the staging file are made from, the same however the database was named. Empty for a
  // database without a file.
  std::string databaseFile();
  // The staging file of the database file `databaseFile`: "<databaseFile>.rebuild.sqlite".
  static std::string stagingFile(const std::string& databaseFile);
  // Whether there are staged vectors to go on from or to drop: the staging is attached, or
  // something is at its file's path (a link is not followed). Reads no row; makes nothing.
  bool hasStaging();
  // What is in the way of a rebuild at the staging file's path, as StagingFileError's line; none
  // when nothing is there, or a file a rebuild made (which a rebuild goes on from, and which is
  // attached then), and for a database without a file. Examines the path without following a
  // link and writes nothing to what is found there. Outside a transaction; throws SQLiteError
  // when a statement fails.
  std::optional<std::string> stagingObstacle();

  // What a staged vector belongs to.
  enum class Owner { node, question, rule };
  // A node still without a staged vector: its id and the texts it is embedded by.
  struct UnstagedNode {
    std::int64_t id = 0;
    std::string title;
    std::string summary;
  };
  // Up to `limit` nodes with an id above `after` and no vector staged by `backend`, by id.
  std::vector<UnstagedNode> unstagedNodes(std::string_view backend, std::int64_t after, std::int64_t limit);
  // The highest node id, 0 for none: a round of a rebuild stages the nodes up to it.
  std::int64_t lastNodeId();
  // Every question with no vector staged by `backend`, by id.
  std::vector<UnembeddedQuestion> unstagedQuestions(std::string_view backend);
  // Every rule with no vector staged by `backend`, by id.
  std::vector<RuleStore::UnembeddedRule> unstagedRules(std::string_view backend);
  // How many nodes, questions and rules have no vector staged by `backend`.
  MissingVectors unstaged(std::string_view backend);
  // Stores vectors[i], made by `backend`, as the staged vector of `owner` ids[i], for as many as
  // both lists hold (one made before is replaced): up to 256 rows in one statement, each whole,
  // outside the caller's transaction (call it outside one), so that only the staging file is
  // locked and no other process's write to the database is waited for.
  void stage(Owner owner, std::string_view backend, std::span<const std::int64_t> ids,
             std::span<const std::vector<float>> vectors);
  // Removes the staged vectors of every backend but `backend`, and returns how many were left
  // of it: a rebuild goes on from them.
  std::int64_t keepStagedOf(std::string_view backend);
  // How many vectors are staged, of any backend; 0 without a staging file (none is made).
  std::int64_t stagedCount();
  // Removes every staged vector with the staging file (detached first, its journal too);
  // returns how many there were when it was attached (a file not attached is removed unread:
  // 0; something no rebuild made at its path is left). Outside a transaction; the caller holds the rebuilders' lock. A
  // staging file found damaged when it is attached is dropped the same way and made anew.
  std::int64_t dropStaged();
  // The lengths, in bytes and ascending, of the vectors `backend` staged.
  std::vector<std::int64_t> stagedLengths(std::string_view backend);
  // For the caller's transaction: every node, question and rule takes the vector `backend`
  // staged for it (none when there is none), and every reference case's vector is forgotten
  // (they are embedded again as they are used). The staged vectors stay until dropStaged,
  // after the caller's commit.
  void putStagedInPlace(std::string_view backend);

  // ---- The move of the staged node vectors in short transactions ------------------------------
  // The staged node vectors go into a table beside the stored ones, a piece of nodes by id a
  // transaction, while every other reader and writer sees the stored vectors and their backend
  // as they were; one short transaction then puts that table in place (NodeStore's
  // node_vector_aside, node_store.h). A table left beside by a process that ended midway (half
  // filled, or the old one not yet emptied) is only ever cleared. Each of these is called by
  // the one process that holds the rebuilders' lock, outside a transaction but for
  // putAsideInPlace.

  // Whether a table is beside the stored vectors: one being filled, or left to clear.
  bool hasVectorsAside();
  // One step of clearing the table beside the stored vectors, in a transaction of its own: up
  // to `limit` of its rows, and the table once it is empty. Whether there was anything to clear.
  bool clearVectorsAside(std::int64_t limit);
  // One piece of shortening the stored vectors' log of changes before the move prunes it
  // (VectorStore::dropOldestChanges up to the current generation), in a transaction of its own:
  // up to `limit` of its oldest rows. Whether any were dropped.
  bool dropOldVectorChanges(std::int64_t limit);
  // Makes the table beside the stored vectors, empty, in a transaction of its own; nodes made,
  // deleted or renumbered by any connection from then on are followed in it. Call it once
  // clearVectorsAside has cleared what was there.
  void beginVectorsAside();
  // One piece, in a transaction of its own: the first `limit` nodes with an id above `after`
  // take, in the table beside, the vector `backend` staged for them (none when there is none).
  // Returns the last node id of the piece, 0 when no node is above `after`.
  std::int64_t putVectorsAside(std::string_view backend, std::int64_t after, std::int64_t limit);
  // For the caller's transaction, once every node is in the table beside: it takes the place
  // of the stored node vectors (laid out as a freshly migrated file has them, the old table set
  // aside for clearVectorsAside); the vector generation moves on and its log is marked pruned
  // up to it (VectorStore::watch's way), so that a copy of the vectors at any earlier generation
  // is read afresh; every question and rule takes the vector `backend` staged for it (none when
  // there is none), and every reference case's vector is forgotten. The caller sets the backend
  // in the same transaction (its trigger counts the change for the weighing).
  void putAsideInPlace(std::string_view backend);

 private:
  // Attaches the staging when it is not: its file made (`create`) or only when it is there.
  // Whether it is attached.
  bool attachStaging(bool create);
  bool stagingAttached();

  SQLiteDB& db_;
};

}  // namespace drovi
