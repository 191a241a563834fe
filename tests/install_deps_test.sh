#!/usr/bin/env bash
# scripts/install-deps with stand-ins for the tools it runs (dpkg-query, apt-get, sudo, npm, and
# id for a user other than root), on a PATH that holds no real sudo: each way a step fails gives
# one line on standard error, in the same frame, that names the step that failed and the cause
# the tools' messages name (sudo missing or refusing, apt's lock held and by what, a full disk,
# a package the archive lacks, the network, npm's own error line), while the tools' messages go
# to build/install-deps.log only; a failed index fetch that apt-get ends with status 0 is the
# update's failure; the causes are named as well for a user whose language is not English (the
# tools asked for the C locale); a user without sudo is told to run this script as root (su -c,
# its path quoted for two shells), and root's run for another user's project leaves what it made
# to that user; and Ctrl-C ends the installation at once, npm with it, in one line.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
fail() { echo "install_deps_test: $*" >&2; exit 1; }

project="$root/project"
mkdir -p "$project/scripts" "$project/web" "$root/tools" "$root/bin" "$root/sudo"
cp "$here/scripts/install-deps" "$project/scripts/"
echo '{"lockfileVersion": 3}' >"$project/web/package-lock.json"
log="$project/build/install-deps.log"

# The system's own tools the script and the stand-ins use, and nothing else: no sudo but the
# stand-in, and only where a case puts it on PATH.
for tool in bash sh env cat grep sed tail head wc tr cut sort paste awk mkdir setsid sleep dirname rm stat chown df; do
  path="$(command -v "$tool")" || fail "this test needs $tool"
  ln -s "$path" "$root/tools/$tool"
done

# The stand-ins read what the case in $root/case asks of them. A tool's file there holds its
# exit status on the first line and what it says after it; without the file it succeeds.
case="$root/case"
cat >"$root/bin/id" <<SH
#!/bin/sh
case "\$1" in
  -u) cat "$case/uid" ;;
  -un) echo tester ;;
esac
SH
# dpkg-query -W -f=FORMAT PACKAGE...: the line "PACKAGE install ok installed" for each but the
# missing.
cat >"$root/bin/dpkg-query" <<SH
#!/bin/sh
shift 2
missing=" \$(cat "$case/missing" 2>/dev/null) "
for p; do
  case "\$missing" in
    *" \$p "*) ;;
    *) echo "\$p install ok installed" ;;
  esac
done
SH
printf '#!/bin/sh\nexit 0\n' >"$root/bin/node"
# answer NAME: what the case's file NAME says, and its status; "sleep" there stands until killed
# (the tool's pid and a mark that it started are left in the case folder). A tool that has
# words in German too (NAME.de) says those, as gettext does, unless it is asked for the C
# locale: LC_ALL=C or C.*, and no LANGUAGE (which gettext reads before the locale).
cat >"$root/bin/answer" <<SH
#!/bin/sh
f="$case/\$1"
[ -e "\$f" ] || exit 0
if [ -e "\$f.de" ]; then
  case "\${LC_ALL:-}" in
    C | C.*) [ -z "\${LANGUAGE:-}" ] || f="\$f.de" ;;
    *) f="\$f.de" ;;
  esac
fi
if [ "\$(head -n 1 "\$f")" = sleep ]; then
  echo \$\$ >"$case/\$1.pid"
  # npm that goes on with its retries whatever a Ctrl-C says; apt-get ends on it.
  [ "\$1" = npm ] && trap '' INT
  : >"$case/\$1.started"
  # Until the test's Ctrl-C ends it (the bound, longer than the test waits for it to be gone,
  # only ends a tool that a failed test left).
  exec sleep 3600
fi
tail -n +2 "\$f" >&2
exit "\$(head -n 1 "\$f")"
SH
cat >"$root/bin/apt-get" <<SH
#!/bin/sh
echo "\$*" >>"$case/calls"
exec answer "apt-\$1"
SH
cat >"$root/bin/npm" <<SH
#!/bin/sh
answer npm || exit \$?
mkdir -p node_modules && : >node_modules/.package-lock.json
SH
cat >"$root/sudo/sudo" <<SH
#!/bin/sh
answer sudo || exit \$?
exec "\$@"
SH
chmod +x "$root/bin/"* "$root/sudo/sudo"

