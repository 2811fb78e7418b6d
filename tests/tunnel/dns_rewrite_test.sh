#!/usr/bin/env bash
# resolv.conf rewritten by another program while a tunnel runs (a DHCP client's new lease, a
# network manager on a new network), in the lab. The rewrite names the LAN's resolver, the
# router (10.77.0.1 and fd77::1, tried in turn), where dnsmasq answers the probe name with another
# address than the tunnel's DNS behind the server does. A resolver loop in the client looks the
# name up all along, and tcpdump on the client's outside interface records every DNS packet that
# leaves there.
# - the namespace's resolv.conf (a bind mount, so rewritten in place) with the kill switch off, on
#   with local networks allowed and on with them blocked: the service puts the tunnel's text back
#   at once; DNS queries leave outside the tunnel only within the first moment after the rewrite,
#   names resolve through the tunnel's DNS again, and the disconnect leaves the text written last;
# - resolv.conf a link to a file in a root-only directory, that file replaced by a rename (as
#   resolvconf does): the new file gets the tunnel's text, the disconnect leaves the renamed text
#   and the link as it was.
# Each round reports the time from the rewrite to the tunnel's text being back and the queries that
# left, per family.
#
# Usage: dns_rewrite_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the DNS rewrite test" vdnsrw "$@"
require_tools tcpdump python3 dnsmasq getent

# The last DNS packet outside the tunnel may leave at most this long after the rewrite.
window_limit_ms=250
# How long the tunnel's text may take to come back (a sanitizer build on a busy machine).
back_limit_ms=200

dump_pid=""
dump_start=""
lookups_pid=""
answerers=()

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 40 "$work"/service-*.log "$work"/dnsmasq-*.log
  fi
  [ -z "$lookups_pid" ] || { touch "$work/stop-lookups"; wait "$lookups_pid" || true; }
  stop_own "$dump_pid" "$dump_start"
  local answerer
  for answerer in "${answerers[@]}"; do
    # shellcheck disable=SC2086 # pid and start time
    stop_own $answerer
  done
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

step "lab up"
lab_up --no-backend --no-lan
C="$LAB_CLIENT_NS"
[ -n "$LAB_SERVER_NS" ] && [ -n "$LAB_ROUTER_CLIENT_ADDR6" ] || fail "the lab has no server or no IPv6"
ifname="vl${LAB_ID}c"
table=vdnsrw_test
sock="$work/control.sock"
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }

probe_name=probe.lab.example
tunnel_answer=192.0.2.66
lan_answer=198.51.100.77
marker="# Written by velmorvpn-service"

# A DNS answerer in a namespace: the probe name and nothing else.
start_answerer() { # namespace answer log listen-address...
  local ns="$1" answer="$2" log="$3" address
  shift 3
  local -a listen=()
  for address in "$@"; do listen+=(--listen-address="$address"); done
  ip netns exec "$ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --user=root --group=root \
    --log-facility=- --log-queries --no-resolv --no-hosts --bind-interfaces "${listen[@]}" \
    --host-record="$probe_name,$answer" </dev/null >"$log" 2>&1 &
  answerers+=("$! $(start_time $!)")
  wait_until 5 listens "$ns" "$1" || fail "dnsmasq in $ns does not listen: $(cat "$log")"
}
listens() { ip netns exec "$1" ss -lun | grep -q " $2:53 "; } # namespace ipv4-address
start_answerer "$LAB_SERVER_NS" "$tunnel_answer" "$work/dnsmasq-tunnel.log" "$LAB_TUNNEL_SERVER_ADDR"
start_answerer "$LAB_ROUTER_NS" "$lan_answer" "$work/dnsmasq-lan.log" "$LAB_ROUTER_CLIENT_ADDR" \
  "$LAB_ROUTER_CLIENT_ADDR6"
ip netns exec "$C" getent ahostsv4 "$probe_name" | grep -q "^$lan_answer " ||
  fail "the LAN's resolver does not answer before the tunnel"

write_client_config

policy() { # kill-switch allow-local
  expect_ok "setKillSwitchPolicy" \
    "$(client call setKillSwitchPolicy "{\"killSwitch\":$1,\"onDemand\":false,\"excludeLocalNetworks\":$2}")"
}
connect() {
  expect_ok "connect" "$(client call-texts connect "cfg=@$work/client.conf" location=Lab)"
  expect_ok "status" "$(client wait-status connected 30)"
}

