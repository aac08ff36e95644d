#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET=60] [TARGET ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh fuzz

seconds=${1:-60}
shift || true
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWURLIX_SANITIZE=ON -DWURLIX_FUZZ=ON -DWURLIX_BUILD_TESTS=OFF -DWURLIX_BUILD_BENCH=OFF
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(find fuzz -maxdepth 1 -name 'fuzz_*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi
cmake --build "$build" --target "${targets[@]}"
export QT_QPA_PLATFORM=offscreen
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/${t#fuzz_}
  mkdir -p "$corpus" "$build/corpus/$t"
  echo "== $t ($seconds s)"
  "$build/fuzz/$t" -max_total_time="$seconds" -dict=fuzz/dict/json.dict -print_final_stats=1 \
    "$build/corpus/$t" "$corpus" 2>&1 | grep -E '^(#|stat::|==|SUMMARY|Done)' | tail -n 12
done
