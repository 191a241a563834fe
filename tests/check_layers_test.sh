#!/bin/sh
# The include-order check on a small tree with one fault of each kind: it must name every
# upward include (quoted or bracketed, indented or not), an include of an unlisted folder and
# a folder the list lacks, pass the allowed includes and comments, and fail.
# Usage: check_layers_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/extra/ is not listed in ARCHITECTURE.md, so it has no place in the order
src/drovi/low/a.h:4: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:5: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:6: includes drovi/nowhere/, a folder ARCHITECTURE.md does not list'
. "$(dirname "$0")/support/expect_check_failure.sh"
