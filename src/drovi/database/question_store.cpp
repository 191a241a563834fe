/*
 * Carries the reads and writes of the question table: a method binds its values to fixed SQL, and
 * shared row functions build the records where whole questions are wanted. Where several
 * statements must agree, as in an import or in storing a vector for a given backend, they run in
 * one transaction. The ranked lists share one ORDER BY text, which lets the vector read rank bare
 * ids and still match the order of the full rows. Reads inside orEmpty hide a failed statement
 * behind an empty result, so a caller that must notice the failure needs one of the reads made
 * without it.
 */
#include "drovi/database/question_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/statements.h"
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

DROVI_SQL(kQuestionsIDByOrigin, "SELECT id FROM question WHERE origin = ? AND external_id = ?");
DROVI_SQL(kQuestionsSetMarketProb, "UPDATE question SET market_prob = ? WHERE id = ?");
DROVI_SQL(kQuestionsInsert,
          "INSERT INTO question(text, criteria, deadline, category, origin, external_id, external_url,\n"
          "                     market_prob, created_at)\n"
          "VALUES(?,?,?,?,?,?,?,?,?)");
DROVI_SQL(kQuestionsByID, "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE id = ?");
// The mark (?*) is a placeholder for a list: withMarks widens it to as many marks as the chunk has
// ids, so this text must not be run as it stands.
DROVI_SQL(kQuestionsByIDs, "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE id IN (?*)");

// The question list, one statement per filter: none, the status, the text, both.
DROVI_SQL(kQuestionsAll, "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question " DROVI_QUESTIONS_ORDER);
// With the status fixed, the first sort key is equal for all rows found unless that status is open
// for all of them, where it is equal too; the time alone decides the order.
DROVI_SQL(kQuestionsWithStatus,
          "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE status = ?" DROVI_QUESTIONS_ORDER);
// SQLite's LIKE ignores the case of ASCII letters by default, so a search finds a word in either
// case.
DROVI_SQL(kQuestionsWithText,
          "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE text LIKE ?" DROVI_QUESTIONS_ORDER);
DROVI_SQL(kQuestionsWithStatusAndText,
          "SELECT " DROVI_QUESTIONS_COLUMNS " FROM question WHERE status = ? AND text LIKE ?" DROVI_QUESTIONS_ORDER);

// The comparison is strict: a question whose deadline equals the given time is not yet past it.
DROVI_SQL(kQuestionsPastDeadline, "SELECT " DROVI_QUESTIONS_COLUMNS
                                  " FROM question WHERE status = 'open' AND origin = ? AND deadline IS NOT NULL AND "
                                  "deadline < ?" DROVI_QUESTIONS_ORDER);
DROVI_SQL(kQuestionsSetProb, "UPDATE question SET prob = ?, prob_updated = ? WHERE id = ?");
DROVI_SQL(kQuestionsProb, "SELECT prob FROM question WHERE id = ?");
DROVI_SQL(kQuestionsSetSimProb, "UPDATE question SET sim_prob = ? WHERE id = ?");
DROVI_SQL(kQuestionsResolve, "UPDATE question SET status = ?, resolved_at = ? WHERE id = ?");
DROVI_SQL(kQuestionsDelete, "DELETE FROM question WHERE id = ?");
DROVI_SQL(kQuestionsProfile, "SELECT profile FROM question WHERE id = ?");
DROVI_SQL(kQuestionsSetProfile, "UPDATE question SET profile = ? WHERE id = ?");
DROVI_SQL(kQuestionsSetEmbedding, "UPDATE question SET embedding = ? WHERE id = ?");
DROVI_SQL(kQuestionsForgetVectors, "UPDATE question SET embedding = NULL");
// There is no WHERE on purpose to note: the update reaches every row, and the subselect gives NULL
// where nothing is staged for this backend. An old vector is thereby cleared instead of staying
// behind among vectors of another backend.
DROVI_SQL(kQuestionsTakeStaged,
          "UPDATE question SET embedding = (SELECT s.embedding FROM staged_vector AS s WHERE s.kind = 'question' "
          "AND s.item_id = question.id AND s.backend = ?)");
DROVI_SQL(kQuestionsSetFastEstimate,
          "UPDATE question SET fast_prob = ?, attention = ?, fast_note = ?, fast_updated = ? WHERE id = ?");
