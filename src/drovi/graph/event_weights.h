#pragma once
// The weighing of events: every current event's explained weight (Significance, records/
// significance.h), stored as its row of table weight and as node.weight, and the credit of
// each event's first reporter in table source_score.
//
// A pass reads everything it needs first and works out every factor outside the database
// transaction (prepareWeighing), then writes the rows and credits in pieces of kWeighingPiece
// nodes by id, each a short transaction that waits for no thread (storeWeighing), so that no
// other process waits long for the database. reweigh() does both; it runs at every start, so its
// cost is every command's, and it weighs only the events whose weight a change since the last
// pass can move, with the same outcome as a pass over every event:
// - Triggers of the schema (script 17) note, in the writing statement's transaction, what
//   changed: the events whose own row, signals, "involves" edges, stored weight row or vector
//   changed (table weighing_stale), the entities whose number of "involves" edges moved (their
//   events' centrality moves; weighing_moved), the sources whose reliability record moved
//   (their reports' events; weighing_moved_source), and the questions whose probability
//   changed (weighing_moved_question). A pass weighs those events, and each
//   piece of its writes clears the stale notes of its range of ids when nothing but the pass was
//   counted since it read (the count of changes, below, says so), its last transaction the
//   other notes on the same condition; otherwise they stay for the next pass, as do the notes of
//   the ranges a pass that ends early did not write. The pass's
//   own writes are not noted (it writes with the triggers switched off on its connection,
//   SQLiteDB::withoutTriggers): its rows are what it worked out, its credits are in the records
//   it weighed by, and noting them would only write notes for the pass to clear.
// - A source's record moves only its events' reliability: the events of a moved source that
//   nothing else marked are weighed again by their stored factors, reading only their
//   signals and stored rows, and only the rows that leave tolerance are written. A row whose
//   reliability alone moved is within tolerance while its effective weight stays within 0.1 %
//   of the new one (as for age, below): a credit moves a record of some hundred reports by
//   far less, so the credits falling due every few seconds on a large graph rewrite a
//   source's events only once they add up to more.
// - A moved probability moves only the consequence of the events bearing on the question
//   (weighing_bearing, which keeps each event's similarity to each open question it is close
//   enough to): their consequence is worked out from those stored similarities and the
//   questions' weights now, the same bits as from the vectors, and they are weighed again by
//   their stored factors as for a source's record (no vector, no signal's text beyond what
//   their reliability needs); only the rows whose consequence or weight moved are written. An
//   event whose stored bearings lack a similarity (kept before it was) is weighed whole.
// - A pass weighs by the sources' records as its own credits leave them (it adds its credits
//   to the stored records before it weighs, and re-weighs the other events of the sources
//   it credits as above), so that its credits leave nothing for the next pass.
// - Age: a stored row is kept while its effective weight stays within 0.1 % of what the pass
//   would work out, for the pass's horizon (half the time in which the fastest-ageing kind
//   moves a weight by 0.1 %). Each weighed event's row records (table weighing_due) when that
//   stops holding, or when its first reporter's credit falls due, whichever comes first; a
//   pass weighs the events due by its time. The stored weights thus age in steps, each
//   event's own, and a pass never reads every event for time alone. A pass of what changed
//   keeps a stored time still ahead that is earlier than the one it works out (an event weighed
//   early is weighed as a full pass would weigh it), so that a moved record or probability
//   that only puts its events' times later writes none of them.
// - A question asked (once embedded), closed, deleted or given another vector moves only the
//   consequence of the events its vector is close to, or was. The settings key
//   "weights.questions" keeps the open questions each pass weighed by, each with a digest of
//   its vector, written in the pass's last transaction. A pass of what changed that finds
//   another list works out the similarity of each question added or changed to every current
//   event's vector (read a block at a time, as below; it writes nothing of them but the
//   bearings), reads the stored bearings of the events bearing on a question that moved, and
//   weighs those events and the new question's again by their stored factors as for a moved
//   probability: their consequence from their stored similarities without the moved questions'
//   and with the new ones (the same bits as from the vectors), their bearings written so. A
//   pass that cannot follow them (no list, a read failed) weighs every event, and so does one
//   that weighs most events anyway, which then works every factor from the vectors out anew.
//   Two passes whose pieces cross (another process's pass stored its list while this one
//   wrote) may each have written some events' bearings: the later keeps only the questions both
//   weighed by alike, and marks every other one either names unsettled, so that the next pass
//   follows it again (weighing::settledQuestions).
// - What moves every event's weight forces a pass over every event: the half-lives in force,
//   the largest number of "involves" edges of any entity (the normaliser of centrality), and
//   the embedding backend. Their digest is kept in the settings key "weights.basis", written by
//   every pass; a pass that finds another digest (or none, as after an upgrade that changes the
//   digest's form) weighs every event and makes weighing_due and weighing_bearing anew. So does
//   a pass that finds most events to weigh anyway, or an open question of negative weight.
// - Only an event weighed for the first time searches every current event's vectors for its
//   novelty, and it searches them in the vector index attached to the store (vector_index.h:
//   the copy beside the database, caught up from the log of changes), which the caller hands
//   over (WeighingVectors) and which a pass asks for only then, so that a start with no new
//   event does not load it. The index answers with the nearest the database's vectors give
//   (the same values, equal scores in ascending ids); where it cannot (no index given, the
//   event's vector of another length than the index's, the index not brought up to date),
//   the pass reads every current event's vector from the database instead. The other
//   vectors (the events' own, for their bearing on the open questions) come from the
//   database. Vectors read from the database are read a block of a few thousand events at a
//   time (by id; the new events' own vectors first and held throughout).
// - The factors that depend on vectors (novelty, consequence, the questions an event bears
//   on) are kept from the stored row of every event the triggers did not mark stale, by a
//   pass of what changed whose digest (above) is unchanged: the event's vector did not move (a
//   moved probability or question replaces the consequence and bearings, above).
//   So a pass for time passing or a source's record reads no vector at all. A pass over every
//   event on request (WeighingScope::Every) works them all out anew; a pass that missed an
//   input stores no digest, so that the next one does too.
// - The default half-lives are written before the count of changes is read (they move no
//   weight), so that the first pass over new events clears its notes.
// - What a pass holds per event is small (numbers, no texts), and its plan keeps only the
//   events it writes. A pass over every event of more events than a chunk (kWeighingChunk)
//   holds one chunk: inside its transaction it reads every current event's id and every
//   entity's degree, then the chunks of events in the order of ids twice, first for the
//   credits its records are to hold, then to read each chunk's events, reports, stored rows
//   and actors (outside any transaction), decide them and write their rows, credits, due times
//   and bearings as it goes, in pieces.
// - The market snapshots are read only when an event young enough for market confirmation
//   is weighed for the first time.
// - A start soon after another with nothing changed in between does not weigh at all.
//   Triggers on every table and column a pass reads count each changed row in the settings
//   key "weights.changes" (a pass that writes counts itself once). A pass that read everything without an error, with
//   no change counted between its reading and its transaction and no change noted after it, writes "weights.steady":
//   the count after its own writes, its time, and its end (the horizon, and no later than the first event falling due).
//   Until then, while the count is unchanged, reweigh() reads only the two settings. A pass of what changed that
//   finds the count as the mark has it takes the number of current events from the mark rather than counting
//   them (every insert, delete or change of kind of a node moves the count). A pass that finds nothing to write
//   still writes the mark, without waiting for another writer (it is dropped when the database is busy).
//
// Crediting happens once per event, also across passes that overlap in time or run in
// several processes: the credited flag is read again inside the transaction, which holds
// the database's write lock.
//
// The engine runs a pass at the end of every start and for the weights command, with its
// store, clock and log. A pass's statements are WeighingStore's (database/weighing_store.h)
// and the settings operations of Store.
//
// Thread safety: any thread; concurrent passes are safe (see above). The product may run on
// up to four threads of its own, all joined before the transaction starts.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/platform/clock.h"
#include "drovi/records/significance.h"

