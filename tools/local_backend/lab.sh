#!/usr/bin/env bash
# The network lab of the end-to-end tests and the demo.
#
#   client  10.77.0.2 ─┐                      router                server 10.77.1.2
#           fd77::2    │                                                   fd77:1::2
#                      ├─ br0 10.77.0.1 ─── (forwarding) ─ 10.77.1.1 ─ backend :443 :80, control :8080
#   LAN host 10.77.0.3 ┘      fd77::1                      fd77:1::1   wireguard-go :51820,
#            fd77::3                                                   10.66.0.1/24, fd66::1/64
#   guest 10.77.2.2, fd77:2::2 ── 10.77.2.1, fd77:2::1 on the client (--guest only)
#
# Every link carries both families; the IPv6 prefixes are unique local ones (fd00::/8). With
# --global-lan the client's LAN also has the global prefixes of a home network with its provider's
# IPv6 or of a LAN on a public IPv4 range (documentation ranges): 2001:db8:77::/64 and
# 198.51.100.0/24, the router ::1 and .1, the client ::2 and .2, the LAN host ::3 and .3; the router
# also answers for 192.0.2.1 and 2001:db8:ffff::1, public addresses beyond the LAN.
#
# Usage:
#   lab.sh up <run-dir> [--backend FILE] [--no-lan] [--no-server] [--no-backend] [--guest] [--global-lan]
#   lab.sh down <run-dir>
#   lab.sh exec <run-dir> -- CMD [ARG...]
#
# `up` writes <run-dir>/lab.env (namespaces, addresses, PIDs, CA, URLs) for `source`. The client
# and the router are always there; the LAN host, the server (WireGuard and backend) or only the
# backend can be left out. --guest adds a namespace behind the client that the client routes and
# masquerades, as a host does for its containers and virtual machines. The backend binary
# defaults to $BUILD_DIR/tools/local_backend/velmorvpn-local-backend; the backend's certificate
# carries the key lab_tls/key.pem beside it, which a lab build (VELMORVPN_LAB) pins.
#
# Every namespace is named vlab-<id>-<part>, the id drawn per run; outside <run-dir> the lab writes
# only /etc/netns/<its namespaces>/. Nothing here touches the machine's own namespace: each link,
# address, route and sysctl is set inside a lab namespace. `down` ends the processes the lab
# started, removes what it made, also after a failed `up`, and may run any number of times.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

site_domain="${LAB_SITE_DOMAIN:-velmorvpn.example}"

client_addr=10.77.0.2
router_client_addr=10.77.0.1
lan_addr=10.77.0.3
router_server_addr=10.77.1.1
server_addr=10.77.1.2
tunnel_subnet=10.66.0.0/24
tunnel_server_addr=10.66.0.1
guest_addr=10.77.2.2
client_guest_addr=10.77.2.1
client_addr6=fd77::2
router_client_addr6=fd77::1
lan_addr6=fd77::3
router_server_addr6=fd77:1::1
server_addr6=fd77:1::2
guest_addr6=fd77:2::2
client_guest_addr6=fd77:2::1
# A client's tunnel address in this prefix carries the host number of its IPv4 one.
tunnel_prefix6=fd66::/64
tunnel_server_addr6=fd66::1
wg_port=51820
control_port=8080
# What the backend reports as the address of tunnelled traffic; a documentation address, so a
# client's check can tell it from the underlay's 10.77.0.2.
egress_ip=203.0.113.77

# The LAN's global prefixes (--global-lan), and public addresses beyond them on the router.
global_prefix6=2001:db8:77::/64
public_prefix=198.51.100.0/24
internet_addr=192.0.2.1
internet_addr6=2001:db8:ffff::1

# Names the client resolves to the server: the site, the beta environment, the what-is-my-IP
# services, the captive-portal check and the WireGuard endpoint. Seed locations add their hosts.
ip_hosts=("ip1.$site_domain" "ip2.$site_domain" "ip3.$site_domain" "ip4.$site_domain")
portal_host="connectivity.$site_domain"
wg_host="wg.$site_domain"
server_hosts=("$site_domain" "beta.$site_domain" "www.$site_domain" "${ip_hosts[@]}" "$portal_host" "$wg_host")

