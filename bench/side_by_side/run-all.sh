#!/bin/bash
# run-all.sh OLD_BUILD NEW_BUILD WEIGHED_DB OUT_ROOT
# Every side-by-side measurement of two builds on the same weighed database, each twice and
# alternated (old, new, old, new) so that a change in the machine's load falls on both:
# A (asks), B (a rebuild under asks), E (one start alone), D (ingest and extract). Each run's
# figures are in OUT_ROOT/<script>-<old|new>-<run>/, one line per run in OUT_ROOT/figures.txt.
# The weighing lock benchmark (C.sh) runs on its own databases: see README.md.
here=$(cd "$(dirname "$0")" && pwd)
old=$1; new=$2; db=$3; root=$4
mkdir -p "$root"
for script in A B E D; do
  for run in 1 2; do
    for which in old new; do
      build=$old; [ "$which" = new ] && build=$new
      dir="$root/$script-$which-$run"
      echo "== $script $which run $run ($(date -u +%T), load $(cut -d' ' -f1 /proc/loadavg))"
      "$here/$script.sh" "$build" "$db" "$dir" > "$dir.log" 2>&1 || echo "  $script.sh failed: see $dir.log"
      for f in summary.json rebuild.json summary.txt; do
        [ -f "$dir/$f" ] && echo "  $f: $(tr -d '\n' < "$dir/$f" | tr -s ' ')"
      done
    done
  done
done | tee "$root/figures.txt"
