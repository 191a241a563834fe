// The weighing of what changed against the weighing of every event: two databases take the
// same seeded random sequence of changes (new events, signals, edges, vectors, forecasts,
// questions, half-lives, source records, outside writes to stored rows, deletes, and time
// passing, in small steps and beyond the horizon); after each step one weighs what changed
// and the other every event, at the same time, and their weight rows (every column, the time
// of the last write too), node weights and source records must be identical. The first
// searches new events' neighbours in a vector index attached to its database, loaded once
// and so behind it at every pass (also with vectors of another length than its own, a log
// of changes it cannot follow, and a damaged copy); the second in the database's vectors.
// The first keeps the factors that depend on vectors from its stored rows where nothing they
// depend on moved; the second works every one out anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drovi/database/evidence_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/database/vector_store.h"
#include "drovi/graph/event_weights.h"
#include "drovi/graph/vector_file.h"
#include "drovi/graph/vector_index.h"
#include "drovi/graph/weighing_inputs.h"
#include "drovi/graph/weighing_writes.h"
#include "drovi/records/question.h"
#include "drovi/records/signal.h"
#include "support/fake_clock.h"
#include "support/refused_temporary_files.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {
namespace weighing_changes {

constexpr double kDay = 86'400;

// Everything a pass leaves behind, as text, full precision.
std::string outcome(Store& store) {
  std::string text;
  for (const Row& row : store.db().query(
           "SELECT node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
           "centrality, confirmation, origins, age_days, effective, credited, updated FROM weight ORDER BY node_id")) {
    text += fmt::format("weight {} {}", row.int64("node_id"), row.text("nature"));
    for (const char* column : {"base", "cost", "decay", "reliability", "independence", "surprise", "consequence",
                               "centrality", "confirmation", "age_days", "effective", "updated"}) {
      text += fmt::format(" {}={}", column, row.real(column));
    }
    text += fmt::format(" origins={} credited={}\n", row.int64("origins"), row.int64("credited"));
  }
  for (const Row& row : store.db().query("SELECT id, weight FROM node WHERE weight IS NOT NULL ORDER BY id")) {
    text += fmt::format("node {} {}\n", row.int64("id"), row.real("weight"));
  }
  for (const Row& row : store.db().query("SELECT name, alpha, beta FROM source_score ORDER BY name")) {
    text += fmt::format("source {} {} {}\n", row.text("name"), row.real("alpha"), row.real("beta"));
  }
  return text;
}

// One database and what the sequence made in it (the same ids in both, made in one order).
struct World {
  explicit World(const std::string& file) : store(file) {
    store.db().execute("DELETE FROM node");
    index.load(store);
  }
  Store store;
  VectorIndex index;
  std::vector<std::int64_t> events;
  std::vector<std::int64_t> entities;
  std::vector<std::int64_t> questions;
  int signals = 0;
};

// A random unit vector of four components (or `length`), some near the first axis (where the
// questions are).
std::vector<float> randomVector(std::mt19937& random, std::size_t length = 4) {
  std::normal_distribution<float> normal(0, 1);
  std::vector<float> v(length);
  for (float& x : v) x = normal(random);
  if (std::uniform_int_distribution<int>(0, 1)(random) == 0) v[0] += 3;
  float norm = 0;
  for (float x : v) norm += x * x;
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// The kinds of change, each applied to a world by values drawn once for both.
enum class Change {
  NewEvent,
  Signal,
  Edge,
  EdgeGone,
  Vector,
  VectorGone,
  // A vector of another length: not in an index of four, searched in the database; given to
  // the first event with a vector, it makes the index's copy anew with that length.
  OtherLengthVector,
  // The log of vector changes starts again (as on a file that lost its triggers): the index
  // cannot follow it and takes a new copy.
  VectorLogRestarted,
  // Bytes of the index's copy overwritten: its next read finds the damage and makes a new one.
  CopyDamaged,
  Forecast,
  MarketPrice,
  NewQuestion,
  QuestionResolved,
  HalfLife,
  SourceRecord,
  Salience,
  Nature,
  StoredRowWritten,
  EventGone,
  SignalGone,
  // A second outlet reports an event: its first reporter is credited at the next pass, which
  // moves the source's record and so every event that source reported.
  SecondReporter,
  TimeSmall,
  TimeBeyondHorizon,
  // Idle hours: every event has come due, and first reporters' credits fall due.
  TimeHours,
  TimeDays,
};
constexpr int kChangeKinds = static_cast<int>(Change::TimeDays) + 1;

class WeighingChangesTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  test::FakeClock clock{1'700'000'000.0};
  World changed{folder.file("changed.sqlite").string()};
  World every{folder.file("every.sqlite").string()};
  // The events the pass over every event decides and writes at a time.
  std::size_t everyChunk = kWeighingChunk;

  // Applies `apply` to both worlds.
  void both(const std::function<void(World&)>& apply) {
    apply(changed);
    apply(every);
  }

  void newEvent(std::mt19937& random) {
    const double age = std::uniform_real_distribution<double>(0, 8)(random);
    const double salience = std::uniform_real_distribution<double>(0.1, 1)(random);
    const char* natures[] = {nullptr, "rumour", "statement", "data", "structural"};
    const char* nature = natures[std::uniform_int_distribution<int>(0, 4)(random)];
    const bool embedded = std::uniform_int_distribution<int>(0, 9)(random) < 7;
    const std::vector<float> vector = randomVector(random);
    both([&](World& w) {
      const std::int64_t id = NodeStore(w.store.db(), clock)
                                  .upsert(NodeKind::Event, "current", "Event " + std::to_string(w.events.size()), "",
                                          "", std::nullopt, std::nullopt, std::nullopt, salience)
                                  .id;
      w.store.db().execute("UPDATE node SET created_at = ?, nature = ? WHERE id = ?",
                           {clock.now() - age * kDay, nature ? std::optional<std::string>(nature) : std::nullopt, id});
      if (embedded) NodeStore(w.store.db(), clock).setEmbedding(id, vector);
      w.events.push_back(id);
    });
  }

  void apply(Change change, std::mt19937& random) {
    const auto pick = [&](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(random); };
    const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    switch (change) {
      case Change::NewEvent:
        newEvent(random);
        return;
      case Change::Signal: {
        const std::size_t event = pick(changed.events.size());
        const char* kinds[] = {"rss", "community", "market", "scan", "gdelt"};
        const std::string kind = kinds[pick(5)];
        const std::string name = "Source " + std::to_string(pick(4));
        const std::string body =
            kind == "scan" ? "Source: https://www.outlet" + std::to_string(pick(3)) + ".org/a" : "";
        const double age = std::uniform_real_distribution<double>(0, 6)(random);
        both([&](World& w) {
          const std::string url = "https://signals.test/" + std::to_string(++w.signals);
          SignalStore(w.store.db(), clock)
              .insertSignals({{kind, name, url, "headline", body, clock.now() - age * kDay}});
          SignalStore(w.store.db(), clock)
              .markSignals({w.store.db().scalarInt("SELECT id FROM signal WHERE url = ?", {url})}, 1, w.events[event]);
        });
        return;
      }
      case Change::Edge: {
        const std::size_t event = pick(changed.events.size());
        const std::size_t entity = pick(changed.entities.size());
        both([&](World& w) {
          NodeStore(w.store.db(), clock)
              .upsertEdge(w.events[event], w.entities[entity], "involves", 1, 1, "test", "", EdgeMerge::Replace);
        });
        return;
      }
      case Change::EdgeGone: {
        const std::int64_t edges = changed.store.db().scalarInt("SELECT count(*) FROM edge");
        if (edges == 0) return;
        const std::size_t nth = pick(static_cast<std::size_t>(edges));
        both([&](World& w) {
          w.store.db().execute("DELETE FROM edge WHERE id = (SELECT id FROM edge ORDER BY id LIMIT 1 OFFSET ?)",
                               {static_cast<std::int64_t>(nth)});
        });
        return;
      }
      case Change::Vector: {
        const std::size_t event = pick(changed.events.size());
        const std::vector<float> vector = randomVector(random);
        both([&](World& w) { NodeStore(w.store.db(), clock).setEmbedding(w.events[event], vector); });
        return;
      }
      case Change::OtherLengthVector: {
        const std::size_t event = pick(changed.events.size());
        const std::vector<float> vector = randomVector(random, 3);
        both([&](World& w) { NodeStore(w.store.db(), clock).setEmbedding(w.events[event], vector); });
        return;
      }
      // Seldom, so that the index is mostly behind by what it holds itself.
      case Change::VectorLogRestarted:
        if (chance(0.2)) both([&](World& w) { VectorStore(w.store.db()).watch(); });
        return;
      case Change::CopyDamaged: {
        if (!chance(0.2)) return;
        const std::string path = VectorFile::pathFor(changed.store.db().path());
        std::error_code error;
        if (std::filesystem::file_size(path, error) < 4096 + 64 || error) return;
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 + static_cast<std::streamoff>(pick(64)));
        file.put('\x7f');
        return;
      }
      case Change::VectorGone: {
        const std::size_t event = pick(changed.events.size());
        both([&](World& w) {
          w.store.db().execute("UPDATE node_vector SET embedding = NULL WHERE node_id = ?", {w.events[event]});
        });
        return;
      }
      case Change::Forecast: {
        const std::size_t question = pick(changed.questions.size());
        const double p = chance(0.1) ? 0.995 : std::uniform_real_distribution<double>(0.05, 0.95)(random);
        both([&](World& w) { QuestionStore(w.store.db(), clock).setQuestionProbability(w.questions[question], p); });
        return;
      }
      case Change::MarketPrice: {
        const std::size_t question = pick(changed.questions.size());
        const double p = std::uniform_real_distribution<double>(0, 1)(random);
        both([&](World& w) {
          w.store.db().execute("UPDATE question SET market_prob = ? WHERE id = ?", {p, w.questions[question]});
        });
        return;
      }
      case Change::NewQuestion: {
        const std::vector<float> vector = randomVector(random);
        both([&](World& w) {
          const std::int64_t id = QuestionStore(w.store.db(), clock)
                                      .upsertQuestion({"Question " + std::to_string(w.questions.size()), "",
                                                       std::nullopt, "", "user", "", "", std::nullopt})
                                      .id;
          QuestionStore(w.store.db(), clock).setQuestionEmbedding(id, vector);
          w.questions.push_back(id);
        });
        return;
      }
      case Change::QuestionResolved: {
        const std::size_t question = pick(changed.questions.size());
        both([&](World& w) {
          EXPECT_TRUE(QuestionStore(w.store.db(), clock).resolveQuestion(w.questions[question], QuestionStatus::Yes));
        });
        return;
      }
      case Change::HalfLife: {
        const char* natures[] = {"rumour", "statement", "data"};
        const std::string nature = natures[pick(3)];
        const double days = std::uniform_real_distribution<double>(2, 20)(random);
        both([&](World& w) { EvidenceStore(w.store.db()).setHalfLife(*natureFromText(nature), days); });
        return;
      }
      case Change::SourceRecord: {
        const std::string name = "Source " + std::to_string(pick(4));
        const double alpha = std::uniform_real_distribution<double>(1, 9)(random);
        both([&](World& w) {
          w.store.db().execute("INSERT OR REPLACE INTO source_score(name, alpha, beta) VALUES(?, ?, 2)", {name, alpha});
        });
        return;
      }
      case Change::Salience: {
        const std::size_t event = pick(changed.events.size());
        const double salience = std::uniform_real_distribution<double>(0.1, 1)(random);
        both([&](World& w) {
          w.store.db().execute("UPDATE node SET salience = ? WHERE id = ?", {salience, w.events[event]});
        });
        return;
      }
      case Change::Nature: {
        const std::size_t event = pick(changed.events.size());
        const char* nature = chance(0.5) ? "action" : "forecast";
        both([&](World& w) {
          w.store.db().execute("UPDATE node SET nature = ? WHERE id = ?", {nature, w.events[event]});
        });
        return;
      }
      case Change::StoredRowWritten: {
        const std::size_t event = pick(changed.events.size());
        const bool surprise = chance(0.5);
        both([&](World& w) {
          w.store.db().execute(surprise ? "UPDATE weight SET surprise = 0 WHERE node_id = ?"
                                        : "UPDATE weight SET consequence = 1.23 WHERE node_id = ?",
                               {w.events[event]});
        });
        return;
      }
      case Change::EventGone: {
        if (changed.events.size() < 4) return;
        const std::size_t event = pick(changed.events.size());
        both([&](World& w) {
          w.store.db().execute("DELETE FROM node WHERE id = ?", {w.events[event]});
          w.events.erase(w.events.begin() + static_cast<std::ptrdiff_t>(event));
        });
        return;
      }
      case Change::SignalGone: {
        if (changed.signals == 0) return;
        const std::int64_t signal = static_cast<std::int64_t>(pick(static_cast<std::size_t>(changed.signals))) + 1;
        both([&](World& w) { w.store.db().execute("DELETE FROM signal WHERE id = ?", {signal}); });
        return;
      }
      case Change::SecondReporter: {
        const std::size_t event = pick(changed.events.size());
        const std::string name = "Outlet " + std::to_string(pick(3));
        both([&](World& w) {
          const std::string url = "https://signals.test/" + std::to_string(++w.signals);
          SignalStore(w.store.db(), clock).insertSignals({{"rss", name, url, "headline", "", clock.now()}});
          SignalStore(w.store.db(), clock)
              .markSignals({w.store.db().scalarInt("SELECT id FROM signal WHERE url = ?", {url})}, 1, w.events[event]);
        });
        return;
      }
      case Change::TimeSmall:
        clock.advance(std::uniform_real_distribution<double>(1, 60)(random));
        return;
      case Change::TimeBeyondHorizon:
        clock.advance(std::uniform_real_distribution<double>(150, 1200)(random));
        return;
      case Change::TimeHours:
        clock.advance(std::uniform_real_distribution<double>(1, 12)(random) * 3600);
        return;
      case Change::TimeDays:
        clock.advance(std::uniform_real_distribution<double>(0.5, 3)(random) * kDay);
        return;
    }
  }

  // A signal of `source` (one of twelve, of three kinds) read into the event at `at` in both
  // worlds, published `age` days ago.
  void reportBy(std::size_t at, int source, double age) {
    const char* kinds[] = {"rss", "community", "scan"};
    const std::string kind = kinds[source % 3];
    const std::string name = "Outlet " + std::to_string(source);
    const std::string body = kind == "scan" ? "Source: https://www.desk" + std::to_string(source) + ".org/a" : "";
    both([&](World& w) {
      const std::string url = "https://signals.test/" + std::to_string(++w.signals);
      SignalStore(w.store.db(), clock).insertSignals({{kind, name, url, "headline", body, clock.now() - age * kDay}});
      SignalStore(w.store.db(), clock)
          .markSignals({w.store.db().scalarInt("SELECT id FROM signal WHERE url = ?", {url})}, 1, w.events[at]);
    });
  }

  // A graph built like a user's, in small: `count` current events created over the last 30
  // days, most with a vector, a third reported by some of twelve sources (a few by two),
  // each involving one to three of `count` / 25 entities (the first few are hubs), and three
  // open questions with vectors.
  void realisticGraph(std::mt19937& random, int count) {
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < count / 25; ++i) {
      both([&](World& w) {
        w.entities.push_back(NodeStore(w.store.db(), clock)
                                 .upsert(NodeKind::Entity, "", "Actor " + std::to_string(i), "", "", std::nullopt,
                                         std::nullopt, std::nullopt, 0.5)
                                 .id);
      });
    }
    for (int i = 0; i < 3; ++i) apply(Change::NewQuestion, random);
    const char* natures[] = {nullptr, "rumour", "statement", "action", "data"};
    for (int i = 0; i < count; ++i) {
      const double age = 30 * unit(random);
      const double salience = 0.1 + 0.9 * unit(random);
      const char* nature = natures[std::uniform_int_distribution<int>(0, 4)(random)];
      const bool embedded = unit(random) < 0.9;
      const std::vector<float> vector = randomVector(random);
      both([&](World& w) {
        const std::int64_t id = NodeStore(w.store.db(), clock)
                                    .upsert(NodeKind::Event, "current", "Event " + std::to_string(w.events.size()), "",
                                            "", std::nullopt, std::nullopt, std::nullopt, salience)
                                    .id;
        w.store.db().execute(
            "UPDATE node SET created_at = ?, nature = ? WHERE id = ?",
            {clock.now() - age * kDay, nature ? std::optional<std::string>(nature) : std::nullopt, id});
        if (embedded) NodeStore(w.store.db(), clock).setEmbedding(id, vector);
        w.events.push_back(id);
      });
      const std::size_t at = changed.events.size() - 1;
      if (unit(random) < 0.33) {
        reportBy(at, std::uniform_int_distribution<int>(0, 11)(random), age * unit(random));
        if (unit(random) < 0.2) reportBy(at, std::uniform_int_distribution<int>(0, 11)(random), age * unit(random));
      }
      const int involved = std::uniform_int_distribution<int>(1, 3)(random);
      for (int e = 0; e < involved; ++e) {
        // Skewed towards the first entities: a few hubs.
        const auto entity =
            static_cast<std::size_t>(static_cast<double>(changed.entities.size()) * std::pow(unit(random), 3));
        both([&](World& w) {
          NodeStore(w.store.db(), clock)
              .upsertEdge(w.events[at], w.entities[entity], "involves", 1, 1, "test", "", EdgeMerge::Replace);
        });
      }
    }
  }