DROVI_SQL(kQuestionsRestartFast,
          "UPDATE question SET fast_prob = ?, attention = 0, fast_note = '', fast_updated = ? WHERE id = ?");
// With two arguments max is SQLite's scalar function, not the aggregate: an attention of 2 becomes
// 5, while 8 stays 8. The column fast_updated is left alone, so a flag does not pass for a new
// estimate.
DROVI_SQL(kQuestionsFlagForResearch,
          "UPDATE question SET attention = max(attention, 5), fast_note = ? WHERE id = ? AND status = 'open'");
DROVI_SQL(kQuestionsOpenEmbeddings,
          "SELECT id, embedding FROM question WHERE embedding IS NOT NULL AND status = 'open'");
DROVI_SQL(kQuestionsEmbeddings, "SELECT id, embedding FROM question WHERE embedding IS NOT NULL ");
// Selects a constant, so that asking whether a vector exists does not hand back the blob itself.
DROVI_SQL(kQuestionsHasEmbedding, "SELECT 1 AS held FROM question WHERE id = ? AND embedding IS NOT NULL");
// Filter, order and limit must stay those of kQuestionsWithStatus, or openQuestionVectors would
// rank other rows than questions() does.
DROVI_SQL(kQuestionsRankedWithStatus, "SELECT id FROM question WHERE status = ?" DROVI_QUESTIONS_ORDER);
DROVI_SQL(kQuestionsEmbeddingsWithStatus,
          "SELECT id, embedding FROM question WHERE status = ? AND embedding IS NOT NULL");

// The dashboard's reads of a question: the board's open list and the question page's one.
DROVI_SQL(kQuestionsOpenViews,
          "SELECT id, text, deadline, prob, fast_prob, sim_prob, market_prob, attention, fast_note FROM question\n"
          "WHERE status = 'open' ORDER BY attention DESC, id");
DROVI_SQL(kQuestionsView,
          "SELECT id, text, criteria, deadline, prob, fast_prob, sim_prob, market_prob, attention, fast_note FROM "
          "question WHERE id = ?");

// Needs a row that holds all of DROVI_QUESTIONS_COLUMNS; a field added here needs its column in
// that macro too. Columns that may be NULL are read with the optional readers, so that an absent
// probability is not taken for 0.
Question questionFromRow(const Row& row) {
  Question q;
  q.id = row.int64("id");
  q.text = row.text("text");
  q.criteria = row.text("criteria");
  q.deadline = row.optDate("deadline");
  q.category = row.text("category");
  // A status text that questionStatusFromText does not know reads as Open instead of failing the
  // whole read. The SQL filters compare the stored text, so they do not see such a row as open.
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

// A question as the dashboard shows it; its criteria only when the statement reads them.
QuestionStore::QuestionView questionViewFromRow(const Row& row, bool withCriteria) {
  QuestionStore::QuestionView question;
  question.id = row.int64("id");
  question.text = row.text("text");
  // The statement behind the board does not select criteria, so the column may be read only when
  // the caller says it is there.
  if (withCriteria) question.criteria = row.text("criteria");
  question.fastNote = row.text("fast_note");
  question.attention = row.real("attention");
  question.deadline = row.optReal("deadline");
  question.prob = row.optReal("prob");
  question.fastProb = row.optReal("fast_prob");
  question.simProb = row.optReal("sim_prob");
  question.marketProb = row.optReal("market_prob");
  return question;
}

}  // namespace

QuestionStore::QuestionUpsert QuestionStore::upsertQuestion(const NewQuestion& q) {
  // One transaction: the connection's lock is held from the lookup to the insert, so no other
  // caller can insert the same (origin, external id) in between.
  return db_.transaction([&]() -> QuestionUpsert {
    // An empty external id identifies nothing: looking it up would merge all questions of an
    // origin that came without one into a single row.
    if (!q.externalID.empty()) {
      const Rows found = db_.query(kQuestionsIDByOrigin, {q.origin, q.externalID});
      if (!found.empty()) {
        const std::int64_t id = found.front().int64("id");
        // Without a market price in the import the stored one stays; writing the empty value would
        // erase it.
        if (q.marketProb) db_.execute(kQuestionsSetMarketProb, {q.marketProb, id});
        return {id, false};
      }
    }
    // Origin and external id are stored exactly as given, because the lookup above compares them
    // with the caller's values; cleaning them here could keep a later import from finding the row.
    // The columns not named in the insert, such as status and prob, take the table's defaults.
    const std::int64_t id =
        db_.insert(kQuestionsInsert, {outside_text::cleanOutsideText(q.text, outside_text::kQuestionBytes),
                                      outside_text::cleanOutsideText(q.criteria, outside_text::kSummaryBytes),
                                      q.deadline, outside_text::cleanOutsideText(q.category, outside_text::kNameBytes),
                                      q.origin, q.externalID, q.externalURL, q.marketProb, clock_.now()});
    return {id, true};
  });
}

