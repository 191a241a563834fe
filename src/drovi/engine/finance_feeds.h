#pragma once
// The two finance headline feeds that the start-up adds once (marker "sources.yahoo"), and
// the address of the finance service's headline feed for a list of symbols. They live with
// the engine's start-up rather than with the finance client (markets/yahoo_finance.h, whose
// YahooFinance::headlineFeed is this address) because the start-up lies below the markets.
//
// The feed host is DROVI_YAHOO_FEED_URL when set and not empty, else
// https://feeds.finance.yahoo.com.
//
// Thread safety: any thread; the store serialises the writes.

#include <string>
#include <vector>

#include "drovi/platform/clock.h"

namespace drovi {

class Store;

// Feed host + "/rss/2.0/headline?s=" + the symbols joined by "," and percent-encoded for a
// query (the comma kept, "^" as "%5E") + "&region=US&lang=en-US".
std::string financeHeadlineFeed(const std::vector<std::string>& symbols);

// Unless "sources.yahoo" holds "1": adds "Yahoo Finance: markets" and "Yahoo Finance: largest
// companies" as enabled "rss" sources (a feed whose URL is stored already stays as it is;
// a failed insert is dropped), then stores "1" under "sources.yahoo".
void addFinanceFeeds(Store& store, const Clock& clock);

}  // namespace drovi
