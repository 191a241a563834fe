#!/bin/sh
# The statement type (src/drovi/database/statements.h) on small files compiled with the
# library's flags: SQL outside src/drovi/database/ must not compile, whatever its form.
# - Each file under src/drovi/engine/ but declared_outside.cpp runs text of its own (a literal,
#   a lower-case raw string, text built at run time, a split literal, the type made directly):
#   each must be refused naming the statement type, and all of them must compile together
#   after tests/support/test_sql.h (as a test program's files do), so that nothing but the
#   statement refuses them.
# - declared_outside.cpp declares a statement with DROVI_SQL: refused, naming the check of the
#   declaring file.
# - src/drovi/database/declared_inside.cpp declares and runs statements as a store does: it
#   compiles (and shows that declared_outside.cpp is refused for its folder alone).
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

if output="$(check "$@" "$engine/declared_outside.cpp")"; then
  echo "declared_outside.cpp: compiled, expected it refused"
  failed=1
elif ! printf '%s\n' "$output" | grep -q "sqlIsDeclaredOnlyInSrcDroviDatabase"; then
  printf 'declared_outside.cpp: refused for another reason:\n%s\n' "$output"
  failed=1
fi

if ! output="$(check "$@" "$root/src/drovi/database/declared_inside.cpp")"; then
  printf 'declared_inside.cpp: refused:\n%s\n' "$output"
  failed=1
fi
exit "$failed"
