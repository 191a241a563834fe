#pragma once
// The program's database: opening and migration, and the typed queries.
//
// One Store per process, owned by the engine and shared by every thread. It has no lock of
// its own: every query goes through its SQLiteDB, whose recursive lock serialises it, so any
// operation may be called from any thread, also inside `db().transaction(...)`.
//
// Failure: the constructor throws. Apart from that, and from the few writers that say so,
// operations never throw: on a database error readers return empty results (no row, 0, an
// empty list) and writers drop the error. All of that goes through `orEmpty` below. A damaged
// file is the exception: every operation throws its DatabaseDamagedError (sqlite_db.h), so
// that damage never reads as an empty database or an unset setting; so is a fault in an
// operation's own SQL or reading (ColumnError, sqlite_db.h), which must not read as no data.
//
// Layout for contributors: queries are declared here in one section per table (or group of
// tables) and defined in one .cpp per section (store_questions.cpp, store_usage.cpp, ...).

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store_cache.h"
#include "drovi/records/node.h"
#include "drovi/records/question.h"
#include "drovi/records/reference_case.h"
#include "drovi/records/signal.h"
#include "drovi/records/significance.h"
#include "drovi/records/spheres.h"
#include "drovi/records/usage.h"

namespace drovi {

class Store {
 public:
  // ---- Opening (store_open.cpp) -------------------------------------------------------------

  // Creates the file's folder chain (a bare file name means the current folder), opens the
  // database and migrates it to the current schema version.
  // Throws std::filesystem::filesystem_error when the folder cannot be made, SQLiteError when
  // the file cannot be opened or configured or a migration script fails.
  explicit Store(const std::string& path);
  // As above, the database's statements reported to `profile` (null: none) instead of the
  // process's profiler; `profile` must outlive the store.
  Store(const std::string& path, SQLProfile* profile);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // $XDG_DATA_HOME (else ~/.local/share) + "Drovi/drovi.sqlite". When no database is there
  // and a legacy "Velmo/velmo.sqlite" exists beside it, the legacy file and its "-wal" and
  // "-shm" companions are moved into place together: when any move fails, the ones already
  // made are undone and the legacy files stay where they were. File-system errors are
  // ignored; throws std::runtime_error only when there is no home folder at all.
  static std::string defaultPath();

  // The normaliser of titles into identifiers (node keys and other keys made from titles):
  // lower-cased; letters, marks and numbers of every script kept; every run of other
  // characters one "-", none at the start; trailing hyphens removed; then cut to at most 96
  // user-perceived characters (so a cut right after a hyphen may end the slug with one). Pure.
  static std::string slug(std::string_view text);

  // The connection, for queries of other subsystems and for transactions spanning several
  // store operations.
  SQLiteDB& db() const { return *db_; }


  // ---- Event weights: table weight (store_weights.cpp) ----------------------------------------
  // One row per weighed event, written by the weighing of events. None of these throws.

  // The event's stored weight record ("SELECT * FROM weight WHERE node_id = ?"), or nothing
  // when it has none. A nature that is no kind reads as a statement; numbers that are not
  // numbers read 0.
  std::optional<Significance> significance(std::int64_t nodeID);
  // The stored effective weight of each of `ids` that has a weight row ("SELECT node_id,
  // effective FROM weight WHERE node_id IN (...)"). Any number of ids; a repeated id is read
  // once; a database error gives no weights at all.
  std::unordered_map<std::int64_t, double> effectiveWeights(const std::vector<std::int64_t>& ids);

  // ---- Evidence: tables weight_param, source_score; tempo (store_evidence.cpp) ---------------
  // None of these throws.

  // A source's learned record: confirmed and unconfirmed counts (Beta counts).
  struct SourceCounts {
    double alpha = 0;
    double beta = 0;
    // alpha / (alpha + beta).
    double expected() const { return alpha / (alpha + beta); }
    bool operator==(const SourceCounts&) const = default;
  };

