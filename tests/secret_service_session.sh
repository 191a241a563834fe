#!/bin/sh
# Runs a test program against a real Secret Service without touching anyone's keyring:
# a private D-Bus session, a throw-away home folder, and a GNOME Keyring daemon started
# unlocked inside that session. Works without a desktop (CI, root). Usage:
#   secret_service_session.sh PROGRAM [ARGS...]
set -eu
scratch="$(mktemp -d "${TMPDIR:-/tmp}/drovi-secrets.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_RUNTIME_DIR="$scratch/runtime"
export DROVI_SECRET_SERVICE_TEST=1
unset DBUS_SESSION_BUS_ADDRESS DROVI_NO_KEYCHAIN
# The inner shell starts the keyring (it forks into the background and prints its
# environment, not needed here), then becomes the test program. dbus-run-session ends the
# bus, and with it the keyring, when the program exits.
status=0
dbus-run-session -- sh -c '
  printf %s drovi-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@" || status=$?
exit "$status"
