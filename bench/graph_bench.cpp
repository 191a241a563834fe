// The graph's indexes and embeddings against the floors they cannot beat, each measured in
// the same run: a plain dot-product scan of the same matrix (search), raw SQLite reads of
// the same blobs (loading), one byte pass of the same text (hashing) and, for the keyword
// scores read from the database's keyword index, the query's rows of the index read with the
// bare C API and an answer of the same size written out. Each benchmark reports "ratio": its
// time divided by the floor's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/keyword_store.h"
#include "drovi/database/schema.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/lexicon.h"
#include "drovi/graph/vector_index.h"
#include "drovi/records/node.h"
#include "drovi/records/vector.h"
#include "support/bench_support.h"

namespace {

using drovi::NodeKind;
using drovi::Vector;
using Clock = std::chrono::steady_clock;

constexpr size_t kRows = 300'000;
constexpr size_t kDimension = 512;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Times `f` over at least `minSeconds` and at least 3 calls; seconds per call.
template <class F>
double timePerCall(F&& f, double minSeconds = 0.5) {
  int calls = 0;
  const auto start = Clock::now();
  do {
    f();
    ++calls;
  } while (calls < 3 || secondsSince(start) < minSeconds);
  return secondsSince(start) / calls;
}

// Runs `subject` as the benchmark's loop, `floor` alternately as often, and reports both.
template <class Subject, class Floor>
void againstFloor(benchmark::State& state, Subject&& subject, Floor&& floor) {
  double own = 0;
  double base = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    subject();
    own += secondsSince(start);
    state.PauseTiming();
    start = Clock::now();
    floor();
    base += secondsSince(start);
    state.ResumeTiming();
    ++calls;
  }
  state.counters["own_ms"] = 1e3 * own / static_cast<double>(calls);
  state.counters["floor_ms"] = 1e3 * base / static_cast<double>(calls);
  state.counters["ratio"] = own / base;
}

// ---- the vector data, shared by the search and loading benchmarks ---------------------------

NodeKind kindOf(size_t i) {
  const size_t r = (i * 2654435761u) % 100;  // 60 % events, 25 % entities, 10 % factors, 5 % patterns
  return r < 60 ? NodeKind::Event : r < 85 ? NodeKind::Entity : r < 95 ? NodeKind::Factor : NodeKind::Pattern;
}

const std::vector<float>& matrix() {
  static const std::vector<float> m = [] {
    std::vector<float> out(kRows * kDimension);
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    for (size_t r = 0; r < kRows; ++r) {
      float* row = out.data() + r * kDimension;
      double sum = 0;
      for (size_t j = 0; j < kDimension; ++j) {
        row[j] = normal(rng);
        sum += static_cast<double>(row[j]) * row[j];
      }
      const float scale = static_cast<float>(1.0 / std::sqrt(sum));
      for (size_t j = 0; j < kDimension; ++j) row[j] *= scale;
    }
    return out;
  }();
  return m;
}

std::vector<float> queryVector() {
  std::vector<float> q(matrix().begin() + 1234 * kDimension, matrix().begin() + 1235 * kDimension);
  for (size_t j = 0; j < kDimension; j += 3) q[j] += 0.01f;
  return Vector::normalized(q);
}

// The same rows in an index that scores on one thread and in one that uses every core.
drovi::VectorIndex& index(size_t threads) {
  static std::unordered_map<size_t, drovi::VectorIndex*> built;
  drovi::VectorIndex*& slot = built[threads];
  if (slot) return *slot;
  slot = [threads] {
    auto* idx = new drovi::VectorIndex(threads);
    const auto& m = matrix();
    for (size_t r = 0; r < kRows; ++r) {
      idx->add(static_cast<std::int64_t>(r + 1), kindOf(r), r % 2 ? "current" : "historical",
               std::span<const float>(m.data() + r * kDimension, kDimension));
    }
    return idx;
  }();
  return *slot;
}

// The floor: every row's dot product with the query, written to a score array.
void plainScan(const std::vector<float>& q, std::vector<float>& scores) {
  const float* m = matrix().data();
  for (size_t r = 0; r < kRows; ++r) scores[r] = Vector::dot(m + r * kDimension, q.data(), kDimension);
  benchmark::DoNotOptimize(scores.data());
  benchmark::ClobberMemory();
}

