// Finding tags: the tagging rule as a table of cases, and table signal_tag on a temporary
// store: the one-time backfill (and its marker only after a write that landed), the writer
// and the host readers.
#include "drovi/graph/finding_tags.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using enum FindingTag;

// Each row runs the whole rule, so a row's result depends on the prefix check, the stated theme
// and the keyword match together. The prefix is judged apart from the theme: "Historical: a purge"
// with the theme "FAITH" gives historical from the title and faith from the theme.
TEST(FindingTagRuleTest, TagsFindingsByPrefixStatedThemeAndKeywords) {
  struct TagCase {
    const char* title;
    const char* summary;
    // Absent means the finding states no theme, so the keywords decide. A theme that is present
    // still falls back to them when it names no belief theme, as "economy" does.
    std::optional<const char*> theme;
    // Compared as a vector, so the order of the tags and any repeats count. The synagogue row has
    // to give persecution, ingroup, fanaticism in just that sequence.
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
    // Converts the row's C string to the view type that tags() is given here, and dereferences it
    // only when the row has a theme, so an absent theme stays absent.
    const std::optional<std::string_view> theme = c.theme ? std::optional<std::string_view>(*c.theme) : std::nullopt;
    EXPECT_EQ(FindingTags::tags(c.title, c.summary, theme), c.expected)
        << c.title << " | " << c.summary << " | " << c.theme.value_or("(none)");
  }
}

TEST(FindingTagRuleTest, RawValuesTitlesAndWordLists) {
  // The two sizes differ by one because historical is a tag but not a belief theme. It comes from
  // the prefix, which is also why its word list is expected to be empty further down.
  EXPECT_EQ(FindingTags::all().size(), 6u);
  ASSERT_EQ(FindingTags::beliefThemes().size(), 5u);
  EXPECT_EQ(FindingTags::beliefThemes().front(), persecution);
  // Round trip over the whole tag list: a tag whose raw value does not parse back to itself, or
  // that shares its raw value with another tag, fails here.
  for (FindingTag tag : FindingTags::all()) {
    EXPECT_EQ(FindingTags::fromRawValue(FindingTags::rawValue(tag)), tag);
  }
  EXPECT_EQ(FindingTags::fromRawValue("Faith"), std::nullopt);  // case-sensitive
  EXPECT_EQ(FindingTags::title(refusal), "Refusal to fight");
  EXPECT_TRUE(FindingTags::words(historical).empty());
  // These sizes pin how many words each list holds, not which ones. Adding or removing a keyword
  // means updating the number here, while swapping one word for another passes unnoticed.
  EXPECT_EQ(FindingTags::words(persecution).size(), 28u);
  EXPECT_EQ(FindingTags::words(refusal).size(), 30u);
  EXPECT_EQ(FindingTags::words(faith).size(), 23u);
  EXPECT_EQ(FindingTags::words(ingroup).size(), 18u);
  EXPECT_EQ(FindingTags::words(fanaticism).size(), 29u);
}

TEST(FindingTagRuleTest, SymbolsAndDescriptionsForAHost) {
  const std::pair<FindingTag, std::string_view> icons[] = {
      {historical, "building.columns"},
      {persecution, "exclamationmark.shield"},
      {refusal, "hand.raised"},
      {faith, "sparkles"},
      {ingroup, "person.3"},
      {fanaticism, "flame"},
  };
  // Collects the descriptions seen so far. insert() reports false in second for a text already
  // present, so two tags sharing a description fail the expectation in the loop, which then prints
  // the raw value of the later tag.
  std::set<std::string_view> blurbs;
  for (const auto& [tag, icon] : icons) {
    EXPECT_EQ(FindingTags::icon(tag), icon);
    EXPECT_TRUE(blurbs.insert(FindingTags::blurb(tag)).second) << FindingTags::rawValue(tag);
  }
  EXPECT_EQ(FindingTags::blurb(historical),
            "Past power struggles, coups, revolutions and settlements, and what followed. Read into the historical "
            "corpus, not as news.");
  EXPECT_EQ(FindingTags::blurb(ingroup),
            "In-groups: how belief binds groups together and sets them against outsiders.");
  EXPECT_TRUE(
      FindingTags::blurb(fanaticism).ends_with("willingness to kill or die for a cause; and deradicalisation."));
}

