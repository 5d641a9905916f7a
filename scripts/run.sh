#!/usr/bin/env bash
# Installs what is missing, builds, and runs Tovani. Without TOVANI_API_BASES it
# starts the local development backend and points the app at it. TOVANI_JOBS limits
# the build's parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); Tovani needs a desktop session." >&2
  exit 1
fi
build=${TOVANI_BUILD_DIR:-build}
jobs=${TOVANI_JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: TOVANI_JOBS must be a positive number" >&2; exit 2; }
configure=(cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVANI_BUILD_TESTS=OFF)
# The packages are checked and the build folder configured only when the package list or these
# settings changed since the last run that did it; ninja reruns CMake itself when a CMakeLists.txt
# or a cmake/ file changes, and decides what to rebuild.
stamp="$build/run-sh.stamp"
inputs=$( { cat scripts/install-deps.sh; echo "${configure[*]}"; } | sha256sum)
if [ ! -f "$build/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$inputs" ]; then
  ./scripts/install-deps.sh
  "${configure[@]}"
  echo "$inputs" >"$stamp"
fi
cmake --build "$build" -j "$jobs"

if [ -z "${TOVANI_API_BASES:-}" ]; then
  # The development backend keeps its accounts, devices and sessions in the
  # user's state folder and listens on a stable port, so quitting and starting
  # again keeps the sign-in.
  state_dir="${XDG_STATE_HOME:-$HOME/.local/state}/tovani"
  mkdir -p "$state_dir" && chmod 700 "$state_dir"
  # Without a real Xray-compatible engine the tunnel is simulated: it comes up
  # and answers, but carries no traffic. While it runs it names its exit in a
  # file, and the backend's geolocation answers that exit instead of home.
  if [ -z "${TOVANI_ENGINE:-}" ]; then
    export TOVANI_ENGINE=simulate
    export TOVANI_SIMULATED_EXIT_FILE="$state_dir/simulated-exit.json"
    echo "TOVANI_ENGINE is not set: the tunnel is simulated and carries no traffic."
  fi
  port=${TOVANI_DEV_PORT:-47321}
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    # A second launch: the first one's backend answers there, and the app hands over to
    # the running one.
    echo "Using the development backend already listening on port $port."
  else
    port_file=$(mktemp)
    backend_args=(--port "$port" --port-file "$port_file"
                  --state-file "$state_dir/devbackend.json")
    if [ -n "${TOVANI_DEV_EMAIL_CODE:-}" ]; then
      backend_args+=(--email-code "$TOVANI_DEV_EMAIL_CODE")
    fi
    if [ -n "${TOVANI_SIMULATED_EXIT_FILE:-}" ]; then
      backend_args+=(--simulated-exit-file "$TOVANI_SIMULATED_EXIT_FILE")
    fi
    "$build/dev/tovani-devbackend" "${backend_args[@]}" &
    backend=$!
    trap 'kill $backend 2>/dev/null || true; rm -f "$port_file"' EXIT
    for _ in $(seq 50); do
      [ -s "$port_file" ] && break
      kill -0 "$backend" 2>/dev/null || { echo "run.sh: the development backend did not start" >&2; exit 1; }
      sleep 0.1
    done
  fi
  base="http://127.0.0.1:$port"
  export TOVANI_API_BASES="$base"
  export TOVANI_PROBE_CONNECTIVITY_URLS="${TOVANI_PROBE_CONNECTIVITY_URLS:-$base/generate_204}"
  export TOVANI_PROBE_BULK_URLS="${TOVANI_PROBE_BULK_URLS:-$base/api/probe/bulk/v1}"
  # Google sign-in against the development backend's own authorization endpoints.
  if [ -z "${TOVANI_GOOGLE_CLIENT_ID:-}" ]; then
    export TOVANI_GOOGLE_CLIENT_ID=tovani-dev
    export TOVANI_GOOGLE_AUTH_URL="$base/oauth/authorize"
    export TOVANI_GOOGLE_TOKEN_URL="$base/oauth/token"
  fi
  echo "Development backend at $TOVANI_API_BASES, state in $state_dir/devbackend.json"
fi

# Arguments are handed on: a tovani:// link, for example.
"$build/app/tovani" "$@"
