// The fleet's answer files collected by `ingest` and `actions`, the listing of `actions`, and
// two processes collecting the same files at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/action_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/time_util.h"
#include "support/stored_signals.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using test::CliResult;

// Runs the real program on a temporary database and checks how answer files turn pending action
// rows into finished ones, signals and attention. The fixture plants both halves of an answer, a
// row in `action` and a file named after its id. A test then runs `ingest` or `actions` and reads
// the outcome from the log lines and from the database, reopened for the purpose. Rows and files
// must be in place before the program starts, since a run collects what it finds.
class ActionsCommand : public test::CliSandbox {
 protected:
  // Every source is switched off so that a run has no feeds to fetch. The settings are read,
  // changed and written back whole, which keeps the other stored values. The harvest folder is the
  // one exchange path set here, and the answers go into its sibling `responses`.
  ActionsCommand() {
    useFirstRunDb();
    Store store(dbPath());
    store.db().execute("UPDATE source SET enabled = 0");
    EngineSettings settings = EngineSettings::fromText(SettingsStore(store.db()).get("settings").value_or("{}"));
    settings.yahooExtras = false;
    settings.harvestFolder = (temp_.path() / "exchange" / "harvest").string();
    SettingsStore(store.db()).set("settings", settings.text());
    // An ofstream creates no folders and fails silently, so without this answerFile would write
    // nothing.
    fs::create_directories(responses());
  }

  fs::path responses() const { return temp_.path() / "exchange" / "responses"; }

  // Inserts the row directly instead of running `act`, so a test picks the id and the creation
  // time and nothing is sent.
  void pending(const std::string& id, const std::string& kind, std::optional<std::int64_t> questionID = std::nullopt,
               double createdAt = 1'700'000'000, const std::string& target = "sentrel") const {
    Store store(dbPath());
    store.db().execute(
        "INSERT INTO action(id, kind, target, payload, status, result, question_id, created_at) "
        "VALUES(?,?,?,'{}','pending','',?,?)",
        {id, kind, target, questionID, createdAt});
  }
  void answerFile(const std::string& id, const std::string& text) const {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a run starts.
    std::ofstream(responses() / (id + ".json"), std::ios::binary) << text;
  }
  std::optional<ActionRecord> action(const std::string& id) const {
    return ActionStore(Store(dbPath()).db()).action(id);
  }

  // The count of the "Collected N answer(s) from Sentrel" line of a run, 0 without one.
  static int collected(const CliResult& result) {
    for (const std::string& line : logLines(result.out)) {
      int n = 0;
      // sscanf returns 1 once the number is converted: "Collected 3 answer(s) from Sentrel" gives
      // 3, and other log lines fail at their first differing character.
      if (std::sscanf(line.c_str(), "Collected %d answer(s) from Sentrel", &n) == 1) return n;
    }
    return 0;
  }
};

