#!/usr/bin/env bash
# velmorvpn as built, signed in from another device in the lab, with the VPN service in the client
# namespace: signed out, "I already have an account" and the device tile show a sign-in code; the
# backend's approval of that code, sent as another signed-in account, signs the window in as that
# account and the main screen shows. Screenshots of each step go to OUT-DIR. Afterwards nothing of
# the run is left.
#
# Usage: device_sign_in_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "device_sign_in_test.sh" "$@"
require_root "the device sign-in test"
require_tools ip nft wireguard-go curl
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vdev-sign-in.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""

teardown() { ui_lab_teardown "$1"; } # exit-code
trap_lab_cleanup

# The approving account: the seed's second one.
approver="$(grep -o '"email"[[:space:]]*:[[:space:]]*"[^"]*"' "$seed" | sed -n 2p | sed -E 's/.*"([^"]*)"$/\1/')"
approver_password="$(grep -o '"password"[[:space:]]*:[[:space:]]*"[^"]*"' "$seed" | sed -n 2p | sed -E 's/.*"([^"]*)"$/\1/')"
[ -n "$approver" ] && [ -n "$approver_password" ] || fail "the seed has no second account"

press() { # key what [driver-arg...]
  local key="$1" what="$2"
  shift 2
  ui_driver press --pid "$ui_app_pid" --key "$key" "$@" --timeout 20 >/dev/null || fail "$what could not be pressed"
}

stored() { ui_run "$seed_tool" show | head -n 1; }

# The code the window shows, as XXXX-XXXX, once it shows. Assistive technology hears it spelt
# out, one character at a time ("Sign-in code B C D F - G H J K").
shown_code=""
read_code() {
  shown_code="$(ui_driver read --pid "$ui_app_pid" --role label --timeout 2 2>/dev/null |
    grep -oE '([A-Z] ){4}- ([A-Z] ){3}[A-Z]' | head -n 1 | tr -d ' ' || true)"
  [ -n "$shown_code" ]
}

# The backend's API as any client on the network reaches it.
api() { # method path [curl-arg...]
  local method="$1" path="$2"
  shift 2
  in_client curl -sS --max-time 10 --cacert "$LAB_CA_CERT" -X "$method" -H 'Content-Type: application/json' \
    "$@" "$LAB_API_URL$path"
}

ui_lab_up vdev_sign_in_test

step "session up, signed out; the approving account has set its VPN profile up on this computer before"
ui_session_up "$out" "$x11_tool"
ui_run "$seed_tool" sign-in "$approver" "$approver_password" --profile-setup-done >/dev/null ||
  fail "the approving account could not be seeded"
ui_run "$seed_tool" sign-out >/dev/null || fail "the seeded sign-in could not be forgotten"
[ "$(stored)" = signed-out ] || fail "expected no stored sign-in, found: $(stored)"

step "the welcome page, then the sign-in methods, then the device sign-in: a code shows"
ui_start_app "$app" "$sock"
press welcomeHaveAccount "the welcome page's sign-in" --role "push button"
press signInDeviceOptionTitle "the device sign-in tile" --role "push button"
ui_expect "the device sign-in screen did not show" --pid "$ui_app_pid" --role heading --name "Approve this computer" \
  --timeout 20
wait_until 30 read_code || fail "no sign-in code showed"
ui_screenshot device-code
[ "$(stored)" = signed-out ] || fail "signed in before any approval: $(stored)"

step "the code approved by another signed-in account signs the window in as that account"
login="$(api POST /auth/login --data "{\"email\":\"$approver\",\"password\":\"$approver_password\"}")" ||
  fail "the approving account could not sign in"
token="$(sed -nE 's/.*"access_token"[[:space:]]*:[[:space:]]*"([^"]*)".*/\1/p' <<<"$login")"
[ -n "$token" ] || fail "the approving account's sign-in gave no token"
answer="$(api POST /v1/device-approvals -H "Authorization: Bearer $token" \
  --data "{\"user_code\":\"$shown_code\",\"action\":\"approve\"}")" || fail "the approval call failed"
grep -q '"result"[[:space:]]*:[[:space:]]*"approved"' <<<"$answer" || fail "the approval was refused: $answer"
ui_expect "the main screen did not show after the approval" --pid "$ui_app_pid" --role "push button" \
  --key navDashboard --timeout 40
ui_screenshot signed-in-main
[ "$(stored)" = "signed-in $approver" ] || fail "expected the approving account stored, found: $(stored)"

step "nothing of the run is left"
ui_close_app "signed in"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
