#!/usr/bin/env bash
# scripts/run-built against a stand-in project whose "drovi-cli" takes a moment to build and
# counts its builds, with a cmake on PATH that notes every build it is asked for: two calls at
# once make one build, both run the new program, and only the one that waits for the build says
# so; a call with nothing to build asks nothing of the build tools and writes nothing to standard
# error, nor do calls at once with nothing to build; a change is built once, again by whichever
# call comes first, and only the first build of the folder is called the first; a build stopped
# by Ctrl-C says it was interrupted, leaves no holder's mark, and the next call builds; the
# script works through symbolic links to it or to its folder; and a first run on a machine
# that cannot reach the package registries (the project's own scripts/install-deps, with
# stand-ins for apt-get and npm that are refused) says in one line what failed, where the
# tools' messages went and what to do, keeps their noise off the terminal and leaves nothing
# behind, ends at once with 130 and a line that says so on Ctrl-C while it installs, and runs
# once the registries answer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
project="$root/project"
mkdir -p "$project/scripts" "$root/bin"
cp "$here/scripts/run-built" "$here/scripts/drovi" "$project/scripts/"
printf '#!/bin/sh\n' >"$project/scripts/install-deps"
chmod +x "$project/scripts/install-deps"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(standin NONE)
set(cli "${CMAKE_BINARY_DIR}/src/cli/drovi-cli")
add_custom_command(OUTPUT "${cli}" COMMAND sh "${CMAKE_SOURCE_DIR}/make-cli.sh" "${cli}"
                   DEPENDS "${CMAKE_SOURCE_DIR}/version.txt" VERBATIM)
add_custom_target(drovi-cli DEPENDS "${cli}")
CMAKE
# The build's log, its pause and its start mark live outside the project, as a real build
# writes only under build/.
cat >"$project/make-cli.sh" <<SH
set -e
touch "$root/started"
sleep "\$(cat "$root/pause")"
echo built >>"$root/builds.log"
mkdir -p "\$(dirname "\$1")"
printf '#!/bin/sh\necho "cli %s \$*"\n' "\$(cat "\$(dirname "\$0")/version.txt")" >"\$1.tmp"
chmod +x "\$1.tmp"
mv "\$1.tmp" "\$1"
SH
echo 1 >"$root/pause"
echo v1 >"$project/version.txt"
# cmake as found on PATH, noting each build it is asked for.
real_cmake="$(command -v cmake)"
cat >"$root/bin/cmake" <<SH
#!/bin/sh
[ "\$1" = "--build" ] && echo "\$*" >>"$root/cmake-builds.log"
exec "$real_cmake" "\$@"
SH
chmod +x "$root/bin/cmake"
export PATH="$root/bin:$PATH"
: >"$root/cmake-builds.log"

fail() { echo "run_built_test: $*" >&2; exit 1; }
both() {
  "$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" &
  local first=$!
  "$project/scripts/drovi" hello >"$root/b.out" 2>"$root/b.err" || fail "the second call failed: $(cat "$root/b.err")"
  wait "$first" || fail "the first call failed: $(cat "$root/a.err")"
}
builds() { wc -l <"$root/builds.log" | tr -d ' '; }
asked() { wc -l <"$root/cmake-builds.log" | tr -d ' '; }
said() { cat "$root/a.err" "$root/b.err"; }

both
[ "$(cat "$root/a.out")" = "cli v1 hello" ] || fail "first call printed '$(cat "$root/a.out")'"
[ "$(cat "$root/b.out")" = "cli v1 hello" ] || fail "second call printed '$(cat "$root/b.out")'"
[ "$(builds)" = 1 ] || fail "two calls at once built $(builds) times"
[ "$(said | grep -c 'first build of drovi-cli')" = 1 ] || fail "the first build was not announced once as the first: $(said)"
[ "$(said | grep -c 'waiting for another build')" = 1 ] || fail "the call that waited for the build did not say so once: $(said)"

# Nothing to build: the program runs at once, no build is asked for, nothing is said.
asked_before="$(asked)"
"$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err"
[ ! -s "$root/a.err" ] || fail "a call with nothing to build wrote: $(cat "$root/a.err")"
[ "$(cat "$root/a.out")" = "cli v1 hello" ] || fail "a call with nothing to build printed '$(cat "$root/a.out")'"
[ "$(asked)" = "$asked_before" ] || fail "a call with nothing to build asked cmake: $(tail -n 1 "$root/cmake-builds.log")"
# Several at once with nothing to build: none waits, none says anything.
for n in 1 2 3 4; do "$project/scripts/drovi" hello >"$root/c$n.out" 2>"$root/c$n.err" & done
wait
for n in 1 2 3 4; do
  [ ! -s "$root/c$n.err" ] || fail "call $n of four at once with nothing to build wrote: $(cat "$root/c$n.err")"
  [ "$(cat "$root/c$n.out")" = "cli v1 hello" ] || fail "call $n of four printed '$(cat "$root/c$n.out")'"
