#!/usr/bin/env bash
# Recovery, sleep and wake, transport changes and live reconfiguration of a running tunnel, in the
# lab, with the kill switch on: the server goes away and the restarted tunnel reports blocked while
# nothing but the engine's UDP leaves; the server comes back and the same tunnel process recovers
# in place on the same interface; an injected sleep and wake pause and resume its checks; an uplink
# that goes down and up reaches the client as a network event; a reconfigure to a second server
# with other tunnel addresses switches without a new interface and sends from the new address.
#
# Usage: recovery_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the recovery test" vrec "$@"
wg_pid=""
wg_start=""
wg2_if=""
watch_pid=""

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 80 "$work/service.log"
  fi
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
  stop_own "$service_pid" "$service_start"
  stop_own "$wg_pid" "$wg_start"
  [ -n "$wg2_if" ] && rm -f -- "/var/run/wireguard/$wg2_if.sock"
}
trap_lab_cleanup

step "lab up"
lab_up --no-backend --no-lan
C="$LAB_CLIENT_NS"
R="$LAB_ROUTER_NS"
S="$LAB_SERVER_NS"
[ -n "$C" ] && [ -n "$R" ] && [ -n "$S" ] || fail "the lab named no namespaces"
ifname="vl${LAB_ID}c"
table=vrec_test
sock="$work/control.sock"

step "a second WireGuard server beside the lab's, with another tunnel subnet"
wg2_if="vl${LAB_ID}t"
wg2_port=51821
(umask 077 && wg genkey >"$work/server2.key" && wg genkey >"$work/client.key")
server2_public="$(wg pubkey <"$work/server2.key")"
client_public="$(wg pubkey <"$work/client.key")"
start_wireguard_go "$S" "$wg2_if" "$work/wg2.log"
ip netns exec "$S" wg set "$wg2_if" private-key "$work/server2.key" listen-port "$wg2_port" \
  peer "$client_public" allowed-ips 10.67.0.2/32
ip -n "$S" addr add 10.67.0.1/24 dev "$wg2_if"
ip -n "$S" link set "$wg2_if" up
ip netns exec "$S" wg set "$LAB_WG_INTERFACE" peer "$client_public" allowed-ips 10.66.0.2/32

write_config() { # file address dns server-key port
  {
    printf '[Interface]\nPrivateKey = %s\nAddress = %s/32\nDNS = %s\n' "$(cat "$work/client.key")" "$2" "$3"
    printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0\nEndpoint = %s\nPersistentKeepalive = 25\n' \
      "$4" "$LAB_SERVER_ADDR:$5"
  } >"$1"
}
(umask 077 &&
  write_config "$work/first.conf" 10.66.0.2 10.66.0.1 "$LAB_WG_PUBLIC_KEY" "$LAB_WG_PORT" &&
  write_config "$work/second.conf" 10.67.0.2 10.67.0.1 "$server2_public" "$wg2_port")

step "service up, kill switch on"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log" --socket-mode 0600
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
expect_ok "setKillSwitchPolicy" "$(client call setKillSwitchPolicy '{"killSwitch":true,"onDemand":false}')"

log_count() { grep -c -- "$1" "$work/service.log" || true; }
wait_log() { # text seconds
  wait_until "$2" grep -q -- "$1" "$work/service.log" || fail "no log line \"$1\" within $2 s"
}

step "connect to the first server"
expect_ok "connect" "$(client call-texts connect "cfg=@$work/first.conf" location=First)"
expect_ok "status" "$(client wait-status connected 30)"
ip netns exec "$C" ping -c 2 -i 0.2 -W 3 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null || fail "no ping through the tunnel"
[ "$(client call runningKillSwitch)" = "OK true" ] || fail "runningKillSwitch: $(client call runningKillSwitch)"

step "the server goes away; the restarted tunnel is blocked and nothing but the engine's UDP leaves"
watch_rules="table inet vrec_watch {
  counter all_ipv4 {}
  counter engine {}
  counter other_ipv6 {}
  chain pre {
    type filter hook prerouting priority -300;
    iifname \"br0\" ip saddr $LAB_CLIENT_ADDR counter name all_ipv4
    iifname \"br0\" ip saddr $LAB_CLIENT_ADDR ip daddr $LAB_SERVER_ADDR udp dport $LAB_WG_PORT counter name engine
    iifname \"br0\" meta nfproto ipv6 meta l4proto != 58 counter name other_ipv6
    iifname \"br0\" icmpv6 type != { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } counter name other_ipv6
  }
  chain cut_off_server {
    type filter hook forward priority 0;
    ip daddr $LAB_SERVER_ADDR drop
  }
}"
ip netns exec "$R" nft -f - <<<"$watch_rules"
# "restart" ends the tunnel with code 1; the client starts it again as the engine does.
[ "$(client call restartTunnel)" = 'OK "ok"' ] || fail "restartTunnel was not accepted"
expect_ok "status" "$(client wait-status disconnected 10)"
wait_log "the tunnel cancelled itself: 1 " 1
expect_ok "startSavedTunnel" "$(client call startSavedTunnel)"
expect_ok "status" "$(client wait-status blocked 25)"
blocked_pid="$(tunnel_pid)"
blocked_index="$(ifindex "$ifname")"
[ -n "$blocked_pid" ] && [ -n "$blocked_index" ] || fail "no tunnel process or interface while blocked"
grep -q "Tunnel blocked: no_handshake" "$work/service.log" || fail "the blocked reason is not no_handshake"
ip netns exec "$R" nft reset counters table inet vrec_watch >/dev/null
ip netns exec "$C" ping -c 2 -i 0.2 -W 1 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null 2>&1 || true
ip netns exec "$C" ping -c 2 -i 0.2 -W 1 "$LAB_ROUTER_CLIENT_ADDR" >/dev/null 2>&1 && fail "the router answered outside the tunnel"
ip netns exec "$C" ping -c 2 -i 0.2 -W 1 "$LAB_ROUTER_CLIENT_ADDR6" >/dev/null 2>&1 && fail "the router answered IPv6 outside the tunnel"
ip netns exec "$C" ping -c 1 -W 1 "$LAB_SERVER_ADDR6" >/dev/null 2>&1 && fail "the server answered IPv6 outside the tunnel"
for address in "$LAB_ROUTER_CLIENT_ADDR" "$LAB_ROUTER_CLIENT_ADDR6"; do
  ip netns exec "$C" bash -c "echo query >/dev/udp/$address/53" 2>/dev/null || true
  ip netns exec "$C" timeout 2 bash -c "echo >/dev/tcp/$address/80" 2>/dev/null || true