# The text a DHCP client writes for the LAN: both of the router's addresses, the first one tried
# at random (glibc's rotate), so each family may carry a query.
lan_text() { # comment
  printf '# %s\nnameserver %s\nnameserver %s\noptions rotate timeout:1 attempts:1\n' "$1" \
    "$LAB_ROUTER_CLIENT_ADDR" "$LAB_ROUTER_CLIENT_ADDR6"
}

# Rewrites FILE with TEXT, in place or by a rename over it, and prints the time the rewrite was done
# (seconds since the epoch) and how long, in ms, until the file held the tunnel's text again
# ("none" when it did not within 5 s). It reads the file every 0.5 ms, read-only.
rewrite='
import os, sys, time
path, text, how, marker = sys.argv[1], sys.argv[2].encode() + b"\n", sys.argv[3], sys.argv[4].encode()
if how == "rename":
    with open(path + ".new", "wb") as new:
        new.write(text)
    os.chmod(path + ".new", 0o644)
    os.rename(path + ".new", path)
else:
    with open(path, "wb") as same:
        same.write(text)
written = time.time()
while time.time() < written + 5:
    with open(path, "rb") as current:
        if current.read().startswith(marker):
            print("%.6f %.1f" % (written, (time.time() - written) * 1000))
            sys.exit(0)
    time.sleep(0.0005)
print("%.6f none" % written)
'

# Looks the probe name up in the client until $work/stop-lookups exists, one line a lookup: its
# start (seconds since the epoch) and the first address answered, or "none".
start_lookups() { # output
  rm -f "$work/stop-lookups"
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_client bash -c '
    while [ ! -e "$1" ]; do
      at="$(date +%s.%N)"
      answer="$(getent ahostsv4 "$2" | awk "NR == 1 { print \$1 }")"
      echo "$at ${answer:-none}"
      sleep 0.02
    done' lookups "$work/stop-lookups" "$probe_name" >"$1" &
  lookups_pid=$!
}
stop_lookups() {
  touch "$work/stop-lookups"
  wait "$lookups_pid" || true
  lookups_pid=""
}
answered_by_tunnel() { grep -q " $tunnel_answer\$" "$1"; } # lookups

start_capture() { # pcap
  ip netns exec "$C" tcpdump -i eth0 -Q out -n -U -Z root -w "$1" port 53 2>"$1.log" &
  dump_pid=$!
  dump_start="$(start_time "$dump_pid")"
  wait_until 5 grep -q "listening on" "$1.log" || fail "tcpdump did not start"
}
stop_capture() {
  sleep 0.2
  kill -INT "$dump_pid" 2>/dev/null || true
  wait "$dump_pid" 2>/dev/null || true
  dump_pid=""
}
stamps() { tcpdump -r "$1" -n -tt "$2" 2>/dev/null | awk '{print $1}'; } # pcap filter

# One round: connected, the lookups answered through the tunnel, FILE rewritten to TEXT (HOW: in
# place or by a rename), then 1 s of lookups. Fails when the tunnel's text is not back in time,
# when a DNS packet left outside the tunnel before the rewrite or later than the limit after it,
# or when a lookup that started after that limit was not answered by the tunnel's DNS.
rewrite_round() { # name file text how
  local name="$1" file="$2" text="$3" how="$4" pcap="$work/$1.pcap" lookups="$work/$1.lookups"
  local result written back settled count4 count6 last late logged
  logged="$(grep -c "DNS was in; put back" "$service_log" || true)"
  start_capture "$pcap"
  start_lookups "$lookups"
  wait_until 10 answered_by_tunnel "$lookups" || fail "$name: lookups are not answered through the tunnel"
  result="$(python3 -c "$rewrite" "$file" "$text" "$how" "$marker")"
  read -r written back <<<"$result"
  sleep 1
  stop_lookups
  stop_capture
  [ "$back" != none ] || fail "$name: the tunnel's DNS did not come back: $(cat "$file")"
  count4="$(stamps "$pcap" ip | grep -c . || true)"
  count6="$(stamps "$pcap" ip6 | grep -c . || true)"
  last="$(stamps "$pcap" "ip or ip6" | sort -n | tail -n 1)"
  if [ -n "$last" ]; then
    late="$(awk -v a="$written" -v b="$last" 'BEGIN { printf "%.1f", (b - a) * 1000 }') ms after the rewrite"
  else
    late="none"
  fi
  echo "$name: the tunnel's DNS back after $back ms; DNS queries outside the tunnel: $count4 IPv4," \
    "$count6 IPv6, the last $late"
  awk -v b="$back" -v l="$back_limit_ms" 'BEGIN { exit !(b <= l) }' ||
    fail "$name: the tunnel's DNS came back only after $back ms (limit $back_limit_ms ms)"
  stamps "$pcap" "ip or ip6" | awk -v a="$written" -v l="$window_limit_ms" \
    '$1 < a - 0.05 || $1 > a + l / 1000 { bad = 1 } END { exit bad }' ||
    fail "$name: DNS left outside the tunnel outside the first moment: $(tcpdump -r "$pcap" -n -tt 2>/dev/null)"
  settled="$(awk -v a="$written" -v l="$window_limit_ms" 'BEGIN { printf "%.6f", a + l / 1000 }')"
  awk -v s="$settled" '$1 >= s' "$lookups" >"$lookups.settled"
  answered_by_tunnel "$lookups.settled" || fail "$name: no lookup answered through the tunnel after the rewrite"
  ! grep -v " $tunnel_answer\$" "$lookups.settled" ||
    fail "$name: lookups after the rewrite were not answered through the tunnel"
  [ "$(grep -c "DNS was in; put back" "$service_log" || true)" -gt "$logged" ] ||
    fail "$name: the service did not log the put-back"
}

