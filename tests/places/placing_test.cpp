// Placing events on a temporary store: mention weights, repeated placing, seats of power and
// the dateline origin, effects, the orbital regime, subkinds, stakeholders, the canonical
// names, the organisation repair and the re-placing pass with its one transaction.
#include "drovi/places/placing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/places/places.h"
#include "drovi/platform/clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Fields follow the column order of the query in edge(), which fills them by position.
struct StoredEdge {
  double weight = 0;
  double confidence = 0;
  std::string provenance;
  std::string rationale;
};

// Each test gets its own store. It makes events and entities directly, runs the placing functions
// on them and reads nodes and edges back with SQL, so what counts is what was written.
class PlacingTest : public ::testing::Test {
 protected:
  PlacingTest() : store_(dir_.file("drovi.sqlite").string()) {}

  std::int64_t event(const std::string& title, const std::string& summary = "") {
    return NodeStore(store_.db(), systemClock())
        .upsert(NodeKind::Event, "current", title, summary, "", std::nullopt, std::nullopt, std::nullopt, 0.5)
        .id;
  }
  // The key is "entity:" plus the slug, as in nodeOf(): "Suez Canal" gives "entity:suez-canal".
  // placeEvent() finds a node made here beforehand and does not make a second one.
  std::int64_t entity(const std::string& name, const std::string& subkind) {
    return NodeStore(store_.db(), systemClock())
        .upsert(NodeKind::Entity, subkind, name, "", "", "entity:" + Store::slug(name), std::nullopt, std::nullopt, 0.4)
        .id;
  }
  std::optional<std::int64_t> nodeOf(const std::string& name) {
    const std::optional<Node> node = GraphStore(store_.db()).node("entity:" + Store::slug(name));
    return node ? std::optional(node->id) : std::nullopt;
  }
  // Null means a missing destination node as well as a missing edge, so EXPECT_FALSE on the result
  // passes in both cases.
  std::optional<StoredEdge> edge(std::int64_t src, std::optional<std::int64_t> dst, const std::string& relation) {
    if (!dst) return std::nullopt;
    const Rows rows = store_.db().query(
        "SELECT weight, confidence, provenance, rationale FROM edge WHERE src = ? AND dst = ? AND relation = ?",
        {src, *dst, relation});
    if (rows.empty()) return std::nullopt;
    return StoredEdge{rows[0].real(0), rows[0].real(1), rows[0].text(2), rows[0].text(3)};
  }
  std::int64_t count(const std::string& sql) { return store_.db().scalarInt(sql); }
  // Returns the places for which this call made a node, in the order of placeEvent(); a place
  // whose node existed is not among them. Each returned id must be the one stored under the key of
  // its name.
  std::vector<std::string> place(std::int64_t id, const std::string& headline,
                                 const std::vector<std::string>& reports = {}) {
    std::vector<std::string> names;
    for (const PlacedEntity& e : placeEvent(store_.db(), systemClock(), id, headline, reports, "map search")) {
      EXPECT_EQ(e.subkind, "place");
      EXPECT_EQ(nodeOf(e.name), e.id);
      names.push_back(e.name);
    }
    return names;
  }

  // Declared before store_, which opens a file inside it: members are built in this order and
  // destroyed in reverse, so the store goes before its folder.
  test::TempDir dir_;
  Store store_;
};

