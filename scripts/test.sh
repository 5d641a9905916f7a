#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
build=${TOVANI_TEST_BUILD_DIR:-build-test}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVANI_WERROR="$werror"
cmake --build "$build" -j "$jobs"
./scripts/with-keyring.sh ctest --test-dir "$build" -j "$jobs" --output-on-failure