void SearchTop10(benchmark::State& state, std::optional<NodeKind> kind) {
  drovi::VectorIndex& idx = index(static_cast<size_t>(state.range(0)));
  const std::vector<float> q = queryVector();
  std::vector<float> scores(kRows);
  drovi::VectorIndex::SearchOptions options{.kind = kind, .limit = 10};
  againstFloor(
      state, [&] { benchmark::DoNotOptimize(idx.search(q, options)); }, [&] { plainScan(q, scores); });
}

void SearchTop10EventsOfOneSubkindWithZFloor(benchmark::State& state) {
  drovi::VectorIndex& idx = index(static_cast<size_t>(state.range(0)));
  const std::vector<float> q = queryVector();
  std::vector<float> scores(kRows);
  drovi::VectorIndex::SearchOptions options{.kind = NodeKind::Event,
                                            .subkind = "current",
                                            .limit = 10,
                                            .excluding = {5, 6, 7},
                                            .minScore = 0.1,
                                            .minZ = 1.5,
                                            .boost = {{1235, 0.05}, {77, 0.1}}};
  againstFloor(
      state, [&] { benchmark::DoNotOptimize(idx.search(q, options)); }, [&] { plainScan(q, scores); });
}

// ---- loading from the database ---------------------------------------------------------------

// The store closes before its folder is removed, at the program's end.
struct Database {
  drovi::bench::BenchFolder folderMade{"drovi-graph-bench"};
  std::filesystem::path folder = folderMade.dir;
  std::unique_ptr<drovi::Store> store;
};

Database& database() {
  static const std::unique_ptr<Database> db = [] {
    auto d = std::make_unique<Database>();
    d->store = std::make_unique<drovi::Store>((d->folder / "bench.sqlite").string());
    sqlite3* raw = nullptr;
    sqlite3_open((d->folder / "bench.sqlite").string().c_str(), &raw);
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES(?,?,?,?,0,0)",
                       -1, &insert, nullptr);
    sqlite3_stmt* embed = nullptr;
    sqlite3_prepare_v2(raw, "UPDATE node_vector SET embedding = ? WHERE node_id = ?", -1, &embed, nullptr);
    const auto& m = matrix();
    for (size_t r = 0; r < kRows; ++r) {
      const std::string title = "Node " + std::to_string(r);
      const std::string kind(drovi::toText(kindOf(r)));
      sqlite3_bind_text(insert, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, r % 2 ? "current" : "historical", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, ("event:" + title).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      const auto blob = Vector::data(std::span<const float>(m.data() + r * kDimension, kDimension));
      sqlite3_bind_blob(embed, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(embed, 2, sqlite3_last_insert_rowid(raw));
      sqlite3_step(embed);
      sqlite3_reset(embed);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(embed);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    return d;
  }();
  return *db;
}

// The floor: the same query stepped with the bare C API, each blob copied into one buffer
// taken fresh for the call, as the index takes fresh memory for its matrix.
size_t rawRead(const std::string& path) {
  const size_t capacity = kRows * kDimension;
  std::unique_ptr<float[]> into(new float[capacity]);
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(raw, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(raw,
                     "SELECT n.id, n.kind, n.subkind, v.embedding FROM node_vector AS v JOIN node AS n ON n.id = "
                     "v.node_id WHERE v.embedding IS NOT NULL",
                     -1, &select, nullptr);
  size_t rows = 0;
  size_t at = 0;
  int64_t ids = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    ids += sqlite3_column_int64(select, 0);
    benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
    benchmark::DoNotOptimize(sqlite3_column_text(select, 2));
    const void* blob = sqlite3_column_blob(select, 3);
    const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(select, 3));
    if (at + bytes / 4 <= capacity) std::memcpy(into.get() + at, blob, bytes);
    at += bytes / 4;
    ++rows;
  }
  sqlite3_finalize(select);
  sqlite3_close(raw);
  benchmark::DoNotOptimize(ids);
  benchmark::DoNotOptimize(into.get());
  return rows;
}

// The engine's way (VectorIndex::load(Store&)): the rows stepped through the store's
// connection, each blob decoded straight into the new matrix.
void LoadIndexFromDatabase(benchmark::State& state) {
  Database& db = database();
  const std::string path = (db.folder / "bench.sqlite").string();
  drovi::VectorIndex idx;
  againstFloor(
      state,
      [&] {
        idx.load(*db.store);
        benchmark::DoNotOptimize(idx.count());
      },
      [&] { benchmark::DoNotOptimize(rawRead(path)); });
  state.counters["rows"] = static_cast<double>(idx.count());
}

// The listing way: GraphStore::allEmbeddings() gathers every node's vector, then load() copies
// them into the matrix.
void LoadIndexFromEmbeddingList(benchmark::State& state) {
  Database& db = database();
  const std::string path = (db.folder / "bench.sqlite").string();
  drovi::VectorIndex idx;
  againstFloor(
      state,
      [&] {
        idx.load(drovi::GraphStore(db.store->db()).allEmbeddings());
        benchmark::DoNotOptimize(idx.count());
      },
      [&] { benchmark::DoNotOptimize(rawRead(path)); });
  state.counters["rows"] = static_cast<double>(idx.count());
}

// ---- hashing ---------------------------------------------------------------------------------

std::string newsText(bool accented) {
  const std::string sentence = accented ? "Les marchés pétroliers ont réagi vivement à l'annonce de l'OPEP — "
                                          "Brent +4 % à 91 $ après des frappes en mer Rouge. "
                                        : "Oil markets reacted sharply to the OPEC announcement on Tuesday, "
                                          "with Brent up 4% at $91 after strikes in the Red Sea. ";
  std::string s;
  while (s.size() + sentence.size() <= 1024) s += sentence;
  return s;
}

void Hashed1KB(benchmark::State& state, bool accented) {
  const std::string text = newsText(accented);
  // The floor: one pass over the bytes that lower-cases and FNV-hashes every one of them.
  auto floor = [&] {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : text) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      h = (h ^ static_cast<unsigned char>(lower)) * 0x100000001b3ull;
    }
    benchmark::DoNotOptimize(h);
  };
  const double floorSeconds = timePerCall([&] {
                                for (int i = 0; i < 1000; ++i) floor();
                              }) /
                              1000;
  int64_t calls = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(drovi::Embedder::hashed(text, 512));
    ++calls;
  }
  const double own = secondsSince(start) / static_cast<double>(calls);
  state.counters["own_us"] = own * 1e6;
  state.counters["floor_us"] = floorSeconds * 1e6;
  state.counters["ratio"] = own / floorSeconds;
  state.SetBytesProcessed(calls * static_cast<int64_t>(text.size()));
}

