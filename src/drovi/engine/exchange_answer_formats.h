#pragma once
// The answer instructions the engine sends the fleet with a request, as the field
// `answer_format`, and prints in WEBHOOK.md under "## forecast" and "## check_sources". One
// text each, so that the request and the document can never disagree.
//
// Thread safety: constants.

#include <string_view>

namespace drovi {

// How to answer a relay forecast request (741 characters).
inline constexpr std::string_view kForecastAnswerFormat =
    "Write responses/<id>.json as one JSON object: {\"id\": \"<id>\", \"action\": \"forecast\", \"probability\": "
    "0.0-1.0 (chance the question resolves YES), \"base_rate\": 0.0-1.0 (from a named reference class), "
    "\"judgement\": \"a short paragraph: how you got from the base rate to your number\", \"drivers\": "
    "[{\"direction\": \"up\" or \"down\", \"factor\": \"...\", \"note\": \"...\"}] (at least two), \"quality\": "
    "0.0-1.0 (how good the evidence was), \"sources\": [\"addresses you relied on\"], \"model\": \"the Grok model "
    "and version that wrote this answer, e.g. grok-4.8\"}. Search X and the web for anything recent; the dossier "
    "may be stale or wrong in places, and reports that look machine-written or single-sourced should count for "
    "little. Give your own number, not the dossier's.";

// How to answer a canon source check (860 characters).
inline constexpr std::string_view kCheckSourcesAnswerFormat =
    "Read the principles in the items file. For each, check with your own search whether the named thinker and "
    "work really argue it. Write responses/<id>.json: {\"id\": \"<id>\", \"action\": \"check_sources\", "
    "\"verdicts\": [{\"rule_id\": <number>, \"verdict\": \"supported\" | \"misattributed\" | \"unclear\" | "
    "\"not_a_principle\", \"source\": \"the correct thinker, work and chapter when misattributed, else the "
    "confirmed one\", \"note\": \"one line\", \"url\": \"a page that shows it\"}], \"additions\": [{\"module\": "
    "\"<module>\", \"title\": \"...\", \"when\": \"...\", \"then\": \"...\", \"fails_when\": \"...\", \"evidence\": "
    "\"established\" | \"contested\" | \"folklore\", \"source\": \"thinker, work, chapter\"}]}. Paraphrase, never "
    "quote at length. \"supported\" only when a source you found shows the writer argued it; \"unclear\" when you "
    "cannot tell. Add at most 10 principles the list is missing, each with a checked source.";

}  // namespace drovi
