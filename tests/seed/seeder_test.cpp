// The one-time seed of the knowledge graph and the default sources, run on real databases.

#include "drovi/seed/seeder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/seed/seed_data.h"
#include "support/damaged_file.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// One stored edge between two node keys.
struct StoredEdge {
  double weight = 0;
  double confidence = 0;
  std::string provenance;
  std::string rationale;
};

// Turns one column value into text with a letter for its storage type, so integer 1 ("i1"), real
// 1.0 ("r1"), text "1" ("t1") and NULL ("null") stay different in a snapshot. A blob gives only
// its length, so two blobs of equal size compare as equal.
std::string cell(const SQLValue& v) {
  if (std::holds_alternative<std::int64_t>(v)) return "i" + std::to_string(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) {
    char buffer[40];
    // 17 significant digits are enough to tell any two doubles apart, so a weight that moved by
    // its last bit still shows. The longest such number takes 24 characters, which fits the buffer
    // with the "r" and the terminator.
    std::snprintf(buffer, sizeof buffer, "r%.17g", std::get<double>(v));
    return buffer;
  }
  if (std::holds_alternative<std::string>(v)) return "t" + std::get<std::string>(v);
  if (std::holds_alternative<SQLBlob>(v)) return "b" + std::to_string(std::get<SQLBlob>(v).size());
  return "null";
}

// Every row of the tables the seed writes, as text: equal snapshots mean nothing changed
// (ids, times and values included).
std::vector<std::string> tableRows(SQLiteDB& db) {
  std::vector<std::string> out;
  for (const char* table : {"node", "edge", "source", "kv"}) {
    // The rowid order is fixed, so two snapshots can be compared line by line, and a row deleted
    // and inserted again under another rowid also counts as a change.
    for (const Row& row : db.query(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
      std::string line = table;
      for (size_t i = 0; i < row.size(); ++i) line += "|" + cell(row.value(i));
      out.push_back(std::move(line));
    }
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and a database that has not been seeded.
class SeederTest : public ::testing::Test {
 protected:
  SQLiteDB& db() { return store.db(); }

  std::int64_t count(std::string_view sql, SQLArgs args = {}) { return db().scalarInt(sql, args); }

  // Looks the node up by its key, since ids are handed out by the database. Tests that need the
  // node to exist check the result against 0.
  std::int64_t nodeID(std::string_view key) { return count("SELECT id FROM node WHERE key = ?", {key}); }

  // Finds an edge by the keys of its two ends and its relation; the direction counts. Gives
  // nullopt when no such edge is stored, which lets tests check for absence as well as for values.
  std::optional<StoredEdge> edge(std::string_view srcKey, std::string_view dstKey, std::string_view relation) {
    Rows rows = db().query(
        "SELECT e.weight, e.confidence, e.provenance, e.rationale FROM edge e\n"
        "JOIN node s ON s.id = e.src JOIN node d ON d.id = e.dst\n"
        "WHERE s.key = ? AND d.key = ? AND e.relation = ?",
        {srcKey, dstKey, relation});
    if (rows.empty()) return std::nullopt;
    return StoredEdge{rows[0].real("weight"), rows[0].real("confidence"), rows[0].text("provenance"),
                      rows[0].text("rationale")};
  }

  std::vector<std::string> snapshot() { return tableRows(db()); }

  // The node the seed makes of the record with this title.
  static const SeedNode& seedNode(std::string_view title) {
    // Read once, on the first call, and kept until the program ends, so the returned reference
    // stays valid across cases and tests. The title must match a seed record exactly.
    static const SeedGraph graph = readSeedGraph();
    auto found =
        std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const SeedNode& n) { return n.title == title; });
    EXPECT_NE(found, graph.nodes.end()) << title;
    return *found;
  }

  // Builds the key with the store's own slug function, so that it equals the node.key column and
  // can be used in a WHERE clause.
  static std::string key(const SeedNode& node) { return node.key(&Store::slug); }

  // Must stay declared before the store: members are built in this order and destroyed in reverse,
  // so the directory exists when the database is opened and outlives the open store.
  test::TempDir dir;
  Store store{dir.file("drovi.sqlite").string()};
};

TEST_F(SeederTest, NewDatabaseHoldsTheWholeSeed) {
  // On an empty database both counts equal the rows stored. They differ in later runs: nodes
  // counts only inserted nodes, edges counts every link written, whether it was there or not.
  SeedResult result = Seeder::seedIfNeeded(store, systemClock());
  EXPECT_EQ(result.nodes, 266);
  EXPECT_EQ(result.edges, 706);
  EXPECT_EQ(SettingsStore(store.db()).get("seed.version"), "2");

  // The four counts add up to 49 + 68 + 117 + 32 = 266, so together with the total below they also
  // rule out a node of some other kind.
  const std::map<std::string, std::int64_t> nodesByKind = {
      {"factor", 49}, {"pattern", 68}, {"event", 117}, {"entity", 32}};
  for (const auto& [kind, n] : nodesByKind) {
    EXPECT_EQ(count("SELECT count(*) FROM node WHERE kind = ?", {kind}), n) << kind;
  }
  EXPECT_EQ(count("SELECT count(*) FROM node"), 266);

  // These add up to 361 + 243 + 75 + 17 + 9 + 1 = 706, the total checked below, so no edge has a
  // relation outside this list. The 26 edges with a rationale match aligned_with and contests, 17
  // + 9.
  const std::map<std::string, std::int64_t> edgesByRelation = {{"instance_of", 361},     {"driven_by", 243},
                                                               {"operates_through", 75}, {"aligned_with", 17},
                                                               {"contests", 9},          {"expresses", 1}};
  for (const auto& [relation, n] : edgesByRelation) {
    EXPECT_EQ(count("SELECT count(*) FROM edge WHERE relation = ?", {relation}), n) << relation;
  }
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 706);
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE provenance = 'seed' AND confidence = 0.8"), 706);
  // Only the relation rows carry a rationale.
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE rationale != ''"), 26);

  // The sources in the order the seed adds them, feeds on and GDELT queries off.
  std::vector<std::tuple<std::string, std::string, std::string, bool>> stored, expected;
  // Ordering by id gives the order of insertion, so the comparison fails on a wrong order as well
  // as on a missing, extra or altered source.
  for (const Row& row : db().query("SELECT kind, name, url, enabled FROM source ORDER BY id")) {
    stored.emplace_back(row.text("kind"), row.text("name"), row.text("url"), row.boolean("enabled"));
  }
  for (const SeedSource& s : seedSources()) expected.emplace_back(s.kind, s.name, s.url, s.enabled);
  EXPECT_EQ(stored, expected);
  // 22 feeds and 5 queries make the 27 sources that the later tests expect.
  EXPECT_EQ(count("SELECT count(*) FROM source WHERE kind = 'rss' AND enabled = 1"), 22);
  EXPECT_EQ(count("SELECT count(*) FROM source WHERE kind = 'gdelt' AND enabled = 0"), 5);
}

