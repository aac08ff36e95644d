#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts the game.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWURLIX_BUILD_TESTS=OFF -DWURLIX_BUILD_BENCH=OFF
cmake --build "$build"
exec "$build/src/wurlix"
