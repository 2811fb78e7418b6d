# shellcheck shell=bash disable=SC2034 # its results are globals for the sourcing script
# The harness that drives a program as built through its window in the lab: sourced after
# tests/lab/test_lib.sh, never run, with the lab up ($LAB_CLIENT_NS of its lab.env).
#
#   ui_session_up OUT-DIR X11-TOOL [DISPLAY]
#                                    an X server (Xvfb, path socket only) and, in the client
#                                    namespace, a session: private session bus, unlocked
#                                    throwaway keyring, fresh HOME, the accessibility bus on a
#                                    path socket; screenshots and program logs go to OUT-DIR.
#                                    With DISPLAY (":N", a local server's socket file) that
#                                    server instead of an Xvfb, with $XAUTHORITY's cookie if set
#   ui_start LOG [VAR=VALUE...] -- PROGRAM [ARG...]
#                                    starts a program in that session ($ui_pid, $ui_pid_start)
#   ui_driver COMMAND [ARG...]       the AT-SPI driver (atspi_driver.py) in the session
#   ui_expect WHAT DRIVER-ARGS...    waits for a control (driver `wait`); fails with WHAT, what
#                                    showed and a screenshot when it does not come
#   ui_screenshot NAME               the screen to OUT-DIR/NN-NAME.png ($ui_shot_file), its size
#                                    and colour count in $ui_shot ("1280x800 colours 57")
#   ui_x11 COMMAND [ARG...]          the window tool: close PID, unfocus, focus-pid
#   ui_exit_code PID SECONDS         waits for a started program to end; its exit code in $ui_rc,
#                                    "running" when it did not end
#   ui_run COMMAND [ARG...]          any command in the session (the seeding tool, for one)
#   ui_start_app PROGRAM SOCKET      velmorvpn as built with the lab's service socket and
#                                    what-is-my-IP services ($ui_app_pid; OUT-DIR/velmorvpn-N.log)
#   ui_close_app WHAT                closes its window; fails with WHAT unless it ends with 0
#   ui_app_processes PROGRAM         the PIDs of PROGRAM's processes in the client namespace
#   ui_session_down                  ends the session, the X server, the tray and the programs
#                                    still running
#   ui_tray_up, ui_tray_menu PID open|quit WHAT
#                                    a system tray on the X server; a program's tray menu, used
#   ui_answer_first_start PID        the questions of a first start with a tray answered
#   ui_text KEY [LANG], ui_seed_last_location SEED, ui_backend_peers EMAIL
#                                    a catalogue text; the seed's last location; an account's peers
#   ui_dismiss_usage_notice PID, ui_expect_status PID STATUS-KEY WHAT TIMEOUT, ui_client_nameservers
#                                    the usage notice closed when it comes; the dashboard's status
#                                    line awaited; the client namespace's resolvers
#   ui_lab_end SERVICE-PID SERVICE-START LAB RUN
#                                    the end of a test: the session, the service and the lab go,
#                                    and fails if anything of the run is left
#
# Each process is ended by its PID, never by name.

ui_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ui_driver_py="$ui_here/atspi_driver.py"
ui_python=/usr/bin/python3 # Debian's, with the GObject bindings; not whatever python3 is first on PATH
ui_launcher=/usr/libexec/at-spi-bus-launcher
ui_out=""
ui_x11_tool=""
ui_display=""
ui_xauthority=() # the X cookie of a display the caller gave
ui_xvfb_pid=""
ui_xvfb_start=""
ui_session_pid=""
ui_session_start=""
ui_holder_pid=""
ui_holder_start=""
ui_home=""
ui_shots=0
ui_shot=""
ui_shot_file=""
ui_rc=""
ui_env=()
ui_started=() # "pid:start" of every program ui_start started
ui_app_pid=""
ui_app_starts=0
ui_tray_pid=""
ui_tray_start=""

# Exits 77 (ctest's skip) when a tool of the harness is not installed.
ui_require_tools() {
  require_tools Xvfb dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon
  [ -x "$ui_launcher" ] || {
    echo "SKIP: $ui_launcher is missing (at-spi2-core)"
    exit 77
  }
  "$ui_python" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null || {
    echo "SKIP: the AT-SPI bindings of $ui_python are missing (python3-gi, gir1.2-atspi-2.0)"
    exit 77
  }
}

# Runs until the check passes or the process $2 (started at $3) has ended; false after $1 seconds.
ui_wait_for() { # seconds pid start command...
  local tries=$(($1 * 20)) pid="$2" start="$3" _
  shift 3
  for _ in $(seq "$tries"); do
    "$@" && return 0
    alive "$pid" "$start" || return 1
    sleep 0.05
  done
  return 1
}

