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
# once the registries answer. A build that will take a while is announced before the build
# tools start; a build folder this user cannot write to is said in one line, with its owner and
# the mend, before anything is done; and a disk without room for the build is said in one line
# with the free space and the need, before CMake says anything, leaving no half-made folder.
#
# The stand-in build waits while $root/hold exists, so that a test holds it for as long as it
# needs rather than for a time that a loaded machine could outlast.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$(mktemp -d)"
# (What a case made read-only is made writable again first.)
trap 'chmod -R u+w "$root" 2>/dev/null; rm -rf "$root"' EXIT
project="$root/project"
mkdir -p "$project/scripts" "$root/bin"
cp "$here/scripts/run-built" "$here/scripts/drovi" "$project/scripts/"
printf '#!/bin/sh\n' >"$project/scripts/install-deps"
chmod +x "$project/scripts/install-deps"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(standin NONE)
foreach(program cli/drovi-cli host/drovi-settings)
  get_filename_component(target "${program}" NAME)
  set(output "${CMAKE_BINARY_DIR}/src/${program}")
  add_custom_command(OUTPUT "${output}" COMMAND sh "${CMAKE_SOURCE_DIR}/make-cli.sh" "${output}"
                     DEPENDS "${CMAKE_SOURCE_DIR}/version.txt" VERBATIM)
  add_custom_target("${target}" DEPENDS "${output}")
endforeach()
CMAKE
# The build's log, its hold and its start mark live outside the project, as a real build
# writes only under build/. The program says its name (cli, settings), the version and its
# arguments.
cat >"$project/make-cli.sh" <<SH
set -e
touch "$root/started"
while [ -e "$root/hold" ]; do sleep 0.05; done
echo built >>"$root/builds.log"
mkdir -p "\$(dirname "\$1")"
printf '#!/bin/sh\necho "%s %s \$*"\n' "\$(basename "\$1" | sed 's/^drovi-//')" "\$(cat "\$(dirname "\$0")/version.txt")" >"\$1.tmp"
chmod +x "\$1.tmp"
mv "\$1.tmp" "\$1"
SH
echo v1 >"$project/version.txt"
# cmake as found on PATH, noting each build it is asked for; when STANDIN_ERR names a call's
# standard error, what the call had said when cmake was started to configure (-S) or to build
# (--build) is kept in $root/said-at-S or said-at--build. $root/cmake-fails-S or
# cmake-fails--build, when there, is what cmake says instead of that step, and fails; then, if
# $root/cmake-fills exists, the disk is found full.
real_cmake="$(command -v cmake)"
cat >"$root/bin/cmake" <<SH
#!/bin/sh
[ "\$1" = "--build" ] && echo "\$*" >>"$root/cmake-builds.log"
[ -z "\${STANDIN_ERR:-}" ] || cat "\$STANDIN_ERR" >"$root/said-at\$1"
if [ -e "$root/cmake-fails\$1" ]; then
  cat "$root/cmake-fails\$1"
  [ ! -e "$root/cmake-fills" ] || echo 100 >"$root/df-avail"
  exit 1
fi
exec "$real_cmake" "\$@"
SH
# df as the disk of the test's folder would answer with $root/df-avail KiB free (100 GB unless
# a case says otherwise: the test does not depend on the machine's free space), or the real df
# when STANDIN_REAL_DF is set.
real_df="$(command -v df)"
cat >"$root/bin/df" <<SH
#!/bin/sh
[ -z "\${STANDIN_REAL_DF:-}" ] || exec "$real_df" "\$@"
echo "Filesystem 1024-blocks Used Available Capacity Mounted on"
echo "standin 209715200 0 \$(cat "$root/df-avail") 0% /"
SH
echo 104857600 >"$root/df-avail"
chmod +x "$root/bin/cmake" "$root/bin/df"
export PATH="$root/bin:$PATH"
: >"$root/cmake-builds.log"

