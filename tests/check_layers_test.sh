#!/bin/sh
# The include-order check on a small tree with one fault of each kind: it must name every
# upward include (quoted or bracketed, indented or not, in a header or an ".inc" file, or asked
# about by __has_include), an include of an unlisted folder, a folder the list lacks, every
# include not named from src/ (relative to the file's folder, or with ".." in its path), a
# header of the programs' folders (startup/, cli/) and an include by a macro; pass the
# allowed includes and comments, and fail.
# Usage: check_layers_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/extra/ is not listed in src/drovi/layers.txt, so it has no place in the order
src/drovi/low/a.h:4: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:5: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:6: includes drovi/nowhere/, a folder src/drovi/layers.txt does not list
src/drovi/low/part.inc:2: low/ includes drovi/high/, which lies above it
src/drovi/low/programs.h:2: includes <startup/startup.h>, a header of src/startup/, which lies above the library
src/drovi/low/programs.h:3: includes <cli/commands.h>, a header of src/cli/, which lies above the library
src/drovi/low/programs.h:5: includes by a macro (HEADER_NAME), a path the check cannot read
src/drovi/low/programs.h:6: low/ includes drovi/high/, which lies above it
src/drovi/low/relative.h:2: includes "../high/b.h", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:3: includes "c.h", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:4: includes "drovi/low/../high/b.h", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:5: includes "drovi/../drovi/high/b.h", which is not named from src/ (drovi/<folder>/<file>)'
. "$(dirname "$0")/support/expect_check_failure.sh"
