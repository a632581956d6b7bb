#!/usr/bin/env bash
# Builds the benchmarks (release, -DPELDA_BENCH=ON) and runs them.
# Usage: scripts/bench.sh                  every benchmark, default options
#        scripts/bench.sh scale [options]  scale-bench.exe (Qtavlink, Tlqlink)
#        scripts/bench.sh xmlda [seconds [rounds]]
#                                          xmlda_bench (OPC XML-DA Read)
#        scripts/bench.sh server [options] server-bench (Ombrix.exe as a whole;
#                                          --part isolation: one device's reads
#                                          while others are busy; --part size:
#                                          Reads of every item of many devices,
#                                          Reads of growing size from the cache)
#        scripts/bench.sh viewer [MB ...]  viewer-bench (the wizard's trace viewer
#                                          on 1, 10 and 50 MB traces; virtual display)
# The machine's load (uptime) is printed before and after the runs: the
# figures are only comparable with others taken at a similar load.
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
[ $# -gt 0 ] && shift
case "$which" in
  all | scale | xmlda | server | viewer) ;;
  *) echo "usage: scripts/bench.sh [scale [options] | xmlda [seconds [rounds]] | server [options] | viewer [MB ...]]" >&2; exit 2 ;;
esac
scripts/deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELDA_TESTS=OFF -DPELDA_BENCH=ON >/dev/null
# The server benchmark: the staged Ombrix.exe with FakeScale.dll and simulated balances.
if [ "$which" = server ]; then
  cmake --build "$build" -j "${PELDA_JOBS:-3}" --target server_bench
  exec "$build/bench/server-bench" "$@"
fi
# The viewer benchmark: one process per size, so each peak is its own.
viewer_bench() {
  cmake --build "$build" -j "${PELDA_JOBS:-3}" --target viewer_bench
  local sizes=("$@")
  [ ${#sizes[@]} -gt 0 ] || sizes=(1 10 50)
  for mb in "${sizes[@]}"; do testsupport/xvfb-test.sh "$build/bench/viewer-bench" "$mb"; done
}
if [ "$which" = viewer ]; then
  echo "load before the runs$(uptime | sed 's/.*load average//')"
  viewer_bench "$@"
  echo "load after the runs$(uptime | sed 's/.*load average//')"
  exit 0
fi
cmake --build "$build" -j "${PELDA_JOBS:-3}" --target scale_bench xmlda_bench
echo "load before the runs$(uptime | sed 's/.*load average//')"
if [ "$which" != xmlda ]; then "$build/bench/scale-bench.exe" "$@"; fi
if [ "$which" = all ]; then echo; fi
if [ "$which" != scale ]; then "$build/bench/xmlda_bench" "$@"; fi
if [ "$which" = all ]; then
  echo
  cmake --build "$build" -j "${PELDA_JOBS:-3}" --target server_bench
  "$build/bench/server-bench"
  echo
  viewer_bench
fi
echo "load after the runs$(uptime | sed 's/.*load average//')"