  // The half-lives in days that the database sets ("SELECT nature, half_life FROM
  // weight_param"): rows naming none of the seven kinds are left out, a half-life that is
  // not a number reads 0. Empty on a database error.
  std::unordered_map<Nature, double> halfLives();
  // Sets the kind's half-life ("INSERT OR REPLACE INTO weight_param(nature, half_life)
  // VALUES(?,?)"); the next weighing uses it.
  void setHalfLife(Nature nature, double days);
  // Every source's record by source name ("SELECT name, alpha, beta FROM source_score"), in
  // name order; counts that are not numbers read 0. Empty on a database error.
  std::map<std::string, SourceCounts> sourceReliability();
  // The record a source starts from, by the kind of its signals (exact match): "market"
  // 4/1, "rss" 3/1, "harvest" and "scan" 2.5/1.5, "community" 1/2, any other 2/2.
  static SourceCounts priorReliability(std::string_view kind);

  // How fast weighed evidence arrives in one sphere, in weight per day (an event counts with
  // its effective weight, else its salience).
  struct Tempo {
    double day = 0;    // over the 86,400 seconds before `now`
    double week = 0;   // over the 7 days before `now`, divided by 7
    double month = 0;  // over the 30 days before `now`, divided by 30
    bool operator==(const Tempo&) const = default;
  };
  // By sphere id (the domain of the current events; "" for events without one), measured on
  // the events' creation times; every sphere with a current event has an entry, zeros when
  // none is recent. Empty on a database error.
  std::map<std::string, Tempo> sphereTempo(TimePoint now);

  // ---- Questions, forecasts, cross impacts: tables question, forecast, cross_impact ---------
  // (store_questions.cpp). Only upsertQuestion throws; the others swallow database errors.
  // Outside texts are cleaned of controls and capped (platform/outside_text.h) as they are
  // written: a question's text at kQuestionBytes, its criteria at kSummaryBytes and its
  // category at kNameBytes; a forecast's model at kNameBytes and its rationale at
  // kJudgementBytes (its detail, a JSON text, is not cut); a cross impact's rationale at
  // kJudgementBytes.

  // Inserts a question, or finds the one imported before under the same origin and non-empty
  // external id; a found question only takes the new market price (when one is given) and
  // keeps everything else. Lookup and write run in one transaction, so two callers importing
  // the same question cannot make two rows. A question with an empty external id is inserted
  // anew on every call. Throws SQLiteError (nothing is written then).
  struct QuestionUpsert {
    std::int64_t id = 0;
    bool created = false;
    bool operator==(const QuestionUpsert&) const = default;
  };
  QuestionUpsert upsertQuestion(const NewQuestion& question);
  // The question, or nothing.
  std::optional<Question> question(std::int64_t id);
  // The id of the question with this origin and external id, or nothing (no row, or a
  // database error).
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
  // Sets prob (unclamped) and prob_updated = now.
  void setQuestionProbability(std::int64_t id, double probability);
  // Sets sim_prob (NULL when absent).
  void setSimulatedProbability(std::int64_t id, std::optional<double> probability);
  // Sets the status; resolved_at becomes now for yes, no and void, NULL for open.
  void resolveQuestion(std::int64_t id, QuestionStatus status);
  // Deletes the question with its forecasts and cross-impact pairs (foreign-key cascades).
  void deleteQuestion(std::int64_t id);
  // The stored profile text, or nothing (no row, or NULL).
  std::optional<std::string> questionProfile(std::int64_t id);
  void setQuestionProfile(std::int64_t id, std::string_view profile);
  void setQuestionEmbedding(std::int64_t id, std::span<const float> vector);
  // Every stored question vector (of open questions only, when asked), by question id.
  std::unordered_map<std::int64_t, std::vector<float>> questionEmbeddings(bool openOnly);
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