# shellcheck disable=SC2154 # $work and $root are the sourcing script's
ui_session_up() { # out-dir x11-tool [display]
  ui_out="$1"
  ui_x11_tool="$2"
  ui_display="${3:-}"
  ui_xauthority=()
  ui_xvfb_pid=""
  ui_xvfb_start=""
  rm -rf "$ui_out"
  mkdir -p "$ui_out" "$work/ui/bin"
  install -d -m 700 "$work/ui/x11-run"
  # Links a program would open land in a file instead of a browser.
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$ui_out/opened-urls" >"$work/ui/bin/xdg-open"
  chmod 755 "$work/ui/bin/xdg-open"

  if [ -n "$ui_display" ]; then
    # The session's HOME is fresh, so the cookie is named.
    [ -z "${XAUTHORITY:-}" ] || ui_xauthority=(XAUTHORITY="$XAUTHORITY")
  else
    # The server picks a free display number itself, by the lock files of this /tmp. Only its
    # socket file: the client namespace reaches that, an abstract socket it would not. A client
    # (libxcb, Xlib) tries the abstract socket @/tmp/.X11-unix/XN of its network namespace before
    # the file, so one in the machine's namespace would reach any X server there holding that
    # name, such as another root's (its own /tmp, its own lock files) on the same number. Every
    # client of this server therefore runs in the client namespace, where none but ours live.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten local -noreset \
      3>"$work/ui/display" </dev/null >"$work/ui/xvfb.log" 2>&1 &
    ui_xvfb_pid=$!
    ui_xvfb_start="$(start_time "$ui_xvfb_pid")"
    ui_wait_for 10 "$ui_xvfb_pid" "$ui_xvfb_start" test -s "$work/ui/display" ||
      fail "the X server did not start: $(cat "$work/ui/xvfb.log")"
    ui_display=":$(tr -d '[:space:]' <"$work/ui/display")"
  fi
  [ -S "/tmp/.X11-unix/X${ui_display#:}" ] || fail "the X server has no socket file for $ui_display"

  # Not with the caller's DISPLAY: the accessibility bus launcher would publish its bus on that
  # display's root window, over the desktop's own.
  ip netns exec "$LAB_CLIENT_NS" env -u DISPLAY -u XAUTHORITY "$root/scripts/keychain-session.sh" \
    bash "$ui_here/session.sh" "$work/ui/session.env" "$ui_display" </dev/null >"$work/ui/session.log" 2>&1 &
  ui_session_pid=$!
  ui_session_start="$(start_time "$ui_session_pid")"
  ui_wait_for 20 "$ui_session_pid" "$ui_session_start" test -s "$work/ui/session.env" ||
    fail "the session did not start: $(cat "$work/ui/session.log")"

  local line a11y=""
  ui_env=(PATH="$work/ui/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" LANG=en_US.UTF-8)
  while IFS= read -r line; do
    case "$line" in
      UI_HOLDER_PID=*) ui_holder_pid="${line#*=}" ;;
      UI_A11Y_BUS_ADDRESS=*) a11y="${line#*=}" ;;
      UI_*) ;;
      HOME=*) ui_home="${line#*=}" ui_env+=("$line") ;;
      *) ui_env+=("$line") ;;
    esac
  done <"$work/ui/session.env"
  ui_env+=("${ui_xauthority[@]}")
  ui_holder_start="$(start_time "$ui_holder_pid")"
  a11y="${a11y#unix:path=}"
  [ -S "${a11y%%,*}" ] || fail "the accessibility bus has no socket file: $a11y"
}

# The session's environment with the given additions, in the client namespace.
ui_run() { # [VAR=VALUE...] command [arg...]
  ip netns exec "$LAB_CLIENT_NS" env -i "${ui_env[@]}" "$@"
}

ui_driver() { # command [arg...]
  ui_run "$ui_python" "$ui_driver_py" "$@"
}