// Gives each test its own store in a fresh temporary directory. The helpers write signals and
// events with plain SQL, so a signal has no tags until a test calls prepare() or tagSignals().
class FindingTagStoreTest : public ::testing::Test {
 protected:
  // A fixed "now" in seconds, passed to the readers in place of the real time. Ages are written as
  // offsets from it, so kTagNow - 86'400 is exactly one day old and results do not depend on when
  // the test runs.
  static constexpr TimePoint kTagNow = 1'700'000'000.0;

  FindingTagStoreTest() : store_(dir_.file("tags.sqlite").string()) {}

  // Returns the id of the new row, which the tests later compare with what the readers give back.
  // The url must be distinct for each signal, since tagSignals() finds its targets by url.
  std::int64_t addSignal(const std::string& kind, const std::string& url, const std::string& title,
                         const std::string& body, TimePoint fetched = kTagNow,
                         std::optional<std::int64_t> node = std::nullopt,
                         std::optional<TimePoint> published = std::nullopt) {
    return store_.db().insert(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, node_id, published_at) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {kind, "src", url, title, body, fetched, node, published});
  }
  // Both timestamps are 0 for each event, so a test that expects events in a certain order cannot
  // be getting it from the nodes' own times. The key is built from the title, so titles should
  // differ within a test.
  std::int64_t addEvent(const std::string& subkind, const std::string& title) {
    return store_.db().insert(
        "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES('event', ?, ?, ?, 0, 0)",
        {subkind, title, "event:" + title});
  }
  // Keeps the order of the signals, so comparing the result with a list of ids checks the sorting
  // as well as the selection.
  static std::vector<std::int64_t> ids(const std::vector<Signal>& signals) {
    std::vector<std::int64_t> out;
    for (const Signal& s : signals) out.push_back(s.id);
    return out;
  }
  // Counts one row for each pair of signal and tag, over all signals: a finding with two tags adds
  // 2.
  std::int64_t tagRows() { return store_.db().scalarInt("SELECT count(*) FROM signal_tag"); }

  // Must stay declared before store_. Members are built in declaration order and destroyed in
  // reverse, so the directory exists before the database file is opened in it and outlives the
  // open store.
  test::TempDir dir_;
  Store store_;
};

TEST_F(FindingTagStoreTest, BackfillTagsStoredFindingsOnceWithoutDuplicates) {
  const std::int64_t harvest = addSignal("harvest", "h://1", "Historical: desertion in 1917", "");
  // The title holds no keyword, so this tag can only come from the body, which shows that the
  // backfill passes the body to the rule as the summary.
  const std::int64_t community = addSignal("community", "c://1", "Forum", "Talk of martyrdom spreads");
  addSignal("rss", "r://1", "Desertion rises", "");   // not a finding
  addSignal("harvest", "h://2", "Weather", "Sunny");  // nothing to tag

  FindingTags::prepare(store_);
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "2");
  EXPECT_EQ(FindingTags::tagsOf(store_, harvest), (std::vector<FindingTag>{historical, refusal}));
  EXPECT_EQ(FindingTags::tagsOf(store_, community), (std::vector<FindingTag>{fanaticism}));
  // Two rows for the harvest finding and one for the community one. The rss signal adds none
  // although its title would match a refusal keyword, because its source kind is not a finding.
  EXPECT_EQ(tagRows(), 3);

  // Marked: a new finding is left to the harvest reader.
  addSignal("harvest", "h://3", "Draft evasion", "");
  FindingTags::prepare(store_);
  EXPECT_EQ(tagRows(), 3);

  // Any other marker value runs the backfill again, without duplicating rows.
  SettingsStore(store_.db()).set("tags.backfilled", "1");
  FindingTags::prepare(store_);
  // The second run looks at all the stored findings again: the three existing pairs are kept as
  // they are, and "Draft evasion", skipped while the marker stood, adds the fourth row.
  EXPECT_EQ(tagRows(), 4);
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "2");
}

