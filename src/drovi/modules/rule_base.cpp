// The rule base: seeding, owner principles, embedding and the nearest-rule search.
#include "drovi/modules/rule_base.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "drovi/database/database_errors.h"
#include "drovi/database/graph_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/embedded/modules_data.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/records/expert_modules.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

// Holds "1" once the principles are stored. It is separate from the module markers, so neither
// seeding blocks the other.
constexpr std::string_view kOwnerKey = "modules.owner";

// The modules whose seed lines the first seeding already held, before markers per module.
constexpr std::string_view kFirstSeeded[] = {"prediction-markets", "smart-money", "technical-analysis"};

using NewRule = RuleStore::SeedRule;

// Inserts one rule (one vote, enabled, created now), its strength clamped to [0, 1]. Throws
// SQLiteError.
void insertRule(RuleStore& rules, NewRule r) {
  // The clamp changes the by-value copy: a strength of 1.7 is stored as 1.0 and -0.2 as 0.0, while
  // the caller's rule stays as it was.
  r.strength = std::clamp(r.strength, 0.0, 1.0);
  rules.insertSeedRule(r);
}

// Empty pieces are kept, so later fields stay at their positions: "a||b" gives "a", "" and "b",
// and an empty text gives one empty piece. The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A strength field as a number: the whole field must read as a finite decimal, else 0.5.
double strengthOf(std::string_view field) { return parseNumber<double>(field).value_or(0.5); }

// Just the exact text "1" counts as marked; any other value leaves the seeding still to be done.
bool marked(Store& store, std::string_view key) { return SettingsStore(store.db()).getChecked(key) == "1"; }

}  // namespace

// The module's id follows the general key and a dot: "smart-money" gives
// "modules.seed.smart-money".
std::string moduleSeedKey(std::string_view moduleID) {
  return std::string(kModulesSeededKey) + "." + std::string(moduleID);
}

// The same pass runs twice: first as a dry run, then, if something is left to do, inside a
// transaction. The second run reads the markers again, so one set by another process between the
// two is honoured and its lines are not inserted twice.
std::int64_t seedModules(Store& store, std::string_view seedText) {
  RuleStore rules(store.db(), systemClock());
  // Reads the markers and inserts what they leave; with `write` false it only says whether
  // anything is left to insert or to mark, so that a start with everything seeded writes
  // nothing.
  const auto run = [&](bool write) {
    const bool seededBefore = marked(store, kModulesSeededKey);
    // The decision is made at a module's first line and reused for the rest, so each module's
    // marker is read once in this loop however many lines it has.
    std::unordered_map<std::string, bool> done;  // module -> its lines count as inserted
    std::int64_t inserted = 0;
    bool pending = !seededBefore;
    for (std::string_view line : split(seedText, '\n')) {
      line = text::trimmedSpacesAndTabs(line);
      if (line.empty()) continue;
      const std::vector<std::string_view> f = split(line, '|');
      // Nine fields reach as far as the evidence. An empty field still counts, so a line may leave
      // a value blank as long as its separators are there.
      if (f.size() < 9) continue;
      const std::string module(f[0]);
      auto it = done.find(module);
      if (it == done.end()) {
        bool skip = marked(store, moduleSeedKey(module));
        // A store with the general marker but no marker for one of these three modules already
        // holds its lines; without this test they would go in a second time. Other unmarked
        // modules still get theirs.
        if (!skip && seededBefore) skip = std::ranges::find(kFirstSeeded, f[0]) != std::end(kFirstSeeded);
        it = done.emplace(module, skip).first;
      }
      if (it->second) continue;
      pending = true;
      // One line to insert is enough to answer the dry run, so the rest of the text need not be
      // read.
      if (!write) break;
      // The seed line's order is kept up to the evidence; the provenance "seed" then comes before
      // the optional source, which is empty for a nine-field line.
      const NewRule rule{f[0],
                         f[1],
                         f[2],
                         f[3],
                         f[4],
                         strengthOf(f[5]),
                         f[6],
                         f[7],
                         f[8],
                         "seed",
                         f.size() >= 10 ? f[9] : std::string_view()};
      insertRule(rules, rule);
      ++inserted;
    }
    // Catalogue modules without any seed line are marked too, otherwise each start would find them
    // pending. Once a module is marked, lines added to the seed text for it later are not
    // inserted.
    for (const ExpertModule& module : Modules::all()) {
      if (marked(store, moduleSeedKey(module.id))) continue;
      pending = true;
      if (write) SettingsStore(store.db()).setChecked(moduleSeedKey(module.id), "1");
    }
    // The flag was read at the top of the pass, so setting it here cannot make this run skip the
    // lines of the first three modules.
    if (write && !seededBefore) SettingsStore(store.db()).setChecked(kModulesSeededKey, "1");
    return std::pair{pending, inserted};
  };
  if (!run(false).first) return 0;
  return store.db().transaction([&] { return run(true).second; });
}