  // Stores a forecast made now; returns its row id, or 0 when it could not be stored.
  std::int64_t insertForecast(std::int64_t questionID, std::string_view runID, std::string_view source,
                              std::string_view model, double probability, std::optional<double> baseRate,
                              std::optional<double> confidence, std::string_view rationale, std::string_view detail);
  // The question's forecasts, newest first (the later inserted first among equal times).
  std::vector<Forecast> forecasts(std::int64_t questionID, std::int64_t limit);
  // The question's forecasts of the run `runID`, newest first, at most `limit`.
  std::vector<Forecast> runForecasts(std::int64_t questionID, std::string_view runID, std::int64_t limit);
  // The question's newest forecast of `source` (the later inserted among equal times),
  // however many rows of other sources came after it; nothing without one.
  std::optional<Forecast> latestForecast(std::int64_t questionID, std::string_view source);
  // The question's newest forecast of `source` in the run `runID`; nothing without one.
  std::optional<Forecast> runForecast(std::int64_t questionID, std::string_view runID, std::string_view source);

  // What one panel run leaves behind, written as one unit by storeForecastRun.
  struct ForecastRun {
    std::int64_t questionID = 0;
    std::string runID;
    // The run's forecast rows in the order they are stored (source, model, probability,
    // baseRate, confidence, rationale and detail are read; the rest is set by the store).
    std::vector<Forecast> rows;
    // The dossier items the run drew on; an item given twice is recorded once.
    std::vector<TraceItem> trace;
    // The question's new probability, also Celvar's new starting point.
    double probability = 0;
    // When Celvar's estimate was restarted (fast_updated).
    TimePoint restartedAt = 0;
  };
  // In one transaction: the run's forecast rows (made now), its trace rows, the question's
  // prob and prob_updated, and Celvar's restart (fast_prob = the probability, attention 0, an
  // empty fast_note, fast_updated). All or nothing: any failure rolls the whole run back and
  // is thrown (SQLiteError, or DatabaseDamagedError).
  void storeForecastRun(const ForecastRun& run);
  // For every question resolved yes or no and every source that forecast it, that source's
  // last forecast (highest id) made no later than the resolution time (any time when
  // resolved_at is NULL), with the outcome. No ordering.
  std::vector<ResolvedForecast> resolvedForecasts();

  // Inserts the directed pair (a, b) or replaces all of its values; nothing when a == b.
  // Whether the row was written (false for a == b and on a database error).
  bool upsertCrossImpact(const CrossImpact& impact);
  // Every pair, or only those whose two questions are both open. No ordering.
  std::vector<CrossImpact> crossImpacts(bool openOnly);

  // ---- Rule writes of distilling and consolidation: table rule (store_rule_writes.cpp) ------
  // A rule's provenance names its endorsers joined by ", "; its votes count them.

  // Inserts a rule of `rule.module` with votes 1, enabled, created now: topic, title, when,
  // then, horizon, failsWhen, evidence, provenance and source as given, strength clamped to
  // [0, 1] (a value that is not a number stored as 0.5), the vector in its stored form or
  // NULL. Returns the new rule's id, or 0 when the insert failed. The texts are cleaned of
  // controls and capped (platform/outside_text.h): the title at kTitleBytes, topic and horizon
  // at kNameBytes, the others (but provenance) at kSummaryBytes.
  std::int64_t insertRule(const ExpertRule& rule, const std::optional<std::vector<float>>& embedding);
  // Adds `endorser` to the rule's endorsers in one UPDATE: when no ", "-separated name of its
  // provenance, trimmed of spaces and tabs, equals the endorser (trimmed alike; exact,
  // case-sensitive), votes rise by one and ", " and the endorser are appended (also to an
  // empty provenance); otherwise nothing changes, so "grok" after "grok-sub" is a new name.
  // An endorser that is empty once trimmed changes nothing. True when the statement ran
  // (whether or not the rule changed, or exists), false on a database error.
  bool endorseRule(std::int64_t id, std::string_view endorser);
  // One merge of rules that state the same rule, in one transaction: the survivor
  // `merged.id` takes `merged`'s votes, provenance, evidence and strength (no other column
  // changes), and the rules of `removed` are deleted. Returns how many rules the deletes
  // removed (an id no longer stored removes none). Any failure rolls the whole merge back
  // and is thrown (SQLiteError), so a refused delete never leaves the survivor holding the
  // endorsers of a rule that is still there.
  std::int64_t mergeRules(const ExpertRule& merged, const std::vector<std::int64_t>& removed);

