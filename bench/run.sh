#!/usr/bin/env bash
# Builds the benchmarks (release, no sanitizers) and runs the OPC XML-DA one.
#   bench/run.sh [seconds per measurement]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELDA_BENCH=ON -DPELDA_TESTS=OFF >/dev/null
cmake --build "$build" -j "${PELDA_JOBS:-3}" --target xmlda_bench
"$build/bench/xmlda_bench" "${1:-3}"
