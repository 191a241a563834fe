// Store: the place links of events and the geocoder's candidate places.
#include <limits>
#include <string>
#include <vector>

#include "drovi/database/statements.h"
#include "drovi/database/store.h"

namespace drovi {

namespace {

// A repeated link raises the existing row instead of adding a second one. With a raise of 0.2, a
// stored weight of 0.5 becomes 0.7 and one of 0.9 stops at 1.0; a NULL or non-numeric weight is
// replaced by the raise itself. The row keeps its first provenance, rationale and created_at.
// RETURNING gives the final weight for an insert and an update alike.
DROVI_SQL(kPlacesLinkInvolves,
          "INSERT INTO edge(src, dst, relation, weight, confidence, provenance, rationale, created_at)\n"
          "VALUES(?, ?, 'involves', ?, ?, ?, ?, ?)\n"
          "ON CONFLICT(src, dst, relation) DO UPDATE SET\n"
          "  weight = CASE WHEN typeof(weight) IN ('integer', 'real') THEN min(weight + ?, 1.0) ELSE ? END,\n"
          "  confidence = max(confidence, ?)\n"
          "RETURNING weight");
// A state keeps its more specific subkind. A NULL subkind is left alone too, since NOT IN yields
// NULL for it and the row is not matched.
DROVI_SQL(kPlacesFileAsPlace, "UPDATE node SET subkind = 'place' WHERE id = ? AND subkind NOT IN ('place', 'state')");
DROVI_SQL(kPlacesDatelinePlace,
          "SELECT 1 FROM edge e JOIN node n ON n.id = e.dst WHERE e.src = ? AND e.relation = 'from' AND "
          "n.subkind = 'place' LIMIT 1");
DROVI_SQL(kPlacesInterestedParty, "SELECT 1 FROM edge WHERE dst = ? AND relation = 'interested_in' LIMIT 1");
DROVI_SQL(kPlacesLinks,
          "SELECT e.src AS ev, e.relation AS rel, e.weight AS w, e.provenance AS prov, ev.title AS t, ev.summary AS s\n"
          "FROM edge e JOIN node ev ON ev.id = e.src\n"
          "WHERE e.dst = ? AND e.relation IN ('involves', 'affects', 'from') AND ev.kind = 'event'");
DROVI_SQL(kPlacesDeleteEdge, "DELETE FROM edge WHERE src = ? AND dst = ? AND relation = ?");
// Selects by provenance whatever the relation. Because linkInvolves keeps the first provenance on
// conflict, an edge first written by another source survives this delete, with any raise it
// received since.
DROVI_SQL(kPlacesDeleteMapLinks, "DELETE FROM edge WHERE provenance IN ('map search', 'dateline')");
DROVI_SQL(kPlacesLinkCount,
          "SELECT count(*) FROM edge WHERE relation IN ('involves', 'from', 'affects', 'interested_in')");
DROVI_SQL(kPlacesCurrentEventTexts, "SELECT id, title, summary FROM node WHERE kind = 'event' AND subkind = 'current'");
DROVI_SQL(kPlacesNodeSignals, "SELECT node_id, title, body FROM signal WHERE node_id IS NOT NULL");
// Uses counts edges, not distinct events: an event tied to a place by both 'from' and 'involves'
// adds 2. The context is the title that sorts last among the counted events, not the newest one.
// The time bound is exclusive.
DROVI_SQL(kPlacesRecent,
          "SELECT n.id AS id, n.title AS name, max(ev.title) AS context, count(*) AS uses FROM edge e\n"
          "JOIN node n ON n.id = e.dst JOIN node ev ON ev.id = e.src\n"
          "WHERE e.relation IN ('involves', 'from', 'affects') AND n.subkind = 'place'\n"
          "  AND ev.kind = 'event' AND ev.created_at > ?\n"
          "GROUP BY n.id ORDER BY uses DESC LIMIT ?");
// Joins the edge table to itself on the source: edge a finds whatever links to the given place by
// any relation, edge b the states those same sources involve. The states with the most such pairs
// come first.
DROVI_SQL(kPlacesStatesBeside,
          "SELECT s.title AS name, count(*) AS n FROM edge a JOIN edge b ON b.src = a.src JOIN node s ON s.id = b.dst\n"
          "WHERE a.dst = ? AND b.relation = 'involves' AND s.subkind = 'state'\n"
          "GROUP BY s.id ORDER BY n DESC LIMIT 4");

}  // namespace

// Weight and confidence apply only when the link is new; raise and minConfidence apply only when
// it already exists. The new weight is stored as given, so the cap at 1.0 holds for raises alone.
std::optional<double> Store::linkInvolves(std::int64_t event, std::int64_t node, double weight, double confidence,
                                          std::string_view provenance, std::string_view rationale, double raise,
                                          double minConfidence) {
  return orEmpty([&]() -> std::optional<double> {
    // The raise is bound twice, once for the addition and once for the ELSE branch, so the
    // argument order must follow the question marks exactly.
    const Rows rows = db().query(kPlacesLinkInvolves, {event, node, weight, confidence, provenance, rationale,
                                                       systemClock().now(), raise, raise, minConfidence});
    if (rows.empty()) return std::nullopt;
    return rows[0].optReal(0);
  });
}

void Store::fileAsPlace(std::int64_t node) {
  orEmpty([&] { db().execute(kPlacesFileAsPlace, {node}); });
}

bool Store::hasDatelinePlace(std::int64_t event) {
  return orEmpty([&] { return !db().query(kPlacesDatelinePlace, {event}).empty(); });
}

bool Store::hasInterestedParties(std::int64_t node) {
  return orEmpty([&] { return !db().query(kPlacesInterestedParty, {node}).empty(); });
}

std::vector<Store::PlaceLink> Store::placeLinks(std::int64_t node) {
  return orEmpty([&] {
    std::vector<PlaceLink> links;
    for (const Row& row : db().query(kPlacesLinks, {node})) {
      // A missing weight becomes NaN, which keeps it distinct from a stored 0. Callers must test
      // with isnan, as ordered comparisons with NaN are false.
      links.push_back({row.int64("ev"), row.text("rel"),
                       row.optReal("w").value_or(std::numeric_limits<double>::quiet_NaN()), row.text("prov"),
                       row.text("t"), row.text("s")});
    }
    return links;
  });
}

void Store::deleteEdge(std::int64_t src, std::int64_t dst, std::string_view relation) {
  orEmpty([&] { db().execute(kPlacesDeleteEdge, {src, dst, relation}); });
}

// Runs outside orEmpty, unlike the other deletes here, so an exception from the database goes
// straight to the caller. placeLinkCountChecked does the same.
void Store::deleteMapLinks() { db().execute(kPlacesDeleteMapLinks); }

std::int64_t Store::placeLinkCountChecked() { return db().scalarInt(kPlacesLinkCount); }

std::vector<Store::EventText> Store::currentEventTexts() {
  return orEmpty([&] {
    std::vector<EventText> events;
    db().forEachRow(kPlacesCurrentEventTexts, {}, [&](const Row& row) {
      // The views are copied into owned strings because the returned list outlives the row they
      // come from.
      events.push_back({row.int64(0), std::string(row.textView(1)), std::string(row.textView(2))});
    });
    return events;
  });
}

// Hands rows over one at a time without collecting them, so memory does not grow with the signal
// table. The visitor runs while the statement is still being read and must copy any text it wants
// to keep.
void Store::forEachNodeSignal(const std::function<void(std::int64_t, std::string_view, std::string_view)>& visit) {
  orEmpty([&] {
    db().forEachRow(kPlacesNodeSignals, {},
                    [&](const Row& row) { visit(row.int64(0), row.textView(1), row.textView(2)); });
  });
}

std::vector<Store::PlaceCandidate> Store::recentPlaces(TimePoint since, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<PlaceCandidate> places;
    for (const Row& row : db().query(kPlacesRecent, {since, limit})) {
      places.push_back({row.int64("id"), row.text("name"), row.text("context"), row.int64("uses")});
    }
    return places;
  });
}

std::vector<std::string> Store::statesBeside(std::int64_t place) {
  return orEmpty([&] {
    std::vector<std::string> states;
    for (const Row& row : db().query(kPlacesStatesBeside, {place})) {
      states.push_back(row.text("name"));
    }
    return states;
  });
}

}  // namespace drovi
