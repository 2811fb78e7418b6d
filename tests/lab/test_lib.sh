# shellcheck shell=bash
# Shared by the lab's shell tests: sourced, never run. The functions that work in the client
# namespace take it from $LAB_CLIENT_NS of the lab's lab.env.

# Exits 77 (ctest's skip) unless root: namespaces need it.
require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: $1 needs root (network namespaces)"
    exit 77
  fi
}

# Exits 77 (ctest's skip) when one of the tools is not installed: the lab needs them, the code
# under test does not.
require_tools() { # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "SKIP: $tool is missing"
      exit 77
    }
  done
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step() { echo "== $*"; }

# Fails unless a reply of the service's test client (tests/tunnel/test_client.cpp) is "OK ...".
expect_ok() { # description reply
  case "$2" in OK*) ;; *) fail "$1: $2" ;; esac
}

# Runs a check every 0.05 s until it passes; false when it has not passed within $1 seconds.
wait_until() { # seconds command...
  local tries=$(($1 * 20)) _
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# The start time of a process (field 22 of /proc/PID/stat), or nothing once it is gone. With the
# PID it tells our own process from a later one that reuses the number.
start_time() {
  local stat
  local -a fields
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# True while PID $1 is still the process that started at $2.
alive() { [ -n "$1" ] && [ "$(start_time "$1")" = "$2" ]; }

# Ends our own process PID $1 (started at $2): TERM, up to 10 s to go, then KILL. Does nothing
# when it is gone already or the number now belongs to another process.
stop_own() {
  alive "$1" "$2" || return 0
  kill -TERM "$1" 2>/dev/null || true
  local _
  for _ in $(seq 100); do
    alive "$1" "$2" || return 0
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  sleep 0.2
}

# The first text value of a key in a JSON file. The seed and the answers are flat enough for
# this, and the install list carries no JSON tool.
json_text() { # key file
  grep -o "\"$1\"[[:space:]]*:[[:space:]]*\"[^\"]*\"" "$2" | head -n 1 |
    sed -E 's/^"[^"]*"[[:space:]]*:[[:space:]]*"(.*)"$/\1/; s#\\/#/#g'
}

# The seed's first account and location, into $email, $password and $location.
read_seed_account() { # seed-file
  email="$(json_text email "$1")"
  password="$(json_text password "$1")"
  location="$(json_text locName "$1")"
  [ -n "$email" ] && [ -n "$password" ] && [ -n "$location" ] || fail "the seed lacks an account or a location"
}

# The exit trap of a lab test. It calls the script's own `teardown` with the exit code (its
# processes to stop, what to show when the run failed), then takes the lab down and removes the
# scratch directory, so no run leaves namespaces behind. INT and TERM end through it too.
# shellcheck disable=SC2154 # $lab, $run and $work are the sourcing script's
lab_cleanup() {
  local rc=$?
  set +e
  declare -F teardown >/dev/null && teardown "$rc"
  "$lab" down "$run" >/dev/null 2>&1
  rm -rf "$work"
  exit "$rc"
}
trap_lab_cleanup() {
  trap lab_cleanup EXIT
  trap 'exit 130' INT TERM
}

# The start of a tunnel test, once the script has $root: the binaries of its arguments, as
# absolute paths, in $service_bin, $tunnel_bin and $client_bin; root and the lab's tools required;
# the lab script in $lab, a scratch directory named after the prefix in $work with the lab's run
# directory in $run, and no service started yet.
# shellcheck disable=SC2034,SC2154 # $root is the sourcing script's; the rest are for the script
begin_tunnel_test() { # description scratch-prefix service-binary tunnel-binary test-client
  service_bin="$(realpath "${3:?usage: ${0##*/} SERVICE TUNNEL CLIENT}")"
  tunnel_bin="$(realpath "${4:?}")"
  client_bin="$(realpath "${5:?}")"
  require_root "$1"
  require_tools ip nft wg wireguard-go ping
  lab="$root/tools/local_backend/lab.sh"
  work="$(mktemp -d "/tmp/$2-test.XXXXXX")"
  run="$work/run"
  service_pid=""
  service_start=""
}

# Brings the lab up in $run with these options of `lab.sh up` and reads its lab.env.
lab_up() { # lab-option...
  "$lab" up "$run" "$@"
  # shellcheck source=/dev/null
  . "$run/lab.env"
}

# The end of each log that exists, for a failed run.
show_logs() { # lines file...
  local lines="$1" log
  shift
  for log in "$@"; do
    [ -f "$log" ] && { echo "--- ${log##*/} (end)"; tail -n "$lines" "$log"; }
  done
  return 0
}

# The client namespace's addresses, rules, routes, firewall and WireGuard state (and the
# server's peers), for a failed run; nothing before the lab is up.
show_namespaces() {
  [ -n "${LAB_CLIENT_NS:-}" ] || return 0
  local c="$LAB_CLIENT_NS"
  echo "--- client namespace"
  ip -n "$c" addr
  ip -n "$c" rule
  ip -n "$c" route show table all | grep -v "^local\|^broadcast\|^multicast"
  ip netns exec "$c" nft list ruleset
  ip netns exec "$c" wg show all
  [ -z "${LAB_SERVER_NS:-}" ] || ip netns exec "$LAB_SERVER_NS" wg show all
}

# Starts a service in the client namespace and waits until it listens on its socket; its PID
# and start time go into $service_pid and $service_start for stop_own.
start_service() { # socket log-file command...
  local socket="$1" log="$2" _
  shift 2
  ip netns exec "$LAB_CLIENT_NS" "$@" </dev/null >"$log" 2>&1 &
  service_pid=$!
  service_start="$(start_time "$service_pid")"
  for _ in $(seq 100); do
    [ -S "$socket" ] && return 0
    alive "$service_pid" "$service_start" || fail "the service ended at start"
    sleep 0.05
  done
  fail "the service did not listen"
}

# velmorvpn-service with its tunnel process and wireguard-go, on the script's $sock, $ifname and
# $table, with its state in $work; later options override earlier ones.
# shellcheck disable=SC2154 # $sock, $ifname, $table and $work are the script's
start_tunnel_service() { # service-binary tunnel-binary log-file extra-option...
  local service_bin="$1" tunnel_bin="$2" log="$3"
  shift 3
  start_service "$sock" "$log" "$service_bin" --socket "$sock" --socket-group "" --socket-mode 0666 \
    --state-dir "$work/state" --shared-dir "$work/shared" --resolv-conf /etc/resolv.conf \
    --interface "$ifname" --nft-table "$table" --fwmark 51820 --route-table 51820 \
    --tunnel-program "$tunnel_bin" --wireguard-go "$(command -v wireguard-go)" "$@"
}

# Starts wireguard-go for an interface in a namespace and waits for its UAPI socket; its PID and
# start time go into $wg_pid and $wg_start for stop_own.
# shellcheck disable=SC2034 # $wg_start is for the script
start_wireguard_go() { # namespace interface log-file
  # `ip netns exec` and `env` exec, so $! is wireguard-go itself.
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$2" </dev/null >"$3" 2>&1 &
  wg_pid=$!
  wg_start="$(start_time "$wg_pid")"
  # Polled finely: the connect benchmark times this start.
  local _
  for _ in $(seq 500); do
    [ -S "/var/run/wireguard/$2.sock" ] && return 0
    sleep 0.01
  done
  fail "wireguard-go for $2 did not start"
}

in_client() { ip netns exec "$LAB_CLIENT_NS" "$@"; }

# A key of our own in $work/client.key with a peer for it on the lab's WireGuard server, and the
# configuration that connects to that server in $work/client.conf: the tunnel addresses given
# (default 10.66.0.2/32; IPv4 and IPv6 of the tunnel's prefixes), the server's tunnel address as
# DNS, both families through the tunnel.
# shellcheck disable=SC2154 # $work is the sourcing script's
write_client_config() { # [address/prefix...]
  local addresses=("${@:-10.66.0.2/32}") hosts=() address
  for address in "${addresses[@]}"; do
    case "$address" in *:*) hosts+=("${address%/*}/128") ;; *) hosts+=("${address%/*}/32") ;; esac
  done
  (umask 077 && wg genkey >"$work/client.key")
  ip netns exec "$LAB_SERVER_NS" wg set "$LAB_WG_INTERFACE" peer "$(wg pubkey <"$work/client.key")" \
    allowed-ips "$(IFS=,; echo "${hosts[*]}")"
  (
    umask 077
    printf '[Interface]\nPrivateKey = %s\nAddress = %s\nDNS = %s\n' "$(cat "$work/client.key")" \
      "$(IFS=,; echo "${addresses[*]}" | sed 's/,/, /g')" "$LAB_TUNNEL_SERVER_ADDR"
    printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = %s\nPersistentKeepalive = 25\n' \
      "$LAB_WG_PUBLIC_KEY" "$LAB_SERVER_ADDR:$LAB_WG_PORT"
  ) >"$work/client.conf"
}

# True once a ping through the tunnel to the server's tunnel address is answered; up to $1 pings,
# each waiting 1 s for its answer. tunnel_works6 does the same over IPv6.
tunnel_works() { # tries
  local _
  for _ in $(seq "$1"); do
    in_client ping -c 1 -W 1 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null 2>&1 && return 0
  done
  return 1
}
tunnel_works6() { # tries
  local _
  for _ in $(seq "$1"); do
    in_client ping -6 -c 1 -W 1 "$LAB_TUNNEL_SERVER_ADDR6" >/dev/null 2>&1 && return 0
  done
  return 1
}

# The tunnel process in the client namespace (its name cut to 15 characters), or nothing. With
# ifindex it shows a tunnel changed in place: the process and the interface stay.
tunnel_pid() {
  local pid
  for pid in $(ip netns pids "$LAB_CLIENT_NS"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "velmorvpn-tunne" ] && echo "$pid"
  done
  return 0
}

ifindex() { in_client cat "/sys/class/net/$1/ifindex"; } # interface

# The client namespace's routes; its own IPv6 link-local routes come and go with address
# autoconfiguration.
client_routes() { ip -n "$LAB_CLIENT_NS" route show table all | grep -v -E 'fe80::|ff00::/8' || true; }

# Notes the client namespace's DNS, policy rules and routes before a tunnel, for
# expect_tunnel_left_nothing.
note_client_net() {
  resolv_before="$(cat "/etc/netns/$LAB_CLIENT_NS/resolv.conf")"
  rules_before="$(ip -n "$LAB_CLIENT_NS" -4 rule; ip -n "$LAB_CLIENT_NS" -6 rule)"
  routes_before="$(client_routes)"
}

routes_restored() { [ "$(client_routes)" = "$routes_before" ]; }

# Fails unless DNS, rules and routes are as noted and the tunnel interface is gone.
expect_tunnel_left_nothing() { # interface
  local c="$LAB_CLIENT_NS" routes_after
  # The service may still be taking the interface down when the status reads disconnected.
  wait_until 3 routes_restored || true
  [ "$(cat "/etc/netns/$c/resolv.conf")" = "$resolv_before" ] || fail "resolv.conf was not restored"
  [ "$(ip -n "$c" -4 rule; ip -n "$c" -6 rule)" = "$rules_before" ] ||
    fail "policy rules are left: $(ip -n "$c" -4 rule; ip -n "$c" -6 rule)"
  routes_after="$(client_routes)"
  [ "$routes_after" = "$routes_before" ] ||
    fail "routes are left: $(diff <(echo "$routes_before") <(echo "$routes_after") || true)"
  ! ip -n "$c" link show "$1" >/dev/null 2>&1 || fail "the tunnel interface is left"
}

# Fails when the process has children left (the tunnel process, wireguard-go).
expect_no_children() { # pid
  local children
  children="$(pgrep -P "$1" || true)"
  [ -z "$children" ] || fail "processes are left under the service: $children"
}

# Fails when a process other than the given ones runs in the client namespace.
expect_no_process_in_client() { # allowed-pid...
  local pid allowed
  for pid in $(ip netns pids "$LAB_CLIENT_NS"); do
    for allowed in "$@"; do
      [ "$pid" = "$allowed" ] && continue 2
    done
    fail "a process stayed in the client namespace: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  done
}

# True once the server's interface has a handshake with the peer of that public key.
server_has_handshake() { # interface peer-public-key
  local handshake
  handshake="$(ip netns exec "$LAB_SERVER_NS" wg show "$1" latest-handshakes | awk -v k="$2" '$1 == k {print $2}')"
  [ "${handshake:-0}" != 0 ]
}

# The packet count of a named counter in an `nft list counters` listing.
packets() { # listing counter-name
  awk -v n="$2" '$1 == "counter" && $2 == n {found=1} found && $1 == "packets" {print $2; exit}' <<<"$1"
}

# A call to the lab backend's control endpoint, from the server namespace (so the client's
# tunnel or firewall never stands in its way); fails unless it answers 200.
backend_control() { # method path [json-body]
  local -a args=(-sS -o /dev/null -w '%{http_code}' --max-time 10 -X "$1")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  local status
  status="$(ip netns exec "$LAB_SERVER_NS" curl "${args[@]}" "$LAB_CONTROL_URL$2" || true)"
  [ "$status" = 200 ] || fail "the backend's control answered $status to $1 $2 ${3:-}"
}

# Injects a fault into the backend's API routes: a JSON object with "path" (the prefix of the
# request paths it meets, such as /velmorvpnapi/api/auth/login) and "delayMs", "status", "body",
# "refuse" or "times" (tools/local_backend/src/faults.h).
backend_fault() { backend_control POST /control/faults "$1"; } # json
backend_clear_faults() { backend_control DELETE /control/faults; }

# Counts the client's frames where they enter the router, before bridging or routing: every IPv4
# packet, the tunnel's UDP among them, and every IPv6 packet but neighbour discovery and multicast
# listener reports. With "cut" the tunnel's UDP is dropped once counted, which takes the tunnel down.
watch_client_frames() { # table [cut]
  local verdict=""
  [ "${2:-}" != cut ] || verdict=drop
  # ICMPv6 by number: a minimal system has no /etc/protocols to name it.
  ip netns exec "$LAB_ROUTER_NS" nft -f - <<EOF
table netdev $1 {
  counter all_ipv4 {}
  counter tunnel_udp {}
  counter other_ipv6 {}
  set seen_ipv6 { type ipv6_addr . inet_proto; flags dynamic; }
  chain from_client {
    type filter hook ingress device "to-client" priority -500;
    meta protocol ip counter name all_ipv4
    meta protocol ip ip saddr $LAB_CLIENT_ADDR ip daddr $LAB_SERVER_ADDR udp dport $LAB_WG_PORT counter name tunnel_udp $verdict
    # The kernel's own link upkeep (neighbour discovery, multicast listener reports) carries no
    # traffic of the client's; anything else is counted and its destination kept for the report.
    meta protocol ip6 meta l4proto 58 icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, mld-listener-done, mld2-listener-report } accept
    meta protocol ip6 counter name other_ipv6 add @seen_ipv6 { ip6 daddr . meta l4proto }
  }
}
EOF
}

# Fails unless only the tunnel's UDP left the client since the counters of watch_client_frames
# were made or reset; "some" also wants some of it (so the counters are seen to count).
expect_only_tunnel_frames() { # table [some]
  local counters all tunnel_udp other6
  sleep 1
  counters="$(ip netns exec "$LAB_ROUTER_NS" nft list counters table netdev "$1")"
  all="$(packets "$counters" all_ipv4)"
  tunnel_udp="$(packets "$counters" tunnel_udp)"
  other6="$(packets "$counters" other_ipv6)"
  echo "left the client: $all IPv4 packets, $tunnel_udp of them the tunnel's UDP; $other6 IPv6 packets"
  [ -n "$all" ] && [ -n "$tunnel_udp" ] && [ -n "$other6" ] || fail "no counters: $counters"
  [ "${2:-}" != some ] || [ "$tunnel_udp" -gt 0 ] || fail "the tunnel sent nothing (the counters see nothing)"
  [ "$all" = "$tunnel_udp" ] || fail "IPv4 packets other than the tunnel's UDP left the client"
  [ "$other6" = 0 ] || fail "IPv6 packets left the client, to (address . protocol): $(ip netns exec "$LAB_ROUTER_NS" nft list set netdev "$1" seen_ipv6 | tr -s ' \n\t' ' ' | grep -o 'elements = {[^}]*}')"
}

# Probes of every kind from the client, each in a loop of its own until stop_probes: every probe
# is a shell command line run in the client namespace; each counts its rounds in a file of its
# own beside $work/stop-probes. Waits until every loop has run once.
# shellcheck disable=SC2154 # $work is the sourcing script's
start_probes() { # command-line...
  rm -f "$work"/stop-probes*
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_client bash -c '
    stop="$1"
    shift
    n=0
    for probe in "$@"; do
      n=$((n + 1))
      while [ ! -e "$stop" ]; do
        bash -c "$probe"
        echo >>"$stop.$n"
        sleep 0.02
      done &
    done
    wait' probes "$work/stop-probes" "$@" >/dev/null 2>&1 &
  probe_pid=$!
  probe_kinds=$#
  wait_until 5 probes_running || fail "the probes did not start"
}
probes_running() { [ "$(find "$work" -maxdepth 1 -name 'stop-probes.*' | wc -l)" = "$probe_kinds" ]; }
stop_probes() {
  touch "$work/stop-probes"
  wait "$probe_pid" || true
  probe_pid=""
  echo "probe rounds, each kind:" "$(for f in "$work"/stop-probes.*; do wc -l <"$f"; done | tr '\n' ' ')"
}

# A steady stream from the client until the file STOP exists: every 2 ms a UDP datagram to each
# address (the discard port), refused sends passed over, and a control datagram to the first two
# (the echo port) from a socket with MARK, the engine's mark, which the tunnel's routing and the
# kill switch let out: it shows that a capture sees the stream throughout. Its PID goes into
# $stream_pid; it ends by itself after a minute at the latest.
start_stream() { # stop-file mark address...
  local stop="$1"
  shift
  rm -f "$stop"
  in_client python3 -c '
import os, socket, sys, time
def udp(address, mark=0):
    sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
    if mark:
        sock.setsockopt(socket.SOL_SOCKET, 36, mark)  # SO_MARK
    return sock
probes = [(udp(a), a, 9) for a in sys.argv[3:]]
controls = [(udp(a, int(sys.argv[2])), a, 7) for a in sys.argv[3:5]]
end = time.monotonic() + 60
while not os.path.exists(sys.argv[1]) and time.monotonic() < end:
    for sock, address, port in probes + controls:
        try:
            sock.sendto(b"stream-probe", (address, port))
        except OSError:
            pass
    time.sleep(0.002)
' "$stop" "$@" &
  stream_pid=$!
}

# Probe command lines for start_probes that leave the client outside the tunnel when nothing
# holds them back: the server and the backend, the router and its resolver, the LAN host, in
# both families.
leak_probes=()
set_leak_probes() {
  leak_probes=(
    "ping -c 1 -W 0.2 $LAB_SERVER_ADDR" "ping -6 -c 1 -W 0.2 $LAB_SERVER_ADDR6"
    "ping -c 1 -W 0.2 $LAB_ROUTER_CLIENT_ADDR" "ping -6 -c 1 -W 0.2 $LAB_ROUTER_CLIENT_ADDR6"
    "echo query >/dev/udp/$LAB_ROUTER_CLIENT_ADDR/53" "echo query >/dev/udp/$LAB_ROUTER_CLIENT_ADDR6/53"
    "timeout 1 bash -c \"echo >/dev/tcp/$LAB_ROUTER_CLIENT_ADDR/80\""
    "timeout 1 bash -c \"echo >/dev/tcp/$LAB_ROUTER_CLIENT_ADDR6/80\""
  )
  [ -z "${LAB_LAN_ADDR:-}" ] ||
    leak_probes+=("ping -c 1 -W 0.2 $LAB_LAN_ADDR" "ping -6 -c 1 -W 0.2 $LAB_LAN_ADDR6")
  [ -z "${LAB_API_URL:-}" ] || leak_probes+=("curl -sS -o /dev/null --max-time 1 $LAB_API_URL")
}
