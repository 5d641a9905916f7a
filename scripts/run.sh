#!/usr/bin/env bash
# Installs what is missing, builds, and runs Tovani. Without TOVANI_API_BASES it
# starts the local development backend and points the app at it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); Tovani needs a desktop session." >&2
  exit 1
fi
./scripts/install-deps.sh

build=${TOVANI_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVANI_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

if [ -z "${TOVANI_API_BASES:-}" ]; then
  port_file=$(mktemp)
  "$build/dev/tovani-devbackend" --port 0 --port-file "$port_file" &
  backend=$!
  trap 'kill $backend 2>/dev/null || true; rm -f "$port_file"' EXIT
  for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  base="http://127.0.0.1:$(cat "$port_file")"
  export TOVANI_API_BASES="$base"
  export TOVANI_PROBE_CONNECTIVITY_URLS="${TOVANI_PROBE_CONNECTIVITY_URLS:-$base/generate_204}"
  export TOVANI_PROBE_BULK_URLS="${TOVANI_PROBE_BULK_URLS:-$base/api/probe/bulk/v1}"
  # Google sign-in against the development backend's own authorization endpoints.
  if [ -z "${TOVANI_GOOGLE_CLIENT_ID:-}" ]; then
    export TOVANI_GOOGLE_CLIENT_ID=tovani-dev
    export TOVANI_GOOGLE_AUTH_URL="$base/oauth/authorize"
    export TOVANI_GOOGLE_TOKEN_URL="$base/oauth/token"
  fi
  echo "Development backend at $TOVANI_API_BASES"
fi

# Against the development backend, without a real Xray-compatible engine, the
# tunnel is simulated: it comes up and answers, but carries no traffic. A real
# backend always gets the real engine lookup.
if [ -n "${backend:-}" ] && [ -z "${TOVANI_ENGINE:-}" ]; then
  export TOVANI_ENGINE=simulate
  echo "TOVANI_ENGINE is not set: the tunnel is simulated and carries no traffic."
fi

# Arguments are handed on: a tovani:// link, for example.
"$build/app/tovani" "$@"
