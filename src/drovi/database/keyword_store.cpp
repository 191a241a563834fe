// KeywordStore: the node table's keyword index in the database.
#include "drovi/database/keyword_store.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/statements.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/words.h"

namespace drovi {

namespace {

// The number of nodes (term -1), the stale nodes with their texts as they are now (term -2;
// the title, a space and the summary, NULL for a node deleted since), then one row per
// indexed node holding a keyword, the keyword by its place in the JSON array ?1, with no
// text (a NULL costs the reader nothing to copy). Each keyword is handed to the index as one
// quoted string, its quotes doubled, so no keyword reads as query syntax.
DROVI_SQL(kKeywordHolders,
          "SELECT -1 AS term, count(*) AS node, NULL AS text FROM node\n"
          "UNION ALL\n"
          "SELECT -2, stale.id, CASE WHEN node.id IS NULL THEN NULL ELSE\n"
          "  CASE WHEN typeof(node.title) = 'text' THEN node.title ELSE '' END || ' ' ||\n"
          "  CASE WHEN typeof(node.summary) = 'text' THEN node.summary ELSE '' END END\n"
          "FROM node_keywords_stale AS stale LEFT JOIN node ON node.id = stale.id\n"
          "UNION ALL\n"
          "SELECT term.key, node_keywords.rowid, NULL FROM json_each(?1) AS term, node_keywords\n"
          "WHERE node_keywords MATCH '\"' || replace(term.value, '\"', '\"\"') || '\"'");
// The stale nodes after id ?1, a batch at a time, with their texts as they are now (as in
// kKeywordHolders).
DROVI_SQL(kKeywordStaleBatch,
          "SELECT stale.id AS id, CASE WHEN node.id IS NULL THEN NULL ELSE\n"
          "  CASE WHEN typeof(node.title) = 'text' THEN node.title ELSE '' END || ' ' ||\n"
          "  CASE WHEN typeof(node.summary) = 'text' THEN node.summary ELSE '' END END AS text\n"
          "FROM node_keywords_stale AS stale LEFT JOIN node ON node.id = stale.id\n"
          "WHERE stale.id > ?1 ORDER BY stale.id LIMIT 4096");
DROVI_SQL(kKeywordForget, "DELETE FROM node_keywords WHERE rowid = ?");
DROVI_SQL(kKeywordIndex, "INSERT INTO node_keywords(rowid, words) VALUES(?, ?)");
DROVI_SQL(kKeywordStaleClear, "DELETE FROM node_keywords_stale");
DROVI_SQL(kKeywordStaleAny, "SELECT EXISTS(SELECT 1 FROM node_keywords_stale)");

}  // namespace

KeywordStore::Holders KeywordStore::holders(std::span<const std::string> keywords) {
  JSONValue list = JSONValue::array({});
  for (const std::string& keyword : keywords) list.push(keyword);
  Holders result;
  result.lists.resize(keywords.size());
  // The stale nodes: whether each still exists, and the keywords asked that its text holds.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> stale;
  std::unordered_map<std::string_view, std::size_t> asked;
  for (std::size_t k = 0; k < keywords.size(); ++k) asked.emplace(keywords[k], k);
  std::string scratch;
  std::vector<std::string_view> found;
  db_.forEachRow(kKeywordHolders, {list.text()}, [&](const Row& row) {
    const std::int64_t term = row.int64(0);
    const std::int64_t id = row.int64(1);
    if (term == -1) {
      result.nodes = id;
    } else if (term == -2) {
      std::vector<std::size_t>& held = stale[id];
      const std::optional<std::string> now = row.optText(2);
      if (!now) return;  // deleted since
      words::keywords(*now, scratch, found);
      for (std::string_view word : found) {
        const auto at = asked.find(word);
        if (at != asked.end()) held.push_back(at->second);
      }
    } else if (term >= 0 && static_cast<std::size_t>(term) < result.lists.size()) {
      result.lists[static_cast<std::size_t>(term)].push_back(id);
    }
  });
  if (stale.empty()) return result;
  // A stale node counts by its text now, not by what the index last took from it.
  for (std::vector<std::int64_t>& holders : result.lists) {
    std::erase_if(holders, [&](std::int64_t id) { return stale.count(id) != 0; });
  }
  for (const auto& [id, held] : stale) {
    for (std::size_t k : held) result.lists[k].push_back(id);
  }
  return result;
}

std::int64_t KeywordStore::fold() {
  // Nothing to do is found without a transaction, which would wait for another writer.
  if (db_.scalarInt(kKeywordStaleAny) == 0) return 0;
  return db_.transaction([&] {
    std::int64_t read = 0;
    std::int64_t after = -1;  // node ids are never negative (the table's rowid, AUTOINCREMENT)
    std::string scratch;
    std::vector<std::string_view> found;
    std::string joined;
    for (;;) {
      const Rows batch = db_.query(kKeywordStaleBatch, {after});
      if (batch.empty()) break;
      for (const Row& row : batch) {
        const std::int64_t id = row.int64("id");
        db_.execute(kKeywordForget, {id});
        const std::optional<std::string> text = row.optText("text");
        if (text) {  // not deleted since
          words::keywords(*text, scratch, found);
          joined.clear();
          for (std::string_view word : found) {
            if (!joined.empty()) joined += ' ';
            joined += word;
          }
          db_.execute(kKeywordIndex, {id, joined});
        }
        after = id;
      }
      read += static_cast<std::int64_t>(batch.size());
    }
    if (read > 0) db_.execute(kKeywordStaleClear);
    return read;
  });
}

}  // namespace drovi
