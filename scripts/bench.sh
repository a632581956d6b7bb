#!/usr/bin/env bash
# Builds the benchmarks (release, -DPELDA_BENCH=ON) and runs Qtavlink's.
# Usage: scripts/bench.sh [qtav-bench options]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELDA_TESTS=OFF -DPELDA_BENCH=ON >/dev/null
cmake --build "$build" -j "${PELDA_JOBS:-3}" --target qtav_bench
"$build/bench/qtav-bench.exe" "$@"
