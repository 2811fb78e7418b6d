#!/usr/bin/env bash
# velmorvpn as built, in the lab through its window, as a person picks a location: signed in with
# the VPN profile set up, the rail's servers destination pressed, then the card of one of the lab
# backend's locations (it becomes the selected one) and its Connect. The engine connects there: the card of that location, and only that one,
# reads as connected when the servers tab is shown again; the backend provisioned the account's
# peer for that location; the tunnel's peer is the lab's server and traffic flows through it.
# Screenshots of each step go to OUT-DIR. Afterwards nothing of the run is left.
#
# Usage: servers_pick_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "servers_pick_test.sh" "$@"
require_root "the servers pick test"
require_tools ip nft wireguard-go wg curl
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vsrv-pick.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""

teardown() { ui_lab_teardown "$1"; } # exit-code
trap_lab_cleanup

read_seed_account "$seed"

ui_seed_last_location "$seed"

# The location's row on the servers tab; DESCRIPTION-ARGS narrow it to a state.
expect_card() { # what description-arg...
  local what="$1"
  shift
  ui_expect "$what" --pid "$ui_app_pid" --role "push button" --key serverCardSemanticLabel \
    --arg "server=$target_label" "$@" --timeout 60
}

ui_lab_up vsrv_pick_test

step "session up, signed in with the VPN profile set up: the main screen"
ui_session_up "$out" "$x11_tool"
# shellcheck disable=SC2154 # $password comes from read_seed_account
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the account could not be seeded"
ui_start_app "$app" "$sock"
ui_expect "the main screen did not show" --pid "$ui_app_pid" --role "push button" --key navDashboard --timeout 30
ui_screenshot main

step "the servers tab through the rail, the lab's locations listed"
ui_driver press --pid "$ui_app_pid" --role "push button" --key navServers >/dev/null ||
  fail "the rail's servers destination could not be pressed"
expect_card "the card of $target_label did not show"
expect_card "$target_label reads as connected before any choice" --description-key serverCardConnectedStatus --gone
ui_screenshot servers-tab
[ -z "$(tunnel_pid)" ] || fail "a tunnel runs before a location was chosen"

step "the card of $target_label pressed, then its Connect: the engine connects there"
ui_driver press --pid "$ui_app_pid" --role "push button" --key serverCardSemanticLabel \
  --arg "server=$target_label" >/dev/null || fail "the card of $target_label could not be pressed"
expect_card "$target_label did not read as selected" --description-key serverCardSelectedStatus
ui_screenshot selected
[ -z "$(tunnel_pid)" ] || fail "choosing a location started a tunnel before Connect"
# The selected card is the only one with a Connect button.
ui_driver press --pid "$ui_app_pid" --role "push button" --key serverCardConnectButton >/dev/null ||
  fail "the Connect button of $target_label could not be pressed"
ui_expect "the servers tab stayed after Connect" --pid "$ui_app_pid" --role heading --key availableLocationsTitle \
  --gone --timeout 10
ui_driver press --pid "$ui_app_pid" --role "push button" --key navServers >/dev/null ||
  fail "the rail's servers destination could not be pressed again"
expect_card "$target_label did not read as connected" --description-key serverCardConnectedStatus
ui_screenshot connected
connected_cards="$(ui_driver read --pid "$ui_app_pid" --role "push button" \
  --description-key serverCardConnectedStatus --timeout 5 | wc -l)"
[ "$connected_cards" = 1 ] || fail "$connected_cards cards read as connected, expected 1"

step "the lab's side: the peer provisioned for $target_label, traffic through the tunnel"
peers="$(ui_backend_peers "$email")" || fail "the backend's peers could not be read"
[ "$(wc -l <<<"$peers")" = 1 ] || fail "expected one peer of the account, found: $peers"
read -r peer_location peer_key <<<"$peers"
[ "$peer_location" = "$target" ] || [ "$peer_location" = "$target_region" ] ||
  fail "the peer was provisioned for \"$peer_location\", not for $target ($target_region)"
[ "$(in_client wg show "$ifname" public-key)" = "$peer_key" ] || fail "the tunnel's key is not the provisioned peer's"
[ "$(in_client wg show "$ifname" peers)" = "$LAB_WG_PUBLIC_KEY" ] || fail "the tunnel's peer is not the lab's server"
tunnel_works 5 || fail "no traffic through the tunnel"
server_has_handshake "$LAB_WG_INTERFACE" "$peer_key" || fail "the lab's server has no handshake with the peer"

step "nothing of the run is left"
ui_close_app "the window closed"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