TEST_F(SeederTest, NodesAndEdgesCarryTheRecordsValues) {
  Seeder::seedIfNeeded(store, systemClock());

  struct NodeCase {
    const char* key;
    const char* kind;
    const char* subkind;
    const char* title;
    const char* domain;
    // An empty optional stands for a NULL column: a node without a period must store NULL, not 0,
    // which would read as the year 0.
    std::optional<double> tStart, tEnd;
    double salience;
  };
  const NodeCase nodeCases[] = {
      {"factor:loss-aversion", "factor", "drive", "Loss aversion", "human", {}, {}, 0.6},
      {"pattern:power-transition", "pattern", "", "Rising power meets ruling power", "history", {}, {}, 0.7},
      {"event:american-revolution", "event", "historical", "American Revolution", "politics", 1775, 1783, 0.6},
      {"entity:federal-reserve", "entity", "organisation", "Federal Reserve", "power", {}, {}, 0.5},
  };
  for (const NodeCase& c : nodeCases) {
    SCOPED_TRACE(c.key);
    Rows rows = db().query("SELECT * FROM node WHERE key = ?", {c.key});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("kind"), c.kind);
    EXPECT_EQ(rows[0].text("subkind"), c.subkind);
    EXPECT_EQ(rows[0].text("title"), c.title);
    // Compared with the seed record itself, so rewording a summary in the seed data needs no
    // change here. The other columns are checked against values written out in the table above.
    EXPECT_EQ(rows[0].text("summary"), seedNode(c.title).summary);
    EXPECT_EQ(rows[0].text("domain"), c.domain);
    EXPECT_EQ(rows[0].optReal("t_start"), c.tStart);
    EXPECT_EQ(rows[0].optReal("t_end"), c.tEnd);
    EXPECT_EQ(rows[0].real("salience"), c.salience);
    EXPECT_GT(rows[0].real("created_at"), 0);
  }

  struct EdgeCase {
    const char* src;
    const char* dst;
    const char* relation;
    double weight;
    // A null pointer means that the wording is not pinned and the rationale only has to be
    // non-empty; an empty string means that there must be none.
    const char* rationale;
  };
  const EdgeCase edgeCases[] = {
      {"pattern:power-transition", "factor:fear", "driven_by", 0.9, ""},
      {"event:american-revolution", "pattern:secession", "instance_of", 0.9, ""},
      // The one event link to a factor expresses it rather than being an instance of it.
      {"event:american-revolution", "factor:reactance", "expresses", 0.8, ""},
      {"entity:federal-reserve", "factor:financial-elite", "operates_through", 0.8, ""},
      {"entity:brics", "entity:group-of-seven", "contests", 0.8,
       "Seeks a larger say in institutions the G7 states built and still lead."},
      {"entity:chinese-communist-party", "entity:people-s-bank-of-china", "aligned_with", 0.95, nullptr},
  };
  for (const EdgeCase& c : edgeCases) {
    SCOPED_TRACE(std::string(c.src) + " " + c.relation + " " + c.dst);
    // Checking both ends first tells a missing node from a missing edge, which the joined lookup
    // below would report alike.
    ASSERT_NE(nodeID(c.src), 0);
    ASSERT_NE(nodeID(c.dst), 0);
    std::optional<StoredEdge> e = edge(c.src, c.dst, c.relation);
    ASSERT_TRUE(e.has_value());
    EXPECT_DOUBLE_EQ(e->weight, c.weight);
    EXPECT_DOUBLE_EQ(e->confidence, 0.8);
    EXPECT_EQ(e->provenance, "seed");
    if (c.rationale) {
      EXPECT_EQ(e->rationale, c.rationale);
    } else {
      EXPECT_FALSE(e->rationale.empty());
    }
  }
  EXPECT_FALSE(edge("event:american-revolution", "factor:reactance", "instance_of").has_value());
}

