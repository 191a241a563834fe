#include "drovi/database/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

using Layout = std::map<std::string, std::vector<std::string>>;

// A table as lines: one per column in stored order ("name TYPE [NN] [=default] [PKn]"), then,
// sorted, "AUTOINCREMENT", each UNIQUE constraint and each foreign key.
std::vector<std::string> describeTable(SQLiteDB& db, const std::string& table) {
  std::vector<std::string> lines;
  for (const Row& c : db.query("SELECT name, type, \"notnull\" AS nn, dflt_value, pk FROM pragma_table_info(?)",
                               {table})) {
    std::string line = c.text("name") + " " + c.text("type");
    if (c.boolean("nn")) line += " NN";
    if (const auto d = c.optText("dflt_value")) line += " =" + *d;
    if (c.int64("pk") > 0) line += " PK" + std::to_string(c.int64("pk"));
    lines.push_back(line);
  }
  std::vector<std::string> extra;
  if (db.query("SELECT sql FROM sqlite_master WHERE name = ?", {table})[0].text("sql").find("AUTOINCREMENT") !=
      std::string::npos) {
    extra.push_back("AUTOINCREMENT");
  }
  for (const Row& index : db.query("SELECT name FROM pragma_index_list(?) WHERE origin = 'u'", {table})) {
    std::string line = "UNIQUE(";
    bool first = true;
    for (const Row& col : db.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index.text("name")})) {
      line += (first ? "" : ", ") + col.text("name");
      first = false;
    }
    extra.push_back(line + ")");
  }
  for (const Row& fk : db.query("SELECT \"from\" AS f, \"table\" AS t, \"to\" AS k, on_delete FROM "
                                "pragma_foreign_key_list(?)",
                                {table})) {
    extra.push_back("FK " + fk.text("f") + "->" + fk.text("t") + "." + fk.text("k") + " " + fk.text("on_delete"));
  }
  std::sort(extra.begin(), extra.end());
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

Layout describeTables(SQLiteDB& db) {
  Layout layout;
  for (const Row& t : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    layout[t.text("name")] = describeTable(db, t.text("name"));
  }
  return layout;
}

std::map<std::string, std::string> describeIndexes(SQLiteDB& db) {
  std::map<std::string, std::string> indexes;
  for (const Row& i : db.query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    indexes[i.text("name")] = i.text("sql");
  }
  return indexes;
}

