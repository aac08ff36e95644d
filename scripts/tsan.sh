#!/usr/bin/env bash
# Builds the connection tests with ThreadSanitizer and runs them: the receiver
# thread against the UI thread (connect, reconnect, close while connected, a
# send while the server closes). Any report fails the run.
# Usage: scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${WURLIX_TSAN_BUILD:-build/tsan}
targets=(tst_connection)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWURLIX_TSAN=ON \
  -DWURLIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"
# Qt and glib are not built with ThreadSanitizer: tests/tsan.supp silences
# reports whose frames lie wholly inside them, never in our code.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
export QT_QPA_PLATFORM=offscreen
for t in "${targets[@]}"; do
  echo "== $t (ThreadSanitizer)"
  "$build/tests/client/$t"
done