# set_up USER UPDATE INSTALL NPM: a new case (its PATH in case_path), libfmt-dev missing and the page's libraries not
# installed. USER is root, nosudo (another user, no sudo), sudo (another user, a sudo that runs
# the command) or a sudo that refuses: "STATUS:WHAT IT SAYS". The tools' columns are "-" (it
# succeeds) or "STATUS:WHAT IT SAYS", or "sleep"; \n in what they say is a line feed, @HOME@
# and @PROJECT@ the run's HOME and the project's folder. "STATUS:IN ENGLISH // IN GERMAN" is a
# tool that answers in German unless asked for the C locale.
set_up() {
  rm -rf "$case" "$project/build" "$project/web/node_modules"
  mkdir -p "$case"
  echo libfmt-dev >"$case/missing"
  echo 1000 >"$case/uid"
  case_path="$root/bin:$root/tools"
  case "$1" in
    root) echo 0 >"$case/uid" ;;
    nosudo) ;;
    sudo) case_path="$case_path:$root/sudo" ;;
    *)
      case_path="$case_path:$root/sudo"
      answers sudo "$1"
      ;;
  esac
  answers apt-update "$2"
  answers apt-install "$3"
  answers npm "$4"
}
answers() {
  local words="${2#*:}"
  words="${words//@HOME@/$home}"
  words="${words//@PROJECT@/$project}"
  case "$2" in
    -) ;;
    sleep) echo sleep >"$case/$1" ;;
    *" // "*)
      printf '%s\n%b\n' "${2%%:*}" "${words%% // *}" >"$case/$1"
      printf '%s\n%b\n' "${2%%:*}" "${words#* // }" >"$case/$1.de"
      ;;
    *) printf '%s\n%b\n' "${2%%:*}" "$words" >"$case/$1" ;;
  esac
}
home="$root/home"
mkdir -p "$home"
# The project's install-deps with the case's tools on PATH, as the first run of scripts/drovi
# runs it (in the environment given before the call).
run() {
  PATH="$case_path" HOME="$home" DROVI_DEPS_SPEAKER=drovi DROVI_DEPS_AGAIN=scripts/drovi "$project/scripts/install-deps" "$@"
}
# In German, as a user whose language is German runs it.
run_de() { LANG=de_DE.UTF-8 LANGUAGE=de:en run "$@"; }

trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }
debian="the build's Debian packages from the Debian archive"
page="the dashboard page's libraries from the npm registry"
# The advice to a user without sudo: the one step that needs root, then the program as the user.
as_root="run scripts/install-deps as root (su -c $project/scripts/install-deps), then scripts/drovi as yourself"
# check_case NAME STEP CAUSE RUN: the case set up, run by RUN: the step "-" succeeds and says
# nothing on standard error; else the one line names STEP and CAUSE, in which @HOME@ and
# @PROJECT@ are the run's HOME and the project's folder, and AS_ROOT the advice above (a cause
# that ends with it says what comes next itself: no "then run scripts/drovi again").
check_case() {
  local name="$1" step="$2" cause="$3" status=0
  "$4" >"$root/out" 2>"$root/err" || status=$?
  cause="${cause//@HOME@/$home}"
  cause="${cause//@PROJECT@/$project}"
  local next=", then run scripts/drovi again"
  [[ "$cause" != *AS_ROOT ]] || next=""
  cause="${cause//AS_ROOT/$as_root}"
  if [ "$step" = - ]; then
    [ "$status" = 0 ] || fail "$name: ended with $status: $(cat "$root/err")"
    [ ! -s "$root/err" ] || fail "$name: said on standard error: $(cat "$root/err")"
    [ -e "$project/web/node_modules/.package-lock.json" ] || fail "$name: installed no page libraries"
    return
  fi
  local what="$debian" expected
  [ "$step" != "npm ci in web/" ] || what="$page"
  expected="drovi: could not install $what ($step failed; its messages are in $log); $cause$next"
  [ "$status" = 1 ] || fail "$name: ended with $status: $(cat "$root/err")"
  [ "$(cat "$root/err")" = "$expected" ] || fail "$name: said
  $(cat "$root/err")
and not
  $expected"
  grep -q '^drovi: installing' "$root/out" || fail "$name: did not say what it installs: $(cat "$root/out")"
  ! grep -v '^drovi: installing' "$root/out" || fail "$name: printed more than what it installs"
  [ -s "$log" ] || fail "$name: left no messages in the log"
}
# name | user | apt-get update | apt-get install | npm ci | the step named | the cause named
# (the step "-": it succeeds and says nothing on standard error)
while IFS='|' read -r name user update install npm step cause; do
  [ -n "$name" ] || continue
  set_up "$(trim "$user")" "$(trim "$update")" "$(trim "$install")" "$(trim "$npm")"
  check_case "$(trim "$name")" "$(trim "$step")" "$(trim "$cause")" run