namespace drovi {

class Store;
class VectorIndex;

// The independent outlet behind a report. For signals of kind "harvest", "scan" and
// "community": the host after the first "Source: https://" in the body (else after the first
// "Source: http://"), up to the first "/" or space, reduced to its last two dot-separated
// labels and lower-cased, when it has at least two labels. Otherwise the source name
// lower-cased. Pure.
std::string origin(std::string_view kind, std::string_view name, std::string_view body);

// What a pass decided about crediting one event's first reporter.
enum class ReporterCredit { None, Confirm, Unconfirm };

// One event's outcome of a pass, before it is stored.
struct EventWeighing {
  Significance significance;
  // Whether the event's row was credited when the pass read it.
  bool credited = false;
  // What the crediting rule says now, and about whom.
  ReporterCredit credit = ReporterCredit::None;
  // Filled only when the credit is still to be given (not credited, a credit decided).
  std::string firstReporter;
  std::string firstReporterKind;
  // Whether the row and node.weight are written: false when the stored row differs only by
  // less than 0.1 % of its effective weight through the passing of time.
  bool write = true;
};

// An event whose vector is close enough to an open question's (similarity above 0.45) for the
// question to count in its consequence, with the similarity: what a moved probability needs
// to work the event's consequence out again without its vector.
struct QuestionBearing {
  std::int64_t question = 0;
  std::int64_t event = 0;
  float similarity = 0;