TEST_F(PlacingTest, WeighsEachPlaceByItsMentionScore) {
  struct ScoreCase {
    const char* headline;
    std::vector<std::string> reports;
    double weight;
  };
  // A mention in the headline counts 2, one in a report 1. The expected weights fit 0.3 plus 0.1
  // per point with a ceiling of 0.75: one point gives 0.4, four give 0.7, and five would give 0.8
  // but are cut to 0.75.
  const ScoreCase cases[] = {
      {"Ships wait at the Suez Canal", {"The Suez Canal is shut. Traffic at the Suez Canal halts."}, 0.7},  // 2 + 2
      {"Suez Canal shut", {"Suez Canal, Suez Canal, Suez Canal"}, 0.75},                                    // 5
      {"Ships wait", {"The Suez Canal is shut"}, 0.4},                                                      // 1
      {"Suez Canal and Suez Canal", {"Suez Canal", "Suez Canal", "Suez Canal"}, 0.75},                      // 7
  };
  int number = 0;
  for (const ScoreCase& c : cases) {
    // Each row needs its own event, because placing the same one again would raise the link
    // instead of setting its weight from the score.
    const std::int64_t id = event("Event " + std::to_string(++number));
    place(id, c.headline, c.reports);
    const std::optional<StoredEdge> involves = edge(id, nodeOf("Suez Canal"), "involves");
    ASSERT_TRUE(involves) << c.headline;
    EXPECT_DOUBLE_EQ(involves->weight, c.weight) << c.headline;
    EXPECT_DOUBLE_EQ(involves->confidence, 0.55);
    EXPECT_EQ(involves->provenance, "map search");
    EXPECT_EQ(involves->rationale, "");
    // A chokepoint that is not the origin is also affected, with the same weight.
    const std::optional<StoredEdge> affects = edge(id, nodeOf("Suez Canal"), "affects");
    ASSERT_TRUE(affects) << c.headline;
    EXPECT_DOUBLE_EQ(affects->weight, c.weight);
  }
}

TEST_F(PlacingTest, PlacingAgainRaisesTheLinkAndKeepsItsProvenance) {
  const std::int64_t id = event("Ships wait");
  EXPECT_EQ(place(id, "Ships wait", {"The Suez Canal is shut"}), (std::vector<std::string>{"Suez Canal"}));
  // The second call finds the node, so it returns nothing new.
  EXPECT_TRUE(
      placeEvent(store_.db(), systemClock(), id, "Ships wait", {"The Suez Canal is shut"}, "other provenance").empty());
  // One report mention gave 0.4 and the second placing adds 0.15. The tolerance is there because
  // the sum need not be the same double as 0.55.
  std::optional<StoredEdge> involves = edge(id, nodeOf("Suez Canal"), "involves");
  ASSERT_TRUE(involves);
  EXPECT_NEAR(involves->weight, 0.55, 1e-12);
  EXPECT_DOUBLE_EQ(involves->confidence, 0.85);
  EXPECT_EQ(involves->provenance, "map search");

  // Near the top the raise stops at 1; a weight that is no number starts again at 0.15.
  const std::int64_t suez = *nodeOf("Suez Canal");
  // 0.9 plus 0.15 would be 1.05.
  store_.db().execute("UPDATE edge SET weight = 0.9 WHERE src = ? AND dst = ? AND relation = 'involves'", {id, suez});
  place(id, "Ships wait", {"The Suez Canal is shut"});
  EXPECT_DOUBLE_EQ(edge(id, suez, "involves")->weight, 1.0);
  // SQLite keeps text that is no number even in a numeric column and counts it as 0 in arithmetic,
  // hence 0 + 0.15 below.
  store_.db().execute("UPDATE edge SET weight = 'heavy' WHERE src = ? AND dst = ? AND relation = 'involves'",
                      {id, suez});
  place(id, "Ships wait", {"The Suez Canal is shut"});
  EXPECT_DOUBLE_EQ(edge(id, suez, "involves")->weight, 0.15);
}