TEST_F(ActionsCommand, IngestFoldsInTheFleetsAnswers) {
  pending("drv-0000000000a1", "research");
  // The untitled entry at index 1 is dropped but the others keep their places, so the stored URLs
  // end in /0 and /2.
  answerFile("drv-0000000000a1", R"({"signals":[
      {"title":"Port reopens","summary":"Ships move.","url":"https://port.example/a","published":"2024-03-05"},
      {"summary":"untitled"},
      {"title":"Cranes idle","summary":"Quiet.","url":"port.example/b","published":"soon"}]})");
  pending("drv-0000000000a2", "research");
  answerFile("drv-0000000000a2", R"({"summary":"done"})");
  pending("drv-0000000000a3", "verify");
  answerFile("drv-0000000000a3", R"({"error":"could not verify"})");
  pending("drv-0000000000a4", "note");
  // A bare JSON number is a valid answer too and is kept as its text, "7".
  answerFile("drv-0000000000a4", "7");
  pending("drv-0000000000a5", "research");  // no file yet
  pending("drv-0000000000a6", "research");
  answerFile("drv-0000000000a6", "{broken");

  const CliResult run = runOnDb({"ingest"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::vector<std::string> logged = logLines(run.out);
  // Four are a1 to a4: an answer that reports an error counts as collected. The missing a5 and the
  // unparsable a6 do not, and both stay pending.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Collected 4 answer(s) from Sentrel"), logged.end()) << run.out;

  Store store(dbPath());
  std::vector<Signal> signals = test::storedSignals(store.db(), "Sentrel research");
  std::sort(signals.begin(), signals.end(), [](const Signal& a, const Signal& b) { return a.url < b.url; });
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].url, "action://drv-0000000000a1/0");
  // The link is appended to the body as its source; "port.example/b", which has no scheme, is left
  // out of the other signal.
  EXPECT_EQ(signals[0].body, "Ships move. Source: https://port.example/a");
  EXPECT_EQ(signals[0].publishedAt, TimeUtil::parseIsoDay("2024-03-05"));
  EXPECT_EQ(signals[1].url, "action://drv-0000000000a1/2");
  EXPECT_EQ(signals[1].body, "Quiet.");
  ASSERT_TRUE(signals[1].publishedAt);
  EXPECT_NEAR(*signals[1].publishedAt, signals[1].fetchedAt, 60);  // unreadable date: dated now

  EXPECT_EQ(action("drv-0000000000a1")->status, "done");
  EXPECT_EQ(action("drv-0000000000a2")->status, "done");
  EXPECT_EQ(action("drv-0000000000a3")->status, "error");
  EXPECT_EQ(action("drv-0000000000a3")->result, "could not verify");
  EXPECT_EQ(action("drv-0000000000a4")->result, "7");
  EXPECT_EQ(action("drv-0000000000a5")->status, "pending");
  EXPECT_EQ(action("drv-0000000000a6")->status, "pending");
}