  // A graph of inferred statements, as before classification: `count` current events of the
  // last 10 days without a kind, so that all age alike and come due together, each with a
  // vector near the questions' axis, so that the two open questions bear on most of them; a
  // fifth reported by one of three outlets only, so that their first reporters' credits fall
  // due over the days.
  void inferredGraph(std::mt19937& random, int count) {
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 2; ++i) apply(Change::NewQuestion, random);
    const std::vector<float> asked = {0.9f, 0.3f, 0.3f, 0.1f};
    both([&](World& w) {
      for (std::int64_t q : w.questions) QuestionStore(w.store.db(), clock).setQuestionEmbedding(q, asked);
    });
    for (int i = 0; i < count; ++i) {
      const double age = 10 * unit(random);
      std::vector<float> vector = {3.0f, static_cast<float>(unit(random)), static_cast<float>(unit(random)),
                                   static_cast<float>(unit(random))};
      float norm = 0;
      for (float x : vector) norm += x * x;
      for (float& x : vector) x /= std::sqrt(norm);
      both([&](World& w) {
        const std::int64_t id = NodeStore(w.store.db(), clock)
                                    .upsert(NodeKind::Event, "current", "Said " + std::to_string(w.events.size()), "",
                                            "", std::nullopt, std::nullopt, std::nullopt, 0.5)
                                    .id;
        w.store.db().execute("UPDATE node SET created_at = ? WHERE id = ?", {clock.now() - age * kDay, id});
        NodeStore(w.store.db(), clock).setEmbedding(id, vector);
        w.events.push_back(id);
      });
      if (unit(random) < 0.2) reportBy(changed.events.size() - 1, 3 * static_cast<int>(3 * unit(random)), age);
    }
  }

  // Weighs what changed in the first world and every event in the second, at the same time;
  // their outcomes must be the same, and the first gives the number of current events.
  void weighBoth(const std::string& step) {
    const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
    const std::int64_t weighed = reweigh(changed.store, clock, failed, WeighingScope::Changed,
                                         [&]() -> const VectorIndex& { return changed.index; });
    reweigh(every.store, clock, failed, WeighingScope::Every, {}, everyChunk);
    EXPECT_EQ(outcome(changed.store), outcome(every.store)) << step;
    EXPECT_EQ(weighed, currentEvents(changed)) << step;
  }

  static std::int64_t currentEvents(World& w) {
    return w.store.db().scalarInt("SELECT count(*) FROM node WHERE kind = 'event' AND subkind = 'current'");
  }

  // A small graph built like a user's through a day of use (below).
  void dayOfUse();

  std::int64_t changeCount(World& w) {
    return w.store.db().scalarInt("SELECT value FROM kv WHERE key = 'weights.changes'");
  }
};

