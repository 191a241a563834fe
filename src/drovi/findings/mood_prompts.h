#pragma once
// The two requests of the crowd-mood reading, members of the request builders `Prompts`
// (panel/prompts.h, which includes this header) kept beside the crowd mood that sends them:
// the search phrases of a question and the scores of its posts. Both follow the rules of
// every builder there: one finished LLMRequest, a structured answer, items numbered from 1.
//
// Thread safety: pure functions, callable from any thread.

#include <string>
#include <vector>

#include "drovi/findings/crowd_mood.h"
#include "drovi/llm/llm.h"
#include "drovi/records/question.h"

namespace drovi::Prompts {

// Short search phrases for public posts about a question, and what leaning YES or NO means.
// Schema "mood_queries", purpose "mood", effort low, 600 tokens.
LLMRequest moodQueries(const Question& question);

// Relevance and stance of each post on the question; `yesMeans` is what the phrase request
// said leaning YES and NO means. Schema "mood_scores", purpose "mood", effort low, 3000 tokens.
LLMRequest moodScores(const Question& question, const std::string& yesMeans, const std::vector<CrowdPost>& posts);

}  // namespace drovi::Prompts
