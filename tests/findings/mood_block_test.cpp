// The dossier's crowd-mood block, the two-day shift and the X-mood store, on an engine with a
// temporary database and a fake clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/findings/mood_block.h"
#include "drovi/json/json_value.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Times and ages in these tests are in seconds, so offsets are written as multiples of this.
constexpr double kHour = 3'600;
// 2023-11-13 12:00:00 UTC.
constexpr TimePoint kReportTime = 1'699'876'800;

// Every post counts as taking a side, which leaves the sided count as the one number that decides
// whether a reading is large enough.
MoodReading readingAt(double t, double yesShare, std::int64_t sided) {
  MoodReading r;
  r.t = t;
  r.yesShare = yesShare;
  r.sided = sided;
  r.posts = sided;
  return r;
}

class MoodBlockTest : public test::EngineFixture {
 protected:
  // The question is read back by its id after being stored, so question_ carries the id that the
  // rows below refer to.
  MoodBlockTest() {
    NewQuestion q;
    q.text = "Will the Fed cut in December?";
    q.origin = "user";
    question_ = *QuestionStore(store().db(), systemClock())
                     .question(QuestionStore(store().db(), systemClock()).upsertQuestion(q).id);
  }

  // The age is counted back from the fake clock's kNow, so a larger age means an older reading.
  // The lean is fixed because the block does not print it for public posts.
  void addReading(double age, double yesShare, double split, std::int64_t posts, std::int64_t sided,
                  const std::string& sources) {
    store().db().execute(
        "INSERT INTO crowd_mood(question_id, t, yes_share, lean, split, posts, sided, sources) "
        "VALUES(?, ?, ?, 0.1, ?, ?, ?, ?)",
        {question_.id, kNow - age, yesShare, split, posts, sided, sources});
  }
  // A positive stance leans YES and a negative one NO. The default age of one hour keeps a post
  // well inside the week that is quoted from.
  void addPost(const std::string& id, const std::string& source, double stance, double relevance, double engagement,
               const std::string& text, double age = kHour) {
    store().db().execute(
        "INSERT INTO crowd_post(question_id, source, post_id, at, text, stance, relevance, engagement) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
        {question_.id, source, id, kNow - age, text, stance, relevance, engagement});
  }
  std::string block() { return moodSection(engine().store(), engine().clock(), question_); }

  // The heading starts and ends with a line break, and each test compares the whole text, so a
  // change to spacing fails as surely as a change of words.
  static constexpr const char* kHeading =
      "\nCROWD MOOD (what people posting in public say; opinion, not evidence; crowds are often wrong in repeatable "
      "ways)\n";
  Question question_;
};

TEST_F(MoodBlockTest, GoldenBlock) {
  // The two readings are 48 hours apart, exactly the distance the shift looks for: 0.62 - 0.50
  // gives +12 points.
  addReading(49 * kHour, 0.50, 1.0, 10, 8, "Bluesky 10");
  addReading(kHour, 0.62, 0.76, 12, 9, "Bluesky 9 \u00b7 Hacker News 3");
  // Longer than a quote may be; the expected text holds only the first 200 characters.
  const std::string longText(250, 'y');
  addPost("a", "bluesky", 0.7, 0.9, 3, longText);
  addPost("b", "bluesky", 0.15, 1, 5, "only reports the news");  // takes no side: not quoted
  // A stance of -0.16 is just enough to be quoted for NO, where 0.15 above is still neutral.
  addPost("c", "hn", -0.16, 0.8, 2, "No way they cut this year");
  addPost("d", "x", 1, 0.4, 50, "irrelevant but loud");                       // below the floor
  addPost("e", "bluesky", 1, 1, 1, "posted eight days ago", 8 * 24 * kHour);  // outside the week
  recordXMood(engine().store(),
              {XMood{question_.id, 0.634, 0.2, 300, "Mostly expecting a cut", "economy", kReportTime}});

  // The percentage, split, sources and "12 relevant posts" come from the latest reading, not from
  // counting the five posts stored here. Those only supply the quotes, one for each side. The X
  // line shows the share, 0.634 as 63%, and leaves out the lean of 0.2 because a share is known.
  EXPECT_EQ(block(),
            std::string(kHeading) +
                "- Public posts, last 7 days (Bluesky 9 \u00b7 Hacker News 3): 62% of those taking a side lean "
                "YES; split 0.76; 12 relevant posts.\n"
                "- Shift over about two days: +12 points.\n"
                "  \u00b7 YES (Bluesky): " +
                std::string(200, 'y') +
                "\n"
                "  \u00b7 NO (Hacker News): No way they cut this year\n"
                "- X, as read by Grok on 2023-11-13: 63% lean YES across about 300 posts. Mostly expecting a "
                "cut\n");
}

