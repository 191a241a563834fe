#include "drovi/database/schema.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/database/statements.h"

namespace drovi::schema {
namespace {

// What a rebuild's move of new vectors into place (NodeStore::takeAsideVectors) drops before it
// renames the vector table aside: every trigger that names the table, which a rename would
// rewrite to name the table set aside. It makes them again after, from the scripts' own texts
// below. (First in the file: the schema's texts that make triggers are read in its order, and
// this drops none that a migration made.)
constexpr char kNodeVectorLayoutDropText[] = R"sql(
DROP TRIGGER IF EXISTS node_vectors_node_insert;
DROP TRIGGER IF EXISTS node_vectors_node_update;
DROP TRIGGER IF EXISTS node_vectors_node_delete;
DROP TRIGGER IF EXISTS node_vectors_insert;
DROP TRIGGER IF EXISTS node_vectors_update;
DROP TRIGGER IF EXISTS node_vectors_delete;
DROP TRIGGER IF EXISTS weighing_node_vector_insert;
DROP TRIGGER IF EXISTS weighing_node_vector_update;
DROP TRIGGER IF EXISTS weighing_node_vector_delete;
DROP TRIGGER IF EXISTS weighing_stale_node_vector_insert;
DROP TRIGGER IF EXISTS weighing_stale_node_vector_update;
DROP TRIGGER IF EXISTS weighing_stale_node_vector_delete;)sql";

DROVI_SQL_SCRIPT(kVersion1, R"sql(
CREATE TABLE node(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  subkind TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  domain TEXT NOT NULL DEFAULT '',
  key TEXT NOT NULL UNIQUE,
  t_start REAL,
  t_end REAL,
  salience REAL NOT NULL DEFAULT 0.5,
  embedding BLOB,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX node_kind ON node(kind, subkind);
CREATE TABLE edge(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  src INTEGER NOT NULL REFERENCES node(id) ON DELETE CASCADE,
  dst INTEGER NOT NULL REFERENCES node(id) ON DELETE CASCADE,
  relation TEXT NOT NULL,
  weight REAL NOT NULL,
  confidence REAL NOT NULL DEFAULT 0.5,
  provenance TEXT NOT NULL DEFAULT '',
  rationale TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL,
  UNIQUE(src, dst, relation)
);
CREATE INDEX edge_src ON edge(src);
CREATE INDEX edge_dst ON edge(dst);
CREATE TABLE source(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  url TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_fetch REAL,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE signal(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_kind TEXT NOT NULL,
  source_name TEXT NOT NULL,
  url TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  published_at REAL,
  fetched_at REAL NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  node_id INTEGER
);
CREATE INDEX signal_status ON signal(status, fetched_at);
CREATE TABLE question(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  text TEXT NOT NULL,
  criteria TEXT NOT NULL DEFAULT '',
  deadline REAL,
  category TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'open',
  origin TEXT NOT NULL DEFAULT 'user',
  external_id TEXT NOT NULL DEFAULT '',
  external_url TEXT NOT NULL DEFAULT '',
  market_prob REAL,
  prob REAL,
  prob_updated REAL,
  sim_prob REAL,
  embedding BLOB,
  profile TEXT,
  created_at REAL NOT NULL,
  resolved_at REAL
);
CREATE TABLE forecast(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  question_id INTEGER NOT NULL REFERENCES question(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL,
  source TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  probability REAL NOT NULL,
  base_rate REAL,
  confidence REAL,
  rationale TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL
);
CREATE INDEX forecast_question ON forecast(question_id, created_at);
CREATE TABLE cross_impact(
  a INTEGER NOT NULL REFERENCES question(id) ON DELETE CASCADE,
  b INTEGER NOT NULL REFERENCES question(id) ON DELETE CASCADE,
  p_given_a REAL NOT NULL,
  p_given_not_a REAL NOT NULL,
  confidence REAL NOT NULL DEFAULT 0.5,
  provenance TEXT NOT NULL DEFAULT '',
  rationale TEXT NOT NULL DEFAULT '',
  updated_at REAL NOT NULL,
  PRIMARY KEY(a, b)
);
CREATE TABLE usage(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  purpose TEXT NOT NULL DEFAULT '',
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  created_at REAL NOT NULL
);
CREATE TABLE series(
  symbol TEXT PRIMARY KEY,
  name TEXT NOT NULL
);
CREATE TABLE series_point(
  symbol TEXT NOT NULL,
  t REAL NOT NULL,
  value REAL NOT NULL,
  PRIMARY KEY(symbol, t)
);
CREATE TABLE kv(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
PRAGMA user_version = 1;
)sql");

DROVI_SQL_SCRIPT(kVersion2, R"sql(
CREATE TABLE action(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  result TEXT NOT NULL DEFAULT '',
  question_id INTEGER,
  created_at REAL NOT NULL,
  completed_at REAL
);
CREATE INDEX action_question ON action(question_id, completed_at);
PRAGMA user_version = 2;
)sql");

DROVI_SQL_SCRIPT(kVersion3, R"sql(
CREATE TABLE rule(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  cond TEXT NOT NULL,
  implication TEXT NOT NULL,
  strength REAL NOT NULL DEFAULT 0.5,
  horizon TEXT NOT NULL DEFAULT '',
  fails_when TEXT NOT NULL DEFAULT '',
  evidence TEXT NOT NULL DEFAULT 'contested',
  votes INTEGER NOT NULL DEFAULT 1,
  provenance TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  embedding BLOB,
  created_at REAL NOT NULL
);
CREATE INDEX rule_module ON rule(module);
PRAGMA user_version = 3;
)sql");

DROVI_SQL_SCRIPT(kVersion4, R"sql(
ALTER TABLE series_point ADD COLUMN volume REAL;
CREATE TABLE position(
  kind TEXT NOT NULL,
  holder TEXT NOT NULL,
  asset TEXT NOT NULL,
  as_of REAL NOT NULL,
  long REAL NOT NULL DEFAULT 0,
  short REAL NOT NULL DEFAULT 0,
  size REAL NOT NULL DEFAULT 0,
  PRIMARY KEY(kind, holder, asset, as_of)
);
CREATE INDEX position_asset ON position(kind, asset, as_of);
PRAGMA user_version = 4;
)sql");

DROVI_SQL_SCRIPT(kVersion5, R"sql(
CREATE TABLE trace(
  run_id TEXT NOT NULL,
  question_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  item_id INTEGER NOT NULL,
  PRIMARY KEY(run_id, kind, item_id)
);
CREATE INDEX trace_item ON trace(kind, item_id);
PRAGMA user_version = 5;
)sql");

DROVI_SQL_SCRIPT(kVersion6, R"sql(
ALTER TABLE node ADD COLUMN nature TEXT;
ALTER TABLE node ADD COLUMN weight REAL;
CREATE TABLE weight(
  node_id INTEGER PRIMARY KEY REFERENCES node(id) ON DELETE CASCADE,
  nature TEXT NOT NULL,
  base REAL NOT NULL,
  cost REAL NOT NULL,
  decay REAL NOT NULL,
  reliability REAL NOT NULL,
  independence REAL NOT NULL,
  surprise REAL NOT NULL,
  consequence REAL NOT NULL,
  centrality REAL NOT NULL,
  confirmation REAL NOT NULL,
  origins INTEGER NOT NULL DEFAULT 1,
  age_days REAL NOT NULL DEFAULT 0,
  effective REAL NOT NULL,
  credited INTEGER NOT NULL DEFAULT 0,
  updated REAL NOT NULL
);
CREATE TABLE source_score(
  name TEXT PRIMARY KEY,
  alpha REAL NOT NULL,
  beta REAL NOT NULL
);
CREATE TABLE weight_param(
  nature TEXT PRIMARY KEY,
  half_life REAL NOT NULL
);
PRAGMA user_version = 6;
)sql");

DROVI_SQL_SCRIPT(kVersion7, R"sql(
ALTER TABLE question ADD COLUMN fast_prob REAL;
ALTER TABLE question ADD COLUMN attention REAL NOT NULL DEFAULT 0;
ALTER TABLE question ADD COLUMN fast_note TEXT NOT NULL DEFAULT '';
ALTER TABLE question ADD COLUMN fast_updated REAL;
PRAGMA user_version = 7;
)sql");

DROVI_SQL_SCRIPT(kVersion8, R"sql(
ALTER TABLE rule ADD COLUMN source TEXT NOT NULL DEFAULT '';
PRAGMA user_version = 8;
)sql");

DROVI_SQL_SCRIPT(kVersion9, R"sql(
CREATE INDEX IF NOT EXISTS signal_node ON signal(node_id);
CREATE INDEX IF NOT EXISTS forecast_run ON forecast(run_id, source);
CREATE INDEX IF NOT EXISTS question_status ON question(status, attention);
PRAGMA user_version = 9;
)sql");

DROVI_SQL_SCRIPT(kVersion10, R"sql(
CREATE INDEX IF NOT EXISTS node_event_time ON node(kind, subkind, created_at, domain, weight, salience);
CREATE INDEX IF NOT EXISTS node_unembedded ON node(id) WHERE embedding IS NULL;
CREATE INDEX IF NOT EXISTS node_embedded ON node(id) WHERE embedding IS NOT NULL;
CREATE INDEX IF NOT EXISTS rule_unembedded ON rule(id) WHERE embedding IS NULL;
PRAGMA user_version = 10;
)sql");

DROVI_SQL_SCRIPT(kVersion11, R"sql(
CREATE TABLE IF NOT EXISTS reference_case(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source TEXT NOT NULL,
  external_id TEXT NOT NULL,
  text TEXT NOT NULL,
  outcome INTEGER NOT NULL,
  opened_at REAL,
  resolved_at REAL,
  topic TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  group_key TEXT NOT NULL DEFAULT '',
  embedding BLOB,
  UNIQUE(source, external_id)
);
CREATE INDEX IF NOT EXISTS reference_case_unembedded ON reference_case(id) WHERE embedding IS NULL;
PRAGMA user_version = 11;
)sql");

DROVI_SQL_SCRIPT(kVersion12, R"sql(
ALTER TABLE reference_case ADD COLUMN price_ref TEXT NOT NULL DEFAULT '';
ALTER TABLE reference_case ADD COLUMN crowd_early REAL;
ALTER TABLE reference_case ADD COLUMN crowd_mid REAL;
ALTER TABLE reference_case ADD COLUMN crowd_late REAL;
ALTER TABLE reference_case ADD COLUMN crowd_checked INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 12;
)sql");

// Script 13 makes what earlier programs made at run time, each when first needed, so that
// every file holds it from its migration on. IF NOT EXISTS throughout: a file of version 12
// may hold any of it already, with the same texts.
// - The crowd's posts and moods (findings/crowd_mood.h). The refresh deletes posts by age
//   alone; without crowd_post_at that is a scan of the table.
// - The leads to check (findings/leads.h).
// - The finding tags of signals (graph/finding_tags.h), with their index by tag.
// - node_sphere: the current events by sphere and weight, which serves the sphere views
//   (tensions grouped without a sort, a sphere's heaviest events read in order).
// - action_pending: the pending actions of a target, which every collection of answers reads,
//   without a pass over every finished action.
// - signal_harvest and action_target: the reads about the fleet's work (a sphere's harvest
//   findings since a request; the actions sent to one target in a window).
// - node_current_weighing: the current events as the weighing of events reads them
//   (graph/event_weights.h), without reading the node rows, which hold the vectors.
// - The triggers that count each change to what a weighing pass reads (insert, delete, update
//   of one of the listed columns) in the settings key "weights.changes", and that count,
//   kept when the file has one.
DROVI_SQL_SCRIPT(kVersion13, R"sql(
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
CREATE TABLE IF NOT EXISTS lead(
  signal_id INTEGER PRIMARY KEY REFERENCES signal(id) ON DELETE CASCADE,
  origin TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open',
  check_hint TEXT NOT NULL DEFAULT '', action_id TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '', created_at REAL NOT NULL, updated_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS signal_tag(
  signal_id INTEGER NOT NULL REFERENCES signal(id) ON DELETE CASCADE,
  tag TEXT NOT NULL, PRIMARY KEY(signal_id, tag));
CREATE INDEX IF NOT EXISTS signal_tag_tag ON signal_tag(tag, signal_id);
CREATE INDEX IF NOT EXISTS node_sphere ON node(kind, subkind, domain, coalesce(weight, salience), created_at, weight, salience);
CREATE INDEX IF NOT EXISTS action_pending ON action(target) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS signal_harvest ON signal(source_kind, source_name, fetched_at);
CREATE INDEX IF NOT EXISTS action_target ON action(target, created_at);
CREATE INDEX IF NOT EXISTS node_current_weighing ON node(kind, subkind, salience, nature, created_at, weight);
CREATE TRIGGER IF NOT EXISTS weighing_node_insert AFTER INSERT ON node BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_node_delete AFTER DELETE ON node BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_node_update AFTER UPDATE OF id, kind, subkind, salience, nature, created_at, weight, embedding ON node BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_signal_insert AFTER INSERT ON signal BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_signal_delete AFTER DELETE ON signal BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_signal_update AFTER UPDATE OF node_id, source_kind, source_name, body, published_at, fetched_at ON signal BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_edge_insert AFTER INSERT ON edge BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_edge_delete AFTER DELETE ON edge BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_edge_update AFTER UPDATE OF src, dst, relation ON edge BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_weight_insert AFTER INSERT ON weight BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_weight_delete AFTER DELETE ON weight BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_weight_update AFTER UPDATE ON weight BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_weight_param_insert AFTER INSERT ON weight_param BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_weight_param_delete AFTER DELETE ON weight_param BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_weight_param_update AFTER UPDATE ON weight_param BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_source_score_insert AFTER INSERT ON source_score BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_source_score_delete AFTER DELETE ON source_score BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_source_score_update AFTER UPDATE ON source_score BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_question_insert AFTER INSERT ON question BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_question_delete AFTER DELETE ON question BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_question_update AFTER UPDATE ON question BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_kv_insert AFTER INSERT ON kv WHEN NEW.key IN ('embedding.backend', 'weights.basis') BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_kv_delete AFTER DELETE ON kv WHEN OLD.key IN ('embedding.backend', 'weights.basis') BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER IF NOT EXISTS weighing_kv_update AFTER UPDATE ON kv WHEN NEW.key IN ('embedding.backend', 'weights.basis') OR OLD.key IN ('embedding.backend', 'weights.basis') BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
INSERT OR IGNORE INTO kv(key, value) VALUES('weights.changes', '0');
PRAGMA user_version = 13;
)sql");

// The three triggers that move the generation of the stored node vectors on with every change
// to one, in the writing statement's transaction, and log the node under the new generation
// (database/vector_store.h says why the steps are random). Script 14 makes them and starts
// the generation, its log marked pruned up to it; VectorStore::watch makes them again for a
// file that has lost them.
constexpr char kVectorTriggersText[] = R"sql(
CREATE TRIGGER IF NOT EXISTS node_vectors_insert AFTER INSERT ON node
WHEN NEW.embedding IS NOT NULL BEGIN
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295) WHERE key = 'vectors.generation';
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), NEW.id FROM kv WHERE key = 'vectors.generation';
END;
CREATE TRIGGER IF NOT EXISTS node_vectors_update AFTER UPDATE OF id, kind, subkind, embedding ON node
WHEN (OLD.embedding IS NOT NULL OR NEW.embedding IS NOT NULL) AND (OLD.embedding IS NOT NEW.embedding
OR OLD.kind IS NOT NEW.kind OR OLD.subkind IS NOT NEW.subkind OR OLD.id IS NOT NEW.id) BEGIN
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295) WHERE key = 'vectors.generation';
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), NEW.id FROM kv WHERE key = 'vectors.generation';
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295)
WHERE key = 'vectors.generation' AND OLD.id IS NOT NEW.id;
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), OLD.id FROM kv WHERE key = 'vectors.generation' AND OLD.id IS NOT NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS node_vectors_delete AFTER DELETE ON node
WHEN OLD.embedding IS NOT NULL BEGIN
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295) WHERE key = 'vectors.generation';
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), OLD.id FROM kv WHERE key = 'vectors.generation';
END;
)sql";

