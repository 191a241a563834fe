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
# - A statement handed to another store: as a Statement (database/hands_out_statement.cpp),
#   refused naming drovi::Statement by every compiler; as it is, run by forecast_store.cpp
#   compiled after question_store.cpp as one unity batch compiles them, refused naming
#   statementRunsOnlyInTheFileThatDeclaresIt by a compiler that reads the caller's file while
#   compiling (g++, also run here when it is installed); clang up to 17 compiles it, and the
#   call throws when it runs (DeclaredStatements.AStatementRunsOnlyInTheFileThatDeclaresIt).
# - src/drovi/database/declared_inside.cpp declares and runs statements as a store does, a
#   text of several statements among them, through a helper of its own and a header's helper
#   that runs its caller's statement, and the fixture's schema.cpp declares a migration script:
#   both compile (so each refusal above is for its file's place alone).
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
database/hands_out_statement.cpp drovi::Statement
FILES

database="$root/src/drovi/database"
# The compilers to try: the one given, and g++ beside it when it is installed.
compilers="$compiler"
if [ "${compiler##*/}" != "g++" ] && command -v g++ >/dev/null 2>&1; then compilers="$compiler g++"; fi
if ! output="$(check "$@" -include "$database/declared_inside.cpp" "$database/schema.cpp")"; then
  printf 'declared_inside.cpp and schema.cpp: refused:\n%s\n' "$output"
  failed=1
fi
for each in $compilers; do
  # Whether this compiler reads a caller's file while compiling (statements.h says).
  checked="$(printf '#include "drovi/database/statements.h"\nDROVI_STATEMENT_CALLER_CHECKED_WHILE_COMPILING\n' |
    "$each" "$@" -E -x c++ - 2>/dev/null | tail -n 1)"
  output="$("$each" "$@" -fsyntax-only -include "$database/question_store.cpp" "$database/forecast_store.cpp" 2>&1)"
  status=$?
  if [ "$checked" = 1 ]; then
    if [ "$status" -eq 0 ]; then
      echo "$each: forecast_store.cpp runs question_store.cpp's statement: compiled, expected it refused"
      failed=1
    elif ! printf '%s\n' "$output" | grep -q statementRunsOnlyInTheFileThatDeclaresIt; then
      printf '%s: forecast_store.cpp: refused, but not by statementRunsOnlyInTheFileThatDeclaresIt:\n%s\n' "$each" "$output"
      failed=1
    fi
  elif [ "$checked" = 0 ]; then
    if [ "$status" -ne 0 ]; then
      printf '%s: forecast_store.cpp: refused while compiling, which this compiler cannot:\n%s\n' "$each" "$output"
      failed=1
    fi
  else
    echo "$each: cannot read DROVI_STATEMENT_CALLER_CHECKED_WHILE_COMPILING from statements.h"
    failed=1
  fi
done
exit "$failed"
