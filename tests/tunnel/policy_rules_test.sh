#!/usr/bin/env bash
# The tunnel's policy rules beside other programs' rules in the client namespace, through
# velmorvpn-service and a real tunnel process:
# - rules an earlier version of the service left at its priorities when it ended while connected
#   (`lookup main suppress_prefixlength 0` without a destination, `not fwmark 51820 lookup
#   51820`) are gone once the service has started; a rule of that shape at another priority, and
#   a rule of another shape at ours, stay;
# - a wg-quick tunnel that is up first (it takes table and mark 51820): ours connects anyway with
#   a table and a mark of its own; while ours runs and after its disconnect, the other tunnel's
#   table and rules are as they were, and afterwards it carries its traffic again;
# - rules and routes of ours that another process removes while connected, with the kill switch
#   off and on: `ip rule flush` of both families (the test puts back the namespace's own main and
#   default rules, which the service never makes), every rule but the kernel's own removed one by
#   one as systemd-networkd removes foreign rules, and our table's default routes deleted. The
#   service puts them back at once and says so. What left the client in the clear meanwhile
#   (tcpdump on its outside interface, per family) and the time from the first removal to the
#   last of ours being back (the kernel's rule and route events) are shown; nothing leaves later
#   than the limit after the change, the rules and routes are exactly what they were, and the
#   tunnel carries traffic in both families again.
#
# Usage: policy_rules_test.sh SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the policy rules test" vrules "$@"
require_tools tcpdump python3 wg-quick

# The last packet in the clear may leave at most this long after the first removal of its family.
window_limit_ms=250
# The rule priorities the service takes (its --rule-priority default and the three after it).
band='^3276[0-3]:'
other_pid=""
other_start=""
stream_pid=""
# The captures' processes (tcpdump, ip monitor) and their start times.
capture_pids=()
capture_starts=()

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 60 "$work/service.log" "$work/wg-quick.log"
  fi
  [ -z "$stream_pid" ] || { touch "$work/stop-stream"; wait "$stream_pid" || true; }
  stop_captures
  stop_own "$service_pid" "$service_start"
  stop_own "$other_pid" "$other_start"
}
trap_lab_cleanup

step "lab up"
lab_up --no-backend --no-lan
C="$LAB_CLIENT_NS"
S="$LAB_SERVER_NS"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
other="vl${LAB_ID}w"
table=vrules_test
sock="$work/control.sock"
prefix6="${LAB_TUNNEL_SERVER_ADDR6%::*}"
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }
rules() { ip -n "$C" -4 rule; ip -n "$C" -6 rule; }

# A peer on the lab's server for each tunnel: ours is host 2, the wg-quick one host 3.
peer() { # name host-number
  (umask 077 && wg genkey >"$work/$1.key")
  wg pubkey <"$work/$1.key" >"$work/$1.pub"
  ip netns exec "$S" wg set "$LAB_WG_INTERFACE" peer "$(cat "$work/$1.pub")" \
    allowed-ips "10.66.0.$2/32,$prefix6::$2/128"
}
peer_config() { # name host-number [dns-server]
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.%s/32, %s::%s/128\n' \
    "$(cat "$work/$1.key")" "$2" "$prefix6" "$2"
  [ -z "${3:-}" ] || printf 'DNS = %s\n' "$3"
  printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = %s\nPersistentKeepalive = 25\n' \
    "$LAB_WG_PUBLIC_KEY" "$LAB_SERVER_ADDR:$LAB_WG_PORT"
}
peer ours 2
peer theirs 3
(umask 077 && peer_config ours 2 "$LAB_TUNNEL_SERVER_ADDR" >"$work/connect.conf")
policy() { # kill-switch
  expect_ok "setKillSwitchPolicy" \
    "$(client call setKillSwitchPolicy "{\"killSwitch\":$1,\"onDemand\":false,\"excludeLocalNetworks\":false}")"
}

step "rules an earlier version left at our priorities, and others' beside them"
for family in -4 -6; do
  ip -n "$C" "$family" rule add pref 32760 lookup main suppress_prefixlength 0
  ip -n "$C" "$family" rule add pref 32761 not fwmark 51820 lookup 51820
  ip -n "$C" "$family" rule add pref 32000 lookup main suppress_prefixlength 0
