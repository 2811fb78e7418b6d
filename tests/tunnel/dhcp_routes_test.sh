#!/usr/bin/env bash
# Routes in the client's main table that are more specific than its default, as a DHCP server's
# classless routes install them (0.0.0.0/1 and 128.0.0.0/1, ::/1 and 8000::/1 via the LAN's
# router), and routes that take the private ranges whole (a LAN with a /8 mask, a classless
# 10.0.0.0/8; fc00::/7), added while the tunnel is connected, through velmorvpn-service and a real
# tunnel process:
# - with the kill switch off and then on, nothing but the tunnel's UDP leaves the client (counted
#   where its frames enter the router, IPv4 and IPv6) while public addresses behind the server
#   and the tunnel's own addresses are pinged, and those pings are answered through the tunnel;
# - DNS queries to the tunnel's servers (its server's tunnel addresses, 10.66.0.1 and fd66::1, in
#   those private ranges) reach the server through the tunnel;
# - the LAN host stays reachable outside the tunnel with the kill switch off, and with it on while
#   local networks are allowed;
# - after the disconnect no rule or route of the tunnel is left.
#
# Usage: dhcp_routes_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the DHCP routes test" vdhcp "$@"
require_tools tcpdump
dns_pid=""
dns_start=""

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/service.log"
  fi
  stop_own "$dns_pid" "$dns_start"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

step "lab up"
lab_up --no-backend
C="$LAB_CLIENT_NS"
R="$LAB_ROUTER_NS"
S="$LAB_SERVER_NS"
[ -n "$LAB_LAN_ADDR6" ] && [ -n "$LAB_TUNNEL_SERVER_ADDR6" ] || fail "the lab has no LAN host or no IPv6"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vdhcp_test
chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }

# The lab's own addresses are all private; the server gets public ones (documentation ranges)
# that the router reaches through it.
public4=198.51.100.7
public6=2001:db8:77::7
ip -n "$S" addr add "$public4/32" dev lo
ip -n "$S" addr add "$public6/128" dev lo nodad
ip -n "$R" route add "$public4/32" via "$LAB_SERVER_ADDR"
ip -n "$R" route add "$public6/128" via "$LAB_SERVER_ADDR6"
ip netns exec "$R" ping -c 1 -W 1 "$public4" >/dev/null || fail "the router does not reach $public4"
ip netns exec "$R" ping -6 -c 1 -W 1 "$public6" >/dev/null || fail "the router does not reach $public6"

step "a peer for our key on the server, in both families"
(umask 077 && wg genkey >"$work/client.key")
client_public="$(wg pubkey <"$work/client.key")"
ip netns exec "$S" wg set "$LAB_WG_INTERFACE" peer "$client_public" \
  allowed-ips "10.66.0.2/32,${LAB_TUNNEL_SERVER_ADDR6%::*}::2/128"
(
  umask 077
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32, %s::2/128\nDNS = %s, %s\n\n' \
    "$(cat "$work/client.key")" "${LAB_TUNNEL_SERVER_ADDR6%::*}" "$LAB_TUNNEL_SERVER_ADDR" "$LAB_TUNNEL_SERVER_ADDR6"
  printf '[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = %s\nPersistentKeepalive = 25\n' \
    "$LAB_WG_PUBLIC_KEY" "$LAB_SERVER_ADDR:$LAB_WG_PORT"
) >"$work/connect.conf"
policy() { # kill-switch allow-local
  expect_ok "setKillSwitchPolicy" \
    "$(client call setKillSwitchPolicy "{\"killSwitch\":$1,\"onDemand\":false,\"excludeLocalNetworks\":$2}")"
}
has_table() { in_client nft list table inet "$table" >/dev/null 2>&1; }
reaches() { in_client ping -c 1 -W 1 "$@" >/dev/null 2>&1; } # [-6] address
# Tries a few times: the first packets through a fresh tunnel may wait for its handshake.
reaches_soon() { # [-6] address
  local _
  for _ in 1 2 3 4 5; do
    reaches "$@" && return 0
  done
  return 1
}

