#pragma once
// Canned replies of the finance service's query paths on a loopback stub, for the tests of
// the finance refresh and of the yahoo command:
// - cookie visit "/" and crumb "stubcrumb";
// - screeners: gainers NVDA (+5.2 %) and AMD, losers INTC (-4 %), most active empty;
//   trending AAPL, TSLA with a quote for AAPL only;
// - option chains of GLD (price 230) and SPY (price 600), 30 days out from `now()` at the
//   time of the request, near-money contracts implying 0.30, puts' open interest 3.2 times
//   the calls'; every other symbol 404;
// - quote summaries: AAPL an equity reporting in 3 days (EPS 1.50, estimated) with an
//   upgrade a day ago and an "init" two days ago, SPY a fund; every other symbol 404.

#include <functional>

#include "drovi/platform/clock.h"
#include "support/stub_http_server.h"

namespace drovi::test {

void serveFinance(StubHttpServer& server, std::function<TimePoint()> now);

}  // namespace drovi::test
