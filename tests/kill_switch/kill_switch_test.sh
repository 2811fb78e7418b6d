#!/usr/bin/env bash
# The engine's kill switch in the lab: velmorvpn-service runs in the client namespace; the client
# library, signed in with a seeded account, connects, turns the kill switch on and toggles the
# local-network exception, one command at a time. The LAN host is reachable exactly while local
# networks are allowed. With the tunnel's UDP cut off in the router, nothing but that UDP leaves
# the client (counted on the router's port to the client, IPv4 and IPv6) and probes of both
# families to the server, the router and the LAN fail. Every change of the kill switch while
# connected, the one that ends a connect without it included, takes effect in place: the same
# tunnel process and interface carry on, and probes running meanwhile never leave outside the
# tunnel. A tunnel process stopped with SIGSTOP (its wireguard-go carries on) is noticed by the
# service and ended as a crashed one, the kill switch holding, and the tunnel comes back; a
# Disconnect while it is stopped ends with the client showing disconnected within a bound.
# After the disconnect no route, rule, table, DNS change or process of the tunnel is left.
#
# Usage: kill_switch_test.sh BACKEND-BINARY SERVICE-BINARY TUNNEL-BINARY CLIENT-BINARY
set -euo pipefail

backend="${1:?usage: kill_switch_test.sh BACKEND SERVICE TUNNEL CLIENT}"
service_bin="${2:?}"
tunnel_bin="${3:?}"
client_bin="${4:?}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/lab/engine_client.sh
. "$root/tests/lab/engine_client.sh"
require_root "the kill-switch test"
require_tools ip nft wg wireguard-go ping curl

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vks-test.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
client_pid=""
client_start=""
probe_pid=""

teardown() { # exit-code
  close_client_commands
  # The probe loops end at their stop file; the lab's `down` ends whatever is left of them.
  [ -z "$probe_pid" ] || touch "$work/stop-probes"
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/client.log" "$work/service.log"
  fi
  stop_own "$client_pid" "$client_start"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

read_seed_account "$seed"

step "lab up"
"$lab" up "$run" --backend "$backend"
# shellcheck source=/dev/null
. "$run/lab.env"
C="$LAB_CLIENT_NS"
R="$LAB_ROUTER_NS"
[ -n "$LAB_LAN_ADDR" ] && [ -n "$LAB_SERVER_ADDR" ] || fail "the lab has no LAN host or server"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vks_test

chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"
note_client_net
[ -z "$(ip netns exec "$C" nft list tables)" ] || fail "the client namespace has nftables tables already"

step "service up in the client namespace"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"

step "client up: signed in, engine started"
# shellcheck disable=SC2154 # $email, $password and $location come from read_seed_account
start_engine_client "$client_bin" "$email" "$password" "$location"
echo "client: $(grep -m 1 '^READY' "$work/client.log")"

has_table() { in_client nft list table inet "$table" >/dev/null 2>&1; }
lan_reachable() { in_client ping -c 1 -W 1 "$LAB_LAN_ADDR" >/dev/null 2>&1; }
connected='^VpnConnectionState\.connected'
# Probes that go through the tunnel when it works and leave outside it when anything gives way:
# the server and the backend, in both families.
through_tunnel_probes=(
  "ping -c 1 -W 0.2 $LAB_SERVER_ADDR" "ping -6 -c 1 -W 0.2 $LAB_SERVER_ADDR6"
  "curl -sS -o /dev/null --max-time 1 $LAB_API_URL"
)
# Changes the kill switch while connected (kill-switch on|off) with those probes running, and
# fails unless the same tunnel process and interface carry on and only the tunnel's UDP left.
change_in_place() { # on|off expected-state
  local pid index
  pid="$(tunnel_pid)"
  index="$(ifindex "$ifname")"
  [ -n "$pid" ] && [ -n "$index" ] || fail "no tunnel process or interface before the change"
  watch_client_frames vks_change
  start_probes "${through_tunnel_probes[@]}"
  send kill-switch "$1"
  stop_probes
  expect_state "kill switch $1" "$reply" "$2"
  [ "$(tunnel_pid)" = "$pid" ] || fail "turning the kill switch $1 started another tunnel process"
  [ "$(ifindex "$ifname")" = "$index" ] || fail "turning the kill switch $1 made another interface"
  expect_only_tunnel_frames vks_change some
  ip netns exec "$R" nft delete table netdev vks_change
}

lan_reachable || fail "the LAN host is not reachable before the test"

step "connect with the kill switch off: the block held while connecting is lifted in place"
send connect
expect_state "connect" "$reply" "$connected"
! has_table || fail "a kill-switch table stayed after connecting without the kill switch"
grep -q 'status: disconnecting' "$work/service.log" && fail "the tunnel went down to lift the connect's block"
tunnel_works 3 || fail "no ping through the tunnel"
tunnel_works6 3 || fail "no IPv6 ping through the tunnel"

step "kill switch on while connected: in place, nothing leaves outside the tunnel meanwhile"
change_in_place on "$connected kill-switch allow-local"
has_table || fail "no kill-switch table after turning the kill switch on"
tunnel_works 5 || fail "no ping through the tunnel under the kill switch"
lan_reachable || fail "the LAN host is not reachable with local networks allowed"

step "local networks not allowed: the LAN host is cut off"
send allow-local off
expect_state "allow-local off" "$reply" "$connected kill-switch"
lan_reachable && fail "the LAN host is reachable with local networks not allowed"
tunnel_works 3 || fail "no ping through the tunnel after the local-network change"

step "the tunnel goes down: nothing but its UDP leaves the client"
# Counted where the client's frames enter the router, before bridging or routing; the tunnel's
# UDP is counted and then dropped, which takes the tunnel down.
watch_client_frames vks_watch cut
# Traffic of every kind and both families: into the tunnel, to the server and the backend
# outside it, to the router and its resolver, to the LAN host.
in_client ping -c 2 -i 0.2 -W 1 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null 2>&1 && fail "the tunnel still answers"
in_client ping -6 -c 2 -i 0.2 -W 1 "$LAB_TUNNEL_SERVER_ADDR6" >/dev/null 2>&1 && fail "the tunnel still answers IPv6"
for address in "$LAB_SERVER_ADDR" "$LAB_SERVER_ADDR6" "$LAB_ROUTER_CLIENT_ADDR" "$LAB_ROUTER_CLIENT_ADDR6" \
  "$LAB_LAN_ADDR" "$LAB_LAN_ADDR6"; do
  in_client ping -c 1 -W 1 "$address" >/dev/null 2>&1 && fail "$address answered while the tunnel was down"
done
in_client curl -sS -o /dev/null --max-time 3 "$LAB_API_URL" 2>/dev/null && fail "the backend answered while the tunnel was down"
for address in "$LAB_ROUTER_CLIENT_ADDR" "$LAB_ROUTER_CLIENT_ADDR6"; do
  in_client bash -c "echo query >/dev/udp/$address/53" 2>/dev/null || true
  in_client timeout 2 bash -c "echo >/dev/tcp/$address/80" 2>/dev/null || true
done
in_client getent hosts leak-check.invalid >/dev/null 2>&1 || true
expect_only_tunnel_frames vks_watch some
send state
echo "engine while the tunnel is down: $reply"

step "local networks allowed while the tunnel is down: the LAN host only"
send allow-local on
expect_state "allow-local on" "$reply" "kill-switch allow-local"
lan_reachable || fail "the LAN host is not reachable with local networks allowed"
in_client curl -sS -o /dev/null --max-time 3 "$LAB_API_URL" 2>/dev/null && fail "the backend answered while the tunnel was down"
send allow-local off
lan_reachable && fail "the LAN host is reachable after local networks were disallowed again"

step "the tunnel comes back"
ip netns exec "$R" nft delete table netdev vks_watch
tunnel_works 20 || fail "the tunnel did not come back"

step "kill switch off and on again while connected, each in place"
change_in_place off "$connected"
grep -q "kill-switch" <<<"$reply" && fail "the kill switch stayed on: $reply"
! has_table || fail "the kill-switch table stayed after turning the kill switch off"
lan_reachable || fail "the LAN host is not reachable without the kill switch"
tunnel_works 5 || fail "no ping through the tunnel without the kill switch"
change_in_place on "$connected kill-switch"
has_table || fail "no kill-switch table after turning the kill switch on again"
tunnel_works 5 || fail "no ping through the tunnel under the kill switch"

# Stops the tunnel process with SIGSTOP; its wireguard-go carries on. Sets $stuck, $stuck_start
# and $stopped_at (ns).
stop_tunnel_process() {
  stuck="$(tunnel_pid)"
  [ -n "$stuck" ] || fail "no tunnel process to stop"
  stuck_start="$(start_time "$stuck")"
  stopped_at="$(date +%s%N)"
  kill -STOP "$stuck"
}
stuck_gone() { ! alive "$stuck" "$stuck_start"; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); } # ns