ns_pattern='^vlab-[0-9a-f]{8}-(client|router|server|lan|guest)$'

die() {
  echo "lab: $*" >&2
  exit 1
}

usage() {
  cat >&2 <<'EOF'
usage: lab.sh up <run-dir> [--backend FILE] [--no-lan] [--no-server] [--no-backend] [--guest] [--global-lan]
       lab.sh down <run-dir>
       lab.sh exec <run-dir> -- CMD [ARG...]
EOF
  exit 2
}

require_root() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
}

# The start time of a process (clock ticks after boot), which tells it from a later one that
# reuses its PID. Empty when it is gone.
start_time() {
  local stat
  local -a fields
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  # The command name (field 2) may hold spaces; count fields after its closing parenthesis.
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# True while that process runs; a zombie counts as ended.
same_process() { # pid start
  local stat
  local -a fields
  [ -n "$2" ] || return 1
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  read -ra fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] && [ "${fields[19]}" = "$2" ]
}

# Ends one process: TERM, a grace period, then KILL.
stop_process() { # pid start
  local pid="$1" start="$2" i
  same_process "$pid" "$start" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    same_process "$pid" "$start" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for i in $(seq 20); do
    same_process "$pid" "$start" || return 0
    sleep 0.1
  done
  echo "lab: process $pid would not end" >&2
}

# --- state ------------------------------------------------------------------------------------
# <run-dir>/lab.state, one record a line, appended before each thing is made so that `down`
# finds it even when `up` dies half-way:
#   id <hex> | made-dir | ns <name> | pid <pid> <start> <what> | sock <ifname> | file <name>

state_file() { echo "$1/lab.state"; }

record() { # run-dir words...
  local dir="$1"
  shift
  echo "$*" >>"$(state_file "$dir")"
}

# --- down -------------------------------------------------------------------------------------

lab_down() {
  local dir="$1" state kind a b c line id=""
  state="$(state_file "$dir")"
  [ -f "$state" ] || return 0
  local -a pids=() namespaces=() socks=() files=()
  local made_dir=0
  while IFS= read -r line; do
    read -r kind a b c <<<"$line" || true
    case "$kind" in
      id) [[ "$a" =~ ^[0-9a-f]{8}$ ]] && id="$a" ;;
      made-dir) made_dir=1 ;;
      ns) namespaces+=("$a") ;;
      pid) [[ "$a" =~ ^[0-9]+$ && "$b" =~ ^[0-9]+$ ]] && pids+=("$a $b") ;;
      sock) socks+=("$a") ;;
      file) files+=("$a") ;;
    esac
  done <"$state"
  [ -n "$id" ] || die "$state names no lab; not touching anything"

  # Newest first: the backend before the WireGuard server it configures.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_process ${pids[i]}
  done

  local ns pid
  for ns in "${namespaces[@]}"; do
    # Only names of this lab's shape and id; anything else in the file is not ours to remove.
    [[ "$ns" =~ $ns_pattern && "$ns" == "vlab-$id-"* ]] || continue
    if [ -e "/var/run/netns/$ns" ]; then
      # Whatever still runs inside was started through this lab (`exec`, a test's own
      # wireguard-go); the namespace would outlive its name while they run.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do
        stop_process "$pid" "$(start_time "$pid")"
      done
      ip netns delete "$ns" 2>/dev/null || echo "lab: could not delete namespace $ns" >&2
    fi
    rm -rf -- "/etc/netns/$ns"
  done
  rmdir /etc/netns 2>/dev/null || true

  local ifname
  for ifname in "${socks[@]}"; do
    # wireguard-go leaves its socket behind when it is killed.
    [[ "$ifname" =~ ^vl${id}[a-z]$ ]] && rm -f -- "/var/run/wireguard/$ifname.sock"
  done

  local f
  for f in "${files[@]}"; do
    [[ "$f" =~ ^[A-Za-z0-9._-]+$ ]] && rm -f -- "$dir/$f"
  done
  rm -f -- "$state"
  if [ "$made_dir" -eq 1 ]; then
    rmdir -- "$dir" 2>/dev/null || true
  fi
}

