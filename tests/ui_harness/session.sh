#!/usr/bin/env bash
# The inside of a harness session, run by scripts/keychain-session.sh (so on its private session
# bus, with its unlocked keyring, HOME and XDG_RUNTIME_DIR): starts the accessibility bus, writes
# the session's environment to ENV-FILE and holds the session until it gets TERM.
#
# Usage: session.sh ENV-FILE DISPLAY
set -euo pipefail
env_file="${1:?usage: session.sh ENV-FILE DISPLAY}"
display="${2:?}"

launcher_pid=""
hold_pid=""
end() {
  local pid
  for pid in $hold_pid $launcher_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  exit 0
}
trap end TERM INT

# True once a name has an owner on the session bus; asks without starting anything.
bus_has() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# The launcher starts the accessibility bus listening on a path under XDG_RUNTIME_DIR (an
# abstract socket would belong to one network namespace) and publishes its address as
# org.a11y.Bus on this session bus. Started here rather than by D-Bus activation, so its PID is ours.
/usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 --screen-reader=0 </dev/null &
launcher_pid=$!
for _ in $(seq 200); do
  bus_has org.a11y.Bus && break
  kill -0 "$launcher_pid" 2>/dev/null || { echo "session: the accessibility bus launcher ended" >&2; exit 1; }
  sleep 0.05
done
address="$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>&1)" ||
  { echo "session: no accessibility bus address: $address" >&2; exit 1; }
address="$(echo "$address" | tr -d ' ')"
case "$address" in
  unix:path=*) ;;
  *) echo "session: the accessibility bus does not listen on a path: $address" >&2; exit 1 ;;
esac

{
  echo "UI_HOLDER_PID=$$"
  echo "UI_LAUNCHER_PID=$launcher_pid"
  echo "DISPLAY=$display"
  echo "HOME=$HOME"
  echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  # Not AT_SPI_BUS_ADDRESS: Qt 6.4 takes that variable but then never registers the program
  # on the bus; it finds the bus through org.a11y.Bus, as on a desktop.
  echo "UI_A11Y_BUS_ADDRESS=$address"
} >"$env_file.tmp"
mv "$env_file.tmp" "$env_file"

# Held until TERM; `wait` returns at once when the trap runs.
sleep infinity &
hold_pid=$!
wait "$hold_pid" || true
end
