#!/usr/bin/env bash
# velmorvpn as built, started in the lab through the UI harness with the VPN service in the
# client namespace, as a person starts it from the desktop:
#   - signed out, the gate routes to "/welcome";
#   - with a stored session the backend has ended, the splash page shows while the gate
#     validates it (the backend holds the answer), then "/welcome";
#   - signed in without the VPN profile set up, the splash page shows while the backend is slow,
#     then "/onboarding/vpn-profile"; with it set up, the main screen;
#   - a second start brings the first window to the front and exits 0, leaving one process;
#   - without a tray, minimising leaves the program running, and a second start shows it again;
#   - without a tray, closing the window ends the program with 0.
# Screenshots of each step go to OUT-DIR. Afterwards nothing of the run is left.
#
# Usage: app_start_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "app_start_test.sh" "$@"
require_root "the start-up test"
require_tools ip nft wireguard-go curl
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vapp-start.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
# The route on which the gate validates a stored sign-in.
validation=/velmorvpnapi/api/authentication/client/details

teardown() { ui_lab_teardown "$1"; } # exit-code
trap_lab_cleanup

read_seed_account "$seed"

# A screen, by its heading (a catalogue key).
expect_screen() { # heading-key what
  ui_expect "$2: the screen titled by $1 did not show" --pid "$ui_app_pid" --role heading --key "$1" --timeout 30
}

# The splash page is named after the product, like the window it sits in. That it makes way is
# seen by the route's page showing: later screens may well carry the product's name too.
expect_splash() { # what screenshot-name
  ui_expect "$1: the splash page did not show" --pid "$ui_app_pid" --name VelmorVPN --in-window --timeout 20
  ui_screenshot "$2"
}

app_processes() { ui_app_processes "$app"; }

# The main screen of "/main": its rail's Dashboard destination, announced as a button.
expect_main_screen() { # what
  ui_expect "$1: the main screen did not show" --pid "$ui_app_pid" --role "push button" --key navDashboard --timeout 30
}

focus_on_first() { [ "$(ui_x11 focus-pid)" = "$first_pid" ]; }

stored() { ui_run "$seed_tool" show | head -n 1; }

ui_lab_up vapp_start_test

step "session up"
ui_session_up "$out" "$x11_tool"

step "signed out: the welcome page"
ui_start_app "$app" "$sock"
expect_screen welcomeTitle "signed out"
ui_screenshot signed-out-welcome
ui_close_app "signed out"

step "a session the backend has ended: the splash while the gate validates it, then the welcome page"
# shellcheck disable=SC2154 # $email and $password come from read_seed_account
ui_run "$seed_tool" sign-in "$email" "$password" --revoke >/dev/null || fail "the account could not be seeded"
# Within the time the gate waits for the validation, so the gate still sees the refusal.
backend_fault "{\"path\":\"$validation\",\"delayMs\":1500}"
ui_start_app "$app" "$sock"
expect_splash "a session the backend has ended" ended-session-splash
expect_screen welcomeTitle "a session the backend has ended"
ui_screenshot ended-session-welcome
ui_close_app "a session the backend has ended"
backend_clear_faults
[ "$(stored)" = signed-out ] || fail "the program kept the session the backend refused: $(stored)"

step "signed in, VPN profile not set up: the splash while the backend is slow, then the VPN-profile step"
ui_run "$seed_tool" sign-in "$email" "$password" >/dev/null || fail "the account could not be seeded"
# Longer than the gate waits for the validation: it then trusts the stored sign-in.
backend_fault "{\"path\":\"$validation\",\"delayMs\":5000}"
ui_start_app "$app" "$sock"
expect_splash "signed in, slow backend" signed-in-splash
expect_screen vpnProfileTitle "signed in, VPN profile not set up"
ui_screenshot signed-in-vpn-profile
ui_close_app "signed in, VPN profile not set up"
backend_clear_faults

step "signed in, VPN profile set up: the main screen"
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the account could not be seeded"
ui_start_app "$app" "$sock"
expect_main_screen "signed in, VPN profile set up"
ui_screenshot signed-in-main
first_pid="$ui_app_pid"
first_start="$ui_pid_start"

step "a second start brings the first window to the front and exits 0"
ui_x11 unfocus
[ "$(ui_x11 focus-pid)" = none ] || fail "the first window kept the keyboard focus"
ui_start_app "$app" "$sock"
second_pid="$ui_app_pid"
ui_exit_code "$second_pid" 20
[ "$ui_rc" = 0 ] || fail "the second start ended with $ui_rc, expected 0"
ui_app_pid="$first_pid"
alive "$first_pid" "$first_start" || fail "the first program ended"
[ "$(app_processes)" = "$first_pid" ] || fail "expected only the first program, found: $(app_processes | tr '\n' ' ')"
wait_until 10 focus_on_first || fail "the first window did not come to the front (focus: $(ui_x11 focus-pid))"
expect_main_screen "after the second start"
ui_screenshot second-start

step "without a tray, minimising leaves the program running; a second start shows it again"
windows_shown() { [ "$(ui_x11 shown "$first_pid")" = "$1" ]; } # count
ui_x11 minimise "$first_pid" >/dev/null || fail "the program shows no window to minimise"
wait_until 10 windows_shown 0 || fail "the window did not minimise"
ui_screenshot minimised
alive "$first_pid" "$first_start" || fail "minimising without a tray ended the program"
ui_start_app "$app" "$sock"
ui_exit_code "$ui_app_pid" 20
[ "$ui_rc" = 0 ] || fail "the start after minimising ended with $ui_rc, expected 0"
ui_app_pid="$first_pid"
wait_until 10 windows_shown 1 || fail "the minimised window did not come back (shown: $(ui_x11 shown "$first_pid"))"
expect_main_screen "after minimising"
ui_screenshot shown-after-minimise

step "without a tray, closing the window ends the program with 0"
ui_close_app "the window closed"
[ -z "$(app_processes)" ] || fail "a program is left: $(app_processes | tr '\n' ' ')"

step "nothing of the run is left"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