// Character arrays joined at compile time (each without its terminating NUL but the last), so
// that a script is put together from texts that other steps run too, without a second copy.
template <std::size_t... N>
constexpr std::array<char, (N + ...) - sizeof...(N) + 1> joined(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  const auto append = [&](const char* part, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size; ++i) out[at++] = part[i];
  };
  (append(parts, N), ...);
  out[at] = '\0';
  return out;
}

// A new generation starts at a random value below 2^48, so that about 2^31 steps fit below
// the 64-bit limit.
constexpr char kVersion14Tail[] = R"sql(
INSERT OR IGNORE INTO kv(key, value) VALUES('vectors.generation', CAST(random() & 281474976710655 AS TEXT));
INSERT OR IGNORE INTO kv(key, value) SELECT 'vectors.pruned', value FROM kv WHERE key = 'vectors.generation';
PRAGMA user_version = 14;
)sql";
constexpr auto kVersion14Text = joined(kVectorTriggersText, kVersion14Tail);
DROVI_SQL_SCRIPT(kVersion14, (std::string_view{kVersion14Text.data(), kVersion14Text.size() - 1}));

// The keyword index of the node table (database/keyword_store.h): a full-text table of each
// node's keywords, written by the program, and the list of the nodes written since, kept by
// triggers in the writing statement's transaction. Every node already there starts on the
// list, so the first fold indexes them.
DROVI_SQL_SCRIPT(kVersion15, R"sql(
CREATE VIRTUAL TABLE node_keywords USING fts5(words, tokenize='ascii', detail='none', columnsize=0);
CREATE TABLE node_keywords_stale(id INTEGER PRIMARY KEY);
CREATE TRIGGER node_keywords_insert AFTER INSERT ON node BEGIN
INSERT OR IGNORE INTO node_keywords_stale(id) VALUES(NEW.id);
END;
CREATE TRIGGER node_keywords_update AFTER UPDATE OF id, title, summary ON node
WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.summary IS NOT NEW.summary BEGIN
INSERT OR IGNORE INTO node_keywords_stale(id) VALUES(OLD.id);
INSERT OR IGNORE INTO node_keywords_stale(id) VALUES(NEW.id);
END;
CREATE TRIGGER node_keywords_delete AFTER DELETE ON node BEGIN
INSERT OR IGNORE INTO node_keywords_stale(id) VALUES(OLD.id);
END;
INSERT OR IGNORE INTO node_keywords_stale(id) SELECT id FROM node;
PRAGMA user_version = 15;
)sql");

