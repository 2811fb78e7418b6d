#!/usr/bin/env bash
# Benchmark (not a test): cold start of the Release velmorvpn to its first frame and its idle
# memory, over repeated runs, under Xvfb (offscreen without Xvfb), in a private keyring session
# and, as root, without any network.
#   host/benchmarks/cold_start.sh [RUNS] [SETTLE_MS]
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
  BUILD_TYPE=Release BUILD_DIR="$build" "$root/scripts/build" -DVELMORVPN_BUILD_TESTS=OFF "-DVELMORVPN_CERT_PINS=$pins"
  cmake --build "$build" -j"${BUILD_JOBS:-$(nproc)}" --target velmorvpn_cold_start_benchmark >/dev/null
  inside=("$root/scripts/keychain-session.sh" "$0" --inside "$@")
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    # A network namespace of its own with nothing in it: the program may wait on no network.
    exec unshare --net -- "${inside[@]}"
  fi
  echo "cold_start: not root; running with the machine's network" >&2
  exec "${inside[@]}"
fi
shift

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
unset WAYLAND_DISPLAY
if command -v Xvfb >/dev/null; then
  displayfile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$displayfile")"
  rm -f "$displayfile"
  export QT_QPA_PLATFORM=xcb
  echo "cold_start: Xvfb on $DISPLAY"
else
  export QT_QPA_PLATFORM=offscreen
  echo "cold_start: no Xvfb; offscreen"
fi
"$build/host/velmorvpn_cold_start_benchmark" "$build/host/velmorvpn" "$@"
