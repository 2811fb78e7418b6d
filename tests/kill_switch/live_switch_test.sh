#!/usr/bin/env bash
# The engine's live location switch in the lab: connected to one location with the kill switch on
# (local networks not allowed), the client library asks for another location, which the backend
# serves from a second WireGuard server. The running tunnel takes the new peer in place: every
# state on the way is connecting or connected, never disconnected; while it switches, nothing but
# the tunnel's UDP to the two servers leaves the client (counted on the router's port to the
# client, with probes of every kind running); afterwards the client is connected to the new
# location and its traffic flows through the second server only.
#
#
# With --dead-server the second server never learns the client's peer, so it never answers: the
# switch settles within its limits back at the first location, says so, and traffic flows through
# the first server again, the kill switch held throughout.
#
# With --service-restart the service is restarted before the switch and brings the tunnel back on
# its own; the client reaches the new service only once that tunnel runs, so it learns of it by
# reading the status, never from a change pushed to it. It then shows the tunnel that runs. The
# service restarts once more, and this time a status read of the client's own (its window comes
# back to the front) makes the connection to it: the kill switch then goes off and on again, each
# change in place. The switch goes as above.
#
# Usage: live_switch_test.sh [--dead-server|--service-restart] BACKEND-BINARY SERVICE-BINARY
#        TUNNEL-BINARY CLIENT-BINARY
set -euo pipefail

dead_server=""
service_restart=""
case "${1:-}" in
  --dead-server) dead_server=1 && shift ;;
  --service-restart) service_restart=1 && shift ;;
esac
backend="${1:?usage: live_switch_test.sh [--dead-server|--service-restart] BACKEND SERVICE TUNNEL CLIENT}"
service_bin="${2:?}"
tunnel_bin="${3:?}"
client_bin="${4:?}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/lab/engine_client.sh
. "$root/tests/lab/engine_client.sh"
require_root "the live-switch test"
require_tools ip nft wg wireguard-go ping curl

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vls-test.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
client_pid=""
client_start=""
wg_pid=""
wg_start=""
wg2_if=""
probe_pid=""

teardown() { # exit-code
  close_client_commands
  # The probe loops end at their stop file; the lab's `down` ends whatever is left of them.
  [ -n "$probe_pid" ] && touch "$work/stop-probes"
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 80 "$work/client.log" "$work/service.log" "$work/service2.log" "$work/service3.log"
  fi
  stop_own "$client_pid" "$client_start"
  stop_own "$service_pid" "$service_start"
  stop_own "$wg_pid" "$wg_start"
  [ -n "$wg2_if" ] && rm -f -- "/var/run/wireguard/$wg2_if.sock"
}
trap_lab_cleanup

read_seed_account "$seed"
# shellcheck disable=SC2154 # $location comes from read_seed_account
first_location="$location"
second_location="$(grep -o '"locName"[[:space:]]*:[[:space:]]*"[^"]*"' "$seed" | sed -n 2p | sed 's/.*"\([^"]*\)"$/\1/')"
[ -n "$second_location" ] && [ "$second_location" != "$first_location" ] || fail "the seed lacks a second location"

step "lab up"
"$lab" up "$run" --backend "$backend"
# shellcheck source=/dev/null
. "$run/lab.env"
R="$LAB_ROUTER_NS"
S="$LAB_SERVER_NS"
[ -n "$LAB_LAN_ADDR" ] && [ -n "$S" ] && [ -n "$LAB_CONTROL_URL" ] || fail "the lab has no LAN host, server or backend"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vls_test

step "a second WireGuard server for $second_location"
# Beside the lab's server in the same namespace, on another port with its own key. It shares the
# tunnel subnet: connections that come in through it are answered through it.
wg2_if="vl${LAB_ID}t"
wg2_port=$((LAB_WG_PORT + 1))
reply_mark=0x2b
(umask 077 && wg genkey >"$work/server2.key")
server2_public="$(wg pubkey <"$work/server2.key")"
start_wireguard_go "$S" "$wg2_if" "$work/wg2.log"
ip netns exec "$S" wg set "$wg2_if" private-key "$work/server2.key" listen-port "$wg2_port"
ip -n "$S" link set "$wg2_if" up
ip netns exec "$S" nft -f - <<EOF
table inet vls_reply {
  chain pre {
    type filter hook prerouting priority mangle;
    iifname "$wg2_if" ct mark set $reply_mark
  }
  chain out {
    type route hook output priority mangle;
    ct mark $reply_mark meta mark set $reply_mark
  }
}
EOF
ip -n "$S" rule add fwmark "$reply_mark" lookup 51821
ip -n "$S" route add "$LAB_TUNNEL_SUBNET" dev "$wg2_if" table 51821
ip netns exec "$S" curl -fsS -o /dev/null --max-time 5 -X PUT "$LAB_CONTROL_URL/control/location-server" \
  --data "{\"location\":\"$second_location\",\"endpoint\":\"$LAB_SERVER_ADDR:$wg2_port\",\"publicKey\":\"$server2_public\"}" ||
  fail "the backend did not take the second server"

chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"
note_client_net

step "service up in the client namespace"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"

step "client up: signed in, engine started"
# shellcheck disable=SC2154 # $email and $password come from read_seed_account
start_engine_client "$client_bin" "$email" "$password" "$first_location"

in_server() { ip netns exec "$S" "$@"; }
# Bytes the server's interface received from the peer.
received_by() { # interface peer-public-key
  in_server wg show "$1" transfer | awk -v k="$2" '$1 == k {print $2}'
}
connected='^VpnConnectionState\.connected'

step "connect to $first_location, kill switch on, local networks not allowed"
send connect
expect_state "connect" "$reply" "$connected"
send kill-switch on
expect_state "kill switch on" "$reply" "$connected kill-switch"
send allow-local off
expect_state "allow-local off" "$reply" "$connected kill-switch"
grep -q "location=$first_location endpoint=$LAB_WG_ENDPOINT" <<<"$reply" ||
  fail "not connected to $first_location through the lab's server: $reply"
in_client nft list table inet "$table" >/dev/null || fail "no kill-switch table"
tunnel_works 5 || fail "no ping through the tunnel"
in_client ping -c 1 -W 1 "$LAB_LAN_ADDR" >/dev/null 2>&1 && fail "the LAN host answered with local networks not allowed"

# The device's peer as the backend provisioned it on the lab's server; the second server takes
# the same peer, as the backend would provision it there.
peers="$(in_server wg show "$LAB_WG_INTERFACE" dump | tail -n +2)"
[ "$(wc -l <<<"$peers")" = 1 ] || fail "not one peer on the lab's server: $peers"
read -r client_public client_psk _ client_ips _ <<<"$peers"
(umask 077 && echo "$client_psk" >"$work/psk")
[ -n "$dead_server" ] ||
  in_server wg set "$wg2_if" peer "$client_public" preshared-key "$work/psk" allowed-ips "$client_ips"
[ "$(in_client wg show "$ifname" peers)" = "$LAB_WG_PUBLIC_KEY" ] || fail "the tunnel's peer is not the lab's server"

state_lines() { grep -c '^state: ' "$work/client.log" || true; }
# True once the client published a state since line $1 of its states.
client_saw_change() { [ "$(state_lines)" -gt "$1" ]; }

if [ -n "$service_restart" ]; then
  # Stops the service and starts another beside the client's path, which brings the tunnel back
  # on its own; the client meets it once its socket is moved into place.
  restart_service_aside() { # log-file
    local old_tunnel states_before sock_path restart_start
    old_tunnel="$(tunnel_pid)"
    [ -n "$old_tunnel" ] || fail "no tunnel process"
    states_before="$(state_lines)"
    stop_own "$service_pid" "$service_start"
    [ -z "$(tunnel_pid)" ] || fail "the tunnel process outlived the service"
    wait_until 10 client_saw_change "$states_before" || fail "the client did not notice the service going"
    sock_path="$sock"
    sock="$work/sock/next.sock"
    restart_start="$(date +%s)"
    start_tunnel_service "$service_bin" "$tunnel_bin" "$1"
    sock="$sock_path"
    wait_until 30 tunnel_works 1 || fail "the restarted service did not bring the tunnel back"
    echo "the tunnel was back after $(($(date +%s) - restart_start)) s"
    [ -n "$(tunnel_pid)" ] && [ "$(tunnel_pid)" != "$old_tunnel" ] || fail "no new tunnel process"
  }
  # Whatever it passed through, it settles on the tunnel that runs.
  shows_running_tunnel() {
    send state >/dev/null
    grep -q "$connected kill-switch" <<<"$reply" &&
      ! grep -q -E ' (blocking|reconnecting|lifted|error=)' <<<"$reply" &&
      grep -q "location=$first_location endpoint=$LAB_WG_ENDPOINT" <<<"$reply"
  }
  expect_running_tunnel_shown() {
    local shown="" _
    for _ in $(seq 40); do
      shows_running_tunnel && shown=1 && break
      sleep 0.5
    done
    [ -n "$shown" ] || fail "the client does not show the running tunnel: $reply"
    echo "the client shows: $reply"
  }

  step "the service restarts and brings the tunnel back; the client shows that tunnel"
  restart_service_aside "$work/service2.log"
  states_before="$(state_lines)"
  mv "$work/sock/next.sock" "$sock"
  wait_until 30 client_saw_change "$states_before" || fail "the client published no state after reaching the service"
  expect_running_tunnel_shown # without a command
  in_client nft list table inet "$table" >/dev/null || fail "no kill-switch table after the restart"
  in_client ping -c 1 -W 1 "$LAB_LAN_ADDR" >/dev/null 2>&1 && fail "the LAN host answered with local networks not allowed"

  step "the service restarts again; a status read of the client's own reaches it first"
  restart_service_aside "$work/service3.log"
  mv "$work/sock/next.sock" "$sock"
  send resume
  expect_running_tunnel_shown

  step "the kill switch off and on again: each change in place"
  # The connection speaks the client's protocol version, which knows changes in place; one served
  # as the version before is told "ok" and shows connecting while the tunnel settles.
  for change in off on; do
    pid="$(tunnel_pid)"
    send kill-switch "$change"
    if [ "$change" = on ]; then
      expect_state "kill switch on" "$reply" "$connected kill-switch"
    else
      expect_state "kill switch off" "$reply" "$connected"
    fi
    [ "$(tunnel_pid)" = "$pid" ] || fail "turning the kill switch $change started another tunnel process"
  done
  decisions="$(grep 'decision: Kill switch restart' "$work/service3.log" || true)"
  [ "$(grep -c 'settled in place$' <<<"$decisions")" = 2 ] && [ "$(wc -l <<<"$decisions")" = 2 ] ||
    fail "the kill-switch changes did not settle in place: $decisions"
  in_client nft list table inet "$table" >/dev/null || fail "no kill-switch table after turning it on again"
  in_client ping -c 1 -W 1 "$LAB_LAN_ADDR" >/dev/null 2>&1 && fail "the LAN host answered with local networks not allowed"