TEST_F(PlacingTest, SeatsOfPowerOnlyBecomeTheOriginAndTheOriginIsNotAffected) {
  // A capital named in the headline gets no node from its mentions, but is the origin.
  const std::int64_t talks = event("Moscow talks");
  // Places found by mention come first and the origin last, although the headline begins with
  // Moscow.
  EXPECT_EQ(place(talks, "Moscow hosts talks on the Suez Canal"), (std::vector<std::string>{"Suez Canal", "Moscow"}));
  EXPECT_FALSE(edge(talks, nodeOf("Moscow"), "involves"));
  const std::optional<StoredEdge> from = edge(talks, nodeOf("Moscow"), "from");
  ASSERT_TRUE(from);
  EXPECT_DOUBLE_EQ(from->weight, 0.6);
  EXPECT_DOUBLE_EQ(from->confidence, 0.6);
  EXPECT_EQ(from->provenance, "dateline");
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE relation = 'interested_in' AND dst = (SELECT id FROM node WHERE "
                  "key = 'entity:moscow')"),
            0);

  // A chokepoint that is its own story's dateline is involved but not affected.
  const std::int64_t canal = event("Canal dateline");
  // The dateline is recognised in capitals. Origin and mention meet in one node here, and of the
  // two links a mention of a chokepoint gives, affects is left out.
  place(canal, "SUEZ CANAL (Reuters) — Ships waited at the Suez Canal");
  EXPECT_TRUE(edge(canal, nodeOf("Suez Canal"), "involves"));
  EXPECT_TRUE(edge(canal, nodeOf("Suez Canal"), "from"));
  EXPECT_FALSE(edge(canal, nodeOf("Suez Canal"), "affects"));

  // An event with a dateline place already gets no second one, whatever its texts say now.
  place(talks, "LONDON (Reuters) — talks moved");
  // London may have no node at all here, which edge() reports in the same way.
  EXPECT_FALSE(edge(talks, nodeOf("London"), "from"));
}

TEST_F(PlacingTest, ReadsTheOrbitalRegimeOnlyWhenNoOrbitalPlaceIsNamed) {
  const std::int64_t launch = event("Launch");
  // Taken from the table, so that the test does not repeat its limits. The last case below needs
  // 549.5 km to lie outside "Very low Earth orbit".
  const std::string regime = Places::regime(549.5)->name;
  // The altitude stands in the second report, so the search must go past the first. The link gets
  // the weight of a single point, 0.4, and the rationale rounds 549.5 to 550.
  place(launch, "A launch", {"Weather was fine.", "The satellite reached an orbit of 549.5 km"});
  const std::optional<StoredEdge> involves = edge(launch, nodeOf(regime), "involves");
  ASSERT_TRUE(involves);
  EXPECT_DOUBLE_EQ(involves->weight, 0.4);
  EXPECT_EQ(involves->rationale, "Altitude 550 km, read from the report");

  // Any space word will do ("orbit" in the report itself); without one the altitude is not
  // read; with an orbital place named, it is not read either.
  const std::int64_t craft = event("Craft");
  place(craft, "A craft", {"It reached an orbit of 549.5 km"});
  EXPECT_TRUE(edge(craft, nodeOf(regime), "involves"));
  const std::int64_t balloon = event("Balloon");
  place(balloon, "A balloon", {"It rose to an altitude of 300 miles"});
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE src = " + std::to_string(balloon)), 0);
  const std::int64_t named = event("Named");
  place(named, "Very low Earth orbit crowded", {"The satellite reached an orbit of 549.5 km"});
  // The regime's node exists since the launch above, so this tests the edge and not a missing
  // node.
  EXPECT_FALSE(edge(named, nodeOf(regime), "involves"));
  EXPECT_TRUE(edge(named, nodeOf("Very low Earth orbit"), "involves"));
}