std::optional<Question> QuestionStore::question(std::int64_t id) {
  return orEmpty([&]() -> std::optional<Question> {
    const Rows rows = db_.query(kQuestionsByID, {id});
    if (rows.empty()) return std::nullopt;
    return questionFromRow(rows.front());
  });
}

std::optional<std::int64_t> QuestionStore::questionID(std::string_view origin, std::string_view externalID) {
  return orEmpty([&]() -> std::optional<std::int64_t> {
    const Rows rows = db_.query(kQuestionsIDByOrigin, {origin, externalID});
    if (rows.empty()) return std::nullopt;
    return rows.front().int64("id");
  });
}

// Fetches each distinct id once, in chunks, into a map and then walks the caller's list to restore
// its order and repeats. For the ids 7, 3, 7 with no row for 3, the database is asked for 7 and 3,
// and the result holds question 7 twice.
std::vector<Question> QuestionStore::questions(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  return orEmpty([&] {
    const std::vector<std::int64_t> wanted = uniqueIDs(ids);
    std::unordered_map<std::int64_t, Question> byID;
    byID.reserve(wanted.size());
    // SQLite limits how many parameters one statement may bind, so a long list is spread over
    // several queries. Their rows come in no promised order, which is why they are gathered by id
    // first.
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      const Rows rows = db_.query(withMarks(kQuestionsByIDs, chunk.size()), idParams(chunk));
      for (const Row& row : rows) {
        Question q = questionFromRow(row);
        byID.insert_or_assign(q.id, std::move(q));
      }
    }
    std::vector<Question> result;
    result.reserve(ids.size());
    for (std::int64_t id : ids) {
      // Copies the question instead of moving it out of the map, since the same id may come again
      // later in the list.
      if (const auto it = byID.find(id); it != byID.end()) result.push_back(it->second);
    }
    return result;
  });
}

std::vector<Question> QuestionStore::questions(std::optional<QuestionStatus> status, std::string_view search,
                                               std::int64_t limit) {
  return orEmpty([&] {
    std::vector<SQLParam> args;
    if (status) args.emplace_back(toText(*status));
    // Trimming comes before the choice of statement, so a search of nothing but spaces and tabs
    // counts as no search and does not become a pattern.
    const std::string_view trimmed = text::trimmedSpacesAndTabs(search);
    if (!trimmed.empty()) args.emplace_back(containsPattern(trimmed));
    // The statement must be chosen by the same two tests that filled the arguments. With status
    // Open and the search "rate", the arguments are the status, the pattern and the limit,
    // matching the three marks of kQuestionsWithStatusAndText; with neither, the limit is the only
    // one.
    const auto sql = status ? (trimmed.empty() ? kQuestionsWithStatus : kQuestionsWithStatusAndText)
                            : (trimmed.empty() ? kQuestionsAll : kQuestionsWithText);
    args.emplace_back(limit);
    std::vector<Question> result;
    for (const Row& row : db_.query(sql, args)) result.push_back(questionFromRow(row));
    return result;
  });
}

std::vector<Question> QuestionStore::openQuestionsPastDeadline(std::string_view origin, TimePoint before,
                                                               std::int64_t limit) {
  return orEmpty([&] {
    std::vector<Question> result;
    for (const Row& row : db_.query(kQuestionsPastDeadline, {origin, before, limit})) {
      result.push_back(questionFromRow(row));
    }
    return result;
  });
}