// The node vectors in a table of their own, one row per node (a null embedding for a node
// without a vector), so that a node row is a few hundred bytes and a write of a node's weight
// or text rewrites a page of many nodes instead of one page per vector. Triggers keep the
// table in step with the node table, whichever connection writes (foreign keys on or off):
// a row for each new node, moved with a node's id, deleted with the node. The vector
// generation's steps (database/vector_store.h) move to the vector table, with a step for a
// change of the kind or subkind of a node that has a vector. Script 16 makes them, and
// VectorStore::watch makes them again for a file that has lost them.
constexpr char kNodeVectorTriggersText[] = R"sql(
CREATE TRIGGER IF NOT EXISTS node_vectors_node_insert AFTER INSERT ON node BEGIN
INSERT OR IGNORE INTO node_vector(node_id) VALUES(NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS node_vectors_node_update AFTER UPDATE OF id, kind, subkind ON node
WHEN OLD.id IS NOT NEW.id OR OLD.kind IS NOT NEW.kind OR OLD.subkind IS NOT NEW.subkind BEGIN
UPDATE node_vector SET node_id = NEW.id WHERE node_id = OLD.id AND OLD.id IS NOT NEW.id;
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295) WHERE key = 'vectors.generation'
AND (OLD.kind IS NOT NEW.kind OR OLD.subkind IS NOT NEW.subkind)
AND EXISTS(SELECT 1 FROM node_vector WHERE node_id = NEW.id AND embedding IS NOT NULL);
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), NEW.id FROM kv
WHERE key = 'vectors.generation' AND (OLD.kind IS NOT NEW.kind OR OLD.subkind IS NOT NEW.subkind)
AND EXISTS(SELECT 1 FROM node_vector WHERE node_id = NEW.id AND embedding IS NOT NULL);
END;
CREATE TRIGGER IF NOT EXISTS node_vectors_node_delete AFTER DELETE ON node BEGIN
DELETE FROM node_vector WHERE node_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS node_vectors_insert AFTER INSERT ON node_vector
WHEN NEW.embedding IS NOT NULL BEGIN
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295) WHERE key = 'vectors.generation';
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), NEW.node_id FROM kv WHERE key = 'vectors.generation';
END;
CREATE TRIGGER IF NOT EXISTS node_vectors_update AFTER UPDATE OF node_id, embedding ON node_vector
WHEN (OLD.embedding IS NOT NULL OR NEW.embedding IS NOT NULL)
AND (OLD.embedding IS NOT NEW.embedding OR OLD.node_id IS NOT NEW.node_id) BEGIN
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295) WHERE key = 'vectors.generation';
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), NEW.node_id FROM kv WHERE key = 'vectors.generation';
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295)
WHERE key = 'vectors.generation' AND OLD.node_id IS NOT NEW.node_id;
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), OLD.node_id FROM kv WHERE key = 'vectors.generation' AND OLD.node_id IS NOT NEW.node_id;
END;
CREATE TRIGGER IF NOT EXISTS node_vectors_delete AFTER DELETE ON node_vector
WHEN OLD.embedding IS NOT NULL BEGIN
UPDATE kv SET value = CAST(value AS INTEGER) + 1 + (random() & 4294967295) WHERE key = 'vectors.generation';
INSERT OR REPLACE INTO kv(key, value) SELECT 'vectors.change.' || printf('%020d', CAST(value AS INTEGER)), OLD.node_id FROM kv WHERE key = 'vectors.generation';
END;
)sql";

