// Re-placing every current event after a change of the places version (backfillPlaces) over
// 10,000 events with two reports each, against the floor of reading the place mentions of
// the same texts (Places::mentions of each headline and report, nothing stored), in the same
// run and in turn, so that other work on the machine slows both alike.
//
// Each pass starts from the version "8", so it deletes the links of the pass before, repairs,
// places all 10,000 events again and stores the version, in one transaction.
//
// Counters: events, links, drovi_ms and floor_ms (thread CPU time per pass) and ratio (ours divided by the
// floor: the goal is 3 or below). A pass must also store what it found, which the mentions
// alone do not: "store_floor_ms" is the pass's own writes done with the bare SQLite C API (its
// links deleted and the same rows inserted again, in one transaction, through the database's
// indexes and triggers), and "ratio_stored" is ours over the two floors together.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/places/places.h"
#include "drovi/places/placing.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "support/bench_support.h"

namespace {

constexpr int kEvents = 10'000;
constexpr int kReportsPerEvent = 2;

// Thread CPU time (the kernel's share, such as writing the journal, included): it does not
// count the time other work on a loaded machine takes the processor away.
double seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Headlines and report paragraphs naming zero to three strategic places, some with a
// dateline, a speaking seat of power or an orbit.
const std::vector<std::string> kHeadlines = {
    "Tankers slow near the Strait of Hormuz as insurers raise premiums",
    "Suez Canal traffic falls for a third week",
    "Ministers meet to discuss grain prices",
    "Chipmakers weigh new export rules; TSMC cuts outlook",
    "Satellite operator reports debris in low Earth orbit",
    "Black Sea grain corridor stays open despite drone strikes near Novorossiysk",
    "Central bank holds rates as inflation cools",
    "Ships reroute around the Cape of Good Hope",
};
const std::vector<std::string> kParagraphs = {
    "LONDON (Reuters) - Shipping data showed fewer calls at Rotterdam and Hamburg this month, and European gas "
    "prices climbed on worries about supplies from Ras Laffan. ",
    "Analysts in Singapore noted that freight rates on the Asia-Europe lane had doubled since January, and some "
    "carriers now sail around the Cape of Good Hope instead. ",
    "Officials said talks would continue next week. Markets were calm elsewhere, with traders waiting for more "
    "data on jobs and prices. ",
    "The satellite reached an orbit of 550 km after launch, the operator said, and will join a constellation of "
    "several hundred craft. ",
    "Satellite images showed new construction on Mischief Reef in the South China Sea, where vessels were blocked "
    "near Second Thomas Shoal. ",
    "The Kremlin said it would respond to the new sanctions, while the ministry in Tokyo announced talks on "
    "energy supplies. ",
};

// A wire report of about 1,400 bytes: one paragraph naming places, then background that
// names none, as most of a report does.
const std::vector<std::string> kBackground = {
    "Officials said talks would continue next week. Markets were calm elsewhere, with traders waiting for more "
    "data on jobs and prices. ",
    "Analysts said the outlook depended on demand over the winter and on how quickly supply chains adjusted to "
    "the new rules. ",
    "The company declined to comment on the figures, which were first reported by a trade publication earlier "
    "in the day. ",
    "Prices have swung widely this year as investors weighed slower growth against signs that inflation was "
    "easing in most large economies. ",
};

std::string report(int event, int which) {
  std::string text = "Report " + std::to_string(event) + "." + std::to_string(which) + ". ";
  text += kParagraphs[static_cast<std::size_t>((event * 7 + which * 3) % 6)];
  while (text.size() < 1400) text += kBackground[static_cast<std::size_t>((event + text.size()) % 4)];
  return text;
}

struct Fixture {
  std::filesystem::path folder;
  std::unique_ptr<drovi::Store> store;
  // The texts of every event as the backfill reads them: headline, then its reports.
  std::vector<std::vector<std::string>> texts;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drovi-placing-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    store = std::make_unique<drovi::Store>((folder / "drovi.sqlite").string());
    drovi::SQLiteDB& db = store->db();
    db.transaction([&] {
      for (int e = 0; e < kEvents; ++e) {
        const std::string title = kHeadlines[static_cast<std::size_t>(e % 8)];
        const std::string summary = "Story " + std::to_string(e) + " of the day.";
        const std::int64_t id = db.insert(
            "INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) "
            "VALUES('event','current',?,?,?,0,0)",
            {title, summary, "event:bench-" + std::to_string(e)});
        std::vector<std::string> eventTexts = {title + ". " + summary};
        for (int r = 0; r < kReportsPerEvent; ++r) {
          const std::string body = report(e, r);
          db.execute(
              "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, status, node_id) "
              "VALUES('rss','Wire',?,?,?,0,1,?)",
              {"https://example.com/" + std::to_string(e) + "/" + std::to_string(r), "Wire report", body, id});
          eventTexts.push_back("Wire report. " + drovi::text::prefixCharacters(body, 1500));
        }
        texts.push_back(std::move(eventTexts));
      }
    });
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The links a pass writes (its provenances), as the bare C API would write them again: deleted,
// then each row inserted, in one transaction.
class StoredLinks {
 public:
  explicit StoredLinks(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) std::abort();
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT src, dst, relation, weight, confidence, provenance, rationale, created_at FROM edge "
                       "WHERE provenance IN ('map search', 'dateline')",
                       -1, &read, nullptr);
    while (sqlite3_step(read) == SQLITE_ROW) {
      rows_.push_back({sqlite3_column_int64(read, 0), sqlite3_column_int64(read, 1),
                       reinterpret_cast<const char*>(sqlite3_column_text(read, 2)), sqlite3_column_double(read, 3),
                       sqlite3_column_double(read, 4), reinterpret_cast<const char*>(sqlite3_column_text(read, 5)),
                       reinterpret_cast<const char*>(sqlite3_column_text(read, 6)), sqlite3_column_double(read, 7)});
    }
    sqlite3_finalize(read);
  }
  ~StoredLinks() { sqlite3_close(db_); }
  StoredLinks(const StoredLinks&) = delete;
  StoredLinks& operator=(const StoredLinks&) = delete;

