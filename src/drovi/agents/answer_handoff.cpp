// The stand-in of answer_handoff.h: nothing takes forecast or source-check answers yet.
#include "drovi/agents/answer_handoff.h"

namespace drovi {

void handOnAnswer(Engine&, const ActionRecord&, const JSONValue&) {}

}  // namespace drovi
