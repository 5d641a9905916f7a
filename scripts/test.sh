#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite; then builds the
# suite again with AddressSanitizer and UndefinedBehaviorSanitizer and runs it, and runs every
# fuzz target for a bounded time (30 seconds each in CI, TOVANI_FUZZ_SECONDS to change).
# TOVANI_TEST_SANITIZE=0 or TOVANI_TEST_FUZZ=0 skips a stage for a quicker local run.
#   --quick  the plain build and the tests that stay in their own process: no test labelled
#            process, netns or keyring, no sanitizer and no fuzz stage (a local loop, not CI's)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

if [ "$quick" = 1 ]; then
  ./scripts/install-deps.sh
else
  ./scripts/install-deps.sh --test
fi

jobs=$(nproc)
build=${TOVANI_TEST_BUILD_DIR:-build-test}
asan_build=${TOVANI_SANITIZE_BUILD_DIR:-build-asan}
werror=OFF
fuzz_seconds=${TOVANI_FUZZ_SECONDS:-5}
if [ "${CI:-}" = "true" ]; then
  werror=ON
  fuzz_seconds=${TOVANI_FUZZ_SECONDS:-30}
fi

timings=()
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  timings+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
  return $rc
}
report() {
  echo "== stage times"
  printf '%s\n' "${timings[@]}"
}
trap report EXIT

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

stage "build" configure_and_build "$build" -DCMAKE_BUILD_TYPE=Debug -DTOVANI_WERROR="$werror"
# The quick run still goes through a throw-away keyring, so no test ever reaches the user's own.
ctest_selection=()
if [ "$quick" = 1 ]; then
  ctest_selection=(--label-exclude '^(process|netns|keyring)$')
fi
stage "tests" ./scripts/with-keyring.sh ctest --test-dir "$build" -j "$jobs" --output-on-failure \
  "${ctest_selection[@]}"
if [ "$quick" = 1 ]; then
  exit 0
fi

if [ "${TOVANI_TEST_SANITIZE:-1}" != 0 ]; then
  # The libraries and their tests: the app's executable is covered by the plain build above.
  stage "sanitizer build" configure_and_build "$asan_build" -DCMAKE_BUILD_TYPE=Debug \
    -DTOVANI_SANITIZE=ON -DTOVANI_BUILD_APP=OFF -DTOVANI_WERROR="$werror"
  stage "sanitizer tests" bash -c 'source scripts/sanitizer-env.sh &&
    exec ./scripts/with-keyring.sh ctest --test-dir "$1" -j "$2" --output-on-failure' \
    sh "$asan_build" "$jobs"
fi

if [ "${TOVANI_TEST_FUZZ:-1}" != 0 ]; then
  stage "fuzz build" ./scripts/fuzz.sh build
  stage "fuzz runs" ./scripts/fuzz.sh all "$fuzz_seconds"
fi