// The layout at version 12, written out from the schema's description (not from the scripts).
const Layout kTables = {
    {"node",
     {"id INTEGER PK1", "kind TEXT NN", "subkind TEXT NN =''", "title TEXT NN", "summary TEXT NN =''",
      "domain TEXT NN =''", "key TEXT NN", "t_start REAL", "t_end REAL", "salience REAL NN =0.5", "embedding BLOB",
      "created_at REAL NN", "updated_at REAL NN", "nature TEXT", "weight REAL", "AUTOINCREMENT", "UNIQUE(key)"}},
    {"edge",
     {"id INTEGER PK1", "src INTEGER NN", "dst INTEGER NN", "relation TEXT NN", "weight REAL NN",
      "confidence REAL NN =0.5", "provenance TEXT NN =''", "rationale TEXT NN =''", "created_at REAL NN",
      "AUTOINCREMENT", "FK dst->node.id CASCADE", "FK src->node.id CASCADE", "UNIQUE(src, dst, relation)"}},
    {"source",
     {"id INTEGER PK1", "kind TEXT NN", "name TEXT NN", "url TEXT NN", "enabled INTEGER NN =1", "last_fetch REAL",
      "last_error TEXT NN =''", "AUTOINCREMENT", "UNIQUE(url)"}},
    {"signal",
     {"id INTEGER PK1", "source_kind TEXT NN", "source_name TEXT NN", "url TEXT NN", "title TEXT NN",
      "body TEXT NN =''", "published_at REAL", "fetched_at REAL NN", "status INTEGER NN =0", "node_id INTEGER",
      "AUTOINCREMENT", "UNIQUE(url)"}},
    {"question",
     {"id INTEGER PK1", "text TEXT NN", "criteria TEXT NN =''", "deadline REAL", "category TEXT NN =''",
      "status TEXT NN ='open'", "origin TEXT NN ='user'", "external_id TEXT NN =''", "external_url TEXT NN =''",
      "market_prob REAL", "prob REAL", "prob_updated REAL", "sim_prob REAL", "embedding BLOB", "profile TEXT",
      "created_at REAL NN", "resolved_at REAL", "fast_prob REAL", "attention REAL NN =0", "fast_note TEXT NN =''",
      "fast_updated REAL", "AUTOINCREMENT"}},
    {"forecast",
     {"id INTEGER PK1", "question_id INTEGER NN", "run_id TEXT NN", "source TEXT NN", "model TEXT NN =''",
      "probability REAL NN", "base_rate REAL", "confidence REAL", "rationale TEXT NN =''", "detail TEXT NN =''",
      "created_at REAL NN", "AUTOINCREMENT", "FK question_id->question.id CASCADE"}},
    {"cross_impact",
     {"a INTEGER NN PK1", "b INTEGER NN PK2", "p_given_a REAL NN", "p_given_not_a REAL NN", "confidence REAL NN =0.5",
      "provenance TEXT NN =''", "rationale TEXT NN =''", "updated_at REAL NN", "FK a->question.id CASCADE",
      "FK b->question.id CASCADE"}},
    {"usage",
     {"id INTEGER PK1", "provider TEXT NN", "model TEXT NN", "purpose TEXT NN =''", "input_tokens INTEGER NN =0",
      "output_tokens INTEGER NN =0", "cost_usd REAL NN =0", "created_at REAL NN", "AUTOINCREMENT"}},
    {"series", {"symbol TEXT PK1", "name TEXT NN"}},
    {"series_point", {"symbol TEXT NN PK1", "t REAL NN PK2", "value REAL NN", "volume REAL"}},
    {"kv", {"key TEXT PK1", "value TEXT NN"}},
    {"action",
     {"id TEXT PK1", "kind TEXT NN", "target TEXT NN", "payload TEXT NN =''", "status TEXT NN ='pending'",
      "result TEXT NN =''", "question_id INTEGER", "created_at REAL NN", "completed_at REAL"}},
    {"rule",
     {"id INTEGER PK1", "module TEXT NN", "topic TEXT NN =''", "title TEXT NN", "cond TEXT NN",
      "implication TEXT NN", "strength REAL NN =0.5", "horizon TEXT NN =''", "fails_when TEXT NN =''",
      "evidence TEXT NN ='contested'", "votes INTEGER NN =1", "provenance TEXT NN =''", "enabled INTEGER NN =1",
      "embedding BLOB", "created_at REAL NN", "source TEXT NN =''", "AUTOINCREMENT"}},
    {"position",
     {"kind TEXT NN PK1", "holder TEXT NN PK2", "asset TEXT NN PK3", "as_of REAL NN PK4", "long REAL NN =0",
      "short REAL NN =0", "size REAL NN =0"}},
    {"trace", {"run_id TEXT NN PK1", "question_id INTEGER NN", "kind TEXT NN PK2", "item_id INTEGER NN PK3"}},
    {"weight",
     {"node_id INTEGER PK1", "nature TEXT NN", "base REAL NN", "cost REAL NN", "decay REAL NN",
      "reliability REAL NN", "independence REAL NN", "surprise REAL NN", "consequence REAL NN",
      "centrality REAL NN", "confirmation REAL NN", "origins INTEGER NN =1", "age_days REAL NN =0",
      "effective REAL NN", "credited INTEGER NN =0", "updated REAL NN", "FK node_id->node.id CASCADE"}},
    {"source_score", {"name TEXT PK1", "alpha REAL NN", "beta REAL NN"}},
    {"weight_param", {"nature TEXT PK1", "half_life REAL NN"}},
    {"reference_case",
     {"id INTEGER PK1", "source TEXT NN", "external_id TEXT NN", "text TEXT NN", "outcome INTEGER NN",
      "opened_at REAL", "resolved_at REAL", "topic TEXT NN =''", "url TEXT NN =''", "group_key TEXT NN =''",
      "embedding BLOB", "price_ref TEXT NN =''", "crowd_early REAL", "crowd_mid REAL", "crowd_late REAL",
      "crowd_checked INTEGER NN =0", "AUTOINCREMENT", "UNIQUE(source, external_id)"}},
};

