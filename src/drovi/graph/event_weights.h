#pragma once
// The weighing of events: every current event's explained weight (Significance, records/
// significance.h), stored as its row of table weight and as node.weight, and the credit of
// each event's first reporter in table source_score.
//
// A pass reads everything it needs first and works out every factor outside the database
// transaction (prepareWeighing), then writes the rows and credits in one transaction that
// waits for no thread (storeWeighing). reweigh() does both; it runs at every start, so its
// cost is every command's, and it avoids what a steady state does not need:
// - Event vectors are read only when something needs them: the novelty of events weighed
//   for the first time, and the bearing on open questions (consequence) when it must be
//   worked out again. Consequence depends only on an event's vector and on the open
//   questions (their vectors and probabilities), so a pass keeps it when neither changed:
//   the settings key "weights.basis" holds a digest of the open questions' part (with the
//   embedding backend) and of the set of events that had a vector, written in the same
//   transaction as the rows. Otherwise consequence is one product of every event's vector
//   with every open question's (graph/vector_product.h).
// - Vectors come from the database, not from the in-memory VectorIndex, so that a command
//   that never searches does not load the index; they are the same vectors. They are read a
//   block of a few thousand events at a time (by id; the new events' own vectors first and
//   held throughout), so that a pass never holds every event's vector.
// - What a pass holds per event is small (numbers, no texts), and its plan keeps only the
//   events it writes: a start of a graph of a million events stays within a few hundred
//   megabytes.
// - The market snapshots are read only when an event young enough for market confirmation
//   is weighed for the first time.
// - The events are read through an index of their own (node_current_weighing, made by the
//   schema's migrations), since each node row holds the node's vector; for the same reason a row
//   whose effective weight moved by less than 0.1 % (freshness and age only; every other
//   factor unchanged), and stays within 0.1 % for the pass's horizon (below), is kept as it
//   is, and a pass with nothing to write writes no row.
// - A start soon after another with nothing changed in between does not weigh at all.
//   Triggers on every table and column a pass reads (made by the schema's migrations, with
//   the count) count each changed row in the settings key "weights.changes". A pass
//   that read everything without an error, with no change counted between its reading and
//   its transaction, writes "weights.steady": the count after its own writes, its time, and
//   its horizon's end (half the time in which the fastest-ageing kind moves a weight by
//   0.1 %, and no later than the moment a first reporter's credit falls due). Until then,
//   while the count is unchanged, a pass would find every input as it was and write
//   nothing; reweigh() then reads only the two settings. A pass that finds nothing to write
//   still writes the mark, without waiting for another writer (it is dropped when the
//   database is busy).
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

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/platform/clock.h"
#include "drovi/records/significance.h"

namespace drovi {

class Store;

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

// Everything a pass writes, worked out in advance.
struct WeighingPlan {
  TimePoint now = 0;
  // The events whose row is written or whose first reporter is credited, in the order read;
  // the others' outcome is their stored row, and the plan keeps nothing of them.
  std::vector<EventWeighing> events;
  // The new value of the settings key "weights.basis", and whether it differs from the
  // stored one.
  std::string basis;
  bool writeBasis = true;
  // The count of changes to the pass's inputs ("weights.changes") before it read them;
  // absent when the count did not exist yet or a read failed: the pass then marks nothing.
  std::optional<std::int64_t> changes;
  // Until when a pass with the same inputs would write nothing.
  TimePoint steadyUntil = 0;
  // The number of current events read.
  std::int64_t eventCount = 0;
};

// Reads the graph, the signals, the stored rows, the open questions and, when needed, the
// vectors and the stored market tape, writes the default half-life of every kind the
// database has none for and the count of changes when it is missing (both only when there is
// a current event), and works out every event's weight at `now`. Never throws (a
// database error while reading gives the neutral inputs described in
// graph/event_weights.cpp).
WeighingPlan prepareWeighing(Store& store, TimePoint now);

// Writes the plan in one transaction, stamping the rows with `written`: each event's row that
// needs writing (keeping its credited flag) and node.weight, the credits, the basis, the
// steady mark; only the mark when there is nothing else to write (see above). Throws
// SQLiteError when the transaction fails; it is rolled back then and nothing of the pass
// remains.
void storeWeighing(Store& store, const WeighingPlan& plan, TimePoint written);

// One whole pass at the clock's time: prepareWeighing, then storeWeighing, unless the
// database is marked steady at that time (then nothing is read but the mark). Returns the
// number of current events read (or, when steady, found by the marking pass), also when the
// writes fail with a database error; that failure goes to `log` ("Event weights not
// stored: " and the error) and nothing of the pass remains. After a pass that read
// everything, the memory it freed goes back to the system (malloc_trim). Throws only what
// is no SQLiteError: a damaged file (DatabaseDamagedError) or a fault of the program's own
// reading (ColumnError).
std::int64_t reweigh(Store& store, const Clock& clock, const std::function<void(const std::string&)>& log);

}  // namespace drovi
