#!/usr/bin/env python3
"""prober.py DB OUT_JSON : takes the database's write lock over and over ("BEGIN IMMEDIATE",
"ROLLBACK", no busy timeout, 1 ms apart) until SIGTERM/SIGINT, and writes to OUT_JSON the longest
stretch during which it could not get the lock (ms), when that stretch began (unix time),
how many times it had the lock and how many attempts were refused."""
import json, signal, sqlite3, sys, time
db, out = sys.argv[1], sys.argv[2]
stop = False
def on_signal(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)
con = sqlite3.connect(db, timeout=0, isolation_level=None)
con.execute("PRAGMA busy_timeout = 0")
longest = 0.0; longest_at = None; taken = 0; refused = 0
blocked_since = None
top = []  # the ten longest stretches
def note(stretch, since):
    global longest, longest_at
    if stretch > longest:
        longest, longest_at = stretch, since
    top.append((round(stretch, 1), round(since, 3)))
    top.sort(reverse=True); del top[10:]
while not stop:
    t = time.time()
    try:
        con.execute("BEGIN IMMEDIATE")
        con.execute("ROLLBACK")
        taken += 1
        if blocked_since is not None:
            note((t - blocked_since) * 1000, blocked_since)
            blocked_since = None
    except sqlite3.OperationalError:
        refused += 1
        if blocked_since is None:
            blocked_since = t
    time.sleep(0.001)
if blocked_since is not None:
    note((time.time() - blocked_since) * 1000, blocked_since)
json.dump({"longest_ms": round(longest, 1), "longest_at": longest_at, "taken": taken,
           "refused": refused, "top": top}, open(out, "w"))
