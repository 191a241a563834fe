#!/bin/bash
# A.sh BUILD_DIR WEIGHED_DB OUT_DIR [RATE=1.5] [SECONDS=60]
# `ask` load: RATE asks a second for SECONDS seconds on a fresh copy of WEIGHED_DB (the copy is
# OUT_DIR/db.sqlite), with the outside prober on it. Figures in OUT_DIR/summary.json.
set -e
build=$1; src=$2; out=$3; rate=${4:-1.5}; secs=${5:-60}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
cli=$(program "$build" drovi-cli)
rm -rf "$out"; mkdir -p "$out"
copy_db "$src" "$out/db.sqlite"
ensure_stub
python3 "$here/prober.py" "$out/db.sqlite" "$out/prober.json" & prober=$!
sleep 0.5
python3 "$here/asks.py" "$cli" "$out/db.sqlite" "$out" "$rate" "$secs" "$(basename "$out")"
kill -TERM $prober; wait $prober || true
python3 "$here/summarize.py" "$out" | tee "$out/summary.json"
