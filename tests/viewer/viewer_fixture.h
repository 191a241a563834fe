#pragma once
// An engine on a copy of a first-start database with the graph, signals and questions
// emptied, a clock the test sets (and can have run a step when it is read), and a statement
// profile that tells which statements ran.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "drovi/database/sql_profile.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/seeded_database.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi::test {

// A clock set by hand; `onRead` runs once, at the next reading, before the time is returned.
class SteppedClock final : public Clock {
 public:
  explicit SteppedClock(TimePoint start) : now_(start) {}
  TimePoint now() const override {
    std::function<void()> step;
    TimePoint at;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      step = std::exchange(onRead_, {});
      at = now_;
    }
    if (step) step();
    return at;
  }
  void set(TimePoint time) {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ = time;
  }
  void onNextRead(std::function<void()> step) {
    std::lock_guard<std::mutex> guard(mutex_);
    onRead_ = std::move(step);
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  mutable std::function<void()> onRead_;
};

class ViewerFixture : public ::testing::Test {
 protected:
  // 2023-11-14 22:13:20 UTC.
  static constexpr TimePoint kNow = 1'700'000'000.0;
  static constexpr double kDay = 86'400.0;

  ViewerFixture() {
    env_.set("TZ", "UTC");
    copyNewEngineDatabase(dir_.file("drovi.sqlite"));
    EngineOptions options;
    options.clock = &clock_;
    options.profile = &profile_;
    engine_ = std::make_unique<Engine>(dir_.file("drovi.sqlite").string(), options);
    db().executeScript(
        "DELETE FROM signal; DELETE FROM edge; DELETE FROM forecast; DELETE FROM question; DELETE FROM node;");
  }

  Engine& engine() { return *engine_; }
  Store& store() { return engine_->store(); }
  SQLiteDB& db() { return engine_->store().db(); }

  // A node; `weight` none leaves node.weight NULL so that the salience counts.
  std::int64_t addNode(const std::string& kind, const std::string& subkind, const std::string& title,
                       double salience = 0.5, std::optional<double> weight = std::nullopt, double created = kNow,
                       const std::string& domain = "", std::optional<double> tStart = std::nullopt,
                       const std::string& summary = "") {
    return db().insert(
        "INSERT INTO node(kind, subkind, title, summary, domain, key, t_start, salience, weight, created_at, "
        "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {kind, subkind, title, summary, domain, kind + ":" + std::to_string(++keys_) + ":" + title, tStart, salience,
         weight, created, created});
  }
  std::int64_t addEvent(const std::string& title, double created = kNow, const std::string& domain = "conflict",
                        double salience = 0.5, std::optional<double> weight = std::nullopt) {
    return addNode("event", "current", title, salience, weight, created, domain);
  }
  void addEdge(std::int64_t src, std::int64_t dst, const std::string& relation, double weight = 0.5) {
    db().execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(?, ?, ?, ?, ?)",
                 {src, dst, relation, weight, kNow});
  }
  void addSignal(const std::string& outlet, std::optional<std::int64_t> nodeID, double fetched = kNow) {
    db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, fetched_at, status, node_id) "
        "VALUES('rss', ?, ?, 'headline', ?, 1, ?)",
        {outlet, "https://news.example/" + std::to_string(++keys_), fetched, nodeID});
  }

  // Whether a statement containing `fragment` (white space as one blank) was prepared.
  bool statementRan(const std::string& fragment) const {
    return profile_.reportText().find(fragment) != std::string::npos;
  }

  EnvGuard env_;
  TempDir dir_;
  SteppedClock clock_{kNow};
  FakeClock profileClock_{kNow};  // apart from clock_, so that the profile never reads that one
  SQLProfile profile_{dir_.file("profile.txt").string(), profileClock_};
  std::unique_ptr<Engine> engine_;
  int keys_ = 0;
};

// The numbers of an array member of a document, in order.
inline std::vector<double> numbersOf(const JSONValue& array, const std::string& key) {
  std::vector<double> out;
  for (const JSONValue& item : array.arrayValue()) out.push_back(item[key].doubleValue().value_or(-1e300));
  return out;
}
inline std::vector<std::string> textsOf(const JSONValue& array, const std::string& key = "") {
  std::vector<std::string> out;
  for (const JSONValue& item : array.arrayValue()) {
    out.push_back((key.empty() ? item : item[key]).stringValue().value_or("<none>"));
  }
  return out;
}

}  // namespace drovi::test