TEST_F(MoodBlockTest, NothingKnownGivesNoBlock) {
  EXPECT_EQ(block(), "");
  // A stored reading is not enough by itself: once too old it is treated as if there were none,
  // and the heading disappears with it.
  addReading(15 * 24 * kHour, 0.6, 0.8, 10, 9, "Bluesky 10");  // older than 14 days
  EXPECT_EQ(block(), "");
}

TEST_F(MoodBlockTest, ThinReadingsAndSmallShiftsShowNoShiftLine) {
  struct Case {
    const char* name;
    double reference;
    double latest;
    std::int64_t sided;
    const char* lines;  // what follows the heading
  };
  // With seven taking a side, even a jump from 30% to 60% gives no shift line, and the reading
  // itself is marked as thin. With eight, the size of the change decides. The last case sits on
  // the limit: in floating point 0.55 - 0.60 comes out slightly smaller in size than 0.05, so a
  // bare comparison with 0.05 would wrongly drop the line.
  const Case cases[] = {
      {"seven sided", 0.30, 0.60, 7,
       "- Public posts, last 7 days (Bluesky 7): 60% of those taking a side lean YES; split 0.80; 7 relevant posts, "
       "too "
       "few to rely on.\n"},
      {"a shift of 0.049", 0.50, 0.549, 8,
       "- Public posts, last 7 days (Bluesky 8): 55% of those taking a side lean YES; split 0.80; 8 relevant posts.\n"},
      {"a shift of -0.05", 0.60, 0.55, 8,
       "- Public posts, last 7 days (Bluesky 8): 55% of those taking a side lean YES; split 0.80; 8 relevant posts.\n"
       "- Shift over about two days: -5 points.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old readings must go first, or those of the previous case would compete as latest reading
    // and reference.
    store().db().execute("DELETE FROM crowd_mood");
    addReading(48 * kHour, c.reference, 0.8, c.sided, c.sided, "Bluesky " + std::to_string(c.sided));
    addReading(kHour, c.latest, 0.8, c.sided, c.sided, "Bluesky " + std::to_string(c.sided));
    EXPECT_EQ(block(), std::string(kHeading) + c.lines);
  }
}

TEST_F(MoodBlockTest, XMoodLines) {
  struct Case {
    std::optional<double> yesShare;
    std::optional<double> lean;
    std::optional<std::int64_t> sample;
    const char* summary;
    const char* line;
  };
  // The share is preferred over the lean, which is printed with two decimals only when no share is
  // known. Sample and summary are each left out when missing, and a report with none of the four
  // still gives a dated line.
  const Case cases[] = {
      {0.634, 0.2, std::nullopt, "", "- X, as read by Grok on 2023-11-13: 63% lean YES\n"},
      {std::nullopt, -0.25, 40, "split",
       "- X, as read by Grok on 2023-11-13: lean -0.25 across about 40 posts. split\n"},
      {std::nullopt, std::nullopt, std::nullopt, "", "- X, as read by Grok on 2023-11-13\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case starts from an empty array, so its line cannot come from an earlier report. No
    // public readings are stored in this test, so the X line follows the heading directly.
    SettingsStore(store().db()).set("mood.x", "[]");
    recordXMood(engine().store(),
                {XMood{question_.id, c.yesShare, c.lean, c.sample, c.summary, "economy", kReportTime}});
    EXPECT_EQ(block(), std::string(kHeading) + c.line);
  }
}

// ---- The shift ---------------------------------------------------------------------------------

TEST(MoodShift, TheReferenceIsNearestToTwoDaysBeforeTheLatest) {
  // An arbitrary moment: only the distances between readings matter to the shift.
  const double latest = 1'000'000;
  struct Case {
    const char* name;
    std::vector<MoodReading> readings;  // oldest first; the latest reading has yesShare 0.9
    std::optional<double> shift;
  };
  const auto at = [&](double hoursBefore, double yesShare, std::int64_t sided = 8) {
    return readingAt(latest - hoursBefore * kHour, yesShare, sided);
  };
  // The target is 48 hours before the latest reading. In the first case 51 is 3 hours off, 46 is 2
  // and 30 is 18, so 46 is used and the shift is 0.9 - 0.2. At 47 and 49 both are 1 hour off and
  // the older wins. A reference must lie at least 36 hours back, and both ends need eight posts
  // taking a side.
  const Case cases[] = {
      {"51, 46 and 30 hours before", {at(51, 0.1), at(46, 0.2), at(30, 0.3), at(0, 0.9)}, 0.9 - 0.2},
      {"47 and 49: the older", {at(49, 0.1), at(47, 0.2), at(0, 0.9)}, 0.9 - 0.1},
      {"36 hours is late enough", {at(36, 0.4), at(0, 0.9)}, 0.9 - 0.4},
      {"35 hours is too late", {at(35, 0.4), at(0, 0.9)}, std::nullopt},
      {"a reference with 7 sided", {at(48, 0.4, 7), at(0, 0.9)}, std::nullopt},
      {"a latest reading with 7 sided", {at(48, 0.4), at(0, 0.9, 7)}, std::nullopt},
      {"alone", {at(0, 0.9)}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> s = shift(c.readings);
    // This must stop the case on a mismatch, because the comparison below reads both values.
    ASSERT_EQ(s.has_value(), c.shift.has_value());
    if (s) {
      EXPECT_DOUBLE_EQ(*s, *c.shift);
    }
  }
}

// ---- X mood --------------------------------------------------------------------------------------

TEST(XMoodEntries, EntryRules) {
  struct Case {
    const char* entry;
    std::optional<double> yesShare;  // none: the entry is dropped when lean is none too
    std::optional<double> lean;
    std::int64_t question = 5;
  };
  // A share above 1 is taken as a percentage and then limited to the range 0 to 1: 63 becomes
  // 0.63, 1.5 becomes 0.015, and 150 becomes 1.5 and then 1. Exactly 1 is already a full share,
  // not one percent. A lean of 2 is limited to 1. The question may be a number or a string of
  // digits, and an entry without a usable question is dropped whatever else it holds.
  const Case cases[] = {
      {R"({"question": 5, "yes_share": 63})", 0.63, std::nullopt},
      {R"({"question": 5, "yes_share": "63%"})", 0.63, std::nullopt},
      {R"({"question": 5, "yes_share": 0.4})", 0.4, std::nullopt},
      {R"({"question": 5, "yes_share": 1})", 1, std::nullopt},
      {R"({"question": 5, "yes_share": 1.5})", 0.015, std::nullopt},
      {R"({"question": 5, "yes_share": 150})", 1, std::nullopt},
      {R"({"question": 5, "yes_share": -0.2})", 0, std::nullopt},
      {R"({"question": 5, "lean": 2})", std::nullopt, 1},
      {R"({"question": "12", "lean": -0.5})", std::nullopt, -0.5, 12},
      {R"({"question": 5, "sample": 10, "summary": "no numbers"})", std::nullopt, std::nullopt},
      {R"({"yes_share": 0.5})", std::nullopt, std::nullopt},
      {R"({"question": "five", "yes_share": 0.5})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const JSONValue document = JSONValue::parse(std::string(R"({"mood": [)") + c.entry + "]}");
    const std::vector<XMood> moods = xMoodsIn(document, "economy", kReportTime);
    // Neither value expected means the entry must vanish altogether, not come back as an empty
    // report.
    if (!c.yesShare && !c.lean) {
      EXPECT_TRUE(moods.empty());
      continue;
    }
    ASSERT_EQ(moods.size(), 1u);
    EXPECT_EQ(moods[0].questionID, c.question);
    ASSERT_EQ(moods[0].yesShare.has_value(), c.yesShare.has_value());
    if (c.yesShare) {
      EXPECT_DOUBLE_EQ(*moods[0].yesShare, *c.yesShare);
    }
    EXPECT_EQ(moods[0].lean, c.lean);
  }

  // An entry's own sphere replaces the one passed in, which serves only as the default. A summary
  // that is not a string becomes empty without costing the entry its place.
  const std::vector<XMood> full = xMoodsIn(
      JSONValue::parse(R"({"mood": [{"question": 1, "lean": 0.1, "sample": 80, "summary": "calm", "sphere": "tech"},
                                    {"question": 2, "lean": 0.1, "summary": 3}]})"),
      "economy", kReportTime);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0], (XMood{1, std::nullopt, 0.1, 80, "calm", "tech", kReportTime}));
  EXPECT_EQ(full[1], (XMood{2, std::nullopt, 0.1, std::nullopt, "", "economy", kReportTime}));
  // A "mood" that is not an array and a document that is not an object both give an empty list
  // instead of throwing.
  EXPECT_TRUE(xMoodsIn(JSONValue::parse(R"({"mood": {}})"), "s", 0).empty());
  EXPECT_TRUE(xMoodsIn(JSONValue::parse(R"([])"), "s", 0).empty());
}

