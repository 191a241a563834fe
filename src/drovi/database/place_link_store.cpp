/*
 * Answers each question about a place's edges with one fixed statement and turns its rows into
 * plain values, keeping nothing between calls. The three reads run inside orEmpty, while the count
 * calls the database directly so that its error reaches the caller.
 */
#include "drovi/database/place_link_store.h"

#include <limits>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kPlacesDatelinePlace,
          "SELECT 1 FROM edge e JOIN node n ON n.id = e.dst WHERE e.src = ? AND e.relation = 'from' AND "
          "n.subkind = 'place' LIMIT 1");
DROVI_SQL(kPlacesInterestedParty, "SELECT 1 FROM edge WHERE dst = ? AND relation = 'interested_in' LIMIT 1");
DROVI_SQL(kPlacesLinks,
          "SELECT e.src AS ev, e.relation AS rel, e.weight AS w, e.provenance AS prov, ev.title AS t, ev.summary AS s\n"
          "FROM edge e JOIN node ev ON ev.id = e.src\n"
          "WHERE e.dst = ? AND e.relation IN ('involves', 'affects', 'from') AND ev.kind = 'event'");
// Counts by relation alone, without a join to node, so the total also takes in edges that
// placeLinks would leave out, such as those from a source that is no event.
DROVI_SQL(kPlacesLinkCount,
          "SELECT count(*) FROM edge WHERE relation IN ('involves', 'from', 'affects', 'interested_in')");

}  // namespace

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
      // A missing weight must stay distinct from a stored 0, hence NaN; it compares unequal even
      // to itself, so test it with std::isnan.
      links.push_back({row.int64("ev"), row.text("rel"),
                       row.optReal("w").value_or(std::numeric_limits<double>::quiet_NaN()), row.text("prov"),
                       row.text("t"), row.text("s")});
    }
    return links;
  });
}

std::int64_t PlaceLinkStore::placeLinkCountChecked() { return db_.scalarInt(kPlacesLinkCount); }

}  // namespace drovi