const std::map<std::string, std::string> kIndexes = {
    {"node_kind", "CREATE INDEX node_kind ON node(kind, subkind)"},
    {"edge_src", "CREATE INDEX edge_src ON edge(src)"},
    {"edge_dst", "CREATE INDEX edge_dst ON edge(dst)"},
    {"signal_status", "CREATE INDEX signal_status ON signal(status, fetched_at)"},
    {"forecast_question", "CREATE INDEX forecast_question ON forecast(question_id, created_at)"},
    {"action_question", "CREATE INDEX action_question ON action(question_id, completed_at)"},
    {"rule_module", "CREATE INDEX rule_module ON rule(module)"},
    {"position_asset", "CREATE INDEX position_asset ON position(kind, asset, as_of)"},
    {"trace_item", "CREATE INDEX trace_item ON trace(kind, item_id)"},
    {"signal_node", "CREATE INDEX signal_node ON signal(node_id)"},
    {"forecast_run", "CREATE INDEX forecast_run ON forecast(run_id, source)"},
    {"question_status", "CREATE INDEX question_status ON question(status, attention)"},
    {"node_event_time", "CREATE INDEX node_event_time ON node(kind, subkind, created_at, domain, weight, salience)"},
    {"node_unembedded", "CREATE INDEX node_unembedded ON node(id) WHERE embedding IS NULL"},
    {"node_embedded", "CREATE INDEX node_embedded ON node(id) WHERE embedding IS NOT NULL"},
    {"rule_unembedded", "CREATE INDEX rule_unembedded ON rule(id) WHERE embedding IS NULL"},
    {"reference_case_unembedded",
     "CREATE INDEX reference_case_unembedded ON reference_case(id) WHERE embedding IS NULL"},
};

class SchemaTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  std::string file = folder.file("drovi.sqlite").string();

  // A file brought to `version` by running the scripts themselves, as an older program did.
  void buildFileAt(int version) {
    SQLiteDB db(file, nullptr);
    for (int v = 1; v <= version; ++v) db.executeScript(schema::migrationScripts()[static_cast<std::size_t>(v - 1)]);
    ASSERT_EQ(db.scalarInt("PRAGMA user_version"), version);
  }
};

TEST_F(SchemaTest, ANewFileGetsTheWholeLayoutAtVersion12) {
  Store store(file);
  EXPECT_EQ(store.db().scalarInt("PRAGMA user_version"), 12);
  const Layout tables = describeTables(store.db());
  EXPECT_EQ(tables.size(), kTables.size());
  for (const auto& [name, lines] : kTables) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tables.count(name));
    EXPECT_EQ(tables.at(name), lines);
  }
  EXPECT_EQ(describeIndexes(store.db()), kIndexes);
}

TEST_F(SchemaTest, OlderFilesMigrateWithTheirRowsIntact) {
  for (const int version : {1, 7, 11}) {
    SCOPED_TRACE(version);
    std::filesystem::remove(file);
    buildFileAt(version);
    {
      SQLiteDB db(file, nullptr);
      db.execute("INSERT INTO node(kind, title, key, created_at, updated_at) VALUES('event', 'A', 'event:a', 1, 2)");
      db.execute("INSERT INTO question(text, created_at) VALUES('Will it?', 3)");
      db.execute("INSERT INTO series_point(symbol, t, value) VALUES('SPX', 4, 5.5)");
      db.execute("INSERT INTO kv(key, value) VALUES('seed.version', '2')");
      if (version >= 7) {
        db.execute("UPDATE question SET fast_prob = 0.3, attention = 2");
        db.execute("INSERT INTO rule(module, title, cond, implication, created_at) VALUES('m', 't', 'c', 'i', 6)");
      }
      if (version >= 11) {
        db.execute("INSERT INTO reference_case(source, external_id, text, outcome) VALUES('s', 'x', 'q', 1)");
      }
    }
    Store store(file);
    SQLiteDB& db = store.db();
    EXPECT_EQ(db.scalarInt("PRAGMA user_version"), 12);
    EXPECT_EQ(describeTables(db), kTables);
    EXPECT_EQ(describeIndexes(db), kIndexes);

    const Row node = db.query("SELECT * FROM node")[0];
    EXPECT_EQ(node.text("key"), "event:a");
    EXPECT_EQ(node.real("salience"), 0.5);
    EXPECT_EQ(node.optText("nature"), std::nullopt);
    const Row question = db.query("SELECT * FROM question")[0];
    EXPECT_EQ(question.text("text"), "Will it?");
    EXPECT_EQ(question.text("status"), "open");
    EXPECT_EQ(question.optReal("fast_prob"), version >= 7 ? std::optional<double>(0.3) : std::nullopt);
    EXPECT_EQ(question.real("attention"), version >= 7 ? 2.0 : 0.0);
    const Row point = db.query("SELECT * FROM series_point")[0];
    EXPECT_EQ(point.real("value"), 5.5);
    EXPECT_EQ(point.optReal("volume"), std::nullopt);
    EXPECT_EQ(store.get("seed.version"), "2");
    if (version >= 7) {
      EXPECT_EQ(db.query("SELECT source FROM rule")[0].optText("source"), "");
    }
    if (version >= 11) {
      const Row rc = db.query("SELECT * FROM reference_case")[0];
      EXPECT_EQ(rc.text("external_id"), "x");
      EXPECT_EQ(rc.int64("crowd_checked"), 0);
      EXPECT_EQ(rc.optText("price_ref"), "");
    }
  }
}

