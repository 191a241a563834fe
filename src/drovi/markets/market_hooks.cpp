// The stand-ins of market_hooks.h. A hook whose owning code has landed calls that code here.
#include "drovi/markets/market_hooks.h"

namespace drovi::market_hooks {

std::vector<WatchItem> moduleInstruments(Engine&) { return {}; }

}  // namespace drovi::market_hooks
