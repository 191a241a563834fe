#pragma once
// The dossier: the briefing every panel member reads about one question. It holds what the
// knowledge graph knows about the question (recent developments, historical analogues,
// recurring patterns, human factors, bodies and power structures, ranked by
// dossier_retrieval.h), the blocks other subsystems write (key facts, tempo, research,
// reference class, module readings, canon, belief, options and company calendar, crowd
// mood), the market tape and related open questions. Beside the text it returns the trace:
// the items it used, which the panel run stores so that credits can go to what helped.
//
// Text conventions: numbers printf-style with a full stop as the decimal separator, whatever
// the process locale; every line this file writes ends with a newline; the other
// subsystems' blocks are appended exactly as they come (each but the key facts beginning
// with its own blank line and heading, or empty).
//
// Thread safety: several dossiers may be assembled at once from any threads; nothing here
// keeps state between calls (the store and the indexes guard themselves).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/findings/source_lean.h"
#include "drovi/records/question.h"
#include "drovi/records/usage.h"

namespace drovi {

class Engine;

struct Dossier {
  std::string text;
  // In this order: ("rule", id) for every rule the module and canon blocks showed (repeats
  // included), the reference-class block's items, ("event", id) for every top event (also
  // one whose node is gone), ("analogue", id), ("pattern", id), ("factor", id).
  std::vector<TraceItem> trace;
};

// Where the blocks of other subsystems come from: standard() gives their owners' own (every
// owner lies below the panel), and tests put their own in. Every member must be set.
//
// Every section but the key facts begins with its own blank line and heading when it is not
// empty. Every source may be called from any thread and never throws.
struct DossierSources {
  // The block headed KEY FACTS, CHECKED BY SEARCH, from finished research no older than
  // `maxAgeSeconds`; it opens the dossier (research_context.h).
  std::function<std::string(Engine&, std::int64_t questionID, double maxAgeSeconds)> keyFacts;
  // The block headed TEMPO (estimation/tempo.h).
  std::function<std::string(Engine&)> tempo;
  // The block headed COMMISSIONED RESEARCH (research_context.h).
  std::function<std::string(Engine&, std::int64_t questionID)> research;
  // The block headed REFERENCE CLASS; appends one item per reference item it lists to
  // `used` (modules/reference_class.h).
  std::function<std::string(Engine&, const Question&, std::span<const float>, std::vector<TraceItem>& used)> reference;
  // The module readings and rules; appends the ids of the rules it shows to `rules`
  // (modules/module_sections.h).
  std::function<std::string(Engine&, const Question&, std::span<const float>, std::vector<std::int64_t>& rules)>
      modules;
  // The block headed PRINCIPLES FROM THE CANON; appends the ids of the rules it shows to
  // `rules` (modules/module_sections.h).
  std::function<std::string(Engine&, const Question&, std::span<const float>, std::vector<std::int64_t>& rules)> canon;
  // The block headed BELIEF AND WILL TO FIGHT (graph/belief_section.h).
  std::function<std::string(Engine&, const Question&, std::span<const float>)> belief;
  // The snapshots of the stored basket series, in their display order (markets/market_tape.h).
  std::function<std::vector<SeriesSnapshot>(Engine&)> marketSnapshots;
  // The options-market and company-calendar blocks (markets/finance_block.h).
  std::function<std::string(Engine&, const Question&)> yahoo;
  // The block headed CROWD MOOD (findings/mood_block.h).
  std::function<std::string(Engine&, const Question&)> mood;
  // The outlet class of one signal (findings/source_lean.h).
  std::function<OutletClass(std::string_view kind, std::string_view url, std::string_view body)> classifyOutlet;

  // The owners' own sources, as listed above.
  static DossierSources standard();
};

// The dossier of `question`: its profile (question_profile.h; may ask a model once), the
// embedding of its query text, the rankings, then the blocks in their fixed order, from
// DossierSources::standard() unless given. One model space: the query is embedded by the
// stored vectors' backend (Engine::embedQuery: made again with it when another process
// switched while the request was out), and the dossier is built again, up to three times, when
// the stored backend changed while its sections searched, so that no dossier compares a query
// with vectors of another backend. Throws only what the embedder throws, unchanged (a profile
// fetched before stays stored), EmbeddingSpaceError (engine/engine.h) when this process cannot
// serve the stored backend or it changed at each try, and EmbeddingLengthError when the query's
// vector has another length than the stored node vectors (graph/embedder.h), as nothing of the
// graph would compare with it.
Dossier assembleDossier(Engine& engine, const Question& question);
Dossier assembleDossier(Engine& engine, const Question& question, const DossierSources& sources);

// The dossier text of the question with this id; the empty text when there is no such
// question or the embedder fails. For callers that go on without a dossier.
std::string dossier(Engine& engine, std::int64_t questionID);

// The text a question is embedded and searched by: its text, one space and the first 300
// characters of its criteria.
std::string dossierQueryText(const Question& question);

// The market tape block: a blank line, its heading and one line per snapshot in the order
// given; the empty text for no snapshots.
std::string marketTapeSection(const std::vector<SeriesSnapshot>& snapshots);

}  // namespace drovi
