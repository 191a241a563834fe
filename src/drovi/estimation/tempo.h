#pragma once
// Tempo: the dossier's block on spheres where weighed events are arriving faster than their
// own recent rhythm. The rates come from Store::sphereTempo (weight per day over the last
// day, week and month, by the events' creation times).
//
// Thread safety: any thread; reads the store only.

#include <map>
#include <string>

#include "drovi/database/evidence_store.h"
#include "drovi/database/store.h"

namespace drovi {

class Clock;

// The block for these rates: the spheres whose last day is above 0 and at least 1.5 times
// max(month, 0.05), by day / max(month, 0.05) highest first (equal ratios in sphere-id
// order), at most four, each "- TITLE: D in the last day against W a day over the week and M
// over the month" (one decimal each); after "\nTEMPO (spheres where events are arriving
// faster than their own recent rhythm, as salience per day)\n", each line ending in a line
// feed. The empty text when no sphere qualifies.
std::string tempoBlock(const std::map<std::string, EvidenceStore::Tempo>& tempo);

// The block of the store's tempo at the clock's now. Never throws.
std::string tempoSection(Store& store, const Clock& clock);

}  // namespace drovi
