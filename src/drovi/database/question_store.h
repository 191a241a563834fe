#pragma once
// The questions: table question (its texts, states, probabilities, profile and vector), as the
// importers, the panel, the resolution, the relay's late answers and the commands write and
// read it, and the dashboard's board and question page read it. The forecasts and cross
// impacts about questions are ForecastStore's (forecast_store.h).
//
// Outside texts are cleaned of controls and capped (platform/outside_text.h) as they are
// written: a question's text at kQuestionBytes, its criteria at kSummaryBytes and its category
// at kNameBytes. Times written are the given clock's, but for setQuestionProbabilityAt, which
// writes the caller's.
//
// Failure: every writer throws SQLiteError (nothing of that call is written then), and so does
// storedProbability; every other reader drops a SQLiteError and gives its empty result (no
// row, an empty list). A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) always pass
// through.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement (and each transaction) takes the database's lock for its own
// duration. Lifetime: the store keeps references to the database and the clock, which must
// outlive it; it is cheap to make one where it is needed A store made without a clock (for
// another store that writes questions inside its own work) makes only the writes that stamp
// no time; one that stamps throws std::logic_error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/database/unstamped_clock.h"
#include "drovi/platform/clock.h"
#include "drovi/records/question.h"

namespace drovi {

class QuestionStore {
 public:
  QuestionStore(SQLiteDB& db, const Clock& clock) : db_(db), clock_(clock) {}
  // For the writes that stamp no time.
  explicit QuestionStore(SQLiteDB& db) : db_(db), clock_(unstampedClock()) {}

  // What upsertQuestion found or made.
  struct QuestionUpsert {
    std::int64_t id = 0;
    bool created = false;
    bool operator==(const QuestionUpsert&) const = default;
  };
  // Inserts a question (created now), or finds the one imported before under the same origin
  // and non-empty external id; a found question only takes the new market price (when one is
  // given) and keeps everything else. Lookup and write run in one transaction, so two callers
  // importing the same question cannot make two rows. A question with an empty external id is
  // inserted anew on every call. Throws SQLiteError (nothing is written then).
  QuestionUpsert upsertQuestion(const NewQuestion& question);
  // The question, or nothing.
  std::optional<Question> question(std::int64_t id);
  // The id of the question with this origin and external id, or nothing.
  std::optional<std::int64_t> questionID(std::string_view origin, std::string_view externalID);
  // The questions with these ids in the order given: ids without a row are left out, an id
  // given twice gives its question twice. Any number of ids.
  std::vector<Question> questions(const std::vector<std::int64_t>& ids);
  // Questions of one status when given, and whose text is LIKE "%search%" when `search`
  // (trimmed of spaces and tabs) is not empty; open ones first, then by coalesce(prob_updated,
  // created_at), newest first. A negative limit means no limit.
  std::vector<Question> questions(std::optional<QuestionStatus> status, std::string_view search, std::int64_t limit);
  // The open questions of `origin` whose deadline is set and earlier than `before`, in the
  // order of questions() above, at most `limit`.
  std::vector<Question> openQuestionsPastDeadline(std::string_view origin, TimePoint before, std::int64_t limit);
  // Sets prob (unclamped) and prob_updated = now. Throws SQLiteError.
  void setQuestionProbability(std::int64_t id, double probability);
  // The stored prob; nothing without the question or with a NULL one. Throws SQLiteError: for
  // a caller's transaction that must not go on without it.
  std::optional<double> storedProbability(std::int64_t id);
  // Sets prob (unclamped) and prob_updated = `at`, for a caller's transaction that stamps its
  // writes with one time. Throws SQLiteError.
  void setQuestionProbabilityAt(std::int64_t id, double probability, TimePoint at);
  // Sets sim_prob (NULL when absent). Throws SQLiteError.
  void setSimulatedProbability(std::int64_t id, std::optional<double> probability);
  // Sets the status; resolved_at becomes now for yes, no and void, NULL for open. Whether
  // there was such a question. Throws SQLiteError.
  [[nodiscard]] bool resolveQuestion(std::int64_t id, QuestionStatus status);
  // Deletes the question; the schema's cascades take its forecasts and every cross-impact
  // pair that names it (as a or as b) along. Rows that carry its id without a foreign key
  // (trace, action, crowd posts and moods, settings keys with the id) stay. An id without a
  // question changes nothing. For a host application: no command deletes a question. Throws
  // SQLiteError (nothing is deleted then).
  void deleteQuestion(std::int64_t id);
  // The stored profile text, or nothing (no row, or NULL).
  std::optional<std::string> questionProfile(std::int64_t id);
  // Throws SQLiteError.
  void setQuestionProfile(std::int64_t id, std::string_view profile);
  // Stores the question's vector (records/vector.h). Throws SQLiteError. Writes as it is told:
  // for fixtures; a vector an embedder made goes through the overload with its backend.
  void setQuestionEmbedding(std::int64_t id, std::span<const float> vector);
  // As above, for a vector made by the embedding backend `backend`: stored only while that is
  // the stored backend (SettingsStore::storesVectorsOf), checked in the write's transaction;
  // false, and the question left as it was, when another backend is stored. Throws SQLiteError.
  bool setQuestionEmbedding(std::int64_t id, std::span<const float> vector, std::string_view backend);
  // Every stored question vector (of open questions only, when asked), by question id.
  std::unordered_map<std::int64_t, std::vector<float>> questionEmbeddings(bool openOnly);
  // Whether the question `id` has a stored vector. Throws SQLiteError.
  bool hasEmbedding(std::int64_t id);
  // Removes every question's vector, so that each is embedded again. Throws SQLiteError.
  void forgetVectors();
  // Gives every question the vector `backend` staged for it in staged_vector (none when there
  // is none), as NodeStore::takeStagedVectors does. Throws SQLiteError.
  void takeStagedVectors(std::string_view backend);

