/*
 * Keeps expensive reads in memory and decides on each request whether they still hold, by
 * comparing small texts computed from the database. A rule base passes two tests, first a stamp of
 * all changes and then the module's fingerprint, before the readers are called; credits have the
 * fingerprint test alone. Stamps and fingerprints are read before the data they vouch for, so a
 * write in between leads to one more check or rebuild and not to a stale hit. Rebuilt rules go out
 * as one shared, unchanging object whose vectors are packed into blocks, while credits are handed
 * out as copies.
 */
#include "drovi/database/store_cache.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"
#include "drovi/database/store.h"

namespace drovi {

namespace {

// The stored vectors' backend too: a switch of embedding replaces every vector and keeps their count.
DROVI_SQL(kRuleFingerprint,
          "SELECT count(*) AS n, coalesce(max(id), 0) AS top, "
          "coalesce(sum(votes + enabled * 1000 + (embedding IS NOT NULL) * 100000), 0) AS s,\n"
          "       coalesce(sum(length(source) + length(title)), 0) AS t,\n"
          "       (SELECT value FROM kv WHERE key = 'embedding.backend') AS backend\n"
          "FROM rule WHERE module = ?");

// Moves with every row this connection changes (committed or not) and every commit of
// another connection.
DROVI_SQL(kChangeStamp,
          "SELECT total_changes() AS changes, (SELECT data_version FROM pragma_data_version()) AS version");

// Two counts stand for the whole credit table: it is taken as changed when a trace is added or
// removed, or when the number of questions resolved to yes or no moves.
DROVI_SQL(kCreditFingerprint,
          "SELECT (SELECT count(*) FROM trace) AS traces,\n"
          "       (SELECT count(*) FROM question WHERE status IN ('yes', 'no')) AS resolved");

// The first row of `sql`'s result, or none when the query fails or yields no row.
std::optional<Row> firstRow(Store& store, DROVI_FILE_STATEMENT sql, SQLArgs args = {}) {
  return orEmpty([&]() -> std::optional<Row> {
    Rows rows = store.db().query(sql, args);
    if (rows.empty()) return std::nullopt;
    // The rows are local to this call, so the first one can be moved out instead of copied.
    return std::move(rows.front());
  });
}

}  // namespace

RuleBase::RuleBase(std::vector<std::pair<ExpertRule, std::optional<std::vector<float>>>> rules) {
  std::size_t left = 0;  // floats of the vectors not yet copied
  for (const auto& [rule, vector] : rules) {
    if (vector) left += vector->size();
  }
  entries_.reserve(rules.size());
  for (auto& [rule, vector] : rules) {
    std::optional<std::span<const float>> view;
    if (vector) {
      const std::size_t n = vector->size();
      // A vector is never split over two blocks. With three vectors of 6000 floats, the first
      // block reserves min(16384, 18000) = 16384 and takes two; the 4384 floats of room left are
      // too few for the third, so a second block reserves just the 6000 still to come.
      if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < n) {
        // Reserved once and never grown past it, so that the views taken stay valid.
        blocks_.emplace_back().reserve(std::max(n, std::min(kBlockFloats, left)));
      }
      // Growth of blocks_ moves the inner vectors but not their heap buffers, so views into
      // earlier blocks survive a new block.
      std::vector<float>& block = blocks_.back();
      const std::size_t at = block.size();
      block.insert(block.end(), vector->begin(), vector->end());
      view = std::span<const float>(block.data() + at, n);
      left -= n;
      vector.reset();
    }
    // A rule without a vector gets an entry too, which keeps the entries in step with the order of
    // the rules given.
    entries_.push_back(RuleEntry{std::move(rule), view});
  }
}

StoreCache::StoreCache(Store& store, StoreCacheReaders readers) : store_(store), readers_(std::move(readers)) {
  // Calling an empty std::function throws, so missing readers are replaced once here and the later
  // calls need no test.
  if (!readers_.rules)
    readers_.rules = [](Store&, const std::optional<std::string>&, bool) { return std::vector<ExpertRule>{}; };
  if (!readers_.ruleEmbeddings)
    readers_.ruleEmbeddings = [](Store&, const std::string&) {
      return std::vector<std::pair<std::int64_t, std::vector<float>>>{};
    };
  if (!readers_.credits)
    readers_.credits = [](Store&, std::int64_t, const std::optional<std::string>&) { return std::vector<Credit>{}; };
}

// In the third part an enabled rule with 3 votes and a vector counts 3 + 1000 + 100000 = 101003. A
// vote therefore moves the sum by 1, switching the rule off by 1000 and losing the vector by
// 100000.
std::string StoreCache::ruleFingerprint(const std::string& module) {
  const auto row = firstRow(store_, kRuleFingerprint, {module});
  if (!row) return {};
  return std::to_string(row->int64("n")) + "/" + std::to_string(row->int64("top")) + "/" +
         std::to_string(row->int64("s")) + "/" + std::to_string(row->int64("t")) + "/" +
         row->optText("backend").value_or("");
}

