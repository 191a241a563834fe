/*
 * Checks that a database file, at whatever version it starts, ends with one fixed layout once a
 * Store opens it, and that its rows come through the migration. The layout is read back from
 * SQLite's own catalog into maps of text lines and compared with the constants written out here,
 * so a schema change has to be made in both places. The migration tests run the first scripts on a
 * bare connection, add rows, close that connection and then open a Store on the same file. The
 * later tests start from a Store on a new file and check uniqueness, cascading deletes and the
 * query plans of the statements that read node weights.
 */
#include "drovi/database/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sphere_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/records/vector.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using Layout = std::map<std::string, std::vector<std::string>>;

// A table as lines: one per column in stored order ("name TYPE [NN] [=default] [PKn]"), then,
// sorted, "AUTOINCREMENT", each UNIQUE constraint and each foreign key.
std::vector<std::string> describeTable(SQLiteDB& db, const std::string& table) {
  std::vector<std::string> lines;
  for (const Row& c :
       db.query("SELECT name, type, \"notnull\" AS nn, dflt_value, pk FROM pragma_table_info(?)", {table})) {
    std::string line = c.text("name") + " " + c.text("type");
    // This reports a declared NOT NULL only. An INTEGER PRIMARY KEY without one therefore reads
    // "id INTEGER PK1", although such a column never holds null.
    if (c.boolean("nn")) line += " NN";
    // The default comes back as SQL text, so a string default keeps its quotes: an empty string
    // reads " =''" and a number reads " =0.5". No default gives null and adds nothing.
    if (const auto d = c.optText("dflt_value")) line += " =" + *d;
    // pk is the column's place in the primary key, counted from 1, and 0 outside it. In
    // cross_impact, a gives PK1 and b gives PK2, so swapping the key's columns shows up as a
    // difference.
    if (c.int64("pk") > 0) line += " PK" + std::to_string(c.int64("pk"));
    lines.push_back(line);
  }
  // Kept apart from the columns because these lines are sorted at the end, while the columns must
  // stay in stored order.
  std::vector<std::string> extra;
  if (db.query("SELECT sql FROM sqlite_master WHERE name = ?", {table})[0].text("sql").find("AUTOINCREMENT") !=
      std::string::npos) {
    extra.push_back("AUTOINCREMENT");
  }
  // Origin 'u' picks the indexes SQLite made for UNIQUE constraints. Those of primary keys already
  // show as PKn, and those made by CREATE INDEX are compared by describeIndexes.
  for (const Row& index : db.query("SELECT name FROM pragma_index_list(?) WHERE origin = 'u'", {table})) {
    std::string line = "UNIQUE(";
    bool first = true;
    // The order is asked for because it is part of the constraint's index: UNIQUE(src, dst,
    // relation) can serve a search by src, which another order of the same columns might not.
    for (const Row& col : db.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index.text("name")})) {
      line += (first ? "" : ", ") + col.text("name");
      first = false;
    }
    extra.push_back(line + ")");
  }
  // Three of these column names are SQL keywords, hence the quotes and the short aliases. A
  // foreign key gives one row per column, so a key over several columns would appear as several
  // lines.
  for (const Row& fk : db.query("SELECT \"from\" AS f, \"table\" AS t, \"to\" AS k, on_delete FROM "
                                "pragma_foreign_key_list(?)",
                                {table})) {
    extra.push_back("FK " + fk.text("f") + "->" + fk.text("t") + "." + fk.text("k") + " " + fk.text("on_delete"));
  }
  // The order in which SQLite lists indexes and foreign keys is not part of the layout. Sorting
  // makes two tables comparable, and the expected lines must follow it: for edge that is
  // AUTOINCREMENT, FK dst, FK src, UNIQUE.
  std::sort(extra.begin(), extra.end());
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

// Applies describeTable to each ordinary table, keyed by name. A file without tables gives an
// empty map, which the test of a newer file relies on.
Layout describeTables(SQLiteDB& db) {
  Layout layout;
  // The pattern leaves out SQLite's own tables, such as sqlite_sequence, which appears as soon as
  // a table uses AUTOINCREMENT. Names beginning with sqlite_ are reserved, so no table of the
  // schema can be hidden by it.
  for (const Row& t : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    layout[t.text("name")] = describeTable(db, t.text("name"));
  }
  return layout;
}

// Maps each index made by CREATE INDEX to its stored statement. Indexes that SQLite makes for
// UNIQUE and PRIMARY KEY have no SQL text and are skipped. The text is compared exactly, so even a
// changed space inside the column list counts as a difference.
std::map<std::string, std::string> describeIndexes(SQLiteDB& db) {
  std::map<std::string, std::string> indexes;
  for (const Row& i : db.query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    indexes[i.text("name")] = i.text("sql");
  }
  return indexes;
}

// The layout at the newest version, written out from the schema's description (not from the scripts).
const Layout kTables = {
    {"node",
     {"id INTEGER PK1", "kind TEXT NN", "subkind TEXT NN =''", "title TEXT NN", "summary TEXT NN =''",
      "domain TEXT NN =''", "key TEXT NN", "t_start REAL", "t_end REAL", "salience REAL NN =0.5", "created_at REAL NN",
      "updated_at REAL NN", "nature TEXT", "weight REAL", "AUTOINCREMENT", "UNIQUE(key)"}},
    {"node_vector", {"node_id INTEGER PK1", "embedding BLOB", "FK node_id->node.id CASCADE"}},
    // The keyword index: each keyword's nodes by block of ids, each node's keywords as last
    // indexed, and the nodes written since it last took them.
    {"keyword_nodes", {"keyword TEXT NN PK1", "block INTEGER NN PK2", "ids BLOB NN"}},
    {"node_keywords", {"id INTEGER PK1", "words TEXT NN"}},
    {"node_keywords_stale", {"id INTEGER PK1"}},
    // What the weighing of events keeps to weigh only what a change moves: the events, entities
    // and sources changes touched, each entity's number of "involves" edges, when each event
    // falls due, the open questions each event bears on (with the similarity of the two
    // vectors) and the questions whose probability moved.
    {"weighing_stale", {"node_id INTEGER PK1"}},
    {"weighing_moved", {"entity_id INTEGER PK1"}},
    {"weighing_moved_source", {"name TEXT NN PK1"}},
    {"weighing_degree", {"entity_id INTEGER PK1", "degree INTEGER NN"}},
    {"weighing_due", {"node_id INTEGER PK1", "due REAL NN"}},
    {"weighing_bearing", {"question_id INTEGER NN PK1", "node_id INTEGER NN PK2", "similarity REAL"}},
    {"weighing_moved_question", {"question_id INTEGER PK1"}},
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
     {"id INTEGER PK1",
      "text TEXT NN",
      "criteria TEXT NN =''",
      "deadline REAL",
      "category TEXT NN =''",
      "status TEXT NN ='open'",
      "origin TEXT NN ='user'",
      "external_id TEXT NN =''",
      "external_url TEXT NN =''",
      "market_prob REAL",
      "prob REAL",
      "prob_updated REAL",
      "sim_prob REAL",
      "embedding BLOB",
      "profile TEXT",
      "created_at REAL NN",
      "resolved_at REAL",
      "fast_prob REAL",
      "attention REAL NN =0",
      "fast_note TEXT NN =''",
      "fast_updated REAL",
      "AUTOINCREMENT"}},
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
     {"id INTEGER PK1", "module TEXT NN", "topic TEXT NN =''", "title TEXT NN", "cond TEXT NN", "implication TEXT NN",
      "strength REAL NN =0.5", "horizon TEXT NN =''", "fails_when TEXT NN =''", "evidence TEXT NN ='contested'",
      "votes INTEGER NN =1", "provenance TEXT NN =''", "enabled INTEGER NN =1", "embedding BLOB", "created_at REAL NN",
      "source TEXT NN =''", "AUTOINCREMENT"}},
    {"position",
     {"kind TEXT NN PK1", "holder TEXT NN PK2", "asset TEXT NN PK3", "as_of REAL NN PK4", "long REAL NN =0",
      "short REAL NN =0", "size REAL NN =0"}},
    {"trace", {"run_id TEXT NN PK1", "question_id INTEGER NN", "kind TEXT NN PK2", "item_id INTEGER NN PK3"}},
    {"weight",
     {"node_id INTEGER PK1", "nature TEXT NN", "base REAL NN", "cost REAL NN", "decay REAL NN", "reliability REAL NN",
      "independence REAL NN", "surprise REAL NN", "consequence REAL NN", "centrality REAL NN", "confirmation REAL NN",
      "origins INTEGER NN =1", "age_days REAL NN =0", "effective REAL NN", "credited INTEGER NN =0", "updated REAL NN",
      "FK node_id->node.id CASCADE"}},
    {"source_score", {"name TEXT PK1", "alpha REAL NN", "beta REAL NN"}},
    {"weight_param", {"nature TEXT PK1", "half_life REAL NN"}},
    {"reference_case",
     {"id INTEGER PK1", "source TEXT NN", "external_id TEXT NN", "text TEXT NN", "outcome INTEGER NN", "opened_at REAL",
      "resolved_at REAL", "topic TEXT NN =''", "url TEXT NN =''", "group_key TEXT NN =''", "embedding BLOB",
      "price_ref TEXT NN =''", "crowd_early REAL", "crowd_mid REAL", "crowd_late REAL", "crowd_checked INTEGER NN =0",
      "AUTOINCREMENT", "UNIQUE(source, external_id)"}},
    {"crowd_post",
     {"question_id INTEGER NN PK1", "source TEXT NN PK2", "post_id TEXT NN PK3", "at REAL NN", "text TEXT NN",
      "stance REAL NN", "relevance REAL NN", "engagement REAL NN"}},
    {"crowd_mood",
     {"question_id INTEGER NN PK1", "t REAL NN PK2", "yes_share REAL NN", "lean REAL NN", "split REAL NN",
      "posts INTEGER NN", "sided INTEGER NN", "sources TEXT NN"}},
    {"lead",
     {"signal_id INTEGER PK1", "origin TEXT NN", "status TEXT NN ='open'", "check_hint TEXT NN =''",
      "action_id TEXT NN =''", "note TEXT NN =''", "created_at REAL NN", "updated_at REAL NN",
      "FK signal_id->signal.id CASCADE"}},
    {"signal_tag", {"signal_id INTEGER NN PK1", "tag TEXT NN PK2", "FK signal_id->signal.id CASCADE"}},
};

