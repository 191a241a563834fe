// The offline gazetteer over 150,000 generated towns (about GeoNames' cities1000 size), in one
// run:
//
// Locate: Gazetteer::locate of a town name against its two raw indexed reads through the
// SQLite C API on the same file (the area key, then the candidate rows through "name_key"),
// prepared once and reset per name: the floor. Goal: ratio 3 or below.
// Build: Gazetteer::build of the towns text against raw inserts of the same town and name
// rows (one prepared single-row insert each, one transaction, synchronous off, the index
// after), with no parsing and no normal forms: reported, no goal.
//
// Counters: own_us / floor_us per name (Locate), own_ms / floor_ms per build (Build), ratio.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "drovi/places/gazetteer.h"
#include "drovi/places/places.h"
#include "support/bench_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTowns = 150000;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A pronounceable name for a number: most names are unique, every 40th is shared by a
// second, smaller town elsewhere.
std::string townName(int i) {
  static const char* const kSyllables[] = {"ka",  "lo",  "mi", "ra",  "sen", "tor", "vel",  "bur", "gan", "dra",
                                           "fen", "hol", "ix", "jor", "nu",  "pel", "quin", "sa",  "te",  "wick"};
  std::string name;
  int n = i;
  do {
    name += kSyllables[n % 20];
    n /= 20;
  } while (n > 0);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name + "ton";
}

struct Fixture {
  std::string towns, countries, provinces;
  std::vector<std::string> names;
};

const Fixture& fixture() {
  static const Fixture data = [] {
    Fixture f;
    const char* const kCountries[] = {"FR", "DE", "US", "GB", "AT", "IT", "ES", "PL"};
    const char* const kNames[] = {"France",  "Germany", "United States", "United Kingdom",
                                  "Austria", "Italy",   "Spain",         "Poland"};
    for (int c = 0; c < 8; ++c) {
      f.countries += std::string(kCountries[c]) + "\tXXX\t000\tXX\t" + kNames[c] + "\tCapital\n";
      for (int p = 0; p < 20; ++p) {
        const std::string province = std::string(kNames[c]) + " Province " + std::to_string(p);
        f.provinces +=
            std::string(kCountries[c]) + "." + std::to_string(p) + "\t" + province + "\t" + province + "\t1\n";
      }
    }
    for (int i = 0; i < kTowns; ++i) {
      const bool twin = i % 40 == 39;
      const std::string name = twin ? townName(i - 1) : townName(i);
      const int population = twin ? 2000 : 1000 + (i * 7919) % 900000;
      const std::string alternates = name + "a," + name + "burg," + "Saint " + name + ",NAME" + std::to_string(i);
      f.towns += std::to_string(i + 1) + "\t" + name + "\t" + name + "\t" + alternates + "\t" +
                 std::to_string(-60 + (i % 12000) * 0.01) + "\t" + std::to_string(-170 + (i % 34000) * 0.01) +
                 "\tP\tPPL\t" + kCountries[i % 8] + "\t\t" + std::to_string(i % 20) + "\t\t\t\t" +
                 std::to_string(population) + "\t\t100\tEurope/Paris\t2024-01-01\n";
      if (i % 97 == 0) f.names.push_back(name);
    }
    return f;
  }();
  return data;
}

// Made on first use, before the gazetteer that lives in it, so it is removed after the
// gazetteer is closed, at the program's end.
const fs::path& folder() {
  static const drovi::bench::BenchFolder made{"drovi-gazetteer-bench"};
  return made.dir;
}

drovi::Gazetteer& builtGazetteer() {
  static drovi::Gazetteer gazetteer((folder() / "gazetteer.sqlite").string());
  static const bool built = [] {
    const Fixture& f = fixture();
    gazetteer.build(f.towns, f.countries, f.provinces);
    return true;
  }();
  (void)built;
  return gazetteer;
}