// The stored marker is compared as exact text, not as a number: "02" and "2 " both start a run.
// Only the marker decides, not the content of the graph, so an empty database marked "2" stays
// empty.
TEST_F(SeederTest, OnlyTheCurrentVersionSkipsTheRun) {
  struct Case {
    std::optional<std::string> marker;
    bool runs;
  };
  const Case cases[] = {{std::nullopt, true}, {"2", false}, {"1", true}, {"", true}, {"2 ", true}, {"02", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker.value_or("(absent)"));
    // Each case needs its own database, because a run leaves a full graph and the marker "2"
    // behind for the next one.
    test::TempDir caseDir;
    Store fresh(caseDir.file("drovi.sqlite").string());
    if (c.marker) SettingsStore(fresh.db()).set("seed.version", *c.marker);
    SeedResult result = Seeder::seedIfNeeded(fresh, systemClock());
    EXPECT_EQ(result.nodes, c.runs ? 266 : 0);
    EXPECT_EQ(result.edges, c.runs ? 706 : 0);
    EXPECT_EQ(fresh.db().scalarInt("SELECT count(*) FROM node"), c.runs ? 266 : 0);
    EXPECT_EQ(fresh.db().scalarInt("SELECT count(*) FROM source"), c.runs ? 27 : 0);
    // A run ends with the marker at "2" whatever it was before, and a skipped run leaves it as it
    // was.
    EXPECT_EQ(SettingsStore(fresh.db()).get("seed.version"), c.runs ? std::optional<std::string>("2") : c.marker);
  }
}

// The zero counts alone would miss a row rewritten with the same values but a new updated_at; the
// snapshot, taken after the first run, catches that too.
TEST_F(SeederTest, SecondRunChangesNothing) {
  Seeder::seedIfNeeded(store, systemClock());
  std::vector<std::string> before = snapshot();
  SeedResult again = Seeder::seedIfNeeded(store, systemClock());
  EXPECT_EQ(again.nodes, 0);
  EXPECT_EQ(again.edges, 0);
  EXPECT_EQ(snapshot(), before);
}

