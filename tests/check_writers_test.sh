#!/bin/sh
# The one-writer check on the real tree and on copies of it with one fault planted each: a
# second store file writing a table (plainly, in lower case, as a raw string, after a WITH, by
# a file's macro, in a script, in a temporary trigger's body, by dropping or altering it), a
# statement run by a file other than its own (declared in a header or by a header's macro,
# another store's, an included source file), a statement text declared twice, a text that is no string literal,
# and a table of writers in ARCHITECTURE.md that names a wrong writer, lacks a row or lists a
# table nothing writes, or a writer listed among the stores that write no table; and the schema's triggers as writers: a migration's trigger that writes
# another store's table (on forecast, writing question), a table whose row names triggers that
# were dropped since or triggers of the wrong table, a table only triggers write without a row,
# or whose row names a store. The real tree passes, and so does a copy with a write in a
# comment, under "#if 0", as an upsert's DO UPDATE, in a trigger or in a text of two statements,
# each of the writer's own tables, and one with a new trigger that writes a table from a table
# its row already names, and a trigger made again with IF NOT EXISTS (which makes nothing).
# Usage: check_writers_test.sh CHECK_SCRIPT ROOT
set -u
check="$1"
root="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "$1"
  failures=$((failures + 1))
}

# A fresh copy of the parts of the tree the check reads.
copy() {
  checked=""
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree/src/drovi"
  cp -R "$root/src/drovi/database" "$scratch/tree/src/drovi/database"
  cp "$root/ARCHITECTURE.md" "$scratch/tree/ARCHITECTURE.md"
}

# Appends the lines to a store file of the copy.
plant() {
  checked=""
  printf '%s\n' "$2" >>"$scratch/tree/src/drovi/database/$1"
}

# Runs the check on the copy, once for all the refusals asked of one planting.
check_copy() {
  [ -n "$checked" ] && return
  output="$(bash "$check" "$scratch/tree" 2>&1)"
  status=$?
  checked=1
}

# Runs the check on the copy: it must exit 1 and print a line that holds `fragment`.
refuses() {
  name="$1"
  fragment="$2"
  check_copy
  if [ "$status" -ne 1 ]; then
    fail "$name: expected exit status 1, got $status; output:
$output"
  elif ! printf '%s\n' "$output" | grep -qF -- "$fragment"; then
    fail "$name: expected a line with
  $fragment
got:
$output"
  fi
}

# Runs the check on the copy: it must pass.
passes() {
  name="$1"
  output="$(bash "$check" "$scratch/tree" 2>&1)"
  status=$?
  [ "$status" -eq 0 ] || fail "$name: expected the check to pass, got status $status:
$output"
}

output="$(bash "$check" "$root" 2>&1)" || fail "the real tree: expected the check to pass, got:
$output"

copy
plant signal_store.cpp 'DROVI_SQL(kPlanted, "UPDATE question SET text = ? WHERE id = ?");'
refuses "a second writer" '`question` is written by the statements of QuestionStore (src/drovi/database/question_store.cpp:'
refuses "a second writer names it" ', SignalStore (src/drovi/database/signal_store.cpp:'

copy
plant signal_store.cpp 'DROVI_SQL(kPlanted, "insert   into question(text)\n  values(?)");'
refuses "a write in lower case" ', SignalStore (src/drovi/database/signal_store.cpp:'

copy
plant signal_store.cpp 'DROVI_SQL(kPlanted, R"sql(
  Update Or Ignore question SET text = ?
)sql");'
refuses "a write as a raw string" ', SignalStore (src/drovi/database/signal_store.cpp:'

copy
plant usage_store.cpp 'DROVI_SQL(kPlanted, "WITH recent(id) AS (SELECT id FROM signal WHERE id > ?), old AS (SELECT 1) "
                               "REPLACE INTO \"main\".\"question\"(id) SELECT id FROM recent");'
refuses "a write after a WITH, to a quoted table" ', UsageStore (src/drovi/database/usage_store.cpp:'

copy
plant usage_store.cpp '#define PLANTED_TABLE "question"
DROVI_SQL(kPlanted, "DELETE FROM " PLANTED_TABLE " WHERE id = ?");'
refuses "a write made by a macro" ', UsageStore (src/drovi/database/usage_store.cpp:'