DROVI_SQL_SCRIPT(kNodeVectorTriggers, kNodeVectorTriggersText);

// Script 16, run with foreign keys off (see migrate):
// - The vectors move to table node_vector (above), every vector kept: the copy of them beside
//   the database stays current, since neither they nor their generation change. The node
//   table is made anew without its vector column, its rows copied in id order so that many
//   share a page (dropping the column would leave each row alone on its page), its sequence
//   kept, then its indexes and triggers made again as the earlier scripts made them, but for
//   the vector column in the weighing's update trigger: a vector written or removed counts as
//   a change to what the weighing of events reads through triggers on the vector table.
// - The number of nodes, kept in the settings key "nodes.count" by triggers, so that a
//   keyword search reads it instead of counting the node table.
// - The keyword index by block (database/keyword_store.h) in place of the full-text table:
//   each indexed node's keywords, and per keyword and block of 65,536 ids the ids holding it,
//   so that a keyword every node holds costs a few rows to read. Every node goes on the list
//   of nodes written since, so the first fold indexes them all again.
// The vector table and its two indexes as script 16 makes them; the indexes are made again on
// the vector table when a rebuild's move of new vectors into place is given up midway
// (NodeStore::clearAsideVectors), which had moved them to the table it filled.
constexpr char kNodeVectorTableText[] = R"sql(
CREATE TABLE node_vector(
  node_id INTEGER PRIMARY KEY REFERENCES node(id) ON DELETE CASCADE ON UPDATE CASCADE,
  embedding BLOB
);)sql";
constexpr char kNodeVectorIndexesText[] = R"sql(
CREATE INDEX node_vector_missing ON node_vector(node_id) WHERE embedding IS NULL;
CREATE INDEX node_vector_present ON node_vector(node_id) WHERE embedding IS NOT NULL;)sql";
constexpr char kVersion16Head[] = R"sql(
INSERT INTO node_vector(node_id, embedding) SELECT id, embedding FROM node ORDER BY id;
CREATE TABLE node_rows(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  subkind TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  domain TEXT NOT NULL DEFAULT '',
  key TEXT NOT NULL UNIQUE,
  t_start REAL,
  t_end REAL,
  salience REAL NOT NULL DEFAULT 0.5,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  nature TEXT,
  weight REAL
);
INSERT INTO node_rows(id, kind, subkind, title, summary, domain, key, t_start, t_end, salience, created_at,
  updated_at, nature, weight)
SELECT id, kind, subkind, title, summary, domain, key, t_start, t_end, salience, created_at, updated_at, nature,
  weight FROM node ORDER BY id;
