#pragma once
// The stored weights of events, and the rows the weighing of events (graph/event_weights.h)
// reads and writes: the current
// events, the signals read into them, the stored weight rows, the "involves" edges, the
// events' vectors; each event's weight row and node weight; the credit of first reporters in
// table source_score; the settings of the pass's steady state. The triggers that count the
// changes to these inputs are made by the schema's migrations (schema.h).
//
// Failure: the readers drop a database error (SQLiteError) and say so: each `forEach...`
// returns false when one ended its walk (the rows visited before it stay visited). A damaged
// database file is the exception: its DatabaseDamagedError passes through, as from every
// store reader, and so does whatever a visitor throws. The writers throw SQLiteError; those
// for the pass's transaction (writeWeight, writeWeights, setDues, creditFirstReporter) hold
// none of their own, so the caller's transaction decides what stays.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration (a walk for the whole walk: a visitor must not wait
// for another thread). Lifetime: the store keeps a reference to the database, which must
// outlive it; it is cheap to make one where it is needed. The views a visitor receives last
// only until it returns.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/significance.h"

namespace drovi {

class WeighingStore {
 public:
  explicit WeighingStore(SQLiteDB& db) : db_(db) {}

  // ---- The stored weights (table weight), for the dossier and the weights command ------------
  // A database error gives nothing (no row, no weights).

  // The event's stored weight record ("SELECT * FROM weight WHERE node_id = ?"), or nothing
  // when it has none. A nature that is no kind reads as a statement; numbers that are not
  // numbers read 0.
  std::optional<Significance> significance(std::int64_t nodeID);
  // The stored effective weight of each of `ids` that has a weight row ("SELECT node_id,
  // effective FROM weight WHERE node_id IN (...)"). Any number of ids; a repeated id is read
  // once; a database error gives no weights at all.
  std::unordered_map<std::int64_t, double> effectiveWeights(const std::vector<std::int64_t>& ids);

  // ---- The pass's inputs ----------------------------------------------------------------------

  // A current event (kind "event", subkind "current") as a pass reads it. Every one is read
  // through the index node_current_weighing, without its node weight (forEachCurrentEventWeight
  // reads those); those of given ids from their rows, with it.
  struct CurrentEvent {
    std::int64_t id = 0;
    double salience = 0;
    std::optional<std::string> nature;  // the stored kind's text; absent when NULL
    double createdAt = 0;
    std::optional<double> weight;  // node.weight
  };
  bool forEachCurrentEvent(const std::function<void(const CurrentEvent&)>& visit);
  // The node weight of every current event that has one, as (id, weight), through an index of
  // the readers of weights.
  bool forEachCurrentEventWeight(const std::function<void(std::int64_t id, double weight)>& visit);
  // Those of the nodes `ids` (any number, read in chunks) that are current events.
  bool forEachCurrentEventOf(const std::vector<std::int64_t>& ids,
                             const std::function<void(const CurrentEvent&)>& visit);
  // Those of the nodes from `first` to `last` (both included), with their node weight.
  bool forEachCurrentEventBetween(std::int64_t first, std::int64_t last,
                                  const std::function<void(const CurrentEvent&)>& visit);
  // The id of every current event, through the index of nodes by kind.
  bool forEachCurrentEventID(const std::function<void(std::int64_t)>& visit);
  // The number of current events; absent on a database error.
  std::optional<std::int64_t> currentEventCount();
  // Whether there is a current event (false on a database error).
  bool anyCurrentEvent();
  // The id of every node that has a vector (an empty one too), from the index of embedded
  // nodes.
  bool forEachEmbeddedNode(const std::function<void(std::int64_t)>& visit);
  // Those of the nodes `ids` that have a vector (an empty one too).
  bool forEachEmbeddedNodeOf(const std::vector<std::int64_t>& ids, const std::function<void(std::int64_t)>& visit);
  bool forEachEmbeddedNodeBetween(std::int64_t first, std::int64_t last,
                                  const std::function<void(std::int64_t)>& visit);

