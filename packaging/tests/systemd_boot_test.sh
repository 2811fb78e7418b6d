#!/usr/bin/env bash
# The Debian package's service under its own unit: a throwaway Debian 12 with the package installed
# boots with systemd (systemd-nspawn) inside the lab's client namespace, so nothing it runs reaches
# this machine's network. The boot starts the service before the network managers without an
# ordering cycle; a client in the namespace reaches it as root, as a member of the group and not as
# a stranger; it sets up a tunnel to the lab's WireGuard server under the unit's sandbox; a stop of
# the unit takes the tunnel down and ends every process of the service by itself.
#
# The Debian root (debootstrap, then the package's dependencies) is made once and kept under
# $VELMORVPN_SYSTEMD_ROOTS (default /var/tmp/velmorvpn-systemd), one per set of dependencies;
# each run boots an overlay on it. The first run fetches about 400 MB from the Debian mirror.
#
# Usage: systemd_boot_test.sh TEST-CLIENT [PACKAGE]
#   PACKAGE defaults to the newest build/velmorvpn_*.deb (scripts/package); without one the test
#   is skipped, as it is where systemd-nspawn cannot boot.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the systemd boot test"
client_bin="$(realpath "${1:?usage: ${0##*/} TEST-CLIENT [PACKAGE]}")"
package="${2:-}"
if [ -z "$package" ]; then
  for candidate in "$root"/build/velmorvpn_*.deb; do
    [ -f "$candidate" ] || continue
    if [ -z "$package" ] || [ "$candidate" -nt "$package" ]; then package="$candidate"; fi
  done
fi
if [ ! -f "$package" ]; then
  echo "SKIP: no package to install (build one with scripts/package)"
  exit 77
fi
package="$(realpath "$package")"
require_tools debootstrap unshare nsenter chroot dpkg-deb ip nft wg wireguard-go ping setpriv

# Every mount of the test (the overlay, the container's own) goes with this private mount namespace.
if [ -z "${VELMORVPN_SYSTEMD_TEST_NS:-}" ]; then
  exec env VELMORVPN_SYSTEMD_TEST_NS=1 unshare --mount --propagation private -- bash "$0" "$client_bin" "$package"
fi

roots="${VELMORVPN_SYSTEMD_ROOTS:-/var/tmp/velmorvpn-systemd}"
lab="$root/tools/local_backend/lab.sh"
work="$(mktemp -d /var/tmp/vsysd-test.XXXXXX)"
run="$work/run"
nspawn_pid=""
nspawn_start=""

# Inside the booted container (its mounts, processes and network), as its own root.
in_container() { nsenter --target "$init_pid" --mount --uts --ipc --net --pid -- "$@"; }

teardown() { # exit-code
  if [ "$1" -ne 0 ] && [ -n "${init_pid:-}" ]; then
    echo "--- the container's journal (end)"
    in_container journalctl -b --no-pager -o short-monotonic 2>&1 | tail -n 80 || true
    show_namespaces
  fi
  if [ -n "$nspawn_pid" ] && alive "$nspawn_pid" "$nspawn_start"; then
    # TERM asks the container's systemd to power off; stop_own waits, then kills.
    stop_own "$nspawn_pid" "$nspawn_start"
  fi
  umount -l "$work/root" 2>/dev/null || true
}
trap_lab_cleanup

# The Debian root for this package's dependencies, in two steps each made once and never changed
# after: debootstrap's root with systemd, then a copy of it with the package's dependencies.
step "a Debian 12 root with systemd and the package's dependencies"
depends="$(dpkg-deb -f "$package" Depends)"
extra="systemd,systemd-container,dbus,ifupdown,iproute2,nftables"
bootstrap="$roots/debootstrap-$(sha256sum <<<"$extra" | cut -c1-12)"
base="$roots/root-$(printf '%s\n%s\n' "$bootstrap" "$depends" | sha256sum | cut -c1-12)"
mkdir -p "$roots"
exec {lock}>"$roots/lock"
flock "$lock"
if [ ! -e "$bootstrap/.complete" ]; then
  rm -rf "$bootstrap"
  mirror="$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)"
  debootstrap --variant=minbase --include="$extra" bookworm "$bootstrap" "${mirror:-http://deb.debian.org/debian}" \
    >"$bootstrap.log" 2>&1 || fail "debootstrap failed: see $bootstrap.log"
  # Both kinds of network set-up of a Debian machine start at boot: ifupdown's networking.service
  # (enabled by its package) and systemd-networkd.
  chroot "$bootstrap" systemctl enable systemd-networkd.service >/dev/null 2>&1
  touch "$bootstrap/.complete"
fi
if [ ! -e "$base/.complete" ]; then
  rm -rf "$base"
  cp -a "$bootstrap" "$base"
  # The same suites as this machine, so the package's versioned dependencies are found.
  cp /etc/apt/sources.list.d/*.sources "$base/etc/apt/sources.list.d/" 2>/dev/null || true
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  mount -t proc proc "$base/proc"
  # shellcheck disable=SC2016 # expanded by the inner shell
  chroot "$base" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -q && apt-get satisfy -y -q --no-install-recommends "$1" && apt-get clean' sh "$depends" \
    >"$base.log" 2>&1 || {
    umount "$base/proc"
    fail "the dependencies did not install: see $base.log"
  }
  umount "$base/proc"
  touch "$base/.complete"
fi
flock -u "$lock"

step "the package installed in an overlay of it"
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"
r="$work/root"
rm -f "$r/.complete"
# A machine that has booted before: with an empty machine ID, systemd would apply the presets.
tr -d - </proc/sys/kernel/random/uuid >"$r/etc/machine-id"
cp "$package" "$r/tmp/"
# The package's own scripts: the group, and the unit enabled for the next boot.
chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg -i "/tmp/${package##*/}" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i failed: $(cat "$work/dpkg.log")"
[ -L "$r/etc/systemd/system/multi-user.target.wants/velmorvpn-service.service" ] ||
  fail "the package did not enable its unit"

step "lab up"
lab_up --no-backend --no-lan
C="$LAB_CLIENT_NS"
(umask 077 && wg genkey >"$work/client.key")
ip netns exec "$LAB_SERVER_NS" wg set "$LAB_WG_INTERFACE" peer "$(wg pubkey <"$work/client.key")" allowed-ips 10.66.0.2/32

step "boot in the client namespace"
nspawn=(systemd-nspawn)
if ! command -v systemd-nspawn >/dev/null; then
  # The root's own, with the root's libraries: nothing is installed on this machine.
  nspawn=("$base/lib64/ld-linux-x86-64.so.2" --library-path
    "$base/usr/lib/x86_64-linux-gnu/systemd:$base/lib/x86_64-linux-gnu:$base/usr/lib/x86_64-linux-gnu"
    "$base/usr/bin/systemd-nspawn")
fi
# nspawn keeps its state under /run/systemd/nspawn: on a machine without systemd, in a tmpfs of
# this mount namespace.
[ -d /run/systemd/system ] || { mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd; }
booted_at="$(date +%s%N)"
# The client namespace is the container's own network, which it administers (the service,
# systemd-networkd) as a machine does its own.
"${nspawn[@]}" --quiet --directory "$r" --machine "velmorvpn-$LAB_ID" --boot --register=no --keep-unit \
  --network-namespace-path "/run/netns/$C" --capability=CAP_NET_ADMIN \
  --link-journal=no --resolv-conf=off --timezone=off --console=read-only </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
nspawn_start="$(start_time "$nspawn_pid")"

# The container's systemd: the process in the client namespace that is PID 1 of its own.
container_init() {
  local pid
  for pid in $(ip netns pids "$C"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] &&
      grep -Eq '^NSpid:.*[[:space:]]1$' "/proc/$pid/status" 2>/dev/null && init_pid="$pid" && return 0
  done
  return 1
}
booted() {
  case "$(in_container systemctl is-system-running 2>/dev/null)" in running | degraded) return 0 ;; esac
  return 1
}
init_pid=""
wait_until 60 container_init || {
  cat "$work/nspawn.log"
  if grep -qiE 'cgroup|not supported|Operation not permitted' "$work/nspawn.log"; then
    echo "SKIP: systemd-nspawn cannot boot here"
    exit 77
  fi
  fail "the container did not start"
}
wait_until 120 booted || fail "the boot did not finish"
state="$(in_container systemctl is-system-running || true)"
[ "$state" = running ] || in_container systemctl --failed --no-legend --no-pager
echo "boot: $state after $((($(date +%s%N) - booted_at) / 1000000)) ms; $(in_container systemd-analyze time 2>/dev/null | head -n 1)"

