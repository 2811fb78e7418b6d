#!/usr/bin/env bash
# A wireguard-go that fails while connected, in the lab; the same tunnel process starts a new engine
# on the same interface under the retry rules and traffic flows again, and from the failure until
# then nothing but the tunnel's UDP leaves the client (IPv4 and IPv6 counted where its frames enter
# the router).
#   killed (SIGKILL): the service reports blocked within a second; first without the kill switch,
#     where only the tunnel's routes hold traffic back, then with it, since a recovered tunnel must
#     recover again.
#   --hang, stopped (SIGSTOP), with the kill switch on: alive but answering nothing, on an idle
#     tunnel whose last handshake stays fresh. The tunnel process's next handshake check gets no
#     answer to two readings in a row, so it ends that engine within seconds; the stopped engine
#     is gone, not left behind.
#
# Usage: engine_exit_test.sh [--hang] SERVICE-BINARY TUNNEL-BINARY TEST-CLIENT
set -euo pipefail

hang=false
if [ "${1:-}" = --hang ]; then
  hang=true
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
begin_tunnel_test "the engine exit test" vexit "$@"
engine=""
engine_start=""
probe_loop=""

teardown() { # exit-code
  if [ -n "$probe_loop" ]; then
    touch "$work/stop-probing"
    wait "$probe_loop" 2>/dev/null
  fi
  # The engine we stopped, when it is still there: it runs again, so that `wg show` below gets
  # an answer and it can end as any engine does.
  if alive "$engine" "$engine_start"; then
    kill -CONT "$engine" 2>/dev/null || true
  fi
  if [ "$1" -ne 0 ]; then
    show_namespaces
    show_logs 80 "$work/service.log"
  fi
  stop_own "$service_pid" "$service_start"
}
trap_lab_cleanup

step "lab up"
lab_up --no-backend --no-lan
C="$LAB_CLIENT_NS"
R="$LAB_ROUTER_NS"
[ -n "$C" ] && [ -n "$R" ] && [ -n "$LAB_SERVER_NS" ] || fail "the lab named no namespaces"
ifname="vl${LAB_ID}c"
table=vexit_test
sock="$work/control.sock"

write_client_config

kill_switch=false
"$hang" && kill_switch=true
step "service up, kill switch $kill_switch"
start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log" --socket-mode 0600
client() { ip netns exec "$C" "$client_bin" "$sock" "$@"; }
expect_ok "setupTunnel" "$(client call setupTunnel '{"bundleId":"example.velmorvpn.tunnel","tunnelName":"VelmorVPN"}')"
expect_ok "setKillSwitchPolicy" \
  "$(client call setKillSwitchPolicy "{\"killSwitch\":$kill_switch,\"onDemand\":false}")"

step "connect"
expect_ok "connect" "$(client call-texts connect "cfg=@$work/client.conf" location=Lab)"
expect_ok "status" "$(client wait-status connected 30)"
tunnel_works 3 || fail "no ping through the tunnel"