TEST_F(PlacingTest, FilesPlacesAsPlacesButKeepsStatesAndStakeholdersOnce) {
  // Both nodes exist before the placing. The subkind "other" gives way to "place", while "state"
  // is kept.
  const std::int64_t suez = entity("Suez Canal", "other");
  const std::int64_t hormuz = entity("Strait of Hormuz", "state");
  const std::int64_t id = event("Both");
  EXPECT_TRUE(place(id, "Suez Canal and Strait of Hormuz").empty());  // both nodes existed
  EXPECT_EQ(GraphStore(store_.db()).node(suez)->subkind, "place");
  EXPECT_EQ(GraphStore(store_.db()).node(hormuz)->subkind, "state");

  // The parties of the Suez Canal: Egypt first, with the table's weights and the place's why.
  const Rows parties = store_.db().query(
      "SELECT s.title, s.subkind, e.weight, e.confidence, e.provenance, e.rationale FROM edge e JOIN node s ON s.id = "
      "e.src WHERE e.dst = ? AND e.relation = 'interested_in' ORDER BY e.weight DESC, s.title",
      {suez});
  // Stops on a mismatch, so that parties[0] is not read when the links are missing.
  ASSERT_EQ(parties.size(), Places::lookup("Suez Canal")->parties().size());
  EXPECT_EQ(parties[0].text(0), "Egypt");
  EXPECT_EQ(parties[0].text(1), "state");
  EXPECT_DOUBLE_EQ(parties[0].real(2), 0.95);
  EXPECT_DOUBLE_EQ(parties[0].real(3), 0.8);
  EXPECT_EQ(parties[0].text(4), "places module");
  EXPECT_EQ(parties[0].text(5), Places::lookup("Suez Canal")->why);

  // A node with any stakeholder gets no more, even when its parties would differ.
  const std::int64_t bab = entity("Bab el-Mandeb", "place");
  NodeStore(store_.db(), systemClock())
      .upsertEdge(entity("Atlantis", "state"), bab, "interested_in", 0.3, 0.8, "user", "", EdgeMerge::Replace);
  place(event("Red Sea"), "Bab el-Mandeb closed");
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE relation = 'interested_in' AND dst = " + std::to_string(bab)), 1);
}

TEST(CanonicalPlaceTest, FilesStrategicPlacesUnderTheirOwnName) {
  struct CanonicalCase {
    const char* name;
    const char* type;
    CanonicalPlace expected;
  };
  // Both the short and the plural form of Hormuz turn into the table's name with the type "place".
  // Other pairs come back unchanged: "other" is a type open to change, as Hormuz shows, yet Huawei
  // keeps its name and type.
  const CanonicalCase cases[] = {
      {"Hormuz", "other", {"Strait of Hormuz", "place"}},
      {"Straits of Hormuz", "state", {"Strait of Hormuz", "place"}},
      {"Hormuz", "person", {"Hormuz", "person"}},  // not a type a place can have
      {"Moscow", "place", {"Moscow", "place"}},    // a capital keeps its name
      {"Moskva", "other", {"Moskva", "other"}},
      {"Intel", "organisation", {"Intel", "organisation"}},  // an organisation's name stays
      {"Huawei", "other", {"Huawei", "other"}},
      {"Atlantis", "place", {"Atlantis", "place"}},
  };
  for (const CanonicalCase& c : cases) EXPECT_EQ(canonicalPlace(c.name, c.type), c.expected) << c.name << "/" << c.type;
}

TEST(ContainsWordTest, FindsNamesOnlyAsWholeWords) {
  struct WordCase {
    const char* text;
    const char* name;
    bool found;
  };
  // Case matters, and a letter or digit touching the name spoils the match. The é takes two bytes
  // in UTF-8 and still counts as part of the word, while « and », also outside ASCII, are
  // boundaries. In "Intelligence and Intel" the first hit fails, so the search must go on to the
  // second.
  const WordCase cases[] = {
      {"Intel cuts jobs", "Intel", true},
      {"Intelligence chiefs meet", "Intel", false},
      {"Chips from Intel.", "Intel", true},
      {"Mintel reports", "Intel", false},
      {"Intel2 plans", "Intel", false},
      {"(Intel) plans", "Intel", true},
      {"intel cuts jobs", "Intel", false},
      {"Intelligence and Intel", "Intel", true},
      {"Intelé plans", "Intel", false},
      {"«Intel»", "Intel", true},
      {"", "Intel", false},
      {"Intel", "", false},
  };
  for (const WordCase& c : cases) EXPECT_EQ(containsWord(c.text, c.name), c.found) << c.text;
}

