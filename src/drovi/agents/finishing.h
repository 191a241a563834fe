#pragma once
// Finishing commissioned work: every answer, whether a model gave it at once or the fleet
// left it as a file in the exchange folder, goes through `finish`, which turns its findings
// into signals, ends the action's row and hands the answer on to what waits for its kind.
// `collectResponses` finds the fleet's answer files of the pending fleet actions and
// finishes each.
//
// Each answer is applied once: `finish` first claims the action (its row changes only while
// it is still pending) and stores signals or hands the answer on only after its claim, so
// two collections at the same moment (two processes, or webhook requests) never apply one
// answer twice. The claim, the signals and the question's flag commit in one transaction;
// the hand-off follows the commit.
//
// Thread safety: both may be called from any thread; the database serialises their writes.
// Neither throws.

#include <cstdint>
#include <string_view>

#include "drovi/json/json_value.h"

namespace drovi {

class Engine;

// Finishes the action `actionID` with the answer `result` from `source` (the provider's
// name for a model, "Sentrel" for the fleet):
//  - an object whose "error" is a string ends the action "error" with that text, and
//    nothing else happens;
//  - otherwise the action ends "done" with the whole answer as compact JSON; each element
//    of its "signals" array that is an object with a non-empty "title" becomes a signal of
//    kind "harvest" from source + " research" at "action://<id>/<index>" (failed writes are
//    logged with the action id); then a forecast or check_sources answer is handed on
//    (answer_handoff.h), and research or a deep dive for an open question raises its
//    attention to at least 5 with the note "new research from <source> has arrived".
// Returns whether this call ended the action: false when it was no longer pending (already
// finished elsewhere, failed or expired) or does not exist; nothing is applied then.
bool finish(Engine& engine, std::string_view actionID, const JSONValue& result, std::string_view source);

// For every pending fleet action in turn, reads its answer file responses/<id>.json in the
// exchange folder of the current settings (answer_file.h) and finishes it with the source
// "Sentrel". A missing file, or one that does not decode as one JSON value, leaves the action
// pending for the next collection. A file that is refused (the id is not of the dispatch's
// form, a link out of the folder, a pipe or anything else not a regular file) or over the
// size limit is not read and ends its action "error" with the reason as its result (naming
// the limit for a large one), logged once as "Action <id> failed: <reason>"; later
// collections no longer see it. Logs "Collected N answer(s) from Sentrel" when N > 0 and returns N, the number of
// actions this call finished.
std::int64_t collectResponses(Engine& engine);

}  // namespace drovi
