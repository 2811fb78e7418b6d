#!/usr/bin/env bash
# Benchmark (not a test): what the connected stack costs while nothing flows, in the network lab
# as the lab tests run it (root). velmorvpn as built, signed in with the seed tool and connected
# from the dashboard, with the VPN service, its tunnel process and that process's wireguard-go in
# the client namespace; measured over a window of SECONDS with the window shown on the dashboard,
# closed to the system tray, and minimised (to the tray). Then, as the reference, a wireguard-go
# brought up by hand in the same namespace with a fresh key the lab's WireGuard server knows
# (same keepalive and a preshared key, as our tunnel has), handshake done, measured the same way.
# Each window starts SETTLE seconds after the state was reached.
#
# Per process: CPU time (the scheduler's run time of each thread, /proc/PID/task/*/schedstat, in
# ns: the clock ticks of /proc/PID/stat move in 10-ms steps, as coarse as the whole reference),
# context switches (voluntary and not, from /proc/PID/task/*/status) and those per second as
# wake-ups. A thread born in the window counts in full. The run time of a thread that ended in the
# window is lost; where one did, the CPU time is the larger of that sum and the process's own
# ticks, which keep ended threads (the log gives both). Prints a table per phase and the stack's
# total against wireguard-go by hand; each thread's share goes to OUT-DIR/idle_cost.log.
#
# Usage: idle_cost.sh [--seconds N] [--settle N] BUILD-DIR
#        idle_cost.sh [--seconds N] [--settle N] BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
# A BUILD-DIR is a tree configured with -DVELMORVPN_BUILD_TESTS=ON (as scripts/demo builds one)
# holding the targets velmorvpn velmorvpn-service velmorvpn-tunnel velmorvpn-local-backend
# ui_x11_tool ui_seed_account; its screenshots and log go to BUILD-DIR/idle_cost.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"

usage() {
  sed -n 's/^# Usage: /usage: /p; s/^#        /       /p' "${BASH_SOURCE[0]}" | head -n 2 >&2
  exit 2
}

seconds=60
settle=5
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds="$2"; shift 2 ;;
    --settle) [ $# -ge 2 ] || usage; settle="$2"; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ "$seconds" =~ ^[1-9][0-9]*$ && "$settle" =~ ^[0-9]+$ ]] || usage
case $# in
  1)
    build="$(cd "$1" && pwd)"
    ui_lab_test_args "idle_cost.sh" "$build/tools/local_backend/velmorvpn-local-backend" \
      "$build/platform/vpn_service/velmorvpn-service" "$build/tunnel_extension/velmorvpn-tunnel" \
      "$build/host/velmorvpn" "$build/tests/ui_harness/ui_x11_tool" "$build/tests/ui_harness/ui_seed_account" \
      "$build/idle_cost"
    ;;
  7) ui_lab_test_args "idle_cost.sh" "$@" ;;
  *) usage ;;
esac
for binary in "$backend" "$service_bin" "$tunnel_bin" "$app" "$x11_tool" "$seed_tool"; do
  [ -x "$binary" ] || fail "not built: $binary"
done
require_root "the idle-cost benchmark"
require_tools ip nft wg wireguard-go curl ping trayer
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vidle-cost.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
wg_pid=""
wg_start=""
by_hand_if=""
hz="$(getconf CLK_TCK)"

teardown() { # exit-code
  stop_own "$wg_pid" "$wg_start"
  [ -z "$by_hand_if" ] || rm -f "/var/run/wireguard/$by_hand_if.sock"
  ui_lab_teardown "$1"
}
trap_lab_cleanup

read_seed_account "$seed"

load() { echo "load $(cut -d' ' -f1-3 /proc/loadavg) (1/5/15 min, $(nproc) CPUs)"; }