  // ---- Rule base: table rule (store_rules.cpp) ----------------------------------------------
  // The expert modules' rules (ExpertRule, store_cache.h). None of these throws: a database
  // error gives an empty result or no change.

  // The rules of one module (all modules when none), only enabled ones when asked; ordered by
  // module, votes descending, strength descending, id.
  std::vector<ExpertRule> rules(const std::optional<std::string>& module, bool enabledOnly);
  // (id, vector) of the module's rules that have a stored vector (a blob), in no particular
  // order.
  std::vector<std::pair<std::int64_t, std::vector<float>>> ruleEmbeddings(const std::string& module);
  // Enables or disables one rule. For a host application.
  void setRule(std::int64_t id, bool enabled);
  // Deletes one rule. For a host application.
  void deleteRule(std::int64_t id);
  // Recomputes every rule's votes as the number of distinct endorsers in its provenance (the
  // names between ", ", trimmed of spaces and tabs, empty ones dropped, compared exactly; at
  // least 1), in one transaction; returns how many rules changed. A failed read, or a
  // transaction that cannot commit, changes nothing and gives 0.
  std::int64_t recountRuleVotes();

  // ---- Reference cases: table reference_case (store_cases.cpp) --------------------------------
  // The corpus of resolved market questions the reference class is drawn from. A case is
  // known by (source, external id). Readers give empty results on a database error.

  // Stores the new questions in one transaction, in the given order, and returns how many rows
  // were inserted; a stored market keeps its text, outcome and dates, and only gains a price
  // reference it lacked. A database error rolls the whole batch back and gives 0. The text
  // is cleaned of controls and capped at outside_text::kQuestionBytes, the topic at kNameBytes.
  std::int64_t insertReferenceCases(const std::vector<ResolvedQuestion>& questions);
  // Up to `limit` cases with both dates whose crowd path has not been sought, Polymarket
  // cases first, then by id.
  std::vector<CaseNeedingCrowd> casesNeedingCrowd(std::int64_t limit);
  // Every embedded case with its vector, in the database's order.
  std::vector<EmbeddedCase> referenceCases();
  // The owner's questions resolved yes or no that have a vector, as cases of source "drovi".
  std::vector<EmbeddedCase> ownResolvedCases();
  // Visits every embedded case and then every own resolved question with a vector, in the
  // order of referenceCases() then ownResolvedCases(), reading each row's vector in place:
  // `keep` sees the vector (valid only during the call) and says whether the case is wanted;
  // only then is the rest of the row read and handed to `take` with the value `keep` gave.
  // For the nearest-case search, which scores every vector but keeps few cases.
  void scanReferenceCases(const std::function<std::optional<double>(std::span<const float>)>& keep,
                          const std::function<void(ReferenceCase&&, double)>& take);
  // The cases with a midway price by tenth of that price, in ascending bucket.
  std::vector<CalibrationBucket> crowdCalibration();
  // Every stored case, embedded or not, and how many resolved YES.
  CaseCount referenceCaseCount();
  // Up to `limit` cases without a vector, as (id, text), by the partial index.
  std::vector<std::pair<std::int64_t, std::string>> unembeddedCases(std::int64_t limit);
  // Writes the vectors to their cases in one transaction (an empty vector as an empty blob).
  // Throws the database error; nothing is written then.
  void setCaseEmbeddings(const std::vector<std::int64_t>& ids, const std::vector<std::vector<float>>& vectors);
  // Marks the case's crowd path as sought, with its three prices or three nulls. A database
  // error is dropped.
  void setCrowdPath(std::int64_t id, const std::optional<CrowdPath>& path);

