#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPELDA_SANITIZE=ON -DPELDA_WERROR=ON -DPELDA_TESTS=ON >/dev/null
cmake --build "$build" -j "${PELDA_JOBS:-$(nproc)}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests that open windows carry the label "xvfb" and each runs under its own
# testsupport/xvfb-test.sh (pelda_test ... XVFB in cmake/Pelda.cmake): no display is needed.
ctest --test-dir "$build" --output-on-failure -j "${PELDA_JOBS:-$(nproc)}" "$@"
