#!/usr/bin/env python3
"""waiter.py DB OUT_JSON : a writer that waits with SQLite's own busy handler, as the program did
before its own steps of 20 ms: "BEGIN IMMEDIATE" (busy timeout 10 s: sleeps of 1, 2, 5 ... then 100 ms), then "ROLLBACK",
200 ms apart, until SIGTERM. Writes each wait (ms) and how many hit the 10 s bound."""
import json, signal, sqlite3, sys, time
db, out = sys.argv[1], sys.argv[2]
stop = False
def on_signal(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_signal)
con = sqlite3.connect(db, timeout=10, isolation_level=None)
waits = []; timeouts = 0
while not stop:
    t = time.time()
    try:
        con.execute("BEGIN IMMEDIATE"); con.execute("ROLLBACK")
        waits.append(round((time.time() - t) * 1000, 1))
    except sqlite3.OperationalError:
        timeouts += 1
        waits.append(round((time.time() - t) * 1000, 1))
    time.sleep(0.2)
json.dump({"longest_ms": max(waits) if waits else 0, "attempts": len(waits), "timeouts_10s": timeouts,
           "top": sorted(waits, reverse=True)[:10]}, open(out, "w"))
