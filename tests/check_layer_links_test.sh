#!/bin/sh
# The link-order check on a small library of two folders whose lower folder calls the upper
# one through a declaration of its own, with no include the include check could see: it must
# name that reference and its call of a program's library above every folder (and not the
# lower folder's use of its own second object, of the C library, or the upper folder's use of
# the lower one), and fail.
# Usage: check_layer_links_test.sh CHECK_SCRIPT LAYERS LOW_ARCHIVE HIGH_ARCHIVE PROGRAM_ARCHIVE
set -u
expected='low/ uses fixture::programLine(), defined only above it, in startup/
low/ uses fixture::highValue(int), defined only above it, in high/'
set -- "$1" "$2" "low=$3" "high=$4" "+startup=$5"
. "$(dirname "$0")/support/expect_check_failure.sh"
