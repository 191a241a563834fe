/*
 * Gives a reader that holds a copy of the node vectors what it needs to keep that copy current.
 * The reader compares its generation with state, asks passedThrough whether the log still covers
 * it, and then fetches changedNodes and their rows by id, or reads every vector when the log
 * cannot help. The few writes are made through SettingsStore and NodeStore: watch restores the
 * triggers and starts the log afresh, prune and dropOldestChanges shorten it.
 */
#include "drovi/database/vector_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "drovi/database/id_chunks.h"
#include "drovi/database/node_store.h"
#include "drovi/database/schema.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

// The settings keys: "vectors.generation", "vectors.pruned", and one "vectors.change." key
// per logged change, its generation written with 20 digits so that the keys sort as the
// generations do (the node's id is the value). The schema's triggers log the changes;
// SettingsStore writes the rest (settings_store.h), NodeStore the vector rows.
DROVI_SQL(kVectorState,
          "SELECT (SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'vectors.generation') AS generation,\n"
          "(SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'vectors.pruned') AS pruned");

// AND binds tighter than OR, so each list of names is tested against its own table.
DROVI_SQL(kVectorTriggers,
          "SELECT count(*) AS triggers FROM sqlite_master WHERE type = 'trigger' AND (tbl_name = 'node'\n"
          "AND name IN ('node_vectors_node_insert', 'node_vectors_node_update', 'node_vectors_node_delete')\n"
          "OR tbl_name = 'node_vector' AND name IN ('node_vectors_insert', 'node_vectors_update', "
          "'node_vectors_delete'))");

DROVI_SQL(kChangeCount, "SELECT count(*) AS changes FROM kv WHERE key > ? AND key <= ?");

DROVI_SQL(kChangeLogged, "SELECT count(*) AS logged FROM kv WHERE key = ?");

DROVI_SQL(kChangedNodes, "SELECT CAST(value AS INTEGER) AS node FROM kv WHERE key > ? AND key <= ? ORDER BY key");

// Every node with a vector, by id: the order the index keeps its rows in.
DROVI_SQL(kStoredNodes,
          "SELECT n.id AS id, n.kind AS kind, n.subkind AS subkind, v.embedding AS embedding\n"
          "FROM node_vector AS v JOIN node AS n ON n.id = v.node_id WHERE v.embedding IS NOT NULL ORDER BY v.node_id");

// The length of the first node vector by id that is not empty: the index's dimension.
DROVI_SQL(kFirstVectorBytes,
          "SELECT length(embedding) AS bytes FROM node_vector WHERE length(embedding) > 0 ORDER BY node_id LIMIT 1");

// The left join keeps a node that has no vector, with a null embedding; an id missing from the
// result has no node row.
DROVI_SQL(kStoredNodesOf,
          "SELECT n.id AS id, n.kind AS kind, n.subkind AS subkind, v.embedding AS embedding\n"
          "FROM node AS n LEFT JOIN node_vector AS v ON v.node_id = n.id WHERE n.id IN (?*)");

// Text order needs the padding: unpadded, "10" would sort before "9". Twenty digits are enough,
// since the largest 64-bit integer has 19.
std::string changeKey(std::int64_t generation) { return fmt::format("vectors.change.{:020d}", generation); }

void visitStored(const Row& row, const VectorStore::StoredSink& sink) {
  sink(row.int64("id"), row.textView("kind"), row.textView("subkind"), row.blobView("embedding"));
}

}  // namespace

// The statement gives one row whatever kv holds; a missing key comes back as null, which leaves
// the generation absent.
VectorStore::State VectorStore::state() {
  State state;
  for (const Row& row : db_.query(kVectorState)) {
    state.generation = row.optInt64("generation");
    state.pruned = row.int64("pruned");
  }
  return state;
}

// Three triggers on each of the two tables; with one missing, some changes would go unlogged.
bool VectorStore::watching() { return db_.scalarInt(kVectorTriggers) == 6; }

VectorStore::State VectorStore::watch() {
  return db_.transaction([&] {
    db_.executeScript(schema::vectorTriggersScript());
    NodeStore(db_).addMissingVectorRows();
    SettingsStore settings(db_);
    settings.moveVectorGenerationOn();
    // Read after the move, because it is the new generation that has to be marked as pruned.
    State moved = state();
    if (moved.generation) {
      settings.markVectorsPruned(*moved.generation);
      // Applies to the state already read the rule that the mark never moves back: with a mark of
      // 900 and a new generation of 700 it stays 900.
      moved.pruned = std::max(moved.pruned, *moved.generation);
    }
    return moved;
  });
}

std::int64_t VectorStore::changeCount(std::int64_t after, std::int64_t through) {
  return db_.scalarInt(kChangeCount, {changeKey(after), changeKey(through)});
}

bool VectorStore::passedThrough(std::int64_t generation, const State& state) {
  // The mark is compared first because prune drops the entry logged at that very generation too.
  return generation == state.pruned || db_.scalarInt(kChangeLogged, {changeKey(generation)}) > 0;
}

std::vector<std::int64_t> VectorStore::changedNodes(std::int64_t after, std::int64_t through) {
  std::vector<std::int64_t> nodes;
  // `after` itself is left out, since a copy made at that generation already holds its change.
  db_.forEachRow(kChangedNodes, {changeKey(after), changeKey(through)},
                 [&](const Row& row) { nodes.push_back(row.int64("node")); });
  return nodes;
}

std::int64_t VectorStore::firstVectorBytes() { return db_.scalarInt(kFirstVectorBytes); }

void VectorStore::forEachStored(const StoredSink& sink) {
  db_.forEachRow(kStoredNodes, {}, [&](const Row& row) { visitStored(row, sink); });
}

void VectorStore::forEachStored(std::span<const std::int64_t> ids, const StoredSink& sink) {
  // Without this, an id repeated in two chunks would reach the sink twice.
  const std::vector<std::int64_t> wanted = uniqueIDs(ids);
  for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
    db_.forEachRow(withMarks(kStoredNodesOf, chunk.size()), idParams(chunk),
                   [&](const Row& row) { visitStored(row, sink); });
  }
}

std::int64_t VectorStore::dropOldestChanges(std::int64_t through, std::int64_t limit) {
  return SettingsStore(db_).dropOldestVectorChanges(changeKey(through), limit);
}

void VectorStore::prune(std::int64_t through) {
  // One transaction, so that another connection cannot see the shortened log beside the old mark.
  db_.transaction([&] {
    SettingsStore settings(db_);
    settings.dropVectorChanges(changeKey(through));
    settings.markVectorsPruned(through);
  });
}

}  // namespace drovi
