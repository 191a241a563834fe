// Dossier assembly on a synthetic graph of 100,000 embedded nodes (55,000 current and 20,000
// historical events, 15,000 entities, 5,000 factors, 5,000 patterns; about 385,000 typed
// edges; a weight row per current event; 300 open questions with vectors), with the
// question's profile stored (no model call) or absent, against a floor measured in the same
// run: one plain dot-product scan of the same vector matrix, plus the raw SQLite reads the
// dossier cannot avoid, each once, through the bare C API with the store's mmap setting.
// Reports per dossier: "dossier_ms", "floor_ms" (with its two parts) and "ratio" (own time /
// floor). DossierColdStart does the same for the first dossier of a process just started
// ("cold_ms": Engine(path), prepare() and the dossier, which loads both indexes), against
// reading every node's vector and texts with the C API plus the floor above.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/modules/rule_base.h"
#include "drovi/panel/dossier.h"
#include "drovi/panel/dossier_retrieval.h"
#include "drovi/panel/question_profile.h"
#include "drovi/platform/clock.h"
#include "drovi/records/vector.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

// Every start prepares the map layers and the gazetteer in the background: their services
// point at the refusing discard port, so no measured start reaches the internet.
[[maybe_unused]] const bool kMapsOffline = [] {
  ::setenv("DROVI_MAPS_URL", "http://127.0.0.1:9", 1);
  ::setenv("DROVI_GEONAMES_URL", "http://127.0.0.1:9", 1);
  return true;
}();

using drovi::Engine;
using Clock = std::chrono::steady_clock;

constexpr int kDimension = 512;
constexpr std::int64_t kFirstID = 1'000'000;  // above the seed graph's ids
constexpr int kCurrent = 55'000;
constexpr int kHistorical = 20'000;
constexpr int kEntities = 15'000;
constexpr int kFactors = 5'000;
constexpr int kPatterns = 5'000;
constexpr int kNodes = kCurrent + kHistorical + kEntities + kFactors + kPatterns;
constexpr int kQuestions = 300;

// The options of an engine as the programs make it: with the rule base's start-up steps.
drovi::EngineOptions startOptions() { return drovi::EngineOptions{.ruleBase = drovi::ruleBaseSteps()}; }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The id ranges of each kind.
std::int64_t currentID(int i) { return kFirstID + i; }
std::int64_t entityID(int i) { return kFirstID + kCurrent + kHistorical + i; }
std::int64_t factorID(int i) { return kFirstID + kCurrent + kHistorical + kEntities + i; }
std::int64_t patternID(int i) { return kFirstID + kCurrent + kHistorical + kEntities + kFactors + i; }

struct Bench {
  BenchFolder folder{"drovi-dossier-bench"};
  std::string file = (folder.dir / "drovi.sqlite").string();
  std::unique_ptr<Engine> engine;
  drovi::Question withProfile;
  drovi::Question withoutProfile;
};

// Three made-up words of a vocabulary of 3,000, so the keyword index has real lists.
std::string words(std::mt19937& random) {
  std::uniform_int_distribution<int> word(0, 2999);
  return "term" + std::to_string(word(random)) + " topic" + std::to_string(word(random)) + " theme" +
         std::to_string(word(random));
}

