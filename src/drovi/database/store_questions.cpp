// Store: the question, forecast and cross_impact tables.
#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>

#include "drovi/database/id_chunks.h"
#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "drovi/database/store_text.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

using store_text::containsPattern;

// The columns every question reader selects (questionFromRow reads them).
#define DROVI_QUESTIONS_COLUMNS                                                          \
  "id, text, criteria, deadline, category, status, origin, external_id, external_url,\n" \
  "market_prob, prob, prob_updated, sim_prob, fast_prob, fast_note, created_at, resolved_at"

// The order of the question lists, then their limit: open ones first, then the most recently
// updated. openQuestionVectors ends its statement with the same words as questions(), so that
// both rank the same rows alike, ties included.
#define DROVI_QUESTIONS_ORDER "\nORDER BY (status = 'open') DESC, coalesce(prob_updated, created_at) DESC LIMIT ?"

// Shared by upsertQuestion, which looks for an existing row before inserting, and by questionID.
DROVI_SQL(kQuestionsIDByOrigin, "SELECT id FROM question WHERE origin = ? AND external_id = ?");
DROVI_SQL(kQuestionsSetMarketProb, "UPDATE question SET market_prob = ? WHERE id = ?");
// Status, origin probabilities and the fast fields are not all listed here; columns left out, such
// as status and prob, start with the defaults of the schema.
DROVI_SQL(kQuestionsInsert,
          "INSERT INTO question(text, criteria, deadline, category, origin, external_id, external_url,\n"
          "                     market_prob, created_at)\n"
          "VALUES(?,?,?,?,?,?,?,?,?)");
DROVI_SQL(kQuestionsByID, "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE id = ?");
// The ?* is a placeholder that withMarks replaces to suit the number of ids in the chunk, so this
// text is not run as it stands.
DROVI_SQL(kQuestionsByIDs, "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE id IN (?*)");

// The question list, one statement per filter: none, the status, the text, both.
DROVI_SQL(kQuestionsAll, "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question " DROVI_QUESTIONS_ORDER);
DROVI_SQL(kQuestionsWithStatus,
          "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE status = ?" DROVI_QUESTIONS_ORDER);
DROVI_SQL(kQuestionsWithText,
          "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE text LIKE ?" DROVI_QUESTIONS_ORDER);
DROVI_SQL(kQuestionsWithStatusAndText,
          "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE status = ? AND text LIKE ?" DROVI_QUESTIONS_ORDER);

// A question without a deadline is never past it. The bound is strict: a deadline equal to the
// given time is not returned.
DROVI_SQL(kQuestionsPastDeadline, "SELECT " DROVI_QUESTIONS_COLUMNS
                                  " FROM question WHERE status = 'open' AND origin = ? AND deadline IS NOT NULL AND "
                                  "deadline < ?" DROVI_QUESTIONS_ORDER);
DROVI_SQL(kQuestionsSetProb, "UPDATE question SET prob = ?, prob_updated = ? WHERE id = ?");
DROVI_SQL(kQuestionsSetSimProb, "UPDATE question SET sim_prob = ? WHERE id = ?");
DROVI_SQL(kQuestionsResolve, "UPDATE question SET status = ?, resolved_at = ? WHERE id = ?");
DROVI_SQL(kQuestionsDelete, "DELETE FROM question WHERE id = ?");
DROVI_SQL(kQuestionsProfile, "SELECT profile FROM question WHERE id = ?");
DROVI_SQL(kQuestionsSetProfile, "UPDATE question SET profile = ? WHERE id = ?");
DROVI_SQL(kQuestionsSetEmbedding, "UPDATE question SET embedding = ? WHERE id = ?");
DROVI_SQL(kQuestionsOpenEmbeddings,
          "SELECT id, embedding FROM question WHERE embedding IS NOT NULL AND status = 'open'");
DROVI_SQL(kQuestionsEmbeddings, "SELECT id, embedding FROM question WHERE embedding IS NOT NULL ");
DROVI_SQL(kQuestionsRankedWithStatus, "SELECT id FROM question WHERE status = ?" DROVI_QUESTIONS_ORDER);
DROVI_SQL(kQuestionsEmbeddingsWithStatus,
          "SELECT id, embedding FROM question WHERE status = ? AND embedding IS NOT NULL");