// Compared as a whole map, so an index too many fails just like a missing one. Column order is
// part of the text and matters to the readers. The two partial indexes on node_vector split its
// rows by whether embedding is null, so each row is in exactly one of them.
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
    {"signal_tag_tag", "CREATE INDEX signal_tag_tag ON signal_tag(tag, signal_id)"},
    {"signal_node", "CREATE INDEX signal_node ON signal(node_id)"},
    {"forecast_run", "CREATE INDEX forecast_run ON forecast(run_id, source)"},
    {"question_status", "CREATE INDEX question_status ON question(status, attention)"},
    {"node_event_time", "CREATE INDEX node_event_time ON node(kind, subkind, created_at, domain, weight, salience)"},
    {"node_vector_missing", "CREATE INDEX node_vector_missing ON node_vector(node_id) WHERE embedding IS NULL"},
    {"node_vector_present", "CREATE INDEX node_vector_present ON node_vector(node_id) WHERE embedding IS NOT NULL"},
    {"rule_unembedded", "CREATE INDEX rule_unembedded ON rule(id) WHERE embedding IS NULL"},
    {"reference_case_unembedded",
     "CREATE INDEX reference_case_unembedded ON reference_case(id) WHERE embedding IS NULL"},
    {"crowd_post_q", "CREATE INDEX crowd_post_q ON crowd_post(question_id, at)"},
    {"crowd_post_at", "CREATE INDEX crowd_post_at ON crowd_post(at)"},
    {"node_sphere", "CREATE INDEX node_sphere ON node(kind, subkind, domain, created_at, weight, salience)"},
    {"action_pending", "CREATE INDEX action_pending ON action(target) WHERE status = 'pending'"},
    {"signal_harvest", "CREATE INDEX signal_harvest ON signal(source_kind, source_name, fetched_at)"},
    {"action_target", "CREATE INDEX action_target ON action(target, created_at)"},
    {"node_current_weighing",
     "CREATE INDEX node_current_weighing ON node(kind, subkind, salience, nature, created_at)"},
    {"weighing_degree_largest", "CREATE INDEX weighing_degree_largest ON weighing_degree(degree)"},
    {"weighing_due_time", "CREATE INDEX weighing_due_time ON weighing_due(due)"},
    {"weighing_bearing_node", "CREATE INDEX weighing_bearing_node ON weighing_bearing(node_id)"},
    {"signal_source", "CREATE INDEX signal_source ON signal(source_name, node_id)"},
};

// The triggers that count the changes to what the weighing of events reads, those that keep
// the vector table and move the vector generation on, those that keep the keyword index's
// list and those that keep the number of nodes: what each one watches (table and
// operation), as "operation [OF columns] ON table [WHEN condition]".
std::map<std::string, std::string> describeTriggers(SQLiteDB& db) {
  // Keyed by trigger name, so a trigger that moves to another table shows as a changed value
  // rather than as one lost and one gained.
  std::map<std::string, std::string> triggers;
  for (const Row& t : db.query("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'")) {
    // "CREATE TRIGGER <name> AFTER <what> BEGIN <the count's update>; END"
    const std::string sql = t.text("sql");
    // SQLite stores the statement from the name onwards and drops IF NOT EXISTS, so a trigger made
    // with or without that clause has the same beginning. Every trigger of the schema is an AFTER
    // trigger; one of another kind would end in the last branch below.
    const std::string head = "CREATE TRIGGER " + t.text("name") + " AFTER ";
    // The one statement of a counting trigger, compared in full. kv values are text, so the count
    // is cast to a number before one is added.
    const std::string body =
        " BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END";
    // The size check matters because the beginning ends and the body starts with a space, so the
    // two could overlap in a malformed statement. The length computed in the next branch would
    // then wrap around to a huge unsigned number.
    const bool shaped = sql.starts_with(head) && sql.ends_with(body) && sql.size() > head.size() + body.size();
    if (shaped) {
      // Cuts away both fixed parts. For weighing_edge_insert this leaves "INSERT ON edge", and a
      // WHEN condition on the same line stays in the result.
      triggers[t.text("name")] = sql.substr(head.size(), sql.size() - head.size() - body.size());
    } else if (const std::size_t begin = sql.find(" BEGIN\n"); sql.starts_with(head) && begin != std::string::npos) {
      // Triggers of several statements (their bodies are their own stores' tests'): what they watch.
      triggers[t.text("name")] = sql.substr(head.size(), begin - head.size());
    } else {
      // A trigger of unknown shape keeps its full text. It then differs from the expected entry
      // and is printed in the failure, where leaving it out would only show as a missing name.
      triggers[t.text("name")] = sql;
    }
  }
  return triggers;
}

// Current events, as the vector table's counting triggers ask for them.
#define DROVI_CURRENT_EVENT(id) "EXISTS(SELECT 1 FROM node WHERE " id " AND kind = 'event' AND subkind = 'current')"

