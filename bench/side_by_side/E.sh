#!/bin/bash
# E.sh BUILD_DIR WEIGHED_DB OUT_DIR : one start alone that weighs every event (a fresh copy of
# WEIGHED_DB after one `ask`, so the next start has a new open question), with the outside prober
# (no busy timeout, tries every 1 ms) and, in a second run, a waiter that waits as SQLite's busy
# handler does (tries at growing steps up to 100 ms, 10 s bound). Wall time of the start, the
# prober's longest stretch, the waiter's longest wait.
set -e
build=$1; src=$2; out=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
cli=$(program "$build" drovi-cli)
rm -rf "$out"; mkdir -p "$out"
copy_db "$src" "$out/base.sqlite"
"$cli" --db "$out/base.sqlite" ask "Will the harbour strike end before the spring?" > "$out/ask0.out" 2>&1
sqlite3 "$out/base.sqlite" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
for kind in prober waiter; do
  cp "$out/base.sqlite" "$out/db.sqlite"; rm -f "$out/db.sqlite-wal" "$out/db.sqlite-shm"
  python3 "$here/$kind.py" "$out/db.sqlite" "$out/$kind.json" & p=$!
  sleep 0.5
  /usr/bin/time -f "%e s wall, %U s user, %M KB" "$cli" --db "$out/db.sqlite" stats > "$out/stats-$kind.out" 2>&1
  sleep 0.3; kill -TERM $p; wait $p || true
  echo "$kind: $(tail -1 "$out/stats-$kind.out") $(cat "$out/$kind.json")"
done | tee "$out/summary.txt"