step "the service started before the network, without an ordering cycle"
cycles="$(in_container journalctl -b --no-pager | grep -i 'ordering cycle' || true)"
[ -z "$cycles" ] || fail "ordering cycles at boot: $cycles"
unit_state() { in_container systemctl show --value -p "$2" "$1"; } # unit property
[ "$(unit_state velmorvpn-service.service ActiveState)" = active ] || fail "the service is not active"
service_at="$(unit_state velmorvpn-service.service ExecMainStartTimestampMonotonic)"
# Active once the service said its start is complete: its kill-switch table is in place then.
ready_at="$(unit_state velmorvpn-service.service ActiveEnterTimestampMonotonic)"
for manager in systemd-networkd.service networking.service; do
  manager_at="$(unit_state "$manager" ExecMainStartTimestampMonotonic)"
  [ "${manager_at:-0}" -gt 0 ] || fail "$manager did not start at boot"
  [ "$ready_at" -lt "$manager_at" ] || fail "$manager started before the service was ready"
done
# The container's socket, reached through a descriptor of its directory that root opens here: a
# process other than root may not go through /proc/PID/root, but may use a descriptor it is handed.
sock_dir="/proc/$init_pid/root/run/velmorvpn"
socket=/proc/self/fd/9/control.sock
# Figures in ms from the start of the container's systemd, on the one monotonic clock.
userspace="$(in_container systemctl show --value -p UserspaceTimestampMonotonic)"
ms_of() { echo "$((($1 - userspace) / 1000))"; } # monotonic-us
listening="$(in_container journalctl -b -u velmorvpn-service.service -o short-monotonic --no-pager |
  sed -n 's/^\[ *\([0-9]*\)\.\([0-9]*\)\].*listening on.*/\1\2/p' | head -n 1)"
