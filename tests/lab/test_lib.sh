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