DROVI_SQL(kQuestionsInsertForecast,
          "INSERT INTO forecast(question_id, run_id, source, model, probability, base_rate, confidence,\n"
          "                     rationale, detail, created_at)\n"
          "VALUES(?,?,?,?,?,?,?,?,?,?)");
DROVI_SQL(kQuestionsInsertTrace, "INSERT OR IGNORE INTO trace(run_id, question_id, kind, item_id) VALUES(?,?,?,?)");
// Starts the fast estimate afresh from a new forecast: attention returns to 0 and the old note is
// cleared, so neither carries over from before the run.
DROVI_SQL(kQuestionsRestartFast,
          "UPDATE question SET fast_prob = ?, attention = 0, fast_note = '', fast_updated = ? WHERE id = ?");
// The id breaks ties between forecasts with the same created_at, so the row with the higher id
// comes first. The three statements below use the same order, which keeps the single-row readers
// consistent with the lists.
DROVI_SQL(kQuestionsForecasts,
          "SELECT * FROM forecast WHERE question_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
DROVI_SQL(kQuestionsRunForecasts,
          "SELECT * FROM forecast WHERE run_id = ? AND question_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
DROVI_SQL(kQuestionsLatestForecast,
          "SELECT * FROM forecast WHERE question_id = ? AND source = ? ORDER BY created_at DESC, id DESC LIMIT 1");
DROVI_SQL(kQuestionsRunForecast,
          "SELECT * FROM forecast WHERE run_id = ? AND source = ? AND question_id = ? "
          "ORDER BY created_at DESC, id DESC LIMIT 1");

// Of the forecasts made no later than the resolution, the one with the highest id per
// question and source. One grouping pass: SQLite takes the bare columns of an aggregate query
// with a single max() from the row that holds the maximum. This gives the same rows as
// picking each forecast whose id equals a correlated max(id) subquery, about ten times faster
// on 500,000 forecasts and without another index.
DROVI_SQL(kQuestionsResolvedForecasts,
          "SELECT f.source AS source, f.probability AS probability, q.status AS status, max(f.id) AS id\n"
          "FROM forecast f JOIN question q ON q.id = f.question_id\n"
          "WHERE q.status IN ('yes', 'no') AND f.created_at <= coalesce(q.resolved_at, f.created_at)\n"
          "GROUP BY f.question_id, f.source");

// The key is the ordered pair, so the impact of 1 on 2 and that of 2 on 1 are separate rows. A
// second write for the same pair replaces every other column, rather than blending old and new
// values.
DROVI_SQL(kQuestionsUpsertCrossImpact,
          "INSERT INTO cross_impact(a, b, p_given_a, p_given_not_a, confidence, provenance, rationale, updated_at)\n"
          "VALUES(?,?,?,?,?,?,?,?)\n"
          "ON CONFLICT(a, b) DO UPDATE SET p_given_a = excluded.p_given_a,\n"
          "  p_given_not_a = excluded.p_given_not_a, confidence = excluded.confidence,\n"
          "  provenance = excluded.provenance, rationale = excluded.rationale, updated_at = excluded.updated_at");
// Both ends must be open; a pair with one resolved question is left out.
DROVI_SQL(kQuestionsOpenCrossImpacts,
          "SELECT * FROM cross_impact WHERE a IN (SELECT id FROM question WHERE status = 'open') AND b IN (SELECT "
          "id FROM question WHERE status = 'open')");
DROVI_SQL(kQuestionsCrossImpacts, "SELECT * FROM cross_impact ");

// Columns are read by name, so their order in the column list does not matter, but each name used
// here must be in it. Nullable numbers and dates stay optional, which keeps "no estimate yet"
// apart from a probability of 0.
Question questionFromRow(const Row& row) {
  Question q;
  q.id = row.int64("id");
  q.text = row.text("text");
  q.criteria = row.text("criteria");
  q.deadline = row.optDate("deadline");
  q.category = row.text("category");
  // A status text that cannot be parsed is treated as Open, so such a row still loads.
  q.status = questionStatusFromText(row.text("status")).value_or(QuestionStatus::Open);
  q.origin = row.text("origin");
  q.externalID = row.text("external_id");
  q.externalURL = row.text("external_url");
  q.marketProb = row.optReal("market_prob");
  q.prob = row.optReal("prob");
  q.probUpdated = row.optDate("prob_updated");
  q.simProb = row.optReal("sim_prob");
  q.fastProb = row.optReal("fast_prob");
  q.fastNote = row.text("fast_note");
  q.createdAt = row.date("created_at");
  q.resolvedAt = row.optDate("resolved_at");
  return q;
}

// The forecast statements select every column and this reads by name, so a column added to the
// table does no harm, while a renamed one must be changed here too.
Forecast forecastFromRow(const Row& row) {
  Forecast f;
  f.id = row.int64("id");
  f.questionID = row.int64("question_id");
  f.runID = row.text("run_id");
  f.source = row.text("source");
  f.model = row.text("model");
  f.probability = row.real("probability");
  f.baseRate = row.optReal("base_rate");
  f.confidence = row.optReal("confidence");
  f.rationale = row.text("rationale");
  f.detail = row.text("detail");
  f.createdAt = row.date("created_at");
  return f;
}

// The row's updated_at is not carried into the record.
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

}  // namespace

// Returns the question's id and whether it was created by this call. For a question already known
// by origin and external id, only the market probability can change; its text, criteria, deadline
// and category stay as first stored.
Store::QuestionUpsert Store::upsertQuestion(const NewQuestion& q) {
  // One transaction: the connection's lock is held from the lookup to the insert, so no other
  // caller can insert the same (origin, external id) in between.
  return db_->transaction([&]() -> QuestionUpsert {
    // Without an external id there is nothing to match on, so each such call inserts a new
    // question, even with identical text.
    if (!q.externalID.empty()) {
      const Rows found = db_->query(kQuestionsIDByOrigin, {q.origin, q.externalID});
      if (!found.empty()) {
        const std::int64_t id = found.front().int64("id");
        // A missing market probability leaves the stored one in place instead of clearing it.
        if (q.marketProb) db_->execute(kQuestionsSetMarketProb, {q.marketProb, id});
        return {id, false};
      }
    }
    // Text, criteria and category are cleaned and given a byte limit before storage. Origin and
    // external id go in unchanged, because the lookup above must later match them exactly.
    const std::int64_t id =
        db_->insert(kQuestionsInsert, {outside_text::cleanOutsideText(q.text, outside_text::kQuestionBytes),
                                       outside_text::cleanOutsideText(q.criteria, outside_text::kSummaryBytes),
                                       q.deadline, outside_text::cleanOutsideText(q.category, outside_text::kNameBytes),
                                       q.origin, q.externalID, q.externalURL, q.marketProb, systemClock().now()});
    return {id, true};
  });
}

std::optional<Question> Store::question(std::int64_t id) {
  return orEmpty([&]() -> std::optional<Question> {
    const Rows rows = db_->query(kQuestionsByID, {id});
    if (rows.empty()) return std::nullopt;
    return questionFromRow(rows.front());
  });
}

std::optional<std::int64_t> Store::questionID(std::string_view origin, std::string_view externalID) {
  return orEmpty([&]() -> std::optional<std::int64_t> {
    const Rows rows = db_->query(kQuestionsIDByOrigin, {origin, externalID});
    if (rows.empty()) return std::nullopt;
    return rows.front().int64("id");
  });
}

// The result follows the order of the given ids, repeats included, and skips ids with no row. For
// {7, 3, 7} with 3 absent, it holds question 7 twice.
std::vector<Question> Store::questions(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  return orEmpty([&] {
    const std::vector<std::int64_t> wanted = uniqueIDs(ids);
    std::unordered_map<std::int64_t, Question> byID;
    byID.reserve(wanted.size());
    // SQLite limits the bound parameters of one statement, so a long id list is read in several
    // queries. Rows arrive in no promised order, hence the map.
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      const Rows rows = db_->query(withMarks(kQuestionsByIDs, chunk.size()), idParams(chunk));
      for (const Row& row : rows) {
        Question q = questionFromRow(row);
        byID.insert_or_assign(q.id, std::move(q));
      }
    }
    std::vector<Question> result;
    result.reserve(ids.size());
    for (std::int64_t id : ids) {
      // Copied, not moved, because the same id may occur again later in the list.
      if (const auto it = byID.find(id); it != byID.end()) result.push_back(it->second);
    }
    return result;
  });
}