// ---- keyword scores --------------------------------------------------------------------------

// 100,000 node texts of 12 words each from a Zipf-like vocabulary of 50,000 words.
std::vector<std::pair<std::int64_t, std::string>> lexiconNodes() {
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 50'000; ++i) {
    std::string w;
    int v = i;
    do {
      w += static_cast<char>('a' + v % 26);
      v /= 26;
    } while (v > 0);
    while (w.size() < 4) w += 'q';
    vocabulary.push_back(w);
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<std::int64_t, std::string>> nodes;
  for (int n = 0; n < 100'000; ++n) {
    std::string text;
    for (int k = 0; k < 12; ++k) {
      const size_t rank = static_cast<size_t>(std::pow(50'000.0, u(rng))) - 1;  // log-uniform ranks
      text += vocabulary[std::min<size_t>(rank, vocabulary.size() - 1)] + ' ';
    }
    nodes.emplace_back(n + 1, std::move(text));
  }
  return nodes;
}

// A database of the given node texts (ids from 1) with its keyword index folded; the time the
// fold took in `foldSeconds`.
std::unique_ptr<drovi::SQLiteDB> keywordDatabase(const drovi::bench::BenchFolder& folder,
                                                 const std::vector<std::pair<std::int64_t, std::string>>& nodes,
                                                 double& foldSeconds) {
  auto db = std::make_unique<drovi::SQLiteDB>((folder.dir / "lexicon.sqlite").string());
  drovi::schema::migrate(*db);
  db->transaction([&] {
    for (const auto& [id, text] : nodes) {
      db->execute("INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(?, 'event', ?, ?, 0, 0)",
                  {id, text, "event:" + std::to_string(id)});
    }
  });
  const auto foldStart = Clock::now();
  drovi::KeywordStore(*db).fold();
  foldSeconds = secondsSince(foldStart);
  return db;
}

// The texts as the titles of a database's nodes, folded into its keyword index ("fold_ms":
// the time to index them all once); the scores read from the index. The floor reads the
// query's rows of the index with the bare C API and writes out an answer of the same size;
// "map_ms" is the time to build a hash map of that size, as the index's callers once took it.
void LexiconScores100k(benchmark::State& state) {
  const auto nodes = lexiconNodes();
  drovi::bench::BenchFolder folder("drovi-lexicon-bench");
  double foldSeconds = 0;
  const std::unique_ptr<drovi::SQLiteDB> db = keywordDatabase(folder, nodes, foldSeconds);
  drovi::Lexicon lexicon(*db);
  // A question-sized query mixing common and rare words.
  const std::string query = "Will " + nodes[3].second + nodes[99'000].second + " happen before July?";
  const drovi::Lexicon::Scores sample = lexicon.scores(query);
  std::vector<std::string> keywords;
  for (const std::string& keyword : drovi::Lexicon::tokens(query)) keywords.push_back(keyword);
  sqlite3* raw = nullptr;
  sqlite3_open_v2((folder.dir / "lexicon.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* blocks = nullptr;
  sqlite3_prepare_v2(raw, "SELECT ids FROM keyword_nodes WHERE keyword = ?", -1, &blocks, nullptr);
  againstFloor(
      state, [&] { benchmark::DoNotOptimize(lexicon.scores(query)); },
      [&] {
        std::size_t bytes = 0;
        for (const std::string& keyword : keywords) {
          sqlite3_bind_text(blocks, 1, keyword.c_str(), -1, SQLITE_STATIC);
          while (sqlite3_step(blocks) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(blocks, 0));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(blocks, 0));
          }
          sqlite3_reset(blocks);
        }
        drovi::Lexicon::Scores out;
        out.reserve(sample.size());
        for (const auto& [id, score] : sample) out.emplace_back(id, score);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(bytes);
      });
  sqlite3_finalize(blocks);
  sqlite3_close(raw);
  const double mapSeconds = timePerCall([&] {
    std::unordered_map<std::int64_t, double> map;
    map.reserve(sample.size());
    for (const auto& [id, score] : sample) map.emplace(id, score);
    benchmark::DoNotOptimize(map);
  });
  state.counters["matches"] = static_cast<double>(sample.size());
  state.counters["fold_ms"] = foldSeconds * 1e3;
  state.counters["map_ms"] = mapSeconds * 1e3;
}

// What reading the index costs for a keyword that every one of 100,000 nodes holds against
// one that a single node holds: KeywordStore::holders for each ("common_us", "rare_us") and
// "ratio", the first over the second.
void KeywordHoldersCommonAndRare100k(benchmark::State& state) {
  std::vector<std::pair<std::int64_t, std::string>> nodes;
  for (int n = 1; n <= 100'000; ++n) nodes.emplace_back(n, "everywhere once" + std::to_string(n) + "x");
  drovi::bench::BenchFolder folder("drovi-keyword-holders-bench");
  double foldSeconds = 0;
  const std::unique_ptr<drovi::SQLiteDB> db = keywordDatabase(folder, nodes, foldSeconds);
  drovi::KeywordStore store(*db);
  const std::vector<std::string> common = {"everywhere"};
  const std::vector<std::string> rare = {"once77x"};
  if (store.holders(common).lists.at(0).size() != 2 || store.holders(rare).lists.at(0).size() != 1) {
    state.SkipWithError("the fixture's keywords are not where they should be");
    return;
  }
  againstFloor(
      state, [&] { benchmark::DoNotOptimize(store.holders(common)); },
      [&] { benchmark::DoNotOptimize(store.holders(rare)); });
  state.counters["common_us"] = state.counters["own_ms"] * 1e3;
  state.counters["rare_us"] = state.counters["floor_ms"] * 1e3;
  state.counters.erase("own_ms");
  state.counters.erase("floor_ms");
}

// Argument: the index's scoring threads (1, or 0 for one per processor). The floor is
// always the single-threaded scan.
BENCHMARK_CAPTURE(SearchTop10, Events, std::optional<NodeKind>(NodeKind::Event))
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SearchTop10, AnyKind, std::optional<NodeKind>())
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SearchTop10EventsOfOneSubkindWithZFloor)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond);
BENCHMARK(LoadIndexFromDatabase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LoadIndexFromEmbeddingList)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Hashed1KB, English, false);
BENCHMARK_CAPTURE(Hashed1KB, Accented, true);
BENCHMARK(LexiconScores100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(KeywordHoldersCommonAndRare100k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