done
ip -n "$C" -4 rule add pref 32761 to 192.0.2.0/24 lookup 100
ip -n "$C" -6 rule add pref 32761 to 2001:db8::/32 lookup 100
foreign() { rules | grep -E '^32000:|lookup 100$' || true; }
foreign_before="$(foreign)"
[ "$(grep -c . <<<"$foreign_before")" = 4 ] || fail "the foreign rules did not go in: $foreign_before"

step "service start: the earlier version's rules go, the others' stay"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"
# Answered once the service has started (its start runs before it serves the socket).
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
left="$(rules | grep -E "$band" | grep -v 'lookup 100$' || true)"
[ -z "$left" ] || fail "rules of the earlier version are left: $left"
[ "$(foreign)" = "$foreign_before" ] || fail "rules of others went: $(diff <(echo "$foreign_before") <(foreign) || true)"
for family in -4 -6; do
  ip -n "$C" "$family" rule del pref 32000
  ip -n "$C" "$family" rule del pref 32761
done
note_client_net

step "a wg-quick tunnel comes up first"
install -d -m 700 "$work/wg-quick"
(umask 077 && peer_config theirs 3 >"$work/wg-quick/$other.conf")
# Without a WireGuard module wg-quick starts wireguard-go, which leaves it to run in the background.
in_client wg-quick up "$work/wg-quick/$other.conf" >"$work/wg-quick.log" 2>&1 || fail "wg-quick up failed"
for pid in $(ip netns pids "$C"); do
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = wireguard-go ] && grep -qz "^$other\$" "/proc/$pid/cmdline" &&
    other_pid="$pid"
done
[ -n "$other_pid" ] || fail "no wireguard-go for $other"
other_start="$(start_time "$other_pid")"
# Its table and rules, as wg-quick made them.
other_state() {
  ip -n "$C" -4 route show table 51820
  ip -n "$C" -6 route show table 51820
  rules | grep -E 'lookup 51820$| suppress_prefixlength 0$' || true
}
other_before="$(other_state)"
[ "$(grep -c "lookup 51820$" <<<"$other_before")" = 2 ] || fail "wg-quick made no rules in both families: $other_before"
peer_rx() { ip netns exec "$S" wg show "$LAB_WG_INTERFACE" transfer | awk -v k="$(cat "$work/$1.pub")" '$1 == k {print $2}'; }
# True once a ping from the client (bound to nothing) is answered and the server counted more
# from that tunnel's peer.
carried_by() { # peer [-6] address
  local peer="$1" before _
  shift
  for _ in 1 2 3 4 5; do
    before="$(peer_rx "$peer")"
    in_client ping "$@" -c 1 -W 1 >/dev/null 2>&1 && [ "$(peer_rx "$peer")" -gt "$before" ] && return 0
  done
  return 1
}
carried_by theirs "$LAB_TUNNEL_SERVER_ADDR" || fail "the wg-quick tunnel carries nothing"
carried_by theirs -6 "$LAB_TUNNEL_SERVER_ADDR6" || fail "the wg-quick tunnel carries no IPv6"

# Our table and mark, from our rule "not from all fwmark MARK lookup TABLE".
our_rule() { ip -n "$C" -4 rule | grep -E "$band"'\s+not from all fwmark ' | head -n 1; }
read_ours() {
  local rule
  rule="$(our_rule)"
  our_table="$(awk '{ print $NF }' <<<"$rule")"
  our_mark="$(awk '{ for (i = 1; i < NF; i++) if ($i == "fwmark") print $(i + 1) }' <<<"$rule")"
  [ -n "$our_table" ] && [ -n "$our_mark" ] || fail "no rule of ours: $(rules)"
  our_mark="$((our_mark))"
}

step "ours connects anyway, with a table and a mark of its own"
policy false
expect_ok "connect" "$(client call-texts connect "cfg=@$work/connect.conf" location=Lab)"
expect_ok "status" "$(client wait-status connected 30)"
read_ours
echo "ours: table $our_table, mark $our_mark"
[ "$our_table" != 51820 ] && [ "$our_mark" != 51820 ] || fail "ours took table $our_table and mark $our_mark"
carried_by ours "$LAB_TUNNEL_SERVER_ADDR" || fail "our tunnel carries nothing"
[ "$(other_state)" = "$other_before" ] ||
  fail "the wg-quick tunnel's table or rules changed: $(diff <(echo "$other_before") <(other_state) || true)"

step "ours disconnects: the other tunnel's table and rules are as before, and it carries its traffic"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
[ "$(other_state)" = "$other_before" ] ||
  fail "the wg-quick tunnel's table or rules changed: $(diff <(echo "$other_before") <(other_state) || true)"
