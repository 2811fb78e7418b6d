#!/usr/bin/env bash
# velmorvpn as built, connected and disconnected through the dashboard's connect button in the
# lab, with the VPN service in the client namespace; one start of the program:
#   - while the tunnel's UDP is dropped in the router, the window shows connecting and never
#     connected; once it passes, the window shows connected and at that moment traffic flows
#     through the tunnel;
#   - the kill switch turned on (local networks not allowed) in the settings tab keeps the tunnel; pressed again and
#     confirmed, the window shows disconnected and the tunnel no longer answers;
#   - with the kill switch on, an engine that dies while the server stops answering leaves the
#     window blocked and nothing but the tunnel's UDP leaves the client; connect pressed then,
#     with the server still silent, shows connecting and ends blocked again, still leaking
#     nothing; once the server answers again the window shows connected.
# Screenshots of each step go to OUT-DIR. Afterwards nothing of the run is left.
#
# Usage: dashboard_connect_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "dashboard_connect_test.sh" "$@"
require_root "the dashboard's connect test"
require_tools ip nft wireguard-go curl ping
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vdash-connect.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
probe_pid=""
watch=vdash_watch

teardown() { # exit-code
  [ -z "$probe_pid" ] || stop_probes >/dev/null
  ui_lab_teardown "$1"
}
trap_lab_cleanup

read_seed_account "$seed"

text() { ui_text "$1"; } # key

# The dashboard's status line as a screen reader announces it, by the key of the status.
expect_status() { # status-key what timeout [driver-arg...]
  local key="$1" what="$2" timeout="$3"
  shift 3
  ui_expect "$what: the status did not read $(text "$key")" --pid "$ui_app_pid" --role label \
    --key statusSemantic --arg "status=$(text "$key")" --timeout "$timeout" "$@"
}
status_shows() { # status-key
  ui_driver wait --pid "$ui_app_pid" --role label --key statusSemantic --arg "status=$(text "$1")" \
    --timeout 0.1 >/dev/null 2>&1
}

# The connect button, by the name it announces in each state.
expect_button() { # name-key what timeout
  ui_expect "$2: the connect button did not read $(text "$1")" --pid "$ui_app_pid" --role "push button" \
    --key "$1" --timeout "$3"
}
press() { # key what [driver-arg...]
  local key="$1" what="$2"
  shift 2
  ui_driver press --pid "$ui_app_pid" --key "$key" --timeout 10 "$@" >/dev/null || fail "$what: $key could not be pressed"
}

drop_rule_handle() { ip netns exec "$LAB_ROUTER_NS" nft -a list chain netdev "$watch" from_client | awk '/counter name "?tunnel_udp"? drop/ {print $NF}'; }
# Lets the tunnel's UDP through again; the counters keep counting.
lift_drop() {
  local handle
  handle="$(drop_rule_handle)"
  [ -n "$handle" ] || fail "the rule that drops the tunnel's UDP was not found"
  ip netns exec "$LAB_ROUTER_NS" nft delete rule netdev "$watch" from_client handle "$handle"
}

ui_lab_up vdash_connect_test
R="$LAB_ROUTER_NS"

step "session up, signed in with the VPN profile set up: the dashboard"
ui_session_up "$out" "$x11_tool"
# shellcheck disable=SC2154 # $email and $password come from read_seed_account
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the account could not be seeded"
ui_start_app "$app" "$sock"
expect_button homeConnectSemantic "the dashboard" 40
# The usage notice comes in a build that sends usage statistics; it is acknowledged so it leaves
# the screen free.
if ui_driver wait --pid "$ui_app_pid" --role "push button" --key usageStatisticsNoticeTurnOff --timeout 3 >/dev/null 2>&1; then
  press buttonOk "the usage notice" --role "push button"
  ui_expect "the usage notice stayed" --pid "$ui_app_pid" --role "push button" --key buttonOk --gone --timeout 10
fi
expect_status statusNotProtected "before connecting" 20
ui_screenshot disconnected

step "connect while the server cannot be reached: connecting, never connected"
watch_client_frames "$watch" cut
press homeConnectSemantic "connect" --role "push button"
expect_status homeConnectingStatus "after connect was pressed" 10
expect_button commonCancelButton "while connecting" 5
ui_screenshot connecting
# Long enough for the tunnel to come up and try a handshake, which the router drops; short of
# the 15 s without a handshake after which the engine gives the network up as blocking VPNs.
held=$((SECONDS + 4))
while [ "$SECONDS" -lt "$held" ]; do
  status_shows statusProtected && fail "the window showed connected with the tunnel's UDP dropped"
  in_client ping -c 1 -W 0.3 "$LAB_TUNNEL_SERVER_ADDR" >/dev/null 2>&1 &&
    fail "traffic flowed through the tunnel with its UDP dropped"
