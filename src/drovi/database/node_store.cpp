#include "drovi/database/node_store.h"

#include <string>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

DROVI_SQL(kNodeStoreByKey, "SELECT id, summary FROM node WHERE key = ?");
DROVI_SQL(kNodeStoreLongerSummary, "UPDATE node SET summary = ?, updated_at = ? WHERE id = ?");
DROVI_SQL(kNodeStoreInsert,
          "INSERT INTO node(kind, subkind, title, summary, domain, key, t_start, t_end, salience, created_at, "
          "updated_at)\nVALUES(?,?,?,?,?,?,?,?,?,?,?)");
DROVI_SQL(kNodeStoreNatureIfUnset, "UPDATE node SET nature = coalesce(nature, ?) WHERE id = ?");

}  // namespace

NodeStore::Upserted NodeStore::upsert(const KeyedNode& node, TimePoint now) {
  // Lookup and write in one transaction, so two callers cannot both miss the key and insert.
  return db_.transaction([&]() -> Upserted {
    const Rows found = db_.query(kNodeStoreByKey, {node.key});
    if (!found.empty()) {
      const std::int64_t id = found.front().int64("id");
      const std::string stored = found.front().text("summary");
      if (text::characterCount(stored) < text::characterCount(node.summary)) {
        db_.execute(kNodeStoreLongerSummary, {node.summary, now, id});
      }
      return {id, false};
    }
    const std::int64_t id =
        db_.insert(kNodeStoreInsert, {toText(node.kind), node.subkind, node.title, node.summary, node.domain, node.key,
                                      node.tStart, node.tEnd, node.salience, now, now});
    return {id, true};
  });
}

void NodeStore::setNatureIfUnset(std::int64_t id, std::string_view nature) {
  orEmpty([&] { db_.execute(kNodeStoreNatureIfUnset, {nature, id}); });
}

}  // namespace drovi