// Changes nothing when no question has this id, and does not tell the caller so.
void QuestionStore::setQuestionProbability(std::int64_t id, double probability) {
  db_.execute(kQuestionsSetProb, {probability, clock_.now(), id});
}

std::optional<double> QuestionStore::storedProbability(std::int64_t id) {
  // Runs without orEmpty, so that an empty answer means a missing row or a NULL and not a failed
  // read.
  const Rows rows = db_.query(kQuestionsProb, {id});
  if (rows.empty()) return std::nullopt;
  return rows.front().optReal("prob");
}

void QuestionStore::setQuestionProbabilityAt(std::int64_t id, double probability, TimePoint at) {
  db_.execute(kQuestionsSetProb, {probability, at, id});
}

void QuestionStore::setSimulatedProbability(std::int64_t id, std::optional<double> probability) {
  db_.execute(kQuestionsSetSimProb, {probability, id});
}

bool QuestionStore::resolveQuestion(std::int64_t id, QuestionStatus status) {
  // The clock is asked only for a status other than Open, so reopening a question also works on a
  // store made without a clock. Reopening writes NULL over the earlier time of resolution.
  const std::optional<TimePoint> resolvedAt =
      status == QuestionStatus::Open ? std::nullopt : std::optional<TimePoint>(clock_.now());
  // SQLite counts the rows an UPDATE matches, even when the values stay the same, so setting a
  // status the question already has still gives true.
  return db_.execute(kQuestionsResolve, {toText(status), resolvedAt, id}) > 0;
}

void QuestionStore::deleteQuestion(std::int64_t id) { db_.execute(kQuestionsDelete, {id}); }

std::optional<std::string> QuestionStore::questionProfile(std::int64_t id) {
  return orEmpty([&]() -> std::optional<std::string> {
    const Rows rows = db_.query(kQuestionsProfile, {id});
    if (rows.empty()) return std::nullopt;
    // A row whose profile is NULL gives the same empty answer as a missing row; an empty text that
    // was stored comes back as a text.
    return rows.front().optText("profile");
  });
}

void QuestionStore::setQuestionProfile(std::int64_t id, std::string_view profile) {
  db_.execute(kQuestionsSetProfile, {profile, id});
}

void QuestionStore::setQuestionEmbedding(std::int64_t id, std::span<const float> vector) {
  db_.execute(kQuestionsSetEmbedding, {Vector::data(vector), id});
}

bool QuestionStore::setQuestionEmbedding(std::int64_t id, std::span<const float> vector, std::string_view backend) {
  return db_.transaction([&] {
    // The check and the write share one transaction, so the stored backend cannot change between
    // them and leave a vector of the old backend in the table. The call below picks the overload
    // without a backend, which writes unconditionally.
    if (!SettingsStore(db_).storesVectorsOf(backend)) return false;
    setQuestionEmbedding(id, vector);
    return true;
  });
}

// Clears resolved questions as well as open ones, as questionEmbeddings can be asked for both.
void QuestionStore::forgetVectors() { db_.execute(kQuestionsForgetVectors); }

void QuestionStore::takeStagedVectors(std::string_view backend) { db_.execute(kQuestionsTakeStaged, {backend}); }

void QuestionStore::setFastEstimate(std::int64_t id, std::optional<double> estimate, double attention,
                                    std::string_view note, TimePoint at) {
  // Overwrites estimate, attention and note together whatever the question's status, so an
  // attention raised by flagForResearch lasts only until the next estimate is written.
  db_.execute(kQuestionsSetFastEstimate, {estimate, attention, note, at, id});
}

void QuestionStore::restartFastEstimate(std::int64_t id, double probability, TimePoint at) {
  db_.execute(kQuestionsRestartFast, {probability, at, id});
}

void QuestionStore::flagForResearch(std::int64_t id, std::string_view note) {
  // A question that is closed or missing matches no row, and the call then ends without effect or
  // notice.
  db_.execute(kQuestionsFlagForResearch, {note, id});
}

std::unordered_map<std::int64_t, std::vector<float>> QuestionStore::questionEmbeddings(bool openOnly) {
  return orEmpty([&] {
    std::unordered_map<std::int64_t, std::vector<float>> vectors;
    // Each vector gets its own allocation in the map; openQuestionVectors serves the open
    // questions from one shared buffer instead.
    const Rows rows = db_.query(openOnly ? kQuestionsOpenEmbeddings : kQuestionsEmbeddings);
    for (const Row& row : rows) {
      if (const std::optional<SQLBlob> blob = row.blob("embedding")) vectors[row.int64("id")] = Vector::floats(*blob);
    }
    return vectors;
  });
}

