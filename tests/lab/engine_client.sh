# shellcheck shell=bash
# Drives a headless engine client in the lab's client namespace one command at a time, for a test
# that looks at the namespace between the steps. Sourced after test_lib.sh, never run. The client
# (as tests/kill_switch/kill_switch_client.cpp) prints "READY", then reads lines "ID COMMAND [ARG]"
# from stdin and answers each with a line "REPLY ID OK|FAIL STATE".
#
# Uses the script's $lab, $run, $sock and $work; sets its $client_pid and $client_start (for
# stop_own). The client writes to $work/client.log and reads $work/commands, a fifo this shell
# holds open on fd 3.
# shellcheck disable=SC2154 # $lab, $run, $sock and $work are the sourcing script's

sequence=0
# shellcheck disable=SC2034 # $reply is for the script
reply=""

# Starts the client through the lab, with the script's control socket and the lab's IP services,
# and waits for its "READY". NAME=VALUE words before the binary add to its environment.
start_engine_client() { # [NAME=VALUE...] client-binary argument...
  # Only this shell writes to the fifo: when the shell goes, the client sees the end of its input.
  mkfifo -m 600 "$work/commands"
  exec 3<>"$work/commands"
  "$lab" exec "$run" -- env QT_QPA_PLATFORM=offscreen VELMORVPN_CONTROL_SOCKET="$sock" \
    VELMORVPN_PUBLIC_IP_SERVICES="$LAB_IP_URLS" \
    "$@" <"$work/commands" >"$work/client.log" 2>&1 3>&- &
  client_pid=$!
  client_start="$(start_time "$client_pid")"
  wait_line "^READY" 60
}

# Closes the client's commands, so it sees the end of its input; for the exit trap.
close_client_commands() { exec 3>&-; }

# True once the client has printed a line matching the pattern; fails when it ended before.
client_said() { # pattern
  grep -q -m 1 -- "$1" "$work/client.log" && return 0
  alive "$client_pid" "$client_start" || fail "the client ended"
  return 1
}

wait_line() { # pattern seconds
  wait_until "$2" client_said "$1" || fail "no line \"$1\" from the client within $2 s"
}

# Sends one command and waits for its reply (at most $reply_within s, 120 unless set); the
# engine's state after it goes into $reply.
# shellcheck disable=SC2034 # $reply is for the script
send() { # command [argument]
  sequence=$((sequence + 1))
  echo "$sequence $*" >&3
  wait_line "^REPLY $sequence " "${reply_within:-120}"
  local line
  line="$(grep -m 1 "^REPLY $sequence " "$work/client.log")"
  line="${line#"REPLY $sequence "}"
  echo "$*: $line"
  case "$line" in OK*) ;; *) fail "$*: $line" ;; esac
  reply="${line#OK }"
}

expect_state() { # description reply pattern
  grep -q -- "$3" <<<"$2" || fail "$1: the state is not \"$3\": $2"
}

client_ended() { ! alive "$client_pid" "$client_start"; }

# Sends "quit" and fails unless the client ends, with success, within 5 s.
quit_engine_client() {
  send quit
  wait_until 5 client_ended || fail "the client did not end after quit"
  wait "$client_pid" || fail "the client failed"
  client_pid=""
}
