#!/usr/bin/env bash
# Guests behind a bridge of the client under the kill switch, in the lab: the client's guest
# namespace sits behind a bridge of the client with a DHCP, DNS and router-advertisement server of
# its own on the client side, as libvirt runs dnsmasq for its virtual machines. Connected with the
# kill switch on, local networks blocked and then allowed:
# - the guest gets a lease from the client and names from the client's resolver (both families);
# - the client and the guest reach each other's services over TCP, both ways and both families;
# - with local networks blocked the guest, having lost its autoconfigured IPv6 address, solicits
#   and gets it back from the client's router advertisement;
# - the guest reaches the server only through the tunnel, and nothing else leaves the client
#   (counted where its frames enter the router, IPv4 and IPv6);
# - with local networks blocked the LAN host gets neither a lease nor an answer from that same
#   server, which listens on the client's uplink too, nor the client's web service: only the
#   machine's own guests pass.
#
# Usage: guest_bridge_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

service_bin="$(realpath "${1:?usage: guest_bridge_test.sh SERVICE TUNNEL CLIENT}")"
tunnel_bin="$(realpath "${2:?}")"
client_bin="$(realpath "${3:?}")"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the guest bridge test"
require_tools ip nft wg wireguard-go ping dnsmasq busybox

lab="$root/tools/local_backend/lab.sh"
work="$(mktemp -d /tmp/vguest-test.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
dnsmasq_pid=""
dnsmasq_start=""
web_pids=()

stop_web() {
  local web
  for web in "${web_pids[@]}"; do
    stop_own $web # "PID start"
  done
}

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/service.log" "$work/dnsmasq.log" "$work/udhcpc.log"
  fi
  stop_web
  stop_own "$dnsmasq_pid" "$dnsmasq_start"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

step "lab up, with a guest"
"$lab" up "$run" --no-backend --guest
# shellcheck source=/dev/null
. "$run/lab.env"
C="$LAB_CLIENT_NS"
R="$LAB_ROUTER_NS"
G="$LAB_GUEST_NS"
[ -n "$G" ] && [ -n "$LAB_LAN_NS" ] && [ -n "$LAB_TUNNEL_SERVER_ADDR6" ] || fail "the lab has no guest, LAN host or IPv6"
ifname="vl${LAB_ID}c"
table=vguest_test
sock="$work/control.sock"
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }
in_guest() { ip netns exec "$G" "$@"; }
bridge=vgbr0
bridge_addr="$LAB_CLIENT_GUEST_ADDR"
bridge_addr6="$LAB_CLIENT_GUEST_ADDR6"
name=probe.home.arpa
name_addr=192.0.2.7

step "the guest's link joins a bridge on the client, which holds the client's guest addresses"
ip -n "$C" link add "$bridge" type bridge forward_delay 0
ip -n "$C" addr flush dev to-guest
ip -n "$C" link set to-guest master "$bridge"
ip -n "$C" addr add "$bridge_addr/24" dev "$bridge"
ip -n "$C" -6 addr add "$bridge_addr6/64" dev "$bridge" nodad
ip -n "$C" link set "$bridge" up
# The guest's IPv4 comes from the lease from now on; its IPv6 stays as the lab set it.
ip -n "$G" -4 addr flush dev eth0

step "a DHCP, DNS and RA server on the client: leases and RA on the bridge, names on the bridge and the uplink"
# The uplink gets a range too, so a lease for the LAN would show; router advertisements go to the
# bridge only.
ip netns exec "$C" dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --user=root --group=root \
  --log-facility=- --log-dhcp --log-queries --no-resolv --no-hosts --bind-interfaces \
  --interface="$bridge" --interface=eth0 --except-interface=lo \
  --dhcp-range="${bridge_addr%.*}.50,${bridge_addr%.*}.99,255.255.255.0,1h" \
  --dhcp-range="${LAB_CLIENT_ADDR%.*}.50,${LAB_CLIENT_ADDR%.*}.99,255.255.255.0,1h" \
  --enable-ra --dhcp-range="::,constructor:$bridge,ra-stateless,64,1h" \
  --dhcp-leasefile="$work/leases" --host-record="$name,$name_addr" </dev/null >"$work/dnsmasq.log" 2>&1 &
dnsmasq_pid=$!
dnsmasq_start="$(start_time "$dnsmasq_pid")"
dnsmasq_listens() { ip netns exec "$C" ss -lun | grep -q "$bridge_addr:53 "; }
wait_until 5 dnsmasq_listens || fail "dnsmasq does not listen"

# udhcpc's script: records the lease; for the guest it also configures it, as a guest's client does.
cat >"$work/lease.sh" <<'EOF'
#!/bin/sh
case "$1" in
  bound | renew)
    printf '%s %s\n' "$ip" "$dns" >"$LEASE_FILE"
    if [ -n "$CONFIGURE" ]; then
      ip addr add "$ip/$mask" dev "$interface"
      ip route replace default via "${router%% *}" dev "$interface"
    fi
    ;;
esac
exit 0
EOF
chmod 755 "$work/lease.sh"

# A lease for eth0 of namespace $1 into file $2, or false; only for the guest configured. dnsmasq
# pings an address for 3 s before it offers it, so each discover waits long enough for that.
lease() { # namespace lease-file [configure]
  rm -f "$2"
  ip netns exec "$1" env LEASE_FILE="$2" CONFIGURE="${3:-}" \
    busybox udhcpc -i eth0 -f -q -n -t 4 -T 4 -A 1 -s "$work/lease.sh" >>"$work/udhcpc.log" 2>&1 && [ -s "$2" ]
}
# An answer for $name from the resolver at $2, asked in namespace $1.
# (nslookup fails on the refused AAAA question even when the A answer came.)
resolves() { # namespace server
  local answer
  answer="$(timeout 5 ip netns exec "$1" busybox nslookup "$name" "$2" 2>&1 || true)"
  grep -q "^Address: $name_addr\$" <<<"$answer"
}