done <<'CASES'
sudo not installed | nosudo | - | - | - | apt-get update | apt-get needs root and sudo is not installed: install sudo and allow tester to use it, then run scripts/drovi again; or AS_ROOT
the user may not use sudo | 1:tester is not in the sudoers file. | - | - | - | apt-get update | sudo refused: tester is not allowed to use it: an administrator can allow it (adduser tester sudo), then run scripts/drovi again; or AS_ROOT
no terminal for the password | 1:sudo: a terminal is required to read the password; either use the -S option to read from standard input or configure an askpass helper\nsudo: a password is required | - | - | - | apt-get update | sudo got no password (it asks for it on the terminal): run scripts/drovi from a terminal; or AS_ROOT
a wrong password | 1:sudo: 3 incorrect password attempts | - | - | - | apt-get update | sudo refused the password given
the lists' lock held | sudo | 100:E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\nE: Unable to lock directory /var/lib/apt/lists/ | - | - | apt-get update | process 4242 (apt-get) holds the package manager's lock /var/lib/apt/lists/lock: wait until it ends
dpkg's lock held by unattended upgrades | root | - | 100:E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 617 (unattended-upgr)\nE: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it? | - | apt-get install | process 617 (unattended-upgr) holds the package manager's lock /var/lib/dpkg/lock-frontend: wait until it ends
a lock whose holder apt cannot name | root | - | 100:E: Could not get lock /var/lib/dpkg/lock-frontend - open (11: Resource temporarily unavailable)\nE: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it? | - | apt-get install | another program holds the package manager's lock /var/lib/dpkg/lock-frontend: wait until it ends
a full disk | root | - | 100:E: You don't have enough free space in /var/cache/apt/archives/. | - | apt-get install | the disk is full ("E: You don't have enough free space in /var/cache/apt/archives/."): free some space
a package the archive lacks | root | 0:Hit:1 http://deb.debian.org/debian bookworm InRelease | 100:E: Unable to locate package libfmt-dev | - | apt-get install | the Debian archive this machine uses has no package libfmt-dev (the build is made for Debian 12)
offline: update ends with 0 and warnings | root | 0:W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'\nW: Some index files failed to download. They have been ignored, or old ones used instead. | 100:E: Unable to locate package libfmt-dev | - | apt-get update | check the network or a proxy
one source of several down, the package not found | root | 0:Hit:1 http://deb.debian.org/debian bookworm InRelease\nW: Failed to fetch http://apt.example.org/dists/stable/InRelease  Could not connect to apt.example.org:80 (192.0.2.1), connection timed out\nW: Some index files failed to download. They have been ignored, or old ones used instead. | 100:E: Unable to locate package libfmt-dev | - | apt-get update | check the network or a proxy
one source of several down, the rest installs | root | 0:Hit:1 http://deb.debian.org/debian bookworm InRelease\nW: Failed to fetch http://apt.example.org/dists/stable/InRelease  Could not connect to apt.example.org:80 (192.0.2.1), connection timed out | - | - | - | -
offline: a package's download | root | - | 100:E: Failed to fetch http://deb.debian.org/debian/pool/main/f/fmtlib/libfmt-dev_9.1.0_amd64.deb  Temporary failure resolving 'deb.debian.org'\nE: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing? | - | apt-get install | check the network or a proxy
apt's own error | root | - | 100:Setting up libfmt-dev (9.1.0+ds1-2) ...\nE: Sub-process /usr/bin/dpkg returned an error code (1) | - | apt-get install | apt-get said "E: Sub-process /usr/bin/dpkg returned an error code (1)"
apt fails without a word | root | 100: | - | - | apt-get update | apt-get gave no reason
npm without a name server | root | - | - | 1:npm error code EAI_AGAIN\nnpm error syscall getaddrinfo\nnpm error errno EAI_AGAIN\nnpm error request to https://registry.npmjs.org/three failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org\nnpm error A complete log of this run can be found in: /home/tester/.npm/_logs/debug-0.log | npm ci in web/ | check the network or a proxy
an older npm, the host not found | root | - | - | 1:npm ERR! code ENOTFOUND\nnpm ERR! errno ENOTFOUND | npm ci in web/ | check the network or a proxy
npm and a full disk, HOME and the project on one | root | - | - | 1:npm error code ENOSPC\nnpm error syscall write\nnpm error errno -28\nnpm error nospc Invalid response body while trying to fetch https://registry.npmjs.org/three: ENOSPC: no space left on device, write | npm ci in web/ | the disk of HOME (@HOME@), where npm keeps its cache, is full (npm: ENOSPC): free some space
npm's cache on a full HOME | root | - | - | 1:npm error code ENOSPC\nnpm error syscall mkdir\nnpm error path @HOME@/.npm/_cacache/tmp\nnpm error errno -28\nnpm error nospc ENOSPC: no space left on device, mkdir '@HOME@/.npm/_cacache/tmp' | npm ci in web/ | the disk of HOME (@HOME@), where npm keeps its cache, is full (npm: ENOSPC): free some space
npm and a full disk of the project | root | - | - | 1:npm error code ENOSPC\nnpm error nospc ENOSPC: no space left on device, open '@PROJECT@/web/node_modules/three/package.json' | npm ci in web/ | the disk of the project (@PROJECT@) is full (npm: ENOSPC): free some space
npm refused access | root | - | - | 1:npm error code EACCES\nnpm error syscall mkdir\nnpm error path /home/tester/.npm/_cacache\nnpm error errno -13 | npm ci in web/ | npm was refused access to /home/tester/.npm/_cacache (EACCES): check who owns it
npm's own error | root | - | - | 1:npm error code E404\nnpm error 404 Not Found - GET https://registry.npmjs.org/three - Not found\nnpm error A complete log of this run can be found in: /home/tester/.npm/_logs/debug-0.log | npm ci in web/ | npm said "npm error 404 Not Found - GET https://registry.npmjs.org/three - Not found"
everything through sudo | sudo | 0:Hit:1 http://deb.debian.org/debian bookworm InRelease | - | - | - | -
CASES

