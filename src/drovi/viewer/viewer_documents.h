#pragma once
// The dashboard's JSON documents: read-only views of the database that the dashboard server
// builds afresh for every request and the page draws.
//
// Each document is one compact JSON object with short keys (`t` title or text, `d` sphere id,
// `w` weight, `c` creation time in whole seconds, and the like). None of them writes
// anything or keeps state between calls. Their reads are DashboardStore's
// (database/dashboard_store.h), the questions' QuestionStore's. A statement that fails counts as no rows (and a
// count that fails as 0), so a document is always whole; a damaged database file is the
// exception and throws its DatabaseDamagedError, as every store reader does. A document
// asked for an id that names no record is the one-key object {"error": "no such ..."}.
//
// Numbers given "to n decimals" are rounded with halves away from zero; a stored number that
// is not finite is sent as 0, so that one bad cell can never turn a document into null.
// Texts are cut by user-perceived characters.
//
// Thread safety: every function may be called from any thread; each statement takes the
// database's lock for its own duration, so a document is not one snapshot of the database.
// The current time comes from the clock given, or from the engine's clock for the documents
// that take the engine. `store` and `clock` are only used during the call.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"

namespace drovi {

class Clock;
class Engine;
class Store;

// ---- Graph and spheres ---------------------------------------------------------------------

// A budgeted sample of the graph: {"nodes", "edges", "at"}. The heaviest nodes of five kind
// groups in order (patterns up to budget/8, factors budget/10, entities budget/4, historical
// events budget/10, current events the rest), each node {"id", "k", "s", "t", "d", "w", "c"}
// plus "y" (the year of t_start) when it has one; then the strongest links among them, up to
// budget x 4, each {"a", "b", "r", "w"}. No links statement without nodes.
JSONValue viewerGraph(Store& store, const Clock& clock, int budget);

// The twelve spheres in order: {"spheres": [{"id", "title", "load", "events", "day", "week",
// "month"} plus "harvest" (the newest fleet finding's time) when there is one]}.
JSONValue viewerSpheres(Store& store, const Clock& clock);

// ---- Recent events and geo -------------------------------------------------------------------

// The newest current events created strictly after now - days: {"events": [{"id", "t", "s"
// (summary, 700 characters), "d", "w", "c", "p" (up to 4 places and states involved), "f"
// (up to 3 origins), "o" (up to 3 outlets, most signals first)}]}, at most `limit` of them.
JSONValue viewerRecent(Store& store, const Clock& clock, int limit, double days);

// The places and states most involved in current events of the last `days` days: {"places":
// [{"id", "name", "kind", "n"}]}, at most 120.
JSONValue viewerGeo(Store& store, const Clock& clock, double days);

// ---- Forecasts and activity ------------------------------------------------------------------

// The board of open questions, highest attention first: {"questions": [{"id", "t", "note",
// "attention", "history" (the newest 40 pooled forecasts, oldest first), "members" (each
// configured provider and the fleet's relay seat with its newest forecast of the last 14
// days)} plus "p", "fast", "sim", "market", "deadline", "move" (against the pooled forecast of
// a week ago) and "updated" where they apply]}. The forecasts of all open questions (the 300
// newest of each) are read with one statement.
JSONValue viewerForecasts(Engine& engine);

// The hour-by-hour weight of current events per sphere over the last `hours` hours (a
// negative count counts as 0): {"hours", "start", "spheres": [{"id", "title", "v"}]}, each
// series oldest hour first.
JSONValue viewerActivity(Store& store, const Clock& clock, int hours);

// ---- Event and question ---------------------------------------------------------------------

// One event: {"id", "t", "s", "d", "w" (its salience), "c", "p" (the places and states it
// involves), "reports" (the six newest signals read into it, each {"outlet", "title", "text"
// (without its trailing " Source: " mark, 1,600 characters)} plus "url" and "at" when there
// are any)}. {"error": "no such event"} when the id names no event node.
JSONValue viewerEvent(Store& store, const Clock& clock, std::int64_t id);

// One question of any status: {"id", "t", "criteria" (700 characters), "note", "attention",
// "members" (each configured provider and the fleet's relay seat with its newest forecast
// among the 300 newest, newest first: {"name", "p", "c", "why" (600 characters)} plus "seat")}
// plus "p", "fast", "sim", "market" and "deadline" when set, none of them rounded.
// {"error": "no such question"} when the id names no question.
JSONValue viewerQuestion(Engine& engine, std::int64_t id);

// ---- Links and place roles -------------------------------------------------------------------

// What a node's places say about it: the names of its up to 4 "from" and "affects" targets
// (places first, heavier edge first), and the parties: the states with a stake in its places
// (the node itself when `isPlace`, else the places it affects, else those it involves), each
// with its strongest stake, a state the node involves gaining 0.1 (at most 1) or, without a
// stake, 0.5 "Named in the report"; the 12 heaviest, each {"name", "id", "w", "why", "at"}.
struct PlaceRoles {
  std::vector<std::string> from;
  std::vector<std::string> affects;
  JSONValue::Array parties;
};
PlaceRoles placeRoles(Store& store, std::int64_t id, bool isPlace);

// A node's neighbourhood: {"node" (the node with "from", "affects", its creation time and
// its summary cut to 900 characters), "links" (up to `limit` neighbours by their strongest
// edge, each with the edge's relation, direction and weight; a negative limit counts as 0),
// "places" (each place of the document by name: its involvements in current events of the
// last two days, of the prior window up to 30 days, and the smoothed ratio of the two
// shares), "parties" (placeRoles)}. {"error": "no such node"} when the id names no node.
JSONValue viewerLinks(Store& store, const Clock& clock, std::int64_t id, int limit);

// ---- Forces ------------------------------------------------------------------------------------

// The patterns and factors current events pull on: {"patterns", "drivers"}, each up to `limit`
// forces by summed pull (|edge weight| x the event's weight), each {"id", "t", "k", "s" (300
// characters), "n" (edges), "v" (pull), "pace" (today against the week's daily average,
// relative to all forces of the kind), "d" (the sphere pulling hardest)}.
JSONValue viewerForces(Store& store, const Clock& clock, int limit);

// One pattern or factor with up to 12 current events behind it, those of the last three days
// first, each by pull: {"id", "t", "kind", "k", "s", "events"}. {"error": "no such force"} for
// an id that names no pattern or factor.
JSONValue viewerForce(Store& store, const Clock& clock, std::int64_t id);

// ---- Pulse -------------------------------------------------------------------------------------

// What is new since `since` (seconds since 1970): {"now", "events" (the 60 oldest current
// events created strictly after `since`, unrounded), "log" (the newest 40 log lines stamped
// strictly after it, oldest first), "counts" {"events" (current events), "cases" (historical
// cases), "links", "questions" (open ones), "signals"}}.
// `now` is taken before anything is read, so the page, which sends it back as its next
// `since`, never misses an event created while this document was built (it may see one
// twice, and drops the repeat).
JSONValue viewerPulse(Engine& engine, double since);

}  // namespace drovi
