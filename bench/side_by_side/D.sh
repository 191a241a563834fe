#!/bin/bash
# D.sh BUILD_DIR WEIGHED_DB OUT_DIR [FEEDS=6] [EXTRACT_N=240]
# The longest write transactions of `ingest` and of `extract`, as the outside prober sees them,
# on a fresh copy of WEIGHED_DB (OUT_DIR/db.sqlite) with FEEDS large RSS feeds of the loopback
# stub switched on (FEED_ITEMS items each, 400 unless set; the seeded sources stay off), then
# `extract EXTRACT_N` on what the ingest stored, the stub answering as the model.
# Figures in OUT_DIR/summary.json; each command's output in ingest.out and extract.out.
set -e
build=$1; src=$2; out=$3; feeds=${4:-6}; n=${5:-240}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
cli=$(program "$build" drovi-cli)
rm -rf "$out"; mkdir -p "$out"
copy_db "$src" "$out/db.sqlite"
ensure_stub
for i in $(seq "$feeds"); do
  sqlite3 "$out/db.sqlite" "INSERT INTO source(kind, name, url, enabled) VALUES ('rss', 'Stub feed $i', 'http://127.0.0.1:$STUB_PORT/feeds/$i.xml', 1);"
done
measured() {  # measured NAME ARGS... : one command with the prober beside it
  local name=$1; shift
  python3 "$here/prober.py" "$out/db.sqlite" "$out/prober-$name.json" & local prober=$!
  sleep 0.5
  local t0=$(date +%s.%N)
  set +e; "$cli" --db "$out/db.sqlite" "$@" > "$out/$name.out" 2>&1; echo $? > "$out/$name.rc"; set -e
  echo "$(date +%s.%N) - $t0" | bc > "$out/$name.wall"
  sleep 0.3
  kill -TERM $prober; wait $prober || true
}
measured ingest ingest
measured extract extract "$n"
python3 - "$out" <<'PY' | tee "$out/summary.json"
import json, sys
out = sys.argv[1]
res = {}
for name in ("ingest", "extract"):
    p = json.load(open("%s/prober-%s.json" % (out, name)))
    body = open("%s/%s.out" % (out, name), errors="replace").read()
    res[name] = {"rc": int(open("%s/%s.rc" % (out, name)).read()), "wall_s": round(float(open("%s/%s.wall" % (out, name)).read()), 1),
                 "prober_longest_ms": p["longest_ms"], "prober_top5_ms": [t[0] for t in p["top"][:5]],
                 "locked_in_output": body.count("database is locked"),
                 "lines": [l for l in body.splitlines() if "Fetched" in l or "Graph updated" in l or "Failed" in l or "not stored" in l][:6]}
print(json.dumps(res, indent=1))
PY
