#pragma once
// The estimation of cross impacts: the model of the reasoning task is asked, once per open
// question with a probability (the anchor A), how its most similar other such questions B
// depend on it, P(B yes | A yes) and P(B yes | A no), and each answer is stored as a
// CrossImpact pair. It sits with the panel because it builds its request with the panel's
// prompts; the simulation of the stored pairs is in estimation/simulation_run.h.
//
// Calls block the calling thread and ask one model request at a time.

#include <cstdint>

namespace drovi {

class Engine;

// With k = perQuestion (below 0 counts as 0): embeds the questions without a vector, then for
// each question A of crossImpactQuestions() that has a vector, takes the k other questions
// most similar to it (by the dot product of their vectors) among those with a vector and
// without a stored pair A → B from before this run, logs "Cross-impact of "TEXT" on N
// questions", asks the reasoning model and stores every usable answer item (an "index" among
// the numbers shown, "p_if_yes" and "p_if_no" as numbers; "quality" is the confidence, 0.5
// when absent). An anchor without candidates asks nothing; a failed request is logged as
// "Cross-impact failed for one question: " and the reason, and the run goes on. Logs
// "Cross-impact matrix: N cells written" and returns N, the number of pairs stored. A pair the
// database refused is not counted: such pairs are logged as "Cross-impact matrix: K cells
// could not be stored (first: ERROR)", and when none was stored that first SQLiteError is
// thrown.
// Throws LLMError notConfigured "No model is available. Start Ollama or add an API key in
// Settings." without a reasoning provider and "Cross-impact needs at least two open questions
// that have a probability." with fewer than two questions (nothing read or written then);
// rethrows overBudget (the pairs of earlier anchors stay stored) and DatabaseDamagedError.
std::int64_t estimateCrossImpacts(Engine& engine, std::int64_t perQuestion);

}  // namespace drovi