// A space before WHEN marks a trigger whose whole body is the count's update, a line break one
// with a longer body. The kv triggers name the two keys they watch, which leaves out
// 'weights.changes', so the count's own update is not counted. Conditions use IS NOT rather than
// <> because a change from or to null must be seen too. The version 12 test also builds its old
// triggers from these entries.
const std::map<std::string, std::string> kTriggers = {
    {"weighing_node_insert", "INSERT ON node"},
    {"weighing_node_delete", "DELETE ON node"},
    {"weighing_node_update", "UPDATE OF id, kind, subkind, salience, nature, created_at, weight ON node"},
    {"weighing_signal_insert", "INSERT ON signal"},
    {"weighing_signal_delete", "DELETE ON signal"},
    {"weighing_signal_update", "UPDATE OF node_id, source_kind, source_name, body, published_at, fetched_at ON signal"},
    {"weighing_edge_insert", "INSERT ON edge"},
    {"weighing_edge_delete", "DELETE ON edge"},
    {"weighing_edge_update", "UPDATE OF src, dst, relation ON edge"},
    {"weighing_weight_insert", "INSERT ON weight"},
    {"weighing_weight_delete", "DELETE ON weight"},
    {"weighing_weight_update",
     "UPDATE OF node_id, nature, base, cost, reliability, independence, surprise, consequence, centrality, "
     "confirmation, origins, effective, credited ON weight"},
    {"weighing_weight_param_insert", "INSERT ON weight_param"},
    {"weighing_weight_param_delete", "DELETE ON weight_param"},
    {"weighing_weight_param_update", "UPDATE OF nature, half_life ON weight_param"},
    {"weighing_source_score_insert", "INSERT ON source_score"},
    {"weighing_source_score_delete", "DELETE ON source_score"},
    {"weighing_source_score_update", "UPDATE OF name, alpha, beta ON source_score"},
    {"weighing_question_insert", "INSERT ON question"},
    {"weighing_question_delete", "DELETE ON question"},
    {"weighing_question_update",
     "UPDATE OF id, status, prob, market_prob, prob_updated, created_at, embedding ON question"},
    {"weighing_kv_insert", "INSERT ON kv WHEN NEW.key IN ('embedding.backend', 'weights.basis')"},
    {"weighing_kv_delete", "DELETE ON kv WHEN OLD.key IN ('embedding.backend', 'weights.basis')"},
    {"weighing_kv_update",
     "UPDATE ON kv WHEN NEW.key IN ('embedding.backend', 'weights.basis') OR OLD.key IN ('embedding.backend', "
     "'weights.basis')"},
    {"weighing_node_vector_insert",
     "INSERT ON node_vector WHEN NEW.embedding IS NOT NULL AND " DROVI_CURRENT_EVENT("id = NEW.node_id")},
    {"weighing_node_vector_delete",
     "DELETE ON node_vector WHEN OLD.embedding IS NOT NULL AND " DROVI_CURRENT_EVENT("id = OLD.node_id")},
    {"weighing_node_vector_update",
     "UPDATE OF node_id, embedding ON node_vector WHEN (OLD.embedding IS NOT NEW.embedding OR OLD.node_id IS NOT "
     "NEW.node_id) AND " DROVI_CURRENT_EVENT("id IN (OLD.node_id, NEW.node_id)")},
    // The triggers that note what a weighing pass is to weigh again.
    {"weighing_stale_node_insert", "INSERT ON node\nWHEN NEW.kind = 'event' AND NEW.subkind = 'current'"},
    {"weighing_stale_node_update",
     "UPDATE OF id, kind, subkind, salience, nature, created_at, weight ON node\nWHEN NEW.kind = 'event' AND "
     "NEW.subkind = 'current'"},
    {"weighing_stale_signal_insert", "INSERT ON signal\nWHEN NEW.node_id IS NOT NULL"},
    {"weighing_stale_signal_delete", "DELETE ON signal\nWHEN OLD.node_id IS NOT NULL"},
    {"weighing_stale_signal_update",
     "UPDATE OF node_id, source_kind, source_name, body, published_at, fetched_at ON signal\nWHEN OLD.node_id IS NOT "
     "NULL OR NEW.node_id IS NOT NULL"},
    {"weighing_stale_edge_insert", "INSERT ON edge\nWHEN NEW.relation = 'involves'"},
    {"weighing_stale_edge_delete", "DELETE ON edge\nWHEN OLD.relation = 'involves'"},
    {"weighing_stale_edge_update",
     "UPDATE OF src, dst, relation ON edge\nWHEN OLD.relation = 'involves' OR NEW.relation = 'involves'"},
    {"weighing_stale_weight_insert", "INSERT ON weight"},
    {"weighing_stale_weight_delete", "DELETE ON weight"},
    {"weighing_stale_weight_update",
     "UPDATE OF node_id, nature, base, cost, reliability, independence, surprise, consequence, centrality, "
     "confirmation, origins, effective, credited ON weight"},
    {"weighing_stale_source_insert", "INSERT ON source_score"},
    {"weighing_stale_source_delete", "DELETE ON source_score"},
    {"weighing_stale_source_update", "UPDATE OF name, alpha, beta ON source_score"},
    {"weighing_stale_question_update",
     "UPDATE OF prob, market_prob ON question\nWHEN OLD.prob IS NOT NEW.prob OR OLD.market_prob IS NOT "
     "NEW.market_prob"},
    {"weighing_stale_node_vector_insert",
     "INSERT ON node_vector\nWHEN NEW.embedding IS NOT NULL AND " DROVI_CURRENT_EVENT("id = NEW.node_id")},
    {"weighing_stale_node_vector_update",
     "UPDATE OF node_id, embedding ON node_vector\nWHEN (OLD.embedding IS NOT NEW.embedding OR OLD.node_id IS NOT "
     "NEW.node_id) AND " DROVI_CURRENT_EVENT("id IN (OLD.node_id, NEW.node_id)")},
    {"weighing_stale_node_vector_delete",
     "DELETE ON node_vector\nWHEN OLD.embedding IS NOT NULL AND " DROVI_CURRENT_EVENT("id = OLD.node_id")},
    {"node_vectors_node_insert", "INSERT ON node"},
    {"node_vectors_node_update",
     "UPDATE OF id, kind, subkind ON node\nWHEN OLD.id IS NOT NEW.id OR OLD.kind IS NOT NEW.kind OR OLD.subkind IS NOT "
     "NEW.subkind"},
    {"node_vectors_node_delete", "DELETE ON node"},
    {"node_vectors_insert", "INSERT ON node_vector\nWHEN NEW.embedding IS NOT NULL"},
    {"node_vectors_update",
     "UPDATE OF node_id, embedding ON node_vector\nWHEN (OLD.embedding IS NOT NULL OR NEW.embedding IS NOT NULL)\nAND "
     "(OLD.embedding IS NOT NEW.embedding OR OLD.node_id IS NOT NEW.node_id)"},
    {"node_vectors_delete", "DELETE ON node_vector\nWHEN OLD.embedding IS NOT NULL"},
    {"node_count_insert", "INSERT ON node"},
    {"node_count_delete", "DELETE ON node"},
    {"node_keywords_insert", "INSERT ON node"},
    {"node_keywords_update",
     "UPDATE OF id, title, summary ON node\nWHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.summary IS "
     "NOT NEW.summary"},
    {"node_keywords_delete", "DELETE ON node"},
};

// Gives each test its own folder and a file name inside it. The file does not exist until
// something opens it, so a test decides whether to start from nothing or from an older version.
class SchemaTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  // Declared after folder because members are initialised in order and this path is taken from it.
  std::string file = folder.file("drovi.sqlite").string();

  // A file brought to `version` by running the scripts themselves, as an older program did,
  // each followed by its version step (scripts from 16 on leave that to the migration).
  void buildFileAt(int version) {
    // A bare SQLiteDB runs no migration, so the file stays at the version set here until a Store
    // opens it or schema::migrate is called. The connection closes when this function returns.
    SQLiteDB db(file, nullptr);
    for (int v = 1; v <= version; ++v) {
      // Scripts are stored from index 0, so script 1 is element 0 and brings an empty file to
      // version 1. The version asked for must not exceed the number of scripts.
      db.executeScript(schema::migrationScripts()[static_cast<std::size_t>(v - 1)]);
      db.execute("PRAGMA user_version = " + std::to_string(v));
    }
    // A failed ASSERT in a helper ends the helper only. The failure is recorded and the calling
    // test runs on.
    ASSERT_EQ(db.scalarInt("PRAGMA user_version"), version);
  }
};

