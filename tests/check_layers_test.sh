#!/bin/sh
# The include-order check on a small built tree (fixtures/layers): as it is, the check passes;
# with the files of fixtures/layers/plants/ added, a link made and a file written that names a
# header by its absolute path, and built again, it must name every upward include the text
# shows (quoted or bracketed, indented or not, in a header or an ".inc" file, by #import, or
# asked about by __has_include), an include of an unlisted folder, a folder the list lacks,
# every include not named from src/ (relative to the file's folder, with "." or ".." in its
# path, or absolute), a header of the programs' folders (startup/, cli/), an include by a
# macro, <sqlite3.h> outside the database folder and every name of the SQLite C API there (a
# call, or a declaration of its own); and what only the build shows: the header a
# macro names, a header of a program's folder reached through "./", an absolute path or a
# link, and <sqlite3.h> opened by a program's file. Then it fails.
# Usage: check_layers_test.sh CHECK_SCRIPT FIXTURE_DIR WORK_DIR CMAKE GENERATOR CXX_COMPILER
set -u
check="$1" fixture="$2" work="$3" cmake="$4" generator="$5" compiler="$6"
rm -rf "$work"
mkdir -p "$work/tree"
cp -R "$fixture/CMakeLists.txt" "$fixture/src" "$work/tree/"
tree="$(cd "$work/tree" && pwd -P)"
build="$work/build"
build_fixture() {
  if ! log="$("$cmake" --build "$build" 2>&1)"; then
    printf 'the fixture did not build:\n%s\n' "$log"
    exit 1
  fi
}

# The plants warn (#import is an extension): flags from the environment stay out of the build.
if ! log="$(CXXFLAGS='' "$cmake" -S "$tree" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" 2>&1)"; then
  printf 'the fixture did not configure:\n%s\n' "$log"
  exit 1
fi
build_fixture
if ! output="$(bash "$check" "$tree" "$build" 2>&1)"; then
  printf 'expected the unplanted tree to pass; the check said:\n%s\n' "$output"
  exit 1
fi

cp -R "$fixture/plants/src" "$tree/"
ln -s ../../startup/startup.h "$tree/src/drovi/low/linked.h"
printf '// An upward include by an absolute path.\n#include "%s/src/drovi/high/b.h"\n' "$tree" \
  >"$tree/src/drovi/low/absolute.cpp"
# The build finds the new files itself (its folders are globbed again at each build).
build_fixture
expected="src/drovi/extra/ is not listed in src/drovi/layers.txt, so it has no place in the order
src/drovi/low/a.h:4: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:5: low/ includes drovi/high/, which lies above it
src/drovi/low/a.h:6: includes drovi/nowhere/, a folder src/drovi/layers.txt does not list
src/drovi/low/absolute.cpp:2: includes \"$tree/src/drovi/high/b.h\", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/by_macro.cpp:3: includes by a macro (HIGH_HEADER), a path the text does not show
src/drovi/low/dotted.cpp:2: includes \"./startup/startup.h\", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/imported.cpp:2: low/ includes drovi/high/, which lies above it
src/drovi/low/part.inc:2: low/ includes drovi/high/, which lies above it
src/drovi/low/programs.h:2: includes <startup/startup.h>, a header of src/startup/, which lies above the library
src/drovi/low/programs.h:3: includes <cli/commands.h>, a header of src/cli/, which lies above the library
src/drovi/low/programs.h:5: includes by a macro (HEADER_NAME), a path the text does not show
src/drovi/low/programs.h:6: low/ includes drovi/high/, which lies above it
src/drovi/low/relative.h:2: includes \"../high/b.h\", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:3: includes \"c.h\", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:4: includes \"drovi/low/../high/b.h\", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/relative.h:5: includes \"drovi/../drovi/high/b.h\", which is not named from src/ (drovi/<folder>/<file>)
src/drovi/low/sqlite_use.cpp:2: includes <sqlite3.h>, the SQLite C API, which only src/drovi/database/ uses
src/drovi/low/declares_sqlite.h:3: names sqlite3_close, the SQLite C API, which only src/drovi/database/ uses
src/drovi/low/sqlite_use.cpp:5: names sqlite3, the SQLite C API, which only src/drovi/database/ uses
src/drovi/low/sqlite_use.cpp:6: names sqlite3_open, the SQLite C API, which only src/drovi/database/ uses
src/drovi/low/sqlite_use.cpp:7: names sqlite3_exec, the SQLite C API, which only src/drovi/database/ uses
src/startup/opens_sqlite.cpp:4: names sqlite3_libversion_number, the SQLite C API, which only src/drovi/database/ uses
src/drovi/low/absolute.cpp: low/ opens src/drovi/high/b.h, which lies above it
src/drovi/low/by_macro.cpp: low/ opens src/drovi/high/b.h, which lies above it
src/drovi/low/dotted.cpp: low/ opens src/startup/startup.h, a file of src/startup/, which lies above the library
src/drovi/low/through_link.cpp: low/ opens src/drovi/low/linked.h (a link to src/startup/startup.h), a file of src/startup/, which lies above the library
src/startup/opens_sqlite.cpp: opens sqlite3.h, the SQLite C API, which only src/drovi/database/ uses"
output="$(bash "$check" "$tree" "$build" 2>&1)"
status=$?
if [ "$status" -ne 1 ] || [ "$output" != "$expected" ]; then
  printf 'expected exit status 1 and:\n%s\ngot status %s and:\n%s\n' "$expected" "$status" "$output"
  exit 1
fi
