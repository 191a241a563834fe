#pragma once
// The rule base's writes at start-up (modules/rule_base.h) beyond the store's own rule
// operations (store.h, "Rule base" and "Rule writes"): the seeded rules, inserted as given,
// and the vectors of the rules that have none.
//
// Failure: none of these throws a database error; each says what a failure leaves. A
// damaged database file is the exception: its DatabaseDamagedError passes through, as from
// every store operation.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement (and each transaction) takes the database's lock for its own
// duration. Lifetime: the store keeps a reference to the database, which must outlive it;
// it is cheap to make one where it is needed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class RuleStore {
 public:
  explicit RuleStore(SQLiteDB& db) : db_(db) {}

  // A rule of the seed text or of the owner's principles, its texts stored as they are.
  struct SeedRule {
    std::string_view module, topic, title, when, then;
    double strength = 0.5;
    std::string_view horizon, failsWhen, evidence, provenance, source;
  };
  // Inserts the rule with one vote, enabled, without a vector, created at `now`; the
  // strength is stored as given. True when it went in; a database error is dropped (the
  // rule is not there).
  bool insertSeedRule(const SeedRule& rule, TimePoint now);

  // A rule without a vector: its id and the texts its vector is made from.
  struct UnembeddedRule {
    std::int64_t id = 0;
    std::string title;
    std::string when;
    std::string then;
  };
  // Every rule without a vector, in the database's order; empty on a database error.
  std::vector<UnembeddedRule> rulesWithoutVector();
  // Stores vectors[i] as the vector of rule ids[i], for as many as both lists hold, in one
  // transaction. Whether it committed; a failure writes none of them.
  bool setRuleVectors(std::span<const std::int64_t> ids, std::span<const std::vector<float>> vectors);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