# A user whose language is German (LANG and LANGUAGE): the tools, asked for the C locale, answer
# in English, and each cause is named as in English.
# name | user | apt-get update | apt-get install | the step named | the cause named
while IFS='|' read -r name user update install step cause; do
  [ -n "$name" ] || continue
  set_up "$(trim "$user")" "$(trim "$update")" "$(trim "$install")" -
  check_case "in German, $(trim "$name")" "$(trim "$step")" "$(trim "$cause")" run_de
done <<'CASES'
offline | root | 0:W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'\nW: Some index files failed to download. They have been ignored, or old ones used instead. // W: Fehlschlag beim Holen von http://deb.debian.org/debian/dists/bookworm/InRelease  Temporärer Fehlschlag beim Auflösen von »deb.debian.org«\nW: Einige Indexdateien konnten nicht heruntergeladen werden. Sie wurden ignoriert oder alte an ihrer Stelle benutzt. | 100:E: Unable to locate package libfmt-dev // E: Paket libfmt-dev kann nicht gefunden werden. | apt-get update | check the network or a proxy
apt's lock held | root | - | 100:E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 617 (unattended-upgr)\nE: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it? // E: Sperre /var/lib/dpkg/lock-frontend konnte nicht erlangt werden. Sie wird von Prozess 617 (unattended-upgr) gehalten.\nE: Sperre für die dpkg-Oberfläche (/var/lib/dpkg/lock-frontend) konnte nicht erlangt werden. Verwendet ein anderer Prozess sie? | apt-get install | process 617 (unattended-upgr) holds the package manager's lock /var/lib/dpkg/lock-frontend: wait until it ends
a package the archive lacks | root | 0:Hit:1 http://deb.debian.org/debian bookworm InRelease // OK:1 http://deb.debian.org/debian bookworm InRelease | 100:E: Unable to locate package libfmt-dev // E: Paket libfmt-dev kann nicht gefunden werden. | apt-get install | the Debian archive this machine uses has no package libfmt-dev (the build is made for Debian 12)
the user may not use sudo | 1:tester is not in the sudoers file. // tester ist nicht in der sudoers-Datei. | - | - | apt-get update | sudo refused: tester is not allowed to use it: an administrator can allow it (adduser tester sudo), then run scripts/drovi again; or AS_ROOT
CASES

