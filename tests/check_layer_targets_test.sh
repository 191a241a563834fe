#!/bin/sh
# The link-order check of the CMake configuration (cmake/layer_links.cmake) on a small tree of
# folder libraries (fixtures/layer_targets): configured plainly, where every link points down
# by way of aliases, interface, static and object libraries, conditions and a short target
# name, it must pass; configured with the faults planted, it must fail and name exactly those
# links, and the generator expression it cannot read.
# Usage: check_layer_targets_test.sh CMAKE GENERATOR C_COMPILER FIXTURE_DIR BUILD_DIR LAYER_LINKS_MODULE
set -u
cmake="$1" generator="$2" compiler="$3" fixture="$4" build="$5" module="$6"
configure() {
  rm -rf "$build"
  "$cmake" -S "$fixture" -B "$build" -G "$generator" -DCMAKE_C_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Debug \
    -DDROVI_LAYER_LINKS="$module" "$@" 2>&1
}
if ! output="$(configure)"; then
  printf 'expected the plain configuration to pass; it failed:\n%s\n' "$output"
  exit 1
fi
output="$(configure -DFX_PLANTS=ON)"
status=$?
if [ "$status" -eq 0 ]; then
  echo "expected the configuration with the faults to fail; it passed:"
  echo "$output"
  exit 1
fi
# CMake wraps long messages: compare with the blanks of the output folded.
folded="$(printf '%s' "$output" | tr -s ' \n' '  ')"
found="$(printf '%s' "$folded" | grep -oE 'fx_[a-z]* links (fx_[a-z]*, which does not lie below the folder [a-z]* in layers.txt|through \$<[A-Z_]*:...>)')"
expected='fx_low links fx_high, which does not lie below the folder low in layers.txt
fx_low links fx_mid, which does not lie below the folder low in layers.txt
fx_low links fx_top, which does not lie below the folder low in layers.txt
fx_low links fx_program, which does not lie below the folder low in layers.txt
fx_mid links fx_all, which does not lie below the folder mid in layers.txt
fx_mid links fx_high, which does not lie below the folder mid in layers.txt
fx_mid links fx_top, which does not lie below the folder mid in layers.txt
fx_mid links through $<LOWER_CASE:...>
fx_high links fx_top, which does not lie below the folder high in layers.txt
fx_high links fx_program, which does not lie below the folder high in layers.txt'
if [ "$found" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\nfull output:\n%s\n' "$expected" "$found" "$output"
  exit 1
fi