# --- up ---------------------------------------------------------------------------------------

in_ns() { # ns cmd...
  local ns="$1"
  shift
  ip netns exec "$ns" "$@"
}

set_sysctl() { # ns key value; inside the namespace only (net.* is per namespace)
  in_ns "$1" sh -c 'echo "$2" >"/proc/sys/$1"' sh "$(echo "$2" | tr . /)" "$3"
}

add_ns() { # run-dir name
  record "$1" ns "$2"
  ip netns add "$2"
  # IPv6 on, whatever the machine's defaults say, for the links made from here on.
  set_sysctl "$2" net.ipv6.conf.all.disable_ipv6 0
  set_sysctl "$2" net.ipv6.conf.default.disable_ipv6 0
  # No duplicate address detection, link-local addresses included: a router whose link-local
  # address is still tentative sends no neighbour solicitation, so forwarding stalls for seconds.
  set_sysctl "$2" net.ipv6.conf.all.accept_dad 0
  set_sysctl "$2" net.ipv6.conf.default.accept_dad 0
  ip -n "$2" link set lo up
}

# IPv6 addresses are usable at once: duplicate address detection would hold them back a while,
# and every address of the lab is unique by design.
add_addr6() { # ns address/prefix dev
  ip -n "$1" -6 addr add "$2" dev "$3" nodad
}

# A veth from the router (or the client) to a namespace; the namespace's end is eth0.
link_to_router() { # router-ns router-side-name other-ns
  ip -n "$1" link add "$2" type veth peer name eth0 netns "$3"
  ip -n "$3" link set eth0 up
}