std::string StoreCache::creditFingerprint() {
  const auto row = firstRow(store_, kCreditFingerprint);
  if (!row) return {};
  return std::to_string(row->int64("traces")) + "/" + std::to_string(row->int64("resolved"));
}

StoreCache::ChangeStamp StoreCache::changeStamp() {
  const auto row = firstRow(store_, kChangeStamp);
  if (!row) return std::nullopt;
  return std::pair{row->int64("changes"), row->int64("version")};
}

std::shared_ptr<const RuleBase> StoreCache::ruleBase(const std::string& module) {
  // The stamp is read before the fingerprint, so that a write between the two moves it.
  const ChangeStamp stamp = changeStamp();
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rules_.find(module);
    // The stamp must be tested for a value first: two empty optionals compare equal, so two failed
    // stamp queries would otherwise pass for an unchanged database.
    if (it != rules_.end() && stamp && it->second.stamp == stamp) return it->second.value;
  }
  std::string fingerprint = ruleFingerprint(module);
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rules_.find(module);
    if (it != rules_.end() && it->second.fingerprint == fingerprint) {
      // The write that moved the stamp did not alter this module's fingerprint. Storing the new
      // stamp lets the next call return at the first test again.
      it->second.stamp = stamp;
      return it->second.value;
    }
  }
  std::unordered_map<std::int64_t, std::vector<float>> vectors;
  // Should the reader give an id twice, its first vector is kept.
  for (auto& [id, vector] : readers_.ruleEmbeddings(store_, module)) vectors.try_emplace(id, std::move(vector));
  std::vector<std::pair<ExpertRule, std::optional<std::vector<float>>>> rules;
  for (ExpertRule& rule : readers_.rules(store_, module, true)) {
    auto found = vectors.find(rule.id);
    std::optional<std::vector<float>> vector;
    if (found != vectors.end()) vector = std::move(found->second);
    rules.emplace_back(std::move(rule), std::move(vector));
  }
  // Vectors that matched no enabled rule are freed before the blocks are built.
  vectors.clear();
  std::shared_ptr<const RuleBase> shared = std::make_shared<const RuleBase>(std::move(rules));
  // Replacing the entry drops only the cache's own reference; callers that hold the previous rule
  // base keep it alive.
  std::lock_guard<std::mutex> guard(lock_);
  rules_[module] = RuleBaseEntry{std::move(fingerprint), stamp, shared};
  return shared;
}

std::vector<Credit> StoreCache::cachedCredits(std::int64_t minimumUses) {
  // Taken before the credits are read. If the counts move in between, the newer credits are stored
  // under the older fingerprint and the next call rebuilds them.
  std::string fingerprint = creditFingerprint();
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = credits_.find(minimumUses);
    if (it != credits_.end() && it->second.fingerprint == fingerprint) return it->second.value;
  }
  std::vector<Credit> value = readers_.credits(store_, minimumUses, std::nullopt);
  std::lock_guard<std::mutex> guard(lock_);
  credits_[minimumUses] = Entry<std::vector<Credit>>{std::move(fingerprint), value};
  return value;
}

// With prior 5, a rule of lift 0.2 over 15 uses gets 0.2 * 15 / 20 = 0.15. If the sphere shows
// lift 0.4 over 5 uses, that becomes (0.15 * 5 + 0.4 * 5) / 10 = 0.275, and halving gives 0.1375.
std::unordered_map<std::int64_t, double> StoreCache::ruleLift(const std::optional<std::string>& sphere, double prior) {
  std::unordered_map<std::int64_t, double> lift;
  for (const Credit& credit : cachedCredits(1)) {
    if (credit.kind != "rule") continue;
    const double uses = static_cast<double>(credit.uses);
    lift[credit.itemID] = (0 * prior + credit.lift * uses) / (uses + prior);
  }
  if (sphere && !sphere->empty()) {
    // The sphere's credits are not cached; the reader runs on each call that names a sphere.
    for (const Credit& credit : readers_.credits(store_, 1, sphere)) {
      if (credit.kind != "rule") continue;
      const double uses = static_cast<double>(credit.uses);
      const auto found = lift.find(credit.itemID);
      // A rule with no overall credit starts from 0, as if it had shown no lift.
      const double overall = found == lift.end() ? 0.0 : found->second;
      lift[credit.itemID] = (overall * prior + credit.lift * uses) / (uses + prior);
    }
  }
  for (auto& [id, value] : lift) value *= 0.5;
  return lift;
}

}  // namespace drovi