done
sleep 1
counters="$(ip netns exec "$R" nft list counters table inet vrec_watch)"
all="$(packets "$counters" all_ipv4)"
engine="$(packets "$counters" engine)"
other6="$(packets "$counters" other_ipv6)"
echo "left the client while blocked: $all IPv4 packets, $engine of them the engine's UDP; $other6 IPv6 packets"
[ -n "$all" ] && [ -n "$other6" ] || fail "no counters"
[ "$all" = "$engine" ] || fail "packets other than the engine's left the blocked client"
[ "$other6" = 0 ] || fail "IPv6 left the blocked client"
[ "$(client call runningKillSwitch)" = "OK true" ] || fail "runningKillSwitch while blocked"

step "the server comes back: recovery in place, handshake, traffic"
ip netns exec "$R" nft delete table inet vrec_watch
expect_ok "status" "$(client wait-status connected 40)"
[ "$(tunnel_pid)" = "$blocked_pid" ] || fail "the recovery started another tunnel process"
[ "$(ifindex "$ifname")" = "$blocked_index" ] || fail "the recovery made another interface"
grep -q "Recovering the tunnel in place" "$work/service.log" || fail "no recovery in place"
ip netns exec "$C" ping -c 2 -i 0.2 -W 3 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null || fail "no ping after the recovery"

step "sleep and wake through the control socket pause and resume the checks"
stopped="$(log_count "Handshake monitor stopped")"
[ "$(client call simulateSleep)" = "OK null" ] || fail "simulateSleep"
wait_log "Tunnel going to sleep" 3
[ "$(log_count "Handshake monitor stopped")" -gt "$stopped" ] || fail "the sleep did not stop the handshake monitor"
started="$(log_count "Handshake monitor started")"
[ "$(client call simulateWake)" = "OK null" ] || fail "simulateWake"
wait_log "Tunnel waking up" 3
wait_log "Post-wake health check" 6
[ "$(log_count "Handshake monitor started")" -gt "$started" ] || fail "the wake did not start the handshake monitor"
[ "$(client call status)" = 'OK "connected"' ] || fail "status after the wake: $(client call status)"

step "an uplink that goes down and up reaches the client as a network event"
client wait-event network_changes 20 >"$work/event.out" &
watch_pid=$!
wait_until 5 grep -q READY "$work/event.out" || fail "the event watcher did not connect"
ip -n "$C" link set eth0 down
sleep 0.5
ip -n "$C" link set eth0 up
ip -n "$C" route replace default via "$LAB_ROUTER_CLIENT_ADDR"
wait "$watch_pid" || fail "no network event: $(cat "$work/event.out")"
watch_pid=""
event="$(tail -n 1 "$work/event.out")"
echo "event: $event"
grep -q '"type":"transport_changed"' <<<"$event" || fail "not a transport change: $event"
ip netns exec "$C" ping -c 2 -i 0.2 -W 3 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null || fail "no ping after the uplink came back"

step "reconfigure to the second server: same interface, the new address"
before_index="$(ifindex "$ifname")"
before_pid="$(tunnel_pid)"
out="$(client call-texts reconfigure "cfg=@$work/second.conf" location=Second)"
[ "$out" = 'OK "ok"' ] || fail "reconfigure: $out"
[ "$(ifindex "$ifname")" = "$before_index" ] || fail "the reconfigure made another interface"
[ "$(tunnel_pid)" = "$before_pid" ] || fail "the reconfigure started another tunnel process"
ip -n "$C" -4 addr show dev "$ifname" | grep -q "inet 10.67.0.2/32" || fail "the new address is missing"
if ip -n "$C" -4 addr show dev "$ifname" | grep -q "10.66.0.2"; then
  fail "the old address stayed"
fi
grep -q '^nameserver 10.67.0.1$' "/etc/netns/$C/resolv.conf" || fail "DNS is not the second server's"
ip netns exec "$C" nft list table inet "$table" >/dev/null || fail "the kill switch went with the reconfigure"
# The second server takes only 10.67.0.2 from this key: its answer shows the source address.
ip netns exec "$C" ping -c 2 -i 0.2 -W 3 10.67.0.1 >/dev/null || fail "no ping to the second server"
server_has_handshake "$wg2_if" "$client_public" || fail "no handshake on the second server"
[ "$(client call runningPeerPublicKey)" = "OK \"$server2_public\"" ] || fail "runningPeerPublicKey after the reconfigure"
[ "$(client call status)" = 'OK "connected"' ] || fail "status after the reconfigure"

step "disconnect"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client
echo "PASS"
