#include "drovi/database/place_link_store.h"

#include <limits>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kPlacesLinkInvolves,
          "INSERT INTO edge(src, dst, relation, weight, confidence, provenance, rationale, created_at)\n"
          "VALUES(?, ?, 'involves', ?, ?, ?, ?, ?)\n"
          "ON CONFLICT(src, dst, relation) DO UPDATE SET\n"
          "  weight = CASE WHEN typeof(weight) IN ('integer', 'real') THEN min(weight + ?, 1.0) ELSE ? END,\n"
          "  confidence = max(confidence, ?)\n"
          "RETURNING weight");
DROVI_SQL(kPlacesFileAsPlace, "UPDATE node SET subkind = 'place' WHERE id = ? AND subkind NOT IN ('place', 'state')");
DROVI_SQL(kPlacesDatelinePlace,
          "SELECT 1 FROM edge e JOIN node n ON n.id = e.dst WHERE e.src = ? AND e.relation = 'from' AND "
          "n.subkind = 'place' LIMIT 1");
DROVI_SQL(kPlacesInterestedParty, "SELECT 1 FROM edge WHERE dst = ? AND relation = 'interested_in' LIMIT 1");
DROVI_SQL(kPlacesLinks,
          "SELECT e.src AS ev, e.relation AS rel, e.weight AS w, e.provenance AS prov, ev.title AS t, ev.summary AS s\n"
          "FROM edge e JOIN node ev ON ev.id = e.src\n"
          "WHERE e.dst = ? AND e.relation IN ('involves', 'affects', 'from') AND ev.kind = 'event'");
DROVI_SQL(kPlacesDeleteMapLinks, "DELETE FROM edge WHERE provenance IN ('map search', 'dateline')");
DROVI_SQL(kPlacesLinkCount,
          "SELECT count(*) FROM edge WHERE relation IN ('involves', 'from', 'affects', 'interested_in')");

}  // namespace

std::optional<double> PlaceLinkStore::linkInvolves(std::int64_t event, std::int64_t node, double weight,
                                                   double confidence, std::string_view provenance,
                                                   std::string_view rationale, double raise, double minConfidence) {
  return orEmpty([&]() -> std::optional<double> {
    const Rows rows = db_.query(kPlacesLinkInvolves, {event, node, weight, confidence, provenance, rationale,
                                                      clock_.now(), raise, raise, minConfidence});
    if (rows.empty()) return std::nullopt;
    return rows[0].optReal(0);
  });
}

void PlaceLinkStore::fileAsPlace(std::int64_t node) { db_.execute(kPlacesFileAsPlace, {node}); }

bool PlaceLinkStore::hasDatelinePlace(std::int64_t event) {
  return orEmpty([&] { return !db_.query(kPlacesDatelinePlace, {event}).empty(); });
}

bool PlaceLinkStore::hasInterestedParties(std::int64_t node) {
  return orEmpty([&] { return !db_.query(kPlacesInterestedParty, {node}).empty(); });
}

std::vector<PlaceLinkStore::PlaceLink> PlaceLinkStore::placeLinks(std::int64_t node) {
  return orEmpty([&] {
    std::vector<PlaceLink> links;
    for (const Row& row : db_.query(kPlacesLinks, {node})) {
      links.push_back({row.int64("ev"), row.text("rel"),
                       row.optReal("w").value_or(std::numeric_limits<double>::quiet_NaN()), row.text("prov"),
                       row.text("t"), row.text("s")});
    }
    return links;
  });
}

void PlaceLinkStore::deleteMapLinks() { db_.execute(kPlacesDeleteMapLinks); }

std::int64_t PlaceLinkStore::placeLinkCountChecked() { return db_.scalarInt(kPlacesLinkCount); }

}  // namespace drovi
