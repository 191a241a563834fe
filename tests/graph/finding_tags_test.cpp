// Finding tags: the tagging rule as a table of cases, and table signal_tag on a temporary
// store: the one-time backfill (and its marker only after a write that landed), the writer
// and the host readers.
#include "drovi/graph/finding_tags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

using enum FindingTag;

TEST(FindingTagRuleTest, TagsFindingsByPrefixStatedThemeAndKeywords) {
  struct TagCase {
    const char* title;
    const char* summary;
    std::optional<const char*> theme;
    std::vector<FindingTag> expected;
  };
  const TagCase cases[] = {
      {"historical: the 1848 revolutions", "", std::nullopt, {historical}},
      {"  Historically speaking", "", std::nullopt, {historical}},  // prefix after trimming
      {"\tHISTORICAL", "", std::nullopt, {historical}},
      {"A survey", "Historical: what followed", std::nullopt, {historical}},
      {"A survey", "Historical survey", std::nullopt, {}},  // the summary needs the colon
      {"A survey", "  historical:x", std::nullopt, {historical}},
      // A stated theme naming a belief theme decides alone.
      {"Army deserters", "desertion rises", "Persecution of converts", {persecution}},
      {"x", "", "secular drift", {faith}},
      {"x", "", "in-group loyalty", {ingroup}},
      {"x", "", "Refusal to fight", {refusal}},
      {"x", "", "atheism and zeal: fanaticism", {faith, fanaticism}},
      {"Historical: a purge", "", "FAITH", {historical, faith}},
      // A theme naming no belief theme leaves it to the keywords.
      {"Recruitment shortfall widens", "", "economy", {refusal}},
      {"Historical: desertion in 1917", "", std::nullopt, {historical, refusal}},
      {"AWOL soldiers", "", std::nullopt, {refusal}},  // lower-cased before matching
      {"Radicalization online", "", std::nullopt, {fanaticism}},
      {"Quiet week",
       "Synagogue vandalised; sectarian tension and a zealot's blasphemy charge",
       std::nullopt,
       {persecution, ingroup, fanaticism}},
      // Keywords may straddle the title and the summary only through the joining space.
      {"Call", "up papers sent", std::nullopt, {refusal}},
      {"Church", "attendance falls", std::nullopt, {faith}},
      // Non-ASCII text around a keyword does not hide it.
      {"Ünruhe: DESERTION", "", std::nullopt, {refusal}},
      {"", "", std::nullopt, {}},
      {"", "", "", {}},
      {"Markets rally", "Stocks up", std::nullopt, {}},
  };
  for (const TagCase& c : cases) {
    const std::optional<std::string_view> theme = c.theme ? std::optional<std::string_view>(*c.theme) : std::nullopt;
    EXPECT_EQ(FindingTags::tags(c.title, c.summary, theme), c.expected)
        << c.title << " | " << c.summary << " | " << c.theme.value_or("(none)");
  }
}

TEST(FindingTagRuleTest, RawValuesTitlesAndWordLists) {
  EXPECT_EQ(FindingTags::all().size(), 6u);
  ASSERT_EQ(FindingTags::beliefThemes().size(), 5u);
  EXPECT_EQ(FindingTags::beliefThemes().front(), persecution);
  for (FindingTag tag : FindingTags::all()) {
    EXPECT_EQ(FindingTags::fromRawValue(FindingTags::rawValue(tag)), tag);
  }
  EXPECT_EQ(FindingTags::fromRawValue("Faith"), std::nullopt);  // case-sensitive
  EXPECT_EQ(FindingTags::title(refusal), "Refusal to fight");
  EXPECT_TRUE(FindingTags::words(historical).empty());
  EXPECT_EQ(FindingTags::words(persecution).size(), 28u);
  EXPECT_EQ(FindingTags::words(refusal).size(), 30u);
  EXPECT_EQ(FindingTags::words(faith).size(), 23u);
  EXPECT_EQ(FindingTags::words(ingroup).size(), 18u);
  EXPECT_EQ(FindingTags::words(fanaticism).size(), 29u);
}

class FindingTagStoreTest : public ::testing::Test {
 protected:
  static constexpr TimePoint kTagNow = 1'700'000'000.0;

  FindingTagStoreTest() : store_(dir_.file("tags.sqlite").string()) {}

