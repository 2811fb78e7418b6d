#!/usr/bin/env bash
# The account's devices through the real window of velmorvpn as built, in the lab with the real
# VPN service, tunnel process, wireguard-go and local backend; every confirmation is the
# program's own. Other devices of the account are real clients of the backend (signed in, with a
# WireGuard key each). One start of the program:
#   - the backend's device limit (lowered to two) reached: connect shows the device-limit dialog;
#     its "Remove device" opens the active sessions, where another device is removed through its
#     confirmation (the backend no longer lists it, its sign-in has ended); at the limit again,
#     once another device has signed itself out, the dialog's "Try Again" connects;
#   - on the settings tab's active sessions: another device removed (the backend no longer lists
#     it, its sign-in has ended); this device removed while connected (signed out, no tunnel);
#   - signed in again through the social sign-in sheet, finished through the backend's control
#     route as the provider's page would;
#   - another device's code approved on "Add a device": that device signs in with it;
#   - "Sign Out All Devices": the other devices' sign-ins end at the backend, this one is signed out.
# Screenshots of each step go to OUT-DIR. Afterwards nothing of the run is left.
#
# Usage: account_flows_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
# VELMOR_DEVICE_CLIENT_ID: the client id the backend takes for device sign-in ("L" if unset).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "account_flows_test.sh" "$@"
require_root "the account flows test"
require_tools ip nft wireguard-go wg curl ping
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vaccount-flows.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
client_id="${VELMOR_DEVICE_CLIENT_ID:-L}"

teardown() { ui_lab_teardown "$1"; } # exit-code
trap_lab_cleanup

read_seed_account "$seed"

text() { ui_text "$1"; } # key
expect() { # what driver-arg...
  local what="$1"
  shift
  ui_expect "$what" --pid "$ui_app_pid" "$@"
}
press() { # what driver-arg...
  local what="$1"
  shift
  ui_driver press --pid "$ui_app_pid" --timeout 20 "$@" >/dev/null || fail "$what could not be pressed"
}
press_button() { press "$2" --role "push button" --key "$1"; } # key what
expect_status() { # status-key what timeout
  expect "$2: the status did not read $(text "$1")" --role label --key statusSemantic \
    --arg "status=$(text "$1")" --timeout "$3"
}
stored() { ui_run "$seed_tool" show | head -n 1; }
# Ended by the backend, the sign-in says so in an alert over the sign-in methods, which stay
# hidden from assistive technology until it is closed.
expect_session_ended() { # what
  expect "$1: the alert that the sign-in ended did not show" --role label --key authSessionEnded --timeout 30
  ui_screenshot "session-ended"
  press_button buttonOk "$1: the alert's OK"
  expect "the sign-in methods did not show after $1" --role heading --key signInMethodsTitle --timeout 10
}

