// The harvest folder reader on a large tree: 2,000 JSON files of 20 findings each (40,000
// findings: every fifth an idea, some with theme words, each file with an X-mood report),
// all stored by a first pass. Times a second pass (list, read, decode, look up which findings
// are stored (all of them), collect the ideas and X moods, record the moods, offer the ideas
// to the leads) against the floor measured in turn with it in the same run: listing the tree
// and reading and decoding every file, nothing more. Reports the pass's time divided by the
// floor's; the goal is under 3.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/findings/harvest_reader.h"
#include "drovi/graph/finding_tags.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/providers/provider_registry.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;

namespace fs = std::filesystem;

constexpr int kFiles = 2'000;
constexpr int kItemsPerFile = 20;
constexpr const char* kSpheres[] = {"energy", "conflict", "monetary", "markets", "technology", "society"};

std::string item(int file, int i) {
  const int n = file * kItemsPerFile + i;
  std::string json = R"({"title":"Finding )" + std::to_string(n) + R"( on supply and prices",)";
  json += R"("summary":"Analysts in the region describe a shift in flows and prices over the week; )";
  json += n % 7 == 0 ? "deserters and refusal to serve were reported too; " : "officials gave no comment; ";
  json += R"(the report names two sources and a figure of )" + std::to_string(n % 97) + R"( per cent.",)";
  if (n % 5 == 0) json += R"("kind":"idea","check":"Compare with the operator's published data",)";
  json += n % 2 == 0 ? R"("lean":"mainstream",)" : R"("lean":"alternative",)";
  json += R"("url":"https://outlet)" + std::to_string(n % 50) + R"(.example/story/)" + std::to_string(n) + R"(",)";
  json += R"("published":"2026-12-0)" + std::to_string(1 + n % 9) + R"(T10:00:00Z"})";
  return json;
}

void writeTree(const fs::path& harvest) {
  for (int file = 0; file < kFiles; ++file) {
    const fs::path folder = harvest / kSpheres[file % 6];
    fs::create_directories(folder);
    std::string json = R"({"items":[)";
    for (int i = 0; i < kItemsPerFile; ++i) json += (i ? "," : "") + item(file, i);
    json += R"(],"mood":[{"question":)" + std::to_string(1 + file % 50) + R"(,"yes_share":0.4,"summary":"Mixed"}]})";
    std::ofstream(folder / ("run-" + std::to_string(file) + ".json"), std::ios::binary) << json;
  }
}

// The floor: every file listed, read and decoded.
std::size_t readAndDecode(const fs::path& harvest) {
  std::size_t items = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(harvest)) {
    if (!entry.is_regular_file()) continue;
    const drovi::JSONValue document = drovi::JSONValue::parse(drovi::files::readFile(entry.path()));
    items += document["items"].arrayValue().size();
  }
  return items;
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void HarvestSecondPass(benchmark::State& state) {
  static BenchFolder folder{"drovi-harvest-bench"};
  const fs::path harvest = folder.dir / "exchange" / "harvest";
  if (!fs::exists(harvest)) writeTree(harvest);
  drovi::Engine engine((folder.dir / "harvest.sqlite").string());
  drovi::FindingTags::prepare(engine.store());
  engine.registry().updateSettings([&](drovi::EngineSettings& s) { s.harvestFolder = harvest.string(); });
  const std::int64_t first = drovi::ingestHarvest(engine);
  if (first != kFiles * kItemsPerFile &&
      engine.store().db().scalarInt("SELECT count(*) FROM signal WHERE source_kind = 'harvest'") !=
          kFiles * kItemsPerFile) {
    std::fprintf(stderr, "the first pass stored %lld findings\n", static_cast<long long>(first));
    std::abort();
  }

  double floor = 0, pass = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    floor += timed([&] { items = readAndDecode(harvest); });
    pass += timed([&] {
      if (drovi::ingestHarvest(engine) != 0) std::abort();
    });
  }
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1000;
  state.counters["pass_ms"] = pass / static_cast<double>(state.iterations()) * 1000;
  state.counters["pass_ratio"] = pass / floor;
  state.counters["findings"] = static_cast<double>(items);
}

BENCHMARK(HarvestSecondPass)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