  // ---- Usage, series, positions, counts: tables usage, series, series_point, position -------
  // (store_usage.cpp). None of these throws; each batch write is all-or-nothing.

  // The most one model call can cost, in US dollars.
  static constexpr double kMaxCallCostUSD = 1000;
  // Whether `usd` is a cost one call can have: a number from 0 to kMaxCallCostUSD.
  static bool isPlausibleCost(double usd) { return std::isfinite(usd) && usd >= 0 && usd <= kMaxCallCostUSD; }

  // One usage row for an answered model call, stamped `at` (the caller's clock; now by default).
  void recordUsage(std::string_view provider, std::string_view model, std::string_view purpose,
                   std::int64_t inputTokens, std::int64_t outputTokens, double costUSD,
                   TimePoint at = systemClock().now());
  // Total cost of the calls made at or after `since` (0 without any). Only costs a call can
  // have are summed, so a row holding a negative or absurd cost (1e308) neither lowers the
  // sum nor makes it infinite.
  double spend(TimePoint since);
  // Calls, tokens and cost per provider and model since `since`, by cost and then by calls,
  // both descending; costs summed as in spend.
  std::vector<UsageSummary> usageSummary(TimePoint since);
  // The time of the provider's newest usage row; none without one (or when its time is not
  // a number).
  std::optional<TimePoint> lastUsage(std::string_view provider);
  // Sets the series' name and replaces every stored point from the earliest new point on
  // (volumes included) with `points`; an empty list only sets the name.
  void saveSeries(std::string_view symbol, std::string_view name, const std::vector<SeriesPoint>& points);
  // Sets the volume of the stored points at the given times; a time without a point changes
  // nothing.
  void saveVolumes(std::string_view symbol, const std::vector<VolumePoint>& volumes);
  // The newest `limit` points with a positive volume, oldest first.
  SeriesWithVolume seriesWithVolume(std::string_view symbol, std::int64_t limit);
  // Every series in the order it was first saved.
  std::vector<SeriesEntry> seriesList();
  // The newest `limit` points, oldest first.
  std::vector<SeriesPoint> seriesPoints(std::string_view symbol, std::int64_t limit);
  // The snapshots (records/market_snapshot.h) of the stored series among `symbols`, in that
  // order, each from its newest `points` points under its stored name; a symbol that is not
  // stored, or has fewer than 25 points, is left out (store_tape.cpp).
  std::vector<SeriesSnapshot> seriesSnapshots(std::span<const std::string_view> symbols, std::int64_t points);
  // Stores the rows; one with the kind, holder, asset and time of a stored row replaces it.
  void savePositions(const std::vector<PositionRow>& rows);
  // Rows of the kind, of the asset and of the holder when those are given, oldest first.
  std::vector<PositionRow> positions(std::string_view kind, const std::optional<std::string>& asset,
                                     const std::optional<std::string>& holder);
  // Database counts, taken one after another (not one snapshot); a failing count is 0.
  GraphStats stats();

 private:
  // Runs `fn` and returns its result; a SQLiteError becomes the empty value of the result
  // type (for void: nothing). The one place where store operations swallow database errors,
  // through the program's one way of dropping them (database_errors.h): a DatabaseDamagedError
  // or a ColumnError is no SQLiteError and passes through.
  template <class Fn>
  static auto orEmpty(Fn&& fn) -> std::invoke_result_t<Fn&> {
    return drovi::orEmpty(std::forward<Fn>(fn));
  }

  std::shared_ptr<SQLiteDB> db_;
};

}  // namespace drovi
