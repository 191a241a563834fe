#pragma once
// StoreCache: the last enabled rules (with their vectors) of each expert module and the last
// credit table of each minimum number of uses, kept in memory and checked on every request
// against a cheap fingerprint query. While the fingerprint is unchanged the cached value is
// returned; otherwise it is rebuilt through the readers given at construction and stored
// with the new fingerprint. On top of the cached credits, ruleLift turns the credits of
// rules into a bonus per rule.
//
// The readers belong to the rule base and credits code (RuleStore::rules, RuleStore::ruleEmbeddings,
// TraceStore::credits); the engine passes them in when it makes the cache.
//
// Ownership: one per Store, owned by the engine beside it; holds a reference to the store,
// which must outlive it. Nothing is stored in the database.
//
// Thread safety: any thread may call any operation. The cache's lock guards only its two
// maps and is never held while the database is used or a value is rebuilt; two threads that
// miss together both rebuild and the later store wins. Nothing here throws: a failing
// fingerprint query gives the empty fingerprint, and readers must not throw.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace drovi {

class Store;

// One rule of the expert modules' rule base (table rule). The cache only passes rules through
// and matches them to vectors by id.
struct ExpertRule {
  std::int64_t id = 0;
  std::string module;
  std::string topic;
  std::string title;
  std::string when;
  std::string then;
  double strength = 0;
  std::string horizon;
  std::string failsWhen;
  std::string evidence;
  std::int64_t votes = 0;
  std::string provenance;
  bool enabled = true;
  std::string source;

  bool operator==(const ExpertRule&) const = default;
};

// The credit of one traced dossier item over resolved panel runs: kind ("rule" marks an
// expert rule) and id of the item, its title, how many resolved runs used it, their mean
// Brier score and their lift over the baseline (positive is better).
struct Credit {
  std::string kind;
  std::int64_t itemID = 0;
  std::string title;
  std::int64_t uses = 0;
  double meanBrier = 0;
  double lift = 0;

  bool operator==(const Credit&) const = default;
};

// A rule paired with its stored vector, when it has one. The vector is a view into the
// RuleBase that holds the entry and lives as long as that rule base.
struct RuleEntry {
  ExpertRule rule;
  std::optional<std::span<const float>> vector;
};

// One module's rule base as the cache keeps it: the rules in order, each with its vector or
// none. The vectors lie one after another, in the rules' order, in a few blocks, so that
// scoring every rule (the nearest-rule search) reads memory front to back; with one
// allocation per rule, made in the order the rows were read, that scan hops about memory
// and takes several times as long. The blocks are of kBlockFloats floats (or one vector
// when that is longer), small enough for the allocator to serve them from memory the
// process already has (the freed vectors of the rebuild, say) where one large block would
// be mapped and touched afresh at every rebuild. The entries view the blocks, so a rule
// base is neither copied nor moved: it is shared.
class RuleBase {
 public:
  static constexpr std::size_t kBlockFloats = 16 * 1024;

  RuleBase() = default;
  // The rules in the order given, each with a copy of its vector when it has one (the
  // vectors given are freed as they are copied).
  explicit RuleBase(std::vector<std::pair<ExpertRule, std::optional<std::vector<float>>>> rules);
  RuleBase(const RuleBase&) = delete;
  RuleBase& operator=(const RuleBase&) = delete;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const RuleEntry& operator[](std::size_t i) const { return entries_[i]; }
  std::vector<RuleEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<RuleEntry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<std::vector<float>> blocks_;
  std::vector<RuleEntry> entries_;
};

// The readers the cache rebuilds from. Each must not throw (a database error gives fewer or
// no items).
struct StoreCacheReaders {
  // The module's rules (all modules when none), only enabled ones when asked; ordered by
  // module, votes descending, strength descending, id.
  std::function<std::vector<ExpertRule>(Store&, const std::optional<std::string>& module, bool enabledOnly)> rules;
  // (rule id, vector) of the module's rules that have a stored vector.
  std::function<std::vector<std::pair<std::int64_t, std::vector<float>>>(Store&, const std::string& module)>
      ruleEmbeddings;
  // Credits of the items used by at least `minimumUses` resolved runs, of one sphere when
  // given (a LIKE pattern on the question's category).
  std::function<std::vector<Credit>(Store&, std::int64_t minimumUses, const std::optional<std::string>& sphere)>
      credits;
};

class StoreCache {
 public:
  // Empty maps. A reader left empty reads nothing (an empty list).
  explicit StoreCache(Store& store, StoreCacheReaders readers = {});
  StoreCache(const StoreCache&) = delete;
  StoreCache& operator=(const StoreCache&) = delete;

  // The module's enabled rules, each with its vector or none. The rule base is shared, never
  // copied, and a caller may keep it while a later rebuild replaces the cache's entry. When
  // nothing at all was written to the database since the entry was last checked (the
  // connection's change count and the file's data version, one small query), the entry is
  // returned without the fingerprint query, which reads every row of the module; otherwise
  // the fingerprint decides as above.
  std::shared_ptr<const RuleBase> ruleBase(const std::string& module);
  // The credits that `credits(minimumUses, no sphere)` gives.
  std::vector<Credit> cachedCredits(std::int64_t minimumUses);
  // Rule id -> bonus: each rule credit's lift shrunk toward 0 by `prior` uses of no lift,
  // then (with a non-empty sphere) the sphere's lift shrunk toward that, all halved. Rules
  // without a credit are absent.
  std::unordered_map<std::int64_t, double> ruleLift(const std::optional<std::string>& sphere, double prior);

  // The fingerprints, "n/top/s/t/backend" of the module's rules (backend: the stored vectors'
  // embedding backend, "embedding.backend", so that a switch of embedding, which replaces every
  // vector and keeps their count, reloads the rules) and "traces/resolved"; the empty
  // text when the query fails.
  std::string ruleFingerprint(const std::string& module);
  std::string creditFingerprint();

 private:
  template <class T>
  struct Entry {
    std::string fingerprint;
    T value;
  };

  Store& store_;
  StoreCacheReaders readers_;
  std::mutex lock_;
  // The connection's total changes and the file's data version, or none when the query fails.
  using ChangeStamp = std::optional<std::pair<std::int64_t, std::int64_t>>;
  ChangeStamp changeStamp();
  struct RuleBaseEntry {
    std::string fingerprint;
    ChangeStamp stamp;  // when the fingerprint was last found equal
    std::shared_ptr<const RuleBase> value;
  };
  std::map<std::string, RuleBaseEntry, std::less<>> rules_;
  std::map<std::int64_t, Entry<std::vector<Credit>>> credits_;
};

}  // namespace drovi
