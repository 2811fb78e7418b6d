#!/usr/bin/env bash
# The tunnel's network settings in the lab, through velmorvpn-service and a real tunnel process:
# - interface addresses with a prefix (10.66.0.2/24, fd66::2/64) keep their host part and carry
#   traffic in both families;
# - a guest namespace the client routes (as it does a container or a virtual machine) reaches the
#   server only through the tunnel while the kill switch is on, also after a crash of the tunnel
#   process, and reaches the LAN only when local networks are allowed or the kill switch is off;
#   meanwhile nothing but the tunnel's UDP leaves the client (counted in the router);
# - a resolv.conf that is a link to a file in a root-only directory gets the tunnel's DNS and is
#   restored byte for byte with the link left as it was; a link into a directory others can
#   write is refused and the file it leads to is left alone.
#
# Usage: network_settings_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the network settings test" vnet "$@"

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/service.log" "$work/service2.log"
  fi
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

step "lab up, with a guest routed through the client"
lab_up --no-backend --guest
C="$LAB_CLIENT_NS"
R="$LAB_ROUTER_NS"
[ -n "$LAB_GUEST_NS" ] && [ -n "$LAB_LAN_ADDR6" ] && [ -n "$LAB_TUNNEL_SERVER_ADDR6" ] ||
  fail "the lab has no guest or no IPv6"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vnet_test
chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }
in_guest() { ip netns exec "$LAB_GUEST_NS" "$@"; }
guest_reaches() { in_guest ping -c 1 -W 1 "$1" >/dev/null 2>&1; } # address
# Tries a few times: the first packets through a fresh tunnel may wait for its handshake.
guest_reaches_soon() { # address
  local _
  for _ in 1 2 3 4 5; do
    guest_reaches "$1" && return 0
  done
  return 1
}

step "a peer for our key on the server, in both families"
(umask 077 && wg genkey >"$work/client.key")
client_public="$(wg pubkey <"$work/client.key")"
ip netns exec "$LAB_SERVER_NS" wg set "$LAB_WG_INTERFACE" peer "$client_public" \
  allowed-ips "10.66.0.2/32,${LAB_TUNNEL_SERVER_ADDR6%::*}::2/128"
(
  umask 077
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/24, %s::2/64\nDNS = 10.66.0.1\n\n' \
    "$(cat "$work/client.key")" "${LAB_TUNNEL_SERVER_ADDR6%::*}"
  printf '[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = %s\nPersistentKeepalive = 25\n' \
    "$LAB_WG_PUBLIC_KEY" "$LAB_SERVER_ADDR:$LAB_WG_PORT"
) >"$work/connect.conf"
connect() { client call-texts connect "cfg=@$work/connect.conf" location=Lab; }
policy() { # kill-switch allow-local
  expect_ok "setKillSwitchPolicy" \
    "$(client call setKillSwitchPolicy "{\"killSwitch\":$1,\"onDemand\":false,\"excludeLocalNetworks\":$2}")"
}

# resolv.conf as resolvconf and NetworkManager's link mode leave it: a link to a file in a
# directory only root can write.
install -d -m 755 "$work/etc" "$work/run-resolvconf"
printf '# from the network manager\nnameserver 192.0.2.53\nsearch home.arpa\n' >"$work/run-resolvconf/resolv.conf"
chmod 644 "$work/run-resolvconf/resolv.conf"
ln -s "$work/run-resolvconf/resolv.conf" "$work/etc/resolv.conf"
cp -p "$work/run-resolvconf/resolv.conf" "$work/resolv.conf.before"

step "service up in the client namespace, kill switch on, connect"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log" --resolv-conf "$work/etc/resolv.conf"
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
policy true false
expect_ok "connect" "$(connect)"
expect_ok "status" "$(client wait-status connected 30)"

step "addresses keep their host part and carry traffic in both families"
addresses="$(ip -n "$C" addr show dev "$ifname")"
grep -q "inet 10.66.0.2/24 " <<<"$addresses" || fail "the IPv4 address lost its host part: $addresses"
grep -q "inet6 ${LAB_TUNNEL_SERVER_ADDR6%::*}::2/64 " <<<"$addresses" ||
  fail "the IPv6 address lost its host part: $addresses"
tunnel_works 5 || fail "no IPv4 ping through the tunnel"
tunnel_works6 5 || fail "no IPv6 ping through the tunnel"

step "the linked resolv.conf: the file it leads to has the tunnel's DNS, the link stays"
[ "$(readlink "$work/etc/resolv.conf")" = "$work/run-resolvconf/resolv.conf" ] || fail "the link was replaced"
grep -q '^nameserver 10.66.0.1$' "$work/run-resolvconf/resolv.conf" || fail "DNS is not the tunnel's"