  void write() {
    sqlite3_exec(db_, "BEGIN IMMEDIATE; DELETE FROM edge WHERE provenance IN ('map search', 'dateline')", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO edge(src, dst, relation, weight, confidence, provenance, rationale, created_at) "
                       "VALUES(?,?,?,?,?,?,?,?)",
                       -1, &insert, nullptr);
    for (const Row& row : rows_) {
      sqlite3_bind_int64(insert, 1, row.src);
      sqlite3_bind_int64(insert, 2, row.dst);
      sqlite3_bind_text(insert, 3, row.relation.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 4, row.weight);
      sqlite3_bind_double(insert, 5, row.confidence);
      sqlite3_bind_text(insert, 6, row.provenance.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 7, row.rationale.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 8, row.createdAt);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  std::size_t size() const { return rows_.size(); }

 private:
  struct Row {
    std::int64_t src;
    std::int64_t dst;
    std::string relation;
    double weight;
    double confidence;
    std::string provenance;
    std::string rationale;
    double createdAt;
  };
  sqlite3* db_ = nullptr;
  std::vector<Row> rows_;
};

void Backfill(benchmark::State& state) {
  Fixture fixture;
  const auto quiet = [](const std::string&) {};
  drovi::SettingsStore(fixture.store->db()).set("places.version", "8");
  drovi::backfillPlaces(*fixture.store, drovi::systemClock(), quiet);
  StoredLinks links(fixture.folder / "drovi.sqlite");
  double ours = 0, floor = 0, storing = 0;
  for (auto _ : state) {
    drovi::SettingsStore(fixture.store->db()).set("places.version", "8");
    const double t0 = seconds();
    const bool ran = drovi::backfillPlaces(*fixture.store, drovi::systemClock(), quiet);
    const double a = seconds() - t0;
    if (!ran) state.SkipWithError("the pass did not run");

    const double t1 = seconds();
    std::size_t found = 0;
    for (const std::vector<std::string>& event : fixture.texts) {
      for (const std::string& text : event) found += drovi::Places::mentions(text).size();
    }
    benchmark::DoNotOptimize(found);
    const double b = seconds() - t1;

    const double t2 = seconds();
    links.write();
    const double c = seconds() - t2;
    ours += a;
    floor += b;
    storing += c;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["events"] = kEvents;
  state.counters["links"] = static_cast<double>(
      fixture.store->db().scalarInt("SELECT count(*) FROM edge WHERE provenance IN ('map search', 'dateline')"));
  state.counters["drovi_ms"] = ours / n * 1e3;
  state.counters["floor_ms"] = floor / n * 1e3;
  state.counters["ratio"] = ours / floor;
  state.counters["store_floor_ms"] = storing / n * 1e3;
  state.counters["ratio_stored"] = ours / (floor + storing);
  if (links.size() != static_cast<std::size_t>(state.counters["links"])) state.SkipWithError("the links differ");
}
BENCHMARK(Backfill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