carried_by theirs "$LAB_TUNNEL_SERVER_ADDR" || fail "the wg-quick tunnel carries nothing after our disconnect"
carried_by theirs -6 "$LAB_TUNNEL_SERVER_ADDR6" || fail "the wg-quick tunnel carries no IPv6 after our disconnect"
in_client wg-quick down "$work/wg-quick/$other.conf" >>"$work/wg-quick.log" 2>&1 || fail "wg-quick down failed"
other_ended() { ! alive "$other_pid" "$other_start"; }
wait_until 5 other_ended || fail "wireguard-go of $other did not end"
expect_tunnel_left_nothing "$ifname"

step "connect again"
expect_ok "connect" "$(client call-texts connect "cfg=@$work/connect.conf" location=Lab)"
expect_ok "status" "$(client wait-status connected 30)"
tunnel_works 5 || fail "no ping through the tunnel"
tunnel_works6 5 || fail "no IPv6 ping through the tunnel"
read_ours
ours() { # the rules at our priorities (their order within one priority means nothing) and the routes of our table
  rules | grep -E "$band" | sort || true
  ip -n "$C" -4 route show table "$our_table"
  ip -n "$C" -6 route show table "$our_table"
}
ours_before="$(ours)"
ours_back() { [ "$(ours)" = "$ours_before" ]; }

# While a change is made: the stream of start_stream to the server in both families, tcpdump on
# the client's outside interface, and the kernel's rule and route events of the client namespace,
# one file per family.
stamps() { tcpdump -r "$1" -n -tt "$2" 2>/dev/null | awk '{ print $1 }'; } # pcap filter
marked_seen() { # pcap [since]
  local family
  for family in ip ip6; do
    [ -n "$(stamps "$1" "$family and udp and dst port 7" | awk -v a="${2:-0}" '$1 >= a')" ] || return 1
  done
}
capture() { # output-file error-file command...
  local out="$1" err="$2"
  shift 2
  ip netns exec "$C" "$@" >"$out" 2>"$err" &
  capture_pids+=("$!")
  capture_starts+=("$(start_time "$!")")
}
start_clear_capture() { # name mark address...
  local name="$1" mark="$2"
  shift 2
  capture "$work/$name.events.ip" /dev/null ip -4 -ts monitor rule route
  capture "$work/$name.events.ip6" /dev/null ip -6 -ts monitor rule route
  capture /dev/null "$work/$name.tcpdump" tcpdump -i eth0 -Q out -n -U -Z root -w "$work/$name.pcap"
  wait_until 5 grep -q "listening on" "$work/$name.tcpdump" || fail "$name: tcpdump did not start"
  start_stream "$work/stop-stream" "$mark" "$@"
  wait_until 5 marked_seen "$work/$name.pcap" || fail "$name: the capture does not see the stream"
}
stop_captures() {
  local i
  for i in "${!capture_pids[@]}"; do
    stop_own "${capture_pids[i]}" "${capture_starts[i]}"
  done
  capture_pids=()
  capture_starts=()
}
stop_clear_capture() {
  touch "$work/stop-stream"
  wait "$stream_pid" || fail "the stream failed"
  stream_pid=""
  stop_captures
}

# When the first rule or route that matches the pattern was removed and when the last came back,
# in seconds since the epoch, from `ip -ts monitor` lines ("[time] [Deleted ]what"): into
# $removed_at and $back_at (empty when nothing came back).
read_removal() { # events-file pattern
  local first last
  read -r first last < <(awk -v re="$2" '
    {
      line = $0
      sub(/^\[[^]]*\] /, "", line)
      deleted = sub(/^Deleted /, "", line)
      if (line !~ re) next
      stamp = substr($1, 2, length($1) - 2)
      if (deleted && first == "") first = stamp
      else if (!deleted && first != "") last = stamp
    }
    END { print first, last }' "$1")
  [ -n "$first" ] || fail "no removal of ours among the kernel's events: $(cat "$1")"
  removed_at="$(date -d "$first" +%s.%N)"
  back_at=""
  [ -z "$last" ] || back_at="$(date -d "$last" +%s.%N)"
}
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; } # from to

