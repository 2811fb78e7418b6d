#!/usr/bin/env bash
# The UI harness on its own small program, started the way the real program is: in the lab's
# client namespace, inside a session with an X server, a session bus, a keyring and the
# accessibility bus. The seeding tool stores and forgets an account's sign-in through the client
# library; the driver finds the program's controls by role and name (or a key of the text
# catalogue), presses a button and sees the label change; a wait that cannot be met fails in
# time and says what showed; the keyboard focus can be taken away; closing the window as a
# window manager would ends the program with 0; all that beside another root's X server on the
# same display number. Afterwards nothing of the session is left.
#
# Usage: harness_test.sh BACKEND FIXTURE X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

backend="${1:?usage: harness_test.sh BACKEND FIXTURE X11-TOOL SEED-TOOL OUT-DIR}"
fixture="${2:?}"
x11_tool="${3:?}"
seed_tool="${4:?}"
out="${5:?}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
require_root "the UI harness"
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vui-harness.XXXXXX)"
run="$work/run"

teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    ui_show_tree
    show_logs 30 "$out/fixture.log" "$work/ui/session.log" "$work/ui/xvfb.log" "$run/backend.log"
  fi
  ui_session_down
  stop_own "$foreign_x_pid" "$foreign_x_start"
}
foreign_x_pid=""
foreign_x_start=""
trap_lab_cleanup

read_seed_account "$seed"

# The stored state as the seeding tool reads it, on one line.
stored() { ui_run "$seed_tool" show | tr '\n' ' ' | sed 's/ $//'; }

expect_stored() { # expected what
  local got
  got="$(stored)" || fail "the seeding tool could not read the store"
  [ "$got" = "$1" ] || fail "$2: the store holds \"$got\", expected \"$1\""
}

step "lab up"
"$lab" up "$run" --backend "$backend" --no-lan
# shellcheck source=/dev/null
. "$run/lab.env"

step "session up: X server, session bus, keyring, accessibility bus"
ui_session_up "$out" "$x11_tool"

step "another root's X server on the same display number, its abstract socket in this network namespace"
# As a second checkout's tests in a chroot would have it: its own /tmp, so its lock file does
# not keep ours off the number. The harness's clients must still reach only the session's server.
require_tools unshare
# shellcheck disable=SC2016 # expanded by that shell
unshare -m sh -c 'mount -t tmpfs tmpfs /tmp && exec Xvfb "$1" -screen 0 320x200x24 -nolisten tcp' sh "$ui_display" \
  </dev/null >"$work/foreign-x.log" 2>&1 &
foreign_x_pid=$!
foreign_x_start="$(start_time "$foreign_x_pid")"
foreign_listens() { grep -qF "@/tmp/.X11-unix/X${ui_display#:}" /proc/net/unix; }
wait_until 10 foreign_listens || fail "the other X server did not start: $(cat "$work/foreign-x.log")"

step "the seeding tool stores the sign-in and the account's flag, and forgets them"
# shellcheck disable=SC2154 # $email and $password come from read_seed_account
expect_stored "signed-out profile-setup-done false" "a fresh session"
ui_run "$seed_tool" sign-in "$email" "$password" >/dev/null || fail "the seeding tool could not sign in"
expect_stored "signed-in $email profile-setup-done false" "after a sign-in"
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the seeding tool could not set the flag"
expect_stored "signed-in $email profile-setup-done true" "after the flag"
ui_run "$seed_tool" sign-out >/dev/null || fail "the seeding tool could not sign out"
expect_stored "signed-out profile-setup-done false" "after a sign-out"
if ui_run "$seed_tool" sign-in "$email" "not the password" >/dev/null 2>"$work/refused.err"; then
  fail "the seeding tool stored a sign-in the backend refused"
fi
expect_stored "signed-out profile-setup-done false" "after a refused sign-in"

step "the driver finds the program's controls"
ui_start "$out/fixture.log" -- "$fixture"
fixture_pid="$ui_pid"
ui_expect "the fixture's label did not show" --pid "$fixture_pid" --role label --name Waiting --timeout 20
ui_expect "the fixture's button did not show" --pid "$fixture_pid" --role "push button" --name Change
ui_screenshot before
before="$ui_shot_file"
[[ "$ui_shot" == "1280x800 colours "* ]] || fail "the screenshot is not of the whole screen: $ui_shot"
[ "${ui_shot##* }" -gt 2 ] || fail "the screenshot shows no window: $ui_shot"
[ -s "$before" ] || fail "no screenshot file $before"

