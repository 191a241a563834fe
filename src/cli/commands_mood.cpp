// Crowd-mood command: `mood [refresh [qID]|qID]`.
#include <fmt/printf.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/findings/mood_block.h"
#include "drovi/findings/mood_refresh.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"

namespace drovi::cli {

namespace {

constexpr double kPostsShownWindow = 604'800;  // 7 days
constexpr std::int64_t kPostsShown = 12;

// Prints what the store holds and fetches nothing, so a refresh has to run before this to show in
// the output. Each part is optional: without a plan, a shift or an X reading its line is left out,
// while a missing crowd reading is stated.
void printQuestion(Engine& engine, const Question& question, bool focused) {
  printLine("q" + std::to_string(question.id) + " " +
            text::prefixCharacters(outside_text::inOneLine(question.text), 90));
  // Each piece is folded to one line by itself, because the line break between the searches and
  // the meaning of YES has to survive.
  if (const std::optional<MoodPlan> plan = moodPlan(engine.store(), question.id)) {
    printLine("  searches: " + outside_text::inOneLine(text::joined(plan->queries, " | ")) + "\n  " +
              outside_text::inOneLine(plan->yesMeans));
  }
  if (const std::optional<MoodReading> r = latestMood(engine.store(), engine.clock(), question.id)) {
    printLine(
        fmt::sprintf("  %.0f%% of sided posts lean YES \u00b7 lean %+.2f \u00b7 split %.2f \u00b7 %d relevant, %d "
                     "sided \u00b7 %s%s",
                     r->yesShare * 100, r->lean, r->split, r->posts, r->sided, r->sources, r->thin() ? " (thin)" : ""));
  } else {
    printLine("  no reading yet");
  }
  // The shift is a fraction shown in points with its sign: 0.08 prints as +8, -0.08 as -8.
  if (const std::optional<double> s = moodShift(engine.store(), engine.clock(), question.id)) {
    printLine(fmt::sprintf("  shift over two days %+.0f points", *s * 100));
  }
  // The share can be absent while the summary is there; the percentage is then left blank and the
  // summary still prints.
  if (const std::optional<XMood> x = xMood(engine.store(), question.id)) {
    printLine("  X via Grok: " + (x->yesShare ? fmt::sprintf("%.0f%% YES", *x->yesShare * 100) : std::string()) + " " +
              outside_text::inOneLine(x->summary));
  }
  if (!focused) return;
  // The window is in seconds: 7 x 86,400 = 604,800.
  const TimePoint since = engine.clock().now() - kPostsShownWindow;
  for (const ScoredPost& post : moodPosts(engine.store(), question.id, since, kPostsShown, false)) {
    printLine(fmt::sprintf("    %+.1f rel %.1f w %.1f %s: %s", post.stance, post.relevance, post.weight(),
                           outside_text::inOneLine(post.source),
                           text::prefixCharacters(outside_text::inOneLine(post.text), 110)));
  }
}

}  // namespace

void commandMood(Context& context) {
  Engine& engine = *context.engine;
  Store& store = engine.store();
  const std::vector<std::string>& rest = context.rest;

  // The focus is the first operand that is "q" and a number; a plain number ("mood 6") or
  // any other word is none. "refresh" first refreshes the question its second operand names
  // that way, or every question.
  const bool refresh = !rest.empty() && rest[0] == "refresh";
  // The search covers every word and stops at the first match, so "mood refresh q6" and "mood q6"
  // both focus on question 6.
  std::optional<std::int64_t> focus;
  for (const std::string& word : rest) {
    focus = prefixedQuestionID(word);
    if (focus) break;
  }
  // Only the second word counts here, unlike the focus: "mood refresh now q6" refreshes every
  // question yet shows question 6 alone.
  const std::optional<std::int64_t> refreshed = refresh && rest.size() > 1 ? prefixedQuestionID(rest[1]) : std::nullopt;
  if (focus) {
    // The lookup ignores status, so that an unknown id and a question that is not open get
    // different messages.
    const std::optional<Question> q = QuestionStore(store.db(), engine.clock()).question(*focus);
    if (!q) {
      namesNothingHere(noQuestion(*focus));
    } else if (q->status != QuestionStatus::Open) {
      namesNothingHere("q" + std::to_string(*focus) + " is no open question, so it has no crowd mood");
    }
  }

  if (refresh) {
    // The blocker is asked for before any refresh work starts; its text becomes the error of the
    // command.
    if (const std::optional<std::string> blocker = moodRefreshBlocker(engine)) throw std::runtime_error(*blocker);
    printLine("  " + std::to_string(refreshMood(engine, true, refreshed)) + " posts read");
  }

  // Read after the refresh, and limited to open questions.
  std::vector<Question> shown =
      QuestionStore(store.db(), engine.clock()).questions(QuestionStatus::Open, "", mood::kQuestionsConsidered);
  if (focus) {
    std::erase_if(shown, [&](const Question& q) { return q.id != *focus; });
    // An open question beyond the first 40 is shown when asked for by name.
    if (shown.empty()) {
      // This lookup by id does not filter on status, so the status is tested again before the
      // question is shown.
      if (std::optional<Question> q = QuestionStore(store.db(), engine.clock()).question(*focus);
          q && q->status == QuestionStatus::Open) {
        shown.push_back(std::move(*q));
      }
    }
  }
  for (const Question& question : shown) printQuestion(engine, question, focus.has_value());
}

}  // namespace drovi::cli