TEST_F(WeighingChangesTest, WeighingWhatChangedEqualsWeighingEveryEvent) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    both([&](World& w) {
      for (int i = 0; i < 5; ++i) {
        w.entities.push_back(NodeStore(w.store.db(), clock)
                                 .upsert(NodeKind::Entity, "",
                                         "Actor " + std::to_string(i) + " " + std::to_string(seed), "", "",
                                         std::nullopt, std::nullopt, std::nullopt, 0.5)
                                 .id);
      }
    });
    // With odd seeds an entity's vector fixes the index's dimension (its first node), so
    // that the index holds most vectors of new events itself; with even ones the first
    // event's does, and a change of it makes the index's copy anew.
    if (seed % 2 == 1) {
      const std::vector<float> anchor = randomVector(random);
      both([&](World& w) { NodeStore(w.store.db(), clock).setEmbedding(w.entities.front(), anchor); });
    }
    for (int i = 0; i < 2; ++i) apply(Change::NewQuestion, random);
    for (int i = 0; i < 12; ++i) newEvent(random);
    std::string before;
    int moved = 0;  // the steps after which the weights differ from the step before
    for (int step = 0; step < 120; ++step) {
      const int changes = std::uniform_int_distribution<int>(1, 3)(random);
      std::string applied;
      for (int c = 0; c < changes; ++c) {
        const auto change = static_cast<Change>(std::uniform_int_distribution<int>(0, kChangeKinds - 1)(random));
        apply(change, random);
        applied += std::to_string(static_cast<int>(change)) + " ";
      }
      clock.advance(std::uniform_real_distribution<double>(0.5, 30)(random));
      const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
      const std::int64_t weighed = reweigh(changed.store, clock, failed, WeighingScope::Changed,
                                           [&]() -> const VectorIndex& { return changed.index; });
      reweigh(every.store, clock, failed, WeighingScope::Every);
      const std::string after = outcome(every.store);
      ASSERT_EQ(outcome(changed.store), after) << "step " << step << ", changes " << applied;
      ASSERT_EQ(weighed, currentEvents(changed)) << "step " << step << ", changes " << applied;
      moved += after != before ? 1 : 0;
      before = after;
    }
    // Most steps moved some weight, and the kept degrees are those of the edges.
    EXPECT_GT(moved, 60);
    EXPECT_EQ(
        changed.store.db().query("SELECT entity_id, degree FROM weighing_degree ORDER BY entity_id").size(),
        changed.store.db().query("SELECT dst, count(*) FROM edge WHERE relation = 'involves' GROUP BY dst").size());
    both([&](World& w) {
      w.store.db().execute("DELETE FROM node");
      w.store.db().execute("DELETE FROM question");
      w.store.db().execute("DELETE FROM signal");
      w.store.db().execute("DELETE FROM source_score");
      w.store.db().execute("DELETE FROM weight_param");
      w.events.clear();
      w.entities.clear();
      w.questions.clear();
    });
  }
}

// The stored bearings of the current events, full precision.
std::string bearings(Store& store) {
  std::string text;
  for (const Row& row : store.db().query(
           "SELECT b.question_id, b.node_id, b.similarity FROM weighing_bearing b JOIN node n ON n.id = b.node_id "
           "WHERE n.kind = 'event' AND n.subkind = 'current' ORDER BY b.question_id, b.node_id")) {
    text += fmt::format("bearing {} {} {}\n", row.int64(0), row.int64(1), row.real(2));
  }
  return text;
}

