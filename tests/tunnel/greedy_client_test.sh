#!/usr/bin/env bash
# A member of the service's group that writes status requests as fast as it can on as many
# connections as one user may hold, and never reads a reply, for 30 s, against the real service
# in the lab's client namespace: the service's memory stays within a bound, root's own status
# calls are answered at once meanwhile, and the service closes the greedy connections and says so.
#
# Usage: greedy_client_test.sh SERVICE-BINARY TUNNEL-BINARY GREEDY-CLIENT
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the greedy-client test" vgreedy "$@"
require_tools setpriv getent
flood_seconds=30
# The growth of the service's resident memory while the flood runs, at most (KiB). A service that
# buffers what the greedy connections leave unread grows by hundreds of MiB in that time.
rss_growth_limit=$((16 * 1024))
# Root's status answered within this (ms), even with the flood running.
slowest_answer_limit=1000
flood_pid=""
flood_start=""
probe_pid=""
probe_start=""

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    show_logs 40 "$work/service.log" "$work/flood.log" "$work/probe.log"
  fi
  stop_own "$flood_pid" "$flood_start"
  stop_own "$probe_pid" "$probe_start"
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

nogroup="$(getent group 65534 | cut -d: -f1)"
[ -n "$nogroup" ] || fail "no group 65534"

step "lab up"
lab_up --no-server --no-lan
C="$LAB_CLIENT_NS"
ifname="vl${LAB_ID}c" # the lab removes UAPI sockets of this shape on `down`
table=vgreedy_test

chmod 711 "$work"
install -d -m 755 "$work/sock"
sock="$work/sock/control.sock"

step "service up in the client namespace, for root and the members of group $nogroup"
# A sanitized build keeps up to 256 MiB of freed blocks (its quarantine) in its resident memory,
# and the flood frees many: without the quarantine, what stays resident is what the service
# holds. It changes nothing in a build without the sanitizer.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log" --socket-group "$nogroup" --socket-mode 0660
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status"; }
ip netns exec "$C" "$client_bin" "$sock" probe 1 >"$work/probe.log" || fail "root's status: $(cat "$work/probe.log")"
baseline="$(rss)"
echo "service RSS before the flood: $baseline KiB"

step "8 greedy connections of a group member for $flood_seconds s, root's status every 0.2 s"
ip netns exec "$C" setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$client_bin" "$sock" flood "$flood_seconds" 8 >"$work/flood.log" 2>&1 &
flood_pid=$!
flood_start="$(start_time "$flood_pid")"
ip netns exec "$C" "$client_bin" "$sock" probe "$flood_seconds" >"$work/probe.log" 2>&1 &
probe_pid=$!
probe_start="$(start_time "$probe_pid")"
highest="$baseline"
while alive "$flood_pid" "$flood_start"; do
  alive "$service_pid" "$service_start" || fail "the service ended during the flood"
  now="$(rss)"
  [ "$now" -gt "$highest" ] && highest="$now"
  sleep 0.2
done
wait "$flood_pid" || fail "the flood failed: $(cat "$work/flood.log")"
flood_pid=""
wait "$probe_pid" || true # judged below, with the other figures
probe_pid=""

grep -q '^FLOOD' "$work/flood.log" || fail "the flood did not finish: $(cat "$work/flood.log")"
closed="$(grep -c '^CLOSED' "$work/flood.log" || true)"
first_closed="$(grep -m 1 '^CLOSED' "$work/flood.log" | cut -d' ' -f2 || true)"
read -r _ answers slowest _ <"$work/probe.log"
growth=$((highest - baseline))
echo "the service closed $closed greedy connections, the first after ${first_closed:--} s"
echo "root's status: $answers answers, the slowest after $slowest ms"
echo "service RSS: $baseline KiB before, $highest KiB at most during the flood (+$growth KiB)"
[ "$closed" -ge 8 ] || fail "the service closed $closed of the greedy connections"
grep -q "closed a connection (uid 65534): its replies went unread" "$work/service.log" ||
  fail "the service did not say why it closed the greedy connections"
[ "$answers" -ge $((flood_seconds * 3)) ] || fail "root's status was answered only $answers times"
[ "$slowest" -le "$slowest_answer_limit" ] || fail "root's status took $slowest ms"
[ "$growth" -le "$rss_growth_limit" ] || fail "the service grew by $growth KiB"

step "the service serves on"
ip netns exec "$C" "$client_bin" "$sock" probe 1 >"$work/probe.log" || fail "root's status: $(cat "$work/probe.log")"
echo "PASS"
