#!/bin/sh
# The link-order check on a small library of two folders whose lower folder calls the upper
# one through a declaration of its own, with no include the include check could see: it must
# name that one reference (and not the lower folder's use of its own second object, of the C
# library, or the upper folder's use of the lower one), and fail.
# Usage: check_layer_links_test.sh CHECK_SCRIPT LAYERS LOW_ARCHIVE HIGH_ARCHIVE
set -u
expected='low/ uses fixture::highValue(int), defined only above it, in high/'
output="$(bash "$1" "$2" "low=$3" "high=$4" 2>&1)"
status=$?
if [ "$status" -ne 1 ]; then
  printf 'expected exit status 1, got %s\n%s\n' "$status" "$output"
  exit 1
fi
if [ "$output" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$output"
  exit 1
fi