TEST_F(FindingTagStoreTest, FailedBackfillLeavesNoMarkerAndRunsAgain) {
  const std::int64_t id = addSignal("harvest", "h://1", "Conscription widened", "");
  FindingTags::prepare(store_);  // makes the table
  SettingsStore(store_.db()).set("tags.backfilled", "");
  // Clears the rows of the first run, so that the zero count after the failure shows that nothing
  // was written, and the tag found at the end must come from the last run.
  store_.db().execute("DELETE FROM signal_tag");
  // RAISE(ABORT) makes SQLite fail the insert with an error, which stands in for a write that
  // cannot land. The trigger fires only on signal_tag, so the settings table stays writable and an
  // early marker would show.
  store_.db().executeScript(
      "CREATE TRIGGER refuse_tags BEFORE INSERT ON signal_tag BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(FindingTags::prepare(store_), SQLiteError);
  // The marker still has the value set before the failed run. Writing it ahead of the tag rows
  // would break this, and the findings would then never be backfilled.
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "");
  EXPECT_EQ(tagRows(), 0);

  store_.db().executeScript("DROP TRIGGER refuse_tags;");
  FindingTags::prepare(store_);
  EXPECT_EQ(SettingsStore(store_.db()).get("tags.backfilled"), "2");
  EXPECT_EQ(FindingTags::tagsOf(store_, id), (std::vector<FindingTag>{refusal}));
}

// The marker is written even when there is nothing to tag. Tests that call prepare() before adding
// signals rely on this: the backfill is already done, and later tags come from tagSignals() alone.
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

  // With no day limit both signals count. Tags that nobody carries are left out of the map rather
  // than listed with 0, so a caller must treat a missing key as zero.
  EXPECT_EQ(FindingTags::tagCounts(store_, kTagNow, std::nullopt),
            (std::map<FindingTag, std::int64_t>{{refusal, 2}, {faith, 1}}));
  // With 7 days, the signal fetched 30 days ago drops out and refusal falls from 2 to 1, while
  // faith, carried by the recent signal, stays at 1.
  EXPECT_EQ(FindingTags::tagCounts(store_, kTagNow, 7.0),
            (std::map<FindingTag, std::int64_t>{{refusal, 1}, {faith, 1}}));
}

