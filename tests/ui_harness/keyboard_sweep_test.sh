#!/usr/bin/env bash
# velmorvpn as built, walked by keyboard in the lab as a person without a mouse and a screen
# reader would, once in English and once in Arabic (one program start each): every route and
# every overlay a person reaches there, from the welcome screen through the sign-in, the
# VPN-profile step and the first-run prompts to the three tabs, the settings' panels with their
# confirmations and the problem dialogs. On each, Tab walks the whole focus chain and Shift+Tab
# walks it back (atspi_driver.py walk):
#   - every control that takes the focus has a role it behaves as and a name in the language
#     shown;
#   - while an overlay shows, the focus stays inside it, and when it closes it is back on the
#     control that opened it;
#   - Return, Enter and Space press the focused button (a harmless one on each screen) and
#     Escape closes an overlay that may be dismissed.
# Every screen is walked even after one failed; the test fails at the end with all of them.
# Screenshots go to OUT-DIR.
#
# Usage: keyboard_sweep_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "keyboard_sweep_test.sh" "$@"
require_root "the keyboard sweep"
require_tools ip nft wireguard-go curl trayer
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vkeys.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
lang=en
defects=()

teardown() { ui_lab_teardown "$1"; } # exit-code
trap_lab_cleanup

read_seed_account "$seed"

expect() { # what driver-arg...
  local what="$1"
  shift
  ui_expect "$lang: $what" --pid "$ui_app_pid" --lang "$lang" "$@"
}

# A defect of a screen: noted, and the sweep goes on to the next.
defect() { # what
  echo "DEFECT ($lang): $1" >&2
  defects+=("$lang: $1")
}

keys() { ui_x11 keys "$ui_app_pid" "$@" >/dev/null || fail "$lang: the window does not have the keyboard focus"; }

# Tab until the control has the focus; a control the keyboard cannot reach is a defect of the
# screen, and the sweep cannot go on through it.
focus_to() { # what driver-selector...
  local what="$1"
  shift
  ui_driver focus-to --pid "$ui_app_pid" --lang "$lang" --keys-tool "$x11_tool" "$@" >/dev/null 2>"$work/focus.err" || {
    ui_screenshot "unreachable"
    fail "$lang: $what cannot be reached with Tab: $(cat "$work/focus.err")"
  }
}

# Focuses the button and presses it with the key.
press_with() { # key what driver-selector...
  local key="$1" what="$2"
  shift 2
  focus_to "$what" "$@"
  keys "$key"
}

# Presses the control with KEY from the keyboard; what it opens is ${then[@]} (driver wait
# arguments). When that does not come, the key did not press it: a defect of the control, which
# is then pressed through AT-SPI for the sweep to go on.
then=()
activate() { # key what opener-selector...
  local key="$1" what="$2"
  shift 2
  press_with "$key" "$what" "$@"
  if ! ui_driver wait --pid "$ui_app_pid" --lang "$lang" "${then[@]}" --timeout "${then_wait:-15}" >/dev/null 2>&1; then
    defect "$what: $key did not press it"
    ui_driver press --pid "$ui_app_pid" --lang "$lang" "$@" >/dev/null || fail "$lang: $what could not be pressed"
    expect "$what: pressed, it did not lead on" "${then[@]}" --timeout 30
  fi
}

# Tab round the screen and Shift+Tab back; with an overlay's title, the focus must stay in it.
walk() { # what [--within-key KEY | --within NAME]
  local what="$1"
  shift
  step "$lang: $what: Tab and Shift+Tab"
  if ui_driver walk --pid "$ui_app_pid" --lang "$lang" --keys-tool "$x11_tool" "$@" >"$work/walk.out" 2>"$work/walk.err"; then
    echo "  $(wc -l <"$work/walk.out") controls: $(paste -sd'|' "$work/walk.out" | sed 's/|/ > /g')"
  else
    cat "$work/walk.out"
    while IFS= read -r line; do
      defect "$what: ${line#atspi_driver: }"
    done <"$work/walk.err"
  fi
  ui_screenshot "$lang-$(tr ' ' '-' <<<"$what" | tr -cd '[:alnum:]-')"
}