  // ---- Celvar's columns (fast_prob, attention, fast_note, fast_updated) ------------------------

  // Writes Celvar's estimate (NULL when absent), attention and note, stamped `at`. Throws
  // SQLiteError.
  void setFastEstimate(std::int64_t id, std::optional<double> estimate, double attention, std::string_view note,
                       TimePoint at);
  // Starts Celvar afresh from a deliberation's probability: the estimate becomes
  // `probability`, stamped `at`, with no attention and no note. Throws SQLiteError.
  void restartFastEstimate(std::int64_t id, double probability, TimePoint at);
  // Raises the attention of the question to at least 5 and sets its Celvar note to `note`,
  // only while the question is open: arriving research flags its question. Throws
  // SQLiteError.
  void flagForResearch(std::int64_t id, std::string_view note);

  // ---- The dashboard's board and question page --------------------------------------------

  // What the dashboard shows of a question, read as the row holds it: the deadline is the
  // cell's number (not checked for a usable time, unlike Question's), attention 0 when the
  // cell holds no number.
  struct QuestionView {
    std::int64_t id = 0;
    std::string text;
    std::string criteria;  // read only by questionView
    std::string fastNote;
    double attention = 0;
    std::optional<double> deadline;
    std::optional<double> prob;
    std::optional<double> fastProb;
    std::optional<double> simProb;
    std::optional<double> marketProb;
  };
  // The open questions, highest attention first, then by id.
  std::vector<QuestionView> openQuestionViews();
  // One question of any status, or none.
  std::optional<QuestionView> questionView(std::int64_t id);

  // The stored vectors of questions(QuestionStatus::Open, "", limit), in its order (ties
  // included), those without a vector left out. Reads only the ids and the vectors, the
  // vectors into one buffer: vector i is values[extents[i].offset, + extents[i].count).
  struct QuestionVectors {
    struct Extent {
      std::size_t offset = 0;
      std::size_t count = 0;
    };
    std::vector<std::int64_t> ids;
    std::vector<Extent> extents;
    std::vector<float> values;

    std::size_t size() const { return ids.size(); }
    std::span<const float> vector(std::size_t i) const {
      return std::span<const float>(values).subspan(extents[i].offset, extents[i].count);
    }
  };
  QuestionVectors openQuestionVectors(std::int64_t limit);

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
