// The open-questions file for the fleet.
#include "drovi/findings/open_questions.h"

#include <cmath>
#include <filesystem>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/exchange.h"
#include "drovi/findings/mood_refresh.h"
#include "drovi/platform/files.h"
#include "drovi/platform/time.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

constexpr const char* kNote =
    "Drovi's open forecasting questions. Report X mood on them by id in a harvest file's \"mood\" list; see "
    "HARVEST-FORMAT.md.";

}  // namespace

void writeOpenQuestions(Engine& engine) {
  try {
    const std::filesystem::path root = exchange(engine).root;
    std::error_code ec;
    if (root.empty() || !std::filesystem::exists(root, ec)) return;

    JSONValue::Array questions;
    for (const Question& q : QuestionStore(engine.store().db(), engine.clock())
                                 .questions(QuestionStatus::Open, "", mood::kQuestionsConsidered)) {
      const std::optional<MoodPlan> plan = moodPlan(engine.store(), q.id);
      JSONValue::Array search;
      if (plan) {
        for (const std::string& phrase : plan->queries) search.emplace_back(phrase);
      }
      JSONValue entry = JSONValue::object({{"id", q.id},
                                           {"text", q.text},
                                           {"search", JSONValue(std::move(search))},
                                           {"yes_means", plan ? plan->yesMeans : std::string()}});
      if (q.deadline) entry.set("deadline", TimeUtil::isoDay(*q.deadline));
      questions.push_back(std::move(entry));
    }
    const JSONValue document = JSONValue::object(
        {{"note", kNote},
         {"questions", JSONValue(std::move(questions))},
         {"written", dates::formatDate(std::floor(engine.clock().now()), "yyyy-MM-dd'T'HH:mm:ss'Z'", "UTC")}});
    const std::string text = document.text(true);

    const std::filesystem::path file = root / "questions.json";
    try {
      if (files::readFile(file) == text) return;
    } catch (const std::filesystem::filesystem_error&) {
      // No file yet, or one that cannot be read: write it.
    }
    files::writeAtomically(file, text);
  } catch (const std::filesystem::filesystem_error&) {
    // A failed write leaves the old file, if any; nobody waits on it.
  } catch (const files::HomeFolderError&) {
    // No home folder to expand the exchange folder's "~" with: no file to write.
  }
}

}  // namespace drovi
