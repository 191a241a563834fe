#!/usr/bin/env python3
"""asks.py CLI DB OUT_DIR [RATE=1.5] [SECONDS=60] [TAG=run]

Starts `CLI --db DB ask "<a question of its own>"` RATE times a second for SECONDS seconds
(all running side by side), waits for all, and writes OUT_DIR/asks.tsv: index, exit status,
start (unix time), wall seconds, whether the output holds "database is locked", "Event weights
not stored", "Waiting for the database". Each process's output is in OUT_DIR/ask-N.out."""
import os, subprocess, sys, threading, time
cli, db, out = sys.argv[1], sys.argv[2], sys.argv[3]
rate = float(sys.argv[4]) if len(sys.argv) > 4 else 1.5
seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 60
tag = sys.argv[6] if len(sys.argv) > 6 else "run"
os.makedirs(out, exist_ok=True)
count = int(round(rate * seconds))
PLACES = ["Rotterdam", "Santos", "Mombasa", "Busan", "Antwerp", "Durban", "Valparaiso", "Gdansk", "Chittagong"]
rows = [None] * count
def run(i, start_at):
    delay = start_at - time.time()
    if delay > 0:
        time.sleep(delay)
    text = "Will the dock strike at %s (case %d of %s) end before %d March 2027?" % (
        PLACES[i % len(PLACES)], i, tag, 1 + i % 28)
    path = os.path.join(out, "ask-%d.out" % i)
    t0 = time.time()
    with open(path, "wb") as f:
        rc = subprocess.call([cli, "--db", db, "ask", text], stdout=f, stderr=subprocess.STDOUT)
    wall = time.time() - t0
    body = open(path, "rb").read().decode("utf-8", "replace")
    rows[i] = (i, rc, t0, wall, "database is locked" in body, "Event weights not stored" in body,
               "Waiting for the database" in body)
t0 = time.time() + 0.2
threads = [threading.Thread(target=run, args=(i, t0 + i / rate)) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
with open(os.path.join(out, "asks.tsv"), "w") as f:
    f.write("i\trc\tstart\twall_s\tlocked\tweights_not_stored\twaiting\n")
    for r in rows:
        f.write("%d\t%d\t%.3f\t%.3f\t%d\t%d\t%d\n" % (r[0], r[1], r[2], r[3], r[4], r[5], r[6]))
