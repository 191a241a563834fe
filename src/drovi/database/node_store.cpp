/*
 * Turns calls into fixed SQL statements over nodes, their vectors and edges, with most merge rules
 * inside the SQL, so that one statement both reads the old row and changes it. A keyed upsert
 * compares summaries in C++ instead, which is why its lookup and write share a transaction. Texts
 * and numbers from callers are cleaned or clamped before they are bound where a method says so,
 * and the other writes bind what they get. A mass change of weights runs in a fixed order: set the
 * indexes aside, write the weights, make again the indexes that were dropped.
 */
#include "drovi/database/node_store.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

DROVI_SQL(kNodeStoreByKey, "SELECT id, summary FROM node WHERE key = ?");
DROVI_SQL(kNodeStoreLongerSummary, "UPDATE node SET summary = ?, updated_at = ? WHERE id = ?");
DROVI_SQL(kNodeStoreInsert,
          "INSERT INTO node(kind, subkind, title, summary, domain, key, t_start, t_end, salience, created_at, "
          "updated_at)\nVALUES(?,?,?,?,?,?,?,?,?,?,?)");
// coalesce keeps a nature that is not NULL, an empty string included, so the first one written
// stays. The keep-or-set choice is made in the statement itself and needs no read before it.
DROVI_SQL(kNodeStoreNatureIfUnset, "UPDATE node SET nature = coalesce(nature, ?) WHERE id = ?");
DROVI_SQL(kNodeStoreSetNature, "UPDATE node SET nature = ? WHERE id = ?");
DROVI_SQL(kNodeStoreSetWeight, "UPDATE node SET weight = ? WHERE id = ?");
// Each row of the list finds its node by id.
DROVI_SQL(kNodeStoreSetWeights,
          "UPDATE node SET weight = v.column2 FROM (VALUES (?,?)*) AS v WHERE node.id = v.column1");
// The indexes that hold node.weight, as the schema makes them (the node stores' test checks
// that what is made again is what the schema made).
DROVI_SQL(kNodeStoreWeightIndexes,
          "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('node_event_time', 'node_sphere')");
// Without IF EXISTS, dropping an absent index is an error, so setAsideWeightIndexes looks up which
// indexes exist before it runs this or the next statement.
DROVI_SQL(kNodeStoreDropEventTimeIndex, "DROP INDEX node_event_time");
DROVI_SQL(kNodeStoreDropSphereIndex, "DROP INDEX node_sphere");
DROVI_SQL(kNodeStoreMakeEventTimeIndex,
          "CREATE INDEX IF NOT EXISTS node_event_time ON node(kind, subkind, created_at, domain, weight, salience)");
DROVI_SQL(kNodeStoreMakeSphereIndex,
          "CREATE INDEX IF NOT EXISTS node_sphere ON node(kind, subkind, domain, created_at, weight, salience)");
DROVI_SQL(kNodeStoreCount, "SELECT count(*) FROM node");
// Secure deletion (0 off, 1 on, 2 fast), which the system's SQLite has on: a page freed is
// written over with zeros.
DROVI_SQL(kNodeStoreSecureDelete, "PRAGMA secure_delete");
DROVI_SQL(kNodeStoreSecureDeleteOff, "PRAGMA secure_delete = OFF");
DROVI_SQL(kNodeStoreSecureDeleteOn, "PRAGMA secure_delete = ON");
DROVI_SQL(kNodeStoreSecureDeleteFast, "PRAGMA secure_delete = FAST");
DROVI_SQL(kNodeStoreFileAsPlace,
          "UPDATE node SET subkind = 'place' WHERE id = ? AND subkind NOT IN ('place', 'state')");
// Moves by a share of the distance left to 1: a salience of 0.6 with a share of 0.25 becomes 0.6 +
// 0.25 × 0.4 = 0.7. Repeated bumps thus gain less and less.
DROVI_SQL(kGraphBumpSalience,
          "UPDATE node SET salience = min(1.0, salience + ? * (1.0 - salience)), updated_at = ? WHERE id = ?");
