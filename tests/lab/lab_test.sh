#!/usr/bin/env bash
# End to end through the lab: a failed `up` leaves nothing behind; then, from inside the client
# namespace, sign in over HTTPS (trusting the lab CA only through the namespace's ssl tree), fetch
# the server list, provision a peer for a fresh key, bring up a plain wireguard-go interface with
# the answer and ping the server's tunnel address across the router, over IPv4 and IPv6 (every
# link carries both); `down` leaves no namespace, process or file of the run.
#
# Usage: lab_test.sh BACKEND-BINARY
set -euo pipefail

backend="${1:?usage: lab_test.sh BACKEND-BINARY}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the lab"
lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"

work="$(mktemp -d /tmp/vlab-test.XXXXXX)"
run="$work/run"
wg_pid=""
wg_start=""

teardown() { # exit-code
  [ "$1" -eq 0 ] || show_logs 30 "$run/backend.log" "$run/wg-server.log"
  # Our own wireguard-go, by PID, in case the run stopped before `down`.
  stop_own "$wg_pid" "$wg_start"
  "$lab" down "$work/broken" >/dev/null 2>&1
}
trap_lab_cleanup

# A body or answer for the log, with the secrets of these calls masked.
masked() {
  sed -E 's/"(access_token|refresh_token|password|PresharedKey|PrivateKey)"[[:space:]]*:[[:space:]]*"[^"]*"/"\1":"<masked>"/g' "$1"
}

# Everything a run left behind: namespaces, /etc/netns trees, UAPI sockets and processes.
leftovers() { # lab-id pid...
  local id="$1"
  shift
  ip netns list | grep -o "vlab-$id-[a-z]*" || true
  ls -d /etc/netns/vlab-"$id"-* 2>/dev/null || true
  ls /var/run/wireguard/vl"$id"?.sock 2>/dev/null || true
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] && running "$pid" && echo "process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  done
  true
}

# A zombie has ended; only its parent has not collected it yet.
running() { # pid
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  [[ "${stat##*) }" != Z* ]]
}