DELETE FROM sqlite_sequence WHERE name = 'node_rows';
UPDATE sqlite_sequence SET name = 'node_rows' WHERE name = 'node';
DROP TABLE node;
ALTER TABLE node_rows RENAME TO node;
CREATE INDEX node_kind ON node(kind, subkind);
CREATE INDEX node_event_time ON node(kind, subkind, created_at, domain, weight, salience);
CREATE INDEX node_sphere ON node(kind, subkind, domain, coalesce(weight, salience), created_at, weight, salience);
CREATE INDEX node_current_weighing ON node(kind, subkind, salience, nature, created_at, weight);
CREATE TRIGGER weighing_node_insert AFTER INSERT ON node BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER weighing_node_delete AFTER DELETE ON node BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER weighing_node_update AFTER UPDATE OF id, kind, subkind, salience, nature, created_at, weight ON node BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER weighing_node_vector_insert AFTER INSERT ON node_vector WHEN NEW.embedding IS NOT NULL BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER weighing_node_vector_delete AFTER DELETE ON node_vector WHEN OLD.embedding IS NOT NULL BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER weighing_node_vector_update AFTER UPDATE OF node_id, embedding ON node_vector BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
CREATE TRIGGER node_keywords_insert AFTER INSERT ON node BEGIN
INSERT OR IGNORE INTO node_keywords_stale(id) VALUES(NEW.id);
END;
CREATE TRIGGER node_keywords_update AFTER UPDATE OF id, title, summary ON node
WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.summary IS NOT NEW.summary BEGIN
INSERT OR IGNORE INTO node_keywords_stale(id) VALUES(OLD.id);
INSERT OR IGNORE INTO node_keywords_stale(id) VALUES(NEW.id);
END;
CREATE TRIGGER node_keywords_delete AFTER DELETE ON node BEGIN
INSERT OR IGNORE INTO node_keywords_stale(id) VALUES(OLD.id);
END;
)sql";
constexpr char kVersion16Tail[] = R"sql(
CREATE TRIGGER node_count_insert AFTER INSERT ON node BEGIN
UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'nodes.count';
END;
CREATE TRIGGER node_count_delete AFTER DELETE ON node BEGIN
UPDATE kv SET value = CAST(value AS INTEGER) - 1 WHERE key = 'nodes.count';
END;
INSERT OR REPLACE INTO kv(key, value) SELECT 'nodes.count', CAST(count(*) AS TEXT) FROM node;
DROP TABLE node_keywords;
CREATE TABLE node_keywords(id INTEGER PRIMARY KEY, words TEXT NOT NULL);
CREATE TABLE keyword_nodes(
  keyword TEXT NOT NULL,
  block INTEGER NOT NULL,
  ids BLOB NOT NULL,
  PRIMARY KEY(keyword, block)
) WITHOUT ROWID;
INSERT OR IGNORE INTO node_keywords_stale(id) SELECT id FROM node;
PRAGMA user_version = 16;
)sql";
constexpr auto kVersion16Text =
    joined(kNodeVectorTableText, kNodeVectorIndexesText, kVersion16Head, kNodeVectorTriggersText, kVersion16Tail);
DROVI_SQL_SCRIPT(kVersion16, (std::string_view{kVersion16Text.data(), kVersion16Text.size() - 1}));