// The vector of an existing node (its row is there unless the trigger that makes it was missing).
DROVI_SQL(kGraphSetEmbedding,
          "INSERT INTO node_vector(node_id, embedding) SELECT id, ?1 FROM node WHERE id = ?2\n"
          "ON CONFLICT(node_id) DO UPDATE SET embedding = excluded.embedding");
// The WHERE leaves rows that are NULL already unwritten. An empty blob is not NULL, so it is
// cleared too.
DROVI_SQL(kNodeStoreForgetVectors, "UPDATE node_vector SET embedding = NULL WHERE embedding IS NOT NULL");
// The subquery gives NULL for a node with nothing staged by this backend, so its old vector is
// cleared and no vectors of two backends stay side by side. It updates rows and makes none: a node
// without a node_vector row gets nothing, so missing rows have to be added first.
DROVI_SQL(kNodeStoreTakeStaged,
          "UPDATE node_vector SET embedding = (SELECT s.embedding FROM staged_vector AS s WHERE s.kind = 'node' "
          "AND s.item_id = node_vector.node_id AND s.backend = ?)");
// The rows of the nodes written while the trigger that makes them was missing.
DROVI_SQL(kNodeStoreVectorRows, "INSERT OR IGNORE INTO node_vector(node_id) SELECT id FROM node");
DROVI_SQL(kNodeStoreDeleteNode, "DELETE FROM node WHERE id = ?");

// The edge upsert, one statement per way of merging the weight. An edge whose end names no
// node is not written (rather than failing its foreign key, which would read as a failed write).
#define STORE_GRAPH_EDGE_UPSERT(name, weightRule)                                                           \
  DROVI_SQL(name,                                                                                           \
            "INSERT INTO edge(src, dst, relation, weight, confidence, provenance, rationale, created_at)\n" \
            "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8\n"                                                       \
            "WHERE EXISTS(SELECT 1 FROM node WHERE id = ?1) AND EXISTS(SELECT 1 FROM node WHERE id = ?2)\n" \
            "ON CONFLICT(src, dst, relation) DO UPDATE SET\n"                                               \
            "  weight = " weightRule                                                                        \
            ",\n"                                                                                           \
            "  confidence = max(confidence, excluded.confidence),\n"                                        \
            "  provenance = excluded.provenance,\n"                                                         \
            "  rationale = CASE WHEN excluded.rationale != '' THEN excluded.rationale ELSE rationale END")

STORE_GRAPH_EDGE_UPSERT(kGraphEdgeReplace, "excluded.weight");
// Adds the new weight as a share of what is left to 1: 0.5 stored and 0.4 given make 0.5 + 0.4 ×
// 0.5 = 0.7, and 0.5 given twice makes 0.75. The result depends on how often an edge is written,
// so repeating a call changes it.
STORE_GRAPH_EDGE_UPSERT(kGraphEdgeAccumulate, "min(1.0, weight + excluded.weight * (1.0 - weight))");
// Compares sizes without the sign, so -0.8 replaces a stored 0.6, while 0.5 does not replace -0.6.
// On a tie the stored weight stays: 0.6 is not replaced by -0.6.
STORE_GRAPH_EDGE_UPSERT(kGraphEdgeStrongest,
                        "CASE WHEN abs(excluded.weight) > abs(weight) THEN excluded.weight ELSE weight END");
