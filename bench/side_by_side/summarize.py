#!/usr/bin/env python3
"""summarize.py OUT_DIR : one line of figures of a run of asks.py (and the prober's, when there)."""
import json, os, statistics, sys
out = sys.argv[1]
rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(out, "asks.tsv"))][1:]
rc = [int(r[1]) for r in rows]; wall = [float(r[3]) for r in rows]
failed = [float(r[3]) for r in rows if int(r[1]) != 0]
ok = [float(r[3]) for r in rows if int(r[1]) == 0]
res = {
    "asks": len(rows), "failed": sum(1 for x in rc if x != 0),
    "locked_in_output": sum(int(r[4]) for r in rows),
    "weights_not_stored": sum(int(r[5]) for r in rows),
    "waiting_line": sum(int(r[6]) for r in rows),
    "median_s": round(statistics.median(wall), 2), "worst_s": round(max(wall), 2),
    "median_ok_s": round(statistics.median(ok), 2) if ok else None,
    "median_failed_s": round(statistics.median(failed), 2) if failed else None,
    "first_s": round(wall[0], 2),
}
p = os.path.join(out, "prober.json")
if os.path.exists(p):
    pr = json.load(open(p))
    res["prober_longest_ms"] = pr["longest_ms"]; res["prober_taken"] = pr["taken"]
    res["prober_top5_ms"] = [t[0] for t in pr["top"][:5]]
print(json.dumps(res))