fi

if [ -n "$dead_server" ]; then
  step "switch to $second_location, whose server does not answer: back at $first_location"
  in_server wg show "$wg2_if" peers | grep -q . && fail "the second server knows a peer"
  before_pid="$(tunnel_pid)"
  [ -n "$before_pid" ] || fail "no tunnel process"
  switch_start="$(date +%s)"
  reply_within=200 send settle "$second_location"
  took=$(($(date +%s) - switch_start))
  echo "the switch settled after $took s"
  expect_state "settled" "$reply" "$connected kill-switch"
  grep -q "location=$first_location endpoint=$LAB_WG_ENDPOINT" <<<"$reply" ||
    fail "not back at $first_location through the lab's server: $reply"
  grep -q "error=@vpnLocationSwitchKeptPrevious|" <<<"$reply" || fail "the state does not say the switch went back: $reply"
  [ "$took" -le 110 ] || fail "the switch took $took s to settle"
  [ "$(in_client wg show "$ifname" peers)" = "$LAB_WG_PUBLIC_KEY" ] || fail "the tunnel's peer is not the lab's server"
  [ "$(tunnel_pid)" = "$before_pid" ] || fail "the switch started another tunnel process"
  in_client nft list table inet "$table" >/dev/null || fail "the kill switch went with the switch"
  tunnel_works 5 || fail "no ping through the tunnel after going back"
  in_client ping -c 1 -W 1 "$LAB_LAN_ADDR" >/dev/null 2>&1 && fail "the LAN host answered with local networks not allowed"
  step "disconnect"
  send disconnect
  expect_state "disconnect" "$reply" '^VpnConnectionState\.disconnected'
  quit_engine_client
  expect_tunnel_left_nothing "$ifname"
  [ -z "$(in_client nft list tables)" ] || fail "nftables tables are left: $(in_client nft list tables)"
  expect_no_children "$service_pid"
  echo "PASS"
  exit 0
fi
before_pid="$(tunnel_pid)"
before_index="$(ifindex "$ifname")"
[ -n "$before_pid" ] && [ -n "$before_index" ] || fail "no tunnel process or interface"