// Script 17: the weighing of events (graph/event_weights.h) re-weighs only what a change can
// move. Triggers, in the writing statement's transaction, note what changed:
// - weighing_stale: the events to weigh again: a new or changed current event (its kind,
//   salience, creation time or weight), the events a signal names (added, removed or
//   changed), an event whose "involves" edge changed, an event whose stored weight row was
//   written, a current event whose vector changed, and the events bearing on a question
//   (weighing_bearing) whose probability changed;
// - weighing_moved: the entities whose number of "involves" edges (weighing_degree) changed,
//   whose events' centrality moves with it;
// - weighing_moved_source: the source names whose reliability record changed, whose reports'
//   events move with it (signal_source finds them).
// The pass keeps weighing_due, the time at which each event's stored weight has aged beyond
// its tolerance or its first reporter's credit falls due, and weighing_bearing, the open
// questions each event's vector is close enough to for them to count in its consequence.
// Both are filled by the first pass after this script. The counting triggers of question,
// weight, weight_param and source_score, and those of the vector table, are made again to fire
// only on the columns a pass reads, and the vector table's only for a current event's vector
// that changed. The triggers' inserts skip what is there already by a condition, not by a
// conflict clause, which the statement that fires them (an upsert, say) would override.
constexpr char kVersion17Head[] = R"sql(
CREATE TABLE weighing_stale(node_id INTEGER PRIMARY KEY);
CREATE TABLE weighing_moved(entity_id INTEGER PRIMARY KEY);
CREATE TABLE weighing_moved_source(name TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE weighing_degree(entity_id INTEGER PRIMARY KEY, degree INTEGER NOT NULL);
CREATE INDEX weighing_degree_largest ON weighing_degree(degree);
CREATE TABLE weighing_due(node_id INTEGER PRIMARY KEY, due REAL NOT NULL);
CREATE INDEX weighing_due_time ON weighing_due(due);
CREATE TABLE weighing_bearing(
  question_id INTEGER NOT NULL,
  node_id INTEGER NOT NULL,
  PRIMARY KEY(question_id, node_id)
) WITHOUT ROWID;
CREATE INDEX weighing_bearing_node ON weighing_bearing(node_id);
CREATE INDEX signal_source ON signal(source_name, node_id);
INSERT INTO weighing_degree(entity_id, degree) SELECT dst, count(*) FROM edge WHERE relation = 'involves' GROUP BY dst;
DROP TRIGGER IF EXISTS weighing_question_update;
CREATE TRIGGER weighing_question_update AFTER UPDATE OF id, status, prob, market_prob, prob_updated, created_at, embedding ON question BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
DROP TRIGGER IF EXISTS weighing_weight_update;
CREATE TRIGGER weighing_weight_update AFTER UPDATE OF node_id, nature, base, cost, reliability, independence, surprise, consequence, centrality, confirmation, origins, effective, credited ON weight BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
DROP TRIGGER IF EXISTS weighing_weight_param_update;
CREATE TRIGGER weighing_weight_param_update AFTER UPDATE OF nature, half_life ON weight_param BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
DROP TRIGGER IF EXISTS weighing_source_score_update;
CREATE TRIGGER weighing_source_score_update AFTER UPDATE OF name, alpha, beta ON source_score BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;)sql";
// The counting triggers of the vector table as script 17 makes them again (each dropped first);
// a rebuild's move of new vectors into place makes them on the table it puts in place.
constexpr char kWeighingVectorTriggersText[] = R"sql(
DROP TRIGGER IF EXISTS weighing_node_vector_insert;
CREATE TRIGGER weighing_node_vector_insert AFTER INSERT ON node_vector WHEN NEW.embedding IS NOT NULL AND EXISTS(SELECT 1 FROM node WHERE id = NEW.node_id AND kind = 'event' AND subkind = 'current') BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
DROP TRIGGER IF EXISTS weighing_node_vector_delete;
CREATE TRIGGER weighing_node_vector_delete AFTER DELETE ON node_vector WHEN OLD.embedding IS NOT NULL AND EXISTS(SELECT 1 FROM node WHERE id = OLD.node_id AND kind = 'event' AND subkind = 'current') BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;
DROP TRIGGER IF EXISTS weighing_node_vector_update;
CREATE TRIGGER weighing_node_vector_update AFTER UPDATE OF node_id, embedding ON node_vector WHEN (OLD.embedding IS NOT NEW.embedding OR OLD.node_id IS NOT NEW.node_id) AND EXISTS(SELECT 1 FROM node WHERE id IN (OLD.node_id, NEW.node_id) AND kind = 'event' AND subkind = 'current') BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'weights.changes'; END;)sql";
constexpr char kVersion17Middle[] = R"sql(
CREATE TRIGGER weighing_stale_node_insert AFTER INSERT ON node
WHEN NEW.kind = 'event' AND NEW.subkind = 'current' BEGIN
INSERT INTO weighing_stale(node_id) SELECT NEW.id WHERE NEW.id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.id);
END;
CREATE TRIGGER weighing_stale_node_update AFTER UPDATE OF id, kind, subkind, salience, nature, created_at, weight ON node
WHEN NEW.kind = 'event' AND NEW.subkind = 'current' BEGIN
INSERT INTO weighing_stale(node_id) SELECT NEW.id WHERE NEW.id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.id);
END;
CREATE TRIGGER weighing_stale_signal_insert AFTER INSERT ON signal
WHEN NEW.node_id IS NOT NULL BEGIN
INSERT INTO weighing_stale(node_id) SELECT NEW.node_id WHERE NEW.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.node_id);
END;
CREATE TRIGGER weighing_stale_signal_delete AFTER DELETE ON signal
WHEN OLD.node_id IS NOT NULL BEGIN
INSERT INTO weighing_stale(node_id) SELECT OLD.node_id WHERE OLD.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = OLD.node_id);
END;
CREATE TRIGGER weighing_stale_signal_update AFTER UPDATE OF node_id, source_kind, source_name, body, published_at, fetched_at ON signal
WHEN OLD.node_id IS NOT NULL OR NEW.node_id IS NOT NULL BEGIN
INSERT INTO weighing_stale(node_id) SELECT OLD.node_id WHERE OLD.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = OLD.node_id);
INSERT INTO weighing_stale(node_id) SELECT NEW.node_id WHERE NEW.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.node_id);
END;
CREATE TRIGGER weighing_stale_edge_insert AFTER INSERT ON edge
WHEN NEW.relation = 'involves' BEGIN
UPDATE weighing_degree SET degree = degree + 1 WHERE entity_id = NEW.dst;
INSERT INTO weighing_degree(entity_id, degree) SELECT NEW.dst, 1
WHERE NOT EXISTS(SELECT 1 FROM weighing_degree WHERE entity_id = NEW.dst);
INSERT INTO weighing_moved(entity_id) SELECT NEW.dst WHERE NEW.dst IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved WHERE entity_id = NEW.dst);
INSERT INTO weighing_stale(node_id) SELECT NEW.src WHERE NEW.src IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.src);
END;
CREATE TRIGGER weighing_stale_edge_delete AFTER DELETE ON edge
WHEN OLD.relation = 'involves' BEGIN
UPDATE weighing_degree SET degree = degree - 1 WHERE entity_id = OLD.dst;
DELETE FROM weighing_degree WHERE entity_id = OLD.dst AND degree <= 0;
INSERT INTO weighing_moved(entity_id) SELECT OLD.dst WHERE OLD.dst IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved WHERE entity_id = OLD.dst);
INSERT INTO weighing_stale(node_id) SELECT OLD.src WHERE OLD.src IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = OLD.src);
END;
CREATE TRIGGER weighing_stale_edge_update AFTER UPDATE OF src, dst, relation ON edge
WHEN OLD.relation = 'involves' OR NEW.relation = 'involves' BEGIN
UPDATE weighing_degree SET degree = degree - 1 WHERE entity_id = OLD.dst AND OLD.relation = 'involves';
DELETE FROM weighing_degree WHERE entity_id = OLD.dst AND degree <= 0;
UPDATE weighing_degree SET degree = degree + 1 WHERE entity_id = NEW.dst AND NEW.relation = 'involves';
INSERT INTO weighing_degree(entity_id, degree) SELECT NEW.dst, 1
WHERE NEW.relation = 'involves' AND NOT EXISTS(SELECT 1 FROM weighing_degree WHERE entity_id = NEW.dst);
INSERT INTO weighing_moved(entity_id) SELECT OLD.dst WHERE OLD.dst IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved WHERE entity_id = OLD.dst);
INSERT INTO weighing_moved(entity_id) SELECT NEW.dst WHERE NEW.dst IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved WHERE entity_id = NEW.dst);
INSERT INTO weighing_stale(node_id) SELECT OLD.src WHERE OLD.src IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = OLD.src);
INSERT INTO weighing_stale(node_id) SELECT NEW.src WHERE NEW.src IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.src);
END;
CREATE TRIGGER weighing_stale_weight_insert AFTER INSERT ON weight BEGIN
INSERT INTO weighing_stale(node_id) SELECT NEW.node_id WHERE NEW.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.node_id);
END;
CREATE TRIGGER weighing_stale_weight_delete AFTER DELETE ON weight BEGIN
INSERT INTO weighing_stale(node_id) SELECT OLD.node_id WHERE OLD.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = OLD.node_id);
END;
CREATE TRIGGER weighing_stale_weight_update AFTER UPDATE OF node_id, nature, base, cost, reliability, independence, surprise, consequence, centrality, confirmation, origins, effective, credited ON weight BEGIN
INSERT INTO weighing_stale(node_id) SELECT OLD.node_id WHERE OLD.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = OLD.node_id);
INSERT INTO weighing_stale(node_id) SELECT NEW.node_id WHERE NEW.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.node_id);
END;
CREATE TRIGGER weighing_stale_source_insert AFTER INSERT ON source_score BEGIN
INSERT INTO weighing_moved_source(name) SELECT NEW.name WHERE NEW.name IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved_source WHERE name = NEW.name);
END;
CREATE TRIGGER weighing_stale_source_delete AFTER DELETE ON source_score BEGIN
INSERT INTO weighing_moved_source(name) SELECT OLD.name WHERE OLD.name IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved_source WHERE name = OLD.name);
END;
CREATE TRIGGER weighing_stale_source_update AFTER UPDATE OF name, alpha, beta ON source_score BEGIN
INSERT INTO weighing_moved_source(name) SELECT OLD.name WHERE OLD.name IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved_source WHERE name = OLD.name);
INSERT INTO weighing_moved_source(name) SELECT NEW.name WHERE NEW.name IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved_source WHERE name = NEW.name);
END;
CREATE TRIGGER weighing_stale_question_update AFTER UPDATE OF prob, market_prob ON question
WHEN OLD.prob IS NOT NEW.prob OR OLD.market_prob IS NOT NEW.market_prob BEGIN
INSERT INTO weighing_stale(node_id) SELECT node_id FROM weighing_bearing
WHERE question_id = NEW.id AND node_id NOT IN (SELECT node_id FROM weighing_stale);
END;)sql";
// The vector table's triggers that note the events to weigh again, as script 17 makes them.
constexpr char kWeighingStaleVectorTriggersText[] = R"sql(
CREATE TRIGGER weighing_stale_node_vector_insert AFTER INSERT ON node_vector
WHEN NEW.embedding IS NOT NULL AND EXISTS(SELECT 1 FROM node WHERE id = NEW.node_id AND kind = 'event' AND subkind = 'current') BEGIN
INSERT INTO weighing_stale(node_id) SELECT NEW.node_id WHERE NEW.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.node_id);
END;
CREATE TRIGGER weighing_stale_node_vector_update AFTER UPDATE OF node_id, embedding ON node_vector
WHEN (OLD.embedding IS NOT NEW.embedding OR OLD.node_id IS NOT NEW.node_id) AND EXISTS(SELECT 1 FROM node WHERE id IN (OLD.node_id, NEW.node_id) AND kind = 'event' AND subkind = 'current') BEGIN
INSERT INTO weighing_stale(node_id) SELECT OLD.node_id WHERE OLD.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = OLD.node_id);
INSERT INTO weighing_stale(node_id) SELECT NEW.node_id WHERE NEW.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = NEW.node_id);
END;
CREATE TRIGGER weighing_stale_node_vector_delete AFTER DELETE ON node_vector
WHEN OLD.embedding IS NOT NULL AND EXISTS(SELECT 1 FROM node WHERE id = OLD.node_id AND kind = 'event' AND subkind = 'current') BEGIN
INSERT INTO weighing_stale(node_id) SELECT OLD.node_id WHERE OLD.node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_stale WHERE node_id = OLD.node_id);
END;
)sql";
constexpr auto kVersion17Text =
    joined(kVersion17Head, kWeighingVectorTriggersText, kVersion17Middle, kWeighingStaleVectorTriggersText);