done
[ "$(asked)" = "$asked_before" ] || fail "calls at once with nothing to build asked cmake"

# A change: built once, by one call, not called the first build; the next call is quiet again.
echo v2 >"$project/version.txt"
both
[ "$(cat "$root/a.out")" = "cli v2 hello" ] || fail "after a change the first call ran '$(cat "$root/a.out")'"
[ "$(cat "$root/b.out")" = "cli v2 hello" ] || fail "after a change the second call ran '$(cat "$root/b.out")'"
[ "$(builds)" = 2 ] || fail "a change was built $(($(builds) - 1)) times"
[ "$(said | grep -c 'building drovi-cli')" = 1 ] || fail "the rebuild was not announced once: $(said)"
! said | grep -q 'first build' || fail "a rebuild was called the first build: $(said)"
"$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err"
[ ! -s "$root/a.err" ] || fail "a call after the rebuild wrote: $(cat "$root/a.err")"

# A new file in the project's folders asks the build again (ninja finds nothing to do: quiet).
asked_before="$(asked)"
touch "$project/notes.txt"
"$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err"
[ "$(asked)" = "$((asked_before + 1))" ] || fail "a new file in the project did not ask for a build"
[ ! -s "$root/a.err" ] || fail "a build with nothing to do wrote: $(cat "$root/a.err")"

# Ctrl-C during a build (SIGINT to the call's process group, as a terminal sends it): it says
# the build was interrupted, not that it failed, and ends with 130; the next call builds.
echo v3 >"$project/version.txt"
echo 30 >"$root/pause"
rm -f "$root/started"
set -m
"$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" &
call=$!
set +m
for _ in $(seq 300); do
  [ -e "$root/started" ] && break
  sleep 0.1
done
[ -e "$root/started" ] || fail "the build to interrupt never began: $(cat "$root/a.err")"
kill -INT -- "-$call"
status=0
wait "$call" || status=$?
[ "$status" = 130 ] || fail "an interrupted build ended with $status: $(cat "$root/a.err")"
grep -q 'drovi: the build of drovi-cli was interrupted' "$root/a.err" || fail "an interrupted build did not say so: $(cat "$root/a.err")"
! grep -q 'the build failed' "$root/a.err" || fail "an interrupted build said it failed: $(cat "$root/a.err")"
[ ! -e "$project/build/release.building" ] || fail "an interrupted build left build/release.building"
echo 0 >"$root/pause"
"$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" || fail "the call after an interrupted build failed: $(cat "$root/a.err")"
[ "$(cat "$root/a.out")" = "cli v3 hello" ] || fail "after an interrupted build the next call ran '$(cat "$root/a.out")'"

# Through symbolic links, as a user puts the script on PATH: a link to the script, a link to
# that link, a relative link, and the scripts folder reached through a link to it. Each runs
# the built program at once and says nothing.
mkdir -p "$root/links/deeper"
ln -s "$project/scripts/drovi" "$root/links/drovi"
ln -s "$root/links/drovi" "$root/links/deeper/drovi-again"
ln -s ../../project/scripts/drovi "$root/links/deeper/drovi-relative"
ln -s "$project/scripts" "$root/links/scripts"
asked_before="$(asked)"
for link in links/drovi links/deeper/drovi-again links/deeper/drovi-relative links/scripts/drovi; do
  (cd "$root/links/deeper" && "$root/$link" hello) >"$root/a.out" 2>"$root/a.err" ||
    fail "a call through $link failed: $(cat "$root/a.err")"
  [ "$(cat "$root/a.out")" = "cli v3 hello" ] || fail "a call through $link printed '$(cat "$root/a.out")'"
  [ ! -s "$root/a.err" ] || fail "a call through $link wrote: $(cat "$root/a.err")"
done
[ "$(asked)" = "$asked_before" ] || fail "a call through a link asked for a build"
# A first run without the registries: a new clone with the project's own install-deps, and
# stand-ins for the tools it runs. dpkg-query finds every package installed unless
# $root/apt-missing exists; apt-get and npm are refused, as with the network down, until
# $root/registry-up exists; sudo runs its command.
fresh="$root/fresh"
mkdir -p "$fresh/scripts" "$fresh/web" "$root/offline"
cp "$here/scripts/run-built" "$here/scripts/drovi" "$here/scripts/install-deps" "$fresh/scripts/"
cp "$project/CMakeLists.txt" "$project/make-cli.sh" "$fresh/"
echo v1 >"$fresh/version.txt"
echo '{"lockfileVersion": 3}' >"$fresh/web/package-lock.json"
printf '#!/bin/sh
exit 0
' >"$root/offline/node"
printf '#!/bin/sh
exec "$@"
' >"$root/offline/sudo"
cat >"$root/offline/dpkg-query" <<SH
#!/bin/sh
[ -e "$root/apt-missing" ] && exit 1
shift 2
for p; do echo "\$p install ok installed"; done
SH
cat >"$root/offline/apt-get" <<SH
#!/bin/sh
[ -e "$root/registry-up" ] && exit 0
echo "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Could not connect to deb.debian.org:80, connection refused" >&2
[ "\$1" = update ] && exit 0
echo "E: Unable to locate package build-essential" >&2
exit 100
SH
cat >"$root/offline/npm" <<SH
#!/bin/sh
if [ -e "$root/npm-sleeps" ]; then
  : >"$root/npm-started"
  trap '' INT
  exec sleep 30
