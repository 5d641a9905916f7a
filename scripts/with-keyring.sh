#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring,
# so secret-service tests use a real keyring and leave nothing behind.
set -euo pipefail
KR_TMP=$(mktemp -d)
trap 'rm -rf "$KR_TMP"' EXIT
export XDG_DATA_HOME="$KR_TMP/data" XDG_CACHE_HOME="$KR_TMP/cache" XDG_RUNTIME_DIR="$KR_TMP/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Secret-service tests write only to this throw-away keyring; they skip elsewhere.
export TOVANI_TEST_SECRET_SERVICE=1
dbus-run-session -- sh -c '
  printf %s "test-keyring-pass" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  kr=$!
  gdbus wait --session --timeout 15 org.freedesktop.secrets || { kill $kr; exit 1; }
  rc=0; "$@" || rc=$?; kill $kr; wait $kr 2>/dev/null || true; exit $rc' sh "$@"
