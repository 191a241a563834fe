#pragma once
// The dossier's block of recent specialist findings on belief and the will to fight.
//
// Only questions that touch war, conflict, faith or unrest get it: their text and the first
// 400 characters of their criteria, lower-cased, must contain one of the gate words as a
// substring (a plain substring test, so "award" passes through "war"). The block lists the
// findings tagged with a belief theme (graph/finding_tags.h) in the last 45 days, at most 60
// per theme, each once under the first of its themes, that were read into a node with a
// vector in the index; the six nearest the question's vector come first.
//
// Thread safety: any thread; reads the store and the vector index, keeps no state.

#include <span>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"
#include "drovi/records/question.h"

namespace drovi {

class SignalStore;
class VectorIndex;

// Whether the question's text and criteria open the belief block.
bool touchesBelief(const Question& question);

// The block, beginning with a blank line and the heading "BELIEF AND WILL TO FIGHT ...", or
// "" when the question does not pass the gate or no finding qualifies. `queryVector` is the
// question's own vector; a vector of another length than the nodes' scores every finding 0,
// which leaves theme order, newest first within a theme. Never throws.
std::string beliefSection(SignalStore& signals, const VectorIndex& index, const Question& question,
                          std::span<const float> queryVector, TimePoint now);

}  // namespace drovi