// The file does not exist before, so this runs every script from the first one and covers the path
// of a fresh installation.
TEST_F(SchemaTest, ANewFileGetsTheWholeLayoutAtTheNewestVersion) {
  Store store(file);
  EXPECT_EQ(store.db().scalarInt("PRAGMA user_version"), schema::kVersion);
  const Layout tables = describeTables(store.db());
  // The sizes catch an extra table. The loop then compares table by table, so that a failure names
  // the table at fault instead of printing both whole layouts.
  EXPECT_EQ(tables.size(), kTables.size());
  for (const auto& [name, lines] : kTables) {
    SCOPED_TRACE(name);
    // Has to be an ASSERT, because at() below throws for a missing name.
    ASSERT_TRUE(tables.count(name));
    EXPECT_EQ(tables.at(name), lines);
  }
  EXPECT_EQ(describeIndexes(store.db()), kIndexes);
  EXPECT_EQ(describeTriggers(store.db()), kTriggers);
  // The counting triggers are in place by the end of the migration, yet the count must still be
  // zero: rows the scripts write for themselves are not to appear as changes.
  EXPECT_EQ(SettingsStore(store.db()).get("weights.changes"), "0");
}

// Builds a file at several versions, writes the rows that version can hold, migrates it and checks
// both the layout and the values. The same checks run for each start, so what differs is only what
// the old version could store.
TEST_F(SchemaTest, OlderFilesMigrateWithTheirRowsIntact) {
  // The chosen versions differ in what exists: rule, fast_prob and attention can be written from 7
  // on in this list, reference_case from 11 on. Version 1 goes through the longest chain of
  // scripts.
  for (const int version : {1, 7, 11, 12}) {
    SCOPED_TRACE(version);
    // The folder lasts for the whole test, so the file of the previous round has to go. Otherwise
    // script 1 would run again on a file that already has its tables.
    std::filesystem::remove(file);
    buildFileAt(version);
    {
      // The inner block closes this connection before the Store opens the file, so the migration
      // finds no other user of it.
      SQLiteDB db(file, nullptr);
      // Only the columns without a default are given. What the others read afterwards shows
      // whether a rebuilt or extended table still applies its defaults to old rows.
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
    EXPECT_EQ(db.scalarInt("PRAGMA user_version"), schema::kVersion);
    // Equality of the whole maps: a table left behind by a script, such as a temporary copy, would
    // fail here as well.
    EXPECT_EQ(describeTables(db), kTables);
    EXPECT_EQ(describeIndexes(db), kIndexes);
    EXPECT_EQ(describeTriggers(db), kTriggers);

    const Row node = db.query("SELECT * FROM node")[0];
    EXPECT_EQ(node.text("key"), "event:a");
    // Not given in the insert, so this is the column's default, while nature has no default and
    // stays null.
    EXPECT_EQ(node.real("salience"), 0.5);
    EXPECT_EQ(node.optText("nature"), std::nullopt);
    const Row question = db.query("SELECT * FROM question")[0];
    EXPECT_EQ(question.text("text"), "Will it?");
    EXPECT_EQ(question.text("status"), "open");
    // A file of version 1 never had this value written and so reads null, while attention, which
    // has a default, reads 0. From version 7 on, the values 0.3 and 2 written before the migration
    // must be kept.
    EXPECT_EQ(question.optReal("fast_prob"), version >= 7 ? std::optional<double>(0.3) : std::nullopt);
    EXPECT_EQ(question.real("attention"), version >= 7 ? 2.0 : 0.0);
    const Row point = db.query("SELECT * FROM series_point")[0];
    EXPECT_EQ(point.real("value"), 5.5);
    EXPECT_EQ(point.optReal("volume"), std::nullopt);
    EXPECT_EQ(SettingsStore(store.db()).get("seed.version"), "2");
    if (version >= 7) {
      // The insert leaves source out. Since the column is NOT NULL with an empty default, an old
      // rule must read an empty text and not null.
      EXPECT_EQ(db.query("SELECT source FROM rule")[0].optText("source"), "");
    }
    if (version >= 11) {
      // The row was written without the price and crowd columns. Whether they came with a later
      // script or were already there at version 12, they must hold their defaults.
      const Row rc = db.query("SELECT * FROM reference_case")[0];
      EXPECT_EQ(rc.text("external_id"), "x");
      EXPECT_EQ(rc.int64("crowd_checked"), 0);
      EXPECT_EQ(rc.optText("price_ref"), "");
    }
  }
}

// A program of version 12 made some tables, indexes and triggers at run time, each when it
// first needed them; script 13 makes the same, so a file holding any of them migrates, keeps
// its rows and its count of changes, and ends with the layout of a new file.
TEST_F(SchemaTest, AFileOfVersion12KeepsWhatItsProgramMadeWhenNeeded) {
  // What every start made.
  const std::string startParts = R"sql(
CREATE TABLE IF NOT EXISTS crowd_post(
  question_id INTEGER NOT NULL, source TEXT NOT NULL, post_id TEXT NOT NULL,
  at REAL NOT NULL, text TEXT NOT NULL, stance REAL NOT NULL, relevance REAL NOT NULL,
  engagement REAL NOT NULL, PRIMARY KEY(question_id, source, post_id));
CREATE INDEX IF NOT EXISTS crowd_post_q ON crowd_post(question_id, at);
CREATE INDEX IF NOT EXISTS crowd_post_at ON crowd_post(at);
CREATE TABLE IF NOT EXISTS crowd_mood(
  question_id INTEGER NOT NULL, t REAL NOT NULL, yes_share REAL NOT NULL, lean REAL NOT NULL,
  split REAL NOT NULL, posts INTEGER NOT NULL, sided INTEGER NOT NULL, sources TEXT NOT NULL,
  PRIMARY KEY(question_id, t));
CREATE INDEX IF NOT EXISTS node_sphere ON node(kind, subkind, domain, coalesce(weight, salience), created_at, weight, salience);
CREATE INDEX IF NOT EXISTS action_pending ON action(target) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS signal_harvest ON signal(source_kind, source_name, fetched_at);
CREATE INDEX IF NOT EXISTS action_target ON action(target, created_at);
CREATE TABLE IF NOT EXISTS lead(
  signal_id INTEGER PRIMARY KEY REFERENCES signal(id) ON DELETE CASCADE,
  origin TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open',
  check_hint TEXT NOT NULL DEFAULT '', action_id TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '', created_at REAL NOT NULL, updated_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS signal_tag(
  signal_id INTEGER NOT NULL REFERENCES signal(id) ON DELETE CASCADE,
  tag TEXT NOT NULL, PRIMARY KEY(signal_id, tag));
CREATE INDEX IF NOT EXISTS signal_tag_tag ON signal_tag(tag, signal_id);
)sql";
  // What the first weighing of a current event made: the events' index, the triggers that
  // count the changes, and the count.
  const auto makeWeighingParts = [](SQLiteDB& db) {
    // This index ends in weight, while the expected one of the same name does not. CREATE INDEX IF
    // NOT EXISTS would leave the old one in place, so the migration has to replace it for the
    // layout check to pass. The same holds for node_sphere above, which orders by an expression
    // here.
    db.execute(
        "CREATE INDEX IF NOT EXISTS node_current_weighing ON node(kind, subkind, salience, nature, "
        "created_at, weight)");
    // The old triggers are built from the expected entries, so the two cannot drift apart. It also
    // means that a change to one of these entries changes the starting file of this test.
    for (const auto& [name, watched] : kTriggers) {
      if (!name.starts_with("weighing_") || name.starts_with("weighing_stale_") ||
          watched.find("ON node_vector") != std::string::npos) {
        continue;  // the vector table came with version 16, the notes of what changed with 17
      }
      // Gives exactly the statement shape that describeTriggers takes apart, which is why these
      // triggers compare equal if the migration keeps them.
      db.execute("CREATE TRIGGER IF NOT EXISTS " + name + " AFTER " + watched +
                 " BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END");
    }
    // The triggers update this row and do nothing while it is missing. OR IGNORE keeps a count
    // that is already there.
    db.execute("INSERT OR IGNORE INTO kv(key, value) VALUES('weights.changes', '0')");
  };
  // One starting state of the file: which of the two groups of objects the old program had already
  // made.
  struct Case {
    const char* name;
    bool startParts;
    bool weighingParts;
  };
  const Case cases[] = {
      {"none of them", false, false},
      {"the start's tables and indexes", true, false},
      {"all of them", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    buildFileAt(12);
    {
      SQLiteDB db(file, nullptr);
      // Written before any of the triggers below exist in this file, so it adds nothing to the
      // count.
      db.execute(
          "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) "
          "VALUES('event', 'current', 'A', 'event:a', 1, 2)");
      // The id is fixed at 7 because the lead row below refers to it.
      db.execute(
          "INSERT INTO signal(id, source_kind, source_name, url, title, fetched_at) "
          "VALUES(7, 'harvest', 'n', 'u', 't', 3)");
      if (c.startParts) {
        db.executeScript(startParts);
        db.execute(
            "INSERT INTO crowd_post(question_id, source, post_id, at, text, stance, relevance, engagement) "
            "VALUES(1, 'bsky', 'p1', 4, 'text', 0.5, 1, 2)");
        db.execute(
            "INSERT INTO crowd_mood(question_id, t, yes_share, lean, split, posts, sided, sources) "
            "VALUES(1, 5, 0.6, 0.1, 0.2, 3, 2, 'bsky')");
        db.execute("INSERT INTO lead(signal_id, origin, note, created_at, updated_at) VALUES(7, 'idea', 'n', 6, 6)");
      }
      if (c.weighingParts) {
        makeWeighingParts(db);
        // Set after the rows and triggers are in place, so it is the final value before the
        // migration. Any other number afterwards would mean that the scripts counted their own
        // writes or started the count again.
        db.execute("UPDATE kv SET value = '41' WHERE key = 'weights.changes'");
      }
    }
    Store store(file);
    SQLiteDB& db = store.db();
    // From here on the three cases must be alike in layout. They differ only in the kept rows and
    // in where the count stands.
    EXPECT_EQ(db.scalarInt("PRAGMA user_version"), schema::kVersion);
    EXPECT_EQ(describeTables(db), kTables);
    EXPECT_EQ(describeIndexes(db), kIndexes);
    EXPECT_EQ(describeTriggers(db), kTriggers);
    EXPECT_EQ(db.query("SELECT key FROM node")[0].text("key"), "event:a");
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM signal"), 1);
    if (c.startParts) {
      EXPECT_EQ(db.query("SELECT text FROM crowd_post")[0].text("text"), "text");
      EXPECT_EQ(db.query("SELECT yes_share FROM crowd_mood")[0].real("yes_share"), 0.6);
      // Status was left to its default in the old table, and the note was given, so both kinds of
      // value are checked.
      const Row lead = db.query("SELECT * FROM lead")[0];
      EXPECT_EQ(lead.int64("signal_id"), 7);
      EXPECT_EQ(lead.text("status"), "open");
      EXPECT_EQ(lead.text("note"), "n");
    }
    // The count is kept, and the triggers count on from there.
    EXPECT_EQ(SettingsStore(store.db()).get("weights.changes"), c.weighingParts ? "41" : "0");
    // There is one node and salience is among the columns weighing_node_update watches, so the
    // trigger fires once: 41 becomes 42, or 0 becomes 1. A trigger present twice under different
    // names would add 2.
    db.execute("UPDATE node SET salience = 0.7");
    EXPECT_EQ(SettingsStore(store.db()).get("weights.changes"), c.weighingParts ? "42" : "1");
  }
}

// A file of version 15, the last to keep each node's vector in the node's row: script 16
// moves every vector to the vector table as it was, and leaves the node rows many to a page,
// the vector generation where it was (so the copy beside the database stays current), the
// count of weighing changes, the edges, weights and the node sequence; it counts the nodes
// and lists every node for the keyword index. The program reads and writes them after.
TEST_F(SchemaTest, AFileOfVersion15KeepsEveryVectorOutsideTheNodeRows) {
  buildFileAt(15);
  constexpr int kNodes = 40;
  // Each vector is its own number repeated 512 times, so a vector that ends up at the wrong node
  // is noticed. At four bytes a float it takes 2048 bytes, which is what makes the node rows fill
  // so many pages.
  const auto vectorOf = [](int n) { return std::vector<float>(512, static_cast<float>(n)); };
  std::string generation;
  std::int64_t changes = 0;
  std::int64_t pagesBefore = 0;
  {
    SQLiteDB db(file, nullptr);
    db.transaction([&] {
      for (int n = 1; n <= kNodes; ++n) {
        // Ids run 2, 4, 6 up to 80, so a script that numbered the copied rows afresh would be
        // caught. Every tenth node has a null embedding: ids 20, 40, 60 and 80.
        db.execute(
            "INSERT INTO node(id, kind, subkind, title, key, embedding, created_at, updated_at) "
            "VALUES(?, 'event', 'current', ?, ?, ?, 0, 0)",
            {n * 2, "Grain harvest " + std::to_string(n), "event:" + std::to_string(n),
             n % 10 == 0 ? SQLParam(nullptr) : SQLParam(SQLBlob(Vector::data(vectorOf(n))))});
      }
      // Together with the weight row below, this refers to node 2. Both would be lost if replacing
      // the node table let the foreign keys cascade.
      db.execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(2, 4, 'causes', 1, 0)");
      db.execute(
          "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
          "centrality, confirmation, effective, updated) VALUES(2, 'report', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.7, 0)");
      db.execute("DELETE FROM node WHERE id = ?", {kNodes * 2});  // the sequence stays above the last id
      // Comes last in the transaction because the inserts and the delete above are counted too,
      // and this overwrites what they added.
      db.execute("UPDATE kv SET value = '7' WHERE key = 'weights.changes'");
    });
    // Read after the last write to the old file, so a difference seen after the migration can come
    // only from the migration.
    generation = db.query("SELECT value FROM kv WHERE key = 'vectors.generation'")[0].text("value");
    changes = db.scalarInt("SELECT count(*) FROM kv WHERE key LIKE 'vectors.change.%'");
    // dbstat has one row per page of the file, so this counts the pages that the node table fills.
    pagesBefore = db.scalarInt("SELECT count(*) FROM dbstat WHERE name = 'node'");
    // An ASSERT, because the later check for at most 2 pages would show nothing if the table had
    // been small to begin with. The margin of 10 allows for the nodes without a vector, which
    // share pages.
    ASSERT_GE(pagesBefore, kNodes - 10);  // about one vector to a page
  }
  Store store(file);
  SQLiteDB& db = store.db();
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), schema::kVersion);
  EXPECT_EQ(describeTables(db), kTables);
  EXPECT_EQ(describeIndexes(db), kIndexes);
  EXPECT_EQ(describeTriggers(db), kTriggers);
  // The scripts run with foreign keys off, and this connection is the one the program goes on
  // using, so they must be on again.
  EXPECT_EQ(db.scalarInt("PRAGMA foreign_keys"), 1);
  // Lists one row for each reference to a row that does not exist. With keys off during the
  // scripts nothing else would have noticed an edge or weight cut off from its node.
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());

  std::map<std::int64_t, std::optional<SQLBlob>> vectors;
  for (const Row& row : db.query("SELECT node_id, embedding FROM node_vector")) {
    vectors[row.int64("node_id")] = row.blob("embedding");
  }
  // 40 nodes less the deleted one. Nodes without a vector have a row too, holding null, so the
  // count is 39 and not 36.
  ASSERT_EQ(vectors.size(), static_cast<std::size_t>(kNodes - 1));
  for (int n = 1; n < kNodes; ++n) {
    SCOPED_TRACE(n);
    // Compared as stored bytes, not as floats, and null has to stay null rather than become an
    // empty vector.
    EXPECT_EQ(vectors.at(n * 2), n % 10 == 0 ? std::nullopt : std::optional(SQLBlob(Vector::data(vectorOf(n)))));
  }
  // The 39 rows hold only short texts and numbers now and fit in two pages, where they took at
  // least 30 before.
  EXPECT_LE(db.scalarInt("SELECT count(*) FROM dbstat WHERE name = 'node'"), 2);
  EXPECT_EQ(SettingsStore(store.db()).get("vectors.generation"), generation);
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM kv WHERE key LIKE 'vectors.change.%'"), changes);
  EXPECT_EQ(SettingsStore(store.db()).get("weights.changes"), "7");
  EXPECT_EQ(SettingsStore(store.db()).get("nodes.count"), std::to_string(kNodes - 1));
  // Counts the nodes that are absent from the list, so zero means that every one of them will be
  // indexed.
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM node WHERE id NOT IN (SELECT id FROM node_keywords_stale)"), 0);
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM edge"), 1);
  EXPECT_EQ(db.query("SELECT effective FROM weight WHERE node_id = 2")[0].real("effective"), 0.7);

  // Read and written where they are now.
  EXPECT_EQ(GraphStore(db).nodeVector(4), vectorOf(2));
  std::vector<std::int64_t> missing;
  for (const Node& node : GraphStore(store.db()).nodesMissingEmbedding(10)) missing.push_back(node.id);
  // The nodes written with null, without id 80, which was deleted before the migration. The limit
  // of 10 is larger than the list, so nothing is cut off.
  EXPECT_EQ(missing, (std::vector<std::int64_t>{20, 40, 60}));
  // 40 nodes less the deleted one and the three without a vector: 36.
  EXPECT_EQ(GraphStore(store.db()).allEmbeddings().size(), static_cast<std::size_t>(kNodes - 4));
  NodeStore(store.db(), systemClock()).setEmbedding(20, vectorOf(10));
  EXPECT_EQ(GraphStore(db).nodeVector(20), vectorOf(10));
  // A vector written through the store must move the generation on, which shows that the triggers
  // on the vector table work after the migration.
  EXPECT_NE(SettingsStore(store.db()).get("vectors.generation"), generation);
  const std::int64_t added = db.insert(
      "INSERT INTO node(kind, title, key, created_at, updated_at) VALUES('entity', 'New', 'entity:new', 0, 0)");
  // The highest id left is 78, but id 80 was once used, and AUTOINCREMENT never gives an id again.
  // 81 shows that the sequence was carried over to the rebuilt table.
  EXPECT_EQ(added, kNodes * 2 + 1);
  EXPECT_EQ(SettingsStore(store.db()).get("nodes.count"), std::to_string(kNodes));
  // Needs foreign keys on: the edge from 2 to 4 and the vector row of node 2 go by cascade,
  // without a statement of their own.
  db.execute("DELETE FROM node WHERE id = 2");
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM edge"), 0);
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM node_vector WHERE node_id = 2"), 0);
}

