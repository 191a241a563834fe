#!/bin/sh
# The statement type (src/drovi/database/statements.h) on small files compiled with the
# library's flags: SQL outside src/drovi/database/ must not compile, whatever its form.
# - Each file under src/drovi/engine/ but declared_outside.cpp runs text of its own (a literal,
#   a lower-case raw string, text built at run time, a split literal, the type made directly):
#   each must be refused naming the statement type, and all of them must compile together
#   after tests/support/test_sql.h (as a test program's files do), so that nothing but the
#   statement refuses them.
# - Statements declared where they may not be, each refused naming its own check: with
#   DROVI_SQL outside the folder (declared_outside.cpp), in a header of the folder that another
#   store includes and runs (shared_statement.h), and a script outside schema.cpp
#   (store_script.cpp).
# - src/drovi/database/declared_inside.cpp declares and runs statements as a store does, a
#   text of several statements among them, and the fixture's schema.cpp declares a migration
#   script: both compile (so each refusal above is for its file's place alone).
# Usage: check_statement_types_test.sh COMPILER FIXTURE_ROOT COMPILER_FLAG...
set -u
compiler="$1" root="$2"
shift 2
failed=0

# Compiles as far as the compiler's checks; prints the messages.
check() { "$compiler" "$@" -fsyntax-only 2>&1; }

engine="$root/src/drovi/engine"
outside="literal lower_case_raw_string run_time_text split_literal constructed"
together=""
for name in $outside; do
  file="$engine/$name.cpp"
  together="$together -include $file"
  if output="$(check "$@" "$file")"; then
    echo "$name.cpp: compiled, expected it refused"
    failed=1
  elif ! printf '%s\n' "$output" | grep -q "drovi::Statement"; then
    printf '%s.cpp: refused without naming drovi::Statement:\n%s\n' "$name" "$output"
    failed=1
  fi
done
# shellcheck disable=SC2086 # one word per file
if ! output="$(check "$@" -include "$(dirname "$0")/support/test_sql.h" $together -x c++ /dev/null)"; then
  printf 'with text statements switched on the files do not compile either:\n%s\n' "$output"
  failed=1
fi

# Each file that declares a statement where it may not, and the check its refusal names.
while read -r file reason; do
  if output="$(check "$@" "$root/src/drovi/$file")"; then
    echo "$file: compiled, expected it refused"
    failed=1
  elif ! printf '%s\n' "$output" | grep -q "$reason"; then
    printf '%s: refused, but not by %s:\n%s\n' "$file" "$reason" "$output"
    failed=1
  fi
done <<'FILES'
engine/declared_outside.cpp sqlIsDeclaredOnlyInSrcDroviDatabase
database/runs_shared_statement.cpp sqlIsDeclaredOnlyInTheStoreSourceFileThatRunsIt
database/store_script.cpp sqlScriptsAreOnlyTheSchemasMigrations
FILES

database="$root/src/drovi/database"
if ! output="$(check "$@" -include "$database/declared_inside.cpp" "$database/schema.cpp")"; then
  printf 'declared_inside.cpp and schema.cpp: refused:\n%s\n' "$output"
  failed=1
fi
exit "$failed"
