// End-to-end start-up of drovi-cli: the "--db" option, the usage text, the failure exits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "support/test_sql.h"

namespace {

namespace fs = std::filesystem;
using drovi::SettingsStore;
using drovi::test::CliResult;
using drovi::test::CliSandbox;

const std::string kUsageStart = "drovi-cli [--db PATH] COMMAND\n\n";
const std::string kUsageEnd = "then from the keychain entries the app saves.\n";

bool isUsage(const std::string& text) {
  return text.rfind(kUsageStart, 0) == 0 && text.size() >= kUsageEnd.size() &&
         text.compare(text.size() - kUsageEnd.size(), kUsageEnd.size(), kUsageEnd) == 0;
}

class CliStartup : public CliSandbox {
 protected:
  void removeTestDatabase() const {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dbPath() + suffix);
  }
};

TEST_F(CliStartup, NoWordsPrintsTheUsageAndOpensNoDatabase) {
  const CliResult result = run({});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(isUsage(result.out)) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(defaultDbPath()));
}

TEST_F(CliStartup, DbOptionWithAValueAnywhereNamesTheDatabase) {
  const std::vector<std::vector<std::string>> cases = {
      {"--db", dbPath(), "stats"},
      {"stats", "--db", dbPath()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    removeTestDatabase();
    const CliResult result = run(args);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(reportLines(result.out).front(), "Database: " + dbPath());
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
    removeTestDatabase();
    const CliResult result = run(args);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = reportLines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "  grok: available");
    drovi::Store store(dbPath());
    EXPECT_EQ(SettingsStore(store.db()).get("rest.grok"), "0");
  }
  EXPECT_FALSE(fs::exists(defaultDbPath()));
}

// Words that are no command line of this program are refused (usage on standard error,
// status 1) before any database is opened or created, so that a script never mistakes a
// typo for success.
TEST_F(CliStartup, WordsThatAreNoCommandLineAreRefusedBeforeAnythingIsOpened) {
  const std::string usage = run({}).out;
  ASSERT_TRUE(isUsage(usage));
  const std::string other = temp_.file("work/second.sqlite").string();
  struct Case {
    std::vector<std::string> args;
    std::string problem;
    std::string usage = {};  // the command's own usage line; empty: the whole usage text
  };
  const std::vector<Case> cases = {
      {{"forcast", "1", "--db", dbPath()}, "Unknown command: forcast"},
      {{"Stats", "--db", dbPath()}, "Unknown command: Stats"},
      {{"", "--db", dbPath()}, "Unknown command: "},
      // A word is a command only as a row of the table: none that the table lacks runs.
      {{"version", "--db", dbPath()}, "Unknown command: version"},
      {{"--version", "--db", dbPath()}, "Unknown command: --version"},
      {{"-h1", "--db", dbPath()}, "Unknown command: -h1"},
      // Only the first "--db PATH" is read: a "--db" without its path, or a second pair, in
      // the place of the command word is no command.
      {{"--db", dbPath(), "--db", other}, "Unknown command: --db (only the first --db PATH names the database)"},
      {{"--db"}, "--db must be followed by the path of the database."},
      // A missing operand likewise, before anything is opened: the command's own message
      // first, then its usage line.
      {{"ask", "--db", dbPath()}, "ask needs the question text", "usage: drovi-cli ask TEXT [YYYY-MM-DD]\n"},
      {{"resolve", "4", "--db", dbPath()},
       "resolve needs a question id and yes, no or void",
       "usage: drovi-cli resolve ID yes|no|void|open\n"},
      {{"act", "--db", dbPath()},
       "act needs a kind (harvest, research, deep_dive, verify, status, note, schedule, forecast, check_sources) and "
       "a target; see 'targets'",
       "usage: drovi-cli act KIND TARGET [TEXT] [QUESTION-ID]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult result = run(c.args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.problem + "\n" + (c.usage.empty() ? usage : c.usage));
    EXPECT_FALSE(fs::exists(dbPath()));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(fs::exists(defaultDbPath()));
  }
}

// "--db PATH" (the first that has a path) and "--help" are the only options: every other word
// that begins with "--", a later "--db" and its word included, is an operand like any other,
// which the command reads by position or ignores.
TEST_F(CliStartup, WordsBeginningWithDashesAreOperands) {
  const std::string other = temp_.file("work/second.sqlite").string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string report;      // the first report line begins with it
    std::string asked = {};  // the text of the question stored, when one is
    std::string err = {};
  } cases[] = {
      {{"stats", "--verbose", "--db", dbPath()}, 0, "Database: " + dbPath()},
      {{"stats", "--db", dbPath(), "--db", other}, 0, "Database: " + dbPath()},
      {{"--db", dbPath(), "stats", "--db"}, 0, "Database: " + dbPath()},
      {{"neighbours", "--x", "--db", dbPath()}, 0, "  Events"},
      {{"ask", "--dashes lead this question?", "--db", dbPath()}, 0, "  Question ", "--dashes lead this question?"},
      {{"ask", "--", "--db", dbPath()}, 0, "  Question ", "--"},
      {{"forecast", "--all", "--db", dbPath()},
       1,
       "",
       "",
       "forecast needs a question id or 'all'\nusage: drovi-cli forecast ID|all [N]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    removeTestDatabase();
    const CliResult result = run(c.args);
    EXPECT_EQ(result.exitStatus, c.status) << result.err;
    EXPECT_EQ(result.err, c.err);
    const std::vector<std::string> report = reportLines(result.out);
    if (c.report.empty()) {
      EXPECT_TRUE(report.empty()) << result.out;
    } else {
      ASSERT_FALSE(report.empty()) << result.out;
      EXPECT_EQ(report.front().rfind(c.report, 0), 0u) << report.front();
    }
    if (!c.asked.empty()) {
      drovi::Store store(dbPath());
      const drovi::Rows asked = store.db().query("SELECT text FROM question WHERE origin = 'user'");
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].text("text"), c.asked);
    }
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(fs::exists(defaultDbPath()));
  }

  // A "--db" that is the last word names nothing: the default database is the one opened.
  const CliResult last = run({"stats", "--db"});
  EXPECT_EQ(last.exitStatus, 0) << last.err;
  ASSERT_FALSE(reportLines(last.out).empty()) << last.out;
  EXPECT_EQ(reportLines(last.out).front(), "Database: " + defaultDbPath().string());
}