std::int64_t seedModules(Store& store) { return seedModules(store, embedded::data_seed_rules()); }

std::int64_t seedOwnerPrinciples(Store& store) {
  RuleStore rules(store.db(), systemClock());
  // The fields stand in the order seedModules uses, ending with evidence, provenance and source.
  // The provenance "owner" tells these rules from the seeded ones.
  const NewRule principles[] = {
      {"technical-analysis",
       "Self-fulfilling levels: which signals work because many traders watch them, and when crowding breaks them",
       "Widely watched signals are self-fulfilling",
       "A level, average or signal is one that a large share of participants watch and habitually act on.",
       "It is more likely to produce the expected reaction, because the shared expectation creates the order flow.",
       0.5, "days to weeks",
       "The signal is obscure, or so crowded that others position ahead of it and the reaction is front-run or "
       "faded.",
       "contested", "owner", ""},
      {"smart-money",
       "Who is trading and how large: identifying institutional size in filings, block trades and dark pools",
       "Who trades, and how big, is a real forward guide",
       "There is direct evidence of the identity and size of institutional positions being built or cut.",
       "Treat it as one of the few genuinely forward-looking signals, positive or negative, and weight it above "
       "commentary and price pattern.",
       0.7, "weeks to quarters",
       "The data is stale, the flow is hedging, forced or index-driven, or the position is already widely known and "
       "crowded.",
       "contested", "owner", ""},
  };
  // A plain read settles the usual case without opening a transaction.
  if (marked(store, kOwnerKey)) return 0;
  return store.db().transaction([&] {
    // Checked again because another process may have stored the principles between the first read
    // and the start of this transaction.
    if (marked(store, kOwnerKey)) return std::int64_t{0};
    std::int64_t inserted = 0;
    for (const NewRule& rule : principles) {
      insertRule(rules, rule);
      ++inserted;
    }
    // Written in the same transaction as the rules: a marker without them would lose the
    // principles for good, and rules without it would be inserted again.
    SettingsStore(store.db()).setChecked(kOwnerKey, "1");
    return inserted;
  });
}

std::int64_t embedRules(Engine& engine) {
  Store& store = engine.store();
  RuleStore rules(store.db(), engine.clock());
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  // Both lists grow together, so position i in `ids`, `texts` and the returned vectors means the
  // same rule.
  for (const RuleStore::UnembeddedRule& rule : rules.rulesWithoutVector()) {
    ids.push_back(rule.id);
    texts.push_back(rule.embeddingText());
  }
  if (ids.empty()) return 0;  // none, or the read failed
  Embedder::Embedded embedded;
  try {
    // A failure of the embedding service does not stop the caller: the rules keep no vector and so
    // are picked up again by the next call.
    embedded = engine.embed(texts);
  } catch (const ServiceError&) {
    return 0;
  }
  // Counts pairs, not rules: ten ids with eight vectors would give 8.
  const std::size_t n = std::min(ids.size(), embedded.vectors.size());
  // None is stored when another process switched the backend meanwhile; the next call makes them.
  if (!rules.setRuleVectors(ids, embedded.vectors, embedded.backend)) return 0;
  return static_cast<std::int64_t>(n);
}

