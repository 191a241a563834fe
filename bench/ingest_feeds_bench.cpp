// The feed step of an ingest pass: 38 feeds (none on the forum site) on a loopback stub,
// each answering after 300 ms, read at once and stored by the calling thread as they
// arrive. Against a floor measured in the same run: one fetch of one such feed, the
// slowest a pass has to wait for. The two are timed in turns.
// Counters: step_ms, floor_ms and ratio (step / floor; the goal is 1.5 or below).

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/ingest/ingest_cycle.h"
#include "drovi/intake/feed_reader.h"
#include "drovi/platform/clock.h"
#include "support/bench_support.h"
#include "support/stub_http_server.h"

namespace {

constexpr int kFeeds = 38;
constexpr double kAnswerDelay = 0.3;

std::string feedDocument(int feed) {
  std::string doc = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Feed</title>)";
  for (int i = 0; i < 20; ++i) {
    const std::string id = std::to_string(feed) + "-" + std::to_string(i);
    doc += "<item><title>Story " + id + "</title><link>https://news.example/" + id +
           "</link><description>What happened in story " + id + ".</description></item>";
  }
  return doc + "</channel></rss>";
}

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void FeedStepOf38SlowFeeds(benchmark::State& state) {
  drovi::test::StubHttpServer server;
  for (int i = 0; i < kFeeds; ++i) {
    drovi::test::StubReply reply;
    reply.body = feedDocument(i);
    reply.contentType = "application/rss+xml";
    reply.delaySeconds = kAnswerDelay;
    server.on("GET", "/feed/" + std::to_string(i) + ".rss", {reply});
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("drovi-ingest-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  double step = 0;
  double floor = 0;
  int passes = 0;
  {
    drovi::Engine engine((folder / "drovi.sqlite").string());
    engine.store().db().execute("UPDATE source SET enabled = 0");
    for (int i = 0; i < kFeeds; ++i) {
      drovi::SignalStore(engine.store().db(), drovi::systemClock())
          .addSource("rss", "Feed " + std::to_string(i), server.url("/feed/" + std::to_string(i) + ".rss"), true);
    }
    std::vector<drovi::FeedSource> sources;
    for (const drovi::FeedSource& s : drovi::SignalStore(engine.store().db(), drovi::systemClock()).sources()) {
      if (s.enabled) sources.push_back(s);
    }
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(drovi::FeedReader::fetch("Feed 0", server.url("/feed/0.rss"), "rss"));
      floor += seconds(start);
      start = std::chrono::steady_clock::now();
      const drovi::IngestReport report = drovi::readFeeds(engine, sources);
      step += seconds(start);
      ++passes;
      if (report.sources != kFeeds || !report.failures.empty()) state.SkipWithError("a feed failed");
    }
  }
  std::filesystem::remove_all(folder);
  state.counters["step_ms"] = step / passes * 1000;
  state.counters["floor_ms"] = floor / passes * 1000;
  state.counters["ratio"] = step / floor;
}

BENCHMARK(FeedStepOf38SlowFeeds)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