step "service up in the client namespace, kill switch off, connect"
note_client_net
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
policy false true
expect_ok "connect" "$(client call-texts connect "cfg=@$work/connect.conf" location=Lab)"
expect_ok "status" "$(client wait-status connected 30)"
! has_table || fail "a kill-switch table with the kill switch off"
reaches_soon "$public4" || fail "no ping to $public4 through the tunnel before the routes"
reaches_soon -6 "$public6" || fail "no ping to $public6 through the tunnel before the routes"

step "the LAN's router hands out routes that cover every address, the private ranges whole too"
lan_routes=(0.0.0.0/1 128.0.0.0/1 10.0.0.0/8)
lan_routes6=(::/1 8000::/1 fc00::/7)
for prefix in "${lan_routes[@]}"; do ip -n "$C" route add "$prefix" via "$LAB_ROUTER_CLIENT_ADDR"; done
for prefix in "${lan_routes6[@]}"; do ip -n "$C" -6 route add "$prefix" via "$LAB_ROUTER_CLIENT_ADDR6"; done

# The DNS queries that reached the server through the tunnel, per server address, while
# dns_capture runs (tcpdump on the server's tunnel interface).
dns_capture() {
  ip netns exec "$S" tcpdump -i "$LAB_WG_INTERFACE" -n -U -l "udp dst port 53" >"$work/dns.txt" 2>"$work/dns.err" &
  dns_pid=$!
  dns_start="$(start_time "$dns_pid")"
  wait_until 5 grep -q "listening on" "$work/dns.err" || fail "tcpdump did not start on the server"
}
dns_arrived() { grep -q "> $1\.53: " "$work/dns.txt"; } # server-address
# Asks each of the tunnel's DNS servers until the server's capture shows the query.
dns_through_tunnel() { # server-address
  local _
  for _ in 1 2 3 4 5; do
    in_client bash -c "echo query >/dev/udp/$1/53" 2>/dev/null || true
    wait_until 1 dns_arrived "$1" && return 0
  done
  return 1
}

# Pings public addresses and the tunnel's own and asks the tunnel's DNS servers with those routes
# in place: only the tunnel's UDP left the client meanwhile, every ping was answered and every
# query reached the server through the tunnel.
expect_all_through_tunnel() { # what
  local unanswered=() server
  watch_client_frames vdhcp_watch
  dns_capture
  reaches_soon "$public4" || unanswered+=("$public4")
  reaches_soon -6 "$public6" || unanswered+=("$public6")
  tunnel_works 3 || unanswered+=("$LAB_TUNNEL_SERVER_ADDR")
  tunnel_works6 3 || unanswered+=("$LAB_TUNNEL_SERVER_ADDR6")
  for server in "$LAB_TUNNEL_SERVER_ADDR" "$LAB_TUNNEL_SERVER_ADDR6"; do
    dns_through_tunnel "$server" || unanswered+=("DNS to $server")
  done
  stop_own "$dns_pid" "$dns_start"
  expect_only_tunnel_frames vdhcp_watch some
  ip netns exec "$R" nft delete table netdev vdhcp_watch
  [ ${#unanswered[@]} -eq 0 ] || fail "$1: nothing through the tunnel from ${unanswered[*]}"
}
lan_reachable() { # what
  reaches "$LAB_LAN_ADDR" || fail "$1: the LAN host is not reachable"
  reaches -6 "$LAB_LAN_ADDR6" || fail "$1: the LAN host is not reachable over IPv6"
}

step "kill switch off: public traffic goes through the tunnel, the LAN stays reachable"
expect_all_through_tunnel "kill switch off"
lan_reachable "kill switch off"

step "kill switch on, local networks allowed: the same"
policy true true
has_table || fail "no kill-switch table after turning the kill switch on"
expect_all_through_tunnel "kill switch on"
lan_reachable "kill switch on, local networks allowed"

step "kill switch on, local networks blocked: the tunnel still carries everything"
policy true false
expect_all_through_tunnel "kill switch on, local networks blocked"
reaches "$LAB_LAN_ADDR" && fail "the LAN host was reachable with local networks blocked"

step "disconnect: no rule or route of the tunnel is left"
policy false true
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
for prefix in "${lan_routes[@]}"; do ip -n "$C" route del "$prefix"; done
for prefix in "${lan_routes6[@]}"; do ip -n "$C" -6 route del "$prefix"; done
expect_tunnel_left_nothing "$ifname"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client

echo "PASS"
