#pragma once
// Writes of the graph's node table that callers above the store make by name: the
// upsert of a node by its key at a time the caller gives (the one place of the rule "a known
// node only ever gains a longer summary", which Store::upsertNode, the extraction's apply and
// the historical corpus share) and an event's nature set once.
//
// Failure: as each operation says. A damaged database file throws DatabaseDamagedError from
// every operation, never read as no rows.
//
// Thread safety: every operation may be called from any thread; each statement (and the
// upsert's transaction) takes the database's lock for its own duration. Lifetime: the store
// keeps a reference to the database, which must outlive it; it is cheap to make one where it
// is needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"
#include "drovi/records/node.h"

namespace drovi {

class NodeStore {
 public:
  explicit NodeStore(SQLiteDB& db) : db_(db) {}

  // A node to find by its key, or to make with these values.
  struct KeyedNode {
    NodeKind kind = NodeKind::Entity;
    std::string_view subkind;
    std::string_view title;
    std::string_view summary;
    std::string_view domain;
    std::string_view key;
    std::optional<double> tStart;
    std::optional<double> tEnd;
    double salience = 0;
  };
  // What `upsert` found or made.
  struct Upserted {
    std::int64_t id = 0;
    bool created = false;
  };
  // Finds the node by exactly `node.key`, in one transaction with the write: a known node
  // gets `node.summary` and `now` as updated_at only when that summary has more characters
  // than its stored one, and nothing else of it changes (not even its kind); an unknown node
  // is inserted with every value and `now` as both times. The texts are stored as given (the
  // database only drops their control characters). Throws SQLiteError.
  Upserted upsert(const KeyedNode& node, TimePoint now);

  // Sets the node's nature unless it has one. A database error is dropped: the nature stays
  // as it was.
  void setNatureIfUnset(std::int64_t id, std::string_view nature);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
