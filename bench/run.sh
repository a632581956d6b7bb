#!/usr/bin/env bash
# Builds the benchmarks (release, no sanitizers) and runs the OPC XML-DA one.
#   bench/run.sh [seconds per server and case [rounds]]
# scripts/bench.sh runs every benchmark.
set -euo pipefail
exec "$(dirname "$0")/../scripts/bench.sh" xmlda "$@"