  // A signal read into a node: its node, kind and source name, its body only for the kinds
  // whose outlet is named in the body ("harvest", "scan", "community"; empty for the
  // others), and its time (published, else fetched).
  struct Report {
    std::int64_t signalID = 0;
    std::int64_t nodeID = 0;
    std::string_view kind;
    std::string_view name;
    std::string_view body;
    double t = 0;
  };
  // The id of every node that some signal names and whose weight row is not credited (or that
  // has none), by id: the only events the crediting of first reporters can give a credit to.
  bool forEachReportedUncredited(const std::function<void(std::int64_t)>& visit);
  // Every signal that names a node, in the table's order.
  bool forEachReport(const std::function<void(const Report&)>& visit);
  // The signals that name one of the nodes `ids`; without `bodies`, every body reads empty (and
  // none is read).
  bool forEachReportOf(const std::vector<std::int64_t>& ids, const std::function<void(const Report&)>& visit,
                       bool bodies = true);
  // The signals that name one of the nodes from `first` to `last` (both included).
  bool forEachReportBetween(std::int64_t first, std::int64_t last, const std::function<void(const Report&)>& visit);

  // A stored weight row, with what a pass compares before it writes the row again.
  struct StoredWeight {
    std::int64_t nodeID = 0;
    std::string_view nature;
    double base = 0, cost = 0, reliability = 0, independence = 0, centrality = 0, effective = 0;
    std::optional<double> surprise, confirmation, consequence;  // absent when not a number
    std::int64_t origins = 0;
    bool credited = false;  // the credited column is exactly 1
  };
  bool forEachStoredWeight(const std::function<void(const StoredWeight&)>& visit);
  // The stored rows of the nodes `ids`.
  bool forEachStoredWeightOf(const std::vector<std::int64_t>& ids,
                             const std::function<void(const StoredWeight&)>& visit);
  bool forEachStoredWeightBetween(std::int64_t first, std::int64_t last,
                                  const std::function<void(const StoredWeight&)>& visit);

  // Every "involves" edge as (source, target).
  bool forEachInvolvement(const std::function<void(std::int64_t src, std::int64_t dst)>& visit);
  // The "involves" edges from the nodes `ids`.
  bool forEachInvolvementOf(const std::vector<std::int64_t>& ids,
                            const std::function<void(std::int64_t src, std::int64_t dst)>& visit);
  bool forEachInvolvementBetween(std::int64_t first, std::int64_t last,
                                 const std::function<void(std::int64_t src, std::int64_t dst)>& visit);
  // The kept number of "involves" edges to each of the entities `ids` that has any
  // (table weighing_degree, kept by the schema's triggers), as (entity, degree).
  bool forEachDegreeOf(const std::vector<std::int64_t>& ids,
                       const std::function<void(std::int64_t entity, std::int64_t degree)>& visit);
  // The largest kept degree, 0 when no entity has one; absent on a database error.
  std::optional<std::int64_t> largestDegree();

  // The nodes to weigh again since the last pass: those the schema's triggers marked stale,
  // the events involving an entity whose degree moved, and those whose weight falls due at
  // `now` or before; sorted, each once. Absent on a database error.
  std::optional<std::vector<std::int64_t>> nodesToWeigh(TimePoint now);
  // The sources whose reliability record moved since the last pass (weighing_moved_source),
  // by name. Absent on a database error.
  std::optional<std::vector<std::string>> movedSources();
  // The nodes a signal of one of the sources `names` is read into; sorted, each once. Absent
  // on a database error.
  std::optional<std::vector<std::int64_t>> nodesReportedBy(const std::vector<std::string>& names);
  // The nodes the schema's triggers marked stale (weighing_stale) alone, by id: those whose
  // own row, signals, edges, vector or stored weight row changed. Absent on a database error.
  std::optional<std::vector<std::int64_t>> staleNodes();
  // A stored bearing of an event on an open question, with the similarity of their vectors
  // (absent in a row written before the similarity was kept).
  struct Bearing {
    std::int64_t nodeID = 0;
    std::int64_t questionID = 0;
    std::optional<double> similarity;
  };
  // Every stored bearing of the events that bear on a question whose probability moved since
  // the last pass (weighing_moved_question), by event and question. Absent on a database error.
  std::optional<std::vector<Bearing>> bearingOfMovedQuestions();
  // Every stored bearing of the events that bear on one of the questions `questions`, and every
  // one of the nodes `ids` (any number of either, read in chunks); by event and question, each
  // once. Absent on a database error.
  std::optional<std::vector<Bearing>> bearingOfQuestions(const std::vector<std::int64_t>& questions);
  std::optional<std::vector<Bearing>> bearingOfNodes(const std::vector<std::int64_t>& ids);