# Writes that do not look like a store's statement, each planted in a store of its own that
# does not write the table: a script, a temporary trigger's body, a table dropped or altered.
copy
plant celvar_store.cpp 'DROVI_SQL_SCRIPT(kPlantedScript, "UPDATE question SET prob = 0.5; DELETE FROM forecast");'
plant dashboard_store.cpp 'DROVI_SQL(kPlantedTrigger, "CREATE TEMP TRIGGER planted AFTER INSERT ON signal BEGIN update question SET prob = 0; END");'
plant graph_store.cpp 'DROVI_SQL(kPlantedDrop, "DROP TABLE IF EXISTS question");'
plant stats_store.cpp 'DROVI_SQL(kPlantedAlter, "alter table question RENAME TO asked");'
refuses "a script" '`question` is written by the statements of CelvarStore (src/drovi/database/celvar_store.cpp:'
refuses "a temporary trigger" ', DashboardStore (src/drovi/database/dashboard_store.cpp:'
refuses "a table dropped" ', GraphStore (src/drovi/database/graph_store.cpp:'
refuses "a table altered" ', StatsStore (src/drovi/database/stats_store.cpp:'

# Statements run by a file other than the one that declares them: from a header or a header's
# macro, from another store's source file (which one unity batch compiles with it), or from an
# included source file. Each fault has a line of its own.
copy
plant question_store.h 'DROVI_SQL(kPlantedShared, "UPDATE question SET prob = ?");
#define PLANTED_STATEMENTS \
  DROVI_SQL(kPlantedMacro, "UPDATE question SET prob = ?");'
plant forecast_store.cpp 'void plantedRun(drovi::SQLiteDB& db) { db.execute(kPlantedShared, {0.5}); }
PLANTED_STATEMENTS
void plantedOther(drovi::SQLiteDB& db) { db.execute(kQuestionsSetMarketProb, {0.5, 1}); }
#include "question_store.cpp"'
refuses "a statement declared in a header" ': kPlantedShared is declared outside a source file;'
refuses "a statement declared in a header and run by another store" ': uses kPlantedShared, a statement of src/drovi/database/question_store.h;'
refuses "a header's macro that declares statements" ': a macro that declares statements, outside a source file;'
refuses "another store's statement" ': uses kQuestionsSetMarketProb, a statement of src/drovi/database/question_store.cpp;'
refuses "a store's source file included" ': includes question_store.cpp, which is no header;'

copy
plant signal_store.cpp 'DROVI_SQL(kPlanted, "select COUNT(*)  from edge");'
refuses "a statement text declared twice" 'kStatsStoreEdges repeats the text of kPlanted (src/drovi/database/signal_store.cpp:'

copy
plant signal_store.cpp 'DROVI_SQL(kPlanted, plantedText("UPDATE question SET text = ?"));'
refuses "a text that is no string literal" 'the text of kPlanted is not string literals the check can read'

copy
sed 's/^| `source_score` | `WeighingStore` |/| `source_score` | `EvidenceStore` |/' "$root/ARCHITECTURE.md" >"$scratch/tree/ARCHITECTURE.md"
refuses "a wrong writer in the table" '`source_score` is written by WeighingStore, not EvidenceStore'

# Writers listed among the stores that write no table (a store named in brackets there is a
# remark, not listed): by the statements and its row (UsageStore, EmbeddingStore), and by its
# row alone (RelayStore, given a table of a file the statements do not reach).
copy
sed -e 's/^Stores that write no table: `GraphStore`,/Stores that write no table: `UsageStore`, `GraphStore`,/' \
  -e 's/^\(`ExtractionStore`, \)/\1`EmbeddingStore` (`NodeStore` takes its vectors in place), /' \
  -e 's/^| `usage` | `UsageStore` |.*/&\n| `relay_scratch` | `RelayStore` | a file of its own |/' \
  "$root/ARCHITECTURE.md" >"$scratch/tree/ARCHITECTURE.md"
refuses "a writer listed as writing no table" '`UsageStore` is listed among the stores that write no table, but it writes `usage`'
refuses "a writer whose table is staged listed as writing no table" '`EmbeddingStore` is listed among the stores that write no table, but it writes `staging.staged_vector`'
refuses "a writer by its row alone listed as writing no table" '`RelayStore` is listed among the stores that write no table, but it writes `relay_scratch`'

