#!/usr/bin/env bash
# A LAN on global prefixes, in the lab: the client's LAN carries 2001:db8:77::/64 and the public
# IPv4 range 198.51.100.0/24 beside its private ones, as a home network with its provider's IPv6
# or a LAN on public addresses does. Connected through velmorvpn-service and a real tunnel:
# - kill switch on, local networks blocked: the LAN host's global addresses are not reachable;
# - local networks allowed: the LAN host is reachable at its global IPv6 address, and at its
#   public IPv4 address once the client's LAN interface got an address in that range while
#   connected (the service follows it into the kill-switch table and the routing rules);
# - kill switch off: both are reachable;
# - throughout, public addresses beyond those networks (the router's 192.0.2.1 and
#   2001:db8:ffff::1) go only into the tunnel: none of their packets enters the router from the
#   client and the server sees them come out of the tunnel; a netmask (/8) and an on-link prefix
#   (/40) too wide to trust, which would cover them, change nothing.
#
# Usage: global_lan_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the global LAN test" vglan "$@"

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/service.log"
  fi
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

step "lab up, its LAN on global prefixes too"
lab_up --no-backend --global-lan
C="$LAB_CLIENT_NS"
R="$LAB_ROUTER_NS"
S="$LAB_SERVER_NS"
[ -n "$LAB_LAN_GLOBAL_ADDR6" ] && [ -n "$LAB_LAN_PUBLIC_ADDR" ] && [ -n "$LAB_INTERNET_ADDR6" ] ||
  fail "the lab has no LAN host on global prefixes"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vglan_test
chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }
policy() { # kill-switch allow-local
  expect_ok "setKillSwitchPolicy" \
    "$(client call setKillSwitchPolicy "{\"killSwitch\":$1,\"onDemand\":false,\"excludeLocalNetworks\":$2}")"
}
reaches() { in_client ping -c 1 -W 1 "$1" >/dev/null 2>&1; } # address
# Tries a few times: the service follows an address change as soon as the kernel tells it.
reaches_soon() { # address
  local _
  for _ in 1 2 3; do
    reaches "$1" && return 0
  done
  return 1
}
table_has() { # text
  local listing
  listing="$(in_client nft list table inet "$table" 2>/dev/null)" && grep -qF "$1" <<<"$listing"
}
# A DHCP server's netmask and a router's on-link prefix, each wide enough to cover the router's
# public address of its family.
wide4=192.0.2.2/8
wide6=2001:db8:ff00::/40

# The client takes its public IPv4 address while connected.
ip -n "$C" addr del "$LAB_CLIENT_PUBLIC_ADDR/24" dev eth0
reaches "$LAB_LAN_GLOBAL_ADDR6" || fail "the LAN host's global IPv6 address is not reachable before the test"

step "a peer for our key on the server, in both families"
write_client_config 10.66.0.2/24 "${LAB_TUNNEL_SERVER_ADDR6%::*}::2/64"

# Packets to the public addresses beyond the LAN: where the client's frames enter the router, and
# where they come out of the tunnel at the server.
ip netns exec "$R" nft -f - <<EOF
table netdev vglan_watch {
  counter internet4 {}
  counter internet6 {}
  chain from_client {
    type filter hook ingress device "to-client" priority -500;
    meta protocol ip ip daddr $LAB_INTERNET_ADDR counter name internet4
    meta protocol ip6 ip6 daddr $LAB_INTERNET_ADDR6 counter name internet6
  }
}
EOF
ip netns exec "$S" nft -f - <<EOF
table inet vglan_tunnel {
  counter internet4 {}
  counter internet6 {}
  chain from_tunnel {
    type filter hook prerouting priority -300;
    iifname "$LAB_WG_INTERFACE" ip daddr $LAB_INTERNET_ADDR counter name internet4
    iifname "$LAB_WG_INTERFACE" ip6 daddr $LAB_INTERNET_ADDR6 counter name internet6
  }
}
EOF
# Pings both public addresses and fails unless every one went into the tunnel and none reached
# the router from the client.
beyond_only_through_tunnel() {
  local router server family
  ip netns exec "$R" nft reset counters table netdev vglan_watch >/dev/null
  ip netns exec "$S" nft reset counters table inet vglan_tunnel >/dev/null
  in_client ping -c 2 -i 0.2 -W 1 "$LAB_INTERNET_ADDR" >/dev/null 2>&1 || true
  in_client ping -c 2 -i 0.2 -W 1 "$LAB_INTERNET_ADDR6" >/dev/null 2>&1 || true
  router="$(ip netns exec "$R" nft list counters table netdev vglan_watch)"
  server="$(ip netns exec "$S" nft list counters table inet vglan_tunnel)"
  for family in internet4 internet6; do
    echo "$family: $(packets "$router" "$family") packets into the router, $(packets "$server" "$family") out of the tunnel"
    [ "$(packets "$router" "$family")" = 0 ] || fail "packets to the public address ($family) left outside the tunnel"
    [ "$(packets "$server" "$family")" -gt 0 ] || fail "packets to the public address ($family) did not go into the tunnel"
  done
}