// A search of only spaces and tabs counts as no text filter. The choice of statement and the
// arguments rest on the same two tests, status and trimmed text, and must stay in step.
std::vector<Question> Store::questions(std::optional<QuestionStatus> status, std::string_view search,
                                       std::int64_t limit) {
  return orEmpty([&] {
    // Arguments are added in the order of the question marks: status, pattern, limit. An open
    // status with the search " rate " binds the status text, the pattern for "rate" and the limit
    // to kQuestionsWithStatusAndText.
    std::vector<SQLParam> args;
    if (status) args.emplace_back(toText(*status));
    const std::string_view trimmed = text::trimmedSpacesAndTabs(search);
    if (!trimmed.empty()) args.emplace_back(containsPattern(trimmed));
    const std::string_view sql = status ? (trimmed.empty() ? kQuestionsWithStatus : kQuestionsWithStatusAndText)
                                        : (trimmed.empty() ? kQuestionsAll : kQuestionsWithText);
    args.emplace_back(limit);
    std::vector<Question> result;
    for (const Row& row : db_->query(sql, args)) result.push_back(questionFromRow(row));
    return result;
  });
}

// Uses the shared list order, so when the limit cuts the list, the most recently updated questions
// remain, not those longest overdue.
std::vector<Question> Store::openQuestionsPastDeadline(std::string_view origin, TimePoint before, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<Question> result;
    for (const Row& row : db_->query(kQuestionsPastDeadline, {origin, before, limit})) {
      result.push_back(questionFromRow(row));
    }
    return result;
  });
}

