#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test through ctest, then the
# connection tests once more in a ThreadSanitizer build (scripts/tsan.sh).
# Arguments go to ctest (scripts/test.sh -R tst_results).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

cmake --preset test
cmake --build --preset test
ctest --preset test "$@"
bash scripts/tsan.sh