step "switch to $second_location: only the tunnel's UDP leaves the client meanwhile"
# Counted where the client's frames enter the router, before bridging or routing.
ip netns exec "$R" nft -f - <<EOF
table netdev vls_watch {
  counter all_ipv4 {}
  counter to_first {}
  counter to_second {}
  counter other_ipv6 {}
  chain from_client {
    type filter hook ingress device "to-client" priority -500;
    meta protocol ip counter name all_ipv4
    meta protocol ip ip saddr $LAB_CLIENT_ADDR ip daddr $LAB_SERVER_ADDR udp dport $LAB_WG_PORT counter name to_first
    meta protocol ip ip saddr $LAB_CLIENT_ADDR ip daddr $LAB_SERVER_ADDR udp dport $wg2_port counter name to_second
    meta protocol ip6 meta l4proto != ipv6-icmp counter name other_ipv6
    meta protocol ip6 icmpv6 type != { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } counter name other_ipv6
  }
}
EOF
# Probes of every kind, each in a loop of its own for as long as the switch runs: into the
# tunnel, to the server and the backend, to the router and its resolver and to the LAN host
# outside it, in both families.
set_leak_probes
start_probes "ping -c 1 -W 0.2 $LAB_TUNNEL_SERVER_ADDR" "${leak_probes[@]}"
disconnected_before="$(grep -c '^state: VpnConnectionState\.disconnected' "$work/client.log" || true)"
switch_start="$(date +%s%N)"
send switch "$second_location"
echo "the switch took $((($(date +%s%N) - switch_start) / 1000000)) ms"
stop_probes
disconnected_after="$(grep -c '^state: VpnConnectionState\.disconnected' "$work/client.log" || true)"
[ "$disconnected_after" = "$disconnected_before" ] || fail "a state showed disconnected during the switch"
expect_state "switch" "$reply" "$connected kill-switch"
grep -q "location=$second_location endpoint=$LAB_SERVER_ADDR:$wg2_port" <<<"$reply" ||
  fail "not connected to $second_location through the second server: $reply"
counters="$(ip netns exec "$R" nft list counters table netdev vls_watch)"
all="$(packets "$counters" all_ipv4)"
to_first="$(packets "$counters" to_first)"
to_second="$(packets "$counters" to_second)"
other6="$(packets "$counters" other_ipv6)"
echo "left the client during the switch: $all IPv4 packets, $to_first of them UDP to the first server," \
  "$to_second to the second; $other6 other IPv6"
[ -n "$all" ] && [ -n "$to_first" ] && [ -n "$to_second" ] && [ -n "$other6" ] || fail "no counters: $counters"
[ "$to_first" -gt 0 ] && [ "$to_second" -gt 0 ] || fail "the tunnel did not use both servers"
[ "$all" = "$((to_first + to_second))" ] || fail "packets other than the tunnel's UDP left the client"
[ "$other6" = 0 ] || fail "IPv6 left the client"

step "connected to $second_location: the same tunnel, traffic through the second server only"
[ "$(in_client wg show "$ifname" peers)" = "$server2_public" ] || fail "the tunnel's peer is not the second server"
[ "$(tunnel_pid)" = "$before_pid" ] || fail "the switch started another tunnel process"
[ "$(ifindex "$ifname")" = "$before_index" ] || fail "the switch made another interface"
in_client nft list table inet "$table" >/dev/null || fail "the kill switch went with the switch"
server_has_handshake "$wg2_if" "$client_public" || fail "no handshake on the second server"
ip netns exec "$R" nft reset counters table netdev vls_watch >/dev/null
first_before="$(received_by "$LAB_WG_INTERFACE" "$client_public")"
second_before="$(received_by "$wg2_if" "$client_public")"
in_client ping -c 5 -i 0.2 -W 2 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null || fail "no ping through the tunnel after the switch"
in_client curl -sS -o /dev/null --max-time 5 "$LAB_API_URL" || fail "the backend is not reachable through the tunnel"
first_after="$(received_by "$LAB_WG_INTERFACE" "$client_public")"
second_after="$(received_by "$wg2_if" "$client_public")"
echo "received from the client: first server $first_before -> $first_after, second $second_before -> $second_after"
[ "$second_after" -gt "$second_before" ] || fail "the second server received nothing"
[ "$first_after" = "$first_before" ] || fail "the first server still received from the client"
counters="$(ip netns exec "$R" nft list counters table netdev vls_watch)"
[ "$(packets "$counters" to_first)" = 0 ] || fail "the client still sent to the first server"
[ "$(packets "$counters" all_ipv4)" = "$(packets "$counters" to_second)" ] ||
  fail "packets other than the tunnel's UDP left the client after the switch"
in_client ping -c 1 -W 1 "$LAB_LAN_ADDR" >/dev/null 2>&1 && fail "the LAN host answered with local networks not allowed"
ip netns exec "$R" nft delete table netdev vls_watch

step "disconnect"
send disconnect
expect_state "disconnect" "$reply" '^VpnConnectionState\.disconnected'
quit_engine_client
expect_tunnel_left_nothing "$ifname"
[ -z "$(in_client nft list tables)" ] || fail "nftables tables are left: $(in_client nft list tables)"
expect_no_children "$service_pid"
echo "PASS"
