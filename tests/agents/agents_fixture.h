/*
 * Builds an engine for one test in an environment of its own: the variables and the database file
 * are set up first, then the engine is opened on them. Time moves when the sleeper advances the
 * shared clock, so a polling wait passes without real delay, and a test can step into it through
 * onSleep. Tests write rows straight into the engine's store or drop answer files on disk, run the
 * code under test on engine(), then read back rows and log lines.
 */
#pragma once
// An engine on a temporary database with a fake clock and a fake sleeper that advances it,
// a recorded log, and small writers of the rows the fleet's code reads: questions, forecast
// rows and actions.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/records/engine_settings.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/seeded_database.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi::test {

// Advances the fake clock by each sleep, records the lengths, and calls `onSleep` (when set)
// after each one.
class PollSleeper final : public Sleeper {
 public:
  explicit PollSleeper(FakeClock& clock) : clock_(clock) {}
  void sleep(double seconds) override {
    std::function<void(int)> hook;
    int count = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      sleeps_.push_back(seconds);
      count = static_cast<int>(sleeps_.size());
      // The hook is copied under the lock and called after its release, so it may call sleeps()
      // without deadlock.
      hook = onSleep;
    }
    // A zero or negative length is recorded and counted but leaves the clock alone. The advance
    // comes before the hook, which therefore sees the time after the sleep.
    if (seconds > 0) clock_.advance(seconds);
    if (hook) hook(count);
  }
  std::vector<double> sleeps() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sleeps_;
  }
  // Called with the number of sleeps so far; set before the wait begins.
  std::function<void(int)> onSleep;

 private:
  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
};

class AgentsFixture : public ::testing::Test {
 protected:
  // 2023-11-14 22:13:20 UTC.
  static constexpr TimePoint kNow = 1'700'000'000.0;

  AgentsFixture() {
    // The variables must be in place before the engine is built below. HOME points into the
    // temporary folder, where writeAnswer() also puts its files.
    env_.set("TZ", "UTC");
    env_.set("HOME", dir_.path().string());
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.unset("DROVI_SENTREL_URL");
    env_.unset("DROVI_SENTREL_KEY");
    EngineOptions options;
    options.clock = &clock_;
    options.sleeper = &sleeper_;
    copyNewEngineDatabase(dir_.file("drovi.sqlite"));
    engine_ = std::make_unique<Engine>(dir_.file("drovi.sqlite").string(), options);
    // The lock lets the engine log from a background thread while a test reads the lines through
    // logLines().
    engine_->onLog([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock_);
      log_.push_back(line);
    });
  }

  Engine& engine() { return *engine_; }
  Store& store() { return engine_->store(); }

  std::int64_t addQuestion(const std::string& text, std::optional<double> prob = std::nullopt,
                           const std::string& status = "open") {
    // The question is dated one day (86400 seconds) before kNow; without `prob` its probability is
    // stored as NULL.
    return store().db().insert("INSERT INTO question(text, status, prob, created_at) VALUES(?,?,?,?)",
                               {text, status, prob, kNow - 86400});
  }

  void addForecast(std::int64_t question, const std::string& run, const std::string& source, double p, TimePoint at) {
    store().db().execute("INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(?,?,?,?,?)",
                         {question, run, source, p, at});
  }

  void addAction(const std::string& id, const std::string& kind, const std::string& status, TimePoint created,
                 std::optional<std::int64_t> question = std::nullopt, const std::string& target = "sentrel",
                 const std::string& result = "") {
    store().db().execute(
        "INSERT INTO action(id, kind, target, payload, status, result, question_id, created_at) "
        "VALUES(?,?,?,'{}',?,?,?,?)",
        {id, kind, target, status, result, question, created});
  }

  std::string status(const std::string& actionID) {
    // Gives both columns in one string: status "done" with result "ok" reads "done:ok".
    // Concatenation with NULL would give NULL, which addAction() avoids by storing its result as
    // text.
    const Rows rows = store().db().query("SELECT status || ':' || result AS s FROM action WHERE id = ?", {actionID});
    return rows.empty() ? "" : rows.front().text("s");
  }

  // Drops the fleet's answer to action `id` into the exchange folder of the default settings.
  void writeAnswer(const std::string& id, const std::string& json) {
    const std::filesystem::path folder = dir_.path() / "drovi-exchange" / "responses";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // method returns.
    std::ofstream(folder / (id + ".json"), std::ios::binary) << json;
  }

  void editSettings(const std::function<void(EngineSettings&)>& change) {
    // Starts from the stored settings, or from the defaults when none are stored, so successive
    // edits add up instead of replacing each other.
    EngineSettings settings;
    if (auto text = SettingsStore(store().db()).get("settings")) settings = EngineSettings::fromText(*text);
    change(settings);
    SettingsStore(store().db()).set("settings", settings.text());
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> guard(logLock_);
    return log_;
  }

  EnvGuard env_;
  TempDir dir_;
  FakeClock clock_{kNow};
  // Holds a reference to clock_, and engine_ gets pointers to both; this order of declaration
  // builds them before the engine and destroys them after it.
  PollSleeper sleeper_{clock_};
  std::unique_ptr<Engine> engine_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

}  // namespace drovi::test
