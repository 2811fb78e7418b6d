#!/usr/bin/env bash
# The connect road end to end in the lab: velmorvpn-service runs in the client namespace with the
# tunnel process and wireguard-go under it; the client library, signed in with a seeded account,
# connects to a lab location, reaches connected only with traffic through the tunnel, sees the
# tunnel's egress address from the lab's what-is-my-IP, and disconnects. Afterwards no route, DNS
# change, rule, table or process of the tunnel is left.
#
# Usage: connect_test.sh BACKEND-BINARY SERVICE-BINARY TUNNEL-BINARY CLIENT-BINARY
set -euo pipefail

backend="${1:?usage: connect_test.sh BACKEND SERVICE TUNNEL CLIENT}"
service_bin="${2:?}"
tunnel_bin="${3:?}"
client_bin="${4:?}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the connect test"
for tool in ip nft wireguard-go; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vconnect-test.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""

stop_service() {
  alive "$service_pid" "$service_start" || return 0
  kill -TERM "$service_pid" 2>/dev/null || true
  local i
  for i in $(seq 100); do
    alive "$service_pid" "$service_start" || return 0
    sleep 0.1
  done
  kill -KILL "$service_pid" 2>/dev/null || true
  sleep 0.2
}

cleanup() {
  local rc=$?
  set +e
  if [ $rc -ne 0 ]; then
    [ -f "$work/service.log" ] && { echo "--- service.log (end)"; tail -n 60 "$work/service.log"; }
    [ -f "$run/backend.log" ] && { echo "--- backend.log (end)"; tail -n 30 "$run/backend.log"; }
  fi
  stop_service
  "$lab" down "$run" >/dev/null 2>&1
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

field() { grep -o "\"$1\"[[:space:]]*:[[:space:]]*\"[^\"]*\"" "$seed" | head -n 1 | sed -E 's/.*"([^"]*)"$/\1/'; }
email="$(field email)"
password="$(field password)"
location="$(field locName)"
[ -n "$email" ] && [ -n "$password" ] && [ -n "$location" ] || fail "the seed lacks an account or a location"

step "lab up"
"$lab" up "$run" --backend "$backend" --no-lan
# shellcheck source=/dev/null
. "$run/lab.env"
C="$LAB_CLIENT_NS"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vconnect_test

chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"
resolv_before="$(cat "/etc/netns/$C/resolv.conf")"
rules_before="$(ip -n "$C" rule)"
# The namespace's own IPv6 link-local routes come and go with address autoconfiguration.
routes() { ip -n "$C" route show table all | grep -v -E 'fe80::|ff00::/8' || true; }
routes_before="$(routes)"

step "service up in the client namespace"
ip netns exec "$C" "$service_bin" --socket "$sock" --socket-group "" --socket-mode 0666 \
  --state-dir "$work/state" --shared-dir "$work/shared" --resolv-conf /etc/resolv.conf \
  --interface "$ifname" --nft-table "$table" --fwmark 51820 --route-table 51820 \
  --tunnel-program "$tunnel_bin" --wireguard-go "$(command -v wireguard-go)" \
  </dev/null >"$work/service.log" 2>&1 &
service_pid=$!
service_start="$(start_time "$service_pid")"
for _ in $(seq 100); do
  [ -S "$sock" ] && break
  alive "$service_pid" "$service_start" || fail "the service ended at start"
  sleep 0.05
done
[ -S "$sock" ] || fail "the service did not listen"

step "connect, check the traffic, disconnect"
"$lab" exec "$run" -- env QT_QPA_PLATFORM=offscreen VELMORVPN_CONTROL_SOCKET="$sock" \
  VELMORVPN_PUBLIC_IP_SERVICES="$LAB_IP_URLS" \
  "$client_bin" "$email" "$password" "$location" "$LAB_EGRESS_IP" || fail "the client did not pass"

step "nothing of the tunnel is left"
# The service may still be taking the interface down when the status reads disconnected.
for _ in $(seq 30); do
  [ "$(routes)" = "$routes_before" ] && break
  sleep 0.1
done
[ "$(cat "/etc/netns/$C/resolv.conf")" = "$resolv_before" ] || fail "resolv.conf was not restored"
[ "$(ip -n "$C" rule)" = "$rules_before" ] || fail "policy rules are left: $(ip -n "$C" rule)"
routes_after="$(routes)"
[ "$routes_after" = "$routes_before" ] ||
  fail "routes are left: $(diff <(echo "$routes_before") <(echo "$routes_after") || true)"
! ip -n "$C" link show "$ifname" >/dev/null 2>&1 || fail "the tunnel interface is left"
! ip netns exec "$C" nft list table inet "$table" >/dev/null 2>&1 || fail "the firewall table is left"
children="$(pgrep -P "$service_pid" || true)"
[ -z "$children" ] || fail "processes are left under the service: $children"
echo "PASS"