step "a tunnel process that stops answering while connected is ended, and the tunnel comes back"
stop_tunnel_process
# The service asks it every 5 s and allows 4 s for an answer: ended after its third question.
wait_until 40 stuck_gone || fail "the stopped tunnel process was not ended within 40 s"
echo "figure: the stopped tunnel process was ended $(ms_since "$stopped_at") ms after its SIGSTOP"
grep -q "calls in a row unanswered" "$work/service.log" || fail "the service did not say why it ended the process"
has_table || fail "no kill-switch table after the stopped tunnel process was ended"
send await-connected 90
expect_state "the tunnel back" "$reply" "$connected kill-switch"
[ "$(tunnel_pid)" != "$stuck" ] || fail "the stopped tunnel process still runs"
tunnel_works 10 || fail "no ping through the tunnel that came back"

step "disconnect with the kill switch on"
send disconnect
expect_state "disconnect" "$reply" '^VpnConnectionState\.disconnected'

step "disconnect while the tunnel process is stopped: the client follows the service to disconnected"
send connect
expect_state "connect" "$reply" "$connected kill-switch"
stop_tunnel_process
# The service's stop waits 8 s for an answer and 3 s for SIGTERM before it kills the process.
reply_within=40 send disconnect 20
expect_state "disconnect" "$reply" '^VpnConnectionState\.disconnected'
stuck_gone || fail "the stopped tunnel process still runs after the disconnect"
grep -q "the tunnel process did not end; killing it" "$work/service.log" ||
  fail "the service did not end the stopped process"
echo "figure: $(grep -m 1 -o 'disconnected [0-9]* ms after the press' "$work/client.log")"
quit_engine_client

step "nothing of the tunnel is left"
expect_tunnel_left_nothing "$ifname"
tables="$(in_client nft list tables)"
[ -z "$tables" ] || fail "nftables tables are left: $tables"
lan_reachable || fail "the LAN host is not reachable after the disconnect"
in_client curl -sS -o /dev/null --max-time 5 "$LAB_API_URL" || fail "the backend is not reachable after the disconnect"
expect_no_children "$service_pid"
stop_own "$service_pid" "$service_start"
[ ! -S "$sock" ] || fail "the service left its socket"
# The client's key-ring session ends with its bus.
client_ns_empty() { [ -z "$(ip netns pids "$C")" ]; }
wait_until 3 client_ns_empty || true
expect_no_process_in_client
echo "PASS"
