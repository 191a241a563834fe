#pragma once
// Canon source checks: the enabled rules of a canon module (strategy, psychology,
// reasoning) name a thinker and a work as their source; the Sentrel fleet checks whether the
// work really argues each rule, corrects misattributions and adds missing principles.
//
// A rule's check state lives under "canon.checked.<rule id>": absent while never sent,
// "pending <action id>" once sent, then the verdict an answer gave ("supported" for rules
// added from an answer). Any stored value counts as checked, so a rule is sent once.
//
// Thread safety: every operation may be called from any thread; the database's lock
// serialises their statements.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/store_cache.h"
#include "drovi/json/json_value.h"

namespace drovi {

class Engine;
class Store;

// The module's enabled rules without a check state, in the rule base's order (votes, then
// strength descending, then id). A failed read of a state counts as no state.
std::vector<ExpertRule> uncheckedPrinciples(Store& store, std::string_view module);

// Sends the module's unchecked principles to the fleet: writes "requests/pending-<UUID>.json"
// in the exchange folder (created new, never through a link), dispatches a "check_sources"
// action naming it, then marks each rule "pending <id>" and logs the request. Its id, or
// nothing when nothing is left to check (nothing written or sent then). Throws LLMError
// (failed) "<module> is not one of the canon's modules" for an id that names no canon module
// (exact case), LLMError (notConfigured) "Sentrel's webhook is not set up." without a fleet
// address, and the file-system or dispatch error; a written request file stays, and no rule
// is marked, when the dispatch fails.
std::optional<std::string> requestSourceCheck(Engine& engine, const std::string& module);

// Applies a fleet answer: each verdict (an object with a numeric "rule_id" finite within 64
// bits, else skipped) stores its check state; "supported" endorses the rule by "sentrel",
// "misattributed" with a source corrects the rule's source (" (corrected by Sentrel)"),
// anything else counts as unclear. The first ten additions naming a canon module with text
// title, when and then become new enabled rules, checked "supported". Logs the counts and
// starts the rule embedding as an engine background task. Never throws.
void applySourceCheck(Engine& engine, const JSONValue& answer);

}  // namespace drovi
