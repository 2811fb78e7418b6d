#!/usr/bin/env bash
# resolv.conf after a crash of velmorvpn-service, in the lab: the service is killed with SIGKILL
# while connected, so its backup of resolv.conf stays behind, and started again.
# - nothing changed meanwhile: the start puts the original back;
# - the network manager regenerated the namespace's resolv.conf meanwhile: the new text stays;
# - resolv.conf (a file when the tunnel's DNS went in) is a link to the manager's file now: the
#   link and its file stay;
# - the earlier version ended abruptly while connected: its backup has no digest record beside
#   it, and resolv.conf still holds exactly the text it wrote: the start puts the original back;
# each time the backup is gone, the next connect gets the tunnel's DNS and its disconnect puts
# back the text from before that connect.
#
# Usage: dns_crash_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the DNS crash test" vdns "$@"

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 40 "$work"/service-*.log
  fi
  stop_own "$service_pid" "$service_start"
  kill_leftovers
}
trap_lab_cleanup

step "lab up"
lab_up --no-backend --no-lan
C="$LAB_CLIENT_NS"
[ -n "$C" ] && [ -n "$LAB_SERVER_NS" ] || fail "the lab named no namespaces"
ifname="vl${LAB_ID}c"
table=vdns_test
sock="$work/control.sock"
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }

write_client_config

# The tunnel process and its wireguard-go outlive a killed service; they are ours to end.
kill_leftovers() {
  local pid
  for pid in $(ip netns pids "$C" 2>/dev/null); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      velmorvpn-tunne | wireguard-go) kill -KILL "$pid" 2>/dev/null || true ;;
    esac
  done
}

backup_left() { compgen -G "$work/state/resolv.conf*" >/dev/null; }
backup_gone() { ! backup_left; }

# A service on resolv.conf $1 (as the client namespace sees it), log $2.
service_up() { # resolv-conf log
  start_tunnel_service "$service_bin" "$tunnel_bin" "$2" --socket-mode 0600 --resolv-conf "$1"
}

connect() {
  expect_ok "connect" "$(client call-texts connect "cfg=@$work/client.conf" location=Lab)"
  expect_ok "status" "$(client wait-status connected 30)"
}

# Connected on resolv.conf $1 (its text in file $2 as seen from here), then the service dies.
connect_and_crash() { # resolv-conf file log
  service_up "$1" "$3"
  expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
  expect_ok "setKillSwitchPolicy" "$(client call setKillSwitchPolicy '{"killSwitch":false,"onDemand":false}')"
  connect
  grep -q "^nameserver $LAB_TUNNEL_SERVER_ADDR\$" "$2" || fail "DNS is not the tunnel's: $(cat "$2")"
  kill -KILL "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  kill_leftovers
  rm -f "$sock" # so the next start is seen listening on a socket of its own
  backup_left || fail "the killed service left no backup (the test shows nothing)"
}

# After the start: the file holds $2 and the backup is gone; a connect gets the tunnel's DNS and
# its disconnect puts $2 back.
expect_start_and_next_connect() { # file expected-text what
  local file="$1" expected="$2"
  wait_until 5 backup_gone || fail "$3: the backup stayed: $(ls "$work/state")"
  [ "$(cat "$file")" = "$expected" ] || fail "$3: resolv.conf holds: $(cat "$file")"
  connect
  grep -q "^nameserver $LAB_TUNNEL_SERVER_ADDR\$" "$file" || fail "$3: the next connect has no tunnel DNS: $(cat "$file")"
  tunnel_works 3 || fail "$3: no ping through the tunnel"
  expect_ok "disconnect" "$(client call disconnect)"
  expect_ok "status" "$(client wait-status disconnected 10)"
  [ "$(cat "$file")" = "$expected" ] || fail "$3: the disconnect left: $(cat "$file")"
  stop_own "$service_pid" "$service_start"
}

netns_resolv="/etc/netns/$C/resolv.conf"
original="$(cat "$netns_resolv")"

step "killed while connected, nothing changed since: the start puts the original back"
connect_and_crash /etc/resolv.conf "$netns_resolv" "$work/service-1.log"
service_up /etc/resolv.conf "$work/service-2.log"
expect_start_and_next_connect "$netns_resolv" "$original" "unchanged"

step "killed while connected, the namespace's resolv.conf regenerated since: the new text stays"
connect_and_crash /etc/resolv.conf "$netns_resolv" "$work/service-3.log"
# As a network manager does: a new file renamed over the old one.
regenerated="$(printf '# regenerated\nnameserver %s\noptions timeout:1 attempts:1' "$LAB_ROUTER_CLIENT_ADDR")"
printf '%s\n' "$regenerated" >"$netns_resolv.new"
chmod 644 "$netns_resolv.new"
mv "$netns_resolv.new" "$netns_resolv"
service_up /etc/resolv.conf "$work/service-4.log"
expect_start_and_next_connect "$netns_resolv" "$regenerated" "regenerated"
grep -q "resolv.conf.*dropped" "$work/service-4.log" || fail "the log does not say why the backup went"

step "killed while connected, resolv.conf a link to the manager's file since: both stay"
install -d -m 755 "$work/etc" "$work/run-manager"
printf 'nameserver 192.0.2.53\n' >"$work/etc/resolv.conf"
chmod 644 "$work/etc/resolv.conf"
connect_and_crash "$work/etc/resolv.conf" "$work/etc/resolv.conf" "$work/service-5.log"
printf '# from the network manager\nnameserver 192.0.2.54\n' >"$work/run-manager/resolv.conf"
chmod 644 "$work/run-manager/resolv.conf"
ln -sfn "$work/run-manager/resolv.conf" "$work/etc/resolv.conf"
service_up "$work/etc/resolv.conf" "$work/service-6.log"
expect_start_and_next_connect "$work/run-manager/resolv.conf" "$(cat "$work/run-manager/resolv.conf")" "now a link"
[ "$(readlink "$work/etc/resolv.conf")" = "$work/run-manager/resolv.conf" ] || fail "the link was changed"
[ "$(cat "$netns_resolv")" = "$regenerated" ] || fail "the namespace's resolv.conf was changed"

step "the earlier version's state: a backup without a digest record, resolv.conf its exact text"
# What that version left when it ended while connected: the original beside no other record, and
# its own header and nameserver lines in resolv.conf, written in place.
install -m 600 "$netns_resolv" "$work/state/resolv.conf.backup"
printf '# Written by velmorvpn-service while the tunnel is up.\nnameserver %s\n' "$LAB_TUNNEL_SERVER_ADDR" \
  >"$netns_resolv"
service_up /etc/resolv.conf "$work/service-7.log"
expect_start_and_next_connect "$netns_resolv" "$regenerated" "the earlier version's"
expect_no_process_in_client

echo "PASS"