bool QuestionStore::hasEmbedding(std::int64_t id) { return !db_.query(kQuestionsHasEmbedding, {id}).empty(); }

std::vector<QuestionStore::QuestionView> QuestionStore::openQuestionViews() {
  return orEmpty([&] {
    std::vector<QuestionView> result;
    db_.forEachRow(kQuestionsOpenViews, {}, [&](const Row& row) { result.push_back(questionViewFromRow(row, false)); });
    return result;
  });
}

std::optional<QuestionStore::QuestionView> QuestionStore::questionView(std::int64_t id) {
  return orEmpty([&]() -> std::optional<QuestionView> {
    std::optional<QuestionView> found;
    db_.forEachRow(kQuestionsView, {id}, [&](const Row& row) {
      if (!found) found = questionViewFromRow(row, true);
    });
    return found;
  });
}

// The two reads meet by id: the first fixes the order, the second fills the buffer in whatever
// order the rows come, and the last loop joins them. The limit applies to questions before vectors
// are looked at, so with a limit of 10 and 3 questions without a vector among those ranked, 7 come
// back.
QuestionStore::QuestionVectors QuestionStore::openQuestionVectors(std::int64_t limit) {
  return orEmpty([&] {
    // Two statements, like the two reads they stand for. The first ranks the rows with the
    // filter, order and limit of questions(QuestionStatus::Open, "", limit), carrying only the
    // ids through the sort (with the vectors in it, the sort would copy every blob); the
    // second reads the vectors of the open questions in place into one buffer.
    std::vector<std::int64_t> ranked;
    db_.forEachRow(kQuestionsRankedWithStatus, {toText(QuestionStatus::Open), limit},
                   [&](const Row& row) { ranked.push_back(row.int64("id")); });

    QuestionVectors result;
    std::unordered_map<std::int64_t, QuestionVectors::Extent> stored;
    stored.reserve(ranked.size());
    db_.forEachRow(kQuestionsEmbeddingsWithStatus, {toText(QuestionStatus::Open)}, [&](const Row& row) {
      // The span does not own its bytes, so they are copied into the buffer before the callback
      // returns.
      const std::optional<std::span<const std::uint8_t>> blob = row.blobView("embedding");
      if (!blob) return;
      // An offset is kept and not a pointer, because a later resize may move the buffer. Two
      // vectors of 3 floats get the extents (0, 3) and (3, 3).
      const std::size_t offset = result.values.size();
      // The division keeps whole floats only: a blob of 10 bytes counts as 2 floats, and the last
      // 2 bytes are left out.
      const std::size_t count = blob->size() / sizeof(float);
      result.values.resize(offset + count);
      // The direct copy holds only where the machine's byte order is that of the stored floats;
      // elsewhere Vector::floats decodes them first.
      if constexpr (std::endian::native == std::endian::little) {
        // An empty blob may come with a null pointer, which memcpy must not be given even for a
        // length of zero.
        if (count > 0) std::memcpy(result.values.data() + offset, blob->data(), count * sizeof(float));
      } else {
        const std::vector<float> floats = Vector::floats(*blob);
        std::copy(floats.begin(), floats.end(), result.values.begin() + static_cast<std::ptrdiff_t>(offset));
      }
      // Open questions beyond the limit are recorded here too, so the buffer can hold floats that
      // no returned extent points to.
      stored.insert_or_assign(row.int64("id"), QuestionVectors::Extent{offset, count});
    });

    // Only ids found by both statements are kept, and ids and extents grow together so that index
    // i means the same question in each. A ranked question without a vector, or one no longer open
    // when the second statement ran, drops out here.
    for (std::int64_t id : ranked) {
      if (const auto it = stored.find(id); it != stored.end()) {
        result.ids.push_back(id);
        result.extents.push_back(it->second);
      }
    }
    return result;
  });
}

}  // namespace drovi

#undef DROVI_QUESTIONS_COLUMNS
#undef DROVI_QUESTIONS_ORDER