# Calls the API from inside the client namespace (in the keychain session, as the client runs).
# Writes the answer to $work/answer.json and prints the status.
api() { # method url [body-file]
  local -a args=(-sS -o "$work/answer.json" -w '%{http_code}' --max-time 15 -X "$1"
    -H 'Content-Type: application/json' -H 'Accept: application/json')
  [ -f "$work/auth.header" ] && args+=(-H "@$work/auth.header")
  [ $# -ge 3 ] && args+=(--data-binary "@$3")
  # A transport failure shows as status 000.
  "$lab" exec "$run" -- curl "${args[@]}" "$2" || true
}

expect_status() { # what got allowed...
  local what="$1" got="$2"
  shift 2
  local s
  for s in "$@"; do
    [ "$got" = "$s" ] && return 0
  done
  echo "answer: $(masked "$work/answer.json")" >&2
  fail "$what answered $got, expected $*"
}

# What the lab must never change outside its namespaces.
root_net_state() {
  ip -o link show | sed -E 's/^[0-9]+: //; s/ .*//'
  ip -4 route show table all
  ip -4 rule show
  # Without the lifetimes that autoconfiguration counts down.
  ip -6 route show table all 2>/dev/null | grep -v '^local\|^multicast\|fe80::' | sed -E 's/ expires [0-9]+sec//' || true
  ip -6 rule show 2>/dev/null || true
  cat /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv4/conf/all/rp_filter
  cat /proc/sys/net/ipv6/conf/all/forwarding /proc/sys/net/ipv6/conf/all/disable_ipv6 2>/dev/null || true
}

umask 077

step "a failed up removes what it made"
mkdir "$work/broken"
if "$lab" up "$work/broken" --backend /bin/false 2>"$work/broken.err"; then
  fail "up succeeded with a backend that exits at once"
fi
broken_id="$(sed -n 's/^lab: setting up vlab-\([0-9a-f]\{8\}\) .*/\1/p' "$work/broken.err")"
[ -n "$broken_id" ] || { cat "$work/broken.err" >&2; fail "up did not name its lab"; }
left="$(leftovers "$broken_id")"
[ -z "$left" ] || fail "a failed up left: $left"
pgrep -f "wireguard-go -f vl${broken_id}s" >/dev/null && fail "a failed up left its wireguard-go running"
[ -z "$(ls -A "$work/broken")" ] || fail "a failed up left files: $(ls "$work/broken")"

step "up"
root_before="$(root_net_state)"
"$lab" up "$run" --backend "$backend"
# shellcheck source=/dev/null
. "$run/lab.env"
[ "$(root_net_state)" = "$root_before" ] || fail "up changed the machine's own network namespace"
for name in LAB_CLIENT_NS LAB_SERVER_NS LAB_API_URL LAB_WG_PUBLIC_KEY LAB_BACKEND_PID LAB_WG_PID LAB_PINS; do
  [ -n "${!name}" ] || fail "lab.env has no $name"
done

step "the client namespace reaches the server only through the router"
ip netns exec "$LAB_CLIENT_NS" ip route get "$LAB_SERVER_ADDR" | grep -q "via $LAB_ROUTER_CLIENT_ADDR" ||
  fail "the server is not routed via the router"
[ "$(ip netns exec "$LAB_CLIENT_NS" cat /proc/sys/net/ipv4/conf/all/rp_filter)" = 1 ] ||
  fail "the client namespace is not in strict rp_filter"
ip netns exec "$LAB_CLIENT_NS" ip -6 route get "$LAB_SERVER_ADDR6" | grep -q "via $LAB_ROUTER_CLIENT_ADDR6" ||
  fail "the server's IPv6 address is not routed via the router"
for address in "$LAB_SERVER_ADDR" "$LAB_SERVER_ADDR6" "$LAB_LAN_ADDR" "$LAB_LAN_ADDR6"; do
  ip netns exec "$LAB_CLIENT_NS" ping -c 1 -W 2 "$address" >/dev/null || fail "the client does not reach $address"
done

step "sign in"
email="$(json_text email "$seed")"
password="$(json_text password "$seed")"
printf '{"email":"%s","password":"%s","issue_refresh_token":true}' "$email" "$password" >"$work/login.json"
status="$(api POST "$LAB_API_URL/auth/login" "$work/login.json")"
expect_status "sign-in" "$status" 200
token="$(json_text access_token "$work/answer.json")"
[ -n "$token" ] || fail "the sign-in answer has no access token"
printf 'Authorization: Bearer %s\n' "$token" >"$work/auth.header"

step "the certificate pins carry the lab's pin"
status="$(api GET "$LAB_API_URL/v1/security/cert-pins")"
expect_status "certificate pins" "$status" 200
grep -qF -e "\"$LAB_PINS\"" -e "\"sha256/$LAB_PINS\"" "$work/answer.json" || fail "the pins do not carry $LAB_PINS: $(cat "$work/answer.json")"

step "what-is-my-IP and the portal check answer on their own hosts"
for url in $LAB_IP_URLS; do
  seen="$("$lab" exec "$run" -- curl -sS --max-time 10 "$url" || true)"
  [ "$seen" = "$LAB_CLIENT_ADDR" ] || fail "$url answered \"$seen\", expected $LAB_CLIENT_ADDR"
done
status="$("$lab" exec "$run" -- curl -sS -o /dev/null -w '%{http_code}' --max-time 10 "$LAB_PORTAL_URL" || true)"
[ "$status" = 204 ] || fail "$LAB_PORTAL_URL answered $status, expected 204"

step "server list"
status="$(api GET "$LAB_API_URL/v1/vpn/servers")"
expect_status "server list" "$status" 200
mapfile -t regions < <(grep -o '"regionCode"[[:space:]]*:[[:space:]]*"[^"]*"' "$seed" | sed -E 's/.*"([^"]*)"$/\1/')
[ ${#regions[@]} -ge 2 ] || fail "the seed has fewer than two locations"
for region in "${regions[@]}"; do
  grep -qE "\"code\"[[:space:]]*:[[:space:]]*\"$region\"" "$work/answer.json" ||
    fail "the server list lacks $region: $(cat "$work/answer.json")"
done

step "provision a peer"
wg genkey >"$work/client.key"
client_public="$(wg pubkey <"$work/client.key")"
printf '{"location_slug":"%s","device_uuid":"%s","device_name":"lab test","device_type":"linux","public_key":"%s"}' \
  "${regions[0]}" "$(cat /proc/sys/kernel/random/uuid)" "$client_public" >"$work/provision.json"
status="$(api POST "$LAB_API_URL/v1/vpn/provision-peer" "$work/provision.json")"
expect_status "provisioning" "$status" 200 201
peer_key="$(json_text PublicKey "$work/answer.json")"
endpoint="$(json_text Endpoint "$work/answer.json")"
allowed="$(json_text AllowedIPs "$work/answer.json")"
psk="$(json_text PresharedKey "$work/answer.json")"
# The first IPv4 address of the interface.
address="$(json_text Address "$work/answer.json" | tr ',' '\n' | tr -d ' ' | grep -m1 -E '^[0-9.]+/[0-9]+$' || true)"
[ "$peer_key" = "$LAB_WG_PUBLIC_KEY" ] || fail "the answer's peer key is not the server's"
[ "$endpoint" = "$LAB_WG_ENDPOINT" ] || fail "the answer's endpoint $endpoint is not $LAB_WG_ENDPOINT"
[ -n "$address" ] && [ -n "$allowed" ] || fail "the answer lacks an address or allowed IPs: $(masked "$work/answer.json")"
# The IPv6 address carries the IPv4 one's host number.
address6="$(json_text Address "$work/answer.json" | tr ',' '\n' | tr -d ' ' | grep -m1 ':' || true)"
[ "$address6" = "${LAB_TUNNEL_PREFIX6%::*}::$(echo "${address%/*}" | cut -d. -f4)/128" ] ||
  fail "the answer's IPv6 address \"$address6\" does not match ${address%/*}"
allowed_on_server="$(ip netns exec "$LAB_SERVER_NS" wg show "$LAB_WG_INTERFACE" allowed-ips | grep -F "$client_public" || true)"
grep -qF "${address%/*}/32" <<<"$allowed_on_server" && grep -qF "${address6%/*}/128" <<<"$allowed_on_server" ||
  fail "the server has no peer for the key with ${address%/*} and ${address6%/*}: $allowed_on_server"

step "tunnel from the client namespace"
client_if="vl${LAB_ID}c"
start_wireguard_go "$LAB_CLIENT_NS" "$client_if" "$work/wg-client.log"
wg_args=(private-key "$work/client.key" peer "$peer_key" endpoint "$endpoint" allowed-ips "${allowed// /}")
if [ -n "$psk" ]; then
  printf '%s\n' "$psk" >"$work/client.psk"
  wg_args+=(preshared-key "$work/client.psk")
fi
# The endpoint is a name: `wg` resolves it through the namespace's hosts file.
ip netns exec "$LAB_CLIENT_NS" wg set "$client_if" "${wg_args[@]}"
ip -n "$LAB_CLIENT_NS" addr add "$address" dev "$client_if"
ip -n "$LAB_CLIENT_NS" -6 addr add "$address6" dev "$client_if" nodad
ip -n "$LAB_CLIENT_NS" link set "$client_if" up
ip -n "$LAB_CLIENT_NS" route add "$LAB_TUNNEL_SERVER_ADDR/32" dev "$client_if"
ip -n "$LAB_CLIENT_NS" -6 route add "$LAB_TUNNEL_SERVER_ADDR6/128" dev "$client_if"
pinged=0
for _ in $(seq 10); do
  if ip netns exec "$LAB_CLIENT_NS" ping -c 1 -W 1 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null; then
    pinged=1
    break
  fi
done
[ $pinged -eq 1 ] || fail "no answer from $LAB_TUNNEL_SERVER_ADDR through the tunnel"
ip netns exec "$LAB_CLIENT_NS" ping -6 -c 1 -W 2 "$LAB_TUNNEL_SERVER_ADDR6" >/dev/null ||
  fail "no answer from $LAB_TUNNEL_SERVER_ADDR6 through the tunnel"
ip netns exec "$LAB_CLIENT_NS" wg show "$client_if" latest-handshakes | grep -qv '	0$' ||
  fail "the ping went through without a handshake"

step "down"
lab_id="$LAB_ID"
# The client's wireguard-go is left running on purpose: `down` ends what still runs in the lab.
"$lab" down "$run"
left="$(leftovers "$lab_id" "$LAB_BACKEND_PID" "$LAB_WG_PID" "$wg_pid")"
[ -z "$left" ] || fail "down left: $left"
[ ! -e "$run" ] || fail "down left the run directory: $(ls -A "$run")"
[ "$(root_net_state)" = "$root_before" ] || fail "the machine's own network namespace changed"
"$lab" down "$run" || fail "a second down failed"

echo "PASS"
