// End to end: `drovi-cli dossier ID` on a temporary database.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/records/engine_settings.h"

namespace drovi {
namespace {

using test::CliResult;

class DossierCommandTest : public test::CliSandbox {
 protected:
  DossierCommandTest() { useFirstRunDb(); }

  // The question row, written straight into the database before the program opens it.
  void addQuestion(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dbPath()).parent_path());
    Store store(dbPath());
    QuestionStore(store.db(), systemClock()).upsertQuestion({text, "", std::nullopt, "", "user", "", "", std::nullopt});
  }
};

TEST_F(DossierCommandTest, PrintsTheDossierOfAQuestion) {
  const CliResult asked = runOnDb({"ask", "Will the Baltic ceasefire hold through June 2027?", "2027-06-30"});
  ASSERT_EQ(asked.exitStatus, 0) << asked.err;
  // The fifteen starter questions of the first start come before it.
  ASSERT_EQ(reportLines(asked.out), std::vector<std::string>{"  Question 16 added"});
  const CliResult result = runOnDb({"dossier", "16"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = reportLines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("RECENT DEVELOPMENTS FROM THE DATABASE (", 0), 0u) << result.out;
  for (const char* heading :
       {"HISTORICAL ANALOGUES (ranked by shared patterns, then wording)",
        "RECURRING PATTERNS THE GRAPH LINKS TO THIS (activation)",
        "HUMAN FACTORS THE GRAPH LINKS TO THIS (activation; drive, class, culture or archetype)"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), heading), lines.end()) << heading;
  }
  // The text unchanged, then one newline: the text's own last line end and the print's.
  ASSERT_GE(result.out.size(), 2u);
  EXPECT_EQ(result.out.substr(result.out.size() - 2), "\n\n");
}

TEST_F(DossierCommandTest, AnUnknownQuestionFailsClearly) {
  addQuestion("Will anything happen?");
  const CliResult result = runOnDb({"dossier", "99"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: there is no question 99\n");
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
}

TEST_F(DossierCommandTest, AnIdThatIsNoPlainNumberIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dossier"}, {"dossier", "q1"}, {"dossier", "1.0"}}) {
    SCOPED_TRACE(args.back());
    const CliResult result = runOnDb(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "dossier needs a question id\nusage: drovi-cli dossier ID\n");
  }
}

// The vectors were made by an embedding model on the local server, which has stopped
// answering (in the sandbox it refuses connections): the question cannot be embedded, and the
// command fails naming the server.
TEST_F(DossierCommandTest, AnEmbeddingServerThatStoppedAnsweringFailsTheCommand) {
  addQuestion("Will it embed?");
  {
    Store store(dbPath());
    EngineSettings settings;
    settings.embeddingModel = "nomic-embed-text";
    SettingsStore(store.db()).set("settings", settings.text());
    SettingsStore(store.db()).set("embedding.backend", "server:nomic-embed-text");
  }
  const CliResult result = runOnDb({"dossier", "1"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err.rfind("Failed: Network error talking to 127.0.0.1: ", 0), 0u) << result.err;
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
}

}  // namespace
}  // namespace drovi
