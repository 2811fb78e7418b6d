#!/usr/bin/env bash
# velmorvpn as built, started in the lab through the UI harness, signed in with the VPN profile
# set up, before any system tray is on the X server (a panel that starts after an autostarted
# program):
#   - without a tray the main screen asks nothing about one and no icon shows;
#   - a tray appearing later (trayer, an XEmbed tray) brings the first-run question; kept there,
#     the icon shows in the tray;
#   - the rail tells assistive technology which destination is the current one;
#   - closing the window hides it to the tray and the program runs on; the tray's menu opens it;
#   - minimising the window hides it to the tray too; the tray's menu opens it again;
#   - the tray going away brings a window hidden there back; the tray back, so is the icon;
#   - the tray's "quit" ends the program with 0.
# Screenshots of each step go to OUT-DIR. Afterwards nothing of the run is left.
#
# Usage: tray_window_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "tray_window_test.sh" "$@"
require_root "the tray and window test"
require_tools ip nft wireguard-go curl trayer
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vapp-tray.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""

teardown() { ui_lab_teardown "$1"; } # exit-code
trap_lab_cleanup

read_seed_account "$seed"

app_processes() { ui_app_processes "$app"; }

app_alive() { alive "$app_pid" "$app_start"; }
windows_shown() { [ "$(ui_x11 shown "$app_pid")" = "$1" ]; } # count
in_tray() { ui_x11 in-tray "$app_pid" >/dev/null 2>&1; }

# The main screen's rail, as assistive technology finds it: showing, or gone with the window.
expect_main_screen() { # what [--gone]
  local what="$1"
  shift
  ui_expect "$what" --pid "$app_pid" --role "push button" --key navDashboard --timeout 30 "$@"
}

tray_menu() { ui_tray_menu "$app_pid" "$@"; } # open|quit what

hidden_to_tray() { # what
  wait_until 10 windows_shown 0 || fail "$1: the window still shows"
  expect_main_screen "$1: the main screen still shows to assistive technology" --gone
  app_alive || fail "$1: the program ended"
  in_tray || fail "$1: the icon left the tray"
}

opened_from_tray() { # what
  tray_menu open "$1"
  wait_until 10 windows_shown 1 || fail "$1: the window did not come back (shown: $(ui_x11 shown "$app_pid"))"
  expect_main_screen "$1: the main screen did not come back"
}

ui_lab_up vapp_tray_test

step "session up, its X server without a system tray"
ui_session_up "$out" "$x11_tool"

step "signed in, VPN profile set up, no tray yet: the main screen asks nothing about a tray"
# shellcheck disable=SC2154 # $email and $password come from read_seed_account
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the account could not be seeded"
ui_start_app "$app" "$sock"
app_pid="$ui_app_pid"
app_start="$ui_pid_start"
expect_main_screen "the main screen did not show"
# The usage notice of a build that sends usage statistics comes first now; acknowledged.
if ui_driver wait --pid "$app_pid" --role "push button" --key usageStatisticsNoticeTurnOff --timeout 5 \
  >/dev/null 2>&1; then
  ui_driver press --pid "$app_pid" --role "push button" --key buttonOk >/dev/null ||
    fail "the usage notice could not be closed"
  ui_expect "the usage notice stayed" --pid "$app_pid" --role "push button" --key buttonOk --gone --timeout 10
fi
! ui_driver wait --pid "$app_pid" --role "push button" --key trayPromptKeepMenuBar --timeout 3 >/dev/null 2>&1 ||
  fail "the tray question showed without a tray"
! in_tray || fail "an icon without a tray"
ui_screenshot no-tray

step "a tray appears after the program: the question comes, and kept there the icon shows"
ui_tray_up
# The tray question stands over the main screen, hidden from assistive technology until answered.
ui_answer_first_start "$app_pid"
expect_main_screen "the main screen did not show after the tray question"
wait_until 10 in_tray || fail "kept in the tray, the program shows no icon there"
ui_screenshot kept-in-tray

step "the rail tells assistive technology which destination is current"
ui_expect "the dashboard is not the selected destination" --pid "$app_pid" --role "push button" --key navDashboard \
  --state selected --timeout 10
ui_driver press --pid "$app_pid" --role "push button" --key navServers >/dev/null || fail "the servers destination could not be pressed"
ui_expect "the servers destination did not become the selected one" --pid "$app_pid" --role "push button" \
  --key navServers --state selected --timeout 10
ui_expect "the dashboard stayed selected" --pid "$app_pid" --role "push button" --key navDashboard \
  --state selected --gone --timeout 10

step "with the icon in the tray, closing the window hides it and the tray's menu opens it"
ui_x11 close "$app_pid" >/dev/null || fail "the program shows no window to close"
hidden_to_tray "closed"
ui_screenshot closed-to-tray
opened_from_tray "opened after closing"
ui_screenshot opened-after-close

step "minimising the window hides it to the tray too"
ui_x11 minimise "$app_pid" >/dev/null || fail "the program shows no window to minimise"
hidden_to_tray "minimised"
opened_from_tray "opened after minimising"
ui_screenshot opened-after-minimise

step "the tray goes while the window is hidden there: the window comes back; the tray is back, so is the icon"
ui_x11 close "$app_pid" >/dev/null || fail "the program shows no window to close"
hidden_to_tray "closed before the tray goes"
stop_own "$ui_tray_pid" "$ui_tray_start"
wait_until 10 windows_shown 1 || fail "the tray went away and the hidden window did not come back"
expect_main_screen "the main screen did not come back when the tray went"
app_alive || fail "the program ended with the tray"
ui_screenshot tray-gone
ui_tray_up
wait_until 10 in_tray || fail "the tray came back and the icon did not"
ui_screenshot tray-back

step "the tray's quit ends the program with 0"
tray_menu quit "quit"
ui_exit_code "$app_pid" 15
[ "$ui_rc" = 0 ] || fail "quit from the tray ended the program with $ui_rc, expected 0"
[ -z "$(app_processes)" ] || fail "a program is left: $(app_processes | tr '\n' ' ')"

step "nothing of the run is left"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
