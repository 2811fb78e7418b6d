#!/usr/bin/env bash
# Benchmark (run by hand, never by ctest): connect-to-verified time of the client library in the
# lab against a baseline of the same tunnel brought up by hand: wireguard-go, one UAPI set
# (`wg set`), the addresses and policy routing a wg-quick would add, and one request through the
# tunnel to the lab's what-is-my-IP. Prints the median of each over RUNS runs and their ratio.
#
# Usage: connect_benchmark.sh BACKEND SERVICE TUNNEL CLIENT [RUNS]
set -euo pipefail

backend="${1:?usage: connect_benchmark.sh BACKEND SERVICE TUNNEL CLIENT [RUNS]}"
service_bin="${2:?}"
tunnel_bin="${3:?}"
client_bin="${4:?}"
runs="${5:-5}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the connect benchmark"

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vconnect-bench.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
wg_pid=""
wg_start=""

teardown() { # exit-code
  [ "$1" -eq 0 ] || show_logs 40 "$work/service.log"
  stop_own "$wg_pid" "$wg_start"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

read_seed_account "$seed"

"$lab" up "$run" --backend "$backend" --no-lan >/dev/null
# shellcheck source=/dev/null
. "$run/lab.env"
C="$LAB_CLIENT_NS"
chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"
# The lab removes UAPI sockets of the interface's shape on `down`.
# shellcheck disable=SC2034 # $ifname and $table are for start_tunnel_service
ifname="vl${LAB_ID}c" table=vconnect_bench
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"

echo "client library: $runs runs"
: >"$work/client.ms"
for i in $(seq "$runs"); do
  # shellcheck disable=SC2154 # $email, $password and $location come from read_seed_account
  out="$("$lab" exec "$run" -- env QT_QPA_PLATFORM=offscreen VELMORVPN_CONTROL_SOCKET="$sock" \
    VELMORVPN_PUBLIC_IP_SERVICES="$LAB_IP_URLS" \
    "$client_bin" "$email" "$password" "$location" "$LAB_EGRESS_IP" 2>&1)" || fail "client run $i: $(tail -n 5 <<<"$out")"
  ms="$(sed -n 's/^connected in \([0-9]*\) ms$/\1/p' <<<"$out")"
  echo "  run $i: $ms ms"
  echo "$ms" >>"$work/client.ms"
done
stop_own "$service_pid" "$service_start"

# The same tunnel by hand, the way wg-quick sets it up.
bif="vl${LAB_ID}b" # the lab removes UAPI sockets of this shape on `down`
mark=51822
ip netns exec "$C" sysctl -qw net.ipv4.conf.all.src_valid_mark=1
ip netns exec "$C" nft -f - <<NFT
table inet vconnect_baseline {
  chain premangle { type filter hook prerouting priority mangle; meta l4proto udp meta mark set ct mark; }
  chain postmangle { type filter hook postrouting priority mangle; meta l4proto udp meta mark $mark ct mark set meta mark; }
}
NFT
host="${LAB_IP_URLS%% *}"
echo "by hand: $runs runs"
: >"$work/baseline.ms"
for i in $(seq "$runs"); do
  (umask 077 && wg genkey >"$work/base.key")
  pub="$(wg pubkey <"$work/base.key")"
  addr="10.66.0.$((200 + i))"
  ip netns exec "$LAB_SERVER_NS" wg set "$LAB_WG_INTERFACE" peer "$pub" allowed-ips "$addr/32"
  t0="$(now_ms)"
  start_wireguard_go "$C" "$bif" "$work/base.log"
  ip netns exec "$C" wg set "$bif" private-key "$work/base.key" fwmark "$mark" \
    peer "$LAB_WG_PUBLIC_KEY" endpoint "$LAB_SERVER_ADDR:$LAB_WG_PORT" allowed-ips 0.0.0.0/0
  ip -n "$C" addr add "$addr/32" dev "$bif"
  ip -n "$C" link set "$bif" up
  ip -n "$C" route add default dev "$bif" table "$mark"
  ip -n "$C" rule add not fwmark "$mark" table "$mark" priority 100
  ip -n "$C" rule add table main suppress_prefixlength 0 priority 99
  seen="$(ip netns exec "$C" curl -s --max-time 10 --cacert "$LAB_CA_CERT" "$host" || true)"
  t1="$(now_ms)"
  [ "$seen" = "$LAB_EGRESS_IP" ] || fail "baseline run $i saw \"$seen\", not $LAB_EGRESS_IP"
  echo "  run $i: $((t1 - t0)) ms"
  echo "$((t1 - t0))" >>"$work/baseline.ms"
  ip -n "$C" rule del priority 100
  ip -n "$C" rule del priority 99
  ip -n "$C" route flush table "$mark"
  stop_own "$wg_pid" "$wg_start"
  rm -f "/var/run/wireguard/$bif.sock"
  ip netns exec "$LAB_SERVER_NS" wg set "$LAB_WG_INTERFACE" peer "$pub" remove
done
ip netns exec "$C" nft delete table inet vconnect_baseline

client_ms="$(median <"$work/client.ms")"
baseline_ms="$(median <"$work/baseline.ms")"
echo "connect to verified (client library, median): $client_ms ms"
echo "tunnel by hand plus one request (median):     $baseline_ms ms"
awk -v c="$client_ms" -v b="$baseline_ms" 'BEGIN { printf "ratio: %.2f\n", (b > 0) ? c / b : 0 }'
