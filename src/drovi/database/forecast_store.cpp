/*
 * Stores and reads forecast rows and cross impact rows through SQL statements declared at the top.
 * The three ways of writing a forecast share one insert statement and differ in what happens
 * before binding: insertForecast and storeForecastRun clean the outside texts and take the time
 * from the clock, while the fast and as-given writers bind what they receive. Most readers run
 * inside orEmpty, so a database error looks like an empty result there. newestEnsemble and
 * memberCount leave that wrapper out, so a caller's transaction sees the error and can roll back.
 */
#include "drovi/database/forecast_store.h"

#include <string>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/question_store.h"
#include "drovi/database/statements.h"
#include "drovi/database/trace_store.h"
#include "drovi/platform/outside_text.h"

namespace drovi {

namespace {

// Three functions bind these ten marks by position: insertForecastRow, insertFastForecast and
// insertForecastAsGiven. A column added or moved here has to be changed in all of them, since
// nothing but position ties a value to its column.
DROVI_SQL(kForecastsInsertForecast,
          "INSERT INTO forecast(question_id, run_id, source, model, probability, base_rate, confidence,\n"
          "                     rationale, detail, created_at)\n"
          "VALUES(?,?,?,?,?,?,?,?,?,?)");
// The newest rows first; forecasts() and scanNewest() read it.
DROVI_SQL(kForecastsForecasts,
          "SELECT * FROM forecast WHERE question_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
// The run comes before the question here, the reverse of runForecasts' own parameters.
DROVI_SQL(kForecastsRunForecasts,
          "SELECT * FROM forecast WHERE run_id = ? AND question_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
DROVI_SQL(kForecastsLatestForecast,
          "SELECT * FROM forecast WHERE question_id = ? AND source = ? ORDER BY created_at DESC, id DESC LIMIT 1");
// The marks are run, source, question. Run and source are both texts, so swapping them would raise
// no error and would simply match no row.
DROVI_SQL(kForecastsRunForecast,
          "SELECT * FROM forecast WHERE run_id = ? AND source = ? AND question_id = ? "
          "ORDER BY created_at DESC, id DESC LIMIT 1");

// A late answer's reads: the newest pooled row, and the members of its run.
DROVI_SQL(kForecastsNewestEnsemble,
          "SELECT run_id, probability FROM forecast WHERE question_id = ? AND source = 'ensemble'\n"
          "ORDER BY created_at DESC, id DESC LIMIT 1");
// Members are counted by exclusion, so any source text outside this list counts as one. A new kind
// of source that is not a panel member must be added here: a run with rows from "ensemble",
// "market" and three other sources gives 3.
DROVI_SQL(kForecastsMemberCount,
          "SELECT count(*) FROM forecast WHERE run_id = ? AND question_id = ? AND source NOT IN ("
          "'ensemble', 'market', 'research', 'fast', 'simulation')");

// Of the forecasts made no later than the resolution, the one with the highest id per
// question and source. One grouping pass: SQLite takes the bare columns of an aggregate query
// with a single max() from the row that holds the maximum. This gives the same rows as
// picking each forecast whose id equals a correlated max(id) subquery, about ten times faster
// on 500,000 forecasts and without another index.
DROVI_SQL(kForecastsResolvedForecasts,
          "SELECT f.source AS source, f.probability AS probability, q.status AS status, max(f.id) AS id\n"
          "FROM forecast f JOIN question q ON q.id = f.question_id\n"
          "WHERE q.status IN ('yes', 'no') AND f.created_at <= coalesce(q.resolved_at, f.created_at)\n"
          "GROUP BY f.question_id, f.source");

// The conflict clause relies on a unique key over (a, b). The pair is directed, so (1, 2) and (2,
// 1) are two rows, and writing one leaves the other as it was.
DROVI_SQL(kForecastsUpsertCrossImpact,
          "INSERT INTO cross_impact(a, b, p_given_a, p_given_not_a, confidence, provenance, rationale, updated_at)\n"
          "VALUES(?,?,?,?,?,?,?,?)\n"
          "ON CONFLICT(a, b) DO UPDATE SET p_given_a = excluded.p_given_a,\n"
          "  p_given_not_a = excluded.p_given_not_a, confidence = excluded.confidence,\n"
          "  provenance = excluded.provenance, rationale = excluded.rationale, updated_at = excluded.updated_at");
// Both ends are tested separately, so a pair with one open and one resolved question is left out.
DROVI_SQL(kForecastsOpenCrossImpacts,
          "SELECT * FROM cross_impact WHERE a IN (SELECT id FROM question WHERE status = 'open') AND b IN (SELECT "
          "id FROM question WHERE status = 'open')");
DROVI_SQL(kForecastsCrossImpacts, "SELECT * FROM cross_impact ");

// The one reader of a forecast row (the columns of table forecast).
Forecast forecastFromRow(const Row& row) {
  // Columns are read by name, which is what lets the statements above use SELECT * without
  // depending on the column order of the table.
  Forecast f;
  f.id = row.int64("id");
  f.questionID = row.int64("question_id");
  f.runID = row.text("run_id");
  f.source = row.text("source");
  f.model = row.text("model");
  f.probability = row.real("probability");
  // Read as optional, so that a base rate that was never given stays apart from one of 0; the same
  // holds for the confidence.
  f.baseRate = row.optReal("base_rate");
  f.confidence = row.optReal("confidence");
  f.rationale = row.text("rationale");
  f.detail = row.text("detail");
  f.createdAt = row.date("created_at");
  return f;
}

// The row's updated_at is selected too but is not carried into the record.
CrossImpact crossImpactFromRow(const Row& row) {
  CrossImpact c;
  c.a = row.int64("a");
  c.b = row.int64("b");
  c.pGivenA = row.real("p_given_a");
  c.pGivenNotA = row.real("p_given_not_a");
  c.confidence = row.real("confidence");
  c.provenance = row.text("provenance");
  c.rationale = row.text("rationale");
  return c;
}

// Inserts one forecast row made at `now` and returns its id; throws the database's error.
std::int64_t insertForecastRow(SQLiteDB& db, TimePoint now, std::int64_t questionID, std::string_view runID,
                               std::string_view source, std::string_view model, double probability,
                               std::optional<double> baseRate, std::optional<double> confidence,
                               std::string_view rationale, std::string_view detail) {
  // Only the model and the rationale are cleaned and capped. The detail is bound whole, because
  // cutting a JSON text at a byte limit could leave it unparsable.
  return db.insert(
      kForecastsInsertForecast,
      {questionID, runID, source, outside_text::cleanOutsideText(model, outside_text::kNameBytes), probability,
       baseRate, confidence, outside_text::cleanOutsideText(rationale, outside_text::kJudgementBytes), detail, now});
}

}  // namespace

std::int64_t ForecastStore::insertForecast(std::int64_t questionID, std::string_view runID, std::string_view source,
                                           std::string_view model, double probability, std::optional<double> baseRate,
                                           std::optional<double> confidence, std::string_view rationale,
                                           std::string_view detail) {
  return insertForecastRow(db_, clock_.now(), questionID, runID, source, model, probability, baseRate, confidence,
                           rationale, detail);
}

void ForecastStore::storeForecastRun(const ForecastRun& run) {
  // Every statement below goes through the same db_, including those of the two other stores, so
  // they all belong to this transaction. An exception leaving the lambda undoes the rows already
  // inserted.
  db_.transaction([&] {
    for (const Forecast& row : run.rows) {
      // The question and run come from `run`, not from the row, so a row's own questionID, runID
      // and createdAt have no effect. The clock is read for each row; rows that get equal times
      // are still told apart by id, the later one in the list reading as the newer.
      insertForecastRow(db_, clock_.now(), run.questionID, run.runID, row.source, row.model, row.probability,
                        row.baseRate, row.confidence, row.rationale, row.detail);
    }
    TraceStore(db_).insertTrace(run.runID, run.questionID, run.trace);
    QuestionStore questions(db_, clock_);
    questions.setQuestionProbability(run.questionID, run.probability);
    // The restart gets the same probability as the question but the caller's time, not the
    // clock's.
    questions.restartFastEstimate(run.questionID, run.probability, run.restartedAt);
  });
}

std::vector<Forecast> ForecastStore::forecasts(std::int64_t questionID, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<Forecast> result;
    // SQLite reads a negative limit as no limit at all, and 0 as no rows.
    for (const Row& row : db_.query(kForecastsForecasts, {questionID, limit})) {
      result.push_back(forecastFromRow(row));
    }
    return result;
  });
}

bool ForecastStore::scanNewest(std::int64_t questionID, std::int64_t limit,
                               const std::function<bool(std::string_view, TimePoint)>& keep,
                               const std::function<void(Forecast&&)>& take) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kForecastsForecasts, {questionID, limit}, [&](const Row& row) {
      // The limit counts the rows walked, not those kept: with a limit of 10 and 4 wanted rows
      // among them, `take` runs 4 times and older rows are not looked at. The source is passed as
      // a view, so a visitor that wants to hold on to it must copy it.
      if (keep(row.textView("source"), row.date("created_at"))) take(forecastFromRow(row));
    });
  });
}

