#pragma once
// Fresh news for the panel: whether a question gets searches, the queries made from its
// text, the search block appended to its dossier, and the search variant of a member's
// request.
//
// Thread safety: callable from any thread; searchesFor reads the settings through the
// engine's registry, questionSearchSection searches through the news search (one request
// at a time), the others are pure apart from the time passed in.

#include <string>
#include <vector>

#include "drovi/intake/search.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;

// Whether the question's panel members get search results, by the setting `memberSearch`
// (read afresh): "all" every question, "off" none, any other value the questions of origin
// "metaculus" and those with a note from Celvar (`fastNote` not empty).
bool searchesFor(Engine& engine, const Question& question);

// The search texts of a question: `queries` holds the core (the text trimmed, one leading
// question phrase such as "Will " or "What will " removed, "?", "." and spaces trimmed) cut
// to 180 characters, then, with at least two key words, the first five joined by spaces
// and " latest"; `gdelt` is the first three key words, or with fewer than two the core's
// first four words. Key words are the story words of the core (StoryCluster::words, in
// order of first appearance) of at least 4 characters, less "before", "during", "least",
// "more" and "than", longest first (a stable sort).
struct QuestionQueries {
  std::vector<std::string> queries;
  std::string gdelt;

  bool operator==(const QuestionQueries&) const = default;
};
QuestionQueries questionQueries(const std::string& text);

// The block of search results for the question over the last 30 days (the news search,
// not patient), which the panel appends to the dossier unchanged; empty when nothing was
// found. Results repeated under one canonical address are dropped (the first stays), the
// rest sorted newest first with undated ones last, and the first ten listed as "- TITLE
// (HOST, DAY or undated)" with ": " and the snippet's first 400 characters when it has
// one. Never throws. `context` is for tests (clock, sleeper, gate).
std::string questionSearchSection(Engine& engine, const Question& question, const SearchContext& context = {});

// `request` for a member that searches the web itself (capability web search): search
// switched on ("webAndX" when it also searches X, else "web") from 30 days before `now`,
// and the prompt closed with two line breaks, "BEFORE YOU ANSWER", a line break and the
// instruction to search first. Any other member gets `request` unchanged.
LLMRequest searching(const LLMRequest& request, const ProviderConfig& member, TimePoint now);

}  // namespace drovi