TEST_F(FindingTagStoreTest, TaggedSignalsOfTheLastDaysNewestFirst) {
  FindingTags::prepare(store_);
  const std::int64_t recent = addSignal("harvest", "h://recent", "a", "", kTagNow - 86'400);
  const std::int64_t old = addSignal("harvest", "h://old", "b", "", kTagNow - 30 * 86'400);
  // Fetched long ago, published after "recent": the publication time orders it.
  const std::int64_t published =
      addSignal("community", "c://published", "c", "", kTagNow - 40 * 86'400, std::nullopt, kTagNow - 3'600);
  // Fetched exactly at the 7-day cutoff, kTagNow - 604'800, to pin the comparison: it is left out
  // of the 7-day window and is back in the 31-day one.
  const std::int64_t edge = addSignal("harvest", "h://edge", "d", "", kTagNow - 7 * 86'400);
  // The newest fetch of all, but without a tag, so it would show up in the results if the reader
  // did not filter by tag.
  addSignal("harvest", "h://untagged", "e", "", kTagNow);
  ASSERT_NO_THROW(FindingTags::tagSignals(store_, {{"h://recent", {refusal, faith}},
                                                   {"h://old", {refusal}},
                                                   {"c://published", {refusal}},
                                                   {"h://edge", {refusal}}}));
  // The store gets the real clock, yet the windows are measured from the kTagNow passed to
  // tagged(). Counting back from the real time would leave these old signals outside the windows.
  SignalStore signals(store_.db(), systemClock());
  struct Case {
    const char* name;
    FindingTag tag;
    std::optional<double> days;
    std::int64_t limit;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"every day", refusal, std::nullopt, 10, {published, recent, edge, old}},
      {"the last 7 days, fetched strictly after", refusal, 7.0, 10, {recent}},
      {"the last 31 days", refusal, 31.0, 10, {recent, edge, old}},
      {"the limit", refusal, std::nullopt, 2, {published, recent}},
      {"another tag", faith, std::nullopt, 10, {recent}},
      {"a tag nobody carries", historical, std::nullopt, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(FindingTags::tagged(signals, c.tag, kTagNow, c.days, c.limit)), c.ids) << c.name;
  }
}

TEST_F(FindingTagStoreTest, HistoricalCasesAreTheHistoricalEventsTaggedFindingsBecame) {
  FindingTags::prepare(store_);
  const std::int64_t older = addEvent("historical", "1848");
  const std::int64_t newer = addEvent("historical", "1917");
  const std::int64_t current = addEvent("current", "today");
  addSignal("harvest", "h://1848", "Historical: 1848", "", kTagNow - 200, older);
  addSignal("harvest", "h://1848-again", "Historical: 1848 again", "", kTagNow - 100, older);  // same node
  addSignal("harvest", "h://1917", "Historical: 1917", "", kTagNow - 50, newer);
  addSignal("harvest", "h://news", "Historical: today", "", kTagNow, current);  // not a historical case
  addSignal("harvest", "h://unread", "Historical: unread", "", kTagNow);        // not read into a node
  // The reverse of the unread case: the event is historical, but its signal carries no tag, so the
  // event must not be returned.
  addSignal("harvest", "h://untagged", "Untagged", "", kTagNow, addEvent("historical", "untagged"));
  ASSERT_NO_THROW(FindingTags::tagSignals(store_, {{"h://1848", {historical}},
                                                   {"h://1848-again", {historical}},
                                                   {"h://1917", {historical}},
                                                   {"h://news", {historical}},
                                                   {"h://unread", {historical}}}));

  std::vector<std::int64_t> found;
  for (const Node& node : FindingTags::historicalCases(store_, 10)) found.push_back(node.id);
  // The node "1848" appears once although two tagged signals point to it. "1917" comes first
  // because its signal was fetched 50 seconds before now, against 100 for the later of the other
  // two.
  EXPECT_EQ(found, (std::vector<std::int64_t>{newer, older}));
  // The limit counts the nodes looked at, the current event among them.
  EXPECT_TRUE(FindingTags::historicalCases(store_, 1).empty());
  // The nodes are taken newest first: today, 1917, 1848. A limit of 2 looks at today and 1917 and
  // then drops today as not historical, so a caller can get fewer cases than it asked for even
  // when more exist.
  EXPECT_EQ(FindingTags::historicalCases(store_, 2).size(), 1u);
  EXPECT_TRUE(FindingTags::historicalCases(store_, 0).empty());
}

// A file whose table is gone (hand-edited, half restored) reads as untagged, and tagging
// reports its failure.
TEST_F(FindingTagStoreTest, ReadersGiveNothingWithoutTheTable) {
  // prepare() is not called first, so this relies on the table being there as soon as Store has
  // opened the file.
  store_.db().execute("DROP TABLE signal_tag");
  const std::int64_t id = addSignal("harvest", "h://1", "Desertion", "");
  EXPECT_TRUE(FindingTags::tagsOf(store_, id).empty());
  EXPECT_TRUE(FindingTags::tagCounts(store_, kTagNow, std::nullopt).empty());
  // Unlike the readers, the writer must not swallow the missing table, or the caller would take
  // the tags as stored.
  EXPECT_THROW(FindingTags::tagSignals(store_, {{"h://1", {refusal}}}), SQLiteError);
  SignalStore signals(store_.db(), systemClock());
  EXPECT_TRUE(FindingTags::tagged(signals, refusal, kTagNow, std::nullopt, 10).empty());
  EXPECT_TRUE(FindingTags::historicalCases(store_, 10).empty());
}

}  // namespace
}  // namespace drovi
