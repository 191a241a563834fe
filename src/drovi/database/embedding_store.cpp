#include "drovi/database/embedding_store.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "drovi/database/database_errors.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/statements.h"
#include "drovi/database/vector_store.h"
#include "drovi/platform/files.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

DROVI_SQL(kNodesWithoutVector, "SELECT count(*) FROM node_vector WHERE embedding IS NULL");
DROVI_SQL(kQuestionsWithoutVector, "SELECT count(*) FROM question WHERE embedding IS NULL");
DROVI_SQL(kRulesWithoutVector, "SELECT count(*) FROM rule WHERE embedding IS NULL");
DROVI_SQL(kUnembeddedQuestionTexts, "SELECT id, text, criteria FROM question WHERE embedding IS NULL");
// length() of a blob reads the row's header, not the vector.
DROVI_SQL(kVectorLengths,
          "SELECT length(embedding) AS bytes FROM node_vector WHERE length(embedding) > 0 "
          "UNION SELECT length(embedding) FROM question WHERE length(embedding) > 0 "
          "UNION SELECT length(embedding) FROM rule WHERE length(embedding) > 0 "
          "UNION SELECT length(embedding) FROM reference_case WHERE length(embedding) > 0 ORDER BY bytes");

// The vectors of a rebuild, in the scratch file attached as `staging`. The main file has no
// table of that name (migration 22 dropped it), so the unqualified name reads the staging's.
// Each reader of what is still to be staged finds the rows without a staged row of the backend
// through the table's primary key.
DROVI_SQL(kMainFile, "SELECT file FROM pragma_database_list WHERE name = 'main'");
DROVI_SQL(kStagingAttached, "SELECT count(*) FROM pragma_database_list WHERE name = 'staging'");
DROVI_SQL(kAttachStaging, "ATTACH DATABASE ? AS staging");
DROVI_SQL(kDetachStaging, "DETACH DATABASE staging");
// Scratch: a kill keeps it whole through its journal; a lost machine loses only the rebuild's
// progress, which starts again.
DROVI_SQL_OF(staging, kStagingJournal, "PRAGMA staging.journal_mode = TRUNCATE");
DROVI_SQL_OF(staging, kStagingSynchronous, "PRAGMA staging.synchronous = OFF");
// A vector of 512 dimensions is a row of 2 KiB: one to a page of 4 KiB, which would leave half
// the file empty. On pages of 64 KiB (set before the file's first table) the rows fill them.
DROVI_SQL_OF(staging, kStagingPageSize, "PRAGMA staging.page_size = 65536");
// Whether the file attached holds the table of staged vectors: a file that does not (and is
// not empty) is no rebuild's, and is left as it is.
DROVI_SQL_OF(staging, kStagingHasLayout,
             "SELECT count(*) FROM staging.sqlite_master WHERE type = 'table' AND name = 'staged_vector'");
DROVI_SQL_OF(staging, kStagingLayout,
             "CREATE TABLE IF NOT EXISTS staging.staged_vector(kind TEXT NOT NULL, item_id INTEGER NOT NULL, "
             "backend TEXT NOT NULL, embedding BLOB NOT NULL, PRIMARY KEY(kind, item_id))");
DROVI_SQL(kLastNodeId, "SELECT coalesce(max(id), 0) FROM node");
DROVI_SQL(kUnstagedNodes,
          "SELECT n.id, n.title, n.summary FROM node AS n WHERE n.id > ?1 AND NOT EXISTS (SELECT 1 FROM "
          "staged_vector AS s WHERE s.kind = 'node' AND s.item_id = n.id AND s.backend = ?2) ORDER BY n.id LIMIT ?3");
DROVI_SQL(kUnstagedQuestions,
          "SELECT q.id, q.text, q.criteria FROM question AS q WHERE NOT EXISTS (SELECT 1 FROM staged_vector AS s "
          "WHERE s.kind = 'question' AND s.item_id = q.id AND s.backend = ?) ORDER BY q.id");
DROVI_SQL(kUnstagedRules,
          "SELECT r.id, r.title, r.cond, r.implication FROM rule AS r WHERE NOT EXISTS (SELECT 1 FROM staged_vector "
          "AS s WHERE s.kind = 'rule' AND s.item_id = r.id AND s.backend = ?) ORDER BY r.id");
