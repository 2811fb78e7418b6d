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
service_start=""

teardown() { # exit-code
  [ "$1" -eq 0 ] || show_logs 30 "$run/backend.log" "$work/service.log"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

# The first account's e-mail and password, and every location id of the seed.
email="$(json_text email "$seed")"
password="$(json_text password "$seed")"
names="$(grep -o '"locName"[[:space:]]*:[[:space:]]*"[^"]*"' "$seed" | sed -E 's/.*"([^"]*)"$/\1/' | paste -sd, -)"
[ -n "$email" ] && [ -n "$password" ] && [ -n "$names" ] || fail "the seed lacks an account or locations"

"$lab" up "$run" --backend "$backend"
# shellcheck source=/dev/null
. "$run/lab.env"

args=("$LAB_API_URL" "$email" "$password" "$names")
socket="$work/service/control.sock"
if [ -n "$service" ]; then
  # Only what measureLatency needs; every path of the service lies in the run's directory.
  mkdir -p "$work/service/state" "$work/service/shared"
  : >"$work/service/resolv.conf"
  start_service "$socket" "$work/service.log" "$service" --socket "$socket" --socket-group "" \
    --state-dir "$work/service/state" --shared-dir "$work/service/shared" \
    --resolv-conf "$work/service/resolv.conf" --dns-mode file --interface "vl${LAB_ID}v"
  args+=(--probe)
fi
"$lab" exec "$run" -- env QT_QPA_PLATFORM=offscreen VELMORVPN_CONTROL_SOCKET="$socket" "$client" "${args[@]}"
echo "PASS"