fail() { echo "run_built_test: $*" >&2; exit 1; }
trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }
# until_seen WHAT CHECK...: waits until CHECK succeeds, for as long as a loaded machine could
# take (a check that never succeeds fails the test after ten minutes).
until_seen() {
  local what="$1"
  shift
  for _ in $(seq 6000); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "$what"
}
# Two calls at once: the first builds, held until the second is seen waiting for it.
both() {
  touch "$root/hold"
  rm -f "$root/started"
  STANDIN_ERR="$root/a.err" "$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" &
  local first=$!
  until_seen "the first call's build never began: $(cat "$root/a.err")" test -e "$root/started"
  STANDIN_ERR="$root/b.err" "$project/scripts/drovi" hello >"$root/b.out" 2>"$root/b.err" &
  local second=$!
  until_seen "the second call did not say it waits for the first's build: $(cat "$root/b.err")" \
    grep -q 'waiting for another build' "$root/b.err"
  rm "$root/hold"
  wait "$second" || fail "the second call failed: $(cat "$root/b.err")"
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
# The first build is announced before CMake configures the folder.
grep -q "^drovi: first build of drovi-cli in $project/build/release" "$root/said-at-S" ||
  fail "the first build was not announced before the configuration began: '$(cat "$root/said-at-S")'"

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
touch "$root/hold"
rm -f "$root/started"
set -m
"$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" &
call=$!
set +m
until_seen "the build to interrupt never began: $(cat "$root/a.err")" test -e "$root/started"
kill -INT -- "-$call"
status=0
wait "$call" || status=$?
rm "$root/hold"
[ "$status" = 130 ] || fail "an interrupted build ended with $status: $(cat "$root/a.err")"
grep -q 'drovi: the build of drovi-cli was interrupted' "$root/a.err" || fail "an interrupted build did not say so: $(cat "$root/a.err")"
! grep -q 'the build failed' "$root/a.err" || fail "an interrupted build said it failed: $(cat "$root/a.err")"
[ ! -e "$project/build/release.building" ] || fail "an interrupted build left build/release.building"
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
  # Until the call's Ctrl-C ends it (the bound only ends one that a failed test left).
  exec sleep 600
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
until_seen "the installation to interrupt never began: $(cat "$root/a.err")" test -e "$root/npm-started"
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

# A program's first build in a built folder (the library is there; the program's own files take
# a while before ninja says anything): announced before the build tool starts, once.
cp "$here/scripts/drovi-settings" "$project/scripts/"
rm -f "$root/said-at--build"
STANDIN_ERR="$root/a.err" "$project/scripts/drovi-settings" hello >"$root/a.out" 2>"$root/a.err" ||
  fail "the first drovi-settings failed: $(cat "$root/a.err")"
[ "$(cat "$root/a.out")" = "settings v3 hello" ] || fail "the first drovi-settings printed '$(cat "$root/a.out")'"
announced="drovi-settings: building drovi-settings in $project/build/release (first run, a few minutes)"
[ "$(cat "$root/said-at--build")" = "$announced" ] ||
  fail "the first drovi-settings had said '$(cat "$root/said-at--build")' when the build began, not '$announced'"
[ "$(grep -c 'building drovi-settings' "$root/a.err")" = 1 ] || fail "the first drovi-settings was announced more than once: $(cat "$root/a.err")"

# A build this user cannot write to (as when root once ran a program here): one line that names
# what cannot be written, its owner and the mend, before anything is done. Root writes anywhere,
# so as root the project is another user's (nobody) and run as that user, and root makes the
# thing that stands in the way; as another user, the thing is made read-only.
theirs="$root/theirs"
mkdir -p "$theirs/scripts"
cp "$project/scripts/run-built" "$project/scripts/drovi" "$project/scripts/install-deps" "$theirs/scripts/"
cp "$project/CMakeLists.txt" "$project/make-cli.sh" "$theirs/"
echo v1 >"$theirs/version.txt"
as_them=()
blocker="$(id -un)"
if [ "$(id -u)" -eq 0 ]; then
  if command -v setpriv >/dev/null 2>&1; then
    as_them=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$theirs")
  elif command -v runuser >/dev/null 2>&1; then
    as_them=(runuser -u nobody -- env HOME="$theirs")
  fi
  blocker=root
  # What the stand-ins write outside the project, writable by that user.
  chmod 755 "$root"
  touch "$root/started"
  chmod 666 "$root/started" "$root/builds.log" "$root/cmake-builds.log"
fi
# give PATH: PATH made the blocker's (as root), or read-only (as another user).
give() {
  if [ "$blocker" = root ]; then chown -R 0:0 "$theirs/$1"; else chmod -R a-w "$theirs/$1"; fi
}
# take_back: the project wholly theirs again.
take_back() {
  if [ "$blocker" = root ]; then chown -R 65534:65534 "$theirs"; else chmod -R u+w "$theirs"; fi
}
if [ "$(id -u)" -eq 0 ] && [ ${#as_them[@]} -eq 0 ]; then
  echo "run_built_test: a build folder of another user not checked: neither setpriv nor runuser is here" >&2
else
  [ ${#as_them[@]} -gt 0 ] || as_them=(env)
  take_back
  # Their own project builds and runs as theirs (the check finds nothing in the way).
  "${as_them[@]}" "$theirs/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" ||
    fail "a call in a project of its own failed: $(cat "$root/a.err")"
  [ "$(cat "$root/a.out")" = "cli v1 hello" ] || fail "a call in a project of its own printed '$(cat "$root/a.out")'"
  # what | the path given to the blocker | what the line names
  while IFS='|' read -r what given named; do
    what="$(trim "$what")" given="$(trim "$given")" named="$theirs/$(trim "$named")"
    named="${named%/.}"
    take_back
    echo "v-$what" >"$theirs/version.txt"
    [ "$given" != . ] || rm -rf "$theirs/build"
    give "$given"
    before="$(find "$theirs" -printf '%p %s %T@\n' | sort)"
    asked_before="$(asked)"
    status=0
    "${as_them[@]}" "$theirs/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" || status=$?
    [ "$status" = 1 ] || fail "$what: ended with $status: $(cat "$root/a.err")"
    [ "$(wc -l <"$root/a.err")" = 1 ] || fail "$what: said more than one line: $(cat "$root/a.err")"
    grep -q "^drovi: cannot build: $named .*belongs to $blocker" "$root/a.err" ||
      fail "$what: did not name $named and $blocker: $(cat "$root/a.err")"
    grep -qE "(rm -rf|mkdir|chmod (-R )?u\+w) $named" "$root/a.err" || fail "$what: did not say how to mend it: $(cat "$root/a.err")"
    [ "$(asked)" = "$asked_before" ] || fail "$what: asked for a build"
    [ "$(find "$theirs" -printf '%p %s %T@\n' | sort)" = "$before" ] || fail "$what: changed the project"
  done <<'CASES'
build/release, the whole of it | build/release | build/release
build/ itself | build | build
the build's lock | build/release.lock | build/release.lock
a file in build/release (ninja's log) | build/release/.ninja_log | build/release
the project's folder, without build/ | . | .
CASES
  take_back
fi

# A disk without room for the build. A real one first: build/ a small file system, filled up,
# in a mount namespace of the test's own (as root, or as a user mapped to root in a user
# namespace): the first run says so in one line, with the free space and the need, before
# CMake is asked anything, and leaves no holder's mark nor build folder.
small="$root/small"
mkdir -p "$small/scripts" "$small/build"
cp "$project/scripts/run-built" "$project/scripts/drovi" "$project/scripts/install-deps" "$small/scripts/"
cp "$project/CMakeLists.txt" "$project/make-cli.sh" "$project/version.txt" "$small/"
ns=(unshare -m)
[ "$(id -u)" -eq 0 ] || ns=(unshare -rm)
if "${ns[@]}" sh -c 'mount -t tmpfs -o size=4m tmpfs "$1"' _ "$small/build" 2>/dev/null; then
  rm -f "$root/said-at-S"
  STANDIN_REAL_DF=1 STANDIN_ERR="$root/a.err" "${ns[@]}" sh -c '
    mount -t tmpfs -o size=4m tmpfs "$1/build" || exit 1
    head -c 8M /dev/zero >"$1/build/filler" 2>/dev/null
    status=0
    "$1/scripts/drovi" hello >"$2/a.out" 2>"$2/a.err" || status=$?
    echo "$status" >"$2/small.status"
    ls -A "$1/build" >"$2/small.left"' _ "$small" "$root" || fail "the small file system could not be mounted again"
  [ "$(cat "$root/small.status")" = 1 ] || fail "a full disk ended with $(cat "$root/small.status"): $(cat "$root/a.err")"
  [ "$(wc -l <"$root/a.err")" = 1 ] || fail "a full disk said more than one line: $(cat "$root/a.err")"
  grep -qE "^drovi: the disk of $small/build is full: it has 0 MB free, and the first build of drovi-cli needs about [0-9.]+ [MG]B there; free some space, then run scripts/drovi again$" "$root/a.err" ||
    fail "a full disk said: $(cat "$root/a.err")"
  [ ! -e "$root/said-at-S" ] || fail "a full disk asked CMake to configure"
  ! grep -qx 'release.building\|release' "$root/small.left" || fail "a full disk left in build/: $(cat "$root/small.left")"
else
  echo "run_built_test: a full disk under build/ not checked: no file system can be mounted here" >&2
fi

# Stand-ins for cmake that fail for want of room: the line says so in run-built's words, in place
# of CMake's messages (a configuration) or of "the build failed" (a build), with the disk's free
# space as df then gives it; a build that fails otherwise is still said as failed.
cp -r "$small" "$root/roomless"
rm -rf "$root/roomless/build"
full_line() {
  echo "$1: the disk of $2/build is full: it has $3 free, and $4 needs about $5 there; free some space, then run scripts/$1 again"
}
# A configuration that fills the disk (a first run).
printf 'CMake Error: The C++ compiler\n  "/usr/bin/c++"\nis not able to compile a simple test program.\n  /usr/bin/ld: final link failed: No space left on device\n' >"$root/cmake-fails-S"
touch "$root/cmake-fills"
status=0
"$root/roomless/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" || status=$?
rm "$root/cmake-fails-S" "$root/cmake-fills"
echo 104857600 >"$root/df-avail"
[ "$status" = 1 ] || fail "a configuration without room ended with $status: $(cat "$root/a.err")"
[ "$(tail -n 1 "$root/a.err")" = "$(full_line drovi "$root/roomless" "0 MB" "the first build of drovi-cli" "$(sed -n 's/.*first build of drovi-cli needs about \([0-9.]* [MG]B\).*/\1/p' "$root/a.err")")" ] ||
  fail "a configuration without room said: $(cat "$root/a.err")"
grep -q 'about [0-9.]* [MG]B there' "$root/a.err" || fail "a configuration without room named no need: $(cat "$root/a.err")"
! grep -q 'CMake Error\|simple test program\|configuring the build failed' "$root/a.err" ||
  fail "a configuration without room put CMake's messages first: $(cat "$root/a.err")"
[ ! -e "$root/roomless/build/release" ] || fail "a configuration without room left build/release"
[ ! -e "$root/roomless/build/release.building" ] || fail "a configuration without room left build/release.building"
# Builds that fail: for want of room (the disk filled up, or not as df sees it), or otherwise.
# what | what cmake --build says | whether the disk fills | the last line (FULL: the line of a
# full disk, with that free space)
while IFS='|' read -r what says fills last; do
  what="$(trim "$what")" fills="$(trim "$fills")" last="$(trim "$last")"
  printf '%b\n' "$(trim "$says")" >"$root/cmake-fails--build"
  [ "$fills" = no ] || touch "$root/cmake-fills"
  echo "v-$what" >"$project/version.txt"
  status=0
  "$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" || status=$?
  rm -f "$root/cmake-fails--build" "$root/cmake-fills"
  echo 104857600 >"$root/df-avail"
  case "$last" in
    FULL*)
      need="$(sed -n 's/.*rebuild of drovi-cli needs about \([0-9.]* [MG]B\).*/\1/p' "$root/a.err")"
      last="$(full_line drovi "$project" "${last#FULL }" "a rebuild of drovi-cli" "$need")"
      ;;
  esac
  [ "$status" = 1 ] || fail "$what: ended with $status: $(cat "$root/a.err")"
  [ "$(tail -n 1 "$root/a.err")" = "$last" ] || fail "$what: said $(cat "$root/a.err")"
  [ ! -e "$project/build/release.building" ] || fail "$what: left build/release.building"
done <<'CASES'
a build that fills the disk | [1/3] Building CXX object a.o\nFAILED: b.o\ncc1plus: fatal error: b.o: No space left on device | yes | FULL 0 MB
a build that runs out of room | [1/3] Building CXX object a.o\nFAILED: b.o\n/usr/bin/ld: final link failed: No space left on device | no | FULL 100.0 GB
a build that fails otherwise | [1/3] Building CXX object a.o\nFAILED: b.o\nb.cpp:1:1: error: unknown type name 'x' | no | drovi: the build failed (its messages are above)
CASES
"$project/scripts/drovi" hello >"$root/a.out" 2>"$root/a.err" || fail "the call after the failed builds failed: $(cat "$root/a.err")"
echo "run_built_test: passed"