# Per family, when ours were removed and back (from that family's events) and what left in the
# clear: anything but the engine's UDP to the server, the marked datagrams, neighbour discovery and
# link-local multicast upkeep. Fails when ours did not come back, or when something left before the
# change began or later than the limit after the family's first removal.
expect_back_and_count() { # name changed-at limit-ms
  local pcap="$work/$1.pcap" family filter count last report
  for family in ip ip6; do
    read_removal "$work/$1.events.$family" "$band|table $our_table "
    [ -n "$back_at" ] || fail "$1: ours did not come back ($family)"
    filter="ip and not (udp and dst host $LAB_SERVER_ADDR and dst port $LAB_WG_PORT)"
    [ "$family" = ip ] ||
      filter="ip6 and not dst net ff02::/16 and not (icmp6 and ip6[40] >= 133 and ip6[40] <= 136)"
    tcpdump -r "$pcap" -n -tt "$filter and not (udp and dst port 7)" >"$work/$1.clear.$family" 2>/dev/null
    count="$(grep -c . "$work/$1.clear.$family" || true)"
    report="$1, $family: ours back $(ms "$removed_at" "$back_at") ms after the first removal; $count packets in the clear"
    if [ "$count" != 0 ]; then
      last="$(awk '{ print $1 }' "$work/$1.clear.$family" | sort -n | tail -n 1)"
      report+=", the last $(ms "$removed_at" "$last") ms after the removal"
      awk -v a="$2" '$1 < a { found = 1 } END { exit !found }' "$work/$1.clear.$family" &&
        fail "$1: $family packets left in the clear before the change: $(head -n 3 "$work/$1.clear.$family")"
      awk -v a="$removed_at" -v b="$last" -v l="$3" 'BEGIN { exit !((b - a) * 1000 <= l) }' ||
        fail "$1: $family packets left in the clear $(ms "$removed_at" "$last") ms after the removal (limit $3 ms)"
    fi
    echo "$report"
  done
}

# The changes another process makes.
flush_rules() {
  # The namespace's own rules go with ours; the test puts those back at once, as the system would.
  # Both families at once.
  ip -n "$C" -4 -batch - <<<$'rule flush\nrule add pref 32766 lookup main\nrule add pref 32767 lookup default' &
  ip -n "$C" -6 -batch - <<<$'rule flush\nrule add pref 32766 lookup main'
  wait $!
}
# Every rule but the kernel's own (local, main, default), one by one as they were listed.
remove_foreign_rules() {
  foreign_of() { # family
    ip -n "$C" "$1" rule | awk -F':\t' '$1 != 0 && $1 != 32766 && $1 != 32767 { print "rule del pref " $1 " " $2 }' |
      ip -n "$C" "$1" -force -batch -
  }
  foreign_of -4 &
  foreign_of -6
  wait $!
}
delete_table_routes() {
  ip -n "$C" -4 route del default table "$our_table" &
  ip -n "$C" -6 route del default table "$our_table"
  wait $!
}

# Makes one change while a stream runs to the server in both families, then counts what left
# in the clear and how long ours took to come back.
change_and_count() { # name kill-switch change
  local name="$1" logged changed_at back
  policy "$2"
  logged="$(grep -c "removed from outside" "$work/service.log" || true)"
  start_clear_capture "$name" "$our_mark" "$LAB_SERVER_ADDR" "$LAB_SERVER_ADDR6"
  changed_at="$(date +%s.%N)"
  "$3"
  wait_until 5 ours_back || fail "$name: ours is not as it was: $(diff <(echo "$ours_before") <(ours) || true)"
  # The capture saw the stream until after ours were back.
  back="$(date +%s.%N)"
  wait_until 5 marked_seen "$work/$name.pcap" "$back" || fail "$name: the capture missed the stream after the change"
  stop_clear_capture
  expect_back_and_count "$name" "$changed_at" "$window_limit_ms"
  [ "$(grep -c "removed from outside" "$work/service.log" || true)" -gt "$logged" ] ||
    fail "$name: the service did not log the removal"
  tunnel_works 5 || fail "$name: no ping through the tunnel afterwards"
  tunnel_works6 5 || fail "$name: no IPv6 ping through the tunnel afterwards"
}

step "kill switch off: ip rule flush"
change_and_count flush_open false flush_rules
step "kill switch off: our table's default routes deleted"
change_and_count routes_open false delete_table_routes
step "kill switch on: every rule but the kernel's own removed, as systemd-networkd does"
change_and_count foreign_closed true remove_foreign_rules
step "kill switch on: ip rule flush"
change_and_count flush_closed true flush_rules

step "disconnect: nothing of ours is left"
policy false
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
expect_tunnel_left_nothing "$ifname"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client
echo "PASS"
