#include "drovi/database/trace_store.h"

#include <algorithm>
#include <unordered_map>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/statements.h"

namespace drovi {
namespace {

// Resolved runs with the items their dossiers used, one row per (run, item): the part of the
// statement after its "SELECT ". Of every sphere as it stands; of the categories LIKE a
// parameter with "AND q.category LIKE ?" after it.
#define DROVI_TRACE_STORE_OUTCOMES                                                                          \
  "t.kind AS kind, t.item_id AS item, f.probability AS p, (q.status = 'yes') AS outcome, t.run_id AS run\n" \
  "FROM trace t JOIN question q ON q.id = t.question_id\n"                                                  \
  "JOIN forecast f ON f.run_id = t.run_id AND f.source = 'ensemble'\n"                                      \
  "WHERE q.status IN ('yes', 'no') "

DROVI_SQL(kTraceStoreInsert, "INSERT OR IGNORE INTO trace(run_id, question_id, kind, item_id) VALUES(?,?,?,?)");

// The baseline: the mean Brier score over the distinct traced resolved runs.
DROVI_SQL(kTraceStoreBaseline,
          "SELECT coalesce(avg((p - outcome) * (p - outcome)), 0) FROM (SELECT DISTINCT run, p, outcome FROM "
          "(SELECT " DROVI_TRACE_STORE_OUTCOMES "))");
DROVI_SQL(kTraceStoreBaselineOfSphere,
          "SELECT coalesce(avg((p - outcome) * (p - outcome)), 0) FROM (SELECT DISTINCT run, p, outcome FROM "
          "(SELECT " DROVI_TRACE_STORE_OUTCOMES "AND q.category LIKE ?))");

// Uses and mean Brier score of each item used by at least the last parameter's count of runs.
DROVI_SQL(kTraceStoreItemScores,
          "SELECT kind, item, count(*) AS n, avg((p - outcome) * (p - outcome)) AS brier FROM "
          "(SELECT " DROVI_TRACE_STORE_OUTCOMES ")\nGROUP BY kind, item HAVING count(*) >= ?");
DROVI_SQL(kTraceStoreItemScoresOfSphere,
          "SELECT kind, item, count(*) AS n, avg((p - outcome) * (p - outcome)) AS brier FROM "
          "(SELECT " DROVI_TRACE_STORE_OUTCOMES "AND q.category LIKE ?)\nGROUP BY kind, item HAVING count(*) >= ?");

// The titles of credited items by id, one statement per table.
DROVI_SQL(kTraceStoreRuleTitles, "SELECT id, title FROM rule WHERE id IN (?*)");
DROVI_SQL(kTraceStoreNodeTitles, "SELECT id, title FROM node WHERE id IN (?*)");
DROVI_SQL(kTraceStoreCaseTexts, "SELECT id, text FROM reference_case WHERE id IN (?*)");
DROVI_SQL(kTraceStoreQuestionTexts, "SELECT id, text FROM question WHERE id IN (?*)");

// id -> title (the second column of `statement`, one of the title statements above) of the
// rows with these ids, read in chunks; the first row of an id wins. A failed lookup gives no
// titles at all.
std::unordered_map<std::int64_t, std::string> titlesOf(SQLiteDB& db, DROVI_FILE_STATEMENT statement,
                                                       const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, std::string> titles;
  if (ids.empty()) return titles;
  const std::vector<std::int64_t> wanted = uniqueIDs(ids);
  const bool read = withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      for (const Row& row : db.query(withMarks(statement, chunk.size()), idParams(chunk))) {
        titles.try_emplace(row.int64(0), row.text(1));
      }
    }
  });
  if (!read) return {};
  return titles;
}

}  // namespace

void TraceStore::insertTrace(std::string_view runID, std::int64_t questionID, std::span<const TraceItem> items) {
  db_.transaction([&] {
    for (const TraceItem& item : items) db_.execute(kTraceStoreInsert, {runID, questionID, item.kind, item.id});
  });
}

std::vector<Credit> TraceStore::credits(std::int64_t minimumUses, const std::optional<std::string>& sphere) {
  const std::string pattern = sphere ? *sphere + "%" : std::string();
  const double baseline = orEmpty([&] {
    return sphere ? db_.scalarDouble(kTraceStoreBaselineOfSphere, {pattern}) : db_.scalarDouble(kTraceStoreBaseline);
  });

  const Rows rows = orEmpty([&] {
    return sphere ? db_.query(kTraceStoreItemScoresOfSphere, {pattern, minimumUses})
                  : db_.query(kTraceStoreItemScores, {minimumUses});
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
      nodeIDs.push_back(item);
    }
  }
  const auto ruleTitles = titlesOf(db_, kTraceStoreRuleTitles, ruleIDs);
  const auto nodeTitles = titlesOf(db_, kTraceStoreNodeTitles, nodeIDs);
  const auto caseTexts = titlesOf(db_, kTraceStoreCaseTexts, caseIDs);
  const auto questionTexts = titlesOf(db_, kTraceStoreQuestionTexts, questionIDs);

  std::vector<Credit> credits;
  credits.reserve(rows.size());
  for (const Row& row : rows) {
    Credit credit;
    credit.kind = row.text("kind");
    credit.itemID = row.int64("item");
    credit.uses = row.int64("n");
    credit.meanBrier = row.real("brier");
    credit.lift = baseline - credit.meanBrier;
    const auto& titles = credit.kind == "rule"       ? ruleTitles
                         : credit.kind == "case"     ? caseTexts
                         : credit.kind == "resolved" ? questionTexts
                                                     : nodeTitles;
    const auto found = titles.find(credit.itemID);
    credit.title = found != titles.end() ? found->second : credit.kind + " " + std::to_string(credit.itemID);
    credits.push_back(std::move(credit));
  }
  std::ranges::stable_sort(credits, [](const Credit& a, const Credit& b) { return a.lift > b.lift; });
  return credits;
}

}  // namespace drovi

#undef DROVI_TRACE_STORE_OUTCOMES