done
expect_status homeConnectingStatus "with the tunnel's UDP dropped" 1

step "the server answers: connected, and traffic flows through the tunnel at that moment"
lift_drop
expect_status statusProtected "once the server answered" 60
tunnel_works 2 || fail "the window showed connected while no ping passed through the tunnel"
expect_button homeDisconnectSemantic "connected" 5
ui_screenshot connected

step "kill switch turned on in the settings tab while connected: still connected"
press navSettings "the settings destination" --role "push button"
ui_expect "the kill switch toggle did not show" --pid "$ui_app_pid" --key settingsKillSwitchTitle --timeout 20
press settingsKillSwitchTitle "the kill switch toggle"
ui_expect "the kill switch did not turn on" --pid "$ui_app_pid" --key settingsKillSwitchTitle --state checked --timeout 20
# Local networks stay blocked too, so that the lab's private addresses count as leaks below.
ui_expect "local network access did not show as allowed" --pid "$ui_app_pid" --key settingsAllowLanTitle --state checked --timeout 20
press settingsAllowLanTitle "the local network toggle"
ui_expect "local network access stayed allowed" --pid "$ui_app_pid" --key settingsAllowLanTitle --state checked --gone --timeout 20
ui_screenshot kill-switch-on
press navDashboard "the dashboard destination" --role "push button"
expect_status statusProtected "with the kill switch on" 30
tunnel_works 2 || fail "no ping through the tunnel with the kill switch on"

step "the engine dies while the server stops answering, kill switch on: blocked, nothing leaves but the tunnel's UDP"
ip netns exec "$R" nft delete table netdev "$watch"
watch_client_frames "$watch" cut
process="$(tunnel_pid)"
[ -n "$process" ] || fail "no tunnel process"
engine="$(pgrep -P "$process" -x wireguard-go || true)"
[ -n "$engine" ] || fail "no wireguard-go under the tunnel process"
kill -KILL "$engine"
expect_status statusInternetBlocked "the engine ended and the server does not answer" 30
ui_screenshot blocked
status_shows statusProtected && fail "the window shows connected while blocked"
ip netns exec "$R" nft reset counters table netdev "$watch" >/dev/null
set_leak_probes
# A ping into the tunnel too, so the tunnel has something to send.
start_probes "${leak_probes[@]}" "ping -c 1 -W 0.2 $LAB_TUNNEL_SERVER_ADDR"
sleep 3
stop_probes
expect_only_tunnel_frames "$watch"
expect_status statusInternetBlocked "after the probes" 1

step "connect pressed while blocked and the server still does not answer: connecting, then blocked again"
# The saved tunnel starts under the kill switch, so its failure leaves traffic blocked.
press homeConnectSemantic "connect while blocked" --role "push button"
expect_status homeConnectingStatus "after connect was pressed while blocked" 10
ui_screenshot connecting-while-blocked
expect_status statusInternetBlocked "the server did not answer the connect" 90
ui_screenshot blocked-after-connect
ip netns exec "$R" nft reset counters table netdev "$watch" >/dev/null
start_probes "${leak_probes[@]}" "ping -c 1 -W 0.2 $LAB_TUNNEL_SERVER_ADDR"
sleep 2
stop_probes
expect_only_tunnel_frames "$watch"

step "the server answers again: connected, traffic through the tunnel"
lift_drop
expect_status statusProtected "once the server answered again" 90
tunnel_works 3 || fail "the window showed connected again while no ping passed through the tunnel"

step "pressed again and confirmed: disconnected"
press homeDisconnectSemantic "disconnect" --role "push button"
ui_expect "the disconnect question did not show" --pid "$ui_app_pid" --role "push button" --key disconnectDialogConfirm --timeout 10
ui_screenshot disconnect-question
press disconnectDialogConfirm "confirm the disconnect" --role "push button"
expect_status statusNotProtected "after the disconnect" 30
expect_button homeConnectSemantic "after the disconnect" 5
ui_screenshot disconnected-again
tunnel_works 1 && fail "the tunnel still answers after the disconnect"

step "nothing of the run is left"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
