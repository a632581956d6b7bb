#!/usr/bin/env bash
# Runs the furthest end-to-end path that works today on a staged installation.
# Usage: demo.sh <stage folder>
set -euo pipefail
stage=$(cd "$1" && pwd)
bin=$stage/bin
machine=$(mktemp -d /tmp/pelda-demo-XXXXXX)
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
trap 'stop_sim; rm -rf "$machine"' EXIT
export PELDA_MACHINE_DIR=$machine

echo "Staged installation in $stage:"
ls -l "$bin"
cd "$machine"

# Starts balance-sim with the given arguments and waits for its "listening" line.
start_sim() {
  "$bin/balance-sim.exe" "$@" >"$machine/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$machine/sim.out" && break
    sleep 0.1
  done
  cat "$machine/sim.out"
}

# Qtavlink against the simulated qTAV balance: a weight that moves between
# 100 and 125 kg and rests, read live over loopback TCP; then a session over
# a pseudo-terminal linked as COM3 at 19200 baud.
echo
echo "== Qtavlink.dll, simulated qTAV balance over loopback TCP"
start_sim --protocol qtav --tcp 0 --weight 100 --vary 25 --period 1.5
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$machine/sim.out" | cut -d: -f2)
weights=()
for _ in $(seq 12); do weights+=(W); done
"$bin/scale-cli.exe" "$bin/Qtavlink.dll" --port "TCP IP" --modus "/ip 127.0.0.1 /pt $port" --every 250 \
  'PO;demo.pro' 'SI;M' 'SI;N' 'SI;V' 'BI;A' "${weights[@]}" WS 'T;D' W 'T;R' 'DT;TW;0;0;Pelda;1' 'XB' PC
stop_sim
echo "-- protocol file demo.pro:"
cat demo.pro
rm -f demo.pro

echo
echo "== Qtavlink.dll, simulated qTAV balance on a pseudo-terminal (COM3, /b 19200)"
start_sim --protocol qtav --pty COM3 --weight 2.5 --unit 2 --decimals 2
"$bin/scale-cli.exe" "$bin/Qtavlink.dll" --port COM3 --modus "/b 19200" 'SD;B;R' W WT 'T;D' 'TP;W;0.5' 'TP1;R' W 'SI;D'
stop_sim

# Tlqlink opens a session and answers commands through its engine; the
# protocol log it writes in its working folder is shown after the run.
if [ -f "$bin/Tlqlink.dll" ]; then
  echo
  echo "== Tlqlink.dll"
  "$bin/scale-cli.exe" "$bin/Tlqlink.dll" --port COM1 --modus "/b 19200 /r 5" \
    'PO;demo.pro' ZS 'ze;"hello \x41"' 'ZN;12.375;2' 'ZA;x' W PC
  echo "-- protocol file demo.pro:"
  cat demo.pro
  rm -f demo.pro
fi
