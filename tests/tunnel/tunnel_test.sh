#!/usr/bin/env bash
# The first real tunnel, end to end in the lab: velmorvpn-service runs in the client namespace; a
# client on its socket sets up the profile, turns the kill switch on and connects with a wg-quick
# text for the lab's WireGuard server (reached through the router, under strict rp_filter). The
# status reaches connected, the server sees a handshake, pings cross the tunnel and statistics come
# back. With the server unreachable nothing but the engine's UDP leaves the client (counted in the
# router), DNS included; disconnect takes back addresses, routes, rules, DNS and the tables and
# leaves no process. A peer without permission and a configuration with a hook are refused; a start
# whose block cannot be installed leaves "last-error.txt" naming its attempt.
#
# Usage: tunnel_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the tunnel test" vtun "$@"
require_tools setpriv

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/service.log" "$work/service2.log"
  fi
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

step "lab up"
lab_up --no-backend --no-lan
C="$LAB_CLIENT_NS"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vtun_test

# The socket is reachable by anybody at the file level, so the service's own peer check is what
# refuses a stranger.
chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"

client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }

step "a peer for our key on the server"
(umask 077 && wg genkey >"$work/client.key")
client_public="$(wg pubkey <"$work/client.key")"
ip netns exec "$LAB_SERVER_NS" wg set "$LAB_WG_INTERFACE" peer "$client_public" allowed-ips 10.66.0.2/32

write_config() { # file extra-interface-line
  {
    printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n' "$(cat "$work/client.key")"
    [ -z "${2:-}" ] || printf '%s\n' "$2"
    printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0\nEndpoint = %s\nPersistentKeepalive = 25\n' \
      "$LAB_WG_PUBLIC_KEY" "$LAB_SERVER_ADDR:$LAB_WG_PORT"
  } >"$1"
}
(umask 077 && write_config "$work/connect.conf" && write_config "$work/hook.conf" "PostUp = touch $work/pwned")
connect() { client call-texts connect "cfg=@$work/$1" location=Lab; }
resolv_before="$(cat "/etc/netns/$C/resolv.conf")"

step "service up in the client namespace"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"
expect_ok "nativeInit" "$(client call nativeInit)"
client call nativeInit | grep -q '"protocolVersion":1' || fail "no protocol version"

step "a peer without permission is refused"
out="$(ip netns exec "$C" setpriv --reuid=65534 --regid=65534 --clear-groups "$client_bin" "$sock" call nativeInit || true)"
case "$out" in "ERROR vpn_permission_denied"*) ;; *) fail "a stranger was not refused: $out" ;; esac

step "profile and kill switch"
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
expect_ok "setKillSwitchPolicy" "$(client call setKillSwitchPolicy '{"killSwitch":true,"onDemand":false}')"
ip netns exec "$C" nft list table inet "$table" >/dev/null || fail "no kill-switch table after the policy"

step "a configuration with a hook is refused"
out="$(connect hook.conf || true)"
case "$out" in "ERROR invalid_configuration"*PostUp*) ;; *) fail "the hook was not refused: $out" ;; esac
grep -q "$(cat "$work/client.key")" <<<"$out" && fail "the refusal echoed the private key"
[ ! -e "$work/pwned" ] || fail "the hook ran"

step "connect"
expect_ok "connect" "$(connect connect.conf)"
expect_ok "status" "$(client wait-status connected 30)"

step "the server sees a handshake"
wait_until 10 server_has_handshake "$LAB_WG_INTERFACE" "$client_public" || fail "no handshake on the server"

step "traffic through the tunnel"
ip netns exec "$C" ping -c 3 -i 0.2 -W 2 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null || fail "no ping through the tunnel"
ip -n "$C" route get 10.77.1.2 | grep -q "dev $ifname" || fail "the server's underlay address is not routed into the tunnel"
grep -q '^nameserver 10.66.0.1$' "/etc/netns/$C/resolv.conf" || fail "DNS is not the tunnel's"
mtu="$(cat "/sys/class/net/$ifname/mtu" 2>/dev/null || ip netns exec "$C" cat "/sys/class/net/$ifname/mtu")"
echo "tunnel MTU $mtu"

step "statistics from the zero-byte message"
stats="$(client call tunnelStatistics)"
expect_ok "tunnelStatistics" "$stats"
# A JSON text inside the reply: {"totalDownload":N,"totalUpload":N,"latestHandshake":N,...}
number() { grep -o "$1"'\\":[0-9]*' <<<"$stats" | grep -o '[0-9]*$'; }
[ "$(number totalDownload)" -gt 0 ] && [ "$(number totalUpload)" -gt 0 ] && [ "$(number latestHandshake)" -gt 0 ] ||
  fail "statistics: $stats"
out="$(client call runningPeerPublicKey)"
[ "$out" = "OK \"$LAB_WG_PUBLIC_KEY\"" ] || fail "runningPeerPublicKey: $out"
out="$(client call getKillSwitchState)"
[ "$out" = 'OK {"lockdown":true,"settingsAvailable":true}' ] || fail "getKillSwitchState: $out"

