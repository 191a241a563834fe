/*
 * Registers canned finance replies on a stub HTTP server. Fixed texts serve the cookie, crumb,
 * trending and quote paths, while handlers build the screener, option and summary replies from the
 * request. Option prices come from a pricing formula, so that code working back from price to
 * volatility finds a known figure. Dates are counted from now(), which is called at each request
 * that needs it, so a clock moved during a test moves them too.
 */
#include "support/finance_stub.h"

#include <cmath>
#include <string>

#include "drovi/markets/yahoo_finance.h"

namespace drovi::test {

namespace {

constexpr double kStubDay = 86'400;

// Black-Scholes price with no interest or dividends. With spot and strike 230, 30 days and a
// volatility of 0.30, s is about 0.086 and d1 about 0.043, which gives about 7.89 for the call and
// the put alike. Years and volatility must be above zero, as s is a divisor.
double stubModelPrice(double spot, double strike, double years, double vol, bool call) {
  const double s = vol * std::sqrt(years);
  const double d1 = (std::log(spot / strike) + s * s / 2) / s;
  const auto n = YahooFinance::normalCDF;
  return call ? spot * n(d1) - strike * n(d1 - s) : strike * n(s - d1) - spot * n(-d1);
}

std::string stubSide(double spot, double years, bool call, double interest) {
  std::string out;
  // One strike below, one at and one above the price: 594, 600 and 606 for a spot of 600.
  for (double strike : {spot * 0.99, spot, spot * 1.01}) {
    const double price = stubModelPrice(spot, strike, years, 0.30, call);
    if (!out.empty()) out += ",";
    // Bid and ask lie 0.01 either side of the model price, so their midpoint is that price and
    // implies the volatility of 0.30.
    out += "{\"strike\":" + std::to_string(strike) + ",\"bid\":" + std::to_string(price - 0.01) +
           ",\"ask\":" + std::to_string(price + 0.01) + ",\"openInterest\":" + std::to_string(interest) +
           ",\"volume\":" + std::to_string(interest) + "}";
  }
  return "[" + out + "]";
}

std::string stubChain(double spot, TimePoint now) {
  const long long expiry = static_cast<long long>(now + 30 * kStubDay);
  // Measured from the expiry already cut to whole seconds, so the prices match the date the reply
  // states. The divisor is a year of 365 days in seconds.
  const double years = (static_cast<double>(expiry) - now) / 31'536'000;
  // Open interest and volume are 1000 per call and 3200 per put, with the same three strikes on
  // both sides, which makes the put to call ratio 3.2.
  return R"({"optionChain":{"result":[{"quote":{"regularMarketPrice":)" + std::to_string(spot) +
         R"(},"expirationDates":[)" + std::to_string(expiry) + R"(],"options":[{"expirationDate":)" +
         std::to_string(expiry) + R"(,"calls":)" + stubSide(spot, years, true, 1000) + R"(,"puts":)" +
         stubSide(spot, years, false, 3200) + "}]}]}}";
}

}  // namespace

void serveFinance(StubHttpServer& server, std::function<TimePoint()> now) {
  server.on("GET", "/", {StubReply::html(200, "<html>welcome</html>")});
  server.on("GET", "/v1/test/getcrumb", {StubReply::html(200, "stubcrumb\n")});
  server.onRequest("GET", "/v1/finance/screener/predefined/saved", [](const StubRequest& r) {
    std::string quotes;
    if (r.query.find("day_gainers") != std::string::npos) {
      // The two entries differ in shape on purpose of coverage: the first has a numeric change,
      // the second has its change as a string and no name or price.
      quotes = R"({"symbol":"NVDA","shortName":"NVIDIA","regularMarketPrice":120,"regularMarketChangePercent":5.2},)"
               R"({"symbol":"AMD","regularMarketChangePercent":"3.0"})";
    } else if (r.query.find("day_losers") != std::string::npos) {
      quotes = R"({"symbol":"INTC","regularMarketChangePercent":-4})";
    }
    // A screener that matches neither branch gets a valid reply with an empty list, not an error.
    return StubReply::json(200, R"({"finance":{"result":[{"quotes":[)" + quotes + "]}]}}");
  });
  server.on("GET", "/v1/finance/trending/US",
            {StubReply::json(200, R"({"finance":{"result":[{"quotes":[{"symbol":"AAPL"},{"symbol":"TSLA"}]}]}})")});
  // The same single quote comes back whatever symbols the query asks for.
  server.on("GET", "/v7/finance/quote",
            {StubReply::json(200, R"({"quoteResponse":{"result":[{"symbol":"AAPL","shortName":"Apple",)"
                                  R"("regularMarketPrice":190,"regularMarketChangePercent":1.1}]}})")});
  server.onRequest(
      "GET", "/v7/finance/options/",
      [now](const StubRequest& r) {
        if (r.path.ends_with("/GLD")) return StubReply::json(200, stubChain(230, now()));
        if (r.path.ends_with("/SPY")) return StubReply::json(200, stubChain(600, now()));
        return StubReply::json(404, R"({"finance":{"error":"not found"}})");
      },
      true);
  server.onRequest(
      "GET", "/v10/finance/quoteSummary/",
      [now](const StubRequest& r) {
        // Read once, so the dates in one reply share a base: earnings at t + 259200, the upgrade
        // at t - 86400 and the first rating at t - 172800.
        const long long t = static_cast<long long>(now());
        if (r.path.ends_with("/AAPL")) {
          return StubReply::json(
              200,
              R"({"quoteSummary":{"result":[{"price":{"symbol":"AAPL","quoteType":"EQUITY","shortName":"Apple Inc."},)"
              R"("calendarEvents":{"earnings":{"earningsDate":[{"raw":)" +
                  std::to_string(t + 3 * 86'400) +
                  R"(}],"isEarningsDateEstimate":true,"earningsAverage":{"raw":1.5}}},)"
                  R"("recommendationTrend":{"trend":[{"period":"0m","strongBuy":5,"buy":10,"hold":3,"sell":0,"strongSell":0},)"
                  R"({"period":"-1m","strongBuy":2,"buy":8,"hold":8,"sell":0,"strongSell":0}]},)"
                  R"("upgradeDowngradeHistory":{"history":[)"
                  R"({"firm":"Morgan St. Co","action":"up","fromGrade":"Hold","toGrade":"Buy","epochGradeDate":)" +
                  std::to_string(t - 86'400) +
                  R"(},{"firm":"New Bank","action":"init","toGrade":"Buy","epochGradeDate":)" +
                  std::to_string(t - 2 * 86'400) + "}]}}]}}");
        }
        if (r.path.ends_with("/SPY")) {
          // Only the price section is present: a fund has no earnings date, trend or rating
          // history here.
          return StubReply::json(200, R"({"quoteSummary":{"result":[{"price":{"symbol":"SPY","quoteType":"ETF",)"
                                      R"("shortName":"SPDR S&P 500"}}]}})");
        }
        return StubReply::json(404, R"({"quoteSummary":{"result":null}})");
      },
      true);
}

}  // namespace drovi::test