DROVI_SQL(kNodeStoreDeleteEdge, "DELETE FROM edge WHERE src = ? AND dst = ? AND relation = ?");
// Bare column names in the DO UPDATE part mean the stored row. A stored 0.5 raised by 0.2 becomes
// 0.7, and 0.9 raised by 0.2 stops at 1. The typeof test keeps a weight stored as text or NULL out
// of the sum. RETURNING gives the weight after either path, insert or raise, without a second
// read.
DROVI_SQL(kNodeStoreLinkInvolves,
          "INSERT INTO edge(src, dst, relation, weight, confidence, provenance, rationale, created_at)\n"
          "VALUES(?, ?, 'involves', ?, ?, ?, ?, ?)\n"
          "ON CONFLICT(src, dst, relation) DO UPDATE SET\n"
          "  weight = CASE WHEN typeof(weight) IN ('integer', 'real') THEN min(weight + ?, 1.0) ELSE ? END,\n"
          "  confidence = max(confidence, ?)\n"
          "RETURNING weight");
// Goes by provenance alone, whatever the relation. linkInvolves leaves the provenance of an
// existing edge as it was, so an edge first written by another source survives this, with the
// weight it was raised to.
DROVI_SQL(kNodeStoreDeleteMapLinks, "DELETE FROM edge WHERE provenance IN ('map search', 'dateline')");

#undef STORE_GRAPH_EDGE_UPSERT

// `value` clamped to [lo, hi]; a value that is not a number becomes `hi`.
double clampOrHigh(double value, double lo, double hi) {
  // Tested first because std::clamp would hand a NaN back: its comparisons with NaN are all false.
  // SQLite binds a NaN as NULL, so the edge would lose its number.
  if (std::isnan(value)) return hi;
  return std::clamp(value, lo, hi);
}

// Picks among whole statements, since the merge rule is part of the SQL text and cannot be bound
// as a parameter. A new EdgeMerge value needs its own statement and its own case here.
DROVI_FILE_STATEMENT edgeUpsertSQL(EdgeMerge merge) {
  switch (merge) {
    case EdgeMerge::Replace:
      return kGraphEdgeReplace;
    case EdgeMerge::Accumulate:
      return kGraphEdgeAccumulate;
    case EdgeMerge::Strongest:
      return kGraphEdgeStrongest;
  }
  // Reached only by a value outside the three cases, which then merges as Replace.
  return kGraphEdgeReplace;
}

}  // namespace

// ---- Nodes ------------------------------------------------------------------------------------

NodeStore::Upserted NodeStore::upsert(const KeyedNode& node) {
  // Read once, so that a new node's created_at and updated_at are equal.
  const TimePoint now = clock_.now();
  // Lookup and write in one transaction, so two callers cannot both miss the key and insert.
  return db_.transaction([&]() -> Upserted {
    const Rows found = db_.query(kNodeStoreByKey, {node.key});
    if (!found.empty()) {
      const std::int64_t id = found.front().int64("id");
      const std::string stored = found.front().text("summary");
      // Compares characters, not bytes, so accented or non-Latin text gains nothing from its
      // longer encoding. The test is strict: a different summary of equal length is dropped, and
      // an empty one never replaces anything.
      if (text::characterCount(stored) < text::characterCount(node.summary)) {
        db_.execute(kNodeStoreLongerSummary, {node.summary, now, id});
      }
      // Says that the node was known, also when its summary has just been replaced.
      return {id, false};
    }
    const std::int64_t id =
        db_.insert(kNodeStoreInsert, {toText(node.kind), node.subkind, node.title, node.summary, node.domain, node.key,
                                      node.tStart, node.tEnd, node.salience, now, now});
    return {id, true};
  });
}

NodeStore::Upserted NodeStore::upsert(NodeKind kind, std::string_view subkind, std::string_view givenTitle,
                                      std::string_view givenSummary, std::string_view domain,
                                      std::optional<std::string_view> key, std::optional<double> tStart,
                                      std::optional<double> tEnd, double salience) {
  const std::string title = outside_text::cleanOutsideText(givenTitle, outside_text::kTitleBytes);
  const std::string summary = outside_text::cleanOutsideText(givenSummary, outside_text::kSummaryBytes);
  // The slug is made from the cleaned title, so the key matches the title that is stored. A key
  // that is given is used as it is, even an empty one.
  const std::string nodeKey = key ? std::string(*key) : std::string(toText(kind)) + ":" + Store::slug(title);
  // KeyedNode holds views into the local strings above, which live until this call returns.
  return upsert(KeyedNode{kind, subkind, title, summary, domain, nodeKey, tStart, tEnd, salience});
}

