#pragma once
// The expert modules' rule base: table rule. The seeded rules and their vectors (start-up,
// modules/rule_base.h), the listing the modules match against, the writes of rule
// distilling and consolidation (new rules, endorsements, merges and the recount of votes) and
// those of the fleet's check of the canon (agents/canon_check.h: the principles it adds and
// the sources it corrects).
// A rule's provenance names its endorsers joined by ", "; its votes count them. Times written
// are the given clock's.
//
// Failure: every writer throws SQLiteError (nothing of that call is written then); every
// reader drops it and says what a failure leaves (an empty result). A damaged database
// file (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) always pass
// through.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement (and each transaction) takes the database's lock for its own
// duration. Lifetime: the store keeps references to the database and the clock, which must
// outlive it; it is cheap to make one where it is needed A store made without a clock (for
// another store that writes rules inside its own work) makes only the writes that stamp no
// time; one that stamps throws std::logic_error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/database/store_cache.h"
#include "drovi/database/unstamped_clock.h"
#include "drovi/platform/clock.h"

namespace drovi {

class RuleStore {
 public:
  RuleStore(SQLiteDB& db, const Clock& clock) : db_(db), clock_(clock) {}
  // For the writes that stamp no time.
  explicit RuleStore(SQLiteDB& db) : db_(db), clock_(unstampedClock()) {}

  // ---- Seeding and vectors ---------------------------------------------------------------------

  // A rule of the seed text, of the owner's principles or one the fleet adds to the canon,
  // its texts stored as they are (uncut).
  struct SeedRule {
    std::string_view module, topic, title, when, then;
    double strength = 0.5;
    std::string_view horizon, failsWhen, evidence, provenance, source;
  };
  // Inserts the rule with one vote, enabled, without a vector, created now; the strength is
  // stored as given. Its row id. Throws SQLiteError.
  std::int64_t insertSeedRule(const SeedRule& rule);
  // Sets the rule's source, stored as given. Throws SQLiteError.
  void setRuleSource(std::int64_t id, std::string_view source);

  // A rule without a vector: its id and the texts its vector is made from.
  struct UnembeddedRule {
    std::int64_t id = 0;
    std::string title;
    std::string when;
    std::string then;
    // The text the rule is embedded by: its title, ". ", its condition, " " and its implication.
    std::string embeddingText() const { return title + ". " + when + " " + then; }
  };
  // Every rule without a vector, in the database's order; empty on a database error.
  std::vector<UnembeddedRule> rulesWithoutVector();
  // Stores vectors[i] as the vector of rule ids[i], for as many as both lists hold, in one
  // transaction. Throws SQLiteError; a failure writes none of them.
  void setRuleVectors(std::span<const std::int64_t> ids, std::span<const std::vector<float>> vectors);
  // As above, for vectors made by the embedding backend `backend`: stored only while that is
  // the stored backend (SettingsStore::storesVectorsOf), checked in the same transaction;
  // false, and no rule changed, when another backend is stored. Throws SQLiteError.
  bool setRuleVectors(std::span<const std::int64_t> ids, std::span<const std::vector<float>> vectors,
                      std::string_view backend);
  // Removes every rule's vector, so that each is embedded again. Throws SQLiteError.
  void forgetVectors();
  // Gives every rule the vector `backend` staged for it in staged_vector (none when there is
  // none), as NodeStore::takeStagedVectors does. Throws SQLiteError.
  void takeStagedVectors(std::string_view backend);

  // ---- The rule base ----------------------------------------------------------------------------

  // The rules of one module (all modules when none), only enabled ones when asked; ordered by
  // module, votes descending, strength descending, id. Empty on a database error.
  std::vector<ExpertRule> rules(const std::optional<std::string>& module, bool enabledOnly);
  // (id, vector) of the module's rules that have a stored vector (a blob), in no particular
  // order. Empty on a database error.
  std::vector<std::pair<std::int64_t, std::vector<float>>> ruleEmbeddings(const std::string& module);
  // Recomputes every rule's votes as the number of distinct endorsers in its provenance (the
  // names between ", ", trimmed of spaces and tabs, empty ones dropped, compared exactly; at
  // least 1), in one transaction; returns how many rules changed. Throws SQLiteError; a
  // failure changes nothing.
  std::int64_t recountRuleVotes();
  // Switches one rule on or off: a rule switched off leaves the rule base the dossier's
  // search reads (rules(_, true)) and keeps everything else. For a host application: no
  // command does it. Throws SQLiteError (the rule keeps its switch then).
  void setRule(std::int64_t id, bool enabled);
  // Deletes one rule; an id without a rule changes nothing. For a host application: no
  // command deletes a rule (consolidation removes merged ones with mergeRules). Throws
  // SQLiteError (the rule stays then).
  void deleteRule(std::int64_t id);

  // ---- Distilling and consolidation ---------------------------------------------------------

  // Inserts a rule of `rule.module` with votes 1, enabled, created now: topic, title, when,
  // then, horizon, failsWhen, evidence, provenance and source as given, strength clamped to
  // [0, 1] (a value that is not a number stored as 0.5), the vector in its stored form or
  // NULL. Returns the new rule's id; throws SQLiteError. The texts are cleaned of
  // controls and capped (platform/outside_text.h): the title at kTitleBytes, topic and horizon
  // at kNameBytes, the others (but provenance) at kSummaryBytes.
  std::int64_t insertRule(const ExpertRule& rule, const std::optional<std::vector<float>>& embedding);
  // As above, with a vector made by the embedding backend `backend`: the rule is inserted
  // with it while that is the stored backend (SettingsStore::storesVectorsOf, checked in the
  // insert's transaction), else without one, for the next embedding of rules to make.
  std::int64_t insertRule(const ExpertRule& rule, const std::vector<float>& embedding, std::string_view backend);
  // Adds `endorser` to the rule's endorsers in one UPDATE: when no ", "-separated name of its
  // provenance, trimmed of spaces and tabs, equals the endorser (trimmed alike; exact,
  // case-sensitive), votes rise by one and ", " and the endorser are appended (also to an
  // empty provenance); otherwise nothing changes, so "grok" after "grok-sub" is a new name.
  // An endorser that is empty once trimmed changes nothing. Throws SQLiteError.
  void endorseRule(std::int64_t id, std::string_view endorser);
  // One merge of rules that state the same rule, in one transaction: the survivor
  // `merged.id` takes `merged`'s votes, provenance, evidence and strength (no other column
  // changes), and the rules of `removed` are deleted. Returns how many rules the deletes
  // removed (an id no longer stored removes none). Any failure rolls the whole merge back
  // and is thrown (SQLiteError), so a refused delete never leaves the survivor holding the
  // endorsers of a rule that is still there.
  std::int64_t mergeRules(const ExpertRule& merged, const std::vector<std::int64_t>& removed);

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
