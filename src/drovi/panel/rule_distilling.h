#pragma once
// Distilling rules from models: the rule base of an expert module grows by asking several
// models at once for the working rules of practitioners on one topic of the module. Each
// proposed rule is embedded (Engine::embedQuery) and compared with the module's rules' vectors
// of the same backend (read again when another process switched meanwhile); one that says the same
// thing as a rule held (or as one this call has just added) becomes an endorsement of it
// (one more vote, one more name in its provenance), any other a new rule. Agreement between
// models therefore shows as votes rather than as duplicate rows.
//
// It lives with the panel rather than with the expert modules because its request is one of
// the panel's `Prompts`.
//
// Thread safety: `distil` blocks its caller; remote models are asked at once on threads of
// a task group, local ones (a local model server, anything on the owner's network) one at a
// time afterwards, and every rule is filed on the calling thread once the answers are in.

#include <cstdint>
#include <string>
#include <vector>

namespace drovi {

class Engine;

// A proposal whose vector has at least this dot product with a rule's vector is that rule.
inline constexpr double kSameRuleSimilarity = 0.82;

// How many proposals of one call became new rules, and how many were filed as endorsements.
struct DistilCounts {
  std::int64_t added = 0;
  std::int64_t endorsed = 0;
  std::int64_t unstored = 0;  // rules and endorsements whose write failed (logged, not counted)
  bool operator==(const DistilCounts&) const = default;
};

// Asks for `count` rules of `module` on `topic` from the ready providers named by `targets`
// (in the ready list's order; an id no ready provider has is ignored) or, with no targets,
// from the registry's distillers, and files every well-formed rule of their answers: a new
// rule with the topic, the answering provider's id as provenance and its vector, or an
// endorsement by that provider of the closest rule at kSameRuleSimilarity or more. A
// proposal that cannot be embedded is stored without a vector, uncompared. Only writes the
// database took are counted: a refused insert or endorsement is logged and not counted.
// Logs "Distilled <title> / <topic>: A new rules, E endorsements, from N model(s)".
// Throws LLMError failed "no such module: <id>" for an id outside the catalogue, before any
// model is asked; LLMError notConfigured "No model is ready to distil from." when there is
// no provider to ask; LLMError failed "No model returned rules for <title>: <topic>." when
// every model failed or answered without JSON (nothing is written then).
DistilCounts distil(Engine& engine, const std::string& module, const std::string& topic,
                    const std::vector<std::string>& targets, std::int64_t count);

}  // namespace drovi