// A file of version 16, weighed by a program that weighed every event each time: script 17
// keeps its vectors and weight rows as they were, counts each entity's "involves" edges,
// and starts with nothing noted and nothing due; the stored digest of the weighing is the
// earlier program's, so the first pass weighs every event. The triggers note changes from then on.
TEST_F(SchemaTest, AFileOfVersion16KeepsItsWeightsAndVectors) {
  buildFileAt(16);
  // The same vector for every event, since this test asks whether vectors survive and not which
  // node has which. The node weights differ instead, at 0.1 times the id.
  const std::vector<float> vector = {0.6f, 0.8f, 0, 0};
  {
    SQLiteDB db(file, nullptr);
    db.transaction([&] {
      for (int n = 1; n <= 4; ++n) {
        db.execute(
            "INSERT INTO node(id, kind, subkind, title, key, created_at, updated_at, weight) "
            "VALUES(?, 'event', 'current', ?, ?, 0, 0, ?)",
            {n, "Event " + std::to_string(n), "event:" + std::to_string(n), 0.1 * n});
        // An update and not an insert: by version 16 the insert of a node already makes its row in
        // node_vector, with a null embedding.
        db.execute("UPDATE node_vector SET embedding = ? WHERE node_id = ?", {SQLBlob(Vector::data(vector)), n});
        db.execute(
            "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, "
            "consequence, centrality, confirmation, effective, updated) "
            "VALUES(?, 'statement', 0.5, 0.55, 1, 0.5, 0.6, 1, 1, 0.95, 1, ?, 0)",
            {n, 0.1 * n});
      }
      db.execute("INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(9, 'entity', 'A', 'a', 0, 0)");
      for (int n = 1; n <= 3; ++n) {
        db.execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(?, 9, 'involves', 1, 0)", {n});
      }
      // Of another relation, so it must not be counted: entity 9 has four incoming edges but a
      // degree of 3.
      db.execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(4, 9, 'causes', 1, 0)");
      db.execute("INSERT INTO kv(key, value) VALUES('weights.basis', '0123456789abcdef 0123456789abcdef')");
    });
  }
  Store store(file);
  SQLiteDB& db = store.db();
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), schema::kVersion);
  EXPECT_EQ(describeTables(db), kTables);
  EXPECT_EQ(describeIndexes(db), kIndexes);
  EXPECT_EQ(describeTriggers(db), kTriggers);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(GraphStore(db).nodeVector(n), vector);
    EXPECT_DOUBLE_EQ(db.scalarDouble("SELECT effective FROM weight WHERE node_id = ?", {n}), 0.1 * n);
    EXPECT_DOUBLE_EQ(db.scalarDouble("SELECT weight FROM node WHERE id = ?", {n}), 0.1 * n);
  }
  // No trigger of version 17 was there when the edges were written, so this number comes from the
  // count made by the migration.
  EXPECT_EQ(db.scalarInt("SELECT degree FROM weighing_degree WHERE entity_id = 9"), 3);
  for (const char* table : {"weighing_stale", "weighing_moved", "weighing_moved_source", "weighing_moved_question",
                            "weighing_due", "weighing_bearing"}) {
    // A table name cannot be bound as a parameter, so it is joined into the text. The names come
    // from the list above.
    EXPECT_EQ(db.scalarInt(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(SettingsStore(store.db()).get("weights.basis"), "0123456789abcdef 0123456789abcdef");

  // From now on the triggers note what a pass is to weigh again, and keep the degrees.
  db.execute("UPDATE node SET salience = 0.9 WHERE id = 1");
  // Raises the degree to 4 and notes event 4, whose only edge so far was of a relation that is not
  // watched. The next statement brings the degree back to 3.
  db.execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(4, 9, 'involves', 1, 0)");
  db.execute("DELETE FROM edge WHERE src = 1 AND relation = 'involves'");
  db.execute("INSERT INTO source_score(name, alpha, beta) VALUES('Wire', 3, 1)");
  // A moved probability notes its question, not the events bearing on it.
  db.execute("INSERT INTO question(id, text, prob, created_at) VALUES(7, 'Q', 0.3, 0)");
  // Links event 2 to the question, so that a trigger noting the events instead of the question
  // would put 2 in the list checked below.
  db.execute("INSERT INTO weighing_bearing(question_id, node_id, similarity) VALUES(7, 2, 0.8)");
  db.execute("UPDATE question SET prob = 0.31 WHERE id = 7");
  // The old value is null here. The trigger compares with IS NOT, so this counts as a change,
  // where <> would give null and miss it.
  db.execute("UPDATE question SET market_prob = 0.4 WHERE id = 7");
  db.execute("UPDATE question SET fast_prob = 0.3");  // nothing a pass reads
  EXPECT_EQ(db.scalarInt("SELECT degree FROM weighing_degree WHERE entity_id = 9"), 3);
  std::vector<std::int64_t> stale;
  for (const Row& row : db.query("SELECT node_id FROM weighing_stale ORDER BY node_id")) {
    stale.push_back(row.int64("node_id"));
  }
  // Event 1 is noted for its salience and event 4 for its new edge. Events 2 and 3 shared the
  // entity with them but are not listed one by one; the entity itself is noted in weighing_moved.
  EXPECT_EQ(stale, (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM weighing_moved WHERE entity_id = 9"), 1);
  EXPECT_EQ(db.query("SELECT name FROM weighing_moved_source")[0].text("name"), "Wire");
  // Two probabilities of question 7 moved, but the table is keyed by question and holds it once.
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM weighing_moved_question"), 1);
  EXPECT_EQ(db.scalarInt("SELECT question_id FROM weighing_moved_question"), 7);
}

// A file of version 19: script 20 makes node_sphere again with the node weight after the time,
// keeps every node row, and the sphere views read the same from the migrated file as from the
// old one, also after the weighing moves a weight (the index no longer orders by it).
TEST_F(SchemaTest, AFileOfVersion19ReadsTheSameSphereViewsWithTheWeightAfterTheTimeInTheSphereIndex) {
  buildFileAt(19);
  const char* const spheres[] = {"conflict", "energy", "markets"};
  // Reads what the views show: the tensions of all spheres and the four heaviest events of each.
  // "health" has no events here, so an empty sphere is compared as well. The order of the list
  // matters, because index 0 is taken as "conflict" below.
  const auto views = [](SQLiteDB& db) {
    std::vector<std::vector<SphereEvent>> heaviest;
    for (const char* sphere : {"conflict", "energy", "markets", "health"}) {
      heaviest.push_back(GraphStore(db).sphereEvents(sphere, 4));
    }
    return std::pair(SphereStore(db).tensions(), heaviest);
  };
  std::pair<std::vector<Tension>, std::vector<std::vector<SphereEvent>>> before;
  {
    SQLiteDB db(file, nullptr);
    db.transaction([&] {
      for (int n = 1; n <= 30; ++n) {
        // Every fourth event unweighed: its salience counts.
        const std::optional<double> weight = n % 4 == 0 ? std::nullopt : std::optional(0.05 * (n / 2));
        // The remainder of n by 3 deals the events out evenly, so "conflict" gets the multiples of
        // 3, ten in all. Times grow with n, so no two events share one.
        db.execute(
            "INSERT INTO node(id, kind, subkind, title, domain, key, salience, created_at, updated_at, weight) "
            "VALUES(?, 'event', 'current', ?, ?, ?, ?, ?, 0, ?)",
            {n, "Event " + std::to_string(n), spheres[n % 3], "event:" + std::to_string(n), 0.02 * n, 1000.0 + n,
             weight ? SQLParam(*weight) : SQLParam(nullptr)});
      }
      // Heavier than anything else in "conflict" but not current. If a view forgot to filter by
      // subkind, this event would come first and the number of events would be 11.
      db.execute(
          "INSERT INTO node(id, kind, subkind, title, domain, key, created_at, updated_at, weight) "
          "VALUES(31, 'event', 'historical', 'Old', 'conflict', 'event:31', 0, 0, 9)");
    });
    // Taken with the old index still in place, so the readers' statements must work on a file of
    // version 19 as well as on the newest one.
    before = views(db);
  }
  Store store(file);
  SQLiteDB& db = store.db();
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), schema::kVersion);
  EXPECT_EQ(describeIndexes(db), kIndexes);
  EXPECT_EQ(describeTriggers(db), kTriggers);
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM node"), 31);
  // Of the 30 current events the 7 divisible by 4 have no weight, which leaves 23, and the
  // historical one makes 24. The null weights must not have been filled in.
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM node WHERE weight IS NOT NULL"), 24);
  const auto after = views(db);
  EXPECT_EQ(after, before);
  const auto conflict =
      std::find_if(after.first.begin(), after.first.end(), [](const Tension& t) { return t.sphere == "conflict"; });
  // An ASSERT, because the iterator is used right after it.
  ASSERT_NE(conflict, after.first.end());
  EXPECT_EQ(conflict->events, 10);
  EXPECT_EQ(after.second[0].size(), 4u);

  // A weight written now ranks its event at once.
  NodeStore(db, systemClock()).setWeight(3, 5.0);
  const std::vector<SphereEvent> heaviest = GraphStore(db).sphereEvents("conflict", 2);
  ASSERT_EQ(heaviest.size(), 2u);
  EXPECT_EQ(heaviest[0].id, 3);
  EXPECT_EQ(heaviest[0].weight, 5.0);
  EXPECT_EQ(heaviest[1], before.second[0][0]);
}

// The scripts need foreign keys off, which a transaction cannot switch: a migration begun
// inside one runs nothing, so no row that refers to a node goes with the old node table.
TEST_F(SchemaTest, AMigrationInsideATransactionRunsNoScriptAndLosesNoRow) {
  buildFileAt(15);
  // This connection stays open for the whole test, so both attempts to migrate run on the same one
  // and the second shows that the first left nothing behind.
  SQLiteDB db(file);
  db.executeScript(R"sql(
    INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(1, 'event', 'A', 'a', 0, 0);
    INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(2, 'event', 'B', 'b', 0, 0);
    INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(1, 2, 'causes', 1, 0);
  )sql");
  // The exception is caught inside the transaction, so the transaction itself ends normally and
  // what follows sees its result. SQLite ignores a switch of foreign_keys while a transaction is
  // open, which is why the migration must refuse instead of going on.
  db.transaction([&] { EXPECT_THROW(schema::migrate(db), std::logic_error); });
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), 15);
  EXPECT_EQ(db.scalarInt("PRAGMA foreign_keys"), 1);
  // With foreign keys on, dropping the old node table would delete its rows first and take this
  // edge along by cascade.
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM edge"), 1);
  // Outside a transaction the same call runs the remaining scripts and returns the version
  // reached.
  EXPECT_EQ(schema::migrate(db), schema::kVersion);
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM edge"), 1);
}

