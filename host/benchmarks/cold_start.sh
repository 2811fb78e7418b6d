#!/usr/bin/env bash
# Benchmark (not a test): cold start of the Release velmorvpn to its first frame and its idle
# memory, over repeated runs, each run beside a bare Qt Widgets window's, offscreen and under
# Xvfb (when there is one), in a private keyring session and, as root, without any network.
#   host/benchmarks/cold_start.sh [RUNS] [SETTLE_MS]
# Prints per window system the medians and the ratio; each run's figures go to a log in the build.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"

if [ "${1:-}" != --inside ]; then
  # A release build pins its backend. The benchmark reaches none: unless VELMORVPN_CERT_PINS names
  # pins, the site's pin is that of the build tree's lab key (made here once, where a lab build
  # makes it), which the lab's backend of this tree would serve.
  pins="${VELMORVPN_CERT_PINS:-}"
  if [ -z "$pins" ]; then
    key="$build/tools/local_backend/lab_tls/key.pem"
    if [ ! -f "$key" ]; then
      mkdir -p "$(dirname "$key")"
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$key"
    fi
    digest="$(openssl pkey -in "$key" -pubout -outform der | openssl dgst -sha256 -binary | openssl base64 -A)"
    pins="${VELMORVPN_SITE_DOMAIN:-velmorvpn.example}=sha256/$digest"
  fi
  BUILD_TYPE=Release BUILD_DIR="$build" "$root/scripts/build" -DVELMORVPN_BUILD_TESTS=OFF -DVELMORVPN_LAB=OFF \
    "-DVELMORVPN_CERT_PINS=$pins"
  cmake --build "$build" -j"${BUILD_JOBS:-$(nproc)}" --target velmorvpn_cold_start_benchmark velmorvpn_bare_window >/dev/null
  inside=("$root/scripts/keychain-session.sh" "$0" --inside "$@")
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    # A network namespace of its own with nothing in it: the program may wait on no network.
    exec unshare --net -- "${inside[@]}"
  fi
  echo "cold_start: not root; running with the machine's network" >&2
  exec "${inside[@]}"
fi
shift

# Medians of both programs and their ratio, from the benchmark's summary lines.
table() {
  awk '/^summary / {
      n++
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[n, kv[1]] = kv[2] }
    }
    END {
      if (n < 2) exit 1
      printf "  %-22s %12s %10s %12s\n", "", "frame median", "frame p90", "RSS median"
      for (i = 1; i <= n; i++)
        printf "  %-22s %9.1f ms %7.1f ms %8.1f MiB\n", v[i, "name"], v[i, "frame_median_ms"], v[i, "frame_p90_ms"], v[i, "rss_median_mib"]
      printf "  %-22s %11.2fx %9.2fx %11.2fx\n", "ratio velmorvpn/bare", v[1, "frame_median_ms"] / v[2, "frame_median_ms"],
        v[1, "frame_p90_ms"] / v[2, "frame_p90_ms"], v[1, "rss_median_mib"] / v[2, "rss_median_mib"]
    }' "$1"
}

# One window system: both programs, turn about, then the table.
measure() {
  local platform="$1" label="$2" log="$build/cold_start.$1.log"
  shift 2
  echo "$label; load at start $(cut -d' ' -f1-3 /proc/loadavg) (1/5/15 min, $(nproc) CPUs)"
  if ! QT_QPA_PLATFORM="$platform" "$build/host/velmorvpn_cold_start_benchmark" \
      --baseline "$build/host/velmorvpn_bare_window" "$build/host/velmorvpn" "$@" >"$log" 2>&1; then
    echo "  failed:"; tail -n 5 "$log" | sed 's/^/  /'
    return 1
  fi
  echo "  $(grep -m1 ' ms to settle$' "$log"); each run in $log"
  table "$log"
  echo "  velmorvpn: $(grep -o 'goal <= [^)]*' "$log" | head -n 2 | paste -sd ';' | sed 's/;/; /')"
}

status=0
unset WAYLAND_DISPLAY
measure offscreen offscreen "$@" || status=1

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if command -v Xvfb >/dev/null; then
  displayfile="$(mktemp)"
  # -noreset: by default the server resets whenever its last client leaves, here after every run,
  # and the next start waits on that; a desktop's server never does.
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp -noreset 3>"$displayfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$displayfile")"
  rm -f "$displayfile"
  measure xcb "xcb on Xvfb $DISPLAY" "$@" || status=1
else
  echo "xcb: no Xvfb on this machine; measured offscreen only"
fi
exit $status
