#!/usr/bin/env bash
# Why the plug-in client says velmorvpn-service cannot be used, against the real service in a lab
# namespace, for each way a desktop user can stand: the service stopped, the user outside its
# group, the group joined but not yet in the session's groups, and a member, whose profile the
# service saves. Each refusal is tried where the socket's permissions refuse (0660, the default)
# and where only the service's own peer check does (0666).
#
# The service's group lives only in the namespace: a group file under /etc/netns/<ns>/, which
# `ip netns exec` mounts over /etc/group; the caller is nobody, its groups set with setpriv.
# Nothing here edits this machine's users or groups.
#
# Usage: plugin_access_test.sh SERVICE-BINARY TUNNEL-BINARY SETUP-CLIENT
set -euo pipefail

service_bin="$(realpath "${1:?usage: plugin_access_test.sh SERVICE TUNNEL CLIENT}")"
tunnel_bin="$(realpath "${2:?}")"
client_bin="$(realpath "${3:?}")"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
require_root "the plug-in access test"
require_tools ip setpriv wireguard-go
if ! id nobody >/dev/null 2>&1 || ! getent group nogroup >/dev/null; then
  echo "SKIP: no nobody user or nogroup group to call as"
  exit 77
fi

lab="$root/tools/local_backend/lab.sh"
work="$(mktemp -d /tmp/vaccess-test.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
group_file=""

teardown() { # exit-code
  [ "$1" -eq 0 ] || show_logs 40 "$work"/service-*.log
  stop_own "$service_pid" "$service_start"
  [ -z "$group_file" ] || rm -f "$group_file"
}
trap_lab_cleanup

step "lab up"
"$lab" up "$run" --no-server --no-lan
# shellcheck disable=SC1091
source "$run/lab.env"
C="$LAB_CLIENT_NS"
[ -n "$C" ] || fail "the lab named no client namespace"
[ -d "/etc/netns/$C" ] || fail "the client namespace has no /etc/netns directory"
# shellcheck disable=SC2034 # read by start_tunnel_service
ifname="vl${LAB_ID}c"
# shellcheck disable=SC2034 # read by start_tunnel_service
table=vaccess_test
# nobody must reach the socket's directory; the service's state stays root's.
chmod 0711 "$work"
mkdir -m 0755 "$work/socket"
sock="$work/socket/control.sock"
# A copy nobody can run: the build tree may sit where only root reaches (/root/...).
install -m 0755 "$client_bin" "$work/setup_client"
client_bin="$work/setup_client"

# The service's group (the plug-in client's default name) with a number this machine does not use.
gid=64000
while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
group_file="/etc/netns/$C/group"
with_group() { # members
  { grep -v '^velmorvpn:' /etc/group; echo "velmorvpn:x:$gid:$1"; } >"$group_file"
}
nobody_uid="$(id -u nobody)"

# setupTunnel through the plug-in client as nobody with the given supplementary groups ("none":
# only nogroup); prints the client's line.
setup_as_nobody() { # gid|none
  local -a groups=(--clear-groups)
  [ "$1" = none ] || groups=(--groups "$1")
  ip netns exec "$C" setpriv --reuid nobody --regid nogroup "${groups[@]}" env HOME=/ "$client_bin" "$sock" || true
}

expect_result() { # description expected line
  local got
  got="$(awk '{print $1 == "ERROR" ? $2 : $1}' <<<"$3")"
  [ "$got" = "$2" ] || fail "$1: wanted $2, got: $3"
  echo "$1: $2"
}

step "service never started"
with_group nobody
expect_result "no socket" system_extension_needs_approval "$(setup_as_nobody "$gid")"

# Each row: the group's members, nobody's supplementary groups, what setupTunnel ends with.
cases=(
  "|none|system_extension_not_in_applications"
  "nobody|none|system_extension_reboot_required"
  "nobody|$gid|OK"
)

for mode in 0660 0666; do
  step "socket mode $mode"
  state="$work/state-$mode"
  log="$work/service-$mode.log"
  with_group ""
  start_tunnel_service "$service_bin" "$tunnel_bin" "$log" \
    --socket-group velmorvpn --socket-mode "$mode" --state-dir "$state"
  [ "$(stat -c '%a %g' "$sock")" = "${mode#0} $gid" ] || fail "the socket is $(stat -c '%a %g' "$sock")"
  for row in "${cases[@]}"; do
    IFS='|' read -r members groups expected <<<"$row"
    [ "$expected" != OK ] || [ ! -e "$state/profile.cbor" ] || fail "a refused caller got the profile saved"
    with_group "$members"
    expect_result "members '$members', groups '$groups'" "$expected" "$(setup_as_nobody "$groups")"
  done
  grep -aq 'example.velmorvpn.tunnel' "$state/profile.cbor" || fail "the member's profile was not saved"
  # Only a socket open to everybody lets the refusal reach the service's own check.
  if [ "$mode" = 0666 ]; then
    grep -q "refused a client (uid $nobody_uid)" "$log" || fail "the service did not refuse the caller itself"
  else
    ! grep -q "refused a client" "$log" || fail "a caller got past the socket's permissions"
  fi
  step "service stopped"
  stop_own "$service_pid" "$service_start"
  service_pid=""
  expect_result "stopped service" system_extension_needs_approval "$(setup_as_nobody "$gid")"
done

rm -f "$group_file"
group_file=""
step "PASS"
