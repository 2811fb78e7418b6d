#!/bin/sh
# Usage: keychain-session.sh CMD [ARGS...]
# Runs CMD in a private D-Bus session bus with a throwaway, unlocked gnome-keyring, so tests of
# the real secure store need no desktop. Nothing of it outlives CMD.
set -eu
KC_TMP="$(mktemp -d)"
mkdir -p -m 700 "$KC_TMP/home" "$KC_TMP/run"
rc=0
HOME="$KC_TMP/home" XDG_RUNTIME_DIR="$KC_TMP/run" \
dbus-run-session -- sh -c '
  # A non-empty password: with an empty one the daemon tries to start a GUI prompter.
  printf "%s" "ci-keyring-pass" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@" || rc=$?
rm -rf "$KC_TMP"
exit $rc
