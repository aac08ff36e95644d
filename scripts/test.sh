#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test through ctest, then the
# connection tests once more in a ThreadSanitizer build (scripts/tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWURLIX_SANITIZE=ON
cmake --build "$build"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure "$@"
bash scripts/tsan.sh
