#pragma once
// Rule consolidation: distilling asks several models for rules on the same topics, so one
// module's rule base comes to hold many rules that say the same thing in different words.
// `consolidate` tidies one module topic by topic: the reasoning model groups the rules of a
// topic that state the same rule, and each group becomes one surviving rule carrying the
// group's endorsers, their number as votes, the weakest evidence grade and the mean
// strength, while the group's other rules are deleted.
//
// Each group is merged in one transaction (RuleStore::mergeRules), so a refused delete leaves
// the whole group as it was and removes nothing; merges of earlier topics and groups stay
// when a later one fails. The steps that decide (reading an answer's groups, merging a
// group) are pure functions, below.
//
// Thread safety: `consolidate` blocks its caller and asks the model one topic at a time; it
// may run on any thread. The pure functions may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/database/store_cache.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"

namespace drovi {

class Engine;

// A module's number of rules when consolidation began, and that number less the rules it
// deleted.
struct RuleCounts {
  std::int64_t before = 0;
  std::int64_t after = 0;
  bool operator==(const RuleCounts&) const = default;
};

// Consolidates the rules of `module` (enabled or not). Throws LLMError notConfigured "No
// model is available to consolidate with." when the reasoning task has no provider, before
// anything is read; and LLMError failed "<provider name> could not be reached for any topic:
// <latest error>" when topics were asked and every call failed. A topic whose call fails is
// otherwise skipped and named in the closing log line; a group whose merge the database
// refuses is logged and removes nothing. Logs "Consolidated <module title>: N rules became M"
// (the id when no catalogue module has it).
RuleCounts consolidate(Engine& engine, const std::string& module);

namespace RuleConsolidation {

// Evidence grades, weakest first.
inline constexpr const char* kFolklore = "folklore";
inline constexpr const char* kContested = "contested";
inline constexpr const char* kEstablished = "established";

// The request for one topic's rules (three or more, in the rule base's order): schema
// "groups", purpose "consolidate", effort medium, 8000 tokens, no search.
LLMRequest request(const std::string& topic, const std::vector<ExpertRule>& rules);

// The groups an answer names, each as its rules in the order the answer lists their ids.
// Only ids of `rules` count (numbers, or texts that read as numbers, cut toward zero; a
// value that is not finite or lies beyond the 64-bit integers names no rule); a rule
// claimed twice stays with its first group. Groups left with fewer than two rules are
// dropped. Anything malformed names nothing.
std::vector<std::vector<ExpertRule>> groups(const JSONValue& answer, const std::vector<ExpertRule>& rules);

// The weakest grade among `grades`: "folklore" if any is, else "contested" if any is
// "contested" or is no known grade (the rule table's default), else "established". The
// empty list gives "established".
std::string weakestEvidence(const std::vector<std::string>& grades);

// One group (two or more rules) merged: the survivor (the rule whose when, then and
// fails-when texts together have the most characters; the first among equals) with the
// group's endorsers (each provenance split at ", ", empty pieces dropped, each name once, in
// order) joined by ", ", their number as votes, the weakest evidence and the mean strength.
ExpertRule merged(const std::vector<ExpertRule>& group);

}  // namespace RuleConsolidation
}  // namespace drovi
