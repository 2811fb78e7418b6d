#!/usr/bin/env bash
# The connect road end to end in the lab: velmorvpn-service runs in the client namespace with the
# tunnel process and wireguard-go under it; the client library, signed in with a seeded account,
# connects to a lab location, reaches connected only with traffic through the tunnel, sees the
# tunnel's egress address from the lab's what-is-my-IP, and disconnects. Afterwards no route, DNS
# change, rule, table or process of the tunnel is left.
#
# Usage: connect_test.sh BACKEND-BINARY SERVICE-BINARY TUNNEL-BINARY CLIENT-BINARY
set -euo pipefail

backend="${1:?usage: connect_test.sh BACKEND SERVICE TUNNEL CLIENT}"
service_bin="${2:?}"
tunnel_bin="${3:?}"
client_bin="${4:?}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the connect test"
require_tools ip nft wireguard-go

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vconnect-test.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""

teardown() { # exit-code
  [ "$1" -eq 0 ] || show_logs 60 "$work/service.log" "$run/backend.log"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

read_seed_account "$seed"

step "lab up"
"$lab" up "$run" --backend "$backend" --no-lan
# shellcheck source=/dev/null
. "$run/lab.env"
C="$LAB_CLIENT_NS"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vconnect_test

chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"
note_client_net

step "service up in the client namespace"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"

step "connect, check the traffic, disconnect"
# shellcheck disable=SC2154 # $email, $password and $location come from read_seed_account
"$lab" exec "$run" -- env QT_QPA_PLATFORM=offscreen VELMORVPN_CONTROL_SOCKET="$sock" \
  VELMORVPN_PUBLIC_IP_SERVICES="$LAB_IP_URLS" \
  "$client_bin" "$email" "$password" "$location" "$LAB_EGRESS_IP" || fail "the client did not pass"

step "nothing of the tunnel is left"
expect_tunnel_left_nothing "$ifname"
! ip netns exec "$C" nft list table inet "$table" >/dev/null 2>&1 || fail "the firewall table is left"
expect_no_children "$service_pid"
echo "PASS"