// Writes the probability and its time together. Since the lists sort by prob_updated, this also
// moves the question towards the front of its group.
void Store::setQuestionProbability(std::int64_t id, double probability) {
  orEmpty([&] { db_->execute(kQuestionsSetProb, {probability, systemClock().now(), id}); });
}

// An empty probability stores NULL and so clears the simulated value. prob_updated is untouched,
// which leaves the list order as it was.
void Store::setSimulatedProbability(std::int64_t id, std::optional<double> probability) {
  orEmpty([&] { db_->execute(kQuestionsSetSimProb, {probability, id}); });
}

// Also serves to reopen a question: for Open the resolution time is cleared, for any other status
// it is set to now. resolvedForecasts uses that time as its cutoff, so resolving again moves the
// cutoff.
void Store::resolveQuestion(std::int64_t id, QuestionStatus status) {
  const std::optional<TimePoint> resolvedAt =
      status == QuestionStatus::Open ? std::nullopt : std::optional<TimePoint>(systemClock().now());
  orEmpty([&] { db_->execute(kQuestionsResolve, {toText(status), resolvedAt, id}); });
}

// Deletes just the question row by this statement; what becomes of forecasts and other rows that
// refer to it is up to the schema.
void Store::deleteQuestion(std::int64_t id) {
  orEmpty([&] { db_->execute(kQuestionsDelete, {id}); });
}

// An empty result means either that the question does not exist or that its profile is NULL; the
// two cases look the same to the caller.
std::optional<std::string> Store::questionProfile(std::int64_t id) {
  return orEmpty([&]() -> std::optional<std::string> {
    const Rows rows = db_->query(kQuestionsProfile, {id});
    if (rows.empty()) return std::nullopt;
    return rows.front().optText("profile");
  });
}

void Store::setQuestionProfile(std::int64_t id, std::string_view profile) {
  orEmpty([&] { db_->execute(kQuestionsSetProfile, {profile, id}); });
}

// The blob layout is a contract with the readers: questionEmbeddings decodes it with
// Vector::floats, while openQuestionVectors copies the bytes directly on little-endian machines. A
// change of format must cover both.
void Store::setQuestionEmbedding(std::int64_t id, std::span<const float> vector) {
  orEmpty([&] { db_->execute(kQuestionsSetEmbedding, {Vector::data(vector), id}); });
}

// Gives each vector its own allocation and no ranking; openQuestionVectors packs them into one
// buffer in list order.
std::unordered_map<std::int64_t, std::vector<float>> Store::questionEmbeddings(bool openOnly) {
  return orEmpty([&] {
    std::unordered_map<std::int64_t, std::vector<float>> vectors;
    const Rows rows = db_->query(openOnly ? kQuestionsOpenEmbeddings : kQuestionsEmbeddings);
    for (const Row& row : rows) {
      if (const std::optional<SQLBlob> blob = row.blob("embedding")) vectors[row.int64("id")] = Vector::floats(*blob);
    }
    return vectors;
  });
}