TEST_F(ActionsCommand, ListsTheNewestActionsAfterCollecting) {
  const std::int64_t open = addQuestion("Will the port reopen?");
  const std::int64_t resolved = addQuestion("Was the strike called off?");
  {
    Store store(dbPath());
    EXPECT_TRUE(QuestionStore(store.db(), systemClock()).resolveQuestion(resolved, QuestionStatus::No));
  }
  // Creation times rise from b1 to b5, and the listing runs the other way. b1, b4 and b5 have
  // files, hence three collected.
  pending("drv-0000000000b1", "check_sources", std::nullopt, 1'700'000'100);
  answerFile("drv-0000000000b1", R"({"checks":[]})");
  pending("drv-0000000000b2", "deep_dive", std::nullopt, 1'700'000'200, "grok");
  pending("drv-0000000000b3", "harvest", std::nullopt, 1'700'000'300);
  pending("drv-0000000000b4", "research", open, 1'700'000'400);
  answerFile("drv-0000000000b4", R"({"summary":"s"})");
  pending("drv-0000000000b5", "deep_dive", resolved, 1'700'000'500);
  answerFile("drv-0000000000b5", R"({"summary":"s"})");

  const CliResult run = runOnDb({"actions"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(collected(run), 3);
  // The finished rows already read "done" because collecting comes before printing. The status is
  // padded to 7 characters and the kind is padded or cut to 10, so "check_sources" shows as
  // "check_sour".
  EXPECT_EQ(reportLines(run.out), (std::vector<std::string>{
                                      "  drv-0000000000b5  done    deep_dive  sentrel",
                                      "  drv-0000000000b4  done    research   sentrel",
                                      "  drv-0000000000b3  pending harvest    sentrel",
                                      "  drv-0000000000b2  pending deep_dive  grok",
                                      "  drv-0000000000b1  done    check_sour sentrel",
                                  }));

  // New research raises the attention of the open question only.
  const Rows rows = Store(dbPath()).db().query(
      "SELECT attention, fast_note FROM question WHERE id IN (?, ?) ORDER BY id", {open, resolved});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].real("attention"), 5);
  EXPECT_EQ(rows[0].text("fast_note"), "new research from Sentrel has arrived");
  EXPECT_EQ(rows[1].real("attention"), 0);
  EXPECT_EQ(rows[1].text("fast_note"), "");
}

TEST_F(ActionsCommand, AnAnswerFileThatIsNotReadFailsItsActionOnce) {
  const fs::path outside = temp_.path() / "elsewhere.json";
  // This is a usable answer with a title of its own, so a link that was followed would leave a
  // signal that the count below finds.
  std::ofstream(outside) << R"({"signals":[{"title":"From elsewhere"}]})";
  struct Case {
    const char* id;
    void (*make)(const fs::path& file, const fs::path& outside);
    const char* reason;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the run. The link's target is readable, which leaves its place outside
  // the folder as the reason to refuse it.
  const Case cases[] = {
      {"drv-0000000000d1", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "responses/drv-0000000000d1.json is not a regular file"},
      {"drv-0000000000d2", [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); },
       "responses/drv-0000000000d2.json is a link out of the responses folder"},
  };
  for (const Case& c : cases) {
    pending(c.id, "research");
    c.make(responses() / (std::string(c.id) + ".json"), outside);
  }

  CliResult run = runOnDb({"actions"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // Unlike an answer that reports an error, a file that is refused unread is not counted as
  // collected.
  EXPECT_EQ(collected(run), 0);
  std::vector<std::string> logged = logLines(run.out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::optional<ActionRecord> ended = action(c.id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, "error");
    EXPECT_EQ(ended->result, c.reason);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Action " + std::string(c.id) + " failed: " + c.reason), 1)
        << run.out;
  }
  EXPECT_EQ(Store(dbPath()).db().scalarInt("SELECT count(*) FROM signal WHERE title = 'From elsewhere'"), 0);

  // The next run has nothing more to say about them.
  run = runOnDb({"actions"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  logged = logLines(run.out);
  for (const Case& c : cases) {
    // The test removes neither entry, yet no log line may mention the ids again: the actions have
    // already ended.
    EXPECT_TRUE(std::none_of(logged.begin(), logged.end(), [&](const std::string& line) {
      return line.find(c.id) != std::string::npos;
    })) << run.out;
    EXPECT_EQ(action(c.id)->status, "error");
  }
}

TEST_F(ActionsCommand, TwoProcessesCollectingTogetherFinishEachAnswerOnce) {
  constexpr int kAnswers = 20;
  for (int i = 0; i < kAnswers; ++i) {
    char id[32];
    // Twelve hex digits after the prefix: i = 0 gives drv-000000000c00 and i = 19 gives
    // drv-000000000c13.
    std::snprintf(id, sizeof id, "drv-%012x", 0xc00 + i);
    pending(id, "research", std::nullopt, 1'700'000'000 + i);
    answerFile(id, R"({"signals":[{"title":"Finding )" + std::to_string(i) + R"("}]})");
  }
  std::vector<std::string> args = {"actions", "--db", dbPath()};
  // Both processes are created before either is waited for, so their collecting can overlap.
  test::CliProcess first(args, options());
  test::CliProcess second(args, options());
  const CliResult a = first.wait();
  const CliResult b = second.wait();
  ASSERT_EQ(a.exitStatus, 0) << a.err;
  ASSERT_EQ(b.exitStatus, 0) << b.err;
  // Any split will do, such as 12 and 8, but the sum must be 20. An answer claimed by both would
  // make it 21, which the row count below could not show, as a row finished twice is still one
  // row.
  EXPECT_EQ(collected(a) + collected(b), kAnswers) << a.out << b.out;
  Store store(dbPath());
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM action WHERE status = 'done'"), kAnswers);
  // Each answer holds one titled signal, so the signals must number the same as the answers.
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM signal WHERE url LIKE 'action://%'"), kAnswers);
}

}  // namespace
}  // namespace drovi