class XMoodStoreTest : public test::EngineFixture {
 protected:
  static XMood report(std::int64_t question, double at, const std::string& summary) {
    return XMood{question, 0.5, std::nullopt, std::nullopt, summary, "economy", at};
  }
  std::string summaryOf(std::int64_t question) {
    const std::optional<XMood> m = xMood(engine().store(), question);
    return m ? m->summary : "(none)";
  }
};

TEST_F(XMoodStoreTest, ReportsReplaceStoredOnesUnlessOlder) {
  struct Case {
    double at;
    const char* kept;
  };
  // One second older loses, while the same time and a later one both replace the stored report. An
  // equal time has to win so that a repeated report can correct the first.
  for (const Case c : {Case{kReportTime - 1, "stored"}, Case{kReportTime, "new"}, Case{kReportTime + 1, "new"}}) {
    SCOPED_TRACE(c.at);
    SettingsStore(store().db()).set("mood.x", "[]");
    // Question 2 is stored alongside to show that a report for one question leaves the others in
    // place.
    recordXMood(engine().store(), {report(1, kReportTime, "stored"), report(2, kReportTime, "other")});
    recordXMood(engine().store(), {report(1, c.at, "new")});
    EXPECT_EQ(summaryOf(1), c.kept);
    EXPECT_EQ(summaryOf(2), "other");
  }

  // Two reports in one call: the later one wins unless it is older than the first.
  SettingsStore(store().db()).set("mood.x", "[]");
  recordXMood(engine().store(), {report(3, kReportTime, "first"), report(3, kReportTime, "second")});
  EXPECT_EQ(summaryOf(3), "second");
  recordXMood(engine().store(), {report(4, kReportTime, "first"), report(4, kReportTime - 5, "older")});
  EXPECT_EQ(summaryOf(4), "first");

  // An empty list touches nothing; a stored text that does not decode counts as none.
  SettingsStore(store().db()).set("mood.x", "not json");
  recordXMood(engine().store(), {});
  EXPECT_EQ(SettingsStore(store().db()).get("mood.x"), "not json");
  EXPECT_TRUE(xMoods(engine().store()).empty());
  // Recording over the undecodable text starts a new array, so the store works again with just
  // this report.
  recordXMood(engine().store(), {report(5, kReportTime, "fresh")});
  EXPECT_EQ(xMoods(engine().store()).size(), 1u);
  EXPECT_EQ(summaryOf(5), "fresh");
}

TEST_F(XMoodStoreTest, TheStoredArrayIsReadByQuestionLaterTimesWinning) {
  // For question 1 the later time comes first in the array and must still win over the element
  // after it. For question 2 the times are equal, so the later position decides. Share and lean
  // are absent throughout, and the elements still decode.
  SettingsStore(store().db()).set("mood.x", R"([{"questionID":1,"summary":"late","sphere":"s","at":200},
                            {"questionID":1,"summary":"early","sphere":"s","at":100},
                            {"questionID":2,"summary":"a","sphere":"s","at":100},
                            {"questionID":2,"summary":"b","sphere":"s","at":100}])");
  EXPECT_EQ(summaryOf(1), "late");
  EXPECT_EQ(summaryOf(2), "b");
  // One element that does not decode spoils the array.
  SettingsStore(store().db())
      .set("mood.x", R"([{"questionID":1,"summary":"late","sphere":"s","at":200}, {"questionID":2}])");
  // The second element lacks its summary, sphere and time. The valid first one is lost with it,
  // because the array is decoded as a whole.
  EXPECT_TRUE(xMoods(engine().store()).empty());
}

}  // namespace
}  // namespace drovi