if "$hang"; then
  in_client nft list table inet "$table" >/dev/null || fail "no kill-switch table"
  process="$(tunnel_pid)"
  index="$(ifindex "$ifname")"
  engine="$(pgrep -P "$process" -x wireguard-go || true)"
  [ -n "$engine" ] || fail "no wireguard-go under the tunnel process"
  engine_start="$(start_time "$engine")"

  # Traffic of every kind that would leave outside the tunnel if nothing held it back: the server,
  # the router next door and beyond it, resolvers, in both families.
  probe_outside() {
    local target
    for target in "$LAB_SERVER_ADDR" "$LAB_ROUTER_CLIENT_ADDR" 198.51.100.7; do
      in_client ping -c 1 -W 1 "$target" >/dev/null 2>&1 || true
      in_client timeout 1 bash -c "echo >/dev/tcp/$target/80" 2>/dev/null || true
    done
    for target in "$LAB_ROUTER_CLIENT_ADDR6" ${LAB_SERVER_ADDR6:+"$LAB_SERVER_ADDR6"}; do
      in_client ping -6 -c 1 -W 1 "$target" >/dev/null 2>&1 || true
      in_client timeout 1 bash -c "echo >/dev/tcp/$target/80" 2>/dev/null || true
    done
    in_client bash -c "echo query >/dev/udp/$LAB_TUNNEL_SERVER_ADDR/53" 2>/dev/null || true
    in_client bash -c "echo query >/dev/udp/$LAB_ROUTER_CLIENT_ADDR/53" 2>/dev/null || true
    in_client bash -c "echo query >/dev/udp/$LAB_ROUTER_CLIENT_ADDR6/53" 2>/dev/null || true
  }

  step "wireguard-go stops answering (SIGSTOP) while connected"
  watch_client_frames vhang_watch
  kill -STOP "$engine"
  # Probed all along, in the background, until traffic flows again.
  (
    while [ ! -e "$work/stop-probing" ]; do
      probe_outside
      sleep 2
    done
  ) &
  probe_loop=$!
  # Nothing tells the tunnel process at once: its next handshake check (every 15 s) gets no answer
  # to a reading and one more (3 s each), the engine is ended (SIGKILL after 2 s), the tunnel
  # blocks and the first retry (2 s) starts a new one.
  stopped_at="${EPOCHREALTIME//[!0-9]/}"
  since_stop() { # seconds with one decimal
    local us=$((${EPOCHREALTIME//[!0-9]/} - stopped_at))
    echo "$((us / 1000000)).$((us / 100000 % 10))"
  }
  wait_until 30 grep -q "Tunnel blocked: " "$work/service.log" ||
    fail "the tunnel did not notice within 30 s that the engine stopped answering"
  blocked_after="$(since_stop)"
  expect_ok "connected again" "$(client wait-status connected 10)"
  echo "from the stop: blocked after ${blocked_after} s, connected again after $(since_stop) s"
  tunnel_works 5 || fail "no ping through the tunnel after a new engine came"
  touch "$work/stop-probing"
  wait "$probe_loop" || true
  probe_loop=""
  echo "from the stop until traffic flowed again:"
  expect_only_tunnel_frames vhang_watch some
  ip netns exec "$R" nft delete table netdev vhang_watch

  next="$(pgrep -P "$process" -x wireguard-go || true)"
  [ -n "$next" ] && [ "$next" != "$engine" ] || fail "no new wireguard-go"
  ! alive "$engine" "$engine_start" || fail "the stopped wireguard-go was left behind"
  [ "$(tunnel_pid)" = "$process" ] || fail "another tunnel process"
  [ "$(ifindex "$ifname")" = "$index" ] || fail "another interface"
  grep -q "The engine left 2 readings in a row unanswered" "$work/service.log" ||
    fail "the readings' silence was not logged"
  grep -q "Tunnel blocked: engine_unresponsive" "$work/service.log" || fail "the tunnel was not blocked meanwhile"
  grep -q "Handshake stale" "$work/service.log" && fail "the engine was replaced only when its handshake aged"
  [ "$(grep -c "The engine does not answer: stopping it" "$work/service.log")" = 1 ] ||
    fail "the silent engine was not stopped once"
  grep -q "The engine ended" "$work/service.log" && fail "the end we asked for was taken for an exit"
  in_client nft list table inet "$table" >/dev/null || fail "the kill switch went with the engine"

else
  ! in_client nft list table inet "$table" >/dev/null 2>&1 || fail "a kill-switch table without the kill switch"
  process="$(tunnel_pid)"
  index="$(ifindex "$ifname")"

  # The engine is the tunnel process's wireguard-go child, in the lab's client namespace.
  engine_pid() { pgrep -P "$process" -x wireguard-go || true; }

  # Kills the engine, sends traffic while it is gone, waits for a new one and checks what left.
  kill_and_recover() { # round what-to-probe...
    local round="$1" engine next target
    shift
    engine="$(engine_pid)"
    [ -n "$engine" ] || fail "no wireguard-go under the tunnel process"
    watch_client_frames vexit_watch
    kill -KILL "$engine"
    expect_ok "blocked at once" "$(client wait-status blocked 1)"
    for target in "$@"; do
      in_client ping -c 1 -W 1 "$target" >/dev/null 2>&1 || true
      in_client timeout 1 bash -c "echo >/dev/tcp/$target/80" 2>/dev/null || true
    done
    # The tunnel's resolver, and one the client was never given.
    in_client bash -c "echo query >/dev/udp/$LAB_TUNNEL_SERVER_ADDR/53" 2>/dev/null || true
    in_client bash -c "echo query >/dev/udp/$LAB_SERVER_ADDR/53" 2>/dev/null || true
    expect_ok "connected again" "$(client wait-status connected 30)"
    tunnel_works 5 || fail "no ping through the tunnel after the engine came back"
    echo "from the kill until traffic flowed again:"
    expect_only_tunnel_frames vexit_watch some
    ip netns exec "$R" nft delete table netdev vexit_watch
    next="$(engine_pid)"
    [ -n "$next" ] && [ "$next" != "$engine" ] || fail "no new wireguard-go"
    [ "$(tunnel_pid)" = "$process" ] || fail "another tunnel process"
    [ "$(ifindex "$ifname")" = "$index" ] || fail "another interface"
    [ "$(grep -c "The engine ended: killed by signal 9" "$work/service.log")" = "$round" ] ||
      fail "the engine's end was not logged once for this round"
  }

  # Without the kill switch the client's own subnet stays reachable outside the tunnel, as it does
  # while the engine runs: the probes go beyond it, to the server and past the router.
  step "wireguard-go is killed while connected, kill switch off"
  kill_and_recover 1 "$LAB_SERVER_ADDR" "$LAB_ROUTER_SERVER_ADDR" 198.51.100.7
  grep -q "Tunnel blocked: engine_exited" "$work/service.log" || fail "no engine_exited block"

  step "again with the kill switch on: the router next door is cut off too"
  expect_ok "setKillSwitchPolicy" "$(client call setKillSwitchPolicy '{"killSwitch":true,"onDemand":false}')"
  in_client nft list table inet "$table" >/dev/null || fail "no kill-switch table"
  kill_and_recover 2 "$LAB_SERVER_ADDR" "$LAB_ROUTER_CLIENT_ADDR" 198.51.100.7
  grep -q "the tunnel cancelled itself" "$work/service.log" && fail "the tunnel gave up"
fi

step "disconnect"
expect_ok "disconnect" "$(client call disconnect)"
expect_ok "status" "$(client wait-status disconnected 10)"
stop_own "$service_pid" "$service_start"
expect_no_process_in_client
echo "PASS"
