#!/usr/bin/env bash
# The connect road shown in the lab until the screens exist (root): lab up, the VPN service in
# the client namespace, the client library signs in and connects, every state is printed, one
# request goes through the tunnel to the lab's what-is-my-IP, then disconnect and a check that
# nothing of the tunnel is left. Builds only what it runs, into $BUILD_DIR (build/demo-connect).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/demo-connect}"
[ "$(id -u)" -eq 0 ] || { echo "demo: the lab needs root (network namespaces)" >&2; exit 1; }

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DVELMORVPN_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target velmorvpn-local-backend velmorvpn-service velmorvpn-tunnel \
  app_connect_lab_client
exec bash "$root/tests/connect/connect_test.sh" "$build/tools/local_backend/velmorvpn-local-backend" \
  "$build/platform/vpn_service/velmorvpn-service" "$build/tunnel_extension/velmorvpn-tunnel" \
  "$build/app/app_connect_lab_client"
