#!/usr/bin/env bash
# velmorvpn as built, signed in and connected in the lab, ended from outside by a fatal signal,
# with its own fatal-signal handlers in place (the sanitizer leaves those signals to the program):
#   - a run killed by SIGSEGV leaves a crash record in the session's state directory and dies
#     by that signal;
#   - the next start sends that record to the build's crash-report address (a listener on
#     loopback in the client namespace), exactly once; that run, connected, is then killed by
#     SIGABRT, and the start after sends only the new record;
#   - neither the reports nor the records on disk carry the account's e-mail address or any
#     secret of the session's keyring (the backend's tokens, the WireGuard private key).
# Needs a build whose crash-report address (VELMOR_CRASH_REPORT_DSN, as configured) is plain
# http on a loopback host, which only a lab build (VELMORVPN_LAB) has; skipped otherwise.
# Afterwards nothing of the run is left.
#
# Usage: crash_record_test.sh BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/lab/test_lib.sh
. "$root/tests/lab/test_lib.sh"
# shellcheck source=tests/ui_harness/ui_lib.sh
. "$root/tests/ui_harness/ui_lib.sh"
ui_lab_test_args "crash_record_test.sh" "$@"

dsn="${VELMOR_CRASH_REPORT_DSN:-}"
if [[ ! "$dsn" =~ ^http://[0-9a-f]{32}@127\.0\.0\.1:([0-9]+)/([0-9]+)$ ]]; then
  echo "SKIP: the build's crash-report address is not plain http on 127.0.0.1: '$dsn'"
  exit 77
fi
report_port="${BASH_REMATCH[1]}"
report_path="/api/${BASH_REMATCH[2]}/envelope/"
require_root "the crash record test"
require_tools ip nft wireguard-go curl
ui_require_tools

lab="$root/tools/local_backend/lab.sh"
seed="$root/tools/local_backend/seed.json"
work="$(mktemp -d /tmp/vcrash-record.XXXXXX)"
run="$work/run"
service_pid=""
service_start=""
receiver_pid=""
receiver_start=""
reports="$work/reports"

teardown() { # exit-code
  stop_own "$receiver_pid" "$receiver_start"
  [ "$1" -eq 0 ] || cp "$work/ui/xvfb.log" "$work/receiver.log" "$out/" 2>/dev/null || true
  ui_lab_teardown "$1"
}
trap_lab_cleanup

read_seed_account "$seed"

text() { ui_text "$1"; } # key

# The program as ui_start_app starts it, but with SIGSEGV and SIGABRT left to its own handlers.
start_app() {
  ui_app_starts=$((ui_app_starts + 1))
  ui_start "$ui_out/velmorvpn-$ui_app_starts.log" VELMORVPN_CONTROL_SOCKET="$sock" \
    VELMORVPN_PUBLIC_IP_SERVICES="$LAB_IP_URLS" \
    ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_abort=0:allow_user_segv_handler=1 -- "$app"
  ui_app_pid="$ui_pid"
}

# True once the program catches the signal itself: its handlers are in place.
catches() { # pid signal-number
  local mask
  mask="$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null)" || return 1
  [ -n "$mask" ] && (((0x$mask >> ($2 - 1)) & 1))
}

press() { # key what [driver-arg...]
  local key="$1" what="$2"
  shift 2
  ui_driver press --pid "$ui_app_pid" --key "$key" --timeout 10 "$@" >/dev/null || fail "$what: $key could not be pressed"
}
status_is() { # status-key
  ui_driver wait --pid "$ui_app_pid" --role label --key statusSemantic --arg "status=$(text "$1")" \
    --timeout 0.5 >/dev/null 2>&1
}

# The dashboard of a signed-in start; connected, by the connect button unless the program
# resumed the connection by itself.
connected_dashboard() { # what
  local _
  for _ in $(seq 40); do
    status_is statusProtected && break
    if ui_driver wait --pid "$ui_app_pid" --role "push button" --key homeConnectSemantic --timeout 0.5 >/dev/null 2>&1 &&
      status_is statusNotProtected; then
      press homeConnectSemantic "$1: connect" --role "push button"
      break
    fi
  done
  ui_expect "$1: the status did not read $(text statusProtected)" --pid "$ui_app_pid" --role label \
    --key statusSemantic --arg "status=$(text statusProtected)" --timeout 60
  tunnel_works 2 || fail "$1: connected, but no ping passed through the tunnel"
}

# Kills the program from outside; it must die by that very signal and leave its record.
kill_by() { # signal-name signal-number what
  local name="$1" number="$2" pid="$ui_app_pid" before
  wait_until 30 catches "$pid" "$number" || fail "$3: the program never installed its $name handler"
  before="$(records_count "$name")"
  kill "-$name" "$pid"
  ui_exit_code "$pid" 15
  [ "$ui_rc" = $((128 + number)) ] || fail "$3: the program ended with '$ui_rc', not by $name ($((128 + number)))"
  [ "$(records_count "$name")" = $((before + 1)) ] || fail "$3: no new $name record in $records"
  grep -q "\"kind\":\"signal\".*\"name\":\"SIG$name\",\"pid\":${pid}[,}]" "$records" ||
    fail "$3: the $name record does not name the process $pid: $(tail -n 3 "$records")"
}
records_count() { # signal-name
  local count
  count="$(grep -c "\"kind\":\"signal\".*\"name\":\"SIG$1\"" "$records" 2>/dev/null)" || true
  echo "${count:-0}"
}

report_files() { find "$reports" -maxdepth 1 -name 'report-*' ! -name '*.part' | sort -V; }
report_count() { report_files | wc -l; }
reports_reach() { [ "$(report_count)" -ge "$1" ]; } # count

# A report as the service gets it: its path on the first line, then the envelope.
expect_report() { # number signal-name
  local file="$reports/report-$1"
  [ "$(head -n 1 "$file")" = "$report_path" ] || fail "report $1 went to $(head -n 1 "$file"), not $report_path"
  "$ui_python" - "$file" "$2" <<'EOF' || fail "report $1 is not the $2 crash: $(cut -c1-600 "$reports/report-$1")"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
event = json.loads(lines[3])
exception = event["exception"]["values"][0]
assert event["level"] == "fatal", event["level"]
assert exception["type"] == sys.argv[2], exception
EOF
}

# Nothing of the account's address or the keyring's secrets in FILE.
expect_clean() { # what file
  grep -qF "$email" "$2" && fail "$1 carries the account's e-mail address"
  local secret
  while IFS= read -r secret; do
    grep -qF -- "$secret" "$2" && fail "$1 carries a secret of the keyring"
  done <"$work/secrets"
  return 0
}

# Every secret the session's keyring holds (and, for a JSON secret, each longer text in it), one
# a line: the backend's tokens and the WireGuard private key among them.
keyring_secrets() {
  ui_run "$ui_python" - <<'EOF'
import json
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(path, interface, method, args, answer):
    return bus.call_sync("org.freedesktop.secrets", path, interface, method, args,
                         GLib.VariantType(answer), Gio.DBusCallFlags.NONE, 5000, None).unpack()
service = "/org/freedesktop/secrets"
_, session = call(service, "org.freedesktop.Secret.Service", "OpenSession",
                  GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")
unlocked, _ = call(service, "org.freedesktop.Secret.Service", "SearchItems",
                   GLib.Variant("(a{ss})", ({},)), "(aoao)")
secrets = call(service, "org.freedesktop.Secret.Service", "GetSecrets",
               GLib.Variant("(aoo)", (unlocked, session)), "(a{o(oayays)})")[0]
def texts(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from texts(item)
    elif isinstance(value, list):
        for item in value:
            yield from texts(item)
found = set()
for _, (_, _, value, _) in secrets.items():
    text = bytes(value).decode("utf-8", "replace")
    found.add(text)
    try:
        found.update(texts(json.loads(text)))
    except ValueError:
        pass
for text in sorted(found):
    if len(text) >= 16 and "\n" not in text:
        print(text)
EOF
}

ui_lab_up vcrash_record_test
ui_app_starts=0

step "session up, signed in with the VPN profile set up"
ui_session_up "$out" "$x11_tool"
# shellcheck disable=SC2154 # $email and $password come from read_seed_account
ui_run "$seed_tool" sign-in "$email" "$password" --profile-setup-done >/dev/null || fail "the account could not be seeded"
records="$ui_home/.local/state/velmorvpn/crash-records.jsonl"
mkdir -p "$reports"
cat >"$work/receiver.py" <<'EOF'
# Takes every request on loopback as the crash-report service would and keeps it, one file each.
import http.server, os, sys
out, port = sys.argv[1], int(sys.argv[2])
class Service(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        number = len([name for name in os.listdir(out) if not name.endswith(".part")]) + 1
        path = os.path.join(out, "report-%d" % number)
        with open(path + ".part", "wb") as f:
            f.write(self.path.encode() + b"\n" + body)
        os.rename(path + ".part", path)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Service).serve_forever()
EOF

step "first run, connected, killed by SIGSEGV: it dies by it and leaves a record"
start_app
connected_dashboard "the first run"
keyring_secrets >"$work/secrets" || fail "the keyring's secrets could not be read"
grep -qE '^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$' "$work/secrets" || fail "the keyring holds no WireGuard private key"
[ "$(wc -l <"$work/secrets")" -ge 3 ] || fail "the keyring holds fewer secrets than a signed-in, connected account has"
ui_screenshot connected-before-segv
kill_by SEGV 11 "the first run"

step "the receiver of crash reports on loopback in the client namespace"
ip netns exec "$LAB_CLIENT_NS" "$ui_python" "$work/receiver.py" "$reports" "$report_port" </dev/null >"$work/receiver.log" 2>&1 &
receiver_pid=$!
receiver_start="$(start_time "$receiver_pid")"
listening() { in_client curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$report_port/"; }
wait_until 10 listening || fail "the receiver did not listen: $(cat "$work/receiver.log")"

step "second run: the SIGSEGV record is sent once; connected, killed by SIGABRT"
start_app
wait_until 60 reports_reach 1 || fail "the second start sent no crash report"
expect_report 1 SIGSEGV
connected_dashboard "the second run"
ui_screenshot connected-before-abort
kill_by ABRT 6 "the second run"
[ "$(report_count)" = 1 ] || fail "the second run sent $(report_count) reports, expected the one crash"

step "third run: only the SIGABRT record is sent"
start_app
wait_until 60 reports_reach 2 || fail "the third start sent no crash report"
expect_report 2 SIGABRT
ui_expect "the third run showed no dashboard" --pid "$ui_app_pid" --role "push button" --key navDashboard --timeout 40
# Long enough for a send of the older record to arrive as well, had it been made.
sleep 3
[ "$(report_count)" = 2 ] || fail "the third start sent $(report_count) reports in all, expected 2"
ui_screenshot third-run

step "neither the reports nor the records carry the account's address or secrets"
for file in $(report_files); do
  expect_clean "report $(basename "$file")" "$file"
done
expect_clean "the crash records" "$records"
stat -c '%a' "$records" | grep -qx 600 || fail "the crash records are not the user's only"

step "closed, disconnected: nothing of the run is left"
if status_is statusProtected; then
  press homeDisconnectSemantic "disconnect" --role "push button"
  press disconnectDialogConfirm "confirm the disconnect" --role "push button"
  ui_expect "the disconnect did not finish" --pid "$ui_app_pid" --role label --key statusSemantic \
    --arg "status=$(text statusNotProtected)" --timeout 30
fi
ui_close_app "the third run"
stop_own "$receiver_pid" "$receiver_start"
ui_lab_end "$service_pid" "$service_start" "$lab" "$run"
echo "PASS"
