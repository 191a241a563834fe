#pragma once
// The program's database: opening and migration, the settings table and the typed queries.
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
// tables) and defined in one .cpp per section (store_settings.cpp, store_graph.cpp, ...).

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
#include "drovi/records/action.h"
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

  // ---- Settings: table kv (store_settings.cpp) -----------------------------------------------
  // Text values under dotted lower-case keys, read afresh on every call (nothing is cached).

  // The stored text, or absent (also for a value that is not text, or a database error).
  std::optional<std::string> get(std::string_view key);
  // Stores `value` under `key`, replacing an earlier one; a database error is dropped.
  void set(std::string_view key, std::string_view value);
  // As get and set, but a database error is thrown (SQLiteError): for writes the owner
  // asked for, which must fail rather than seem to succeed, and for a read, change and
  // write inside one transaction.
  std::optional<std::string> getChecked(std::string_view key);
  void setChecked(std::string_view key, std::string_view value);
  // Adds `count` (nothing when below 1) to the day's request counter of a search service,
  // "search." + id + "." + the UTC day of `now`, in one statement, so that concurrent
  // callers lose no count; a stored value that is not a decimal number counts as 0.
  void recordSearches(std::string_view serviceID, std::int64_t count, TimePoint now = systemClock().now());
  // The day's counter of the service; 0 when absent, empty or not a number.
  std::int64_t searchesToday(std::string_view serviceID, TimePoint now = systemClock().now());
  // The panel runs waiting for the fleet's answer to the relay action `actionID`, counted
  // under "relay.awaiting." + id ("1" one run, "" or absent none). A run adds itself once
  // when it takes the id and removes itself once when its wait or run ends, each in one
  // statement, so that two runs sharing a request never clear each other's wait. A stored
  // value that is not a decimal count reads as 0; a database error is dropped (0 when read).
  void addRelayWaiter(std::string_view actionID);
  void removeRelayWaiter(std::string_view actionID);
  std::int64_t relayWaiters(std::string_view actionID);

  // ---- Graph: nodes and edges (store_graph.cpp) ----------------------------------------------
  // Tables node and edge. A node is known again by its key: the kind's raw value, ":" and
  // slug(title), unless the writer gives a key; a known node only ever gains a longer summary.
  // An edge is known by (src, dst, relation); its weight lies in [-1, 1], its confidence in
  // [0, 1]. Stored vectors use the form of records/vector.h; NULL means "no vector yet". Lists
  // of ids of any length are bound in chunks (database/id_chunks.h). Only upsertNode throws.

  // One node's stored vector, for the vector index.
  struct EmbeddedNode {
    std::int64_t id = 0;
    NodeKind kind = NodeKind::Entity;
    std::string subkind;
    std::vector<float> vector;
    bool operator==(const EmbeddedNode&) const = default;
  };

  // What upsertNode found or made.
  struct NodeUpsert {
    std::int64_t id = 0;
    bool created = false;
    bool operator==(const NodeUpsert&) const = default;
  };

  // Orders of the filtered node listing. Wherever an order names salience, a node's event
  // weight (column weight) counts in its place where one is stored.
  enum class NodeOrder {
    SalienceThenRecent,  // salience DESC, updated_at DESC
    SalienceThenID,      // salience DESC, id
    SubkindThenID,       // subkind, id
    ID,                  // id
    TimeStart,           // t_start (nodes without a start first)
  };

  // An edge touching a set of nodes, turned so that `from` lies in the set.
  struct NeighbourEdge {
    std::int64_t from = 0;
    std::int64_t to = 0;
    double weight = 0;
    std::string relation;
    bool operator==(const NeighbourEdge&) const = default;
  };

  // Row id -> column id -> weight.
  using WeightMatrix = std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, double>>;

  // Finds the node by `key` (when given, used unchanged) or by toText(kind) + ":" + slug(title),
  // in one transaction with the write: a known node gets `summary` and a new updated_at only
  // when `summary` has more characters than its stored one, and nothing else of it changes
  // (not even its kind); an unknown node is inserted with every value and now as both times.
  // The title and summary are first cleaned of controls and capped (platform/outside_text.h:
  // kTitleBytes, kSummaryBytes), and the key's slug is made from the cleaned title.
  // Throws SQLiteError.
  NodeUpsert upsertNode(NodeKind kind, std::string_view subkind, std::string_view title, std::string_view summary,
                        std::string_view domain, std::optional<std::string_view> key, std::optional<double> tStart,
                        std::optional<double> tEnd, double salience);
  // The node with this id, or with exactly this key; a stored kind outside the four reads as
  // an entity.
  std::optional<Node> node(std::int64_t id);
  std::optional<Node> node(std::string_view key);
  // The nodes of `ids` in the order given: ids without a node left out, a repeated id giving
  // its node again.
  std::vector<Node> nodes(const std::vector<std::int64_t>& ids);
  // At most `limit` nodes of the kind (none: any) and subkind (none: any; "" matches only an
  // empty subkind) whose title or summary contains `search` (trimmed of spaces and tabs;
  // blank: no condition), which is a LIKE pattern: "%" and "_" in it act as wildcards, and
  // ASCII letters match either case.
  std::vector<Node> nodes(std::optional<NodeKind> kind, std::optional<std::string_view> subkind,
                          std::string_view search, std::int64_t limit, NodeOrder order);
  // Moves the salience the share `by` of the way toward 1 (never above 1; a negative share
  // lowers it) and stamps updated_at.
  void bumpSalience(std::int64_t id, double by);
  // Stores the node's vector; an empty vector stores an empty blob, which counts as a vector.
  void setEmbedding(std::int64_t nodeID, std::span<const float> vector);
  // At most `limit` nodes without a vector, in no particular order.
  std::vector<Node> nodesMissingEmbedding(std::int64_t limit);
  // Every stored node vector; rows whose embedding is not a blob or whose kind is not one of
  // the four are left out.
  std::vector<EmbeddedNode> allEmbeddings();
  // Deletes the node; the schema's cascades delete its edges (both ways) and its weight row.
  // Signals and trace rows that name it keep the id.
  void deleteNode(std::int64_t id);

  // Inserts the edge, or merges it into the existing one of the same (src, dst, relation):
  // the weight by `merge`, the higher confidence, the new provenance, the new rationale
  // unless it is empty; created_at stays. Nothing is written when src == dst or when either
  // end names no node. Weight is clamped to [-1, 1], confidence to [0, 1]; a NaN becomes 1.
  // The rationale is cleaned of controls and capped at outside_text::kJudgementBytes.
  void upsertEdge(std::int64_t src, std::int64_t dst, std::string_view relation, double weight, double confidence,
                  std::string_view provenance, std::string_view rationale, EdgeMerge merge);
  // The node's edges in both directions, strongest magnitude first; `limit` counts both.
  std::vector<NodeLink> links(std::int64_t of, std::int64_t limit);
  // For each (row, column) pair joined by an edge either way, the weight of largest magnitude
  // (on a tie the edge from row to column stays); zero and NaN weights leave no entry.
  WeightMatrix weights(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& columns);
  // Every edge touching the set, turned to start inside it; an edge between two members comes
  // once from each end. Not merged or sorted.
  std::vector<NeighbourEdge> neighbours(const std::vector<std::int64_t>& of);
  // For every event node of `subkind` that is the source of an edge of `relation`: target id
  // -> edge weight (a weight that is not a number reads 0). One statement over the whole
  // edge set:
  // "SELECT e.src AS s, e.dst AS d, e.weight AS w FROM edge e JOIN node n ON n.id = e.src
  //  WHERE e.relation = ? AND n.kind = 'event' AND n.subkind = ?".
  // With `through`, only the events that have an edge of `relation` to at least one of those
  // nodes, each with all of its edges of `relation` as above; found from the targets' side,
  // so the cost follows their degree rather than the size of the graph. Any number of ids.
  WeightMatrix loadings(std::string_view relation, std::string_view subkind,
                        const std::optional<std::vector<std::int64_t>>& through = std::nullopt);
  // The sphere's heaviest current events (domain = `sphere`), by coalesce(weight, salience)
  // and then newest first, at most `limit` (negative: no limit).
  std::vector<SphereEvent> sphereEvents(std::string_view sphere, std::int64_t limit);

  // ---- Places on the graph: place links and the geocoder's candidates (store_places.cpp) -------
  // The graph rows that placing events on the map and the geocoder read and write. Only
  // deleteMapLinks and placeLinkCountChecked throw (SQLiteError), for the re-placing pass that
  // must fail as a whole; every other one swallows database errors.

  // One edge from an event into a place node, with the event's texts.
  struct PlaceLink {
    std::int64_t event = 0;
    std::string relation;
    // NaN when the stored weight is not a number.
    double weight = 0;
    std::string provenance;
    std::string title;
    std::string summary;
  };
  // A place node linked from recent events, for the geocoder.
  struct PlaceCandidate {
    std::int64_t id = 0;
    std::string name;
    // The greatest (byte order) title of the events linked to it.
    std::string context;
    std::int64_t uses = 0;
  };

  // Links event -> node with an "involves" edge in one statement: a new edge gets `weight`,
  // `confidence`, `provenance` and `rationale`; an existing one is raised by `raise` (to at
  // most 1, or to `raise` when its weight is no number) with its confidence at least
  // `minConfidence`, and keeps its provenance and rationale. Returns the edge's weight now,
  // or nothing when it could not be written.
  std::optional<double> linkInvolves(std::int64_t event, std::int64_t node, double weight, double confidence,
                                     std::string_view provenance, std::string_view rationale, double raise,
                                     double minConfidence);
  // Files the node under the subkind "place" unless it is a place or a state already.
  void fileAsPlace(std::int64_t node);
  // Whether the event has a "from" edge to a node of subkind "place" (false on an error).
  bool hasDatelinePlace(std::int64_t event);
  // Whether any "interested_in" edge points at the node (false on an error).
  bool hasInterestedParties(std::int64_t node);
  // The "involves", "affects" and "from" edges from event nodes into the node.
  std::vector<PlaceLink> placeLinks(std::int64_t node);
  void deleteEdge(std::int64_t src, std::int64_t dst, std::string_view relation);
  // Deletes every edge of provenance "map search" or "dateline". Throws SQLiteError.
  void deleteMapLinks();
  // The edges of the relations "involves", "from", "affects" and "interested_in".
  std::int64_t placeLinkCountChecked();
  // Every current event as (id, title, summary), by id.
  struct EventText {
    std::int64_t id = 0;
    std::string title;
    std::string summary;
  };
  std::vector<EventText> currentEventTexts();
  // Calls `visit` with (node id, title, body) for every signal read into a node, in row order.
  void forEachNodeSignal(const std::function<void(std::int64_t, std::string_view, std::string_view)>& visit);
  // Place nodes linked ("involves", "from", "affects") from events created after `since`,
  // the most linked first, at most `limit`.
  std::vector<PlaceCandidate> recentPlaces(TimePoint since, std::int64_t limit);
  // The titles of up to four state nodes that the events linked to the place also involve,
  // the most shared first.
  std::vector<std::string> statesBeside(std::int64_t place);

  // ---- Sphere views over the graph (store_spheres.cpp) -----------------------------------------
  // Read-only cuts of the current events (kind 'event', subkind 'current') by sphere (their
  // domain); an event counts with coalesce(weight, salience). A limit goes to the query's
  // LIMIT unchanged (negative: no limit). None of these throws; a database error gives the
  // empty result (twelve empty tensions).

  // One entry per sphere of Spheres::all, in that order: its current events and their
  // summed weight (0 and 0 without any). Events whose domain names no sphere count nowhere.
  std::vector<Tension> tensions();
  // The nodes that current events push on through edges of `relation`, by summed
  // |edge weight| x event weight, largest first (ties in the database's order).
  std::vector<Activation> activation(std::string_view relation, std::int64_t limit);
  // As activation, counting only the edges from the sphere's own current events.
  std::vector<Activation> sphereActivation(std::string_view sphere, std::string_view relation, std::int64_t limit);
  // The sphere's current events by local calendar day (the process's zone, TZ) over the
  // `days` days ending with the day of `now`, oldest first, empty days included; empty for
  // days <= 0 or a window the calendar cannot form.
  std::vector<SphereDay> sphereDaily(std::string_view sphere, std::int64_t days, TimePoint now);

  // ---- Sources and signals: tables source, signal (store_signals.cpp) -----------------------
  // A signal is known by its URL; it waits with status 0 until the extraction reads it (1:
  // read into the node node_id, 2: read without giving a node). A signal's time in every
  // ordering is coalesce(published_at, fetched_at). None of these throws.

  // Every source, by kind and then by name.
  std::vector<FeedSource> sources();
  // Adds a source; a source whose URL is stored already is left exactly as it was.
  void addSource(std::string_view kind, std::string_view name, std::string_view url, bool enabled);
  void setSource(std::int64_t id, bool enabled);
  // Deletes the source; its signals stay (they name their source by kind and name).
  void deleteSource(std::int64_t id);
  // Stamps the source's last fetch with now and its last error with `error` (empty after a
  // good fetch; cleaned and capped at outside_text::kSummaryBytes).
  void markSourceFetched(std::int64_t id, std::string_view error);

  // Stores a batch in one transaction (nested in the caller's, if any) and returns how many
  // rows were new. Texts are cleaned of controls and capped (platform/outside_text.h): the
  // title at kTitleBytes, the source name at kNameBytes, the body at kBodyBytes and then at
  // 4,000 user-perceived characters (a longer body keeps 3,999 and the cut mark "…"). Items
  // whose title is empty once cleaned, or whose URL is empty, are passed over; an item whose
  // URL is stored already, also earlier in the same batch, is dropped; fetched_at is now. When an insert fails the
  // batch ends: as the outermost transaction everything is rolled back and 0 is returned; inside a caller's transaction
  // the rows before the failure stay and their count is returned.
  std::int64_t insertSignals(const std::vector<NewSignal>& items);
  // As insertSignals, but a failed insert is thrown (SQLiteError) once the transaction has
  // undone the whole batch (as the outermost transaction) or handed the failure on (nested):
  // for callers that must tell a failure from a batch of repeats.
  std::int64_t insertSignalsChecked(const std::vector<NewSignal>& items);
  // Signals newest first: of one status when given, and when `search` (trimmed of spaces and
  // tabs) is not empty, those whose title or source name is LIKE "%search%" ("%" and "_" in
  // it act as wildcards; ASCII letters match in either case). A negative limit means no limit.
  std::vector<Signal> signals(std::optional<int> status, std::string_view search, std::int64_t limit);
  // Signals carrying the finding tag `tag` and fetched strictly after `since`, newest first;
  // empty while the tag table does not exist.
  std::vector<Signal> signalsWithTag(std::string_view tag, TimePoint since, std::int64_t limit);
  // The new signals the extraction reads next: harvested findings and scan results first,
  // market moves next, everything else last; within each class newest first.
  std::vector<Signal> pendingSignals(std::int64_t limit);
  // Sets status and node (NULL when absent) of the signals `ids`, all or none; nothing for an
  // empty list. Any number of ids (bound in chunks inside one transaction).
  void markSignals(const std::vector<std::int64_t>& ids, int status, std::optional<std::int64_t> nodeID);
  // The signals read into one node, newest first.
  std::vector<Signal> signalsForNode(std::int64_t nodeID, std::int64_t limit);
  // The sphere's findings: signals whose source name is LIKE "Sentrel: " + the sphere's
  // title + "%" (the fleet's findings filed under it, read into the graph or not), or that
  // were read into an event node of the sphere; newest first (published, else fetched).
  std::vector<Signal> sphereFindings(std::string_view sphere, std::int64_t limit);
  // When each sphere's newest harvest finding arrived: sphere id -> the newest fetch time of
  // the signals of kind "harvest" whose source name, without "Sentrel: ", is the sphere's
  // title (community findings and names of no sphere do not count). Empty on a database error.
  std::map<std::string, TimePoint> lastHarvest();
  // Which of `urls` stored signals have (looked up in chunks through the address index). Empty
  // on a database error.
  std::unordered_set<std::string> storedSignalURLs(std::span<const std::string> urls);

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

  // ---- Traces: table trace (store_trace.cpp) ------------------------------------------------

  // Records the dossier items of one panel run, in one transaction: one row per item in the
  // given order, an item already recorded for the run ignored. A database error rolls the
  // whole batch back and is dropped (the run then has no trace rows); never throws.
  void insertTrace(std::string_view runID, std::int64_t questionID, const std::vector<TraceItem>& items);
  // The credit of every traced item used by at least `minimumUses` resolved runs (questions
  // "yes" or "no" with an ensemble forecast row of the run), optionally only of questions
  // whose category begins with `sphere` (ASCII case ignored): uses, the mean Brier score of
  // those runs' ensemble forecasts, and the lift = the baseline (mean Brier score over the
  // distinct traced resolved runs) minus that mean. Titles come from the item's table (rule
  // titles, case and question texts, node titles for every other kind), else "<kind> <id>".
  // Best lift first; equal lifts in the grouped statement's order. A database error gives a
  // baseline of 0, no credits, or fallback titles; never throws.
  std::vector<Credit> credits(std::int64_t minimumUses, const std::optional<std::string>& sphere);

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

  // ---- Commissioned work: table action (store_actions.cpp) -------------------------------------
  // One row per action; it is born "pending" and leaves that state once, to "done" or
  // "error", which are final. A row's kind that names no ActionKind reads as Note. None of
  // these throws: a failed read gives nothing, a failed update changes nothing.

  // Ends a pending action: sets status, result and completed_at (`at`, the caller's clock),
  // only while the row is still "pending". Returns whether this call changed it, so that of two callers finishing
  // the same action (two processes, two threads) exactly one goes on to apply the answer.
  // False for an unknown id, a row already ended, or a database error.
  bool completeAction(std::string_view id, std::string_view status, std::string_view result, TimePoint at);
  // The newest `limit` actions, newest created first.
  std::vector<ActionRecord> actions(std::int64_t limit);
  // The action with this id, or nothing.
  std::optional<ActionRecord> action(std::string_view id);
  // Every pending action of the target, in the order the database yields them.
  std::vector<ActionRecord> pendingActions(std::string_view target);
  // The question's finished research and deep-dive actions, newest completion first.
  std::vector<ActionRecord> research(std::int64_t questionID, std::int64_t limit);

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