void Locate(benchmark::State& state) {
  const Fixture& f = fixture();
  drovi::Gazetteer& gazetteer = builtGazetteer();
  sqlite3* db = nullptr;
  sqlite3_open_v2(gazetteer.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // The gazetteer's own connection maps the file too.
  sqlite3_exec(db, "PRAGMA mmap_size = 268435456", nullptr, nullptr, nullptr);
  sqlite3_stmt* area = nullptr;
  sqlite3_stmt* candidates = nullptr;
  sqlite3_prepare_v2(db, "SELECT kind FROM area WHERE key = ?", -1, &area, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT DISTINCT p.name, p.lat, p.lon, p.country, p.region, p.population FROM name n "
                     "JOIN place p ON p.id = n.place WHERE n.key = ? ORDER BY p.population DESC LIMIT 60",
                     -1, &candidates, nullptr);
  std::vector<std::string> keys;
  for (const std::string& name : f.names) keys.push_back(drovi::Places::key(name));
  std::size_t placed = 0;
  for (const std::string& name : f.names) placed += gazetteer.locate(name, {}) ? 1 : 0;
  if (placed < f.names.size() / 2) state.SkipWithError("too few names placed");

  double own = 0, floor = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    const double t0 = cpuSeconds();
    std::size_t found = 0;
    for (const std::string& name : f.names) found += gazetteer.locate(name, {}) ? 1 : 0;
    const double t1 = cpuSeconds();
    std::int64_t rows = 0;
    for (const std::string& key : keys) {
      sqlite3_bind_text(area, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      while (sqlite3_step(area) == SQLITE_ROW) rows += sqlite3_column_bytes(area, 0);
      sqlite3_reset(area);
      sqlite3_bind_text(candidates, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      while (sqlite3_step(candidates) == SQLITE_ROW) {
        rows += sqlite3_column_bytes(candidates, 0) + sqlite3_column_bytes(candidates, 3) +
                sqlite3_column_bytes(candidates, 4) + sqlite3_column_int64(candidates, 5);
        benchmark::DoNotOptimize(sqlite3_column_double(candidates, 1) + sqlite3_column_double(candidates, 2));
      }
      sqlite3_reset(candidates);
    }
    const double t2 = cpuSeconds();
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(rows);
    own += t1 - t0;
    floor += t2 - t1;
    ++rounds;
  }
  sqlite3_finalize(area);
  sqlite3_finalize(candidates);
  sqlite3_close(db);
  const double perName = 1e6 / static_cast<double>(rounds * f.names.size());
  state.counters["names"] = static_cast<double>(f.names.size());
  state.counters["own_us"] = own * perName;
  state.counters["floor_us"] = floor * perName;
  state.counters["ratio"] = own / floor;
}
BENCHMARK(Locate)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor of a build: the rows the build writes, inserted one by one from memory.
void rawInsert(const fs::path& path, const std::vector<std::string>& towns, const std::vector<std::string>& keys) {
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;"
               "CREATE TABLE place(id INTEGER PRIMARY KEY, name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, "
               "country TEXT NOT NULL, region TEXT NOT NULL, population INTEGER NOT NULL);"
               "CREATE TABLE name(key TEXT NOT NULL, place INTEGER NOT NULL); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* place = nullptr;
  sqlite3_stmt* name = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO place VALUES (?,?,?,?,?,?,?)", -1, &place, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO name VALUES (?,?)", -1, &name, nullptr);
  for (std::size_t i = 0; i < towns.size(); ++i) {
    const std::int64_t id = static_cast<std::int64_t>(i + 1);
    sqlite3_bind_int64(place, 1, id);
    sqlite3_bind_text(place, 2, towns[i].data(), static_cast<int>(towns[i].size()), SQLITE_STATIC);
    sqlite3_bind_double(place, 3, 1.5);
    sqlite3_bind_double(place, 4, 2.5);
    sqlite3_bind_text(place, 5, "Country", -1, SQLITE_STATIC);
    sqlite3_bind_text(place, 6, "Province", -1, SQLITE_STATIC);
    sqlite3_bind_int64(place, 7, id * 3);
    sqlite3_step(place);
    sqlite3_reset(place);
    for (std::size_t k = i * 4; k < i * 4 + 4 && k < keys.size(); ++k) {
      sqlite3_bind_text(name, 1, keys[k].data(), static_cast<int>(keys[k].size()), SQLITE_STATIC);
      sqlite3_bind_int64(name, 2, id);
      sqlite3_step(name);
      sqlite3_reset(name);
    }
  }
  sqlite3_finalize(place);
  sqlite3_finalize(name);
  sqlite3_exec(db, "CREATE INDEX name_key ON name(key); COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
}

void Build(benchmark::State& state) {
  const Fixture& f = fixture();
  // The floor's rows: each town's name and four keys, as the build writes them.
  std::vector<std::string> towns;
  std::vector<std::string> keys;
  for (int i = 0; i < kTowns; ++i) {
    const std::string name = townName(i);
    towns.push_back(name);
    for (const std::string& key : {name, name + "a", name + "burg", "saint " + name}) keys.push_back(key);
  }
  double own = 0, floor = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    drovi::Gazetteer gazetteer((folder() / "build.sqlite").string());
    const double t0 = wallSeconds();
    gazetteer.build(f.towns, f.countries, f.provinces);
    const double t1 = wallSeconds();
    rawInsert(folder() / "raw.sqlite", towns, keys);
    const double t2 = wallSeconds();
    own += t1 - t0;
    floor += t2 - t1;
    ++rounds;
  }
  state.counters["own_ms"] = own * 1e3 / static_cast<double>(rounds);
  state.counters["floor_ms"] = floor * 1e3 / static_cast<double>(rounds);
  state.counters["ratio"] = own / floor;
}
BENCHMARK(Build)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
