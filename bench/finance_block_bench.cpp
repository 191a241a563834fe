// The finance block of one gold question's dossier with 15 stored options readings and 48
// stored company readings (each with ratings and four analyst actions) and a gold tape of 130
// points, against a floor measured in the same run: reading the two stored documents from
// the settings table and decoding them into their records, once each. The two are timed in
// turn, so that other work on the machine slows both alike. Reports per block: "block_us",
// "floor_us" and "ratio" (block / floor).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/markets/finance_block.h"
#include "drovi/markets/yahoo_finance.h"
#include "drovi/platform/clock.h"

namespace {

using drovi::JSONValue;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct FinanceBench {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drovi-finance-bench-" + std::to_string(::getpid()));
  std::unique_ptr<drovi::Engine> engine;
  drovi::Question question;

  FinanceBench() {
    std::filesystem::create_directories(dir);
    engine = std::make_unique<drovi::Engine>((dir / "drovi.sqlite").string());
    drovi::Store& store = engine->store();
    const drovi::TimePoint now = drovi::systemClock().now();

    JSONValue::Array options;
    for (const auto& instrument : drovi::YahooFinance::optionInstruments()) {
      drovi::OptionsReading r;
      r.symbol = std::string(instrument.symbol);
      r.name = std::string(instrument.name);
      if (instrument.tracks) r.tracks = std::string(*instrument.tracks);
      r.price = 100;
      r.expiry = now + 30 * 86'400;
      r.impliedVol = 0.22;
      r.recentVol = 0.15;
      r.putCall = 1.3;
      r.putCallVolume = 0.9;
      r.takenAt = now;
      options.push_back(drovi::YahooFinance::toJSON(r));
    }
    drovi::SettingsStore(store.db()).set("yahoo.options", JSONValue(options).text());

    JSONValue::Array companies;
    for (int i = 0; i < 48; ++i) {
      drovi::CompanyReading c;
      c.symbol = "C" + std::to_string(i);
      c.name = (i == 7 ? "Newmont" : "Company") + std::string(" Number ") + std::to_string(i);
      c.isEquity = true;
      c.earnings = now + i * 86'400;
      c.earningsEstimated = i % 2 == 0;
      c.epsEstimate = 1.25;
      c.ratings = {5, 10, 3, 1, 0};
      c.ratingsMonthAgo = {4, 10, 4, 1, 0};
      for (int a = 0; a < 4; ++a) {
        c.actions.push_back({"Firm " + std::to_string(a), a % 2 == 0 ? "up" : "main", "Hold", "Buy", now - a * 86'400});
      }
      c.takenAt = now;
      companies.push_back(drovi::YahooFinance::toJSON(c));
    }
    drovi::SettingsStore(store.db()).set("yahoo.companies", JSONValue(companies).text());

    std::vector<drovi::SeriesPoint> points;
    for (int i = 0; i < 130; ++i) points.push_back({now - (129 - i) * 86'400.0, 2300.0 + i});
    drovi::SeriesStore(store.db()).saveSeries("GC=F", "Gold", points);

    question.id = 1;
    question.text = "Will gold close above $2,600 by the end of June, and will Newmont follow?";
    question.deadline = now + 120 * 86'400;
  }
  ~FinanceBench() {
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// What any reader of the two documents must do: fetch and decode them.
std::size_t floorWork(drovi::Store& store) {
  const JSONValue options = JSONValue::parse(*drovi::SettingsStore(store.db()).get("yahoo.options"));
  const JSONValue companies = JSONValue::parse(*drovi::SettingsStore(store.db()).get("yahoo.companies"));
  return drovi::YahooFinance::optionsFromJSON(options)->size() +
         drovi::YahooFinance::companiesFromJSON(companies)->size();
}

void FinanceBlockOf15ReadingsAnd48Companies(benchmark::State& state) {
  FinanceBench bench;
  drovi::Store& store = bench.engine->store();
  const std::string block = drovi::yahooSection(bench.engine->store(), bench.question, bench.engine->clock().now());
  if (block.find("FOR THIS QUESTION") == std::string::npos || block.find("Newmont") == std::string::npos) {
    state.SkipWithError("the block lacks its question line or its company");
    return;
  }
  double own = 0, floor = 0;
  std::size_t passes = 0, sink = 0;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      Clock::time_point start = Clock::now();
      sink += floorWork(store);
      floor += secondsSince(start);
      start = Clock::now();
      sink += drovi::yahooSection(bench.engine->store(), bench.question, bench.engine->clock().now()).size();
      own += secondsSince(start);
      ++passes;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["block_us"] = own / static_cast<double>(passes) * 1e6;
  state.counters["floor_us"] = floor / static_cast<double>(passes) * 1e6;
  state.counters["ratio"] = own / floor;
}

}  // namespace

BENCHMARK(FinanceBlockOf15ReadingsAnd48Companies)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