Bench& bench() {
  static Bench b = [] {
    Bench made;
    made.engine = std::make_unique<Engine>(made.file, startOptions());
    drovi::Store& store = made.engine->store();
    drovi::SettingsStore(store.db())
        .set("embedding.backend", made.engine->embedder().backendID());  // keep the vectors below
    std::mt19937 random(11);
    std::normal_distribution<float> component;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<float> vector(kDimension);
    store.db().transaction([&] {
      for (int i = 0; i < kNodes; ++i) {
        const std::int64_t id = kFirstID + i;
        const char* kind = i < kCurrent + kHistorical                          ? "event"
                           : i < kCurrent + kHistorical + kEntities            ? "entity"
                           : i < kCurrent + kHistorical + kEntities + kFactors ? "factor"
                                                                               : "pattern";
        const char* subkind = i < kCurrent ? "current" : i < kCurrent + kHistorical ? "historical" : "";
        if (std::string(kind) == "factor") {
          static const char* kFactorKinds[] = {"drive", "class", "culture", "archetype"};
          subkind = kFactorKinds[i % 4];
        }
        for (float& x : vector) x = component(random);
        drovi::Vector::normalize(vector);
        store.db().execute(
            "INSERT INTO node(id, kind, subkind, title, summary, key, salience, created_at, updated_at) "
            "VALUES(?,?,?,?,?,?,?,0,0)",
            {id, kind, subkind, words(random), words(random) + " " + words(random),
             std::string(kind) + ":bench-" + std::to_string(i), unit(random)});
        drovi::NodeStore(store.db(), drovi::systemClock()).setEmbedding(id, vector);
      }
      std::uniform_int_distribution<int> entity(0, kEntities - 1), factor(0, kFactors - 1), pattern(0, kPatterns - 1);
      const auto edge = [&](std::int64_t src, std::int64_t dst, const char* relation) {
        store.db().execute("INSERT OR IGNORE INTO edge(src, dst, relation, weight, created_at) VALUES(?,?,?,?,0)",
                           {src, dst, relation, 0.2 + 0.8 * unit(random)});
      };
      for (int i = 0; i < kCurrent + kHistorical; ++i) {
        const std::int64_t event = kFirstID + i;
        edge(event, entityID(entity(random)), "involves");
        edge(event, entityID(entity(random)), "involves");
        edge(event, patternID(pattern(random)), "instance_of");
        edge(event, patternID(pattern(random)), "instance_of");
        edge(event, factorID(factor(random)), "expresses");
      }
      for (int i = 0; i < kPatterns; ++i) {
        edge(patternID(i), factorID(factor(random)), "driven_by");
        edge(patternID(i), factorID(factor(random)), "driven_by");
      }
      for (int i = 0; i < kCurrent; ++i) {
        store.db().execute(
            "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, "
            "consequence, centrality, confirmation, origins, effective, updated) "
            "VALUES(?, 'action', 0.5, 1, 1, 0.5, 1, 1, 1, 1, 1, 1, ?, 0)",
            {currentID(i), 1.5 * unit(random)});
      }
      for (int i = 0; i < kQuestions; ++i) {
        drovi::QuestionStore(store.db(), made.engine->clock())
            .upsertQuestion(
                {"Will " + words(random) + " happen?", words(random), std::nullopt, "", "user", "", "", 0.5});
      }
    });
    const auto question = [&](const std::string& text, const std::string& profile) {
      const std::int64_t id =
          drovi::QuestionStore(store.db(), made.engine->clock())
              .upsertQuestion({text, "Resolves YES if " + text, std::nullopt, "", "user", "", "", std::nullopt})
              .id;
      drovi::QuestionStore(store.db(), made.engine->clock()).setQuestionProfile(id, profile);
      return *drovi::QuestionStore(store.db(), made.engine->clock()).question(id);
    };
    made.withProfile = question(
        "Will term12 and topic40 escalate before theme7 talks?",
        R"({"patterns": [{"key": "bench-95001", "weight": 0.9}, {"key": "bench-95002", "weight": 0.6},)"
        R"( {"key": "bench-95003", "weight": 0.4}], "factors": [{"key": "bench-90001", "weight": 0.7},)"
        R"( {"key": "bench-90002", "weight": 0.5}], "entities": ["unknown body"], "keywords": ["term12", "topic40", "theme7"]})");
    made.withoutProfile = question("Will term12 and topic40 escalate before theme7 talks?", "not a profile");
    made.engine->reindex();  // marks the vector index for loading, embeds the questions
    return made;
  }();
  return b;
}

