#!/bin/bash
# prepare.sh BUILD_DIR GRAPH_DB OUT_DB
# Makes the weighed user database the other scripts copy: GRAPH_DB (a graph of
# bench/support's insertUserGraph, such as the one bench_weighing_lock_bench keeps as
# KEEP_DIR/drovi-weighing-lock-bench/all-due-100000/prepared.sqlite) copied to OUT_DB, opened once
# by BUILD_DIR's drovi-cli as a user's database (seeded, weighed), then every seeded source
# switched off and the file checkpointed.
set -e
build=$1; graph=$2; out=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
cli=$(program "$build" drovi-cli)
mkdir -p "$(dirname "$out")"
cp "$graph" "$out"
"$cli" --db "$out" stats
sqlite3 "$out" "UPDATE source SET enabled = 0; PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
"$cli" --db "$out" stats >/dev/null
sqlite3 "$out" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
echo "$out: $(sqlite3 "$out" "SELECT count(*) FROM node") nodes, $(sqlite3 "$out" "SELECT count(*) FROM source WHERE enabled") sources on"