// A script that fails halfway leaves the file at the previous version with none of its
// statements applied, so a later opening can run it again once the cause is gone.
TEST_F(SchemaTest, AScriptFailingHalfwayLeavesThePreviousVersion) {
  // Uses a column added by hand in advance to make one ALTER TABLE of script 12 fail after others
  // have succeeded.
  buildFileAt(11);
  {
    SQLiteDB db(file, nullptr);
    db.execute("ALTER TABLE reference_case ADD COLUMN crowd_mid REAL");  // the third step of script 12
  }
  try {
    Store store(file);
    // Reached only if the Store opens without an error, and ends the test there.
    FAIL() << "no error";
  } catch (const SQLiteError& e) {
    // The whole message is compared, so an error from another statement or for another reason does
    // not pass as the expected one.
    EXPECT_STREQ(e.what(), "SQLite error 1: duplicate column name: crowd_mid");
  }
  {
    SQLiteDB db(file, nullptr);
    EXPECT_EQ(db.scalarInt("PRAGMA user_version"), 11);
    // These two columns come from the steps before the failing one. Finding neither shows that the
    // whole script was undone, not just the statement that failed.
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM pragma_table_info('reference_case') WHERE name IN "
                           "('price_ref', 'crowd_early')"),
              0);
    // Removes the cause, so that the next opening starts again from a plain file of version 11.
    db.execute("ALTER TABLE reference_case DROP COLUMN crowd_mid");
  }
  Store store(file);
  EXPECT_EQ(store.db().scalarInt("PRAGMA user_version"), schema::kVersion);
  EXPECT_EQ(describeTables(store.db()), kTables);
}

