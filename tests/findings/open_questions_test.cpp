// "questions.json" in the exchange folder: its document, the first 40 open questions, and
// when it is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/findings/open_questions.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class OpenQuestionsFileTest : public test::EngineFixture {
 protected:
  // Names the folder without creating it: the first test needs it missing, and the tests that
  // expect a file create it themselves.
  OpenQuestionsFileTest() {
    editSettings([&](EngineSettings& s) { s.harvestFolder = (dir_.path() / "exchange" / "harvest").string(); });
  }
  std::filesystem::path file() const { return dir_.path() / "exchange" / "questions.json"; }

  // Stores the question and then overwrites its creation time, because the file lists questions by
  // that time and the tests need a known order.
  std::int64_t ask(const std::string& text, std::optional<TimePoint> deadline, double createdAt) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    q.deadline = deadline;
    const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    store().db().execute("UPDATE question SET created_at = ? WHERE id = ?", {createdAt, id});
    return id;
  }
};

TEST_F(OpenQuestionsFileTest, TheDocumentListsOpenQuestionsWithTheirPlans) {
  const std::int64_t planned = ask("Will OPEC cut?", 1'704'067'200, kNow - 10);  // 2024-01-01
  // Created five seconds after the planned question, so it comes first in the expected list.
  const std::int64_t bare = ask("Will it snow?", std::nullopt, kNow - 5);
  // The newest of the three, but resolved, so it must not appear in the document.
  EXPECT_TRUE(QuestionStore(store().db(), systemClock())
                  .resolveQuestion(ask("Resolved already?", std::nullopt, kNow), QuestionStatus::No));
  SettingsStore(store().db())
      .set("mood.plan." + std::to_string(planned), R"({"queries":["OPEC cut","oil"],"yesMeans":"Y then N"})");

  writeOpenQuestions(engine());
  EXPECT_FALSE(std::filesystem::exists(file()));  // no exchange folder: nothing written

  std::filesystem::create_directories(dir_.path() / "exchange");
  writeOpenQuestions(engine());
  const std::string text = files::readFile(file());
  // Compares the complete text, layout included. A question without a plan still has "search" and
  // "yes_means", both empty, while a missing deadline leaves its key out altogether.
  const std::string expected =
      JSONValue::object(
          {
              {"note",
               "Drovi's open forecasting questions. Report X mood on them by id in a harvest file's \"mood\" list; "
               "see HARVEST-FORMAT.md."},
              {"questions",
               JSONValue::array({
                   JSONValue::object(
                       {{"id", bare}, {"text", "Will it snow?"}, {"search", JSONValue::Array{}}, {"yes_means", ""}}),
                   JSONValue::object({{"id", planned},
                                      {"text", "Will OPEC cut?"},
                                      {"search", JSONValue::array({"OPEC cut", "oil"})},
                                      {"yes_means", "Y then N"},
                                      {"deadline", "2024-01-01"}}),
               })},
              {"written", "2023-11-14T22:13:20Z"},
          })
          .text(true);
  EXPECT_EQ(text, expected);
}

TEST_F(OpenQuestionsFileTest, FortyAtMostAndAnUnchangedTextIsNotRewritten) {
  std::filesystem::create_directories(dir_.path() / "exchange");
  // Later numbers are newer, by a second each: number 44 comes first, the fortieth entry is 44 -
  // 39 = 5, and numbers 0 to 4 are left out.
  for (int i = 0; i < 45; ++i) ask("Question number " + std::to_string(i), std::nullopt, kNow - 100 + i);
  writeOpenQuestions(engine());
  const JSONValue document = JSONValue::parse(files::readFile(file()));
  ASSERT_EQ(document["questions"].arrayValue().size(), 40u);
  EXPECT_EQ(document["questions"][0]["text"], JSONValue("Question number 44"));  // newest first
  EXPECT_EQ(document["questions"][39]["text"], JSONValue("Question number 5"));

  // Within the same second the text is the same: the file is not touched (its modification
  // time, set back an hour, stays); a second later it is written again.
  files::writeAtomically(file(), document.text(true));
  const std::filesystem::file_time_type before = std::filesystem::last_write_time(file());
  // An hour is far more than the resolution of file times, so a rewrite could not go unnoticed.
  std::filesystem::last_write_time(file(), before - std::chrono::hours(1));
  writeOpenQuestions(engine());
  EXPECT_EQ(std::filesystem::last_write_time(file()), before - std::chrono::hours(1));
  // The "written" field counts whole seconds, so one second is enough to change the text although
  // the questions are the same.
  clock_.advance(1);
  writeOpenQuestions(engine());
  EXPECT_NE(std::filesystem::last_write_time(file()), before - std::chrono::hours(1));
}

// With the folder in place the file is written even when there is nothing to ask, so a reader
// finds an empty list and not a missing file or key.
TEST_F(OpenQuestionsFileTest, NoOpenQuestionGivesAnEmptyList) {
  std::filesystem::create_directories(dir_.path() / "exchange");
  writeOpenQuestions(engine());
  const JSONValue document = JSONValue::parse(files::readFile(file()));
  EXPECT_EQ(document["questions"], JSONValue(JSONValue::Array{}));
  EXPECT_EQ(document["written"], JSONValue("2023-11-14T22:13:20Z"));
}

}  // namespace
}  // namespace drovi
