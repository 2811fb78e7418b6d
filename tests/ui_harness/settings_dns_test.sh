#!/usr/bin/env bash
# velmorvpn as built, connected in the lab from the dashboard, then the DNS filtering switched in
# its settings tab while connected, off and on again: each time the program says it reconnects,
# the client namespace's resolv.conf names the resolver of the new choice (the service's filtering
# resolver, else its plain one), the window reads connected again and traffic flows through the
# tunnel. Screenshots of each step go to OUT-DIR. Afterwards nothing of the run is left.
#
# Usage: settings_dns_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "settings_dns_test.sh" "$@"
require_root "the settings DNS test"
require_tools ip nft wireguard-go ping
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vset-dns.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""

teardown() { ui_lab_teardown "$1"; } # exit-code
trap_lab_cleanup

read_seed_account "$seed"

press() { # key what [driver-arg...]
  local key="$1" what="$2"
  shift 2
  ui_driver press --pid "$ui_app_pid" --key "$key" --timeout 10 "$@" >/dev/null || fail "$what: $key could not be pressed"
}
nameservers_are() { [ "$(ui_client_nameservers)" = "$1" ]; } # address

# The DNS toggle pressed in the settings tab while connected; the tunnel reconnects with RESOLVER.
switch_dns() { # now-checked|now-unchecked resolver what
  local resolver="$2" what="$3"
  local -a state=(--state checked)
  [ "$1" = now-checked ] || state+=(--gone)
  press navSettings "the settings destination" --role "push button"
  ui_expect "the DNS toggle did not show" --pid "$ui_app_pid" --key settingsVelmorDnsTitle --timeout 20
  press settingsVelmorDnsTitle "the DNS toggle"
  ui_expect "$what: the DNS toggle did not change" --pid "$ui_app_pid" --key settingsVelmorDnsTitle \
    "${state[@]}" --timeout 10
  ui_expect "$what: the reconnect note did not show" --pid "$ui_app_pid" --role label \
    --key settingsVelmorDnsReconnectNote --timeout 10
  ui_screenshot "dns-$1"
  wait_until 30 nameservers_are "$resolver" ||
    fail "$what: resolv.conf names $(ui_client_nameservers | xargs), expected $resolver"
  press navDashboard "the dashboard destination" --role "push button"
  ui_expect_status "$ui_app_pid" statusProtected "$what" 30
  tunnel_works 5 || fail "$what: no traffic through the tunnel"
  nameservers_are "$resolver" || fail "$what: resolv.conf changed again: $(ui_client_nameservers | xargs)"
}

ui_lab_up vset_dns_test

step "session up, signed in with the VPN profile set up, connected from the dashboard"
ui_session_up "$out" "$x11_tool"
# shellcheck disable=SC2154 # $email and $password come from read_seed_account
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the account could not be seeded"
ui_start_app "$app" "$sock"
ui_expect "the dashboard did not show" --pid "$ui_app_pid" --role "push button" --key homeConnectSemantic --timeout 40
ui_dismiss_usage_notice "$ui_app_pid"
press homeConnectSemantic "connect" --role "push button"
ui_expect_status "$ui_app_pid" statusProtected "after connect" 60
tunnel_works 5 || fail "no traffic through the tunnel"
# Filtering is on unless turned off: the service's filtering resolver.
nameservers_are "$LAB_TUNNEL_SERVER_ADDR" ||
  fail "resolv.conf names $(ui_client_nameservers | xargs), expected the filtering resolver $LAB_TUNNEL_SERVER_ADDR"
ui_screenshot connected

step "DNS filtering off while connected: reconnected with the plain resolver"
switch_dns now-unchecked "$LAB_TUNNEL_SERVER_ADDR6" "filtering off"

step "DNS filtering on again while connected: reconnected with the filtering resolver"
switch_dns now-checked "$LAB_TUNNEL_SERVER_ADDR" "filtering on"

step "nothing of the run is left"
ui_close_app "the window closed"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