netns_resolv="/etc/netns/$C/resolv.conf"

step "service up, connected with the kill switch off"
service_log="$work/service-1.log"
start_tunnel_service "$service_bin" "$tunnel_bin" "$service_log" --socket-mode 0600
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
policy false false
connect
grep -q "^nameserver $LAB_TUNNEL_SERVER_ADDR\$" "$netns_resolv" || fail "DNS is not the tunnel's: $(cat "$netns_resolv")"

step "rewritten in place, kill switch off"
rewrite_round "kill switch off" "$netns_resolv" "$(lan_text "a new lease")" inplace

step "rewritten in place, kill switch on, local networks allowed"
policy true true
rewrite_round "local networks allowed" "$netns_resolv" "$(lan_text "a new network")" inplace

step "rewritten in place, kill switch on, local networks blocked"
policy true false
last_text="$(lan_text "another lease")"
rewrite_round "local networks blocked" "$netns_resolv" "$last_text" inplace

step "disconnect: resolv.conf holds the text written last"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
[ "$(cat "$netns_resolv")" = "$last_text" ] || fail "after the disconnect resolv.conf holds: $(cat "$netns_resolv")"
stop_own "$service_pid" "$service_start"

step "resolv.conf a link, its target replaced by a rename"
install -d -m 755 "$work/etc" "$work/run-resolvconf"
printf '# from resolvconf\nnameserver 192.0.2.53\n' >"$work/run-resolvconf/resolv.conf"
chmod 644 "$work/run-resolvconf/resolv.conf"
ln -s "$work/run-resolvconf/resolv.conf" "$work/etc/resolv.conf"
service_log="$work/service-2.log"
start_tunnel_service "$service_bin" "$tunnel_bin" "$service_log" --socket-mode 0600 \
  --resolv-conf "$work/etc/resolv.conf"
policy false false
connect
grep -q "^nameserver $LAB_TUNNEL_SERVER_ADDR\$" "$work/run-resolvconf/resolv.conf" || fail "DNS is not the tunnel's"
renamed="$(lan_text "regenerated by resolvconf")"
result="$(python3 -c "$rewrite" "$work/run-resolvconf/resolv.conf" "$renamed" rename "$marker")"
echo "renamed over the link's target: the tunnel's DNS back after ${result#* } ms"
[ "${result#* }" != none ] || fail "the tunnel's DNS did not come back: $(cat "$work/run-resolvconf/resolv.conf")"
awk -v b="${result#* }" -v l="$back_limit_ms" 'BEGIN { exit !(b <= l) }' ||
  fail "the tunnel's DNS came back only after ${result#* } ms (limit $back_limit_ms ms)"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
[ "$(cat "$work/run-resolvconf/resolv.conf")" = "$renamed" ] ||
  fail "after the disconnect the link's target holds: $(cat "$work/run-resolvconf/resolv.conf")"
[ "$(readlink "$work/etc/resolv.conf")" = "$work/run-resolvconf/resolv.conf" ] || fail "the link was changed"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client

echo "PASS"
