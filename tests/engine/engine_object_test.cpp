/*
 * Checks an Engine by itself, without its start-up step prepare(): what construction creates on
 * disk, the error for a file that is no database, the path of log lines to the ring and the
 * handler, and how destruction ends background tasks. Each test has its own engine and temporary
 * folder, so they share no state.
 */
#include "drovi/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/schema.h"
#include "drovi/database/store.h"
#include "drovi/places/gazetteer.h"
#include "drovi/places/map_data.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {

namespace {

TEST(Engine, BuildsTheStoreAndTheMapPathsBesideTheDatabase) {
  test::TempDir dir;
  const auto path = dir.file("deep/inside/drovi.sqlite");
  Engine engine(path.string());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(engine.maps().folder(), dir.path() / "deep/inside/Maps");
  EXPECT_EQ(engine.gazetteer().path(), (dir.path() / "deep/inside/Maps/gazetteer.sqlite").string());
  // Construction only works out the map folder's path; it must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(engine.maps().folder()));
  EXPECT_EQ(engine.store().db().scalarInt("PRAGMA user_version"), schema::kVersion);
}

TEST(Engine, PassesOnTheStoresErrorWhenTheDatabaseCannotBeOpened) {
  test::TempDir dir;
  const auto path = dir.file("not-a-database.sqlite");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the engine opens the file.
  std::ofstream(path) << "this is plain text, not an SQLite file, and long enough to be read as a header";
  EXPECT_THROW(Engine engine(path.string()), DatabaseDamagedError);
}

TEST(Engine, LogsIntoTheRingAndTheInstalledHandler) {
  test::TempDir dir;
  test::FakeClock clock(5000);
  Engine engine(dir.file("d.sqlite").string(), {&clock});
  engine.log("before any handler");
  std::mutex m;
  std::vector<std::string> seen;
  engine.onLog([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(m);
    seen.push_back(line);
  });
  clock.advance(1);
  engine.log("one");
  // Replaces the collecting handler, so "two" never reaches `seen`; the throw must not leave log()
  // or lose the line.
  engine.onLog([](const std::string&) { throw std::runtime_error("handler failed"); });
  EXPECT_NO_THROW(engine.log("two"));
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
  // The bound is exclusive: the line logged at 5000 is left out, the two logged at 5001 are
  // returned.
  const auto recent = engine.recentLog(5000);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0], (LogLine{5001, "one"}));
  EXPECT_EQ(recent[1].line, "two");
  EXPECT_EQ(engine.recentLog(0).size(), 3u);
}

TEST(Engine, AHandlerMayLogAndReadTheLogWithoutDeadlock) {
  test::TempDir dir;
  Engine engine(dir.file("d.sqlite").string());
  std::atomic<int> calls{0};
  // The handler logs, reads the ring and removes itself while it runs, which would hang if the
  // engine held a non-recursive lock during the call.
  engine.onLog([&](const std::string& line) {
    ++calls;
    if (line == "outer") engine.log("inner");
    (void)engine.recentLog(0);
    engine.onLog(nullptr);
  });
  engine.log("outer");
  EXPECT_GE(calls.load(), 1);
  EXPECT_EQ(engine.recentLog(0).size(), 2u);
}

TEST(Engine, WaitsForItsBackgroundTasksWhenReleased) {
  test::TempDir dir;
  std::atomic<bool> finished{false};
  {
    Engine engine(dir.file("d.sqlite").string());
    // Destroyed before the engine, so the task may touch it only at its beginning; the wait below
    // sees that write done before the scope ends.
    std::atomic<bool> started{false};
    engine.background().start("slow", [&](std::stop_token stop) {
      started = true;
      while (!stop.stop_requested()) std::this_thread::yield();
      engine.log("stopping");  // the engine is still whole while its tasks finish
      finished = true;
    });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace drovi