write_client_etc() ( # client-ns ca-file (may be empty)
  local ca="$2" etc="/etc/netns/$1"
  # Readable by everyone, as the machine's own /etc is: clients need not run as root.
  umask 022
  mkdir -p "$etc"
  {
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    echo "$router_client_addr router.home.arpa"
    echo "$lan_addr lan-host.home.arpa"
    if [ "$with_server" -eq 1 ]; then
      echo "$server_addr ${server_hosts[*]}"
      local h
      for h in "${seed_host_names[@]}"; do
        echo "$server_addr $h"
      done
    fi
  } >"$etc/hosts"
  # No resolver runs in the lab: every name the client needs is in hosts, and other lookups
  # fail at once instead of leaving the lab.
  printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$router_client_addr" >"$etc/resolv.conf"

  # Qt reads its roots from the hashed certs directory, and `ip netns exec` mounts only the
  # top level of /etc/netns/<ns>/: the namespace gets a whole ssl tree. Private keys stay out.
  mkdir -p "$etc/ssl"
  local entry
  for entry in /etc/ssl/*; do
    [ "$(basename "$entry")" = private ] && continue
    cp -a "$entry" "$etc/ssl/"
  done
  install -d -m 700 "$etc/ssl/private"
  mkdir -p "$etc/ssl/certs"
  [ -n "$ca" ] || return 0
  install -m 644 "$ca" "$etc/ssl/certs/velmorvpn-lab-ca.pem"
  # curl and other OpenSSL users read the bundle file rather than the hashed directory.
  cat "$ca" >>"$etc/ssl/certs/ca-certificates.crt"
  openssl rehash "$etc/ssl/certs" >/dev/null 2>&1 || die "openssl rehash failed"
)

# The host names of the seed's locations into seed_host_names, checked before they go into a
# hosts file and a certificate.
read_seed_hosts() { # seed-file
  local h
  seed_host_names=()
  [ -r "$1" ] || die "cannot read the seed file $1"
  while read -r h; do
    [ -n "$h" ] || continue
    [[ "$h" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] || die "seed host name not usable: $h"
    seed_host_names+=("$h")
  done < <(grep -o '"hostName"[[:space:]]*:[[:space:]]*"[^"]*"' "$1" | sed 's/.*"\([^"]*\)"$/\1/')
}

make_certificates() { # run-dir
  local dir="$1"
  record "$dir" file ca.pem
  record "$dir" file ca-key.pem
  record "$dir" file ca.srl
  record "$dir" file server.pem
  record "$dir" file server-key.pem
  record "$dir" file server.csr
  record "$dir" file openssl.cnf
  local san="" h
  for h in "${server_hosts[@]}" "${seed_host_names[@]}"; do
    san+="DNS:$h,"
  done
  san+="IP:$server_addr"
  cat >"$dir/openssl.cnf" <<EOF
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $san
authorityKeyIdentifier = keyid
EOF
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -config "$dir/openssl.cnf" -extensions ca -days 30 \
    -subj "/O=VelmorVPN lab/CN=VelmorVPN lab CA $lab_id" \
    -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" 2>/dev/null
  # The leaf carries the lab key of the backend's build tree (made once when it was configured),
  # whose pin the program of that tree compiles in; a key of this run where the tree has none.
  local lab_key key_args
  lab_key="$(dirname "$backend")/lab_tls/key.pem"
  key_args=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/server-key.pem")
  if [ -f "$lab_key" ]; then
    install -m 600 "$lab_key" "$dir/server-key.pem"
    key_args=(-key "$dir/server-key.pem")
  fi
  openssl req -new "${key_args[@]}" \
    -config "$dir/openssl.cnf" -subj "/O=VelmorVPN lab/CN=$site_domain" \
    -out "$dir/server.csr" 2>/dev/null
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" \
    -CAserial "$dir/ca.srl" -CAcreateserial -days 30 \
    -extfile "$dir/openssl.cnf" -extensions leaf -out "$dir/server.pem" 2>/dev/null
  # base64 SHA-256 of the leaf's SubjectPublicKeyInfo, as the client pins it.
  pin="$(openssl x509 -in "$dir/server.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)"
}

# Waits until cmd succeeds while the process runs; on failure shows the end of its log, which
# the clean-up removes.
wait_for() { # seconds pid description log cmd...
  local limit="$1" pid="$2" what="$3" log="$4" start i
  shift 4
  start="$(start_time "$pid")"
  for i in $(seq $((limit * 20))); do
    "$@" >/dev/null 2>&1 && return 0
    if ! same_process "$pid" "$start"; then
      tail -n 20 "$log" >&2 || true
      die "$what ended before it was ready"
    fi
    sleep 0.05
  done
  tail -n 20 "$log" >&2 || true
  die "$what not ready after ${limit}s"
}

start_wireguard_server() { # run-dir server-ns
  local dir="$1" ns="$2"
  wg_if="vl${lab_id}s"
  record "$dir" file wg-server.key
  record "$dir" file wg-server.log
  (umask 077 && wg genkey >"$dir/wg-server.key")
  wg_public_key="$(wg pubkey <"$dir/wg-server.key")"
  record "$dir" sock "$wg_if"
  # `ip netns exec` and `env` exec, so $! is wireguard-go itself.
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wg_if" \
    </dev/null >"$dir/wg-server.log" 2>&1 &
  wg_pid=$!
  record "$dir" pid "$wg_pid" "$(start_time "$wg_pid")" wireguard-go
  wait_for 10 "$wg_pid" "wireguard-go" "$dir/wg-server.log" test -S "/var/run/wireguard/$wg_if.sock"
  in_ns "$ns" wg set "$wg_if" private-key "$dir/wg-server.key" listen-port "$wg_port"
  ip -n "$ns" addr add "$tunnel_server_addr/${tunnel_subnet#*/}" dev "$wg_if"
  add_addr6 "$ns" "$tunnel_server_addr6/${tunnel_prefix6#*/}" "$wg_if"
  ip -n "$ns" link set "$wg_if" up
}