RuleBaseSteps ruleBaseSteps() {
  RuleBaseSteps steps;
  // A seeding that cannot be written fails the start that tried, saying what.
  steps.seed = [](Engine& engine) {
    try {
      seedModules(engine.store());
    } catch (const SQLiteError& error) {
      throw std::runtime_error(std::string("the expert modules' rules could not be seeded (") + error.what() + ")");
    }
  };
  steps.seedPrinciples = [](Engine& engine) {
    try {
      seedOwnerPrinciples(engine.store());
    } catch (const SQLiteError& error) {
      throw std::runtime_error(std::string("the owner's principles could not be stored (") + error.what() + ")");
    }
  };
  // Needs no translation of service errors as the seedings do for database errors, since
  // embedRules already turns those into a count of 0.
  steps.embed = [](Engine& engine) { embedRules(engine); };
  return steps;
}

// Scores each usable rule by index and copies just the winners. A dot product of 0.62 with six
// votes gives 0.62 + 4 * 0.03 = 0.74, and an earned value of -0.05 brings it to 0.69. Nothing is
// normalised here, so the lengths of the vectors weigh in the score.
std::vector<RuleMatch> nearestRules(const RuleBase& base, std::span<const float> query, std::size_t limit,
                                    const std::unordered_map<std::int64_t, double>& earned) {
  if (limit == 0) return {};
  struct Scored {
    std::size_t index;
    double score;
  };
  std::vector<Scored> scored;
  scored.reserve(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    const RuleEntry& entry = base[i];
    // The dot product reads as many floats as the query has, so a shorter vector would be read
    // past its end. Such a rule is left out, not scored as zero.
    if (!entry.vector || entry.vector->size() != query.size()) continue;
    double score = static_cast<double>(Vector::dot(query.data(), entry.vector->data(), query.size()));
    // The cap keeps a much endorsed rule from outranking a closer one on votes alone: the bonus
    // stops at 0.12.
    score += kRuleVoteBonus * static_cast<double>(std::min(entry.rule.votes, kRuleVoteCap));
    if (!earned.empty()) {
      const auto found = earned.find(entry.rule.id);
      if (found != earned.end()) score += found->second;
    }
    scored.push_back({i, score});
  }
  // Best first; equal scores keep the rule base's order.
  const auto better = [](const Scored& a, const Scored& b) {
    // The index decides ties because std::partial_sort does not keep the order of equal elements.
    return a.score > b.score || (a.score == b.score && a.index < b.index);
  };
  // The sort's middle must not pass the end: with five scored rules and a limit of eight, five are
  // kept.
  const std::size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
  std::vector<RuleMatch> out;
  out.reserve(keep);
  // The stored index leads back to the rule, as positions in `scored` no longer match the base
  // after skipping and sorting.
  for (std::size_t i = 0; i < keep; ++i) out.push_back({base[scored[i].index].rule, scored[i].score});
  return out;
}

std::vector<RuleMatch> nearestRules(Engine& engine, std::span<const float> query, const std::string& module,
                                    std::size_t limit, const std::unordered_map<std::int64_t, double>& earned) {
  if (limit == 0) return {};
  // The local holds on to the cached rule base during the search; the matches carry their own
  // copies of the rules.
  const auto base = engine.storeCache().ruleBase(module);
  return nearestRules(*base, query, limit, earned);
}

// Each canon module has to offer its full `limit`, because the best rules overall may all come
// from one module; the cut to `limit` comes after joining.
std::vector<ExpertRule> principles(Engine& engine, std::int64_t nodeID, std::size_t limit) {
  const std::optional<std::vector<float>> stored = GraphStore(engine.store().db()).nodeVector(nodeID);
  if (!stored || limit == 0) return {};
  const std::vector<float>& query = *stored;
  // Fetched once for the whole search, so the scores of different modules are compared on the same
  // lift values.
  const auto earned = engine.storeCache().ruleLift(std::nullopt, 5);
  std::vector<RuleMatch> joined;
  for (const ExpertModule& module : Modules::all()) {
    if (!module.canon) continue;
    for (RuleMatch& match : nearestRules(engine, query, module.id, limit, earned)) joined.push_back(std::move(match));
  }
  // A stable sort is what keeps equal scores in the order they were joined.
  std::stable_sort(joined.begin(), joined.end(),
                   [](const RuleMatch& a, const RuleMatch& b) { return a.score > b.score; });
  std::vector<ExpertRule> out;
  for (std::size_t i = 0; i < std::min(limit, joined.size()); ++i) out.push_back(std::move(joined[i].rule));
  return out;
}

}  // namespace drovi