step "a wait that cannot be met fails in its time and says what showed"
started="$(date +%s%N)"
if ui_driver wait --pid "$fixture_pid" --role label --name "No such label" --timeout 1 2>"$work/wait.err"; then
  fail "waiting for a label that does not exist succeeded"
fi
took_ms=$((($(date +%s%N) - started) / 1000000))
[ "$took_ms" -lt 8000 ] || fail "a 1 s wait took $took_ms ms"
grep -qF 'no label "No such label"' "$work/wait.err" || fail "the failed wait did not say what it waited for: $(cat "$work/wait.err")"
grep -qF 'push button "Change"' "$work/wait.err" || fail "the failed wait did not list what showed: $(cat "$work/wait.err")"
# A label of the text catalogue, by its key.
if ui_driver wait --pid "$fixture_pid" --role "push button" --key commonRetryButton --timeout 1 2>"$work/wait.err"; then
  fail "waiting for a Retry button succeeded"
fi
grep -qF 'no push button "Retry"' "$work/wait.err" || fail "the catalogue's key did not give its text: $(cat "$work/wait.err")"
rc=0
ui_driver wait --pid "$fixture_pid" --key noSuchCatalogueKey --timeout 1 2>"$work/wait.err" || rc=$?
[ "$rc" = 2 ] || fail "an unknown catalogue key gave $rc, expected 2 (wrong usage)"

step "press the button, the label changes"
ui_driver press --pid "$fixture_pid" --role "push button" --name Change >/dev/null || fail "the button could not be pressed"
ui_expect "the old label still shows" --pid "$fixture_pid" --role label --name Waiting --gone --timeout 5
ui_expect "the changed label did not show" --pid "$fixture_pid" --role label --name Changed --timeout 5
ui_screenshot after
if [ "$ui_shot_file" != "$out/02-after.png" ] || [ ! -s "$ui_shot_file" ]; then
  fail "the second screenshot is not $out/02-after.png"
fi
! cmp -s "$before" "$ui_shot_file" || fail "the screen did not change after the press"

step "the keyboard focus: the window has it, then nobody"
[ "$(ui_x11 focus-pid)" = "$fixture_pid" ] || fail "the fixture's window does not have the keyboard focus: $(ui_x11 focus-pid)"
ui_expect "the window is not active" --pid "$fixture_pid" --name "Harness fixture" --state active
ui_x11 unfocus
[ "$(ui_x11 focus-pid)" = none ] || fail "a window kept the keyboard focus: $(ui_x11 focus-pid)"
ui_expect "the window stayed active without the focus" --pid "$fixture_pid" --name "Harness fixture" --state active --gone --timeout 5

step "closing the window ends the program with 0"
ui_x11 close "$fixture_pid" >/dev/null || fail "the fixture's window could not be closed"
ui_exit_code "$fixture_pid" 10
[ "$ui_rc" = 0 ] || fail "closing the window ended the fixture with $ui_rc, expected 0"
if ui_x11 close "$fixture_pid" 2>/dev/null; then
  fail "the window tool closed a window of a program that has ended"
fi

step "the other X server still runs: the harness's clients reached the session's own"
alive "$foreign_x_pid" "$foreign_x_start" || fail "the other X server ended early: $(cat "$work/foreign-x.log")"
stop_own "$foreign_x_pid" "$foreign_x_start"

step "session down leaves nothing"
home="$ui_home"
xvfb_pid="$ui_xvfb_pid"
xvfb_start="$ui_xvfb_start"
ui_session_down
expect_no_process_in_client
! alive "$xvfb_pid" "$xvfb_start" || fail "the X server is left"
[ ! -e "$home" ] || fail "the session's home is left: $home"

step "lab down"
# shellcheck disable=SC2153 # $LAB_ID comes from lab.env
lab_id="$LAB_ID"
"$lab" down "$run"
! ip netns list | grep -q "vlab-$lab_id-" || fail "the lab's namespaces are left"
echo "PASS"
