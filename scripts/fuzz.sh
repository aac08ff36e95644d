#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET=60] [TARGET ...]
#   WURLIX_FUZZ_RUNS=N   stop each target after N executions instead (no time limit)
#   WURLIX_FUZZ_SANITIZE=OFF   coverage only, without ASan/UBSan, in build/fuzz-fast:
#                        three to four times the executions for long runs; replay
#                        the corpus it grows with the sanitized build afterwards
#                        (WURLIX_FUZZ_RUNS=0 runs each corpus input once)
#   WURLIX_FUZZ_FORK=N   N worker processes (libFuzzer's fork mode) to use N cores for
#                        one target; WURLIX_FUZZ_RUNS then counts the executions of all
#                        workers
#   WURLIX_FUZZ_MAX_LEN=N   inputs of at most N bytes (libFuzzer's default is 4096);
#                        fuzz_client_messages keeps about 1,800/s at 1024, 860-1,000/s at 4096
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh fuzz

seconds=${1:-60}
shift || true
preset=fuzz
[[ "${WURLIX_FUZZ_SANITIZE:-ON}" == OFF ]] && preset=fuzz-fast
build=build/$preset
cmake --preset "$preset"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(find fuzz -maxdepth 1 -name 'fuzz_*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi
cmake --build --preset "$preset" --target "${targets[@]}"
export QT_QPA_PLATFORM=offscreen
# Font and display libraries that Qt loads keep allocations to the end.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
# Allocation stacks and a large quarantine cost the widget target over half its
# speed; to read a crash in full, rerun its input without these.
export ASAN_OPTIONS="malloc_context_size=0:quarantine_size_mb=8:max_free_fill_size=0"
limit=(-max_total_time="$seconds")
[[ -n "${WURLIX_FUZZ_RUNS:-}" ]] && limit=(-runs="$WURLIX_FUZZ_RUNS")
workers=()
[[ -n "${WURLIX_FUZZ_FORK:-}" ]] && workers=(-fork="$WURLIX_FUZZ_FORK")
[[ -n "${WURLIX_FUZZ_MAX_LEN:-}" ]] && limit+=(-max_len="$WURLIX_FUZZ_MAX_LEN")
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/${t#fuzz_}
  # One grown corpus per target, shared by the sanitized and the fast build.
  mkdir -p "$corpus" "build/fuzz/corpus/$t" "$build/artifacts"
  echo "== $t (${limit[*]} ${workers[*]})"
  "$build/fuzz/$t" "${limit[@]}" "${workers[@]}" -dict=fuzz/dict/json.dict -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "build/fuzz/corpus/$t" "$corpus" 2>&1 | grep -E '^(#|stat::|==|SUMMARY|Done)' | tail -n 12
done