# The control has the focus again, as after closing what it opened.
focus_back_on() { # what driver-selector...
  local what="$1"
  shift
  ui_driver wait --pid "$ui_app_pid" --lang "$lang" --state focused --timeout 5 "$@" >/dev/null 2>&1 ||
    defect "$what: the focus did not return to its opener: $(ui_driver focused --pid "$ui_app_pid" 2>&1 | head -n 1)"
}

# An overlay opened from the focused opener with KEY: walked inside, closed with Escape, the
# focus back on the opener. Its close button tells that it shows (its title may also name the
# row that opened it).
overlay_round() { # what key overlay-title-key close-key opener-selector...
  local what="$1" key="$2" title="$3" close="$4"
  shift 4
  then=(--role "push button" --key "$close")
  activate "$key" "the opener of $what" "$@"
  walk "$what" --within-key "$title"
  keys escape
  ui_driver wait --pid "$ui_app_pid" --lang "$lang" --role "push button" --key "$close" --gone \
    --timeout 10 >/dev/null 2>&1 || {
    defect "$what: Escape did not close it"
    return 0
  }
  focus_back_on "$what" "$@"
}

# One language's sweep, from a signed-out first start to the main screen and everything on it.
sweep() {
  step "$lang: first start, signed out: the welcome screen"
  # A first start: no sign-in stored and no preferences, so the welcome and the first-run
  # prompts come again.
  ui_run "$seed_tool" sign-out >/dev/null || fail "the seeding tool could not sign out"
  rm -rf "$ui_home/.config"
  ui_start "$out/velmorvpn-$lang.log" VELMORVPN_CONTROL_SOCKET="$sock" VELMORVPN_PUBLIC_IP_SERVICES="$LAB_IP_URLS" \
    ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=0 LANG="$locale" LANGUAGE="$lang" -- "$app"
  ui_app_pid="$ui_pid"
  expect "the welcome screen did not show" --role "push button" --key welcomeHaveAccount --timeout 40
  walk "welcome"
  then=(--role heading --key signInMethodsTitle)
  activate return "the welcome screen's sign-in" --role "push button" --key welcomeHaveAccount

  walk "sign-in methods"
  then=(--role "push button" --key loginSignInButton)
  activate space "the password link" --key signInPasswordLink

  # shellcheck disable=SC2154 # $email and $password come from read_seed_account
  ui_driver type --pid "$ui_app_pid" --lang "$lang" --role text --key loginEmailHint --text "$email" >/dev/null ||
    fail "$lang: the e-mail field could not be typed in"
  ui_driver type --pid "$ui_app_pid" --lang "$lang" --role "password text" --key loginPasswordHint \
    --text "not the password" >/dev/null || fail "$lang: the password field could not be typed in"
  walk "password sign-in"

  step "$lang: a refused password: the sign-in's problem"
  then=(--key loginInvalidCredentials)
  activate enter "the sign-in button" --role "push button" --key loginSignInButton
  ui_screenshot "$lang-sign-in-refused"
  walk "the refused sign-in's alert" --within-key appTitle
  keys escape
  ui_driver wait --pid "$ui_app_pid" --lang "$lang" --key loginInvalidCredentials --gone --timeout 10 >/dev/null 2>&1 || {
    defect "the refused sign-in's alert: Escape did not close it"
    ui_driver press --pid "$ui_app_pid" --lang "$lang" --role "push button" --key buttonOk >/dev/null ||
      fail "$lang: the refused sign-in's alert could not be closed"
  }
  focus_back_on "the refused sign-in's alert" --role "push button" --key loginSignInButton

  ui_driver type --pid "$ui_app_pid" --lang "$lang" --role "password text" --key loginPasswordHint \
    --text "$password" >/dev/null || fail "$lang: the password field could not be typed in"
  then=(--role "push button" --key vpnProfileAllowButton)
  activate return "the sign-in button" --role "push button" --key loginSignInButton
  walk "VPN-profile step"
  then=(--role "push button" --key trayPromptKeepMenuBar)
  activate return "the VPN profile's allow" --role "push button" --key vpnProfileAllowButton

  step "$lang: the first-run prompts"
  expect "the tray question did not show" --role "push button" --key trayPromptKeepMenuBar --timeout 40
  walk "tray question" --within-key trayPromptTitleMenuBar
  then=(--role "push button" --key trayPromptKeepMenuBar --gone)
  activate space "the tray question's keep" --role "push button" --key trayPromptKeepMenuBar
  if ui_driver wait --pid "$ui_app_pid" --lang "$lang" --role "push button" --key usageStatisticsNoticeTurnOff \
    --timeout 3 >/dev/null 2>&1; then
    walk "usage notice" --within-key settingsUsageStatisticsTitle
    then=(--role "push button" --key buttonOk --gone)
    activate return "the usage notice's OK" --role "push button" --key buttonOk
  fi

  step "$lang: the dashboard"
  expect "the main screen did not show" --role "push button" --key navDashboard --timeout 20
  walk "dashboard"

  step "$lang: the servers tab"
  then=(--role heading --key availableLocationsTitle)
  activate return "the rail's servers" --role "push button" --key navServers
  walk "servers"

  step "$lang: the settings tab and its panels"
  then=(--key settingsLanguageRowTitle)
  activate space "the rail's settings" --role "push button" --key navSettings
  walk "settings"
  overlay_round "the language panel" return settingsLanguageRowTitle commonCloseTooltip --key settingsLanguageRowTitle
  overlay_round "the account security panel" space settingsAccountSecurityTitle commonCloseTooltip --key settingsAccountSecurityTitle
  overlay_round "the active sessions panel" return settingsActiveSessionsTitle commonCloseTooltip --key settingsActiveSessionsTitle

  step "$lang: a backend outage: the connection's problem banner"
  backend_fault '{"path": "/velmorvpnapi/", "status": 503}'
  then=(--role "push button" --key homeConnectSemantic)
  activate return "the rail's dashboard" --role "push button" --key navDashboard
  then=(--key vpnErrorServerUnavailable)
  then_wait=90 activate return "the connect button" --role "push button" --key homeConnectSemantic
  # A banner on the page, not an overlay: its Close is one more control of the dashboard.
  walk "dashboard with the outage's banner"
  then=(--key vpnErrorServerUnavailable --gone)
  activate return "the outage banner's close" --role "push button" --key commonCloseTooltip
  backend_clear_faults

  step "$lang: connected: the disconnect confirmation"
  then=(--role label --key statusSemantic --arg "status=$(ui_text statusProtected "$lang")")
  then_wait=60 activate space "the connect button" --role "push button" --key homeConnectSemantic
  walk "dashboard, connected"
  overlay_round "the disconnect confirmation" return disconnectDialogTitle disconnectDialogCancelTooltip --role "push button" --key homeDisconnectSemantic
  then=(--role "push button" --key disconnectDialogConfirm)
  activate return "the disconnect button" --role "push button" --key homeDisconnectSemantic
  then=(--role label --key statusSemantic --arg "status=$(ui_text statusNotProtected "$lang")")
  activate space "the disconnect confirmation's confirm" --role "push button" --key disconnectDialogConfirm

  step "$lang: quit from the tray"
  ui_tray_menu "$ui_app_pid" quit "$lang: quit"
  ui_exit_code "$ui_app_pid" 30
  [ "$ui_rc" = 0 ] || fail "$lang: quit from the tray ended the program with $ui_rc, expected 0"
}

ui_lab_up vkeys_sweep_test

step "session up, with a system tray on its X server"
ui_session_up "$out" "$x11_tool"
ui_tray_up
ui_driver apps >/dev/null
started="$(date +%s)"

lang=en locale=en_US.UTF-8
sweep
lang=ar locale=ar_EG.UTF-8
sweep
echo "the sweep took $(($(date +%s) - started)) s"

if [ "${#defects[@]}" -gt 0 ]; then
  printf '%s\n' "${defects[@]}" >"$out/defects.txt"
  fail "${#defects[@]} defects of the screens: $(printf '\n  %s' "${defects[@]}")"
fi

step "nothing of the run is left"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