step "server unreachable: nothing but the engine's UDP leaves"
R="$LAB_ROUTER_NS"
ip netns exec "$R" nft -f - <<EOF
table inet vtun_watch {
  counter all_ipv4 {}
  counter engine {}
  counter other_ipv6 {}
  chain pre {
    type filter hook prerouting priority -300;
    iifname "br0" ip saddr $LAB_CLIENT_ADDR counter name all_ipv4
    iifname "br0" ip saddr $LAB_CLIENT_ADDR ip daddr $LAB_SERVER_ADDR udp dport $LAB_WG_PORT counter name engine
    iifname "br0" meta nfproto ipv6 meta l4proto != 58 counter name other_ipv6
    iifname "br0" icmpv6 type != { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } counter name other_ipv6
  }
  chain cut_off_server {
    type filter hook forward priority 0;
    ip daddr $LAB_SERVER_ADDR drop
  }
}
EOF
# Traffic of every kind and both families: into the tunnel, to the old resolver, the router and
# the server outside it.
ip netns exec "$C" ping -c 2 -i 0.2 -W 1 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null 2>&1 || true
ip netns exec "$C" ping -c 2 -i 0.2 -W 1 "$LAB_ROUTER_CLIENT_ADDR" >/dev/null 2>&1 && fail "the router answered outside the tunnel"
for address in "$LAB_ROUTER_CLIENT_ADDR6" "$LAB_SERVER_ADDR6"; do
  ip netns exec "$C" ping -c 2 -i 0.2 -W 1 "$address" >/dev/null 2>&1 && fail "$address answered outside the tunnel"
done
ip netns exec "$C" bash -c "echo query >/dev/udp/$LAB_ROUTER_CLIENT_ADDR/53" 2>/dev/null || true
ip netns exec "$C" bash -c "echo query >/dev/udp/$LAB_ROUTER_CLIENT_ADDR6/53" 2>/dev/null || true
ip netns exec "$C" timeout 2 bash -c "echo >/dev/tcp/$LAB_ROUTER_CLIENT_ADDR6/80" 2>/dev/null || true
ip netns exec "$C" bash -c "echo query >/dev/udp/192.0.2.53/53" 2>/dev/null || true
ip netns exec "$C" getent hosts leak-check.invalid >/dev/null 2>&1 || true
ip netns exec "$C" timeout 2 bash -c "echo >/dev/tcp/$LAB_ROUTER_CLIENT_ADDR/80" 2>/dev/null || true
sleep 1
counters="$(ip netns exec "$R" nft list counters table inet vtun_watch)"
all="$(packets "$counters" all_ipv4)"
engine="$(packets "$counters" engine)"
other6="$(packets "$counters" other_ipv6)"
echo "left the client: $all IPv4 packets, $engine of them the engine's UDP; $other6 IPv6 packets"
[ "$all" = "$engine" ] || fail "packets other than the engine's left the client"
[ "${engine:-0}" -gt 0 ] || fail "the engine sent nothing (the counters see nothing)"
[ "$other6" = 0 ] || fail "IPv6 left the client"
ip netns exec "$R" nft delete table inet vtun_watch

step "the block survives a crash of the tunnel process"
crashed="$(tunnel_pid | tail -n 1)"
[ -n "$crashed" ] || fail "no tunnel process in the client namespace"
kill -KILL "$crashed"
expect_ok "status" "$(client wait-status disconnected 10)"
ip netns exec "$C" nft list table inet "$table" >/dev/null || fail "the kill switch went with the crash"
ip netns exec "$C" ping -c 1 -W 1 "$LAB_ROUTER_CLIENT_ADDR" >/dev/null 2>&1 && fail "traffic left after the crash"
for pid in $(ip netns pids "$C"); do
  [ "$pid" = "$service_pid" ] || fail "a process outlived the crash: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
done
expect_ok "connect again" "$(connect connect.conf)"
expect_ok "status" "$(client wait-status connected 30)"
ip netns exec "$C" ping -c 1 -W 3 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null || fail "no ping after reconnecting"

step "disconnect takes everything back"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
if ip -n "$C" addr show dev "$ifname" 2>/dev/null | grep -q 10.66.0.2; then
  fail "the tunnel address stayed"
fi
if ip -n "$C" rule | grep -q "lookup 51820"; then
  fail "a policy rule stayed"
fi
[ -z "$(ip -n "$C" route show table 51820 2>/dev/null)" ] || fail "routes stayed in the tunnel's table"
[ "$(cat "/etc/netns/$C/resolv.conf")" = "$resolv_before" ] || fail "resolv.conf was not restored"
if ip netns exec "$C" nft list tables | grep -q "$table"; then
  fail "an nftables table stayed"
fi
expect_no_process_in_client "$service_pid"
ip netns exec "$C" ping -c 1 -W 1 "$LAB_ROUTER_CLIENT_ADDR" >/dev/null || fail "the underlay does not work after disconnect"

step "service stop"
stop_own "$service_pid" "$service_start"
[ ! -S "$sock" ] || fail "the socket stayed"

step "a start whose block cannot be installed leaves last-error.txt"
# DNS is installed with the block: a resolv.conf that cannot be written fails the whole step.
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service2.log" --resolv-conf "$work/no-such-dir/resolv.conf"
out="$(connect connect.conf || true)"
case "$out" in "ERROR tunnel_start_failed"*) ;; *) fail "the start did not fail: $out" ;; esac
attempt="$(grep -o '"activationAttemptId":"[^"]*"' <<<"$out" | cut -d'"' -f4)"
[ -n "$attempt" ] || fail "no attempt id in the error: $out"
error_file="$work/shared/last-error.txt"
[ -f "$error_file" ] || fail "no last-error.txt"
echo "last-error.txt: $(cat -A "$error_file")"
# The attempt id, one line feed, the error's text, nothing after it.
[ "$(head -n 1 "$error_file")" = "$attempt" ] || fail "last-error.txt names another attempt"
[ "$(wc -l <"$error_file")" = 1 ] || fail "last-error.txt is not two lines without a final line feed"
[ -n "$(tail -n +2 "$error_file")" ] || fail "last-error.txt has no error text"
expect_ok "status" "$(client wait-status disconnected 10)"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client

echo "PASS"
