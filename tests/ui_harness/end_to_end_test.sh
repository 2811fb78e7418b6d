#!/usr/bin/env bash
# A person's day with velmorvpn as built, driven through its window in the lab as assistive
# technology does (controls found by role and the label of the active language), with the real
# VPN service, tunnel process, wireguard-go and local backend, and a system tray on the X server:
#   - first start: welcome, sign in with the password, the VPN-profile step, the main screen;
#   - quick connect: connected, and traffic flows through the tunnel;
#   - the kill switch turned on in settings; another location picked on the servers tab while
#     connected: switched in place, the tunnel at the new location; disconnect; kill switch off;
#   - the language changed to Arabic (controls then found by their Arabic labels) and back;
#   - a backend outage: connect shows the error, and once the backend is back it connects;
#   - quit from the tray while connected: the tunnel goes first, the program ends with 0;
#   - a second start shows the first window and ends with 0;
#   - sign out while connected: the sign-in methods screen, the tunnel gone.
# After each step nothing of ours is left that should not be (processes, nftables tables). Each
# step's screenshot goes to OUT-DIR.
#
# Usage: end_to_end_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "end_to_end_test.sh" "$@"
require_root "the end-to-end test"
require_tools ip nft wireguard-go curl ping trayer
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vend-to-end.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
lang=en

teardown() { ui_lab_teardown "$1"; } # exit-code
trap_lab_cleanup

read_seed_account "$seed"

ui_seed_last_location "$seed"

text() { ui_text "$1" "$lang"; } # key

# The controls, by role and the label of the active language.
expect() { # what driver-arg...
  local what="$1"
  shift
  ui_expect "$what" --pid "$ui_app_pid" --lang "$lang" "$@"
}
shows() { # driver-arg...
  ui_driver wait --pid "$ui_app_pid" --lang "$lang" "$@" >/dev/null 2>&1
}
press() { # what driver-arg...
  local what="$1"
  shift
  ui_driver press --pid "$ui_app_pid" --lang "$lang" --timeout 20 "$@" >/dev/null ||
    fail "$what could not be pressed"
}
press_button() { press "$2" --role "push button" --key "$1"; } # key what
type_into() { # what text driver-arg...
  local what="$1" value="$2"
  shift 2
  ui_driver type --pid "$ui_app_pid" --lang "$lang" --timeout 20 --text "$value" "$@" >/dev/null ||
    fail "$what could not be typed in"
}
expect_status() { # status-key what timeout
  expect "$2: the status did not read $(text "$1")" --role label --key statusSemantic \
    --arg "status=$(text "$1")" --timeout "$3"
}
status_shows() { shows --role label --key statusSemantic --arg "status=$(text "$1")" --timeout 0.1; }
to_destination() { press_button "$1" "the rail's $1"; } # nav-key