start_backend() { # run-dir server-ns
  local dir="$1" ns="$2"
  record "$dir" file backend.log
  local -a args=(
    --listen "$server_addr:443" --http-listen "$server_addr:80"
    --cert "$dir/server.pem" --key "$dir/server-key.pem"
    --control "$server_addr:$control_port"
    --seed "$seed"
    --tunnel-subnet "$tunnel_subnet" --tunnel-prefix6 "$tunnel_prefix6" --egress-ip "$egress_ip" --pins "$pin"
    --wg-interface "$wg_if" --wg-endpoint "$wg_host:$wg_port" --wg-public-key "$wg_public_key"
  )
  ip netns exec "$ns" "$backend" "${args[@]}" </dev/null >"$dir/backend.log" 2>&1 &
  backend_pid=$!
  record "$dir" pid "$backend_pid" "$(start_time "$backend_pid")" backend
  wait_for 20 "$backend_pid" "the backend" "$dir/backend.log" \
    in_ns "$ns" curl -fsS --max-time 1 "http://$server_addr:$control_port/control/health"
}

write_env() { # run-dir
  local dir="$1"
  record "$dir" file lab.env
  {
    echo "# Written by lab.sh up; source it."
    local name
    for name in LAB_ID LAB_RUN_DIR LAB_SITE_DOMAIN \
      LAB_CLIENT_NS LAB_ROUTER_NS LAB_SERVER_NS LAB_LAN_NS \
      LAB_CLIENT_ADDR LAB_ROUTER_CLIENT_ADDR LAB_LAN_ADDR LAB_ROUTER_SERVER_ADDR LAB_SERVER_ADDR \
      LAB_CLIENT_ADDR6 LAB_ROUTER_CLIENT_ADDR6 LAB_LAN_ADDR6 LAB_ROUTER_SERVER_ADDR6 LAB_SERVER_ADDR6 \
      LAB_GUEST_NS LAB_GUEST_ADDR LAB_GUEST_ADDR6 LAB_CLIENT_GUEST_ADDR LAB_CLIENT_GUEST_ADDR6 \
      LAB_GLOBAL_PREFIX6 LAB_PUBLIC_PREFIX LAB_CLIENT_GLOBAL_ADDR6 LAB_CLIENT_PUBLIC_ADDR \
      LAB_LAN_GLOBAL_ADDR6 LAB_LAN_PUBLIC_ADDR LAB_INTERNET_ADDR LAB_INTERNET_ADDR6 \
      LAB_TUNNEL_SUBNET LAB_TUNNEL_SERVER_ADDR LAB_TUNNEL_PREFIX6 LAB_TUNNEL_SERVER_ADDR6 LAB_EGRESS_IP \
      LAB_WG_INTERFACE LAB_WG_PORT LAB_WG_ENDPOINT LAB_WG_PUBLIC_KEY LAB_WG_PID \
      LAB_BACKEND_PID LAB_CA_CERT LAB_SERVER_CERT LAB_PINS LAB_SEED \
      LAB_API_URL LAB_BETA_API_URL LAB_CONTROL_URL LAB_IP_URLS LAB_PORTAL_URL; do
      printf '%s=%q\n' "$name" "${!name-}"
    done
  } >"$dir/lab.env"
}