  friend bool operator==(const QuestionBearing&, const QuestionBearing&) = default;
  friend auto operator<=>(const QuestionBearing&, const QuestionBearing&) = default;
};

// The vector index attached to the pass's store, asked for only when a new event's neighbours
// are searched; empty: the database alone.
using WeighingVectors = std::function<const VectorIndex&()>;

// Which events a pass weighs: those a change since the last pass can move (every event when
// the digest of what moves them all changed), or every current event.
enum class WeighingScope { Changed, Every };

// What a pass does when its writes fail with a database error: logs it and returns, as a pass
// that runs beside a command's own work does (a start, an extraction), or logs it and throws
// the SQLiteError, for a caller whose work is the weighing (the weights command).
enum class WeighingFailure { Logged, Thrown };

// Everything a pass writes, worked out in advance.
struct WeighingPlan {
  TimePoint now = 0;
  // The events whose row is written or whose first reporter is credited, in the order read;
  // the others' outcome is their stored row, and the plan keeps nothing of them.
  std::vector<EventWeighing> events;
  // The new value of the settings key "weights.basis" (the digest of what moves every
  // event's weight), and whether it differs from the stored one.
  std::string basis;
  bool writeBasis = true;
  // The basis as the pass read it (absent: none was stored). When another pass stored another
  // basis meanwhile, their pieces may have crossed: unless that one is this pass's too, the
  // last transaction stores an empty basis, so that the next pass weighs every event.
  std::optional<std::string> basisRead;
  // Whether basisRead is what the pass read (a plan decided from the stored state).
  bool basisKnown = false;
  // The new value of the settings key "weights.questions" (the open questions the pass weighed
  // by, each with a digest of its vector), and whether it is written.
  std::string questions;
  bool writeQuestions = false;
  // The list as the pass read it (absent: none was stored), and whether the pass read
  // everything it weighed by: its last transaction settles the list against one another pass
  // stored meanwhile (weighing::settledQuestions), since their pieces may have crossed.
  std::optional<std::string> questionsRead;
  bool settleQuestions = false;
  // Whether the pass weighed every current event; otherwise the nodes it was to weigh.
  bool every = true;
  std::vector<std::int64_t> visited;
  // Each weighed event's next time to be weighed (absent: not for age or credit).
  std::vector<std::pair<std::int64_t, std::optional<double>>> dues;
  // Each weighed event's bearing on each open question whose vector is close enough to its own
  // for the question to count in the event's consequence, by question, event and similarity.
  std::vector<QuestionBearing> bearing;
  // When the pass kept the stored vector factors of the events it did not mark here: the
  // events whose questions (above) replace their stored ones; the others keep theirs. Absent:
  // those of every weighed event are replaced.
  std::optional<std::vector<std::int64_t>> bearingRenewed;
  // The count of changes to the pass's inputs ("weights.changes") before it read them;
  // absent when the count did not exist yet or a read failed: the pass then marks nothing.
  std::optional<std::int64_t> changes;
  // The events the pass left for the next one to weigh whole (noted stale after the notes
  // are cleared): those it weighed again by their stored factors whose row could not stand
  // for them.
  std::vector<std::int64_t> restale;
  // Until when a pass with the same inputs would write nothing.
  TimePoint steadyUntil = 0;
  // The number of current events read.
  std::int64_t eventCount = 0;
};

// Reads the graph, the signals, the stored rows, the open questions and, when needed, the
// vectors and the stored market tape, writes the default half-life of every kind the
// database has none for (before it reads the count of changes) and the count of changes when
// it is missing (both only when there is a current event to weigh), and works out the weight at `now` of the events of
// `scope`, never a chunk at a time. A database error while reading gives the neutral inputs
// described in graph/event_weights.cpp (one while reading what changed, a pass over every
// event): throws only what is no SQLiteError, a damaged file (DatabaseDamagedError) or a fault
// of the program's own reading (ColumnError).
WeighingPlan prepareWeighing(Store& store, TimePoint now, WeighingScope scope = WeighingScope::Every,
                             const WeighingVectors& vectors = {});

// The nodes a pass writes for in one transaction (a piece): on a graph of 100,000 events a
// piece of a pass over every event holds the database for well under a second.
inline constexpr std::size_t kWeighingPiece = 4'096;

// Writes the plan, stamping the rows with `written`: each event's row that needs writing
// (keeping its credited flag) and node.weight, in the order of ids, with the page cache grown
// for a large pass's writes (within a bound, and restored after), the times the weighed events
// fall due where they moved and the questions they bear on, the credits; then the basis, the
// steady mark, and clears the notes of what changed; only the mark when there is nothing else to
// write (see above). The nodes the plan decides (the events weighed, the nodes visited) are
// written `piece` at a time by id, each piece in a transaction of its own that clears the stale
// notes of its ids (see weighing_writes.cpp's PieceWriter), then a last one for the rest; with
// `piece` 0, or when they are no more, in one transaction. Throws SQLiteError when a
// transaction fails; it is rolled back then: nothing of a plan in one transaction remains, the
// pieces before it of one in pieces do, with the notes of the rest for the next pass.
void storeWeighing(Store& store, const WeighingPlan& plan, TimePoint written, std::size_t piece = kWeighingPiece);

// The events a pass over every event of a large graph decides and writes at a time.
inline constexpr std::size_t kWeighingChunk = 16'384;

// One whole pass at the clock's time over `scope`: prepareWeighing, then storeWeighing (in
// pieces of `piece` nodes), unless the database is marked steady at that time (then nothing is
// read but the mark). First it makes again the node indexes that hold the weight where a pass
// that set them aside ended before it made them again, unless a pass has them aside now
// (weighing::remakeIndexesLeftAside). Returns the number of current events read (or, when steady, found by the
// marking pass), also when the writes fail with a database error; that failure goes to `log`
// ("Event weights not stored: " and the error) and the pieces written before it stay, with the
// notes of the rest. A pass over every event of more than `chunk` events reads, decides and
// writes `chunk` events (by id) at a time, each chunk read outside any transaction and written in
// pieces of `piece` events (weighing::streamWeighing), so that it holds neither the inputs nor a
// plan of every event, nor the database for long. After a pass that
// held more than `chunk` events, the memory it freed goes back to the system (releaseFreedMemory). Throws a
// damaged file (DatabaseDamagedError) or a fault of the program's own reading (ColumnError);
// a failed store's SQLiteError only with `failure` Thrown, after the log line.
std::int64_t reweigh(Store& store, const Clock& clock, const std::function<void(const std::string&)>& log,
                     WeighingScope scope = WeighingScope::Changed, const WeighingVectors& vectors = {},
                     std::size_t chunk = kWeighingChunk, WeighingFailure failure = WeighingFailure::Logged,
                     std::size_t piece = kWeighingPiece);

}  // namespace drovi
