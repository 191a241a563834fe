/*
 * Feeds a SQL profiler with made-up timings and checks the totals it keeps, its text report, its
 * JSON lines and the two files it writes. Preparing times and run times go in separately and meet
 * in one entry, keyed by database file name and statement text. Writing happens inside the call
 * that records a run, once the fake clock has moved far enough, so the tests advance the clock and
 * then record one more run to trigger it. The last test attaches real connections and lets them do
 * the feeding.
 */
#include "drovi/database/sql_profile.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

// Durations are handed over in nanoseconds: one million of them print as 1.0 ms.
constexpr std::uint64_t kMs = 1000000;

// A closing newline adds no empty element, so the size of the result is the number of records in a
// report.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Binary mode keeps the bytes as written, for exact comparison with the text in memory. A file
// that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SQLProfileTest : public ::testing::Test {
 protected:
  // Members are built in the order declared: the report path needs the folder, and the profile
  // needs both the path and the clock, so this order must stay.
  test::TempDir folder;
  test::FakeClock clock;
  fs::path report = folder.file("profile.txt");
  SQLProfile profile{report.string(), clock};
};

TEST_F(SQLProfileTest, SumsPreparesAndRunsPerStatement) {
  for (const std::uint64_t run : {2 * kMs, 4 * kMs, kMs / 2}) {
    profile.prepared("SELECT ?", "drovi.sqlite", kMs / 10);
    // The example text carries its own duration, so the entry shows which run it was taken from:
    // the longest, 4000000, though a shorter one follows.
    profile.ran("SELECT ?", "drovi.sqlite", run, [run] { return "SELECT " + std::to_string(run); });
  }
  const SQLProfile::Entry e = profile.entry("drovi.sqlite: SELECT ?");
  EXPECT_EQ(e.runs, 3);
  // Preparing counts towards the total: 6.5 ms of runs and 0.3 ms of preparing make 6.8 ms, which
  // over 3 runs is the 2.267 ms in the report.
  EXPECT_EQ(e.total, 6 * kMs + kMs / 2 + 3 * (kMs / 10));
  EXPECT_EQ(e.longest, 4 * kMs);
  EXPECT_EQ(e.prepare, 3 * (kMs / 10));
  EXPECT_EQ(e.example, "SELECT 4000000");
  EXPECT_EQ(profile.reportText(),
            "       6.8 ms        3 runs     2.267 ms each       4.0 ms longest      0.3 ms preparing  "
            "drovi.sqlite: SELECT ?\n");
}

