#pragma once
// The expert modules' rule base beyond its store queries (store.h, "Rule base"): the seeding
// from the embedded seed text with one marker per module, the owner's two principles, the
// embedding of rules without a vector, and the nearest-rule search the dossier sections use.
// The engine's start-up runs the first three: this folder lies above the engine, so the engine
// gets them with its options when it is made (ruleBaseSteps(), EngineOptions::ruleBase).
//
// Seed text: one rule a line, lines separated by line feeds; fields separated by "|": module,
// topic, title, when, then, strength, horizon, fails when, evidence, and optionally the source
// (further fields are ignored). A line with fewer than nine fields is skipped.
//
// Thread safety: any thread may call these; the store serialises the statements and the
// store cache has its own lock. None throws (beyond std::bad_alloc and a damaged database).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/store_cache.h"
#include "drovi/engine/engine.h"

namespace drovi {

class Store;

// Settings keys of the seeding: "modules.seed" once any seeding ran, and one per module.
inline constexpr std::string_view kModulesSeededKey = "modules.seed";
std::string moduleSeedKey(std::string_view moduleID);

// Inserts the lines of `seedText` (provenance "seed", no vector) whose module's marker is not
// "1" (with "modules.seed" at "1", the lines of "prediction-markets", "smart-money" and
// "technical-analysis" count as inserted too, as the seeding that set it held them), then
// marks every catalogue module and "modules.seed", all in one transaction: a failed write
// (SQLiteError, thrown) leaves nothing, markers included, so the next start tries again. A strength that does not read
// as a number is 0.5; strengths are clamped to [0, 1]. Returns the number of rules inserted.
std::int64_t seedModules(Store& store, std::string_view seedText);
// The same with the embedded seed text (data/seed_rules.txt).
std::int64_t seedModules(Store& store);

// Inserts the owner's two principles (a "technical-analysis" and a "smart-money" rule,
// provenance "owner", "contested") unless "modules.owner" holds "1", and sets it, in one
// transaction. Returns the number of rules inserted; throws SQLiteError (nothing written then).
std::int64_t seedOwnerPrinciples(Store& store);

// Gives every rule without a vector one: title, ". ", condition, " " and implication
// embedded in one call, the vectors written in one transaction. An embedder failure, a failed
// write, or a switch of the stored backend by another process meanwhile stores nothing (the
// rules are tried again at the next start). Returns the number of rules embedded.
std::int64_t embedRules(Engine& engine);

// The three steps above as the engine's start-up runs them (EngineOptions::ruleBase):
// seedModules and seedOwnerPrinciples on the engine's store, embedRules on the engine; their
// counts are not used. A seeding that fails throws std::runtime_error "the expert modules'
// rules could not be seeded (ERROR)" or "the owner's principles could not be stored (ERROR)",
// which fails the command that started the engine.
RuleBaseSteps ruleBaseSteps();

// One rule of a nearest-rule search and its score.
struct RuleMatch {
  ExpertRule rule;
  double score = 0;
};

// The vote bonus: 0.03 per vote, counting at most this many votes.
inline constexpr std::int64_t kRuleVoteCap = 4;
inline constexpr double kRuleVoteBonus = 0.03;

// The enabled rules of `module` whose vector has the query's length, scored by the dot
// product with the query (in 32-bit floats), plus the vote bonus, plus `earned` of the
// rule's id; best first, equal scores in the rule base's order (votes, strength, id); the
// first `limit`.
std::vector<RuleMatch> nearestRules(Engine& engine, std::span<const float> query, const std::string& module,
                                    std::size_t limit, const std::unordered_map<std::int64_t, double>& earned);
// The same over a rule base already at hand (the store cache's).
std::vector<RuleMatch> nearestRules(const RuleBase& base, std::span<const float> query, std::size_t limit,
                                    const std::unordered_map<std::int64_t, double>& earned);

// The canon rules (strategy, psychology, reasoning) nearest a graph node's stored vector:
// each canon module's `limit` nearest (earned: the rules' lift of no sphere, prior 5),
// joined, best first (ties in catalogue module order, then each module's order), the first
// `limit`. Empty for a node that does not exist or has no vector. For a host application:
// no command calls it.
std::vector<ExpertRule> principles(Engine& engine, std::int64_t nodeID, std::size_t limit);

}  // namespace drovi