// "--help" or "-h" anywhere prints help and opens nothing: after a command word, that
// command's usage line and description (from the command table, also for a word the usage
// text leaves out) and how to see the list; else the list of every command.
TEST_F(CliStartup, HelpAnywherePrintsHelpAndOpensNothing) {
  const std::string list = "\n\"drovi-cli --help\" lists every command.\n";
  const struct {
    std::vector<std::string> args;
    std::string out;  // empty: the usage text
  } cases[] = {
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"forcast", "-h"}, ""},
      {{"--db", "--help"}, ""},
      {{"ask", "--help", "--db", dbPath()}, "usage: drovi-cli ask TEXT [YYYY-MM-DD]\nadd a question" + list},
      {{"--help", "ask"}, "usage: drovi-cli ask TEXT [YYYY-MM-DD]\nadd a question" + list},
      {{"use-local", "--help", "--db", dbPath()},
       "usage: drovi-cli use-local MODEL\nset the local Ollama model, e.g. gemma4:12b" + list},
      {{"use-embedding", "-h", "--db", dbPath()},
       "usage: drovi-cli use-embedding MODEL|apple\nset the embedding model and rebuild the vectors" + list},
      {{"--db", dbPath(), "stats", "--help"}, "usage: drovi-cli stats\ncounts of everything in the database" + list},
      {{"cases", "-h"},
       "usage: drovi-cli cases [QUESTION-ID]\nfetch resolved market questions for the reference class; show a "
       "question's reference class" +
           list},
      {{"relay", "--help", "6"},
       "usage: drovi-cli relay ID\nask Sentrel alone for a late forecast of one question (ID or qID)" + list},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult result = run(c.args);
    EXPECT_EQ(result.exitStatus, 0);
    if (c.out.empty()) {
      EXPECT_TRUE(isUsage(result.out)) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(dbPath()));
    EXPECT_FALSE(fs::exists(defaultDbPath()));
  }
}

// The database is a file that is kept: an empty name, which SQLite would take for a
// throw-away database, fails like any database that cannot be opened, and names SQLite reads
// in its own way are files in the working folder like any other.
TEST_F(CliStartup, DatabaseNamesAreFilesThatAreKept) {
  const fs::path work = temp_.file("cwd");
  fs::create_directories(work);
  drovi::test::CliOptions inWork = options();
  inWork.workingFolder = work.string();

  const CliResult empty = drovi::test::runCli({"ask", "Will it be kept?", "--db", ""}, inWork);
  EXPECT_EQ(empty.exitStatus, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err,
            "Failed: Cannot open the database at : SQLite error 14: no database file named (the path is empty)\n");
  EXPECT_TRUE(fs::is_empty(work));

  for (const std::string name : {":memory:", "file:kept.sqlite?mode=memory"}) {
    SCOPED_TRACE(name);
    const CliResult asked = drovi::test::runCli({"ask", "Will it be kept?", "--db", name}, inWork);
    ASSERT_EQ(asked.exitStatus, 0) << asked.err;
    EXPECT_TRUE(fs::exists(work / name));
    const CliResult listed = drovi::test::runCli({"questions", "--db", name}, inWork);
    ASSERT_EQ(listed.exitStatus, 0) << listed.err;
    // After the fifteen starter questions of its first start.
    const std::vector<std::string> lines = reportLines(listed.out);
    EXPECT_EQ(lines.size(), 16u);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  #16 [open] ours   \u2014   market   \u2014   sim   \u2014   Will it be kept?"),
              lines.end());
  }
}

