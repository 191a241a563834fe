// The one-time finance headline feeds of the start-up.
#include "drovi/engine/finance_feeds.h"

#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/net/http.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/text.h"

namespace drovi {

std::string financeHeadlineFeed(const std::vector<std::string>& symbols) {
  // percentEncoded writes every byte but the unreserved ones (and the comma) as "%XX", so
  // "^" comes out as "%5E" and no symbol can add a query item.
  return serviceAddress("DROVI_YAHOO_FEED_URL", "https://feeds.finance.yahoo.com") +
         "/rss/2.0/headline?s=" + HTTP::percentEncoded(text::joined(symbols, ","), ",") + "&region=US&lang=en-US";
}

void addFinanceFeeds(Store& store, const Clock& clock) {
  if (SettingsStore(store.db()).get("sources.yahoo") == std::optional<std::string>("1")) return;
  const std::vector<std::pair<std::string, std::vector<std::string>>> feeds = {
      {"Yahoo Finance: markets", {"^GSPC", "^VIX", "^TNX", "CL=F", "GC=F", "DX-Y.NYB", "BTC-USD"}},
      {"Yahoo Finance: largest companies", {"AAPL", "MSFT", "NVDA", "AMZN", "GOOGL", "META", "TSLA", "AVGO", "JPM"}},
  };
  SignalStore sources(store.db(), clock);
  for (const auto& feed : feeds) {
    // Dropped: the feed is missing until someone adds it; the marker still ends the step.
    sources.addSource("rss", feed.first, financeHeadlineFeed(feed.second), true);
  }
  SettingsStore(store.db()).set("sources.yahoo", "1");
}

}  // namespace drovi
