# Sourced by the tests of the tree checks (scripts/check-*): runs the check CHECK_SCRIPT on
# FIXTURE_ROOT, a small tree with faults, and exits 1 with a message unless the check fails
# with exit status 1 and prints exactly $expected.
# Usage: set expected, then `. support/expect_check_failure.sh` with "$@" = CHECK_SCRIPT FIXTURE_ROOT.
output="$(bash "$1" "$2" 2>&1)"
status=$?
if [ "$status" -ne 1 ]; then
  echo "expected exit status 1, got $status"
  exit 1
fi
if [ "$output" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$output"
  exit 1
fi