// Only the default location gets its folder made: a mistyped folder after "--db" fails
// instead of starting a new, empty world.
TEST_F(CliStartup, OnlyTheDefaultDatabaseFolderIsCreated) {
  const fs::path missing = temp_.file("typo/deeper");
  const std::string path = (missing / "db.sqlite").string();
  const CliResult result = run({"ask", "Will it be stored?", "--db", path});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Failed: Cannot open the database at " + path + ": there is no folder " + missing.string() + "\n");
  EXPECT_FALSE(fs::exists(temp_.file("typo")));

  ASSERT_FALSE(fs::exists(defaultDbPath().parent_path()));
  const CliResult atDefault = run({"stats"});
  EXPECT_EQ(atDefault.exitStatus, 0) << atDefault.err;
  EXPECT_TRUE(fs::exists(defaultDbPath()));
}

TEST_F(CliStartup, ADatabaseThatCannotBeOpenedFailsWithNothingOnStandardOutput) {
  // The database's folder would have to be made inside a plain file.
  const fs::path blocker = temp_.file("blocker");
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const std::string path = (blocker / "db.sqlite").string();
  const CliResult result = run({"stats", "--db", path});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Failed: Cannot open the database at " + path + ": ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
}

TEST_F(CliStartup, AFileBesideTheDatabaseThatIsNoRegularFileIsRefusedBeforeItIsOpened) {
  // SQLite opens each of them without looking: a named pipe at "-journal" used to block every
  // command for ever. The harness's time-out is only a net: the run must end by itself.
  struct Case {
    const char* name;
    const char* suffix;
    std::function<void(const fs::path&)> make;
    const char* what;
  };
  const Case cases[] = {
      {"a named pipe at -journal", "-journal", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe"},
      {"a named pipe at -wal", "-wal", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe"},
      {"a folder at -shm", "-shm", [](const fs::path& p) { fs::create_directory(p); }, "a folder"},
      {"a broken link at -journal", "-journal",
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }, "a symbolic link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_.file("work/beside" + std::to_string(++n) + ".sqlite").string();
    c.make(path + c.suffix);
    const CliResult result = run({"stats", "--db", path});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Failed: Cannot open the database at " + path + ": SQLite error 14: " + path + c.suffix +
                              " is " + c.what +
                              ", not a regular file: move it away so that the database can be opened\n");
    EXPECT_FALSE(fs::exists(path)) << "nothing is made beside a refused companion";
  }
}

// SQLite follows a link to the database and keeps the companions beside the file it leads
// to, so that is where they are looked for (and beside the link, too). A named pipe beside the
// real file used to block `--db link.sqlite` for ever.
TEST_F(CliStartup, FilesBesideTheFileALinkLeadsToAreCheckedBeforeItIsOpened) {
  struct Case {
    const char* name;
    const char* given;  // the --db path, under the case's folder
    std::function<void(const fs::path&)> make;
    const char* pipe;  // where the named pipe is, under the case's folder
  };
  const auto link = [](const char* target, const fs::path& at) { fs::create_symlink(target, at); };
  const auto realFile = [](const fs::path& folder) {
    fs::create_directories(folder / "real");
    std::FILE* f = std::fopen((folder / "real/db.sqlite").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  };
  const Case cases[] = {
      {"a link to the file", "link.sqlite",
       [&](const fs::path& f) {
         realFile(f);
         link("real/db.sqlite", f / "link.sqlite");
       },
       "real/db.sqlite-journal"},
      {"a link to a link to the file", "link.sqlite",
       [&](const fs::path& f) {
         realFile(f);
         link("real/db.sqlite", f / "first.sqlite");
         link("first.sqlite", f / "link.sqlite");
       },
       "real/db.sqlite-wal"},
      {"a linked folder", "folder/db.sqlite",
       [&](const fs::path& f) {
         realFile(f);
         link("real", f / "folder");
       },
       "real/db.sqlite-journal"},
      {"a link whose file is not made yet", "link.sqlite",
       [&](const fs::path& f) {
         fs::create_directories(f / "real");
         link("real/db.sqlite", f / "link.sqlite");
       },
       "real/db.sqlite-journal"},
      {"a pipe beside the link itself", "link.sqlite",
       [&](const fs::path& f) {
         realFile(f);
         link("real/db.sqlite", f / "link.sqlite");
       },
       "link.sqlite-shm"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(temp_.file("links" + std::to_string(++n)));
    const fs::path folder = fs::canonical(temp_.file("links" + std::to_string(n)));
    c.make(folder);
    const fs::path pipe = folder / c.pipe;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const bool madeBefore = fs::exists(folder / "real/db.sqlite");
    const std::string path = (folder / c.given).string();
    const CliResult result = run({"stats", "--db", path});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Failed: Cannot open the database at " + path + ": SQLite error 14: " + pipe.string() +
                  " is a named pipe, not a regular file: move it away so that the database can be opened\n");
    EXPECT_EQ(fs::exists(folder / "real/db.sqlite"), madeBefore) << "nothing is made beside a refused companion";
  }
}

TEST_F(CliStartup, LegacyDatabaseMovesIntoPlaceEvenWithDb) {
  const fs::path legacy = temp_.file("data/Velmo/velmo.sqlite");
  fs::create_directories(legacy.parent_path());
  {
    std::FILE* f = std::fopen(legacy.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const CliResult result = runOnDb({"stats"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(fs::exists(defaultDbPath()));
  EXPECT_FALSE(fs::exists(legacy));
}

}  // namespace
