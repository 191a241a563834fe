/*
 * Writes tags onto stored signals found by their address, and reads them back by signal, as counts
 * per tag and as the nodes behind them. The writer works in one transaction and lets its error
 * out, while the readers turn an SQLiteError into an empty result. Only the list of findings to
 * tag keeps a failed read apart from an empty one.
 */
#include "drovi/database/finding_tag_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/schema.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

// The tag is bound first, since the select list comes before the condition. An address shared by
// two signals gives two rows, and an unknown address selects nothing, so it inserts nothing.
DROVI_SQL(kFindingTagInsert, "INSERT OR IGNORE INTO signal_tag(signal_id, tag) SELECT id, ? FROM signal WHERE url = ?");
DROVI_SQL(kFindingTagFindings, "SELECT url, title, body FROM signal WHERE source_kind IN ('harvest', 'community')");
DROVI_SQL(kFindingTagsOfSignal, "SELECT tag FROM signal_tag WHERE signal_id = ?");
DROVI_SQL(kFindingTagCounts,
          "SELECT t.tag, count(*) AS n FROM signal_tag t JOIN signal s ON s.id = t.signal_id\n"
          "WHERE s.fetched_at > ? GROUP BY t.tag");
DROVI_SQL(kFindingTagHistoricalNodes,
          "SELECT DISTINCT s.node_id FROM signal_tag t JOIN signal s ON s.id = t.signal_id\n"
          "WHERE t.tag = 'historical' AND s.node_id IS NOT NULL ORDER BY s.fetched_at DESC LIMIT ?");

}  // namespace

void FindingTagStore::tagSignals(std::span<const AddressTag> tags) {
  db_.transaction([&] {
    for (const AddressTag& entry : tags) db_.execute(kFindingTagInsert, {entry.tag, entry.url});
  });
}

std::optional<std::vector<FindingTagStore::Finding>> FindingTagStore::findingsToTag() {
  std::vector<Finding> findings;
  const bool read = withoutDatabaseError([&] {
    db_.forEachRow(kFindingTagFindings, {}, [&](const Row& row) {
      findings.push_back(Finding{row.text("url"), row.text("title"), row.text("body")});
    });
  });
  // A read that breaks off midway has already put rows in the list. Returning nothing drops them,
  // so a caller cannot take a part for the whole.
  if (!read) return std::nullopt;
  return findings;
}

std::vector<std::string> FindingTagStore::tagsOf(std::int64_t signalID) {
  return orEmpty([&] {
    std::vector<std::string> tags;
    for (const Row& row : db_.query(kFindingTagsOfSignal, {signalID})) tags.push_back(row.text("tag"));
    return tags;
  });
}

std::vector<std::pair<std::string, std::int64_t>> FindingTagStore::tagCounts(TimePoint since) {
  return orEmpty([&] {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    for (const Row& row : db_.query(kFindingTagCounts, {since})) counts.emplace_back(row.text("tag"), row.int64("n"));
    return counts;
  });
}

std::vector<std::int64_t> FindingTagStore::historicalNodes(std::int64_t limit) {
  return orEmpty([&] {
    std::vector<std::int64_t> nodes;
    for (const Row& row : db_.query(kFindingTagHistoricalNodes, {limit})) nodes.push_back(row.int64(0));
    return nodes;
  });
}

}  // namespace drovi
