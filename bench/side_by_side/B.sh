#!/bin/bash
# B.sh BUILD_DIR WEIGHED_DB OUT_DIR [RATE=1.5] [SECONDS=60] [MODEL=stub-embed]
# A start that rebuilds every vector with the stub's 768-dimension embedding model while asks
# run RATE a second for SECONDS seconds, with the outside prober. On a fresh copy of WEIGHED_DB
# (OUT_DIR/db.sqlite). The rebuilding start is `drovi-cli stats` (OUT_DIR/rebuild.out); the asks
# start once it holds the rebuild's lock file. Figures in OUT_DIR/summary.json and rebuild.json.
set -e
build=$1; src=$2; out=$3; rate=${4:-1.5}; secs=${5:-60}; model=${6:-stub-embed}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
cli=$(program "$build" drovi-cli)
settings=$(program "$build" drovi-settings)
rm -rf "$out"; mkdir -p "$out"
copy_db "$src" "$out/db.sqlite"
ensure_stub
"$settings" --db "$out/db.sqlite" embeddingModel "$model" > "$out/settings.out" 2>&1
python3 "$here/prober.py" "$out/db.sqlite" "$out/prober.json" & prober=$!
sleep 0.5
t0=$(date +%s.%N)
( "$cli" --db "$out/db.sqlite" stats > "$out/rebuild.out" 2>&1; echo $? > "$out/rebuild.rc"; date +%s.%N > "$out/rebuild.end" ) &
rebuild=$!
# The asks begin once the rebuild has begun (its lock file or scratch file is there), 15 s at most.
for _ in $(seq 150); do
  [ -e "$out/db.sqlite.rebuild.sqlite" ] && break
  sleep 0.1
done
echo "asks begin $(echo "$(date +%s.%N) - $t0" | bc) s after the rebuilding start" > "$out/asks-begin.txt"
python3 "$here/asks.py" "$cli" "$out/db.sqlite" "$out" "$rate" "$secs" "$(basename "$out")"
wait $rebuild || true
kill -TERM $prober; wait $prober || true
backend=$(sqlite3 "$out/db.sqlite" "select value from kv where key='embedding.backend'")
python3 - "$out" "$t0" "$backend" <<'PY' | tee "$out/rebuild.json"
import json, sys
out, t0, backend = sys.argv[1], float(sys.argv[2]), sys.argv[3]
end = float(open(out + "/rebuild.end").read())
lines = [l.rstrip() for l in open(out + "/rebuild.out", errors="replace") if "mbedding" in l or "ector" in l or "locked" in l or "Failed" in l]
print(json.dumps({"rebuild_rc": int(open(out + "/rebuild.rc").read()), "rebuild_s": round(end - t0, 1),
                  "backend_after": backend, "rebuild_log": lines[:12]}, indent=1))
PY
python3 "$here/summarize.py" "$out" | tee "$out/summary.json"
