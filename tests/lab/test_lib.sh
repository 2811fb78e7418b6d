# Shared by the lab's shell tests: sourced, never run.

# Exits 77 (ctest's skip) unless root: namespaces need it.
require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: $1 needs root (network namespaces)"
    exit 77
  fi
}

# The start time of a process (field 22 of /proc/PID/stat), or nothing once it is gone. With the
# PID it tells our own process from a later one that reuses the number.
start_time() {
  local stat
  local -a fields
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# True while PID $1 is still the process that started at $2.
alive() { [ -n "$1" ] && [ "$(start_time "$1")" = "$2" ]; }

# Ends our own process PID $1 (started at $2): TERM, up to 10 s to go, then KILL. Does nothing
# when it is gone already or the number now belongs to another process.
stop_own() {
  alive "$1" "$2" || return 0
  kill -TERM "$1" 2>/dev/null || true
  local i
  for i in $(seq 100); do
    alive "$1" "$2" || return 0
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  sleep 0.2
}