lab_up() {
  local dir="$1"
  shift
  backend="${BUILD_DIR:-$root/build}/tools/local_backend/velmorvpn-local-backend"
  seed="$here/seed.json"
  with_lan=1 with_server=1 with_backend=1 with_guest=0 with_global_lan=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --backend) [ $# -ge 2 ] || usage; backend="$2"; shift 2 ;;
      --no-lan) with_lan=0; shift ;;
      --no-server) with_server=0 with_backend=0; shift ;;
      --no-backend) with_backend=0; shift ;;
      --guest) with_guest=1; shift ;;
      --global-lan) with_global_lan=1; shift ;;
      *) usage ;;
    esac
  done
  require_root
  read_seed_hosts "$seed"
  local tool
  [ -d /proc/sys/net/ipv6 ] || die "the kernel has no IPv6, which every lab link carries"
  for tool in ip wg wireguard-go openssl curl; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps)"
  done
  [ "$with_guest" -eq 0 ] || command -v nft >/dev/null || die "nft is missing (scripts/install-deps)"
  if [ "$with_backend" -eq 1 ]; then
    [ -x "$backend" ] || die "no backend binary at $backend (build it, set BUILD_DIR or pass --backend)"
    backend="$(cd "$(dirname "$backend")" && pwd)/$(basename "$backend")"
  fi

  if [ ! -d "$dir" ]; then
    mkdir -p -m 700 "$dir"
    local made=1
  fi
  dir="$(cd "$dir" && pwd)"
  [ -e "$(state_file "$dir")" ] && die "$dir holds a lab already; run: lab.sh down $dir"
  umask 077

  lab_id="$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
  echo "lab: setting up vlab-$lab_id in $dir" >&2
  record "$dir" id "$lab_id"
  [ "${made:-0}" -eq 1 ] && record "$dir" made-dir
  # From here on, any failure (or Ctrl-C) takes down what was made so far.
  up_dir="$dir"
  trap 'rc=$?; trap - EXIT INT TERM; if [ $rc -ne 0 ]; then echo "lab: up failed; removing what it made" >&2; lab_down "$up_dir"; fi; exit $rc' EXIT
  trap 'exit 130' INT TERM

  LAB_ID="$lab_id"
  LAB_RUN_DIR="$dir"
  LAB_SITE_DOMAIN="$site_domain"
  LAB_CLIENT_NS="vlab-$lab_id-client"
  LAB_ROUTER_NS="vlab-$lab_id-router"
  LAB_SERVER_NS="" LAB_LAN_NS=""
  LAB_CLIENT_ADDR="$client_addr" LAB_ROUTER_CLIENT_ADDR="$router_client_addr"
  LAB_ROUTER_SERVER_ADDR="$router_server_addr"
  LAB_LAN_ADDR="" LAB_SERVER_ADDR=""
  LAB_CLIENT_ADDR6="$client_addr6" LAB_ROUTER_CLIENT_ADDR6="$router_client_addr6"
  LAB_ROUTER_SERVER_ADDR6="$router_server_addr6"
  LAB_LAN_ADDR6="" LAB_SERVER_ADDR6=""
  LAB_GUEST_NS="" LAB_GUEST_ADDR="" LAB_GUEST_ADDR6="" LAB_CLIENT_GUEST_ADDR="" LAB_CLIENT_GUEST_ADDR6=""
  LAB_GLOBAL_PREFIX6="" LAB_PUBLIC_PREFIX="" LAB_CLIENT_GLOBAL_ADDR6="" LAB_CLIENT_PUBLIC_ADDR=""
  LAB_LAN_GLOBAL_ADDR6="" LAB_LAN_PUBLIC_ADDR="" LAB_INTERNET_ADDR="" LAB_INTERNET_ADDR6=""

  local c="$LAB_CLIENT_NS" r="$LAB_ROUTER_NS"
  add_ns "$dir" "$c"
  add_ns "$dir" "$r"
  set_sysctl "$r" net.ipv4.ip_forward 1
  set_sysctl "$r" net.ipv6.conf.all.forwarding 1
  # Strict reverse-path filtering on the client, the setting under which a full tunnel to a
  # routed endpoint needs the mark save/restore rules.
  set_sysctl "$c" net.ipv4.conf.all.rp_filter 1
  set_sysctl "$c" net.ipv4.conf.default.rp_filter 1

  # The client's LAN: a bridge in the router joins the client and the LAN host.
  ip -n "$r" link add br0 type bridge
  ip -n "$r" addr add "$router_client_addr/24" dev br0
  add_addr6 "$r" "$router_client_addr6/64" br0
  ip -n "$r" link set br0 up
  link_to_router "$r" to-client "$c"
  ip -n "$r" link set to-client master br0 up
  ip -n "$c" addr add "$client_addr/24" dev eth0
  add_addr6 "$c" "$client_addr6/64" eth0
  ip -n "$c" route add default via "$router_client_addr"
  ip -n "$c" -6 route add default via "$router_client_addr6"

  if [ "$with_lan" -eq 1 ]; then
    LAB_LAN_NS="vlab-$lab_id-lan"
    LAB_LAN_ADDR="$lan_addr"
    add_ns "$dir" "$LAB_LAN_NS"
    link_to_router "$r" to-lan "$LAB_LAN_NS"
    ip -n "$r" link set to-lan master br0 up
    ip -n "$LAB_LAN_NS" addr add "$lan_addr/24" dev eth0
    add_addr6 "$LAB_LAN_NS" "$lan_addr6/64" eth0
    LAB_LAN_ADDR6="$lan_addr6"
    ip -n "$LAB_LAN_NS" route add default via "$router_client_addr"
    ip -n "$LAB_LAN_NS" -6 route add default via "$router_client_addr6"
  fi

  if [ "$with_global_lan" -eq 1 ]; then
    # Host numbers as on the unique local prefix: the router 1, the client 2, the LAN host 3.
    local g6="${global_prefix6%::/*}" p4="${public_prefix%.0/*}"
    LAB_GLOBAL_PREFIX6="$global_prefix6" LAB_PUBLIC_PREFIX="$public_prefix"
    LAB_CLIENT_GLOBAL_ADDR6="$g6::2" LAB_CLIENT_PUBLIC_ADDR="$p4.2"
    LAB_INTERNET_ADDR="$internet_addr" LAB_INTERNET_ADDR6="$internet_addr6"
    ip -n "$r" addr add "$p4.1/24" dev br0
    add_addr6 "$r" "$g6::1/64" br0
    ip -n "$c" addr add "$p4.2/24" dev eth0
    add_addr6 "$c" "$g6::2/64" eth0
    ip -n "$r" addr add "$internet_addr/32" dev lo
    add_addr6 "$r" "$internet_addr6/128" lo
    if [ "$with_lan" -eq 1 ]; then
      LAB_LAN_GLOBAL_ADDR6="$g6::3" LAB_LAN_PUBLIC_ADDR="$p4.3"
      ip -n "$LAB_LAN_NS" addr add "$p4.3/24" dev eth0
      add_addr6 "$LAB_LAN_NS" "$g6::3/64" eth0
    fi
  fi

  if [ "$with_guest" -eq 1 ]; then
    LAB_GUEST_NS="vlab-$lab_id-guest"
    LAB_GUEST_ADDR="$guest_addr" LAB_GUEST_ADDR6="$guest_addr6"
    LAB_CLIENT_GUEST_ADDR="$client_guest_addr" LAB_CLIENT_GUEST_ADDR6="$client_guest_addr6"
    add_ns "$dir" "$LAB_GUEST_NS"
    link_to_router "$c" to-guest "$LAB_GUEST_NS"
    ip -n "$c" addr add "$client_guest_addr/24" dev to-guest
    add_addr6 "$c" "$client_guest_addr6/64" to-guest
    ip -n "$c" link set to-guest up
    ip -n "$LAB_GUEST_NS" addr add "$guest_addr/24" dev eth0
    add_addr6 "$LAB_GUEST_NS" "$guest_addr6/64" eth0
    ip -n "$LAB_GUEST_NS" route add default via "$client_guest_addr"
    ip -n "$LAB_GUEST_NS" -6 route add default via "$client_guest_addr6"
    # The client routes its guest and hides it behind its own addresses, as a container host does.
    set_sysctl "$c" net.ipv4.ip_forward 1
    set_sysctl "$c" net.ipv6.conf.all.forwarding 1
    in_ns "$c" nft -f - <<EOF