// A script that fails halfway leaves the file at the previous version with none of its
// statements applied, so a later opening can run it again once the cause is gone.
TEST_F(SchemaTest, AScriptFailingHalfwayLeavesThePreviousVersion) {
  buildFileAt(11);
  {
    SQLiteDB db(file, nullptr);
    db.execute("ALTER TABLE reference_case ADD COLUMN crowd_mid REAL");  // the third step of script 12
  }
  try {
    Store store(file);
    FAIL() << "no error";
  } catch (const SQLiteError& e) {
    EXPECT_STREQ(e.what(), "SQLite error 1: duplicate column name: crowd_mid");
  }
  {
    SQLiteDB db(file, nullptr);
    EXPECT_EQ(db.scalarInt("PRAGMA user_version"), 11);
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM pragma_table_info('reference_case') WHERE name IN "
                           "('price_ref', 'crowd_early')"),
              0);
    db.execute("ALTER TABLE reference_case DROP COLUMN crowd_mid");
  }
  Store store(file);
  EXPECT_EQ(store.db().scalarInt("PRAGMA user_version"), 12);
  EXPECT_EQ(describeTables(store.db()), kTables);
}

TEST_F(SchemaTest, AFileFromANewerProgramIsLeftAlone) {
  {
    SQLiteDB db(file, nullptr);
    db.execute("PRAGMA user_version = 13");
  }
  Store store(file);
  EXPECT_EQ(store.db().scalarInt("PRAGMA user_version"), 13);
  EXPECT_TRUE(describeTables(store.db()).empty());
}

TEST_F(SchemaTest, AnUnversionedFileWithATableOfVersion1FailsAndStaysUntouched) {
  {
    SQLiteDB db(file, nullptr);
    db.execute("CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  EXPECT_THROW(Store store(file), SQLiteError);
  SQLiteDB db(file, nullptr);
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), 0);
  EXPECT_EQ(describeTables(db).size(), 1u);
}

class SchemaRulesTest : public SchemaTest {
 protected:
  Store store{file};
  SQLiteDB& db = store.db();

  std::int64_t count(const std::string& table) { return db.scalarInt("SELECT count(*) FROM " + table); }
};

TEST_F(SchemaRulesTest, DeletingAParentRowRemovesWhatHangsOffIt) {
  db.executeScript(schema::leadTableStatement());
  db.executeScript(schema::crowdTablesScript());
  db.executeScript(R"sql(
    INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(1, 'event', 'A', 'a', 0, 0);
    INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(2, 'event', 'B', 'b', 0, 0);
    INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(3, 'event', 'C', 'c', 0, 0);
    INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(1, 2, 'causes', 1, 0);
    INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(3, 1, 'causes', 1, 0);
    INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(2, 3, 'causes', 1, 0);
    INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence,
                       centrality, confirmation, effective, updated) VALUES(1, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    INSERT INTO question(id, text, created_at) VALUES(1, 'q1', 0);
    INSERT INTO question(id, text, created_at) VALUES(2, 'q2', 0);
    INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(1, 'r', 'ensemble', 0.5, 0);
    INSERT INTO cross_impact(a, b, p_given_a, p_given_not_a, updated_at) VALUES(2, 1, 0.5, 0.5, 0);
    INSERT INTO trace(run_id, question_id, kind, item_id) VALUES('r', 1, 'node', 1);
    INSERT INTO action(id, kind, target, question_id, created_at) VALUES('a1', 'research', 'fleet', 1, 0);
    INSERT INTO crowd_post(question_id, source, post_id, at, text, stance, relevance, engagement)
      VALUES(1, 's', 'p', 0, 't', 0, 0, 0);
    INSERT INTO signal(id, source_kind, source_name, url, title, fetched_at) VALUES(1, 'rss', 'n', 'u', 't', 0);
    INSERT INTO lead(signal_id, origin, created_at, updated_at) VALUES(1, 'harvest', 0, 0);
  )sql");
  db.execute("DELETE FROM node WHERE id = 1");
  EXPECT_EQ(count("edge"), 1);
  EXPECT_EQ(count("weight"), 0);
  db.execute("DELETE FROM question WHERE id = 1");
  EXPECT_EQ(count("forecast"), 0);
  EXPECT_EQ(count("cross_impact"), 0);
  EXPECT_EQ(count("trace"), 1);
  EXPECT_EQ(count("action"), 1);
  EXPECT_EQ(count("crowd_post"), 1);
  db.execute("DELETE FROM signal WHERE id = 1");
  EXPECT_EQ(count("lead"), 0);
}