step "a web service on the client and one in the guest, both families"
mkdir -p "$work/www"
echo "served" >"$work/www/index.html"
chmod -R a+rX "$work/www"
web() { # namespace port
  ip netns exec "$1" busybox httpd -f -p "$2" -h "$work/www" </dev/null >/dev/null 2>&1 &
  web_pids+=("$! $(start_time $!)")
}
web "$C" 8081
web "$G" 8080
serves() { # namespace url [seconds]
  [ "$(ip netns exec "$1" curl -sS --max-time "${3:-3}" "$2" 2>/dev/null)" = served ]
}
wait_until 5 serves "$C" "http://127.0.0.1:8081/" || fail "the client's web service does not answer"
wait_until 5 serves "$G" "http://127.0.0.1:8080/" || fail "the guest's web service does not answer"

# The guest's router solicitation, as its kernel sends one when its link comes up.
cat >"$work/solicit.py" <<'EOF'
import socket
index = socket.if_nametoindex("eth0")
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
s.sendto(bytes([133, 0, 0, 0, 0, 0, 0, 0]), ("ff02::2", 0, 0, index))
EOF
autoconfigured() { [ -n "$(in_guest ip -6 -o addr show dev eth0 scope global dynamic)" ]; }

step "a peer for our key on the server, in both families"
write_client_config 10.66.0.2/24 "${LAB_TUNNEL_SERVER_ADDR6%::*}::2/64"
policy() { # allow-local
  expect_ok "setKillSwitchPolicy" \
    "$(client call setKillSwitchPolicy "{\"killSwitch\":true,\"onDemand\":false,\"excludeLocalNetworks\":$1}")"
}

step "service up in the client namespace, kill switch on, connect"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log" --socket-mode 0600
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
policy false
expect_ok "connect" "$(client call-texts connect "cfg=@$work/client.conf" location=Lab)"
expect_ok "status" "$(client wait-status connected 30)"
in_client nft list table inet "$table" >/dev/null || fail "no kill-switch table"

guest_reaches_soon() { # address
  local _
  for _ in 1 2 3 4 5; do
    in_guest ping -c 1 -W 1 "$1" >/dev/null 2>&1 && return 0
  done
  return 1
}

watch_client_frames vguest_watch
for allow in false true; do
  step "local networks allowed: $allow"
  policy "$allow"
  ip netns exec "$R" nft reset counters table netdev vguest_watch >/dev/null
  in_guest ip -4 addr flush dev eth0
  lease "$G" "$work/guest.lease" configure || fail "the guest got no lease: $(tail -n 20 "$work/dnsmasq.log")"
  read -r guest_ip guest_dns <"$work/guest.lease"
  case "$guest_ip" in "${bridge_addr%.*}".*) ;; *) fail "the guest's lease is $guest_ip" ;; esac
  [ "$guest_dns" = "$bridge_addr" ] || fail "the guest's resolver is $guest_dns, not the client's"
  resolves "$G" "$bridge_addr" || fail "the guest's name lookup at the client failed"
  resolves "$G" "$bridge_addr6" || fail "the guest's name lookup at the client over IPv6 failed"
  for address in "$LAB_SERVER_ADDR" "$LAB_SERVER_ADDR6"; do
    guest_reaches_soon "$address" || fail "the guest does not reach $address through the tunnel"
  done
  for url in "http://$guest_ip:8080/" "http://[$LAB_GUEST_ADDR6]:8080/"; do
    serves "$C" "$url" || fail "the client does not reach the guest's service at $url"
  done
  for url in "http://$bridge_addr:8081/" "http://[$bridge_addr6]:8081/"; do
    serves "$G" "$url" || fail "the guest does not reach the client's service at $url"
  done
  if [ "$allow" = false ]; then
    in_guest ip -6 addr flush dev eth0 scope global dynamic
    in_guest python3 "$work/solicit.py" || fail "the guest's router solicitation was not sent"
    wait_until 5 autoconfigured || fail "the guest got no router advertisement from the client"
    for url in "http://$LAB_CLIENT_ADDR:8081/" "http://[$LAB_CLIENT_ADDR6]:8081/"; do
      ! serves "$LAB_LAN_NS" "$url" 1 || fail "the LAN host reached the client's service at $url"
    done
    ! resolves "$LAB_LAN_NS" "$LAB_CLIENT_ADDR" || fail "the LAN host got an answer from the client's resolver"
    ! resolves "$LAB_LAN_NS" "$LAB_CLIENT_ADDR6" || fail "the LAN host got an answer from the client's resolver over IPv6"
    ! lease "$LAB_LAN_NS" "$work/lan.lease" || fail "the LAN host got a lease from the client: $(cat "$work/lan.lease")"
    for address in "$LAB_LAN_ADDR" "$LAB_LAN_ADDR6"; do
      ! in_guest ping -c 1 -W 1 "$address" >/dev/null 2>&1 || fail "the guest reached the LAN host $address"
    done
  fi
  expect_only_tunnel_frames vguest_watch some
done
ip netns exec "$R" nft delete table netdev vguest_watch

step "disconnect"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
stop_web
stop_own "$dnsmasq_pid" "$dnsmasq_start"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client

echo "PASS"
