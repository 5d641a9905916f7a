#!/usr/bin/env bash
# Runs tests as root over a stand-in of the machine's tunnel owner folder and fails if any process
# of the run opened it. In a mount namespace of its own, /run becomes a copy (a tmpfs with the real
# entries bound into it) where the owner folder is an empty one, held locked the whole run as a
# live tunnel's provider holds it; every test program and what it starts is traced.
#   sudo scripts/check-owner-folder.sh [build folder] [ctest options, e.g. -L provider -j 8]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "check-owner-folder.sh: run it as root, where a provider would take the machine's folder" >&2
  exit 2
fi
./scripts/install-deps.sh --test
build=${1:-build}
shift || true
owner=$(sed -n 's/^TOVANI_NETWORK_OWNER_FOLDER:PATH=//p' "$build/CMakeCache.txt")
case "$owner" in
  /run/*) ;;
  *) echo "check-owner-folder.sh: the owner folder $owner is not under /run" >&2; exit 2 ;;
esac
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT

unshare -m --propagation private bash -s "$build" "$owner" "$trace" "$@" <<'INSIDE'
set -euo pipefail
build=$1 owner=$2 trace=$3
shift 3
real=$(mktemp -d)
mount --bind /run "$real"
mount -t tmpfs -o mode=0755 tovani-check /run
for entry in "$real"/* "$real"/.[!.]*; do
  [ -e "$entry" ] || continue
  name=/run/${entry##*/}
  if [ -d "$entry" ]; then mkdir -p "$name"; else touch "$name"; fi
  mount --bind "$entry" "$name"
done
mkdir -p "$(dirname "$owner")"
install -d -m 0750 "$owner"
flock "$owner" sleep infinity &
holder=$!
until grep -q "^[0-9]*: FLOCK .* $holder " /proc/locks 2>/dev/null; do sleep 0.1; done
rc=0
strace -f -qq -e trace=open,openat,openat2,flock -o "$trace" \
  ./scripts/with-keyring.sh ctest --test-dir "$build" --output-on-failure "$@" || rc=$?
# Positive control: an open of the folder shows in the trace.
strace -f -qq -e trace=open,openat,openat2 -o "$trace.control" ls "$owner" >/dev/null
kill "$holder"
if ! grep -q "\"$owner\"" "$trace.control"; then
  echo "check-owner-folder.sh: the trace does not show an open of $owner" >&2
  exit 2
fi
rm -f "$trace.control"
if grep -E "\"$owner(/[^\"]*)?\"" "$trace"; then
  echo "check-owner-folder.sh: the processes above opened $owner" >&2
  exit 1
fi
echo "check-owner-folder.sh: no process of the run opened $owner (tests exited $rc)"
exit "$rc"
INSIDE