step "kill switch on: the guest reaches the server only through the tunnel"
# Counted where the client's frames enter the router, before bridging or routing.
watch_client_frames vnet_watch
for address in "$LAB_TUNNEL_SERVER_ADDR" "$LAB_TUNNEL_SERVER_ADDR6" "$LAB_SERVER_ADDR" "$LAB_SERVER_ADDR6"; do
  guest_reaches_soon "$address" || fail "the guest does not reach $address through the tunnel"
done
for address in "$LAB_LAN_ADDR" "$LAB_LAN_ADDR6" "$LAB_ROUTER_CLIENT_ADDR" "$LAB_ROUTER_CLIENT_ADDR6"; do
  guest_reaches "$address" && fail "the guest reached $address outside the tunnel"
done
in_guest bash -c "echo query >/dev/udp/$LAB_ROUTER_CLIENT_ADDR/53" 2>/dev/null || true
in_guest timeout 2 bash -c "echo >/dev/tcp/$LAB_ROUTER_CLIENT_ADDR6/80" 2>/dev/null || true
expect_only_tunnel_frames vnet_watch some

step "local networks allowed: the guest reaches the LAN"
policy true true
guest_reaches "$LAB_LAN_ADDR" || fail "the guest does not reach the LAN host with local networks allowed"
guest_reaches "$LAB_LAN_ADDR6" || fail "the guest does not reach the LAN host over IPv6 with local networks allowed"
policy true false
guest_reaches "$LAB_LAN_ADDR" && fail "the guest reached the LAN host after local networks were disallowed"

step "the tunnel process crashes: forwarded traffic stays blocked"
crashed="$(tunnel_pid | tail -n 1)"
[ -n "$crashed" ] || fail "no tunnel process in the client namespace"
kill -KILL "$crashed"
expect_ok "status" "$(client wait-status disconnected 10)"
ip netns exec "$C" nft list table inet "$table" >/dev/null || fail "the kill switch went with the crash"
ip netns exec "$R" nft reset counters table netdev vnet_watch >/dev/null
for address in "$LAB_SERVER_ADDR" "$LAB_SERVER_ADDR6" "$LAB_LAN_ADDR" "$LAB_LAN_ADDR6" "$LAB_ROUTER_CLIENT_ADDR"; do
  guest_reaches "$address" && fail "the guest reached $address while the tunnel was down"
done
expect_only_tunnel_frames vnet_watch
ip netns exec "$R" nft delete table netdev vnet_watch

step "kill switch off: the guest reaches the LAN directly and the server through the tunnel"
policy false false
! ip netns exec "$C" nft list table inet "$table" >/dev/null 2>&1 || fail "the kill-switch table stayed"
expect_ok "connect again" "$(connect)"
expect_ok "status" "$(client wait-status connected 30)"
guest_reaches "$LAB_LAN_ADDR" || fail "the guest does not reach the LAN host without the kill switch"
guest_reaches "$LAB_LAN_ADDR6" || fail "the guest does not reach the LAN host over IPv6 without the kill switch"
guest_reaches_soon "$LAB_TUNNEL_SERVER_ADDR" || fail "the guest does not reach the server through the tunnel"

step "disconnect: the linked file is restored byte for byte, the link untouched"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
cmp -s "$work/resolv.conf.before" "$work/run-resolvconf/resolv.conf" ||
  fail "resolv.conf was not restored: $(cat "$work/run-resolvconf/resolv.conf")"
[ -L "$work/etc/resolv.conf" ] && [ "$(readlink "$work/etc/resolv.conf")" = "$work/run-resolvconf/resolv.conf" ] ||
  fail "the link was changed"
[ -z "$(ls "$work/state" | grep -i resolv || true)" ] || fail "a DNS backup stayed: $(ls "$work/state")"
stop_own "$service_pid" "$service_start"

step "a link into a directory others can write is refused and left alone"
install -d -m 777 "$work/open"
printf 'nameserver 192.0.2.53\n' >"$work/open/resolv.conf"
cp -p "$work/open/resolv.conf" "$work/open-resolv.conf.before"
ln -s "$work/open/resolv.conf" "$work/etc/open-resolv.conf"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service2.log" --resolv-conf "$work/etc/open-resolv.conf"
out="$(connect || true)"
case "$out" in "ERROR tunnel_start_failed"*) ;; *) fail "the start did not fail: $out" ;; esac
grep -q "others can write" "$work/service2.log" || fail "the log does not say why the start failed"
cmp -s "$work/open-resolv.conf.before" "$work/open/resolv.conf" || fail "the file behind the open link was changed"
expect_ok "status" "$(client wait-status disconnected 10)"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client

echo "PASS"
