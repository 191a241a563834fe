// Trace rows: which dossier items each panel run used.

#include <algorithm>
#include <unordered_map>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/store.h"

namespace drovi {
namespace {

// Resolved runs with the items their dossiers used, one row per (run, item).
std::string tracedOutcomes(bool bySphere) {
  // The inner joins drop runs without an ensemble forecast, and the status filter drops open
  // questions. The outcome is 1 for 'yes' and 0 for 'no', so it can be subtracted from the
  // probability directly.
  std::string sql =
      "SELECT t.kind AS kind, t.item_id AS item, f.probability AS p, (q.status = 'yes') AS outcome, t.run_id AS run\n"
      "FROM trace t JOIN question q ON q.id = t.question_id\n"
      "JOIN forecast f ON f.run_id = t.run_id AND f.source = 'ensemble'\n"
      "WHERE q.status IN ('yes', 'no') ";
  // This mark is the only one in the text, so the pattern is the first parameter of whatever
  // statement wraps it.
  if (bySphere) sql += "AND q.category LIKE ?";
  return sql;
}

// id -> title of the rows of `table` with these ids, read in chunks; the first row of an id
// wins. A failed lookup gives what was read before it.
std::unordered_map<std::int64_t, std::string> titlesOf(SQLiteDB& db, std::string_view table, std::string_view column,
                                                       const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, std::string> titles;
  if (ids.empty()) return titles;
  const std::vector<std::int64_t> wanted = uniqueIDs(ids);
  const bool read = withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      // Table and column names cannot be bound, so they are pasted into the text: pass only fixed
      // names, as credits does. The ids are still bound.
      const std::string sql = "SELECT id, " + std::string(column) + " FROM " + std::string(table) + " WHERE id IN (" +
                              sqlPlaceholders(chunk.size()) + ")";
      // The columns are read by position because the name of the second one changes with the
      // table.
      for (const Row& row : db.query(sql, idParams(chunk))) titles.try_emplace(row.int64(0), row.text(1));
    }
  });
  // If one chunk fails, the titles of the earlier chunks are discarded too, and credits then names
  // every item of that table by kind and id.
  if (!read) return {};
  return titles;
}

}  // namespace


void Store::insertTrace(std::string_view runID, std::int64_t questionID, const std::vector<TraceItem>& items) {
  orEmpty([&] {
    // One transaction covers the whole list, so a run's items are stored together or not at all.
    db_->transaction([&] {
      for (const TraceItem& item : items) {
        // A row that would break a uniqueness constraint of the table is skipped, and the loop
        // goes on with the next item.
        db_->execute("INSERT OR IGNORE INTO trace(run_id, question_id, kind, item_id) VALUES(?,?,?,?)",
                     {runID, questionID, item.kind, item.id});
      }
    });
  });
}

std::vector<Credit> Store::credits(std::int64_t minimumUses, const std::optional<std::string>& sphere) {
  const std::string outcomes = tracedOutcomes(sphere.has_value());
  const std::string pattern = sphere ? *sphere + "%" : std::string();
  // The outcomes have one row per item, so DISTINCT is needed to count a run once however many
  // items it used. A 'yes' forecast at 0.8 scores 0.04 and a 'no' at 0.6 scores 0.36, which gives
  // a baseline of 0.20. With no resolved runs it is 0.
  const double baseline = orEmpty([&] {
    const std::string sql =
        "SELECT coalesce(avg((p - outcome) * (p - outcome)), 0) FROM (SELECT DISTINCT run, p, outcome FROM (" +
        outcomes + "))";
    return sphere ? db_->scalarDouble(sql, {pattern}) : db_->scalarDouble(sql);
  });

  // Here the rows stay per item, so each item is scored over its own runs. The pattern must be
  // bound before the minimum, because its mark stands in the inner query.
  const Rows rows = orEmpty([&] {
    const std::string sql = "SELECT kind, item, count(*) AS n, avg((p - outcome) * (p - outcome)) AS brier FROM (" +
                            outcomes + ")\nGROUP BY kind, item HAVING count(*) >= ?";
    return sphere ? db_->query(sql, {pattern, minimumUses}) : db_->query(sql, {minimumUses});
  });

  std::vector<std::int64_t> ruleIDs, nodeIDs, caseIDs, questionIDs;
  for (const Row& row : rows) {
    const std::string_view kind = row.textView("kind");
    const std::int64_t item = row.int64("item");
    if (kind == "rule") {
      ruleIDs.push_back(item);
    } else if (kind == "case") {
      caseIDs.push_back(item);
    } else if (kind == "resolved") {
      questionIDs.push_back(item);
    } else {
      // Every kind other than the three above is looked up as a node; the choice of the title map
      // below must follow the same split.
      nodeIDs.push_back(item);
    }
  }
  const auto ruleTitles = titlesOf(*db_, "rule", "title", ruleIDs);
  const auto nodeTitles = titlesOf(*db_, "node", "title", nodeIDs);
  const auto caseTexts = titlesOf(*db_, "reference_case", "text", caseIDs);
  const auto questionTexts = titlesOf(*db_, "question", "text", questionIDs);

  std::vector<Credit> credits;
  credits.reserve(rows.size());
  for (const Row& row : rows) {
    Credit credit;
    credit.kind = row.text("kind");
    credit.itemID = row.int64("item");
    credit.uses = row.int64("n");
    credit.meanBrier = row.real("brier");
    // Lower Brier scores are better, so a positive lift means the runs with this item beat the
    // average: 0.20 - 0.04 gives 0.16.
    credit.lift = baseline - credit.meanBrier;
    const auto& titles = credit.kind == "rule"       ? ruleTitles
                         : credit.kind == "case"     ? caseTexts
                         : credit.kind == "resolved" ? questionTexts
                                                     : nodeTitles;
    const auto found = titles.find(credit.itemID);
    // An item whose row is gone still appears, under a name such as "rule 12".
    credit.title = found != titles.end() ? found->second : credit.kind + " " + std::to_string(credit.itemID);
    credits.push_back(std::move(credit));
  }
  // The highest lift comes first; items with equal lift keep the order of the query.
  std::ranges::stable_sort(credits, [](const Credit& a, const Credit& b) { return a.lift > b.lift; });
  return credits;
}

}  // namespace drovi
