#pragma once
// The question profile: where a question sits in the knowledge graph. A model of the reading
// task names the recurring patterns and human factors that decide the question (chosen from
// the graph's pattern and factor nodes, each with a weight), the bodies involved and a few
// keywords. Its JSON answer is stored in the question's `profile` column and reused by every
// later dossier of the question, so a question costs at most one profile request while its
// stored profile reads as JSON.
//
// Thread safety: callable from any thread; the store and the engine guard themselves. Two
// dossiers of one question at once may both ask the model; the later write wins.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;
class Store;

struct QuestionProfile {
  // Pattern and factor nodes the answer named, node id -> weight in [0, 1].
  std::unordered_map<std::int64_t, double> patterns;
  std::unordered_map<std::int64_t, double> factors;
  // The entity nodes found for the answer's entity names, in answer order (an entity named
  // twice is listed twice).
  std::vector<std::int64_t> entities;
  // The answer's keywords in order, then every entity name of the answer in order (found in
  // the graph or not).
  std::vector<std::string> keywords;

  bool operator==(const QuestionProfile&) const = default;
};

// The question's profile: built from its stored answer when there is one (a stored text that
// is not JSON gives none, and no model is asked); otherwise asked of the reading task's
// provider (its bulk model) with Prompts::profile over at most 80 body names, 500 factors and
// 500 patterns of the graph, and the answer stored as compact JSON; the line "Reading the
// question with PROVIDER to place it in the graph …" is logged before the call, which may take
// a while. None when no provider is ready, the call fails (logged: "Could not place the
// question in the graph (<error>); the dossier will use wording alone") or the answer carries
// no JSON. Never throws.
std::optional<QuestionProfile> profile(Engine& engine, const Question& question);

// A profile from an answer document: patterns and factors by their bare keys ("pattern:" or
// "factor:" put in front exactly as given; keys without a node are left out; a weight from
// JSONValue::doubleValue clamped to [0, 1], 0.5 when absent, unreadable or not a number; a
// later entry of the same node wins); entities by "entity:" + slug of the name, else the
// first entity whose title or summary contains the name (a blank name finds none). A
// document that is not an object gives the empty profile. Reads the store only.
QuestionProfile profileFromDocument(Store& store, const JSONValue& document);

}  // namespace drovi