# The advice's su -c form, for a project whose path needs quoting: the user's shell and then
# root's (su -c hands its word to root's shell) make it the script's path again.
spaced="$root/a project's \$folder"
mkdir -p "$spaced/scripts" "$spaced/web"
cp "$project/scripts/install-deps" "$spaced/scripts/"
cp "$project/web/package-lock.json" "$spaced/web/"
set_up nosudo - - -
status=0
PATH="$case_path" HOME="$home" DROVI_DEPS_SPEAKER=drovi DROVI_DEPS_AGAIN=scripts/drovi "$spaced/scripts/install-deps" >/dev/null 2>"$root/err" || status=$?
[ "$status" = 1 ] || fail "without sudo, in a folder whose path needs quoting: ended with $status: $(cat "$root/err")"
form="$(sed -n 's/.*(su -c \(.*\)), then scripts\/drovi as yourself$/\1/p' "$root/err")"
[ -n "$form" ] || fail "without sudo, in a folder whose path needs quoting: no su -c form in: $(cat "$root/err")"
# su -c WORD as su runs it: WORD is a command line for root's shell.
su_word() { [ "$1" = -c ] && eval "set -- $2" && printf '%s' "$*"; }
[ "$(eval "su_word -c $form")" = "$spaced/scripts/install-deps" ] ||
  fail "the su -c form '$form' runs '$(eval "su_word -c $form")', not $spaced/scripts/install-deps"

# The apt-get steps asked for what is missing, after the index.
set_up root - - -
run >/dev/null 2>"$root/err" || fail "a first installation failed: $(cat "$root/err")"
[ "$(cat "$case/calls")" = "update -q
install -y -qq --no-install-recommends libfmt-dev" ] || fail "apt-get was asked: $(cat "$case/calls")"
# Nothing missing: nothing run, nothing said.
rm "$case/calls" "$case/missing"
run >"$root/out" 2>&1 || fail "a run with nothing to install failed: $(cat "$root/out")"
[ ! -s "$root/out" ] || fail "a run with nothing to install said: $(cat "$root/out")"
[ ! -e "$case/calls" ] || fail "a run with nothing to install ran apt-get"

# Whether process $1 runs (an ended one may stay a zombie until it is reaped).
running() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [[ "$state" != Z* ]]
}
gone() { ! running "$1"; }
# until_seen WHAT CHECK...: waits until CHECK succeeds, for as long as a loaded machine could
# take (a check that never succeeds fails the test after ten minutes, not a slow one).
until_seen() {
  local what="$1"
  shift
  for _ in $(seq 6000); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "$what"
}
# Ctrl-C during a step (SIGINT to the script's process group, as a terminal sends it): the
# script ends at once with one line, status 130, and leaves no tool running, though npm goes
# on through a Ctrl-C.
# the step | apt-get update | npm ci | the tool's file | what was not installed
while IFS='|' read -r step update npm tool; do
  step="$(trim "$step")" tool="$(trim "$tool")"
  set_up root "$(trim "$update")" - "$(trim "$npm")"
  what="$debian"
  [ "$tool" != npm ] || what="$page"
  set -m
  run >/dev/null 2>"$root/err" &
  call=$!
  set +m
  until_seen "$step to interrupt never began: $(cat "$root/err")" test -e "$case/$tool.started"
  kill -INT -- "-$call"
  status=0
  wait "$call" || status=$?
  [ "$status" = 130 ] || fail "Ctrl-C in $step ended with $status: $(cat "$root/err")"
  expected="drovi: interrupted: $what were not installed ($step was stopped); run scripts/drovi again"
  [ "$(cat "$root/err")" = "$expected" ] || fail "Ctrl-C in $step said: $(cat "$root/err")"
  # The tool is killed when the call ends; it is gone as soon as the system has ended it (it
  # would otherwise stand for minutes).
  until_seen "Ctrl-C in $step left $tool running" gone "$(cat "$case/$tool.pid")"
done <<'CASES'
apt-get update | sleep | - | apt-update
npm ci in web/ | - | sleep | npm
CASES

# Root's run for a project that belongs to another user (su -c, as the advice above says): what
# it makes in the project (build/, the log, the page's libraries) is the owner's, so that the
# owner's own runs can write there. Only root can give a project to another user.
if [ "$(id -u)" -eq 0 ]; then
  set_up root - - -
  chown -R 65534:65534 "$project"
  run >/dev/null 2>"$root/err" || fail "root's run for another user's project failed: $(cat "$root/err")"
  for made in build build/install-deps.log web/node_modules web/node_modules/.package-lock.json; do
    [ "$(stat -c %u:%g "$project/$made")" = 65534:65534 ] ||
      fail "root's run for another user's project left $made to $(stat -c %U "$project/$made")"
  done
  chown -R 0:0 "$project"
else
  echo "install_deps_test: root's run for another user's project not checked: it needs root" >&2
fi
echo "install_deps_test: passed"
