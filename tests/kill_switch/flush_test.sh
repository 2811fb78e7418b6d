#!/usr/bin/env bash
# An outside `nft flush ruleset` in the client namespace (Debian's nftables.service does one when
# it restarts) while the kill switch holds traffic: with no tunnel (closed), with a connected
# tunnel, and with a tunnel that cannot reach its server (blocked). A steady stream of IPv4 and
# IPv6 datagrams runs meanwhile, to the router on the local link and to the server behind it; tcpdump
# on the client's outside interface sees what leaves in the clear. The service hears of the flush
# from the kernel's nftables events and puts its tables back at once: only the first packets after
# the flush may leave, all of them well within the limit below, and nothing before it or after.
# The connected tunnel carries traffic again afterwards (its mark table is back, so strict
# reverse-path filtering passes the engine's answers).
#
# Usage: flush_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

service_bin="${1:?usage: flush_test.sh SERVICE TUNNEL CLIENT}"
tunnel_bin="${2:?}"
client_bin="${3:?}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the flush test"
require_tools ip nft wg wireguard-go ping tcpdump python3

# The last packet in the clear may leave at most this long after the flush began.
window_limit_ms=250

lab="$root/tools/local_backend/lab.sh"
work="$(mktemp -d /tmp/vflush-test.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
dump_pid=""
dump_start=""
stream_pid=""

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/service.log"
  fi
  [ -z "$stream_pid" ] || { touch "$work/stop-stream"; wait "$stream_pid"; }
  stop_own "$dump_pid" "$dump_start"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

step "lab up"
"$lab" up "$run" --no-backend --no-lan
# shellcheck disable=SC1091
source "$run/lab.env"
C="$LAB_CLIENT_NS"
R="$LAB_ROUTER_NS"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vflush_test
sock="$work/control.sock"
[ -z "$(ip netns exec "$C" nft list tables)" ] || fail "the client namespace has nftables tables already"

(umask 077 && wg genkey >"$work/client.key")
client_public="$(wg pubkey <"$work/client.key")"
ip netns exec "$LAB_SERVER_NS" wg set "$LAB_WG_INTERFACE" peer "$client_public" allowed-ips 10.66.0.2/32
(
  umask 077
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n' "$(cat "$work/client.key")"
  printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0\nEndpoint = %s\nPersistentKeepalive = 25\n' \
    "$LAB_WG_PUBLIC_KEY" "$LAB_SERVER_ADDR:$LAB_WG_PORT"
) >"$work/connect.conf"

client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }
has_table() { in_client nft list table inet "$1" >/dev/null 2>&1; }
ks_table_back() { has_table "$table"; }

# The capture's packets that match a filter, one time stamp a line.
stamps() { tcpdump -r "$1" -n -tt "$2" 2>/dev/null | awk '{print $1}'; } # pcap filter
controls_seen() { # pcap
  [ -n "$(stamps "$1" "ip and udp and dst port 7")" ] && [ -n "$(stamps "$1" "ip6 and udp and dst port 7")" ]
}
# True when one of the time stamps lies in [from, to).
any_between() { awk -v a="$2" -v b="$3" '$1 >= a && $1 < b { found = 1 } END { exit !found }' <<<"$1"; } # stamps from to

