#pragma once
// The market tape's fixed basket of series and the snapshot of a stored price series (last
// close, recent changes, how unusual the last daily move was): pure functions over the
// records of usage.h, so that every layer that reads the stored tape can summarise it. The
// requests that fill the series are markets/market_data.h.
//
// Thread safety: constants and pure functions.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "drovi/records/usage.h"

namespace drovi::MarketData {

// One series of the tape: its symbol at the chart service and its display name.
struct Instrument {
  std::string_view symbol;
  std::string_view name;
};

// The 20 series every tape follows, in display order.
inline constexpr std::array<Instrument, 20> basket = {{
    {"^GSPC", "S&P 500"},
    {"^VIX", "VIX volatility index"},
    {"^TNX", "US 10-year yield"},
    {"DX-Y.NYB", "US dollar index"},
    {"GC=F", "Gold"},
    {"CL=F", "WTI crude oil"},
    {"BZ=F", "Brent crude oil"},
    {"NG=F", "Natural gas"},
    {"HG=F", "Copper"},
    {"ZW=F", "Wheat"},
    {"BTC-USD", "Bitcoin"},
    {"EURUSD=X", "EUR/USD"},
    {"JPY=X", "USD/JPY"},
    {"CNY=X", "USD/CNY"},
    {"^STOXX50E", "Euro Stoxx 50"},
    {"^N225", "Nikkei 225"},
    {"^HSI", "Hang Seng"},
    {"^IRX", "US 3-month bill yield"},
    {"HYG", "High-yield bonds"},
    {"LQD", "Investment-grade bonds"},
}};

// The snapshot of a series, or nothing for fewer than 25 points. Changes are fractions
// against the close 1, 5 and 20 points earlier (0 when that close is 0); the z-score is the
// newest daily return against the mean and sample deviation of up to 60 returns before it
// (a zero close starts no return; 0 when the deviation is 0); the history is the newest 90
// closes. Never throws.
std::optional<SeriesSnapshot> snapshot(std::string_view symbol, std::string_view name,
                                       const std::vector<SeriesPoint>& points);

}  // namespace drovi::MarketData
