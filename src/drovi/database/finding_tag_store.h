#pragma once
// Table signal_tag, the finding tags of the stored signals (graph/finding_tags.h holds the
// themes and the rule that tags a finding): the table made on demand, the writing of tags
// and the readers of a host. Tags are their stored raw values ("historical", ...).
//
// Failure: none of these throws a database error. Readers give empty results on a
// SQLiteError (also while the table does not exist); the writer rolls its one transaction
// back and throws; making the table drops its error. A damaged database file is the
// exception: its DatabaseDamagedError passes through, as from every store reader.
//
// Thread safety: every operation may be called from any thread; each statement (and the
// writer's transaction) takes the database's lock for its own duration. Lifetime: the store
// keeps a reference to the database, which must outlive it; it is cheap to make one where
// it is needed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class FindingTagStore {
 public:
  explicit FindingTagStore(SQLiteDB& db) : db_(db) {}

  // A signal address and one tag of it.
  struct AddressTag {
    std::string_view url;
    std::string_view tag;
  };
  // Records the tags in one transaction (also for an empty list): each (url, tag) tags the
  // signals with that address, none when no signal has it; a repeated (signal, tag) is
  // ignored. Throws SQLiteError once the transaction has rolled every tag back.
  void tagSignals(std::span<const AddressTag> tags);

  // A stored finding to tag: a signal of kind "harvest" or "community".
  struct Finding {
    std::string url;
    std::string title;
    std::string body;
  };
  // Every stored harvest and community signal, in the database's order; none when the read
  // fails (unlike an empty list, which means there is nothing to tag).
  std::optional<std::vector<Finding>> findingsToTag();

  // The tags of one signal, in the database's order.
  std::vector<std::string> tagsOf(std::int64_t signalID);
  // Each tag carried by signals fetched strictly after `since`, with their number, in the
  // database's order.
  std::vector<std::pair<std::string, std::int64_t>> tagCounts(TimePoint since);
  // The nodes that signals tagged "historical" were read into, by the signals' fetch time,
  // newest first, each once, at most `limit` (negative: no limit).
  std::vector<std::int64_t> historicalNodes(std::int64_t limit);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
