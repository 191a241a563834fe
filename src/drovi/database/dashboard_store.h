#pragma once
// The reads of the dashboard's documents: named read-only queries over the one `SQLiteDB`,
// each returning plain records that the documents (viewer/) shape into JSON. The store holds
// only the statements; which rows a document shows, in what order and form, stays with the
// document, except where a read's own order is stated below. The questions the board and the
// question page show are QuestionStore's reads (question_store.h).
//
// Failure: a statement that fails (SQLiteError) counts as no rows, and a count that fails as
// 0, so a document built from these reads is always whole. A damaged database file is the
// exception: its DatabaseDamagedError passes through, as from every store reader.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration, so two reads are not one snapshot of the database.
// Lifetime: the store keeps a reference to the database, which must outlive it; it is cheap
// to make one per document.
//
// Numbers are read as the rows hold them: a NULL or text cell reads as 0 (or absent where the
// field is optional), a text cell that is not text as the empty text (see Row's readers).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class DashboardStore {
 public:
  explicit DashboardStore(SQLiteDB& db) : db_(db) {}

  // ---- Nodes ---------------------------------------------------------------------------------

  // A node as the documents show it; `w` is its weight, else its salience. `summary` is read
  // only where an operation says so, `tStart` only by `heaviestNodes`.
  struct NodeSketch {
    std::int64_t id = 0;
    std::string kind;
    std::string subkind;
    std::string title;
    std::string domain;
    std::string summary;
    double w = 0;
    double createdAt = 0;
    std::optional<double> tStart;
  };
  // A node id with its title.
  struct NamedNode {
    std::int64_t id = 0;
    std::string name;
  };
  // A name filed under an event (a place, an origin, an outlet).
  struct EventName {
    std::int64_t event = 0;
    std::int64_t id = 0;  // the named node, where the name is a node's
    std::string name;
  };

  // Up to `limit` nodes of `kind` (and of `subkind` when given), heaviest first (then newest).
  std::vector<NodeSketch> heaviestNodes(std::string_view kind, std::optional<std::string_view> subkind,
                                        std::int64_t limit);
  // One node with its summary, or none when the id names no node.
  std::optional<NodeSketch> node(std::int64_t id);
  // Up to `limit` current events created strictly after `after`, newest first, with their
  // summaries.
  std::vector<NodeSketch> newestCurrentEvents(double after, std::int64_t limit);
  // Up to `limit` current events created strictly after `after`, oldest first (no summary).
  std::vector<NodeSketch> currentEventsSince(double after, std::int64_t limit);
  // The creation time of the oldest current event; absent when there is none.
  std::optional<double> firstCurrentEventTime();

  // ---- Edges ---------------------------------------------------------------------------------

  struct Link {
    std::int64_t src = 0;
    std::int64_t dst = 0;
    std::string relation;
    double weight = 0;
  };
  // The strongest edges whose two ends are both in `ids`, up to `limit`, heaviest first.
  std::vector<Link> linksAmong(std::span<const std::int64_t> ids, std::int64_t limit);

  // A neighbour of a node: the node at the other end of one of its edges, with that edge.
  struct Neighbour {
    NodeSketch node;
    std::string relation;
    double linkWeight = 0;
    std::string direction;  // "out" when the node is the edge's source, else "in"
  };
  // Up to `limit` edges of node `id` (either end, loops left out) with the node at their other
  // end, by the edge's weight x min(1.5, the neighbour's weight or salience or 0.5, + 0.3),
  // strongest first. A neighbour may come more than once.
  std::vector<Neighbour> neighbours(std::int64_t id, std::int64_t limit);

  // The places and states each of `events` involves (`id` and `name` the place's), in the
  // order the documents show them: places it does not come from first, then those it
  // affects, then places before states, then heavier edge first.
  std::vector<EventName> eventPlaces(std::span<const std::int64_t> events);
  // The same for one event, names only.
  std::vector<std::string> eventPlaceNames(std::int64_t event);
  // The origins ("from" targets) of each of `events`, places first, heavier edge first.
  std::vector<EventName> eventOrigins(std::span<const std::int64_t> events);
  // The outlets of the signals read into each of `events` (`name`), most signals first.
  std::vector<EventName> eventOutlets(std::span<const std::int64_t> events);
  // Up to 4 targets of node `id` by `relation`, places first, heavier edge first.
  std::vector<NamedNode> targets(std::int64_t id, std::string_view relation);
  // The states node `id` involves.
  std::vector<NamedNode> involvedStates(std::int64_t id);

  // A state's stake in a place: an "interested_in" edge.
  struct Stake {
    std::int64_t stateID = 0;
    std::string state;
    double weight = 0;
    std::string why;
    std::string place;
  };
  // The stakes in each of `places`, heaviest first.
  std::vector<Stake> stakes(std::span<const std::int64_t> places);

  // ---- Places in current events --------------------------------------------------------------

  // How often places figure in current events.
  struct PlaceCount {
    std::int64_t id = 0;
    std::string name;
    std::string kind;
    std::int64_t count = 0;
  };
  // The up to 120 places and states most involved in current events created strictly after
  // `after`, most involved first.
  std::vector<PlaceCount> placesInvolvedSince(double after);

  // Involvements of current events in the recent window (created strictly after
  // `recentStart`) and the prior one (after `priorStart`, up to `recentStart`).
  struct Involvements {
    std::int64_t place = 0;  // 0 in the totals over all places
    double recent = 0;
    double prior = 0;
  };
  // Over all places; zeros when the statement fails.
  Involvements involvementTotals(double recentStart, double priorStart);
  // Per place of `places` that has any edge of current events.
  std::vector<Involvements> involvementsByPlace(double recentStart, double priorStart,
                                                std::span<const std::int64_t> places);

  // ---- Forces --------------------------------------------------------------------------------

  // One edge through which a current event pulls on a force: a pattern it is an instance of
  // ("instance_of") or a factor it expresses ("expresses"). `pull` is |edge weight| x the
  // event's weight or salience; `sphere` and `createdAt` are the event's.
  struct ForcePull {
    bool pattern = false;  // "instance_of"; else "expresses"
    std::int64_t force = 0;
    std::int64_t edge = 0;
    std::string sphere;
    double pull = 0;
    double createdAt = 0;
  };
  // Every such edge of every current event, read in one pass over the current events and
  // their edges, the edges of one event together; none when the statement fails.
  std::vector<ForcePull> forcePulls();
  // The title, subkind and summary of each of `ids` that names a node, in no stated order.
  std::vector<NodeSketch> forceNodes(std::span<const std::int64_t> ids);
  // Up to 12 current events pulling on force `id` through `relation` (`w` their pull), those
  // created strictly after `recentMark` first, then by pull.
  std::vector<NodeSketch> forceEvents(std::string_view relation, std::int64_t id, double recentMark);

  // ---- Forecasts -----------------------------------------------------------------------------

  // What the board reads of one forecast row.
  struct ForecastPoint {
    std::string source;
    double probability = 0;
    double createdAt = 0;

    bool operator==(const ForecastPoint&) const = default;
  };
  // For every open question with forecasts: its newest `perQuestion` forecasts, newest first
  // (by creation time, then by row id, both descending, as ForecastStore::forecasts orders them), read
  // with one statement.
  std::unordered_map<std::int64_t, std::vector<ForecastPoint>> openQuestionForecasts(std::int64_t perQuestion);

  // ---- Activity and totals -------------------------------------------------------------------

  // The summed weight of current events created strictly after `start` per sphere and hour
  // slot from `start` (the whole hours since `start`, truncated).
  struct ActivitySlot {
    std::string sphere;
    std::int64_t slot = 0;
    double weight = 0;
  };
  std::vector<ActivitySlot> activity(double start);

  // Five totals, each 0 when its statement fails.
  struct Totals {
    std::int64_t events = 0;  // current events
    std::int64_t cases = 0;   // historical cases (events of the subkind "historical")
    std::int64_t links = 0;
    std::int64_t openQuestions = 0;
    std::int64_t signals = 0;
  };
  Totals totals();

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