# Flushes the client's whole ruleset while that stream runs to the router and the server, IPv4
# and IPv6, and counts, from tcpdump on the outside interface, what left in the clear: anything
# but the engine's UDP, the marked control datagrams, neighbour discovery and link-local
# multicast upkeep. Fails when something left before the flush, or later than the limit after
# it, when the capture missed the control datagrams of either family before or well after the
# flush, or when the tables did not come back.
flush_and_count() { # state-name mark-table-wanted(yes|no)
  local name="$1" pcap="$work/$1.pcap" flushed_at settled leaks4 leaks6 first last window logged family
  logged="$(grep -c "removed from outside" "$work/service.log" || true)"
  ip netns exec "$C" tcpdump -i eth0 -Q out -n -U -Z root -w "$pcap" 2>"$work/$name.tcpdump" &
  dump_pid=$!
  dump_start="$(start_time "$dump_pid")"
  wait_until 5 grep -q "listening on" "$work/$name.tcpdump" || fail "tcpdump did not start"
  start_stream "$work/stop-stream" 51820 "$LAB_ROUTER_CLIENT_ADDR" "$LAB_ROUTER_CLIENT_ADDR6" \
    "$LAB_SERVER_ADDR" "$LAB_SERVER_ADDR6"
  wait_until 5 controls_seen "$pcap" || fail "$name: the capture does not see the control datagrams"
  sleep 0.2
  flushed_at="$(date +%s.%N)"
  in_client nft flush ruleset
  sleep 2
  touch "$work/stop-stream"
  wait "$stream_pid" || fail "$name: the stream failed"
  stream_pid=""
  sleep 0.2
  kill -INT "$dump_pid" 2>/dev/null || true
  wait "$dump_pid" 2>/dev/null || true
  dump_pid=""

  settled="$(awk -v a="$flushed_at" 'BEGIN { printf "%.6f", a + 1 }')"
  for family in ip ip6; do
    any_between "$(stamps "$pcap" "$family and udp and dst port 7")" "$settled" 9999999999 ||
      fail "$name: the capture missed the $family control datagrams after the flush"
  done
  tcpdump -r "$pcap" -n -tt \
    "ip and not (udp and dst host $LAB_SERVER_ADDR and dst port $LAB_WG_PORT) and not (udp and dst port 7)" \
    >"$work/$name.leaks4" 2>/dev/null
  tcpdump -r "$pcap" -n -tt \
    "ip6 and not dst net ff02::/16 and not (icmp6 and ip6[40] >= 133 and ip6[40] <= 136) and not (udp and dst port 7)" \
    >"$work/$name.leaks6" 2>/dev/null
  leaks4="$(awk '{print $1}' "$work/$name.leaks4")"
  leaks6="$(awk '{print $1}' "$work/$name.leaks6")"
  local count4 count6
  count4="$(grep -c . <<<"$leaks4" || true)"
  count6="$(grep -c . <<<"$leaks6" || true)"
  if [ "$count4$count6" = 00 ]; then
    echo "$name: nothing left in the clear after the flush"
  else
    first="$(printf '%s\n%s\n' "$leaks4" "$leaks6" | grep . | sort -n | head -n 1)"
    last="$(printf '%s\n%s\n' "$leaks4" "$leaks6" | grep . | sort -n | tail -n 1)"
    window="$(awk -v a="$flushed_at" -v b="$last" 'BEGIN { printf "%.1f", (b - a) * 1000 }')"
    echo "$name: $count4 IPv4 and $count6 IPv6 packets left in the clear over" \
      "$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%.1f", (b - a) * 1000 }') ms," \
      "the last $window ms after the flush command began:"
    cat "$work/$name.leaks4" "$work/$name.leaks6" | sort -n | head -n 12
    any_between "$(printf '%s\n%s\n' "$leaks4" "$leaks6")" 0 "$flushed_at" &&
      fail "$name: packets left in the clear before the flush"
    awk -v w="$window" -v l="$window_limit_ms" 'BEGIN { exit !(w <= l) }' ||
      fail "$name: packets left in the clear ${window} ms after the flush (limit ${window_limit_ms} ms)"
  fi
  wait_until 2 ks_table_back || fail "$name: the kill-switch table did not come back"
  if [ "$2" = yes ]; then
    has_table "${table}_mark" || fail "$name: the mark table did not come back"
  fi
  [ "$(grep -c "removed from outside" "$work/service.log" || true)" -gt "$logged" ] ||
    fail "$name: the service did not log the removal"
}

step "service up, kill switch on, no tunnel: closed"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log" --socket-mode 0600
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
expect_ok "setKillSwitchPolicy" "$(client call setKillSwitchPolicy '{"killSwitch":true,"onDemand":false}')"
has_table "$table" || fail "no kill-switch table after the policy"

