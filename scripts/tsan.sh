#!/usr/bin/env bash
# Builds the connection tests with ThreadSanitizer and runs them through ctest:
# the receiver thread against the UI thread (connect, reconnect, close while
# connected, a send while the server closes). Any report fails the run.
# scripts/test.sh runs this after the main tests.
# Usage: scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
build=${WURLIX_TSAN_BUILD:-build/tsan}
targets=(tst_connection)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWURLIX_TSAN=ON \
  -DWURLIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"
regex=$(printf '^%s$|' "${targets[@]}")
ctest --test-dir "$build" --output-on-failure -R "${regex%|}"