// The floor's reads, through a read-only connection of their own.
class RawReads {
 public:
  explicit RawReads(const std::string& file) {
    check(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), db_);
    // The store's reading setting.
    check(sqlite3_exec(db_, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr), db_);
  }
  ~RawReads() { sqlite3_close(db_); }

  // Steps `sql` to the end, touching every column; the number of rows.
  std::size_t steps(const std::string& sql, const std::vector<std::string>& texts = {},
                    const std::vector<std::int64_t>& ids = {}) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), db_);
    int at = 1;
    for (const std::string& text : texts) sqlite3_bind_text(statement, at++, text.c_str(), -1, SQLITE_TRANSIENT);
    for (std::int64_t id : ids) sqlite3_bind_int64(statement, at++, id);
    std::size_t rows = 0;
    double sink = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(statement); ++c) sink += sqlite3_column_bytes(statement, c);
      ++rows;
    }
    benchmark::DoNotOptimize(sink);
    sqlite3_finalize(statement);
    return rows;
  }

  // The vector matrix as the index holds it: every node vector, row-major.
  std::vector<float> matrix() {
    std::vector<float> floats;
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db_, "SELECT embedding FROM node_vector WHERE embedding IS NOT NULL", -1, &statement,
                             nullptr),
          db_);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* blob = static_cast<const float*>(sqlite3_column_blob(statement, 0));
      if (sqlite3_column_bytes(statement, 0) == kDimension * 4) floats.insert(floats.end(), blob, blob + kDimension);
    }
    sqlite3_finalize(statement);
    return floats;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string placeholders(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i ? ",?" : "?";
  return text;
}

// The floor of one dossier, in two parts timed apart so the report shows where the time
// goes: one plain scan of the matrix (the dossier searches it five times), and the reads no
// dossier can skip, each once (the profile's entity search, both loadings through the fewest
// targets, the top events' edges, the open questions' vectors, the seeds' weights, the nodes
// shown). What it reads is taken from one dossier's own rankings.
class DossierFloor {
 public:
  DossierFloor(Engine& engine, const drovi::Question& question, const std::string& file) : raw_(file) {
    query_ = engine.embedder().embed(drovi::dossierQueryText(question));
    profile_ = drovi::profile(engine, question);
    const drovi::DossierRankings rankings =
        drovi::dossierRankings(engine, query_, drovi::dossierQueryText(question), profile_ ? &*profile_ : nullptr);
    for (const auto* list : {&rankings.topEvents, &rankings.analogues, &rankings.patterns, &rankings.factors}) {
      for (const drovi::RankedNode& node : *list) shown_.push_back(node.id);
    }
    for (const drovi::RankedNode& node : rankings.topEvents) topEvents_.push_back(node.id);
    for (const drovi::RankedNode& node : rankings.patterns) topPatterns_.push_back(node.id);
    if (profile_) {
      for (const auto& [id, weight] : profile_->patterns) profilePatterns_.push_back(id);
    }
    matrix_ = raw_.matrix();
    rows_ = matrix_.size() / kDimension;
    topEventCount_ = rankings.topEvents.size();
  }

  void operator()() {
    static const std::string loadings =
        "SELECT e.src AS s, e.dst AS d, e.weight AS w FROM edge e JOIN node n ON n.id = e.src\n"
        "WHERE e.relation = ? AND n.kind = 'event' AND n.subkind = ? AND e.src IN "
        "(SELECT src FROM edge WHERE relation = ? AND dst IN (";
    auto start = Clock::now();
    float best = -2;
    for (std::size_t r = 0; r < rows_; ++r) {
      best = std::max(best, drovi::Vector::dot(matrix_.data() + r * kDimension, query_.data(), kDimension));
    }
    benchmark::DoNotOptimize(best);
    scanSeconds += secondsSince(start);
    start = Clock::now();
    if (profile_) {
      raw_.steps(
          "SELECT * FROM node WHERE kind = ? AND (title LIKE ? OR summary LIKE ?) "
          "ORDER BY coalesce(weight, salience) DESC, updated_at DESC LIMIT 1",
          {"entity", "%unknown body%", "%unknown body%"});
      raw_.steps(loadings + placeholders(profilePatterns_.size()) + "))", {"instance_of", "current", "instance_of"},
                 profilePatterns_);
    }
    raw_.steps(loadings + placeholders(topPatterns_.size()) + "))", {"instance_of", "historical", "instance_of"},
               topPatterns_);
    raw_.steps("SELECT src, dst, weight, relation FROM edge WHERE src IN (" + placeholders(topEvents_.size()) + ")", {},
               topEvents_);
    raw_.steps("SELECT id, embedding FROM question WHERE embedding IS NOT NULL AND status = 'open'");
    raw_.steps("SELECT node_id, effective FROM weight WHERE node_id IN (" + placeholders(topEvents_.size()) + ")", {},
               topEvents_);
    raw_.steps("SELECT * FROM node WHERE id IN (" + placeholders(shown_.size()) + ")", {}, shown_);
    readsSeconds += secondsSince(start);
  }