TEST_F(PlacingTest, RepairMovesOrganisationLinksToTheOrganisation) {
  const std::int64_t valley = entity("Silicon Valley", "place");
  // The three events get equal links and differ in their texts: the first names an organisation,
  // the second neither an organisation nor the place, the third both.
  const std::int64_t chips = event("Intelligence chiefs warn", "AMD shares fall");
  const std::int64_t spies = event("Intelligence chiefs meet", "Nothing else");
  const std::int64_t named = event("Silicon Valley hiring", "Intel hires");
  for (std::int64_t ev : {chips, spies, named}) {
    NodeStore(store_.db(), systemClock())
        .upsertEdge(ev, valley, "involves", 0.7, 0.55, "map search", "", EdgeMerge::Replace);
    NodeStore(store_.db(), systemClock())
        .upsertEdge(ev, valley, "affects", 0.7, 0.55, "map search", "", EdgeMerge::Replace);
  }
  repairOrganisationPlaces(store_.db(), systemClock());

  // "Intel" is not read in "Intelligence": the first organisation named as a word is AMD.
  EXPECT_FALSE(edge(chips, valley, "involves"));
  EXPECT_FALSE(edge(chips, valley, "affects"));
  const std::optional<StoredEdge> amd = edge(chips, nodeOf("AMD"), "involves");
  ASSERT_TRUE(amd);
  // The weight is that of the old link; the confidence is 0.7 where the old link had 0.55.
  EXPECT_DOUBLE_EQ(amd->weight, 0.7);
  EXPECT_DOUBLE_EQ(amd->confidence, 0.7);
  EXPECT_EQ(amd->provenance, "map search");
  EXPECT_EQ(GraphStore(store_.db()).node(*nodeOf("AMD"))->subkind, "organisation");
  // The third event names Intel too, but its links stay with the place, so no node is made for it.
  EXPECT_FALSE(nodeOf("Intel"));
  // With no organisation to take them over, both links are removed.
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE src = " + std::to_string(spies)), 0);
  // A text that names the place keeps its links.
  EXPECT_TRUE(edge(named, valley, "involves"));
  EXPECT_TRUE(edge(named, valley, "affects"));
}

// A store that an earlier placing has already worked on. Provenance decides what the pass clears:
// links marked "map search" or "dateline" go, and the one from another source stays.
class BackfillTest : public PlacingTest {
 protected:
  BackfillTest() {
    canal_ = event("Ships wait at the Suez Canal", "Traffic halts");
    // Tied to the event through node_id. The pass is given no reports, unlike place(), and has to
    // find the Strait of Hormuz in this stored text.
    store_.db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, status, node_id) "
        "VALUES('rss', 'Wire', 'https://example.com/1', 'Report', 'Tankers avoid the Strait of Hormuz', 1, 1, ?)",
        {canal_});
    stale_ = entity("Atlantis", "place");
    NodeStore(store_.db(), systemClock())
        .upsertEdge(canal_, stale_, "involves", 0.5, 0.55, "map search", "", EdgeMerge::Replace);
    NodeStore(store_.db(), systemClock())
        .upsertEdge(canal_, stale_, "from", 0.6, 0.6, "dateline", "", EdgeMerge::Replace);
    kept_ = entity("Kept", "other");
    NodeStore(store_.db(), systemClock())
        .upsertEdge(canal_, kept_, "involves", 0.9, 0.9, "ollama/model", "", EdgeMerge::Replace);
  }

  // The returned function writes to log_ through this, so it must not outlive the fixture.
  std::function<void(const std::string&)> logger() {
    return [this](const std::string& line) { log_.push_back(line); };
  }

  std::int64_t canal_ = 0;
  std::int64_t stale_ = 0;
  std::int64_t kept_ = 0;
  std::vector<std::string> log_;
};

