#!/bin/sh
# The include-order check on a small tree with one fault of each kind: it must name every
# upward include (quoted or bracketed, indented or not), an include of an unlisted folder, a
# folder the list lacks and every include not named from src/ (relative to the file's folder,
# or with ".." in its path), pass the allowed includes and comments, and fail.
# Usage: check_layers_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/extra/ is not listed in src/drovi/layers.txt, so it has no place in the order
src/drovi/low/a.h:4: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:5: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:6: includes drovi/nowhere/, a folder src/drovi/layers.txt does not list
src/drovi/low/relative.h:2: includes "../high/b.h", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:3: includes "c.h", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:4: includes "drovi/low/../high/b.h", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:5: includes "drovi/../drovi/high/b.h", which is not named from src/ (drovi/<folder>/<file>)'
. "$(dirname "$0")/support/expect_check_failure.sh"