  // Stored vectors as (node id, the embedding cell: its bytes when a blob, absent otherwise).
  using VectorVisit = std::function<void(std::int64_t, std::optional<std::span<const std::uint8_t>>)>;
  // Those of the nodes `ids` (sorted; any number, read in chunks), by id.
  bool forEachVectorOf(const std::vector<std::int64_t>& ids, const VectorVisit& visit);

  // ---- The pass's settings ----------------------------------------------------------------------

  // The values of the settings `first` and `second`, read by one statement so that both are
  // of one moment; each absent when its row is (or holds no text). Both absent on a database
  // error.
  std::pair<std::optional<std::string>, std::optional<std::string>> settingsTogether(std::string_view first,
                                                                                     std::string_view second);
  // Adds the setting `key` with the count "0" unless it exists. Throws SQLiteError.
  void startCount(std::string_view key);

  // ---- The pass's writes (inside the caller's transaction) ----------------------------------

  // Forgets every change the triggers noted (stale events, moved entities, sources and
  // questions).
  void clearChanges();
  // Forgets the stale notes of the nodes from `first` to `last` (both included) alone.
  void clearStaleBetween(std::int64_t first, std::int64_t last);
  // Forgets the notes of moved entities, sources and questions, not the stale events.
  void clearMovedNotes();
  // Notes the node as stale, for the next pass to weigh it whole.
  void markStale(std::int64_t nodeID);
  // Whether the triggers noted any change.
  bool changesNoted();
  // The time at which an event's weight falls due; forgotten (never due) when `due` is absent.
  void setDue(std::int64_t nodeID, std::optional<double> due);
  // The same for many events: the times `dues` (node, due) set, those of the nodes `dropped`
  // forgotten, a few hundred to a statement. Throw SQLiteError: for the pass's transaction.
  void setDues(std::span<const std::pair<std::int64_t, double>> dues);
  void dropDues(std::span<const std::int64_t> dropped);
  // The stored times at which events fall due, as (node, due): every one, or those of the
  // nodes `ids` (any number, read in chunks). Throw SQLiteError: for the pass's transaction.
  void forEachDue(const std::function<void(std::int64_t nodeID, double due)>& visit);
  void forEachDueOf(const std::vector<std::int64_t>& ids,
                    const std::function<void(std::int64_t nodeID, double due)>& visit);
  // Those of the nodes from `first` to `last` (both included), by id.
  void forEachDueBetween(std::int64_t first, std::int64_t last,
                         const std::function<void(std::int64_t nodeID, double due)>& visit);
  // The earliest time any event falls due; absent when none does.
  std::optional<double> nextDue();
  // The open questions an event's vector is close enough to for them to count in its
  // consequence, with the similarity of the two: forgets the event's (or, with clearBearing,
  // everyone's), adds one.
  void dropBearing(std::int64_t nodeID);
  void clearBearing();
  // Forgets the bearings of the nodes from `first` to `last` (both included).
  void dropBearingBetween(std::int64_t first, std::int64_t last);
  void addBearing(std::int64_t questionID, std::int64_t nodeID, double similarity);

  // Writes the event's weight row (a new row uncredited; a stored row keeps its credited
  // flag), stamped `written`, with `effective` as its effective weight, and the node's weight.
  void writeWeight(const Significance& s, double effective, TimePoint written);
  // The same for many events, each as (its factors, its effective weight), a few hundred to a
  // statement: their weight rows, then their nodes' weights.
  void writeWeights(std::span<const std::pair<const Significance*, double>> rows, TimePoint written);

  // What crediting one event's first reporter adds: `alpha` and `beta` to the record of
  // `source`, which starts from (priorAlpha, priorBeta) when it has none.
  struct Credit {
    std::string_view source;
    double priorAlpha = 0;
    double priorBeta = 0;
    double alpha = 0;
    double beta = 0;
  };
  // Credits the event's first reporter once: reads the event's credited flag again (another
  // pass may have credited it since the caller read it, or the event may be gone), and only
  // for a stored row not yet credited makes the source's record when it has none, adds the
  // credit and flags the row credited. Whether it credited. Throws SQLiteError.
  bool creditFirstReporter(std::int64_t nodeID, const Credit& credit);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
