#!/usr/bin/env bash
# The catalogue against the lab: from inside the client namespace, sign in over HTTPS, load the
# server list through the prefetch and a refresh, and check it holds the seed's locations.
# Given the VPN service, it runs in the client namespace too and the probes must measure a real
# round trip to every server through it.
#
# Usage: catalogue_lab_test.sh BACKEND-BINARY CLIENT-BINARY [SERVICE-BINARY]
set -euo pipefail

backend="${1:?usage: catalogue_lab_test.sh BACKEND-BINARY CLIENT-BINARY}"
client="${2:?usage: catalogue_lab_test.sh BACKEND-BINARY CLIENT-BINARY}"
service="${3:-}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the lab"
lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vlab-catalogue.XXXXXX)"
run="$work/run"
service_pid=""

cleanup() {
  local rc=$?
  set +e
  if [ $rc -ne 0 ]; then
    for log in "$run/backend.log" "$work/service.log"; do
      [ -f "$log" ] && { echo "--- $log (end)"; tail -n 30 "$log"; }
    done
  fi
  # Our own service, by PID.
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null
  fi
  "$lab" down "$run" >/dev/null 2>&1
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The first account's e-mail and password, and every location id of the seed.
email="$(grep -o '"email"[[:space:]]*:[[:space:]]*"[^"]*"' "$seed" | head -n 1 | sed -E 's/.*"([^"]*)"$/\1/')"
password="$(grep -o '"password"[[:space:]]*:[[:space:]]*"[^"]*"' "$seed" | head -n 1 | sed -E 's/.*"([^"]*)"$/\1/')"
names="$(grep -o '"locName"[[:space:]]*:[[:space:]]*"[^"]*"' "$seed" | sed -E 's/.*"([^"]*)"$/\1/' | paste -sd, -)"
[ -n "$email" ] && [ -n "$password" ] && [ -n "$names" ] || { echo "FAIL: the seed lacks an account or locations"; exit 1; }

"$lab" up "$run" --backend "$backend"
# shellcheck source=/dev/null
. "$run/lab.env"

args=("$LAB_API_URL" "$email" "$password" "$names")
socket="$work/service/control.sock"
if [ -n "$service" ]; then
  # Only what measureLatency needs; every path of the service lies in the run's directory.
  mkdir -p "$work/service/state" "$work/service/shared"
  : >"$work/service/resolv.conf"
  ip netns exec "$LAB_CLIENT_NS" "$service" --socket "$socket" --socket-group "" \
    --state-dir "$work/service/state" --shared-dir "$work/service/shared" \
    --resolv-conf "$work/service/resolv.conf" --dns-mode file --interface "vl${LAB_ID}v" \
    </dev/null >"$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do
    [ -S "$socket" ] && break
    sleep 0.05
  done
  [ -S "$socket" ] || { echo "FAIL: the service did not open its socket"; exit 1; }
  args+=(--probe)
fi
"$lab" exec "$run" -- env QT_QPA_PLATFORM=offscreen VELMORVPN_CONTROL_SOCKET="$socket" "$client" "${args[@]}"
echo "PASS"