TEST_F(BackfillTest, ReplacesEveryCurrentEventOnceWhenTheVersionChanges) {
  const std::int64_t second = event("Suez Canal reopens");  // the same place in a second event
  // One version below "9" and one above: a difference starts the pass, not just an older number.
  for (const char* version : {"8", "10"}) {
    SettingsStore(store_.db()).set("places.version", version);
    ASSERT_TRUE(backfillPlaces(store_, systemClock(), logger())) << version;
    EXPECT_EQ(SettingsStore(store_.db()).get("places.version"), "9");
    EXPECT_FALSE(edge(canal_, stale_, "involves"));
    EXPECT_FALSE(edge(canal_, stale_, "from"));
    EXPECT_TRUE(edge(canal_, kept_, "involves"));
    // Still 0.5 in the second round, because the old links are removed before placing. Had they
    // stayed, the raise of 0.15 would give 0.65.
    EXPECT_DOUBLE_EQ(edge(canal_, nodeOf("Suez Canal"), "involves")->weight, 0.5);        // headline: 2
    EXPECT_DOUBLE_EQ(edge(canal_, nodeOf("Strait of Hormuz"), "involves")->weight, 0.4);  // report: 1
    EXPECT_DOUBLE_EQ(edge(second, nodeOf("Suez Canal"), "involves")->weight, 0.5);
    EXPECT_DOUBLE_EQ(edge(second, nodeOf("Suez Canal"), "affects")->weight, 0.5);
    EXPECT_EQ(count("SELECT count(*) FROM edge e JOIN node n ON n.id = e.dst WHERE n.key = 'entity:suez-canal' AND "
                    "e.relation = 'interested_in'"),
              static_cast<std::int64_t>(Places::lookup("Suez Canal")->parties().size()));
    ASSERT_FALSE(log_.empty());
    // rfind() from position 0 tests whether the line begins with this text. The two events are
    // canal_ and second.
    EXPECT_EQ(log_.back().rfind("Map search: 2 events read for places; ", 0), 0u) << log_.back();
    // Put the stale links back for the next version.
    NodeStore(store_.db(), systemClock())
        .upsertEdge(canal_, stale_, "involves", 0.5, 0.55, "map search", "", EdgeMerge::Replace);
    NodeStore(store_.db(), systemClock())
        .upsertEdge(canal_, stale_, "from", 0.6, 0.6, "dateline", "", EdgeMerge::Replace);
  }
  // With "9" nothing happens.
  log_.clear();
  // False means nothing to do here, but a failed pass returns false as well; the log tells the two
  // apart.
  EXPECT_FALSE(backfillPlaces(store_, systemClock(), logger()));
  EXPECT_TRUE(edge(canal_, stale_, "involves"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(BackfillTest, ALockedDatabaseLeavesEdgesAndVersionForTheNextStart) {
  SettingsStore(store_.db()).set("places.version", "8");
  store_.db().execute("PRAGMA busy_timeout = 0");  // fail at once instead of waiting
  {
    // A second connection takes the write lock. Reading stays possible, so the pass can see
    // version "8" and fails when it has to write.
    SQLiteDB holder(dir_.file("drovi.sqlite").string());
    holder.execute("BEGIN IMMEDIATE");
    EXPECT_FALSE(backfillPlaces(store_, systemClock(), logger()));
    holder.execute("ROLLBACK");
  }
  // The version must stay "8" along with the old links: it is the difference from "9" that makes
  // the next call repeat the pass.
  EXPECT_EQ(SettingsStore(store_.db()).get("places.version"), "8");
  EXPECT_TRUE(edge(canal_, stale_, "involves"));
  EXPECT_TRUE(edge(canal_, stale_, "from"));
  EXPECT_FALSE(nodeOf("Suez Canal"));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "Map search failed, to be tried again at the next start: SQLite error 5: database is locked");

  // The next start makes the pass.
  EXPECT_TRUE(backfillPlaces(store_, systemClock(), logger()));
  EXPECT_EQ(SettingsStore(store_.db()).get("places.version"), "9");
  EXPECT_FALSE(edge(canal_, stale_, "involves"));
  EXPECT_TRUE(edge(canal_, nodeOf("Suez Canal"), "involves"));
}

}  // namespace
}  // namespace drovi
