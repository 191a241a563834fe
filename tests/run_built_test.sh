#!/usr/bin/env bash
# scripts/run-built against a stand-in project whose "drovi-cli" takes a second to build and
# counts its builds: two calls at once make one build and both run the new program; a call
# with nothing to build writes nothing to standard error; a change is built once, again by
# whichever call comes first.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/scripts"
cp "$here/scripts/run-built" "$here/scripts/drovi" "$root/scripts/"
printf '#!/bin/sh\n' >"$root/scripts/install-deps"
chmod +x "$root/scripts/install-deps"
cat >"$root/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(standin NONE)
set(cli "${CMAKE_BINARY_DIR}/src/cli/drovi-cli")
add_custom_command(OUTPUT "${cli}" COMMAND sh "${CMAKE_SOURCE_DIR}/make-cli.sh" "${cli}"
                   DEPENDS "${CMAKE_SOURCE_DIR}/version.txt" VERBATIM)
add_custom_target(drovi-cli DEPENDS "${cli}")
CMAKE
cat >"$root/make-cli.sh" <<'SH'
set -e
sleep 1
echo built >>"$(dirname "$0")/builds.log"
mkdir -p "$(dirname "$1")"
printf '#!/bin/sh\necho "cli %s $*"\n' "$(cat "$(dirname "$0")/version.txt")" >"$1.tmp"
chmod +x "$1.tmp"
mv "$1.tmp" "$1"
SH
echo v1 >"$root/version.txt"

fail() { echo "run_built_test: $*" >&2; exit 1; }
both() {
  "$root/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" &
  local first=$!
  "$root/scripts/drovi" hello >"$root/b.out" 2>"$root/b.err" || fail "the second call failed: $(cat "$root/b.err")"
  wait "$first" || fail "the first call failed: $(cat "$root/a.err")"
}
builds() { wc -l <"$root/builds.log" | tr -d ' '; }

both
[ "$(cat "$root/a.out")" = "cli v1 hello" ] || fail "first call printed '$(cat "$root/a.out")'"
[ "$(cat "$root/b.out")" = "cli v1 hello" ] || fail "second call printed '$(cat "$root/b.out")'"
[ "$(builds)" = 1 ] || fail "two calls at once built $(builds) times"

"$root/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err"
[ ! -s "$root/a.err" ] || fail "a call with nothing to build wrote: $(cat "$root/a.err")"

echo v2 >"$root/version.txt"
both
[ "$(cat "$root/a.out")" = "cli v2 hello" ] || fail "after a change the first call ran '$(cat "$root/a.out")'"
[ "$(cat "$root/b.out")" = "cli v2 hello" ] || fail "after a change the second call ran '$(cat "$root/b.out")'"
[ "$(builds)" = 2 ] || fail "a change was built $(($(builds) - 1)) times"
echo "run_built_test: passed"
