#!/bin/bash
# C.sh BUILD_DIR KEEP_DIR EVENTS OUT_FILE [FILTER=.]
# The weighing lock benchmark of BUILD_DIR (bench/bench_weighing_lock_bench) at EVENTS events on
# the databases kept in KEEP_DIR (built at first use, then shared by every build), cases matching
# FILTER (AllDue, NewQuestion). Each case's lines "CASE: pass P ms, longest lock L ms, probes N,
# weights hash H" land in OUT_FILE, the whole output beside it (OUT_FILE.full).
set -e
build=$1; keep=$2; events=$3; out=$4; filter=${5:-.}
bench="$build/bench/bench_weighing_lock_bench"
[ -x "$bench" ] || { echo "no $bench" >&2; exit 2; }
mkdir -p "$keep" "$(dirname "$out")"
DROVI_BENCH_KEEP_DIR="$keep" DROVI_BENCH_WEIGHING_EVENTS="$events" "$bench" --benchmark_filter="$filter" \
  > "$out.full" 2>&1
grep -E '^(new-question|all-due): pass' "$out.full" | tee "$out"