// The version steps with each script, in its transaction, whether or not the script sets it
// itself: a script that forgets its PRAGMA does not run again at the next opening.
TEST_F(SchemaTest, EachScriptRunsOnceWhetherOrNotItSetsTheVersion) {
  // The first two scripts do not set a version and the third does, so both ways are covered in one
  // run.
  const Statement scripts[] = {"CREATE TABLE a(x);", "INSERT INTO a VALUES(1);",
                               "INSERT INTO a VALUES(2); PRAGMA user_version = 3;"};
  SQLiteDB db(file, nullptr);
  // The first round runs all three scripts. The later ones find version 3 and must run none; a
  // second CREATE TABLE a would fail outright.
  for (int opening = 0; opening < 3; ++opening) {
    SCOPED_TRACE(opening);
    EXPECT_EQ(schema::migrate(db, scripts), 3);
  }
  // One row from the second script and one from the third. More would mean that an insert had run
  // again.
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM a"), 2);
}

// A version above the newest one known must neither fail nor be lowered, so that the newer program
// can go on using the file.
TEST_F(SchemaTest, AFileFromANewerProgramIsLeftAlone) {
  {
    SQLiteDB db(file, nullptr);
    db.execute("PRAGMA user_version = " + std::to_string(schema::kVersion + 1));
  }
  Store store(file);
  EXPECT_EQ(store.db().scalarInt("PRAGMA user_version"), schema::kVersion + 1);
  // The file had a version but no tables, so any table found here would have been made by the
  // opening.
  EXPECT_TRUE(describeTables(store.db()).empty());
}

