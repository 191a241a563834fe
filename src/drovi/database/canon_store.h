#pragma once
// The rule rows that the fleet's check of the canon writes (agents/canon_check.h): a
// principle's corrected source and the principles the fleet adds. Unlike RuleStore's writes
// (rule_store.h), these store the texts as the answer gives them, uncut, at the caller's
// time.
//
// Failure: a SQLiteError is dropped as each operation says. A damaged database file
// (DatabaseDamagedError) always passes through.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"

namespace drovi {

class CanonStore {
 public:
  explicit CanonStore(SQLiteDB& db) : db_(db) {}

  // Sets the rule's source. A database error is dropped (the rule keeps its source).
  void setSource(std::int64_t ruleID, std::string_view source);

  // A principle to add, every text stored as given.
  struct NewPrinciple {
    std::string_view module;
    std::string_view topic;
    std::string_view title;
    std::string_view when;
    std::string_view then;
    double strength = 0.5;
    std::string_view horizon;
    std::string_view failsWhen;
    std::string_view evidence;
    std::string_view provenance;
    std::string_view source;
    TimePoint createdAt = 0;
  };
  // Inserts the principle with one vote, enabled and without a vector. Its row id, or nothing
  // when the insert failed (a database error).
  std::optional<std::int64_t> addPrinciple(const NewPrinciple& principle);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