DROVI_SQL_SCRIPT(kVersion17, (std::string_view{kVersion17Text.data(), kVersion17Text.size() - 1}));

// A rebuild's move of new vectors into place (NodeStore::takeAsideVectors): the triggers that
// name the vector table go (above); node_vector_aside, filled beside it with the vector table's
// two indexes on it (NodeStore::beginAsideVectors), takes its name, and the old table goes aside
// under the name node_vector_aside; the triggers are made on the table put in place as the
// scripts above make them, so that it is laid out as on a freshly migrated file. A rename
// writes the new name in quotes into the texts of the table and its indexes; they are given
// back the name as script 16 wrote it, unquoted, which changes nothing SQLite reads from them.
constexpr char kNodeVectorSwapText[] = R"sql(
ALTER TABLE node_vector RENAME TO node_vector_set_aside;
ALTER TABLE node_vector_aside RENAME TO node_vector;
ALTER TABLE node_vector_set_aside RENAME TO node_vector_aside;
PRAGMA writable_schema = ON;
UPDATE sqlite_schema SET sql = 'CREATE TABLE node_vector' || substr(sql, length('CREATE TABLE "node_vector"') + 1)
WHERE type = 'table' AND name = 'node_vector' AND sql LIKE 'CREATE TABLE "node_vector"%';
UPDATE sqlite_schema SET sql = replace(sql, ' ON "node_vector"(', ' ON node_vector(')
WHERE type = 'index' AND tbl_name = 'node_vector';
PRAGMA writable_schema = OFF;)sql";
constexpr auto kNodeVectorTableSwapText =
    joined(kNodeVectorLayoutDropText, kNodeVectorSwapText, kNodeVectorTriggersText, kWeighingVectorTriggersText,
           kWeighingStaleVectorTriggersText);
DROVI_SQL_SCRIPT(kNodeVectorIndexes, kNodeVectorIndexesText);
DROVI_SQL_SCRIPT(kNodeVectorTableSwap,
                 (std::string_view{kNodeVectorTableSwapText.data(), kNodeVectorTableSwapText.size() - 1}));

// Script 18: node_current_weighing without the node weight. The weighing writes node.weight for
// every event whose weight moved, and every index holding the column is rewritten with it; the
// weighing reads the node weights through node_event_time, which the readers of rankings need.
DROVI_SQL_SCRIPT(kVersion18, R"sql(
DROP INDEX IF EXISTS node_current_weighing;
CREATE INDEX node_current_weighing ON node(kind, subkind, salience, nature, created_at);
)sql");