// Version 0 means that every script is to run. Script 1 then meets a kv table that is already
// there, and the opening has to fail rather than take over a table of unknown origin.
TEST_F(SchemaTest, AnUnversionedFileWithATableOfVersion1FailsAndStaysUntouched) {
  {
    SQLiteDB db(file, nullptr);
    db.execute("CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  EXPECT_THROW(Store store(file), SQLiteError);
  SQLiteDB db(file, nullptr);
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), 0);
  // Only the kv table made above is left: whatever script 1 created before its error went with its
  // transaction.
  EXPECT_EQ(describeTables(db).size(), 1u);
}

// Opens a Store on a new file before each test, for tests of what the finished schema enforces. As
// a member of the derived class the store is made after the file name and closed before the folder
// goes.
class SchemaRulesTest : public SchemaTest {
 protected:
  Store store{file};
  // Refers into store and so must be declared after it.
  SQLiteDB& db = store.db();

  // The name goes into the SQL as it is, so pass only fixed table names.
  std::int64_t count(const std::string& table) { return db.scalarInt("SELECT count(*) FROM " + table); }
};

// Sets up rows around node 1, question 1 and signal 1, deletes these three in turn and counts what
// is left. It shows which tables follow their parent and which keep their rows on purpose.
TEST_F(SchemaRulesTest, DeletingAParentRowRemovesWhatHangsOffIt) {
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
  // Edges 1 to 2 and 3 to 1 go, since both ends of an edge refer to a node. The edge from 2 to 3
  // stays.
  EXPECT_EQ(count("edge"), 1);
  EXPECT_EQ(count("weight"), 0);
  db.execute("DELETE FROM question WHERE id = 1");
  EXPECT_EQ(count("forecast"), 0);
  // The row has question 1 as its second key, b, while a is question 2, which still exists. One
  // missing question is enough to remove it.
  EXPECT_EQ(count("cross_impact"), 0);
  // trace, action and crowd_post hold the question's id without a foreign key, so their rows
  // outlive the question. Code that removes questions has to delete them itself if they are not
  // wanted.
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
  // Each statement repeats only what identifies a row and changes something else: a node's key, an
  // edge's two ends and relation, the url of a signal and of a source. This shows that the other
  // columns play no part in it.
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
      // Records the failure without ending the test, so the remaining statements are still tried.
      ADD_FAILURE() << "no error";
    } catch (const SQLiteError& e) {
      // 19 is SQLite's code for a violated constraint. Checking it keeps a mistyped statement,
      // which would fail with another code, from passing.
      EXPECT_EQ(e.code(), 19);
    }
  }
  // An edge in the other direction or of another relation is a different edge.
  db.execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(2, 1, 'causes', 1, 0)");
  db.execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(1, 2, 'follows', 1, 0)");
  EXPECT_EQ(count("edge"), 3);
}

// The weighing rewrites node.weight often, and with it every index of nodes that holds the
// column: node_event_time and node_sphere do, each with the weight after the time, so that a
// write leaves the entry in its place. The readers that sum or rank by weight read it from them
// without the node rows, or read the rows of a sphere's own events only; none reads every node
// row.
TEST_F(SchemaRulesTest, TheNodeIndexesHoldTheWeightAfterTheTimeAndServeItsReaders) {
  std::vector<std::string> holding;
  for (const Row& index : db.query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'node' "
                                   "AND sql IS NOT NULL ORDER BY name")) {
    const std::string sql = index.text("sql");
    const std::string::size_type weight = sql.find("weight");
    // The search is for the text "weight", so node_current_weighing, which has "weighing" in its
    // name, is skipped here.
    if (weight == std::string::npos) continue;
    holding.push_back(index.text("name"));
    SCOPED_TRACE(sql);
    // In an index the entries are ordered by the columns from left to right. With the time before
    // it, a new weight changes the order only among events that share kind, subkind, domain and
    // time.
    EXPECT_LT(sql.find("created_at"), weight);
    EXPECT_EQ(sql.find("coalesce"), std::string::npos);
  }
  // The query orders by name, so the lists can be compared directly. Another index that takes in
  // the weight fails here, because each one adds a write whenever a weight changes.
  EXPECT_EQ(holding, (std::vector<std::string>{"node_event_time", "node_sphere"}));

  // One statement of the program and the plan it must get.
  struct Case {
    const char* statement;
    const char* served;  // the plan's line for the node table
    bool sorted;         // whether it may sort what it read
  };
  // COVERING means that the statement is answered from the index alone, without reading node rows.
  // A bound on created_at can narrow the search only when the columns before it are fixed by
  // equality, which is why the daily view needs domain and the two tempo readers use the index
  // that has the time earlier.
  const Case cases[] = {
      {"kSphereStoreTensions", "SEARCH node USING COVERING INDEX node_sphere (kind=? AND subkind=?)", false},
      {"kSphereStoreDaily",
       "SEARCH node USING COVERING INDEX node_sphere (kind=? AND subkind=? AND domain=? AND created_at>?)", false},
      {"kDashboardActivity", "SEARCH node USING COVERING INDEX node_event_time (kind=? AND subkind=? AND created_at>?)",
       false},
      {"kWeighingCurrentWeights", "SEARCH node USING COVERING INDEX node_sphere (kind=? AND subkind=?)", false},
      {"kDashboardForcePulls", "SEARCH ev USING COVERING INDEX node_sphere (kind=? AND subkind=?)", false},
      {"kSphereStoreActivation", "SEARCH ev USING COVERING INDEX node_sphere (kind=? AND subkind=?)", true},
      {"kStoreEvidenceSphereTempo",
       "SEARCH node USING COVERING INDEX node_event_time (kind=? AND subkind=? AND created_at>?)", false},
      // A sphere's heaviest events: the sphere's own rows, sorted by their weight.
      {"kGraphSphereEvents", "SEARCH node USING INDEX node_sphere (kind=? AND subkind=? AND domain=?)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // Looks the statement up by name among the program's own, so the plan checked belongs to the
    // SQL that the program runs and not to a copy.
    const auto declared = std::find_if(declaredStatements().begin(), declaredStatements().end(),
                                       [&](const DeclaredStatement& s) { return s.name == c.statement; });
    ASSERT_NE(declared, declaredStatements().end());
    std::string plan;
    // EXPLAIN QUERY PLAN only describes how the statement would run, so its parameters can stay
    // unbound and the tables empty.
    for (const Row& row : db.query("EXPLAIN QUERY PLAN " + std::string(declared->text))) {
      plan += row.text("detail") + "\n";
    }
    EXPECT_NE(plan.find(c.served), std::string::npos) << plan;
    // SCAN means going through the whole table or index, SEARCH going straight to the matching
    // part. The second check is for statements that call the node table ev.
    EXPECT_EQ(plan.find("SCAN node"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN ev"), std::string::npos) << plan;
    if (!c.sorted) {
      // SQLite names a temporary B-tree in the plan when it has to sort or group by itself. Where
      // sorting is allowed nothing is checked, so such a statement may also do without.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
  }
}

}  // namespace
}  // namespace drovi
