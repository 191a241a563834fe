#pragma once
// Fresh news for the panel: whether a question gets searches, the search block appended to
// its dossier, and the search variant of a member's request.
//
// The search block needs the news searches across services, which this build does not have
// yet: questionSearchSection is their stand-in and gives no block (the empty text), so a
// dossier never grows one. The other two are complete.
//
// Thread safety: callable from any thread; searchesFor reads the settings through the
// engine's registry, the others are pure apart from the time passed in.

#include <string>

#include "drovi/engine/provider_config.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/clock.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;

// Whether the question's panel members get search results, by the setting `memberSearch`
// (read afresh): "all" every question, "off" none, any other value the questions of origin
// "metaculus" and those with a note from Celvar (`fastNote` not empty).
bool searchesFor(Engine& engine, const Question& question);

// The block of search results for the question over the last 30 days, which the panel
// appends to the dossier unchanged; empty when nothing was found. Never throws. Stand-in:
// always empty until the news searches exist.
std::string questionSearchSection(Engine& engine, const Question& question);

// `request` for a member that searches the web itself (capability web search): search
// switched on ("webAndX" when it also searches X, else "web") from 30 days before `now`,
// and the prompt closed with two line breaks, "BEFORE YOU ANSWER", a line break and the
// instruction to search first. Any other member gets `request` unchanged.
LLMRequest searching(const LLMRequest& request, const ProviderConfig& member, TimePoint now);

}  // namespace drovi