step "flush while closed"
flush_and_count closed no
in_client ping -c 1 -W 1 "$LAB_ROUTER_CLIENT_ADDR" >/dev/null 2>&1 && fail "the router answered after the flush"
in_client ping -c 1 -W 1 "$LAB_ROUTER_CLIENT_ADDR6" >/dev/null 2>&1 && fail "the router answered IPv6 after the flush"

step "connect"
expect_ok "connect" "$(client call-texts connect "cfg=@$work/connect.conf" location=Lab)"
expect_ok "status" "$(client wait-status connected 30)"
tunnel_works 3 || fail "no ping through the tunnel"
pid="$(tunnel_pid)"

step "flush while connected"
flush_and_count connected yes
tunnel_works 5 || fail "no ping through the tunnel after the flush"
[ "$(tunnel_pid)" = "$pid" ] || fail "the flush restarted the tunnel process"
[ "$(client call status)" = 'OK "connected"' ] || fail "status after the flush: $(client call status)"

step "the server becomes unreachable: blocked"
ip netns exec "$R" nft -f - <<EOF
table inet vflush_cut {
  chain cut_off_server {
    type filter hook forward priority 0;
    ip daddr $LAB_SERVER_ADDR drop
  }
}
EOF
# "restart" ends the tunnel with code 1; the client starts it again as the engine does.
[ "$(client call restartTunnel)" = 'OK "ok"' ] || fail "restartTunnel was not accepted"
expect_ok "status" "$(client wait-status disconnected 10)"
expect_ok "startSavedTunnel" "$(client call startSavedTunnel)"
expect_ok "status" "$(client wait-status blocked 25)"

step "flush while blocked"
flush_and_count blocked yes
in_client ping -c 1 -W 1 "$LAB_ROUTER_CLIENT_ADDR" >/dev/null 2>&1 && fail "the router answered after the flush"
[ "$(client call status)" = 'OK "blocked"' ] || fail "status after the flush: $(client call status)"

step "the server comes back"
ip netns exec "$R" nft delete table inet vflush_cut
expect_ok "status" "$(client wait-status connected 40)"
tunnel_works 5 || fail "no ping through the tunnel after the server came back"

# nftables.service loading a ruleset saved earlier flushes everything and makes every saved table
# anew, ours among them: a copy of our table from another moment (here with a hole made in it) is
# not ours, and the service replaces it with its own at once.
step "a saved ruleset loaded again while connected: ours replaces the copy"
ours="$(in_client nft -s list table inet "$table")"
saved="$work/saved.nft"
{
  echo "flush ruleset"
  in_client nft -s list ruleset | awk -v t="table inet $table {" '
    $0 == t { ours = 1 }
    { print }
    ours && /type filter hook output/ { print "\t\toifname \"eth0\" accept"; ours = 0 }'
} >"$saved"
grep -q 'oifname "eth0" accept' "$saved" || fail "the saved ruleset was not changed: $(cat "$saved")"
loaded_at="$(date +%s%N)"
in_client nft -f "$saved"
ours_back() { [ "$(in_client nft -s list table inet "$table")" = "$ours" ]; }
wait_until 2 ours_back || fail "the loaded copy stayed: $(in_client nft -s list table inet "$table")"
echo "ours was back within $((($(date +%s%N) - loaded_at) / 1000000)) ms of the load (looked at every 50 ms)"
tunnel_works 5 || fail "no ping through the tunnel after the saved ruleset was loaded"

step "disconnect takes everything back; the saved ruleset loaded again brings back no table of ours"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
tables="$(in_client nft list tables)"
[ -z "$tables" ] || fail "nftables tables are left: $tables"
loaded_at="$(date +%s%N)"
in_client nft -f "$saved"
no_tables() { [ -z "$(in_client nft list tables)" ]; }
wait_until 2 no_tables || fail "stale tables stayed after the saved ruleset was loaded: $(in_client nft list tables)"
echo "the copies were gone within $((($(date +%s%N) - loaded_at) / 1000000)) ms of the load"
in_client ping -c 1 -W 1 "$LAB_ROUTER_CLIENT_ADDR" >/dev/null || fail "the router is not reachable after the disconnect"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client
echo "PASS"