DROVI_SQL(kUnstagedCounts,
          "SELECT (SELECT count(*) FROM node AS n WHERE NOT EXISTS (SELECT 1 FROM staged_vector AS s WHERE "
          "s.kind = 'node' AND s.item_id = n.id AND s.backend = ?1)) AS nodes, "
          "(SELECT count(*) FROM question AS q WHERE NOT EXISTS (SELECT 1 FROM staged_vector AS s WHERE "
          "s.kind = 'question' AND s.item_id = q.id AND s.backend = ?1)) AS questions, "
          "(SELECT count(*) FROM rule AS r WHERE NOT EXISTS (SELECT 1 FROM staged_vector AS s WHERE "
          "s.kind = 'rule' AND s.item_id = r.id AND s.backend = ?1)) AS rules");
// Rows of a batch in one statement, run outside any transaction of the caller's: SQLite then
// locks only the staging file it writes, so a batch never waits for another process's write to
// the database (BEGIN IMMEDIATE would take the database's lock too).
DROVI_SQL_OF(staging, kStageVectors,
             "INSERT INTO staged_vector(kind, item_id, backend, embedding) VALUES (?, ?, ?, ?)* "
             "ON CONFLICT(kind, item_id) DO UPDATE SET backend = excluded.backend, embedding = excluded.embedding");
// The rows one statement stages at most.
constexpr std::size_t kStagedRowsAStatement = 256;
DROVI_SQL_OF(staging, kDropStagedOfOthers, "DELETE FROM staged_vector WHERE backend <> ?");
DROVI_SQL_OF(staging, kStagedCount, "SELECT count(*) FROM staged_vector");
DROVI_SQL_OF(staging, kStagedLengths,
             "SELECT DISTINCT length(embedding) AS bytes FROM staged_vector WHERE backend = ? ORDER BY bytes");

// What is found at the path of a staging file.
enum class StagingShape {
  missing,     // nothing
  scratch,     // a regular file, empty or a SQLite file with a rollback journal: a rebuild's
  link,        // a symbolic link, dangling or not
  folder,      // a folder
  notRegular,  // a pipe, socket or device
  foreign,     // a regular file of something else
  unreadable,  // it could not be examined
};

// The first bytes of every SQLite file, and the offsets of its write and read versions (1 for
// a rollback journal, as the staging keeps; 2 for WAL, which it never is).
constexpr char kSQLiteHeader[] = "SQLite format 3";
constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kWriteVersion = 18;
constexpr std::size_t kReadVersion = 19;

// What `file` is, examined without following a link in its place and without changing it.
StagingShape stagingShape(const std::string& file) {
  files::RegularFile opened = files::openRegularFile(file, files::OpenFor::reading);
  switch (opened.outcome) {
    case files::RegularFile::Outcome::missing:
      return StagingShape::missing;
    case files::RegularFile::Outcome::link:
      return StagingShape::link;
    case files::RegularFile::Outcome::notRegular: {
      std::error_code error;
      return std::filesystem::is_directory(std::filesystem::symlink_status(file, error)) ? StagingShape::folder
                                                                                         : StagingShape::notRegular;
    }
    case files::RegularFile::Outcome::failed:
      return StagingShape::unreadable;
    case files::RegularFile::Outcome::opened:
      break;
  }
  if (opened.size == 0) return StagingShape::scratch;
  std::array<unsigned char, kHeaderBytes> header{};
  if (opened.size < header.size()) return StagingShape::foreign;
  if (files::readAt(opened.file, header.data(), header.size(), 0)) return StagingShape::unreadable;
  const bool sqlite = std::memcmp(header.data(), kSQLiteHeader, sizeof kSQLiteHeader) == 0;
  return sqlite && header[kWriteVersion] == 1 && header[kReadVersion] == 1 ? StagingShape::scratch
                                                                           : StagingShape::foreign;
}

