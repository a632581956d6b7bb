#!/usr/bin/env bash
# The main job: builds the system and runs it against simulated balances.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELDA_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
exec scripts/demo.sh "$build/stage" "$@"