TEST_F(SchemaRulesTest, SharedRowsAreUniqueByTheirIdentity) {
  db.executeScript(R"sql(
    INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(1, 'event', 'A', 'event:a', 0, 0);
    INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(2, 'event', 'B', 'event:b', 0, 0);
    INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(1, 2, 'causes', 1, 0);
    INSERT INTO signal(source_kind, source_name, url, title, fetched_at) VALUES('rss', 'n', 'https://x/1', 't', 0);
    INSERT INTO source(kind, name, url) VALUES('rss', 'n', 'https://x/feed');
  )sql");
  const char* duplicates[] = {
      "INSERT INTO node(kind, title, key, created_at, updated_at) VALUES('event', 'A2', 'event:a', 0, 0)",
      "INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(1, 2, 'causes', 0.5, 0)",
      "INSERT INTO signal(source_kind, source_name, url, title, fetched_at) VALUES('rss', 'm', 'https://x/1', 'u', 0)",
      "INSERT INTO source(kind, name, url) VALUES('rss', 'm', 'https://x/feed')",
  };
  for (const char* sql : duplicates) {
    SCOPED_TRACE(sql);
    try {
      db.execute(sql);
      ADD_FAILURE() << "no error";
    } catch (const SQLiteError& e) {
      EXPECT_EQ(e.code(), 19);
    }
  }
  // An edge in the other direction or of another relation is a different edge.
  db.execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(2, 1, 'causes', 1, 0)");
  db.execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(1, 2, 'follows', 1, 0)");
  EXPECT_EQ(count("edge"), 3);
}

TEST_F(SchemaRulesTest, TablesMadeOnDemandAreMadeOnceAndKept) {
  for (int start = 0; start < 2; ++start) {
    db.executeScript(schema::crowdTablesScript());
    db.executeScript(schema::leadTableStatement());
    if (start == 0) {
      db.execute("INSERT INTO crowd_mood(question_id, t, yes_share, lean, split, posts, sided, sources) "
                 "VALUES(1, 0, 0.5, 0, 0, 3, 2, 'x')");
    }
  }
  EXPECT_EQ(count("crowd_mood"), 1);
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM sqlite_master WHERE name IN ('crowd_post', 'crowd_post_q', "
                         "'crowd_mood', 'lead')"),
            4);
}

TEST_F(SchemaRulesTest, TheSphereIndexServesTheSphereViewsWithoutASort) {
  db.execute(schema::sphereIndexStatement());
  db.execute(schema::sphereIndexStatement());  // every start runs it again
  const auto plan = [&](const std::string& sql) {
    std::string text;
    for (const Row& row : db.query("EXPLAIN QUERY PLAN " + sql)) text += row.text("detail") + "\n";
    return text;
  };
  // The tensions, grouped in index order.
  const std::string tensions = plan(
      "SELECT domain, count(*) AS n, sum(coalesce(weight, salience)) AS load FROM node\n"
      "WHERE kind = 'event' AND subkind = 'current' GROUP BY domain");
  EXPECT_NE(tensions.find("COVERING INDEX node_sphere"), std::string::npos) << tensions;
  EXPECT_EQ(tensions.find("TEMP B-TREE"), std::string::npos) << tensions;
  // A sphere's heaviest events, read in order and cut at the limit.
  const std::string heaviest = plan(
      "SELECT id, title, coalesce(nature, '') AS nature, coalesce(weight, salience) AS weight, created_at FROM node\n"
      "WHERE kind = 'event' AND subkind = 'current' AND domain = 'x' ORDER BY weight DESC, created_at DESC LIMIT 30");
  EXPECT_NE(heaviest.find("INDEX node_sphere (kind=? AND subkind=? AND domain=?)"), std::string::npos) << heaviest;
  EXPECT_EQ(heaviest.find("TEMP B-TREE"), std::string::npos) << heaviest;
}

}  // namespace
}  // namespace drovi