// Why `shape` at `file` is in a rebuild's way, as one line naming it; none when it is not.
std::optional<std::string> stagingObstacleText(const std::string& file, StagingShape shape) {
  std::string what;
  switch (shape) {
    case StagingShape::missing:
    case StagingShape::scratch:
      return std::nullopt;
    case StagingShape::link:
      what = "is a symbolic link";
      break;
    case StagingShape::folder:
      what = "is a folder";
      break;
    case StagingShape::notRegular:
      what = "is not a regular file";
      break;
    case StagingShape::foreign:
      what = "is a file that no rebuild made";
      break;
    case StagingShape::unreadable:
      what = "cannot be examined";
      break;
  }
  return file + " " + what + ", where a rebuild keeps the vectors it makes; it is left as it is: remove it";
}

// Removes the staging file `file` and its journal, each only when it is a regular file (and the
// staging file one a rebuild made): a link or anything else in their place is left alone. What
// cannot be removed now (the folder's rights changed) goes at a later drop.
void removeStagingFiles(const std::string& file) {
  std::error_code error;
  const std::string journal = file + "-journal";
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(journal, error))) {
    std::filesystem::remove(journal, error);
  }
  if (stagingShape(file) == StagingShape::scratch) std::filesystem::remove(file, error);
}

// SQLite's code for a file that cannot be opened, as SQLiteDB throws it for the database's.
constexpr int kCannotOpen = 14;

// The name SQLite attaches for a database without a file: a staging in memory.
constexpr const char* kStagingInMemory = ":memory:";

const char* stagedOwnerName(EmbeddingStore::Owner owner) {
  switch (owner) {
    case EmbeddingStore::Owner::node:
      return "node";
    case EmbeddingStore::Owner::question:
      return "question";
    case EmbeddingStore::Owner::rule:
      return "rule";
  }
  return "node";
}

}  // namespace

void EmbeddingStore::forgetAllVectors() {
  db_.transaction([&] { forgetAllVectorsChecked(); });
}

void EmbeddingStore::forgetAllVectorsChecked() {
  NodeStore(db_).forgetVectors();
  QuestionStore(db_).forgetVectors();
  RuleStore(db_).forgetVectors();
  ReferenceCaseStore(db_).forgetVectors();
}

EmbeddingStore::MissingVectors EmbeddingStore::missingVectors() {
  return {.nodes = db_.scalarInt(kNodesWithoutVector),
          .questions = db_.scalarInt(kQuestionsWithoutVector),
          .rules = db_.scalarInt(kRulesWithoutVector)};
}

std::vector<std::int64_t> EmbeddingStore::vectorLengths() {
  std::vector<std::int64_t> lengths;
  for (const Row& row : db_.query(kVectorLengths)) lengths.push_back(row.int64("bytes"));
  return lengths;
}

std::vector<EmbeddingStore::UnembeddedQuestion> EmbeddingStore::unembeddedQuestions() {
  return orEmpty([&] {
    std::vector<UnembeddedQuestion> questions;
    for (const Row& row : db_.query(kUnembeddedQuestionTexts)) {
      questions.push_back({row.int64("id"), row.text("text"), row.text("criteria")});
    }
    return questions;
  });
}

std::string EmbeddingStore::databaseFile() {
  const std::string file = db_.query(kMainFile).at(0).text("file");
  if (file.empty()) return file;
  // SQLite names the file it opened; links on the way are resolved here in any case, so that
  // every name of one file gives one lock and one staging.
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(file, error);
  return error ? file : resolved.string();
}

std::string EmbeddingStore::stagingFile(const std::string& databaseFile) { return databaseFile + ".rebuild.sqlite"; }

bool EmbeddingStore::stagingAttached() { return db_.scalarInt(kStagingAttached) > 0; }

bool EmbeddingStore::hasStaging() {
  if (stagingAttached()) return true;
  const std::string main = databaseFile();
  if (main.empty()) return false;
  return stagingShape(stagingFile(main)) != StagingShape::missing;
}

std::optional<std::string> EmbeddingStore::stagingObstacle() {
  const std::string main = databaseFile();
  if (main.empty()) return std::nullopt;
  const std::string file = stagingFile(main);
  const StagingShape shape = stagingShape(file);
  if (shape != StagingShape::scratch) return stagingObstacleText(file, shape);
  // A SQLite file is a rebuild's only when it holds the staged vectors' table: attaching it
  // finds out, and keeps it attached for the rebuild.
  try {
    attachStaging(false);
  } catch (const StagingFileError& error) {
    // handled: another program's SQLite file at the path, which is what this reports.
    return error.what();
  }
  return std::nullopt;
}

