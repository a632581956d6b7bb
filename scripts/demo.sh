#!/usr/bin/env bash
# Runs the furthest end-to-end path that works today on a staged installation.
# Usage: demo.sh <stage folder>
set -euo pipefail
stage=$(cd "$1" && pwd)
bin=$stage/bin
machine=$(mktemp -d /tmp/pelda-demo-XXXXXX)
sims=()
stop_sims() {
  for pid in "${sims[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  sims=()
}
trap 'stop_sims; rm -rf "$machine"' EXIT
export PELDA_MACHINE_DIR=$machine

echo "Staged installation in $stage:"
ls -l "$bin"
cd "$machine"

# Starts balance-sim with the given arguments, output to the log file named
# first, and waits for its "listening" line.
start_sim() {
  local log=$1
  shift
  "$bin/balance-sim.exe" "$@" >"$log" 2>&1 &
  sims+=($!)
  for _ in $(seq 50); do
    grep -q listening "$log" && break
    sleep 0.1
  done
  cat "$log"
}

# Qtavlink against the simulated qTAV balance: a weight that moves between
# 100 and 125 kg and rests, read live over loopback TCP.
echo
echo "== Qtavlink.dll, simulated qTAV balance over loopback TCP"
start_sim sim.out --protocol qtav --tcp 0 --weight 100 --vary 25 --period 1.5
port=$(grep -o '127\.0\.0\.1:[0-9]*' sim.out | cut -d: -f2)
weights=()
for _ in $(seq 12); do weights+=(W); done
"$bin/scale-cli.exe" "$bin/Qtavlink.dll" --port "TCP IP" --modus "/ip 127.0.0.1 /pt $port" --every 250 \
  'PO;demo.pro' 'SI;M' 'SI;N' 'SI;V' 'BI;A' "${weights[@]}" WS 'T;D' W 'T;R' 'DT;TW;0;0;Pelda;1' 'XB' PC
stop_sims
echo "-- protocol file demo.pro:"
cat demo.pro
rm -f demo.pro

# Both libraries on serial lines: a qTAV balance on COM3 and a TLQ balance on
# COM4 (pseudo-terminals), the same commands through each, side by side.
echo
start_sim qtav-sim.log --protocol qtav --pty COM3 --weight 100.5
start_sim tlq-sim.log --protocol tlq --pty COM4 --weight 12.345
commands=('PO;demo.pro' W WS WT 'T;D' W 'SI;D' 'SI;M' ZZ PC)
run() {  # library port baud
  mkdir -p "$1" && (cd "$1" && "$bin/scale-cli.exe" "$bin/$1" --port "$2" --modus "/b $3" "${commands[@]}")
}
run Qtavlink.dll COM3 19200 >qtav.out 2>&1 || true
run Tlqlink.dll COM4 9600 >tlq.out 2>&1 || true
stop_sims
echo
paste -d '\t' qtav.out tlq.out |
  awk -F '\t' 'BEGIN { printf "%-60s %s\n", "== Qtavlink.dll (qTAV balance on COM3)", "== Tlqlink.dll (TLQ balance on COM4)" }
                { printf "%-60s %s\n", $1, $2 }'
for lib in Qtavlink.dll Tlqlink.dll; do
  echo
  echo "-- protocol file of $lib:"
  cat "$lib/demo.pro" 2>/dev/null || echo "(none)"
done