fi
if [ -e "$root/registry-up" ]; then
  mkdir -p node_modules && touch node_modules/.package-lock.json
  exit 0
fi
for n in 1 2 3 4 5 6 7 8; do echo "npm error code ECONNREFUSED (\$n)" >&2; done
echo "npm error A complete log of this run can be found in: $root/npm-debug.log" >&2
exit 1
SH
chmod +x "$root/offline/"*
offline() { PATH="$root/offline:$PATH" "$fresh/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err"; }
first_line="drovi: first run: checking the build dependencies and configuring a Release build in $fresh/build/release"
log="$fresh/build/install-deps.log"
# Each refused step: the status, the lines said, the tool's noise in the log only, no holder's
# mark, no half-made build folder.
refused() {
  local what="$1" step="$2" installing="$3" status=0
  offline || status=$?
  [ "$status" = 1 ] || fail "a first run without the registries ($step) ended with $status: $(cat "$root/a.err")"
  local expected
  expected="$(printf '%s\n%s\n%s' "$first_line" "$installing" \
    "drovi: could not install $what ($step failed; its messages are in $log); check the network or a proxy, then run scripts/drovi again")"
  [ "$(cat "$root/a.err")" = "$expected" ] || fail "a first run without the registries ($step) said: $(cat "$root/a.err")"
  [ ! -s "$root/a.out" ] || fail "a first run without the registries ($step) printed: $(cat "$root/a.out")"
  grep -q "$4" "$log" || fail "the tool's messages are not in $log: $(cat "$log")"
  [ ! -e "$fresh/build/release.building" ] || fail "a first run without the registries ($step) left build/release.building"
  [ ! -e "$fresh/build/release" ] || fail "a first run without the registries ($step) left build/release"
}
refused "the dashboard page's libraries from the npm registry" "npm ci in web/" \
  "drovi: installing the dashboard page's libraries from the npm registry (npm ci in web/)" "ECONNREFUSED (8)"
touch "$root/apt-missing"
# Every package the script lists is missing (a node is there, so not nodejs and npm).
debian="$(bash -c 'eval "$(sed -n "/^packages=(/,/^)/p" "$1")"; echo "${packages[*]}"' _ "$fresh/scripts/install-deps")"
# apt-get update ends with status 0 when it fetched no index, with warnings only: the update is
# the step that failed.
refused "the build's Debian packages from the Debian archive" "apt-get update" \
  "drovi: installing $debian from the Debian archive (apt-get)" "Failed to fetch"
rm "$root/apt-missing"
# Ctrl-C while npm installs (npm going on through it): the call ends at once with 130 and one
# line that says so, and leaves no holder's mark.
touch "$root/npm-sleeps"
set -m
offline &
call=$!
set +m
for _ in $(seq 300); do
  [ -e "$root/npm-started" ] && break
  sleep 0.1
done
[ -e "$root/npm-started" ] || fail "the installation to interrupt never began: $(cat "$root/a.err")"
kill -INT -- "-$call"
status=0
wait "$call" || status=$?
[ "$status" = 130 ] || fail "an interrupted installation ended with $status: $(cat "$root/a.err")"
[ "$(tail -n 1 "$root/a.err")" = "drovi: interrupted: the dashboard page's libraries from the npm registry were not installed (npm ci in web/ was stopped); run scripts/drovi again" ] ||
  fail "an interrupted installation said: $(cat "$root/a.err")"
[ ! -e "$fresh/build/release.building" ] || fail "an interrupted installation left build/release.building"
rm "$root/npm-sleeps"
# The registries answer again: the next call installs, builds and runs.
touch "$root/registry-up"
offline || fail "the first run once the registries answer failed: $(cat "$root/a.err")"
[ "$(cat "$root/a.out")" = "cli v1 hello" ] || fail "the first run once the registries answer printed '$(cat "$root/a.out")'"
[ -e "$fresh/web/node_modules/.package-lock.json" ] || fail "the first run once the registries answer installed no page libraries"
[ ! -e "$fresh/build/release.building" ] || fail "a first run that built left build/release.building"
echo "run_built_test: passed"