bool EmbeddingStore::attachStaging(bool create) {
  if (stagingAttached()) return true;
  const std::string main = databaseFile();
  std::string file = kStagingInMemory;
  if (!main.empty()) {
    file = stagingFile(main);
    // Only a file a rebuild made is attached: a link (never followed), a folder or another
    // program's file in its place is refused, and left as it is.
    const StagingShape shape = stagingShape(file);
    if (shape == StagingShape::missing && !create) return false;
    if (const std::optional<std::string> obstacle = stagingObstacleText(file, shape)) {
      throw StagingFileError(*obstacle);
    }
    // Made private, as the database is, and never through a link found in its place.
    const files::RegularFile made =
        files::openRegularFile(file, create ? files::OpenFor::creating : files::OpenFor::readingAndWriting, 0600);
    if (made.outcome == files::RegularFile::Outcome::missing && !create) return false;
    if (made.outcome != files::RegularFile::Outcome::opened) {
      throw SQLiteError(kCannotOpen, "the rebuild's staging file " + file + " cannot be opened (" +
                                         (made.error ? made.error.message() : std::string("not a file")) + ")");
    }
  } else if (!create) {
    return false;
  }
  const auto attach = [&] {
    db_.execute(kAttachStaging, {file});
    // A SQLite file with a rollback journal but without the staging's table is another
    // program's: detached before anything is written to it.
    std::error_code sizeError;
    if (!main.empty() && db_.scalarInt(kStagingHasLayout) == 0 && std::filesystem::file_size(file, sizeError) > 0 &&
        !sizeError) {
      db_.execute(kDetachStaging);
      throw StagingFileError(*stagingObstacleText(file, StagingShape::foreign));
    }
    db_.execute(kStagingPageSize);
    db_.execute(kStagingJournal);
    db_.execute(kStagingSynchronous);
    db_.execute(kStagingLayout);
  };
  try {
    attach();
  } catch (const DatabaseDamagedError&) {
    // handled fault: these statements read only the staging file, so the damage is the
    // scratch file's (a machine lost while it was written): it is dropped and made anew, and
    // the rebuild starts again. A second failure passes on.
    if (main.empty()) throw;
    if (stagingAttached()) db_.execute(kDetachStaging);
    removeStagingFiles(file);
    if (!create) return false;
    if (files::openRegularFile(file, files::OpenFor::creating, 0600).outcome != files::RegularFile::Outcome::opened) {
      throw;
    }
    attach();
  }
  return true;
}

std::vector<EmbeddingStore::UnstagedNode> EmbeddingStore::unstagedNodes(std::string_view backend, std::int64_t after,
                                                                        std::int64_t limit) {
  attachStaging(true);
  std::vector<UnstagedNode> nodes;
  for (const Row& row : db_.query(kUnstagedNodes, {after, backend, limit})) {
    nodes.push_back({row.int64("id"), row.text("title"), row.text("summary")});
  }
  return nodes;
}

std::int64_t EmbeddingStore::lastNodeId() { return db_.scalarInt(kLastNodeId); }

std::vector<EmbeddingStore::UnembeddedQuestion> EmbeddingStore::unstagedQuestions(std::string_view backend) {
  attachStaging(true);
  std::vector<UnembeddedQuestion> questions;
  for (const Row& row : db_.query(kUnstagedQuestions, {backend})) {
    questions.push_back({row.int64("id"), row.text("text"), row.text("criteria")});
  }
  return questions;
}

std::vector<RuleStore::UnembeddedRule> EmbeddingStore::unstagedRules(std::string_view backend) {
  attachStaging(true);
  std::vector<RuleStore::UnembeddedRule> rules;
  for (const Row& row : db_.query(kUnstagedRules, {backend})) {
    rules.push_back({row.int64("id"), row.text("title"), row.text("cond"), row.text("implication")});
  }
  return rules;
}