void NodeStore::bumpSalience(std::int64_t id, double by) { db_.execute(kGraphBumpSalience, {by, clock_.now(), id}); }

void NodeStore::setNatureIfUnset(std::int64_t id, std::string_view nature) {
  db_.execute(kNodeStoreNatureIfUnset, {nature, id});
}

std::int64_t NodeStore::setNatures(std::span<const std::pair<std::int64_t, std::string>> natures) {
  // One transaction around the loop, so a failure on a later entry undoes the earlier ones. An id
  // listed twice is counted twice and ends with its later nature.
  return db_.transaction([&] {
    std::int64_t written = 0;
    for (const auto& [id, nature] : natures) {
      db_.execute(kNodeStoreSetNature, {nature, id});
      ++written;
    }
    return written;
  });
}

void NodeStore::setWeight(std::int64_t id, double weight) { db_.execute(kNodeStoreSetWeight, {weight, id}); }

void NodeStore::setWeights(std::span<const std::pair<std::int64_t, double>> weights) {
  // The id goes in before the weight because the statement reads them by position, as column1 and
  // column2. Ids should be distinct: when two rows of one statement match the same node, SQLite
  // does not define which weight it gets.
  executeInRows(db_, kNodeStoreSetWeights, weights, [](std::vector<SQLParam>& params, const auto& row) {
    params.insert(params.end(), {row.first, row.second});
  });
}

NodeStore::WeightIndexes NodeStore::missingWeightIndexes() {
  // Starts with both counted as missing and clears a flag when its name turns up, so an empty
  // answer means that both are missing.
  WeightIndexes missing{true, true};
  for (const Row& row : db_.query(kNodeStoreWeightIndexes)) {
    const std::string_view name = row.textView("name");
    missing.eventTime = missing.eventTime && name != "node_event_time";
    missing.sphere = missing.sphere && name != "node_sphere";
  }
  return missing;
}

NodeStore::WeightIndexes NodeStore::setAsideWeightIndexes() {
  const WeightIndexes missing = missingWeightIndexes();
  const WeightIndexes present{!missing.eventTime, !missing.sphere};
  WeightIndexes dropped;
  if (!present.any()) return dropped;
  // Without zeroing each freed page (as secure deletion "fast" does): every entry of these
  // indexes is a copy of columns of a row that stays, and the indexes made again take the
  // same pages back. Zeroed, a million events' indexes would be 120 MB of pages written to the
  // log and held in the cache as changed until the commit.
  const std::int64_t secureBefore = db_.scalarInt(kNodeStoreSecureDelete);
  const auto restoreSecure = [&] {
    db_.execute(secureBefore == 0   ? kNodeStoreSecureDeleteOff
                : secureBefore == 2 ? kNodeStoreSecureDeleteFast
                                    : kNodeStoreSecureDeleteOn);
  };
  db_.execute(kNodeStoreSecureDeleteFast);
  try {
    if (present.eventTime) {
      db_.execute(kNodeStoreDropEventTimeIndex);
      // Set after the drop has succeeded, so the result names just the indexes that are gone and
      // can be passed to remakeWeightIndexes as it is.
      dropped.eventTime = true;
    }
    if (present.sphere) {
      db_.execute(kNodeStoreDropSphereIndex);
      dropped.sphere = true;
    }
  } catch (...) {
    restoreSecure();
    throw;
  }
  restoreSecure();
  return dropped;
}