# The backend's API as any client on the network reaches it: the answer's body in $api_body, its
# status in $api_status. Not in a subshell, so both stay set.
api_status=""
api_body=""
api() { # method path [curl-arg...]
  local method="$1" path="$2" answer
  shift 2
  answer="$(in_client curl -sS --max-time 10 --cacert "$LAB_CA_CERT" -X "$method" -H 'Content-Type: application/json' \
    -w '\n%{http_code}' "$@" "$LAB_API_URL$path")" || fail "$method $path did not reach the backend"
  api_status="${answer##*$'\n'}"
  api_body="${answer%$'\n'*}"
}
json_field() { sed -nE "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"([^\"]*)\".*/\1/p" <<<"$api_body"; } # key

# Another device of the account, as a client of the backend: its own sign-in and WireGuard key,
# a peer at the seed's first location. Its access token goes to WORK/token-UUID.
add_other_device() { # uuid name
  api POST /auth/login --data "{\"email\":\"$email\",\"password\":\"$password\"}"
  local token
  token="$(json_field access_token)"
  [ -n "$token" ] || fail "the device $2 could not sign in"
  sign_in_device "$1" "$2" "$token"
}
sign_in_device() { # uuid name token
  local key
  key="$(wg genkey | wg pubkey)"
  api POST /v1/vpn/provision-peer -H "Authorization: Bearer $3" --data "{\"public_key\":\"$key\",\"device_uuid\":\"$1\",\
\"device_name\":\"$2\",\"device_type\":\"desktop\",\"location_slug\":\"$location\"}"
  [ "$api_status" = 201 ] || fail "the device $2 got no peer: $api_status"
  printf '%s' "$3" >"$work/token-$1"
}
# True while the device's sign-in still opens the account.
signed_in() { # uuid
  api GET /v1/vpn/devices -H "Authorization: Bearer $(cat "$work/token-$1")"
  [ "$api_status" = 200 ]
}

# The account's devices at the backend, one "uuid name" line each (from its control route).
backend_devices() {
  ip netns exec "$LAB_SERVER_NS" curl -fsS --max-time 10 "$LAB_CONTROL_URL/control/peers" |
    "$ui_python" -c '
import json, sys
for peer in json.load(sys.stdin)["peers"]:
    if peer["email"] == sys.argv[1]:
        print(peer["deviceUuid"], peer["deviceName"])' "$email"
}
listed() { backend_devices | grep -q "^$1 "; } # uuid
expect_listed() { listed "$1" || fail "$2: the backend no longer lists $1: $(backend_devices | tr '\n' ';')"; }
expect_unlisted() { # uuid what
  unlisted() { ! listed "$1"; }
  wait_until 10 unlisted "$1" || fail "$2: the backend still lists $1"
}
set_device_limit() { backend_control PUT /control/device-limit "{\"limit\": $1}"; } # limit

our_tables() { in_client nft list tables | grep -F "$table" || true; }
no_tunnel() { [ -z "$(tunnel_pid)" ]; }
expect_no_tunnel() { # what
  wait_until 10 no_tunnel || fail "$1: a tunnel process is left: $(tunnel_pid)"
  ! in_client ip link show "$ifname" >/dev/null 2>&1 || fail "$1: the tunnel interface is left"
  [ -z "$(our_tables)" ] || fail "$1: nftables tables are left: $(our_tables)"
}
expect_connected() { # what
  expect_status statusProtected "$1" 60
  tunnel_works 3 || fail "$1: the window shows connected while no ping passes through the tunnel"
}

# The active sessions panel: a device's row and its removal through the program's confirmation.
row_remove=()
# A device's name comes from outside: it is shown isolated (FSI ... PDI) from the text around it.
fsi="$(printf '\342\201\250')"
pdi="$(printf '\342\201\251')"
remove_button() { row_remove=(--role "push button" --key deviceRemoveTooltip --description "$fsi$1$pdi"); } # device name
remove_device() { # name what
  remove_button "$1"
  press "$2: the remove button of $1" "${row_remove[@]}"
  expect "$2: the confirmation to remove $1 did not show" --role "push button" --key deviceRemoveConfirmButton \
    --timeout 10
  ui_screenshot "remove-$1-question"
  press_button deviceRemoveConfirmButton "$2: the confirmation's Remove"
}
open_active_sessions() { # what
  press_button navSettings "$1: the rail's settings"
  press "$1: the active sessions row" --key settingsActiveSessionsTitle
  expect "$1: the sign-out of all devices did not show" --role "push button" --key devicesSignOutAllTitle --timeout 20
}
close_panel() { # what
  press_button commonCloseTooltip "$1: the panel's close"
  expect "$1: the panel stayed" --role "push button" --key devicesSignOutAllTitle --gone --timeout 10
}

# The code a sign-in code label spells out to assistive technology ("B C D F - G H J K").
spoken_code() {
  ui_driver read --pid "$ui_app_pid" --role label --timeout 2 2>/dev/null |
    grep -oE '([A-Z] ){4}- ([A-Z] ){3}[A-Z]' | head -n 1 | tr -d ' ' || true
}

ui_lab_up vaccount_flows_test

step "two other devices of the account, the backend's limit at two; signed in with the VPN profile set up"
add_other_device kitchen-laptop-0001 "Kitchen laptop"
add_other_device office-desktop-0002 "Office desktop"
set_device_limit 2
ui_session_up "$out" "$x11_tool"
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the account could not be seeded"
ui_start_app "$app" "$sock"
expect "the dashboard did not show" --role "push button" --key homeConnectSemantic --timeout 40
# The usage notice comes in a build that sends usage statistics; acknowledged, it leaves the screen free.
if ui_driver wait --pid "$ui_app_pid" --role "push button" --key usageStatisticsNoticeTurnOff --timeout 3 >/dev/null 2>&1; then
  press_button buttonOk "the usage notice"
  expect "the usage notice stayed" --role "push button" --key buttonOk --gone --timeout 10
fi
expect_status statusNotProtected "before connecting" 20

step "connect at the device limit: the device-limit dialog; its Remove device opens the active sessions"
press_button homeConnectSemantic "connect"
expect "the device-limit dialog did not show" --role "push button" --key permissionDeclinedTryAgain --timeout 60
expect "the device-limit dialog does not show the backend's message" \
  --name "You have reached the limit of 2 devices. Remove a device to add this one." --timeout 5
ui_screenshot device-limit
expect_no_tunnel "at the device limit"
press_button deviceRemoveTooltip "the device-limit dialog's Remove device"
expect "the active sessions did not open from the device-limit dialog" --role "push button" \
  --key devicesSignOutAllTitle --timeout 20
remove_button "Kitchen laptop"
expect "the active sessions do not list the kitchen laptop" "${row_remove[@]}" --timeout 20
ui_screenshot active-sessions-from-limit

step "the kitchen laptop removed there through its confirmation: the backend no longer lists it"
remove_device "Kitchen laptop" "from the device-limit dialog"
expect "the removal did not say so" --key deviceRemoved --timeout 10
remove_button "Kitchen laptop"
expect "the kitchen laptop's row stayed" "${row_remove[@]}" --gone --timeout 20
expect_unlisted kitchen-laptop-0001 "removed from the device-limit dialog"
signed_in kitchen-laptop-0001 && fail "the removed kitchen laptop is still signed in"
expect_listed office-desktop-0002 "the kitchen laptop removed"
ui_screenshot kitchen-laptop-removed
close_panel "the active sessions from the device-limit dialog"

step "at the limit again, another device signed in meanwhile; the office desktop signs itself out: Try Again connects"
add_other_device garage-tablet-0003 "Garage tablet"
press_button homeConnectSemantic "connect at the limit again"
expect "the device-limit dialog did not show again" --role "push button" --key permissionDeclinedTryAgain --timeout 60
expect_no_tunnel "at the limit again"
api DELETE /v1/vpn/devices/office-desktop-0002 -H "Authorization: Bearer $(cat "$work/token-office-desktop-0002")"
[ "$api_status" = 200 ] || fail "the office desktop could not remove itself: $api_status"
ui_screenshot device-limit-again
press_button permissionDeclinedTryAgain "the device-limit dialog's Try Again"
expect "the device-limit dialog stayed after Try Again" --role "push button" --key permissionDeclinedTryAgain --gone \
  --timeout 10
expect_status statusProtected "Try Again" 60
tunnel_works 3 || fail "after Try Again the window shows connected while no ping passes through the tunnel"
ui_screenshot connected-after-try-again
# This device as the backend knows it: the device of the tunnel's key.
this_key="$(in_client wg show "$ifname" public-key)"
this_device="$(ip netns exec "$LAB_SERVER_NS" curl -fsS --max-time 10 "$LAB_CONTROL_URL/control/peers" |
  "$ui_python" -c '
import json, sys
for peer in json.load(sys.stdin)["peers"]:
    if peer["publicKey"] == sys.argv[1]:
        print(peer["deviceUuid"] + "\t" + peer["deviceName"])' "$this_key")"
this_uuid="${this_device%%$'\t'*}"
this_name="${this_device#*$'\t'}"
[ -n "$this_uuid" ] && [ -n "$this_name" ] && [ "$this_uuid" != "$this_device" ] ||
  fail "the backend has no device with the tunnel's key"

step "on the settings tab's active sessions: the garage tablet removed through its confirmation"
open_active_sessions "the settings tab"
remove_button "$this_name"
expect "the active sessions do not list this device ($this_name)" "${row_remove[@]}" --timeout 20
ui_screenshot active-sessions
remove_device "Garage tablet" "on the settings tab"
expect "the removal did not say so" --key deviceRemoved --timeout 10
remove_button "Garage tablet"
expect "the garage tablet's row stayed" "${row_remove[@]}" --gone --timeout 20
expect_unlisted garage-tablet-0003 "removed on the settings tab"
signed_in garage-tablet-0003 && fail "the removed garage tablet is still signed in"
expect_listed "$this_uuid" "the garage tablet removed"
tunnel_works 2 || fail "the tunnel stopped when another device was removed"
ui_screenshot garage-tablet-removed

step "this device removed while connected: signed out, no tunnel"
remove_device "$this_name" "this device"
expect_session_ended "removing this device"
ui_screenshot this-device-removed
expect_no_tunnel "this device removed"
tunnel_works 1 && fail "the tunnel still answers after this device was removed"
expect_unlisted "$this_uuid" "this device removed"
[ "$(stored)" = signed-out ] || fail "this device removed, a sign-in is still stored: $(stored)"

step "signed in again through the social sign-in sheet, finished as the provider's page would"
press_button socialGoogleContinue "Continue with Google"
shown_code=""
read_code() { shown_code="$(spoken_code)"; [ -n "$shown_code" ]; }
wait_until 30 read_code || fail "the social sign-in sheet showed no code"
ui_screenshot social-sheet
grep -q "user_code=$shown_code" "$out/opened-urls" 2>/dev/null ||
  fail "the browser was not opened at the code's page: $(cat "$out/opened-urls" 2>/dev/null)"
backend_control POST /control/device-approvals \
  "{\"email\":\"$email\",\"user_code\":\"$shown_code\",\"action\":\"approve\"}"
expect "the main screen did not show after the social sign-in" --role "push button" --key navDashboard --timeout 40
ui_screenshot social-signed-in
[ "$(stored)" = "signed-in $email" ] || fail "expected $email stored after the social sign-in, found: $(stored)"

step "another device's code approved on Add a device: that device signs in with it"
api POST /oauth/device/code --data "{\"client_id\":\"$client_id\",\"scope\":\"client\",\"device_name\":\"Living-room TV\"}"
[ "$api_status" = 200 ] || fail "the living-room TV got no code: $api_status $api_body"
granted_at=$SECONDS
device_code="$(json_field device_code)"
user_code="$(json_field user_code)"
[ -n "$device_code" ] && [ -n "$user_code" ] || fail "the code answer lacks its codes: $api_body"
press_button navSettings "the rail's settings"
press "the Add a device row" --key signInAddDeviceTitle
ui_driver type --pid "$ui_app_pid" --timeout 20 --role text --key signInApproveDeviceCodeLabel --text "$user_code" \
  >/dev/null || fail "the device code could not be typed in"
ui_screenshot approve-device
press_button approveTvApproveButton "Approve sign-in"
expect "the approval did not show as done" --role heading --key signInApproveDeviceApproved --timeout 20
ui_screenshot device-approved
# The TV polls no sooner than the code's interval after it got the code.
sleep $((granted_at + 6 - SECONDS > 0 ? granted_at + 6 - SECONDS : 0))
api POST /oauth/device/token --data "{\"client_id\":\"$client_id\",\
\"grant_type\":\"urn:ietf:params:oauth:grant-type:device_code\",\"device_code\":\"$device_code\"}"
token="$(json_field access_token)"
[ -n "$token" ] || fail "the approved living-room TV got no token: $api_status $api_body"
sign_in_device living-room-tv-0004 "Living-room TV" "$token"
press_button commonDoneButton "the approval's Done"
expect "the approval stayed after Done" --role heading --key signInApproveDeviceApproved --gone --timeout 10

step "Sign Out All Devices: the other devices' sign-ins end at the backend, this one is signed out"
open_active_sessions "sign out all"
remove_button "Living-room TV"
expect "the active sessions do not list the living-room TV" "${row_remove[@]}" --timeout 20
press_button devicesSignOutAllTitle "Sign Out All Devices"
expect "the confirmation to sign out all devices did not show" --role "push button" --key devicesSignOutAllConfirm \
  --timeout 10
ui_screenshot sign-out-all-question
press_button devicesSignOutAllConfirm "the confirmation's Sign Out All"
expect_session_ended "signing out all devices"
ui_screenshot signed-out-all
signed_in living-room-tv-0004 && fail "the living-room TV is still signed in after Sign Out All Devices"
[ -z "$(backend_devices)" ] || fail "the backend still lists devices: $(backend_devices | tr '\n' ';')"
[ "$(stored)" = signed-out ] || fail "signed out of all devices, a sign-in is still stored: $(stored)"
expect_no_tunnel "signed out of all devices"

step "nothing of the run is left"
ui_close_app "signed out"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
