#pragma once
// Lists of row ids bound into one statement ("... WHERE id IN (?,?,?)"), split into chunks so
// that no statement binds more parameters than SQLite allows (SQLITE_MAX_VARIABLE_NUMBER,
// 32766 by default since SQLite 3.32; a statement over the limit fails to prepare).
//
// Rows of values bound into one statement ("... VALUES (?,?),(?,?)") go the same way, a
// batch of rowBatches at a time (executeInRows).
//
// Usage:
//   const std::vector<std::int64_t> wanted = uniqueIDs(ids);
//   for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
//     rows = db.query(withMarks(kStatementWithIDList, chunk.size()), idParams(chunk));
//   }
//
// Split a list with repeated ids through uniqueIDs first when a repeat in a second chunk
// would give its rows twice. Pure functions but executeInRows, which runs its statement; the
// spans point into the caller's list.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

// The most ids one chunk holds. Small enough that a statement may bind up to four chunks
// (for example two lists, each named twice) and stay well below the default limit.
inline constexpr std::size_t kIDChunkSize = 5000;

// `ids` cut into consecutive pieces of at most `chunkSize` ids (at least 1), in order; an
// empty list gives no chunk.
inline std::vector<std::span<const std::int64_t>> idChunks(std::span<const std::int64_t> ids,
                                                           std::size_t chunkSize = kIDChunkSize) {
  chunkSize = std::max<std::size_t>(chunkSize, 1);
  std::vector<std::span<const std::int64_t>> chunks;
  chunks.reserve((ids.size() + chunkSize - 1) / chunkSize);
  for (std::size_t at = 0; at < ids.size(); at += chunkSize) {
    chunks.push_back(ids.subspan(at, std::min(chunkSize, ids.size() - at)));
  }
  return chunks;
}

// The ids of one or more chunks as statement arguments, in the order given.
inline void appendIDParams(std::vector<SQLParam>& params, std::span<const std::int64_t> ids) {
  params.insert(params.end(), ids.begin(), ids.end());
}
inline std::vector<SQLParam> idParams(std::span<const std::int64_t> ids) {
  std::vector<SQLParam> params;
  params.reserve(ids.size());
  appendIDParams(params, ids);
  return params;
}

// The most rows one statement of many rows (withRows) writes: a power of two.
inline constexpr std::size_t kRowBatch = 256;

// The sizes of the statements that write `total` rows, at most `most` (a power of two) each:
// as many of `most` as fit, then what is left as powers of two, largest first. So the
// statements of one kind take at most a few texts, each kept prepared by the connection.
inline std::vector<std::size_t> rowBatches(std::size_t total, std::size_t most = kRowBatch) {
  std::vector<std::size_t> sizes(total / most, most);
  for (std::size_t size = most / 2; size > 0; size /= 2) {
    if ((total % most) & size) sizes.push_back(size);
  }
  return sizes;
}

// Runs `statement` (one row of marks followed by "*", see withRows) over `rows`, in the
// batches rowBatches gives: `append(params, row)` adds one row's arguments. The statement runs
// as the caller's: `caller`, left to its default, is the file of the call. Throws
// SQLiteError; the statements that ran before stay for the caller's transaction to decide.
template <StatementFile File, class Row, class Append>
void executeInRows(SQLiteDB& db, const FileStatement<File>& statement, std::span<const Row> rows, Append append,
                   CalledIn<File> caller = __builtin_FILE()) {
  std::vector<SQLParam> params;
  std::size_t at = 0;
  for (const std::size_t count : rowBatches(rows.size())) {
    params.clear();
    for (const Row& row : rows.subspan(at, count)) append(params, row);
    db.execute(withRows(statement, count), params, caller);
    at += count;
  }
}

// `ids` with repeats removed, each id kept at its first position.
inline std::vector<std::int64_t> uniqueIDs(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> unique;
  unique.reserve(ids.size());
  std::unordered_set<std::int64_t> seen;
  seen.reserve(ids.size());
  for (std::int64_t id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  return unique;
}

}  // namespace drovi
