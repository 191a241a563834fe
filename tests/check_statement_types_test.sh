#!/bin/sh
# The statement type (src/drovi/database/statements.h) on small files compiled with the
# library's flags: SQL outside src/drovi/database/ must not compile, whatever its form.
# - Each file under src/drovi/engine/ but declared_outside.cpp runs text of its own (a literal,
#   a lower-case raw string, text built at run time, a split literal, the type made directly):
#   it must be refused naming the statement type, and must compile with DROVI_TEST_SQL (as a
#   test program's file does), so that nothing but the statement refuses it.
# - declared_outside.cpp declares a statement with DROVI_SQL: refused, also with DROVI_TEST_SQL,
#   naming the check of the declaring file.
# - src/drovi/database/declared_inside.cpp declares and runs statements as a store does: it
#   compiles.
# Usage: check_statement_types_test.sh COMPILER FIXTURE_ROOT COMPILER_FLAG...
set -u
compiler="$1" root="$2"
shift 2
failed=0

# Compiles as far as the compiler's checks; prints the messages.
check() { "$compiler" "$@" -fsyntax-only 2>&1; }

for name in literal lower_case_raw_string run_time_text split_literal constructed; do
  file="$root/src/drovi/engine/$name.cpp"
  if output="$(check "$@" "$file")"; then
    echo "$name.cpp: compiled, expected it refused"
    failed=1
  elif ! printf '%s\n' "$output" | grep -q "drovi::Statement"; then
    printf '%s.cpp: refused without naming drovi::Statement:\n%s\n' "$name" "$output"
    failed=1
  fi
  if ! output="$(check "$@" -DDROVI_TEST_SQL "$file")"; then
    printf '%s.cpp: does not compile with DROVI_TEST_SQL either:\n%s\n' "$name" "$output"
    failed=1
  fi
done

for flag in -UDROVI_TEST_SQL -DDROVI_TEST_SQL; do
  if output="$(check "$@" "$flag" "$root/src/drovi/engine/declared_outside.cpp")"; then
    echo "declared_outside.cpp ($flag): compiled, expected it refused"
    failed=1
  elif ! printf '%s\n' "$output" | grep -q "sqlIsDeclaredOnlyInSrcDroviDatabase"; then
    printf 'declared_outside.cpp (%s): refused for another reason:\n%s\n' "$flag" "$output"
    failed=1
  fi
done

if ! output="$(check "$@" "$root/src/drovi/database/declared_inside.cpp")"; then
  printf 'declared_inside.cpp: refused:\n%s\n' "$output"
  failed=1
fi
exit "$failed"
