#pragma once
// Reads of the knowledge graph that callers above the store make by name rather than by
// statement: the weighed events' ranking that the weights command lists, and a node's vector.
//
// Failure: a statement that fails (SQLiteError) counts as no rows. A damaged database file is
// the exception: its DatabaseDamagedError passes through, as from every store reader.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class GraphStore {
 public:
  explicit GraphStore(SQLiteDB& db) : db_(db) {}

  // A weighed node: its id and title.
  struct WeighedNode {
    std::int64_t id = 0;
    std::string title;
  };
  // The ends of the ranking of weighed nodes by effective weight, heaviest first: the first
  // `heaviest` of the ranking, then its last `lightest`, in ranking order. A node among both
  // (a ranking shorter than the two together) comes twice.
  std::vector<WeighedNode> weightExtremes(std::size_t heaviest, std::size_t lightest);

  // The node's stored vector; nothing when the node does not exist, its embedding is no blob,
  // or the read fails.
  std::optional<std::vector<float>> nodeVector(std::int64_t id);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
