#!/usr/bin/env bash
# The double-VPN guard in the lab: velmorvpn-service runs in the client namespace. A second
# WireGuard interface (wireguard-go) carries the namespace's default route the way wg-quick does
# it, through a policy rule and a table of its own. The service then answers that another VPN
# is active and the client's connect is held for the user's choice: no tunnel, no peer, the state
# disconnected with the prompt. Once its route and rules are gone, the interface still up no
# longer counts and the same connect goes through.
#
# Usage: double_vpn_test.sh BACKEND-BINARY SERVICE-BINARY TUNNEL-BINARY CLIENT-BINARY
set -euo pipefail

backend="${1:?usage: double_vpn_test.sh BACKEND SERVICE TUNNEL CLIENT}"
service_bin="${2:?}"
tunnel_bin="${3:?}"
client_bin="${4:?}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the double-VPN test"
require_tools ip wg wireguard-go

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vdv-test.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
wg_pid=""
wg_start=""
other_table=2468

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/client.log" "$work/service.log" "$work/other-wg.log"
  fi
  stop_own "$wg_pid" "$wg_start"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

read_seed_account "$seed"

step "lab up"
"$lab" up "$run" --backend "$backend"
# shellcheck source=/dev/null
. "$run/lab.env"
ifname="vl${LAB_ID}c" # ours; the lab removes UAPI sockets of this shape on `down`
other="vl${LAB_ID}o"  # the other VPN's
table=vdv_test

chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"

step "service up in the client namespace"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"

# Runs the client once; its lines go to the log and into $client_out.
run_client() {
  # shellcheck disable=SC2154 # $email, $password and $location come from read_seed_account
  "$lab" exec "$run" -- env QT_QPA_PLATFORM=offscreen VELMORVPN_CONTROL_SOCKET="$sock" \
    VELMORVPN_PUBLIC_IP_SERVICES="$LAB_IP_URLS" \
    timeout 150 "$client_bin" "$email" "$password" "$location" >"$work/client.log" 2>&1 ||
    fail "the client failed"
  client_out="$(cat "$work/client.log")"
  grep -E '^(OTHER_VPN|RESULT)' <<<"$client_out"
}

step "another WireGuard interface carries the default route (policy routing)"
start_wireguard_go "$LAB_CLIENT_NS" "$other" "$work/other-wg.log"
in_client wg set "$other" private-key <(wg genkey) \
  peer "$(wg genkey | wg pubkey)" endpoint 192.0.2.1:51820 allowed-ips 0.0.0.0/0
in_client ip addr add 10.213.0.2/32 dev "$other"
in_client ip link set "$other" up
in_client ip route add default dev "$other" table "$other_table"
in_client ip rule add not fwmark "$other_table" table "$other_table" pref 100
in_client ip rule add table main suppress_prefixlength 0 pref 99
# The lab's backend stays outside it, as a split tunnel leaves a host out: sign-in works.
in_client ip rule add to "$LAB_SERVER_ADDR" table main pref 98
[ "$(in_client ip route get 1.1.1.1 | grep -o "dev $other")" = "dev $other" ] ||
  fail "1.1.1.1 does not leave through $other: $(in_client ip route get 1.1.1.1)"

step "the connect is held for the user's choice"
run_client
grep -q '^OTHER_VPN true$' <<<"$client_out" || fail "the service did not see the other VPN"
grep -q '^RESULT VpnConnectionState\.disconnected.* prompt=ask$' <<<"$client_out" ||
  fail "the connect was not held with the prompt"
! in_client ip link show "$ifname" >/dev/null 2>&1 || fail "our tunnel interface came up"
[ -z "$(tunnel_pid)" ] || fail "a tunnel process started"

step "the other interface stays up but carries nothing: the connect goes through"
in_client ip rule del pref 98
in_client ip rule del pref 99
in_client ip rule del pref 100
in_client ip route flush table "$other_table"
in_client ip link show "$other" | grep -q "UP" || fail "$other is not up"
run_client
grep -q '^OTHER_VPN false$' <<<"$client_out" || fail "the service still sees another VPN"
grep -q '^RESULT VpnConnectionState\.connected.* prompt=none$' <<<"$client_out" ||
  fail "the connect did not go through"
stop_own "$wg_pid" "$wg_start"
step "passed"
