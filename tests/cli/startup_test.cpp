// End-to-end start-up of drovi-cli: the "--db" option, the usage text, the failure exits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"

namespace {

namespace fs = std::filesystem;
using drovi::test::CliResult;
using drovi::test::CliSandbox;

const std::string kUsageStart = "drovi-cli [--db PATH] COMMAND\n\n";
const std::string kUsageEnd = "then from the keychain entries the app saves.\n";

bool isUsage(const std::string& text) {
  return text.rfind(kUsageStart, 0) == 0 && text.size() >= kUsageEnd.size() &&
         text.compare(text.size() - kUsageEnd.size(), kUsageEnd.size(), kUsageEnd) == 0;
}

// The usage text with the log lines of the start-up before it removed.
std::string afterLog(const std::string& out) {
  const size_t at = out.find(kUsageStart);
  return at == std::string::npos ? std::string() : out.substr(at);
}

class CliStartup : public CliSandbox {};

TEST_F(CliStartup, NoWordsPrintsTheUsageAndOpensNoDatabase) {
  const CliResult result = run({});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(isUsage(result.out)) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(defaultDbPath()));
}

TEST_F(CliStartup, DbOptionWithAValueAnywhereNamesTheDatabase) {
  // Before and after the command word; the unknown word shows that "--db PATH" left the words.
  const std::vector<std::vector<std::string>> cases = {
      {"--db", dbPath(), "no-such-word"},
      {"no-such-word", "--db", dbPath()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    fs::remove_all(fs::path(dbPath()).parent_path());
    const CliResult result = run(args);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(isUsage(afterLog(result.out))) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(dbPath()));
    EXPECT_FALSE(fs::exists(defaultDbPath()));
  }
}

TEST_F(CliStartup, DbOptionAndItsValueLeaveTheOperandsOfACommand) {
  // "rest grok off" with the option before, inside and after the operands: "off" is read only
  // when the option and its value have left the operands.
  const std::vector<std::vector<std::string>> cases = {
      {"--db", dbPath(), "rest", "grok", "off"},
      {"rest", "grok", "--db", dbPath(), "off"},
      {"rest", "grok", "off", "--db", dbPath()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    fs::remove_all(fs::path(dbPath()).parent_path());
    const CliResult result = run(args);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = reportLines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "  grok: available");
    drovi::Store store(dbPath());
    EXPECT_EQ(store.get("rest.grok"), "0");
  }
  const CliResult stats = run({"stats", "--db", dbPath()});
  ASSERT_EQ(stats.exitStatus, 0) << stats.err;
  EXPECT_EQ(reportLines(stats.out).front(), "Database: " + dbPath());
  EXPECT_FALSE(fs::exists(defaultDbPath()));
}

TEST_F(CliStartup, OnlyTheFirstDbOptionIsTaken) {
  // The second pair stays among the words: "--db" becomes the command word, which is unknown.
  const std::string other = temp_.file("other/second.sqlite").string();
  const CliResult result = run({"--db", dbPath(), "--db", other});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(isUsage(afterLog(result.out)));
  EXPECT_TRUE(fs::exists(dbPath()));
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(CliStartup, DbAsTheOnlyWordIsAnUnknownCommandOnTheDefaultDatabase) {
  const CliResult result = run({"--db"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(isUsage(afterLog(result.out))) << result.out;
  EXPECT_TRUE(fs::exists(defaultDbPath()));
}

TEST_F(CliStartup, UnknownWordsPrintTheUsageAfterTheFullStartUp) {
  for (const std::string word : {"Stats", "frobnicate", ""}) {
    SCOPED_TRACE(word);
    const CliResult result = runOnDb({word});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(isUsage(afterLog(result.out))) << result.out;
    EXPECT_EQ(result.err, "");
    // The database was opened and migrated before the word was looked at.
    ASSERT_TRUE(fs::exists(dbPath()));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 12);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
}

TEST_F(CliStartup, ADatabaseThatCannotBeOpenedFailsWithNothingOnStandardOutput) {
  // The database's folder would have to be made inside a plain file.
  const fs::path blocker = temp_.file("blocker");
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  const std::string path = (blocker / "db.sqlite").string();
  const CliResult result = run({"stats", "--db", path});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Cannot open the database at " + path + ": ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
}

TEST_F(CliStartup, LegacyDatabaseMovesIntoPlaceEvenWithDb) {
  const fs::path legacy = temp_.file("data/Velmo/velmo.sqlite");
  fs::create_directories(legacy.parent_path());
  { std::FILE* f = std::fopen(legacy.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  const CliResult result = runOnDb({"no-such-word"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(fs::exists(defaultDbPath()));
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(CliStartup, AWordWithoutItsSubsystemFailsClearly) {
  // A command whose subsystem is not in this build yet; pick another such word when it lands.
  const CliResult result = runOnDb({"selftest"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: selftest is not available in this build\n");
  EXPECT_EQ(result.out.find(kUsageStart), std::string::npos);
}

}  // namespace
