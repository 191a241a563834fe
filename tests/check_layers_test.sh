#!/bin/sh
# The include-order check on a small tree with one fault of each kind: it must name every
# upward include (quoted or bracketed, indented or not), an include of an unlisted folder and
# a folder the list lacks, pass the allowed includes and comments, and fail.
# Usage: check_layers_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/extra/ is not listed in src/drovi/layers.txt, so it has no place in the order
src/drovi/low/a.h:4: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:5: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:6: includes drovi/nowhere/, a folder src/drovi/layers.txt does not list'
output="$(bash "$1" "$2" 2>&1)"
status=$?
if [ "$status" -ne 1 ]; then
  echo "expected exit status 1, got $status"
  exit 1
fi
if [ "$output" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$output"
  exit 1
fi