# One process: "process UTIME STIME START", then "thread TID VOLUNTARY NONVOLUNTARY RUN-NS NAME"
# for each of its threads.
snapshot() { # pid file
  local pid="$1" task stat status run
  local -a fields
  stat="$(cat "/proc/$pid/stat")" || fail "process $pid is gone"
  read -ra fields <<<"${stat##*) }"
  {
    echo "process ${fields[11]} ${fields[12]} ${fields[19]}"
    for task in /proc/"$pid"/task/*; do
      # A thread may end between the listing and the reads.
      stat="$(cat "$task/stat" 2>/dev/null)" || continue
      status="$(cat "$task/status" 2>/dev/null)" || continue
      run="$(cat "$task/schedstat" 2>/dev/null)" || continue
      local name="${stat#*(}"
      echo "thread ${task##*/} $(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
        END {print v + 0, n + 0}' <<<"$status") ${run%% *} ${name%)*}"
    done
  } >"$2"
}

# From two snapshots: "CPU-MS VOLUNTARY NONVOLUNTARY" on stdout, each thread's share (by name),
# the threads that ended and the process's own ticks appended to the log.
difference() { # before after label
  awk -v hz="$hz" -v label="$3" -v logfile="$out/idle_cost.log" '
    FNR == NR { if ($1 == "process") { ticks0 = $2 + $3 } else { seen[$2] = 1; v0[$2] = $3; n0[$2] = $4; r0[$2] = $5 } next }
    $1 == "process" { ticks = ($2 + $3 - ticks0) * 1000 / hz; next }
    {
      dv = $3 - v0[$2]; dn = $4 - n0[$2]; dr = ($5 - r0[$2]) / 1e6
      vol += dv; nonvol += dn; cpu += dr; delete seen[$2]
      name = $6; for (i = 7; i <= NF; i++) name = name " " $i
      threads[name]++; tv[name] += dv; tn[name] += dn; tr[name] += dr
    }
    END {
      for (name in threads)
        if (tv[name] + tn[name] + tr[name] > 0)
          printf "  %-28s %-18s %3d thread(s) %8d vol %7d nonvol %9.2f ms\n", label, name, threads[name],
            tv[name], tn[name], tr[name] >>logfile
      ended = 0; for (tid in seen) ended++
      printf "  %-28s %.2f ms over its threads; %.0f ms in the process'"'"'s ticks; %d thread(s) ended in the window\n",
        label, cpu, ticks, ended >>logfile
      if (ended > 0 && ticks > cpu) cpu = ticks
      printf "%.2f %d %d\n", cpu, vol, nonvol
    }' "$1" "$2"
}

# Measures each "name:pid" over the window, into $results as
# "phase name pid cpu-ms voluntary nonvoluntary seconds"; fails when one of them ends in it.
measure() { # phase name:pid...
  local phase="$1" entry i t0 t1 elapsed
  shift
  local -a starts=()
  step "$phase: settle ${settle} s, then measure ${seconds} s; $(load)"
  sleep "$settle"
  echo "$phase ($(load))" >>"$out/idle_cost.log"
  i=0
  for entry in "$@"; do
    snapshot "${entry#*:}" "$work/before.$i"
    starts+=("$(awk 'NR == 1 {print $4}' "$work/before.$i")")
    i=$((i + 1))
  done
  t0="$(date +%s%N)"
  sleep "$seconds"
  t1="$(date +%s%N)"
  elapsed="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) / 1e9}')"
  i=0
  for entry in "$@"; do
    alive "${entry#*:}" "${starts[i]}" || fail "$phase: ${entry%%:*} (${entry#*:}) ended during the window"
    snapshot "${entry#*:}" "$work/after.$i"
    echo "$phase ${entry%%:*} ${entry#*:} $(difference "$work/before.$i" "$work/after.$i" "$phase ${entry%%:*}") $elapsed" \
      >>"$results"
    i=$((i + 1))
  done
}