// Shows what a rerun over an older seed overwrites and what it leaves. Seed edges are restored,
// both the reweighed and the deleted one, while the edited title, the user's own edge and the
// switched-off feed stay.
TEST_F(SeederTest, OlderVersionWritesEveryLinkAgainAndKeepsTheUsersChanges) {
  Seeder::seedIfNeeded(store, systemClock());
  const std::string revolution = "event:american-revolution";
  // The user's changes since the older seed: a feed switched off, a seed edge reweighed and
  // another deleted, an edge of the user's own, a node's title edited.
  const std::int64_t firstFeed = count("SELECT min(id) FROM source WHERE kind = 'rss'");
  db().execute("UPDATE source SET enabled = 0 WHERE id = ?", {firstFeed});
  // Hits exactly one edge, since the seed holds a single "expresses" link. All three values differ
  // from the seed's, so each check after the rerun proves a rewrite.
  db().execute(
      "UPDATE edge SET weight = -0.2, confidence = 0.3, provenance = 'user' WHERE src = ? AND relation = "
      "'expresses'",
      {nodeID(revolution)});
  db().execute("DELETE FROM edge WHERE src = ? AND dst = ? AND relation = 'driven_by'",
               {nodeID("pattern:power-transition"), nodeID("factor:fear")});
  NodeStore(store.db(), systemClock())
      .upsertEdge(nodeID(revolution), nodeID("factor:fear"), "driven_by", 0.4, 0.9, "user", "why", EdgeMerge::Replace);
  db().execute("UPDATE node SET title = 'The American War of Independence' WHERE key = ?", {revolution});
  // Puts the marker back to an older version; with "2" in place the next call would return without
  // writing anything.
  SettingsStore(store.db()).set("seed.version", "1");
  const std::int64_t nodesBefore = count("SELECT count(*) FROM node");
  // With the row count, this shows that known nodes kept their rows. A node deleted and inserted
  // again could leave the count alone but would normally take a new, higher id.
  const std::int64_t maxIDBefore = count("SELECT max(id) FROM node");

  SeedResult result = Seeder::seedIfNeeded(store, systemClock());
  EXPECT_EQ(result.nodes, 0);
  EXPECT_EQ(result.edges, 706);
  EXPECT_EQ(SettingsStore(store.db()).get("seed.version"), "2");
  EXPECT_EQ(count("SELECT count(*) FROM node"), nodesBefore);
  EXPECT_EQ(count("SELECT max(id) FROM node"), maxIDBefore);
  EXPECT_EQ(count("SELECT title = 'The American War of Independence' FROM node WHERE key = ?", {revolution}), 1);

  std::optional<StoredEdge> rewritten = edge(revolution, "factor:reactance", "expresses");
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_DOUBLE_EQ(rewritten->weight, 0.8);
  EXPECT_DOUBLE_EQ(rewritten->confidence, 0.8);
  EXPECT_EQ(rewritten->provenance, "seed");
  EXPECT_TRUE(edge("pattern:power-transition", "factor:fear", "driven_by").has_value());
  std::optional<StoredEdge> own = edge(revolution, "factor:fear", "driven_by");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->provenance, "user");
  // The seed's 706 edges, with the deleted one back, plus the user's own. Rewriting the links
  // therefore updates existing rows and does not add duplicates.
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 707);

  EXPECT_EQ(count("SELECT count(*) FROM source"), 27);
  EXPECT_EQ(count("SELECT enabled FROM source WHERE id = ?", {firstFeed}), 0);
}

TEST_F(SeederTest, OlderVersionAddsMissingNodesAndTheirLinks) {
  Seeder::seedIfNeeded(store, systemClock());
  const std::string depression = key(seedNode("Great Depression"));
  const std::int64_t linksOfDepression = count("SELECT count(*) FROM edge WHERE src = ?", {nodeID(depression)});
  // Without at least one link the edge counts below would hold even if links were never restored.
  ASSERT_GT(linksOfDepression, 0);
  db().execute("DELETE FROM node WHERE key = ?", {depression});
  // Deleting the node also removes its edges. The total falls by exactly its outgoing links, so no
  // other edge pointed to it and the rerun has only these to bring back.
  ASSERT_EQ(count("SELECT count(*) FROM edge"), 706 - linksOfDepression);
  SettingsStore(store.db()).set("seed.version", "1");

  SeedResult result = Seeder::seedIfNeeded(store, systemClock());
  EXPECT_EQ(result.nodes, 1);
  // Every link is written again, though only those of the restored node were missing; the table
  // count below stays at 706 because the others are updated in place.
  EXPECT_EQ(result.edges, 706);
  EXPECT_EQ(count("SELECT count(*) FROM node"), 266);
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 706);
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE src = ?", {nodeID(depression)}), linksOfDepression);
}

