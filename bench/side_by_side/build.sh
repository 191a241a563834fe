#!/bin/bash
# build.sh SRC_DIR BUILD_DIR : Release build of drovi-cli, drovi-settings (and the weighing lock
# bench where the tree has it).
set -e
src=$1; out=$2
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDROVI_BUILD_TESTS=OFF -DDROVI_BUILD_BENCH=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets="drovi-cli drovi-settings"
if ninja -C "$out" -t targets all | grep -q '^bench_weighing_lock_bench:'; then targets="$targets bench_weighing_lock_bench"; fi
ninja -C "$out" -j3 $targets
