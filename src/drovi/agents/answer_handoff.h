#pragma once
// Where a finished answer goes when other work waits for its kind: a fleet forecast joins
// the panel (late, unless a panel run is still waiting for it) and a source-check answer is
// applied to the expert modules' canon rules.
//
// Stand-in: the relay and the canon source check are not in this build, so
// `handOnAnswer` does nothing; the answer stays in the action's result.

#include "drovi/json/json_value.h"
#include "drovi/records/action.h"

namespace drovi {

class Engine;

// Called by `finish` (finishing.h) once it has ended `action` "done", for the kinds
// Forecast and CheckSources only. Never throws.
void handOnAnswer(Engine& engine, const ActionRecord& action, const JSONValue& answer);

}  // namespace drovi