// Ids and extents run in parallel: extents[i] locates the vector of ids[i] inside values. Two
// vectors of 3 floats get the extents {0, 3} and {3, 3}. The values lie in the order they were
// read, so offsets need not rise along the ranking. Questions without an embedding are dropped
// after the limit is applied, so fewer than limit may come back.
Store::QuestionVectors Store::openQuestionVectors(std::int64_t limit) {
  return orEmpty([&] {
    // Two statements, like the two reads they stand for. The first ranks the rows with the
    // filter, order and limit of questions(QuestionStatus::Open, "", limit), carrying only the
    // ids through the sort (with the vectors in it, the sort would copy every blob); the
    // second reads the vectors of the open questions in place into one buffer.
    std::vector<std::int64_t> ranked;
    db_->forEachRow(kQuestionsRankedWithStatus, {toText(QuestionStatus::Open), limit},
                    [&](const Row& row) { ranked.push_back(row.int64("id")); });

    QuestionVectors result;
    std::unordered_map<std::int64_t, QuestionVectors::Extent> stored;
    stored.reserve(ranked.size());
    // This read has no limit, so values can also hold vectors of open questions beyond the
    // ranking. They get no extent in the result.
    db_->forEachRow(kQuestionsEmbeddingsWithStatus, {toText(QuestionStatus::Open)}, [&](const Row& row) {
      const std::optional<std::span<const std::uint8_t>> blob = row.blobView("embedding");
      if (!blob) return;
      const std::size_t offset = result.values.size();
      // Whole floats only: a blob of 10 bytes yields 2 floats and its last 2 bytes are ignored.
      const std::size_t count = blob->size() / sizeof(float);
      result.values.resize(offset + count);
      // The stored bytes match the memory layout of floats only on a little-endian machine;
      // elsewhere they go through the decoder. memcpy is used because a blob's bytes need not be
      // aligned for float.
      if constexpr (std::endian::native == std::endian::little) {
        if (count > 0) std::memcpy(result.values.data() + offset, blob->data(), count * sizeof(float));
      } else {
        const std::vector<float> floats = Vector::floats(*blob);
        std::copy(floats.begin(), floats.end(), result.values.begin() + static_cast<std::ptrdiff_t>(offset));
      }
      // Keeps an offset, not a pointer, since a later resize may move the whole buffer.
      stored.insert_or_assign(row.int64("id"), QuestionVectors::Extent{offset, count});
    });

    // Walking the ranked ids restores the list order. An id missing from the map has no embedding,
    // or was no longer open when the second statement ran.
    for (std::int64_t id : ranked) {
      if (const auto it = stored.find(id); it != stored.end()) {
        result.ids.push_back(id);
        result.extents.push_back(it->second);
      }
    }
    return result;
  });
}

namespace {

// Inserts one forecast row made now and returns its id; throws the database's error.
std::int64_t insertForecastRow(SQLiteDB& db, std::int64_t questionID, std::string_view runID, std::string_view source,
                               std::string_view model, double probability, std::optional<double> baseRate,
                               std::optional<double> confidence, std::string_view rationale, std::string_view detail) {
  // Model and rationale are cleaned and given a byte limit; run id, source and detail are stored
  // as passed. The creation time is taken here, so callers cannot backdate a forecast.
  return db.insert(
      kQuestionsInsertForecast,
      {questionID, runID, source, outside_text::cleanOutsideText(model, outside_text::kNameBytes), probability,
       baseRate, confidence, outside_text::cleanOutsideText(rationale, outside_text::kJudgementBytes), detail,
       systemClock().now()});
}

}  // namespace

std::int64_t Store::insertForecast(std::int64_t questionID, std::string_view runID, std::string_view source,
                                   std::string_view model, double probability, std::optional<double> baseRate,
                                   std::optional<double> confidence, std::string_view rationale,
                                   std::string_view detail) {
  return orEmpty([&] {
    return insertForecastRow(*db_, questionID, runID, source, model, probability, baseRate, confidence, rationale,
                             detail);
  });
}

