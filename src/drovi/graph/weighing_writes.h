#pragma once
// The writing of a weighing pass (graph/event_weights.h): the plan's transactions, a piece each
// (storeWeighing, declared there), and what a pass reads and writes of its settings before
// and around it: the count of changes to its inputs, the steady mark, the default half-lives.
// Internal to the weighing.
//
// Failure: readChanges and steadyEvents give nothing on a database error; writeDefaultHalfLives
// drops one (the pass weighs by the defaults all the same).
//
// Thread safety: any thread; each piece's transaction takes the database's write lock, none is held
// between two pieces.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "drovi/graph/event_weights.h"
#include "drovi/platform/clock.h"

namespace drovi {

class SQLiteDB;
class Store;

namespace weighing {

// The digest of what moves every event's weight, as the last pass stored it.
inline constexpr const char* kBasisKey = "weights.basis";
// The open questions the last pass weighed by, each with a digest of its vector
// (PassInputs::weighedQuestions).
inline constexpr const char* kQuestionsKey = "weights.questions";
// Counts the changes to what a pass reads: the schema's triggers add one per changed row of
// the pass's inputs; a pass, whose own writes the triggers do not see, adds one for all of its
// writes.
inline constexpr const char* kChangesKey = "weights.changes";

// The count of changes; absent when its setting is (or a read fails).
std::optional<std::int64_t> readChanges(Store& store);
// Writes the default half-life of every kind the database has none for, when there is a
// current event to weigh.
void writeDefaultHalfLives(Store& store);
// The number of current events the last pass found, when the database is marked steady at
// `now` (nothing counted since that pass, and `now` within its mark); absent otherwise.
std::optional<std::int64_t> steadyEvents(Store& store, TimePoint now);

// The number of current events as the steady mark keeps it, when `changes` (the count of
// changes read by a pass before it reads anything) is still the count the mark was made at:
// every insert, delete or change of kind of a node is counted, so no event came or went since
// the pass that made it counted them. Absent otherwise (or on a database error).
std::optional<std::int64_t> keptEventCount(Store& store, std::optional<std::int64_t> changes);
// The number of current events: the kept one (above) when it holds, else counted; absent on a
// database error.
std::optional<std::int64_t> currentEventCount(Store& store, std::optional<std::int64_t> changes);

// What a pass over every event writes for one chunk of events (by id).
struct WeighedChunk {
  // The rows and credits to write, by id.
  std::vector<EventWeighing> events;
  // Every event's next time to be weighed (absent: not for age or credit), by id; they stand
  // for every due row of the ids from `first` to `last`, so that a stored one of another node
  // in that range is dropped.
  std::vector<std::pair<std::int64_t, std::optional<double>>> dues;
  std::int64_t first = 0, last = 0;
  // Whether every read of the pass so far succeeded: the notes of the chunk's ids are
  // forgotten only then.
  bool complete = true;
  // The stored bearings forgotten first (those of every node from `first` to `last`, or those
  // of the nodes listed, sorted), then the chunk's events' bearings added.
  bool clearBearing = false;
  std::vector<std::int64_t> dropBearing;
  std::vector<QuestionBearing> bearing;
};
// Hands what the transaction writes for a chunk of events to it.
using ChunkWriter = std::function<void(WeighedChunk&)>;
// Sets what runs after each piece of a pass in pieces is committed, on the pass's thread, with
// no lock of the database held: for tests that read or write between two pieces. Unset in the
// program; set it only while no pass runs.
void setAfterPiece(std::function<void()> hook);

// Makes again each node index that holds the weight (node_event_time, node_sphere) that the
// database lacks, as a pass in pieces that set them aside and ended before its remake (a process
// killed) leaves them, each in a transaction of its own; but never while a pass has them aside
// on purpose: such a pass holds the lock "<database>.weighing.lock" (shared) from before it drops
// them until it has made them again, and this makes them only when it has that lock exclusive,
// without waiting. Nothing is done when none is missing (one read of the schema), when the lock
// file cannot be had, or on a database error (dropped: the next start tries again).
void remakeIndexesLeftAside(SQLiteDB& db);

// Writes a pass over every one of `events` current events while it decides them `chunk` at a
// time: `decide` runs with a writer for each chunk of events, and returns the plan of the rest
// (no events, due times or bearings), written after them; `changes` is the count of changes
// before the pass read anything. Each chunk is written in pieces of `piece` events, each piece
// in a transaction of its own (with the triggers off and the page cache sized for two chunks'
// rows, or for the index entries of `events` events where that is more, within a bound), so that
// no transaction holds the database for long; a piece forgets the stale notes of its ids only
// while nothing but the pass was counted since it read, and the notes of moved entities,
// sources and questions go, on that condition, with the last one (see PieceWriter in the .cpp).
// When its first chunk says it writes the weights of most nodes, the node indexes that hold the
// weight are dropped (NodeStore::setAsideWeightIndexes) in a transaction of their own before
// its first piece, and made again after its last, each in a transaction of its own, however the
// pass ends (a missing one too); readers meanwhile read the same rows without them.
// With `piece` 0 or no fewer than `events`, every chunk is read, decided and written inside one
// transaction instead, as storeWeighing does; then the node indexes that hold the weight, set
// aside on the same condition, are made again once after the writes inside the same
// transaction. Either way they are made again by sorts in temporary files or, where none can be
// had, in memory (not for more nodes than such a sort may hold, whose entries are moved in
// place instead). Throws SQLiteError when a transaction fails; it is rolled back then, and of a
// pass in pieces the pieces written before stay (with the notes of the rest, for the next pass).
void streamWeighing(Store& store, std::size_t chunk, std::size_t piece, std::int64_t events,
                    std::optional<std::int64_t> changes, TimePoint written,
                    const std::function<WeighingPlan(const ChunkWriter&)>& decide);

}  // namespace weighing
}  // namespace drovi