# The stack's processes as "name:pid": the program's, the service, the tunnel process and the
# wireguard-go that process started. Fails unless each is there once (the program may have more).
stack=()
find_stack() {
  local pid tunnel engine
  stack=()
  for pid in $(ui_app_processes "$app"); do stack+=("velmorvpn:$pid"); done
  [ ${#stack[@]} -gt 0 ] || fail "no velmorvpn process"
  stack+=("velmorvpn-service:$service_pid")
  tunnel="$(tunnel_pid)"
  [ "$(wc -w <<<"$tunnel")" = 1 ] || fail "not one tunnel process: '$tunnel'"
  engine="$(pgrep -P "$tunnel" -x wireguard-go || true)"
  [ "$(wc -w <<<"$engine")" = 1 ] || fail "not one wireguard-go under the tunnel process: '$engine'"
  stack+=("velmorvpn-tunnel:$tunnel" "wireguard-go:$engine")
}

app_alive() { alive "$app_pid" "$app_start"; }
windows_shown() { [ "$(ui_x11 shown "$app_pid")" = "$1" ]; } # count
in_tray() { ui_x11 in-tray "$app_pid" >/dev/null 2>&1; }

# The window's X requests, tried again for a while: just after the tray's menu closes, the
# window it opened may not be mapped yet, and the menu (the same process's) counted as shown.
x11_quiet() { ui_x11 "$@" >/dev/null 2>&1; }
# A screenshot for the record; the figures do not depend on it, so a failed one is only noted.
record_screen() { # name
  ui_shots=$((ui_shots + 1))
  ui_x11 screenshot "$(printf '%s/%02d-%s.png' "$ui_out" "$ui_shots" "$1")" >/dev/null 2>&1 ||
    echo "idle_cost: no screenshot $1" >&2
}

hidden_to_tray() { # what
  wait_until 10 windows_shown 0 || fail "$1: the window still shows"
  ui_expect "$1: the main screen still shows to assistive technology" --pid "$app_pid" --role "push button" \
    --key navDashboard --gone --timeout 30
  app_alive || fail "$1: the program ended"
  in_tray || fail "$1: the icon left the tray"
}

ui_lab_up vidle_cost
C="$LAB_CLIENT_NS"

step "session up with a system tray; signed in with the VPN profile set up: the dashboard"
ui_session_up "$out" "$x11_tool"
results="$out/results"
: >"$results"
echo "idle cost, ${seconds} s windows after ${settle} s; each thread's share by name (CPU from its run time)" \
  >"$out/idle_cost.log"
ui_tray_up
# shellcheck disable=SC2154 # $email and $password come from read_seed_account
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the account could not be seeded"
ui_start_app "$app" "$sock"
app_pid="$ui_app_pid"
app_start="$ui_pid_start"
# Kept in the tray; the usage notice, where the build has one, acknowledged.
ui_answer_first_start "$app_pid"
ui_expect "the dashboard did not show" --pid "$app_pid" --role "push button" --key homeConnectSemantic --timeout 40
ui_expect_status "$app_pid" statusNotProtected "before connecting" 20

step "connect from the dashboard"
ui_driver press --pid "$app_pid" --role "push button" --key homeConnectSemantic --timeout 10 >/dev/null ||
  fail "connect could not be pressed"
ui_expect_status "$app_pid" statusProtected "after connect" 60
tunnel_works 3 || fail "connected, but no ping passed through the tunnel"
ui_screenshot connected
find_stack
keepalive="$(in_client wg show "$ifname" persistent-keepalive | awk 'NR == 1 {print $2}')"
[ -n "$keepalive" ] || fail "the tunnel's interface $ifname has no peer"

measure shown "${stack[@]}"
record_screen shown-after-window
ui_expect_status "$app_pid" statusProtected "after the window shown" 5

step "closed to the tray"
wait_until 10 x11_quiet close "$app_pid" || fail "the program shows no window to close"
hidden_to_tray "closed"
record_screen closed-to-tray
measure tray "${stack[@]}"

step "opened from the tray and minimised"
wait_until 10 in_tray || fail "after the tray window: the icon left the tray"
ui_tray_menu "$app_pid" open "opened from the tray"
wait_until 10 windows_shown 1 || fail "the window did not come back from the tray"
ui_expect_status "$app_pid" statusProtected "opened from the tray" 10
wait_until 10 x11_quiet minimise "$app_pid" || fail "the program shows no window to minimise"
hidden_to_tray "minimised"
measure minimised "${stack[@]}"

step "the stack ends: quit from the tray, the service stopped"
wait_until 10 in_tray || fail "after the minimised window: the icon left the tray"
ui_tray_menu "$app_pid" quit "quit"
ui_exit_code "$app_pid" 15
[ "$ui_rc" = 0 ] || fail "quit from the tray ended the program with $ui_rc"
stop_own "$service_pid" "$service_start"
[ -z "$(tunnel_pid)" ] || fail "the tunnel process outlived the service"
! ip -n "$C" link show "$ifname" >/dev/null 2>&1 || fail "the tunnel interface outlived the service"

step "wireguard-go by hand to the lab's server (keepalive $keepalive, preshared key), handshake done"
by_hand_if="vl${LAB_ID}b"
(umask 077 && wg genkey >"$work/by-hand.key" && wg genpsk >"$work/by-hand.psk")
by_hand_addr=10.66.0.250
ip netns exec "$LAB_SERVER_NS" wg set "$LAB_WG_INTERFACE" peer "$(wg pubkey <"$work/by-hand.key")" \
  preshared-key "$work/by-hand.psk" allowed-ips "$by_hand_addr/32"
start_wireguard_go "$C" "$by_hand_if" "$work/by-hand.log"
[ "$keepalive" = off ] && keepalive=0
in_client wg set "$by_hand_if" private-key "$work/by-hand.key" peer "$LAB_WG_PUBLIC_KEY" \
  preshared-key "$work/by-hand.psk" endpoint "$LAB_SERVER_ADDR:$LAB_WG_PORT" allowed-ips 0.0.0.0/0,::/0 \
  persistent-keepalive "$keepalive"
ip -n "$C" addr add "$by_hand_addr/32" dev "$by_hand_if"
ip -n "$C" link set "$by_hand_if" up
ip -n "$C" route add "$LAB_TUNNEL_SERVER_ADDR/32" dev "$by_hand_if"
tunnel_works 5 || fail "no ping through the tunnel brought up by hand"
in_client wg show "$by_hand_if" latest-handshakes | grep -qv '	0$' || fail "no handshake by hand"
measure "by-hand" "wireguard-go:$wg_pid"
stop_own "$wg_pid" "$wg_start"
rm -f "/var/run/wireguard/$by_hand_if.sock"

step "nothing of the run is left"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"

echo
echo "idle cost, connected and no traffic: ${seconds} s per phase after ${settle} s; $(load) at the end"
awk '
  {
    rows[++n] = $0; rate = ($5 + $6) / $7
    if ($1 != "by-hand") { cpu[$1] += $4; ctx[$1] += $5 + $6; secs[$1] = $7; if (!($1 in seen)) { seen[$1] = 1; order[++phases] = $1 } }
    else { hand_cpu = $4 / $7; hand_rate = rate }
    if ($2 == "wireguard-go" && $1 != "by-hand") ours[$1] = rate
  }
  END {
    printf "  %-10s %-18s %8s %8s %10s %11s\n", "phase", "process", "PID", "CPU ms", "ctx sw", "wake-ups/s"
    last = ""
    for (i = 1; i <= n; i++) {
      split(rows[i], f, " ")
      if (last != "" && f[1] != last && last != "by-hand")
        printf "  %-10s %-18s %8s %8.1f %10d %11.1f\n", last, "stack total", "", cpu[last], ctx[last], ctx[last] / secs[last]
      printf "  %-10s %-18s %8s %8.1f %10d %11.1f\n", f[1], f[2], f[3], f[4], f[5] + f[6], (f[5] + f[6]) / f[7]
      last = f[1]
    }
    print ""
    printf "  %-10s %14s %13s %6s %16s %14s %6s %22s\n", "phase", "stack CPU ms/s", "by-hand ms/s", "ratio",
      "stack wake-ups/s", "by-hand wake/s", "ratio", "our wireguard-go/hand"
    for (i = 1; i <= phases; i++) {
      p = order[i]; c = cpu[p] / secs[p]; w = ctx[p] / secs[p]
      printf "  %-10s %14.2f %13.2f %6s %16.1f %14.1f %6s %22s\n", p, c, hand_cpu, ratio(c, hand_cpu),
        w, hand_rate, ratio(w, hand_rate), ratio(ours[p], hand_rate)
    }
  }
  function ratio(a, b) { return b > 0 ? sprintf("%.1fx", a / b) : "n/a" }
' "$results" | tee -a "$out/idle_cost.log"
echo "each thread's share: $out/idle_cost.log"