// Forecast rows, trace and the question's new probabilities are written in one transaction, so a
// reader on another connection cannot see the new probability without the rows behind it. It calls
// insertForecastRow instead of insertForecast so that an error reaches the transaction without
// passing through orEmpty.
void Store::storeForecastRun(const ForecastRun& run) {
  db_->transaction([&] {
    // The question and run ids come from the run, and those inside each row are not used; nor is
    // the row's own creation time.
    for (const Forecast& row : run.rows) {
      insertForecastRow(*db_, run.questionID, run.runID, row.source, row.model, row.probability, row.baseRate,
                        row.confidence, row.rationale, row.detail);
    }
    for (const TraceItem& item : run.trace) {
      // A trace item that conflicts with a uniqueness rule of the table is skipped, so a repeated
      // item does not fail the run.
      db_->execute(kQuestionsInsertTrace, {run.runID, run.questionID, item.kind, item.id});
    }
    db_->execute(kQuestionsSetProb, {run.probability, systemClock().now(), run.questionID});
    // The fast estimate begins at the run's probability, so prob and fast_prob are equal at this
    // point. Its time is the run's restartedAt, not the moment of writing.
    db_->execute(kQuestionsRestartFast, {run.probability, run.restartedAt, run.questionID});
  });
}

std::vector<Forecast> Store::forecasts(std::int64_t questionID, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<Forecast> result;
    for (const Row& row : db_->query(kQuestionsForecasts, {questionID, limit})) {
      result.push_back(forecastFromRow(row));
    }
    return result;
  });
}

std::vector<Forecast> Store::runForecasts(std::int64_t questionID, std::string_view runID, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<Forecast> result;
    // The statement takes the run id first, the reverse of this method's parameters. runForecast
    // likewise binds run, source, question.
    for (const Row& row : db_->query(kQuestionsRunForecasts, {runID, questionID, limit})) {
      result.push_back(forecastFromRow(row));
    }
    return result;
  });
}

// Looks across all runs, so the newest forecast of the source wins whichever run made it;
// runForecast confines the search to one run.
std::optional<Forecast> Store::latestForecast(std::int64_t questionID, std::string_view source) {
  return orEmpty([&]() -> std::optional<Forecast> {
    const Rows rows = db_->query(kQuestionsLatestForecast, {questionID, source});
    if (rows.empty()) return std::nullopt;
    return forecastFromRow(rows.front());
  });
}

std::optional<Forecast> Store::runForecast(std::int64_t questionID, std::string_view runID, std::string_view source) {
  return orEmpty([&]() -> std::optional<Forecast> {
    const Rows rows = db_->query(kQuestionsRunForecast, {runID, source, questionID});
    if (rows.empty()) return std::nullopt;
    return forecastFromRow(rows.front());
  });
}

// Gives at most one forecast per question and source, for questions resolved yes or no. If a
// question resolved at time 100 has forecasts 4, 9 and 12 from one source, made at 50, 90 and 120,
// forecast 9 is returned: 12 came too late. Where no resolution time is stored, every forecast
// qualifies and the highest id wins.
std::vector<ResolvedForecast> Store::resolvedForecasts() {
  return orEmpty([&] {
    std::vector<ResolvedForecast> result;
    const Rows rows = db_->query(kQuestionsResolvedForecasts);
    result.reserve(rows.size());
    for (const Row& row : rows) {
      // The statement admits only 'yes' and 'no', so anything other than "yes" here means the
      // outcome was no.
      result.push_back({row.text("source"), row.real("probability"), row.text("status") == "yes"});
    }
    return result;
  });
}

// A question has no impact on itself, so a pair of equal ids is refused with false before the
// database is touched. True means the row was inserted or replaced.
bool Store::upsertCrossImpact(const CrossImpact& c) {
  if (c.a == c.b) return false;
  return orEmpty([&] {
    db_->execute(kQuestionsUpsertCrossImpact,
                 {c.a, c.b, c.pGivenA, c.pGivenNotA, c.confidence, c.provenance,
                  outside_text::cleanOutsideText(c.rationale, outside_text::kJudgementBytes), systemClock().now()});
    return true;
  });
}

// With openOnly, pairs drop out as soon as either question is resolved and return if it is
// reopened, because the filter reads the current status and the rows themselves are kept.
std::vector<CrossImpact> Store::crossImpacts(bool openOnly) {
  return orEmpty([&] {
    std::vector<CrossImpact> result;
    const Rows rows = db_->query(openOnly ? kQuestionsOpenCrossImpacts : kQuestionsCrossImpacts);
    for (const Row& row : rows) result.push_back(crossImpactFromRow(row));
    return result;
  });
}

}  // namespace drovi

#undef DROVI_QUESTIONS_COLUMNS
#undef DROVI_QUESTIONS_ORDER