# What of ours runs and is set up in the client namespace.
our_tables() { in_client nft list tables | grep -F "$table" || true; }
expect_no_tunnel() { # what
  wait_until 10 no_tunnel || fail "$1: a tunnel process is left: $(tunnel_pid)"
  no_tables() { [ -z "$(our_tables)" ]; }
  wait_until 5 no_tables || fail "$1: nftables tables are left: $(our_tables)"
  ! in_client ip link show "$ifname" >/dev/null 2>&1 || fail "$1: the tunnel interface is left"
}
no_tunnel() { [ -z "$(tunnel_pid)" ]; }
expect_one_tunnel() { # what
  local tunnels
  tunnels="$(tunnel_pid | wc -l)"
  [ "$tunnels" = 1 ] || fail "$1: $tunnels tunnel processes, expected 1"
}
# Only the session's own processes (noted before the first start), the service, the tunnel's
# processes when $2 says so, and the program(s) given run in the client namespace.
expect_only_ours() { # what tunnel|no-tunnel pid...
  local what="$1" with="$2" pid allowed
  shift 2
  for pid in $(ip netns pids "$LAB_CLIENT_NS"); do
    for allowed in "${session_pids[@]}" "$service_pid" "$@"; do
      [ "$pid" = "$allowed" ] && continue 2
    done
    if [ "$with" = tunnel ] && [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" =~ ^(velmorvpn-tunne|wireguard-go)$ ]]; then
      continue
    fi
    fail "$what: a process is left in the client namespace: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}

tunnel_key() { in_client wg show "$ifname" public-key; }
# Where the backend has the tunnel's peer.
# shellcheck disable=SC2154 # $email comes from read_seed_account
peer_location() { ui_backend_peers "$email" | awk -v k="$(tunnel_key)" '$2 == k {print $1}'; }

connect_and_verify() { # what
  press_button homeConnectSemantic "$1: connect"
  expect_status statusProtected "$1" 60
  tunnel_works 3 || fail "$1: the window shows connected while no ping passes through the tunnel"
  expect_one_tunnel "$1"
}

disconnect_and_confirm() { # what
  press_button homeDisconnectSemantic "$1: disconnect"
  expect "$1: the disconnect question did not show" --role "push button" --key disconnectDialogConfirm --timeout 10
  press_button disconnectDialogConfirm "$1: the disconnect question's confirm"
  expect_status statusNotProtected "$1" 30
}

ui_lab_up vend_to_end_test

step "session up, with a system tray on its X server"
ui_session_up "$out" "$x11_tool"
ui_tray_up
# The accessibility bus starts its registry on the first question.
ui_driver apps >/dev/null
mapfile -t session_pids < <(ip netns pids "$LAB_CLIENT_NS" | grep -vx "$service_pid")

step "first start: the welcome screen"
ui_start_app "$app" "$sock"
first_pid="$ui_app_pid"
expect "the welcome screen did not show" --role "push button" --key welcomeHaveAccount --timeout 40
ui_screenshot welcome

step "sign in with the password: the VPN-profile step"
press_button welcomeHaveAccount "the welcome screen's sign-in"
press_button signInPasswordLink "the sign-in methods' password link"
expect "the password sign-in did not show" --role "push button" --key loginSignInButton --timeout 20
type_into "the e-mail field" "$email" --role text --key loginEmailHint
type_into "the password field" "$password" --role "password text" --key loginPasswordHint
ui_screenshot sign-in-filled
press_button loginSignInButton "the sign-in button"
expect "the VPN-profile step did not show" --role "push button" --key vpnProfileAllowButton --timeout 40
ui_screenshot vpn-profile
expect_only_ours "signed in" no-tunnel "$first_pid"
expect_no_tunnel "signed in"

step "the VPN profile allowed: the main screen"
press_button vpnProfileAllowButton "the VPN profile's allow"
# The first-run questions stand over the main screen, which is hidden from assistive technology
# until they are answered.
ui_answer_first_start "$first_pid"
expect "the main screen did not show" --role "push button" --key navDashboard --timeout 40
expect_status statusNotProtected "the main screen" 20
ui_screenshot main
expect_no_tunnel "the main screen"
expect_only_ours "the main screen" no-tunnel "$first_pid"

step "quick connect: connected, traffic through the tunnel"
connect_and_verify "quick connect"
ui_screenshot connected
expect_only_ours "connected" tunnel "$first_pid"

[ "$(in_client wg show "$ifname" peers)" = "$LAB_WG_PUBLIC_KEY" ] || fail "quick connect: the tunnel's peer is not the lab's server"
quick_location="$(peer_location)"
[ -n "$quick_location" ] || fail "quick connect: the tunnel's key is no peer of the account's"
[ "$quick_location" != "$target" ] && [ "$quick_location" != "$target_region" ] ||
  fail "quick connect chose $target_label, which the switch below needs to be elsewhere"

step "the kill switch turned on in settings while connected: still connected, its table in place"
to_destination navSettings
expect "the kill switch toggle did not show" --key settingsKillSwitchTitle --timeout 20
press "the kill switch toggle" --key settingsKillSwitchTitle
expect "the kill switch did not turn on" --key settingsKillSwitchTitle --state checked --timeout 20
ui_screenshot kill-switch-on
have_table() { [ -n "$(our_tables)" ]; }
wait_until 10 have_table || fail "the kill switch is on, but no nftables table of ours is in place"
to_destination navDashboard
expect_status statusProtected "with the kill switch on" 30
tunnel_works 2 || fail "no ping through the tunnel with the kill switch on"

step "$target_label picked on the servers tab under the kill switch: switched in place"
tunnel_before="$(tunnel_pid)"
index_before="$(ifindex "$ifname")"
to_destination navServers
card=(--role "push button" --key serverCardSemanticLabel --arg "server=$target_label")
expect "the card of $target_label did not show" "${card[@]}" --timeout 60
press "the card of $target_label" "${card[@]}"
expect "$target_label did not read as selected" "${card[@]}" --description-key serverCardSelectedStatus --timeout 10
ui_screenshot location-selected
press_button serverCardConnectButton "the Connect button of $target_label"
expect "the servers tab stayed after Connect" --role heading --key availableLocationsTitle --gone --timeout 10
expect_status statusProtected "switched to $target_label" 60
# One key per device: the backend moves the account's peer to the new location.
switched_to() { [[ "$(peer_location)" =~ ^($target|$target_region)$ ]]; }
wait_until 30 switched_to || fail "the tunnel's peer is for \"$(peer_location)\", not for $target ($target_region)"
[ "$(tunnel_pid)" = "$tunnel_before" ] && [ "$(ifindex "$ifname")" = "$index_before" ] ||
  fail "the switch did not keep the tunnel process and its interface"
tunnel_works 3 || fail "no ping through the tunnel after the switch"
have_table || fail "the kill switch's table went in the switch"
to_destination navServers
expect "$target_label did not read as connected" "${card[@]}" --description-key serverCardConnectedStatus --timeout 20
ui_screenshot switched
to_destination navDashboard

step "disconnect: no tunnel left; the kill switch's table goes when it is turned off"
disconnect_and_confirm "disconnect"
ui_screenshot disconnected
wait_until 10 no_tunnel || fail "a tunnel process is left after the disconnect: $(tunnel_pid)"
tunnel_works 1 && fail "the tunnel still answers after the disconnect"
to_destination navSettings
press "the kill switch toggle" --key settingsKillSwitchTitle
expect "the kill switch did not turn off" --key settingsKillSwitchTitle --state checked --gone --timeout 20
ui_screenshot kill-switch-off
expect_no_tunnel "kill switch off"
expect_only_ours "kill switch off" no-tunnel "$first_pid"

# Picks a language on the settings tab's language panel by its own name; the chain then finds
# controls by that language's labels.
choose_language() { # code endonym
  to_destination navSettings
  press "the language row" --key settingsLanguageRowTitle
  expect "the language panel did not show" --role heading --key languagePanelLanguagesTitle --timeout 20
  ui_screenshot "language-panel-$lang"
  press "the option $2" --name "$2"
  lang="$1"
  expect "the language panel stayed after choosing $2" --role heading --key languagePanelLanguagesTitle --gone \
    --timeout 20
  expect "the rail is not in $2" --role "push button" --key navDashboard --timeout 20
}

step "the language changed to Arabic: the window and its controls in Arabic"
choose_language ar "العربية"
ui_screenshot settings-ar
to_destination navDashboard
expect_status statusNotProtected "in Arabic" 20
expect "the connect button is not in Arabic" --role "push button" --key homeConnectSemantic --timeout 10
ui_screenshot dashboard-ar
to_destination navServers
expect "the servers tab is not in Arabic" --role heading --key availableLocationsTitle --timeout 20
ui_screenshot servers-ar
expect_no_tunnel "in Arabic"
expect_only_ours "in Arabic" no-tunnel "$first_pid"

step "and back to English"
choose_language en English
to_destination navDashboard
expect_status statusNotProtected "back in English" 20
ui_screenshot dashboard-en

step "a backend outage: connect shows the error and leaves no tunnel"
backend_fault '{"path": "/velmorvpnapi/", "status": 503}'
press_button homeConnectSemantic "connect during the outage"
expect "the outage's error did not show" --role label --key vpnErrorServerUnavailable --timeout 90
ui_screenshot outage-error
expect_no_tunnel "the outage"
expect_only_ours "the outage" no-tunnel "$first_pid"

step "the backend back: the error closed, connect connects"
backend_clear_faults
press_button commonCloseTooltip "the error's close"
expect "the outage's error stayed" --role label --key vpnErrorServerUnavailable --gone --timeout 10
expect_status statusNotProtected "after the outage's error" 10
connect_and_verify "after the outage"
ui_screenshot connected-after-outage

step "quit from the tray while connected: the tunnel goes first, the program ends with 0"
ui_tray_menu "$first_pid" quit "quit while connected"
ui_exit_code "$first_pid" 30
[ "$ui_rc" = 0 ] || fail "quit from the tray ended the program with $ui_rc, expected 0"
# Checked the moment the program has gone: the tunnel was taken down before it ended.
no_tunnel || fail "the program ended with its tunnel still up: $(tunnel_pid)"
expect_no_tunnel "quit while connected"
expect_only_ours "quit while connected" no-tunnel

step "started again: signed in, the main screen; connected"
ui_start_app "$app" "$sock"
again_pid="$ui_app_pid"
again_log="$ui_out/velmorvpn-$ui_app_starts.log"
expect "the main screen did not show on the next start" --role "push button" --key navDashboard --timeout 40
expect_status statusNotProtected "the next start" 20
connect_and_verify "connect on the next start"
ui_screenshot started-again

step "a second start shows the first window and ends with 0"
ui_x11 close "$again_pid" >/dev/null || fail "the program shows no window to close"
windows_shown() { [ "$(ui_x11 shown "$again_pid")" = "$1" ]; }
wait_until 10 windows_shown 0 || fail "closed with the tray, the window still shows"
expect "closed to the tray, the main screen still shows" --role "push button" --key navDashboard --gone --timeout 10
ui_start_app "$app" "$sock"
second_pid="$ui_app_pid"
ui_exit_code "$second_pid" 30
[ "$ui_rc" = 0 ] || fail "the second start ended with $ui_rc, expected 0"
ui_app_pid="$again_pid"
wait_until 10 windows_shown 1 || fail "the second start did not show the first window"
expect "the first window's main screen did not come back" --role "push button" --key navDashboard --timeout 20
expect_status statusProtected "shown by the second start" 10
ui_screenshot shown-by-second-start
expect_only_ours "the second start" tunnel "$again_pid"

step "sign out while connected: the sign-in methods screen, the tunnel gone, this device released"
signed_out_key="$(tunnel_key)"
to_destination navSettings
press_button settingsSignOutButton "the settings' sign out"
expect "the sign-in methods screen did not show" --role heading --key signInMethodsTitle --timeout 30
ui_screenshot signed-out
# The backend drops the device's peer before it answers its release: a release sent through the
# tunnel waits out its whole limit for nothing and is logged as not confirmed.
ui_backend_peers "$email" | grep -qF "$signed_out_key" && fail "the backend still has the signed-out device's peer"
grep -q "This device was released on sign-out" "$again_log" ||
  fail "the program did not log this device's release: $(grep -i "sign-out" "$again_log" | tail -n 5)"
! grep -E "not released|not confirmed" "$again_log" || fail "the program logged the release as failed"
expect_no_tunnel "signed out"
tunnel_works 1 && fail "the tunnel still answers after the sign-out"
expect_only_ours "signed out" no-tunnel "$again_pid"

step "quit from the tray: nothing of the run is left"
ui_tray_menu "$again_pid" quit "quit when signed out"
ui_exit_code "$again_pid" 30
[ "$ui_rc" = 0 ] || fail "quit from the tray ended the program with $ui_rc, expected 0"
[ -z "$(ui_app_processes "$app")" ] || fail "a program is left: $(ui_app_processes "$app" | tr '\n' ' ')"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