EmbeddingStore::MissingVectors EmbeddingStore::unstaged(std::string_view backend) {
  attachStaging(true);
  const Row row = db_.query(kUnstagedCounts, {backend}).at(0);
  return {.nodes = row.int64("nodes"), .questions = row.int64("questions"), .rules = row.int64("rules")};
}

void EmbeddingStore::stage(Owner owner, std::string_view backend, std::span<const std::int64_t> ids,
                           std::span<const std::vector<float>> vectors) {
  const std::size_t n = std::min(ids.size(), vectors.size());
  attachStaging(true);
  for (std::size_t first = 0; first < n; first += kStagedRowsAStatement) {
    const std::size_t end = std::min(n, first + kStagedRowsAStatement);
    std::vector<SQLParam> args;
    args.reserve(4 * (end - first));
    for (std::size_t i = first; i < end; ++i) {
      args.emplace_back(stagedOwnerName(owner));
      args.emplace_back(ids[i]);
      args.emplace_back(backend);
      args.emplace_back(SQLBlob(Vector::data(vectors[i])));
    }
    db_.execute(withRows(kStageVectors, end - first), args);
  }
}

std::int64_t EmbeddingStore::keepStagedOf(std::string_view backend) {
  attachStaging(true);
  // Outside a transaction, as stage: the staging file alone is locked.
  db_.execute(kDropStagedOfOthers, {backend});
  return db_.scalarInt(kStagedCount);
}

std::int64_t EmbeddingStore::stagedCount() { return attachStaging(false) ? db_.scalarInt(kStagedCount) : 0; }

std::int64_t EmbeddingStore::dropStaged() {
  // A file not attached is removed unread: it may be one a lost machine left damaged.
  const std::int64_t staged = stagingAttached() ? db_.scalarInt(kStagedCount) : 0;
  if (stagingAttached()) db_.execute(kDetachStaging);
  const std::string main = databaseFile();
  if (!main.empty()) removeStagingFiles(stagingFile(main));
  return staged;
}

std::vector<std::int64_t> EmbeddingStore::stagedLengths(std::string_view backend) {
  attachStaging(true);
  std::vector<std::int64_t> lengths;
  for (const Row& row : db_.query(kStagedLengths, {backend})) lengths.push_back(row.int64("bytes"));
  return lengths;
}

bool EmbeddingStore::hasVectorsAside() { return NodeStore(db_).hasAsideVectors(); }

bool EmbeddingStore::clearVectorsAside(std::int64_t limit) {
  return db_.transaction([&] { return NodeStore(db_).clearAsideVectors(limit); });
}

bool EmbeddingStore::dropOldVectorChanges(std::int64_t limit) {
  return db_.transaction([&] {
    VectorStore vectors(db_);
    const std::optional<std::int64_t> generation = vectors.state().generation;
    return generation && vectors.dropOldestChanges(*generation, limit) > 0;
  });
}

void EmbeddingStore::beginVectorsAside() {
  db_.transaction([&] { NodeStore(db_).beginAsideVectors(); });
}

std::int64_t EmbeddingStore::putVectorsAside(std::string_view backend, std::int64_t after, std::int64_t limit) {
  attachStaging(false);
  return db_.transaction([&] {
    NodeStore nodes(db_);
    const std::int64_t through = nodes.asideVectorsPieceEnd(after, limit);
    if (through > 0) nodes.putAsideVectors(backend, after, through);
    return through;
  });
}

void EmbeddingStore::putAsideInPlace(std::string_view backend) {
  db_.transaction([&] {
    NodeStore(db_).takeAsideVectors();
    SettingsStore(db_).moveVectorGenerationOn();
    VectorStore vectors(db_);
    if (const std::optional<std::int64_t> generation = vectors.state().generation) vectors.prune(*generation);
    QuestionStore(db_).takeStagedVectors(backend);
    RuleStore(db_).takeStagedVectors(backend);
    ReferenceCaseStore(db_).forgetVectors();
  });
}

void EmbeddingStore::putStagedInPlace(std::string_view backend) {
  db_.transaction([&] {
    NodeStore(db_).takeStagedVectors(backend);
    QuestionStore(db_).takeStagedVectors(backend);
    RuleStore(db_).takeStagedVectors(backend);
    ReferenceCaseStore(db_).forgetVectors();
  });
}

}  // namespace drovi