// The unit vector along `v`.
std::vector<float> unit(std::vector<float> v) {
  float norm = 0;
  for (float x : v) norm += x * x;
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// A question asked in `w`, with `vector` when given; its id.
std::int64_t ask(World& w, const Clock& clock, const std::optional<std::vector<float>>& vector) {
  QuestionStore questions(w.store.db(), clock);
  const std::int64_t id = questions
                              .upsertQuestion({"Question " + std::to_string(w.questions.size()), "", std::nullopt, "",
                                               "user", "", "", std::nullopt})
                              .id;
  if (vector) questions.setQuestionEmbedding(id, *vector);
  w.questions.push_back(id);
  return id;
}

// A question asked, closed, deleted or given another vector moves only the consequence of the
// events its vector is close to (or was), which a pass of what changed works out from the
// stored similarities and the new question's: after each step, its weight rows, node weights
// and bearings are those a pass over every event leaves, at the same time.
TEST_F(WeighingChangesTest, AMovedQuestionWeighsAsAFullPass) {
  std::mt19937 random(21);
  realisticGraph(random, 300);
  weighBoth("first pass");
  const auto askBoth = [&](const std::optional<std::vector<float>>& vector) {
    both([&](World& w) { ask(w, clock, vector); });
  };
  const auto close = [&](std::size_t question) {
    both([&](World& w) {
      EXPECT_TRUE(QuestionStore(w.store.db(), clock).resolveQuestion(w.questions[question], QuestionStatus::No));
    });
  };
  const auto embed = [&](std::size_t question, const std::vector<float>& vector) {
    both([&](World& w) { QuestionStore(w.store.db(), clock).setQuestionEmbedding(w.questions[question], vector); });
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      // Near the axis most events lie near, as three of the questions already are: it bears on
      // events above and below 0.45, and takes a place in the three largest of some.
      {"a question near most events",
       [&] {
         askBoth(unit({1, 0.1f, 0, 0}));
       }},
      {"a question far from most events",
       [&] {
         askBoth(unit({0, 0, 0, 1}));
       }},
      {"a question closed", [&] { close(0); }},
      {"a question deleted",
       [&] { both([&](World& w) { QuestionStore(w.store.db(), clock).deleteQuestion(w.questions[1]); }); }},
      {"a question's vector changed",
       [&] {
         embed(2, unit({0.2f, 1, 0, 0}));
       }},
      {"a question asked without a vector yet", [&] { askBoth(std::nullopt); }},
      {"that question embedded",
       [&] {
         embed(changed.questions.size() - 1, unit({1, 0, 0.2f, 0}));
       }},
      {"a question's vector set again as it was",
       [&] {
         embed(3, unit({1, 0.1f, 0, 0}));
       }},
      {"several at once",
       [&] {
         askBoth(unit({1, 0, 0, 0.3f}));
         askBoth(unit({0.3f, 0, 1, 0}));
         close(4);
         embed(changed.questions.size() - 3, unit({1, 0.3f, 0.3f, 0}));
       }},
      {"with a new event, a moved probability and a source's record",
       [&] {
         askBoth(unit({1, 0, 0.1f, 0.1f}));
         newEvent(random);
         both([&](World& w) {
           QuestionStore(w.store.db(), clock).setQuestionProbability(w.questions[3], 0.8);
           w.store.db().execute("INSERT OR REPLACE INTO source_score(name, alpha, beta) VALUES('Outlet 1', 7, 2)");
         });
       }},
      {"a question of another length, and an event's vector of that length",
       [&] {
         apply(Change::OtherLengthVector, random);
         askBoth(unit({1, 0.2f, 0}));
       }},
      {"a question asked after the list of those weighed by was lost",
       [&] {
         changed.store.db().execute("DELETE FROM kv WHERE key = 'weights.questions'");
         askBoth(unit({1, 0.2f, 0.2f, 0}));
       }},
      {"every question closed",
       [&] {
         for (std::size_t q = 0; q < changed.questions.size(); ++q) {
           if (q != 1) close(q);  // the one deleted
         }
       }},
  };
  std::int64_t bearingMost = 0;
  for (const Step& step : steps) {
    step.change();
    clock.advance(30);
    weighBoth(step.name);
    EXPECT_EQ(bearings(changed.store), bearings(every.store)) << step.name;
    bearingMost =
        std::max(bearingMost, every.store.db().scalarInt("SELECT coalesce(max(n), 0) FROM (SELECT count(*) AS n FROM "
                                                         "weighing_bearing GROUP BY node_id)"));
  }
  // The steps moved what they are named for: after the first, some event bore on more than three
  // questions at once.
  EXPECT_GE(bearingMost, 4);
}

// A moved question weighs again only the events its vector is close to, or was: every other
// event keeps its stored consequence, here set by hand (and not noted) to what no pass gives,
// which a pass over every event would write anew.
TEST_F(WeighingChangesTest, AMovedQuestionWeighsOnlyTheEventsItBearsOn) {
  std::mt19937 random(22);
  for (int i = 0; i < 3; ++i) apply(Change::NewQuestion, random);
  for (int i = 0; i < 80; ++i) newEvent(random);
  World& w = changed;
  SQLiteDB& db = w.store.db();
  const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
  reweigh(w.store, clock, failed);
  // The events bearing on each question, by question.
  const auto bearing = [&] {
    std::map<std::int64_t, std::set<std::int64_t>> events;
    for (const Row& row : db.query("SELECT question_id, node_id FROM weighing_bearing")) {
      events[row.int64(0)].insert(row.int64(1));
    }
    return events;
  };
  struct Case {
    const char* name;
    std::function<std::int64_t()> change;  // gives the question moved
  };
  const std::vector<Case> cases = {
      {"asked",
       [&] {
         return ask(w, clock, unit({1, 0.1f, 0, 0}));
       }},
      {"given another vector",
       [&] {
         QuestionStore(db, clock).setQuestionEmbedding(w.questions[1], unit({0.1f, 1, 0, 0}));
         return w.questions[1];
       }},
      {"closed",
       [&] {
         EXPECT_TRUE(QuestionStore(db, clock).resolveQuestion(w.questions[0], QuestionStatus::Yes));
         return w.questions[0];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.withoutTriggers([&] { db.execute("UPDATE weight SET consequence = 1.37"); });
    std::map<std::int64_t, std::set<std::int64_t>> before = bearing();
    const std::int64_t question = c.change();
    reweigh(w.store, clock, failed);
    // The events it bears on, or bore on.
    std::set<std::int64_t> moved = before[question];
    std::map<std::int64_t, std::set<std::int64_t>> after = bearing();
    moved.insert(after[question].begin(), after[question].end());
    std::set<std::int64_t> weighed;
    for (const Row& row : db.query("SELECT node_id FROM weight WHERE consequence != 1.37"))
      weighed.insert(row.int64(0));
    EXPECT_FALSE(weighed.empty());
    EXPECT_TRUE(std::includes(moved.begin(), moved.end(), weighed.begin(), weighed.end()))
        << weighed.size() << " weighed, " << moved.size() << " bearing";
    EXPECT_LT(moved.size(), db.scalarInt("SELECT count(*) FROM weight") / 2);
  }
}

// The first pass over new events (the default half-lives still unwritten) clears what the
// triggers noted and marks the database steady: the next start weighs nothing.
TEST_F(WeighingChangesTest, TheFirstPassClearsItsNotes) {
  std::mt19937 random(7);
  for (int i = 0; i < 6; ++i) newEvent(random);
  apply(Change::NewQuestion, random);
  ASSERT_EQ(changed.store.db().scalarInt("SELECT count(*) FROM weight_param"), 0);
  const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
  EXPECT_EQ(reweigh(changed.store, clock, failed), 6);
  EXPECT_GT(changed.store.db().scalarInt("SELECT count(*) FROM weight_param"), 0);
  EXPECT_EQ(changed.store.db().scalarInt("SELECT count(*) FROM weighing_stale"), 0);
  EXPECT_EQ(changed.store.db().scalarInt("SELECT count(*) FROM kv WHERE key = 'weights.steady'"), 1);
  // The next pass reads only the mark: no weight row is written again.
  const std::string weights = outcome(changed.store);
  const std::int64_t count = changed.store.db().scalarInt("SELECT value FROM kv WHERE key = 'weights.changes'");
  clock.advance(1);
  EXPECT_EQ(reweigh(changed.store, clock, failed), 6);
  EXPECT_EQ(changed.store.db().scalarInt("SELECT value FROM kv WHERE key = 'weights.changes'"), count);
  EXPECT_EQ(outcome(changed.store), weights);
}

// On a graph of inferred statements whose questions bear on most events, the kinds of change
// that move many weights at once: every event due together, a question's probability moved a
// little and a lot, first reporters' credits falling due, and these together; a probability
// moved over bearings kept without their similarities (as an older file keeps them), and over
// event vectors overwritten behind the weighing's back, which a moved probability must not read.
TEST_F(WeighingChangesTest, InferredStatementsWeighAsAFullPassWhenManyMoveAtOnce) {
  std::mt19937 random(13);
  inferredGraph(random, 400);
  weighBoth("first pass");
  ASSERT_GT(changed.store.db().scalarInt("SELECT count(DISTINCT node_id) FROM weighing_bearing"), 200);
  struct Step {
    const char* name;
    std::function<void()> apply;
    bool moves = false;  // the step must move some weight (so that equality says something)
  };
  const auto probability = [&](double p) {
    both([&](World& w) { QuestionStore(w.store.db(), clock).setQuestionProbability(w.questions.front(), p); });
  };
  const std::vector<Step> steps = {
      {"all due after idle minutes", [&] { clock.advance(20 * 60); }},
      {"a probability moved by 0.01", [&] { probability(0.51); }},
      {"a probability moved by 0.3", [&] { probability(0.81); }},
      {"credits falling due", [&] { clock.advance(kDay); }},
      {"a credit a second after the last pass", [&] { clock.advance(1); }},
      {"all due, a probability and credits together",
       [&] {
         probability(0.4);
         clock.advance(2 * kDay);
       }},
      {"the other question moved",
       [&] {
         both([&](World& w) { QuestionStore(w.store.db(), clock).setQuestionProbability(w.questions.back(), 0.2); });
       }},
      {"a probability moved over bearings without similarities",
       [&] {
         changed.store.db().execute("UPDATE weighing_bearing SET similarity = NULL");
         probability(0.95);
       },
       true},
      {"a probability moved over vectors it must not read",
       [&] {
         SQLiteDB& db = changed.store.db();
         db.withoutTriggers([&] { db.execute("UPDATE node_vector SET embedding = zeroblob(length(embedding))"); });
         probability(0.97);
       },
       true},
  };
  const std::int64_t question = changed.questions.front();
  for (const Step& step : steps) {
    const std::string before = outcome(every.store);
    step.apply();
    clock.advance(1);
    weighBoth(step.name);
    if (step.moves) {
      EXPECT_NE(outcome(every.store), before) << step.name;
    }
  }
  // The events bearing on the moved question had their similarities kept again.
  EXPECT_EQ(changed.store.db().scalarInt("SELECT count(*) FROM weighing_bearing WHERE similarity IS NULL AND node_id "
                                         "IN (SELECT node_id FROM weighing_bearing WHERE question_id = ?)",
                                         {question}),
            0);
}

// Credits falling due one after another, with events added, removed and moved out of the
// current ones between them: a pass of what changed takes the number of current events it
// gives from the last pass's mark while nothing changed, and that number must follow every
// event that came or went; the weights stay those of a full pass throughout.
TEST_F(WeighingChangesTest, TheCountOfCurrentEventsFollowsEventsBetweenCredits) {
  std::mt19937 random(17);
  realisticGraph(random, 200);
  weighBoth("first pass");
  const auto newEventReported = [&] {
    newEvent(random);
    reportBy(changed.events.size() - 1, 3, 0);
  };
  struct Step {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Step> steps = {
      {"credits falling due", [&] { clock.advance(6 * 3600); }},
      {"an event added", newEventReported},
      {"a credit after it", [&] { clock.advance(3600); }},
      {"nothing but time", [&] { clock.advance(3 * 3600); }},
      {"an event deleted",
       [&] {
         both([&](World& w) {
           w.store.db().execute("DELETE FROM node WHERE id = ?", {w.events.front()});
           w.events.erase(w.events.begin());
         });
       }},
      {"a credit after it", [&] { clock.advance(3600); }},
      {"an event no longer current",
       [&] {
         both([&](World& w) {
           w.store.db().execute("UPDATE node SET subkind = 'historical' WHERE id = ?", {w.events.front()});
           w.events.erase(w.events.begin());
         });
       }},
      {"a credit after it", [&] { clock.advance(3600); }},
      {"two added and one deleted at once",
       [&] {
         newEventReported();
         newEventReported();
         both([&](World& w) {
           w.store.db().execute("DELETE FROM node WHERE id = ?", {w.events.front()});
           w.events.erase(w.events.begin());
         });
         clock.advance(2 * kDay);
       }},
      {"credits after them", [&] { clock.advance(5 * kDay); }},
  };
  const std::int64_t creditedBefore = changed.store.db().scalarInt("SELECT count(*) FROM weight WHERE credited = 1");
  for (const Step& step : steps) {
    step.apply();
    clock.advance(1);
    weighBoth(step.name);
  }
  EXPECT_GT(changed.store.db().scalarInt("SELECT count(*) FROM weight WHERE credited = 1"), creditedBefore);
}

// A small graph built like a user's goes through a day of use: the first start after it was
// written, the command after it, idle minutes (every event due), hours in which first
// reporters' credits fall due, a forecast, an ingest with new events and second reporters, a
// raw node insert, idle days, and random changes; after each, weighing what changed gives what
// a full pass over every event gives.
TEST_F(WeighingChangesTest, AGraphLikeAUsersWeighsAsAFullPassThroughADayOfUse) { dayOfUse(); }

// The same day with the pass over every event decided and written seven events at a time:
// chunk edges fall between an event's row and its credit's turn, and between the events of
// one source; then a row refused in the last chunk takes the earlier chunks' rows with it.
TEST_F(WeighingChangesTest, APassInSmallChunksWeighsAsAWholeOne) {
  everyChunk = 7;
  dayOfUse();
  const std::string before = outcome(every.store);
  const std::int64_t last =
      every.store.db().scalarInt("SELECT max(id) FROM node WHERE kind = 'event' AND subkind = 'current'");
  every.store.db().executeScript("CREATE TEMP TRIGGER refuse_last BEFORE UPDATE ON weight WHEN NEW.node_id = " +
                                 std::to_string(last) + " BEGIN SELECT RAISE(ABORT, 'last row refused'); END;");
  std::vector<std::string> lines;
  clock.advance(3 * kDay);
  const std::int64_t events = reweigh(
      every.store, clock, [&](const std::string& line) { lines.push_back(line); }, WeighingScope::Every, {},
      everyChunk);
  EXPECT_EQ(events,
            every.store.db().scalarInt("SELECT count(*) FROM node WHERE kind = 'event' AND subkind = 'current'"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("last row refused"), std::string::npos) << lines[0];
  EXPECT_EQ(outcome(every.store), before);
}

// The definitions of the two node indexes that hold the weight, as the schema holds them.
std::string weightIndexSchemaText(SQLiteDB& db) {
  return db
      .query(
          "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master WHERE name IN "
          "('node_event_time', 'node_sphere') ORDER BY name)")[0]
      .text(0);
}

// The two node indexes that hold the weight hold every current event's weight the rows hold
// (a sum above 0, read by each index and by none).
void expectIndexesHoldTheWeights(SQLiteDB& db) {
  const auto sumFrom = [&](const std::string& from) {
    return db.scalarDouble("SELECT sum(weight) FROM " + from + " WHERE kind = 'event' AND subkind = 'current'");
  };
  const double rows = sumFrom("node NOT INDEXED");
  EXPECT_GT(rows, 0);
  EXPECT_NEAR(sumFrom("node INDEXED BY node_event_time"), rows, 1e-9);
  EXPECT_NEAR(sumFrom("node INDEXED BY node_sphere"), rows, 1e-9);
}

// A pass over every event that writes the weights of most events sets the node indexes that
// hold the weight aside and makes them again after its writes: the schema's definitions come
// back, the database is whole, the entries hold the weights the pass wrote, and the
// connection's settings are as before. A pass that writes few weights leaves the indexes be;
// one that fails after setting them aside leaves them as they were.
TEST_F(WeighingChangesTest, APassWritingMostWeightsMakesTheirIndexesAgain) {
  everyChunk = 7;
  std::mt19937 random(13);
  inferredGraph(random, 200);
  weighBoth("first pass");
  SQLiteDB& db = every.store.db();
  // The schema's version, which each index dropped or made moves on.
  const auto entries = [&] { return db.scalarInt("PRAGMA schema_version"); };
  const auto definitions = [&] { return weightIndexSchemaText(db); };
  const auto settings = [&] {
    return fmt::format("temp_store {} cache_size {} secure_delete {}", db.scalarInt("PRAGMA temp_store"),
                       db.scalarInt("PRAGMA cache_size"), db.scalarInt("PRAGMA secure_delete"));
  };
  // The sum of the current events' weights as the rows hold them, and as each index does.
  const std::string definitionsBefore = definitions();
  ASSERT_NE(definitionsBefore.find("node_sphere"), std::string::npos);
  const std::string settingsBefore = settings();

  std::int64_t before = entries();
  clock.advance(20 * 60);
  weighBoth("all due after idle minutes");
  EXPECT_NE(entries(), before);
  EXPECT_EQ(definitions(), definitionsBefore);
  EXPECT_EQ(db.query("PRAGMA integrity_check")[0].text(0), "ok");
  expectIndexesHoldTheWeights(db);
  EXPECT_EQ(settings(), settingsBefore);

  before = entries();
  clock.advance(1);
  weighBoth("a second later");
  EXPECT_EQ(entries(), before);

  const std::int64_t last = db.scalarInt("SELECT max(id) FROM node WHERE kind = 'event' AND subkind = 'current'");
  db.executeScript("CREATE TEMP TRIGGER refuse_last BEFORE UPDATE ON weight WHEN NEW.node_id = " +
                   std::to_string(last) + " BEGIN SELECT RAISE(ABORT, 'last row refused'); END;");
  const std::string weights = outcome(every.store);
  std::vector<std::string> lines;
  clock.advance(20 * 60);
  reweigh(
      every.store, clock, [&](const std::string& line) { lines.push_back(line); }, WeighingScope::Every, {},
      everyChunk);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("last row refused"), std::string::npos) << lines[0];
  EXPECT_EQ(outcome(every.store), weights);
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(db.query("PRAGMA integrity_check")[0].text(0), "ok");
  EXPECT_EQ(settings(), settingsBefore);
}

// A pass in pieces over every event that writes most weights sets the node indexes that hold
// the weight aside for its pieces and makes them again after the last: a reader between two
// pieces finds the rows of one pass without them, and after the pass they are the schema's,
// with the weights the rows hold. A pass that fails midway makes them again all the same; one
// that finds an index missing (left so by a process that ended midway) makes it again.
TEST_F(WeighingChangesTest, APassInPiecesSetsTheWeightIndexesAsideAndMakesThemAgain) {
  everyChunk = 7;
  std::mt19937 random(37);
  inferredGraph(random, 200);
  weighBoth("first pass");
  SQLiteDB& db = every.store.db();
  const std::string definitionsBefore = weightIndexSchemaText(db);
  ASSERT_NE(definitionsBefore.find("node_sphere"), std::string::npos);
  const std::string file = folder.file("every.sqlite").string();
  struct Case {
    const char* name;
    const char* before;   // run before the pass
    const char* refusal;  // a trigger that fails the pass midway, or none
  };
  for (const Case& c : {Case{"both in place", "", nullptr}, Case{"one missing", "DROP INDEX node_sphere;", nullptr},
                        Case{"a pass that fails midway", "",
                             "CREATE TEMP TRIGGER refuse_one BEFORE UPDATE ON weight WHEN NEW.node_id = "
                             "(SELECT max(node_id) FROM weight) BEGIN SELECT RAISE(ABORT, 'row refused'); END;"}}) {
    SCOPED_TRACE(c.name);
    db.executeScript(c.before);
    if (c.refusal) db.executeScript(c.refusal);
    SQLiteDB other(file, nullptr);
    int pieces = 0;
    int asideBetween = 0;
    weighing::setAfterPiece([&] {
      ++pieces;
      asideBetween += other.scalarInt(
                          "SELECT count(*) FROM sqlite_master WHERE name IN "
                          "('node_event_time', 'node_sphere')") == 0
                          ? 1
                          : 0;
      EXPECT_EQ(other.scalarInt("SELECT count(*) FROM node n JOIN weight w ON w.node_id = n.id "
                                "WHERE n.weight IS NOT w.effective AND n.kind = 'event'"),
                0);
    });
    clock.advance(20 * 60);
    std::vector<std::string> lines;
    reweigh(
        every.store, clock, [&](const std::string& line) { lines.push_back(line); }, WeighingScope::Every, {},
        everyChunk, WeighingFailure::Logged, 5);
    weighing::setAfterPiece({});
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(asideBetween, pieces);
    EXPECT_EQ(lines.size(), c.refusal ? 1u : 0u);
    EXPECT_EQ(weightIndexSchemaText(db), definitionsBefore);
    EXPECT_EQ(db.query("PRAGMA main.integrity_check")[0].text(0), "ok");
    expectIndexesHoldTheWeights(db);
    if (c.refusal) db.executeScript("DROP TRIGGER refuse_one;");
  }
}

// The node indexes that hold the weight, left missing by a pass that ended between setting them
// aside and making them again (a process killed), are made again by the next start, also one
// that finds the database steady; but not while a pass on another connection has them aside on
// purpose, between two of its pieces.
TEST_F(WeighingChangesTest, AStartRemakesTheWeightIndexesUnlessAPassHasThemAside) {
  everyChunk = 7;
  std::mt19937 random(41);
  inferredGraph(random, 200);
  weighBoth("first pass");
  SQLiteDB& db = every.store.db();
  const std::string definitions = weightIndexSchemaText(db);
  ASSERT_NE(definitions.find("node_sphere"), std::string::npos);
  const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
  for (const char* dropped : {"DROP INDEX node_event_time; DROP INDEX node_sphere;", "DROP INDEX node_sphere;"}) {
    SCOPED_TRACE(dropped);
    db.executeScript(dropped);
    clock.advance(1);
    reweigh(every.store, clock, failed);
    EXPECT_EQ(weightIndexSchemaText(db), definitions);
    expectIndexesHoldTheWeights(db);
  }

  SQLiteDB other(folder.file("every.sqlite").string(), nullptr);
  const auto indexesOf = [](SQLiteDB& on) {
    return on.scalarInt("SELECT count(*) FROM sqlite_master WHERE name IN ('node_event_time', 'node_sphere')");
  };
  int pieces = 0;
  int remadeBetween = 0;
  weighing::setAfterPiece([&] {
    ++pieces;
    weighing::remakeIndexesLeftAside(other);
    remadeBetween += indexesOf(other) != 0 ? 1 : 0;
  });
  clock.advance(20 * 60);
  reweigh(every.store, clock, failed, WeighingScope::Every, {}, everyChunk, WeighingFailure::Logged, 5);
  weighing::setAfterPiece({});
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(remadeBetween, 0);
  EXPECT_EQ(weightIndexSchemaText(db), definitions);
  EXPECT_EQ(db.query("PRAGMA main.integrity_check")[0].text(0), "ok");
}

// The node indexes a pass over every event set aside are made again by sorts that spill to
// temporary files; where no such file can be had (the directory for them full or unwritable),
// the sorts run in memory instead. Either way the weights are stored, the same as a pass that
// moves the entries one by one stores them, and the indexes are the schema's again.
TEST_F(WeighingChangesTest, APassThatCannotHaveItsScratchFilesStillStoresItsWeights) {
  everyChunk = 150;
  std::mt19937 random(29);
  inferredGraph(random, 600);
  // Wide entries, so that each index's sort outgrows the page cache and spills to files.
  both([&](World& w) { w.store.db().execute("UPDATE node SET domain = printf('%.5000d', id)"); });
  weighBoth("first pass");
  SQLiteDB& db = every.store.db();
  const auto definitions = [&] { return weightIndexSchemaText(db); };
  const std::string definitionsBefore = definitions();
  ASSERT_NE(definitionsBefore.find("node_sphere"), std::string::npos);
  struct Case {
    const char* name;
    bool refused;  // the directory for temporary files takes none while the pass runs
  };
  for (const Case& c : {Case{"scratch files to be had", false}, Case{"no scratch file to be had", true}}) {
    SCOPED_TRACE(c.name);
    clock.advance(20 * 60);
    const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
    reweigh(changed.store, clock, failed, WeighingScope::Changed,
            [&]() -> const VectorIndex& { return changed.index; });
    const std::int64_t version = db.scalarInt("PRAGMA schema_version");
    const std::int64_t rowsBefore = db.scalarInt("SELECT max(updated) FROM weight");
    {
      std::optional<test::RefusedTemporaryFiles> refused;
      if (c.refused) {
        refused.emplace(db);
        if (!refused->refusing()) GTEST_SKIP() << "SQLite refuses /proc for its temporary files but to the root user";
        // A sort as large as the remake's cannot be made in files now.
        EXPECT_THROW(db.withTemporaryFiles([&] { db.execute("CREATE INDEX probe ON node(domain, created_at)"); }),
                     SQLiteError);
      }
      reweigh(every.store, clock, failed, WeighingScope::Every, {}, everyChunk);
    }
    EXPECT_EQ(outcome(changed.store), outcome(every.store));
    EXPECT_GT(db.scalarInt("SELECT max(updated) FROM weight"), rowsBefore);
    // Set aside and made again.
    EXPECT_NE(db.scalarInt("PRAGMA schema_version"), version);
    EXPECT_EQ(definitions(), definitionsBefore);
    // Of the main database alone: a check of every one opens the temporary one, after which
    // SQLite switches the storage of temporaries no more inside a transaction.
    EXPECT_EQ(db.query("PRAGMA main.integrity_check")[0].text(0), "ok");
    expectIndexesHoldTheWeights(db);
    EXPECT_EQ(db.scalarInt("PRAGMA temp_store"), 2);
  }
}

// What a pass leaves for the passes after it: when each event falls due and the open
// questions it bears on.
std::string leftForLater(Store& store) {
  std::string text;
  for (const Row& row : store.db().query("SELECT node_id, due FROM weighing_due ORDER BY node_id")) {
    text += fmt::format("due {} {}\n", row.int64("node_id"), row.real("due"));
  }
  for (const Row& row : store.db().query(
           "SELECT question_id, node_id, similarity FROM weighing_bearing ORDER BY question_id, node_id")) {
    text += fmt::format("bearing {} {} {}\n", row.int64("question_id"), row.int64("node_id"), row.real("similarity"));
  }
  return text;
}

// Read and written seven events at a time, a pass over every event leaves the due times and
// bearings a whole one leaves; the due time of a node that is no current event any more
// goes, at a chunk's edge and inside one.
TEST_F(WeighingChangesTest, APassInSmallChunksLeavesTheDueTimesAndBearingsOfAWholeOne) {
  std::mt19937 random(5);
  realisticGraph(random, 300);
  for (int i = 0; i < 30; ++i) apply(Change::NewEvent, random);
  const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
  const auto weighBothWays = [&](const std::string& step) {
    reweigh(changed.store, clock, failed, WeighingScope::Every);
    reweigh(every.store, clock, failed, WeighingScope::Every, {}, 7);
    EXPECT_EQ(outcome(changed.store), outcome(every.store)) << step;
    EXPECT_EQ(leftForLater(changed.store), leftForLater(every.store)) << step;
  };
  weighBothWays("first pass");
  EXPECT_GT(every.store.db().scalarInt("SELECT count(*) FROM weighing_bearing"), 0);
  const std::vector<std::int64_t> gone = {changed.events[0], changed.events[7], changed.events[150]};
  for (const std::int64_t id : gone) {
    both([&](World& w) { w.store.db().execute("UPDATE node SET subkind = 'archived' WHERE id = ?", {id}); });
    EXPECT_EQ(every.store.db().scalarInt("SELECT count(*) FROM weighing_due WHERE node_id = ?", {id}), 1);
  }
  clock.advance(2 * kDay);
  weighBothWays("two days later");
  for (const std::int64_t id : gone) {
    EXPECT_EQ(every.store.db().scalarInt("SELECT count(*) FROM weighing_due WHERE node_id = ?", {id}), 0);
  }
}

// What the triggers noted for the next pass.
std::string notesLeft(Store& store) {
  std::string text;
  for (const char* query : {"SELECT 'stale ' || node_id FROM weighing_stale ORDER BY node_id",
                            "SELECT 'moved ' || entity_id FROM weighing_moved ORDER BY entity_id",
                            "SELECT 'source ' || name FROM weighing_moved_source ORDER BY name",
                            "SELECT 'question ' || question_id FROM weighing_moved_question ORDER BY question_id"}) {
    for (const Row& row : store.db().query(query)) text += row.text(0) + "\n";
  }
  return text;
}

// A pass written a few nodes to a transaction leaves what one written in a single transaction
// leaves, to the bit: the rows, node weights, credits, due times, bearings and notes, through
// a sequence of changes, for a plan decided before its writes and for a pass over every event
// read and written a chunk at a time.
TEST_F(WeighingChangesTest, APassInPiecesLeavesWhatOneTransactionLeaves) {
  struct Case {
    const char* name;
    WeighingScope scope;
    std::size_t chunk;
  };
  for (const Case& c : {Case{"a plan", WeighingScope::Changed, kWeighingChunk},
                        Case{"every event a chunk at a time", WeighingScope::Every, 50}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(17);
    realisticGraph(random, 300);
    const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
    const auto weighBothWays = [&](const std::string& step) {
      const std::int64_t pieces =
          reweigh(changed.store, clock, failed, c.scope, {}, c.chunk, WeighingFailure::Logged, 7);
      const std::int64_t whole = reweigh(every.store, clock, failed, c.scope, {}, c.chunk, WeighingFailure::Logged, 0);
      EXPECT_EQ(pieces, whole) << step;
      ASSERT_EQ(outcome(changed.store), outcome(every.store)) << step;
      ASSERT_EQ(leftForLater(changed.store), leftForLater(every.store)) << step;
      ASSERT_EQ(notesLeft(changed.store), notesLeft(every.store)) << step;
    };
    weighBothWays("first pass");
    for (int step = 0; step < 30; ++step) {
      const auto change = static_cast<Change>(std::uniform_int_distribution<int>(0, kChangeKinds - 1)(random));
      apply(change, random);
      clock.advance(std::uniform_real_distribution<double>(0.5, 30)(random));
      weighBothWays("step " + std::to_string(step) + ", change " + std::to_string(static_cast<int>(change)));
      if (HasFatalFailure()) return;
    }
    both([&](World& w) {
      for (const char* table : {"node", "question", "signal", "source_score", "weight_param"}) {
        w.store.db().execute(std::string("DELETE FROM ") + table);
      }
      w.events.clear();
      w.entities.clear();
      w.questions.clear();
    });
  }
}

// Between two pieces of a pass the database is free: another connection writes without waiting
// at all, and a reader finds each event's row and node weight of one pass. What the other
// connection changed stays noted (the pass had read before it), so that the next pass weighs it:
// the weights then are those of a pass over every event.
TEST_F(WeighingChangesTest, AnotherWriterBetweenPiecesLandsAndStaysNoted) {
  std::mt19937 random(23);
  realisticGraph(random, 300);
  const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
  reweigh(changed.store, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
  reweigh(every.store, clock, failed, WeighingScope::Every);
  // Every event comes due: the plan is decided first, then written in some forty pieces.
  clock.advance(3 * 3600);
  const std::int64_t last = changed.events.back();
  const std::string file = folder.file("changed.sqlite").string();
  SQLiteDB other(file, nullptr);
  int pieces = 0;
  int inconsistent = 0;
  weighing::setAfterPiece([&] {
    ++pieces;
    for (const Row& row : other.query("SELECT n.id FROM node n JOIN weight w ON w.node_id = n.id "
                                      "WHERE n.weight IS NOT w.effective AND n.kind = 'event'")) {
      ADD_FAILURE() << "node " << row.int64("id") << " between pieces " << pieces;
      ++inconsistent;
    }
    // After the first piece, before the last event's: it changes after the pass read it.
    if (pieces == 1) {
      other.withoutWaiting([&] { other.execute("UPDATE node SET salience = 0.99 WHERE id = ?", {last}); });
    }
  });
  reweigh(changed.store, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
  weighing::setAfterPiece({});
  reweigh(every.store, clock, failed, WeighingScope::Every);
  EXPECT_GT(pieces, 10);
  EXPECT_EQ(inconsistent, 0);
  EXPECT_EQ(changed.store.db().scalarInt("SELECT count(*) FROM weighing_stale WHERE node_id = ?", {last}), 1);
  every.store.db().execute("UPDATE node SET salience = 0.99 WHERE id = ?", {last});
  clock.advance(1);
  reweigh(changed.store, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
  reweigh(every.store, clock, failed, WeighingScope::Every);
  EXPECT_EQ(outcome(changed.store), outcome(every.store));
  EXPECT_EQ(changed.store.db().scalarDouble("SELECT base FROM weight WHERE node_id = ?", {last}), 0.99);
}

// Two passes whose pieces cross: another process changes what moves many weights and weighs it
// whole between two pieces of a long pass that read before; the long pass's later pieces then
// write those events as they were. What the passes store of what they weighed by must not say
// the change was weighed for every event: the next pass weighs them again, and leaves nothing
// that a pass over every event at its time would write otherwise.
TEST_F(WeighingChangesTest, PassesWhosePiecesCrossLeaveTheirChangesForTheNextPass) {
  std::mt19937 random(41);
  realisticGraph(random, 300);
  const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
  Store& store = changed.store;
  reweigh(store, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
  Store other(folder.file("changed.sqlite").string());
  struct Case {
    const char* name;
    std::function<void()> change;  // on the other connection
  };
  const Case cases[] = {
      {"a question asked near most events",
       [&] {
         const std::int64_t id =
             QuestionStore(other.db(), clock)
                 .upsertQuestion({"Crossing question", "", std::nullopt, "", "user", "", "", std::nullopt})
                 .id;
         QuestionStore(other.db(), clock).setQuestionEmbedding(id, unit({1, 0.1f, 0, 0}));
       }},
      {"a half-life changed", [&] { EvidenceStore(other.db()).setHalfLife(Nature::Statement, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every event comes due, so the long pass writes them all, in some forty pieces.
    clock.advance(3 * 3600);
    int pieces = 0;
    bool inner = false;
    weighing::setAfterPiece([&] {
      if (inner || ++pieces != 2) return;
      inner = true;
      c.change();
      reweigh(other, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
      inner = false;
    });
    reweigh(store, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
    weighing::setAfterPiece({});
    ASSERT_GT(pieces, 10);
    clock.advance(1);
    reweigh(store, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
    const std::string weighed = outcome(store) + bearings(store);
    reweigh(store, clock, failed, WeighingScope::Every);
    EXPECT_EQ(weighed, outcome(store) + bearings(store));
  }
}

// What two passes both weighed by alike stays settled; every other question either names is
// left for the next pass to follow again.
TEST(SettledQuestions, KeepsOnlyWhatBothPassesWeighedByAlike) {
  struct Case {
    const char* name;
    const char* stored;
    const char* weighed;
    std::optional<std::string> settled;
  };
  const Case cases[] = {
      {"the same", "1:aa 2:bb", "1:aa 2:bb", "1:aa 2:bb"},
      {"asked by the other", "1:aa 2:bb 3:cc", "1:aa 2:bb", "1:aa 2:bb 3:unsettled"},
      {"closed by the other", "1:aa", "1:aa 2:bb", "1:aa 2:unsettled"},
      {"given another vector", "1:aa 2:dd", "1:aa 2:bb", "1:aa 2:unsettled"},
      {"none weighed by", "", "1:aa", "1:unsettled"},
      {"no list stored", "damaged", "1:aa", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(weighing::settledQuestions(c.stored, c.weighed), c.settled) << c.name;
  }
}

// A piece that fails ends the pass: the pieces before it stay, with the rows of a whole pass;
// the notes and due times of the rest stay for the next pass, which then leaves what a pass
// over every event leaves.
TEST_F(WeighingChangesTest, APieceThatFailsLeavesTheRestForTheNextPass) {
  std::mt19937 random(31);
  realisticGraph(random, 300);
  const auto failed = [](const std::string& line) { ADD_FAILURE() << line; };
  reweigh(changed.store, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
  reweigh(every.store, clock, failed, WeighingScope::Every);
  const std::int64_t middle = changed.events[150];
  changed.store.db().executeScript("CREATE TEMP TRIGGER refuse_middle BEFORE UPDATE ON weight WHEN NEW.node_id = " +
                                   std::to_string(middle) + " BEGIN SELECT RAISE(ABORT, 'middle row refused'); END;");
  clock.advance(3 * 3600);
  const double now = clock.now();
  std::vector<std::string> lines;
  reweigh(
      changed.store, clock, [&](const std::string& line) { lines.push_back(line); }, WeighingScope::Changed, {},
      kWeighingChunk, WeighingFailure::Logged, 7);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("middle row refused"), std::string::npos) << lines[0];
  SQLiteDB& db = changed.store.db();
  // The first events' rows were written; the middle one's and those after it were not, and
  // they are still due.
  EXPECT_EQ(db.scalarDouble("SELECT updated FROM weight WHERE node_id = ?", {changed.events.front()}), now);
  EXPECT_LT(db.scalarDouble("SELECT updated FROM weight WHERE node_id = ?", {changed.events.back()}), now);
  EXPECT_EQ(
      db.scalarInt("SELECT count(*) FROM weighing_due WHERE node_id = ? AND due <= ?", {changed.events.back(), now}),
      1);
  db.executeScript("DROP TRIGGER refuse_middle;");
  reweigh(every.store, clock, failed, WeighingScope::Every);
  reweigh(changed.store, clock, failed, WeighingScope::Changed, {}, kWeighingChunk, WeighingFailure::Logged, 7);
  EXPECT_EQ(outcome(changed.store), outcome(every.store));
  EXPECT_EQ(leftForLater(changed.store), leftForLater(every.store));
}

void WeighingChangesTest::dayOfUse() {
  std::mt19937 random(11);
  realisticGraph(random, 300);
  weighBoth("first pass");
  // The first pass credited first reporters and weighed by the records its credits made: the
  // next command finds nothing to weigh and writes nothing.
  EXPECT_GT(changed.store.db().scalarInt("SELECT count(*) FROM source_score"), 0);
  EXPECT_EQ(changed.store.db().scalarInt("SELECT count(*) FROM weighing_moved_source"), 0);
  const std::int64_t count = changeCount(changed);
  const std::string first = outcome(changed.store);
  clock.advance(1);
  weighBoth("the command after it");
  EXPECT_EQ(changeCount(changed), count);
  EXPECT_EQ(outcome(changed.store), first);

  clock.advance(20 * 60);
  weighBoth("idle minutes");
  const std::int64_t creditedBefore = changed.store.db().scalarInt("SELECT count(*) FROM weight WHERE credited = 1");
  for (int hour = 0; hour < 6; ++hour) {
    clock.advance(3600);
    weighBoth("idle hour " + std::to_string(hour));
  }
  EXPECT_GT(changed.store.db().scalarInt("SELECT count(*) FROM weight WHERE credited = 1"), creditedBefore);

  both([&](World& w) { QuestionStore(w.store.db(), clock).setQuestionProbability(w.questions.front(), 0.8); });
  clock.advance(5);
  weighBoth("a forecast");

  for (int i = 0; i < 10; ++i) {
    newEvent(random);
    reportBy(changed.events.size() - 1, i % 12, 0.01);
    reportBy(std::uniform_int_distribution<std::size_t>(0, changed.events.size() - 1)(random), (i * 5) % 12, 0);
  }
  clock.advance(30);
  weighBoth("an ingest");

  both([&](World& w) {
    w.events.push_back(
        NodeStore(w.store.db(), clock)
            .upsert(NodeKind::Event, "current", "Raw insert", "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
            .id);
  });
  clock.advance(2);
  weighBoth("a raw node insert");

  for (int day = 0; day < 3; ++day) {
    clock.advance(std::uniform_real_distribution<double>(0.5, 1.5)(random) * kDay);
    weighBoth("idle day " + std::to_string(day));
  }
  for (int step = 0; step < 40; ++step) {
    const auto change = static_cast<Change>(std::uniform_int_distribution<int>(0, kChangeKinds - 1)(random));
    apply(change, random);
    clock.advance(std::uniform_real_distribution<double>(0.5, 30)(random));
    weighBoth("step " + std::to_string(step) + ", change " + std::to_string(static_cast<int>(change)));
  }
}

}  // namespace weighing_changes
}  // namespace
}  // namespace drovi