std::vector<Forecast> ForecastStore::runForecasts(std::int64_t questionID, std::string_view runID, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<Forecast> result;
    for (const Row& row : db_.query(kForecastsRunForecasts, {runID, questionID, limit})) {
      result.push_back(forecastFromRow(row));
    }
    return result;
  });
}

std::optional<Forecast> ForecastStore::latestForecast(std::int64_t questionID, std::string_view source) {
  // The return type is spelled out because the lambda returns both nullopt and a Forecast, from
  // which no single type can be deduced.
  return orEmpty([&]() -> std::optional<Forecast> {
    const Rows rows = db_.query(kForecastsLatestForecast, {questionID, source});
    if (rows.empty()) return std::nullopt;
    return forecastFromRow(rows.front());
  });
}

std::optional<Forecast> ForecastStore::runForecast(std::int64_t questionID, std::string_view runID,
                                                   std::string_view source) {
  return orEmpty([&]() -> std::optional<Forecast> {
    const Rows rows = db_.query(kForecastsRunForecast, {runID, source, questionID});
    if (rows.empty()) return std::nullopt;
    return forecastFromRow(rows.front());
  });
}

void ForecastStore::insertFastForecast(std::int64_t questionID, std::string_view runID, std::string_view model,
                                       double probability, TimePoint at) {
  // An absent base rate and confidence are stored as NULL, but the rationale and detail as empty
  // texts.
  db_.execute(kForecastsInsertForecast, {questionID, runID, "fast", model, probability, nullptr, nullptr, "", "", at});
}