table inet vlab_guest {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname != "to-guest" ip saddr ${guest_addr%.*}.0/24 masquerade
    oifname != "to-guest" ip6 saddr ${guest_addr6%::*}::/64 masquerade
  }
}
EOF
  fi

  LAB_CA_CERT="" LAB_SERVER_CERT="" LAB_PINS="" LAB_SEED=""
  LAB_API_URL="" LAB_BETA_API_URL="" LAB_CONTROL_URL="" LAB_IP_URLS="" LAB_PORTAL_URL=""
  LAB_TUNNEL_SUBNET="" LAB_TUNNEL_SERVER_ADDR="" LAB_EGRESS_IP=""
  LAB_TUNNEL_PREFIX6="" LAB_TUNNEL_SERVER_ADDR6=""
  LAB_WG_INTERFACE="" LAB_WG_PORT="" LAB_WG_ENDPOINT="" LAB_WG_PUBLIC_KEY="" LAB_WG_PID=""
  LAB_BACKEND_PID=""
  pin=""
  if [ "$with_server" -eq 1 ]; then
    local s="vlab-$lab_id-server"
    LAB_SERVER_NS="$s"
    LAB_SERVER_ADDR="$server_addr"
    add_ns "$dir" "$s"
    ip -n "$r" link add to-server type veth peer name eth0 netns "$s"
    ip -n "$r" addr add "$router_server_addr/24" dev to-server
    add_addr6 "$r" "$router_server_addr6/64" to-server
    ip -n "$r" link set to-server up
    ip -n "$s" link set eth0 up
    ip -n "$s" addr add "$server_addr/24" dev eth0
    add_addr6 "$s" "$server_addr6/64" eth0
    LAB_SERVER_ADDR6="$server_addr6"
    ip -n "$s" route add default via "$router_server_addr"
    ip -n "$s" -6 route add default via "$router_server_addr6"

    make_certificates "$dir"
    LAB_CA_CERT="$dir/ca.pem"
    LAB_SERVER_CERT="$dir/server.pem"
    LAB_PINS="$pin"
    LAB_SEED="$seed"

    start_wireguard_server "$dir" "$s"
    LAB_TUNNEL_SUBNET="$tunnel_subnet"
    LAB_TUNNEL_SERVER_ADDR="$tunnel_server_addr"
    LAB_TUNNEL_PREFIX6="$tunnel_prefix6"
    LAB_TUNNEL_SERVER_ADDR6="$tunnel_server_addr6"
    LAB_WG_INTERFACE="$wg_if"
    LAB_WG_PORT="$wg_port"
    LAB_WG_ENDPOINT="$wg_host:$wg_port"
    LAB_WG_PUBLIC_KEY="$wg_public_key"
    LAB_WG_PID="$wg_pid"
    if [ "$with_backend" -eq 1 ]; then
      start_backend "$dir" "$s"
      LAB_BACKEND_PID="$backend_pid"
      LAB_EGRESS_IP="$egress_ip"
      LAB_API_URL="https://$site_domain/velmorvpnapi/api"
      LAB_BETA_API_URL="https://beta.$site_domain/velmorvpnapi/api"
      LAB_CONTROL_URL="http://$server_addr:$control_port"
      LAB_IP_URLS="$(printf 'https://%s/ip ' "${ip_hosts[@]}")"
      LAB_IP_URLS="${LAB_IP_URLS% }"
      LAB_PORTAL_URL="http://$portal_host/generate_204"
    fi
  fi

  write_client_etc "$c" "$LAB_CA_CERT"
  write_env "$dir"
  trap - EXIT INT TERM
  echo "lab: up ($lab_id); settings in $dir/lab.env" >&2
}

# --- exec -------------------------------------------------------------------------------------

lab_exec() {
  local dir="$1"
  shift
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || usage
  require_root
  local state ns=""
  state="$(state_file "$dir")"
  [ -f "$state" ] || die "no lab in $dir"
  ns="$(sed -n 's/^ns \(vlab-[0-9a-f]\{8\}-client\)$/\1/p' "$state" | head -n 1)"
  [ -n "$ns" ] && [ -e "/var/run/netns/$ns" ] || die "the lab in $dir has no client namespace"
  LAB_ENV="$(cd "$dir" && pwd)/lab.env"
  export LAB_ENV
  exec ip netns exec "$ns" "$root/scripts/keychain-session.sh" "$@"
}

[ $# -ge 2 ] || usage
command="$1"
run_dir="$2"
shift 2
case "$command" in
  up) lab_up "$run_dir" "$@" ;;
  down)
    [ $# -eq 0 ] || usage
    require_root
    [ -d "$run_dir" ] || exit 0
    lab_down "$(cd "$run_dir" && pwd)"
    ;;
  exec) lab_exec "$run_dir" "$@" ;;
  *) usage ;;
esac
