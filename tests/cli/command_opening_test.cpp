// What start-up opens for a command (Command::opens), run in this process through the program's
// own dispatch (runCommand) on rows of the test's own: a command that opens nothing makes no
// file and prints no start-up line; one that opens the database gets it made and migrated,
// but no engine, so nothing is seeded or prepared and no start-up line is printed. Every row
// of the program's table opens the engine, as the command-line tests run it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "cli/commands.h"
#include "drovi/database/stats_store.h"
#include "drovi/database/store.h"
#include "startup/startup.h"
#include "support/temp_dir.h"

namespace drovi::cli {
namespace opening_test {

namespace fs = std::filesystem;

// What the handler found while it ran.
struct Seen {
  bool ran = false;
  bool hadStore = false;
  bool hadEngine = false;
  bool fileExisted = false;
  GraphStats stats;
};
Seen seen;
std::string seenPath;

void noteWhatIsOpen(Context& context) {
  seen.ran = true;
  seen.hadStore = context.store != nullptr;
  seen.hadEngine = context.engine != nullptr;
  seen.fileExisted = fs::exists(seenPath);
  if (context.store) seen.stats = StatsStore(context.store->db()).stats();
  startup::printLine("  the report");
}

void throwError(Context&) { throw std::runtime_error("the handler's error"); }

class CommandOpening : public ::testing::Test {
 protected:
  CommandOpening() {
    seen = Seen();
    seenPath = path();
  }

  std::string path() const { return temp_.file("drovi.sqlite").string(); }

  static Command row(Opens opens, CommandHandler handler = noteWhatIsOpen) {
    return Command{.word = "scratch", .operands = "", .handler = handler, .opens = opens, .summary = "a test row"};
  }

  struct Run {
    int status = 0;  // the status of an ExitRequest, 0 without one
    std::string out;
    std::string err;
  };

  static Run run(const Command& command, Context& context) {
    Run result;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
      runCommand(command, context);
    } catch (const startup::ExitRequest& request) {
      result.status = request.status;
    }
    result.out = ::testing::internal::GetCapturedStdout();
    result.err = ::testing::internal::GetCapturedStderr();
    return result;
  }

  // The context of a command line that named `database` with "--db".
  static Context contextOn(const std::string& database) {
    Context context;
    context.databasePath = database;
    context.databaseGiven = true;
    return context;
  }

  test::TempDir temp_;
};

TEST_F(CommandOpening, ACommandThatOpensNothingMakesNoFileAndPrintsOnlyItsReport) {
  // Not even a missing folder after "--db" stops it: it opens nothing there.
  for (const std::string& database : {path(), temp_.file("no/such/folder/drovi.sqlite").string()}) {
    SCOPED_TRACE(database);
    seen = Seen();
    Context context = contextOn(database);
    const Run result = run(row(Opens::nothing), context);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "  the report\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(seen.ran);
    EXPECT_FALSE(seen.hadStore);
    EXPECT_FALSE(seen.hadEngine);
  }
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(CommandOpening, ACommandThatOpensTheDatabaseGetsItMigratedWithoutTheEngineOrItsStartUp) {
  Context context = contextOn(path());
  const Run result = run(row(Opens::database), context);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "  the report\n");  // no start-up line
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(seen.ran);
  EXPECT_TRUE(seen.hadStore);
  EXPECT_FALSE(seen.hadEngine);
  EXPECT_TRUE(seen.fileExisted);
  // Read through the current schema, with nothing seeded (the engine seeds the graph) and no
  // starter question (its preparation adds them).
  EXPECT_EQ(seen.stats.totalNodes(), 0);
  EXPECT_EQ(seen.stats.openQuestions, 0);
  EXPECT_TRUE(fs::exists(path()));
}

// A database that cannot be opened fails a command that opens only the database as it fails
// one that opens the engine, before the handler runs; an error of the handler is "Failed: "
// and its text.
TEST_F(CommandOpening, FailuresOfACommandThatOpensTheDatabaseEndWithStatusOne) {
  const fs::path blocker = temp_.file("blocker");
  std::FILE* file = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const std::string inFile = (blocker / "drovi.sqlite").string();
  const fs::path missing = temp_.file("typo");
  const std::string inMissing = (missing / "drovi.sqlite").string();
  const struct {
    std::string database;
    CommandHandler handler;
    std::string err;  // standard error begins with it
  } cases[] = {
      {inFile, noteWhatIsOpen, "Failed: Cannot open the database at " + inFile + ": "},
      {inMissing, noteWhatIsOpen,
       "Failed: Cannot open the database at " + inMissing + ": there is no folder " + missing.string() + "\n"},
      {path(), throwError, "Failed: the handler's error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    seen = Seen();
    Context context = contextOn(c.database);
    const Run result = run(row(Opens::database, c.handler), context);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_FALSE(seen.ran);
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace opening_test
}  // namespace drovi::cli
