#pragma once
// The smart-money module's readings of futures positioning and fund filings, computed from
// the stored rows (kinds "cot" and "13f") on every call; nothing is fetched or written.
//
// Thread safety: any thread; reads through the store's shared connection.

#include <cstddef>
#include <vector>

#include "drovi/records/module_reading.h"

namespace drovi {

class Store;

// The most extreme futures positioning: of the seventeen markets with a summary, those whose
// percentile lies furthest from 0.5 first (equal distances in table order), at most `limit`:
// subject the market + " positioning", the summary's sentence, tone 3 × net.
std::vector<ModuleReading> positioningReadings(Store& store, std::size_t limit);

// The latest change in each fund manager's holdings, in table order: subject the manager +
// " filing", the change's description, tone 0. Managers without a change are left out.
std::vector<ModuleReading> filingReadings(Store& store);

}  // namespace drovi