  std::int64_t addSignal(const std::string& kind, const std::string& url, const std::string& title,
                         const std::string& body, TimePoint fetched = kTagNow) {
    return store_.db().insert(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES(?,?,?,?,?,?)",
        {kind, "src", url, title, body, fetched});
  }
  std::int64_t tagRows() { return store_.db().scalarInt("SELECT count(*) FROM signal_tag"); }

  test::TempDir dir_;
  Store store_;
};

TEST_F(FindingTagStoreTest, BackfillTagsStoredFindingsOnceWithoutDuplicates) {
  const std::int64_t harvest = addSignal("harvest", "h://1", "Historical: desertion in 1917", "");
  const std::int64_t community = addSignal("community", "c://1", "Forum", "Talk of martyrdom spreads");
  addSignal("rss", "r://1", "Desertion rises", "");   // not a finding
  addSignal("harvest", "h://2", "Weather", "Sunny");  // nothing to tag

  FindingTags::prepare(store_);
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "2");
  EXPECT_EQ(FindingTags::tagsOf(store_, harvest), (std::vector<FindingTag>{historical, refusal}));
  EXPECT_EQ(FindingTags::tagsOf(store_, community), (std::vector<FindingTag>{fanaticism}));
  EXPECT_EQ(tagRows(), 3);

  // Marked: a new finding is left to the harvest reader.
  addSignal("harvest", "h://3", "Draft evasion", "");
  FindingTags::prepare(store_);
  EXPECT_EQ(tagRows(), 3);

  // Any other marker value runs the backfill again, without duplicating rows.
  SettingsStore(store_.db()).set("tags.backfilled", "1");
  FindingTags::prepare(store_);
  EXPECT_EQ(tagRows(), 4);
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "2");
}

TEST_F(FindingTagStoreTest, FailedBackfillLeavesNoMarkerAndRunsAgain) {
  const std::int64_t id = addSignal("harvest", "h://1", "Conscription widened", "");
  FindingTags::prepare(store_);  // makes the table
  SettingsStore(store_.db()).set("tags.backfilled", "");
  store_.db().execute("DELETE FROM signal_tag");
  store_.db().executeScript(
      "CREATE TRIGGER refuse_tags BEFORE INSERT ON signal_tag BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(FindingTags::prepare(store_), SQLiteError);
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "");
  EXPECT_EQ(tagRows(), 0);

  store_.db().executeScript("DROP TRIGGER refuse_tags;");
  FindingTags::prepare(store_);
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "2");
  EXPECT_EQ(FindingTags::tagsOf(store_, id), (std::vector<FindingTag>{refusal}));
}

TEST_F(FindingTagStoreTest, EmptyDatabaseIsMarkedAtOnce) {
  FindingTags::prepare(store_);
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "2");
}

TEST_F(FindingTagStoreTest, WriterAndReaders) {
  FindingTags::prepare(store_);
  const std::int64_t recent = addSignal("harvest", "h://recent", "a", "", kTagNow - 86'400);
  addSignal("harvest", "h://old", "b", "", kTagNow - 30 * 86'400);
  FindingTags::tagSignals(store_, {{"h://recent", {refusal, faith}}, {"h://old", {refusal}}, {"h://nobody", {faith}}});
  FindingTags::tagSignals(store_, {{"h://recent", {refusal}}});  // a repeat is ignored
  EXPECT_EQ(tagRows(), 3);
  EXPECT_EQ(FindingTags::tagsOf(store_, recent).size(), 2u);

  EXPECT_EQ(FindingTags::tagCounts(store_, kTagNow, std::nullopt),
            (std::map<FindingTag, std::int64_t>{{refusal, 2}, {faith, 1}}));
  EXPECT_EQ(FindingTags::tagCounts(store_, kTagNow, 7.0),
            (std::map<FindingTag, std::int64_t>{{refusal, 1}, {faith, 1}}));
}

// A file whose table is gone (hand-edited, half restored) reads as untagged, and tagging
// reports its failure.
TEST_F(FindingTagStoreTest, ReadersGiveNothingWithoutTheTable) {
  store_.db().execute("DROP TABLE signal_tag");
  const std::int64_t id = addSignal("harvest", "h://1", "Desertion", "");
  EXPECT_TRUE(FindingTags::tagsOf(store_, id).empty());
  EXPECT_TRUE(FindingTags::tagCounts(store_, kTagNow, std::nullopt).empty());
  EXPECT_THROW(FindingTags::tagSignals(store_, {{"h://1", {refusal}}}), SQLiteError);
}

}  // namespace
}  // namespace drovi