# A program with the toolkit's X platform and its accessibility always on, as assistive
# technology would find it on a desktop. `ip netns exec` and `env` exec, so $! is the program.
ui_start() { # log-file [VAR=VALUE...] -- program [arg...]
  local log="$1"
  shift
  local -a extra=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    extra+=("$1")
    shift
  done
  [ $# -ge 2 ] || fail "ui_start: no program"
  shift
  # Not through ui_run: a function in the background would be a subshell of its own.
  ip netns exec "$LAB_CLIENT_NS" env -i "${ui_env[@]}" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    "${extra[@]}" "$@" </dev/null >"$log" 2>&1 &
  ui_pid=$!
  ui_pid_start="$(start_time "$ui_pid")"
  ui_started+=("$ui_pid:$ui_pid_start")
}

ui_start_app() { # program control-socket
  ui_app_starts=$((ui_app_starts + 1))
  # A request still in flight when the window closes ends with the process, its coroutine never
  # resumed: no leak report at exit, every other sanitizer error still fails the run. A crash
  # prints the sanitizer's stack rather than going through the program's own crash record.
  ui_start "$ui_out/velmorvpn-$ui_app_starts.log" VELMORVPN_CONTROL_SOCKET="$2" \
    VELMORVPN_PUBLIC_IP_SERVICES="$LAB_IP_URLS" ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=0 -- "$1"
  ui_app_pid="$ui_pid"
}

# Closes the program's window as a window manager's close button does; it must end with 0.
ui_close_app() { # what
  ui_x11 close "$ui_app_pid" >/dev/null || fail "$1: the program shows no window to close"
  ui_exit_code "$ui_app_pid" 15
  [ "$ui_rc" = 0 ] || fail "$1: closing the window ended the program with $ui_rc, expected 0"
}

# The program's processes in the client namespace.
ui_app_processes() { # program
  local pid
  for pid in $(ip netns pids "$LAB_CLIENT_NS"); do
    # The same file, not the same path: a process in another mount namespace (ip netns exec
    # makes one) may show its program under a path of that namespace.
    [ "/proc/$pid/exe" -ef "$1" ] && echo "$pid"
  done
  return 0
}

# The X server's own clients: no session bus, so they stay off the accessibility bus. In the
# client namespace like every client of the server (see ui_session_up).
# shellcheck disable=SC2154 # $work is the sourcing script's
ui_x11() { # command [arg...]
  ip netns exec "$LAB_CLIENT_NS" env -i DISPLAY="$ui_display" "${ui_xauthority[@]}" XDG_RUNTIME_DIR="$work/ui/x11-run" \
    "$ui_x11_tool" "$@"
}

# Not in a subshell: the count numbers the files in the order they were taken.
ui_screenshot() { # name
  ui_shots=$((ui_shots + 1))
  ui_shot_file="$(printf '%s/%02d-%s.png' "$ui_out" "$ui_shots" "$1")"
  ui_shot="$(ui_x11 screenshot "$ui_shot_file")" || fail "no screenshot $ui_shot_file"
}

ui_expect() { # what driver-wait-arg...
  local what="$1"
  shift
  if ! ui_driver wait "$@" >/dev/null; then
    ui_x11 screenshot "$ui_out/failed.png" >/dev/null 2>&1 || true
    fail "$what"
  fi
}

# True once the process has ended (a zombie has; only its parent has not collected it yet).
ui_ended() { # pid
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  [[ "${stat##*) }" == Z* ]]
}

# Waits up to $2 seconds for our program $1 to end; its exit code in $ui_rc, "running" when it
# has not ended. Not in a subshell: only this shell can collect its own child's code.
ui_exit_code() { # pid seconds
  local _
  ui_rc=running
  for _ in $(seq $(($2 * 20))); do
    if ui_ended "$1"; then
      ui_rc=0
      wait "$1" || ui_rc=$?
      return 0
    fi
    sleep 0.05
  done
}

# What shows on the accessibility bus, for a failed run.
ui_show_tree() {
  [ -n "$ui_holder_pid" ] && alive "$ui_holder_pid" "$ui_holder_start" || return 0
  echo "--- what shows on the accessibility bus"
  ui_driver tree 2>&1 || true
}

# Ends what the harness started and is still running, by PID: the programs, then the session
# (its bus, keyring and accessibility bus go with it), then the X server.
ui_session_down() {
  local entry
  for entry in "${ui_started[@]}"; do
    stop_own "${entry%%:*}" "${entry#*:}"
  done
  ui_started=()
  stop_own "$ui_tray_pid" "$ui_tray_start"
  if [ -n "$ui_holder_pid" ]; then
    stop_own "$ui_holder_pid" "$ui_holder_start"
    # keychain-session.sh ends by itself once its command has, and removes its files.
    local _
    for _ in $(seq 100); do
      alive "$ui_session_pid" "$ui_session_start" || break
      sleep 0.1
    done
  fi
  stop_own "$ui_session_pid" "$ui_session_start"
  stop_own "$ui_xvfb_pid" "$ui_xvfb_start"
  ui_holder_pid=""
}

ui_lab_end() {
  local service_pid="$1" service_start="$2" lab="$3" run="$4"
  # shellcheck disable=SC2153 # $LAB_ID comes from the lab's lab.env
  local xvfb_pid="$ui_xvfb_pid" xvfb_start="$ui_xvfb_start" home="$ui_home" lab_id="$LAB_ID"
  local tray_pid="$ui_tray_pid" tray_start="$ui_tray_start"
  ui_session_down
  stop_own "$service_pid" "$service_start"
  expect_no_process_in_client
  ! alive "$xvfb_pid" "$xvfb_start" || fail "the X server is left"
  ! alive "$tray_pid" "$tray_start" || fail "the tray is left"
  [ -z "$home" ] || [ ! -e "$home" ] || fail "the session's home is left: $home"
  "$lab" down "$run"
  ! ip netns list | grep -q "vlab-$lab_id-" || fail "the lab's namespaces are left"
}

# The arguments every lab test of the real program takes, into $backend, $service_bin,
# $tunnel_bin, $app, $x11_tool, $seed_tool and $out.
# shellcheck disable=SC2034 # the sourcing script reads them
ui_lab_test_args() { # script-name argument...
  local usage="usage: $1 BACKEND SERVICE TUNNEL PROGRAM X11-TOOL SEED-TOOL OUT-DIR"
  shift
  [ "$#" -eq 7 ] || { echo "$usage" >&2; exit 2; }
  local argument
  for argument in "$@"; do
    [ -n "$argument" ] || { echo "$usage" >&2; exit 2; }
  done
  backend="$1" service_bin="$2" tunnel_bin="$3" app="$4" x11_tool="$5" seed_tool="$6" out="$7"
}

# The text of a catalogue key in a language (English unless given), as the driver's --key reads it.
ui_text() { # key [lang]
  "$ui_python" - "$root/app/l10n/catalogues" "$1" "${2:-en}" <<'EOF'
import glob, json, os, sys
for path in sorted(glob.glob(os.path.join(sys.argv[1], "**", sys.argv[3] + ".json"), recursive=True)):
    with open(path, encoding="utf-8") as f:
        entry = json.load(f).get(sys.argv[2])
    if entry is not None:
        print(entry["text"] if isinstance(entry, dict) else entry)
        sys.exit(0)
sys.exit("no catalogue text for " + sys.argv[2])
EOF
}

# The seed's last location, which the program never chooses by itself, into $target (its name),
# $target_label (its card's name) and $target_region.
ui_seed_last_location() { # seed-file
  local line
  line="$(grep -o '{"locName": *"[^"]*", *"locLabel": *"[^"]*"[^}]*}' "$1" | tail -n 1)"
  target="$(sed -E 's/.*"locName": *"([^"]*)".*/\1/' <<<"$line")"
  target_label="$(sed -E 's/.*"locLabel": *"([^"]*)".*/\1/' <<<"$line")"
  target_region="$(sed -E 's/.*"regionCode": *"([^"]*)".*/\1/' <<<"$line")"
  # shellcheck disable=SC2154 # $location comes from read_seed_account
  [ -n "$target" ] && [ -n "$target_label" ] && [ "$target" != "$location" ] || fail "the seed has no second location"
}

# An account's peers at the lab's backend, one "location public-key" line each.
ui_backend_peers() { # email
  ip netns exec "$LAB_SERVER_NS" curl -fsS --max-time 10 "$LAB_CONTROL_URL/control/peers" |
    "$ui_python" -c '
import json, sys
for peer in json.load(sys.stdin)["peers"]:
    if peer["email"] == sys.argv[1]:
        print(peer["location"], peer["publicKey"])' "$1"
}

# A system tray (trayer, an XEmbed tray) on the session's X server; ui_session_down ends it.
# shellcheck disable=SC2154 # $work is the sourcing script's
ui_tray_up() {
  ip netns exec "$LAB_CLIENT_NS" env -i DISPLAY="$ui_display" HOME="$work/ui" trayer --edge top --align right --widthtype pixel --width 120 \
    --heighttype pixel --height 24 </dev/null >"$work/ui/trayer.log" 2>&1 &
  ui_tray_pid=$!
  ui_tray_start="$(start_time "$ui_tray_pid")"
  tray_shown() { ui_x11 tray; }
  wait_until 10 tray_shown || fail "the tray did not show: $(cat "$work/ui/trayer.log")"
}

# Opens the tray icon's menu of a program with a click and picks an entry from the keyboard, as a
# person does. Pop-up menus are not on the accessibility bus's tree, so the entry is picked by its
# place: the menu ends with "open", a separator and "quit" (Up from nothing is the last).
ui_tray_menu() { # pid open|quit what
  local pid="$1"
  local -a keys=(up return)
  [ "$2" = open ] && keys=(up up return)
  ui_x11 click-tray "$pid" >/dev/null || fail "$3: the program has no icon in the tray"
  menu_shown() { ui_x11 menu-keys "$pid" >/dev/null 2>&1; }
  wait_until 10 menu_shown || {
    ui_screenshot failed
    fail "$3: the tray's menu did not open"
  }
  ui_screenshot "tray-menu-$2"
  ui_x11 menu-keys "$pid" "${keys[@]}" >/dev/null || fail "$3: the menu's entry could not be picked"
}

# The questions of a first start with a tray: kept in the tray; the usage notice, which comes in a
# build that sends usage statistics (one with a site id), acknowledged so it leaves the screen free.
ui_answer_first_start() { # pid
  ui_expect "the tray question did not show" --pid "$1" --role "push button" --key trayPromptKeepMenuBar --timeout 30
  ui_screenshot tray-question
  ui_driver press --pid "$1" --role "push button" --key trayPromptKeepMenuBar >/dev/null ||
    fail "the tray question could not be answered"
  ui_expect "the tray question stayed" --pid "$1" --role "push button" --key trayPromptKeepMenuBar --gone --timeout 10
  if ui_driver wait --pid "$1" --role "push button" --key usageStatisticsNoticeTurnOff --timeout 3 >/dev/null 2>&1; then
    ui_driver press --pid "$1" --role "push button" --key buttonOk >/dev/null || fail "the usage notice could not be closed"
    ui_expect "the usage notice stayed" --pid "$1" --role "push button" --key buttonOk --gone --timeout 10
  fi
}

# The lab (no LAN host) with the VPN service in its client namespace, its tunnel interface named
# after the lab and its firewall in TABLE: $ifname, $table, $sock, $service_pid; lab.env read.
# shellcheck disable=SC2154 # $lab, $run, $backend, $work, $service_bin and $tunnel_bin are the sourcing script's
ui_lab_up() { # nft-table
  step "lab up"
  "$lab" up "$run" --backend "$backend" --no-lan
  # shellcheck source=/dev/null
  . "$run/lab.env"
  # The names `lab down` clears up after a failed run too.
  ifname="vl${LAB_ID}c"
  table="$1"
  chmod 711 "$work"
  install -d -m 755 "$work/sock"
  sock="$work/sock/control.sock"
  step "service up in the client namespace"
  start_tunnel_service "$service_bin" "$tunnel_bin" "$work/service.log"
}

# The teardown of a lab test of the real program: what showed and the logs when it failed, then
# the session and the service go (trap_lab_cleanup takes the lab down after it).
ui_lab_teardown() { # exit-code
  if [ "$1" -ne 0 ]; then
    ui_show_tree
    show_namespaces
    show_logs 40 "$out"/velmorvpn-*.log "$work/service.log" "$work/ui/session.log" "$work/ui/trayer.log" \
      "$run/backend.log"
    echo "screenshots: $out"
  fi
  ui_session_down
  stop_own "$service_pid" "$service_start"
}

# The usage notice, which comes in a build that sends usage statistics, acknowledged so it leaves
# the screen free; nothing when it does not come.
ui_dismiss_usage_notice() { # pid
  ui_driver wait --pid "$1" --role "push button" --key usageStatisticsNoticeTurnOff --timeout 3 >/dev/null 2>&1 || return 0
  ui_driver press --pid "$1" --role "push button" --key buttonOk >/dev/null || fail "the usage notice could not be closed"
  ui_expect "the usage notice stayed" --pid "$1" --role "push button" --key buttonOk --gone --timeout 10
}

# Waits for the dashboard's status line to read the status of KEY, as a screen reader announces it.
ui_expect_status() { # pid status-key what timeout
  local status
  status="$(ui_text "$2")"
  ui_expect "$3: the status did not read $status" --pid "$1" --role label --key statusSemantic \
    --arg "status=$status" --timeout "$4"
}

# The nameservers the client namespace's resolv.conf names, one a line.
ui_client_nameservers() {
  awk '$1 == "nameserver" {print $2}' "/etc/netns/$LAB_CLIENT_NS/resolv.conf"
}