void NodeStore::remakeWeightIndexes(WeightIndexes indexes) {
  // IF NOT EXISTS in both statements makes a repeated call harmless, so the flags may also come
  // from missingWeightIndexes. A flag for an index that is there changes nothing.
  if (indexes.eventTime) db_.execute(kNodeStoreMakeEventTimeIndex);
  if (indexes.sphere) db_.execute(kNodeStoreMakeSphereIndex);
}

// SQLite counts by walking a whole b-tree, so the cost grows with the number of nodes.
std::int64_t NodeStore::nodeCount() { return db_.scalarInt(kNodeStoreCount); }

void NodeStore::fileAsPlace(std::int64_t id) { db_.execute(kNodeStoreFileAsPlace, {id}); }

void NodeStore::setEmbedding(std::int64_t nodeID, std::span<const float> vector) {
  db_.execute(kGraphSetEmbedding, {Vector::data(vector), nodeID});
}

bool NodeStore::setEmbedding(std::int64_t nodeID, std::span<const float> vector, std::string_view backend) {
  // Checking and writing in one transaction keeps a change of the stored backend from falling
  // between them, which would leave a vector of the old backend among those of the new.
  return db_.transaction([&] {
    if (!SettingsStore(db_).storesVectorsOf(backend)) return false;
    setEmbedding(nodeID, vector);
    return true;
  });
}

void NodeStore::forgetVectors() { db_.execute(kNodeStoreForgetVectors); }

void NodeStore::takeStagedVectors(std::string_view backend) { db_.execute(kNodeStoreTakeStaged, {backend}); }

// OR IGNORE passes over nodes that have a row already, so their vectors stay and a second run adds
// nothing.
void NodeStore::addMissingVectorRows() { db_.execute(kNodeStoreVectorRows); }

void NodeStore::deleteNode(std::int64_t id) { db_.execute(kNodeStoreDeleteNode, {id}); }

// ---- Edges ------------------------------------------------------------------------------------

void NodeStore::upsertEdge(std::int64_t src, std::int64_t dst, std::string_view relation, double weight,
                           double confidence, std::string_view provenance, std::string_view rationale,
                           EdgeMerge merge) {
  if (src == dst) return;  // the graph has no loops
  // Clamped before the merge, so the SQL rules see a given weight within range: 3 counts as 1 and
  // -3 as -1.
  const double w = clampOrHigh(weight, -1.0, 1.0);
  const double c = clampOrHigh(confidence, 0.0, 1.0);
  const auto sql = edgeUpsertSQL(merge);
  // Cleaned before the statement tests for an empty text, so a rationale with nothing left after
  // cleaning keeps the stored one.
  const std::string kept = outside_text::cleanOutsideText(rationale, outside_text::kJudgementBytes);
  // An end that names no node makes the statement write no row and raise no error, so the caller
  // is not told.
  db_.execute(sql, {src, dst, relation, w, c, provenance, kept, clock_.now()});
}

void NodeStore::deleteEdge(std::int64_t src, std::int64_t dst, std::string_view relation) {
  db_.execute(kNodeStoreDeleteEdge, {src, dst, relation});
}

// ---- The place links --------------------------------------------------------------------------

std::optional<double> NodeStore::linkInvolves(std::int64_t event, std::int64_t node, double weight, double confidence,
                                              std::string_view provenance, std::string_view rationale, double raise,
                                              double minConfidence) {
  // A write that fails, such as one whose end names no node, becomes an empty result here instead
  // of an exception, unlike in the other writes.
  return orEmpty([&]() -> std::optional<double> {
    // Run as a query because RETURNING yields a row. `raise` is bound twice: once for the sum and
    // once as the weight that replaces a stored value that is no number.
    const Rows rows = db_.query(kNodeStoreLinkInvolves, {event, node, weight, confidence, provenance, rationale,
                                                         clock_.now(), raise, raise, minConfidence});
    if (rows.empty()) return std::nullopt;
    return rows[0].optReal(0);
  });
}

void NodeStore::deleteMapLinks() { db_.execute(kNodeStoreDeleteMapLinks); }

}  // namespace drovi