[ -n "$listening" ] || fail "the service did not log that it listens"
echo "into the boot: the service started at $(ms_of "$service_at") ms, listened at $(ms_of "$listening") ms" \
  "and was ready at $(ms_of "$ready_at") ms;" \
  "systemd-networkd started at $(ms_of "$(unit_state systemd-networkd.service ExecMainStartTimestampMonotonic)") ms," \
  "networking.service at $(ms_of "$(unit_state networking.service ExecMainStartTimestampMonotonic)") ms"

client() { ip netns exec "$C" "$client_bin" "$socket" "$@" 9<"$sock_dir"; }
# As nobody with the given groups (setpriv's --groups=... or --clear-groups).
client_as() { # groups client-argument...
  ip netns exec "$C" setpriv --reuid=65534 --regid=65534 "$1" "$client_bin" "$socket" "${@:2}" 9<"$sock_dir"
}
# Over the system bus, which may come up only after the service: logind's delay lock on sleep.
if in_container systemd-inhibit --list --no-pager 2>/dev/null | grep -q velmorvpn-service; then
  echo "the service holds logind's sleep delay lock"
else
  echo "the service holds no sleep delay lock from logind (it found no system bus at its start)"
fi

step "a client in the namespace reaches it"
expect_ok "nativeInit as root" "$(client call nativeInit)"
gid="$(awk -F: '$1 == "velmorvpn" {print $3}' "$r/etc/group")"
[ -n "$gid" ] || fail "the package made no group velmorvpn"
mode="$(stat -c '%g %a' "$sock_dir/control.sock")"
[ "$mode" = "$gid 660" ] || fail "the socket is not the group's: $mode"
as_member() { client_as --groups="$gid" "$@"; }
expect_ok "nativeInit as a member of the group" "$(as_member call nativeInit)"
out="$(client_as --clear-groups call nativeInit || true)"
case "$out" in OK*) fail "a stranger was let in" ;; esac

step "a tunnel under the unit's sandbox"
{
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n' "$(cat "$work/client.key")"
  printf '[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0\nEndpoint = %s\nPersistentKeepalive = 25\n' \
    "$LAB_WG_PUBLIC_KEY" "$LAB_SERVER_ADDR:$LAB_WG_PORT"
} >"$work/connect.conf"
chgrp "$gid" "$work/connect.conf"
chmod 640 "$work/connect.conf"
expect_ok "setupTunnel" "$(as_member call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
expect_ok "setKillSwitchPolicy" "$(as_member call setKillSwitchPolicy '{"killSwitch":true,"onDemand":false}')"
expect_ok "connect" "$(as_member call-texts connect cfg=@/proc/self/fd/8 location=Lab 8<"$work/connect.conf")"
expect_ok "status" "$(as_member wait-status connected 30)"
ip netns exec "$C" ping -c 3 -i 0.2 -W 2 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null || fail "no ping through the tunnel"
ip -n "$C" link show velmor0 >/dev/null || fail "no tunnel interface"
in_container grep -q '^nameserver 10.66.0.1$' /etc/resolv.conf || fail "the container's DNS is not the tunnel's"

step "a stop of the unit takes the tunnel down"
stop_at="$(date +%s%N)"
in_container systemctl stop velmorvpn-service.service
echo "stopped in $((($(date +%s%N) - stop_at) / 1000000)) ms"
[ "$(unit_state velmorvpn-service.service Result)" = success ] || fail "the stop did not succeed"
[ "$(unit_state velmorvpn-service.service ExecMainStatus)" = 0 ] || fail "the service exited with a failure"
# KillMode=mixed: what the service left running would be killed by systemd, and logged.
left="$(in_container journalctl -b -u velmorvpn-service.service --no-pager | grep -E 'Killing process|remains running' || true)"
[ -z "$left" ] || fail "systemd had to end what the service left: $left"
! ip -n "$C" link show velmor0 >/dev/null 2>&1 || fail "the tunnel interface is left"
for pid in $(ip netns pids "$C"); do
  case "$(cat "/proc/$pid/comm" 2>/dev/null)" in velmorvpn-* | wireguard-go) fail "a process of the service is left: $pid" ;; esac
done
echo "the container: $(in_container systemctl is-system-running || true)"