step "service up, kill switch on, local networks blocked, connect"
note_client_net
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
policy true false
expect_ok "connect" "$(client call-texts connect "cfg=@$work/client.conf" location=Lab)"
expect_ok "status" "$(client wait-status connected 30)"
tunnel_works 5 || fail "no ping through the tunnel"
! reaches "$LAB_LAN_GLOBAL_ADDR6" || fail "the LAN host's global IPv6 address answered with local networks blocked"
beyond_only_through_tunnel

step "local networks allowed: the LAN host at its global IPv6 address"
policy true true
table_has "$LAB_GLOBAL_PREFIX6" || fail "the kill-switch table does not let the LAN's global prefix through"
reaches_soon "$LAB_LAN_GLOBAL_ADDR6" || fail "the LAN host's global IPv6 address is not reachable"
beyond_only_through_tunnel

step "an address on the public range comes to the client's LAN interface while connected"
ip -n "$C" addr add "$LAB_CLIENT_PUBLIC_ADDR/24" dev eth0
wait_until 5 table_has "$LAB_PUBLIC_PREFIX" || fail "the kill-switch table did not follow the new address"
reaches_soon "$LAB_LAN_PUBLIC_ADDR" || fail "the LAN host's public IPv4 address is not reachable"

step "a /8 netmask and a /40 on-link prefix that cover the public addresses change nothing"
ip -n "$C" addr add "$wide4" dev eth0
ip -n "$C" -6 route add "$wide6" dev eth0
beyond_only_through_tunnel
attached="$(grep -o 'attached networks: [^;]*' "$work/service.log" | tail -n 1)"
[ "$attached" = "attached networks: $LAB_PUBLIC_PREFIX, $LAB_GLOBAL_PREFIX6" ] ||
  fail "the service's attached networks are not the LAN's: $attached"
ip -n "$C" addr del "$wide4" dev eth0
ip -n "$C" -6 route del "$wide6" dev eth0

step "local networks blocked again"
policy true false
! reaches "$LAB_LAN_GLOBAL_ADDR6" || fail "the LAN host's global IPv6 address answered with local networks blocked"
! reaches "$LAB_LAN_PUBLIC_ADDR" || fail "the LAN host's public IPv4 address answered with local networks blocked"

step "kill switch off: the LAN host on both global prefixes, the public addresses through the tunnel"
policy false false
! in_client nft list table inet "$table" >/dev/null 2>&1 || fail "the kill-switch table stayed"
reaches_soon "$LAB_LAN_GLOBAL_ADDR6" || fail "the LAN host's global IPv6 address is not reachable without the kill switch"
reaches_soon "$LAB_LAN_PUBLIC_ADDR" || fail "the LAN host's public IPv4 address is not reachable without the kill switch"
beyond_only_through_tunnel

step "disconnect: nothing of the tunnel is left"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
ip -n "$C" addr del "$LAB_CLIENT_PUBLIC_ADDR/24" dev eth0
expect_tunnel_left_nothing "$ifname"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client
echo "PASS"