  double scanSeconds = 0, readsSeconds = 0;
  std::size_t topEventCount() const { return topEventCount_; }

 private:
  RawReads raw_;
  std::vector<float> query_;
  std::optional<drovi::QuestionProfile> profile_;
  std::vector<std::int64_t> shown_, topEvents_, topPatterns_, profilePatterns_;
  std::vector<float> matrix_;
  std::size_t rows_ = 0;
  std::size_t topEventCount_ = 0;
};

void AssembleDossierOn100kNodes(benchmark::State& state) {
  Bench& b = bench();
  const drovi::Question& question = state.range(0) ? b.withProfile : b.withoutProfile;
  Engine& engine = *b.engine;
  DossierFloor floor(engine, question, b.file);

  double own = 0;
  double base = 0;
  std::int64_t calls = 0;
  std::size_t length = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const drovi::Dossier dossier = drovi::assembleDossier(engine, question);
    own += secondsSince(start);
    length = dossier.text.size();
    state.PauseTiming();
    start = Clock::now();
    floor();
    base += secondsSince(start);
    state.ResumeTiming();
    ++calls;
  }
  const double n = static_cast<double>(calls);
  state.counters["dossier_ms"] = 1e3 * own / n;
  state.counters["floor_ms"] = 1e3 * base / n;
  state.counters["floor_scan_ms"] = 1e3 * floor.scanSeconds / n;
  state.counters["floor_reads_ms"] = 1e3 * floor.readsSeconds / n;
  state.counters["ratio"] = own / base;
  state.counters["text_bytes"] = static_cast<double>(length);
  state.counters["top_events"] = static_cast<double>(floor.topEventCount());
}

// The dossier of a process that has just started: Engine(path), prepare() and the first
// dossier, which reads the shared vector file and the database's keyword index. Its floor:
// reading every node's vector and texts with the C API (what a start that copied both indexes
// into memory had to read) plus one warm dossier's floor; floor and own work timed in turn,
// the order alternating.
void DossierColdStart(benchmark::State& state) {
  Bench& b = bench();
  const drovi::Question& question = b.withProfile;
  {
    Engine once(b.file, startOptions());
    once.prepare();
  }  // the one-time steps of a first start are done before
  DossierFloor floor(*b.engine, question, b.file);
  RawReads raw(b.file);
  const auto floorOnce = [&] {
    raw.matrix();
    raw.steps("SELECT id, title, summary FROM node");
    floor();
  };
  std::vector<double> owns, floors;
  std::size_t length = 0;
  bool floorFirst = true;
  for (auto _ : state) {
    if (floorFirst) {
      const auto start = Clock::now();
      floorOnce();
      floors.push_back(secondsSince(start));
    }
    const auto start = Clock::now();
    {
      Engine engine(b.file, startOptions());
      engine.prepare();
      length = drovi::assembleDossier(engine, question).text.size();
    }
    owns.push_back(secondsSince(start));
    state.SetIterationTime(owns.back());
    if (!floorFirst) {
      const auto again = Clock::now();
      floorOnce();
      floors.push_back(secondsSince(again));
    }
    floorFirst = !floorFirst;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  state.counters["cold_ms"] = 1e3 * median(owns);
  state.counters["floor_ms"] = 1e3 * median(floors);
  state.counters["ratio"] = median(owns) / median(floors);
  state.counters["text_bytes"] = static_cast<double>(length);
}

BENCHMARK(AssembleDossierOn100kNodes)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("profile")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(DossierColdStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
