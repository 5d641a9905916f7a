#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs them.
#   scripts/fuzz.sh build              build only
#   scripts/fuzz.sh TARGET [SECONDS]   run one target (vless_link, ...) for SECONDS (default 600)
#   scripts/fuzz.sh all [SECONDS]      run every target, several at once
# TOVANI_FUZZ_JOBS: how many targets run at once (default: the number of cores);
# TOVANI_FUZZ_BUILD_DIR is the build folder (default: build-fuzz).
# The seed corpus fuzz/corpus/TARGET/ is only read, with the tokens of fuzz/dict/common.dict and
# fuzz/dict/TARGET.dict; new inputs, crash files and the log of each run go to
# BUILD/fuzz-runs/TARGET/. Exits non-zero when any target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
source scripts/sanitizer-env.sh

build=${TOVANI_FUZZ_BUILD_DIR:-build-fuzz}
parallel=${TOVANI_FUZZ_JOBS:-$(nproc)}
[[ "$parallel" =~ ^[1-9][0-9]*$ ]] || { echo "TOVANI_FUZZ_JOBS must be a positive number" >&2; exit 2; }

what=${1:?usage: scripts/fuzz.sh build|all|TARGET [SECONDS]}
seconds=${2:-600}

# Warnings are not errors here: clang's differ from those of g++, the compiler CI holds to -Werror.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTOVANI_FUZZ=ON -DTOVANI_BUILD_APP=OFF -DTOVANI_BUILD_TESTS=OFF -DTOVANI_WERROR=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tovani_fuzzers
if [ "$what" = "build" ]; then exit 0; fi

targets=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  if [ "$what" = "all" ] || [ "$what" = "$name" ]; then targets+=("$name"); fi
done
[ ${#targets[@]} -gt 0 ] || { echo "No fuzz target named $what" >&2; exit 2; }

run_target() {
  local name=$1 out="$build/fuzz-runs/$1"
  rm -rf "$out" && mkdir -p "$out/new"
  cat fuzz/dict/common.dict > "$out/dict"
  if [ -f "fuzz/dict/$name.dict" ]; then cat "fuzz/dict/$name.dict" >> "$out/dict"; fi
  # A per-input time-out turns a hang into a failure; the first corpus folder receives new inputs.
  local rc=0
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$out/dict" -artifact_prefix="$out/" "$out/new" "fuzz/corpus/$name" >"$out/log" 2>&1 || rc=$?
  echo "$rc" >"$out/rc"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$name" &
done
wait

failed=0
printf '%-24s %14s %s\n' target executions result
for name in "${targets[@]}"; do
  out="$build/fuzz-runs/$name"
  result=ok
  [ "$(cat "$out/rc")" = 0 ] || { result=FAILED; failed=1; }
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n 1)
  printf '%-24s %14s %s\n' "$name" "${execs:-?}" "$result"
done
for name in "${targets[@]}"; do
  out="$build/fuzz-runs/$name"
  if [ "$(cat "$out/rc")" != 0 ]; then
    echo "---- $name: $out/log"
    tail -n 60 "$out/log"
    for crash in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*; do
      if [ -e "$crash" ]; then echo "Reproduce: $build/fuzz/${name}_fuzz $crash"; fi
    done
  fi
done
exit $failed