// Script 19: a moved probability as arithmetic. Each bearing row keeps the similarity of the
// event's vector to the question's, so that the weighing works out the consequence of the events
// bearing on a question whose probability moved from the stored rows alone, reading no vector.
// The question's trigger notes the question (weighing_moved_question) rather than marking its
// events stale. A row written before this script has no similarity: its event is weighed whole
// when its question moves, and the next pass over every event fills them in.
DROVI_SQL_SCRIPT(kVersion19, R"sql(
ALTER TABLE weighing_bearing ADD COLUMN similarity REAL;
CREATE TABLE weighing_moved_question(question_id INTEGER PRIMARY KEY);
DROP TRIGGER IF EXISTS weighing_stale_question_update;
CREATE TRIGGER weighing_stale_question_update AFTER UPDATE OF prob, market_prob ON question
WHEN OLD.prob IS NOT NEW.prob OR OLD.market_prob IS NOT NEW.market_prob BEGIN
INSERT INTO weighing_moved_question(question_id) SELECT NEW.id WHERE NEW.id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weighing_moved_question WHERE question_id = NEW.id);
END;
)sql");

// Script 20: node_sphere with the node weight after the time. The weighing writes node.weight for
// every event whose weight moved, and every index holding the column is rewritten with it; in
// node_sphere the weight was second in the order after the sphere, so each write moved the
// event's entry elsewhere in the index. After the time (as in node_event_time) the entry stays
// where it was: the pass writes in the order of ids, which is mostly that of time, so its writes
// touch each page of the index once. The sphere views still read from it without the node rows:
// the tensions count and sum every sphere's events grouped by sphere, a sphere's days read its
// window; a sphere's heaviest events are its own rows, sorted by weight.
DROVI_SQL_SCRIPT(kVersion20, R"sql(
DROP INDEX IF EXISTS node_sphere;
CREATE INDEX node_sphere ON node(kind, subkind, domain, created_at, weight, salience);
)sql");

// Script 21: the vectors of a rebuild, made beside the stored ones. A change of the embedding
// backend embeds every node, question and rule again into staged_vector, a batch a transaction,
// each row naming the backend that made it; once every one has a vector, one transaction puts
// them in the tables' own columns and empties this one. A rebuild cut short keeps its rows for
// the next start, which goes on from them with the same backend and drops them for another.
DROVI_SQL_SCRIPT(kVersion21, R"sql(
CREATE TABLE staged_vector(
  kind TEXT NOT NULL,
  item_id INTEGER NOT NULL,
  backend TEXT NOT NULL,
  embedding BLOB NOT NULL,
  PRIMARY KEY(kind, item_id)
);
)sql");

// Script 22: the vectors of a rebuild leave the database file. Staged here, they took the file's
// size once more and left it as free pages after the move, for good; they are now made in a
// scratch file beside the database (EmbeddingStore), removed once they are in place. A rebuild
// cut short by this upgrade starts again.
DROVI_SQL_SCRIPT(kVersion22, R"sql(
DROP TABLE IF EXISTS staged_vector;
)sql");

// The migration scripts in order; their number is the schema version (kVersion), so a version
// cannot be raised without its script.
constexpr std::array kScripts = {
    kVersion1,  kVersion2,  kVersion3,  kVersion4,  kVersion5,  kVersion6,  kVersion7,  kVersion8,
    kVersion9,  kVersion10, kVersion11, kVersion12, kVersion13, kVersion14, kVersion15, kVersion16,
    kVersion17, kVersion18, kVersion19, kVersion20, kVersion21, kVersion22,
};

DROVI_SQL(kSchemaVersion, "PRAGMA user_version");
DROVI_SQL(kSchemaForeignKeys, "PRAGMA foreign_keys");
DROVI_SQL(kSchemaForeignKeysOff, "PRAGMA foreign_keys = OFF");
DROVI_SQL(kSchemaForeignKeysOn, "PRAGMA foreign_keys = ON");

}  // namespace

constexpr int kVersion = static_cast<int>(kScripts.size());

std::span<const Statement> migrationScripts() { return kScripts; }

Statement vectorTriggersScript() { return kNodeVectorTriggers; }

Statement vectorTableSwapScript() { return kNodeVectorTableSwap; }

Statement vectorIndexesScript() { return kNodeVectorIndexes; }

namespace {

// Runs every script of `scripts` after `version` in order, each in a transaction of its own;
// returns the version the file ends at.
std::int64_t runScripts(SQLiteDB& db, std::span<const Statement> scripts, std::int64_t version) {
  const auto last = static_cast<std::int64_t>(scripts.size());
  for (std::int64_t next = std::max<std::int64_t>(version, 0) + 1; next <= last; ++next) {
    // A script and its version step commit together. The version is read again inside the
    // transaction: another process may have run the script while this one waited to begin.
    db.transaction([&] {
      if (db.scalarInt(kSchemaVersion) >= next) return;
      db.executeScript(scripts[static_cast<std::size_t>(next - 1)]);
      db.execute(pragmaWithNumber(NumericPragma::userVersion, next));
    });
  }
  return db.scalarInt(kSchemaVersion);
}

}  // namespace

std::int64_t migrate(SQLiteDB& db, std::span<const Statement> scripts) {
  std::int64_t version = db.scalarInt(kSchemaVersion);
  if (version >= static_cast<std::int64_t>(scripts.size())) return version;
  // The scripts run with foreign keys off, as a table made anew must be (script 16 drops the
  // node table, which would otherwise delete every row that refers to a node), and the
  // connection's setting comes back after them. The setting cannot change inside a
  // transaction: run there, the scripts would lose those rows, so they do not run.
  const bool enforced = db.scalarInt(kSchemaForeignKeys) != 0;
  db.execute(kSchemaForeignKeysOff);
  if (db.scalarInt(kSchemaForeignKeys) != 0) {
    throw std::logic_error("the schema cannot be migrated inside a transaction");
  }
  const auto restore = [&] {
    if (enforced) db.execute(kSchemaForeignKeysOn);
  };
  try {
    version = runScripts(db, scripts, version);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return version;
}

}  // namespace drovi::schema