TEST_F(SeederTest, KnownNodeGainsOnlyALongerSummary) {
  const SeedNode& seed = seedNode("Great Depression");
  const std::string seedSummary = seed.summary;
  const size_t seedChars = seedSummary.size();  // the seed texts' summaries are ASCII
  // Makes sure that size(), which counts bytes, is also the number of characters, as the cases
  // below rely on it.
  ASSERT_TRUE(std::all_of(seedSummary.begin(), seedSummary.end(), [](char c) { return c > 0; }));
  std::string accented;
  // One character short of the seed summary but nearly twice its bytes: for a summary of 100
  // characters this gives 99 characters in 198 bytes. A comparison by bytes would wrongly keep it.
  for (size_t i = 0; i + 1 < seedChars; ++i) accented += "\xC3\xA9";  // "é": more bytes, fewer characters

  struct Case {
    const char* name;
    std::string stored;
    bool replaced;
  };
  // The seed's summary wins only when it is strictly longer in characters, so one of equal length
  // is kept.
  const Case cases[] = {
      {"longer", seedSummary + " And more besides.", false},
      {"as long", std::string(seedChars, 'x'), false},
      {"shorter", "A slump.", true},
      {"fewer characters though more bytes", accented, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir caseDir;
    Store fresh(caseDir.file("drovi.sqlite").string());
    // Plants a node under the seed's key with a title, subkind, domain and salience of its own,
    // and with old times, so that any column the run touches besides the summary shows up below.
    fresh.db().execute(
        "INSERT INTO node(kind, subkind, title, summary, domain, key, t_start, t_end, salience, created_at, "
        "updated_at)\nVALUES('event', 'current', 'The Slump', ?, 'economy', ?, 1929, NULL, 0.95, 1000, 1000)",
        {c.stored, key(seed)});

    SeedResult result = Seeder::seedIfNeeded(fresh, systemClock());
    // One fewer than the full 266, because the planted node is recognised by its key and not
    // inserted. All links are still written.
    EXPECT_EQ(result.nodes, 265);
    EXPECT_EQ(result.edges, 706);
    Rows rows = fresh.db().query("SELECT * FROM node WHERE key = ?", {key(seed)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("summary"), c.replaced ? seedSummary : c.stored);
    // The update time moves only when the summary was really replaced; a kept summary must leave
    // the row untouched.
    if (c.replaced) {
      EXPECT_GT(rows[0].real("updated_at"), 1000);
    } else {
      EXPECT_EQ(rows[0].real("updated_at"), 1000);
    }
    EXPECT_EQ(rows[0].text("title"), "The Slump");
    EXPECT_EQ(rows[0].text("subkind"), "current");
    EXPECT_EQ(rows[0].text("domain"), "economy");
    EXPECT_EQ(rows[0].optReal("t_end"), std::nullopt);
    EXPECT_EQ(rows[0].real("salience"), 0.95);
    // The seed's links start from the node that was there.
    EXPECT_GT(fresh.db().scalarInt("SELECT count(*) FROM edge WHERE src = ?", {rows[0].int64("id")}), 0);
  }
}

// A refused node insert (a trigger raising an error on one title) rolls the whole run back.
// A damaged page of the settings table must not read as "never seeded": the seed would run
// again at every start over a graph it cannot mark as done.
TEST(SeederDamage, ADamagedFileIsNotSeededAgain) {
  test::TempDir dir;
  const std::string path = dir.file("drovi.sqlite").string();
  {
    // The inner block destroys this store, and with it the connection, before the file is altered
    // and opened again.
    Store store(path);
    Seeder::seedIfNeeded(store, systemClock());
  }
  test::damagePage(path, "kv");
  Store damaged(path);
  // The second store opens without an error, so the damage surfaces when the seeder runs. The
  // error must reach the caller as damage and not be taken for an absent marker.
  EXPECT_THROW(Seeder::seedIfNeeded(damaged, systemClock()), DatabaseDamagedError);
  EXPECT_EQ(damaged.db().transactionDepth(), 0);
}

TEST_F(SeederTest, FailingNodeWriteRollsTheRunBack) {
  struct Case {
    const char* title;
    bool seededBefore;  // a full seed is there, without the refused node, under marker "1"
  };
  // One title from each of the four kinds, so the run is broken off at four different points. The
  // last case does the same over an existing graph, where updates have to be undone as well as
  // inserts.
  const Case cases[] = {
      {"Loss aversion", false},   {"Secession", false},      {"American Revolution", false},
      {"Federal Reserve", false}, {"Federal Reserve", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + (c.seededBefore ? ", over an older seed" : ", new database"));
    test::TempDir caseDir;
    Store fresh(caseDir.file("drovi.sqlite").string());
    SQLiteDB& db = fresh.db();
    const SeedNode& refused = seedNode(c.title);
    if (c.seededBefore) {
      Seeder::seedIfNeeded(fresh, systemClock());
      // The node must be missing, or the rerun would find it by its key, insert nothing and never
      // set off the trigger.
      db.execute("DELETE FROM node WHERE key = ?", {key(refused)});
      // Changes the run would undo, were it not rolled back.
      db.execute("UPDATE node SET summary = 'x', updated_at = 5 WHERE kind = 'factor'");
      db.execute("UPDATE edge SET weight = 0.01");
      db.execute("DELETE FROM source WHERE kind = 'gdelt'");
      SettingsStore(fresh.db()).set("seed.version", "1");
    }
    // The title goes through a table because SQLite does not allow bound parameters inside a
    // trigger.
    db.execute("CREATE TABLE refused(title TEXT)");
    db.execute("INSERT INTO refused(title) VALUES(?)", {c.title});
    // RAISE(ABORT) undoes only the failing statement and leaves the surrounding transaction open
    // with its earlier writes, so the clean state checked below depends on the seeder's own
    // rollback.
    db.execute(
        "CREATE TRIGGER refuse_node BEFORE INSERT ON node WHEN NEW.title IN (SELECT title FROM refused)\n"
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Taken after the tampering and just before the run, so it describes the state a rollback has
    // to return to, the marker's row included.
    const std::vector<std::string> before = tableRows(db);
    const std::optional<std::string> markerBefore = SettingsStore(fresh.db()).get("seed.version");

    try {
      Seeder::seedIfNeeded(fresh, systemClock());
      ADD_FAILURE() << "a seed that could not be written read as made";
    } catch (const SeedError& error) {
      // 19 is SQLite's constraint error, the code a RAISE in a trigger reports, and "refused" is
      // the trigger's own message passed through.
      EXPECT_STREQ(error.what(), "the starter graph could not be made (SQLite error 19: refused)");
    }

    EXPECT_EQ(tableRows(db), before);
    EXPECT_EQ(SettingsStore(fresh.db()).get("seed.version"), markerBefore);
    // A transaction left open would swallow later writes on this connection; the retry below uses
    // the same one.
    EXPECT_EQ(db.transactionDepth(), 0);

    // The next start runs the seed again and completes it.
    db.execute("DROP TRIGGER refuse_node");
    SeedResult retry = Seeder::seedIfNeeded(fresh, systemClock());
    // Over the older seed only the refused node is missing, so one is inserted. On the new
    // database the rollback left nothing, so all 266 are.
    EXPECT_EQ(retry.nodes, c.seededBefore ? 1 : 266);
    EXPECT_EQ(retry.edges, 706);
    EXPECT_EQ(SettingsStore(fresh.db()).get("seed.version"), "2");
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM node"), 266);
  }
}

// A failing edge or source write fails the run like a node's: nothing of it stays, and the
// failure names the seed (a graph without its links or sources must not pass for the seed).
TEST_F(SeederTest, FailingEdgeAndSourceWritesRollTheRunBack) {
  struct Case {
    const char* name;
    const char* trigger;
  };
  const Case cases[] = {
      {"contests edges refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON edge WHEN NEW.relation = 'contests'\n"
       "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"GDELT sources refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON source WHEN NEW.kind = 'gdelt'\n"
       "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir caseDir;
    Store fresh(caseDir.file("drovi.sqlite").string());
    // The trigger can be created before any seeding because opening the store has already made the
    // tables it refers to.
    fresh.db().execute(c.trigger);
    try {
      Seeder::seedIfNeeded(fresh, systemClock());
      ADD_FAILURE() << "a seed that could not be written read as made";
    } catch (const SeedError& error) {
      EXPECT_STREQ(error.what(), "the starter graph could not be made (SQLite error 19: refused)");
    }
    // No failing statement touches the node table here, so its zero count shows that the rollback
    // covers the whole run and not just the table that refused a row.
    EXPECT_EQ(fresh.db().scalarInt("SELECT count(*) FROM node"), 0);
    EXPECT_EQ(fresh.db().scalarInt("SELECT count(*) FROM edge"), 0);
    EXPECT_EQ(fresh.db().scalarInt("SELECT count(*) FROM source"), 0);
    // The marker must stay absent, since a stored "2" would make the next start skip the seed and
    // leave the graph empty.
    EXPECT_EQ(SettingsStore(fresh.db()).get("seed.version"), std::nullopt);
  }
}

}  // namespace
}  // namespace drovi