TEST_F(SQLProfileTest, ReportLinesCoverEveryKindOfEntry) {
  int examplesAsked = 0;
  auto example = [&] {
    ++examplesAsked;
    return std::string("expanded");
  };
  profile.ran("UPDATE t\n  SET x = 1", "drovi.sqlite", 8 * kMs / 10, example);  // below 1 ms: no example
  // Prepared but not run: the report shows 0 runs and gives the whole 3 ms as the time for each,
  // with no division by zero.
  profile.prepared("SELECT never_run", "drovi.sqlite", 3 * kMs);
  profile.ran("SELECT 1", "drovi.sqlite", 5 * kMs, example);
  profile.ran("SELECT 1", "gazetteer.sqlite", 2 * kMs, example);
  // The 5 ms and 2 ms runs asked for their text; the 0.8 ms run did not, which spares short
  // statements the cost of expanding it.
  EXPECT_EQ(examplesAsked, 2);
  const std::vector<std::string> report = lines(profile.reportText());
  const std::vector<std::string> expected = {
      "       5.0 ms        1 runs     5.000 ms each       5.0 ms longest      0.0 ms preparing  drovi.sqlite: SELECT "
      "1",
      "       3.0 ms        0 runs     3.000 ms each       0.0 ms longest      3.0 ms preparing  "
      "drovi.sqlite: SELECT never_run",
      "       2.0 ms        1 runs     2.000 ms each       2.0 ms longest      0.0 ms preparing  "
      "gazetteer.sqlite: SELECT 1",
      "       0.8 ms        1 runs     0.800 ms each       0.8 ms longest      0.0 ms preparing  "
      "drovi.sqlite: UPDATE t SET x = 1",
  };
  // Largest total first (5.0, 3.0, 2.0, 0.8), whatever the order of recording. The line break and
  // indent in the UPDATE are folded to one space to keep an entry on one line.
  EXPECT_EQ(report, expected);

  const std::vector<std::string> json = lines(profile.jsonLines());
  ASSERT_EQ(json.size(), 4u);
  const auto last = nlohmann::json::parse(json[3]);
  // Same order as the report, but here the statement keeps its line break, since JSON can escape
  // it.
  EXPECT_EQ(last["statement"], "drovi.sqlite: UPDATE t\n  SET x = 1");
  EXPECT_EQ(last["runs"], 1);
  EXPECT_DOUBLE_EQ(last["total_ms"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(last["longest_ms"].get<double>(), 0.8);
  EXPECT_EQ(last["example"], "");
  // The five keys leave out the preparing time, which only the text report lists separately.
  EXPECT_EQ(last.size(), 5u);
  EXPECT_EQ(nlohmann::json::parse(json[0])["example"], "expanded");
}

// The JSON-lines form, to the byte: keys in ascending order, whole milliseconds without a
// fraction, texts escaped as JSON escapes them; an entry with a text that is not UTF-8 has
// no JSON form and is left out of this file (the report still lists it).
TEST_F(SQLProfileTest, JSONLinesHaveOneFixedForm) {
  profile.ran("SELECT \"a\"\n\tFROM t", "drovi.sqlite", 5 * kMs, [] { return std::string("SELECT 'x\\y'"); });
  profile.ran("SELECT 2", "drovi.sqlite", kMs / 4, nullptr);
  // 100 ns is 0.0001 ms, small enough to be printed with an exponent.
  profile.ran("SELECT \x01", "gazetteer.sqlite", kMs / 10000, nullptr);
  profile.ran("SELECT '\xFF'", "drovi.sqlite", kMs / 2, nullptr);
  EXPECT_EQ(profile.jsonLines(),
            "{\"example\":\"SELECT 'x\\\\y'\",\"longest_ms\":5,\"runs\":1,"
            "\"statement\":\"drovi.sqlite: SELECT \\\"a\\\"\\n\\tFROM t\",\"total_ms\":5}\n"
            "{\"example\":\"\",\"longest_ms\":0.25,\"runs\":1,\"statement\":\"drovi.sqlite: SELECT 2\","
            "\"total_ms\":0.25}\n"
            "{\"example\":\"\",\"longest_ms\":1e-04,\"runs\":1,\"statement\":\"gazetteer.sqlite: SELECT \\u0001\","
            "\"total_ms\":1e-04}\n");
  // Four entries here against three JSON lines above.
  EXPECT_EQ(lines(profile.reportText()).size(), 4u);
}

TEST_F(SQLProfileTest, WritesBothFilesOnlyWhenMoreThanTenSecondsHavePassed) {
  const fs::path jsonl = report.string() + ".jsonl";
  profile.ran("SELECT 1", "drovi.sqlite", kMs, nullptr);
  clock.advance(10);
  // Exactly ten seconds is not yet enough; the limit must be passed, as the 10.5 seconds below do.
  profile.ran("SELECT 1", "drovi.sqlite", kMs, nullptr);
  EXPECT_FALSE(fs::exists(report));
  EXPECT_FALSE(fs::exists(jsonl));
  clock.advance(0.5);
  profile.ran("SELECT 1", "drovi.sqlite", kMs, nullptr);
  // The run that triggers the writing is already counted in it, so file and memory agree at this
  // point.
  EXPECT_EQ(readFile(report), profile.reportText());
  EXPECT_EQ(readFile(jsonl), profile.jsonLines());
  EXPECT_NE(readFile(report).find("        3 runs"), std::string::npos);
  // The next writing waits for another ten seconds.
  profile.ran("SELECT 1", "drovi.sqlite", kMs, nullptr);
  // Four runs are in memory by now, while the file still shows the three of the last writing.
  EXPECT_NE(readFile(report).find("        3 runs"), std::string::npos);
  clock.advance(11);
  profile.ran("SELECT 1", "drovi.sqlite", kMs, nullptr);
  EXPECT_NE(readFile(report).find("        5 runs"), std::string::npos);
  // Just the report and its JSON companion: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

TEST_F(SQLProfileTest, AWritingGoesThroughNoLinkItFindsBesideTheReport) {
  // Links where the writing might put its temporary file, to a file elsewhere: none is
  // followed, and the reports are whole files of their own.
  test::TempDir elsewhere;
  const fs::path kept = elsewhere.file("kept");
  std::ofstream(kept) << "untouched";
  for (const std::string& name : {report.string(), report.string() + ".jsonl"}) {
    // The process id is part of the temporary name, so the links sit exactly where this process
    // would write.
    fs::create_symlink(kept, name + ".tmp-" + std::to_string(::getpid()));
  }
  clock.advance(11);
  profile.ran("SELECT 1", "drovi.sqlite", kMs, nullptr);
  EXPECT_EQ(readFile(kept), "untouched");
  for (const fs::path& written : {report, fs::path(report.string() + ".jsonl")}) {
    // symlink_status looks at the entry itself; a plain status would follow a link and accept its
    // target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << written;
  }
  EXPECT_EQ(readFile(report), profile.reportText());
}

TEST_F(SQLProfileTest, AFailedWritingIsIgnored) {
  // The parent folder does not exist, so the report cannot be created there.
  SQLProfile nowhere((folder.path() / "missing" / "profile.txt").string(), clock);
  clock.advance(11);
  EXPECT_NO_THROW(nowhere.ran("SELECT 1", "drovi.sqlite", kMs, nullptr));
  // The run is counted even though its writing failed.
  EXPECT_EQ(nowhere.entry("drovi.sqlite: SELECT 1").runs, 1);
}

TEST(SQLProfileEnvironment, IsOnOnlyWithANonEmptyPath) {
  test::FakeClock clock;
  test::EnvGuard env;
  env.unset("DROVI_SQL_PROFILE");
  EXPECT_EQ(SQLProfile::fromEnvironment(clock), nullptr);
  env.set("DROVI_SQL_PROFILE", "");
  EXPECT_EQ(SQLProfile::fromEnvironment(clock), nullptr);
  env.set("DROVI_SQL_PROFILE", "/tmp/p.txt");
  const auto profile = SQLProfile::fromEnvironment(clock);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->path(), "/tmp/p.txt");
}

// The connection feeds the profiler: prepares under the text as passed, runs (scripts
// included) under SQLite's text, and each database file under its own name.
TEST_F(SQLProfileTest, ConnectionsReportTheirStatements) {
  // Both connections share one profile by pointer; as locals they are destroyed before the
  // fixture's profile, which must outlive them.
  SQLiteDB main(folder.file("drovi.sqlite").string(), &profile);
  SQLiteDB other(folder.file("gazetteer.sqlite").string(), &profile);
  main.executeScript("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  // The argument changes but the text does not, so the three queries fall into one entry.
  for (int i = 0; i < 3; ++i) main.query("SELECT x FROM t WHERE x = ?", {i});
  other.executeScript("CREATE TABLE t(x);");
  other.query("SELECT x FROM t WHERE x = ?", {1});
  const SQLProfile::Entry select = profile.entry("drovi.sqlite: SELECT x FROM t WHERE x = ?");
  EXPECT_EQ(select.runs, 3);
  EXPECT_GE(select.total, select.prepare);
  // A script is split into its statements, each entered alone without the space before it but with
  // its semicolon.
  EXPECT_EQ(profile.entry("drovi.sqlite: INSERT INTO t VALUES(1);").runs, 1);
  // The test never issues this one: the connection runs it while opening, so profiling is already
  // on by then.
  EXPECT_EQ(profile.entry("drovi.sqlite: PRAGMA foreign_keys=ON").runs, 1);
  EXPECT_EQ(profile.entry("gazetteer.sqlite: SELECT x FROM t WHERE x = ?").runs, 1);
}

}  // namespace
}  // namespace drovi