// The database gives the row a new id whatever its createdAt. A row stored later with time 100
// beside one with time 200 has the higher id: latestForecast still returns the one at 200, while
// resolvedForecasts, which goes by id, takes the one at 100 if both precede the resolution.
void ForecastStore::insertForecastAsGiven(const Forecast& row) {
  db_.execute(kForecastsInsertForecast, {row.questionID, row.runID, row.source, row.model, row.probability,
                                         row.baseRate, row.confidence, row.rationale, row.detail, row.createdAt});
}

std::optional<ForecastStore::RunProbability> ForecastStore::newestEnsemble(std::int64_t questionID) {
  const Rows rows = db_.query(kForecastsNewestEnsemble, {questionID});
  if (rows.empty()) return std::nullopt;
  return RunProbability{rows.front().text("run_id"), rows.front().real("probability")};
}

std::int64_t ForecastStore::memberCount(std::string_view runID, std::int64_t questionID) {
  // An aggregate without grouping gives one row even when nothing matches, so a run without
  // members reads as 0.
  return db_.scalarInt(kForecastsMemberCount, {runID, questionID});
}

std::vector<ResolvedForecast> ForecastStore::resolvedForecasts() {
  return orEmpty([&] {
    std::vector<ResolvedForecast> result;
    // Say one source made forecasts 5, 8 and 12 at times 10, 20 and 40, and the question was
    // resolved at 30. Forecast 12 is filtered out before the grouping, and 8 is the one returned.
    const Rows rows = db_.query(kForecastsResolvedForecasts);
    result.reserve(rows.size());
    for (const Row& row : rows) {
      // The statement lets only "yes" and "no" through, so comparing with "yes" is enough to give
      // the outcome.
      result.push_back({row.text("source"), row.real("probability"), row.text("status") == "yes"});
    }
    return result;
  });
}

bool ForecastStore::upsertCrossImpact(const CrossImpact& c) {
  // A question has no impact on itself; this returns before the database is touched.
  if (c.a == c.b) return false;
  db_.execute(kForecastsUpsertCrossImpact,
              {c.a, c.b, c.pGivenA, c.pGivenNotA, c.confidence, c.provenance,
               outside_text::cleanOutsideText(c.rationale, outside_text::kJudgementBytes), clock_.now()});
  return true;
}

std::vector<CrossImpact> ForecastStore::crossImpacts(bool openOnly) {
  return orEmpty([&] {
    std::vector<CrossImpact> result;
    const Rows rows = db_.query(openOnly ? kForecastsOpenCrossImpacts : kForecastsCrossImpacts);
    for (const Row& row : rows) result.push_back(crossImpactFromRow(row));
    return result;
  });
}

}  // namespace drovi