copy
grep -v '^| `usage` |' "$root/ARCHITECTURE.md" >"$scratch/tree/ARCHITECTURE.md"
refuses "a written table without a row" '`usage` has no row in the table of writers; its writer is UsageStore'

copy
sed 's/^| `weight` | `WeighingStore` |.*/&\n| `weighing_unused` | `WeighingStore` | |/' "$root/ARCHITECTURE.md" >"$scratch/tree/ARCHITECTURE.md"
refuses "a row of a table nothing writes" '`weighing_unused` is written by no statement under src/drovi/database/'

# The schema's triggers, each fault with a line of its own: a migration script appended to the
# schema, as the next version's, makes a trigger that writes another store's table and drops the
# triggers a row names; a row names triggers of another table; a table only triggers write has
# no row.
copy
plant schema.cpp 'DROVI_SQL_SCRIPT(kPlantedVersion, R"sql(
CREATE TRIGGER forecast_moves_question AFTER INSERT ON forecast
BEGIN UPDATE question SET prob = NEW.probability WHERE id = NEW.question_id; END;
DROP TRIGGER IF EXISTS weighing_stale_source_insert; DROP TRIGGER weighing_stale_source_delete;
DROP TRIGGER IF EXISTS weighing_stale_source_update;
)sql");'
sed -e 's/^\(| `weighing_moved_question` | `WeighingStore` | triggers on \)`question`/\1`signal`, `question`/' \
  -e '/^| `weighing_degree` |/d' "$root/ARCHITECTURE.md" >"$scratch/tree/ARCHITECTURE.md"
refuses "a trigger that writes another store's table" ': `question` is written by the schema'"'"'s triggers on `forecast`, which its row does not name ("triggers on `forecast`" in its last column)'
refuses "a row that names dropped triggers" ': `weighing_moved_source` names triggers on `source_score`, but no trigger of the schema writes it'
refuses "a row that names triggers of another table" ': `weighing_moved_question` is written by the schema'"'"'s triggers on `question`, not on `question`, `signal`'
refuses "a table only triggers write, without a row" 'ARCHITECTURE.md: `weighing_degree` has no row in the table of writers; the schema'"'"'s triggers on `edge` write it'

copy
sed 's/^| `weighing_degree` | the schema'"'"'s triggers |/| `weighing_degree` | `WeighingStore` |/' "$root/ARCHITECTURE.md" >"$scratch/tree/ARCHITECTURE.md"
refuses "a table only triggers write, whose row names a store" ': `weighing_degree` is written by no store, only by the schema'"'"'s triggers; its writer reads "the schema'"'"'s triggers"'

copy
plant schema.cpp 'DROVI_SQL_SCRIPT(kPlantedVersion, R"sql(
CREATE TRIGGER planted_edge_count AFTER DELETE ON edge BEGIN
  UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = '"'"'weights.changes'"'"';
  DELETE FROM weighing_degree WHERE degree = 0;
END;
CREATE TRIGGER IF NOT EXISTS weighing_stale_source_insert AFTER INSERT ON signal BEGIN DELETE FROM question; END;
)sql");'
passes "a trigger that writes tables from a table their rows name, and one made again with IF NOT EXISTS"

copy
plant signal_store.cpp '// DROVI_SQL(kPlanted, "UPDATE question SET text = ? WHERE id = ?");
/* DROVI_SQL(kPlanted, "DELETE FROM question"); */
#if 0
DROVI_SQL(kPlanted, "DELETE FROM question");
#endif
DROVI_SQL(kPlantedUpsert, "INSERT INTO signal(id) VALUES(?) ON CONFLICT(id) DO UPDATE SET id = excluded.id");
DROVI_SQL(kPlantedTrigger, "CREATE TEMP TRIGGER planted AFTER INSERT ON source BEGIN DELETE FROM signal WHERE id < 0; END");
DROVI_SQL(kPlantedTwo, "DELETE FROM signal WHERE id = ?; UPDATE source SET name = ? WHERE id = ?");
void plantedRun(drovi::SQLiteDB& db) { db.execute(kPlantedTwo, {1, "a", 2}); }'
passes "writes in a comment, under #if 0, an upsert, a trigger and two statements of the writer's own tables"

[ "$failures" -eq 0 ] || exit 1
